target_sources(troq_loader PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/formats.cpp)
