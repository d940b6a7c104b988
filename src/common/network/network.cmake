target_sources(troq_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emulated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver.cpp)
