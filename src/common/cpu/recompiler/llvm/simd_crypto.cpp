// Advanced SIMD cryptographic and polynomial instructions: AES through AES-NI (declined
// without it, so the library runs them), the SHA-1 and SHA-256 rounds and schedule updates
// in scalar 32-bit IR, carry-less products (PCLMULQDQ or masked integer multiplies), and
// the GF(2^8) affine transform that byte shifts and RBIT use on hosts with GFNI.
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

// Emits LLVM IR for whole cryptographic instructions and supplies the bit-level helpers other
// lowering code shares. Each instruction builder decodes its registers, makes any decline before
// building IR, loads its sources, and writes rd last, so rd may also be a source. AES and the
// PCLMULQDQ path treat a register as two 64-bit lanes, while SHA splits it into four 32-bit words
// and rejoins them for a single write. The GFNI byte shifts do not test the host feature
// themselves, so the caller must.
LLVMTypeRef v2i64(KivIr *ir)
{
    return LLVMVectorType(ir->t_i64, 2);
}

// The register as two 64-bit lanes; slots sit 8 bytes off a 16-byte boundary.
LLVMValueRef load_q(KivIr *ir, unsigned reg)
{
    LLVMValueRef v = LLVMBuildLoad2(ir->b, v2i64(ir), vreg(ir, reg), "");
    // LLVM would otherwise assume the 16-byte natural alignment of the vector type and could pick
    // an aligned move, which faults on such a slot.
    LLVMSetAlignment(v, 8);
    ir_tag_cpu(ir, v);
    return v;
}

void store_q(KivIr *ir, unsigned reg, LLVMValueRef value)
{
    LLVMValueRef s = LLVMBuildStore(ir->b, value, vreg(ir, reg));
    LLVMSetAlignment(s, 8);
    ir_tag_cpu(ir, s);
}

// A missing feature record counts as no features, and a flag alone is not enough: the host must
// also be x86, because the code behind this test names x86 intrinsics.
bool has(KivIr *ir, int32_t KivIrFeatures::*flag)
{
    return ir->features && ir->features->x86 && ir->features->*flag;
}

LLVMValueRef c32(KivIr *ir, uint32_t v)
{
    return ir_i32(ir, v);
}

LLVMValueRef rol(KivIr *ir, LLVMValueRef x, unsigned k)
{
    k &= 31;
    // A zero count must return early: the right shift below would be by 32, which is poison for a
    // 32-bit value.
    if (!k)
        return x;
    return LLVMBuildOr(ir->b, LLVMBuildShl(ir->b, x, c32(ir, k), ""),
                       LLVMBuildLShr(ir->b, x, c32(ir, 32 - k), ""), "");
}

LLVMValueRef ror(KivIr *ir, LLVMValueRef x, unsigned k)
{
    // Rotating right by 6 becomes left by 26; a count of 0 becomes 32, which rol masks back to 0.
    return rol(ir, x, 32 - (k & 31));
}

LLVMValueRef band(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildAnd(ir->b, a, b, "");
}
LLVMValueRef bor(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildOr(ir->b, a, b, "");
}
LLVMValueRef bxor(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildXor(ir->b, a, b, "");
}
LLVMValueRef bnot(KivIr *ir, LLVMValueRef a)
{
    return LLVMBuildNot(ir->b, a, "");
}
LLVMValueRef add(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    return LLVMBuildAdd(ir->b, a, b, "");
}

void words(KivIr *ir, unsigned reg, LLVMValueRef out[4])
{
    for (unsigned i = 0; i < 4; i++)
        out[i] = ir_ve(ir, reg, 2, i);
}

void write_words(KivIr *ir, unsigned rd, LLVMValueRef r[4])
{
    LLVMValueRef v = LLVMGetUndef(LLVMVectorType(ir->t_i32, 4));
    for (unsigned i = 0; i < 4; i++)
        v = LLVMBuildInsertElement(ir->b, v, r[i], ir_i32(ir, i), "");
    write_lanes(ir, rd, v, 1);
}

