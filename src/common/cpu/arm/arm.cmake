# The AArch32 decoders (A32 words, Thumb halfwords, VFP and Advanced SIMD) and the block
# translator with its emitters.
target_sources(troq_arm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/a32_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumb_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_ir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a32_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a32_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumb_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_emit.cpp)
target_link_libraries(troq_arm PUBLIC troq_llvm)
