# Service requests whose guest buffers another guest thread unmaps meanwhile (also run in
# the ThreadSanitizer pass).
troq_add_test(guest_memory_race_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_memory_race_test.cpp LIBS troq_all LABELS tsan)
troq_add_test(guest_buf_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/guest_buf_test.cpp LIBS troq_all)