// Four SHA-256 rounds on (a..d) = x and (e..h) = y; both updated.
void sha256_rounds(KivIr *ir, LLVMValueRef x[4], LLVMValueRef y[4], LLVMValueRef m[4])
{
    // The locals keep the words as they stood at the start of the round, so the assignments below
    // cannot disturb each other. No round constant is added here; m[i] must already include it.
    for (unsigned i = 0; i < 4; i++) {
        LLVMValueRef a = x[0], b = x[1], c = x[2], d = x[3];
        LLVMValueRef e = y[0], f = y[1], g = y[2], h = y[3];
        LLVMValueRef ch = bxor(ir, band(ir, e, f), band(ir, bnot(ir, e), g));
        LLVMValueRef maj = bxor(ir, bxor(ir, band(ir, a, b), band(ir, a, c)), band(ir, b, c));
        LLVMValueRef t = add(ir, add(ir, add(ir, h, sigma(ir, e, 6, 11, 25, 0)), ch), m[i]);
        // The old h is consumed by t, the other words move along one place, d + t becomes e, and
        // x[0] receives the new a.
        y[3] = g, y[2] = f, y[1] = e, y[0] = add(ir, d, t);
        x[3] = c, x[2] = b, x[1] = a;
        x[0] = add(ir, add(ir, t, sigma(ir, a, 2, 13, 22, 0)), maj);
    }
}

} // namespace

LLVMValueRef reg_lanes(KivIr *ir, unsigned reg, unsigned size, unsigned n)
{
    LLVMValueRef v = vlanes(ir, vreg(ir, reg), size, n);
    ir_tag_cpu(ir, v);
    return v;
}

LLVMValueRef sigma(KivIr *ir, LLVMValueRef x, unsigned a, unsigned b, unsigned c, unsigned d)
{
    // c selects the form: (6, 11, 25, 0) gives three rotations, while (17, 19, 0, 10) ends with a
    // plain shift right by 10.
    LLVMValueRef last = c ? ror(ir, x, c) : LLVMBuildLShr(ir->b, x, c32(ir, d), "");
    return bxor(ir, bxor(ir, ror(ir, x, a), ror(ir, x, b)), last);
}

LLVMValueRef poly_multiply(KivIr *ir, LLVMValueRef a, LLVMValueRef b)
{
    // Widening first keeps the whole product: two 8-bit polynomials give at most bit 14.
    LLVMValueRef x = widen(ir, a, 1), y = widen(ir, b, 1);
    LLVMValueRef p = splat_like(ir, x, 0);
    for (unsigned k = 0; k < 8; k++) {
        LLVMValueRef bit =
            band(ir, LLVMBuildLShr(ir->b, x, splat_like(ir, x, k), ""), splat_like(ir, x, 1));
        // Negating the 0 or 1 gives an all-zeros or all-ones lane, so y << k joins the XOR only
        // where bit k of x is set. For 3 times 3 the terms are 3 and 6, and 3 ^ 6 = 5, with no
        // carry.
        LLVMValueRef mask = LLVMBuildNeg(ir->b, bit, "");
        p = bxor(ir, p, band(ir, mask, LLVMBuildShl(ir->b, y, splat_like(ir, y, k), "")));
    }
    return p;
}

LLVMValueRef gf_affine(KivIr *ir, LLVMValueRef bytes, uint64_t matrix)
{
    // Each 64-bit lane is transformed by the matrix in the same lane, so both halves need a copy.
    LLVMValueRef m[2] = {ir_i64(ir, matrix), ir_i64(ir, matrix)};
    LLVMTypeRef v16 = LLVMVectorType(ir->t_i8, 16);
    LLVMValueRef args[3] = {bytes, LLVMConstBitCast(LLVMConstVector(m, 2), v16), ir_i8(ir, 0)};
    return ir_intrinsic(ir, "llvm.x86.vgf2p8affineqb.128", nullptr, args, 3);
}

