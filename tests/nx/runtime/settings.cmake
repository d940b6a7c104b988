troq_add_test(settings_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS troq_runtime troq_base)
