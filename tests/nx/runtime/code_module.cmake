troq_add_test(code_module_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/code_module_test.cpp LIBS troq_all)
target_compile_definitions(code_module_test PRIVATE TROQ_NXPACK="$<TARGET_FILE:nxpack>")
add_dependencies(code_module_test troq_runtime_fixtures troq_runtime_guest nxpack TROQRecomp)
