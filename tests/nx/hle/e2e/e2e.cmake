# A whole run of the program on a game made from our own sources: a hand-written code module
# (C for the Windows target) and its guest executable (the loading fixture, packed as an NSO
# with the build id the module names).
set(troq_e2e_dir ${CMAKE_BINARY_DIR}/e2e_game/Game)
set(troq_e2e_build_id e2e00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_e2e_dir}/Game_code.dll ${troq_e2e_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_e2e_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/game_module.c -o ${troq_e2e_dir}/../game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib /out:${troq_e2e_dir}/Game_code.dll
          ${troq_e2e_dir}/../game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf ${troq_e2e_dir}/Game_data/exefs/main
          --build-id=${troq_e2e_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/game_module.c ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_e2e_game DEPENDS ${troq_e2e_dir}/Game_code.dll ${troq_e2e_dir}/Game_data/exefs/main)
add_dependencies(troq_e2e_game troq_runtime_guest)

troq_add_test(e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp LIBS troq_all)
target_compile_definitions(e2e_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_E2E_GAME="${troq_e2e_dir}")
add_dependencies(e2e_test troq_e2e_game TROQRecomp)
