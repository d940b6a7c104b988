target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp)
