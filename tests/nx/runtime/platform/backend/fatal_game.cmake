# A game made from our own sources that stops with svcBreak shortly after it starts: a
# hand-written code module and the loading fixture's guest executable, packed as an NSO with
# the build id the module names. The test runs it windowed (the fatal screen) and headless.
set(troq_fatal_game_dir ${CMAKE_BINARY_DIR}/fatal_game/Game)
set(troq_fatal_game_build_id fa7a0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_fatal_game_dir}/Game_code.dll ${troq_fatal_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_fatal_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/fatal_game_module.c
          -o ${troq_fatal_game_dir}/../fatal_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib
          /out:${troq_fatal_game_dir}/Game_code.dll ${troq_fatal_game_dir}/../fatal_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_fatal_game_dir}/Game_data/exefs/main --build-id=${troq_fatal_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fatal_game_module.c
          ${CMAKE_CURRENT_LIST_DIR}/../../../hle/test_module.h
          ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_fatal_game DEPENDS ${troq_fatal_game_dir}/Game_code.dll
  ${troq_fatal_game_dir}/Game_data/exefs/main)
add_dependencies(troq_fatal_game troq_runtime_guest)

if(NOT TARGET PkgConfig::X11)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
endif()
troq_add_test(fatal_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fatal_game_test.cpp
  LIBS troq_all PkgConfig::X11)
target_compile_definitions(fatal_game_test PRIVATE TROQ_FATAL_GAME="${troq_fatal_game_dir}")
add_dependencies(fatal_game_test troq_fatal_game)
