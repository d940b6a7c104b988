target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/applet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/applet_lib.cpp)
