troq_add_test(vk_present_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vk_present_test.cpp
  LIBS troq_all PkgConfig::PNG)
