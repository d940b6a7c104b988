// The guest clock. Ticks are computed in two parts so that n * 192 never overflows.
#include "nx/runtime/guest_clock.h"

#include "nx/runtime/platform/platform.h"

static uint64_t s_zero;

void clock_start(void)
{
    s_zero = plat_ns();
}

uint64_t g_t0_ns(void)
{
    return s_zero;
}

uint64_t guest_ns(void)
{
    return plat_ns() - s_zero;
}

uint64_t ns_to_ticks(uint64_t n)
{
    return (n / 10000) * 192 + ((n % 10000) * 192) / 10000;
}

uint64_t guest_ticks(void)
{
    return ns_to_ticks(guest_ns());
}
