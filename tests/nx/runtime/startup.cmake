troq_add_test(startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp LIBS troq_all)
# Runs the built program itself, as a user would, on a game prepared from the fixtures.
troq_add_test(runtime_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp LIBS troq_base)
target_compile_definitions(runtime_program_test PRIVATE TROQ_NXPACK="$<TARGET_FILE:nxpack>")
add_dependencies(runtime_program_test TROQRecomp troq_runtime_fixtures troq_runtime_guest nxpack)
