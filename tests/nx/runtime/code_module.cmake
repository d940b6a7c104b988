troq_add_test(code_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/code_module_test.cpp LIBS troq_all)
add_dependencies(code_module_test troq_runtime_fixtures)
