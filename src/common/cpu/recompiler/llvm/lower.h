// The instruction lowering's own interface between its files: kiv_ir_plain (plain.cpp)
// hands each decoded case to one class lowering by pattern name. Every class lowering
// takes the IR state, the word and the case index of its pattern (the concatenation of the
// pattern's fields, first field most significant) and emits at the builder's position;
// those that answer an int give 1 when they emitted the word and 0, having emitted
// nothing, for an index they do not know.
//
// Register conventions (as the IR primitives define them): a read "as XZR" gives 0 for
// register 31 (ir_rx), a read "as SP" the stack pointer (ir_x); a write "as XZR" discards
// register 31 (ir_setx), a write "as SP" stores it (ir_set_x). A 32-bit result is always
// written zero-extended.
#pragma once

#include <stdint.h>

#include <initializer_list>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/ir.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"

// The call of inline helper id (KivIrHelper) with the arguments in order.
inline LLVMValueRef kiv_lower_helper(KivIr *ir, unsigned id,
                                     std::initializer_list<LLVMValueRef> args)
{
    return ir_call_helper(ir, id, (LLVMValueRef *)args.begin(), (unsigned)args.size());
}

// Addresses, immediates, bit fields (lower_int.cpp).
void kiv_lower_adr(KivIr *ir, uint32_t w, uint64_t pc);
void kiv_lower_adrp(KivIr *ir, uint32_t w, uint64_t pc);
void kiv_lower_addsub_imm(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_logic_imm(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_movw(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_bitfield(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_extr(KivIr *ir, uint32_t w, unsigned idx);
// Shifted and extended registers, carries, conditional forms, data processing.
void kiv_lower_logic_reg(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_addsub_sreg(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_addsub_ext(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_adc(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_ccmp(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_csel(KivIr *ir, uint32_t w, unsigned idx);
int kiv_lower_dp1(KivIr *ir, uint32_t w, unsigned idx);
int kiv_lower_dp2(KivIr *ir, uint32_t w, unsigned idx);
int kiv_lower_dp3(KivIr *ir, uint32_t w, unsigned idx);

// Hints, barriers, system instructions and registers (lower_sys.cpp).
void kiv_lower_hint(KivIr *ir, uint32_t w);
void kiv_lower_clrex(KivIr *ir);
void kiv_lower_barrier(KivIr *ir);
void kiv_lower_sys(KivIr *ir, uint32_t w);
void kiv_lower_mrs(KivIr *ir, uint32_t w);
void kiv_lower_msr(KivIr *ir, uint32_t w);

// Loads, stores, exclusives and CRC32 (lower_mem.cpp).
void kiv_lower_ldst_uimm(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_ldst_imm9(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_ldst_reg(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_ldr_lit(KivIr *ir, uint32_t w, unsigned idx, uint64_t pc);
void kiv_lower_ldstp(KivIr *ir, uint32_t w, unsigned idx);
void kiv_lower_ldstx(KivIr *ir, uint32_t w, unsigned idx);
// The new 32-bit CRC of acc over the low 8 x bytes bits of value (bytes 1, 2, 4 or 8),
// CRC-32C when castagnoli is non-zero, by the best strategy the IR state's features allow.
LLVMValueRef kiv_lower_crc(KivIr *ir, LLVMValueRef acc, LLVMValueRef value, unsigned bytes,
                           int castagnoli);

// The scalar floating-point lowering (fp_plain.cpp) and the Advanced SIMD lowering, reached
// from kiv_ir_plain: the fast forms (simd_fast.cpp) before any look-up by pattern, then the
// families by class (simd_dispatch.cpp), then a call of the library's executor kiv_simd.
int kiv_ir_fast_simd(KivIr *ir, uint32_t w);
// Whether a speculative run takes the Advanced SIMD word: one that writes nothing but V
// registers and whose floating-point fast side hands its test to the run (vector and
// by-element FADD, FSUB, FMUL, FDIV, FMLA and FMLS where the host has a fused
// multiply-add; the compares, FABD, FMAX, FMIN, FMAXNM, FMINNM, FABS, FNEG; conversions
// to and from integers and fixed point; the logical forms, BSL, BIT, BIF, DUP, INS and
// MOVI #0). 1 for a word with a test of its own, 2 for one without (moves, sign and
// logical operations), 0 for one a run does not take.
int kiv_ir_simd_fp_speculable(KivIr *ir, uint32_t w);
int kiv_ir_more_simd(KivIr *ir, uint32_t w);
int kiv_ir_simd_plain(KivIr *ir, uint32_t w, uint64_t pc, const KivA64Pattern *p, unsigned idx);
int kiv_ir_fp_plain(KivIr *ir, uint32_t w, uint64_t pc, const KivA64Pattern *p, unsigned idx);
// Whether the word is one a speculative run of floating-point words takes (fp_run.cpp):
// scalar single or double FADD, FSUB, FMUL, FDIV, FNMUL, FMOV, FABS, FNEG, FSQRT, the
// fused forms where the host has a fused multiply-add, and the vector forms above; 1, 2 or
// 0 as kiv_ir_simd_fp_speculable.
int kiv_ir_fp_speculable(KivIr *ir, uint32_t w);
