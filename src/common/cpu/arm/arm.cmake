# The AArch32 decoders: A32 words, Thumb halfwords, VFP and Advanced SIMD.
target_sources(troq_arm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/a32_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumb_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_decode.cpp)
