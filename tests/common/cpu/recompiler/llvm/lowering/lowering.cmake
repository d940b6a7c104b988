# The word-level differential harness of the instruction lowering against qemu-aarch64.
troq_add_test(lowering_qemu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lowering_qemu_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
          ${CMAKE_CURRENT_LIST_DIR}/module.cpp ${CMAKE_CURRENT_LIST_DIR}/sources.cpp
  LIBS troq_all)
# Whole programs of our own through discovery, code generation and the lowering.
troq_add_test(lowering_programs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programs_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../support.cpp ${CMAKE_CURRENT_LIST_DIR}/../../rtlib/harness.cpp
  LIBS troq_all)
troq_add_test(lowering_ir_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lowering_ir_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
          ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  LIBS troq_all)
# Which side of the floating-point fast paths runs, against a stand-in library.
troq_add_test(lowering_fp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lowering_fp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
          ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  LIBS troq_all)
# The Advanced SIMD arithmetic families: native forms, feature selection, edge operands.
troq_add_test(lowering_simd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lowering_simd_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
          ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  LIBS troq_all)
# The Advanced SIMD lane helpers through the harness's hook, against qemu-aarch64.
troq_add_test(simd_lanes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/simd_lanes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
          ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  LIBS troq_all)
