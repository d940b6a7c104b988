troq_add_test(paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp LIBS troq_base)
troq_add_test(files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp LIBS troq_base
  LABELS tsan)
