/* The sample's Linux platform layer, for the same program run by qemu-aarch64: standard
 * output through write and the end through exit_group, by raw system calls (no C
 * library), so both builds share every line of the sample's own code. */
#include <stdint.h>

#include "sys.h"

static long syscall3(long n, long a, long b, long c)
{
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}

void *memset(void *dst, int c, size_t n)
{
    unsigned char *d = dst;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

void *memcpy(void *dst, const void *src, size_t n)
{
    unsigned char *d = dst;
    const unsigned char *s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void sys_line(const char *text, size_t n)
{
    char buf[128];
    size_t k = n < sizeof buf - 1 ? n : sizeof buf - 1;
    for (size_t i = 0; i < k; i++)
        buf[i] = text[i];
    buf[k++] = '\n';
    syscall3(64, 1, (long)buf, (long)k); /* write */
}

__attribute__((noreturn)) void _start(void)
{
    int rc = sample_main();
    syscall3(94, rc, 0, 0); /* exit_group */
    for (;;) {
    }
}
