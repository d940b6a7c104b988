# The AArch32 adapter and run loop of 32-bit games.
target_sources(troq_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/arm_run.cpp)
target_link_libraries(troq_runtime PUBLIC troq_arm)
