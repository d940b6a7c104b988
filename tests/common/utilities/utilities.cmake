troq_add_test(log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp LIBS troq_base)
troq_add_test(run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp LIBS troq_base)
troq_add_test(user_dirs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_dirs_test.cpp LIBS troq_base)
