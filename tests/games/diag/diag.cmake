# The diagnostics game (diag.c on the sample's start-up and platform layer), one NRO per
# mode, linked with its own functions exported as dynamic symbols so the dumps can name
# them. Position-dependent code (small code model: PC-relative addresses) works at any
# base without relocations, which this start-up could not apply before its own GOT is.
set(troq_diag_src ${CMAKE_CURRENT_LIST_DIR})
set(troq_diag_out ${CMAKE_BINARY_DIR}/diag)

function(troq_diag name mode)
  set(o ${troq_diag_out}/${name})
  set(cflags -O2 -ffreestanding -fno-builtin -mgeneral-regs-only -fno-stack-protector -fno-pic
      -Wall -Wextra -Werror -I${troq_diag_src}/../sample)
  add_custom_command(
    OUTPUT ${o}.nro
    COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_diag_out}
    COMMAND ${TROQ_CLANG} --target=aarch64-none-elf ${cflags} -DDIAG_MODE=${mode}
            -c ${troq_diag_src}/diag.c -o ${o}.diag.o
    COMMAND ${TROQ_CLANG} --target=aarch64-none-elf ${cflags} -c ${troq_diag_src}/../sample/nx_sys.c
            -o ${o}.nx_sys.o
    COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -c ${troq_diag_src}/../sample/nx_start.S
            -o ${o}.nx_start.o
    COMMAND ${TROQ_LLD} -pie --export-dynamic-symbol=diag_* --export-dynamic-symbol=sample_main --eh-frame-hdr --build-id=sha1
            -T ${troq_diag_src}/../sample/sample.ld ${o}.nx_start.o ${o}.nx_sys.o ${o}.diag.o -o ${o}.elf
    COMMAND $<TARGET_FILE:nxpack> nro ${o}.elf ${o}.nro
    DEPENDS ${troq_diag_src}/diag.c ${troq_diag_src}/../sample/nx_sys.c ${troq_diag_src}/../sample/nx_start.S
            ${troq_diag_src}/../sample/sample.ld ${troq_diag_src}/../sample/sys.h nxpack
    COMMENT "Building the diagnostics game ${name}"
    VERBATIM)
endfunction()

troq_diag(diag-spin 1)
troq_diag(diag-crash 2)
troq_diag(diag-threads 3)
add_custom_target(troq_diag DEPENDS ${troq_diag_out}/diag-spin.nro ${troq_diag_out}/diag-crash.nro
                  ${troq_diag_out}/diag-threads.nro)

troq_add_test(diag_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/diag_test.cpp LIBS troq_all)
target_compile_definitions(diag_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_DIAG_DIR="${troq_diag_out}")
add_dependencies(diag_test TROQRecomp troq_diag)
