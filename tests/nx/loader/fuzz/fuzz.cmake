troq_add_fuzzer(loader_module_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_fuzz.cpp
  LIBS troq_loader troq_base SECONDS 90)
troq_add_fuzzer(loader_formats_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/formats_fuzz.cpp
  LIBS troq_loader troq_base SECONDS 90)
