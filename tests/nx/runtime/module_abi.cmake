troq_add_test(module_abi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_abi_test.cpp LIBS troq_base)
