troq_add_test(ro_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ro_test.cpp LIBS troq_all)
troq_add_test(registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp LIBS troq_all)
troq_add_test(small_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/small_services_test.cpp
  LIBS troq_all)
troq_add_test(aoc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aoc_test.cpp LIBS troq_all)
troq_add_test(small_services_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/small_services_threads_test.cpp LIBS troq_all LABELS tsan)
