troq_add_test(dumps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumps_test.cpp LIBS troq_all)
