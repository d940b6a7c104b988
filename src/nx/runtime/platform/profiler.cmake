# The profiler and the crash report translate host addresses into the game's terms, so
# they sit with the runtime (code module, kernel, settings), above the platform layer.
target_sources(troq_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crash_report.cpp)
target_sources(troq_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/profiler.cpp)
