troq_add_test(nvdrv_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdrv_test.cpp LIBS troq_all
  LABELS tsan)
troq_add_test(nv_gmmu_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nv_gmmu_test.cpp LIBS troq_all)
troq_add_test(nv_gmmu_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nv_gmmu_threads_test.cpp
  LIBS troq_all LABELS tsan)
