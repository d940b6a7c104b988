# The screens drawn over the game that hold no SDL call: the overlay menu and the dialog
# layout it shares with the fatal-error box, the fatal box's texts, and the input guide.
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fatal_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_prompts.cpp)
