// Advanced SIMD integer arithmetic: three-same (vector and scalar), three-different long,
// wide and high-narrowing forms, multiplies by element, reductions across lanes and the
// scalar pairwise add, as native vector IR. Saturating forms set FPSR.QC inline; widening
// to twice the lane width keeps halving, long and narrowing-high arithmetic exact.
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

// Width of one lane in bits; a plain integer is its own lane. The type must be an integer or a
// vector of integers.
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

// The lane value 2^(bits-1) (the most negative), also for lanes of 128 bits.
LLVMValueRef min_signed(KivIr *ir, LLVMValueRef like)
{
    // Up to 64 bits the constant fits the splat argument. Bit 127 cannot be made from a 64-bit
    // constant, so wider lanes shift a splatted one into place.
    unsigned e = lane_bits(like);
    if (e <= 64)
        return splat_like(ir, like, 1ull << (e - 1));
    LLVMValueRef one = splat_like(ir, like, 1);
    return LLVMBuildShl(ir->b, one, splat_like(ir, like, e - 1), "");
}

LLVMValueRef max_signed(KivIr *ir, LLVMValueRef like)
{
    // Relies on wrapping subtraction: for byte lanes 0x80 - 1 = 0x7F.
    return LLVMBuildSub(ir->b, min_signed(ir, like), splat_like(ir, like, 1), "");
}

// Tests one CPU feature through a member pointer. Without a feature record, or off x86, the answer
// is false, so callers must keep a generic path beside the x86 intrinsic.
bool has(KivIr *ir, int32_t KivIrFeatures::*flag)
{
    return ir->features && ir->features->x86 && ir->features->*flag;
}

LLVMValueRef mask_of(KivIr *ir, LLVMValueRef c, LLVMValueRef like)
{
    // Sign extension turns a true i1 into a lane of all ones and a false one into zero, the form
    // in which vector compares leave their result.
    return LLVMBuildSExt(ir->b, c, LLVMTypeOf(like), "");
}

LLVMValueRef cmp(KivIr *ir, LLVMIntPredicate p, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildICmp(ir->b, p, a, b, "");
}

LLVMValueRef sel(KivIr *ir, LLVMValueRef c, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildSelect(ir->b, c, a, b, "");
}

// Picks the subtraction whose true result is not negative, so the lane holds the distance as an
// unsigned number even when it exceeds the signed range: for signed bytes 100 and -100 the lane
// becomes 200, or 0xC8.
LLVMValueRef absdiff(KivIr *ir, int u, LLVMValueRef a, LLVMValueRef b)
{
    LLVMValueRef gt = cmp(ir, u ? LLVMIntUGT : LLVMIntSGT, a, b);
    return sel(ir, gt, LLVMBuildSub(ir->b, a, b, ""), LLVMBuildSub(ir->b, b, a, ""));
}

// Even- and odd-numbered elements of the concatenation a:b.
void pairs(KivIr *ir, LLVMValueRef a, LLVMValueRef b, LLVMValueRef *x, LLVMValueRef *y)
{
    // The index arrays hold 16 entries, enough for a full register of bytes.
    unsigned n = lane_count(a);
    int ev[16], od[16];
    for (unsigned i = 0; i < n; i++)
        ev[i] = (int)(2 * i), od[i] = (int)(2 * i + 1);
    *x = shuffle(ir, a, b, ev, n);
    *y = shuffle(ir, a, b, od, n);
}

LLVMValueRef minmax(KivIr *ir, int u, int min, LLVMValueRef a, LLVMValueRef b)
{
    LLVMIntPredicate p = min ? (u ? LLVMIntULT : LLVMIntSLT) : (u ? LLVMIntUGT : LLVMIntSGT);
    return sel(ir, cmp(ir, p, a, b), a, b);
}

