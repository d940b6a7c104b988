troq_add_test(host_audio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_test.cpp LIBS troq_all)
