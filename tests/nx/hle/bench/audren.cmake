# The audio renderer benchmark of scripts/bench-audio.sh (not a test).
add_executable(troq_audren_bench ${CMAKE_CURRENT_LIST_DIR}/audren_bench.cpp)
target_link_libraries(troq_audren_bench PRIVATE troq_all)
target_include_directories(troq_audren_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