// BSL, BIT, BIF on (Rn, Rm, Rd) as two 64-bit lanes.
int bitwise_select(KivIr *ir, uint32_t w)
{
    unsigned size = (w >> 22) & 3, q = (w >> 30) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31;
    LLVMTypeRef t = LLVMVectorType(ir->t_i64, 2);
    auto load = [&](unsigned r) {
        LLVMValueRef v = LLVMBuildLoad2(ir->b, t, vreg(ir, r), "");
        LLVMSetAlignment(v, 8);
        ir_tag_cpu(ir, v);
        return v;
    };
    // Rd is an input of all three operations, so it is loaded too, and the three loads come before
    // the store in case rd equals rn or rm.
    LLVMValueRef n = load(rn), m = load(rm), d = load(rd), r;
    if (has(ir, &KivIrFeatures::avx512vl)) {
        // Truth tables indexed by n << 2 | m << 1 | d. For size 1 the result is n where d is set
        // and m elsewhere: true at indices 2, 5, 6 and 7, so 0x04 + 0x20 + 0x40 + 0x80 = 0xE4.
        // Changing the argument order means recomputing the tables.
        static const unsigned k_table[4] = {0, 0xE4, 0xE2, 0xB8};
        LLVMValueRef args[4] = {n, m, d, ir_i32(ir, k_table[size])};
        r = ir_intrinsic(ir, "llvm.x86.avx512.pternlog.q.128", nullptr, args, 4);
    } else {
        LLVMBuilderRef bb = ir->b;
        auto nt = [&](LLVMValueRef v) { return LLVMBuildNot(bb, v, ""); };
        auto an = [&](LLVMValueRef a, LLVMValueRef b) { return LLVMBuildAnd(bb, a, b, ""); };
        // Size 1 selects by the old Rd; size 2 takes n where m is set and keeps d elsewhere; size
        // 3 is the same with m inverted.
        if (size == 1)
            r = LLVMBuildOr(bb, an(d, n), an(nt(d), m), "");
        else if (size == 2)
            r = LLVMBuildOr(bb, an(d, nt(m)), an(n, m), "");
        else
            r = LLVMBuildOr(bb, an(d, m), an(n, nt(m)), "");
    }
    // A 64-bit operation clears the upper half of the destination, so lane 1 is replaced by zero
    // before the full-width store.
    if (!q)
        r = LLVMBuildInsertElement(ir->b, r, ir_i64(ir, 0), ir_i32(ir, 1), "");
    LLVMValueRef s = LLVMBuildStore(ir->b, r, vreg(ir, rd));
    LLVMSetAlignment(s, 8);
    ir_tag_cpu(ir, s);
    return 1;
}

