troq_add_test(vk_present_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_present_test.cpp
  LIBS troq_all PkgConfig::PNG)
# The presentation benchmark behind scripts/bench-present.sh; not a test, built on request.
add_executable(vk_present_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_present_bench.cpp)
target_link_libraries(vk_present_bench PRIVATE troq_all GTest::gtest)
target_include_directories(vk_present_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_present_bench.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
