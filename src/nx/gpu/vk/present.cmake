# The renderer's presentation, screenshots (PNG through libpng) and frame statistics.
target_sources(troq_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/present.cpp)
target_link_libraries(troq_gpu PUBLIC PkgConfig::PNG)
