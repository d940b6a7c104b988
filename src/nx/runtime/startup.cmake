target_sources(troq_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
