# The sample game: our own AArch64 C program, built twice from the same sources: as a
# console executable (packed into an NRO by nxpack) and as a static Linux program for
# qemu-aarch64, the oracle of what it must print.
#
# troq_sample(NAME DEFS...) builds ${CMAKE_BINARY_DIR}/sample/NAME.nro and NAME-linux.
# "sample" is the game of the README's main command and of the tests; "sample-bench" runs
# its kernels many times for scripts/bench_recompiled.sh (target troq_sample_bench, not
# part of the default build).
set(troq_sample_src ${CMAKE_CURRENT_LIST_DIR})
set(troq_sample_out ${CMAKE_BINARY_DIR}/sample)
set(troq_sample_cflags -O2 -ffreestanding -fno-builtin -mgeneral-regs-only -fno-stack-protector
    -Wall -Wextra -Werror)
set(troq_sample_deps ${troq_sample_src}/kernels.c ${troq_sample_src}/kernels.h
    ${troq_sample_src}/sample.c ${troq_sample_src}/sys.h ${troq_sample_src}/nx_sys.c
    ${troq_sample_src}/nx_start.S ${troq_sample_src}/linux_sys.c ${troq_sample_src}/sample.ld)

function(troq_sample name)
  set(defs ${ARGN})
  set(o ${troq_sample_out}/${name})
  set(nx_objs)
  set(linux_objs)
  set(cmds)
  foreach(unit kernels sample nx_sys)
    list(APPEND cmds COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -fPIC -funwind-tables
         ${troq_sample_cflags} ${defs} -c ${troq_sample_src}/${unit}.c -o ${o}.${unit}.o)
    list(APPEND nx_objs ${o}.${unit}.o)
  endforeach()
  foreach(unit kernels sample linux_sys)
    list(APPEND cmds COMMAND ${TROQ_CLANG} --target=aarch64-linux-gnu -fno-pic
         ${troq_sample_cflags} ${defs} -c ${troq_sample_src}/${unit}.c -o ${o}.linux_${unit}.o)
    list(APPEND linux_objs ${o}.linux_${unit}.o)
  endforeach()
  add_custom_command(
    OUTPUT ${o}.nro ${o}-linux
    COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_sample_out}
    ${cmds}
    COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -c ${troq_sample_src}/nx_start.S
            -o ${o}.nx_start.o
    COMMAND ${TROQ_LLD} -pie --eh-frame-hdr --build-id=sha1 -T ${troq_sample_src}/sample.ld
            ${o}.nx_start.o ${nx_objs} -o ${o}.elf
    COMMAND $<TARGET_FILE:nxpack> nro ${o}.elf ${o}.nro
    COMMAND ${TROQ_LLD} -static -e _start ${linux_objs} -o ${o}-linux
    DEPENDS ${troq_sample_deps} nxpack
    COMMENT "Building the sample game ${name}"
    VERBATIM)
endfunction()

troq_sample(sample)
add_custom_target(troq_sample ALL DEPENDS ${troq_sample_out}/sample.nro ${troq_sample_out}/sample-linux)
troq_sample(sample-bench -DSAMPLE_REPEAT=400)
add_custom_target(troq_sample_bench DEPENDS ${troq_sample_out}/sample-bench.nro
                  ${troq_sample_out}/sample-bench-linux)

troq_add_test(sample_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_test.cpp LIBS troq_all)
target_compile_definitions(sample_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_SAMPLE_NRO="${troq_sample_out}/sample.nro" TROQ_SAMPLE_LINUX="${troq_sample_out}/sample-linux")
add_dependencies(sample_test TROQRecomp troq_sample)
