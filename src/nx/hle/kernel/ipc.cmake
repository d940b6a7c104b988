target_sources(troq_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp)
