target_sources(troq_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp)
