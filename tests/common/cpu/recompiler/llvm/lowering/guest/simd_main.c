/* Advanced SIMD data movement as a guest test program: block copies through the structure
 * loads and stores, channel swaps by de-interleaving, byte shuffles, table lookups, element
 * copies and a little vector arithmetic, each folded into a checksum (start.S prints the
 * state after main). Vector constants come from memory or from rnd(), so that the compiler
 * does not materialise them with other instruction forms. */
#include <arm_neon.h>

#include "../../../rtlib/guest/shim.h"

/* The kernels read g_src at fixed offsets, the highest being 608 bytes in swizzle(). What a kernel
   leaves unwritten in g_dst keeps its earlier bytes, so a stray store reaches the checksum too. */
static u8 g_src[1024], g_dst[1024];
/* Runs on through the kernels without a reset: a wrong value in one changes each later line as
   well, so the first line that differs names the kernel to look at. */
static u64 g_sum;

static void mix(u64 v)
{
    /* Both uses of g_sum read the old value, and the product wraps modulo 2^64. A multiply carries
       changes only upwards; the shifted term brings high bits back down. From 0, mix(1) gives
       0x100000001B3. */
    g_sum = (g_sum ^ v) * 0x100000001B3ull + (g_sum >> 29);
}

static void mix_q(uint8x16_t v)
{
    uint64x2_t d = vreinterpretq_u64_u8(v);
    mix(vgetq_lane_u64(d, 0));
    mix(vgetq_lane_u64(d, 1));
}

static void mix_block(const u8 *p, unsigned n)
{
    /* n must be a multiple of 8, or the last round reads past the block; main passes 1024, 608 and
       136. */
    for (unsigned i = 0; i < n; i += 8) {
        u64 v = 0;
        /* Built byte by byte, lowest address lowest, so p needs no alignment: bytes 01 02 and six
           zeros give 0x0201. */
        for (unsigned k = 0; k < 8; k++)
            v |= (u64)p[i + k] << (8 * k);
        mix(v);
    }
}

static void fill(void)
{
    for (unsigned i = 0; i < sizeof g_src; i++)
        g_src[i] = (u8)rnd();
    /* Zeros make the bytes around the copy known: it writes 3 to 1002, so a store before or after
       that range changes the checksum. */
    for (unsigned i = 0; i < sizeof g_dst; i++)
        g_dst[i] = 0;
}

/* memcpy-like copies: four registers at a time, then pairs and singles with post-index. */
__attribute__((noinline)) static void copy_blocks(u8 *d, const u8 *s, unsigned n)
{
    /* For main's n of 1000 this loop runs 15 times and leaves 40; the pair loop takes 32, the
       single loop 8, and the byte loop nothing. */
    while (n >= 64) {
        uint8x16x4_t v = vld1q_u8_x4(s);
        vst1q_u8_x4(d, v);
        s += 64, d += 64, n -= 64;
    }
    while (n >= 32) {
        uint8x16x2_t v = vld1q_u8_x2(s);
        vst1q_u8_x2(d, v);
        s += 32, d += 32, n -= 32;
    }
    while (n >= 8) {
        vst1_u8(d, vld1_u8(s));
        s += 8, d += 8, n -= 8;
    }
    while (n--)
        *d++ = *s++;
}

/* RGBA to BGRA through LD4/ST4, 16 pixels at a time; RGB 16-bit lanes rotated through
 * LD3/ST3; pairs of words swapped through LD2/ST2. */
__attribute__((noinline)) static void swizzle(u8 *d, const u8 *s)
{
    /* The load puts bytes 0, 4, 8 and so on into val[0], so exchanging two registers exchanges two
       channels: pixel 10 20 30 40 becomes 30 20 10 40. */
    for (unsigned i = 0; i < 256; i += 64) {
        uint8x16x4_t px = vld4q_u8(s + i);
        uint8x16_t t = px.val[0];
        px.val[0] = px.val[2];
        px.val[2] = t;
        vst4q_u8(d + i, px);
    }
    /* Four rounds of 48 bytes end at 448, where the next loop starts. A triple (x, y, z) is stored
       as (y, z, x). */
    for (unsigned i = 256; i < 256 + 192; i += 48) {
        uint16x8x3_t c = vld3q_u16((const u16 *)(s + i));
        uint16x8x3_t r = {{c.val[1], c.val[2], c.val[0]}};
        vst3q_u16((u16 *)(d + i), r);
    }
    /* Words w0 w1 w2 w3 load as {w0, w2} and {w1, w3}; storing the registers exchanged gives w1 w0
       w3 w2. */
    for (unsigned i = 448; i < 448 + 64; i += 16) {
        uint32x2x2_t p = vld2_u32((const u32 *)(s + i));
        uint32x2x2_t q = {{p.val[1], p.val[0]}};
        vst2_u32((u32 *)(d + i), q);
    }
    /* Load and store undo each other here, so bytes 512 to 607 must arrive unchanged. */
    for (unsigned i = 512; i < 512 + 96; i += 32) {
        uint64x2x2_t p = vld2q_u64((const u64 *)(s + i));
        vst2q_u64((u64 *)(d + i), p);
    }
}