// The operation of a three-same integer opcode on the lanes a and b (d: the Rd lanes for
// the accumulating forms); null when declined.
LLVMValueRef three_same_op(KivIr *ir, unsigned opcode, int u, unsigned s, unsigned n,
                           LLVMValueRef a, LLVMValueRef b, unsigned rd)
{
    LLVMBuilderRef bb = ir->b;
    unsigned e = 8u << s;
    // Loads the Rd lanes on demand, so that only the accumulating operations emit that read.
    auto d = [&]() { return reg_lanes(ir, rd, s, n); };
    switch (opcode) {
    // 64-bit lanes are refused where the instruction set has no such form; halving would otherwise
    // have to widen them to 128 bits.
    case 0: return s == 3 ? nullptr : halving(ir, u, 0, s, n, a, b);
    case 1: return saturating(ir, u, 0, e, n, a, b);
    case 2: return s == 3 ? nullptr : halving(ir, u, 1, s, n, a, b);
    case 4: {
        if (s == 3)
            return nullptr;
        LLVMValueRef x = widen(ir, a, u), y = widen(ir, b, u);
        // The difference is exact in the doubled width and may be negative even for unsigned
        // input: for bytes 0 - 1 is 0xFFFF, the shift keeps 0xFFFF and narrowing gives 0xFF.
        LLVMValueRef t = LLVMBuildAShr(bb, LLVMBuildSub(bb, x, y, ""), splat_like(ir, x, 1), "");
        return narrow(ir, t);
    }
    case 5: return saturating(ir, u, 1, e, n, a, b);
    case 6: return mask_of(ir, cmp(ir, u ? LLVMIntUGT : LLVMIntSGT, a, b), a);
    case 7: return mask_of(ir, cmp(ir, u ? LLVMIntUGE : LLVMIntSGE, a, b), a);
    // The last two arguments of opcodes 8 to 11 select rounding and saturation, matching bits 1
    // and 0 of the opcode.
    case 8: return register_shift(ir, a, b, u, 0, 0);
    case 9: return register_shift(ir, a, b, u, 0, 1);
    case 10: return register_shift(ir, a, b, u, 1, 0);
    case 11: return register_shift(ir, a, b, u, 1, 1);
    case 12: return s == 3 ? nullptr : minmax(ir, u, 0, a, b);
    case 13: return s == 3 ? nullptr : minmax(ir, u, 1, a, b);
    case 14: return s == 3 ? nullptr : absdiff(ir, u, a, b);
    case 15: return s == 3 ? nullptr : LLVMBuildAdd(bb, d(), absdiff(ir, u, a, b), "");
    case 17:
        if (u)
            return mask_of(ir, cmp(ir, LLVMIntEQ, a, b), a);
        // With u clear this is a bit test: the lane is all ones when a and b share at least one
        // set bit.
        return mask_of(ir, cmp(ir, LLVMIntNE, LLVMBuildAnd(bb, a, b, ""), splat_like(ir, a, 0)), a);
    case 18: {
        if (s == 3)
            return nullptr;
        LLVMValueRef p = LLVMBuildMul(bb, a, b, "");
        return u ? LLVMBuildSub(bb, d(), p, "") : LLVMBuildAdd(bb, d(), p, "");
    }
    case 19:
        // The polynomial product (u set) exists for byte lanes only. It is formed in 16 bits and
        // narrowed to its low 8, while the integer product simply wraps.
        if (s == 3 || (u && s))
            return nullptr;
        return u ? narrow(ir, poly_multiply(ir, a, b)) : LLVMBuildMul(bb, a, b, "");
    case 20:
    case 21:
    case 23: {
        if (s == 3 && opcode != 23)
            return nullptr;
        if (opcode == 23 && u)
            return nullptr;
        LLVMValueRef x, y;
        // Pairwise forms reuse the lane-wise operations on even and odd elements, which puts the
        // results from a in the lower lanes. Of these, only the addition accepts 64-bit lanes.
        pairs(ir, a, b, &x, &y);
        return opcode == 23 ? LLVMBuildAdd(bb, x, y, "") : minmax(ir, u, opcode == 21, x, y);
    }
    case 22: return s == 1 || s == 2 ? doubling_high(ir, a, b, u) : nullptr;
    default: return nullptr;
    }
}

// The by-element operand: element index of Rm broadcast to n lanes.
LLVMValueRef element_of(KivIr *ir, uint32_t w, unsigned s, unsigned n)
{
    // For halfwords the index needs three bits, h:l:m, leaving four for the register; h = 1, l =
    // 0, m = 1 is element 5. For words the index is h:l, and m becomes the top bit of the register
    // number.
    unsigned h = (w >> 11) & 1, l = (w >> 21) & 1, m = (w >> 20) & 1;
    unsigned rm = s == 1 ? (w >> 16) & 15 : (w >> 16) & 31;
    unsigned index = s == 1 ? (h << 2 | l << 1 | m) : (h << 1 | l);
    LLVMValueRef e = ir_ve(ir, rm, s, index);
    return vsplat(ir, e, n);
}

} // namespace

