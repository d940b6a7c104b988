target_sources(troq_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guest_clock.cpp)
