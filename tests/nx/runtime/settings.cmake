troq_add_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS troq_runtime troq_base)
# The load-time benchmark behind scripts/bench-settings.sh; not a test, built on request.
add_executable(settings_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/settings_bench.cpp)
target_link_libraries(settings_bench PRIVATE troq_runtime troq_base GTest::gtest)
target_include_directories(settings_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
