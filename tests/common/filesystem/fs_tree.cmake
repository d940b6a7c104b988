troq_add_test(fs_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_tree_test.cpp LIBS troq_base)
