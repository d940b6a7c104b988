// The game's main thread: its core is checked against the game's own settings, its stack
// is mapped in the stack region and counted in the memory budget, and its handle is
// passed to it in x1 (r1 for 32-bit games).
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"

// The memory budget and what is used of it, kept with the memory information calls.
uint64_t mem_total(void);
uint64_t used_memory(void);

void kernel_run_main(uint64_t entry, uint64_t stack_size, int prio, int core)
{
    if (core < 0 || core > 3 || !(g_core_mask >> core & 1))
        fatal("The game's main thread asks for CPU core %d, which its own settings don't allow",
              core);
    g_default_core = core;
    uint64_t stack = (stack_size + 0xFFF) & ~0xFFFull;
    uint64_t total = mem_total(), used = used_memory();
    if (total < used || total - used < stack)
        fatal("The game's image, system resource and main stack exceed its memory limit");
    uint64_t win =
        mem_find_free(g_layout.stack, g_layout.stack + g_layout.stack_size, stack + 0x2000, 0x1000);
    if (!win || mem_map(win + 0x1000, stack, MS_STACK, PERM_RW) != 0)
        fatal("Could not map the game's main thread stack (%llu KB)",
              (unsigned long long)(stack_size / 1024));
    g_main_stack_size = stack;
    KThread *t = kthread_create(entry, 0, win + 0x1000 + stack, prio, core);
    g_main = t;
    strcpy(t->name, "main");
    uint32_t h = h_new(&t->o);
    t->cpu.x[1] = h;
    t->arm.r[1] = h;
    kthread_start(t);
}
