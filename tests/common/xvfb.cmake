troq_add_test(xvfb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xvfb_test.cpp LIBS troq_base)
