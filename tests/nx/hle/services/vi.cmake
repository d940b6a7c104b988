troq_add_test(vi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vi_test.cpp LIBS troq_all LABELS tsan)
