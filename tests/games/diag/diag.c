/* The diagnostics game: a guest program of ours that gives the profiler, the crash report
 * and the thread dump something known to find. It prints the addresses of the functions
 * the test looks for, then, by DIAG_MODE:
 *   1 spins in diag_spin forever (the profiler must name it first);
 *   2 stores through a null structure pointer in diag_null_store (the crash report);
 *   3 starts a second thread that waits on an address for ever, and sleeps in a loop on
 *     the main thread (the thread dump lists both, the main one as a sleep loop).
 * It runs on the sample's start-up and platform layer (nx_start.S, nx_sys.c). */
#include <stdint.h>

#include "sys.h"

#ifndef DIAG_MODE
#define DIAG_MODE 1
#endif

static void say_hex(const char *label, uint64_t v)
{
    char text[80];
    size_t n = 0;
    for (const char *p = "diag: "; *p; p++)
        text[n++] = *p;
    for (const char *p = label; *p && n < 40; p++)
        text[n++] = *p;
    text[n++] = ' ';
    for (int i = 15; i >= 0; i--)
        text[n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    sys_line(text, n);
}

__attribute__((noinline)) void diag_spin(volatile uint64_t *x)
{
    for (;;)
        *x = *x * 6364136223846793005ull + 1442695040888963407ull;
}

struct Big {
    uint64_t pad[0x4000];
    uint64_t field; /* 0x20000 bytes in: past the low page that reads as zero */
};
static struct Big *volatile g_none;

__attribute__((noinline)) void diag_null_store(void)
{
    g_none->field = 1;
}

static uint8_t g_stack[0x10000] __attribute__((aligned(16)));
static volatile uint32_t g_word;

static uint64_t svc_create_thread(void (*entry)(uint64_t), void *stack_top, uint32_t *handle)
{
    register uint64_t x0 __asm__("x0") = 0;
    register uint64_t x1 __asm__("x1") = (uint64_t)entry;
    register uint64_t x2 __asm__("x2") = 0;
    register uint64_t x3 __asm__("x3") = (uint64_t)stack_top;
    register uint64_t x4 __asm__("x4") = 44;
    register uint64_t x5 __asm__("x5") = (uint64_t)(int64_t)-2;
    __asm__ volatile("svc #0x08"
                     : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3), "+r"(x4), "+r"(x5)
                     :
                     : "memory");
    *handle = (uint32_t)x1;
    return x0;
}

static void svc_start_thread(uint32_t handle)
{
    register uint64_t x0 __asm__("x0") = handle;
    __asm__ volatile("svc #0x09" : "+r"(x0) : : "x1", "memory");
}

static void svc_sleep(int64_t ns)
{
    register int64_t x0 __asm__("x0") = ns;
    __asm__ volatile("svc #0x0B" : "+r"(x0) : : "x1", "memory");
}

/* WaitForAddress, "wait while less than" 1 on a word that stays 0, without a time-out. */
__attribute__((noinline)) void diag_waiter(uint64_t arg)
{
    (void)arg;
    for (;;) {
        register uint64_t x0 __asm__("x0") = (uint64_t)&g_word;
        register uint64_t x1 __asm__("x1") = 0;
        register uint64_t x2 __asm__("x2") = 1;
        register int64_t x3 __asm__("x3") = -1;
        __asm__ volatile("svc #0x34" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory");
    }
}

int sample_main(void)
{
    static volatile uint64_t state = 1;
    say_hex("spin", (uint64_t)&diag_spin);
    say_hex("null_store", (uint64_t)&diag_null_store);
    say_hex("word", (uint64_t)&g_word);
    if (DIAG_MODE == 1)
        diag_spin(&state);
    if (DIAG_MODE == 2)
        diag_null_store();
    if (DIAG_MODE == 3) {
        uint32_t h;
        if (svc_create_thread(diag_waiter, g_stack + sizeof g_stack, &h) == 0)
            svc_start_thread(h);
        for (;;)
            svc_sleep(1000000);
    }
    return 0;
}
