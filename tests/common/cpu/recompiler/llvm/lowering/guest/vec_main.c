/* Advanced SIMD arithmetic as a guest test program: SHA-256, SHA-1 and AES-128 through the
 * cryptographic instructions over the FIPS test vectors (the digests and the cipher block
 * printed in hex, so the test can hold them against openssl), then vector dot products,
 * saturating arithmetic, narrowing, rounding and conversions folded into checksums
 * (start.S prints the state after main, FPSR with its QC bit included). */
#include <arm_neon.h>

#include "../../../rtlib/guest/shim.h"

/* Shared by the integer and floating-point kernels and by the carry-less products in crypto(); the
   digests and cipher blocks are printed directly. */
static u64 g_sum;

static void mix(u64 v)
{
    /* The result depends on the order of the calls as well as on the values, so moving a mix()
       changes each checksum printed after it. */
    g_sum = (g_sum ^ v) * 0x100000001B3ull + (g_sum >> 29);
}

static void mix_q(uint8x16_t v)
{
    uint64x2_t d = vreinterpretq_u64_u8(v);
    mix(vgetq_lane_u64(d, 0));
    mix(vgetq_lane_u64(d, 1));
}

static void put_bytes(const char *label, const u8 *p, unsigned n)
{
    /* Holds two digits and the terminator that put() needs; byte 0xBA is printed as "ba". */
    char b[3] = {0, 0, 0};
    put(label);
    put(" ");
    for (unsigned i = 0; i < n; i++) {
        b[0] = "0123456789abcdef"[p[i] >> 4];
        b[1] = "0123456789abcdef"[p[i] & 15];
        put(b);
    }
    put("\n");
}

/* ---- SHA-256 ---- */
static const u32 k_sha256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

/* Updates st in place for one 64-byte block. The message schedule lives in a ring of four vectors
   and is extended while the rounds consume it. */
__attribute__((noinline)) static void sha256_block(u32 st[8], const u8 *p)
{
    uint32x4_t abcd = vld1q_u32(st), efgh = vld1q_u32(st + 4);
    uint32x4_t m[4];
    /* Message words are big-endian, so the bytes of each word are reversed after the load. */
    for (int i = 0; i < 4; i++)
        m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
    uint32x4_t a0 = abcd, e0 = efgh;
    /* One pass does four rounds, so 16 passes make the 64. */
    for (int i = 0; i < 16; i++) {
        uint32x4_t w = vaddq_u32(m[i & 3], vld1q_u32(k_sha256 + 4 * i));
        /* The second instruction needs abcd as it was before the first one replaced it. */
        uint32x4_t t = abcd;
        abcd = vsha256hq_u32(abcd, efgh, w);
        efgh = vsha256h2q_u32(efgh, t, w);
        /* Pass 0 replaces words 0 to 3 by words 16 to 19, and pass 11 makes the last ones, 60 to
           63. Passes 12 to 15 only consume. */
        if (i < 12)
            m[i & 3] = vsha256su1q_u32(vsha256su0q_u32(m[i & 3], m[(i + 1) & 3]), m[(i + 2) & 3],
                                       m[(i + 3) & 3]);
    }
    /* Adding the state from before the rounds completes the block; this is why a0 and e0 were
       kept. */
    vst1q_u32(st, vaddq_u32(abcd, a0));
    vst1q_u32(st + 4, vaddq_u32(efgh, e0));
}

