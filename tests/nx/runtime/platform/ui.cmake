troq_add_test(ui_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_test.cpp LIBS troq_all)