/* Single lanes and replicates. */
__attribute__((noinline)) static void lanes(u8 *d, const u8 *s)
{
    uint32x4_t a = vld1q_u32((const u32 *)s);
    /* Replaces lane 2 alone, so bytes 8 to 11 of the result come from s + 100 and the others stay. */
    a = vld1q_lane_u32((const u32 *)(s + 100), a, 2);
    vst1q_u8(d, vreinterpretq_u8_u32(a));
    uint16x8_t r = vld1q_dup_u16((const u16 *)(s + 37));
    vst1q_u8(d + 16, vreinterpretq_u8_u16(r));
    /* Reads four bytes and spreads each over its own register; the interleaving store then writes
       the same four bytes eight times. */
    uint8x8x4_t r4 = vld4_dup_u8(s + 201);
    vst4_u8(d + 32, r4);
    uint64x2_t q = vld1q_u64((const u64 *)(s + 64));
    /* Lane 1 holds s + 72 to s + 79, so the store must write these eight bytes and not the low
       half. */
    vst1q_lane_u64((u64 *)(d + 72), q, 1);
    uint16x4x2_t h = vld2_u16((const u16 *)(s + 128));
    /* Lane 3 of both registers is replaced, so the full store at d + 96 ends with the four bytes
       from s + 300. */
    h = vld2_lane_u16((const u16 *)(s + 300), h, 3);
    vst2_lane_u16((u16 *)(d + 80), h, 1);
    vst2_u16((u16 *)(d + 96), h);
    uint32x4x3_t t = vld3q_dup_u32((const u32 *)(s + 400));
    /* Writes 12 bytes, up to d + 131. The gaps between these stores still hold the output of
       swizzle(), and main folds them in as well. */
    vst3q_lane_u32((u32 *)(d + 120), t, 3);
}

/* Byte shuffles: the permutes and EXT. */
__attribute__((noinline)) static void shuffles(const u8 *s)
{
    /* Both sources stay unchanged throughout, so each shuffle below starts from the same 32 bytes. */
    uint8x16_t a = vld1q_u8(s), b = vld1q_u8(s + 16);
    mix_q(vzip1q_u8(a, b));
    mix_q(vreinterpretq_u8_u16(vzip2q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b))));
    /* Takes the even words of a, then of b: a0 a2 b0 b2. */
    mix_q(vreinterpretq_u8_u32(vuzp1q_u32(vreinterpretq_u32_u8(a), vreinterpretq_u32_u8(b))));
    mix_q(vuzp2q_u8(a, b));
    mix_q(vreinterpretq_u8_u16(vtrn1q_u16(vreinterpretq_u16_u8(a), vreinterpretq_u16_u8(b))));
    /* The 64-bit form gives only eight bytes, so the high half of a fills the rest of the vector. */
    mix_q(vcombine_u8(vtrn2_u8(vget_low_u8(a), vget_low_u8(b)), vget_high_u8(a)));
    mix_q(vextq_u8(a, b, 3));
    /* Starting at byte 15 gives the last byte of b followed by bytes 0 to 14 of a. */
    mix_q(vextq_u8(b, a, 15));
    mix_q(vcombine_u8(vext_u8(vget_low_u8(a), vget_low_u8(b), 5), vget_low_u8(b)));
    mix_q(vreinterpretq_u8_u64(vzip2q_u64(vreinterpretq_u64_u8(a), vreinterpretq_u64_u8(b))));
}

/* Table lookups: indexes from the data, some past the tables. */
__attribute__((noinline)) static void lookups(const u8 *s)
{
    uint8x16x4_t t = vld1q_u8_x4(s + 128);
    for (unsigned i = 0; i < 8; i++) {
        /* The mask comes from the data too, so idx has a subset of the bits of raw. */
        uint8x16_t raw = vld1q_u8(s + 16 * i), idx = vandq_u8(raw, vld1q_u8(s + 512));
        uint8x16_t prev = vld1q_u8(s + 256 + 16 * i);
        mix_q(vqtbl1q_u8(t.val[0], idx));
        uint8x16x2_t t2 = {{t.val[1], t.val[2]}};
        /* A 32-byte table: index 31 picks its last byte and index 32 already gives 0. */
        mix_q(vqtbl2q_u8(t2, idx));
        /* Skips val[2]; the instruction wants consecutive registers, so the compiler has to
           arrange them first. */
        uint8x16x3_t t3 = {{t.val[0], t.val[1], t.val[3]}};
        /* The extending form keeps the byte of prev where the index is 48 or more, instead of
           giving 0. */
        mix_q(vqtbx3q_u8(prev, t3, idx));
        mix_q(vqtbl4q_u8(t, raw));
        uint8x8_t small = vqtbl4_u8(t, vget_low_u8(idx));
        mix_q(vcombine_u8(small, vqtbx1_u8(vget_high_u8(prev), t.val[2], vget_high_u8(raw))));
    }
}

