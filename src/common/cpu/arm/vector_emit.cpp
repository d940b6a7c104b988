// The VFP and Advanced SIMD class of the A32 emitter (Thumb reaches it with the A32 form of
// the word): the word is decoded again into a KivArmVector and emitted on the record's
// register file of D0-D31.
//
// - Every floating-point lane is one call of kiv_arm_fp, every crypto instruction one call
//   of kiv_arm_crypto; integer lanes are emitted inline in 128-bit arithmetic.
// - All lanes are computed before the first result is stored, so a destination that
//   overlaps a source reads the old values.
// - Loads and stores check their whole guest range (and alignment) before any register or
//   memory changes, so a fault leaves the state as it was.
// - Integer saturation ORs FPSCR.QC; nothing here clears a flag.
// The emitter never ends the block.
#include <vector>

#include "common/cpu/arm/arm_ir.h"

namespace {

// Turns one decoded vector or floating-point instruction into LLVM IR that reads and writes the
// guest registers through the emitter's get, put, reg and setreg helpers. Control enters at
// vector_instruction, which decodes the word, handles moves, status and memory forms itself or
// through small helpers, and sends the rest to the floating-point or the integer path. Both paths
// go lane by lane: fetch elements with vget, compute, collect the values, then write them with
// vset. Register operands in the record are byte offsets into the D register area, so a lane is
// addressed by adding its index times its size.
constexpr uint32_t FPSCR_WRITABLE = 0xFFC0009F;

LLVMTypeRef ity(ArmIR *a, unsigned w)
{
    return LLVMIntTypeInContext(a->ctx, w);
}

// The value is zero-extended when w exceeds 64 bits, so this is the form for masks and unsigned
// constants; c128 is the one that carries a sign.
LLVMValueRef cw(ArmIR *a, unsigned w, uint64_t v)
{
    return LLVMConstInt(ity(a, w), v, 0);
}

// Sign-extends, so c128(a, -1) is 128 one bits. A value with bit 63 set therefore comes out
// negative, which is why unsigned 64-bit limits have to be built with LLVMConstInt directly.
LLVMValueRef c128(ArmIR *a, int64_t v)
{
    return LLVMConstInt(ity(a, 128), (uint64_t)v, 1);
}

// The sign flag matters only when widening. A truncation drops the high bits whatever it says, and
// an equal width returns x itself with no instruction emitted.
LLVMValueRef resize(ArmIR *a, LLVMValueRef x, unsigned width, bool sign)
{
    const unsigned have = LLVMGetIntTypeWidth(LLVMTypeOf(x));
    if (have == width)
        return x;
    if (have > width)
        return LLVMBuildTrunc(a->b, x, ity(a, width), "");
    return sign ? LLVMBuildSExt(a->b, x, ity(a, width), "")
                : LLVMBuildZExt(a->b, x, ity(a, width), "");
}

} // namespace

// One element of the register file (offset in bytes, width in bits), as i<width>.
LLVMValueRef vget(ArmIR *a, unsigned offset, unsigned width)
{
    // The register file is read in whole 64-bit words, so the element has to lie inside one
    // aligned word. For offset 13 and width 8, the word at byte 8 is loaded and shifted right by
    // 40.
    LLVMValueRef word = get(a, ARM_OFF_D + offset / 8 * 8, a->i64);
    if (offset % 8)
        word = LLVMBuildLShr(a->b, word, c64(a, 8 * (offset % 8)), "");
    return resize(a, word, width, false);
}

// Replaces one element and keeps its neighbours by reading, masking and writing back the 64-bit
// word around it. Value may have any integer width: a wider one is cut to the element and a
// narrower one is zero-extended.
void vset(ArmIR *a, unsigned offset, unsigned width, LLVMValueRef value)
{
    LLVMBuilderRef b = a->b;
    // The trip through the element width clears everything above it; without that, stray high bits
    // would be ORed into the neighbouring elements.
    LLVMValueRef v = resize(a, resize(a, value, width, false), 64, false);
    // A full word needs no merge, and it must not reach the mask below, where a shift by 64 would
    // be undefined in C++.
    if (width == 64) {
        put(a, ARM_OFF_D + offset, v);
        return;
    }
    const unsigned at = 8 * (offset % 8);
    // For offset 6 and width 16 the shift is 48 and the mask covers the top 16 bits of the word,
    // so the lower 48 bits survive the AND.
    const uint64_t mask = ((1ull << width) - 1) << at;
    LLVMValueRef word = get(a, ARM_OFF_D + offset / 8 * 8, a->i64);
    word = LLVMBuildAnd(b, word, c64(a, ~mask), "");
    if (at)
        v = LLVMBuildShl(b, v, c64(a, at), "");
    put(a, ARM_OFF_D + offset / 8 * 8, LLVMBuildOr(b, word, v, ""));
}

LLVMValueRef vcast(ArmIR *a, LLVMValueRef x, unsigned width, bool sign)
{
    return resize(a, x, width, sign);
}

// x (i128, as a signed value) clamped to the signed or unsigned range of bits; QC when it
// did not fit.
LLVMValueRef vsat(ArmIR *a, LLVMValueRef x, unsigned bits, bool uns)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef lo, hi;
    if (uns) {
        lo = c128(a, 0);
        // Built without sign extension so that the 64-bit limit is 2^64-1; through c128 the same
        // bits would become -1 and nearly every value would count as too large. The case for 64
        // also avoids an out-of-range C++ shift.
        hi = LLVMConstInt(ity(a, 128), bits >= 64 ? ~0ull : (1ull << bits) - 1, 0);
    } else {
        lo = c128(a, (int64_t)(0 - (1ull << (bits - 1))));
        hi = c128(a, (int64_t)((1ull << (bits - 1)) - 1));
    }
    LLVMValueRef below = LLVMBuildICmp(b, LLVMIntSLT, x, lo, "");
    LLVMValueRef above = LLVMBuildICmp(b, LLVMIntSGT, x, hi, "");
    LLVMValueRef r = LLVMBuildSelect(b, below, lo, LLVMBuildSelect(b, above, hi, x, ""), "");
    LLVMValueRef out = LLVMBuildOr(b, below, above, "");
    LLVMValueRef fpscr = get(a, ARM_OFF_FPSCR, a->i32);
    // FPSCR.QC is bit 27. The flag is ORed in for every lane that calls this, so one clamped lane
    // is enough to set it and a later lane that fits cannot undo it.
    LLVMValueRef qc = LLVMBuildShl(b, LLVMBuildZExt(b, out, a->i32, ""), c32(a, 27), "");
    put(a, ARM_OFF_FPSCR, LLVMBuildOr(b, fpscr, qc, ""));
    return r;
}

