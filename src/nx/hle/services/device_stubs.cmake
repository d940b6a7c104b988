target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nvdrv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio.cpp)
