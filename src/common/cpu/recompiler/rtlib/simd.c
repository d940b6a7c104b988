/* The Advanced SIMD executor of the run-time support library: kiv_simd decodes one word of
 * the Advanced SIMD patterns (loads and stores of structures, vector and scalar data
 * processing, AES, SHA-1, SHA-256 and polynomial multiply) and performs it on the record;
 * the cryptographic and long polynomial forms are in crypto.c.
 *
 * The instruction set is the console CPU's (ARMv8.0 with the cryptographic extension):
 * every later form, and every unallocated or reserved encoding, answers 0 and changes
 * nothing, and the caller treats the word as undefined. A form computes its whole result
 * before it writes a register, so a destination that is also a source reads the old
 * value; a 64-bit vector result clears bits 64-127 and a scalar result every bit above
 * it. Saturation sets QC (FPSR bit 27); floating-point lanes go through the library's
 * floating-point routines, so flags and rounding follow FPCR. Guest memory is reached
 * through the host base given, like every other guest access of the library. */
#include "common/cpu/recompiler/rtlib/rtlib.h"

#pragma comment(linker, "-exclude-symbols:kiv_simd")
#pragma comment(linker, "-exclude-symbols:v_expand_imm")
#pragma comment(linker, "-exclude-symbols:v_tbl")

/* Saturation is sticky: the code here only ORs this bit into fpsr, so one saturating lane marks
   the whole instruction and later instructions leave the mark standing. */
#define QC_BIT (1u << 27)

/* Lane arithmetic is widened to 128 bits so that sums, doubled products and rounding constants of
   64-bit lanes keep their carry and sign until they are saturated or truncated. */
typedef __int128 i128;

/* The n bits of w from bit lo, moved down to bit 0. n must stay below 32, since 1u << 32 is
   undefined; the widest field taken here has 5 bits. */
static u32 bits(u32 w, u32 lo, u32 n)
{
    return (w >> lo) & ((1u << n) - 1);
}

/* Elements: lane i of size 8 << sz bits, zero-extended. */
static u64 el(const V128 *v, u32 sz, u32 i)
{
    /* Sizes follow the instruction fields: 0 byte, 1 halfword, 2 word, 3 doubleword. The lane
       index is not checked, so callers keep i below 16 >> sz. */
    switch (sz) {
    case 0: return v->b[i];
    case 1: return v->h[i];
    case 2: return v->s[i];
    default: return v->d[i];
    }
}
/* Stores the low 8 << sz bits of x and leaves the other lanes alone. The truncation lets callers
   pass an all-ones compare result or a wrapped sum without masking it first. */
static void set_el(V128 *v, u32 sz, u32 i, u64 x)
{
    switch (sz) {
    case 0: v->b[i] = (u8)x; break;
    case 1: v->h[i] = (u16)x; break;
    case 2: v->s[i] = (u32)x; break;
    default: v->d[i] = x; break;
    }
}
/* The counterpart of el for signed forms: el hands out zero-extended lanes, so a byte lane 0x80
   arrives as 128 and becomes -128 here. */
static i64 sext(u64 x, u32 sz)
{
    switch (sz) {
    case 0: return (i8)x;
    case 1: return (i16)x;
    case 2: return (i32)x;
    default: return (i64)x;
    }
}
/* All-ones mask of one element. Size 3 is a case of its own because shifting a 64-bit one by 64 is
   undefined; size 1 gives (1 << 16) - 1 = 0xFFFF. */
static u64 emask(u32 sz)
{
    return sz >= 3 ? ~0ull : (1ull << (8u << sz)) - 1;
}

/* Saturation to a signed or unsigned element of the size; QC when it saturated. */
static u64 sat_s(CPU *c, i128 v, u32 sz)
{
    u32 n = 8u << sz;
    /* For bytes the range is -128 to 127, so a value of 200 becomes 127 and sets QC. The 128-bit
       type is needed because v can lie outside the 64-bit range. */
    i128 hi = ((i128)1 << (n - 1)) - 1, lo = -((i128)1 << (n - 1));
    if (v > hi) {
        c->fpsr |= QC_BIT;
        v = hi;
    } else if (v < lo) {
        c->fpsr |= QC_BIT;
        v = lo;
    }
    /* The mask turns a negative result back into the zero-extended form el uses: -128 in a byte
       lane is returned as 0x80, not as a sign-extended 64-bit value. */
    return (u64)v & emask(sz);
}
/* v is signed although the target range is not, so that a difference below zero is still visible:
   -5 is clamped to 0 and sets QC instead of wrapping to a large number. */
static u64 sat_u(CPU *c, i128 v, u32 sz)
{
    u32 n = 8u << sz;
    i128 hi = ((i128)1 << n) - 1;
    if (v > hi) {
        c->fpsr |= QC_BIT;
        v = hi;
    } else if (v < 0) {
        c->fpsr |= QC_BIT;
        v = 0;
    }
    /* After clamping v lies between 0 and the element's maximum, so no mask is needed, unlike in
       sat_s. */
    return (u64)v;
}

/* A finished vector result: the upper half cleared for a 64-bit form. */
static void put_vec(CPU *c, u32 d, V128 r, u32 q)
{
    /* r is passed by value, so clearing its upper half does not touch the caller's copy. Forms
       that fill all 128 bits whatever Q says store to c->v directly instead. */
    if (!q)
        r.d[1] = 0;
    c->v[d] = r;
}
/* Writes x as the lowest element and zeroes the rest of the register. Callers may pass unmasked
   values, since everything above the element size is cut off here. */
static void put_scalar(CPU *c, u32 d, u64 x, u32 sz)
{
    V128 r;
    r.d[0] = x & emask(sz);
    r.d[1] = 0;
    c->v[d] = r;
}
/* Floating-point forms carry a one-bit size: 0 is single, 1 is double. The matching lane size for
   el and set_el is therefore 2 + sz. */
static u32 fw(u32 sz)
{
    return sz ? 64 : 32;
}
/* Flips only the sign bit, as an integer operation, so NaNs and zeros change sign too and no flag
   is raised. The fused subtract forms negate a factor with it, which keeps the whole operation to
   a single rounding. */
static u64 fp_neg(u64 x, u32 width)
{
    return x ^ (1ull << (width - 1));
}

/* ---- Shifts by a register amount (SSHL and relatives) ---- */

/* x shifted by the signed low byte of s, with rounding and saturation as asked. */
static u64 shift_reg(CPU *c, u64 x, u64 s, u32 sz, u32 uns, u32 rnd, u32 sat)
{
    u32 n = 8u << sz;
    /* Only the low byte of s counts and it is signed: 0x01 shifts left by one, 0xFF is -1 and
       shifts right by one. */
    i32 sh = (i8)s;
    /* Widening first lets one code path serve both signs: the arithmetic right shift of a 128-bit
       value acts as a logical shift for an unsigned lane, because its upper bits are zero. */
    i128 v = uns ? (i128)(x & emask(sz)) : (i128)sext(x, sz);
    i128 r;
    if (sh >= 0) {
        /* By the element size or more every non-zero value leaves the range; below it the
         * product stays under 2^127. */
        if (sh >= (i32)n)
            r = v == 0 ? 0 : (v > 0 ? ((i128)1 << 100) : -((i128)1 << 100));
        else
            r = v * ((i128)1 << sh);
        if (!sat)
            return (u64)(r & (i128)emask(sz)) & emask(sz);
    } else {
        i32 rs = -sh;
        /* A right shift can be as large as 128, which would be an undefined shift of the 128-bit
           value. One more than the element size gives the same result as any longer shift: 0, or
           -1 for an unrounded negative value. */
        if (rs > (i32)n + 1)
            rs = (i32)n + 1;
        /* Rounding adds half of the last place before the shift. For x = 5 and a shift of -1 that
           is (5 + 1) >> 1 = 3, where the unrounded form gives 2. */
        i128 round = rnd ? ((i128)1 << (rs - 1)) : 0;
        r = (v + round) >> rs;
        if (!sat)
            return (u64)r & emask(sz);
    }
    return uns ? sat_u(c, r, sz) : sat_s(c, r, sz);
}

/* ---- Polynomial multiply ---- */

static u64 pmul8(u64 a, u64 b)
{
    /* Carry-less multiplication: the shifted copies of a are joined by exclusive or instead of
       addition, so 3 times 3 is 3 ^ 6 = 5. Only the low 8 bits of the product are kept. */
    u64 r = 0;
    for (u32 i = 0; i < 8; i++)
        if ((b >> i) & 1)
            r ^= a << i;
    return r & 0xFF;
}
/* ---- Modified immediates ---- */

u64 v_expand_imm(u32 op, u32 cmode, u32 imm8)
{
    /* Builds the 64-bit pattern that modified_imm places in both halves. The multiplications copy
       one element into every lane of that width. The inversion of MVNI and BIC is not applied
       here; the caller does it. */
    u64 i = imm8 & 0xFF, r = 0;
    switch (cmode >> 1) {
    case 0: r = i * 0x0000000100000001ull; break;
    case 1: r = (i << 8) * 0x0000000100000001ull; break;
    case 2: r = (i << 16) * 0x0000000100000001ull; break;
    case 3: r = (i << 24) * 0x0000000100000001ull; break;
    case 4: r = i * 0x0001000100010001ull; break;
    case 5: r = (i << 8) * 0x0001000100010001ull; break;
    case 6:
        /* The "shifting ones" forms fill the vacated low bits with ones: imm8 = 0xAB gives
           0x0000ABFF in each word for an even cmode and 0x00ABFFFF for an odd one. */
        r = (cmode & 1) ? ((i << 16) | 0xFFFF) * 0x0000000100000001ull
                        : ((i << 8) | 0xFF) * 0x0000000100000001ull;
        break;
    default:
        if (!(cmode & 1) && !op) {
            r = i * 0x0101010101010101ull;
        } else if (!(cmode & 1)) {
            /* Each immediate bit becomes a whole byte of ones or zeros, bit 0 the lowest byte:
               0x81 expands to 0xFF000000000000FF. */
            for (u32 k = 0; k < 8; k++)
                if ((i >> k) & 1)
                    r |= 0xFFull << (8 * k);
        } else if (!op) {
            r = (u64)vfp_imm32(imm8) * 0x0000000100000001ull;
        } else {
            r = vfp_imm64(imm8);
        }
        break;
    }
    return r;
}