// x (i128, already extended by its signedness) shifted by the signed low byte of amount:
// left when non-negative, right (arithmetic on the extended value) when negative.
LLVMValueRef vshift(ArmIR *a, LLVMValueRef x, LLVMValueRef amount, unsigned bits, bool uns,
                    bool round, bool saturate)
{
    LLVMBuilderRef b = a->b;
    // Only the low byte of the amount counts, read as signed: 0xFE in any lane width means a right
    // shift by 2, and higher bits of the lane are ignored.
    LLVMValueRef s = LLVMBuildSExt(b, resize(a, amount, 8, false), ity(a, 128), "");
    LLVMValueRef negative = LLVMBuildICmp(b, LLVMIntSLT, s, c128(a, 0), "");
    // Left: amounts of bits or more shift everything out (or saturate).
    LLVMValueRef left_amt = LLVMBuildSelect(b, negative, c128(a, 0), s, "");
    // Both directions are emitted and one is selected at the end, so each needs an amount that is
    // in range for i128 even in a lane that goes the other way. Amounts below bits keep a 64-bit x
    // within 127 bits, so the left shift loses nothing before saturation.
    LLVMValueRef too_far = LLVMBuildICmp(b, LLVMIntSGE, left_amt, c128(a, bits), "");
    LLVMValueRef left =
        LLVMBuildShl(b, x, LLVMBuildSelect(b, too_far, c128(a, 0), left_amt, ""), "");
    LLVMValueRef far;
    if (saturate) {
        LLVMValueRef pos = LLVMBuildShl(b, c128(a, 1), c128(a, bits), "");
        LLVMValueRef big = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntSLT, x, c128(a, 0), ""),
                                           LLVMBuildNeg(b, pos, ""), pos, "");
        far =
            LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntEQ, x, c128(a, 0), ""), c128(a, 0), big, "");
    } else {
        far = c128(a, 0);
    }
    left = LLVMBuildSelect(b, too_far, far, left, "");
    // Right: by min(-amount, bits + 1), which leaves only the sign.
    LLVMValueRef neg = LLVMBuildNeg(b, s, "");
    // The cap is bits + 1 rather than bits because of rounding: an unsigned byte 255 shifted by
    // exactly 8 rounds to (255 + 128) >> 8 = 1, while any larger shift must give 0, as (255 + 256)
    // >> 9 does.
    LLVMValueRef cap = c128(a, bits + 1);
    LLVMValueRef sh = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntSGT, neg, cap, ""), cap, neg, "");
    // Lanes that shift left get a harmless 1 here, so that neither the right shift nor the
    // rounding term, which uses sh - 1, is built on a negative amount.
    sh = LLVMBuildSelect(b, negative, sh, c128(a, 1), "");
    LLVMValueRef xr = x;
    if (round)
        xr = LLVMBuildAdd(b, xr,
                          LLVMBuildShl(b, c128(a, 1), LLVMBuildSub(b, sh, c128(a, 1), ""), ""), "");
    LLVMValueRef right = LLVMBuildAShr(b, xr, sh, "");
    LLVMValueRef r = LLVMBuildSelect(b, negative, right, left, "");
    return saturate ? vsat(a, r, bits, uns) : r;
}

namespace {

LLVMValueRef ext128(ArmIR *a, LLVMValueRef x, bool uns)
{
    return resize(a, x, 128, !uns);
}

// The full width is handled apart because shifting an i128 by 128 has no defined result in LLVM.
LLVMValueRef ones128(ArmIR *a, unsigned w)
{
    return w >= 128
               ? c128(a, -1)
               : LLVMBuildSub(a->b, LLVMBuildShl(a->b, c128(a, 1), c128(a, w), ""), c128(a, 1), "");
}

void undefined(ArmIR *a)
{
    trap(a, ARM_EXIT_UNDEFINED, c32(a, a->word));
}

// Tells which operations take their data from m instead of n. The left shifts qualify only with
// the scalar flag, which in the lane code selects the form with an immediate count; otherwise m
// holds the per-lane amounts and n the data.
bool one_source(const KivArmVector *v)
{
    switch (v->op) {
    case AV_SHR:
    case AV_RSRA:
    case AV_SRA:
    case AV_RSHR:
    case AV_SLI:
    case AV_SRI:
    case AV_ABS:
    case AV_NEG:
    case AV_QABS:
    case AV_QNEG:
    case AV_CLZ:
    case AV_CLS:
    case AV_CNT:
    case AV_NOT: return true;
    case AV_SHL:
    case AV_QSHL:
    case AV_QSHLU: return (v->flags & AV_SCALAR) != 0;
    // This is a range test on the enum, so the operations declared from AV_MOVN to AV_SHLL must
    // stay together and all be single-source ones.
    default: return v->op >= AV_MOVN && v->op <= AV_SHLL;
    }
}

// Operations listed here write lanes of twice the record's width. An AV_ADDL with width 8 and 16
// result bytes thus has 8 lanes of 16 bits; leaving an operation out would double the lane count
// and cut off the top half of each result.
bool long_result(KivArmVectorOp op)
{
    switch (op) {
    case AV_ADDL:
    case AV_ADDW:
    case AV_SUBL:
    case AV_SUBW:
    case AV_ABDL:
    case AV_ABAL:
    case AV_MULL:
    case AV_MLAL:
    case AV_MLSL:
    case AV_PMULL:
    case AV_QDMULL:
    case AV_QDMLAL:
    case AV_QDMLSL:
    case AV_PADDL:
    case AV_PADAL:
    case AV_SHLL: return true;
    default: return false;
    }
}

// For these the record's width is that of the result, and the source lanes are read at twice that
// width.
bool narrowing(KivArmVectorOp op)
{
    switch (op) {
    case AV_ADDHN:
    case AV_SUBHN:
    case AV_MOVN:
    case AV_QMOVN:
    case AV_QMOVUN:
    case AV_SHRN:
    case AV_QSHRN:
    case AV_QSHRUN: return true;
    default: return false;
    }
}

// Sign-extending the one-bit condition gives 0 or all ones in 128 bits, which stays all ones when
// it is cut to the lane size.
LLVMValueRef all_ones_if(ArmIR *a, LLVMValueRef cond)
{
    return LLVMBuildSExt(a->b, cond, ity(a, 128), "");
}

// Carry-less multiplication: a shifted copy of x is XORed in for each set bit of y, so 3 times 3
// is 3 ^ 6 = 5. Negating the extracted bit turns it into a mask of zeros or ones, which avoids a
// branch. With w up to 64 the product needs at most 127 bits.
LLVMValueRef clmul(ArmIR *a, LLVMValueRef xr, LLVMValueRef yr, unsigned w)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef x = resize(a, xr, 128, false), y = resize(a, yr, 128, false);
    LLVMValueRef r = c128(a, 0);
    for (unsigned j = 0; j < w; j++) {
        LLVMValueRef bit = LLVMBuildAnd(b, LLVMBuildLShr(b, y, c128(a, j), ""), c128(a, 1), "");
        LLVMValueRef mask = LLVMBuildNeg(b, bit, "");
        r = LLVMBuildXor(b, r, LLVMBuildAnd(b, LLVMBuildShl(b, x, c128(a, j), ""), mask, ""), "");
    }
    return r;
}

