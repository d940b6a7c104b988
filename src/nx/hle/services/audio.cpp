// Audio start step and clock thread (see audio.h).
#include "nx/hle/services/audio.h"

#include <stdint.h>

#include "nx/runtime/platform/platform.h"

static constexpr uint64_t AUDIO_FRAME_NS = 5000000;
// Further behind than this the clock drops the missed frames instead of rendering a burst.
static constexpr uint64_t AUDIO_CATCH_UP_NS = 50000000;

void audio_init(void)
{
}

void audio_clock(void)
{
    uint64_t next = plat_ns() + AUDIO_FRAME_NS;
    for (;;) {
        uint64_t now = plat_ns();
        if (now < next)
            plat_sleep_ns((int64_t)(next - now));
        else if (now - next > AUDIO_CATCH_UP_NS)
            next = now;
        next += AUDIO_FRAME_NS;
    }
}
