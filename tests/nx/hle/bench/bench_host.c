/* The host references of the supervisor-call benchmark, timed the same way as the module's
 * measures (median of 15 batches of 20,000 calls): a getppid system call and an empty call
 * through a function pointer. Prints "bench NAME TENTHS" lines like the module. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define BATCHES 15
#define CALLS 20000

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

__attribute__((noinline)) static void empty(void)
{
    __asm__ volatile("");
}
static void (*volatile g_fn)(void) = empty;

static void b_getppid(void)
{
    syscall(SYS_getppid);
}
static void b_call(void)
{
    g_fn();
}

static uint64_t measure(void (*body)(void))
{
    uint64_t t[BATCHES];
    for (int i = 0; i < CALLS / 10; i++)
        body();
    for (int b = 0; b < BATCHES; b++) {
        uint64_t t0 = now_ns();
        for (int i = 0; i < CALLS; i++)
            body();
        t[b] = (now_ns() - t0) * 10 / CALLS;
    }
    for (int i = 1; i < BATCHES; i++)
        for (int j = i; j > 0 && t[j - 1] > t[j]; j--) {
            uint64_t s = t[j];
            t[j] = t[j - 1];
            t[j - 1] = s;
        }
    return t[BATCHES / 2];
}

int main(void)
{
    printf("bench getppid %llu\n", (unsigned long long)measure(b_getppid));
    printf("bench fn_call %llu\n", (unsigned long long)measure(b_call));
    return 0;
}