// The permutations and table lookups: all sources read before any write.
bool permutation(ArmIR *a, const KivArmVector *v)
{
    const unsigned w = v->width ? v->width : 8, lanes = 8 * v->bytes / w, eb = w / 8;
    LLVMBuilderRef b = a->b;
    switch (v->op) {
    case AV_DUP: {
        LLVMValueRef x = vget(a, v->m, w);
        for (unsigned i = 0; i < lanes; i++)
            vset(a, v->d + i * eb, w, x);
        return true;
    }
    case AV_EXT: {
        std::vector<LLVMValueRef> r(v->bytes);
        for (unsigned k = 0; k < v->bytes; k++) {
            // The result is a window over n followed by m, starting at byte imm. With 8 bytes and
            // imm 3, result bytes 0 to 4 are bytes 3 to 7 of n, and bytes 5 to 7 are bytes 0 to 2
            // of m.
            const unsigned at = (unsigned)v->imm + k;
            r[k] = at < v->bytes ? vget(a, v->n + at, 8) : vget(a, v->m + at - v->bytes, 8);
        }
        for (unsigned k = 0; k < v->bytes; k++)
            vset(a, v->d + k, 8, r[k]);
        return true;
    }
    case AV_TBL:
    case AV_TBX: {
        // The table is aux consecutive D registers starting at n, which gives 8 to an entry and
        // one flat run of byte indices.
        const unsigned size = 8 * v->aux;
        std::vector<LLVMValueRef> table(size), r(8);
        for (unsigned t = 0; t < size; t++)
            table[t] = resize(a, vget(a, v->n + t, 8), 64, false);
        for (unsigned k = 0; k < 8; k++) {
            LLVMValueRef index = vget(a, v->m + k, 8);
            // This default survives when no table index matches, so an index past the table yields
            // 0 for AV_TBL and the old destination byte for AV_TBX. The index is known only at run
            // time, hence a chain of one select per table byte.
            LLVMValueRef out = v->op == AV_TBX ? vget(a, v->d + k, 8) : cw(a, 8, 0);
            for (unsigned t = 0; t < size; t++)
                out = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntEQ, index, cw(a, 8, t), ""),
                                      resize(a, table[t], 8, false), out, "");
            r[k] = out;
        }
        for (unsigned k = 0; k < 8; k++)
            vset(a, v->d + k, 8, r[k]);
        return true;
    }
    case AV_REV: {
        const unsigned f = 8 * v->aux / w;
        std::vector<LLVMValueRef> r(lanes);
        // Mirrors each element inside its group of f. With aux 8 and width 16, f is 4, so result 1
        // takes element 1 + 4 - 2 - 1 = 2 and result 4 takes element 7.
        for (unsigned j = 0; j < lanes; j++)
            r[j] = vget(a, v->m + (j + f - 2 * (j % f) - 1) * eb, w);
        for (unsigned j = 0; j < lanes; j++)
            vset(a, v->d + j * eb, w, r[j]);
        return true;
    }
    case AV_TRN:
    case AV_ZIP:
    case AV_UZP:
    case AV_SWP: {
        if (v->d == v->m) {
            // The architecture leaves the same register on both sides unpredictable; it
            // reads as zero here.
            for (unsigned k = 0; k < v->bytes; k += 8)
                put(a, ARM_OFF_D + v->d + k, c64(a, 0));
            return true;
        }
        // Both registers are sources and destinations at once, so the old contents of each are
        // copied out in full before the new pair is built.
        std::vector<LLVMValueRef> D(lanes), M(lanes), nd(lanes), nm(lanes);
        for (unsigned j = 0; j < lanes; j++) {
            D[j] = vget(a, v->d + j * eb, w);
            M[j] = vget(a, v->m + j * eb, w);
        }
        for (unsigned j = 0; j < lanes; j++) {
            switch (v->op) {
            // Treats the two registers as 2x2 matrices and transposes them: d becomes D0, M0 and m
            // becomes D1, M1, and so on for each further pair. The j + 1 and j - 1 accesses rely
            // on an even lane count.
            case AV_TRN:
                nd[j] = j % 2 == 0 ? D[j] : M[j - 1];
                nm[j] = j % 2 == 0 ? D[j + 1] : M[j];
                break;
            // Interleaves the registers. With four lanes d becomes D0, M0, D1, M1 and m becomes
            // D2, M2, D3, M3.
            case AV_ZIP:
                nd[j] = j % 2 == 0 ? D[j / 2] : M[j / 2];
                nm[j] = j % 2 == 0 ? D[(lanes + j) / 2] : M[(lanes + j) / 2];
                break;
            // Undoes the interleave: with four lanes d collects the even elements D0, D2, M0, M2
            // and m the odd ones D1, D3, M1, M3.
            case AV_UZP:
                nd[j] = 2 * j < lanes ? D[2 * j] : M[2 * j - lanes];
                nm[j] = 2 * j + 1 < lanes ? D[2 * j + 1] : M[2 * j + 1 - lanes];
                break;
            default:
                nd[j] = M[j];
                nm[j] = D[j];
                break;
            }
        }
        for (unsigned j = 0; j < lanes; j++) {
            vset(a, v->d + j * eb, w, nd[j]);
            vset(a, v->m + j * eb, w, nm[j]);
        }
        return true;
    }
    default: return false;
    }
}

} // namespace

