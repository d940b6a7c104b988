troq_add_test(i2m_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/i2m_test.cpp LIBS troq_all LABELS tsan)
troq_add_test(macro_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/macro_test.cpp LIBS troq_all
  LABELS tsan)
