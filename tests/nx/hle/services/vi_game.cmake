# A game made from our own sources that shows pictures through the display service: a
# hand-written code module and the loading fixture's guest executable, packed as an NSO
# with the build id the module names. Each run's case (frame size, layout, format, crop,
# transform) is a file the test puts into its RomFS.
set(troq_vi_game_dir ${CMAKE_BINARY_DIR}/vi_game/Game)
set(troq_vi_game_build_id e2e50102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_vi_game_dir}/Game_code.dll ${troq_vi_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_vi_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/vi_game_module.c
          -o ${troq_vi_game_dir}/../vi_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib
          /out:${troq_vi_game_dir}/Game_code.dll ${troq_vi_game_dir}/../vi_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_vi_game_dir}/Game_data/exefs/main --build-id=${troq_vi_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vi_game_module.c ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_vi_game DEPENDS ${troq_vi_game_dir}/Game_code.dll
  ${troq_vi_game_dir}/Game_data/exefs/main)
add_dependencies(troq_vi_game troq_runtime_guest)

troq_add_test(vi_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_game_test.cpp
  LIBS troq_base PkgConfig::PNG)
target_compile_definitions(vi_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_VI_GAME="${troq_vi_game_dir}")
add_dependencies(vi_game_test troq_vi_game TROQRecomp)
