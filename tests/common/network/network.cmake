troq_add_test(net_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp LIBS troq_base
  LABELS tsan)
