# Button maps of the host gamepads (names, defaults, text form); no SDL here.
target_sources(troq_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/button_map.cpp)