/* Covers MOVI, MVNI, ORR, BIC and FMOV with an immediate. vector_dp comes here only when bits
   19-22 are zero; the same pattern with a non-zero field there is a shift by an immediate. */
static u32 modified_imm(CPU *c, u32 w)
{
    u32 q = bits(w, 30, 1), op = bits(w, 29, 1), cmode = bits(w, 12, 4), d = bits(w, 0, 5);
    u32 imm8 = bits(w, 16, 3) << 5 | bits(w, 5, 5);
    if (bits(w, 11, 1))
        return 0; /* half-precision FMOV: a later form */
    /* A double-precision immediate needs two 64-bit lanes, so the 64-bit vector form of it is
       refused. */
    if (cmode == 15 && op && !q)
        return 0;
    u64 imm = v_expand_imm(op, cmode, imm8);
    V128 r = c->v[d];
    /* An odd cmode below 12 modifies the register instead of replacing it, which is why r starts
       as the old destination value. */
    u32 orr_bic = (cmode & 1) && cmode < 12;
    if (orr_bic) {
        if (op)
            r.d[0] &= ~imm, r.d[1] &= ~imm;
        else
            r.d[0] |= imm, r.d[1] |= imm;
    } else {
        /* With op set the shifted forms store the inverse. cmode 14 and 15 are excepted because
           there op selects a different expansion, already made by v_expand_imm. */
        u64 v = (op && cmode != 14 && cmode != 15) ? ~imm : imm;
        r.d[0] = v;
        r.d[1] = v;
    }
    put_vec(c, d, r, q);
    return 1;
}

/* ---- Table lookups ---- */

void v_tbl(CPU *c, u32 d, u32 n, u32 len, u32 m, u32 q, u32 tbx)
{
    /* The table is copied out before anything is written, so the destination may be one of the
       table registers. len is the register count less one, 0 to 3, which bounds the table at 64
       bytes; register numbers wrap from 31 to 0. */
    u8 table[64];
    for (u32 k = 0; k <= len; k++)
        for (u32 i = 0; i < 16; i++)
            table[k * 16 + i] = c->v[(n + k) & 31].b[i];
    V128 idx = c->v[m], r = c->v[d];
    u32 limit = (len + 1) * 16;
    for (u32 i = 0; i < (q ? 16u : 8u); i++) {
        u32 x = idx.b[i];
        /* An index past the table gives 0 for TBL and keeps the old destination byte for TBX. With
           len = 1 the limit is 32, so index 31 is the last byte of the second register. */
        if (x < limit)
            r.b[i] = table[x];
        else if (!tbx)
            r.b[i] = 0;
    }
    put_vec(c, d, r, q);
}

/* ---- Three registers of the same type ---- */

/* One integer lane of a three-same form; 0 in *ok for an encoding without this lane op. */
static u64 same_int(CPU *c, u32 opc, u32 u, u32 sz, u64 a, u64 b, u64 d, u32 *ok)
{
    u64 m = emask(sz);
    i64 sa = sext(a, sz), sb = sext(b, sz);
    switch (opc) {
    /* Halving works on the widened sum, so the carry survives: unsigned bytes 255 and 255 give 510
       >> 1 = 255. The form under 0x02 adds one first, so halves round up. */
    case 0x00: return (u ? (u64)(((u128)a + b) >> 1) : (u64)(((i128)sa + sb) >> 1)) & m;
    case 0x01: return u ? sat_u(c, (i128)a + b, sz) : sat_s(c, (i128)sa + sb, sz);
    case 0x02: return (u ? (u64)(((u128)a + b + 1) >> 1) : (u64)(((i128)sa + sb + 1) >> 1)) & m;
    case 0x04: return (u ? (u64)(((i128)a - (i128)b) >> 1) : (u64)(((i128)sa - sb) >> 1)) & m;
    case 0x05: return u ? sat_u(c, (i128)a - (i128)b, sz) : sat_s(c, (i128)sa - sb, sz);
    /* Comparisons answer with a lane of all ones or all zeros, ready to serve as a mask for the
       bitwise select forms. */
    case 0x06: return (u ? a > b : sa > sb) ? m : 0;
    case 0x07: return (u ? a >= b : sa >= sb) ? m : 0;
    case 0x08: return shift_reg(c, a, b, sz, u, 0, 0);
    case 0x09: return shift_reg(c, a, b, sz, u, 0, 1);
    case 0x0A: return shift_reg(c, a, b, sz, u, 1, 0);
    case 0x0B: return shift_reg(c, a, b, sz, u, 1, 1);
    case 0x0C: return u ? (a > b ? a : b) : (sa > sb ? a : b);
    case 0x0D: return u ? (a < b ? a : b) : (sa < sb ? a : b);
    case 0x0E: return (u ? (a > b ? a - b : b - a) : (u64)(sa > sb ? sa - sb : sb - sa)) & m;
    case 0x0F:
        return (d + ((u ? (a > b ? a - b : b - a) : (u64)(sa > sb ? sa - sb : sb - sa)))) & m;
    case 0x10: return (u ? a - b : a + b) & m;
    case 0x11: return (u ? a == b : (a & b) != 0) ? m : 0;
    case 0x12: return (u ? d - a * b : d + a * b) & m;
    case 0x13: return u ? pmul8(a, b) : (a * b) & m;
    case 0x16: {
        /* SQDMULH, SQRDMULH: the doubled product's high half. */
        u32 n = 8u << sz;
        /* Doubled min times min is the one product that leaves the range: for 16 bits, -32768
           squared and doubled is 2^31, whose high half 32768 saturates to 32767 and sets QC. U
           adds the rounding constant. */
        i128 p = (i128)sa * sb * 2 + (u ? ((i128)1 << (n - 1)) : 0);
        return sat_s(c, p >> n, sz);
    }
    default: *ok = 0; return 0;
    }
}

/* Whether an integer three-same opcode exists for the size and U (vector form). */
static u32 same_int_ok(u32 opc, u32 u, u32 sz, u32 q)
{
    /* Checked before any lane is computed, so same_int itself need not test sizes. Where 64-bit
       lanes exist at all they need the full 128-bit register, hence the test on q; the scalar path
       in three_same has its own list. */
    switch (opc) {
    case 0x00:
    case 0x02:
    case 0x04:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x12:
    case 0x14:
    case 0x15: return sz != 3;
    case 0x13: return u ? sz == 0 : sz != 3;
    case 0x16: return sz == 1 || sz == 2;
    case 0x17: return !u && (sz != 3 || q);
    default: return sz != 3 || q;
    }
}

/* One floating-point lane of a three-same form: opcode bits 15-11 with a (bit 23) and U. */
static u64 same_fp(CPU *c, u32 key, u64 a, u64 b, u64 d, u32 width, u32 *ok)
{
    /* The high size bit is part of the operation, not of the lane size: opcode 0x1A with it clear
       is FADD, key 0x1A, and with it set is FSUB, key 0x3A. An unknown key is refused on the first
       lane, before the caller stores anything. */
    switch (key) {
    case 0x18: return kiv_fp_minmax(c, a, b, width, 0, 1);                /* FMAXNM */
    case 0x38: return kiv_fp_minmax(c, a, b, width, 1, 1);                /* FMINNM */
    case 0x19: return kiv_fp_fma(c, d, a, b, width);                      /* FMLA */
    case 0x39: return kiv_fp_fma(c, d, fp_neg(a, width), b, width);       /* FMLS */
    case 0x1A: return kiv_fp_binary(c, a, b, width, KIV_FP_ADD);          /* FADD */
    case 0x3A: return kiv_fp_binary(c, a, b, width, KIV_FP_SUB);          /* FSUB */
    case 0x1B: return kiv_fp_binary(c, a, b, width, 4);                   /* FMULX */
    /* A compare result of 6 means equal and 2 means greater, as in the NZCV bits of FCMP, so an
       unordered pair gives zeros. The last argument is 0 for equality alone: FCMEQ signals only on
       signalling NaNs, the ordered compares on any NaN. */
    case 0x1C: return kiv_fp_compare(c, a, b, width, 0) == 6 ? ~0ull : 0; /* FCMEQ */
    case 0x1E: return kiv_fp_minmax(c, a, b, width, 0, 0);                /* FMAX */
    case 0x3E: return kiv_fp_minmax(c, a, b, width, 1, 0);                /* FMIN */
    case 0x1F: return kiv_fp_binary(c, a, b, width, 6);                   /* FRECPS */
    case 0x3F: return kiv_fp_binary(c, a, b, width, 7);                   /* FRSQRTS */
    case 0x7A: return kiv_fp_binary(c, a, b, width, 5);                   /* FABD */
    case 0x5B: return kiv_fp_binary(c, a, b, width, KIV_FP_MUL);          /* FMUL */
    case 0x5C: {                                                          /* FCMGE */
        u32 r = kiv_fp_compare(c, a, b, width, 1);
        return r == 6 || r == 2 ? ~0ull : 0;
    }
    case 0x7C: return kiv_fp_compare(c, a, b, width, 1) == 2 ? ~0ull : 0; /* FCMGT */
    case 0x5D:                                                            /* FACGE */
    case 0x7D: {                                                          /* FACGT */
        /* The absolute compares clear both sign bits and then compare as usual, so -3 counts as
           greater than 2. */
        u64 mag = (1ull << (width - 1)) - 1;
        u32 r = kiv_fp_compare(c, a & mag, b & mag, width, 1);
        return (r == 2 || (key == 0x5D && r == 6)) ? ~0ull : 0;
    }
    case 0x5F: return kiv_fp_binary(c, a, b, width, KIV_FP_DIV); /* FDIV */
    default: *ok = 0; return 0;
    }
}

/* Runs floating point, bitwise, pairwise and plain integer forms, for vectors or (scalar set) for
   lane 0 alone. All three registers are copied first, because the destination may also be a source
   and the accumulating forms read its old value. */
