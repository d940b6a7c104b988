# The program itself.
add_executable(TROQRecomp ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(TROQRecomp PRIVATE troq_all)
set_target_properties(TROQRecomp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
