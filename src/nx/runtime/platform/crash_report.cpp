// The crash report (see crash_report.h). It runs inside the fault handler, on the thread
// that crashed, after the logger was switched to crash mode: every line is formatted by
// the dumps' own formatter and written with write(2); nothing allocates, takes a lock or
// touches a stream, since the crashed thread may hold any of them. Guest memory is read
// only through the dumps' checked reads.
//
// It ends the process with _exit(1) rather than through fatal: fatal formats with stdio
// and may wait for the front end's screen, neither of which is safe from a handler.
#include "nx/runtime/platform/crash_report.h"

#include <unistd.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/dumps.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

extern "C" char __executable_start[]; // the program's image base (set by the linker)

typedef unsigned long long ull;

static constexpr uint64_t RUNTIME_SPAN = 0x10000000;
static constexpr uint64_t NULL_SPAN = 0x1000000;
static constexpr uint64_t NEAR_FUNCTION = 0xFFFFF;

// The compiled entry with the greatest host address at or below pc, by a linear scan:
// no table may be built inside a handler.
template <typename Fn>
static int nearest_entry(const Fn *fns, uint32_t n, uintptr_t pc, uintptr_t *dist)
{
    int best = -1;
    uintptr_t best_at = 0;
    for (uint32_t i = 0; fns && i < n; i++) {
        uintptr_t at = (uintptr_t)fns[i];
        if (at && at <= pc && (best < 0 || at > best_at)) {
            best = (int)i;
            best_at = at;
        }
    }
    *dist = pc - best_at;
    return best;
}

void crash_report(uintptr_t pc, uintptr_t addr, int has_addr, int code)
{
    dump_crash_mode();
    // Only the faulting address is compared with the reservation; no guest byte is read.
    uintptr_t mem = (uintptr_t)g_mem;
    bool in_guest = has_addr && mem && addr >= mem && addr - mem < GUEST_SPACE + KIV_GUEST_GUARD;
    uint64_t gaddr = in_guest ? addr - mem : 0;
    if (in_guest)
        dump_logf(
            0, "\n*** Crash (exception %x) at host pc=%p, access to %p (game address %llx) ***\n",
            code, (void *)pc, (void *)addr, (ull)gaddr);
    else if (has_addr)
        dump_logf(0, "\n*** Crash (exception %x) at host pc=%p, access to %p ***\n", code,
                  (void *)pc, (void *)addr);
    else
        dump_logf(0, "\n*** Crash (exception %x) at host pc=%p (%s) ***\n", code, (void *)pc,
                  "exception");

    if (g_mem)
        dump_logf(
            0, "  memory: heap %llu MB, mapped physical memory %llu MB, used %llu MB of %llu MB\n",
            (ull)(g_heap_size.load() >> 20), (ull)(g_phys_mapped.load() >> 20),
            (ull)(used_memory() >> 20), (ull)(mem_total() >> 20));

    KThread *t = kthread_cur();
    uintptr_t exe = (uintptr_t)__executable_start;
    if (pc >= exe && pc - exe < RUNTIME_SPAN)
        dump_logf(0, "  in the runtime itself (exe offset +%llx), thread %s\n", (ull)(pc - exe),
                  t ? "of the game" : "of the runtime (GPU, audio or window)");

    if (in_guest && gaddr < NULL_SPAN)
        dump_logf(0, g_opt_mem_gb < 6
                         ? "  the address is a null pointer plus an offset: the game probably got "
                           "NULL from its allocator (out of memory?). Try memory_gb=6 in the .ini\n"
                         : "  the address is a null pointer plus an offset\n");

    uintptr_t dist;
    if (g_arm_mod) {
        int i = nearest_entry(g_arm_mod->entry_fn, g_arm_mod->nentries, pc, &dist);
        if (i >= 0 && dist <= NEAR_FUNCTION && g_arm_mod->entry_addr) {
            uint32_t a = g_arm_mod->entry_addr[i];
            dump_logf(
                0, "  inside the recompiled code of the game's %s block %x (+%llx on the host)\n",
                a & 1 ? "Thumb" : "A32", a & ~1u, (ull)dist);
        }
    } else if (g_mod) {
        int i = nearest_entry(g_mod->entry_fn, g_mod->nentries, pc, &dist);
        if (i >= 0 && dist <= NEAR_FUNCTION && g_mod->entry_addr) {
            dump_logf(0, "  inside the recompiled code of game function %llx (+%llx on the host)\n",
                      (ull)g_mod->entry_addr[i], (ull)dist);
            // Recompiled code keeps the registers in host registers between calls.
            dump_logf(0, "  the registers below are as of that function's entry or its last "
                         "call\n");
        }
    }

    if (t) {
        dump_logf(0, "  thread %llu (%s)\n", (ull)t->id, t->name);
        kernel_dump_regs(&t->cpu);
    }
    dump_logf(0, "FATAL: The game crashed (%s). See the .log.\n",
              has_addr ? "invalid memory access" : "exception");
    _exit(1);
}