static u32 three_same(CPU *c, u32 w, u32 scalar)
{
    u32 q = bits(w, 30, 1), u = bits(w, 29, 1), size = bits(w, 22, 2), opc = bits(w, 11, 5);
    u32 m = bits(w, 16, 5), n = bits(w, 5, 5), d = bits(w, 0, 5);
    V128 a = c->v[n], b = c->v[m], acc = c->v[d], r;
    r.d[0] = r.d[1] = 0;
    u32 ok = 1;
    if (opc >= 0x18) {
        /* Floating point: a = bit 23, sz = bit 22. */
        u32 sz = size & 1, width = fw(sz), key = opc | (size >> 1) << 5 | u << 6;
        if (!scalar && sz && !q)
            return 0;
        if (scalar) {
            /* Only these operations have a scalar form. same_fp also accepts the others, such as
               FADD, so this list has to filter them out before it is called. */
            static const u8 allowed[] = {0x1B, 0x1C, 0x5C, 0x7C, 0x5D, 0x7D, 0x1F, 0x3F, 0x7A};
            u32 found = 0;
            for (u32 i = 0; i < sizeof allowed; i++)
                found |= allowed[i] == key;
            if (!found)
                return 0;
            u64 x = same_fp(c, key, el(&a, 2 + sz, 0), el(&b, 2 + sz, 0), el(&acc, 2 + sz, 0),
                            width, &ok);
            put_scalar(c, d, x, 2 + sz);
            return ok;
        }
        /* Pairwise forms: FMAXNMP, FMINNMP, FADDP, FMAXP, FMINP. */
        u32 lanes = (q ? 16u : 8u) >> (2 + sz);
        if (key == 0x58 || key == 0x78 || key == 0x5A || key == 0x5E || key == 0x7E) {
            u32 inner = key == 0x58   ? 0x18
                        : key == 0x78 ? 0x38
                        : key == 0x5A ? 0x1A
                        : key == 0x5E ? 0x1E
                                      : 0x3E;
            for (u32 i = 0; i < lanes; i++) {
                /* Pairwise forms take adjacent lanes of a for the lower half of the result and of
                   b for the upper half. With four lanes, result lane 3 comes from b with k = (3 %
                   2) * 2 = 2, that is, from b's lanes 2 and 3. */
                const V128 *src = i < lanes / 2 ? &a : &b;
                u32 k = (i % (lanes / 2)) * 2;
                set_el(
                    &r, 2 + sz, i,
                    same_fp(c, inner, el(src, 2 + sz, k), el(src, 2 + sz, k + 1), 0, width, &ok));
            }
            put_vec(c, d, r, q);
            return 1;
        }
        for (u32 i = 0; i < lanes; i++) {
            u64 x = same_fp(c, key, el(&a, 2 + sz, i), el(&b, 2 + sz, i), el(&acc, 2 + sz, i),
                            width, &ok);
            if (!ok)
                return 0;
            set_el(&r, 2 + sz, i, x);
        }
        put_vec(c, d, r, q);
        return 1;
    }
    /* For the bitwise operations the size field selects the operation, so they work on whole
       64-bit halves and never reach same_int. */
    if (opc == 0x03) {
        if (scalar)
            return 0;
        u64 x0 = a.d[0], x1 = a.d[1], y0 = b.d[0], y1 = b.d[1], d0 = acc.d[0], d1 = acc.d[1];
        switch (u << 2 | size) {
        case 0: r.d[0] = x0 & y0, r.d[1] = x1 & y1; break;
        case 1: r.d[0] = x0 & ~y0, r.d[1] = x1 & ~y1; break;
        case 2: r.d[0] = x0 | y0, r.d[1] = x1 | y1; break;
        case 3: r.d[0] = x0 | ~y0, r.d[1] = x1 | ~y1; break;
        case 4: r.d[0] = x0 ^ y0, r.d[1] = x1 ^ y1; break;
        /* The three selects differ in which register is the mask: the old destination for BSL, the
           second source for BIT and BIF. BIT inserts bits of the first source where the mask is
           one, BIF where it is zero. */
        case 5: r.d[0] = (d0 & x0) | (~d0 & y0), r.d[1] = (d1 & x1) | (~d1 & y1); break;  /* BSL */
        case 6: r.d[0] = (y0 & x0) | (~y0 & d0), r.d[1] = (y1 & x1) | (~y1 & d1); break;  /* BIT */
        default: r.d[0] = (~y0 & x0) | (y0 & d0), r.d[1] = (~y1 & x1) | (y1 & d1); break; /* BIF */
        }
        put_vec(c, d, r, q);
        return 1;
    }
    if (scalar) {
        /* The saturating operations exist for every scalar size; shifts, comparisons, add and
           subtract only for 64-bit scalars. The rounding and doubling high-half multiply is
           limited to 16 and 32 bits. */
        switch (opc) {
        case 0x01:
        case 0x05:
        case 0x09:
        case 0x0B: break;
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x0A:
        case 0x10:
        case 0x11:
            if (size != 3)
                return 0;
            break;
        case 0x16:
            if (size != 1 && size != 2)
                return 0;
            break;
        default: return 0;
        }
        u64 x = same_int(c, opc, u, size, el(&a, size, 0), el(&b, size, 0), 0, &ok);
        put_scalar(c, d, x, size);
        return ok;
    }
    if (!same_int_ok(opc, u, size, q))
        return 0;
    u32 lanes = (q ? 16u : 8u) >> size;
    if (opc == 0x14 || opc == 0x15 || opc == 0x17) {
        /* Pairwise: SMAXP/UMAXP, SMINP/UMINP, ADDP over the concatenation of a and b. */
        for (u32 i = 0; i < lanes; i++) {
            const V128 *src = i < lanes / 2 ? &a : &b;
            u32 k = (i % (lanes / 2)) * 2;
            u64 x = el(src, size, k), y = el(src, size, k + 1);
            /* Each pair goes through the ordinary lane operation: maximum, minimum or add. U is
               forced to 0 for ADDP, since with U set opcode 0x10 would subtract. */
            u32 inner = opc == 0x14 ? 0x0C : opc == 0x15 ? 0x0D : 0x10;
            set_el(&r, size, i, same_int(c, inner, opc == 0x17 ? 0 : u, size, x, y, 0, &ok));
        }
        put_vec(c, d, r, q);
        return 1;
    }
    for (u32 i = 0; i < lanes; i++) {
        u64 x = same_int(c, opc, u, size, el(&a, size, i), el(&b, size, i), el(&acc, size, i), &ok);
        if (!ok)
            return 0;
        set_el(&r, size, i, x);
    }
    put_vec(c, d, r, q);
    return 1;
}

/* ---- Three registers of different types ---- */

static u32 three_diff(CPU *c, u32 w, u32 scalar)
{
    u32 q = bits(w, 30, 1), u = bits(w, 29, 1), size = bits(w, 22, 2), opc = bits(w, 12, 4);
    u32 m = bits(w, 16, 5), n = bits(w, 5, 5), d = bits(w, 0, 5);
    V128 a = c->v[n], b = c->v[m], acc = c->v[d], r;
    r.d[0] = r.d[1] = 0;
    u32 sqd = opc == 9 || opc == 11 || opc == 13;
    if (scalar) {
        if (u || !sqd || (size != 1 && size != 2))
            return 0;
    } else if (opc == 14) {
        if (u || (size != 0 && size != 3))
            return 0;
        /* The polynomial product is written by the routine itself, with Q selecting which half of
           the sources is used, so nothing is stored here afterwards. */
        v_pmull(c, d, n, m, size, q);
        return 1;
    } else if (opc == 15 || size == 3 || (sqd && (u || size == 0))) {
        return 0;
    }
    /* A 64-bit half holds 8 >> size narrow elements, and the "2" forms (Q set) start at the upper
       half. For 16-bit elements with Q set, lanes = 4 and hi = 4, so source lanes 4 to 7 are used. */
    u32 lanes = scalar ? 1 : 8u >> size, hi = scalar ? 0 : q * lanes, ws = size + 1;
    u32 wide = opc == 1 || opc == 3;
    for (u32 i = 0; i < lanes; i++) {
        /* In the wide forms the first source holds elements of the result's size and is read from
           lane 0 on; only the narrow second source has an upper and a lower variant. */
        u64 x = wide ? el(&a, ws, i) : el(&a, size, hi + i), y = el(&b, size, hi + i);
        i128 sx = wide ? sext(x, ws) : sext(x, size), sy = sext(y, size);
        i128 vx = u ? (i128)x : sx, vy = u ? (i128)y : sy;
        u64 dacc = el(&acc, ws, i), res;
        switch (opc) {
        case 0:
        case 1: res = (u64)(vx + vy); break;
        case 2:
        case 3: res = (u64)(vx - vy); break;
        case 5: res = dacc + (u64)(vx > vy ? vx - vy : vy - vx); break;
        case 7: res = (u64)(vx > vy ? vx - vy : vy - vx); break;
        case 8: res = dacc + (u64)(vx * vy); break;
        case 10: res = dacc - (u64)(vx * vy); break;
        case 12: res = (u64)(vx * vy); break;
        case 9:
        case 11:
        case 13: {
            /* Saturation happens twice in the accumulating forms: once for the doubled product,
               once for the sum. 0x8000 times 0x8000 doubled is 2^31 and becomes 0x7FFFFFFF before
               it is added to or subtracted from the accumulator. */
            u64 p = sat_s(c, sx * sy * 2, ws);
            if (opc == 13) {
                res = p;
            } else {
                i128 t = sext(dacc, ws) + (opc == 9 ? sext(p, ws) : -(i128)sext(p, ws));
                res = sat_s(c, t, ws);
            }
            break;
        }
        default: {
            /* ADDHN, RADDHN, SUBHN, RSUBHN: the high half of the wide sum, to narrow lanes. */
            u32 half = 8u << size;
            u64 x2 = el(&a, ws, i), y2 = el(&b, ws, i);
            u64 s = opc == 4 ? x2 + y2 : x2 - y2;
            /* Half of the discarded part is added for the rounding forms. For byte results a sum
               of 0x1280 becomes 0x1300 and yields 0x13, where truncation yields 0x12. */
            if (u)
                s += 1ull << (half - 1);
            set_el(&r, size, hi + i, (s & emask(ws)) >> half);
            /* Skips the wide store at the end of the loop, as the narrow lane has already been
               set. */
            continue;
        }
        }
        set_el(&r, ws, i, res & emask(ws));
    }
    if (opc == 4 || opc == 6) {
        if (q)
            r.d[0] = acc.d[0]; /* the "2" forms write the upper half only */
        put_vec(c, d, r, q);
        return 1;
    }
    if (scalar) {
        put_scalar(c, d, r.d[0], ws);
        return 1;
    }
    /* A long or wide result fills all 128 bits even when Q is clear, because Q only chose the
       source half; put_vec would wrongly clear the upper part. */
    c->v[d] = r;
    return 1;
}

/* ---- Two-register miscellaneous ---- */

