/* Logic with shifted registers and logical immediates, variable shifts and rotates, bit
 * counts and reversals, bit-field extracts and inserts, EXTR and wide moves. */
#include "shim.h"

/* Feeds random words, with zero and all ones mixed in, through assembly helpers and through C
   bit-fields, and folds everything into one hash. Each helper combines its results at different
   shifts, so that equal or swapped values do not simply cancel. The widths in Fields add up to 64,
   so the fields fill one word, and updating one must leave its neighbours alone. The wide moves
   take no input and are reported separately. */
struct Fields {
    u64 a : 5;
    i64 b : 11;
    /* Occupies bits 16 to 32, so it crosses the middle of the word. */
    u64 c : 17;
    i64 d : 3;
    u64 e : 28;
};

static u64 imm_logic(u64 x)
{
    u64 r;
    /* The masks repeat with different element sizes: 2 bits, 16 bits, then single runs within 64
       bits. */
    __asm__ volatile("and %0, %1, #0x5555555555555555\n orr %0, %0, #0xff00ff00ff00ff00\n"
                     "eor %0, %0, #0x00000ffff0000000\n ands %0, %0, #0x7ffffffffffffffe\n"
                     : "=&r"(r)
                     : "r"(x)
                     : "cc");
    u32 s;
    __asm__ volatile(
        "and %w0, %w1, #0x3c3c3c3c\n orr %w0, %w0, #0x80000001\n eor %w0, %w0, #0xfffe\n"
        "tst %w1, #0x1f\n"
        : "=&r"(s)
        : "r"(x)
        : "cc");
    u64 nz;
    /* TST has replaced the flags of the earlier ANDS, so this is 0x40000000 when the low five bits
       of x are zero, and 0 otherwise. */
    __asm__ volatile("mrs %0, nzcv" : "=r"(nz));
    return r ^ ((u64)s << 17) ^ nz;
}
static u64 reg_logic(u64 a, u64 b)
{
    u64 r1, r2, r3, r4;
    __asm__ volatile("bic %0, %4, %5, lsl #3\n orn %1, %4, %5, lsr #7\n eon %2, %4, %5, asr #13\n"
                     "bics %3, %4, %5, ror #29\n"
                     : "=&r"(r1), "=&r"(r2), "=&r"(r3), "=&r"(r4)
                     : "r"(a), "r"(b)
                     : "cc");
    u32 w1, w2;
    /* ASR #31 turns the low word of b into all ones or zero, so the second result is the low word
       of a or 0. */
    __asm__ volatile("orr %w0, %w2, %w3, ror #5\n ands %w1, %w2, %w3, asr #31\n"
                     : "=&r"(w1), "=&r"(w2)
                     : "r"(a), "r"(b)
                     : "cc");
    return r1 ^ (r2 >> 1) ^ (r3 << 2) ^ (r4 >> 3) ^ w1 ^ ((u64)w2 << 32);
}
static u64 counts(u64 x)
{
    u64 c1, c2, r;
    u32 c3, c4, r32;
    __asm__ volatile("cls %0, %1" : "=r"(c1) : "r"(x));
    __asm__ volatile("cls %w0, %w1" : "=r"(c3) : "r"(x));
    __asm__ volatile("clz %w0, %w1" : "=r"(c4) : "r"(x >> 40));
    __asm__ volatile("rbit %0, %1" : "=r"(r) : "r"(x));
    __asm__ volatile("rbit %w0, %w1" : "=r"(r32) : "r"(x));
    /* The builtin is undefined for zero, where CLZ itself gives 64. */
    c2 = x ? (u64)__builtin_clzll(x) : 64;
    u64 v1, v2, v3, v4;
    __asm__ volatile("rev16 %0, %4\n rev32 %1, %4\n rev %2, %4\n rev %w3, %w4\n"
                     : "=&r"(v1), "=&r"(v2), "=&r"(v3), "=&r"(v4)
                     : "r"(x));
    /* No count exceeds 64, so each fits its own 7-bit slot; x = 0 gives 63, 64, 31 and 32. */
    return c1 + (c2 << 7) + ((u64)c3 << 14) + ((u64)c4 << 21) + r + r32 + v1 + (v2 >> 3) +
           (v3 << 5) + v4;
}
static u64 fields(u64 x, u64 y)
{
    u64 a, b, c, d, e;
    __asm__ volatile("ubfx %0, %5, #3, #17\n sbfx %1, %5, #50, #13\n bfi %2, %6, #9, #20\n"
                     "bfxil %3, %6, #40, #24\n sbfiz %4, %6, #4, #33\n"
                     : "=&r"(a), "=&r"(b), "+&r"(c), "+&r"(d), "=&r"(e)
                     : "r"(x), "r"(y));
    u32 p, q;
    __asm__ volatile("ubfiz %w0, %w2, #28, #4\n sbfx %w1, %w2, #7, #9\n"
                     : "=&r"(p), "=&r"(q)
                     : "r"(y));
    u64 s1, s2;
    __asm__ volatile("extr %0, %2, %3, #13\n extr %w1, %w2, %w3, #31\n"
                     : "=&r"(s1), "=&r"(s2)
                     : "r"(x), "r"(y));
    return a ^ (b << 1) ^ c ^ (d << 2) ^ e ^ p ^ ((u64)q << 3) ^ s1 ^ (s2 << 9);
}
static u64 shifts(u64 x, u64 s)
{
    u64 r1, r2, r3, r4;
    u32 w1, w2;
    /* The hardware takes the count modulo the register width, where C would be undefined: s = 40
       shifts by 40 in 64 bits but by 8 in 32. */
    __asm__ volatile("lsl %0, %6, %7\n lsr %1, %6, %7\n asr %2, %6, %7\n ror %3, %6, %7\n"
                     "lsl %w4, %w6, %w7\n ror %w5, %w6, %w7\n"
                     : "=&r"(r1), "=&r"(r2), "=&r"(r3), "=&r"(r4), "=&r"(w1), "=&r"(w2)
                     : "r"(x), "r"(s));
    return r1 ^ (r2 << 1) ^ (r3 << 2) ^ (r4 << 3) ^ w1 ^ ((u64)w2 << 32);
}
static u64 wide(void)
{
    u64 a, b, c;
    u32 d;
    /* MOVK replaces only its own 16 bits: the first value is 0x12340000abcd0000 and the third
       0xffffffffffff0007. MOVN writes the inverse, so the second is 0xffffffaaffffffff. */
    __asm__ volatile(
        "movz %0, #0x1234, lsl #48\n movk %0, #0xabcd, lsl #16\n movn %1, #0x55, lsl #32\n"
        "mov %2, #-1\n movk %2, #7\n movn %w3, #3, lsl #16\n"
        : "=&r"(a), "=&r"(b), "=&r"(c), "=&r"(d));
    return a ^ (b << 1) ^ (c << 2) ^ d;
}

int main(void)
{
    u64 h = 0;
    struct Fields fs = {0};
    for (int i = 0; i < 300; i++) {
        u64 x = rnd(), y = rnd();
        if (i % 17 == 0)
            x = 0;
        if (i % 19 == 0)
            x = ~0ull;
        h = h * 33 + imm_logic(x) + reg_logic(x, y) + counts(x) + fields(x, y) + shifts(x, y);
        fs.a += x;
        fs.b ^= (i64)y;
        fs.c += x >> 9;
        /* Only three signed bits are kept, so -4 minus 1 wraps to 3. */
        fs.d -= (i64)(y & 5);
        fs.e ^= x << 3;
        h = h * 33 + fs.a + (u64)fs.b + fs.c + (u64)fs.d + fs.e;
        h = h * 33 + (x & 0xF0F0F0F0F0F0F0F0ull) + (x | 0x8000000000000001ull) + (x ^ (x >> 13));
    }
    put_kv("hash", h);
    put_kv("wide", wide());
    return (int)h;
}
