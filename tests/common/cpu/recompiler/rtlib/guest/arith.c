/* Integer arithmetic: additions and subtractions with their flags, multiplies and their
 * high halves, divisions including by zero and the overflowing one, carries, conditional
 * selects, over a fixed pseudo-random sequence in 32 and 64 bits. */
#include "shim.h"

/* Mixes plain C arithmetic with inline assembly for results C leaves undefined or does not expose,
   such as flags and division by zero. main draws operand pairs, bends some into edge cases, and
   folds values into h and flag results into f. The helpers that report flags call nzcv_of straight
   after their assembly, so nothing that changes flags may come between. The flags arrive in bits
   31 to 28, with the other bits zero. */
static u64 nzcv_of(void)
{
    u64 v;
    __asm__ volatile("mrs %0, nzcv" : "=r"(v));
    return v;
}

static u64 flags_add64(u64 a, u64 b)
{
    u64 r;
    __asm__ volatile("adds %0, %1, %2" : "=r"(r) : "r"(a), "r"(b) : "cc");
    return nzcv_of() ^ r;
}
static u64 flags_sub32(u32 a, u32 b)
{
    u32 r;
    __asm__ volatile("subs %w0, %w1, %w2" : "=r"(r) : "r"(a), "r"(b) : "cc");
    return nzcv_of() ^ r;
}
static u64 flags_adc(u64 a, u64 b, u64 c)
{
    u64 r;
    /* CMP sets carry when c is at least 1, so a c of 0 or 1 becomes the carry that ADCS adds. */
    __asm__ volatile("cmp %3, #1\n adcs %0, %1, %2\n" : "=r"(r) : "r"(a), "r"(b), "r"(c) : "cc");
    return nzcv_of() ^ r;
}
static u64 flags_sbc32(u32 a, u32 b, u64 c)
{
    u32 r;
    /* For subtraction a set carry means no borrow: c = 2 gives a - b, c = 0 gives a - b - 1. */
    __asm__ volatile("cmp %3, #1\n sbcs %w0, %w1, %w2\n" : "=r"(r) : "r"(a), "r"(b), "r"(c) : "cc");
    return nzcv_of() ^ r;
}
static u64 ccmp_chain(u64 a, u64 b)
{
    u64 r;
    /* A failed condition loads the literal flags instead of comparing. With a = b = 4, NE fails
       and sets only Z, HS then fails and sets only C, GT holds, and the result is 0x102. */
    __asm__ volatile("cmp %1, %2\n ccmp %1, #5, #4, ne\n ccmn %2, #3, #2, hs\n cset %0, gt\n"
                     : "=r"(r)
                     : "r"(a), "r"(b)
                     : "cc");
    return r << 8 | nzcv_of() >> 28;
}
static u64 udiv0(u64 a)
{
    u64 r, z = 0;
    __asm__ volatile("udiv %0, %1, %2" : "=r"(r) : "r"(a), "r"(z));
    return r;
}
static u64 sdiv_edge(i64 a, i64 b)
{
    i64 r;
    __asm__ volatile("sdiv %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
    return (u64)r;
}
static u32 sdiv32_edge(i32 a, i32 b)
{
    i32 r;
    __asm__ volatile("sdiv %w0, %w1, %w2" : "=r"(r) : "r"(a), "r"(b));
    return (u32)r;
}
static u64 high(u64 a, u64 b)
{
    u64 u, s;
    __asm__ volatile("umulh %0, %2, %3\n smulh %1, %2, %3" : "=&r"(u), "=&r"(s) : "r"(a), "r"(b));
    /* For two non-negative operands both high halves are equal, so without the factor 3 they would
       cancel to zero. */
    return u ^ (s * 3);
}
static u64 widening(u32 a, u32 b, u64 acc)
{
    u64 r1, r2;
    __asm__ volatile("umaddl %0, %w2, %w3, %4\n smsubl %1, %w2, %w3, %4"
                     : "=&r"(r1), "=&r"(r2)
                     : "r"(a), "r"(b), "r"(acc));
    return r1 ^ (r2 << 1);
}
static u64 extended(u64 a, u64 b)
{
    u64 r1, r2, r3;
    __asm__ volatile(
        "add %0, %3, %w4, sxtb #2\n sub %1, %3, %w4, uxth #4\n adds %2, %3, %w4, sxtw\n"
        : "=&r"(r1), "=&r"(r2), "=&r"(r3)
        : "r"(a), "r"(b)
        : "cc");
    return r1 ^ (r2 << 3) ^ (r3 >> 1) ^ nzcv_of();
}

int main(void)
{
    u64 h = 0, f = 0;
    for (int i = 0; i < 300; i++) {
        u64 a = rnd(), b = rnd();
        if (i % 7 == 0)
            b = a;
        if (i % 11 == 0)
            b = -a;
        if (i % 13 == 0)
            a = 0x8000000000000000ull;
        /* Shifting b first keeps the 32-bit operands different in general even when b equals a. */
        u32 a32 = (u32)a, b32 = (u32)(b >> 7);
        h = h * 31 + a + b;
        h = h * 31 + (a - b);
        h = h * 31 + a * b;
        h = h * 31 + (u32)(a32 * b32);
        h = h * 31 + (b ? a / b : 0) + (b32 ? a32 % b32 : 0);
        h = h * 31 + (u64)((i64)a / ((i64)(b | 1)));
        h = h * 31 + (u64)((i32)a32 / ((i32)(b32 | 1)));
        h = h * 31 + ((i64)a < (i64)b ? a : b) + ((u32)a32 > b32 ? 7 : 9);
        h = h * 31 + (a == b ? ~a : -b);
        h = h * 31 + high(a, b) + widening(a32, b32, a);
        h = h * 31 + extended(a, b);
        u64 lo = a + b, carry = lo < a;
        h = h * 31 + lo + carry + (u64)(-(i64)(a > b));
        f = f * 29 + flags_add64(a, b);
        f = f * 29 + flags_sub32(a32, b32);
        f = f * 29 + flags_adc(a, b, i & 1);
        f = f * 29 + flags_sbc32(a32, b32, i & 2);
        f = f * 29 + ccmp_chain(a & 15, b & 15);
    }
    put_kv("hash", h);
    put_kv("flags", f);
    put_kv("udiv0", udiv0(12345));
    put_kv("sdivmin", sdiv_edge((i64)0x8000000000000000ull, -1));
    put_kv("sdiv0", sdiv_edge(-5, 0));
    put_kv("sdiv32min", sdiv32_edge((i32)0x80000000u, -1));
    /* Division truncates toward zero, so this is -3, not -4. */
    put_kv("sdivneg", sdiv_edge(-7, 2));
    return (int)(h ^ f);
}
