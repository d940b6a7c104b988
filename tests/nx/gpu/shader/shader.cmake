troq_add_test(shader_decode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
  LIBS troq_shader)

troq_add_test(shader_spirv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spirv_builder_test.cpp
  LIBS troq_shader)

# The lavapipe execution harness the shader tests share.
add_library(troq_shader_vk_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/vk_harness.cpp)
target_include_directories(troq_shader_vk_harness PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# Vulkan's structures and the tests' case tables are filled in part on purpose: the rest
# is zero.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_harness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_exec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/program_exec_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
target_link_libraries(troq_shader_vk_harness PUBLIC troq_volk)

troq_add_test(shader_exec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_exec_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_corpus_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/corpus_test.cpp
  LIBS troq_shader)

troq_add_test(shader_analysis_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_test.cpp
  LIBS troq_shader)

troq_add_test(shader_translate_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/translate_test.cpp
  LIBS troq_shader)

troq_add_test(shader_resources_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
  LIBS troq_shader)

troq_add_test(shader_decode_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_threads_test.cpp
  LIBS troq_shader LABELS tsan)

troq_add_test(shader_program_exec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_exec_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_fragment_exec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fragment_exec_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_float_exec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/float_exec_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_compute_direct_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_direct_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_memory_exec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_exec_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_texture_exec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_exec_test.cpp
  LIBS troq_shader troq_shader_vk_harness)

troq_add_test(shader_encoding_sweep_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoding_sweep_test.cpp
  LIBS troq_shader)
