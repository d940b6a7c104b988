# The video decoding library's log routing (shared with the hardware Opus decoder).
pkg_check_modules(TROQ_AVUTIL REQUIRED IMPORTED_TARGET GLOBAL libavutil)
target_sources(troq_gpu PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ffmpeg_log.cpp)
target_link_libraries(troq_gpu PUBLIC PkgConfig::TROQ_AVUTIL)
