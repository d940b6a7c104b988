troq_add_fuzzer(shader_corpus_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/corpus_fuzz.cpp
  LIBS troq_shader SECONDS 60)
