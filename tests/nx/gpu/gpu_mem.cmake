troq_add_test(gpu_mem_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_mem_test.cpp LIBS troq_all)
