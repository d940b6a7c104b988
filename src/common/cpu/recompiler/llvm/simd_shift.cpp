// Advanced SIMD shifts (by register and by immediate, with their narrowing, long, insert
// and saturating forms), the integer two-register forms and the modified-immediate moves,
// as straight-line vector IR. Shift amounts that reach the lane width are resolved here
// at compile time or with selects, never left to LLVM's poison for oversized shifts.
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

unsigned lane_bits(LLVMValueRef x)
{
    LLVMTypeRef t = LLVMTypeOf(x);
    if (LLVMGetTypeKind(t) == LLVMVectorTypeKind)
        t = LLVMGetElementType(t);
    return LLVMGetIntTypeWidth(t);
}

unsigned lane_count(LLVMValueRef x)
{
    LLVMTypeRef t = LLVMTypeOf(x);
    return LLVMGetTypeKind(t) == LLVMVectorTypeKind ? LLVMGetVectorSize(t) : 1;
}

uint64_t ones(unsigned bits)
{
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

struct B {
    KivIr *ir;
    LLVMValueRef k(LLVMValueRef like, uint64_t v) { return splat_like(ir, like, v); }
    LLVMValueRef add(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildAdd(ir->b, a, b, ""); }
    LLVMValueRef sub(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildSub(ir->b, a, b, ""); }
    LLVMValueRef band(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildAnd(ir->b, a, b, ""); }
    LLVMValueRef bor(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildOr(ir->b, a, b, ""); }
    LLVMValueRef bxor(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildXor(ir->b, a, b, ""); }
    LLVMValueRef shl(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildShl(ir->b, a, b, ""); }
    LLVMValueRef lshr(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildLShr(ir->b, a, b, ""); }
    LLVMValueRef ashr(LLVMValueRef a, LLVMValueRef b) { return LLVMBuildAShr(ir->b, a, b, ""); }
    LLVMValueRef cmp(LLVMIntPredicate p, LLVMValueRef a, LLVMValueRef b)
    {
        return LLVMBuildICmp(ir->b, p, a, b, "");
    }
    LLVMValueRef sel(LLVMValueRef c, LLVMValueRef a, LLVMValueRef b)
    {
        return LLVMBuildSelect(ir->b, c, a, b, "");
    }
    LLVMValueRef mask(LLVMValueRef c, LLVMValueRef like) // i1 lanes to all-ones lanes
    {
        return LLVMBuildSExt(ir->b, c, LLVMTypeOf(like), "");
    }
    LLVMValueRef umin(LLVMValueRef a, LLVMValueRef b) { return sel(cmp(LLVMIntULT, a, b), a, b); }
};

// Shifts by a constant amount that may equal the lane width.
LLVMValueRef lshr_k(B &b, LLVMValueRef x, unsigned s)
{
    return s >= lane_bits(x) ? b.k(x, 0) : s ? b.lshr(x, b.k(x, s)) : x;
}
LLVMValueRef ashr_k(B &b, LLVMValueRef x, unsigned s)
{
    unsigned e = lane_bits(x);
    return b.ashr(x, b.k(x, s >= e ? e - 1 : s));
}
LLVMValueRef shl_k(B &b, LLVMValueRef x, unsigned s)
{
    return s >= lane_bits(x) ? b.k(x, 0) : s ? b.shl(x, b.k(x, s)) : x;
}

// The low half of a vector's lanes (the first n / 2).
LLVMValueRef low_half(KivIr *ir, LLVMValueRef x)
{
    unsigned n = lane_count(x);
    int idx[16];
    for (unsigned i = 0; i < n / 2; i++)
        idx[i] = (int)i;
    return shuffle(ir, x, x, idx, n / 2);
}

// The narrow result of a narrowing form: bytes 8-15 for the second-half vector forms,
// else the bottom of an otherwise zero register.
void write_narrow(KivIr *ir, unsigned rd, LLVMValueRef v, unsigned upper)
{
    if (upper)
        write_upper(ir, rd, v);
    else
        write_lanes(ir, rd, v, 0);
}

// Shift by immediate, except the fixed-point conversions.
int shift_imm(KivIr *ir, uint32_t w, int scalar)
{
    B b{ir};
    unsigned immh = (w >> 19) & 15, immhb = (w >> 16) & 127, opcode = (w >> 11) & 31;
    unsigned q = (w >> 30) & 1, u = (w >> 29) & 1, rd = w & 31, rn = (w >> 5) & 31;
    if (!immh)
        return 0;
    unsigned s = immh & 8 ? 3 : immh & 4 ? 2 : immh & 2 ? 1 : 0, e = 8u << s;
    unsigned shl = immhb - e, shr = 2 * e - immhb;
    if (opcode >= 16 && opcode <= 20) {
        if (s == 3)
            return 0;
        unsigned m = 64 / e;
        if (opcode == 20) {
            if (scalar)
                return 0;
            LLVMValueRef x = widen(ir, half_lanes(ir, rn, s, q), u);
            write_lanes(ir, rd, shl_k(b, x, shl), 1);
            return 1;
        }
        if (opcode <= 17 && !u) {
            if (scalar)
                return 0;
            LLVMValueRef x = reg_lanes(ir, rn, s + 1, m);
            if (opcode == 17)
                x = b.add(x, b.k(x, 1ull << (shr - 1)));
            write_narrow(ir, rd, narrow(ir, lshr_k(b, x, shr)), q);
            return 1;
        }
        int from_signed = !u || opcode <= 17, to_signed = !u;
        LLVMValueRef x = reg_lanes(ir, rn, s + 1, scalar ? 1 : m);
        LLVMValueRef r = from_signed ? ashr_k(b, x, shr) : lshr_k(b, x, shr);
        if (opcode & 1)
            r = b.add(r, b.band(lshr_k(b, x, shr - 1), b.k(x, 1)));
        r = saturate_narrow(ir, r, from_signed, to_signed);
        write_narrow(ir, rd, r, !scalar && q);
        return 1;
    }
    if (!scalar && !q && s == 3)
        return 0;
    if (scalar && s != 3 && opcode != 12 && opcode != 14)
        return 0;
    if (!scalar && s == 0 && ir->features && ir->features->x86 && ir->features->gfni &&
        shift_bytes_gfni(ir, q, u, opcode, shr, shl, rn, rd))
        return 1;
    unsigned n = scalar ? 1 : (q ? 16 : 8) >> s;
    LLVMValueRef a = reg_lanes(ir, rn, s, n);
    uint64_t mm = ones(e);
    LLVMValueRef r;
    switch (opcode) {
    case 0:
    case 2:
    case 4:
    case 6:
        if (u)
            r = lshr_k(b, a, shr);
        else
            r = ashr_k(b, a, shr);
        if (opcode & 4) {
            if (!u && shr >= e)
                r = b.k(a, 0);
            else
                r = b.add(r, b.band(lshr_k(b, a, shr - 1), b.k(a, 1)));
        }
        if (opcode & 2)
            r = b.add(r, reg_lanes(ir, rd, s, n));
        break;
    case 8: {
        if (!u)
            return 0;
        LLVMValueRef d = reg_lanes(ir, rd, s, n);
        r = shr >= e ? d : b.bor(b.band(d, b.k(a, ~(mm >> shr))), lshr_k(b, a, shr));
        break;
    }
    case 10:
        r = shl_k(b, a, shl);
        if (u) {
            uint64_t m = (mm << shl) & mm;
            r = b.bor(b.band(reg_lanes(ir, rd, s, n), b.k(a, ~m)), b.band(r, b.k(a, m)));
        }
        break;
    case 12:
    case 14: {
        if (opcode == 12 && !u)
            return 0;
        LLVMValueRef t = shl_k(b, a, shl);
        int sgn = opcode == 14 && !u;
        LLVMValueRef lost, satv;
        if (sgn) {
            lost = b.cmp(LLVMIntNE, ashr_k(b, t, shl), a);
            satv = b.sel(b.cmp(LLVMIntSLT, a, b.k(a, 0)), b.k(a, 1ull << (e - 1)),
                         b.k(a, ones(e - 1)));
        } else {
            lost = b.cmp(LLVMIntNE, lshr_k(b, t, shl), a);
            satv = b.k(a, mm);
            if (opcode == 12) {
                LLVMValueRef neg = b.cmp(LLVMIntSLT, a, b.k(a, 0));
                satv = b.sel(neg, b.k(a, 0), satv);
                lost = b.bor(lost, neg);
            }
        }
        set_qc(ir, lost);
        r = b.sel(lost, satv, t);
        break;
    }
    default: return 0;
    }
    write_lanes(ir, rd, r, scalar ? 0 : q);
    return 1;
}

// The register shifts (SSHL ... UQRSHL) at the lanes' own width: the results of the
// architecture's definition in 64-bit lanes, without widening sixteen or eight lanes to 64
// bits and back (a 16-byte USHL would be a hundred host instructions that way). Every
// amount is clamped below the width before it reaches a shift, so none is left to LLVM's
// poison.
LLVMValueRef lane_shift(B &b, LLVMValueRef a, LLVMValueRef sb, int u, int round, int sat)
{
    unsigned e = lane_bits(a);
    LLVMValueRef sh = extend(b.ir, extend(b.ir, sb, 1, 8), 0, e); // the signed low byte
    LLVMValueRef zero = b.k(a, 0), one = b.k(a, 1), width = b.k(a, e);
    LLVMValueRef nonneg = b.cmp(LLVMIntSGE, sh, zero);
    LLVMValueRef left_in = b.cmp(LLVMIntULT, sh, width); // with nonneg: 0 <= sh < e
    LLVMValueRef amount = b.sel(left_in, sh, zero);
    LLVMValueRef t = b.shl(a, amount), left = b.sel(left_in, t, zero);
    auto shr = [&](LLVMValueRef x, LLVMValueRef n) { return u ? b.lshr(x, n) : b.ashr(x, n); };
    if (sat) {
        // Exact when shifting back gives the lane again (no significant bit lost), or the
        // lane is zero whatever the amount; otherwise the bound of the lane's sign.
        LLVMValueRef exact =
            b.bor(b.band(left_in, b.cmp(LLVMIntEQ, shr(t, amount), a)), b.cmp(LLVMIntEQ, a, zero));
        uint64_t high = 1ull << (e - 1);
        LLVMValueRef bound =
            u ? b.k(a, ones(e)) : b.sel(b.cmp(LLVMIntSLT, a, zero), b.k(a, high), b.k(a, high - 1));
        left = b.sel(exact, t, bound);
        set_qc(b.ir, b.band(nonneg, LLVMBuildNot(b.ir->b, exact, "")));
    }
    LLVMValueRef r = b.sub(zero, sh); // 1 to 128 where sh < 0 (128 fits even 8 unsigned bits)
    LLVMValueRef right;
    if (round) {
        // kept ends in the last bit shifted out: (kept >> 1) + (kept AND 1) is the rounded
        // shift by r, and 0 for every r past the width (from r = e on, a signed lane's
        // sign and its rounding bit cancel).
        LLVMValueRef in = b.cmp(LLVMIntULE, r, width);
        LLVMValueRef kept = shr(a, b.sel(in, b.sub(r, one), zero));
        right = b.sel(in, b.add(shr(kept, one), b.band(kept, one)), zero);
    } else if (u) {
        LLVMValueRef in = b.cmp(LLVMIntULT, r, width);
        right = b.sel(in, b.lshr(a, b.sel(in, r, zero)), zero);
    } else {
        right = b.ashr(a, b.umin(r, b.k(a, e - 1)));
    }
    return b.sel(nonneg, left, right);
}

} // namespace

