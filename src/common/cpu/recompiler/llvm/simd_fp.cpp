// Advanced SIMD floating point beyond the fast forms: three-same (pairwise, absolute
// difference, FMULX, the min/max flavours, compares, reciprocal steps), FABS/FNEG, the
// two-register conversions, estimates, square root and compares with zero, FCVTN/FCVTXN,
// the fixed-point conversions, FMULX by element, scalar pairwise and the single-precision
// reductions. Each operation is a native vector computation under the fast-path predicate
// and, on the rare side, one library call per lane; half precision is left to kiv_simd.
#include "common/cpu/recompiler/llvm/fp_fast.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

// A plain scalar counts as one lane, so callers can size scalar and vector values alike.
unsigned lane_count(LLVMValueRef x)
{
    LLVMTypeRef t = LLVMTypeOf(x);
    return LLVMGetTypeKind(t) == LLVMVectorTypeKind ? LLVMGetVectorSize(t) : 1;
}

// A one-lane vector becomes its scalar: the fast builders take scalars for one lane.
LLVMValueRef scalar_of(KivIr *ir, LLVMValueRef x)
{
    // A null value passes straight through, which lets fp_lanes hand over the missing y of a
    // one-operand operation without a test of its own.
    if (!x || LLVMGetTypeKind(LLVMTypeOf(x)) != LLVMVectorTypeKind || lane_count(x) != 1)
        return x;
    return LLVMBuildExtractElement(ir->b, x, ir_i32(ir, 0), "");
}

// With n equal to 1 the value must already be a scalar, as scalar_of leaves it; extracting an
// element from a scalar would be invalid IR.
LLVMValueRef lane(KivIr *ir, LLVMValueRef x, unsigned n, unsigned i)
{
    return n == 1 ? x : LLVMBuildExtractElement(ir->b, x, ir_i32(ir, i), "");
}

LLVMValueRef abs_mask(KivIr *ir, LLVMValueRef x, unsigned width)
{
    // Clears the sign with an integer AND; for 32-bit lanes the mask is 0x7FFFFFFF. No
    // floating-point operation is involved, so a NaN stays a NaN with its payload intact.
    return LLVMBuildAnd(ir->b, x, splat_like(ir, x, (1ull << (width - 1)) - 1), "");
}

// The operands of a form: n lanes of register r (a scalar when n is 1).
LLVMValueRef operand(KivIr *ir, unsigned r, unsigned s, unsigned n)
{
    return scalar_of(ir, reg_lanes(ir, r, s, n));
}

// Lane count of a floating-point form; 0 for the reserved vector double with Q = 0.
unsigned fp_count(int scalar, unsigned sz, unsigned q)
{
    if (scalar)
        return 1;
    if (sz)
        return q ? 2 : 0;
    return q ? 4 : 2;
}

// Splits the concatenation a:b into even and odd elements, so that one lane-wise operation on x
// and y performs a pairwise one. For n = 2 the index lists are {0, 2} and {1, 3}: x is (a0, b0), y
// is (a1, b1), and the results from a land in the lower lanes.
void pairs(KivIr *ir, LLVMValueRef a, LLVMValueRef b, LLVMValueRef *x, LLVMValueRef *y)
{
    unsigned n = lane_count(a);
    int ev[8], od[8];
    for (unsigned i = 0; i < n; i++)
        ev[i] = (int)(2 * i), od[i] = (int)(2 * i + 1);
    *x = shuffle(ir, a, b, ev, n);
    *y = shuffle(ir, a, b, od, n);
}

} // namespace

