# Texture decoders that hold no Vulkan call: ETC2 and EAC on the CPU.
target_sources(troq_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/etc2.cpp)