LLVMValueRef register_shift(KivIr *ir, LLVMValueRef a, LLVMValueRef sb, int u, int round, int sat)
{
    B b{ir};
    return lane_shift(b, a, sb, u, round, sat);
}

int simd_shift_imm(KivIr *ir, uint32_t w, int scalar)
{
    return shift_imm(ir, w, scalar);
}

int simd_byte_misc(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, size = (w >> 22) & 3, u = (w >> 29) & 1;
    unsigned q = (w >> 30) & 1, rd = w & 31, rn = (w >> 5) & 31;
    if (opcode != 5 || size > 1 || (size == 1 && !u))
        return 0;
    unsigned n = q ? 16 : 8;
    LLVMValueRef r;
    if (!u) {
        LLVMValueRef a = reg_lanes(ir, rn, 0, n);
        r = ir_intrinsic(ir, "llvm.ctpop", LLVMTypeOf(a), &a, 1);
    } else if (!size) {
        r = LLVMBuildNot(ir->b, reg_lanes(ir, rn, 0, n), "");
    } else if (ir->features && ir->features->x86 && ir->features->gfni) {
        r = gf_affine(ir, reg_lanes(ir, rn, 0, 16), 0x8040201008040201ull);
        if (!q)
            r = low_half(ir, r);
    } else {
        LLVMValueRef a = reg_lanes(ir, rn, 0, n);
        r = ir_intrinsic(ir, "llvm.bitreverse", LLVMTypeOf(a), &a, 1);
    }
    write_lanes(ir, rd, r, q);
    return 1;
}

