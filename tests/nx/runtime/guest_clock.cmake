troq_add_test(guest_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_clock_test.cpp LIBS troq_all)
