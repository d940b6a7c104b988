troq_add_test(kernel_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_thread_test.cpp LIBS troq_all LABELS tsan)
