// FFmpeg's log lines in the runtime log (see ffmpeg_log.h). A decoder that meets a damaged
// stream can print a line per packet, so the run keeps only the first 20.
#include "nx/gpu/video/ffmpeg_log.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>

extern "C" {
#include <libavutil/log.h>
}

#include "common/utilities/log.h"

static std::atomic<int> s_lines;
// The library's line formatter keeps whether the next line starts with a prefix.
static std::atomic<int> s_print_prefix{1};

static void ff_log(void *ptr, int level, const char *fmt, va_list vl)
{
    if (level > av_log_get_level())
        return;
    int n = s_lines.fetch_add(1, std::memory_order_relaxed);
    if (n > 20)
        return;
    if (n == 20) {
        logf_(1, "FFmpeg: more messages not shown\n");
        return;
    }
    char line[512];
    int prefix = s_print_prefix.load(std::memory_order_relaxed);
    av_log_format_line2(ptr, level, fmt, vl, line, sizeof line, &prefix);
    s_print_prefix.store(prefix, std::memory_order_relaxed);
    size_t len = strlen(line);
    logf_(1, "FFmpeg: %s%s", line, len && line[len - 1] == '\n' ? "" : "\n");
}

void ffmpeg_log_init(void)
{
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ff_log);
}
