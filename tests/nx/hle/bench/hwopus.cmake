# The Opus decoding benchmark of scripts/bench-opus.sh (not a test).
add_executable(troq_hwopus_bench ${CMAKE_CURRENT_LIST_DIR}/hwopus_bench.cpp)
target_link_libraries(troq_hwopus_bench PRIVATE troq_all GTest::gtest)
target_include_directories(troq_hwopus_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
