// The translation state of one block and the IR helpers that every AArch32 emitter uses:
// the one way generated code reaches guest state.
//
// - Guest registers live in the KivArmCPU record: every read is a load from it and every
//   write a store, so a block can stop after any instruction with the record complete.
// - Guest memory is reached only through bounds, readmem and writemem (and the exclusive
//   and acquire/release forms): bounds traps before any part of an access that is
//   misaligned where alignment is required or that leaves the guest range; plain accesses
//   are volatile with alignment 1.
// - Helpers emit at the builder's position; the ones that can stop the block build an "ok"
//   block to continue in and a block that ends in the trap.
// - Shifts never reach LLVM with an amount of the value's width or more (that is poison):
//   register amounts are computed in 64 bits with the amount clamped.
#pragma once

#include <stdint.h>

#include <llvm-c/Core.h>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/arm_decode.h"

// Byte offsets of KivArmCPU as generated code addresses it (the code-module ABI).
enum : unsigned {
    ARM_OFF_R = 0,
    ARM_OFF_CPSR = 64,
    ARM_OFF_EXIT = 68,
    ARM_OFF_SYNDROME = 72,
    ARM_OFF_MEM = 80,
    ARM_OFF_MEM_SIZE = 88,
    ARM_OFF_EXCLUSIVE_VALUE = 96,
    ARM_OFF_EXCLUSIVE_ADDRESS = 104,
    ARM_OFF_EXCLUSIVE_SIZE = 108,
    ARM_OFF_EXCLUSIVE_VALID = 112,
    ARM_OFF_TPIDRURW = 116,
    ARM_OFF_TPIDRURO = 120,
    ARM_OFF_FPSCR = 124,
    ARM_OFF_D = 128,
    ARM_OFF_RT = 384,
};

// CPSR bits.
constexpr unsigned ARM_N = 31, ARM_Z = 30, ARM_C = 29, ARM_V = 28, ARM_Q = 27;
constexpr uint32_t ARM_CPSR_T = 1u << 5, ARM_CPSR_E = 1u << 9;
constexpr uint32_t ARM_CPSR_GE = 0xFu << 16;
// ITSTATE[1:0] in bits 26:25, ITSTATE[7:2] in bits 15:10.
constexpr uint32_t ARM_CPSR_IT = 0x0600FC00;
constexpr uint32_t arm_cpsr_it(uint32_t itstate)
{
    return (itstate & 3) << 25 | (itstate >> 2 & 0x3F) << 10;
}
// The IT state after one instruction of an IT block.
constexpr uint32_t arm_it_advance(uint32_t itstate)
{
    return (itstate & 7) == 0 ? 0 : (itstate & 0xE0) | ((itstate << 1) & 0x1F);
}

// Exit codes (KivArmExit).
enum : uint32_t {
    ARM_EXIT_UNDEFINED = 1,
    ARM_EXIT_SVC = 4,
    ARM_EXIT_BREAKPOINT = 5,
    ARM_EXIT_DATA_ABORT = 6,
    ARM_EXIT_ALIGNMENT = 7,
    ARM_EXIT_BAD_ENTRY = 8,
    ARM_EXIT_ENDIAN = 9,
    ARM_EXIT_BACKEND = 10,
};

struct ArmIR {
    LLVMContextRef ctx;
    LLVMModuleRef mod;
    LLVMBuilderRef b;
    LLVMValueRef fn;
    LLVMValueRef cpu;   // the function's argument
    LLVMValueRef mem;   // cpu->mem, loaded once at entry
    LLVMValueRef limit; // min(cpu->mem_size, 2^32) as i64, loaded once at entry
    // The address of each 4-byte field of the record, computed once at the top of the entry
    // block (fields_at) on first use.
    LLVMBuilderRef fields_at;
    LLVMValueRef fields[ARM_OFF_RT / 4 + 2];
    // Alias scopes: record accesses and guest-memory accesses never overlap (the record is
    // host memory outside the guest space), so LLVM may keep registers across guest stores.
    unsigned kind_scope, kind_noalias;
    LLVMValueRef scope_cpu, scope_guest;
    LLVMTypeRef i1, i8, i16, i32, i64, ptr, vd;
    uint32_t pc;   // address of the instruction being emitted
    uint32_t word; // its encoding (Thumb: the first halfword, or the re-encoded A32 word)
    uint32_t next; // address of the following instruction
    int thumb;     // 1 in Thumb blocks
    uint32_t pair; // Thumb doubleword exclusives: second data register + 1 (0: first + 1)
    KivArmProfile profile;
    KivArmMemoryMode memory;
    // Thumb IT state of the instruction being emitted: whether it lies inside an IT block,
    // and the CPSR IT bits (arm_cpsr_it form, i32) that an exit after it must leave (null
    // when they are those already in the record).
    int in_it;
    LLVMValueRef it_after;
};

// Constants.
LLVMValueRef c32(ArmIR *a, uint32_t v);
LLVMValueRef c64(ArmIR *a, uint64_t v);