// Computes (a + b) >> 1, or (a + b + 1) >> 1 with rounding, in lanes of twice the width so that
// the carry is kept. Callers must not pass 64-bit lanes.
LLVMValueRef halving(KivIr *ir, int u, int rounding, unsigned size, unsigned n, LLVMValueRef a,
                     LLVMValueRef b)
{
    (void)n;
    LLVMBuilderRef bb = ir->b;
    unsigned e = 8u << size;
    if (!u && e <= 16) {
        // Biased to unsigned so that the sum's shift is a logical one.
        LLVMValueRef bias = splat_like(ir, a, 1ull << (e - 1));
        // Flipping the sign bit adds 2^(e-1) to each input, so the halved sum carries the same
        // bias and the last XOR removes it. For bytes -3 and -4: 125 + 124 = 249, shifted 124,
        // less 128 is -4, the floor of -3.5. With rounding, 250 gives 125, or -3.
        LLVMValueRef x = widen(ir, LLVMBuildXor(bb, a, bias, ""), 1);
        LLVMValueRef y = widen(ir, LLVMBuildXor(bb, b, bias, ""), 1);
        LLVMValueRef t = LLVMBuildAdd(bb, x, y, "");
        if (rounding)
            t = LLVMBuildAdd(bb, t, splat_like(ir, t, 1), "");
        t = narrow(ir, LLVMBuildLShr(bb, t, splat_like(ir, t, 1), ""));
        return LLVMBuildXor(bb, t, bias, "");
    }
    LLVMValueRef x = widen(ir, a, u), y = widen(ir, b, u);
    LLVMValueRef t = LLVMBuildAdd(bb, x, y, "");
    if (rounding)
        t = LLVMBuildAdd(bb, t, splat_like(ir, t, 1), "");
    // Unsigned sums shift in zeros, signed ones copies of the sign. The doubled width has room for
    // the rounding one as well: for bytes 255 + 255 + 1 = 511.
    t = u ? LLVMBuildLShr(bb, t, splat_like(ir, t, 1), "")
          : LLVMBuildAShr(bb, t, splat_like(ir, t, 1), "");
    return narrow(ir, t);
}

// Adds or subtracts with clamping and sets QC if a lane overflowed. The wrapped result is computed
// first because both paths detect overflow by it.
LLVMValueRef saturating(KivIr *ir, int u, int sub, unsigned bits, unsigned n, LLVMValueRef a,
                        LLVMValueRef b)
{
    LLVMBuilderRef bb = ir->b;
    LLVMValueRef wrap = sub ? LLVMBuildSub(bb, a, b, "") : LLVMBuildAdd(bb, a, b, "");
    // The intrinsic works on exactly 128 bits, so shorter vectors and single lanes take the
    // generic path below.
    if (!u && (bits == 32 || bits == 64) && n * bits == 128 && has(ir, &KivIrFeatures::avx512vl)) {
        // Overflow is in the sign bit of a function of the three signs.
        const char *name =
            bits == 32 ? "llvm.x86.avx512.pternlog.d.128" : "llvm.x86.avx512.pternlog.q.128";
        // The tables are indexed by the signs a << 2 | b << 1 | wrap. An addition overflows when
        // equal input signs give the opposite result sign, indices 1 and 6: 0x02 + 0x40 = 0x42. A
        // subtraction does so at indices 3 and 4, giving 0x18. Only the top bit of each lane of t
        // is meaningful.
        LLVMValueRef args[4] = {a, b, wrap, ir_i32(ir, sub ? 0x18 : 0x42)};
        LLVMValueRef t = ir_intrinsic(ir, name, nullptr, args, 4);
        LLVMValueRef over = cmp(ir, LLVMIntSLT, t, splat_like(ir, t, 0));
        // On overflow the wrapped sign is the reverse of the true one. A negative wrap shifts to
        // all ones and the XOR gives the maximum; a positive one gives the minimum. In 32 bits
        // 0x7FFFFFFF + 1 wraps to 0x80000000 and is clamped back to 0x7FFFFFFF.
        LLVMValueRef bound =
            LLVMBuildXor(bb, LLVMBuildAShr(bb, wrap, splat_like(ir, wrap, bits - 1), ""),
                         splat_like(ir, wrap, 1ull << (bits - 1)), "");
        set_qc(ir, over);
        return sel(ir, over, bound, wrap);
    }
    const char *name =
        u ? (sub ? "llvm.usub.sat" : "llvm.uadd.sat") : (sub ? "llvm.ssub.sat" : "llvm.sadd.sat");
    LLVMValueRef args[2] = {a, b};
    LLVMValueRef r = ir_intrinsic(ir, name, LLVMTypeOf(a), args, 2);
    // A clamped lane differs from the wrapped one exactly when it overflowed, so this comparison
    // finds every saturated lane.
    set_qc(ir, cmp(ir, LLVMIntNE, r, wrap));
    return r;
}

