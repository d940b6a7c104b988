// Three integer kernels of ours for the AArch32 speed comparison: a prime sieve, a bitwise
// CRC-32 over a generated buffer and a merge sort of pseudo-random words. The same source is
// built for the host (native) and for the guest (A32 and Thumb); each program runs one
// kernel (KERNEL 0, 1 or 2) and prints its checksum, so the three runs can be checked
// against each other.
#include <stdint.h>

#ifndef KERNEL
#define KERNEL 0
#endif

enum { SIEVE_N = 2000000, CRC_BYTES = 1 << 20, SORT_N = 200000, REPEAT = 4 };

static uint8_t g_sieve[SIEVE_N];
static uint8_t g_buf[CRC_BYTES];
static uint32_t g_a[SORT_N], g_b[SORT_N];

static uint32_t sieve(void)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < SIEVE_N; i++)
        g_sieve[i] = 1;
    g_sieve[0] = g_sieve[1] = 0;
    for (uint32_t i = 2; (uint64_t)i * i < SIEVE_N; i++)
        if (g_sieve[i])
            for (uint32_t j = i * i; j < SIEVE_N; j += i)
                g_sieve[j] = 0;
    for (uint32_t i = 0; i < SIEVE_N; i++)
        count += g_sieve[i];
    return count;
}

static uint32_t crc(void)
{
    uint32_t x = 12345;
    for (uint32_t i = 0; i < CRC_BYTES; i++) {
        x = x * 1103515245u + 12345u;
        g_buf[i] = (uint8_t)(x >> 16);
    }
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < CRC_BYTES; i++) {
        c ^= g_buf[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

static uint32_t sort(void)
{
    uint32_t x = 777;
    for (uint32_t i = 0; i < SORT_N; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        g_a[i] = x;
    }
    for (uint32_t width = 1; width < SORT_N; width *= 2) {
        for (uint32_t lo = 0; lo < SORT_N; lo += 2 * width) {
            uint32_t mid = lo + width < SORT_N ? lo + width : SORT_N;
            uint32_t hi = lo + 2 * width < SORT_N ? lo + 2 * width : SORT_N;
            uint32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                g_b[k++] = g_a[i] <= g_a[j] ? g_a[i++] : g_a[j++];
            while (i < mid)
                g_b[k++] = g_a[i++];
            while (j < hi)
                g_b[k++] = g_a[j++];
        }
        for (uint32_t i = 0; i < SORT_N; i++)
            g_a[i] = g_b[i];
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < SORT_N; i++)
        h = h * 31 + g_a[i];
    return h;
}

uint32_t kernel_run(void)
{
    uint32_t r = 0;
    for (int k = 0; k < REPEAT; k++)
        r += KERNEL == 0 ? sieve() : KERNEL == 1 ? crc() : sort();
    return r;
}

static void hex(char *s, uint32_t v)
{
    for (int i = 0; i < 8; i++)
        s[i] = "0123456789abcdef"[v >> (28 - 4 * i) & 15];
    s[8] = '\n';
}

#ifdef GUEST
// Linux system calls on the guest side: write and exit.
static long sys3(long n, long a, long b, long c)
{
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    register long r7 __asm__("r7") = n;
    __asm__ volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
    return r0;
}

void _start(void)
{
    char s[9];
    hex(s, kernel_run());
    sys3(4, 1, (long)s, 9);
    sys3(1, 0, 0, 0);
    for (;;)
        ;
}
#else
#include <stdio.h>
#include <time.h>
int main(void)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    char s[10] = {0};
    hex(s, kernel_run());
    clock_gettime(CLOCK_MONOTONIC, &b);
    fprintf(stderr, "%.6f\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9);
    fputs(s, stdout);
    return 0;
}
#endif
