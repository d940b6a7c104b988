// What the runtime and the kernel use of the GPU side: its start step, the memory hooks
// through which guest memory keeps the renderer's copies coherent, the renderer's
// operations table and the submission count. Until the GPU side exists there is no
// renderer: the hooks stay null and nobody is told about memory changes.
#pragma once

#include <atomic>
#include <stdint.h>

// The renderer's operations table; absent operations are null.
struct Renderer {
    const char *name;
    void (*save)(void); // write the renderer's caches
};

extern Renderer *g_renderer;
extern std::atomic<uint64_t> g_gpu_submits;

// Installed by the renderer's start; guest memory calls begin(0, 0, 1) before it takes the
// memory lock for a mapping change and end() after releasing it.
extern void (*g_gpu_mapping_begin)(uint64_t gva, uint64_t size, int full);
extern void (*g_gpu_mapping_end)(void);
// The renderer's changed-memory hook behind gpu_mem_changed.
extern void (*g_gpu_mem_changed_hook)(uint64_t cpu_addr, uint64_t len);

void gpu_init(void);
void gpu_mem_changed(uint64_t cpu_addr, uint64_t len);