static u32 cls_el(u64 x, u32 sz)
{
    u32 n = 8u << sz;
    i64 v = sext(x, sz);
    u64 t = (u64)(v ^ (v >> 1)) & emask(sz); /* the top bit that differs from the sign */
    return t ? n - 1 - (63 - (u32)__builtin_clzll(t)) - 1 : n - 1;
}
static u32 clz_el(u64 x, u32 sz)
{
    u32 n = 8u << sz;
    x &= emask(sz);
    /* Zero is tested first because __builtin_clzll is undefined for it; its count is the full
       element width. */
    return x ? n - 1 - (63 - (u32)__builtin_clzll(x)) : n;
}

/* One integer lane of a two-register form (not the pairwise, narrowing or reversing ones). */
static u64 misc_int(CPU *c, u32 key, u64 x, u64 d, u32 sz, u32 *ok)
{
    u64 m = emask(sz);
    i64 v = sext(x, sz);
    switch (key) {
    /* The two mixed-sign additions read one operand signed and the other unsigned, so the
       accumulator d and x must be extended differently before the sum is saturated to the
       accumulator's kind. */
    case 0x03: return sat_s(c, (i128)sext(d, sz) + (i128)(x & m), sz); /* SUQADD */
    case 0x43: return sat_u(c, (i128)(d & m) + (i128)v, sz);           /* USQADD */
    case 0x04: return cls_el(x, sz);                                   /* CLS */
    case 0x44: return clz_el(x, sz);                                   /* CLZ */
    /* Negation is done in 128 bits so that the most negative value has a positive counterpart to
       saturate from: byte -128 gives 128, clamped to 127 with QC. The plain ABS further down wraps
       and returns 0x80. */
    case 0x07: return sat_s(c, v < 0 ? -(i128)v : (i128)v, sz);        /* SQABS */
    case 0x47: return sat_s(c, -(i128)v, sz);                          /* SQNEG */
    case 0x08: return v > 0 ? m : 0;                                   /* CMGT #0 */
    case 0x48: return v >= 0 ? m : 0;                                  /* CMGE #0 */
    case 0x09: return v == 0 ? m : 0;                                  /* CMEQ #0 */
    case 0x49: return v <= 0 ? m : 0;                                  /* CMLE #0 */
    case 0x0A: return v < 0 ? m : 0;                                   /* CMLT #0 */
    case 0x0B: return (u64)(v < 0 ? 0 - (u64)v : (u64)v) & m;          /* ABS */
    case 0x4B: return (0 - x) & m;                                     /* NEG */
    default: *ok = 0; return 0;
    }
}

/* One floating-point lane: key = opcode | a << 5 | U << 6. */
static u64 misc_fp(CPU *c, u32 key, u64 x, u32 width, u32 *ok)
{
    /* The integer result or operand has the same width as the floating-point lane in all
       conversions of this group. */
    u32 iw = width;
    switch (key) {
    case 0x18: return kiv_fp_round(c, x, width, 0, 0);    /* FRINTN */
    case 0x38: return kiv_fp_round(c, x, width, 1, 0);    /* FRINTP */
    case 0x19: return kiv_fp_round(c, x, width, 2, 0);    /* FRINTM */
    case 0x39: return kiv_fp_round(c, x, width, 3, 0);    /* FRINTZ */
    case 0x58: return kiv_fp_round(c, x, width, 4, 0);    /* FRINTA */
    case 0x59: return kiv_fp_round(c, x, width, FPRM, 1); /* FRINTX */
    case 0x79: return kiv_fp_round(c, x, width, FPRM, 0); /* FRINTI */
    /* Float to integer, the last argument being the rounding mode numbered as in the
       round-to-integral cases above: 0 to nearest even, 1 up, 2 down, 3 toward zero, 4 to nearest
       with ties away. The argument after iw is 1 for the unsigned forms. */
    case 0x1A: return kiv_fp_to_int(c, x, width, iw, 0, 0, 0);
    case 0x3A: return kiv_fp_to_int(c, x, width, iw, 0, 0, 1);
    case 0x1B: return kiv_fp_to_int(c, x, width, iw, 0, 0, 2);
    case 0x3B: return kiv_fp_to_int(c, x, width, iw, 0, 0, 3);
    case 0x1C: return kiv_fp_to_int(c, x, width, iw, 0, 0, 4);
    case 0x5A: return kiv_fp_to_int(c, x, width, iw, 1, 0, 0);
    case 0x7A: return kiv_fp_to_int(c, x, width, iw, 1, 0, 1);
    case 0x5B: return kiv_fp_to_int(c, x, width, iw, 1, 0, 2);
    case 0x7B: return kiv_fp_to_int(c, x, width, iw, 1, 0, 3);
    case 0x5C: return kiv_fp_to_int(c, x, width, iw, 1, 0, 4);
    case 0x1D: return kiv_fp_from_int(c, x, iw, width, 0, 0); /* SCVTF */
    case 0x5D: return kiv_fp_from_int(c, x, iw, width, 1, 0); /* UCVTF */
    case 0x3D: return kiv_fp_unary(c, x, width, 1);           /* FRECPE */
    case 0x7D: return kiv_fp_unary(c, x, width, 2);           /* FRSQRTE */
    case 0x7F: return kiv_fp_unary(c, x, width, KIV_FP_SQRT); /* FSQRT */
    case 0x2F: return x & ((1ull << (width - 1)) - 1);        /* FABS */
    case 0x6F: return fp_neg(x, width);                       /* FNEG */
    case 0x2C: return kiv_fp_compare(c, x, 0, width, 1) == 2 ? ~0ull : 0;
    case 0x2D: return kiv_fp_compare(c, x, 0, width, 0) == 6 ? ~0ull : 0;
    /* Less than zero is computed as zero greater than x, with the operands swapped. Testing for
       the absence of "greater or equal" instead would make a NaN compare as true. */
    case 0x2E: return kiv_fp_compare(c, 0, x, width, 1) == 2 ? ~0ull : 0;
    case 0x6C: {
        u32 r = kiv_fp_compare(c, x, 0, width, 1);
        return r == 2 || r == 6 ? ~0ull : 0;
    }
    case 0x6D: {
        u32 r = kiv_fp_compare(c, 0, x, width, 1);
        return r == 2 || r == 6 ? ~0ull : 0;
    }
    /* The integer estimates exist for 32-bit lanes only. The comma expression reports the encoding
       as refused and yields 0 as the value. */
    case 0x3C: return width == 32 ? urecpe32((u32)x) : (*ok = 0, 0);  /* URECPE */
    case 0x7C: return width == 32 ? ursqrte32((u32)x) : (*ok = 0, 0); /* URSQRTE */
    default: *ok = 0; return 0;
    }
}

/* FRECPX: the exponent inverted, the fraction cleared. */
static u64 frecpx(CPU *c, u64 x, u32 width)
{
    /* F is the number of fraction bits and E the number of exponent bits. Inverting all exponent
       bits gives a rough reciprocal scale: single 1.0 has exponent 127, which becomes 128, so the
       result is 2.0. */
    u32 F = width == 64 ? 52 : 23, E = width == 64 ? 11 : 8;
    u64 sign = x & (1ull << (width - 1)), emax = (1ull << E) - 1;
    u64 e = (x >> F) & emax, frac = x & ((1ull << F) - 1);
    if (e == emax && frac) /* a NaN: the usual propagation, through a NaN-only operation */
        return kiv_fp_binary(c, x, x, width, KIV_FP_ADD);
    if (e == 0 && frac && (c->fpcr & (1u << 24)))
        c->fpsr |= 1u << 7; /* a flushed subnormal input */
    /* A zero exponent would invert to all ones, the encoding of infinity and NaN, so zeros and
       subnormals take the largest finite exponent instead. */
    if (e == 0)
        return sign | (emax - 1) << F;
    return sign | ((~e & emax) << F);
}

/* Narrows one element of twice the size sz to sz: plain truncation, signed to unsigned, signed to
   signed, or unsigned to unsigned. It returns 0 and leaves *out alone for another key; two_misc
   passes only the four it knows. */
static u32 narrow_op(CPU *c, u32 key, u64 x, u32 sz, u64 *out)
{
    u32 ws = sz + 1;
    i64 v = sext(x, ws);
    switch (key) {
    case 0x12: *out = x & emask(sz); return 1;                       /* XTN */
    case 0x52: *out = sat_u(c, (i128)v, sz); return 1;               /* SQXTUN */
    case 0x14: *out = sat_s(c, (i128)v, sz); return 1;               /* SQXTN */
    case 0x54: *out = sat_u(c, (i128)(x & emask(ws)), sz); return 1; /* UQXTN */
    default: return 0;
    }
}

/* Tells floating point from integer first, then scalar from vector, and treats the forms that
   change the lane layout (conversion, narrowing, reversal, pairwise long) apart. What remains goes
   lane by lane through misc_fp or misc_int. */
