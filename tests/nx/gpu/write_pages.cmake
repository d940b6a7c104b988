troq_add_test(write_pages_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/write_pages_test.cpp
  LIBS troq_all)
