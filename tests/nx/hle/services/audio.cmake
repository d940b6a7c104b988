troq_add_test(audio_out_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_out_test.cpp LIBS troq_all)
pkg_check_modules(TROQ_TEST_OPUS REQUIRED IMPORTED_TARGET opus)
troq_add_test(hwopus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hwopus_test.cpp
  LIBS troq_all PkgConfig::TROQ_TEST_OPUS)
troq_add_test(audio_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_threads_test.cpp
  LIBS troq_all PkgConfig::TROQ_TEST_OPUS LABELS tsan)
