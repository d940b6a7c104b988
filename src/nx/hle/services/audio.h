// The audio side as the service start-up sees it: the start step, the audio clock thread
// and the service constructors, plus the audio-out service's streams ("audout:u").
//
// The clock ticks every 5 ms for the life of the process: it runs one frame of the audio
// renderer through g_audren_tick (audio_init installs audren_tick; nothing while null),
// signals the renderer's event and releases the audio-out buffers whose play time has
// passed. Audio-out PCM goes to the host stream when the game appends it, not on the tick.
//
// Lock order: g_audio.outs_lk, then one stream's lock, then the guest-memory lock; kernel
// events are signalled after the stream's lock is released.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct SvcObj;
struct KEvent;
struct AudOut;

struct AudioGlobal {
    KEvent *ev;     // "audio renderer", signalled on every tick
    AudOut *outs;   // every open audio-out stream, newest first
    PMutex outs_lk; // guards outs; taken before any stream's lock
};
extern AudioGlobal g_audio;

// Creates the audio renderer's kernel event ("audio renderer") and keeps it, and installs
// the renderer's frame (audren_tick) as the clock's hook.
void audio_init(void);
// Body of the audio clock thread; never returns.
[[noreturn]] void audio_clock(void);
// One tick's work: the renderer frame, the renderer event, the audio-out releases.
void audio_clock_tick(void);
// The clock's pacing: given the previous deadline and the time now, answers the next
// deadline and in *sleep_ns how long to sleep first (0: none). More than 50 ms late the
// clock starts again from now instead of running ticks to catch up.
uint64_t audio_clock_next(uint64_t next, uint64_t now, int64_t *sleep_ns);

// The audio renderer's frame, run on every tick once installed.
extern std::atomic<void (*)(void)> g_audren_tick;

// The host clock of the audio-out streams (plat_ns; a test seam).
extern uint64_t (*g_audout_now)(void);
// Releases the ended buffers of every open audio-out stream and signals the buffer event
// of each that has released tags waiting (the clock's audio-out step).
void audout_tick(void);
// Test seam: bytes waiting in the host queue of an "nn::audio::detail::IAudioOut" object.
uint32_t audout_host_queued(SvcObj *stream);

// Constructors of the audio services' managers.
SvcObj *new_audren(void);
SvcObj *new_audout(void);
SvcObj *new_hwopus(void);
