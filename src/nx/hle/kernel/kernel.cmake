target_sources(troq_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/kobj.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sched.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_thread.cpp)
