# The front end's input pieces that hold no SDL call: touch emulation, the players' pad
# state written each turn, the on-screen controls and the UI draw list they share with the
# screens.
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/touch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onscreen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pad_players.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui.cpp)