static u32 two_misc(CPU *c, u32 w, u32 scalar)
{
    u32 q = bits(w, 30, 1), u = bits(w, 29, 1), size = bits(w, 22, 2), opc = bits(w, 12, 5);
    u32 n = bits(w, 5, 5), d = bits(w, 0, 5);
    V128 a = c->v[n], acc = c->v[d], r;
    r.d[0] = r.d[1] = 0;
    u32 ok = 1, key = opc | u << 6;
    /* Opcodes 0x0C to 0x0F are the floating-point compares with zero, FABS and FNEG only when the
       high size bit is set. With it clear they stay on the integer side, where misc_int refuses
       them. */
    u32 fp = opc >= 0x16 || (opc >= 0x0C && opc <= 0x0F && (size >> 1));
    if (fp) {
        u32 sz = size & 1, width = fw(sz), fkey = opc | (size >> 1) << 5 | u << 6;
        if (opc == 0x16 || opc == 0x17) {
            if (size >> 1)
                return 0;
            if (fkey == 0x56 && !sz)
                return 0; /* FCVTXN is double to single only */
            if (fkey == 0x57)
                return 0;
            if (scalar) {
                if (fkey != 0x56)
                    return 0;
                /* FCVTXN uses its own mode 5, round to odd, instead of the mode in FPCR, so that a
                   further rounding to a narrower format is not falsified by this one. */
                put_scalar(c, d, kiv_fp_convert(c, a.d[0], 64, 32, 5), 2);
                return 1;
            }
            u32 lanes = sz ? 2 : 4;
            if (opc == 0x16) { /* FCVTN, FCVTXN: to the lower or (with Q) upper half */
                /* Starting from the old destination keeps its lower half when Q directs the
                   narrowed lanes to the upper half. With Q clear the lower half is overwritten and
                   the upper half cleared below. */
                r = acc;
                for (u32 i = 0; i < lanes; i++) {
                    u64 x = el(&a, 2 + sz, i);
                    u64 y = fkey == 0x56 ? kiv_fp_convert(c, x, 64, 32, 5)
                                         : kiv_fp_convert(c, x, width, width / 2, FPRM);
                    /* Result elements are half as wide as the source's. Two doubles with Q set go
                       to word lanes 2 and 3, four singles to halfword lanes 4 to 7. */
                    set_el(&r, 1 + sz, q * lanes + i, y);
                }
                if (!q)
                    r.d[1] = 0;
                c->v[d] = r;
                return 1;
            }
            for (u32 i = 0; i < lanes; i++) /* FCVTL: from the lower or upper half */
                set_el(&r, 2 + sz, i,
                       kiv_fp_convert(c, el(&a, 1 + sz, q * lanes + i), width / 2, width, FPRM));
            c->v[d] = r;
            return 1;
        }
        if (scalar) {
            if (fkey == 0x3F) {
                put_scalar(c, d, frecpx(c, el(&a, 2 + sz, 0), width), 2 + sz);
                return 1;
            }
            /* These operations (round to integral, FABS, FNEG, FSQRT and the integer estimates)
               are vector-only in this group. misc_fp would accept them, so they must be refused
               before the call. */
            if (fkey == 0x18 || fkey == 0x38 || fkey == 0x19 || fkey == 0x39 || fkey == 0x58 ||
                fkey == 0x59 || fkey == 0x79 || fkey == 0x2F || fkey == 0x6F || fkey == 0x7F ||
                fkey == 0x3C || fkey == 0x7C)
                return 0;
            u64 x = misc_fp(c, fkey, el(&a, 2 + sz, 0), width, &ok);
            if (!ok)
                return 0;
            put_scalar(c, d, x, 2 + sz);
            return 1;
        }
        if (sz && !q)
            return 0;
        if ((fkey == 0x3C || fkey == 0x7C) && sz)
            return 0;
        u32 lanes = (q ? 16u : 8u) >> (2 + sz);
        for (u32 i = 0; i < lanes; i++) {
            u64 x = misc_fp(c, fkey, el(&a, 2 + sz, i), width, &ok);
            if (!ok)
                return 0;
            set_el(&r, 2 + sz, i, x);
        }
        put_vec(c, d, r, q);
        return 1;
    }
    if (scalar) {
        switch (key) {
        case 0x03:
        case 0x43:
        case 0x07:
        case 0x47: break;
        case 0x08:
        case 0x48:
        case 0x09:
        case 0x49:
        case 0x0A:
        case 0x0B:
        case 0x4B:
            if (size != 3)
                return 0;
            break;
        case 0x52:
        case 0x14:
        case 0x54: {
            if (size == 3)
                return 0;
            u64 y = 0;
            /* The source is lane 0 at twice the size. The return value needs no check, because the
               case labels admit only keys that narrow_op handles. */
            narrow_op(c, key, el(&a, size + 1, 0), size, &y);
            put_scalar(c, d, y, size);
            return 1;
        }
        default: return 0;
        }
        u64 x = misc_int(c, key, el(&a, size, 0), el(&acc, size, 0), size, &ok);
        put_scalar(c, d, x, size);
        return ok;
    }
    u32 lanes = (q ? 16u : 8u) >> size;
    switch (key) {
    case 0x00:
    case 0x40:
    case 0x01: {                                          /* REV64, REV32, REV16 */
        u32 cont = key == 0x00 ? 3 : key == 0x40 ? 2 : 1; /* log2 of the container's bytes */
        if (size >= cont)
            return 0;
        /* Reversing lanes inside a container is an exclusive or on the lane index. Bytes in a
           64-bit container give flip = 7, so lane 0 takes lane 7 and lane 9 takes lane 14. An
           element as large as its container is refused above. */
        u32 flip = (1u << (cont - size)) - 1;
        for (u32 i = 0; i < lanes; i++)
            set_el(&r, size, i, el(&a, size, i ^ flip));
        put_vec(c, d, r, q);
        return 1;
    }
    case 0x02:
    case 0x42:
    case 0x06:
    case 0x46: { /* SADDLP, UADDLP, SADALP, UADALP */
        if (size == 3)
            return 0;
        u32 ws = size + 1;
        for (u32 i = 0; i < lanes / 2; i++) {
            u64 x = el(&a, size, 2 * i), y = el(&a, size, 2 * i + 1);
            /* Neighbouring lanes are added at double width, so no carry is lost: unsigned bytes
               255 and 255 give 510. The accumulating forms then add the old wide lane and wrap at
               its size. */
            u64 s = u ? x + y : (u64)(sext(x, size) + sext(y, size));
            if (opc == 0x06)
                s += el(&acc, ws, i);
            set_el(&r, ws, i, s & emask(ws));
        }
        put_vec(c, d, r, q);
        return 1;
    }
    case 0x05: /* CNT */
    case 0x45: /* NOT, RBIT */
        /* Here size is part of the opcode, not a lane size: CNT requires 0, and with U set 0 means
           NOT and 1 means RBIT. */
        if (size > (u ? 1u : 0u))
            return 0;
        for (u32 i = 0; i < (q ? 16u : 8u); i++) { /* byte lanes whatever the size field */
            u64 x = a.b[i];
            /* rbit64 reverses all 64 bits, which moves the reversed byte to the top; the shift by
               56 brings it back down. Byte 0x01 becomes 0x80. */
            r.b[i] = !u ? (u8)__builtin_popcount((u32)x) : size ? (u8)(rbit64(x) >> 56) : (u8)~x;
        }
        put_vec(c, d, r, q);
        return 1;
    case 0x12:
    case 0x52:
    case 0x14:
    case 0x54: { /* XTN, SQXTUN, SQXTN, UQXTN */
        if (size == 3)
            return 0;
        u32 nl = 8u >> size;
        r = acc;
        for (u32 i = 0; i < nl; i++) {
            u64 y = 0;
            narrow_op(c, key, el(&a, size + 1, i), size, &y);
            set_el(&r, size, q * nl + i, y);
        }
        if (!q)
            r.d[1] = 0;
        c->v[d] = r;
        return 1;
    }
    case 0x53: { /* SHLL, SHLL2 */
        if (size == 3)
            return 0;
        u32 nl = 8u >> size;
        /* SHLL shifts by exactly the element size, so each source element lands in the upper half
           of its wide lane and no significant bit is lost: byte 0x81 gives 0x8100. */
        for (u32 i = 0; i < nl; i++)
            set_el(&r, size + 1, i, el(&a, size, q * nl + i) << (8u << size));
        c->v[d] = r;
        return 1;
    }
    default: break;
    }
    /* The checks from here on cover the plain lane operations only: 64-bit lanes need the full
       register, and the leading-bit counts have no 64-bit lanes at all. */
    if (size == 3 && !q)
        return 0;
    if ((key == 0x04 || key == 0x44) && size == 3)
        return 0;
    for (u32 i = 0; i < lanes; i++) {
        u64 x = misc_int(c, key, el(&a, size, i), el(&acc, size, i), size, &ok);
        if (!ok)
            return 0;
        set_el(&r, size, i, x);
    }
    put_vec(c, d, r, q);
    return 1;
}

/* ---- Reductions across lanes, scalar pairwise ---- */

static u64 reduce_fp(CPU *c, u32 key, const u64 *x, u32 count, u32 width)
{
    /* Combines the lanes as a balanced tree, (x0 op x1) op (x2 op x3), not from left to right. The
       order can decide which NaN is passed on. count must be a power of two; across passes 4. */
    if (count == 1)
        return x[0];
    u64 lo = reduce_fp(c, key, x, count / 2, width),
        hi = reduce_fp(c, key, x + count / 2, count / 2, width);
    switch (key) {
    case 0x0C: return kiv_fp_minmax(c, lo, hi, width, 0, 1);
    case 0x2C: return kiv_fp_minmax(c, lo, hi, width, 1, 1);
    case 0x0F: return kiv_fp_minmax(c, lo, hi, width, 0, 0);
    case 0x2F: return kiv_fp_minmax(c, lo, hi, width, 1, 0);
    default: return kiv_fp_binary(c, lo, hi, width, KIV_FP_ADD);
    }
}

/* Reduces all lanes of one register to a single scalar. Short vectors that would have only one or
   two lanes left are refused: 64-bit lanes altogether and 32-bit lanes without Q. */
static u32 across(CPU *c, u32 w)
{
    u32 q = bits(w, 30, 1), u = bits(w, 29, 1), size = bits(w, 22, 2), opc = bits(w, 12, 5);
    u32 n = bits(w, 5, 5), d = bits(w, 0, 5);
    V128 a = c->v[n];
    if (opc == 0x0C || opc == 0x0F) {
        /* FMAXNMV, FMINNMV, FMAXV, FMINV: four singles only (the U=0 forms are half). */
        if (!u || !q || (size & 1))
            return 0;
        u64 x[4] = {a.s[0], a.s[1], a.s[2], a.s[3]};
        put_scalar(c, d, reduce_fp(c, opc | (size >> 1) << 5, x, 4, 32), 2);
        return 1;
    }
    u32 lanes = (q ? 16u : 8u) >> size;
    if (size == 3 || (size == 2 && !q))
        return 0;
    u64 acc;
    switch (opc | u << 6) {
    case 0x03:
    case 0x43: { /* SADDLV, UADDLV */
        acc = 0;
        for (u32 i = 0; i < lanes; i++)
            acc += u ? el(&a, size, i) : (u64)sext(el(&a, size, i), size);
        /* The long sum is stored at twice the element size, which holds it without overflow:
           sixteen unsigned bytes of 255 make 4080. */
        put_scalar(c, d, acc, size + 1);
        return 1;
    }
    case 0x0A:
    case 0x4A:
    case 0x1A:
    case 0x5A: { /* SMAXV, UMAXV, SMINV, UMINV */
        u32 mn = opc == 0x1A;
        acc = el(&a, size, 0);
        for (u32 i = 1; i < lanes; i++) {
            u64 x = el(&a, size, i);
            /* Both relations are computed with the signedness U asks for, and acc keeps the raw
               zero-extended lane so that it can be stored without conversion. */
            i32 gt = u ? x > acc : sext(x, size) > sext(acc, size);
            i32 lt = u ? x < acc : sext(x, size) < sext(acc, size);
            if (mn ? lt : gt)
                acc = x;
        }
        put_scalar(c, d, acc, size);
        return 1;
    }
    case 0x1B: /* ADDV */
        acc = 0;
        for (u32 i = 0; i < lanes; i++)
            acc += el(&a, size, i);
        /* ADDV keeps the element size, so the sum wraps when put_scalar masks it: sixteen bytes of
           0xFF sum to 0xFF0 and leave 0xF0. */
        put_scalar(c, d, acc, size);
        return 1;
    default: return 0;
    }
}

