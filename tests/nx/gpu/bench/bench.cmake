# The command processor benchmark (scripts/bench-gpu.sh); built only on request.
add_executable(troq_gpu_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/gpu_bench.cpp)
target_link_libraries(troq_gpu_bench PRIVATE troq_all)
target_include_directories(troq_gpu_bench PRIVATE ${CMAKE_SOURCE_DIR}/src)
