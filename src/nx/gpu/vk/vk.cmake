# The Vulkan renderer. Vulkan's entry points come through volk (Debian's libvulkan-volk-dev
# ships its source), built once here for every user in the program and the tests.
add_library(troq_volk STATIC /usr/include/volk.c)
target_compile_definitions(troq_volk PUBLIC VK_NO_PROTOTYPES)
target_link_libraries(troq_volk PUBLIC ${CMAKE_DL_LIBS})

target_sources(troq_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/allocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/surfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swapchain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp)
target_link_libraries(troq_gpu PUBLIC troq_volk troq_shader)
# Vulkan's structures are filled in part on purpose: the rest is zero.
file(GLOB troq_vk_sources ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
set_source_files_properties(${troq_vk_sources} PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
