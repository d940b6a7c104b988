troq_add_test(set_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/set_test.cpp LIBS troq_all)
troq_add_test(account_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp LIBS troq_all)
troq_add_test(time_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp LIBS troq_all)
troq_add_test(font_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/font_test.cpp LIBS troq_all)
