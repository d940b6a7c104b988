# The front end's window, input and audio backend: the only place SDL is linked.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotkeys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fatal_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp)
target_link_libraries(troq_frontend PUBLIC PkgConfig::SDL2 PkgConfig::PNG troq_volk)
