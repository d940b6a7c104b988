// kiv_ir_fp_plain: the scalar floating-point patterns (FP1, FP2, FP3, FCMP, FCCMP, FCSEL,
// FMOV_IMM, FCVT_INT, FCVT_FIX). Arithmetic, comparisons and conversions run natively
// where a fast-path predicate (fp_fast.cpp) proves the result and flags bit-exact, and
// call the run-time library otherwise; moves, sign operations and selects are plain IR.
//
// A scalar result clears the whole vector register above its width; single-precision
// operands are the low 32 bits of V[n], double the low 64, half the low 16.
#include "common/cpu/recompiler/llvm/fp_fast.h"
#include "common/cpu/recompiler/llvm/lower.h"

#include <string.h>

namespace {

// Extracts width bits of the instruction word starting at bit lo. width must stay below 32, since
// the mask shifts a 32-bit one by it; f(w, 16, 5) gives a register number from 0 to 31.
unsigned f(uint32_t w, unsigned lo, unsigned width)
{
    return (w >> lo) & ((1u << width) - 1);
}

// The base-2 logarithm of the element's size in bytes, so 16, 32 and 64 bits give 1, 2 and 3.
// Every width other than 16 or 32 is taken as 64.
unsigned size_code(unsigned width)
{
    return width == 16 ? 1 : width == 32 ? 2 : 3;
}
// Brings a value to exactly width bits. Library results arrive as 64-bit patterns, so a
// single-precision one loses its upper half here, while a fast value already has the right width.
LLVMValueRef fit(KivIr *ir, LLVMValueRef v, unsigned width)
{
    return ir_cast(ir, v, LLVMIntTypeInContext(ir->ctx, width), 0);
}
LLVMTypeRef float_type(KivIr *ir, unsigned width)
{
    return width == 64 ? LLVMDoubleTypeInContext(ir->ctx) : LLVMFloatTypeInContext(ir->ctx);
}
// Single and double operands are read as floats, so that a value on its way from one
// arithmetic instruction to the next stays in the host's floating-point registers; the
// predicates take the bits from the same load.
LLVMValueRef rd_fp(KivIr *ir, unsigned n, unsigned width)
{
    if (width == 16)
        return ir_ve(ir, n, size_code(width), 0);
    // Inside a run, what an earlier word of it wrote: the same value, which the run's
    // tests know.
    if (ir->fp_run && ir->fp_run->regs[n & 31].bits && ir->fp_run->regs[n & 31].width == width)
        return ir->fp_run->regs[n & 31].bits;
    // A register the run last wrote at another width also comes here. wr_fp stores to memory even
    // inside a run, so this load sees that write, including the zeros above it.
    LLVMValueRef v = ir_cpu_load(ir, float_type(ir, width), ir_off_v(n & 31));
    return LLVMBuildBitCast(ir->b, v, LLVMIntTypeInContext(ir->ctx, width), "");
}
// The low bits of the result, zero-extended over the whole register: a single or double
// as one 16-byte store of the value in lane 0 of a zero vector.
void wr_fp(KivIr *ir, unsigned d, unsigned width, LLVMValueRef v)
{
    // This path does not update fp_run->regs, from which rd_fp would take an older value. The
    // scalar patterns accepted by kiv_ir_fp_speculable write no half-precision result, and a new
    // one that did would have to record it.
    if (width == 16) {
        ir_set_vd(ir, d, 1, ir_i64(ir, 0));
        ir_set_vd(ir, d, 0, ir_u64(ir, fit(ir, v, width)));
        return;
    }
    LLVMTypeRef ft = float_type(ir, width), vt = LLVMVectorType(ft, 128 / width);
    v = fit(ir, v, width);
    // Recorded after fit, because rd_fp hands this value back as it is and its callers expect an
    // integer of exactly width bits.
    if (ir->fp_run)
        ir->fp_run->regs[d & 31] = {v, width};
    LLVMValueRef x = LLVMBuildBitCast(ir->b, v, ft, "");
    LLVMValueRef vec = LLVMBuildInsertElement(ir->b, LLVMConstNull(vt), x, ir_i32(ir, 0), "");
    LLVMValueRef st = LLVMBuildStore(ir->b, vec, ir_cpu(ir, ir_off_v(d & 31)));
    // A 16-byte vector store would otherwise carry the vector type's own alignment, and the
    // backend could then pick an instruction that faults on an address aligned only to 8.
    LLVMSetAlignment(st, 8);
    ir_tag_cpu(ir, st);
}
LLVMValueRef sign_of(KivIr *ir, unsigned width)
{
    return LLVMConstInt(LLVMIntTypeInContext(ir->ctx, width), 1ull << (width - 1), 0);
}
// Flips the sign bit alone, so it is exact for zeros, infinities and NaNs and raises no flag.
// Subtracting from zero would turn +0 into +0 instead of -0.
LLVMValueRef neg(KivIr *ir, LLVMValueRef v, unsigned width)
{
    return LLVMBuildXor(ir->b, v, sign_of(ir, width), "");
}
// Tests the condition code in bits 12 to 15 against the guest flags as they are at this point, so
// it must be emitted before anything that writes NZCV.
LLVMValueRef cond_ok(KivIr *ir, uint32_t w)
{
    LLVMValueRef ok = kiv_lower_helper(ir, KIV_IR_COND_OK, {ir->c, ir_i32(ir, f(w, 12, 4))});
    return LLVMBuildICmp(ir->b, LLVMIntNE, ok, ir_i32(ir, 0), "");
}
// nzcv is a number from 0 to 15 with N worth 8, Z 4, C 2 and V 1.
void set_nzcv(KivIr *ir, LLVMValueRef nzcv)
{
    kiv_lower_helper(ir, KIV_IR_SET_NZCV, {ir->c, nzcv});
}

// The fast side writes value (with IXC when inexact), the slow side what slow() gives.
// Inside a run only the fast side is emitted, its ok handed to the run.
template <class Slow>
void framed(KivIr *ir, const KivFpFast &fast, unsigned d, unsigned width, Slow slow,
            bool negate = false)
{
    // slow is not called here, so no library call is emitted. The value is written before its
    // predicate is known, which is sound because the run tests all predicates at its end and
    // starts again from the earlier state if one fails.
    if (ir->fp_run) {
        ir_fp_run_cond(ir, fast.ok);
        wr_fp(ir, d, width, negate ? neg(ir, fast.value, width) : fast.value);
        return;
    }
    LLVMBasicBlockRef sb, join = ir_fp_branch(ir, fast.ok, &sb);
    LLVMValueRef v = fast.value;
    wr_fp(ir, d, width, negate ? neg(ir, v, width) : v);
    ir_fp_else(ir, join, sb, fast.inexact);
    // slow() emits its call wherever the builder stands, so it may run only after ir_fp_else has
    // moved to the slow block. The negation is applied to the rounded result on both sides, so the
    // two agree in directed rounding modes too.
    LLVMValueRef r = fit(ir, slow(), width);
    wr_fp(ir, d, width, negate ? neg(ir, r, width) : r);
    ir_fp_join(ir, join);
}

int lower_fp2(KivIr *ir, uint32_t w, unsigned idx)
{
    // idx is the type above a 4-bit opcode: 0x18 is type 1, opcode 8, a double multiply whose
    // result is negated. Returning 0 tells the caller that the form was not lowered.
    unsigned type = idx >> 4, opc = idx & 15, width = type ? 64 : 32;
    if (type > 1 || opc > 8)
        return 0;
    unsigned d = f(w, 0, 5);
    LLVMValueRef a = rd_fp(ir, f(w, 5, 5), width), b = rd_fp(ir, f(w, 16, 5), width);
    KivFpFast fast;
    // Opcodes 4 to 7 are maximum, minimum and their numeric forms. The numeric forms differ only
    // in how they treat NaNs, and NaNs go to the library, so the fast builder is not told which
    // kind it is.
    if (opc >= 4 && opc <= 7) {
        unsigned minimum = opc & 1, numeric = opc >> 1 & 1;
        ir_fp_minmax_fast(ir, width, 1, a, b, minimum, &fast);
        framed(ir, fast, d, width, [&] { return ir_fp_minmax(ir, a, b, width, minimum, numeric); });
        return 1;
    }
    // The library's operation numbers: add, subtract, multiply, divide.
    static const unsigned k_op[] = {2, 3, 0, 1};
    // Opcode 8 is a multiply like opcode 0; only the negate argument below tells them apart.
    unsigned op = opc == 8 ? 2 : k_op[opc];
    ir_fp_fast(ir, op, width, 1, a, b, nullptr, &fast);
    framed(
        ir, fast, d, width, [&] { return ir_fp_binary(ir, a, b, width, op); }, opc == 8);
    return 1;
}

int lower_fp1(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned type = idx >> 6, opc = idx & 63, d = f(w, 0, 5), n = f(w, 5, 5);
    // Type 3 is a half-precision source, for which only the widenings to single (4) and double (5)
    // are lowered, always through the library.
    if (type == 3) {
        if (opc != 4 && opc != 5)
            return 0;
        unsigned to = opc == 4 ? 32 : 64;
        wr_fp(ir, d, to, ir_fp_convert(ir, rd_fp(ir, n, 16), 16, to, ir_fp_mode(ir)));
        return 1;
    }
    if (type > 1)
        return 0;
    unsigned width = type ? 64 : 32;
    LLVMValueRef x = rd_fp(ir, n, width);
    LLVMTypeRef it = LLVMIntTypeInContext(ir->ctx, width);
    switch (opc) {
    case 0: wr_fp(ir, d, width, x); return 1;
    case 1:
        // For single precision the mask is 0x7fffffff. Clearing only the sign keeps a NaN's
        // payload and touches no flag.
        wr_fp(ir, d, width,
              LLVMBuildAnd(ir->b, x, LLVMConstInt(it, (1ull << (width - 1)) - 1, 0), ""));
        return 1;
    case 2: wr_fp(ir, d, width, neg(ir, x, width)); return 1;
    case 3: {
        KivFpFast fast;
        ir_fp_fast(ir, 4, width, 1, x, nullptr, nullptr, &fast);
        framed(ir, fast, d, width, [&] { return ir_fp_unary(ir, x, width, 0); });
        return 1;
    }
    case 4:
    case 5: {
        unsigned to = opc == 4 ? 32 : 64;
        if (to == width)
            return 0;
        LLVMTypeRef sf = LLVMFloatTypeInContext(ir->ctx), df = LLVMDoubleTypeInContext(ir->ctx);
        KivFpFast fast;
        if (width == 32) {
            // Widening is exact for zeros and normals.
            LLVMValueRef e = LLVMBuildAnd(ir->b, LLVMBuildLShr(ir->b, x, ir_i32(ir, 23), ""),
                                          ir_i32(ir, 255), "");
            // One unsigned comparison accepts exponents 1 to 254: 0 wraps round to 0xffffffff, and
            // 255 gives 254, above the limit of 253. A subnormal fails this test and the zero
            // test, so the library decides whether to flush it.
            LLVMValueRef normal = LLVMBuildICmp(
                ir->b, LLVMIntULE, LLVMBuildSub(ir->b, e, ir_i32(ir, 1), ""), ir_i32(ir, 253), "");
            LLVMValueRef zero = LLVMBuildICmp(
                ir->b, LLVMIntEQ, LLVMBuildShl(ir->b, x, ir_i32(ir, 1), ""), ir_i32(ir, 0), "");
            fast.ok = LLVMBuildOr(ir->b, normal, zero, "");
            fast.value = LLVMBuildBitCast(
                ir->b, LLVMBuildFPExt(ir->b, LLVMBuildBitCast(ir->b, x, sf, ""), df, ""), ir->t_i64,
                "");
            fast.inexact = LLVMConstInt(ir->t_i1, 0, 0);
        } else {
            // Narrowing under round to nearest to a normal that is clear of the lowest
            // binade; inexact when it does not widen back to the source.
            LLVMValueRef e = LLVMBuildAnd(ir->b, LLVMBuildLShr(ir->b, x, ir_i64(ir, 52), ""),
                                          ir_i64(ir, 2047), "");
            // Accepts source exponents 1 to 2046. Zeros are turned away here as well as
            // subnormals, infinities and NaNs, so they take the library although they would
            // convert exactly.
            LLVMValueRef src_ok = LLVMBuildICmp(
                ir->b, LLVMIntULE, LLVMBuildSub(ir->b, e, ir_i64(ir, 1), ""), ir_i64(ir, 2045), "");
            LLVMValueRef xd = LLVMBuildBitCast(ir->b, x, df, "");
            LLVMValueRef r = LLVMBuildFPTrunc(ir->b, xd, sf, "");
            LLVMValueRef rb = LLVMBuildBitCast(ir->b, r, ir->t_i32, "");
            LLVMValueRef re = LLVMBuildAnd(ir->b, LLVMBuildLShr(ir->b, rb, ir_i32(ir, 23), ""),
                                           ir_i32(ir, 255), "");
            // Accepts result exponents 2 to 254. A source of 1e39 overflows to exponent 255 and
            // one of 1e-39 gives 0; both fail. Exponent 1 is refused because a value just below
            // the smallest normal can round up into it.
            LLVMValueRef res_ok = LLVMBuildICmp(
                ir->b, LLVMIntULE, LLVMBuildSub(ir->b, re, ir_i32(ir, 2), ""), ir_i32(ir, 252), "");
            fast.ok =
                LLVMBuildAnd(ir->b, LLVMBuildAnd(ir->b, ir_fp_nearest(ir), src_ok, ""), res_ok, "");
            fast.value = rb;
            // The double nearest 0.1 becomes a single that widens to about 0.1000000015, which
            // differs, so IXC is set; 0.5 comes back unchanged and sets nothing.
            fast.inexact =
                LLVMBuildFCmp(ir->b, LLVMRealUNE, LLVMBuildFPExt(ir->b, r, df, ""), xd, "");
        }
        framed(ir, fast, d, to, [&] { return ir_fp_convert(ir, x, width, to, ir_fp_mode(ir)); });
        return 1;
    }
    case 7: wr_fp(ir, d, 16, ir_fp_convert(ir, x, width, 16, ir_fp_mode(ir))); return 1;
    // Opcodes 8 to 12 carry their rounding mode as opcode - 8, whatever fpcr says. 14 and 15 use
    // the run-time mode instead, and only 14 passes exact, which asks for the inexact flag.
    case 8:
    case 9:
    case 10:
    case 11:
    case 12: wr_fp(ir, d, width, ir_fp_round(ir, x, width, ir_i32(ir, opc - 8), 0)); return 1;
    case 14: wr_fp(ir, d, width, ir_fp_round(ir, x, width, ir_fp_mode(ir), 1)); return 1;
    case 15: wr_fp(ir, d, width, ir_fp_round(ir, x, width, ir_fp_mode(ir), 0)); return 1;
    default: return 0;
    }
}

// NZCV of an ordered comparison: 6 equal, 8 less, 2 greater.
void compare(KivIr *ir, LLVMValueRef a, LLVMValueRef b, unsigned width, unsigned signalling)
{
    KivFpFast fast;
    // The builder is given the quiet equality even for a signalling comparison. The two kinds
    // differ only on NaNs, which the predicate sends to the library, where signalling is passed
    // on.
    ir_fp_compare_fast(ir, 0, width, 1, a, b, &fast); // for its predicate
    LLVMTypeRef ft =
        width == 64 ? LLVMDoubleTypeInContext(ir->ctx) : LLVMFloatTypeInContext(ir->ctx);
    LLVMValueRef A = LLVMBuildBitCast(ir->b, a, ft, ""), B = LLVMBuildBitCast(ir->b, b, ft, "");
    LLVMBasicBlockRef sb, join = ir_fp_branch(ir, fast.ok, &sb);
    LLVMValueRef eq = LLVMBuildFCmp(ir->b, LLVMRealOEQ, A, B, "");
    LLVMValueRef lt = LLVMBuildFCmp(ir->b, LLVMRealOLT, A, B, "");
    // With NaNs excluded, a pair neither equal nor less must be greater, so two comparisons
    // suffice. -0 and +0 compare equal and give 6.
    LLVMValueRef nzcv = LLVMBuildSelect(
        ir->b, eq, ir_i32(ir, 6), LLVMBuildSelect(ir->b, lt, ir_i32(ir, 8), ir_i32(ir, 2), ""), "");
    set_nzcv(ir, nzcv);
    ir_fp_else(ir, join, sb, fast.inexact);
    set_nzcv(ir, ir_fp_compare(ir, a, b, width, signalling));
    ir_fp_join(ir, join);
}

int lower_fcmp(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned type = idx >> 2, opc = idx & 3, width = type ? 64 : 32;
    if (type > 1)
        return 0;
    LLVMValueRef a = rd_fp(ir, f(w, 5, 5), width);
    // Bit 0 of the opcode selects comparison with +0.0, in which case the second register field is
    // not read; bit 1 makes the comparison signalling.
    LLVMValueRef b = opc & 1 ? LLVMConstInt(LLVMTypeOf(a), 0, 0) : rd_fp(ir, f(w, 16, 5), width);
    compare(ir, a, b, width, opc >> 1);
    return 1;
}

int lower_fccmp(KivIr *ir, uint32_t w, unsigned type)
{
    if (type > 1)
        return 0;
    unsigned width = type ? 64 : 32;
    LLVMBasicBlockRef yes = ir_block(ir, "fccmp"), no = ir_block(ir, "nzcv"),
                      done = ir_block(ir, "done");
    LLVMBuildCondBr(ir->b, cond_ok(ir, w), yes, no);
    LLVMPositionBuilderAtEnd(ir->b, yes);
    compare(ir, rd_fp(ir, f(w, 5, 5), width), rd_fp(ir, f(w, 16, 5), width), width, f(w, 4, 1));
    // compare leaves the builder in its own join block, not in the block named yes, so this branch
    // has to be added at the current position.
    LLVMBuildBr(ir->b, done);
    LLVMPositionBuilderAtEnd(ir->b, no);
    // When the condition fails no operand is read, and the flags become the low four bits of the
    // instruction word.
    set_nzcv(ir, ir_i32(ir, w & 15));
    LLVMBuildBr(ir->b, done);
    LLVMPositionBuilderAtEnd(ir->b, done);
    return 1;
}

int lower_fcsel(KivIr *ir, uint32_t w, unsigned type)
{
    if (type > 1)
        return 0;
    unsigned width = type ? 64 : 32;
    LLVMValueRef ok = cond_ok(ir, w);
    LLVMValueRef n = rd_fp(ir, f(w, 5, 5), width), m = rd_fp(ir, f(w, 16, 5), width);
    // Both registers are loaded and one is selected as raw bits, so a signalling NaN passes
    // through unchanged and no flag is set.
    wr_fp(ir, f(w, 0, 5), width, LLVMBuildSelect(ir->b, ok, n, m, ""));
    return 1;
}

int lower_fmov_imm(KivIr *ir, uint32_t w, unsigned type)
{
    if (type > 1)
        return 0;
    unsigned width = type ? 64 : 32;
    LLVMValueRef v =
        kiv_lower_helper(ir, type ? KIV_IR_VFP_IMM64 : KIV_IR_VFP_IMM32, {ir_i32(ir, f(w, 13, 8))});
    wr_fp(ir, f(w, 0, 5), width, v);
    return 1;
}

int lower_fp3(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned type = idx >> 2, o1 = idx >> 1 & 1, o0 = idx & 1, width = type ? 64 : 32;
    if (type > 1)
        return 0;
    LLVMValueRef addend = rd_fp(ir, f(w, 10, 5), width), n = rd_fp(ir, f(w, 5, 5), width);
    LLVMValueRef m = rd_fp(ir, f(w, 16, 5), width);
    // FMADD, FMSUB (negated product), FNMADD (both negated), FNMSUB (negated addend).
    if (o1)
        addend = neg(ir, addend, width);
    // The signs are changed before the fused operation, so rounding still happens once. With o1
    // and o0 both set only the addend changes, giving n x m - addend. The library call captures
    // these same changed operands.
    if (o1 != o0)
        n = neg(ir, n, width);
    KivFpFast fast;
    ir_fp_fast(ir, 5, width, 1, n, m, addend, &fast);
    framed(ir, fast, f(w, 0, 5), width, [&] { return ir_fp_fma_call(ir, addend, n, m, width); });
    return 1;
}

// FCVT_INT and FCVT_FIX: index sf:type:rmode:opcode.
int lower_fcvt(KivIr *ir, uint32_t w, unsigned idx, bool fixed)
{
    unsigned sf = idx >> 7, type = idx >> 5 & 3, rmode = idx >> 3 & 3, opc = idx & 7;
    unsigned iwidth = sf ? 64 : 32, d = f(w, 0, 5), n = f(w, 5, 5);
    // The field holds 64 minus the number of fraction bits, so 48 means 16 fraction bits and the
    // range is 1 to 64.
    unsigned fbits = fixed ? 64 - f(w, 10, 6) : 0;
    // Both register moves come before the type > 1 test because they also accept type 2, the upper
    // 64 bits of the vector register, and type 3, a half.
    if (!fixed && opc == 6) {
        // FMOV to a general register.
        LLVMValueRef v = type == 2   ? ir_vd(ir, n, 1)
                         : type == 3 ? ir_u64(ir, rd_fp(ir, n, 16))
                         : type == 1 ? ir_vd(ir, n, 0)
                                     : ir_u64(ir, rd_fp(ir, n, 32));
        ir_setx(ir, d, v);
        return 1;
    }
    if (!fixed && opc == 7) {
        LLVMValueRef x = ir_rx(ir, n);
        // Writes lane 1 alone and keeps the low 64 bits, unlike wr_fp, which clears everything
        // above the value.
        if (type == 2)
            ir_set_vd(ir, d, 1, x);
        else
            wr_fp(ir, d, type == 1 ? 64 : type == 3 ? 16 : 32, x);
        return 1;
    }
    if (type > 1)
        return 0;
    unsigned fwidth = type ? 64 : 32;
    if (opc == 2 || opc == 3) {
        unsigned u = opc & 1;
        LLVMValueRef x = ir_rx(ir, n);
        // The fast builder takes its integer width from the value's type, so it needs the
        // truncated one; the library gets the whole register and iwidth.
        LLVMValueRef v = fit(ir, x, iwidth);
        KivFpFast fast;
        ir_fp_from_int_fast(ir, fwidth, 1, v, u, fbits, &fast);
        framed(ir, fast, d, fwidth,
               [&] { return ir_fp_from_int(ir, x, iwidth, fwidth, u, fbits); });
        return 1;
    }
    if (opc > 5)
        return 0;
    // Opcodes 4 and 5 round ties away from zero, mode 4; 0 and 1 take the mode from the
    // instruction. It is a constant known while lowering, never the mode in fpcr.
    unsigned u = opc & 1, mode = opc >= 4 ? 4 : rmode;
    LLVMValueRef x = rd_fp(ir, n, fwidth);
    KivFpFast fast;
    if (!ir_fp_to_int_fast(ir, fwidth, 1, x, iwidth, u, mode, fbits, &fast)) {
        ir_setx(ir, d, ir_fp_to_int(ir, x, fwidth, iwidth, u, fbits, mode));
        return 1;
    }
    LLVMBasicBlockRef sb, join = ir_fp_branch(ir, fast.ok, &sb);
    // A 32-bit result is zero-extended into the 64-bit register, so -1 is stored as
    // 0x00000000ffffffff. framed cannot serve here, as it writes a vector register.
    ir_setx(ir, d, ir_u64(ir, fast.value));
    ir_fp_else(ir, join, sb, fast.inexact);
    ir_setx(ir, d, ir_fp_to_int(ir, x, fwidth, iwidth, u, fbits, mode));
    ir_fp_join(ir, join);
    return 1;
}

} // namespace

