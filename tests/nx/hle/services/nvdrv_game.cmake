# A game made from our own sources that drives the GPU driver service over IPC: a
# hand-written code module and the loading fixture's guest executable, packed as an NSO
# with the build id the module names.
set(troq_nvdrv_game_dir ${CMAKE_BINARY_DIR}/nvdrv_game/Game)
set(troq_nvdrv_game_build_id e2e00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e)
add_custom_command(
  OUTPUT ${troq_nvdrv_game_dir}/Game_code.dll ${troq_nvdrv_game_dir}/Game_data/exefs/main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${troq_nvdrv_game_dir}/Game_data/exefs
  COMMAND ${TROQ_CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin
          -fno-stack-protector -mno-stack-arg-probe -O2 -Wall -Werror -I${CMAKE_SOURCE_DIR}/src
          -c ${CMAKE_CURRENT_LIST_DIR}/nvdrv_game_module.c
          -o ${troq_nvdrv_game_dir}/../nvdrv_game_module.obj
  COMMAND ${TROQ_LLD_LINK} /nologo /dll /noentry /nodefaultlib
          /out:${troq_nvdrv_game_dir}/Game_code.dll ${troq_nvdrv_game_dir}/../nvdrv_game_module.obj
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf
          ${troq_nvdrv_game_dir}/Game_data/exefs/main --build-id=${troq_nvdrv_game_build_id}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/nvdrv_game_module.c ${CMAKE_CURRENT_LIST_DIR}/../test_module.h
          ${CMAKE_SOURCE_DIR}/src/nx/runtime/module_abi.h
          ${CMAKE_BINARY_DIR}/runtime_fixtures/guest.elf nxpack
  VERBATIM)
add_custom_target(troq_nvdrv_game DEPENDS ${troq_nvdrv_game_dir}/Game_code.dll
  ${troq_nvdrv_game_dir}/Game_data/exefs/main)
add_dependencies(troq_nvdrv_game troq_runtime_guest)

troq_add_test(nvdrv_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdrv_game_test.cpp
  LIBS troq_base)
target_compile_definitions(nvdrv_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_NVDRV_GAME="${troq_nvdrv_game_dir}")
add_dependencies(nvdrv_game_test troq_nvdrv_game TROQRecomp)
