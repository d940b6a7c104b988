troq_add_test(pushbuf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pushbuf_test.cpp LIBS troq_all)
