troq_add_test(present_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/present_test.cpp LIBS troq_all)