// Emits one operation on n lanes of 8 << s bits and writes it to rd. op.kind picks the operation,
// op.arg its variant (comparison, rounding mode, max or min), op.flag the numeric or unsigned
// flavour and op.fbits the fraction bits. Both operands are loaded by the caller before anything
// is written, so rd may be the same register as a source.
void fp_lanes(KivIr *ir, const FpOp &op, unsigned s, unsigned n, LLVMValueRef x, LLVMValueRef y,
              unsigned rd, unsigned q)
{
    unsigned width = 8u << s;
    x = scalar_of(ir, x);
    y = scalar_of(ir, y);
    KivFpFast fast = {};
    bool has_fast = true;
    switch (op.kind) {
    case 0: ir_fp_fast(ir, 0, width, n, x, y, nullptr, &fast); break;
    case 1:
        ir_fp_fast(ir, 1, width, n, x, y, nullptr, &fast);
        // The fast builder only subtracts here, so the sign is dropped afterwards. fast.ok is left
        // as the subtraction set it.
        fast.value = abs_mask(ir, fast.value, width);
        break;
    case 2: ir_fp_fast(ir, 2, width, n, x, y, nullptr, &fast); break;
    case 3: ir_fp_step_fast(ir, (int)op.arg, width, n, x, y, &fast); break;
    case 4: ir_fp_minmax_fast(ir, width, n, x, y, (int)op.arg, &fast); break;
    case 5: ir_fp_compare_fast(ir, op.arg, width, n, x, y, &fast); break;
    case 6: ir_fp_fast(ir, 4, width, n, x, nullptr, nullptr, &fast); break;
    case 7: ir_fp_estimate_fast(ir, (int)op.arg, width, n, x, &fast); break;
    case 8:
        // The one kind whose fast builder can decline. Then has_fast is false, fast.ok must not be
        // used, and the per-lane calls further down are emitted with no branch around them.
        has_fast = ir_fp_to_int_fast(ir, width, n, x, width, op.flag, op.arg, op.fbits, &fast);
        break;
    default: ir_fp_from_int_fast(ir, width, n, x, op.flag, op.fbits, &fast); break;
    }
    // Inside a run no slow side is emitted here: the condition goes to the run and the function
    // ends after the fast write. An operation without a fast form skips this and takes the
    // per-lane path even in a run.
    if (has_fast && ir->fp_run) { // the fast side alone, its test gathered by the run
        ir_fp_run_cond(ir, fast.ok);
        write_lanes(ir, rd, fast.value, q);
        return;
    }
    LLVMBasicBlockRef slow = nullptr, join = nullptr;
    if (has_fast) {
        // Each side of the branch writes rd itself, so no phi is needed at the join. The order is
        // fixed: branch, fast write, switch to the slow block, slow write, join.
        join = ir_fp_branch(ir, fast.ok, &slow);
        write_lanes(ir, rd, fast.value, q);
        ir_fp_else(ir, join, slow, fast.inexact);
    }
    LLVMTypeRef et = LLVMIntTypeInContext(ir->ctx, width);
    // Results are gathered as integers of the lane width. A single lane stays a scalar and needs
    // no vector to insert into; otherwise the undefined start value is fully overwritten, one
    // insert per lane.
    LLVMValueRef r = n == 1 ? nullptr : LLVMGetUndef(LLVMVectorType(et, n));
    for (unsigned i = 0; i < n; i++) {
        LLVMValueRef a = lane(ir, x, n, i), b = y ? lane(ir, y, n, i) : nullptr, v;
        // The operation numbers passed here belong to ir_fp_binary and ir_fp_unary and differ from
        // those of ir_fp_fast: FMULX is 2 there and 4 here, square root is 4 there and 0 here.
        // Absolute difference has its own number, 5, so no mask follows it.
        switch (op.kind) {
        case 0: v = ir_fp_binary(ir, a, b, width, 0); break;
        case 1: v = ir_fp_binary(ir, a, b, width, 5); break;
        case 2: v = ir_fp_binary(ir, a, b, width, 4); break;
        case 3: v = ir_fp_binary(ir, a, b, width, op.arg ? 7 : 6); break;
        case 4: v = ir_fp_minmax(ir, a, b, width, op.arg, op.flag); break;
        case 5: v = ir_fp_compare_mask(ir, op.arg, a, b, width); break;
        case 6: v = ir_fp_unary(ir, a, width, 0); break;
        case 7: v = ir_fp_unary(ir, a, width, op.arg ? 2 : 1); break;
        case 8: v = ir_fp_to_int(ir, a, width, width, op.flag, op.fbits, op.arg); break;
        default: v = ir_fp_from_int(ir, a, width, width, op.flag, op.fbits); break;
        }
        v = ir_cast(ir, v, et, 0);
        r = n == 1 ? v : LLVMBuildInsertElement(ir->b, r, v, ir_i32(ir, i), "");
    }
    write_lanes(ir, rd, r, q);
    if (has_fast)
        ir_fp_join(ir, join);
}

