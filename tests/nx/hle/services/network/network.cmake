troq_add_test(bsd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bsd_test.cpp LIBS troq_all)
