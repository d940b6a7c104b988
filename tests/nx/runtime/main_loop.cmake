troq_add_test(main_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp LIBS troq_all
  LABELS tsan)