/* Combines lanes 0 and 1 of one register into a scalar. The full register is read whatever the
   size, so two doubles are available without a Q bit. */
static u32 scalar_pairwise(CPU *c, u32 w)
{
    u32 u = bits(w, 29, 1), size = bits(w, 22, 2), opc = bits(w, 12, 5);
    u32 n = bits(w, 5, 5), d = bits(w, 0, 5);
    V128 a = c->v[n];
    if (!u) {
        if (opc != 0x1B || size != 3)
            return 0; /* ADDP; the U=0 floating-point forms are half precision */
        put_scalar(c, d, a.d[0] + a.d[1], 3);
        return 1;
    }
    u32 sz = size & 1, width = fw(sz), key = opc | (size >> 1) << 5;
    u64 x = el(&a, 2 + sz, 0), y = el(&a, 2 + sz, 1), r;
    switch (key) {
    case 0x0C: r = kiv_fp_minmax(c, x, y, width, 0, 1); break;
    case 0x2C: r = kiv_fp_minmax(c, x, y, width, 1, 1); break;
    case 0x0D: r = kiv_fp_binary(c, x, y, width, KIV_FP_ADD); break;
    case 0x0F: r = kiv_fp_minmax(c, x, y, width, 0, 0); break;
    case 0x2F: r = kiv_fp_minmax(c, x, y, width, 1, 0); break;
    default: return 0;
    }
    put_scalar(c, d, r, 2 + sz);
    return 1;
}

/* ---- Copies, permutes, EXT, table lookups ---- */

static u32 copy(CPU *c, u32 w, u32 scalar)
{
    u32 q = bits(w, 30, 1), op = bits(w, 29, 1), imm5 = bits(w, 16, 5), imm4 = bits(w, 11, 4);
    u32 n = bits(w, 5, 5), d = bits(w, 0, 5);
    /* The lowest set bit of imm5 gives the element size and the bits above it the lane. imm5 =
       01010 has bit 1 set, so halfwords, lane 01010 >> 2 = 2. If the low four bits are all zero
       there is no size and the word is refused. */
    u32 sz = imm5 & 1 ? 0 : imm5 & 2 ? 1 : imm5 & 4 ? 2 : imm5 & 8 ? 3 : 4;
    if (sz == 4)
        return 0;
    u32 idx = imm5 >> (sz + 1);
    V128 r;
    r.d[0] = r.d[1] = 0;
    if (scalar) {
        if (op || imm4)
            return 0;
        put_scalar(c, d, el(&c->v[n], sz, idx), sz);
        return 1;
    }
    if (op) { /* INS (element) */
        if (!q)
            return 0;
        r = c->v[d];
        /* For the element insert imm5 names the destination lane and imm4 the source lane, scaled
           by the size. The other destination lanes are kept, so r starts as the old register. */
        set_el(&r, sz, idx, el(&c->v[n], sz, imm4 >> sz));
        c->v[d] = r;
        return 1;
    }
    switch (imm4) {
    case 0:   /* DUP (element) */
    case 1: { /* DUP (general) */
        if (sz == 3 && !q)
            return 0;
        u64 x = imm4 ? RX(n) : el(&c->v[n], sz, idx);
        for (u32 i = 0; i < ((q ? 16u : 8u) >> sz); i++)
            set_el(&r, sz, i, x);
        put_vec(c, d, r, q);
        return 1;
    }
    case 3: /* INS (general) */
        if (!q)
            return 0;
        r = c->v[d];
        set_el(&r, sz, idx, RX(n));
        c->v[d] = r;
        return 1;
    case 5: /* SMOV */
        /* A sign-extending move must widen: bytes and halfwords go to either register width, words
           only to the 64-bit one. */
        if (sz >= 2 + q)
            return 0;
        SETX(d,
             q ? (u64)sext(el(&c->v[n], sz, idx), sz) : (u64)(u32)sext(el(&c->v[n], sz, idx), sz));
        return 1;
    case 7: /* UMOV */
        /* The zero-extending move has one encoding per size: 64-bit lanes require Q, all smaller
           ones require it clear. */
        if (q ? sz != 3 : sz == 3)
            return 0;
        SETX(d, el(&c->v[n], sz, idx));
        return 1;
    default: return 0;
    }
}

/* Builds each result lane from a lane of a or b. The top opcode bit, part, selects the first or
   second variant of the three patterns. Sources are copied, so the destination may overlap them. */
static u32 permute(CPU *c, u32 w)
{
    u32 q = bits(w, 30, 1), size = bits(w, 22, 2), opc = bits(w, 12, 3);
    u32 m = bits(w, 16, 5), n = bits(w, 5, 5), d = bits(w, 0, 5);
    if ((opc & 3) == 0 || (size == 3 && !q))
        return 0;
    V128 a = c->v[n], b = c->v[m], r;
    r.d[0] = r.d[1] = 0;
    u32 lanes = (q ? 16u : 8u) >> size, part = opc >> 2, half = lanes / 2;
    for (u32 i = 0; i < lanes; i++) {
        u64 x;
        switch (opc & 3) {
        case 1: { /* UZP: the even (odd) elements of a then b */
            /* k runs over the lanes of a followed by those of b. With four lanes and part = 1 it
               takes 1, 3, 5, 7, that is a1, a3, b1, b3. */
            u32 k = 2 * i + part;
            x = k < lanes ? el(&a, size, k) : el(&b, size, k - lanes);
            break;
        }
        case 2: /* TRN */
            /* Even result lanes come from a and odd ones from b, both at the same pair position.
               With four lanes and part = 0 the result is a0, b0, a2, b2. */
            x = (i & 1) ? el(&b, size, (i & ~1u) + part) : el(&a, size, i + part);
            break;
        default: /* ZIP */
            /* Interleaves the lower halves of both sources, or the upper halves with part = 1:
               four lanes then give a2, b2, a3, b3. */
            x = (i & 1) ? el(&b, size, part * half + i / 2) : el(&a, size, part * half + i / 2);
            break;
        }
        set_el(&r, size, i, x);
    }
    put_vec(c, d, r, q);
    return 1;
}

static u32 ext(CPU *c, u32 w)
{
    u32 q = bits(w, 30, 1), imm4 = bits(w, 11, 4);
    u32 m = bits(w, 16, 5), n = bits(w, 5, 5), d = bits(w, 0, 5);
    /* In the 64-bit form only 16 bytes are joined, so the start must be below 8; otherwise the
       window would run past the bytes that were filled in. */
    if (bits(w, 22, 2) || (!q && imm4 >= 8))
        return 0;
    u8 cat[32];
    u32 bytes = q ? 16 : 8;
    for (u32 i = 0; i < bytes; i++) {
        cat[i] = c->v[n].b[i];
        cat[bytes + i] = c->v[m].b[i];
    }
    V128 r;
    r.d[0] = r.d[1] = 0;
    /* The result is a window of the joined bytes starting at imm4. With Q set and imm4 = 3 it is
       bytes 3 to 15 of the first source, then bytes 0 to 2 of the second. */
    for (u32 i = 0; i < bytes; i++)
        r.b[i] = cat[imm4 + i];
    put_vec(c, d, r, q);
    return 1;
}

/* ---- Shifts by an immediate ---- */

