troq_add_test(rtlib_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
troq_add_test(rtlib_qemu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_qemu_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
troq_add_test(rtlib_fp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_fp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
troq_add_test(rtlib_libcalls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtlib_libcalls_test.cpp ${CMAKE_CURRENT_LIST_DIR}/harness.cpp
  LIBS troq_all)
