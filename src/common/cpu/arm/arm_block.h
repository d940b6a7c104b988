// The AArch32 block translator: a straight run of A32 words or Thumb halfwords becomes one
// LLVM function void(KivArmCPU*) with the Win64 calling convention, added to a module the
// caller owns. The code module builder names blocks "%c_%08lx" ('A' or 'T'), the run-time
// cache "a32_%08x_%d"; both run them under the same contract:
//
// - the caller enters a block only with r15 = the block's address and CPSR.T matching its
//   instruction set; a block checks that (and CPSR.E = 0) and otherwise returns at once
//   with exit KIV_ARM_BAD_ENTRY or KIV_ARM_ENDIAN_UNSUPPORTED;
// - on return exit is 0 and r15 holds the next address, or exit and syndrome say why the
//   block stopped (KivArmExit in nx/runtime/module_abi.h) with r15 at the instruction
//   (faults, undefined instructions) or after it (SVC, BKPT);
// - guest registers live in the KivArmCPU record at every instruction boundary, so a block
//   can stop after any instruction with the record complete; a Thumb block that stops inside
//   an IT block leaves the remaining IT state in CPSR (bits 26:25 and 15:10, as the
//   architecture keeps it), and a Thumb block entered with a non-zero IT state honours it.
//
// The translator has no globals: calls on different LLVM contexts may run in parallel; calls
// on one context are serialised by the caller. Translation is deterministic (the same input
// gives the same function and the same consumed count). It never logs: a refusal is a null
// result with nothing added to the module.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <llvm-c/Core.h>

#include "common/cpu/arm/arm_decode.h"

enum KivArmMemoryMode : uint32_t {
    KIV_ARM_MEMORY_FLAT = 0,    // a guest address is a byte offset from cpu->mem
    KIV_ARM_MEMORY_CHECKED = 1, // reserved: refused
};

struct KivArmCodegenOptions {
    uint32_t abi;            // must be 1
    KivArmProfile profile;   // only KIV_ARM_PROFILE_A57 translates
    KivArmMemoryMode memory; // only KIV_ARM_MEMORY_FLAT translates
};

// Translates up to count A32 words (little-endian, as stored in guest memory) starting at
// guest address pc; *consumed (optional) gets the number of words translated. Null when
// refused: null or empty arguments, count outside 1..0x10000, pc not a multiple of 4, a name
// the module already uses, or options other than the ones above.
LLVMValueRef kiv_arm_llvm_block(LLVMModuleRef module, const char *name, const uint32_t *words,
                                size_t count, uint32_t pc, size_t *consumed);
LLVMValueRef kiv_arm_llvm_block_ex(LLVMModuleRef module, const char *name, const uint32_t *words,
                                   size_t count, uint32_t pc, size_t *consumed,
                                   const KivArmCodegenOptions *options);
// The same for count Thumb halfwords (pc a multiple of 2); *consumed counts halfwords.
LLVMValueRef kiv_thumb_llvm_block(LLVMModuleRef module, const char *name, const uint16_t *halfwords,
                                  size_t count, uint32_t pc, size_t *consumed);
LLVMValueRef kiv_thumb_llvm_block_ex(LLVMModuleRef module, const char *name,
                                     const uint16_t *halfwords, size_t count, uint32_t pc,
                                     size_t *consumed, const KivArmCodegenOptions *options);
