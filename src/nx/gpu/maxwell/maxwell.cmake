target_sources(troq_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/compute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inline_to_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/macro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maxwell3d.cpp)
