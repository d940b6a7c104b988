# The block translator against qemu-arm: the differential harness's guest program, built
# here from our own sources with clang-22 and ld.lld-22 (and picolibc's string functions),
# and the test that runs generated blocks through both. TROQ_ARM_LONG=1 runs the long
# campaigns (label long, not part of CI).
find_program(TROQ_QEMU_ARM NAMES qemu-arm)
set(TROQ_PICOLIBC_ARM /usr/lib/picolibc/arm-none-eabi/lib/release/thumb/v7-a/nofp/libc.a)
set(arm_guest_dir ${CMAKE_CURRENT_LIST_DIR}/guest)
set(arm_guest_flags --target=armv7a-none-eabi -march=armv7-a -mfloat-abi=soft -ffreestanding
    -fno-builtin -nostdlib -O2 -I${arm_guest_dir})
set(arm_guest ${CMAKE_CURRENT_BINARY_DIR}/arm_diff_guest.elf)
add_custom_command(OUTPUT ${arm_guest}
  COMMAND ${TROQ_CLANG} ${arm_guest_flags} -marm -c ${arm_guest_dir}/diff_guest.c -o ${arm_guest}.c.o
  COMMAND ${TROQ_CLANG} ${arm_guest_flags} -marm -c ${arm_guest_dir}/diff_enter.S -o ${arm_guest}.S.o
  COMMAND ${TROQ_LLD} -static -e _start ${arm_guest}.c.o ${arm_guest}.S.o ${TROQ_PICOLIBC_ARM} -o ${arm_guest}
  DEPENDS ${arm_guest_dir}/diff_guest.c ${arm_guest_dir}/diff_enter.S ${arm_guest_dir}/diff_layout.h
  COMMENT "Building the AArch32 differential guest program")
add_custom_target(arm_diff_guest DEPENDS ${arm_guest})

troq_add_test(arm_translate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/translate_test.cpp ${CMAKE_CURRENT_LIST_DIR}/diff_harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/arm_gen.cpp ${CMAKE_CURRENT_LIST_DIR}/vector_gen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vector_rows_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
  LIBS troq_arm troq_base PkgConfig::CRYPTO)
add_dependencies(arm_translate_test arm_diff_guest)
target_compile_definitions(arm_translate_test PRIVATE TROQ_QEMU_ARM="${TROQ_QEMU_ARM}"
  TROQ_ARM_DIFF_GUEST="${arm_guest}")
troq_add_test(arm_block_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_test.cpp ${CMAKE_CURRENT_LIST_DIR}/diff_harness.cpp
  LIBS troq_arm troq_base)
add_dependencies(arm_block_test arm_diff_guest)
target_compile_definitions(arm_block_test PRIVATE TROQ_QEMU_ARM="${TROQ_QEMU_ARM}"
  TROQ_ARM_DIFF_GUEST="${arm_guest}")
add_test(NAME arm_translate_long COMMAND arm_translate_test)
set_tests_properties(arm_translate_long PROPERTIES LABELS long TIMEOUT 3600 ENVIRONMENT TROQ_ARM_LONG=1)

# The kernel benchmark's runner (scripts/bench-arm-kernels.sh), built only on request.
add_executable(arm_kernel_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench/kernel_bench.cpp)
target_include_directories(arm_kernel_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(arm_kernel_bench PRIVATE troq_arm troq_base)

# Translation on several threads at once (one context each), in the ThreadSanitizer pass too.
troq_add_test(arm_translate_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp ${CMAKE_CURRENT_LIST_DIR}/arm_gen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vector_gen.cpp
  LIBS troq_arm troq_base LABELS tsan)

troq_add_test(arm_fp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fp_test.cpp LIBS troq_arm troq_base)

# The run-time block cache and its helpers (several threads at once: the ThreadSanitizer pass).
troq_add_test(arm_exec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_test.cpp
  LIBS troq_arm troq_base LABELS tsan)