// Returns the high half of 2 * a * b, rounded if asked, with lanes as wide as the inputs. For
// halfwords 0x4000 by 0x4000 the doubled product is 0x20000000 and the result 0x2000.
LLVMValueRef doubling_high(KivIr *ir, LLVMValueRef a, LLVMValueRef b, int round)
{
    LLVMBuilderRef bb = ir->b;
    unsigned e = lane_bits(a);
    LLVMValueRef p = LLVMBuildMul(bb, widen(ir, a, 0), widen(ir, b, 0), "");
    p = LLVMBuildShl(bb, p, splat_like(ir, p, 1), "");
    // Half of the last kept place is added before the shift. This cannot overflow the doubled
    // width except for the input pair that is replaced below.
    if (round)
        p = LLVMBuildAdd(bb, p, splat_like(ir, p, 1ull << (e - 1)), "");
    LLVMValueRef r = narrow(ir, LLVMBuildAShr(bb, p, splat_like(ir, p, e), ""));
    LLVMValueRef mn = min_signed(ir, a);
    // Doubling overflows only when both inputs are the most negative value: 0x8000 squared is
    // 0x40000000, doubled 0x80000000, which reads as negative. Those lanes become 0x7FFF and set
    // QC.
    LLVMValueRef both = LLVMBuildAnd(bb, cmp(ir, LLVMIntEQ, a, mn), cmp(ir, LLVMIntEQ, b, mn), "");
    set_qc(ir, both);
    return sel(ir, both, max_signed(ir, a), r);
}

// Long arithmetic on n lanes, giving results twice as wide. op uses the three-different opcode
// numbers, which the by-element forms map onto through k_long. acc must hold wide lanes for 5 and
// 8 to 11, and may be null for the others.
LLVMValueRef long_op(KivIr *ir, unsigned op, int u, LLVMValueRef a, LLVMValueRef b,
                     LLVMValueRef acc)
{
    LLVMBuilderRef bb = ir->b;
    unsigned e = lane_bits(a), n = lane_count(a);
    if (op == 9 || op == 11 || op == 13) {
        LLVMValueRef x = widen(ir, a, 0), y = widen(ir, b, 0);
        LLVMValueRef p = LLVMBuildMul(bb, x, y, "");
        p = LLVMBuildShl(bb, p, splat_like(ir, p, 1), "");
        LLVMValueRef mn = min_signed(ir, a);
        LLVMValueRef both =
            LLVMBuildAnd(bb, cmp(ir, LLVMIntEQ, a, mn), cmp(ir, LLVMIntEQ, b, mn), "");
        set_qc(ir, both);
        // Saturation happens in two steps: the doubled product is clamped first, then the
        // accumulation clamps again, and either can set QC. Merging them would give other results
        // when the product overflows but the accumulator has the opposite sign.
        p = sel(ir, both, max_signed(ir, p), p);
        if (op == 13)
            return p;
        return saturating(ir, 0, op == 11, 2 * e, n, acc, p);
    }
    LLVMValueRef x = widen(ir, a, u), y = widen(ir, b, u);
    switch (op) {
    case 0: return LLVMBuildAdd(bb, x, y, "");
    case 2: return LLVMBuildSub(bb, x, y, "");
    case 5:
    case 7: {
        // Compared in the narrow lanes, subtracted in the wide ones. The selected difference is
        // not negative and fits without loss.
        LLVMValueRef gt = cmp(ir, u ? LLVMIntUGT : LLVMIntSGT, a, b);
        LLVMValueRef dif = sel(ir, gt, LLVMBuildSub(bb, x, y, ""), LLVMBuildSub(bb, y, x, ""));
        return op == 5 ? LLVMBuildAdd(bb, acc, dif, "") : dif;
    }
    case 8: return LLVMBuildAdd(bb, acc, LLVMBuildMul(bb, x, y, ""), "");
    case 10: return LLVMBuildSub(bb, acc, LLVMBuildMul(bb, x, y, ""), "");
    default: return LLVMBuildMul(bb, x, y, "");
    }
}

