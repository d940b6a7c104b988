target_sources(troq_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pe_image.cpp)
