target_sources(troq_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/code_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exe_loader.cpp)