// Returns 1 once the instruction is translated and 0 to decline it, as the other entry points do.
// Sign changes are pure bit operations, so no fast test or library call is needed.
int simd_fp_abs_neg(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, sz = (w >> 22) & 1, q = (w >> 30) & 1, u = (w >> 29) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31;
    if (opcode != 15 || !((w >> 23) & 1) || (sz && !q))
        return 0;
    // The register is handled as two 64-bit lanes, so for single precision each lane carries two
    // sign bits, 63 and 31. XOR with the pattern negates; AND with its complement takes the
    // absolute value.
    uint64_t sign = sz ? 0x8000000000000000ull : 0x8000000080000000ull;
    LLVMValueRef v = reg_lanes(ir, rn, 3, 2); // both halves at once, written whole
    v = u ? LLVMBuildXor(ir->b, v, splat_like(ir, v, sign), "")
          : LLVMBuildAnd(ir->b, v, splat_like(ir, v, ~sign), "");
    write_lanes(ir, rd, v, q);
    return 1;
}

int simd_fp_three_same(KivIr *ir, uint32_t w, int scalar)
{
    unsigned opcode = (w >> 11) & 31, a = (w >> 23) & 1, sz = (w >> 22) & 1;
    unsigned u = (w >> 29) & 1, q = (w >> 30) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31;
    if (opcode < 24)
        return 0;
    FpOp op = {};
    bool pairwise = false, magnitude = false;
    // Packs the opcode, u and a into one case label. FABD has opcode 26 with u and a set: (26 -
    // 24) << 2 | 2 | 1 = 11, which is the label 2 << 2 | 3. Plain FADD gives 8, matches no label
    // and is declined.
    unsigned key = (opcode - 24) << 2 | u << 1 | a;
    switch (key) {
    case 0 << 2 | 0: op = {4, 0, 1, 0}; break; // FMAXNM
    case 0 << 2 | 1: op = {4, 1, 1, 0}; break; // FMINNM
    case 0 << 2 | 2: op = {4, 0, 1, 0}, pairwise = true; break;
    case 0 << 2 | 3: op = {4, 1, 1, 0}, pairwise = true; break;
    case 2 << 2 | 2: op = {0, 0, 0, 0}, pairwise = true; break;  // FADDP
    case 2 << 2 | 3: op = {1, 0, 0, 0}; break;                   // FABD
    case 3 << 2 | 0: op = {2, 0, 0, 0}; break;                   // FMULX
    case 4 << 2 | 0: op = {5, 0, 0, 0}; break;                   // FCMEQ
    case 4 << 2 | 2: op = {5, 1, 0, 0}; break;                   // FCMGE
    case 4 << 2 | 3: op = {5, 2, 0, 0}; break;                   // FCMGT
    case 5 << 2 | 2: op = {5, 1, 0, 0}, magnitude = true; break; // FACGE
    case 5 << 2 | 3: op = {5, 2, 0, 0}, magnitude = true; break; // FACGT
    case 6 << 2 | 0: op = {4, 0, 0, 0}; break;                   // FMAX
    case 6 << 2 | 1: op = {4, 1, 0, 0}; break;                   // FMIN
    case 6 << 2 | 2: op = {4, 0, 0, 0}, pairwise = true; break;
    case 6 << 2 | 3: op = {4, 1, 0, 0}, pairwise = true; break;
    case 7 << 2 | 0: op = {3, 0, 0, 0}; break; // FRECPS
    case 7 << 2 | 1: op = {3, 1, 0, 0}; break; // FRSQRTS
    default: return 0;
    }
    // Addition and the min/max kinds are refused for scalars here; the scalar pairwise encodings
    // go through simd_fp_pairwise instead.
    if (scalar && (pairwise || op.kind == 0 || op.kind == 4))
        return 0;
    unsigned n = fp_count(scalar, sz, q), s = 2 + sz;
    if (!n)
        return 0;
    LLVMValueRef x = reg_lanes(ir, rn, s, n), y = reg_lanes(ir, rm, s, n);
    // The outputs may overwrite x and y because pairs takes its inputs by value.
    if (pairwise)
        pairs(ir, x, y, &x, &y);
    // FACGE and FACGT are the ordinary comparisons applied to operands whose signs have been
    // cleared.
    if (magnitude)
        x = abs_mask(ir, x, 8u << s), y = abs_mask(ir, y, 8u << s);
    fp_lanes(ir, op, s, n, x, y, rd, scalar ? 0 : q);
    return 1;
}

