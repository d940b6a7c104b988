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
troq_add_test(launcher_setup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_setup_test.cpp LIBS troq_all
  LABELS tsan)

# The setup's fixture game: the sample as the ExeFS's main, with a small rtld that starts
# it and an sdk that is never run, and NPDMs of the target game and of another title.
set(setup_fx ${CMAKE_BINARY_DIR}/setup_fixture)
set(setup_stub ${CMAKE_CURRENT_LIST_DIR}/setup/stub.S)
set(setup_ld ${CMAKE_SOURCE_DIR}/tests/games/sample/sample.ld)
add_custom_command(
  OUTPUT ${setup_fx}/exefs/main ${setup_fx}/exefs/rtld ${setup_fx}/exefs/sdk
         ${setup_fx}/exefs/main.npdm ${setup_fx}/other.npdm
  COMMAND ${CMAKE_COMMAND} -E make_directory ${setup_fx}/exefs
  # The loader places main one unmapped page after rtld's three pages.
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -DMAIN_OFF=0x4000 -c ${setup_stub} -o ${setup_fx}/rtld.o
  COMMAND ${TROQ_CLANG} --target=aarch64-none-elf -DMAIN_OFF=0 -c ${setup_stub} -o ${setup_fx}/sdk.o
  COMMAND ${TROQ_LLD} -pie --eh-frame-hdr --build-id=sha1 -T ${setup_ld} ${setup_fx}/rtld.o -o ${setup_fx}/rtld.elf
  COMMAND ${TROQ_LLD} -pie --eh-frame-hdr --build-id=sha1 -T ${setup_ld} ${setup_fx}/sdk.o -o ${setup_fx}/sdk.elf
  COMMAND $<TARGET_FILE:nxpack> nso ${setup_fx}/rtld.elf ${setup_fx}/exefs/rtld
  COMMAND $<TARGET_FILE:nxpack> nso ${setup_fx}/sdk.elf ${setup_fx}/exefs/sdk
  COMMAND $<TARGET_FILE:nxpack> nso ${CMAKE_BINARY_DIR}/sample/sample.elf ${setup_fx}/exefs/main
  COMMAND $<TARGET_FILE:nxpack> npdm ${setup_fx}/exefs/main.npdm --title-id=0x0100F2C0115B6000
  COMMAND $<TARGET_FILE:nxpack> npdm ${setup_fx}/other.npdm --title-id=0x0100000000010000
  DEPENDS ${setup_stub} ${setup_ld} nxpack troq_sample ${CMAKE_BINARY_DIR}/sample/sample.nro
  COMMENT "Building the setup's fixture game"
  VERBATIM)
add_custom_target(troq_setup_fixture DEPENDS ${setup_fx}/exefs/main ${setup_fx}/other.npdm)

# The setup from the user's dumps to a playable game, through the real setup dialog on a
# private Xvfb, the preparation tool and the tests' extraction program.
troq_add_test(launcher_setup_game_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_setup_game_test.cpp LIBS troq_all)
target_compile_definitions(launcher_setup_game_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>"
  TROQ_SETUP_FIXTURE="${setup_fx}" TROQ_EXTRACT="${CMAKE_CURRENT_LIST_DIR}/setup/extract.py"
  TROQ_SAMPLE_LINUX="${CMAKE_BINARY_DIR}/sample/sample-linux")
add_dependencies(launcher_setup_game_test TROQRecomp troq_setup_fixture)
