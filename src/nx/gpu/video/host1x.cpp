// The video channels' stand-in (see host1x.h): channels are opened and closed with their
// syncpoints; control codes are logged, each kind at most 8 times, and succeed.
#include "nx/gpu/video/host1x.h"

#include <atomic>
#include <stdlib.h>

#include "common/utilities/log.h"
#include "nx/hle/services/nvdrv.h"

H1Ch *host1x_open(int is_vic)
{
    H1Ch *ch = (H1Ch *)calloc(1, sizeof *ch);
    if (ch)
        ch->is_vic = is_vic;
    return ch;
}

void host1x_close(H1Ch *ch)
{
    if (!ch)
        return;
    for (uint32_t id : ch->syncpt)
        if (id)
            syncpt_free(id);
    free(ch);
}

uint32_t host1x_ioctl(H1Ch *ch, uint32_t cmd, uint8_t *d, uint32_t n)
{
    (void)d;
    (void)n;
    static std::atomic<int> logs[3];
    uint32_t group = (cmd >> 8) & 0xFF;
    int kind = group == 0 ? 0 : group == 0x48 ? 1 : 2;
    if (logs[kind].fetch_add(1, std::memory_order_relaxed) < 8)
        logf_(1, "video: %s ioctl %08x not handled\n", ch->is_vic ? "vic" : "nvdec", cmd);
    return 0;
}

void host1x_forget_handle(uint32_t handle)
{
    (void)handle;
}
