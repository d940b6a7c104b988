// The 3D engine's method side (class 0xB197), as far as it is built: every method is
// stored in the channel's 3D registers and counted; macro uploads and macro calls (methods
// 0xE00 and up, with their parameters) run the macro interpreter, and the inline-to-memory
// methods 0x6C and 0x6D run their transfer. Draws, constant buffers, queries and the other
// actions of the engine are not built yet: nothing is pending and nothing is buffered.
#pragma once

#include <atomic>
#include <stdint.h>

struct GpuChannel;

// `last` marks the final data word of a method batch.
void maxwell3d_method(GpuChannel *ch, uint32_t method, uint32_t value, int last);
// Issues the pending draw (there is none yet), and whether one exists.
void r3d_pending_flush(void);
int r3d_pending_on(void);
// Writes buffered constant-buffer words (there are none yet).
void r3d_const_flush(GpuChannel *ch);
// The GPU's tick counter: strictly increasing, guest time scaled to the GPU's clock.
uint64_t gpu_ticks(void);

extern std::atomic<uint64_t> g_r3d_methods; // 3D methods received
// Told of every 3D method after it is stored (tests record them); null when unused.
extern void (*g_maxwell3d_trace)(GpuChannel *ch, uint32_t method, uint32_t value, int last);
