target_sources(troq_loader PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program.cpp)
target_sources(troq_loader PRIVATE ${CMAKE_CURRENT_LIST_DIR}/build_a64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit_cache.cpp)
target_link_libraries(troq_loader PUBLIC troq_llvm)
