// The A32 media and miscellaneous classes on core registers: parallel add/subtract,
// saturation, packing, SEL, saturating arithmetic, the halfword and dual multiplies, sum of
// absolute differences, CRC32, SETEND, MOVW/MOVT, divide, CLZ, byte and bit reversal,
// extends, bit fields and the status-register moves. None of them can fault: division by
// zero gives 0 and saturation only sets the sticky CPSR.Q.
#include "common/cpu/arm/arm_ir.h"

namespace {

inline uint32_t bits(uint32_t w, int hi, int lo)
{
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
inline uint32_t bit(uint32_t w, int b)
{
    return (w >> b) & 1;
}

LLVMValueRef sext64(ArmIR *a, LLVMValueRef v)
{
    return LLVMBuildSExt(a->b, v, a->i64, "");
}
LLVMValueRef zext64(ArmIR *a, LLVMValueRef v)
{
    return LLVMBuildZExt(a->b, v, a->i64, "");
}
LLVMValueRef lo32(ArmIR *a, LLVMValueRef v)
{
    return LLVMBuildTrunc(a->b, v, a->i32, "");
}
LLVMValueRef hi32(ArmIR *a, LLVMValueRef v)
{
    return LLVMBuildTrunc(a->b, LLVMBuildLShr(a->b, v, c64(a, 32), ""), a->i32, "");
}

// ORs the i1 flag into CPSR.Q.
void sticky_q(ArmIR *a, LLVMValueRef flag)
{
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    LLVMValueRef q = LLVMBuildShl(a->b, LLVMBuildZExt(a->b, flag, a->i32, ""), c32(a, ARM_Q), "");
    put(a, ARM_OFF_CPSR, LLVMBuildOr(a->b, cpsr, q, ""));
}

// Signed clamp of v (any width) to [lo, hi]; *saturated is true when v was outside.
LLVMValueRef clamp(ArmIR *a, LLVMValueRef v, int64_t lo, int64_t hi, LLVMValueRef *saturated)
{
    LLVMBuilderRef b = a->b;
    LLVMTypeRef t = LLVMTypeOf(v);
    LLVMValueRef l = LLVMConstInt(t, (uint64_t)lo, 1), h = LLVMConstInt(t, (uint64_t)hi, 1);
    LLVMValueRef below = LLVMBuildICmp(b, LLVMIntSLT, v, l, ""),
                 above = LLVMBuildICmp(b, LLVMIntSGT, v, h, "");
    if (saturated)
        *saturated = LLVMBuildOr(b, below, above, "");
    return LLVMBuildSelect(b, below, l, LLVMBuildSelect(b, above, h, v, ""), "");
}

// A 64-bit value as 32 bits; *overflow is true when it does not fit as a signed value.
LLVMValueRef narrow(ArmIR *a, LLVMValueRef v, LLVMValueRef *overflow)
{
    LLVMValueRef r = lo32(a, v);
    *overflow = LLVMBuildICmp(a->b, LLVMIntNE, sext64(a, r), v, "");
    return r;
}

// The field of `width` bits at bit lo of x, as a 32-bit value.
LLVMValueRef lane(ArmIR *a, LLVMValueRef x, unsigned lo, unsigned width, bool is_signed)
{
    if (is_signed)
        return LLVMBuildAShr(a->b, shl(a, x, 32 - lo - width), c32(a, 32 - width), "");
    return LLVMBuildAnd(a->b, lsr(a, x, lo), c32(a, width == 32 ? ~0u : (1u << width) - 1), "");
}

LLVMValueRef rdhi_rdlo(ArmIR *a, unsigned hi, unsigned lo)
{
    return LLVMBuildOr(a->b, zext64(a, reg(a, lo)),
                       LLVMBuildShl(a->b, zext64(a, reg(a, hi)), c64(a, 32), ""), "");
}

void set_rdhi_rdlo(ArmIR *a, unsigned hi, unsigned lo, LLVMValueRef v)
{
    setreg(a, lo, lo32(a, v));
    setreg(a, hi, hi32(a, v));
}

// A signed 32-bit saturation of a 64-bit value, with Q.
LLVMValueRef sat32(ArmIR *a, LLVMValueRef v, LLVMValueRef *q)
{
    return lo32(a, clamp(a, v, INT32_MIN, INT32_MAX, q));
}

LLVMValueRef half(ArmIR *a, LLVMValueRef x, bool top)
{
    return lane(a, x, top ? 16 : 0, 16, true);
}

void saturate(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, rd = bits(w, 15, 12), uns = bit(w, 22);
    LLVMValueRef x = reg(a, w & 15);
    if ((w & 0x0FB00FF0) == 0x06A00F30) { // SSAT16, USAT16
        const uint32_t s = bits(w, 19, 16);
        const int64_t lo = uns ? 0 : -(1ll << s), hi = (1ll << s) - 1;
        LLVMValueRef q0, q1;
        LLVMValueRef r0 = clamp(a, lane(a, x, 0, 16, true), lo, hi, &q0);
        LLVMValueRef r1 = clamp(a, lane(a, x, 16, 16, true), lo, hi, &q1);
        setreg(a, rd, LLVMBuildOr(b, LLVMBuildAnd(b, r0, c32(a, 0xFFFF), ""), shl(a, r1, 16), ""));
        sticky_q(a, LLVMBuildOr(b, q0, q1, ""));
        return;
    }
    const uint32_t s = bits(w, 20, 16);
    LLVMValueRef v = shift(a, x, bit(w, 6) ? 2 : 0, nullptr, true, bits(w, 11, 7)).value;
    const int64_t lo = uns ? 0 : -(1ll << s), hi = (1ll << s) - 1;
    LLVMValueRef q;
    setreg(a, rd, lo32(a, clamp(a, sext64(a, v), lo, hi, &q)));
    sticky_q(a, q);
}

void pack(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, imm = bits(w, 11, 7);
    LLVMValueRef n = reg(a, bits(w, 19, 16)), m = reg(a, w & 15), v;
    if (!bit(w, 6))
        v = LLVMBuildOr(b, LLVMBuildAnd(b, n, c32(a, 0xFFFF), ""),
                        LLVMBuildAnd(b, shl(a, m, imm), c32(a, 0xFFFF0000), ""), "");
    else
        v = LLVMBuildOr(
            b, LLVMBuildAnd(b, n, c32(a, 0xFFFF0000), ""),
            LLVMBuildAnd(b, shift(a, m, 2, nullptr, true, imm).value, c32(a, 0xFFFF), ""), "");
    setreg(a, bits(w, 15, 12), v);
}

// The byte mask of the GE bits: byte i all ones when GE[i] is set.
LLVMValueRef ge_mask(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    LLVMValueRef ge = LLVMBuildAnd(
        b, LLVMBuildLShr(b, get(a, ARM_OFF_CPSR, a->i32), c32(a, 16), ""), c32(a, 15), "");
    LLVMValueRef mask = c32(a, 0);
    for (unsigned i = 0; i < 4; i++) {
        LLVMValueRef on = LLVMBuildAnd(b, LLVMBuildLShr(b, ge, c32(a, i), ""), c32(a, 1), "");
        mask = LLVMBuildOr(b, mask, LLVMBuildMul(b, on, c32(a, 0xFFu << (8 * i)), ""), "");
    }
    return mask;
}

void select_bytes(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word;
    LLVMValueRef mask = ge_mask(a);
    LLVMValueRef v =
        LLVMBuildOr(b, LLVMBuildAnd(b, reg(a, bits(w, 19, 16)), mask, ""),
                    LLVMBuildAnd(b, reg(a, w & 15), LLVMBuildNot(b, mask, ""), ""), "");
    setreg(a, bits(w, 15, 12), v);
}

void qarith(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word;
    LLVMValueRef m = sext64(a, reg(a, w & 15)), n = sext64(a, reg(a, bits(w, 19, 16)));
    LLVMValueRef q1 = LLVMConstInt(a->i1, 0, 0), q2;
    if (bit(w, 22))
        n = sext64(a, sat32(a, LLVMBuildShl(b, n, c64(a, 1), ""), &q1));
    LLVMValueRef r = bit(w, 21) ? LLVMBuildSub(b, m, n, "") : LLVMBuildAdd(b, m, n, "");
    setreg(a, bits(w, 15, 12), sat32(a, r, &q2));
    sticky_q(a, LLVMBuildOr(b, q1, q2, ""));
}

void half_multiply(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, op = bits(w, 22, 21), rd = bits(w, 19, 16), ra = bits(w, 15, 12);
    LLVMValueRef n = reg(a, w & 15), m = reg(a, bits(w, 11, 8));
    LLVMValueRef mh = half(a, m, bit(w, 6));
    if (op == 1) {
        LLVMValueRef p =
            LLVMBuildAShr(b, LLVMBuildMul(b, sext64(a, n), sext64(a, mh), ""), c64(a, 16), "");
        if (bit(w, 5)) { // SMULWy
            setreg(a, rd, lo32(a, p));
            return;
        }
        LLVMValueRef q;
        setreg(a, rd, narrow(a, LLVMBuildAdd(b, p, sext64(a, reg(a, ra)), ""), &q));
        sticky_q(a, q);
        return;
    }
    LLVMValueRef p = LLVMBuildMul(b, half(a, n, bit(w, 5)), mh, "");
    switch (op) {
    case 0: {
        LLVMValueRef q;
        setreg(a, rd, narrow(a, LLVMBuildAdd(b, sext64(a, p), sext64(a, reg(a, ra)), ""), &q));
        sticky_q(a, q);
        break;
    }
    case 2:
        set_rdhi_rdlo(a, rd, ra, LLVMBuildAdd(b, rdhi_rdlo(a, rd, ra), sext64(a, p), ""));
        break;
    default: setreg(a, rd, p); break;
    }
}

void dual_multiply(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, rd = bits(w, 19, 16), ra = bits(w, 15, 12), op1 = bits(w, 22, 20);
    LLVMValueRef n = reg(a, w & 15), m = reg(a, bits(w, 11, 8));
    if (op1 == 5) { // SMMUL, SMMLA, SMMLS
        LLVMValueRef acc =
            ra == 15 ? c64(a, 0) : LLVMBuildShl(b, zext64(a, reg(a, ra)), c64(a, 32), "");
        LLVMValueRef p = LLVMBuildMul(b, sext64(a, n), sext64(a, m), "");
        LLVMValueRef v =
            bits(w, 7, 6) == 3 ? LLVMBuildSub(b, acc, p, "") : LLVMBuildAdd(b, acc, p, "");
        if (bit(w, 5))
            v = LLVMBuildAdd(b, v, c64(a, 0x80000000u), "");
        setreg(a, rd, hi32(a, v));
        return;
    }
    if (bit(w, 5))
        m = ror(a, m, 16);
    LLVMValueRef p1 = sext64(a, LLVMBuildMul(b, half(a, n, false), half(a, m, false), ""));
    LLVMValueRef p2 = sext64(a, LLVMBuildMul(b, half(a, n, true), half(a, m, true), ""));
    LLVMValueRef s = bit(w, 6) ? LLVMBuildSub(b, p1, p2, "") : LLVMBuildAdd(b, p1, p2, "");
    if (op1 == 4) { // SMLALD, SMLSLD
        set_rdhi_rdlo(a, rd, ra, LLVMBuildAdd(b, rdhi_rdlo(a, rd, ra), s, ""));
        return;
    }
    if (ra != 15)
        s = LLVMBuildAdd(b, s, sext64(a, reg(a, ra)), "");
    LLVMValueRef q;
    setreg(a, rd, narrow(a, s, &q));
    sticky_q(a, q);
}

void abs_diff(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, ra = bits(w, 15, 12);
    LLVMValueRef n = reg(a, w & 15), m = reg(a, bits(w, 11, 8));
    LLVMValueRef sum = ra == 15 ? c32(a, 0) : reg(a, ra);
    for (unsigned i = 0; i < 4; i++) {
        LLVMValueRef d =
            LLVMBuildSub(b, lane(a, n, 8 * i, 8, false), lane(a, m, 8 * i, 8, false), "");
        LLVMValueRef neg = LLVMBuildICmp(b, LLVMIntSLT, d, c32(a, 0), "");
        sum = LLVMBuildAdd(b, sum, LLVMBuildSelect(b, neg, LLVMBuildNeg(b, d, ""), d, ""), "");
    }
    setreg(a, bits(w, 19, 16), sum);
}

void crc32(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, size = 8u << bits(w, 22, 21);
    const uint32_t poly = bit(w, 9) ? 0x82F63B78u : 0xEDB88320u;
    LLVMValueRef m = reg(a, w & 15);
    if (size < 32)
        m = LLVMBuildAnd(b, m, c32(a, (1u << size) - 1), "");
    LLVMValueRef v = LLVMBuildXor(b, reg(a, bits(w, 19, 16)), m, "");
    for (uint32_t i = 0; i < size; i++) {
        LLVMValueRef low = LLVMBuildNeg(b, LLVMBuildAnd(b, v, c32(a, 1), ""), "");
        v = LLVMBuildXor(b, lsr(a, v, 1), LLVMBuildAnd(b, low, c32(a, poly), ""), "");
    }
    setreg(a, bits(w, 15, 12), v);
}

} // namespace

void parallel(ArmIR *a)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, mode = bits(w, 21, 20), uns = bit(w, 22), op = bits(w, 7, 5);
    LLVMValueRef n = reg(a, bits(w, 19, 16)), m = reg(a, w & 15);
    const bool halves = op < 4;
    const unsigned width = halves ? 16 : 8, lanes = halves ? 2 : 4;
    LLVMValueRef result = c32(a, 0), ge = c32(a, 0);
    for (unsigned i = 0; i < lanes; i++) {
        // ASX and SAX pair each half of Rn with the other half of Rm.
        const unsigned mi = (op == 1 || op == 2) ? 1 - i : i;
        bool sub;
        switch (op) {
        case 1: sub = i == 0; break; // ASX
        case 2: sub = i == 1; break; // SAX
        case 3: sub = true; break;   // SUB16
        case 7: sub = true; break;   // SUB8
        default: sub = false; break; // ADD16, ADD8
        }
        LLVMValueRef x = lane(a, n, width * i, width, !uns),
                     y = lane(a, m, width * mi, width, !uns);
        LLVMValueRef r = sub ? LLVMBuildSub(b, x, y, "") : LLVMBuildAdd(b, x, y, "");
        if (mode == 1) {
            LLVMValueRef set;
            if (uns && !sub)
                set = LLVMBuildICmp(b, LLVMIntSGE, r, c32(a, 1u << width), "");
            else
                set = LLVMBuildICmp(b, LLVMIntSGE, r, c32(a, 0), "");
            const uint32_t ge_bits = halves ? 3u << (2 * i) : 1u << i;
            ge = LLVMBuildOr(b, ge, LLVMBuildSelect(b, set, c32(a, ge_bits), c32(a, 0), ""), "");
        } else if (mode == 2) {
            r = uns ? clamp(a, r, 0, (1ll << width) - 1, nullptr)
                    : clamp(a, r, -(1ll << (width - 1)), (1ll << (width - 1)) - 1, nullptr);
        } else {
            r = LLVMBuildAShr(b, r, c32(a, 1), "");
        }
        r = LLVMBuildAnd(b, r, c32(a, (1u << width) - 1), "");
        result = LLVMBuildOr(b, result, shl(a, r, width * i), "");
    }
    if (mode == 1) {
        LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
        put(a, ARM_OFF_CPSR,
            LLVMBuildOr(b, LLVMBuildAnd(b, cpsr, c32(a, ~ARM_CPSR_GE), ""),
                        LLVMBuildShl(b, ge, c32(a, 16), ""), ""));
    }
    setreg(a, bits(w, 15, 12), result);
}

