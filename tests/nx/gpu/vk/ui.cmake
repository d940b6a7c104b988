troq_add_test(vk_ui_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_ui_test.cpp LIBS troq_all PkgConfig::PNG)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_ui_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
