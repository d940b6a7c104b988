// The Advanced SIMD lowering's shared interface: the lane helpers every family uses, and
// the family entry points kiv_ir_more_simd (simd_dispatch.cpp) dispatches to.
//
// Register conventions:
// - A vector register is read as lanes loaded straight from its slot of the CPU record
//   (alignment 1), as a 64-bit half (ir_vd), as one element (ir_ve) or as a 16-byte local
//   copy (copy_of).
// - A 64-bit (Q = 0) vector result leaves bits 64-127 of the destination zero, and a scalar
//   result every bit above the scalar; only the single-element writes (INS, single-structure
//   loads) and the second-half narrowing forms keep the other bytes.
// - FPSR.QC is only ever set by lowered code, never cleared.
//
// Host features (KivIrFeatures, every x86-specific path also requiring x86): sse42 for
// TBL/TBX through the byte shuffle; pclmul for PMULL/PMULL2 of 64-bit elements; aes for the
// AES instructions (not lowered without it); gfni for RBIT and the 8-bit lane shifts;
// avx512vl for BSL/BIT/BIF and the 32- and 64-bit signed saturating add and subtract; fma
// for the floating-point fast-path checks. crc32 serves the scalar CRC32 instructions.
//
// Every family entry answers 1 when it lowered the word and 0 when it declined; a family
// emits nothing with an effect (a store, a guest access, a call) before it commits, so a
// decline leaves at most dead pure computations behind.
#pragma once

#include <stdint.h>

#include "common/cpu/recompiler/ir.h"

// Lane helpers over a base pointer (a register slot or a local).
LLVMValueRef copy_of(KivIr *ir, LLVMValueRef source); // a new 16-byte local holding a copy
// n lanes of the element type of size code 0..3 (a scalar when n is 1), alignment 1.
LLVMValueRef get_lanes(KivIr *ir, LLVMValueRef base, unsigned size, unsigned n);
void set_lanes(KivIr *ir, LLVMValueRef base, LLVMValueRef value);
LLVMValueRef get(KivIr *ir, LLVMValueRef base, unsigned size, unsigned index);
void set(KivIr *ir, LLVMValueRef base, unsigned size, unsigned index, LLVMValueRef value);
void assign(KivIr *ir, LLVMValueRef destination, LLVMValueRef source); // 16 bytes
LLVMValueRef broadcast(KivIr *ir, LLVMValueRef scalar, unsigned n);    // the scalar when n is 1
// x XOR the sign bit of every lane; sz 0 single, 1 double.
LLVMValueRef negate_lanes(KivIr *ir, LLVMValueRef x, unsigned sz, unsigned n);

// The register slot of vector register n (its 16 bytes in the CPU record).
LLVMValueRef vreg(KivIr *ir, unsigned n);
// The value at the bottom of an otherwise zero register rd; when q is 0 bits 64-127 are
// zero whatever the value's width.
void write_lanes(KivIr *ir, unsigned rd, LLVMValueRef value, unsigned q);
LLVMValueRef vlanes(KivIr *ir, LLVMValueRef base, unsigned size, unsigned n); // always a vector
// The low (upper 0) or high (upper 1) 8 bytes of register reg as 8 >> size lanes.
LLVMValueRef half_lanes(KivIr *ir, unsigned reg, unsigned size, unsigned upper);
// One vector of count x n lanes: the parts in order.
LLVMValueRef concat(KivIr *ir, LLVMValueRef *parts, unsigned count, unsigned n);
LLVMValueRef shuffle(KivIr *ir, LLVMValueRef a, LLVMValueRef b, const int *index, unsigned n);
LLVMValueRef narrow(KivIr *ir, LLVMValueRef x);                       // lanes to half width
LLVMValueRef widen(KivIr *ir, LLVMValueRef x, int u);                 // lanes to twice width
LLVMValueRef extend(KivIr *ir, LLVMValueRef x, int u, unsigned bits); // lanes to bits wide
LLVMValueRef splat_like(KivIr *ir, LLVMValueRef x, uint64_t v);       // x's type, every lane v
LLVMValueRef vsplat(KivIr *ir, LLVMValueRef scalar, unsigned n);      // a vector even for n 1
// Sets FPSR.QC when any lane of the i1 vector (or the i1 value) is true.
void set_qc(KivIr *ir, LLVMValueRef lanes);
// Lanes clamped to the half-width type's range and truncated; QC set for clamped lanes.
LLVMValueRef saturate_narrow(KivIr *ir, LLVMValueRef x, int from_signed, int to_signed);

