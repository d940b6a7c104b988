troq_add_test(unattended_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unattended_test.cpp LIBS troq_all)
