# The menu, the button map and the input guide over the display test game (its build is in
# tests/nx/hle/services/vi_game.cmake).
troq_add_test(overlay_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_game_test.cpp
  LIBS troq_all PkgConfig::PNG)
target_compile_definitions(overlay_game_test PRIVATE TROQ_VI_GAME="${CMAKE_BINARY_DIR}/vi_game/Game")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/overlay_game_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
add_dependencies(overlay_game_test troq_vi_game)
