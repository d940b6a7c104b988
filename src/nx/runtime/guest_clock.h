// The guest clock: nanoseconds and the console's 19.2 MHz system-counter ticks since
// start-up (clock_start).
#pragma once

#include <stdint.h>

void clock_start(void);
uint64_t g_t0_ns(void);
uint64_t guest_ns(void);
uint64_t guest_ticks(void);
// Nanoseconds to 19,200,000 Hz ticks without overflowing 64 bits.
uint64_t ns_to_ticks(uint64_t ns);
