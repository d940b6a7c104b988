target_sources(troq_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/gpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pushbuf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_pages.cpp)
