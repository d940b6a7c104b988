target_sources(troq_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recompile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage.cpp)
# Where this build came from, for the notes about files an older version left in a checkout.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/driver.cpp PROPERTIES COMPILE_DEFINITIONS
  "TROQ_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\";TROQ_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
