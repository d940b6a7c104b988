target_sources(troq_kernel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dumps.cpp ${CMAKE_CURRENT_LIST_DIR}/gsym.cpp)
