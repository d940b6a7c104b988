troq_add_test(link_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test.cpp LIBS troq_recomp troq_base)
