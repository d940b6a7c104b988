troq_add_test(a64_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
  LIBS troq_a64)
troq_add_test(a64_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  LIBS troq_a64)
troq_add_test(a64_llvm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/llvm_test.cpp
  LIBS troq_a64)
troq_add_test(a64_semantics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/semantics_test.cpp
  LIBS troq_a64 ${CMAKE_DL_LIBS})
