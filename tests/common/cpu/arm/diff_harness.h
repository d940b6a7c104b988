// The AArch32 differential harness: generated blocks run once under qemu-arm inside our guest
// program (guest/diff_guest.c) and once through the block translator (compiled with MCJIT,
// many blocks to a module), from the same registers, flags and memory; every register, the
// CPSR (flags, Q, GE, IT state, T), D0-D31, FPSCR and every changed word of the data window must match.
//
// How a qemu run maps onto a translated run: falling off the block or branching into a code
// window stops qemu with SIGILL at the next address (exit 0, r15 there); a fault stops it
// at the instruction with the data address (exit KIV_ARM_DATA_ABORT or KIV_ARM_ALIGNMENT,
// syndrome the address); BKPT stops it at the BKPT (exit KIV_ARM_BREAKPOINT, r15 after it).
// An SVC is a system call to qemu (r7 holds a number Linux does not have, so r0 becomes
// -ENOSYS and the block goes on); the translated run serves it the same way and runs the
// following block from r15 with the state the first left, IT state included.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "common/cpu/arm/guest/diff_layout.h"

struct ArmCase {
    std::string name;
    bool thumb = false;
    uint32_t addr = DIFF_CODE_A; // block address
    std::vector<uint32_t> code;  // A32 words or Thumb halfwords, translated as one block
    size_t units = 0;            // how many of them the block takes (0: all); the rest is data
    uint32_t regs[15] = {};
    uint32_t flags = 0; // NZCVQ, GE
    uint32_t fpscr = 0; // only bits VMSR keeps
    uint64_t d[32] = {};
    std::vector<std::pair<uint32_t, uint32_t>> patches; // data-window offset, word
};

struct ArmOutcome {
    uint32_t exit = 0, syndrome = 0;
    uint32_t regs[16] = {};
    uint32_t cpsr = 0;
    uint32_t fpscr = 0;
    uint64_t d[32] = {};
    std::vector<std::pair<uint32_t, uint32_t>> diffs; // data-window offset, new word
};

// The value r0 gets from an SVC in both runs (-ENOSYS) and the r7 the generators leave.
constexpr uint32_t k_svc_result = 0xFFFFFFDA;
constexpr uint32_t k_svc_number = 0x0000FFFF;

// Runs the cases under qemu-arm; false with a message when the guest cannot be built or run.
bool arm_run_qemu(const std::vector<ArmCase> &cases, std::vector<ArmOutcome> *out,
                  std::string *error);
// Runs the cases through the translator.
bool arm_run_translated(const std::vector<ArmCase> &cases, std::vector<ArmOutcome> *out,
                        std::string *error);
// Both, compared: an empty string when every case matches, else the first few differences
// with the case's name, code and starting state.
std::string arm_differences(const std::vector<ArmCase> &cases, size_t max_reports = 5);
std::string arm_describe(const ArmCase &c, const ArmOutcome &a, const ArmOutcome &b);

// The CPSR a case starts with.
uint32_t arm_initial_cpsr(const ArmCase &c);

// One block translated and compiled on its own (the engine lives until the process ends);
// null when the translator refuses it. units: A32 words or Thumb halfwords.
struct KivArmCPU;
using ArmBlockFn = void(__attribute__((ms_abi)) *)(KivArmCPU *);
ArmBlockFn arm_jit(bool thumb, uint32_t pc, const uint32_t *units, size_t count, size_t *consumed);
