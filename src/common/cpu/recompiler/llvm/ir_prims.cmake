target_sources(troq_recomp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ir_prims.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ir_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/promote.cpp)