int simd_int_three_same(KivIr *ir, uint32_t w, int scalar)
{
    unsigned opcode = (w >> 11) & 31, s = (w >> 22) & 3, q = (w >> 30) & 1;
    int u = (w >> 29) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31;
    if (opcode > 23)
        return 0;
    if (scalar) {
        // Scalar forms come in three groups: 64-bit only, any size for the saturating ones, and
        // halfword or word for the doubling multiply. Everything else is declined.
        bool d_only = opcode == 6 || opcode == 7 || opcode == 8 || opcode == 10 || opcode == 16 ||
                      opcode == 17;
        bool any = opcode == 1 || opcode == 5 || opcode == 9 || opcode == 11;
        if (!(d_only && s == 3) && !any && !(opcode == 22 && (s == 1 || s == 2)))
            return 0;
    } else if (!q && s == 3) {
        return 0;
    }
    // This opcode covers the bitwise group, where the size field picks the operation instead of a
    // lane width. Hence it is handled before any lanes are loaded.
    if (opcode == 3) {
        if (scalar || !u || s == 0)
            return 0;
        return bitwise_select(ir, w);
    }
    // Bytes in the operand divided by the lane size: a full register of words gives 16 >> 2 = 4
    // lanes.
    unsigned n = scalar ? 1 : (q ? 16 : 8) >> s;
    LLVMValueRef a = reg_lanes(ir, rn, s, n), b = reg_lanes(ir, rm, s, n), r;
    if (opcode == 16) {
        if (!scalar)
            return 0; // the vector forms are the fast forms'
        r = u ? LLVMBuildSub(ir->b, a, b, "") : LLVMBuildAdd(ir->b, a, b, "");
    } else {
        // A null result declines the instruction. three_same_op makes that decision before
        // emitting anything of its own, so only unused register reads are left behind; keep it so,
        // or a declined instruction could set QC.
        r = three_same_op(ir, opcode, u, s, n, a, b, rd);
        if (!r)
            return 0;
    }
    write_lanes(ir, rd, r, scalar ? 0 : q);
    return 1;
}