int simd_fp_misc(KivIr *ir, uint32_t w, int scalar)
{
    unsigned opcode = (w >> 12) & 31, a = (w >> 23) & 1, sz = (w >> 22) & 1;
    unsigned u = (w >> 29) & 1, q = (w >> 30) & 1, rd = w & 31, rn = (w >> 5) & 31;
    FpOp op = {};
    bool with_zero = false;
    if (a && opcode >= 12 && opcode <= 14) {
        // Comparison codes by opcode 12 to 14 and u: 0 is equal, 1 greater or equal, 2 greater, 3
        // less or equal, 4 less. The 5 marks the combination without an instruction, which the
        // next test rejects.
        static const unsigned k_cmp[3][2] = {{2, 1}, {0, 3}, {4, 5}};
        unsigned cmp = k_cmp[opcode - 12][u];
        if (cmp > 4)
            return 0;
        op = {5, cmp, 0, 0}, with_zero = true;
    } else if ((opcode == 26 || opcode == 27) || (opcode == 28 && !a)) {
        // Rounding modes: 0 nearest even, 1 up, 2 down, 3 toward zero, 4 nearest with ties away.
        // Opcode 27 with a set gives 2 + 1 = 3, the truncating conversion.
        unsigned mode = opcode == 26 ? a : opcode == 27 ? 2 + a : 4;
        op = {8, mode, u, 0};
    } else if (opcode == 29) {
        op = a ? FpOp{7, u, 0, 0} : FpOp{9, 0, u, 0};
    } else if (opcode == 31 && a && u && !scalar) {
        op = {6, 0, 0, 0};
    } else {
        return 0;
    }
    unsigned n = fp_count(scalar, sz, q), s = 2 + sz;
    if (!n)
        return 0;
    LLVMValueRef x = reg_lanes(ir, rn, s, n);
    // All-zero bits are +0.0, and a lane holding -0.0 compares equal to it.
    LLVMValueRef y = with_zero ? splat_like(ir, x, 0) : nullptr;
    fp_lanes(ir, op, s, n, x, y, rd, scalar ? 0 : q);
    return 1;
}

int simd_fp_narrow(KivIr *ir, uint32_t w, int scalar)
{
    unsigned opcode = (w >> 12) & 31, sz = (w >> 22) & 1, u = (w >> 29) & 1, q = (w >> 30) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31;
    if (opcode != 22 || ((w >> 23) & 1))
        return 0;
    // The scalar form exists only for FCVTXN (u set), and FCVTXN only narrows from double.
    if ((!u && scalar) || (u && !sz))
        return 0;
    unsigned from = sz ? 64 : 32, n = scalar ? 1 : 128 / from;
    LLVMValueRef x = operand(ir, rn, sz ? 3 : 2, n);
    bool upper = !scalar && q;
    // Used by both sides of the branch, so fast and slow results reach the same half of rd. The
    // source was read earlier, which matters when rd is also rn.
    auto put = [&](LLVMValueRef v) {
        if (upper)
            write_upper(ir, rd, v);
        else
            write_lanes(ir, rd, v, 0);
    };
    KivFpFast fast = {};
    ir_fp_narrow_fast(ir, from, n, x, (int)u, &fast);
    LLVMBasicBlockRef slow, join = ir_fp_branch(ir, fast.ok, &slow);
    put(fast.value);
    ir_fp_else(ir, join, slow, fast.inexact);
    LLVMTypeRef et = LLVMIntTypeInContext(ir->ctx, from / 2);
    LLVMValueRef r = n == 1 ? nullptr : LLVMGetUndef(LLVMVectorType(et, n));
    for (unsigned i = 0; i < n; i++) {
        LLVMValueRef v = ir_cast(ir, ir_fp_narrow(ir, lane(ir, x, n, i), from, (int)u), et, 0);
        r = n == 1 ? v : LLVMBuildInsertElement(ir->b, r, v, ir_i32(ir, i), "");
    }
    put(r);
    ir_fp_join(ir, join);
    return 1;
}

