troq_add_test(memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp LIBS troq_all)
