// Floating-point fast paths: IR builders that emit, for one operation on one scalar or on
// every lane of a vector, a native host computation and a run-time predicate that is true
// only when the native result and the flags it leaves are exactly what the run-time
// library computes; and the framing that branches on it, native on the likely side, the
// library routine on the other.
//
// A caller emits:
//     LLVMBasicBlockRef slow, join = ir_fp_branch(ir, fast.ok, &slow);
//     ... write fast.value ...
//     ir_fp_else(ir, join, slow, fast.inexact);
//     ... call the library, write its result ...
//     ir_fp_join(ir, join);
//
// Invariants:
// - Values are raw bit patterns: an integer of the element width per lane (i32, i64, or a
//   vector of them); the library wrappers take and give 64-bit patterns.
// - A predicate holds only where the host's IEEE result is the library's: infinities and
//   NaNs always take the library, and so do subnormal operands under FZ (with FZ clear the
//   host computes with them exactly as the library does); exactness is proven with a fused
//   multiply-add residual or TwoSum, never by reading host flags. Generated code therefore
//   relies on the host's default floating-point state (round to nearest, no flush to
//   zero, no denormals as zero), which every guest thread starts with.
// - The fast side writes only the guest's fpsr (IXC, and only ever to set it).
// - A fast builder may leave the builder in another block than it started in: it tests a
//   quick condition inline and the rest of its predicate out of line, joined by a phi.
#pragma once

#include <stdint.h>

#include <vector>

#include "common/cpu/recompiler/ir.h"

struct KivFpFast {
    LLVMValueRef value;   // the result bits, one lane per element
    LLVMValueRef ok;      // i1: the value may be used
    LLVMValueRef inexact; // i1: the fast side must set FPSR.IXC (constant false when never)
};

// The framing. ir_fp_branch leaves the builder in "fp_fast" and returns "fp_join";
// ir_fp_else sets IXC when inexact (unless it is the constant false) and moves to the slow
// block; ir_fp_join closes the slow side and continues after both.
LLVMBasicBlockRef ir_fp_branch(KivIr *ir, LLVMValueRef ok, LLVMBasicBlockRef *slow);
void ir_fp_else(KivIr *ir, LLVMBasicBlockRef join, LLVMBasicBlockRef slow, LLVMValueRef inexact);
void ir_fp_join(KivIr *ir, LLVMBasicBlockRef join);

// The guest record's floating-point state at run time.
LLVMValueRef ir_fp_mode(KivIr *ir);    // i32: (fpcr >> 22) & 3
LLVMValueRef ir_fp_ixc_set(KivIr *ir); // i1
LLVMValueRef ir_fp_nearest(KivIr *ir); // i1: RMode is round to nearest
LLVMValueRef ir_fp_flush(KivIr *ir);   // i1: FZ
// i1: RMode is round to nearest and FZ is clear (one test of fpcr).
LLVMValueRef ir_fp_nearest_unflushed(KivIr *ir);
int ir_fp_has_fma(KivIr *ir);          // the host has a fused multiply-add
int ir_fp_has_native_round(KivIr *ir); // the host rounds to integral in every mode

// Library calls (operands zero-extended to 64 bits, the 64-bit result bits). mode is an i32
// value (a constant or the run-time mode).
LLVMValueRef ir_fp_binary(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width, unsigned op);
LLVMValueRef ir_fp_fma_call(KivIr *ir, LLVMValueRef addend, LLVMValueRef a, LLVMValueRef b,
                            unsigned width);
LLVMValueRef ir_fp_minmax(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width,
                          unsigned minimum, unsigned numeric);
LLVMValueRef ir_fp_unary(KivIr *ir, LLVMValueRef x, unsigned width, unsigned op);
LLVMValueRef ir_fp_compare(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width,
                           unsigned signalling); // i32 NZCV
LLVMValueRef ir_fp_convert(KivIr *ir, LLVMValueRef x, unsigned from, unsigned to,
                           LLVMValueRef mode);
LLVMValueRef ir_fp_round(KivIr *ir, LLVMValueRef x, unsigned width, LLVMValueRef mode,
                         unsigned exact);
LLVMValueRef ir_fp_to_int(KivIr *ir, LLVMValueRef x, unsigned fwidth, unsigned iwidth,
                          unsigned is_unsigned, unsigned fbits, unsigned mode);