// Family entry points, by the class of the word. scalar: 1 for the scalar forms.
// Structure loads and stores (simd_ldst.cpp).
int simd_ldst_multiple(KivIr *ir, uint32_t w);
int simd_ldst_single(KivIr *ir, uint32_t w);
// Permutes, element copies and table lookups (simd_perm.cpp).
int simd_elem_move(KivIr *ir, uint32_t w);  // element moves the fast forms left (SMOV, ...)
int simd_dup_scalar(KivIr *ir, uint32_t w); // scalar DUP (element)
int simd_permute(KivIr *ir, uint32_t w);    // UZP, TRN, ZIP
int simd_ext(KivIr *ir, uint32_t w);
int simd_tbl(KivIr *ir, uint32_t w); // TBL, TBX
// Integer arithmetic (simd_int.cpp).
int simd_int_three_same(KivIr *ir, uint32_t w, int scalar);
int simd_int_three_diff(KivIr *ir, uint32_t w, int scalar);
int simd_int_across(KivIr *ir, uint32_t w);
int simd_int_pairwise(KivIr *ir, uint32_t w); // scalar pairwise
int simd_int_by_element(KivIr *ir, uint32_t w, int scalar);
// Shifts, two-register integer forms and immediates (simd_shift.cpp).
int simd_byte_misc(KivIr *ir, uint32_t w); // CNT, NOT, RBIT
int simd_int_misc(KivIr *ir, uint32_t w, int scalar);
int simd_mod_imm(KivIr *ir, uint32_t w);
int simd_shift_imm(KivIr *ir, uint32_t w, int scalar);
// Floating point (simd_fp.cpp).
int simd_fp_abs_neg(KivIr *ir, uint32_t w); // vector FABS, FNEG
int simd_fp_three_same(KivIr *ir, uint32_t w, int scalar);
int simd_fp_misc(KivIr *ir, uint32_t w, int scalar);
int simd_fp_narrow(KivIr *ir, uint32_t w, int scalar);
int simd_fp_across(KivIr *ir, uint32_t w);
int simd_fp_pairwise(KivIr *ir, uint32_t w); // scalar pairwise
int simd_fp_fixed_shift(KivIr *ir, uint32_t w, int scalar);
int simd_fp_by_element(KivIr *ir, uint32_t w, int scalar);
// Cryptographic and polynomial instructions (simd_crypto.cpp).
int simd_pmull64(KivIr *ir, uint32_t w);
int simd_aes(KivIr *ir, uint32_t w); // declines without the host's AES instructions
// op: bits 14-12 for the three-register forms, 16 + bits 15-12 for the two-register ones.
int simd_sha(KivIr *ir, uint32_t w, unsigned op);

// Helpers shared across the arithmetic families. Lane values are integer vectors (a
// one-lane vector for the scalar forms) unless stated.
// The n lanes of size code size of register reg, loaded from its slot (a vector even for
// n 1, alias-tagged as a CPU-record access).
LLVMValueRef reg_lanes(KivIr *ir, unsigned reg, unsigned size, unsigned n);
// Stores a 64-bit value into bytes 8-15 of register rd, keeping bytes 0-7 (the second-half
// narrowing forms).
void write_upper(KivIr *ir, unsigned rd, LLVMValueRef value);
// Element index (modulo the lane count) of register reg receives the value fitted to the
// element width; the other bytes are kept (INS, the single-structure loads).
void write_element(KivIr *ir, unsigned reg, unsigned size, unsigned index, LLVMValueRef value);
// Cryptographic and polynomial helpers (simd_crypto.cpp).
// Polynomial products of 8-bit lanes as 16-bit lanes.
LLVMValueRef poly_multiply(KivIr *ir, LLVMValueRef a, LLVMValueRef b);
// The GF(2^8) affine transform of 16 bytes by the 64-bit matrix (constant 0); GFNI only.
LLVMValueRef gf_affine(KivIr *ir, LLVMValueRef bytes, uint64_t matrix);
// One 8-bit vector shift by immediate through the affine transform, or 0 (declined).
int shift_bytes_gfni(KivIr *ir, unsigned q, unsigned u, unsigned opcode, unsigned shr, unsigned shl,
                     unsigned rn, unsigned rd);
// ROR(x, a) ^ ROR(x, b) ^ (c ? ROR(x, c) : x >> d) on 32-bit values.
LLVMValueRef sigma(KivIr *ir, LLVMValueRef x, unsigned a, unsigned b, unsigned c, unsigned d);
// Shifts (simd_shift.cpp): the register shifts SSHL ... UQRSHL on the lanes of a by the
// signed low bytes of b's lanes.
LLVMValueRef register_shift(KivIr *ir, LLVMValueRef a, LLVMValueRef b, int u, int round, int sat);
// Integer arithmetic (simd_int.cpp).
LLVMValueRef halving(KivIr *ir, int u, int rounding, unsigned size, unsigned n, LLVMValueRef a,
                     LLVMValueRef b);
LLVMValueRef saturating(KivIr *ir, int u, int sub, unsigned bits, unsigned n, LLVMValueRef a,
                        LLVMValueRef b);
LLVMValueRef doubling_high(KivIr *ir, LLVMValueRef a, LLVMValueRef b, int round);
// A three-different operation on E-bit a and b, giving 2E-bit lanes; acc: the 2E-bit
// accumulator (or null where the operation has none).
LLVMValueRef long_op(KivIr *ir, unsigned op, int u, LLVMValueRef a, LLVMValueRef b,
                     LLVMValueRef acc);
// Floating point (simd_fp.cpp): one lane operation built twice, native under the fast-path
// predicate and per lane through the library, written to rd.
struct FpOp {
    uint32_t kind; // 0 add, 1 abs difference, 2 FMULX, 3 step, 4 min/max, 5 compare, 6 sqrt,
                   // 7 estimate, 8 to integer, 9 from integer
    uint32_t arg;
    uint32_t flag;
    uint32_t fbits;
};
void fp_lanes(KivIr *ir, const FpOp &op, unsigned s, unsigned n, LLVMValueRef x, LLVMValueRef y,
              unsigned rd, unsigned q);
