// Audio start step and clock thread (see audio.h).
#include "nx/hle/services/audio.h"

#include <stdint.h>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/platform/platform.h"

static constexpr uint64_t AUDIO_FRAME_NS = 5000000;
// Further behind than this the clock drops the missed frames instead of rendering a burst.
static constexpr uint64_t AUDIO_CATCH_UP_NS = 50000000;

KEvent *g_audren_event;

void audio_init(void)
{
    if (!g_audren_event)
        g_audren_event = owned_event("audio renderer");
}

SvcObj *new_audren(void)
{
    return svcobj_new("nn::audio::detail::IAudioRendererManager", stub_ok, 0);
}

SvcObj *new_audout(void)
{
    return svcobj_new("nn::audio::detail::IAudioOutManager", stub_ok, 0);
}

SvcObj *new_hwopus(void)
{
    return svcobj_new("nn::codec::detail::IHardwareOpusDecoderManager", stub_ok, 0);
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
        if (g_audren_event)
            kevent_signal(g_audren_event);
    }
}
