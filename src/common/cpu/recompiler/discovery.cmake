target_sources(troq_recomp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp)
