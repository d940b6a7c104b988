// What the runtime, the kernel and the GPU side's own engines use of the renderer: the
// operations table (one active instance behind g_renderer), the start flag and counters,
// the memory hooks through which guest memory keeps the renderer's copies coherent, and
// the GPU side's start step.
//
// Until a renderer starts, g_renderer is null (or its slots are) and g_renderer_up is 0:
// every caller checks both before it calls a slot, so a headless run goes on without one.
#pragma once

#include <atomic>
#include <stdint.h>

struct GpuChannel; // one channel's whole GPU state (the command processor)
struct Surf2D;     // a 2D-engine surface handed to blit
struct VicJob;     // one VIC composition handed to vic_compose

// The renderer's operations table. `gva` arguments are GPU virtual addresses, `cpu_addr` a
// guest address. Slots the active renderer does not provide are null.
struct Renderer {
    const char *name;
    int (*start)(void); // 1 started, 0 failed
    void (*mem_may_have_changed)(void);
    void (*clear)(GpuChannel *ch, uint32_t v);
    void (*draw)(GpuChannel *ch, int indexed, uint32_t topology, uint32_t first, uint32_t count,
                 uint32_t base_vertex, uint32_t base_instance, uint32_t instances);
    void (*method_barrier)(int kind);
    void (*occlusion_reset)(uint32_t channel);
    void (*occlusion_mark)(uint32_t channel, uint64_t address);
    void (*occlusion_invalidate)(uint64_t address, uint32_t size);
    void (*draw_texture)(GpuChannel *ch);
    int (*blit)(const Surf2D *s, const Surf2D *d, int dx, int dy, int dw, int dh, double sx,
                double sy, double sdx, double sdy);
    int (*vic_compose)(const VicJob *j); // 1 composed on the GPU, 0 the CPU must
    void (*rt_flush)(uint64_t gva);
    void (*rt_reload)(uint64_t gva);
    void (*dispatch)(GpuChannel *ch, const uint32_t *qmd, uint64_t code);
    void (*cs_mem_need)(uint64_t gva, uint64_t size);
    void (*gfx_mem_need)(uint64_t gva, uint64_t size);
    void (*before_syncwait)(void);
    void (*stream_incr)(uint32_t id);
    void (*release_write)(uint64_t gva, const void *data, uint32_t len);
    void (*release_need)(uint64_t gva, uint64_t len);
    uint32_t (*release_value)(uint32_t id);
    void (*release_retire)(uint32_t id);
    void (*present_buffer)(uint64_t cpu_addr, uint32_t w, uint32_t h, uint32_t pitch,
                           uint32_t layout, uint32_t bhl, uint32_t fmt, const int32_t *crop,
                           uint32_t transform);
    uint64_t (*screenshot)(const char *path); // the picture's hash
    void (*refresh)(void);
    void (*save)(void);          // write the renderer's caches
    int (*release_window)(void); // 1 released
};

extern Renderer *g_renderer;
// 1 once the active renderer's start succeeded.
extern std::atomic<int> g_renderer_up;
extern std::atomic<uint64_t> g_gpu_submits;
extern std::atomic<uint64_t> g_draws;    // draw calls received
extern std::atomic<uint32_t> g_vk_epoch; // memory epoch: cached translations re-check their code

// Installed by the renderer's start. g_gpu_before_write: the GPU side's guest-memory
// writers call it before the CPU writes a GPU range (size 0: the whole space). Guest
// memory calls g_gpu_mapping_begin(0, 0, 1) before it takes the memory lock for a mapping
// change and g_gpu_mapping_end() after releasing it.
extern void (*g_gpu_before_write)(uint64_t gva, uint64_t size);
extern void (*g_gpu_mapping_begin)(uint64_t gva, uint64_t size, int full);
extern void (*g_gpu_mapping_end)(void);
// The renderer's changed-memory hook behind gpu_mem_changed.
extern void (*g_gpu_mem_changed)(uint64_t cpu_addr, uint64_t len);

void gpu_init(void);
// Guest memory calls this when a range changed under the renderer's copies.
void gpu_mem_changed(uint64_t cpu_addr, uint64_t len);

// The GPU worker's door, used by the GPU driver service. gpu_submit hands over one GPFIFO
// submission of n 64-bit entries on a channel (its syncpoint id): `incs` increments owed at
// its end, a fence (wait_id, 0xFFFFFFFF = none) to wait for before it runs, and the value
// its fence promised the game. gpu_call runs fn(arg) on the worker behind the queued work
// of the listed channels (at most 4). gpu_kick says a wait condition may have changed.
// The driver service calls gpu_submit and gpu_call with its submission lock held.
void gpu_submit(const uint64_t *entries, uint32_t n, uint32_t channel, uint32_t incs,
                uint32_t wait_id, uint32_t wait_val, uint32_t expect);
void gpu_call(void (*fn)(void *), void *arg, const uint32_t *chans, uint32_t nchans);
void gpu_kick(void);
// A retired channel: the renderer's queued increments of it, then its state.
void gpu_release_retire(uint32_t channel);
void gpu_channel_close(uint32_t channel);