static u32 shift_imm(CPU *c, u32 w, u32 scalar)
{
    u32 q = bits(w, 30, 1), u = bits(w, 29, 1), immh = bits(w, 19, 4), immb = bits(w, 16, 3);
    u32 opc = bits(w, 11, 5), n = bits(w, 5, 5), d = bits(w, 0, 5);
    /* The highest set bit of immh gives the element size, and the amount is coded relative to it.
       immh = 0010, immb = 101 makes immhb 21 and the size 16 bits: a right shift by 32 - 21 = 11
       or a left shift by 21 - 16 = 5. Right shifts thus run from 1 to the element size, left
       shifts from 0 to one less. */
    u32 sz = immh & 8 ? 3 : immh & 4 ? 2 : immh & 2 ? 1 : 0;
    u32 esize = 8u << sz, immhb = immh << 3 | immb;
    u32 rshift = 2 * esize - immhb, lshift = immhb - esize;
    V128 a = c->v[n], acc = c->v[d], r;
    r.d[0] = r.d[1] = 0;
    u32 narrow = opc >= 0x10 && opc <= 0x13, lng = opc == 0x14;
    if (narrow || lng) {
        if (sz == 3)
            return 0;
        if (scalar && (lng || (opc <= 0x11 && !u)))
            return 0; /* SHRN, RSHRN and SSHLL have no scalar form */
    } else if (opc == 0x1C || opc == 0x1F) {
        if (sz < 2 || (!scalar && sz == 3 && !q))
            return 0; /* the half-precision forms are a later extension */
    } else if (scalar) {
        /* Only the saturating left shifts have scalar forms below 64 bits. */
        if (opc != 0x0C && opc != 0x0E && sz != 3)
            return 0;
    } else if (sz == 3 && !q) {
        return 0;
    }
    if (lng) { /* SSHLL, USHLL */
        u32 nl = 8u >> sz;
        for (u32 i = 0; i < nl; i++) {
            u64 x = el(&a, sz, q * nl + i);
            u64 v = u ? x : (u64)sext(x, sz);
            /* Widening comes before the shift, so no bits fall off the top. The mask removes the
               sign bits above the wide element. */
            set_el(&r, sz + 1, i, (v << lshift) & emask(sz + 1));
        }
        c->v[d] = r;
        return 1;
    }
    if (narrow) {
        /* SHRN, RSHRN, SQSHRUN, SQRSHRUN, SQSHRN, UQSHRN, SQRSHRN, UQRSHRN from twice the size. */
        u32 ws = sz + 1, rnd = opc & 1, nl = scalar ? 1 : 8u >> sz;
        if (!scalar)
            r = acc;
        for (u32 i = 0; i < nl; i++) {
            u64 x = el(&a, ws, i);
            /* The two lower opcodes treat the source as signed even with U set, because there U
               asks for a signed value saturated to an unsigned result. In the upper two U makes
               the source unsigned as well. */
            u32 src_unsigned = opc >= 0x12 && u;
            i128 v = src_unsigned ? (i128)x : (i128)sext(x, ws);
            if (rnd)
                v += (i128)1 << (rshift - 1);
            v >>= rshift;
            u64 y;
            if (opc <= 0x11)
                y = u ? sat_u(c, v, sz) : (u64)v & emask(sz);
            else
                y = u ? sat_u(c, v, sz) : sat_s(c, v, sz);
            /* With Q set the narrow lanes go above the old lower half, which r already holds from
               acc. */
            if (scalar)
                r.d[0] = y;
            else
                set_el(&r, sz, q * nl + i, y);
        }
        if (scalar) {
            put_scalar(c, d, r.d[0], sz);
            return 1;
        }
        if (!q)
            r.d[1] = 0;
        c->v[d] = r;
        return 1;
    }
    u32 lanes = scalar ? 1 : (q ? 16u : 8u) >> sz;
    for (u32 i = 0; i < lanes; i++) {
        u64 x = el(&a, sz, i), dv = el(&acc, sz, i), y;
        i128 sv = u ? (i128)x : (i128)sext(x, sz);
        switch (opc) {
        case 0x00:   /* SSHR, USHR */
        case 0x02:   /* SSRA, USRA */
        case 0x04:   /* SRSHR, URSHR */
        case 0x06: { /* SRSRA, URSRA */
            i128 v = sv;
            /* Bit 2 of the opcode asks for rounding and bit 1 for accumulation. The 128-bit value
               allows a shift by the full 64 bits and keeps the carry of the rounding constant. */
            if (opc & 4)
                v += (i128)1 << (rshift - 1);
            v >>= rshift;
            y = (u64)v;
            if (opc & 2)
                y += dv;
            break;
        }
        case 0x08: { /* SRI */
            if (!u)
                return 0;
            /* The mask marks the bits the shifted value covers; the destination keeps the rest.
               For bytes and a shift of 3 it is 0x1F, so the top three bits are old. A shift of 64
               covers nothing and is handled apart, since shifting a 64-bit value by 64 is
               undefined. */
            u64 mask = rshift >= 64 ? 0 : emask(sz) >> rshift;
            y = (dv & ~mask) | ((rshift >= 64 ? 0 : x >> rshift) & mask);
            break;
        }
        case 0x0A: { /* SHL, SLI */
            /* Mirror image of the right insert: for bytes and a shift of 3 the mask is 0xF8, and
               SLI keeps the low three destination bits. */
            u64 mask = (emask(sz) << lshift) & emask(sz);
            y = u ? (dv & ~mask) | ((x << lshift) & mask) : x << lshift;
            break;
        }
        case 0x0C: /* SQSHLU */
            if (!u)
                return 0;
            /* A signed source saturated to an unsigned result: byte -1 gives 0 and byte 100
               shifted by 2 gives 400, clamped to 255. Both set QC. */
            y = sat_u(c, (i128)sext(x, sz) * ((i128)1 << lshift), sz);
            break;
        case 0x0E: /* SQSHL, UQSHL */
            y = u ? sat_u(c, (i128)x * ((i128)1 << lshift), sz)
                  : sat_s(c, (i128)sext(x, sz) * ((i128)1 << lshift), sz);
            break;
        case 0x1C: /* SCVTF, UCVTF (fixed point) */
            /* The right shift amount doubles as the number of fraction bits of the fixed-point
               operand, from 1 to the element size. */
            y = kiv_fp_from_int(c, x, esize, esize, u, rshift);
            break;
        case 0x1F: /* FCVTZS, FCVTZU (fixed point) */
            y = kiv_fp_to_int(c, x, esize, esize, u, rshift, 3);
            break;
        default: return 0;
        }
        set_el(&r, sz, i, y & emask(sz));
    }
    if (scalar)
        put_scalar(c, d, r.d[0], sz);
    else
        put_vec(c, d, r, q);
    return 1;
}

/* ---- By element ---- */

static u32 by_element(CPU *c, u32 w, u32 scalar)
{
    u32 q = bits(w, 30, 1), u = bits(w, 29, 1), size = bits(w, 22, 2), opc = bits(w, 12, 4);
    u32 L = bits(w, 21, 1), M = bits(w, 20, 1), H = bits(w, 11, 1);
    u32 rm = bits(w, 16, 4), n = bits(w, 5, 5), d = bits(w, 0, 5);
    V128 a = c->v[n], acc = c->v[d], r;
    r.d[0] = r.d[1] = 0;
    u32 fp = (opc == 1 || opc == 5 || opc == 9) && !(u && opc != 9);
    if (fp) {
        if (!(size >> 1))
            return 0; /* half precision (size 00) is a later form; 01 is unallocated */
        /* The lane number is spread over H, L and M. Singles use H:L for lanes 0 to 3, doubles H
           alone, where a set L is refused. */
        u32 sz = size & 1, width = fw(sz), idx = sz ? H : H << 1 | L;
        if (sz && L)
            return 0;
        if (!scalar && sz && !q)
            return 0;
        u64 e = el(&c->v[M << 4 | rm], 2 + sz, idx);
        u32 lanes = scalar ? 1 : (q ? 16u : 8u) >> (2 + sz);
        for (u32 i = 0; i < lanes; i++) {
            u64 x = el(&a, 2 + sz, i), y;
            if (opc == 9)
                y = kiv_fp_binary(c, x, e, width, u ? 4 : KIV_FP_MUL);
            else
                y = kiv_fp_fma(c, el(&acc, 2 + sz, i), opc == 5 ? fp_neg(x, width) : x, e, width);
            set_el(&r, 2 + sz, i, y);
        }
        if (scalar)
            put_scalar(c, d, r.d[0], 2 + sz);
        else
            put_vec(c, d, r, q);
        return 1;
    }
    if (size != 1 && size != 2)
        return 0;
    /* A halfword index takes three bits, H:L:M, which leaves only four for the register, so just
       registers 0 to 15 can hold the element. Word elements use H:L and keep M as the register's
       fifth bit. */
    u32 idx = size == 1 ? H << 2 | L << 1 | M : H << 1 | L;
    u32 mreg = size == 1 ? rm : M << 4 | rm;
    u64 e = el(&c->v[mreg], size, idx);
    u32 key = opc | u << 4;
    u32 lng = key == 0x02 || key == 0x03 || key == 0x06 || key == 0x07 || key == 0x0A ||
              key == 0x0B || key == 0x12 || key == 0x16 || key == 0x1A;
    /* Of the integer operations only the saturating doubling ones have scalar forms. */
    if (scalar && key != 0x03 && key != 0x07 && key != 0x0B && key != 0x0C && key != 0x0D)
        return 0;
    if (lng) {
        u32 ws = size + 1, nl = scalar ? 1 : 8u >> size, hi = scalar ? 0 : q * nl;
        for (u32 i = 0; i < nl; i++) {
            u64 x = el(&a, size, hi + i);
            /* The product is kept in 128 bits because the doubling forms still multiply it by two
               before they saturate to the wide size. */
            i128 p = u ? (i128)x * (i128)e : (i128)sext(x, size) * sext(e, size);
            u64 dv = el(&acc, ws, i), y;
            switch (opc) {
            case 0x2: y = dv + (u64)p; break;
            case 0x6: y = dv - (u64)p; break;
            case 0xA: y = (u64)p; break;
            default: { /* SQDMLAL, SQDMLSL, SQDMULL */
                u64 pd = sat_s(c, p * 2, ws);
                if (opc == 0xB)
                    y = pd;
                else
                    y = sat_s(c, sext(dv, ws) + (opc == 0x3 ? sext(pd, ws) : -(i128)sext(pd, ws)),
                              ws);
                break;
            }
            }
            set_el(&r, ws, i, y & emask(ws));
        }
        if (scalar)
            put_scalar(c, d, r.d[0], ws);
        else
            c->v[d] = r;
        return 1;
    }
    u32 lanes = scalar ? 1 : (q ? 16u : 8u) >> size;
    for (u32 i = 0; i < lanes; i++) {
        u64 x = el(&a, size, i), dv = el(&acc, size, i), y;
        switch (key) {
        case 0x08: y = x * e; break;      /* MUL */
        case 0x10: y = dv + x * e; break; /* MLA */
        case 0x14: y = dv - x * e; break; /* MLS */
        case 0x0C:                        /* SQDMULH */
        case 0x0D: {                      /* SQRDMULH */
            u32 nb = 8u << size;
            /* The same doubled high half as in same_int, with opcode 0xD adding the rounding
               constant. For halfwords 0x4000 times 0x4000 is 2^28, doubled 2^29, and shifted by 16
               gives 0x2000. */
            i128 p =
                (i128)sext(x, size) * sext(e, size) * 2 + (opc == 0xD ? ((i128)1 << (nb - 1)) : 0);
            y = sat_s(c, p >> nb, size);
            break;
        }
        default: return 0;
        }
        set_el(&r, size, i, y & emask(size));
    }
    if (scalar)
        put_scalar(c, d, r.d[0], size);
    else
        put_vec(c, d, r, q);
    return 1;
}

/* ---- Loads and stores of structures ---- */

static u64 mem_read(u8 *M, u64 a, u32 sz)
{
    switch (sz) {
    case 0: return RD8(a);
    case 1: return RD16(a);
    case 2: return RD32(a);
    default: return RD64(a);
    }
}
static void mem_write(u8 *M, u64 a, u32 sz, u64 v)
{
    switch (sz) {
    case 0: WR8(a, v); break;
    case 1: WR16(a, v); break;
    case 2: WR32(a, v); break;
    default: WR64(a, v); break;
    }
}
/* Post-indexing: by the register Rm, or (Rm = 31) by the bytes transferred. */
static void post_index(CPU *c, u32 w, u32 n, u64 addr, u64 bytes)
{
    /* Bit 23 marks the post-indexed form; without it the base register is left alone. Callers run
       this after the transfers and pass the base as it was read at the start. */
    if (!bits(w, 23, 1))
        return;
    u32 m = bits(w, 16, 5);
    c->x[n] = addr + (m == 31 ? bytes : c->x[m]);
}

