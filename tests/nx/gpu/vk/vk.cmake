troq_add_test(vk_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_rules_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_rules_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_lock_test.cpp LIBS troq_all
  LABELS tsan)
troq_add_test(vk_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The start-up benchmark behind scripts/bench-vk-start.sh; not a test, built on request.
add_executable(vk_start_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_start_bench.cpp)
target_link_libraries(vk_start_bench PRIVATE troq_all GTest::gtest)
target_include_directories(vk_start_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_start_bench.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_frames_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_frames_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_frames_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_release_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_release_test.cpp LIBS troq_all
  LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_release_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The submission benchmark behind scripts/bench-vk-submit.sh; not a test, built on request.
add_executable(vk_submit_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_submit_bench.cpp)
target_link_libraries(vk_submit_bench PRIVATE troq_all)
target_include_directories(vk_submit_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_submit_bench.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_pipeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_pipeline_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_pipeline_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_buffers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_buffers_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_buffers_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The guest-buffer benchmark behind scripts/bench-vk-buffers.sh; not a test, built on request.
add_executable(vk_buffers_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_buffers_bench.cpp)
target_link_libraries(vk_buffers_bench PRIVATE troq_all)
target_include_directories(vk_buffers_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
troq_add_test(vk_descriptors_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_descriptors_test.cpp
  LIBS troq_all LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_descriptors_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_formats_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_formats_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_formats_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_surfaces_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_surfaces_test.cpp LIBS troq_all
  LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_surfaces_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The surface benchmark behind scripts/bench-vk-surf.sh; not a test, built on request.
add_executable(vk_surf_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_surf_bench.cpp)
target_link_libraries(vk_surf_bench PRIVATE troq_all)
target_include_directories(vk_surf_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
# The texture probe shader in its variants, compiled with glslang and checked by spirv-val
# at build time; each variant becomes a header of SPIR-V words (probe_<name>.h).
find_program(TROQ_GLSLANG glslangValidator REQUIRED)
find_program(TROQ_SPIRV_VAL spirv-val REQUIRED)
set(TROQ_PROBE_DIR ${CMAKE_CURRENT_BINARY_DIR}/probes)
set(troq_probe_variants
  "sample|-DSAMPLE" "sample_uint|-DSAMPLE_UINT" "shadow|-DSHADOW"
  "fetch_2da_f|-DFETCH -DTEX=sampler2DArray -DKIND=0"
  "fetch_2da_u|-DFETCH -DTEX=usampler2DArray -DKIND=1"
  "fetch_2da_i|-DFETCH -DTEX=isampler2DArray -DKIND=2"
  "fetch_3d_f|-DFETCH -DTEX=sampler3D -DKIND=0"
  "fetch_3d_u|-DFETCH -DTEX=usampler3D -DKIND=1"
  "fetch_3d_i|-DFETCH -DTEX=isampler3D -DKIND=2")
set(troq_probe_headers)
foreach(v ${troq_probe_variants})
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(GET parts 1 defs)
  separate_arguments(defs)
  set(spv ${TROQ_PROBE_DIR}/probe_${name}.spv)
  set(hdr ${TROQ_PROBE_DIR}/probe_${name}.h)
  add_custom_command(OUTPUT ${hdr}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TROQ_PROBE_DIR}
    COMMAND ${TROQ_GLSLANG} -s --target-env vulkan1.2 ${defs} -o ${spv} ${CMAKE_CURRENT_LIST_DIR}/probe.comp
    COMMAND ${TROQ_SPIRV_VAL} --target-env vulkan1.2 ${spv}
    COMMAND ${TROQ_GLSLANG} -s --target-env vulkan1.2 ${defs} --vn probe_${name} -o ${hdr} ${CMAKE_CURRENT_LIST_DIR}/probe.comp
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/probe.comp
    COMMENT "Compiling the texture probe (${name})")
  list(APPEND troq_probe_headers ${hdr})
endforeach()
add_custom_target(troq_probes DEPENDS ${troq_probe_headers})

troq_add_test(vk_samplers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_samplers_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_samplers_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
add_dependencies(vk_samplers_test troq_probes)
target_include_directories(vk_samplers_test PRIVATE ${TROQ_PROBE_DIR})
troq_add_test(vk_textures_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_textures_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_textures_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
add_dependencies(vk_textures_test troq_probes)
target_include_directories(vk_textures_test PRIVATE ${TROQ_PROBE_DIR})
troq_add_test(vk_astc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_astc_test.cpp LIBS troq_all PkgConfig::PNG)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_astc_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
# The texture benchmark behind scripts/bench-vk-tex.sh; not a test, built on request.
add_executable(vk_tex_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/vk_tex_bench.cpp)
target_link_libraries(vk_tex_bench PRIVATE troq_all PkgConfig::PNG GTest::gtest)
target_include_directories(vk_tex_bench PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_tex_bench.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_render_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_render_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_render_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_results_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_results_test.cpp LIBS troq_all)
