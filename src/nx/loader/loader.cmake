target_sources(troq_loader PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program.cpp)
