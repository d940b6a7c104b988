# The time, settings and account services.
target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account.cpp)
