// The crypto instructions as a program would use them: AES-128 encryption and decryption of
// one block, and one block of SHA-1 and SHA-256, run as guest code through the translator
// (and under qemu-arm, which must agree), give OpenSSL's results for the standards' test
// vectors.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/cpu/arm/diff_harness.h"

namespace {

// Builds guest programs word by word from instruction encodings, runs them both through the
// translator and under qemu, and compares the results with OpenSSL's. The small encoders put Q
// register numbers into base opcodes, and the put helpers load the starting registers of an
// ArmCase. Each test first sets registers and memory, then appends its instructions to the case's
// code, and calls run, which returns the translated outcome. The digest or cipher text is then
// read back out of the outcome's D registers, where Qn is the pair d[2n] and d[2n+1].
constexpr uint32_t AESE = 0xF3B00300, AESD = 0xF3B00340, AESMC = 0xF3B00380, AESIMC = 0xF3B003C0;
constexpr uint32_t SHA1C = 0xF2000C40, SHA1P = 0xF2100C40, SHA1M = 0xF2200C40, SHA1SU0 = 0xF2300C40,
                   SHA256H = 0xF3000C40, SHA256H2 = 0xF3100C40, SHA256SU1 = 0xF3200C40,
                   SHA1H = 0xF3B902C0, SHA1SU1 = 0xF3BA0380, SHA256SU0 = 0xF3BA03C0;
constexpr uint32_t VEOR = 0xF3000150, VADD32 = 0xF2200840, VORR = 0xF2200150;
// The registers are fixed in this word, so each load replaces Q12 and moves r0 on by 16 bytes.
constexpr uint32_t VLD1_Q12_R0_WB = 0xF4608A8D; // vld1.32 {d24, d25}, [r0]!

// Q registers in the A32 three-register fields.
uint32_t q3(uint32_t base, unsigned d, unsigned n, unsigned m)
{
    // Qn is D2n, and a D number is split in the encoding: its top bit goes to a bit of its own and
    // its low four bits to a field. For q3(VADD32, 12, 12, 8) the numbers become 24, 24 and 16,
    // which gives 0xF26888E0.
    d *= 2, n *= 2, m *= 2;
    return base | (d >> 4) << 22 | (d & 15) << 12 | (n >> 4) << 7 | (n & 15) << 16 | (m >> 4) << 5 |
           (m & 15);
}
uint32_t q2(uint32_t base, unsigned d, unsigned m)
{
    // In the two-register instructions the n field belongs to the opcode, such as the A in
    // SHA1SU1's 0xF3BA0380. Passing 0 for n leaves those bits as they are.
    return q3(base, d, 0, m);
}
uint32_t vmov(unsigned d, unsigned m)
{
    // VORR of a register with itself gives the same value, so this is a plain register copy.
    return q3(VORR, d, m, m);
}

void put_q(ArmCase *c, unsigned q, const uint8_t *bytes)
{
    memcpy(&c->d[2 * q], bytes, 16);
}
void put_words(ArmCase *c, unsigned q, const uint32_t *w)
{
    // Word 0 is the low half of the lower D register. The shift needs the 64-bit cast, as a 32-bit
    // value cannot be shifted by 32.
    c->d[2 * q] = w[0] | (uint64_t)w[1] << 32;
    c->d[2 * q + 1] = w[2] | (uint64_t)w[3] << 32;
}
uint32_t word(const ArmOutcome &o, unsigned q, unsigned i)
{
    // The inverse of put_words: word 3 of Q1 is the high half of d[3].
    return (uint32_t)(o.d[2 * q + i / 2] >> (32 * (i % 2)));
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two hex digits and the terminating zero.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The message "abc" padded to one 64-byte block, as big-endian words.
void abc_block(uint32_t w[16])
{
    memset(w, 0, 64);
    // The three letters 61 62 63 are followed by the padding's 0x80 byte; the last word holds the
    // message length in bits, 3 * 8 = 24.
    w[0] = 0x61626380;
    w[15] = 24;
}

// Runs the cases through the translator and qemu: they must agree; the translated outcomes.
std::vector<ArmOutcome> run(const std::vector<ArmCase> &cases)
{
    std::vector<ArmOutcome> out;
    std::string error;
    // These are EXPECTs, so a failure does not stop the test here. The callers therefore assert
    // the number of outcomes before they index the vector.
    EXPECT_TRUE(arm_run_translated(cases, &out, &error)) << error;
    EXPECT_EQ(arm_differences(cases), "");
    return out;
}

ArmCase program(const char *name, std::vector<uint32_t> code)
{
    ArmCase c;
    c.name = name;
    c.addr = DIFF_CODE_A + 0x4000;
    c.code = std::move(code);
    return c;
}

TEST(ArmCrypto, Aes128EncryptsAndDecryptsTheFips197Example)
{
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const uint8_t plain[16] = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                               0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
    AES_KEY ks;
    // The expanded schedule is used only to get the guest's round keys; the expected cipher text
    // comes from the separate EVP call.
    ASSERT_EQ(AES_set_encrypt_key(key, 128, &ks), 0);
    uint8_t expect[16];
    int len = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    // With padding off, the one full block is the whole cipher text, so the update call alone
    // delivers all 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expect, &len, plain, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(len, 16);

    // Q1..Q11: the round keys, Q0 the state; Q13 decrypts the result again.
    ArmCase c = program("AES-128", {});
    put_q(&c, 0, plain);
    // OpenSSL keeps the schedule's words big-endian or in the host's order by build: round
    // key 0 is the key itself, which tells.
    const bool big = ks.rd_key[0] == ((uint32_t)key[0] << 24 | key[1] << 16 | key[2] << 8 | key[3]);
    for (unsigned r = 0; r <= 10; r++) {
        uint8_t k[16];
        for (unsigned j = 0; j < 4; j++) {
            // The guest needs the key bytes in memory order. For the first word, 2b 7e 15 16, a
            // big-endian schedule holds 0x2b7e1516 and the top byte is taken first; otherwise it
            // holds 0x16157e2b and the low byte is.
            const uint32_t w = ks.rd_key[4 * r + j];
            for (unsigned b = 0; b < 4; b++)
                k[4 * j + b] = (uint8_t)(big ? w >> (24 - 8 * b) : w >> (8 * b));
        }
        put_q(&c, 1 + r, k);
    }
    // d[2] and d[3] are Q1, so this confirms the byte order chosen above before any code is built.
    ASSERT_EQ(memcmp(&c.d[2], key, 16), 0);
    // AESE XORs the key in before it substitutes and shifts, so round key r goes with pass r and
    // AESMC follows it. The last AESE has no AESMC, and the eleventh key needs the separate VEOR.
    for (unsigned r = 0; r < 9; r++) {
        c.code.push_back(q2(AESE, 0, 1 + r));
        c.code.push_back(q2(AESMC, 0, 0));
    }
    c.code.push_back(q2(AESE, 0, 10));
    c.code.push_back(q3(VEOR, 0, 0, 11));
    // The equivalent inverse cipher: AESD with InvMixColumns of the middle keys.
    c.code.push_back(vmov(13, 0));
    // Decryption takes the keys backwards, from Q11 down to Q1.
    c.code.push_back(q2(AESD, 13, 11));
    // AESD also XORs its key first, here into a state that has already been through AESIMC.
    // InvMixColumns is linear, so the key must go through it too; Q15 holds the changed copy and
    // leaves Q10..Q2 intact.
    for (unsigned r = 9; r >= 1; r--) {
        c.code.push_back(q2(AESIMC, 13, 13));
        c.code.push_back(q2(AESIMC, 15, 1 + r));
        c.code.push_back(q2(AESD, 13, 15));
    }
    c.code.push_back(q3(VEOR, 13, 13, 1));
    const std::vector<ArmOutcome> out = run({c});
    ASSERT_EQ(out.size(), 1u);
    uint8_t got[16], back[16];
    memcpy(got, &out[0].d[0], 16);
    // d[26] is the low half of Q13, the decrypted block.
    memcpy(back, &out[0].d[26], 16);
    EXPECT_EQ(hex(got, 16), hex(expect, 16));
    EXPECT_EQ(hex(got, 16), "3925841d02dc09fbdc118597196a0b32");
    EXPECT_EQ(hex(back, 16), hex(plain, 16));
}

TEST(ArmCrypto, Sha256OfAbcEqualsOpenSsl)
{
    static const uint32_t K[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    const uint32_t H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint32_t w[16];
    abc_block(w);
    ArmCase c = program("SHA-256", {});
    put_words(&c, 0, H);
    put_words(&c, 1, H + 4);
    // The rounds overwrite Q0 and Q1, so Q14 and Q15 keep the initial hash for the final addition.
    put_words(&c, 14, H);
    put_words(&c, 15, H + 4);
    for (unsigned g = 0; g < 4; g++)
        put_words(&c, 8 + g, w + 4 * g);
    // The patches below use the same 0x4000 offset into the data window. Sixteen loads of 16 bytes
    // read exactly the 64 constants.
    c.regs[0] = DIFF_DATA + 0x4000; // the round constants
    for (unsigned i = 0; i < 64; i++)
        c.patches.push_back({0x4000 + 4 * i, K[i]});
    // Q0 = (a, b, c, d), Q1 = (e, f, g, h), Q8..Q11 the schedule, four rounds a group.
    for (unsigned i = 0; i < 16; i++) {
        const unsigned s = 8 + i % 4;
        c.code.push_back(VLD1_Q12_R0_WB);
        c.code.push_back(q3(VADD32, 12, 12, s));
        // SHA256H overwrites (a, b, c, d), but SHA256H2 still needs the old values, so they are
        // kept in Q2.
        c.code.push_back(vmov(2, 0));
        c.code.push_back(q3(SHA256H, 0, 1, 12));
        c.code.push_back(q3(SHA256H2, 1, 2, 12));
        // The block supplies 16 schedule words and each update makes 4 more, so 12 updates reach
        // 64. The last four groups only use what is there.
        if (i < 12) {
            // For i = 0, Q8 holds words 0..3 and becomes words 16..19 from Q9, Q10 and Q11. This
            // has to follow the VADD32 above, which still needs the old words.
            c.code.push_back(q2(SHA256SU0, s, 8 + (i + 1) % 4));
            c.code.push_back(q3(SHA256SU1, s, 8 + (i + 2) % 4, 8 + (i + 3) % 4));
        }
    }
    c.code.push_back(q3(VADD32, 0, 0, 14));
    c.code.push_back(q3(VADD32, 1, 1, 15));
    const std::vector<ArmOutcome> out = run({c});
    ASSERT_EQ(out.size(), 1u);
    uint8_t got[32], expect[32];
    for (unsigned i = 0; i < 8; i++) {
        const uint32_t v = word(out[0], i / 4, i % 4);
        // The digest is the hash words in big-endian byte order, whatever the host's order.
        got[4 * i] = (uint8_t)(v >> 24), got[4 * i + 1] = (uint8_t)(v >> 16);
        got[4 * i + 2] = (uint8_t)(v >> 8), got[4 * i + 3] = (uint8_t)v;
    }
    SHA256((const unsigned char *)"abc", 3, expect);
    EXPECT_EQ(hex(got, 32), hex(expect, 32));
}

TEST(ArmCrypto, Sha1OfAbcEqualsOpenSsl)
{
    const uint32_t H[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const uint32_t K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    uint32_t w[16];
    abc_block(w);
    ArmCase c = program("SHA-1", {});
    // put_words takes four words, so the fifth hash word travels alone in Q1 with zeros beside it.
    const uint32_t e[4] = {H[4], 0, 0, 0};
    put_words(&c, 0, H);
    put_words(&c, 1, e);
    put_words(&c, 14, H);
    put_words(&c, 15, e);
    for (unsigned k = 0; k < 4; k++) {
        const uint32_t kk[4] = {K[k], K[k], K[k], K[k]};
        put_words(&c, 4 + k, kk);
    }
    for (unsigned g = 0; g < 4; g++)
        put_words(&c, 8 + g, w + 4 * g);
    // Q0 = (a, b, c, d), word 0 of Q1 = e, Q4..Q7 the constants, Q8..Q11 the schedule.
    for (unsigned i = 0; i < 20; i++) {
        const unsigned s = 8 + i % 4;
        // Twenty groups of four rounds make 80; the round function changes every five groups, and
        // i / 5 picks the matching constant register.
        const uint32_t round = i < 5 ? SHA1C : i < 10 ? SHA1P : i < 15 ? SHA1M : SHA1P;
        c.code.push_back(q3(VADD32, 12, s, 4 + i / 5));
        // The next e comes from the a of before these rounds, so it is taken before Q0 changes. It
        // waits in Q13 because the round instruction still reads the current e from Q1.
        c.code.push_back(q2(SHA1H, 13, 0));
        c.code.push_back(q3(round, 0, 1, 12));
        c.code.push_back(vmov(1, 13));
        // Sixteen updates of 4 words on top of the block's 16 give the 80 that SHA-1 needs.
        if (i < 16) {
            c.code.push_back(q3(SHA1SU0, s, 8 + (i + 1) % 4, 8 + (i + 2) % 4));
            c.code.push_back(q2(SHA1SU1, s, 8 + (i + 3) % 4));
        }
    }
    c.code.push_back(q3(VADD32, 0, 0, 14));
    c.code.push_back(q3(VADD32, 1, 1, 15));
    const std::vector<ArmOutcome> out = run({c});
    ASSERT_EQ(out.size(), 1u);
    uint8_t got[20], expect[20];
    for (unsigned i = 0; i < 5; i++) {
        const uint32_t v = i < 4 ? word(out[0], 0, i) : word(out[0], 1, 0);
        got[4 * i] = (uint8_t)(v >> 24), got[4 * i + 1] = (uint8_t)(v >> 16);
        got[4 * i + 2] = (uint8_t)(v >> 8), got[4 * i + 3] = (uint8_t)v;
    }
    SHA1((const unsigned char *)"abc", 3, expect);
    EXPECT_EQ(hex(got, 20), hex(expect, 20));
}

} // namespace
