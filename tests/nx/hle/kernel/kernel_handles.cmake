troq_add_test(kernel_handles_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_handles_test.cpp LIBS troq_all)
