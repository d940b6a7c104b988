target_sources(troq_recomp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flow_operand.cpp)