// Emits the permutations, or else one arithmetic result per lane in i128 that is cut to the result
// width at the end. The wide intermediate means sums, differences and products of lanes up to 32
// bits, and sums of 64-bit ones, cannot overflow before they are clamped, halved or narrowed.
void vector_integer(ArmIR *a, const KivArmVector *v)
{
    if (permutation(a, v))
        return;
    LLVMBuilderRef b = a->b;
    const KivArmVectorOp op = v->op;
    const unsigned w = v->width;
    const unsigned o = long_result(op) ? 2 * w : w;
    const bool uns = (v->flags & AV_UNSIGNED) != 0, scalar = (v->flags & AV_SCALAR) != 0;
    const unsigned lanes = 8 * v->bytes / o;
    if (w == 0 || lanes == 0)
        return;
    // The widening add and subtract with a W suffix take an already wide first operand and a
    // narrow second one; narrowing operations take two wide ones.
    const unsigned xw = narrowing(op) || op == AV_ADDW || op == AV_SUBW ? 2 * w : w;
    const unsigned yw = narrowing(op) ? 2 * w : w;
    const bool one = one_source(v);
    const uint64_t imm = v->imm;
    std::vector<LLVMValueRef> out(lanes);
    for (unsigned i = 0; i < lanes; i++) {
        LLVMValueRef xr, yr;
        if (op == AV_PADD || op == AV_PMIN || op == AV_PMAX) {
            // The lower half of the result comes from adjacent pairs of n and the upper half from
            // pairs of m. With four lanes, result 1 combines elements 2 and 3 of n, and result 2
            // combines elements 0 and 1 of m.
            const unsigned half = lanes / 2, h = i % half, src = i < half ? v->n : v->m;
            xr = vget(a, src + 2 * h * w / 8, w);
            yr = vget(a, src + (2 * h + 1) * w / 8, w);
        } else if (op == AV_PADDL || op == AV_PADAL) {
            xr = vget(a, v->m + 2 * i * w / 8, w);
            yr = vget(a, v->m + (2 * i + 1) * w / 8, w);
        } else {
            xr = vget(a, (one ? v->m : v->n) + i * xw / 8, xw);
            // With the scalar flag, m already points at the chosen element, so every lane reads
            // the same offset.
            yr = vget(a, v->m + (scalar ? 0 : i * yw / 8), yw);
        }
        // Comparisons against zero reuse the two-operand code. Reversing puts the zero first, so
        // AV_CGT then tests 0 > x, which is a less-than-zero compare.
        if (v->flags & AV_ZERO) {
            if (v->flags & AV_REVERSE) {
                yr = xr;
                xr = cw(a, xw, 0);
            } else {
                yr = cw(a, yw, 0);
            }
        }
        // The old destination lane at result width, used by the accumulating, bit-select and
        // insert operations. It is extended the same way as x and y, so that a saturating
        // accumulate sees its true value.
        LLVMValueRef acc = resize(a, vget(a, v->d + i * o / 8, o), 128, !uns);
        LLVMValueRef x = ext128(a, xr, uns), y = ext128(a, yr, uns);
        // The zero-extended copies serve the bitwise, insert and high-half operations, where
        // copies of a sign bit above the lane would be shifted or carried into view.
        LLVMValueRef xz = resize(a, xr, 128, false), yz = resize(a, yr, 128, false);
        LLVMValueRef r = nullptr;
        // Comparing the extended values first keeps the difference non-negative: signed bytes 127
        // and -128 give 255, stored as 0xFF.
        auto absdiff = [&]() {
            return LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntSGT, x, y, ""),
                                   LLVMBuildSub(b, x, y, ""), LLVMBuildSub(b, y, x, ""), "");
        };
        // Rounding adds half of the divisor first: 7 shifted by 2 gives 1, and with rounding (7 +
        // 2) >> 2 = 2. An arithmetic shift also suits unsigned lanes, because their extended value
        // is never negative, and a shift by the full lane width leaves only the sign or 0.
        auto shr = [&](LLVMValueRef base) {
            LLVMValueRef t = base;
            if (op == AV_RSHR || op == AV_RSRA)
                t = LLVMBuildAdd(b, t, LLVMBuildShl(b, c128(a, 1), c128(a, imm - 1), ""), "");
            return LLVMBuildAShr(b, t, c128(a, imm), "");
        };
        auto narrow_shift = [&](LLVMValueRef base) {
            LLVMValueRef t = base;
            if (v->flags & AV_ROUND)
                t = LLVMBuildAdd(b, t, LLVMBuildShl(b, c128(a, 1), c128(a, imm - 1), ""), "");
            return LLVMBuildAShr(b, t, c128(a, imm), "");
        };
        // Doubling happens in 128 bits, so the one product that does not fit is seen by vsat: for
        // 32-bit lanes, -2^31 squared and doubled is 2^63, one above the signed maximum.
        auto doubled = [&]() { return LLVMBuildShl(b, LLVMBuildMul(b, x, y, ""), c128(a, 1), ""); };
        switch (op) {
        case AV_ADD:
        case AV_PADD:
        case AV_ADDL:
        case AV_ADDW:
        case AV_PADDL: r = LLVMBuildAdd(b, x, y, ""); break;
        case AV_PADAL: r = LLVMBuildAdd(b, acc, LLVMBuildAdd(b, x, y, ""), ""); break;
        case AV_SUB:
        case AV_SUBL:
        case AV_SUBW: r = LLVMBuildSub(b, x, y, ""); break;
        case AV_HADD: r = LLVMBuildAShr(b, LLVMBuildAdd(b, x, y, ""), c128(a, 1), ""); break;
        case AV_HSUB: r = LLVMBuildAShr(b, LLVMBuildSub(b, x, y, ""), c128(a, 1), ""); break;
        // The carry is kept by the wide sum: for bytes 255 and 254 this gives (509 + 1) >> 1 =
        // 255, whereas the plain halving add gives 254.
        case AV_RHADD:
            r = LLVMBuildAShr(b, LLVMBuildAdd(b, LLVMBuildAdd(b, x, y, ""), c128(a, 1), ""),
                              c128(a, 1), "");
            break;
        case AV_QADD: r = vsat(a, LLVMBuildAdd(b, x, y, ""), w, uns); break;
        case AV_QSUB: r = vsat(a, LLVMBuildSub(b, x, y, ""), w, uns); break;
        case AV_AND: r = LLVMBuildAnd(b, xz, yz, ""); break;
        case AV_BIC: r = LLVMBuildAnd(b, xz, LLVMBuildNot(b, yz, ""), ""); break;
        case AV_ORR: r = LLVMBuildOr(b, xz, yz, ""); break;
        case AV_ORN: r = LLVMBuildOr(b, xz, LLVMBuildNot(b, yz, ""), ""); break;
        case AV_EOR: r = LLVMBuildXor(b, xz, yz, ""); break;
        // The three bit selects differ in which operand is the mask. Here it is the old
        // destination, taking x where a bit is set and y elsewhere.
        case AV_BSL:
            r = LLVMBuildOr(b, LLVMBuildAnd(b, acc, xz, ""),
                            LLVMBuildAnd(b, LLVMBuildNot(b, acc, ""), yz, ""), "");
            break;
        // Here y is the mask: x is inserted where a bit of y is set. AV_BIF does the same where
        // the bit is clear.
        case AV_BIT:
            r = LLVMBuildOr(b, LLVMBuildAnd(b, yz, xz, ""),
                            LLVMBuildAnd(b, LLVMBuildNot(b, yz, ""), acc, ""), "");
            break;
        case AV_BIF:
            r = LLVMBuildOr(b, LLVMBuildAnd(b, LLVMBuildNot(b, yz, ""), xz, ""),
                            LLVMBuildAnd(b, yz, acc, ""), "");
            break;
        case AV_CGT: r = all_ones_if(a, LLVMBuildICmp(b, LLVMIntSGT, x, y, "")); break;
        case AV_CGE: r = all_ones_if(a, LLVMBuildICmp(b, LLVMIntSGE, x, y, "")); break;
        case AV_CEQ: r = all_ones_if(a, LLVMBuildICmp(b, LLVMIntEQ, x, y, "")); break;
        case AV_TST:
            r = all_ones_if(
                a, LLVMBuildICmp(b, LLVMIntNE, LLVMBuildAnd(b, xz, yz, ""), c128(a, 0), ""));
            break;
        case AV_MIN:
        case AV_PMIN:
            r = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntSLT, x, y, ""), x, y, "");
            break;
        case AV_MAX:
        case AV_PMAX:
            r = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntSGT, x, y, ""), x, y, "");
            break;
        case AV_ABD:
        case AV_ABDL: r = absdiff(); break;
        case AV_ABA:
        case AV_ABAL: r = LLVMBuildAdd(b, acc, absdiff(), ""); break;
        case AV_MUL:
        case AV_MULL: r = LLVMBuildMul(b, x, y, ""); break;
        case AV_MLA:
        case AV_MLAL: r = LLVMBuildAdd(b, acc, LLVMBuildMul(b, x, y, ""), ""); break;
        case AV_MLS:
        case AV_MLSL: r = LLVMBuildSub(b, acc, LLVMBuildMul(b, x, y, ""), ""); break;
        case AV_PMUL:
        case AV_PMULL: r = clmul(a, xr, yr, w); break;
        case AV_SHL:
        case AV_QSHL:
            if (scalar) {
                r = LLVMBuildShl(b, x, c128(a, imm), "");
                if (op == AV_QSHL)
                    r = vsat(a, r, w, uns);
            } else {
                r = vshift(a, x, yr, w, uns, false, op == AV_QSHL);
            }
            break;
        case AV_RSHL:
        case AV_QRSHL: r = vshift(a, x, yr, w, uns, true, op == AV_QRSHL); break;
        // The source is taken as signed whatever the flags say, but the range is unsigned, so a
        // negative lane clamps to 0 and sets QC.
        case AV_QSHLU:
            r = vsat(a, LLVMBuildShl(b, ext128(a, xr, false), c128(a, imm), ""), w, true);
            break;
        case AV_SHR:
        case AV_RSHR: r = shr(x); break;
        case AV_SRA:
        case AV_RSRA: r = LLVMBuildAdd(b, acc, shr(x), ""); break;
        // Inserts above the low imm bits, which keep their old value. With width 8 and imm 3, the
        // lowest three bits of the destination survive.
        case AV_SLI: {
            LLVMValueRef keep =
                LLVMBuildNot(b, LLVMBuildShl(b, ones128(a, w), c128(a, imm), ""), "");
            r = LLVMBuildOr(b, LLVMBuildShl(b, xz, c128(a, imm), ""),
                            LLVMBuildAnd(b, acc, keep, ""), "");
            break;
        }
        // The mirror image: the top imm bits survive, 0xE0 for width 8 and imm 3. A shift by the
        // full width makes the inserted part empty and leaves the lane unchanged.
        case AV_SRI: {
            LLVMValueRef keep =
                LLVMBuildNot(b, LLVMBuildLShr(b, ones128(a, w), c128(a, imm), ""), "");
            r = LLVMBuildOr(b, LLVMBuildLShr(b, xz, c128(a, imm), ""),
                            LLVMBuildAnd(b, acc, keep, ""), "");
            break;
        }
        // The most negative value has no positive counterpart. For a byte, -128 becomes 128 and is
        // stored as 0x80 by AV_ABS, while AV_QABS clamps it to 127 and sets QC; negation below
        // behaves the same way.
        case AV_ABS:
        case AV_QABS: {
            LLVMValueRef s = ext128(a, xr, false);
            r = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntSLT, s, c128(a, 0), ""),
                                LLVMBuildNeg(b, s, ""), s, "");
            if (op == AV_QABS)
                r = vsat(a, r, w, false);
            break;
        }
        case AV_NEG:
        case AV_QNEG:
            r = LLVMBuildNeg(b, ext128(a, xr, false), "");
            if (op == AV_QNEG)
                r = vsat(a, r, w, false);
            break;
        case AV_CLZ: {
            // The false second argument asks llvm.ctlz for a defined result on zero, so an
            // all-zero lane counts its full width.
            LLVMValueRef args[2] = {xr, LLVMConstInt(a->i1, 0, 0)};
            r = resize(a, intrinsic(a, "llvm.ctlz", ity(a, w), args, 2), 128, false);
            break;
        }
        case AV_CLS: {
            // XOR with the spread sign bit turns the leading copies of the sign into zeros, and
            // the sign bit itself is taken off the count. For 0xF0 this gives 0x0F, four leading
            // zeros and a result of 3.
            LLVMValueRef t = LLVMBuildXor(b, xr, LLVMBuildAShr(b, xr, cw(a, w, w - 1), ""), "");
            LLVMValueRef args[2] = {t, LLVMConstInt(a->i1, 0, 0)};
            r = LLVMBuildSub(b,
                             resize(a, intrinsic(a, "llvm.ctlz", ity(a, w), args, 2), 128, false),
                             c128(a, 1), "");
            break;
        }
        case AV_CNT: {
            LLVMValueRef args[1] = {xr};
            r = resize(a, intrinsic(a, "llvm.ctpop", ity(a, w), args, 1), 128, false);
            break;
        }
        case AV_NOT: r = LLVMBuildNot(b, xz, ""); break;
        case AV_QDMULL: r = vsat(a, doubled(), 2 * w, false); break;
        case AV_QDMLAL:
        case AV_QDMLSL: {
            // The doubled product is clamped before it is accumulated, and the sum is clamped
            // again. The order shows in the result: a product of 2^63 added to -1 gives 2^63-2,
            // not the 2^63-1 that a single clamp at the end would give.
            LLVMValueRef p = vsat(a, doubled(), 2 * w, false);
            r = vsat(a, op == AV_QDMLAL ? LLVMBuildAdd(b, acc, p, "") : LLVMBuildSub(b, acc, p, ""),
                     2 * w, false);
            break;
        }
        case AV_QDMULH: r = vsat(a, LLVMBuildAShr(b, doubled(), c128(a, w), ""), w, false); break;
        case AV_QRDMULH:
            r = vsat(a,
                     LLVMBuildAShr(b,
                                   LLVMBuildAdd(b, doubled(),
                                                LLVMConstInt(ity(a, 128), 1ull << (w - 1), 0), ""),
                                   c128(a, w), ""),
                     w, false);
            break;
        case AV_ADDHN:
        case AV_SUBHN: {
            LLVMValueRef t =
                op == AV_ADDHN ? LLVMBuildAdd(b, xz, yz, "") : LLVMBuildSub(b, xz, yz, "");
            if (v->flags & AV_ROUND)
                t = LLVMBuildAdd(b, t, LLVMConstInt(ity(a, 128), 1ull << (w - 1), 0), "");
            // Masking to the source width drops the carry or borrow, so the sum wraps as it would
            // in a lane of that size before its high half is taken. For width 8, 0x12F0 + 0x0010 =
            // 0x1300 yields 0x13.
            t = LLVMBuildAnd(b, t, ones128(a, 2 * w), "");
            r = LLVMBuildLShr(b, t, c128(a, w), "");
            break;
        }
        case AV_MOVN: r = xz; break;
        case AV_QMOVN: r = vsat(a, x, w, uns); break;
        case AV_QMOVUN: r = vsat(a, ext128(a, xr, false), w, true); break;
        case AV_SHRN: r = narrow_shift(x); break;
        case AV_QSHRN: r = vsat(a, narrow_shift(x), w, uns); break;
        case AV_QSHRUN: r = vsat(a, narrow_shift(ext128(a, xr, false)), w, true); break;
        case AV_SHLL: r = LLVMBuildShl(b, x, c128(a, imm), ""); break;
        // An operation with no case raises the undefined exit before the store loop, so no
        // destination lane is written.
        default: undefined(a); return;
        }
        out[i] = resize(a, r, o, false);
    }
    for (unsigned i = 0; i < lanes; i++) {
        // Reached by AV_PMULL on 64-bit lanes. vset works inside one 64-bit word, so the product
        // is stored as two halves, low half first.
        if (o == 128) {
            put(a, ARM_OFF_D + v->d + 16 * i, resize(a, out[i], 64, false));
            put(a, ARM_OFF_D + v->d + 16 * i + 8,
                resize(a, LLVMBuildLShr(b, out[i], cw(a, 128, 64), ""), 64, false));
        } else {
            vset(a, v->d + i * o / 8, o, out[i]);
        }
    }
}

