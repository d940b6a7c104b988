# The window icon and the launcher's controller reader (SDL, so in the back end).
target_sources(troq_frontend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/icon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pad_reader.cpp)
