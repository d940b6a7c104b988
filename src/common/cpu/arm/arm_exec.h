// The run-time block cache: compiles AArch32 blocks that the code module does not hold while
// the game runs (LLVM's MCJIT, one small module per block), and the run-time helpers that
// translated code calls by name. Blocks compiled here follow the same contract as module
// blocks (arm_block.h) and the Win64 convention, so one dispatch table serves both.
//
// The cache guards itself: any number of threads may ask for blocks at once (MCJIT is not
// thread-safe), a block asked for twice at the same time is compiled and installed once, and
// the returned functions may be called by any thread without a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/runtime/module_abi.h"

struct KivArmExec;

// One guest code range offered to the cache; the code of address a is read at base + a.
struct KivArmExecRange {
    uint64_t address;
    const void *data; // unused by the lookup
    size_t size;
};

// The system-call callback of kiv_arm_exec_run: the SVC immediate, r7 and r0..r5
// zero-extended. Non-zero stops the loop.
typedef int (*KivArmSyscallFn)(void *ctx, uint32_t imm, uint32_t r7, const uint64_t *args);

// Creates the cache; null with a message in error (cleared first) on failure.
KivArmExec *kiv_arm_exec_new(char *error, size_t error_size);
// The host function for the block at pc in the given state, compiled on the first request;
// null when pc lies in no range, too little code is left, or the translator refuses it.
KivArmBlock kiv_arm_exec_block(KivArmExec *e, const KivArmExecRange *ranges, size_t nranges,
                               uint32_t pc, int thumb, const unsigned char *base);
// Forgets every block whose guest code overlaps [lo, hi) (code unmapped or replaced), so the
// next request compiles it again. Functions handed out earlier stay callable. Returns the
// number of blocks dropped.
size_t kiv_arm_exec_invalidate(KivArmExec *e, uint64_t lo, uint64_t hi);
// Blocks currently cached.
size_t kiv_arm_exec_count(KivArmExec *e);
void kiv_arm_exec_free(KivArmExec *e);
// Makes the four helpers resolvable by name inside the engine (kiv_arm_exec_new does too).
void kiv_arm_exec_symbols(void);
// A self-contained run loop over the cache; returns the exit code that stopped it.
int kiv_arm_exec_run(KivArmExec *e, KivArmCPU *cpu, const KivArmExecRange *ranges,
                     size_t range_count, KivArmSyscallFn syscall, void *ctx);

extern "C" {
// An instruction translated code cannot execute: the runtime's callback when there is one
// (it stops the game), else exit = reason and syndrome = word.
KIV_ABI void kiv_arm_undefined(KivArmCPU *cpu, uint32_t word, uint32_t reason);
// One MRC/MCR/MRRC/MCRR word in A32 form: the runtime's callback, else kiv_arm_coproc_user.
KIV_ABI void kiv_arm_coproc(KivArmCPU *cpu, uint32_t word);
// The user-mode thread-ID registers (TPIDRURW read/write, TPIDRURO read); anything else sets
// exit KIV_ARM_UNDEFINED with the word as syndrome.
KIV_ABI void kiv_arm_coproc_user(KivArmCPU *cpu, uint32_t word);
}