// Says whether the word may join a speculative run: 0 no, 1 yes with a predicate to test, 2 yes
// without one. Only forms written through framed or a plain wr_fp qualify among the scalar ones;
// compare and lower_fcvt emit their own branch, which a run cannot contain.
int kiv_ir_fp_speculable(KivIr *ir, uint32_t w)
{
    if (int simd = kiv_ir_simd_fp_speculable(ir, w))
        return simd;
    unsigned idx = 0;
    const KivA64Pattern *p = kiv_a64_case_pattern(kiv_a64_decode(w), &idx);
    if (!p)
        return 0;
    if (!strcmp(p->name, "FP2")) // FADD, FSUB, FMUL, FDIV, FNMUL
        return idx >> 4 <= 1 && ((idx & 15) <= 3 || (idx & 15) == 8);
    if (!strcmp(p->name, "FP1")) // FMOV, FABS, FNEG (no test), FSQRT
        return idx >> 6 > 1 || (idx & 63) > 3 ? 0 : (idx & 63) < 3 ? 2 : 1;
    if (!strcmp(p->name, "FP3")) // the fused forms, never fast without a host FMA
        return idx >> 2 <= 1 && ir_fp_has_fma(ir);
    return 0;
}

// Picks the lowering by pattern name and returns 1 once the word is lowered. On 0 no guest
// register or flag has been written, though an unused operand load may have been emitted, so the
// caller can still handle the word another way.
int kiv_ir_fp_plain(KivIr *ir, uint32_t w, uint64_t pc, const KivA64Pattern *p, unsigned idx)
{
    (void)pc;
    const char *name = p->name;
    if (!strcmp(name, "FP2"))
        return lower_fp2(ir, w, idx);
    if (!strcmp(name, "FP1"))
        return lower_fp1(ir, w, idx);
    if (!strcmp(name, "FCMP"))
        return lower_fcmp(ir, w, idx);
    if (!strcmp(name, "FCCMP"))
        return lower_fccmp(ir, w, idx);
    if (!strcmp(name, "FCSEL"))
        return lower_fcsel(ir, w, idx);
    if (!strcmp(name, "FMOV_IMM"))
        return lower_fmov_imm(ir, w, idx);
    if (!strcmp(name, "FP3"))
        return lower_fp3(ir, w, idx);
    if (!strcmp(name, "FCVT_INT"))
        return lower_fcvt(ir, w, idx, false);
    if (!strcmp(name, "FCVT_FIX"))
        return lower_fcvt(ir, w, idx, true);
    return 0;
}
