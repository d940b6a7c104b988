// VIC jobs (see vic.h): counted, with a line every 120th.
#include "nx/gpu/video/vic.h"

#include "common/utilities/log.h"

std::atomic<uint32_t> g_vic_jobs;

void vic_execute(uint32_t *regs)
{
    (void)regs;
    uint32_t n = g_vic_jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 120 == 0)
        logf_(1, "video: %u VIC jobs so far\n", n);
}
