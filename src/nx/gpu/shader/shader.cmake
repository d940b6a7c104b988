# The shader translator: its own library, with no dependency on the kernel or the runtime
# (the renderer hands it program bytes and reads back SPIR-V words and a ShaderInfo).
add_library(troq_shader STATIC)
target_include_directories(troq_shader PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_sources(troq_shader PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_decl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shader_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/corpus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/integer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/predicate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute_direct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/float.cpp)
