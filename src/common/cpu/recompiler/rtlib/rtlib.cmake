# The AArch64 run-time support library: its C sources and the interpreter text written from
# the instruction table are compiled by clang for the code module's target to LLVM bitcode
# (optimised here; each module build only code-generates it), linked into one bitcode file
# and embedded in troq_recomp as kiv_rtlib_bitcode.
find_program(TROQ_LLVM_LINK NAMES llvm-link-22 llvm-link PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH REQUIRED)

set(TROQ_RTLIB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TROQ_RTLIB_OUT ${CMAKE_BINARY_DIR}/generated/rtlib)
file(MAKE_DIRECTORY ${TROQ_RTLIB_OUT})

add_executable(troq_rtlib_gen ${TROQ_RTLIB_DIR}/rtlib_gen.cpp)
target_link_libraries(troq_rtlib_gen PRIVATE troq_a64)
add_custom_command(OUTPUT ${TROQ_RTLIB_OUT}/rtlib_interp.inc
  COMMAND troq_rtlib_gen ${TROQ_RTLIB_OUT}/rtlib_interp.inc
  DEPENDS troq_rtlib_gen
  COMMENT "Writing the interpreter text of the run-time support library")

# Self-contained: no C library, no stack probes or protector calls, no builtin calls put in
# for loops; cmpxchg16b for the 128-bit compare-and-swap.
set(TROQ_RTLIB_FLAGS --target=x86_64-pc-windows-msvc -std=c11 -O2 -ffreestanding -fno-builtin
  -fno-stack-protector -mno-stack-arg-probe -mcx16 -ffp-contract=off -Wall -Wextra
  -I${CMAKE_SOURCE_DIR}/src -I${TROQ_RTLIB_OUT})
set(TROQ_RTLIB_HEADERS ${TROQ_RTLIB_DIR}/rtlib.h ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h)
set(TROQ_RTLIB_BCS)
foreach(unit interp sys crt fp simd crypto)
  set(deps ${TROQ_RTLIB_DIR}/${unit}.c ${TROQ_RTLIB_HEADERS})
  if(unit STREQUAL "interp")
    list(APPEND deps ${TROQ_RTLIB_OUT}/rtlib_interp.inc)
  endif()
  add_custom_command(OUTPUT ${TROQ_RTLIB_OUT}/${unit}.bc
    COMMAND ${TROQ_CLANG} ${TROQ_RTLIB_FLAGS} -emit-llvm -c ${TROQ_RTLIB_DIR}/${unit}.c
            -o ${TROQ_RTLIB_OUT}/${unit}.bc
    DEPENDS ${deps}
    COMMENT "Compiling the run-time support library: ${unit}.c")
  list(APPEND TROQ_RTLIB_BCS ${TROQ_RTLIB_OUT}/${unit}.bc)
endforeach()
add_custom_command(OUTPUT ${TROQ_RTLIB_OUT}/rtlib.bc
  COMMAND ${TROQ_LLVM_LINK} ${TROQ_RTLIB_BCS} -o ${TROQ_RTLIB_OUT}/rtlib.bc
  DEPENDS ${TROQ_RTLIB_BCS}
  COMMENT "Linking the run-time support library's bitcode")

set(TROQ_RTLIB_EMBED ${TROQ_RTLIB_OUT}/rtlib_bitcode.cpp)
file(WRITE ${TROQ_RTLIB_EMBED}.in
"// Generated: the run-time support library's bitcode, embedded as constant bytes.
#include <stddef.h>
__asm__(\".section .rodata\\n\"
        \".globl kiv_rtlib_bitcode\\n.type kiv_rtlib_bitcode,@object\\n.balign 16\\n\"
        \"kiv_rtlib_bitcode:\\n.incbin \\\"${TROQ_RTLIB_OUT}/rtlib.bc\\\"\\n\"
        \"kiv_rtlib_bitcode_end:\\n.size kiv_rtlib_bitcode,kiv_rtlib_bitcode_end-kiv_rtlib_bitcode\\n\"
        \".globl kiv_rtlib_bitcode_size\\n.type kiv_rtlib_bitcode_size,@object\\n.balign 8\\n\"
        \"kiv_rtlib_bitcode_size:\\n.quad kiv_rtlib_bitcode_end-kiv_rtlib_bitcode\\n\"
        \".size kiv_rtlib_bitcode_size,8\\n.previous\\n\");
")
configure_file(${TROQ_RTLIB_EMBED}.in ${TROQ_RTLIB_EMBED} COPYONLY)
set_source_files_properties(${TROQ_RTLIB_EMBED} PROPERTIES OBJECT_DEPENDS ${TROQ_RTLIB_OUT}/rtlib.bc)
target_sources(troq_recomp PRIVATE ${TROQ_RTLIB_EMBED} ${TROQ_RTLIB_OUT}/rtlib.bc)
