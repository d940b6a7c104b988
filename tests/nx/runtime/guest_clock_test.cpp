// The guest clock's tick conversion must be exact and must not overflow anywhere in the
// 64-bit nanosecond range; 128-bit arithmetic is the oracle.
#include "nx/runtime/guest_clock.h"

#include <gtest/gtest.h>

#include <stdint.h>

static uint64_t oracle_ticks(uint64_t ns)
{
    return (uint64_t)((unsigned __int128)ns * 19200000u / 1000000000u);
}

TEST(GuestClock, TicksMatchExactArithmeticAcrossTheRange)
{
    const uint64_t cases[] = {
        0,
        1,
        52,
        53,
        9999,
        10000,
        10001,
        1000000000ull, // one second is 19,200,000 ticks
        96076792050570581ull,
        96076792050570582ull, // ns * 192 overflows from here on
        1ull << 63,
        UINT64_MAX - 10000,
        UINT64_MAX - 1,
        UINT64_MAX,
    };
    for (uint64_t ns : cases)
        EXPECT_EQ(ns_to_ticks(ns), oracle_ticks(ns)) << "ns=" << ns;
    EXPECT_EQ(ns_to_ticks(1000000000ull), 19200000u);
    // A deterministic spread of values between the listed ones.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 10000; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        EXPECT_EQ(ns_to_ticks(x), oracle_ticks(x)) << "ns=" << x;
    }
}

TEST(GuestClock, CountsFromItsZero)
{
    clock_start();
    uint64_t a = guest_ns(), ta = guest_ticks();
    uint64_t b = guest_ns(), tb = guest_ticks();
    EXPECT_LE(a, b);
    EXPECT_LE(ta, tb);
    EXPECT_LT(b, 1000000000ull) << "a fresh zero is less than a second ago";
    EXPECT_NE(g_t0_ns(), 0u);
}
