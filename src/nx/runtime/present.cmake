# Frame presentation and pacing between the display's buffer queue and the renderer.
target_sources(troq_frontend PRIVATE ${CMAKE_CURRENT_LIST_DIR}/present.cpp)
