troq_add_test(platform_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp LIBS troq_base)
troq_add_test(platform_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_threads_test.cpp
  LIBS troq_base LABELS tsan)
troq_add_test(profiler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiler_test.cpp LIBS troq_all)
