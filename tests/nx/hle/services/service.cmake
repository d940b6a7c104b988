troq_add_test(service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp LIBS troq_all)