static void sha256(const u8 *msg, unsigned len, u8 out[32])
{
    u32 st[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    u8 block[64];
    unsigned i = 0;
    for (; i + 64 <= len; i += 64)
        sha256_block(st, msg + i);
    /* At most 63 bytes remain, so there is room in the block for the 0x80 marker. */
    unsigned rest = len - i, k = 0;
    for (; k < rest; k++)
        block[k] = msg[i + k];
    block[k++] = 0x80;
    /* The length needs the last eight bytes. A 56-byte message has k at 57 here, so this block is
       filled with zeros and hashed, and the length goes into another one. A 3-byte message has k
       at 4 and needs one block. */
    if (k > 56) {
        while (k < 64)
            block[k++] = 0;
        sha256_block(st, block);
        k = 0;
    }
    while (k < 56)
        block[k++] = 0;
    /* Widened before the multiplication, so the bit count cannot wrap at 32 bits. It is stored
       with the high byte first: 3 bytes are 24 bits, and block[63] becomes 0x18. */
    u64 bits = (u64)len * 8;
    for (int j = 0; j < 8; j++)
        block[56 + j] = (u8)(bits >> (56 - 8 * j));
    sha256_block(st, block);
    for (int j = 0; j < 8; j++)
        for (int b = 0; b < 4; b++)
            out[4 * j + b] = (u8)(st[j] >> (24 - 8 * b));
}

/* ---- SHA-1 ---- */
__attribute__((noinline)) static void sha1_block(u32 st[5], const u8 *p)
{
    uint32x4_t abcd = vld1q_u32(st), abcd0 = abcd;
    /* The fifth state word does not fit into the vector and travels beside it as a scalar. */
    u32 e = st[4], e0 = e;
    uint32x4_t m[4];
    for (int i = 0; i < 4; i++)
        m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
    static const u32 k[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    for (int i = 0; i < 20; i++) {
        uint32x4_t w = vaddq_u32(m[i & 3], vdupq_n_u32(k[i / 5]));
        /* Taken before abcd is overwritten: the rotated first word becomes e of the next pass,
           four rounds later. */
        u32 next = vsha1h_u32(vgetq_lane_u32(abcd, 0));
        /* The round function changes every five passes, in step with k[i / 5]: choose, parity,
           majority, parity. Pass 12 uses majority with k[2]. */
        if (i < 5)
            abcd = vsha1cq_u32(abcd, e, w);
        else if (i < 10 || i >= 15)
            abcd = vsha1pq_u32(abcd, e, w);
        else
            abcd = vsha1mq_u32(abcd, e, w);
        e = next;
        /* Pass 15 makes the last four of the 80 schedule words, so the final four passes need no
           update. */
        if (i < 16)
            m[i & 3] = vsha1su1q_u32(vsha1su0q_u32(m[i & 3], m[(i + 1) & 3], m[(i + 2) & 3]),
                                     m[(i + 3) & 3]);
    }
    vst1q_u32(st, vaddq_u32(abcd, abcd0));
    st[4] = e + e0;
}

static void sha1(const u8 *msg, unsigned len, u8 out[20])
{
    u32 st[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    u8 block[64];
    unsigned k = 0; /* messages here fit one block */
    /* len may be at most 55: the marker byte and the eight length bytes must fit into the same 64
       bytes. */
    for (; k < len; k++)
        block[k] = msg[k];
    block[k++] = 0x80;
    while (k < 56)
        block[k++] = 0;
    u64 bits = (u64)len * 8;
    for (int j = 0; j < 8; j++)
        block[56 + j] = (u8)(bits >> (56 - 8 * j));
    sha1_block(st, block);
    for (int j = 0; j < 5; j++)
        for (int b = 0; b < 4; b++)
            out[4 * j + b] = (u8)(st[j] >> (24 - 8 * b));
}

/* ---- AES-128 ---- */
static u32 sub_word(u32 w)
{
    /* With the same word in every column ShiftRows moves nothing: AESE with a zero
     * state key is SubBytes alone. */
    uint8x16_t s = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(w)), vdupq_n_u8(0));
    /* All four columns hold the same result, so any lane would do. */
    return vgetq_lane_u32(vreinterpretq_u32_u8(s), 0);
}

/* Expands the key into 44 words, four for each of the 11 round keys that both directions share. */
static void aes_keys(const u8 key[16], uint8x16_t rk[11])
{
    u32 w[44];
    /* The first key byte goes into the low bits, so that loading the words as a vector gives the
       bytes in key order. */
    for (int i = 0; i < 4; i++)
        w[i] = (u32)key[4 * i] | (u32)key[4 * i + 1] << 8 | (u32)key[4 * i + 2] << 16 |
               (u32)key[4 * i + 3] << 24;
    u32 rcon = 1;
    for (int i = 4; i < 44; i++) {
        u32 t = w[i - 1];
        if (i % 4 == 0) {
            /* With the first byte lowest, moving it to the end is a rotation to the right, and the
               round constant goes into the low byte. */
            t = sub_word((t >> 8) | (t << 24)) ^ rcon;
            /* Doubles in the AES field: after 0x80 come 0x1B and 0x36, which the last two of the
               ten uses need. */
            rcon = ((rcon << 1) ^ (rcon & 0x80 ? 0x1B : 0)) & 0xFF;
        }
        w[i] = w[i - 4] ^ t;
    }
    for (int r = 0; r < 11; r++)
        rk[r] = vreinterpretq_u8_u32(vld1q_u32(w + 4 * r));
}

__attribute__((noinline)) static uint8x16_t aes_encrypt(uint8x16_t s, const uint8x16_t rk[11])
{
    /* AESE adds the round key before it substitutes and shifts, so the first key goes in here
       without a separate step. */
    for (int r = 0; r < 9; r++)
        s = vaesmcq_u8(vaeseq_u8(s, rk[r]));
    /* The last round has no column mixing, and the final key has no AESE after it to add it, hence
       the plain exclusive or. */
    return veorq_u8(vaeseq_u8(s, rk[9]), rk[10]);
}

__attribute__((noinline)) static uint8x16_t aes_decrypt(uint8x16_t s, const uint8x16_t rk[11])
{
    /* InvMixColumns is linear: it moves past a round key that it also transforms. */
    s = vaesdq_u8(s, rk[10]);
    /* Walks the keys backwards. Keys 9 to 1 are transformed on the way; the first and last keys
       are used as they are. */
    for (int r = 9; r > 0; r--)
        s = vaesdq_u8(vaesimcq_u8(s), vaesimcq_u8(rk[r]));
    return veorq_u8(s, rk[0]);
}

static void crypto(void)
{
    static const char abc[] = "abc";
    static const char two[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    u8 d[32];
    sha256((const u8 *)abc, 3, d);
    put_bytes("sha256-abc", d, 32);
    /* Without the terminating zero this is 56 bytes, or 448 bits, which takes the two-block path
       in sha256(). */
    sha256((const u8 *)two, sizeof two - 1, d);
    put_bytes("sha256-448", d, 32);
    sha1((const u8 *)abc, 3, d);
    put_bytes("sha1-abc", d, 20);
    u8 key[16], plain[16], out[16];
    /* The key is 00 01 02 up to 0f and the plain text 00 11 22 up to ff. */
    for (int i = 0; i < 16; i++)
        key[i] = (u8)i, plain[i] = (u8)(i * 0x11);
    uint8x16_t rk[11];
    aes_keys(key, rk);
    uint8x16_t c = aes_encrypt(vld1q_u8(plain), rk);
    vst1q_u8(out, c);
    put_bytes("aes128", out, 16);
    /* Must print the plain text again, which checks both directions and the key schedule against
       each other. */
    vst1q_u8(out, aes_decrypt(c, rk));
    put_bytes("aes128-back", out, 16);
    uint64x2_t x = vreinterpretq_u64_u8(c);
    /* Carry-less products: partial products are combined by exclusive or, so 3 times 3 is 5. This
       one takes both halves of the cipher block, the next squares the high half, and the last
       multiplies eight pairs of bytes. */
    mix_q(vreinterpretq_u8_p128(vmull_p64(vgetq_lane_u64(x, 0), vgetq_lane_u64(x, 1))));
    mix_q(
        vreinterpretq_u8_p128(vmull_high_p64(vreinterpretq_p64_u64(x), vreinterpretq_p64_u64(x))));
    mix_q(vreinterpretq_u8_p16(
        vmull_p8(vreinterpret_p8_u8(vget_low_u8(c)), vreinterpret_p8_u8(vget_high_u8(c)))));
}

/* ---- integer kernels ---- */
static i16 g_a[256], g_b[256];
static u8 g_p[256], g_q[256];

__attribute__((noinline)) static i64 dot_s16(const i16 *a, const i16 *b, unsigned n)
{
    /* With n at 256 a lane takes 32 products of up to 2^30, so it may wrap modulo 2^32; the lanes
       are only widened for the final sum. n must be a multiple of 8. */
    int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
    for (unsigned i = 0; i < n; i += 8) {
        int16x8_t x = vld1q_s16(a + i), y = vld1q_s16(b + i);
        lo = vmlal_s16(lo, vget_low_s16(x), vget_low_s16(y));
        hi = vmlal_high_s16(hi, x, y);
    }
    return vaddlvq_s32(lo) + vaddlvq_s32(hi);
}

__attribute__((noinline)) static void saturating(const i16 *a, const i16 *b, const u8 *p,
                                                 const u8 *q, unsigned n)
{
    int16x8_t acc = vdupq_n_s16(0);
    uint8x16_t bacc = vdupq_n_u8(0);
    /* n counts the bytes of p and q and must be a multiple of 16. The halfword arrays advance at
       half the rate, so only their first n / 2 elements are used. */
    for (unsigned i = 0; i < n; i += 16) {
        int16x8_t x = vld1q_s16(a + i / 2), y = vld1q_s16(b + i / 2);
        /* The high half of the doubled product: -32768 times -32768 does not fit, gives 32767 and
           sets QC. */
        acc = vqaddq_s16(acc, vqdmulhq_s16(x, y));
        /* The rounded product with -32768 is -x, so this adds x to acc; for x = -32768 it
           saturates to 32767. */
        acc = vqsubq_s16(acc, vqrdmulhq_s16(x, vdupq_n_s16(-32768)));
        uint8x16_t u = vld1q_u8(p + i), v = vld1q_u8(q + i);
        /* 200 + 100 stops at 255, while the difference on the next line stops at 0. Exclusive or
           and wrapping addition alternate, so the order of these steps counts. */
        bacc = veorq_u8(bacc, vqaddq_u8(u, v));
        bacc = vaddq_u8(bacc, vqsubq_u8(u, v));
        bacc = vabaq_u8(bacc, u, v);
        bacc = veorq_u8(bacc, vrhaddq_u8(u, v));
        mix_q(vreinterpretq_u8_s16(acc));
    }
    /* The two halves of acc are multiplied with each other, which carries the 16-bit results into
       the 32-bit saturating forms. */
    int32x4_t w = vqdmull_s16(vget_low_s16(acc), vget_high_s16(acc));
    mix_q(vreinterpretq_u8_s32(vqrdmulhq_s32(w, w)));
    mix_q(bacc);
}

__attribute__((noinline)) static void narrowing(const i16 *a, unsigned n)
{
    for (unsigned i = 0; i < n; i += 8) {
        int16x8_t x = vld1q_s16(a + i);
        /* A shift by 9 is a multiplication by 512, so the narrowing below saturates from x = 64
           on: 32768 becomes 32767, while -64 still fits. */
        int32x4_t wide = vshll_n_s16(vget_low_s16(x), 9);
        int32x4_t w2 = vmulq_n_s32(vmovl_high_s16(x), 1000);
        int16x8_t n1 = vcombine_s16(vqmovn_s32(wide), vqrshrn_n_s32(w2, 3));
        /* Signed values become unsigned bytes: a negative one gives 0 and one above 255 gives 255. */
        uint8x16_t n2 = vcombine_u8(vqmovun_s16(n1), vqshrun_n_s16(x, 2));
        /* This narrowing keeps the low byte without saturating: 32767 rounds to 256 and leaves 0,
           where vqmovn_s16 gives 127. */
        int8x8_t n3 = vrshrn_n_s16(x, 7);
        mix_q(vreinterpretq_u8_s16(n1));
        mix_q(n2);
        mix_q(vcombine_u8(vreinterpret_u8_s8(n3), vreinterpret_u8_s8(vqmovn_s16(x))));
        /* For x = 5000 the left shift saturates at 32767, and the rounding shift back gives 1024
           instead of 1250. */
        mix_q(vreinterpretq_u8_s16(vrshrq_n_s16(vqshlq_n_s16(x, 3), 5)));
        /* A negative count shifts right, and the accumulate adds -1 for a negative x: -8 gives -1
           - 1 = -2. */
        mix_q(vreinterpretq_u8_s16(vsraq_n_s16(vshlq_s16(x, vdupq_n_s16(-3)), x, 15)));
    }
}

/* ---- floating-point kernels ---- */
static float g_f[256], g_g[256];
static double g_d[128];

__attribute__((noinline)) static void fp_kernels(void)
{
    float32x4_t acc = vdupq_n_f32(0);
    for (int i = 0; i < 256; i += 4)
        acc = vfmaq_f32(acc, vld1q_f32(g_f + i), vld1q_f32(g_g + i));
    /* Two pairwise additions reduce four lanes to one sum, in a fixed order that is part of the
       expected result since float addition rounds. */
    float32x4_t s = vpaddq_f32(acc, acc);
    mix(vgetq_lane_u64(vreinterpretq_u64_f32(vpaddq_f32(s, s)), 0));
    float64x2_t dacc = vdupq_n_f64(0);
    for (int i = 0; i < 128; i += 2) {
        float64x2_t x = vld1q_f64(g_d + i);
        dacc = vaddq_f64(dacc, vabdq_f64(x, vmulxq_f64(x, vdupq_n_f64(0.75))));
    }
    mix(vgetq_lane_u64(vreinterpretq_u64_f64(vpaddq_f64(dacc, dacc)), 0));
    for (int i = 0; i < 256; i += 4) {
        float32x4_t x = vld1q_f32(g_f + i), y = vld1q_f32(g_g + i);
        /* Ties go to even here and away from zero on the next line: 2.5 becomes 2 and then 3. */
        mix_q(vreinterpretq_u8_s32(vcvtnq_s32_f32(x)));
        mix_q(vreinterpretq_u8_s32(vcvtaq_s32_f32(y)));
        /* Fixed point with 8 fraction bits: 2.5 becomes 640. The absolute value comes first
           because a negative input would saturate to 0, as negative y does on the next line. */
        mix_q(vreinterpretq_u8_u32(vcvtq_n_u32_f32(vabsq_f32(x), 8)));
        mix_q(vreinterpretq_u8_u32(vcvtmq_u32_f32(y)));
        mix_q(vreinterpretq_u8_f32(vcvtq_n_f32_s32(vcvtpq_s32_f32(x), 4)));
        /* An estimate of 1 / y and one Newton step, r * (2 - y * r). The bits of the estimate
           enter the checksum, so it must match exactly and not just closely. */
        float32x4_t r = vrecpeq_f32(y);
        r = vmulq_f32(r, vrecpsq_f32(y, r));
        mix_q(vreinterpretq_u8_f32(r));
        float32x4_t q = vrsqrteq_f32(vabsq_f32(x));
        mix_q(vreinterpretq_u8_f32(vmulq_f32(q, vrsqrtsq_f32(vmulq_f32(vabsq_f32(x), q), q))));
        mix_q(vreinterpretq_u8_f32(vmaxnmq_f32(x, vnegq_f32(y))));
        /* Works on neighbours: two minima from x, then two from y. */
        mix_q(vreinterpretq_u8_f32(vpminq_f32(x, y)));
        mix_q(vreinterpretq_u8_u32(vcageq_f32(x, y)));
        mix_q(vreinterpretq_u8_u32(vcltzq_f32(x)));
        mix(vgetq_lane_u32(vreinterpretq_u32_f32(vdupq_n_f32(vmaxnmvq_f32(x))), 0));
    }
    for (int i = 0; i < 128; i += 2) {
        float64x2_t x = vld1q_f64(g_d + i);
        float32x2_t lo = vcvt_f32_f64(x);
        /* Keeps lo as the low half and puts the converted roots into the high half. */
        float32x4_t both = vcvt_high_f32_f64(lo, vsqrtq_f64(vabsq_f64(x)));
        mix_q(vreinterpretq_u8_f32(both));
        /* The same doubles narrowed twice, rounded to odd and to nearest, so inexact values can
           differ between the halves. */
        mix_q(vreinterpretq_u8_f32(vcombine_f32(vcvtx_f32_f64(x), lo)));
        mix_q(vreinterpretq_u8_s64(vcvtq_s64_f64(vmulq_n_f64(x, 1e6))));
        mix_q(vreinterpretq_u8_f64(vcvtq_f64_u64(vcvtaq_u64_f64(vabsq_f64(x)))));
    }
}

static void fill(void)
{
    for (int i = 0; i < 256; i++) {
        g_a[i] = (i16)rnd(), g_b[i] = (i16)rnd();
        g_p[i] = (u8)rnd(), g_q[i] = (u8)rnd();
        /* Comes after the four draws, so these fixed values do not shift the random sequence for
           the later elements. */
        if (i % 17 == 0)
            g_a[i] = -32768, g_b[i] = -32768; /* the saturating corner */
        i32 m = (i32)(rnd() % 2000000) - 1000000;
        /* Dividing by a power of two is exact at this size: an m of 2560 gives 2.5, a tie for the
           rounding conversions. */
        g_f[i] = (float)m / 1024.0f;
        g_g[i] = (float)((i32)(rnd() % 20000) - 10000) / 64.0f + 0.5f;
    }
    /* Division by 3 leaves most values inexact, so the double kernels really have to round. */
    for (int i = 0; i < 128; i++)
        g_d[i] = (double)(i64)(rnd() % 2000000000) / 3.0 - 3e8;
}

int main(void)
{
    crypto();
    put_kv("crypto", g_sum);
    /* Must come before the kernels below, whose arrays are all zero until then; crypto() brings
       its own inputs. */
    fill();
    mix((u64)dot_s16(g_a, g_b, 256));
    put_kv("dot", g_sum);
    saturating(g_a, g_b, g_p, g_q, 256);
    put_kv("saturating", g_sum);
    narrowing(g_a, 256);
    put_kv("narrowing", g_sum);
    fp_kernels();
    put_kv("fp", g_sum);
    return (int)(g_sum & 0x7F);
}
