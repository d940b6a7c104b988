troq_add_test(vk_rules_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_rules_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_rules_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
troq_add_test(vk_lock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_lock_test.cpp LIBS troq_all
  LABELS tsan)
troq_add_test(vk_device_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp LIBS troq_all)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vk_device_test.cpp
  PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