int simd_int_misc(KivIr *ir, uint32_t w, int scalar)
{
    B b{ir};
    unsigned opcode = (w >> 12) & 31, s = (w >> 22) & 3, u = (w >> 29) & 1;
    unsigned q = (w >> 30) & 1, rd = w & 31, rn = (w >> 5) & 31, e = 8u << s;
    if (scalar && s != 3 && opcode != 3 && opcode != 7 && opcode != 18 && opcode != 20)
        return 0;
    if (!scalar && !q && s == 3)
        return 0;
    unsigned n = scalar ? 1 : (q ? 16 : 8) >> s;
    unsigned wq = scalar ? 0 : q;
    switch (opcode) {
    case 2:
    case 6: {
        if (scalar || s == 3)
            return 0;
        LLVMValueRef a = widen(ir, reg_lanes(ir, rn, s, n), u);
        int ev[8], od[8];
        for (unsigned i = 0; i < n / 2; i++)
            ev[i] = (int)(2 * i), od[i] = (int)(2 * i + 1);
        LLVMValueRef r = b.add(shuffle(ir, a, a, ev, n / 2), shuffle(ir, a, a, od, n / 2));
        if (opcode == 6)
            r = b.add(r, reg_lanes(ir, rd, s + 1, n / 2));
        write_lanes(ir, rd, r, q);
        return 1;
    }
    case 3: {
        LLVMValueRef d = extend(ir, reg_lanes(ir, rd, s, n), u, 2 * e);
        LLVMValueRef a = extend(ir, reg_lanes(ir, rn, s, n), !u, 2 * e);
        write_lanes(ir, rd, saturate_narrow(ir, b.add(d, a), 1, !u), wq);
        return 1;
    }
    case 18:
    case 20: {
        if (s == 3 || (opcode == 18 && !u && scalar))
            return 0;
        LLVMValueRef x = reg_lanes(ir, rn, s + 1, scalar ? 1 : 64 / e);
        LLVMValueRef r;
        if (opcode == 18 && !u)
            r = narrow(ir, x);
        else
            r = saturate_narrow(ir, x, opcode == 18 || !u, !u && opcode == 20);
        write_narrow(ir, rd, r, !scalar && q);
        return 1;
    }
    case 19: {
        if (!u || scalar || s == 3)
            return 0;
        LLVMValueRef x = widen(ir, half_lanes(ir, rn, s, q), 1);
        write_lanes(ir, rd, b.shl(x, b.k(x, e)), 1);
        return 1;
    }
    case 0:
    case 1: {
        if (scalar || (opcode == 1 && u))
            return 0;
        unsigned c = opcode == 1 ? 16 : u ? 32 : 64;
        if (e >= c)
            return 0;
        LLVMValueRef a = reg_lanes(ir, rn, s, n);
        int idx[16];
        for (unsigned i = 0; i < n; i++)
            idx[i] = (int)(i ^ (c / e - 1));
        write_lanes(ir, rd, shuffle(ir, a, a, idx, n), q);
        return 1;
    }
    default: break;
    }
    LLVMValueRef a = reg_lanes(ir, rn, s, n), zero = b.k(a, 0), r;
    switch (opcode) {
    case 4: {
        if (s == 3)
            return 0;
        LLVMValueRef args[2] = {u ? a : b.bxor(a, b.ashr(a, b.k(a, 1))),
                                LLVMConstInt(ir->t_i1, 0, 0)};
        r = ir_intrinsic(ir, "llvm.ctlz", LLVMTypeOf(a), args, 2);
        if (!u)
            r = b.sub(r, b.k(a, 1));
        break;
    }
    case 7: {
        LLVMValueRef minv = b.cmp(LLVMIntEQ, a, b.k(a, 1ull << (e - 1)));
        set_qc(ir, minv);
        LLVMValueRef neg = b.sub(zero, a);
        LLVMValueRef v = u ? neg : b.sel(b.cmp(LLVMIntSLT, a, zero), neg, a);
        r = b.sel(minv, b.k(a, ones(e - 1)), v);
        break;
    }
    case 8: r = b.mask(b.cmp(u ? LLVMIntSGE : LLVMIntSGT, a, zero), a); break;
    case 9: r = b.mask(b.cmp(u ? LLVMIntSLE : LLVMIntEQ, a, zero), a); break;
    case 10:
        if (u)
            return 0;
        r = b.mask(b.cmp(LLVMIntSLT, a, zero), a);
        break;
    case 11:
        r = b.sub(zero, a);
        if (!u)
            r = b.sel(b.cmp(LLVMIntSLT, a, zero), r, a);
        break;
    default: return 0;
    }
    write_lanes(ir, rd, r, wq);
    return 1;
}

