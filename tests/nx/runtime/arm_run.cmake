troq_add_test(arm_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm_run_test.cpp LIBS troq_all)
troq_add_test(arm_run_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm_run_threads_test.cpp
  LIBS troq_all LABELS tsan)
