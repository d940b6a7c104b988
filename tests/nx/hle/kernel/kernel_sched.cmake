troq_add_test(kernel_sched_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_sched_test.cpp LIBS troq_all LABELS tsan)
