troq_add_test(applet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_test.cpp LIBS troq_all)
troq_add_test(applet_lib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_lib_test.cpp LIBS troq_all)
troq_add_test(applet_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_threads_test.cpp
  LIBS troq_all LABELS tsan)

# A game made from our own sources that asks the software keyboard for text over IPC: a
# hand-written code module and the loading fixture's guest executable, packed as an NSO
# with the build id the module names.
set(troq_applet_game_dir ${CMAKE_BINARY_DIR}/applet_game/Game)
set(troq_applet_game_build_id e2e00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_applet_game_dir}/Game_code.dll ${troq_applet_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_applet_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/applet_game_module.c
          -o ${troq_applet_game_dir}/../applet_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib
          /out:${troq_applet_game_dir}/Game_code.dll ${troq_applet_game_dir}/../applet_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_applet_game_dir}/Game_data/exefs/main --build-id=${troq_applet_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/applet_game_module.c ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_applet_game DEPENDS ${troq_applet_game_dir}/Game_code.dll
  ${troq_applet_game_dir}/Game_data/exefs/main)
add_dependencies(troq_applet_game troq_runtime_guest)

troq_add_test(applet_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_game_test.cpp
  LIBS troq_base)
target_compile_definitions(applet_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_APPLET_GAME="${troq_applet_game_dir}")
add_dependencies(applet_game_test troq_applet_game TROQRecomp)
