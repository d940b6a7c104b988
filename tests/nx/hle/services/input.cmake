troq_add_test(hid_motion_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_motion_test.cpp LIBS troq_all)
troq_add_test(hid_shm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_shm_test.cpp LIBS troq_all)
troq_add_test(hid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_test.cpp LIBS troq_all)
troq_add_test(hid_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_threads_test.cpp LIBS troq_all
  LABELS tsan)
