# The IR primitives, inline helpers and per-function code generation over guest programs of
# our own (C and assembly built by clang-22 for AArch64), with qemu-aarch64, FileCheck-22
# and the LLVM verifier as oracles; compiled modules run on the kernel's own guest thread
# loop. support.cpp is shared with the discovery test one folder up.
set(troq_codegen_support ${CMAKE_CURRENT_LIST_DIR}/support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../rtlib/harness.cpp)
troq_add_test(codegen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codegen_test.cpp ${troq_codegen_support}
  LIBS troq_all)
troq_add_test(ir_helpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ir_helpers_test.cpp ${troq_codegen_support}
  LIBS troq_all)
troq_add_test(codegen_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/codegen_threads_test.cpp
  LIBS troq_all LABELS tsan)
troq_add_test(promote_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/promote_test.cpp ${troq_codegen_support}
  LIBS troq_all)