LLVMValueRef ir_fp_from_int(KivIr *ir, LLVMValueRef x, unsigned iwidth, unsigned fwidth,
                            unsigned is_unsigned, unsigned fbits);
// Narrowing to half the source width, by round to odd or by the current mode.
LLVMValueRef ir_fp_narrow(KivIr *ir, LLVMValueRef x, unsigned from, int round_to_odd);
// The comparison (0 equal, 1 greater or equal, 2 greater, 3 less or equal, 4 less) as a
// lane mask of the element width: all ones or zero. Signalling for every comparison but 0.
LLVMValueRef ir_fp_compare_mask(KivIr *ir, unsigned cmp, LLVMValueRef a, LLVMValueRef b,
                                unsigned width);

// The fast builders. op: 0 add, 1 subtract, 2 multiply, 3 divide, 4 square root (b unused),
// 5 fused multiply-add a x b + addend.
void ir_fp_fast(KivIr *ir, unsigned op, unsigned width, unsigned lanes, LLVMValueRef a,
                LLVMValueRef b, LLVMValueRef addend, KivFpFast *out);
void ir_fp_minmax_fast(KivIr *ir, unsigned width, unsigned lanes, LLVMValueRef a, LLVMValueRef b,
                       int minimum, KivFpFast *out);
void ir_fp_compare_fast(KivIr *ir, unsigned cmp, unsigned width, unsigned lanes, LLVMValueRef a,
                        LLVMValueRef b, KivFpFast *out);
// 0 when this host has no fast path for the mode (only the library call may be emitted).
int ir_fp_to_int_fast(KivIr *ir, unsigned fwidth, unsigned lanes, LLVMValueRef bits,
                      unsigned iwidth, unsigned is_unsigned, unsigned mode, unsigned fbits,
                      KivFpFast *out);
void ir_fp_from_int_fast(KivIr *ir, unsigned fwidth, unsigned lanes, LLVMValueRef value,
                         unsigned is_unsigned, unsigned fbits, KivFpFast *out);
void ir_fp_estimate_fast(KivIr *ir, int rsqrt, unsigned width, unsigned lanes, LLVMValueRef bits,
                         KivFpFast *out);
void ir_fp_step_fast(KivIr *ir, int rsqrt, unsigned width, unsigned lanes, LLVMValueRef a,
                     LLVMValueRef b, KivFpFast *out);
void ir_fp_narrow_fast(KivIr *ir, unsigned from, unsigned lanes, LLVMValueRef bits,
                       int round_to_odd, KivFpFast *out);

// A speculative run (fp_run.cpp): consecutive floating-point words, scalar or vector, and
// the moves between them, lowered once with every fast side taken and no branch between
// them (where two words or more have a test to share), their predicates gathered and
// tested together at the end of the run, and once more the ordinary way for when that
// test fails. The run's words read and write a stack copy of the vector registers, so the
// ordinary lowering starts again from the state before the run, which is also where a
// run starts unless round to nearest, FZ clear and IXC already set hold on entry. While
// ir->fp_run is set:
// - those three are taken as given, so a fast side sets no flag and an arithmetic one
//   tests its result alone (a square root its operand);
// - a fast builder returns its quick condition alone, as an ok that is true, and hands the
//   range tests of its result (and a vector its failing lanes) to the run, which ORs the
//   masks of each lane count and reduces them once.
struct KivFpRun {
    struct Pending {
        unsigned width, lanes;
        LLVMValueRef bits;
        uint64_t c, k;
    };
    std::vector<Pending> ranges;     // (bits x 2 - c) unsigned-below k, per value
    std::vector<LLVMValueRef> conds; // other i1 conditions
    std::vector<LLVMValueRef> fails; // vectors of i1 lanes that must all be clear
    struct {
        LLVMValueRef bits; // the last value the run wrote to the register, or null
        unsigned width;
    } regs[32];
};

// Gathers a fast side's ok (unless it is the constant true) into the run's test.
void ir_fp_run_cond(KivIr *ir, LLVMValueRef ok);
// What the run's words assume on entry: round to nearest, FZ clear, IXC set.
LLVMValueRef ir_fp_run_entry(KivIr *ir);
// The rest of the run's predicate, tested at its end: every gathered condition and range
// test. Called with ir->fp_run clear.
LLVMValueRef ir_fp_run_check(KivIr *ir, const KivFpRun &run);
