target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bsd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nifm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_resolution.cpp)