/* Transfers whole registers, with selem registers interleaved per structure and rpt consecutive
   registers repeated for the LD1 and ST1 forms. Reserved field values are refused before memory or
   registers are touched. */
static u32 ldst_multiple(CPU *c, u8 *M, u32 w)
{
    u32 q = bits(w, 30, 1), L = bits(w, 22, 1), opc = bits(w, 12, 4), size = bits(w, 10, 2);
    u32 n = bits(w, 5, 5), t = bits(w, 0, 5);
    if (bits(w, 21, 1) || (!bits(w, 23, 1) && bits(w, 16, 5)))
        return 0;
    u32 rpt, selem;
    switch (opc) {
    case 0: rpt = 1, selem = 4; break;
    case 2: rpt = 4, selem = 1; break;
    case 4: rpt = 1, selem = 3; break;
    case 6: rpt = 3, selem = 1; break;
    case 7: rpt = 1, selem = 1; break;
    case 8: rpt = 1, selem = 2; break;
    case 10: rpt = 2, selem = 1; break;
    default: return 0;
    }
    /* Interleaving needs at least two elements per register, so a single 64-bit lane is allowed
       only for the forms without structure. */
    if (size == 3 && !q && selem != 1)
        return 0;
    u64 addr = c->x[n], off = 0; /* register 31 is the stack pointer here */
    u32 esz = 1u << size, elements = (q ? 16u : 8u) >> size;
    /* The loop below writes only the lower lanes of a 64-bit form, so the upper halves have to be
       cleared separately. Stores must not do this, as their registers are sources. */
    if (L && !q)
        for (u32 k = 0; k < rpt * selem; k++)
            c->v[(t + k) & 31].d[1] = 0;
    for (u32 r = 0; r < rpt; r++)
        for (u32 e = 0; e < elements; e++)
            for (u32 s = 0; s < selem; s++) {
                /* One of r and s is always 0 here, because either rpt or selem is 1, so the sum
                   walks consecutive registers, wrapping from 31 to 0. For two-register LD2 memory
                   order is t[0], t+1[0], t[1], t+1[1]. */
                V128 *v = &c->v[(t + r + s) & 31];
                if (L)
                    set_el(v, size, e, mem_read(M, addr + off, size));
                else
                    mem_write(M, addr + off, size, el(v, size, e));
                off += esz;
            }
    post_index(c, w, n, addr, off);
    return 1;
}

/* Transfers one lane per register for one to four registers, or loads one element and copies it to
   all lanes. Loading a single lane keeps the register's other lanes, including the upper half. */
static u32 ldst_single(CPU *c, u8 *M, u32 w)
{
    u32 q = bits(w, 30, 1), L = bits(w, 22, 1), R = bits(w, 21, 1), opc = bits(w, 13, 3);
    u32 S = bits(w, 12, 1), size = bits(w, 10, 2), n = bits(w, 5, 5), t = bits(w, 0, 5);
    if (!bits(w, 23, 1) && bits(w, 16, 5))
        return 0;
    /* The register count less one is split over opcode bit 0 and R: both clear means one register,
       opcode bit 0 set and R clear means three. */
    u32 scale = opc >> 1, selem = ((opc & 1) << 1 | R) + 1, index = 0, replicate = 0;
    switch (scale) {
    case 3:
        if (!L || S)
            return 0;
        /* In the replicating form the size field holds the element size, which frees the index
           bits; it is load-only. */
        scale = size;
        replicate = 1;
        break;
    /* Q, S and the size field together form the lane number, and larger elements give up low bits
       that must then be zero. For bytes Q = 1, S = 0, size = 2 is lane 10, so Q does not mean a
       full-width vector here. */
    case 0: index = q << 3 | S << 2 | size; break;
    case 1:
        if (size & 1)
            return 0;
        index = q << 2 | S << 1 | size >> 1;
        break;
    default:
        if (size & 2)
            return 0;
        if (!(size & 1)) {
            index = q << 1 | S;
        } else {
            if (S)
                return 0;
            /* Opcode group 2 serves words and doublewords. With the low size bit set the element
               is 64 bits wide and only Q is left to choose lane 0 or 1. */
            index = q;
            scale = 3;
        }
        break;
    }
    u64 addr = c->x[n], esz = 1ull << scale;
    for (u32 s = 0; s < selem; s++) {
        V128 *v = &c->v[(t + s) & 31];
        u64 a = addr + s * esz;
        if (replicate) {
            u64 x = mem_read(M, a, scale);
            V128 r;
            /* Fills all 16 bytes of the otherwise unset local; the upper half is dropped again
               when Q is clear. */
            for (u32 i = 0; i < (16u >> scale); i++)
                set_el(&r, scale, i, x);
            if (!q)
                r.d[1] = 0;
            *v = r;
        } else if (L) {
            set_el(v, scale, index, mem_read(M, a, scale));
        } else {
            mem_write(M, a, scale, el(v, scale, index));
        }
    }
    post_index(c, w, n, addr, selem * esz);
    return 1;
}

/* ---- Decoding ---- */

static u32 vector_dp(CPU *c, u32 w)
{
    u32 u = bits(w, 29, 1);
    /* AES shares its fixed bits with the two-register group but has 4 in bits 17-20, which the
       switch below refuses, so it has to be recognized first. Bit 0 of the opcode selects the
       inverse operation. */
    if ((w & 0xFF3E0C00u) == 0x4E280800u) { /* AES */
        u32 opc = bits(w, 12, 5), n = bits(w, 5, 5), d = bits(w, 0, 5);
        if (bits(w, 22, 2) || opc < 4 || opc > 7)
            return 0;
        if (opc < 6)
            v_aes(c, d, n, opc & 1);
        else
            v_aesmc(c, d, n, opc & 1);
        return 1;
    }
    if (!bits(w, 24, 1)) {
        if (bits(w, 21, 1)) {
            if (bits(w, 10, 1))
                return three_same(c, w, 0);
            if (!bits(w, 11, 1))
                return three_diff(c, w, 0);
            switch (bits(w, 17, 4)) {
            case 0: return two_misc(c, w, 0);
            case 8: return across(c, w);
            default: return 0;
            }
        }
        if (!bits(w, 15, 1)) {
            /* Copies need bits 21-23 all zero and bit 10 set. That keeps the half-precision forms,
               which have bit 22 set, from being taken for copies. */
            if (bits(w, 21, 3) == 0 && bits(w, 10, 1))
                return copy(c, w, 0);
            if (!u && bits(w, 10, 2) == 2)
                return permute(c, w);
            if (u && bits(w, 10, 1) == 0)
                return ext(c, w);
            if (!u && bits(w, 21, 3) == 0 && bits(w, 10, 2) == 0)
                v_tbl(c, bits(w, 0, 5), bits(w, 5, 5), bits(w, 13, 2), bits(w, 16, 5),
                      bits(w, 30, 1), bits(w, 12, 1));
            else
                return 0;
            return 1;
        }
        return 0;
    }
    if (!bits(w, 10, 1))
        return by_element(c, w, 0);
    if (bits(w, 23, 1))
        return 0;
    /* Shift and modified-immediate forms share one pattern; immh tells them apart, and shift_imm
       depends on it being non-zero. */
    return bits(w, 19, 4) ? shift_imm(c, w, 0) : modified_imm(c, w);
}

/* Mirrors vector_dp with the scalar flag set. The places of permute, EXT and table lookup are
   empty here, and the SHA instructions take up others. */
static u32 scalar_dp(CPU *c, u32 w)
{
    u32 u = bits(w, 29, 1), n = bits(w, 5, 5), d = bits(w, 0, 5);
    if (!bits(w, 24, 1)) {
        if (bits(w, 21, 1)) {
            if (bits(w, 10, 1))
                return three_same(c, w, 1);
            if (!bits(w, 11, 1))
                return three_diff(c, w, 1);
            switch (bits(w, 17, 4)) {
            case 0: return two_misc(c, w, 1);
            case 8: return scalar_pairwise(c, w);
            case 4: { /* SHA1H, SHA1SU1, SHA256SU0 */
                u32 opc = bits(w, 12, 5);
                if (u || bits(w, 22, 2) || opc > 2)
                    return 0;
                /* Maps the opcode to the hash routines' own numbering: 0 and 1 become SHA-1
                   operations 4 and 5, and 2 is SHA-256 operation 2. These forms have no third
                   register, so 0 is passed for it. */
                if (opc == 2)
                    v_sha256(c, 2, d, n, 0);
                else
                    v_sha1(c, opc ? 5 : 4, d, n, 0);
                return 1;
            }
            default: return 0;
            }
        }
        if (bits(w, 15, 1))
            return 0;
        if (bits(w, 21, 3) == 0 && bits(w, 10, 1))
            return copy(c, w, 1);
        if (!u && bits(w, 22, 2) == 0 && bits(w, 10, 2) == 0) { /* SHA three registers */
            u32 opc = bits(w, 12, 3), m = bits(w, 16, 5);
            if (opc == 7)
                return 0;
            /* Opcodes 0 to 3 are SHA-1 operations as they stand. 4 and 5 become SHA-256 operations
               0 and 1, while 6 becomes 3, because 2 is taken by the two-register form above. */
            if (opc < 4)
                v_sha1(c, opc, d, n, m);
            else
                v_sha256(c, opc == 6 ? 3 : opc - 4, d, n, m);
            return 1;
        }
        return 0;
    }
    if (!bits(w, 10, 1))
        return by_element(c, w, 1);
    if (bits(w, 23, 1) || !bits(w, 19, 4))
        return 0;
    return shift_imm(c, w, 1);
}

/* Returns 1 when the word was carried out and 0 when it was not recognized. The four masks cannot
   match the same word, since bits 24, 25 and 28 separate them, so the order of the tests does not
   matter. Only the two load and store routines get the memory base. */
u32 kiv_simd(CPU *c, u8 *mem, u32 w)
{
    if ((w & 0xBF000000u) == 0x0C000000u)
        return ldst_multiple(c, mem, w);
    if ((w & 0xBF000000u) == 0x0D000000u)
        return ldst_single(c, mem, w);
    if ((w & 0x9E000000u) == 0x0E000000u)
        return vector_dp(c, w);
    if ((w & 0xDE000000u) == 0x5E000000u)
        return scalar_dp(c, w);
    return 0;
}
