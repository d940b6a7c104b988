// The AArch32 adapter: a 32-bit code module seen as a KivModule, its two block tables, and
// the run loop of every guest thread of a 32-bit game. Blocks the module lacks are compiled
// while the game runs (common/cpu/arm/arm_exec.h) and recorded as hints for the next
// recompilation.
#pragma once

#include <stdint.h>

#include "nx/runtime/module_abi.h"

struct KThread;

// Why a 32-bit descriptor found in the loaded image lib cannot be used, or null.
const char *arm_module_fault(void *lib, const KivArmModule *m);
// The descriptor the rest of the runtime works with (abi 8, no entries, an empty code
// range); null when m is null or not a 32-bit module. Sets g_arm_mod.
const KivModule *arm_module(const KivArmModule *m);
// Builds the A32 and Thumb block tables over the executables' code (after build_dispatch).
void arm_dispatch_init(void);
// The body of every guest thread of a 32-bit game; never returns.
[[noreturn]] void arm_thread_run(KThread *t);
// The key (address | Thumb bit) of the block whose host code starts closest below host, with
// the distance in *offset, when that distance is at most 0xFFFF; else 0.
uint32_t arm_block_at(uintptr_t host, uint32_t *offset);

KIV_ABI void rt_undefined(KivArmCPU *c, uint32_t word, uint32_t reason);
KIV_ABI void rt_coproc(KivArmCPU *c, uint32_t word);

// The block tables, exposed for the crash report and tests.
extern uint64_t g_lo, g_hi; // 64-bit so that code may end exactly at 4 GiB
extern KivArmBlock *g_a32, *g_t32;