namespace {

LLVMValueRef fp_call(ArmIR *a, LLVMValueRef x, LLVMValueRef y, LLVMValueRef add, uint32_t op,
                     uint32_t width, uint32_t param)
{
    LLVMTypeRef params[7] = {a->ptr, a->i64, a->i64, a->i64, a->i32, a->i32, a->i32};
    LLVMTypeRef type = LLVMFunctionType(a->i64, params, 7, 0);
    // The declaration is added to the module on first use and found by name afterwards.
    LLVMValueRef fn = LLVMGetNamedFunction(a->mod, "kiv_arm_fp");
    if (!fn) {
        fn = LLVMAddFunction(a->mod, "kiv_arm_fp", type);
        LLVMSetFunctionCallConv(fn, LLVMWin64CallConv);
    }
    LLVMValueRef args[7] = {a->cpu, x, y, add, c32(a, op), c32(a, width), c32(a, param)};
    LLVMValueRef call = LLVMBuildCall2(a->b, type, fn, args, 7, "");
    // The convention is set on the call as well as on the function, because LLVM treats a call
    // whose convention differs from its callee's as undefined behaviour.
    LLVMSetInstructionCallConv(call, LLVMWin64CallConv);
    return call;
}

bool one_source_fp(KivArmVectorOp op)
{
    switch (op) {
    case AV_MOV:
    case AV_FABS:
    case AV_FNEG:
    case AV_FSQRT:
    case AV_FCVT:
    case AV_FTOI:
    case AV_ITOF:
    case AV_FROUND:
    case AV_FRECPE:
    case AV_FRSQRTE:
    case AV_URECPE:
    case AV_URSQRTE: return true;
    default: return false;
    }
}

void floating(ArmIR *a, const KivArmVector *v)
{
    LLVMBuilderRef b = a->b;
    const KivArmVectorOp op = v->op;
    const bool simd = (v->flags & AV_SIMD) != 0;
    const unsigned w = v->width;
    // dw is the width of a result lane, which differs from w only for conversions. A scalar
    // conversion to integer uses the size of the destination register, since aux can be narrower
    // than that; the final loop fills the gap.
    unsigned dw = w;
    if (op == AV_FCVT)
        dw = v->aux;
    else if (op == AV_FTOI)
        dw = simd ? v->aux : 8 * v->bytes;
    const unsigned lanes = simd ? v->bytes * 8 / dw : 1;
    const unsigned xw = op == AV_ITOF ? v->aux : w;
    // Everything the helper needs beyond the operands is packed into param: the rounding code in
    // bits 24 to 27, conversion widths and the upper part of imm below it, the unsigned mark in
    // bit 28 and the SIMD mark in bit 30. The layout must match what kiv_arm_fp unpacks.
    uint32_t param = (uint32_t)(v->imm & 0xF) << 24;
    // From fixed point the architecture rounds to nearest whatever FPSCR says (the decoder
    // marks the form with the FPSCR code); from an integer it rounds by FPSCR.
    if (op == AV_ITOF)
        param = ((v->imm & 0xF) == AV_RFPSCR ? AV_RN : AV_RFPSCR) << 24;
    if (op == AV_FCVT)
        param |= v->aux & 0xFF;
    if (op == AV_FROUND)
        param |= v->aux & 1;
    if (op == AV_FTOI || op == AV_ITOF)
        param |= (v->aux & 0xFF) << 8 | (uint32_t)(v->imm >> 8 & 0xFF) << 16;
    if (v->flags & AV_UNSIGNED)
        param |= 1u << 28;
    if (simd)
        param |= 1u << 30;
    const bool one = one_source_fp(op);
    // Another range test on the enum: AV_FNMUL lies between the accumulating operations but does
    // not read the destination.
    const bool accumulates = op >= AV_FMLA && op <= AV_FNMS && op != AV_FNMUL;
    std::vector<LLVMValueRef> out(lanes);
    for (unsigned i = 0; i < lanes; i++) {
        LLVMValueRef x, y;
        if (v->flags & AV_PAIR) {
            const unsigned half = lanes / 2, src = i < half ? v->n : v->m, j = i % half;
            x = vget(a, src + 2 * j * w / 8, w);
            y = vget(a, src + (2 * j + 1) * w / 8, w);
        } else {
            x = vget(a, (one ? v->m : v->n) + i * xw / 8, xw);
            // Single-source operations get a zero second operand, and so do compares with aux 1,
            // which compare against zero.
            if (one || ((op == AV_FCMP || op == AV_FCMPE) && v->aux == 1))
                y = cw(a, w, 0);
            else
                y = vget(a, v->m + ((v->flags & AV_SCALAR) ? 0 : i * w / 8), w);
        }
        if (v->flags & AV_ZERO) {
            if (v->flags & AV_REVERSE) {
                y = x;
                x = cw(a, w, 0);
            } else {
                y = cw(a, w, 0);
            }
        }
        LLVMValueRef add = accumulates ? vget(a, v->d + i * dw / 8, dw) : cw(a, 64, 0);
        LLVMValueRef r;
        const uint64_t sign = 1ull << (w - 1);
        switch (op) {
        case AV_MOV: r = x; break;
        // Absolute value and negation touch only the sign bit, so they need no helper call, raise
        // no floating-point flags and leave the rest of a NaN as it was.
        case AV_FABS: r = LLVMBuildAnd(b, x, cw(a, w, sign - 1), ""); break;
        case AV_FNEG: r = LLVMBuildXor(b, x, cw(a, w, sign), ""); break;
        case AV_FSELECT: {
            static const unsigned k_cond[4] = {0, 6, 10, 12}; // EQ, VS, GE, GT
            r = LLVMBuildSelect(b, condition(a, k_cond[v->aux & 3]), x, y, "");
            break;
        }
        default:
            r = fp_call(a, resize(a, x, 64, false), resize(a, y, 64, false),
                        resize(a, add, 64, false), op, w, param);
            break;
        }
        out[i] = r;
    }
    if (op == AV_FCMP || op == AV_FCMPE) {
        // The compare returns its flags in the low four bits, and they replace FPSCR bits 28 to
        // 31. FPSCR is fetched after the call, and its other 28 bits are kept. No vector register
        // is written, hence the early return.
        LLVMValueRef nzcv = LLVMBuildAnd(b, resize(a, out[0], 32, false), c32(a, 15), "");
        LLVMValueRef fpscr = LLVMBuildAnd(b, get(a, ARM_OFF_FPSCR, a->i32), c32(a, 0x0FFFFFFF), "");
        put(a, ARM_OFF_FPSCR, LLVMBuildOr(b, fpscr, LLVMBuildShl(b, nzcv, c32(a, 28), ""), ""));
        return;
    }
    for (unsigned i = 0; i < lanes; i++) {
        LLVMValueRef r = out[i];
        // The result is cut to the converted width and then extended to the register: a signed
        // 16-bit -1 going into a 32-bit register is stored as 0xFFFFFFFF.
        if (op == AV_FTOI)
            r = resize(a, resize(a, r, v->aux, false), dw, !(v->flags & AV_UNSIGNED));
        vset(a, v->d + i * dw / 8, dw, r);
    }
}

// VLDR, VSTR, VLDM, VSTM (VPUSH, VPOP): consecutive words of the register file.
void transfer(ArmIR *a, const KivArmVector *v)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef base = reg(a, v->n);
    LLVMValueRef offset = (v->flags & AV_UP) ? LLVMBuildAdd(b, base, c32(a, (uint32_t)v->imm), "")
                                             : LLVMBuildSub(b, base, c32(a, (uint32_t)v->imm), "");
    // Pre-indexed forms start at the adjusted address and the others at the base, while writeback
    // stores the adjusted address in both cases. A descending push thus uses base - imm for the
    // access and for the new base.
    LLVMValueRef first = (v->flags & AV_PRE) ? offset : base;
    bounds(a, first, v->bytes, 4);
    const unsigned words = v->bytes / 4;
    if (v->flags & AV_LOAD) {
        std::vector<LLVMValueRef> vals(words);
        for (unsigned k = 0; k < words; k++)
            vals[k] = readmem(a, LLVMBuildAdd(b, first, c32(a, 4 * k), ""), 4, false);
        for (unsigned k = 0; k < words; k++)
            vset(a, v->d + 4 * k, 32, vals[k]);
    } else {
        for (unsigned k = 0; k < words; k++)
            writemem(a, LLVMBuildAdd(b, first, c32(a, 4 * k), ""), 4, vget(a, v->d + 4 * k, 32));
    }
    if (v->flags & AV_WB)
        setreg(a, v->n, offset);
}

