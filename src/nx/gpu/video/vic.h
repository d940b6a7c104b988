// The VIC compositor's jobs. A job starts when a VIC channel's command stream writes the
// execute method; it reads its configuration from the channel's register file.
//
// Composition itself is not built yet: jobs are counted and logged, and the output surfaces
// stay as they are.
#pragma once

#include <atomic>
#include <stdint.h>

// VIC jobs started so far in this process.
extern std::atomic<uint32_t> g_vic_jobs;

// One job on a channel's register file (g_hlk held).
void vic_execute(uint32_t *regs);