// Registers and record fields. reg(15) reads as pc + 8 (A32) or (pc AND NOT 3) + 4
// (Thumb); treg(15) reads as pc + 4.
LLVMValueRef reg(ArmIR *a, unsigned r);
LLVMValueRef treg(ArmIR *a, unsigned r);
void setreg(ArmIR *a, unsigned r, LLVMValueRef v);
void put(ArmIR *a, unsigned offset, LLVMValueRef v);
LLVMValueRef get(ArmIR *a, unsigned offset, LLVMTypeRef type);
LLVMValueRef flag(ArmIR *a, unsigned bit); // i32 0 or 1

// i1 for a condition code (14 and 15 always true); cond_value for a run-time i32 code.
LLVMValueRef condition(ArmIR *a, unsigned cond);
LLVMValueRef cond_value(ArmIR *a, LLVMValueRef cond);

// Flags: N and Z from value; C and V only where given (i32 0/1 or i1).
void nz(ArmIR *a, LLVMValueRef value, LLVMValueRef carry = nullptr,
        LLVMValueRef overflow = nullptr);
// x + y + carry_in (i32 each); with setflags N, Z, C, V.
LLVMValueRef arithmetic(ArmIR *a, LLVMValueRef x, LLVMValueRef y, LLVMValueRef carry_in,
                        bool setflags);

struct ArmShifted {
    LLVMValueRef value, carry; // carry: i32 0/1
};
// The barrel shifter: type 0 LSL, 1 LSR, 2 ASR, 3 ROR; by the register value amount (bits
// 7:0) or, when immediate, by imm5 (LSR/ASR #0 mean #32, ROR #0 is RRX).
ArmShifted shift(ArmIR *a, LLVMValueRef value, unsigned type, LLVMValueRef amount, bool immediate,
                 unsigned imm5);
// The A32 data-processing operand 2 of word, with its carry-out.
ArmShifted operand2(ArmIR *a, uint32_t word);
LLVMValueRef ror(ArmIR *a, LLVMValueRef v, unsigned n);
LLVMValueRef lsr(ArmIR *a, LLVMValueRef v, unsigned n);
LLVMValueRef shl(ArmIR *a, LLVMValueRef v, unsigned n);

// Interworking branch: CPSR.T = bit 0 of target, then r15 = target AND NOT 1.
void branch_exchange(ArmIR *a, LLVMValueRef target);
// Ends the current path (the builder is left in a terminated block). KIV_ARM_UNDEFINED goes
// through kiv_arm_undefined and continues at next when the handler leaves exit at 0.
void trap(ArmIR *a, uint32_t code, LLVMValueRef syndrome);
void stop_on_exit(ArmIR *a);
void rt_call(ArmIR *a, const char *name, LLVMValueRef *args, unsigned count);
LLVMValueRef intrinsic(ArmIR *a, const char *name, LLVMTypeRef type, LLVMValueRef *args,
                       unsigned count);
// The CPSR IT bits an exit after the current instruction leaves (see ArmIR::it_after).
void store_it_after(ArmIR *a);

// Alias tags of a record access and of a guest-memory access.
void tag_cpu(ArmIR *a, LLVMValueRef access);
void tag_guest(ArmIR *a, LLVMValueRef access);

// Guest memory.
void bounds(ArmIR *a, LLVMValueRef addr, unsigned bytes, unsigned alignment);
LLVMValueRef readmem(ArmIR *a, LLVMValueRef addr, unsigned bytes, bool sign);
void writemem(ArmIR *a, LLVMValueRef addr, unsigned bytes, LLVMValueRef value);
LLVMValueRef guest_ptr(ArmIR *a, LLVMValueRef addr);
void exclusive(ArmIR *a);

// Control flow.
LLVMBasicBlockRef block(ArmIR *a, const char *name);
bool terminated(ArmIR *a);

// The emitters: each answers 1 when the instruction ends the block.
int instruction(ArmIR *a, KivA32Kind kind);
int thumb_instruction(ArmIR *a, const KivThumb *t);
void media(ArmIR *a, KivA32Kind kind);
void miscellaneous(ArmIR *a, KivA32Kind kind);
void parallel(ArmIR *a);
void vector_instruction(ArmIR *a);

// The vector emitter's helpers: elements of the register file by byte offset and width.
LLVMValueRef vget(ArmIR *a, unsigned offset, unsigned width);
void vset(ArmIR *a, unsigned offset, unsigned width, LLVMValueRef value);
LLVMValueRef vcast(ArmIR *a, LLVMValueRef x, unsigned width, bool sign);
LLVMValueRef vsat(ArmIR *a, LLVMValueRef x, unsigned bits, bool uns);
LLVMValueRef vshift(ArmIR *a, LLVMValueRef x, LLVMValueRef amount, unsigned bits, bool uns,
                    bool round, bool saturate);
void vector_integer(ArmIR *a, const KivArmVector *v);
