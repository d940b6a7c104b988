# VIC composition on the GPU: the compute program is compiled from its GLSL source by
# glslangValidator at build time and embedded as SPIR-V words (generated/vk_vic_spv.h).
# SPIR-V 1.5: at 1.6 the group size is written as LocalSizeId, which needs maintenance4,
# and the device is not asked for it.
find_program(TROQ_GLSLANG glslangValidator REQUIRED)
set(troq_vic_spv ${CMAKE_BINARY_DIR}/generated/vk_vic_spv.h)
add_custom_command(OUTPUT ${troq_vic_spv}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${TROQ_GLSLANG} -V --quiet --target-env vulkan1.2 --vn g_vic_spv
          -o ${troq_vic_spv} ${CMAKE_CURRENT_LIST_DIR}/vk_vic.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vk_vic.comp
  COMMENT "Compiling the VIC compute program")
target_sources(troq_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vk_vic.cpp ${troq_vic_spv})
