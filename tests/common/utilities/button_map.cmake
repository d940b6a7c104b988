troq_add_test(button_map_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/button_map_test.cpp LIBS troq_base)
troq_add_test(button_map_screen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/button_map_screen_test.cpp
  LIBS troq_base)
