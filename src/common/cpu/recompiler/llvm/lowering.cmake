# The instruction lowering: the dispatch of ordinary instructions, the integer, system and
# memory classes, branch operands, scalar floating point with its fast paths, and the
# Advanced SIMD lowering (its dispatch, lane helpers and families).
target_sources(troq_recomp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/plain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flow_operand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lower_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lower_sys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lower_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fp_fast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fp_plain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fp_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_fast.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_ldst.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_perm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_int.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_shift.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_fp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simd_crypto.cpp)
