/* The sample's console platform layer: the image relocates itself (the loader places it
 * at any base and applies nothing), clears its bss, and talks to the kernel through two
 * supervisor calls: OutputDebugString (0x27) and ExitProcess (0x07). */
#include <stdint.h>

#include "sys.h"

/* Hidden, so position-independent code reaches them relative to the pc: through the global
 * offset table they would be read before the relocations below have been applied. */
extern char __rela_start[] __attribute__((visibility("hidden")));
extern char __rela_end[] __attribute__((visibility("hidden")));
extern char __bss_start[] __attribute__((visibility("hidden")));
extern char __bss_end[] __attribute__((visibility("hidden")));

struct Rela {
    uint64_t offset, info;
    int64_t addend;
};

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
    register const char *x0 __asm__("x0") = text;
    register size_t x1 __asm__("x1") = n;
    __asm__ volatile("svc #0x27" : "+r"(x0), "+r"(x1) : : "memory");
}

__attribute__((noreturn)) static void exit_process(void)
{
    __asm__ volatile("svc #0x07" ::: "memory");
    for (;;) {
    }
}

__attribute__((noreturn)) void nx_start(uintptr_t base)
{
    for (struct Rela *r = (struct Rela *)__rela_start; r < (struct Rela *)__rela_end; r++)
        if ((uint32_t)r->info == 1027) /* R_AARCH64_RELATIVE */
            *(uint64_t *)(base + r->offset) = base + (uint64_t)r->addend;
    for (char *p = __bss_start; p < __bss_end; p++)
        *(volatile char *)p = 0;
    sample_main();
    exit_process();
}
