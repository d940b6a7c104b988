troq_add_test(applet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_test.cpp LIBS troq_all)
troq_add_test(applet_lib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/applet_lib_test.cpp LIBS troq_all)
