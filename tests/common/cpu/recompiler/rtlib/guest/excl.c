/* Exclusives and ordered accesses: atomic read-modify-write loops of every size, 128-bit
 * compare-and-swap through pairs, a store-exclusive failing after CLREX, after a load of
 * another size or to another address, and acquire loads with release stores. */
#include "shim.h"

/* Exercises atomic updates on globals of each size, then probes the exclusive monitor with
   hand-written load and store pairs. The loop hashes old values and success flags, so both a wrong
   result and a wrong outcome show up. The probes return the store's status, where 0 means stored
   and 1 means refused. They share spare and run in a fixed order, each seeing the memory the one
   before left. */
static u8 g8;
static u16 g16;
static u32 g32;
static u64 g64;
static unsigned __int128 g128 __attribute__((aligned(16)));
static u64 spare[4] __attribute__((aligned(16)));

static u32 stx_after_clrex(u64 *p)
{
    u32 st;
    u64 v;
    __asm__ volatile("ldxr %1, [%2]\n clrex\n stxr %w0, %1, [%2]\n"
                     : "=&r"(st), "=&r"(v)
                     : "r"(p)
                     : "memory");
    return st;
}
static u32 stx_other_size(u64 *p)
{
    u32 st, v;
    /* The load covers 32 bits and the store 64. A store that went through would leave 7 in *p,
       which the later spare results would show too. */
    __asm__ volatile("ldxr %w1, [%2]\n stxr %w0, %3, [%2]\n"
                     : "=&r"(st), "=&r"(v)
                     : "r"(p), "r"(7ull)
                     : "memory");
    return st;
}
static u32 stx_other_address(u64 *p)
{
    u32 st;
    u64 v;
    /* A store that went through would copy the first word over the second. */
    __asm__ volatile("ldxr %1, [%2]\n stxr %w0, %1, [%3]\n"
                     : "=&r"(st), "=&r"(v)
                     : "r"(p), "r"(p + 1)
                     : "memory");
    return st;
}
static u32 stx_twice(u64 *p)
{
    u32 s1, s2;
    u64 v;
    __asm__ volatile("ldaxr %2, [%3]\n add %2, %2, #1\n stlxr %w0, %2, [%3]\n stxr %w1, %2, [%3]\n"
                     : "=&r"(s1), "=&r"(s2), "=&r"(v)
                     : "r"(p)
                     : "memory");
    /* The first store uses up the reservation, so when it succeeds the second is refused and the
       result is 2. */
    return s1 | s2 << 1;
}
static u64 pair32(u64 *p)
{
    u32 st, a, b;
    /* The halves go back swapped. From 0x1111222233334445, memory becomes 0x3333444a1111222b and
       the low result word is 0x3333444a. */
    __asm__ volatile(
        "ldxp %w1, %w2, [%3]\n add %w1, %w1, #5\n add %w2, %w2, #9\n stxp %w0, %w2, %w1, [%3]\n"
        : "=&r"(st), "=&r"(a), "=&r"(b)
        : "r"(p)
        : "memory");
    return (u64)st << 32 | a;
}
static u64 ordered(u64 *p, u32 *q)
{
    u64 a;
    u32 b;
    u16 h;
    u8 c;
    /* The value stored is the address in p itself, so the result depends on where spare is linked. */
    __asm__ volatile("stlr %2, [%4]\n ldar %0, [%4]\n stlr %w2, [%5]\n ldar %w1, [%5]\n"
                     "stlrh %w2, [%5]\n ldarh %w3, [%5]\n"
                     : "=&r"(a), "=&r"(b), "+&r"(p), "=&r"(h)
                     : "r"(p), "r"(q)
                     : "memory");
    __asm__ volatile("stlrb %w1, [%2]\n ldarb %w0, [%2]\n" : "=&r"(c) : "r"(a), "r"(q) : "memory");
    return a ^ b ^ ((u64)h << 20) ^ ((u64)c << 40);
}

int main(void)
{
    u64 h = 0;
    for (int i = 0; i < 100; i++) {
        u64 r = rnd();
        h = h * 37 + __atomic_fetch_add(&g8, (u8)r, __ATOMIC_SEQ_CST);
        h = h * 37 + __atomic_fetch_xor(&g16, (u16)(r >> 8), __ATOMIC_ACQ_REL);
        h = h * 37 + __atomic_fetch_or(&g32, (u32)(r >> 16), __ATOMIC_RELAXED);
        h = h * 37 + __atomic_fetch_sub(&g64, r, __ATOMIC_SEQ_CST);
        h = h * 37 + __atomic_exchange_n(&g32, (u32)r, __ATOMIC_SEQ_CST);
        u64 e = g64;
        /* e was just read and no other thread runs here, so the exchange succeeds and adds 1. */
        h = h * 37 +
            __atomic_compare_exchange_n(&g64, &e, e + 3, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        unsigned __int128 x = g128, y = x * 3 + r;
        h = h * 37 +
            __atomic_compare_exchange_n(&g128, &x, y, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        /* Differs from the y just stored, so the next exchange must fail, add 0 and load the real
           value into stale. Wrongly succeeding would clear g128. */
        unsigned __int128 stale = y + 1;
        h = h * 37 +
            __atomic_compare_exchange_n(&g128, &stale, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        h = h * 37 + (u64)(stale >> 64) + (u64)stale;
    }
    spare[0] = 0x1111222233334444ull;
    spare[1] = 0x5555666677778888ull;
    put_kv("hash", h);
    put_kv("g128", (u64)(g128 >> 64) ^ (u64)g128);
    put_kv("clrex", stx_after_clrex(spare));
    put_kv("size", stx_other_size(spare));
    put_kv("address", stx_other_address(spare));
    put_kv("twice", stx_twice(spare));
    put_kv("pair32", pair32(spare));
    put_kv("spare", spare[0] ^ spare[1] * 3);
    /* Uses the upper two words, which the probes above do not touch. */
    put_kv("ordered", ordered(&spare[2], (u32 *)&spare[3]));
    return (int)h;
}