int simd_fp_across(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, q = (w >> 30) & 1, u = (w >> 29) & 1;
    unsigned sz = (w >> 22) & 1, minimum = (w >> 23) & 1, rn = (w >> 5) & 31;
    if ((opcode != 12 && opcode != 15) || !q || !u || sz)
        return 0;
    unsigned numeric = opcode == 12;
    LLVMValueRef e[4];
    for (unsigned i = 0; i < 4; i++)
        e[i] = ir_ve(ir, rn, 2, i);
    // Reduces as (e0, e1), (e2, e3), then the two results. Keep this grouping and operand order,
    // since they can decide which NaN comes out when several lanes hold one.
    LLVMValueRef lo = ir_fp_minmax(ir, e[0], e[1], 32, minimum, numeric);
    LLVMValueRef hi = ir_fp_minmax(ir, e[2], e[3], 32, minimum, numeric);
    LLVMValueRef r = ir_fp_minmax(ir, lo, hi, 32, minimum, numeric);
    write_lanes(ir, w & 31, ir_cast(ir, r, ir->t_i32, 0), 0);
    return 1;
}

int simd_fp_pairwise(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, u = (w >> 29) & 1, sz = (w >> 22) & 1, o1 = (w >> 23) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31;
    if (!u)
        return 0;
    FpOp op;
    if (opcode == 13 && !o1)
        op = {0, 0, 0, 0};
    else if (opcode == 15 || opcode == 12)
        op = {4, o1, opcode == 12, 0};
    else
        return 0;
    unsigned s = 2 + sz;
    // Elements 0 and 1 of Rn become the two operands of a one-lane operation, which reuses both
    // the fast and the slow side of fp_lanes.
    fp_lanes(ir, op, s, 1, ir_ve(ir, rn, s, 0), ir_ve(ir, rn, s, 1), rd, 0);
    return 1;
}

int simd_fp_fixed_shift(KivIr *ir, uint32_t w, int scalar)
{
    unsigned opcode = (w >> 11) & 31, immh = (w >> 19) & 15, immhb = (w >> 16) & 127;
    unsigned u = (w >> 29) & 1, q = (w >> 30) & 1, rd = w & 31, rn = (w >> 5) & 31;
    if ((opcode != 28 && opcode != 31) || immh < 4)
        return 0;
    // The highest set bit of immh gives the lane size: 8 to 15 means 64-bit lanes, 4 to 7 means
    // 32-bit. Smaller values were declined above.
    unsigned s = immh & 8 ? 3 : 2, width = 8u << s;
    unsigned n = fp_count(scalar, s == 3, q);
    if (!n)
        return 0;
    // The fraction bit count is stored as 2 * width - immhb. For 32-bit lanes immhb runs from 32
    // to 63; 60 gives 64 - 60 = 4 fraction bits, and the result stays within 1 to width. Mode 3
    // rounds toward zero.
    FpOp op = opcode == 28 ? FpOp{9, 0, u, 2 * width - immhb} : FpOp{8, 3, u, 2 * width - immhb};
    fp_lanes(ir, op, s, n, reg_lanes(ir, rn, s, n), nullptr, rd, scalar ? 0 : q);
    return 1;
}

int simd_fp_by_element(KivIr *ir, uint32_t w, int scalar)
{
    unsigned opcode = (w >> 12) & 15, u = (w >> 29) & 1, q = (w >> 30) & 1;
    unsigned sz = (w >> 22) & 1, l = (w >> 21) & 1, h = (w >> 11) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31;
    if (!u || opcode != 9 || !((w >> 23) & 1) || (sz && l))
        return 0;
    unsigned n = fp_count(scalar, sz, q), s = 2 + sz;
    if (!n)
        return 0;
    // A double has two elements, picked by h alone, hence the refusal of l above. A single uses
    // h:l, so h = 1 and l = 0 select element 2.
    LLVMValueRef e = ir_ve(ir, rm, s, sz ? h : (h << 1 | l));
    LLVMValueRef y = n == 1 ? e : vsplat(ir, e, n);
    fp_lanes(ir, FpOp{2, 0, 0, 0}, s, n, reg_lanes(ir, rn, s, n), y, rd, scalar ? 0 : q);
    return 1;
}
