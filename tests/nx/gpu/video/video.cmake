troq_add_test(nvdec_h264_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvdec_h264_test.cpp
  LIBS troq_all)
