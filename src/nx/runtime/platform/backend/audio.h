// The host audio stream: the one small interface through which the console's audio
// services play on the PC. A stream takes interleaved signed 16-bit little-endian PCM,
// keeps its own queue and plays it on the default playback device.
//
// Invariants:
// - Every call accepts a null stream and then does nothing (0 where it answers), so the
//   services need not care whether sound is available.
// - A stream is used by its owner under the owner's lock; the device's queue is itself
//   thread-safe, so the owner's lock is all a stream needs.
// - The queue never holds more than plat_audio_limit bytes: when more would be queued the
//   oldest audio is dropped (with a counted log line), so a device that stops playing
//   cannot make the queue grow without end.
#pragma once

#include <stdint.h>

struct PAudio;

// 1 when SDL's audio subsystem started; no stream opens otherwise.
extern int g_audio_ready;

// Starts SDL's audio subsystem on its own (the window's start-up calls it outside headless
// runs) and records the answer in g_audio_ready; a failure is logged and survived.
void backend_audio_start(void);

// A paused stream on the default playback device at rate Hz with channels channels, or
// null (headless, no audio subsystem, SDL refused, no memory).
PAudio *plat_audio_open(uint32_t rate, uint32_t channels);
void plat_audio_close(PAudio *a);
// Queues bytes of PCM (a whole number of frames); 1 when all of it was queued, 0 for a
// null stream, zero bytes or a failure.
int plat_audio_queue(PAudio *a, const void *samples, uint64_t bytes);
// Non-zero resumes the device, zero pauses it.
void plat_audio_start(PAudio *a, int started);
// Drops everything queued.
void plat_audio_clear(PAudio *a);
// Bytes still queued; 0 for a null stream or when SDL reports an error.
uint32_t plat_audio_queued(PAudio *a);
// The stream's gain (1.0 = unchanged), applied to the PCM queued from now on.
void plat_audio_volume(PAudio *a, float volume);
// The most the stream's queue holds, in bytes (a whole number of frames); 0 for null.
uint64_t plat_audio_limit(PAudio *a);
