troq_add_test(worker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_test.cpp LIBS troq_all
  LABELS tsan)
