troq_add_test(events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp LIBS troq_all)