int simd_int_three_diff(KivIr *ir, uint32_t w, int scalar)
{
    LLVMBuilderRef bb = ir->b;
    unsigned opcode = (w >> 12) & 15, s = (w >> 22) & 3, q = (w >> 30) & 1;
    int u = (w >> 29) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31, e = 8u << s;
    if (s == 3)
        return 0;
    if (scalar) {
        if (u || (opcode != 9 && opcode != 11 && opcode != 13) || (s != 1 && s != 2))
            return 0;
        LLVMValueRef a = reg_lanes(ir, rn, s, 1), b = reg_lanes(ir, rm, s, 1);
        // The accumulator is one lane of twice the width, hence s + 1.
        LLVMValueRef acc = opcode == 13 ? nullptr : reg_lanes(ir, rd, s + 1, 1);
        write_lanes(ir, rd, long_op(ir, opcode, 0, a, b, acc), 0);
        return 1;
    }
    // Number of wide lanes, which fill 128 bits whatever q says: with q set, half_lanes takes the
    // upper half of the narrow source instead of the lower.
    unsigned m = 64 / e;
    switch (opcode) {
    case 1:
    case 3: {
        // The wide forms: Rn already has double-width lanes and only Rm is extended.
        LLVMValueRef x = reg_lanes(ir, rn, s + 1, m), y = widen(ir, half_lanes(ir, rm, s, q), u);
        write_lanes(ir, rd, opcode == 1 ? LLVMBuildAdd(bb, x, y, "") : LLVMBuildSub(bb, x, y, ""),
                    1);
        return 1;
    }
    case 4:
    case 6: {
        LLVMValueRef x = reg_lanes(ir, rn, s + 1, m), y = reg_lanes(ir, rm, s + 1, m);
        LLVMValueRef t = opcode == 4 ? LLVMBuildAdd(bb, x, y, "") : LLVMBuildSub(bb, x, y, "");
        // The rounding constant is half of the last kept place. For e = 8 the sum 0x1280 narrows
        // to 0x12, but with rounding it becomes 0x1300 and narrows to 0x13. A carry out of the
        // wide lane is dropped.
        if (u)
            t = LLVMBuildAdd(bb, t, splat_like(ir, t, 1ull << (e - 1)), "");
        LLVMValueRef r = narrow(ir, LLVMBuildLShr(bb, t, splat_like(ir, t, e), ""));
        // The second form (q set) fills only the upper half of rd, so it must not go through
        // write_lanes, which writes the destination from its low end.
        if (q)
            write_upper(ir, rd, r);
        else
            write_lanes(ir, rd, r, 0);
        return 1;
    }
    case 14: {
        if (s || u)
            return 0;
        write_lanes(ir, rd, poly_multiply(ir, half_lanes(ir, rn, 0, q), half_lanes(ir, rm, 0, q)),
                    1);
        return 1;
    }
    case 15: return 0;
    case 9:
    case 11:
    case 13:
        // The doubling multiplies are signed and have no byte form.
        if (u || s == 0)
            return 0;
        break;
    default: break;
    }
    LLVMValueRef a = half_lanes(ir, rn, s, q), b = half_lanes(ir, rm, s, q);
    bool accumulates = opcode == 5 || opcode == 8 || opcode == 9 || opcode == 10 || opcode == 11;
    LLVMValueRef acc = accumulates ? reg_lanes(ir, rd, s + 1, m) : nullptr;
    // The last argument is 1, not q, because the result is a full register in both forms.
    write_lanes(ir, rd, long_op(ir, opcode, u, a, b, acc), 1);
    return 1;
}

