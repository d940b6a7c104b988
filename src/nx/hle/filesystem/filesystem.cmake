target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fs_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/romfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/romfs_pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_data.cpp)
