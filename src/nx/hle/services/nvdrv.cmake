# The GPU driver service's device files (nvdrv.cpp itself is listed with the device
# services' start steps).
target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nv_as.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nv_ctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nv_gpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nv_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nv_syncpt.cpp)
