target_sources(troq_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/svc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svc_info.cpp)
