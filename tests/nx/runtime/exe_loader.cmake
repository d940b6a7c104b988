troq_add_test(exe_loader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/exe_loader_test.cpp LIBS troq_all)
target_compile_definitions(exe_loader_test PRIVATE TROQ_NXPACK="$<TARGET_FILE:nxpack>")
add_dependencies(exe_loader_test troq_runtime_guest nxpack)
