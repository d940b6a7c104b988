target_sources(troq_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fs_tree.cpp)
