// The video decoding library's messages in the runtime log, shared by the video engines
// and the hardware Opus decoder.
#pragma once

// Sets the library's log level to warnings and routes its lines into the runtime log, at
// most 20 of them per run; safe to call more than once, from any thread.
void ffmpeg_log_init(void);
