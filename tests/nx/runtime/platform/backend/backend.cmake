troq_add_test(backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp LIBS troq_all)
troq_add_test(window_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp LIBS troq_all)
troq_add_test(fatal_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fatal_screen_test.cpp
  LIBS troq_all)
