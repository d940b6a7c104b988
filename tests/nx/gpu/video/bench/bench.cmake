# The NVDEC benchmark (scripts/bench-video.sh); built only on request.
add_executable(troq_nvdec_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/nvdec_bench.cpp)
target_link_libraries(troq_nvdec_bench PRIVATE troq_all GTest::gtest)
target_compile_definitions(troq_nvdec_bench PRIVATE ${TROQ_TOOL_DEFS})
target_include_directories(troq_nvdec_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
