troq_add_test(callbacks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/callbacks_test.cpp LIBS troq_all)
add_dependencies(callbacks_test troq_runtime_fixtures)
