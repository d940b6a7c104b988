troq_add_test(nvdec_h264_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdec_h264_test.cpp
  LIBS troq_all)
troq_add_test(video_picture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_test.cpp
  LIBS troq_all)
troq_add_test(ffmpeg_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_log_test.cpp
  LIBS troq_all)
troq_add_test(host1x_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host1x_test.cpp LIBS troq_all)
troq_add_test(h264_headers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_headers_test.cpp
  LIBS troq_all)
troq_add_test(nvdec_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdec_threads_test.cpp
  LIBS troq_all LABELS tsan)
troq_add_test(nvdec_vp9_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdec_vp9_test.cpp
  LIBS troq_all)
troq_add_test(vp9_headers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vp9_headers_test.cpp
  LIBS troq_all)
troq_add_test(vic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vic_test.cpp LIBS troq_all)