int shift_bytes_gfni(KivIr *ir, unsigned q, unsigned u, unsigned opcode, unsigned shr, unsigned shl,
                     unsigned rn, unsigned rd)
{
    // Accepts opcodes 0 to 6 (right shifts, with bit 1 accumulating and bit 2 rounding), 8 with u
    // (shift right and insert) and 10 (shift left, inserting with u).
    if (opcode > 10 || (opcode & 1) || (opcode == 8 && !u))
        return 0;
    // Byte 7 of the matrix selects the source of result bit 0, and byte 0 that of bit 7. Moving
    // the rows up by s bytes makes result bit i read source bit i + s: for s = 1 byte 7 becomes
    // 0x02, so bit 0 reads bit 1.
    const uint64_t ident = 0x0102040810204080ull;
    // A shift by 8 clears the byte, and it has to be a separate case because a 64-bit shift by 64
    // is undefined in C++.
    auto right = [&](unsigned s) { return s >= 8 ? 0 : ident << (8 * s); };
    LLVMValueRef src = reg_lanes(ir, rn, 0, 16);
    LLVMValueRef acc = reg_lanes(ir, rd, 0, 16);
    LLVMValueRef r;
    if (opcode <= 6) {
        uint64_t m;
        if (u) {
            m = right(shr);
        } else {
            // A signed shift by 8 gives the same sign fill as one by 7. The extra rows of 0x80
            // copy bit 7 into the vacated top bits: for t = 2 they are bytes 0 and 1, which feed
            // result bits 7 and 6.
            unsigned t = shr < 7 ? shr : 7;
            m = right(t) | ((0x0080808080808000ull >> (8 * t) << (8 * t)) ^ 0x0080808080808080ull);
        }
        r = gf_affine(ir, src, m);
        // Rounding adds the last bit shifted out, which this matrix places in bit 0. For 7 shifted
        // by 2, 1 + 1 = 2, the same as (7 + 2) >> 2 but without a wider lane. shr must be at least
        // 1.
        if (opcode & 4)
            r = add(ir, r, gf_affine(ir, src, 0x0100000000000000ull << (shr - 1)));
        if (opcode & 2)
            r = add(ir, r, acc);
    } else if (opcode == 8) {
        r = acc;
        // The top shr bits of the destination stay: shr = 3 gives the mask 0xE0. At 8 the whole
        // byte stays, so the source is not used.
        if (shr < 8)
            r = bor(ir, band(ir, acc, splat_like(ir, acc, (0xFF00u >> shr) & 0xFF)),
                    gf_affine(ir, src, right(shr)));
    } else {
        // Moving the rows down shifts left instead. The insert form keeps the low shl destination
        // bits, for example 0x07 when shl is 3.
        r = gf_affine(ir, src, ident >> (8 * shl));
        if (u)
            r = bor(ir, r, band(ir, acc, splat_like(ir, acc, ((0xFFu << shl) ^ 0xFF) & 0xFF)));
    }
    // Cut to 8 lanes so that the write sees a 64-bit value and zeroes the upper half.
    if (!q) {
        int idx[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        r = shuffle(ir, r, r, idx, 8);
    }
    write_lanes(ir, rd, r, q);
    return 1;
}

int simd_pmull64(KivIr *ir, uint32_t w)
{
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31, q = (w >> 30) & 1;
    if (has(ir, &KivIrFeatures::pclmul)) {
        // The immediate picks one 64-bit lane from each operand: 0x11 both high lanes, 0x00 both
        // low ones.
        LLVMValueRef args[3] = {load_q(ir, rn), load_q(ir, rm), ir_i8(ir, q ? 0x11 : 0x00)};
        store_q(ir, rd, ir_intrinsic(ir, "llvm.x86.pclmulqdq", nullptr, args, 3));
        return 1;
    }
    // Masked integer multiplies: each residue class of bit positions mod 4 holds at most
    // eight partial products per column, so no carry leaves its class's bits unmasked.
    LLVMTypeRef t128 = ir->t_i128;
    auto k128 = [&](unsigned j) {
        uint64_t k[2] = {0x1111111111111111ull << j, 0x1111111111111111ull << j};
        return LLVMConstIntOfArbitraryPrecision(t128, 2, k);
    };
    LLVMValueRef x = ir_vd(ir, rn, q), y = ir_vd(ir, rm, q);
    LLVMValueRef yj[4];
    for (unsigned j = 0; j < 4; j++)
        yj[j] = LLVMBuildZExt(ir->b, band(ir, y, ir_i64(ir, 0x1111111111111111ull << j)), t128, "");
    LLVMValueRef z[2];
    // Splitting x into 32-bit halves leaves 8 bits per class. A column then sums to at most 8,
    // which fits its 4-bit gap; 16 would carry into the next kept bit.
    for (unsigned h = 0; h < 2; h++) {
        LLVMValueRef half = h ? LLVMBuildLShr(ir->b, x, ir_i64(ir, 32), "")
                              : band(ir, x, ir_i64(ir, 0xFFFFFFFFull));
        LLVMValueRef xj[4];
        for (unsigned j = 0; j < 4; j++)
            xj[j] = LLVMBuildZExt(ir->b, band(ir, half, ir_i64(ir, 0x1111111111111111ull << j)),
                                  t128, "");
        LLVMValueRef acc = nullptr;
        for (unsigned k = 0; k < 4; k++) {
            // Each product pairs classes whose indices add up to k modulo 4, so its columns land
            // on the bits k128(k) keeps. The lowest bit of a column sum is its parity, which is
            // the carry-less result.
            LLVMValueRef s = bxor(ir,
                                  bxor(ir, LLVMBuildMul(ir->b, xj[0], yj[k], ""),
                                       LLVMBuildMul(ir->b, xj[1], yj[(k + 3) & 3], "")),
                                  bxor(ir, LLVMBuildMul(ir->b, xj[2], yj[(k + 2) & 3], ""),
                                       LLVMBuildMul(ir->b, xj[3], yj[(k + 1) & 3], "")));
            s = band(ir, s, k128(k));
            acc = acc ? bor(ir, acc, s) : s;
        }
        z[h] = acc;
    }
    // The high half of x carries a weight of 32 bits, and XOR is addition for these polynomials.
    LLVMValueRef p = bxor(ir, z[0], LLVMBuildShl(ir->b, z[1], LLVMConstInt(t128, 32, 0), ""));
    write_lanes(ir, rd, p, 1); // the 128-bit product, one store
    return 1;
}

int simd_aes(KivIr *ir, uint32_t w)
{
    unsigned opcode = (w >> 12) & 31, rd = w & 31, rn = (w >> 5) & 31;
    if (!has(ir, &KivIrFeatures::aes) || opcode < 4 || opcode > 7)
        return 0;
    LLVMValueRef zero = LLVMConstNull(v2i64(ir));
    LLVMValueRef n = load_q(ir, rn), r;
    auto aes = [&](const char *name, LLVMValueRef a) {
        LLVMValueRef args[2] = {a, zero};
        return ir_intrinsic(ir, name, nullptr, args, 2);
    };
    // AESE and AESD XOR the two registers before the round, whereas the x86 instructions XOR their
    // key last, so that XOR is built first. AESMC has no direct x86 counterpart: aesdeclast undoes
    // the byte substitution and row shift that aesenc then applies, which leaves only the column
    // mix.
    switch (opcode) {
    case 4: r = aes("llvm.x86.aesni.aesenclast", bxor(ir, load_q(ir, rd), n)); break;
    case 5: r = aes("llvm.x86.aesni.aesdeclast", bxor(ir, load_q(ir, rd), n)); break;
    case 6: r = aes("llvm.x86.aesni.aesenc", aes("llvm.x86.aesni.aesdeclast", n)); break;
    default: r = ir_intrinsic(ir, "llvm.x86.aesni.aesimc", nullptr, &n, 1); break;
    }
    store_q(ir, rd, r);
    return 1;
}

int simd_sha(KivIr *ir, uint32_t w, unsigned op)
{
    unsigned rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31;
    if (op == 7 || op > 18 || (op > 6 && op < 16))
        return 0;
    LLVMValueRef d[4], n[4], m[4], r[4];
    // All words are read before anything is written. m is filled only for the three-register
    // forms, so the cases from 16 up must not use it.
    words(ir, rd, d);
    words(ir, rn, n);
    if (op < 16)
        words(ir, rm, m);
    switch (op) {
    case 0:
    case 1:
    case 2: {
        // e comes from the lowest word of rn. After four rounds only a to d are written back; the
        // final e is dropped.
        LLVMValueRef a = d[0], b = d[1], c = d[2], dd = d[3], e = n[0];
        for (unsigned i = 0; i < 4; i++) {
            LLVMValueRef f;
            if (op == 0)
                f = bor(ir, band(ir, b, c), band(ir, bnot(ir, b), dd));
            else if (op == 1)
                f = bxor(ir, bxor(ir, b, c), dd);
            else
                f = bor(ir, bor(ir, band(ir, b, c), band(ir, b, dd)), band(ir, c, dd));
            LLVMValueRef t = add(ir, add(ir, add(ir, e, rol(ir, a, 5)), f), m[i]);
            e = dd, dd = c, c = rol(ir, b, 30), b = a, a = t;
        }
        r[0] = a, r[1] = b, r[2] = c, r[3] = dd;
        break;
    }
    case 3: {
        // The middle four words of the eight-word sequence d, n.
        LLVMValueRef s[4] = {d[2], d[3], n[0], n[1]};
        for (unsigned i = 0; i < 4; i++)
            r[i] = bxor(ir, bxor(ir, s[i], d[i]), m[i]);
        break;
    }
    // Both forms run the same four rounds. Form 4 has a to d in rd and returns them; form 5 has e
    // to h in rd and returns those, so the operands swap roles.
    case 4:
    case 5: {
        LLVMValueRef x[4], y[4];
        for (unsigned i = 0; i < 4; i++)
            x[i] = op == 4 ? d[i] : n[i], y[i] = op == 4 ? n[i] : d[i];
        sha256_rounds(ir, x, y, m);
        for (unsigned i = 0; i < 4; i++)
            r[i] = op == 4 ? x[i] : y[i];
        break;
    }
    case 6:
        r[0] = add(ir, add(ir, d[0], sigma(ir, m[2], 17, 19, 0, 10)), n[1]);
        r[1] = add(ir, add(ir, d[1], sigma(ir, m[3], 17, 19, 0, 10)), n[2]);
        // The upper two words depend on the lower two just computed, so r[0] and r[1] must be
        // built first.
        r[2] = add(ir, add(ir, d[2], sigma(ir, r[0], 17, 19, 0, 10)), n[3]);
        r[3] = add(ir, add(ir, d[3], sigma(ir, r[1], 17, 19, 0, 10)), m[0]);
        break;
    // Returns here because r is not filled; the scalar write zeroes the rest of rd.
    case 16: write_lanes(ir, rd, rol(ir, n[0], 30), 0); return 1;
    case 17: {
        LLVMValueRef t0 = bxor(ir, d[0], n[1]), t1 = bxor(ir, d[1], n[2]);
        LLVMValueRef t2 = bxor(ir, d[2], n[3]), t3 = d[3];
        r[0] = rol(ir, t0, 1), r[1] = rol(ir, t1, 1), r[2] = rol(ir, t2, 1);
        // The last word also depends on the new r[0]. Rotating t0 by 1 and then again by 1 with t3
        // equals the separate rotation by 2.
        r[3] = bxor(ir, rol(ir, t3, 1), rol(ir, t0, 2));
        break;
    }
    default:
        r[0] = add(ir, d[0], sigma(ir, d[1], 7, 18, 0, 3));
        r[1] = add(ir, d[1], sigma(ir, d[2], 7, 18, 0, 3));
        r[2] = add(ir, d[2], sigma(ir, d[3], 7, 18, 0, 3));
        // The last lane needs the word after d[3], which is the first word of rn.
        r[3] = add(ir, d[3], sigma(ir, n[0], 7, 18, 0, 3));
        break;
    }
    write_words(ir, rd, r);
    return 1;
}
