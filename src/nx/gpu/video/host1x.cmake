# The video engines: host1x channels and their device-address map, NVDEC jobs with the
# H.264 and VP9 paths (decoded by FFmpeg's libavcodec), VIC jobs.
pkg_check_modules(TROQ_VIDEO_AVCODEC REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil)
target_sources(troq_gpu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/h264.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host1x.cpp
  ${CMAKE_CURRENT_LIST_DIR}/iova.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nvdec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vp9.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vp9_probs.cpp)
target_link_libraries(troq_gpu PUBLIC PkgConfig::TROQ_VIDEO_AVCODEC)
