// The decoding library's messages in the runtime log: its warnings and errors are logged
// with its own prefix, lines above the warning level are not, and a run keeps only the first
// 20 lines and then one notice.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "common/log_capture.h"
#include "nx/gpu/video/ffmpeg_log.h"

namespace {

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST(FfmpegLog, TwentyLinesThenOneNotice)
{
    ffmpeg_log_init();
    ffmpeg_log_init(); // a second call changes nothing
    LogCapture log;
    av_log(nullptr, AV_LOG_INFO, "not a warning\n");
    av_log(nullptr, AV_LOG_ERROR, "no line break");
    av_log(nullptr, AV_LOG_ERROR, "\n");
    for (int i = 1; i < 22; i++)
        av_log(nullptr, AV_LOG_WARNING, "line %d\n", i);
    std::string t = log.text();
    EXPECT_EQ(t.find("not a warning"), std::string::npos);
    EXPECT_NE(t.find("FFmpeg: no line break\n"), std::string::npos) << t;
    EXPECT_NE(t.find("FFmpeg: line 18\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("line 19"), std::string::npos) << "the 21st message is the notice";
    EXPECT_EQ(count(t, "FFmpeg: more messages not shown\n"), 1u) << t;
    EXPECT_EQ(count(t, "FFmpeg: "), 21u) << t;
}

} // namespace
