// The GPU side's start step, the renderer table's globals and the memory hooks, and the
// worker's door. The hooks stay null until a renderer installs itself.
//
// The command processor is not built yet: a submission is counted and handed to
// g_gpu_submit_hook (for tests), and a call runs at once on the calling thread, since no
// queued work can be ahead of it.
#include "nx/gpu/gpu.h"

Renderer *g_renderer;
std::atomic<int> g_renderer_up;
std::atomic<uint64_t> g_gpu_submits;
std::atomic<uint64_t> g_draws;
std::atomic<uint32_t> g_vk_epoch;
void (*g_gpu_before_write)(uint64_t, uint64_t);
void (*g_gpu_mapping_begin)(uint64_t, uint64_t, int);
void (*g_gpu_mapping_end)(void);
void (*g_gpu_mem_changed)(uint64_t, uint64_t);
void (*g_gpu_submit_hook)(const uint64_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          uint32_t);

void gpu_init(void) {}

void gpu_mem_changed(uint64_t cpu_addr, uint64_t len)
{
    if (len && g_gpu_mem_changed)
        g_gpu_mem_changed(cpu_addr, len);
}

void gpu_submit(const uint64_t *entries, uint32_t n, uint32_t channel, uint32_t incs,
                uint32_t wait_id, uint32_t wait_val, uint32_t expect)
{
    g_gpu_submits.fetch_add(1, std::memory_order_relaxed);
    if (g_gpu_submit_hook)
        g_gpu_submit_hook(entries, n, channel, incs, wait_id, wait_val, expect);
}

void gpu_call(void (*fn)(void *), void *arg, const uint32_t *chans, uint32_t nchans)
{
    (void)chans;
    (void)nchans;
    fn(arg);
}

void gpu_kick(void) {}

void gpu_release_retire(uint32_t channel)
{
    Renderer *r = g_renderer;
    if (g_renderer_up.load(std::memory_order_acquire) && r && r->release_retire)
        r->release_retire(channel);
}

void gpu_channel_close(uint32_t channel)
{
    (void)channel;
}
