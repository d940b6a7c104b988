// Audio start step and the audio clock thread (see audio.h).
#include "nx/hle/services/audio.h"
#include "nx/hle/services/audren.h"

#include <stdint.h>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/platform/platform.h"

static constexpr uint64_t AUDIO_FRAME_NS = 5000000;
// Further behind than this the clock drops the missed ticks instead of running a burst.
static constexpr uint64_t AUDIO_CATCH_UP_NS = 50000000;

AudioGlobal g_audio;
std::atomic<void (*)(void)> g_audren_tick;

void audio_init(void)
{
    // A repeated call keeps the event already made.
    if (!g_audio.ev)
        g_audio.ev = owned_event("audio renderer");
    g_audren_tick.store(audren_tick, std::memory_order_release);
}

uint64_t audio_clock_next(uint64_t next, uint64_t now, int64_t *sleep_ns)
{
    // With next at 100 ms the new deadline is 105: at 102 it sleeps 3 ms, at 120 it ticks at once
    // and keeps 105, at 160 it restarts from 160.
    next += AUDIO_FRAME_NS;
    *sleep_ns = 0;
    // Testing this first keeps the unsigned now - next below from wrapping.
    if (now < next)
        *sleep_ns = (int64_t)(next - now);
    else if (now - next > AUDIO_CATCH_UP_NS)
        next = now;
    return next;
}

void audio_clock_tick(void)
{
    // One load, so the pointer tested is the pointer called.
    if (void (*tick)(void) = g_audren_tick.load(std::memory_order_acquire))
        tick();
    if (g_audio.ev)
        kevent_signal(g_audio.ev);
    audout_tick();
}

void audio_clock(void)
{
    uint64_t next = plat_ns();
    for (;;) {
        int64_t sleep_ns;
        // Deadlines build on each other, so a tick's own run time shortens the next sleep.
        next = audio_clock_next(next, plat_ns(), &sleep_ns);
        if (sleep_ns > 0)
            plat_sleep_ns(sleep_ns);
        audio_clock_tick();
    }
}
