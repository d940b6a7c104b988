/* Branches, calls and returns: recursion, calls through function pointers, jump tables,
 * every condition code after signed and unsigned comparisons, compare-and-branch and
 * test-bit-and-branch in both senses, and calls whose callee returns elsewhere. */
#include "shim.h"

/* Makes control flow visible in numbers: a branch or call that goes the wrong way changes a sum or
   a bit in the hash. main picks an operation from a pointer table, a switch case from b, and
   comparison outcomes from both operands, then runs branchy on large, small, zero and slightly
   negative inputs. noinline keeps the marked helpers as real calls, including the recursion here.
   The return to a shifted address is reported on its own. */
__attribute__((noinline)) static u64 fib(u64 n)
{
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

typedef u64 (*Op)(u64, u64);
__attribute__((noinline)) static u64 op_add(u64 a, u64 b)
{
    return a + b;
}
__attribute__((noinline)) static u64 op_xor(u64 a, u64 b)
{
    return a ^ (b << 1);
}
__attribute__((noinline)) static u64 op_mul(u64 a, u64 b)
{
    return a * (b | 1);
}
__attribute__((noinline)) static u64 op_sub(u64 a, u64 b)
{
    return a - b * 3;
}

__attribute__((noinline)) static u64 table(u64 k, u64 v)
{
    switch (k & 15) {
    case 0: return v + 1;
    case 1: return v * 7;
    case 2: return v ^ 0x55;
    case 3: return v >> 3;
    case 4: return ~v;
    case 5: return v << 9;
    case 6: return v - 100;
    case 7: return v | 0x8000;
    case 8: return v & 0xFFFF;
    case 9: return v + (v >> 32);
    case 10: return v * v;
    case 11: return (u64) - (i64)v;
    /* Adds the whole k, not just the four bits that selected the case. */
    default: return v + k;
    }
}

static u64 conds(u64 a, u64 b)
{
    u64 r = 0;
    i64 sa = (i64)a, sb = (i64)b;
    /* Each outcome is shifted in from the right, so equality ends in bit 10. For a = 1, b = 2 the
       result is 0x2AA. */
    r = r << 1 | (a == b);
    r = r << 1 | (a != b);
    r = r << 1 | (a >= b);
    r = r << 1 | (a < b);
    r = r << 1 | (a > b);
    r = r << 1 | (a <= b);
    r = r << 1 | (sa >= sb);
    r = r << 1 | (sa < sb);
    r = r << 1 | (sa > sb);
    r = r << 1 | (sa <= sb);
    r = r << 1 | ((i64)(a + b) < 0);
    return r;
}

__attribute__((noinline)) static u64 branchy(u64 x)
{
    u64 n = 0;
    u32 bits;
    /* Each ADD runs only when the branch before it falls through, and ADD leaves the flags alone,
       so one CMP or CMN serves several branches. The 512 after B.AL and the last ADD, behind both
       B.EQ and B.NE, are never reached. For x = 0 the sum is 2 + 16 + 128 + 1024 + 16384 = 17554. */
    __asm__ volatile("mov %0, #0\n"
                     "cbz %1, 1f\n add %0, %0, #1\n"
                     "1: cbnz %1, 2f\n add %0, %0, #2\n"
                     "2: cbz %w1, 3f\n add %0, %0, #4\n"
                     "3: tbz %1, #3, 4f\n add %0, %0, #8\n"
                     "4: tbnz %1, #63, 5f\n add %0, %0, #16\n"
                     "5: tbz %w1, #31, 6f\n add %0, %0, #32\n"
                     "6: cmp %1, #100\n b.vs 7f\n b.mi 7f\n add %0, %0, #64\n"
                     "7: b.hi 8f\n add %0, %0, #128\n"
                     "8: b.le 9f\n add %0, %0, #256\n"
                     "9: b.al 10f\n add %0, %0, #512\n"
                     "10: cmn %1, #1\n b.cs 11f\n add %0, %0, #1024\n"
                     "11: b.vc 12f\n add %0, %0, #2048\n"
                     "12: b.pl 13f\n add %0, %0, #4096\n"
                     "13: b.gt 14f\n add %0, %0, #8192\n"
                     "14: b.lt 15f\n add %0, %0, #16384\n"
                     "15: b.ls 16f\n add %0, %0, #32768\n"
                     "16: b.ge 17f\n b.cc 17f\n b.eq 17f\n b.ne 17f\n add %0, %0, #16, lsl #12\n"
                     "17: mov %w2, #0\n"
                     : "=&r"(n), "+r"(x), "=&r"(bits)
                     :
                     : "cc");
    return n + bits;
}

/* A callee that comes back to an address other than its return address. */
__attribute__((noinline, naked)) static void skip_one(void)
{
    __asm__ volatile("add x30, x30, #4\n ret\n");
}
__attribute__((noinline)) static u64 call_and_skip(u64 x)
{
    u64 r = x;
    /* The callee returns 4 bytes further on, past the first ADD, so 5 becomes 6 and not 1006. BL
       overwrites x30, which is why it is listed as clobbered. */
    __asm__ volatile("bl skip_one_sym\n add %0, %0, #1000\n add %0, %0, #1\n"
                     : "+r"(r)
                     :
                     : "x30", "memory");
    return r;
}
__asm__(".globl skip_one_sym\nskip_one_sym:\n add x30, x30, #4\n ret\n");

int main(void)
{
    static const Op ops[4] = {op_add, op_xor, op_mul, op_sub};
    u64 h = fib(20);
    for (int i = 0; i < 400; i++) {
        u64 a = rnd(), b = rnd();
        if (i % 5 == 0)
            b = a;
        /* Makes a + b wrap to zero, which settles the sign test in conds. */
        if (i % 9 == 0)
            a = (u64) - (i64)b;
        h = h * 41 + ops[a & 3](a, b);
        h = h * 41 + table(b, a);
        h = h * 41 + conds(a, b) + conds(a & 0xFF, b & 0xFF);
        h = h * 41 + branchy(a) + branchy(a & 0x1F) + branchy(0) + branchy((u64) - (i64)(b & 127));
    }
    (void)skip_one;
    put_kv("hash", h);
    put_kv("skip", call_and_skip(5));
    put_kv("fib", fib(15));
    return (int)h;
}