/* Element copies: DUP, INS, UMOV, SMOV and the scalar DUP. */
__attribute__((noinline)) static void elements(const u8 *s)
{
    uint8x16_t a = vld1q_u8(s);
    int16x8_t h = vreinterpretq_s16_u8(a);
    /* Goes through i64 to keep the sign: lane 0x8001 is mixed as 0xFFFFFFFFFFFF8001. */
    mix((u64)(i64)vgetq_lane_s16(h, 7));
    mix((u64)(i64)vgetq_lane_s8(vreinterpretq_s8_u8(a), 13));
    /* Goes through u32, so a negative lane is zero-extended: -1 is mixed as 0x00000000FFFFFFFF. */
    mix((u64)(u32)vgetq_lane_s32(vreinterpretq_s32_u8(a), 2));
    mix(vgetq_lane_u8(a, 9));
    mix(vgetq_lane_u16(vreinterpretq_u16_u8(a), 5));
    mix_q(vreinterpretq_u8_u32(vdupq_n_u32((u32)rnd())));
    mix_q(vreinterpretq_u8_u16(vdupq_laneq_u16(vreinterpretq_u16_u8(a), 6)));
    /* The insert works on a copy; a keeps its own byte 11 for the lines below. */
    mix_q(vsetq_lane_u8((u8)rnd(), a, 11));
    uint32x4_t w = vreinterpretq_u32_u8(vld1q_u8(s + 16));
    mix_q(vreinterpretq_u8_u32(vcopyq_laneq_u32(w, 1, vreinterpretq_u32_u8(a), 3)));
    mix(vdups_laneq_u32(vreinterpretq_u32_u8(a), 3));
}

/* Vector integer, logical and floating-point arithmetic. */
__attribute__((noinline)) static void arithmetic(const u8 *s)
{
    uint32x4_t a = vld1q_u32((const u32 *)s), b = vld1q_u32((const u32 *)(s + 16));
    mix_q(vreinterpretq_u8_u32(vaddq_u32(a, b)));
    mix_q(vsubq_u8(vreinterpretq_u8_u32(a), vreinterpretq_u8_u32(b)));
    /* Clears in b the bits set in a, so the operand order matters: b & ~a. */
    mix_q(vreinterpretq_u8_u32(vbicq_u32(b, a)));
    uint32x4_t c = vld1q_u32((const u32 *)(s + 32));
    mix_q(vreinterpretq_u8_u32(vornq_u32(a, b)));
    mix_q(vreinterpretq_u8_u32(vandq_u32(c, vorrq_u32(a, b))));
    mix_q(vreinterpretq_u8_u32(veorq_u32(c, vaddq_u32(a, c))));
    float f[8];
    /* The values run from 0.25 to 64 in steps of 0.25: they are exact, and never zero for the
       division below. */
    for (unsigned i = 0; i < 8; i++)
        f[i] = (float)(s[i] + 1) * 0.25f;
    float32x4_t p = vld1q_f32(f), q = vld1q_f32(f + 4);
    /* Computes (p + q) + (p * q) * (q - p), with one rounding for the last product and sum
       together. */
    float32x4_t r = vfmaq_f32(vaddq_f32(p, q), vmulq_f32(p, q), vsubq_f32(q, p));
    r = vfmaq_laneq_f32(r, p, q, 2);
    mix_q(vreinterpretq_u8_f32(vdivq_f32(r, q)));
    double g[4] = {f[0] + 0.5, f[1] + 1.5, f[2] + 2.5, f[3] + 3.5};
    float64x2_t u = vld1q_f64(g), v = vld1q_f64(g + 2);
    /* The numerator is u - u * v, rounded once; v is at least 2.75, so the division is by a
       nonzero value. */
    mix_q(vreinterpretq_u8_f64(vdivq_f64(vfmsq_f64(u, u, v), v)));
}

int main(void)
{
    fill();
    /* Different odd offsets on both sides make the accesses unaligned. */
    copy_blocks(g_dst + 3, g_src + 5, 1000);
    mix_block(g_dst, sizeof g_dst);
    put_kv("copy", g_sum);
    swizzle(g_dst, g_src);
    mix_block(g_dst, 608);
    put_kv("swizzle", g_sum);
    lanes(g_dst, g_src);
    mix_block(g_dst, 136);
    put_kv("lanes", g_sum);
    shuffles(g_src + 40);
    put_kv("shuffles", g_sum);
    lookups(g_src);
    put_kv("lookups", g_sum);
    elements(g_src + 7);
    put_kv("elements", g_sum);
    arithmetic(g_src + 60);
    put_kv("arithmetic", g_sum);
    /* Seven bits keep the exit status within 0 to 127. */
    return (int)(g_sum & 0x7F);
}
