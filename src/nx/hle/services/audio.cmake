# Audio out and the hardware Opus decoder (the clock and start step are in audio.cpp).
pkg_check_modules(TROQ_AVCODEC REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil)
target_sources(troq_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hwopus.cpp)
target_link_libraries(troq_services PUBLIC PkgConfig::TROQ_AVCODEC)
