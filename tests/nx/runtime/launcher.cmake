# The launcher: languages and files without a display; the dialogs under a private Xvfb.
troq_add_test(launcher_lang_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_lang_test.cpp LIBS troq_all)
troq_add_test(launcher_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_files_test.cpp LIBS troq_all)
