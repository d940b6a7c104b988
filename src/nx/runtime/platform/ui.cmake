target_sources(troq_frontend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ui.cpp)
