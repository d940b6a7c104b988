# The launcher: languages and files without a display; the dialogs under a private Xvfb.
troq_add_test(launcher_lang_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_lang_test.cpp LIBS troq_all)
troq_add_test(launcher_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_files_test.cpp LIBS troq_all)

# Loaded into the built program by GTK (GTK_MODULES) to drive its dialogs from inside.
add_library(launcher_drive_module MODULE ${CMAKE_CURRENT_LIST_DIR}/launcher_drive_module.cpp)
target_link_libraries(launcher_drive_module PRIVATE PkgConfig::GTK3 PkgConfig::CJSON)
target_include_directories(launcher_drive_module PRIVATE ${CMAKE_SOURCE_DIR}/tests)
troq_add_test(launcher_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_program_test.cpp LIBS troq_all)
target_compile_definitions(launcher_program_test PRIVATE TROQ_NXPACK="$<TARGET_FILE:nxpack>"
  TROQ_DRIVE_MODULE="$<TARGET_FILE:launcher_drive_module>")
add_dependencies(launcher_program_test TROQRecomp launcher_drive_module troq_runtime_fixtures
  troq_runtime_guest nxpack)

pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
troq_add_test(launcher_dialog_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_dialog_test.cpp
  LIBS troq_all PkgConfig::X11)

troq_add_test(launcher_zip_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_zip_test.cpp LIBS troq_all z)

# The Mods tab and the catalogue under a private Xvfb; the game they prepare is the
# filesystem test's game, and the catalogue's site is catalog_server.py.
troq_add_test(launcher_mods_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_mods_test.cpp LIBS troq_all)
target_compile_definitions(launcher_mods_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_FS_GAME="${CMAKE_BINARY_DIR}/fs_game/Game" TROQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(launcher_mods_test troq_fs_game TROQRecomp)

# The setup's helpers and the update's publishing, without a display.
troq_add_test(launcher_setup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_setup_test.cpp LIBS troq_all)
