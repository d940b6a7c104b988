# Texture code that holds no Vulkan call: the ETC2/EAC decoder, guest layout, conversions.
target_sources(troq_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/etc2.cpp ${CMAKE_CURRENT_LIST_DIR}/layout.cpp)