int simd_int_by_element(KivIr *ir, uint32_t w, int scalar)
{
    LLVMBuilderRef bb = ir->b;
    unsigned opcode = (w >> 12) & 15, s = (w >> 22) & 3, q = (w >> 30) & 1;
    int u = (w >> 29) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31, e = 8u << s;
    // These encodings belong to the floating-point multiplies by element.
    if ((!u && (opcode == 1 || opcode == 5)) || opcode == 9)
        return 0;
    if (s != 1 && s != 2)
        return 0;
    // Maps the by-element opcode to the long_op number: 2 to 8, 3 to 9, 6 to 10, 7 to 11, 10 to 12
    // and 11 to 13. Zero means the opcode is not a long form, which is free to use since none of
    // the long forms here maps to 0.
    static const unsigned k_long[16] = {0, 0, 8, 9, 0, 0, 10, 11, 0, 0, 12, 13, 0, 0, 0, 0};
    if (k_long[opcode]) {
        // The odd long opcodes are the saturating doubling ones: they are signed only, and they
        // alone have scalar forms.
        bool sqdm = opcode & 1;
        if ((sqdm && u) || (!sqdm && scalar))
            return 0;
        unsigned m = scalar ? 1 : 64 / e;
        LLVMValueRef a = scalar ? reg_lanes(ir, rn, s, 1) : half_lanes(ir, rn, s, q);
        LLVMValueRef el = element_of(ir, w, s, m);
        // Opcodes below 8 accumulate into rd; 10 and 11 only multiply.
        LLVMValueRef acc = opcode < 8 ? reg_lanes(ir, rd, s + 1, m) : nullptr;
        LLVMValueRef r = long_op(ir, k_long[opcode], u, a, el, acc);
        write_lanes(ir, rd, r, scalar ? 0 : 1);
        return 1;
    }
    // With u set only the accumulate and subtract forms remain, with u clear the plain and the two
    // doubling-high multiplies. Just the latter two exist as scalars.
    bool ok = u ? (opcode == 0 || opcode == 4) : (opcode == 8 || opcode == 12 || opcode == 13);
    if (!ok || (scalar && opcode != 12 && opcode != 13))
        return 0;
    unsigned n = scalar ? 1 : (q ? 16 : 8) >> s;
    LLVMValueRef a = reg_lanes(ir, rn, s, n), el = element_of(ir, w, s, n), r;
    switch (opcode) {
    case 8: r = LLVMBuildMul(bb, a, el, ""); break;
    case 0: r = LLVMBuildAdd(bb, reg_lanes(ir, rd, s, n), LLVMBuildMul(bb, a, el, ""), ""); break;
    case 4: r = LLVMBuildSub(bb, reg_lanes(ir, rd, s, n), LLVMBuildMul(bb, a, el, ""), ""); break;
    default: r = doubling_high(ir, a, el, opcode == 13); break;
    }
    write_lanes(ir, rd, r, scalar ? 0 : q);
    return 1;
}

int simd_int_across(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, s = (w >> 22) & 3, q = (w >> 30) & 1;
    int u = (w >> 29) & 1;
    unsigned rd = w & 31, rn = (w >> 5) & 31;
    // Reductions need at least four lanes, so two words are refused along with 64-bit lanes.
    if (s == 3 || (s == 2 && !q))
        return 0;
    unsigned n = (q ? 16 : 8) >> s;
    LLVMValueRef a = reg_lanes(ir, rn, s, n), r;
    switch (opcode) {
    case 3: {
        // Widening first makes the sum exact: sixteen bytes of 255 add up to 4080, which fits the
        // 16-bit result.
        LLVMValueRef x = widen(ir, a, u);
        r = ir_intrinsic(ir, "llvm.vector.reduce.add", LLVMTypeOf(x), &x, 1);
        break;
    }
    case 10:
        r = ir_intrinsic(ir, u ? "llvm.vector.reduce.umax" : "llvm.vector.reduce.smax",
                         LLVMTypeOf(a), &a, 1);
        break;
    case 26:
        r = ir_intrinsic(ir, u ? "llvm.vector.reduce.umin" : "llvm.vector.reduce.smin",
                         LLVMTypeOf(a), &a, 1);
        break;
    case 27:
        if (u)
            return 0;
        // The plain sum keeps the lane width and wraps, so signedness plays no part and only u = 0
        // is accepted.
        r = ir_intrinsic(ir, "llvm.vector.reduce.add", LLVMTypeOf(a), &a, 1);
        break;
    default: return 0;
    }
    // The reduced value is a single scalar, written with q = 0 whatever the source length was.
    write_lanes(ir, rd, r, 0);
    return 1;
}

int simd_int_pairwise(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, s = (w >> 22) & 3, u = (w >> 29) & 1;
    // The only integer form here adds the two 64-bit halves of Rn, with wrap-around.
    if (u || s != 3 || opcode != 27)
        return 0;
    unsigned rn = (w >> 5) & 31;
    write_lanes(ir, w & 31, LLVMBuildAdd(ir->b, ir_vd(ir, rn, 0), ir_vd(ir, rn, 1), ""), 0);
    return 1;
}
