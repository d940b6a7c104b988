# Button maps of the host gamepads (names, defaults, text form) and the button-map screen's
# state machine and layout; no SDL here.
target_sources(troq_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/button_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/button_map_screen.cpp)
