// The 3D engine's method side (class 0xB197): the channel's 3D register file with its
// shadow RAM, and the methods that do more than being stored: macro uploads and calls,
// inline-to-memory, constant-buffer uploads and bindings, draws (coalesced into instanced
// draws), inline indices, clears, report semaphores and counters, conditional rendering,
// syncpoint actions and barriers. Drawing is the renderer's; this side decides when a draw
// is issued and with which parameters, and the forwarders below fall back to what a run
// without a renderer needs (draws counted, clears done on the CPU).
//
// Invariants: everything here runs on the GPU worker under g_gpulock. At most one draw is
// pending for the whole program (g_pd), and it is issued before any method that could
// change what it draws, before host methods, before other engines' methods and at the end
// of every job run, so it never outlives the channel it names.
#pragma once

#include <atomic>
#include <stdint.h>

struct GpuChannel;
struct Surf2D;

// The pending draw: consecutive draws that differ only by instance become one.
struct R3dPending {
    int on;
    int indexed; // 0 array, 1 index buffer, 3 inline indices
    GpuChannel *ch;
    uint32_t topo, first, count;
    uint32_t bv;             // base vertex
    uint32_t bi;             // base instance register value
    uint32_t inst;           // instances
    uint32_t first_instance; // the channel's instance counter at the first instance
    uint32_t small_kind;     // 0..2 for the packed index-buffer draws, else 0xFFFFFFFF
};
extern R3dPending g_pd;

enum { R3D_REPORTS = 64, R3D_INLINE_MAX = 16777216 };
// GPU addresses of counter reports written recently, used when occlusion results are
// estimated (visibility setting 0); the next slot is taken in turn.
extern uint64_t g_fake_report[R3D_REPORTS];
extern uint32_t g_fake_next;

// `last` marks the final data word of a method batch.
void maxwell3d_method(GpuChannel *ch, uint32_t method, uint32_t value, int last);

// Forwarders to the renderer. With none up: a draw is counted in g_draws, a clear is done
// on the CPU, draw-texture and blit do nothing.
void r3d_draw(GpuChannel *ch, int indexed, uint32_t topology, uint32_t first, uint32_t count,
              uint32_t base_vertex, uint32_t base_instance, uint32_t instances);
void r3d_clear(GpuChannel *ch, uint32_t value);
void r3d_draw_texture(GpuChannel *ch, const uint32_t *regs);
int r3d_blit(const Surf2D *s, const Surf2D *d, int dx, int dy, int dw, int dh, double sx, double sy,
             double sdx, double sdy);

// Issues the pending draw, and whether one exists.
void r3d_pending_flush(void);
int r3d_pending_on(void);

// Constant-buffer words from methods 0x8E4..0x8F3, buffered and written in runs.
void r3d_const_upload(GpuChannel *ch, uint32_t value, int last);
void r3d_const_flush(GpuChannel *ch);
// Binds (bit 0 set) or unbinds a constant buffer of a stage from the upload registers.
void r3d_cb_bind(GpuChannel *ch, uint32_t stage, uint32_t value);

// A report semaphore or counter write (method 0x6C3) with the registers from `base`.
void query_get(GpuChannel *ch, const uint32_t *regs, uint32_t base, uint32_t value);
void counter_reset(GpuChannel *ch, uint32_t value);
// Whether draws are enabled by the override and the conditional-rendering mode.
int render_enabled(GpuChannel *ch);
void inline_index_push(GpuChannel *ch, uint32_t index);

// The GPU's tick counter: strictly increasing, guest time scaled to the GPU's clock.
uint64_t gpu_ticks(void);

extern std::atomic<uint64_t> g_r3d_methods; // 3D methods received
// Told of every 3D method after it is stored and acted on (tests record them); null when
// unused.
extern void (*g_maxwell3d_trace)(GpuChannel *ch, uint32_t method, uint32_t value, int last);
