// The GPU side's start step and hooks. No renderer exists yet, so gpu_init only prepares
// the state that a renderer would install itself into.
#include "nx/gpu/gpu.h"

Renderer *g_renderer;
std::atomic<uint64_t> g_gpu_submits;
void (*g_gpu_mapping_begin)(uint64_t, uint64_t, int);
void (*g_gpu_mapping_end)(void);
void (*g_gpu_mem_changed_hook)(uint64_t, uint64_t);

void gpu_init(void) {}

void gpu_mem_changed(uint64_t cpu_addr, uint64_t len)
{
    if (len && g_gpu_mem_changed_hook)
        g_gpu_mem_changed_hook(cpu_addr, len);
}
