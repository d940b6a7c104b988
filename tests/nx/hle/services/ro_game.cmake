# A game of ours that loads a module at run time through ldr:ro: the module (our own
# AArch64 assembly, packed as an NRO), its NRR (written by mknrr with the program id an NRO
# game runs with) and the game (C, with the sample game's start-up and platform layer),
# which carries both and is packed as an NRO itself.
add_executable(mknrr ${CMAKE_CURRENT_LIST_DIR}/ro_game/mknrr.cpp)
target_link_libraries(mknrr PRIVATE PkgConfig::CRYPTO)

set(troq_ro_src ${CMAKE_CURRENT_LIST_DIR}/ro_game)
set(troq_ro_out ${CMAKE_BINARY_DIR}/ro_game)
set(troq_ro_sample ${CMAKE_SOURCE_DIR}/tests/games/sample)
set(troq_ro_cflags -O2 -ffreestanding -fno-builtin -mgeneral-regs-only -fno-stack-protector
    -fPIC -Wall -Wextra -Werror -I${troq_ro_sample})
add_custom_command(
  OUTPUT ${troq_ro_out}/ro_game.nro
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_ro_out}
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -c ${troq_ro_src}/ro_module.S
          -o ${troq_ro_out}/ro_module.o
  COMMAND ${TROQ_LLD} -pie --eh-frame-hdr --build-id=sha1 -T ${troq_ro_sample}/sample.ld
          ${troq_ro_out}/ro_module.o -o ${troq_ro_out}/ro_module.elf
  COMMAND $<TARGET_FILE:nxpack> nro ${troq_ro_out}/ro_module.elf ${troq_ro_out}/ro_module.nro
  COMMAND $<TARGET_FILE:mknrr> ${troq_ro_out}/ro_module.nrr 0100000000001000
          ${troq_ro_out}/ro_module.nro
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -c ${troq_ro_src}/ro_blobs.S
          -DRO_NRO_PATH=${troq_ro_out}/ro_module.nro -DRO_NRR_PATH=${troq_ro_out}/ro_module.nrr
          -o ${troq_ro_out}/ro_blobs.o
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -funwind-tables ${troq_ro_cflags}
          -c ${troq_ro_src}/ro_game.c -o ${troq_ro_out}/ro_game.o
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -funwind-tables ${troq_ro_cflags}
          -c ${troq_ro_sample}/nx_sys.c -o ${troq_ro_out}/nx_sys.o
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -c ${troq_ro_sample}/nx_start.S
          -o ${troq_ro_out}/nx_start.o
  COMMAND ${TROQ_LLD} -pie --eh-frame-hdr --build-id=sha1 -T ${troq_ro_sample}/sample.ld
          ${troq_ro_out}/nx_start.o ${troq_ro_out}/ro_game.o ${troq_ro_out}/nx_sys.o
          ${troq_ro_out}/ro_blobs.o -o ${troq_ro_out}/ro_game.elf
  COMMAND $<TARGET_FILE:nxpack> nro ${troq_ro_out}/ro_game.elf ${troq_ro_out}/ro_game.nro
  DEPENDS ${troq_ro_src}/ro_module.S ${troq_ro_src}/ro_blobs.S ${troq_ro_src}/ro_game.c
          ${troq_ro_sample}/nx_sys.c ${troq_ro_sample}/nx_start.S ${troq_ro_sample}/sample.ld
          ${troq_ro_sample}/sys.h nxpack mknrr
  COMMENT "Building the ro test game"
  VERBATIM)
add_custom_target(troq_ro_game DEPENDS ${troq_ro_out}/ro_game.nro)

troq_add_test(ro_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ro_game_test.cpp LIBS troq_all)
target_compile_definitions(ro_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_RO_GAME="${troq_ro_out}/ro_game.nro")
add_dependencies(ro_game_test TROQRecomp troq_ro_game)
