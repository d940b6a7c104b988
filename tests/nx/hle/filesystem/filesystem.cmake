troq_add_test(fs_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_service_test.cpp LIBS troq_all)
troq_add_test(romfs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/romfs_test.cpp LIBS troq_all)