void media(ArmIR *a, KivA32Kind kind)
{
    switch (kind) {
    case KIV_A32_SATURATE: saturate(a); break;
    case KIV_A32_PACK: pack(a); break;
    case KIV_A32_SELECT: select_bytes(a); break;
    case KIV_A32_QARITH: qarith(a); break;
    case KIV_A32_HALF_MUL: half_multiply(a); break;
    case KIV_A32_DUAL_MUL: dual_multiply(a); break;
    case KIV_A32_ABS_DIFF: abs_diff(a); break;
    case KIV_A32_CRC32: crc32(a); break;
    case KIV_A32_SETEND: {
        LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
        put(a, ARM_OFF_CPSR,
            LLVMBuildOr(a->b, LLVMBuildAnd(a->b, cpsr, c32(a, ~ARM_CPSR_E), ""),
                        c32(a, a->word & ARM_CPSR_E), ""));
        break;
    }
    default: break;
    }
}

void miscellaneous(ArmIR *a, KivA32Kind kind)
{
    LLVMBuilderRef b = a->b;
    const uint32_t w = a->word, rd = bits(w, 15, 12);
    switch (kind) {
    case KIV_A32_MOVW: setreg(a, rd, c32(a, bits(w, 19, 16) << 12 | (w & 0xFFF))); break;
    case KIV_A32_MOVT:
        setreg(a, rd,
               LLVMBuildOr(b, LLVMBuildAnd(b, reg(a, rd), c32(a, 0xFFFF), ""),
                           c32(a, (bits(w, 19, 16) << 12 | (w & 0xFFF)) << 16), ""));
        break;
    case KIV_A32_DIV: {
        LLVMValueRef n = reg(a, w & 15), m = reg(a, bits(w, 11, 8));
        LLVMValueRef zero = LLVMBuildICmp(b, LLVMIntEQ, m, c32(a, 0), "");
        LLVMValueRef q;
        if (bit(w, 21)) {
            q = LLVMBuildUDiv(b, n, LLVMBuildSelect(b, zero, c32(a, 1), m, ""), "");
        } else {
            // In 64 bits, so INT32_MIN / -1 is no overflow and gives 0x80000000.
            LLVMValueRef d = LLVMBuildSelect(b, zero, c64(a, 1), sext64(a, m), "");
            q = lo32(a, LLVMBuildSDiv(b, sext64(a, n), d, ""));
        }
        setreg(a, bits(w, 19, 16), LLVMBuildSelect(b, zero, c32(a, 0), q, ""));
        break;
    }
    case KIV_A32_CLZ: {
        LLVMValueRef args[2] = {reg(a, w & 15), LLVMConstInt(a->i1, 0, 0)};
        setreg(a, rd, intrinsic(a, "llvm.ctlz", a->i32, args, 2));
        break;
    }
    case KIV_A32_REV: {
        LLVMValueRef m = reg(a, w & 15), v;
        if (bit(w, 22) && !bit(w, 7)) {
            v = intrinsic(a, "llvm.bitreverse", a->i32, &m, 1);
        } else if (bit(w, 7)) {
            v = LLVMBuildOr(b, LLVMBuildAnd(b, lsr(a, m, 8), c32(a, 0x00FF00FF), ""),
                            shl(a, LLVMBuildAnd(b, m, c32(a, 0x00FF00FF), ""), 8), "");
            if (bit(w, 22))
                v = lane(a, v, 0, 16, true);
        } else {
            v = intrinsic(a, "llvm.bswap", a->i32, &m, 1);
        }
        setreg(a, rd, v);
        break;
    }
    case KIV_A32_EXTEND: {
        const uint32_t rn = bits(w, 19, 16), uns = bit(w, 22), form = bits(w, 21, 20);
        LLVMValueRef x = ror(a, reg(a, w & 15), 8 * bits(w, 11, 10)), v;
        if (form == 0) {
            LLVMValueRef lo = lane(a, x, 0, 8, !uns), hi = lane(a, x, 16, 8, !uns);
            if (rn != 15) {
                LLVMValueRef n = reg(a, rn);
                lo = LLVMBuildAdd(b, lo, n, "");
                hi = LLVMBuildAdd(b, hi, lsr(a, n, 16), "");
            }
            v = LLVMBuildOr(b, LLVMBuildAnd(b, lo, c32(a, 0xFFFF), ""), shl(a, hi, 16), "");
        } else {
            v = lane(a, x, 0, form == 2 ? 8 : 16, !uns);
            if (rn != 15)
                v = LLVMBuildAdd(b, v, reg(a, rn), "");
        }
        setreg(a, rd, v);
        break;
    }
    case KIV_A32_BITFIELD: {
        const uint32_t lsb = bits(w, 11, 7), hi = bits(w, 20, 16);
        if ((w & 0x0FE00070) == 0x07C00010) { // BFI, BFC
            const uint32_t width = hi - lsb + 1;
            const uint32_t mask = width >= 32 ? ~0u : (1u << width) - 1;
            const uint32_t rn = w & 15;
            LLVMValueRef src =
                rn == 15 ? c32(a, 0) : shl(a, LLVMBuildAnd(b, reg(a, rn), c32(a, mask), ""), lsb);
            LLVMValueRef v =
                LLVMBuildOr(b, LLVMBuildAnd(b, reg(a, rd), c32(a, ~(mask << lsb)), ""), src, "");
            setreg(a, rd, v);
        } else { // SBFX, UBFX
            const uint32_t width = hi + 1;
            setreg(a, rd, lane(a, reg(a, w & 15), lsb, width, !bit(w, 22) && width < 32));
        }
        break;
    }
    case KIV_A32_MRS:
        setreg(a, rd, LLVMBuildAnd(b, get(a, ARM_OFF_CPSR, a->i32), c32(a, 0xF8FF03DF), ""));
        break;
    case KIV_A32_MSR: {
        LLVMValueRef v = bit(w, 25) ? operand2(a, w).value : reg(a, w & 15);
        uint32_t mask = 0;
        if (bit(w, 19))
            mask |= 0xF8000000;
        if (bit(w, 18))
            mask |= 0x000F0000;
        if (bit(w, 17))
            mask |= ARM_CPSR_E;
        LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
        put(a, ARM_OFF_CPSR,
            LLVMBuildOr(b, LLVMBuildAnd(b, cpsr, c32(a, ~mask), ""),
                        LLVMBuildAnd(b, v, c32(a, mask), ""), ""));
        break;
    }
    default: break;
    }
}
