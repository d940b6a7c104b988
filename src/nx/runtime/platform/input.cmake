# The front end's input pieces that hold no SDL call: touch emulation, the players' pad
# state written each turn, and the UI lock they share with the screens.
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/touch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pad_players.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui.cpp)
