# The Vulkan renderer. Vulkan's entry points come through volk (Debian's libvulkan-volk-dev
# ships its source), built once here for every user in the program and the tests.
add_library(troq_volk STATIC /usr/include/volk.c)
target_compile_definitions(troq_volk PUBLIC VK_NO_PROTOTYPES)
target_link_libraries(troq_volk PUBLIC ${CMAKE_DL_LIBS})

target_sources(troq_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/allocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gfx_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layouts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipelines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/results.cpp
  ${CMAKE_CURRENT_LIST_DIR}/samplers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/surfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swapchain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/textures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/astc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp)
target_link_libraries(troq_gpu PUBLIC troq_volk troq_shader)
# Vulkan's structures are filled in part on purpose: the rest is zero.
file(GLOB troq_vk_sources ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
set_source_files_properties(${troq_vk_sources} PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)

# The ASTC decoder's compute shader, our own GLSL, compiled to SPIR-V 1.3 and checked by
# spirv-val at build time, then embedded as a table of words (astc_spv.h).
find_program(TROQ_GLSLANG_BIN glslangValidator REQUIRED)
find_program(TROQ_SPIRV_VAL_BIN spirv-val REQUIRED)
set(TROQ_ASTC_DIR ${CMAKE_BINARY_DIR}/generated/astc)
add_custom_command(OUTPUT ${TROQ_ASTC_DIR}/astc_spv.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TROQ_ASTC_DIR}
  COMMAND ${TROQ_GLSLANG_BIN} -s --target-env vulkan1.1 -o ${TROQ_ASTC_DIR}/astc.spv ${CMAKE_CURRENT_LIST_DIR}/astc.comp
  COMMAND ${TROQ_SPIRV_VAL_BIN} --target-env vulkan1.1 ${TROQ_ASTC_DIR}/astc.spv
  COMMAND ${TROQ_GLSLANG_BIN} -s --target-env vulkan1.1 --vn astc_spv -o ${TROQ_ASTC_DIR}/astc_spv.h ${CMAKE_CURRENT_LIST_DIR}/astc.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/astc.comp
  COMMENT "Compiling the ASTC decoder shader")
add_custom_target(troq_astc_spv DEPENDS ${TROQ_ASTC_DIR}/astc_spv.h)
add_dependencies(troq_gpu troq_astc_spv)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/astc.cpp PROPERTIES
  OBJECT_DEPENDS ${TROQ_ASTC_DIR}/astc_spv.h INCLUDE_DIRECTORIES ${TROQ_ASTC_DIR})

# The clear programs for clears of some colour components: our own GLSL, checked by
# spirv-val at build time and embedded as word tables (clear_*_spv.h).
set(TROQ_CLEAR_DIR ${CMAKE_BINARY_DIR}/generated/clear)
set(troq_clear_headers)
foreach(prog clear.vert clear_f.frag clear_u.frag clear_i.frag)
  string(REPLACE "." "_" var ${prog})
  add_custom_command(OUTPUT ${TROQ_CLEAR_DIR}/${var}_spv.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TROQ_CLEAR_DIR}
    COMMAND ${TROQ_GLSLANG_BIN} -s --target-env vulkan1.2 -o ${TROQ_CLEAR_DIR}/${var}.spv ${CMAKE_CURRENT_LIST_DIR}/${prog}
    COMMAND ${TROQ_SPIRV_VAL_BIN} --target-env vulkan1.2 ${TROQ_CLEAR_DIR}/${var}.spv
    COMMAND ${TROQ_GLSLANG_BIN} -s --target-env vulkan1.2 --vn ${var}_spv -o ${TROQ_CLEAR_DIR}/${var}_spv.h ${CMAKE_CURRENT_LIST_DIR}/${prog}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${prog}
    COMMENT "Compiling the clear program ${prog}")
  list(APPEND troq_clear_headers ${TROQ_CLEAR_DIR}/${var}_spv.h)
endforeach()
add_custom_target(troq_clear_spv DEPENDS ${troq_clear_headers})
add_dependencies(troq_gpu troq_clear_spv)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/render.cpp PROPERTIES
  OBJECT_DEPENDS "${troq_clear_headers}" INCLUDE_DIRECTORIES ${TROQ_CLEAR_DIR})
