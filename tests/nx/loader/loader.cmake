troq_add_test(loader_formats_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats_test.cpp
  LIBS troq_loader troq_base)
target_compile_definitions(loader_formats_test PRIVATE NXPACK_PATH="$<TARGET_FILE:nxpack>")
add_dependencies(loader_formats_test nxpack)

troq_add_test(loader_dynamic_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dynamic_test.cpp
  LIBS troq_loader troq_base)
target_compile_definitions(loader_dynamic_test PRIVATE NXPACK_PATH="$<TARGET_FILE:nxpack>")
add_dependencies(loader_dynamic_test nxpack)

troq_add_test(loader_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
  LIBS troq_loader troq_base)
target_compile_definitions(loader_program_test PRIVATE NXPACK_PATH="$<TARGET_FILE:nxpack>")
add_dependencies(loader_program_test nxpack)

troq_add_test(loader_build_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/build_test.cpp LIBS troq_all)
target_compile_definitions(loader_build_test PRIVATE TROQ_SAMPLE_NRO="${CMAKE_BINARY_DIR}/sample/sample.nro")
add_dependencies(loader_build_test troq_sample)
