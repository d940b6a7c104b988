troq_add_test(touch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/touch_test.cpp LIBS troq_all)
troq_add_test(pad_players_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pad_players_test.cpp LIBS troq_all
  LABELS tsan)
troq_add_test(onscreen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/onscreen_test.cpp LIBS troq_all)
troq_add_test(overlay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_test.cpp LIBS troq_all)
troq_add_test(fatal_box_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fatal_box_test.cpp LIBS troq_all)
troq_add_test(input_prompts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_prompts_test.cpp
  LIBS troq_all)