// VLDn and VSTn: elements, single lanes and replicated loads of structures of count members.
void structure(ArmIR *a, const KivArmVector *v)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef base = reg(a, v->n);
    const unsigned eb = v->width / 8;
    // The check covers the whole structure up front, so the element accesses below can be emitted
    // one after another, with no partial transfer if the range is refused.
    bounds(a, base, v->bytes, v->alignment);
    const bool single = (v->flags & (AV_REPLICATE | AV_LANE)) != 0;
    const unsigned per_reg = single ? 1 : 8 / eb;
    struct Item {
        unsigned reg_off;
        unsigned reg;
        LLVMValueRef value;
    };
    std::vector<Item> items;
    unsigned cursor = 0;
    for (unsigned g = 0; g < v->groups; g++)
        for (unsigned e = 0; e < per_reg; e++)
            for (unsigned k = 0; k < v->count; k++) {
                const unsigned lane = (v->flags & AV_LANE) ? v->lane : e;
                // Groups step through neighbouring registers. With count 2, stride 2 and two
                // groups starting at D0, the first group fills D0 and D2 and the second D1 and D3.
                const unsigned r = v->d + 8 * (k * v->stride + g);
                unsigned at;
                if (v->flags & AV_REPLICATE) {
                    // A replicated load reads the same count elements for each group, so the
                    // address depends on k alone and the cursor stays put.
                    at = k * eb;
                } else {
                    at = cursor;
                    cursor += eb;
                }
                LLVMValueRef addr = LLVMBuildAdd(b, base, c32(a, at), "");
                Item it{r + lane * eb, r, nullptr};
                if (v->flags & AV_LOAD)
                    it.value = readmem(a, addr, eb, false);
                else
                    writemem(a, addr, eb, vget(a, it.reg_off, v->width));
                items.push_back(it);
            }
    if (v->flags & AV_LOAD)
        for (const Item &it : items) {
            if (v->flags & AV_REPLICATE)
                for (unsigned l = 0; l < 8 / eb; l++)
                    vset(a, it.reg + l * eb, v->width, it.value);
            else
                vset(a, it.reg_off, v->width, it.value);
        }
    if (v->flags & AV_WB) {
        // An m of 13 does not mean the stack pointer here: it selects an increment by the number
        // of bytes transferred. Any other m adds that register to the base.
        LLVMValueRef inc = v->m == 13 ? c32(a, v->bytes) : reg(a, v->m);
        setreg(a, v->n, LLVMBuildAdd(b, base, inc, ""));
    }
}

} // namespace

