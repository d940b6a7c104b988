# The AArch32 decoders (A32 words, Thumb halfwords, VFP and Advanced SIMD) and the block
# translator with its emitters, and the run-time block cache with its helpers.
target_sources(troq_arm PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/a32_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumb_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_ir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a32_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a32_media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thumb_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vector_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_fp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arm_exec.cpp)

# The floating-point and crypto rules both execution states share: the AArch64 run-time
# library's C sources, compiled for the host as well (its linker pragmas mean nothing here).
set(TROQ_ARM_SHARED_RT
  ${CMAKE_SOURCE_DIR}/src/common/cpu/recompiler/rtlib/fp.c
  ${CMAKE_SOURCE_DIR}/src/common/cpu/recompiler/rtlib/crypto.c)
set_source_files_properties(${TROQ_ARM_SHARED_RT} PROPERTIES COMPILE_OPTIONS
  "-std=c11;-ffp-contract=off;-Wno-unknown-pragmas;$<$<C_COMPILER_ID:Clang>:-Wno-ignored-pragmas>")
target_sources(troq_arm PRIVATE ${TROQ_ARM_SHARED_RT})
target_link_libraries(troq_arm PUBLIC troq_llvm)
