// The IR primitives and the inline helper functions: the one way generated code reaches
// guest state. The CPU record (registers, flags, vector registers, system registers, the
// exclusive monitor), guest memory and the runtime's RtAPI callbacks are each accessed in
// one form only, with the same addressing, alias tags, volatility and alignment wherever
// the access is built: by the code generator, by the helpers and by every lowering.
//
// Every ir_ operation emits at the builder's position inside ir->fn, using ir->c (the CPU
// pointer) and ir->M (the host base of guest memory, loaded once at the function's entry).
//
// Invariants:
// - Every CPU-record access carries alias.scope kiv.cpu and noalias kiv.guest; every
//   guest-memory access the reverse. LLVM may keep registers in host registers across
//   guest loads and stores.
// - Plain guest accesses are volatile with alignment 1; acquire, release and exclusive
//   accesses are sequentially consistent atomics with natural alignment.
// - A guest address becomes M + (address AND KIV_GUEST_MASK): whatever 64-bit value the
//   guest computes, the host pointer lies inside the runtime's guest reservation (its
//   guard tail included), so a wild pointer faults there instead of touching host memory.
// - Store helpers fit their value to the stored width (truncation or zero extension), so
//   callers may pass any integer width.
// - A helper is built once per module, on first request, without disturbing the caller's
//   builder position, fn, c or M.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/cpu/recompiler/ir.h"

// Byte offsets of the CPU record and of RtAPI's slots (the code-module ABI).
constexpr unsigned ir_off_v(unsigned n)
{
    return 280 + 16 * n;
}
enum : unsigned {
    ir_off_pc = 256,
    ir_off_n = 264,
    ir_off_z = 268,
    ir_off_cf = 272,
    ir_off_vf = 276,
    ir_off_fpcr = 792,
    ir_off_fpsr = 796,
    ir_off_tpidr = 800,
    ir_off_tpidrro = 808,
    ir_off_excl_addr = 816,
    ir_off_excl_val = 824,
    ir_off_excl_val2 = 832,
    ir_off_excl_size = 840,
    ir_off_excl_on = 844,
    ir_off_mem = 848,
    ir_off_disp = 856,
    ir_off_code_lo = 864,
    ir_off_code_hi = 872,
    ir_off_rt = 880,
    ir_off_poll = 896,
};
enum : unsigned {
    ir_rt_svc = 0,
    ir_rt_undef = 8,
    ir_rt_note_hint = 16,
    ir_rt_ticks = 24,
    ir_rt_brk = 32,
    ir_rt_fpcr_changed = 40,
    ir_rt_sev = 48,
    ir_rt_wfe = 56,
    ir_rt_poll = 64,
};

// Constants and casts.
LLVMValueRef ir_i8(KivIr *ir, uint64_t value); // the low 8 bits
LLVMValueRef ir_i32(KivIr *ir, uint64_t value);
LLVMValueRef ir_i64(KivIr *ir, uint64_t value);
// Same width: the value; narrower: truncated; wider: sign- or zero-extended.
LLVMValueRef ir_cast(KivIr *ir, LLVMValueRef value, LLVMTypeRef type, int is_signed);
LLVMValueRef ir_u32(KivIr *ir, LLVMValueRef value);
LLVMValueRef ir_u64(KivIr *ir, LLVMValueRef value);
LLVMValueRef ir_s64(KivIr *ir, LLVMValueRef value);
LLVMValueRef ir_bool32(KivIr *ir, LLVMValueRef condition); // i1 to i32 0 or 1

// The CPU record.
LLVMValueRef ir_cpu(KivIr *ir, unsigned offset);
// Moves every guest function's register, flag and FPCR/FPSR accesses onto stack copies
// kept in host registers (see promote.cpp); run once the helpers are inlined.
void ir_promote_registers(KivIr *ir);
void ir_float_lanes(KivIr *ir);  // after the optimiser, see promote.cpp
void ir_scalar_lanes(KivIr *ir); // after the optimiser, see promote.cpp
// The function that the fast paths call for "IXC is set" in fpsr (an i32 to an i1, no side
// effects); ir_ixc_tests replaces every call by the test itself, after the optimiser.
inline constexpr const char *ir_ixc_marker = "kiv.ixc_set";
// A call of ir_join_marker (handed the record) marks a block where the record holds every
// guest register on each way in: the return point after a call, reached otherwise only
// from the entry switch. ir_promote_registers loads the copies there instead of after the
// call, whose instruction carries the metadata ir_join_after, and removes the marker; one
// load at the join instead of one on each way in spares a phi per register.
inline constexpr const char *ir_join_marker = "kiv.join";
inline constexpr const char *ir_join_after = "kiv.reload_at_join";
void ir_ixc_tests(KivIr *ir);
LLVMValueRef ir_cpu_load(KivIr *ir, LLVMTypeRef type, unsigned offset);
void ir_cpu_store(KivIr *ir, LLVMValueRef value, unsigned offset);
LLVMValueRef ir_x(KivIr *ir, unsigned n); // 31 is the stack pointer
void ir_set_x(KivIr *ir, unsigned n, LLVMValueRef value);
LLVMValueRef ir_rx(KivIr *ir, unsigned n); // 31 is the zero register
void ir_setx(KivIr *ir, unsigned n, LLVMValueRef value);
LLVMValueRef ir_vd(KivIr *ir, unsigned n, unsigned lane); // 64-bit half, 0 low
void ir_set_vd(KivIr *ir, unsigned n, unsigned lane, LLVMValueRef value);
// Element index of size code 0..3 (1, 2, 4, 8 bytes; above 3 counts as 8).
LLVMValueRef ir_ve(KivIr *ir, unsigned n, unsigned size, unsigned index);
void ir_set_ve(KivIr *ir, unsigned n, unsigned size, unsigned index, LLVMValueRef value);
LLVMValueRef ir_pc(KivIr *ir);
void ir_set_pc(KivIr *ir, LLVMValueRef value);
void ir_tag_cpu(KivIr *ir, LLVMValueRef access);
void ir_tag_guest(KivIr *ir, LLVMValueRef access);
// Untagged accesses of locals and other host memory.
LLVMValueRef ir_load(KivIr *ir, LLVMTypeRef type, LLVMValueRef pointer);
void ir_store(KivIr *ir, LLVMValueRef value, LLVMValueRef pointer);

