troq_add_test(i2m_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/i2m_test.cpp LIBS troq_all LABELS tsan)
troq_add_test(macro_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/macro_test.cpp LIBS troq_all
  LABELS tsan)
troq_add_test(maxwell3d_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/maxwell3d_test.cpp LIBS troq_all
  LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/maxwell3d_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(compute_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/compute_test.cpp LIBS troq_all
  LABELS tsan)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/compute_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
