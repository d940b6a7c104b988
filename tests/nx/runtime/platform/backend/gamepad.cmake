troq_add_test(gamepad_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gamepad_test.cpp LIBS troq_all)
