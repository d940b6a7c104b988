// Locks, condition variables, threads, sleeps and clocks over POSIX.
//
// Invariants:
// - A zero-filled PMutex is PTHREAD_MUTEX_INITIALIZER and a zero-filled PCond is
//   PTHREAD_COND_INITIALIZER on glibc, so globals need no init call. Time-outs use
//   pthread_cond_clockwait on CLOCK_MONOTONIC, which needs no clock attribute.
// - Every thread made here owns an alternate signal stack for the crash handlers,
//   released by a thread-local destructor whether the function returns or the thread
//   ends through plat_thread_exit.
#include "nx/runtime/platform/platform.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "nx/runtime/platform/platform_internal.h"

static_assert(sizeof(PMutex) == sizeof(pthread_mutex_t));
static_assert(sizeof(PCond) == sizeof(pthread_cond_t));

void pm_init(PMutex *m)
{
    pthread_mutex_init(&m->m, nullptr);
}
void pm_destroy(PMutex *) {}
void pm_lock(PMutex *m)
{
    pthread_mutex_lock(&m->m);
}
void pm_unlock(PMutex *m)
{
    pthread_mutex_unlock(&m->m);
}
int pm_trylock(PMutex *m)
{
    return pthread_mutex_trylock(&m->m) == 0;
}

void pc_init(PCond *c)
{
    pthread_cond_init(&c->c, nullptr);
}
void pc_signal(PCond *c)
{
    pthread_cond_signal(&c->c);
}
void pc_broadcast(PCond *c)
{
    pthread_cond_broadcast(&c->c);
}

static timespec ts_after(int64_t ns)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t s = now.tv_sec + ns / 1000000000;
    int64_t n = now.tv_nsec + ns % 1000000000;
    if (n >= 1000000000) {
        s++;
        n -= 1000000000;
    }
    return timespec{(time_t)s, (long)n};
}

int pc_wait(PCond *c, PMutex *m, int64_t ns)
{
    if (ns < 0) {
        pthread_cond_wait(&c->c, &m->m);
        return 0;
    }
    // Whole milliseconds, rounded up, and never longer than the longest finite wait a
    // caller can ask for, so huge values do not overflow the deadline.
    int64_t ms = ns / 1000000 + (ns % 1000000 != 0);
    if (ms > 4294967294LL)
        ms = 4294967294LL;
    timespec until = ts_after(ms * 1000000);
    int r = pthread_cond_clockwait(&c->c, &m->m, CLOCK_MONOTONIC, &until);
    return r == ETIMEDOUT;
}

// The alternate signal stack of the calling thread. Big enough for the crash report
// even when the thread died by overflowing its own stack.
static size_t altstack_bytes(void)
{
    long want = sysconf(_SC_SIGSTKSZ);
    size_t n = 64 * 1024;
    if (want > 0 && (size_t)want * 4 > n)
        n = (size_t)want * 4;
    return n;
}

namespace {
struct AltStack {
    void *base = nullptr;
    size_t size = 0;
    ~AltStack()
    {
        if (!base)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, size);
    }
};
} // namespace

static thread_local AltStack tls_altstack;

void plat_thread_altstack(void)
{
    if (tls_altstack.base)
        return;
    size_t n = altstack_bytes();
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return;
    stack_t st{};
    st.ss_sp = p;
    st.ss_size = n;
    if (sigaltstack(&st, nullptr) != 0) {
        munmap(p, n);
        return;
    }
    tls_altstack.base = p;
    tls_altstack.size = n;
}

namespace {
struct ThreadStart {
    PThreadFn fn;
    void *arg;
};
} // namespace

void (*g_plat_thread_hook)(void);

static void *thread_main(void *p)
{
    ThreadStart start = *(ThreadStart *)p;
    free(p);
    plat_thread_altstack();
    if (void (*hook)(void) = g_plat_thread_hook)
        hook();
    start.fn(start.arg);
    return nullptr;
}

int plat_thread(PThreadFn fn, void *arg, size_t stack_bytes)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t n = (stack_bytes + page - 1) / page * page;
        if (n < (size_t)PTHREAD_STACK_MIN)
            n = PTHREAD_STACK_MIN;
        if (pthread_attr_setstacksize(&attr, n) != 0) {
            pthread_attr_destroy(&attr);
            return -1;
        }
    }
    ThreadStart *start = (ThreadStart *)malloc(sizeof *start);
    if (!start) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    start->fn = fn;
    start->arg = arg;
    pthread_t t;
    int r = pthread_create(&t, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        free(start);
        return -1;
    }
    return 0;
}

void plat_thread_exit(void)
{
    pthread_exit(nullptr);
}

void plat_exit_now(int code)
{
    fflush(nullptr);
    _exit(code);
}

void plat_sleep_ns(int64_t ns)
{
    if (ns <= 0) {
        sched_yield();
        return;
    }
    // An absolute deadline, so a signal that interrupts the sleep does not stretch it.
    timespec until = ts_after(ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

void plat_yield(void)
{
    sched_yield();
}

uint64_t plat_ns(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

int64_t plat_unix_time(void)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (int64_t)t.tv_sec;
}

int32_t plat_tz_offset(void)
{
    time_t now = time(nullptr);
    tm local;
    if (!localtime_r(&now, &local))
        return 0;
    return (int32_t)local.tm_gmtoff;
}
