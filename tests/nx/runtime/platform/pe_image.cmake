troq_add_test(pe_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pe_image_test.cpp LIBS troq_base)
add_dependencies(pe_image_test troq_runtime_fixtures)
