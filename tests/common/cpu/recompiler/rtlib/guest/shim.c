/* Output through the write system call, register printing and a fixed pseudo-random
 * sequence for the guest test programs. */
#include "shim.h"

/* Builds all printing on one system call: put_kv and put_hex go through put, which measures the
   string and passes it to sys3, and print_regs sends the entries of regbuf through put_kv. */
extern u64 regbuf[34];

static long sys3(long nr, long a, long b, long c)
{
    register long x8 __asm__("x8") = nr;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}

void *memset(void *d, int v, unsigned long n)
{
    /* The volatile pointer keeps the compiler from recognising the loop and replacing it with a
       call to memset, which would recurse. */
    volatile u8 *p = d;
    while (n--)
        *p++ = (u8)v;
    return d;
}

void *memcpy(void *d, const void *s, unsigned long n)
{
    volatile u8 *p = d;
    const u8 *q = s;
    while (n--)
        *p++ = *q++;
    return d;
}

void put(const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    sys3(64, 1, (long)s, (long)n);
}

void put_hex(u64 v)
{
    char b[17];
    for (int i = 15; i >= 0; i--, v >>= 4)
        b[i] = "0123456789abcdef"[v & 15];
    b[16] = 0;
    put(b);
}

void put_kv(const char *key, u64 v)
{
    put(key);
    put("=");
    put_hex(v);
    put("\n");
}

/* The state must not be zero, since the shifts and xors would then yield zero for ever. */
static u64 g_seed = 0x9E3779B97F4A7C15ull;
u64 rnd(void)
{
    g_seed ^= g_seed >> 12;
    g_seed ^= g_seed << 25;
    g_seed ^= g_seed >> 27;
    return g_seed * 0x2545F4914F6CDD1Dull;
}

void print_regs(void)
{
    static const char names[] = "x00x01x02x03x04x05x06x07x08x09x10x11x12x13x14x15x16x17x18x19x20x21"
                                "x22x23x24x25x26x27x28x29x30 spnzcv";
    for (int i = 0; i < 33; i++) {
        char k[5] = {names[3 * i], names[3 * i + 1], names[3 * i + 2], 0, 0};
        /* Names are three characters apart, so the four-letter last one is filled in by hand; k[4]
           stays the terminator. */
        if (i == 32)
            k[0] = 'n', k[1] = 'z', k[2] = 'c', k[3] = 'v';
        put_kv(k, regbuf[i]);
    }
}
