target_sources(troq_recomp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coff_link.cpp)