// The entry point for a single word. Forms that differ from plain lane work are finished in the
// switch and return; what breaks out of it goes on to the floating-point or integer path.
void vector_instruction(ArmIR *a)
{
    KivArmVector rec;
    if (!kiv_arm_vector_decode(a->word, &rec)) {
        undefined(a);
        return;
    }
    const KivArmVector *v = &rec;
    LLVMBuilderRef b = a->b;
    switch (v->op) {
    case AV_IMM: {
        const unsigned w = v->width, lanes = 8 * v->bytes / w;
        // The mask keeps only the bits of one lane, and the 64-bit case skips it because a shift
        // by 64 is undefined in C++. An aux of 1 ORs the constant into the old lane, 2 clears its
        // bits there, and other values simply store it.
        LLVMValueRef k = cw(a, w, w >= 64 ? v->imm : v->imm & ((1ull << w) - 1));
        for (unsigned i = 0; i < lanes; i++) {
            LLVMValueRef r = k;
            if (v->aux == 1)
                r = LLVMBuildOr(b, vget(a, v->d + i * w / 8, w), k, "");
            else if (v->aux == 2)
                r = LLVMBuildAnd(b, vget(a, v->d + i * w / 8, w), LLVMBuildNot(b, k, ""), "");
            vset(a, v->d + i * w / 8, w, r);
        }
        return;
    }
    case AV_CORE:
        if (v->flags & AV_LOAD)
            setreg(a, v->n, vcast(a, vget(a, v->d, v->width), 32, !(v->flags & AV_UNSIGNED)));
        else
            vset(a, v->d, v->width, reg(a, v->n));
        return;
    case AV_CORE_PAIR:
        if (v->flags & AV_LOAD) {
            LLVMValueRef lo = vget(a, v->d, 32), hi = vget(a, v->d + 4, 32);
            setreg(a, v->n, lo);
            setreg(a, v->m, hi);
        } else {
            LLVMValueRef lo = reg(a, v->n), hi = reg(a, v->m);
            vset(a, v->d, 32, lo);
            vset(a, v->d + 4, 32, hi);
        }
        return;
    case AV_STATUS: {
        LLVMValueRef fpscr = get(a, ARM_OFF_FPSCR, a->i32);
        if (!(v->flags & AV_LOAD)) {
            // Bits outside the writable mask are stored as zero, whatever the core register held.
            put(a, ARM_OFF_FPSCR, LLVMBuildAnd(b, reg(a, v->n), c32(a, FPSCR_WRITABLE), ""));
        } else if (v->n == 15) {
            LLVMValueRef cpsr =
                LLVMBuildAnd(b, get(a, ARM_OFF_CPSR, a->i32), c32(a, 0x0FFFFFFF), "");
            put(a, ARM_OFF_CPSR,
                LLVMBuildOr(b, cpsr, LLVMBuildAnd(b, fpscr, c32(a, 0xF0000000), ""), ""));
        } else {
            setreg(a, v->n, fpscr);
        }
        return;
    }
    case AV_MEM: transfer(a, v); return;
    case AV_STRUCT: structure(a, v); return;
    case AV_DUP:
        // Without the SIMD flag the value comes from a core register and vset cuts it to the lane
        // width. The form that repeats a vector element leaves the switch and ends up in
        // permutation.
        if (!(v->flags & AV_SIMD)) {
            LLVMValueRef x = reg(a, v->n);
            for (unsigned i = 0; i < 8 * v->bytes / v->width; i++)
                vset(a, v->d + i * v->width / 8, v->width, x);
            return;
        }
        break;
    case AV_CRYPTO: {
        // The helper gets the register fields of the record as constants instead of lane values,
        // and no result is taken from it here.
        LLVMValueRef args[4] = {c32(a, v->d), c32(a, v->n), c32(a, v->m), c32(a, v->aux)};
        rt_call(a, "kiv_arm_crypto", args, 4);
        return;
    }
    default: break;
    }
    // This test depends on the enum order from AV_FADD to AV_FSELECT. The two unsigned estimates
    // lie outside that range but are computed by the same helper, so they are named one by one.
    if (v->op == AV_MOV || (v->op >= AV_FADD && v->op <= AV_FSELECT) || v->op == AV_URECPE ||
        v->op == AV_URSQRTE) {
        floating(a, v);
        return;
    }
    vector_integer(a, v);
}
