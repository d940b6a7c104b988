troq_add_test(hints_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hints_test.cpp LIBS troq_all LABELS tsan)
