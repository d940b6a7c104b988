troq_add_test(a64_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
  LIBS troq_a64
  LABELS tsan)
troq_add_test(a64_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  LIBS troq_a64)
troq_add_test(a64_llvm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/llvm_test.cpp
  LIBS troq_a64)
troq_add_test(a64_semantics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/semantics_test.cpp
  LIBS troq_a64 ${CMAKE_DL_LIBS})
find_program(TROQ_A64_OBJCOPY NAMES llvm-objcopy-22 llvm-objcopy PATHS ${TROQ_LLVM_BIN} NO_DEFAULT_PATH REQUIRED)
target_compile_definitions(a64_semantics_test PRIVATE TROQ_A64_OBJCOPY="${TROQ_A64_OBJCOPY}")