int simd_mod_imm(KivIr *ir, uint32_t w)
{
    unsigned q = (w >> 30) & 1, op = (w >> 29) & 1, cmode = (w >> 12) & 15, rd = w & 31;
    if ((w >> 11) & 1)
        return 0;
    if (!q && op && cmode == 15)
        return 0;
    uint64_t imm = ((w >> 16) & 7) << 5 | ((w >> 5) & 31);
    auto rep32 = [](uint64_t v) { return v | v << 32; };
    auto rep16 = [](uint64_t v) { return v * 0x0001000100010001ull; };
    uint64_t p = 0;
    switch (cmode >> 1) {
    case 0: p = rep32(imm); break;
    case 1: p = rep32(imm << 8); break;
    case 2: p = rep32(imm << 16); break;
    case 3: p = rep32(imm << 24); break;
    case 4: p = rep16(imm); break;
    case 5: p = rep16(imm << 8); break;
    case 6: p = rep32(cmode & 1 ? (imm << 16) | 0xFFFF : (imm << 8) | 0xFF); break;
    default: {
        uint64_t a = imm >> 7 & 1, bb = imm >> 6 & 1, low6 = imm & 63;
        if (!(cmode & 1)) {
            if (!op) {
                p = imm * 0x0101010101010101ull;
            } else {
                for (unsigned i = 0; i < 8; i++)
                    if (imm >> i & 1)
                        p |= 0xFFull << (8 * i);
            }
        } else if (!op) {
            uint64_t f = a << 31 | (bb ^ 1) << 30 | (bb ? 0x1Full : 0) << 25 | low6 << 19;
            p = rep32(f);
        } else {
            p = a << 63 | (bb ^ 1) << 62 | (bb ? 0xFFull : 0) << 54 | low6 << 48;
        }
        break;
    }
    }
    // Rd as one 16-byte value, written whole (two 8-byte stores would stall its next read).
    if ((cmode & 1) && cmode < 12) {
        LLVMValueRef v = reg_lanes(ir, rd, 3, 2);
        v = op ? LLVMBuildAnd(ir->b, v, splat_like(ir, v, ~p), "")
               : LLVMBuildOr(ir->b, v, splat_like(ir, v, p), "");
        write_lanes(ir, rd, v, q);
        return 1;
    }
    if (op && cmode < 14)
        p = ~p;
    write_lanes(ir, rd, splat_like(ir, LLVMGetUndef(LLVMVectorType(ir->t_i64, 2)), p), q);
    return 1;
}
