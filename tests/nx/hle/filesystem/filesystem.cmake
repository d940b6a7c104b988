troq_add_test(fs_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_service_test.cpp LIBS troq_all)
troq_add_test(romfs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/romfs_test.cpp LIBS troq_all)

# A game made from our own sources that uses the filesystem over IPC: a hand-written code
# module and the loading fixture's guest executable, packed as an NSO with the build id the
# module names.
set(troq_fs_game_dir ${CMAKE_BINARY_DIR}/fs_game/Game)
set(troq_fs_game_build_id e2e00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_fs_game_dir}/Game_code.dll ${troq_fs_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_fs_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/fs_game_module.c -o ${troq_fs_game_dir}/../fs_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib /out:${troq_fs_game_dir}/Game_code.dll
          ${troq_fs_game_dir}/../fs_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_fs_game_dir}/Game_data/exefs/main --build-id=${troq_fs_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fs_game_module.c ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_fs_game DEPENDS ${troq_fs_game_dir}/Game_code.dll
  ${troq_fs_game_dir}/Game_data/exefs/main)
add_dependencies(troq_fs_game troq_runtime_guest)

troq_add_test(fs_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_game_test.cpp LIBS troq_base)
target_compile_definitions(fs_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_FS_GAME="${troq_fs_game_dir}")
add_dependencies(fs_game_test troq_fs_game TROQRecomp)
troq_add_test(romfs_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/romfs_threads_test.cpp
  LIBS troq_all LABELS tsan)
