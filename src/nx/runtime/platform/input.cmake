# The front end's input pieces that hold no SDL call: touch emulation, the players' pad
# state written each turn, the on-screen controls, the UI draw list they share with the
# screens, and the stand-ins of the overlay menu and the input guide the event loop feeds.
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/touch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onscreen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pad_players.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui.cpp)