// Guest memory.
LLVMValueRef ir_mp(KivIr *ir, LLVMValueRef address);
LLVMValueRef ir_rd(KivIr *ir, LLVMValueRef address, unsigned bits);
void ir_wr(KivIr *ir, LLVMValueRef address, unsigned bits, LLVMValueRef value);
// A 32- or 64-bit floating-point register loaded from or stored to guest memory as a
// float, so that the value moves straight between memory and a host float register; the
// load clears the rest of the register.
void ir_rd_fpreg(KivIr *ir, unsigned n, LLVMValueRef address, unsigned bits);
void ir_wr_fpreg(KivIr *ir, LLVMValueRef address, unsigned n, unsigned bits);
LLVMValueRef ir_rd_bytes(KivIr *ir, LLVMValueRef address, unsigned count); // <count x i8>
void ir_wr_bytes(KivIr *ir, LLVMValueRef address, LLVMValueRef value);
void ir_rdq(KivIr *ir, LLVMValueRef destination, LLVMValueRef address); // 16 bytes
void ir_wrq(KivIr *ir, LLVMValueRef address, LLVMValueRef source);
LLVMValueRef ir_ldacq(KivIr *ir, LLVMValueRef address, unsigned bits);
void ir_strel(KivIr *ir, LLVMValueRef address, unsigned bits, LLVMValueRef value);

// Calls.
LLVMValueRef ir_call(KivIr *ir, LLVMValueRef function, LLVMValueRef *args, unsigned count);
// The module's function of that name, or a new hidden, nounwind declaration of it.
LLVMValueRef ir_extern(KivIr *ir, const char *name, LLVMTypeRef ret, LLVMTypeRef *params,
                       unsigned count);
// type: the one overload type, or null for an intrinsic that is not overloaded.
LLVMValueRef ir_intrinsic(KivIr *ir, const char *name, LLVMTypeRef type, LLVMValueRef *args,
                          unsigned count);
LLVMValueRef ir_rt_call(KivIr *ir, unsigned slot, LLVMTypeRef ret, LLVMTypeRef *params,
                        LLVMValueRef *args, unsigned count);
// undef(c, pc, word); the caller stores pc and ends the function.
void ir_undef(KivIr *ir, LLVMValueRef pc, LLVMValueRef word);

// Control and ordering.
void ir_fence(KivIr *ir);
void ir_yield(KivIr *ir);
void ir_unlikely(KivIr *ir, LLVMValueRef branch); // the true edge is the rare one
LLVMBasicBlockRef ir_block(KivIr *ir, const char *name);
LLVMValueRef ir_local(KivIr *ir, LLVMTypeRef type); // a zero-filled stack slot
LLVMTypeRef ir_v128(KivIr *ir);                     // [16 x i8]

// The inline helper functions, one slot each in KivIr::helpers.
enum KivIrHelper {
    KIV_IR_ADDS64 = 0,
    KIV_IR_ADDS32,
    KIV_IR_SUBS64,
    KIV_IR_SUBS32,
    KIV_IR_LOGIC64,
    KIV_IR_LOGIC32,
    KIV_IR_COND_OK,
    KIV_IR_SET_NZCV,
    KIV_IR_ROR64,
    KIV_IR_ROR32,
    KIV_IR_SHF64,
    KIV_IR_SHF32,
    KIV_IR_EXT64,
    KIV_IR_CLZ64,
    KIV_IR_CLZ32,
    KIV_IR_CLS64,
    KIV_IR_CLS32,
    KIV_IR_RBIT64,
    KIV_IR_RBIT32,
    KIV_IR_REV16_64,
    KIV_IR_REV32_64,
    KIV_IR_BSWAP32,
    KIV_IR_BSWAP64,
    KIV_IR_UDIV64,
    KIV_IR_UDIV32,
    KIV_IR_SDIV64,
    KIV_IR_SDIV32,
    KIV_IR_UMULH64,
    KIV_IR_SMULH64,
    KIV_IR_BMASK,
    KIV_IR_UBFM,
    KIV_IR_SBFM,
    KIV_IR_BFM,
    KIV_IR_LDX,
    KIV_IR_STX,
    KIV_IR_LDXP,
    KIV_IR_STXP,
    KIV_IR_LOOKUP,
    KIV_IR_DC_ZVA,
    KIV_IR_VFP_IMM32,
    KIV_IR_VFP_IMM64,
    KIV_IR_HELPER_COUNT
};
static_assert(KIV_IR_HELPER_COUNT == KIV_IR_HELPER_SLOTS, "one slot per helper");

// The helper's function, built on first request; null for an unknown id.
LLVMValueRef ir_helper(KivIr *ir, unsigned id);
LLVMValueRef ir_call_helper(KivIr *ir, unsigned id, LLVMValueRef *args, unsigned count);
