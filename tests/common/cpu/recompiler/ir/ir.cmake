troq_add_test(ir_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ir_test.cpp
  LIBS troq_all)
