troq_add_test(loader_formats_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats_test.cpp
  LIBS troq_loader)
target_compile_definitions(loader_formats_test PRIVATE NXPACK_PATH="$<TARGET_FILE:nxpack>")
add_dependencies(loader_formats_test nxpack)
