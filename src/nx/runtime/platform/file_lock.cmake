target_sources(troq_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/file_lock.cpp)
