troq_add_test(kernel_main_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_main_test.cpp LIBS troq_all)
