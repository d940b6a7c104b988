target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ro.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aoc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/small_sys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/small_dev.cpp)
