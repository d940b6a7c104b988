target_sources(troq_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_pages.cpp)
