// The GPU side's start step, the renderer table's globals and the memory hooks. The hooks
// stay null until a renderer installs itself.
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

void gpu_init(void) {}

void gpu_mem_changed(uint64_t cpu_addr, uint64_t len)
{
    if (len && g_gpu_mem_changed)
        g_gpu_mem_changed(cpu_addr, len);
}
