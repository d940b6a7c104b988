/* AES-128 (ECB, no padding) and SHA-256 through the cryptographic instructions, over the
 * FIPS 197 and FIPS 180 test vectors and a longer message; the results are printed as hex
 * for comparison with openssl. The messages are the ones the test gives openssl. */
#include <arm_neon.h>

#include "shim.h"

/* Builds AES-128 and SHA-256 from single-round instructions and prints each result as lower-case
   hex. For AES, main expands the key once and encrypts four blocks independently. For SHA-256,
   sha256 feeds whole blocks and then a padded tail to sha256_block, which carries the state in two
   vectors. Byte order matters throughout: AES words are kept little-endian, while SHA-256 words
   are read and written big-endian. */
static void put_bytes(const char *key, const u8 *p, unsigned n)
{
    static const char hex[] = "0123456789abcdef";
    /* Has room for 512 bytes as hex and the terminator, so n must not exceed 512. */
    char line[2 * 512 + 1];
    for (unsigned i = 0; i < n; i++) {
        line[2 * i] = hex[p[i] >> 4];
        line[2 * i + 1] = hex[p[i] & 15];
    }
    line[2 * n] = 0;
    put(key);
    put("=");
    put(line);
    put("\n");
}

/* ---- AES-128 ---- */

static u8 sub_byte(u8 x)
{
    /* The S-box through AESE with a zero key: ShiftRows moves nothing when all bytes match. */
    uint8x16_t v = vaeseq_u8(vdupq_n_u8(x), vdupq_n_u8(0));
    return vgetq_lane_u8(v, 0);
}

static void expand_key(const u8 key[16], uint8x16_t rk[11])
{
    u32 w[44];
    static const u8 rcon[10] = {1, 2, 4, 8, 16, 32, 64, 128, 0x1b, 0x36};
    for (int i = 0; i < 4; i++)
        w[i] = (u32)key[4 * i] | (u32)key[4 * i + 1] << 8 | (u32)key[4 * i + 2] << 16 |
               (u32)key[4 * i + 3] << 24;
    /* Each word depends on the one just before it and the one four back, so the order is fixed.
       The 44 words make eleven round keys. */
    for (int i = 4; i < 44; i++) {
        u32 t = w[i - 1];
        if (i % 4 == 0) {
            t = (t >> 8) | (t << 24); /* RotWord on little-endian bytes */
            t = (u32)sub_byte((u8)t) | (u32)sub_byte((u8)(t >> 8)) << 8 |
                (u32)sub_byte((u8)(t >> 16)) << 16 | (u32)sub_byte((u8)(t >> 24)) << 24;
            /* The first key byte sits in the low bits, so the round constant goes there; i = 4
               uses entry 0 and i = 40 entry 9. */
            t ^= rcon[i / 4 - 1];
        }
        w[i] = w[i - 4] ^ t;
    }
    for (int r = 0; r < 11; r++)
        rk[r] = vreinterpretq_u8_u32(vld1q_u32(&w[4 * r]));
}

static void aes_encrypt(const uint8x16_t rk[11], const u8 *in, u8 *out)
{
    uint8x16_t s = vld1q_u8(in);
    /* AESE adds the key before substituting and shifting, so rk[0] serves as the initial key
       addition. The last round has no MixColumns, which leaves rk[9] and a plain XOR with rk[10]
       outside the loop. */
    for (int r = 0; r < 9; r++)
        s = vaesmcq_u8(vaeseq_u8(s, rk[r]));
    s = veorq_u8(vaeseq_u8(s, rk[9]), rk[10]);
    vst1q_u8(out, s);
}

/* ---- SHA-256 ---- */

static const u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static void sha256_block(uint32x4_t *abcd, uint32x4_t *efgh, const u8 *p)
{
    uint32x4_t m[4];
    /* Reversing the bytes in each word turns the big-endian message into native integers. */
    for (int i = 0; i < 4; i++)
        m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
    uint32x4_t a0 = *abcd, e0 = *efgh;
    for (int i = 0; i < 16; i++) {
        /* Must be formed before m[i % 4] is overwritten with later schedule words. */
        uint32x4_t wk = vaddq_u32(m[i % 4], vld1q_u32(&K[4 * i]));
        /* The second hash instruction needs abcd as it was before the first one updated it. */
        uint32x4_t a1 = a0;
        a0 = vsha256hq_u32(a0, e0, wk);
        e0 = vsha256h2q_u32(e0, a1, wk);
        /* The message gives 16 words and these 12 steps make the other 48; m is a ring, so step 0
           replaces words 0 to 3 with 16 to 19. */
        if (i < 12)
            m[i % 4] = vsha256su1q_u32(vsha256su0q_u32(m[i % 4], m[(i + 1) % 4]), m[(i + 2) % 4],
                                       m[(i + 3) % 4]);
    }
    *abcd = vaddq_u32(*abcd, a0);
    *efgh = vaddq_u32(*efgh, e0);
}

static void sha256(const u8 *msg, unsigned len, u8 out[32])
{
    static const u32 init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32x4_t abcd = vld1q_u32(init), efgh = vld1q_u32(init + 4);
    unsigned full = len / 64 * 64;
    for (unsigned i = 0; i < full; i += 64)
        sha256_block(&abcd, &efgh, msg + i);
    u8 tail[128];
    /* The padding needs one marker byte and eight length bytes, so 55 left over still fit in one
       block, while 56 need two. */
    unsigned rest = len - full, n = rest < 56 ? 64 : 128;
    for (unsigned i = 0; i < n; i++)
        tail[i] = i < rest ? msg[full + i] : 0;
    tail[rest] = 0x80;
    u64 bitlen = (u64)len * 8;
    /* Stores the bit length big-endian at the very end; for 3 bytes the last byte is 24. */
    for (int i = 0; i < 8; i++)
        tail[n - 1 - i] = (u8)(bitlen >> (8 * i));
    for (unsigned i = 0; i < n; i += 64)
        sha256_block(&abcd, &efgh, tail + i);
    u32 h[8];
    vst1q_u32(h, abcd);
    vst1q_u32(h + 4, efgh);
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 4; k++)
            out[4 * i + k] = (u8)(h[i] >> (24 - 8 * k));
}

int main(void)
{
    /* FIPS 197 appendix C.1, then three more blocks of a fixed pattern. */
    u8 key[16], plain[64], cipher[64];
    for (int i = 0; i < 16; i++)
        key[i] = (u8)i;
    for (int i = 0; i < 64; i++)
        plain[i] = i < 16 ? (u8)(i * 0x11) : (u8)(i * 7 + 3);
    uint8x16_t rk[11];
    expand_key(key, rk);
    for (int b = 0; b < 4; b++)
        aes_encrypt(rk, plain + 16 * b, cipher + 16 * b);
    put_bytes("aes", cipher, 64);

    /* FIPS 180 examples "abc" and the two-block message, then 1000 pattern bytes. */
    static const char two_block[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    static u8 big[1000];
    for (int i = 0; i < 1000; i++)
        big[i] = (u8)(i * 13 + 1);
    u8 digest[32];
    sha256((const u8 *)"abc", 3, digest);
    put_bytes("sha256_abc", digest, 32);
    /* Dropping the terminator leaves 56 bytes, the shortest remainder that needs a second tail
       block. */
    sha256((const u8 *)two_block, sizeof two_block - 1, digest);
    put_bytes("sha256_two", digest, 32);
    /* 1000 bytes are 15 whole blocks and 40 bytes more, so this covers both the direct and the
       tail path. */
    sha256(big, 1000, digest);
    put_bytes("sha256_big", digest, 32);
    return digest[0];
}
