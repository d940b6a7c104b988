target_sources(troq_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/host1x.cpp)
