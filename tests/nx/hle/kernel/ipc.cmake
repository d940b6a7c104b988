troq_add_test(ipc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_test.cpp LIBS troq_all)
troq_add_test(ipc_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_threads_test.cpp LIBS troq_all LABELS tsan)
