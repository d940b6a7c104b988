troq_add_test(static_tls_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/static_tls_test.cpp LIBS troq_base)
target_compile_definitions(static_tls_test PRIVATE TROQ_PROGRAM="$<TARGET_FILE:TROQRecomp>")
add_dependencies(static_tls_test TROQRecomp)
