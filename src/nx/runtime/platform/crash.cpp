// Crash handlers: faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) on the alternate stack, abort
// and the at-exit line; and the quit handler for SIGINT and SIGTERM.
//
// Inside a handler only async-signal-safe calls are made. A fault goes to the runtime's
// crash report (g_plat_crash_report) once it is installed; that report ends the process
// with status 1. Before that, and for abort, the short report is formatted by hand and
// written with write(2) to standard error and the log file, and the handler restores the
// default action and raises the signal again, so the process still ends by that signal.
//
// Fault handlers run with SA_NODEFER, so a second fault while the report is being written
// reaches the handler again instead of being blocked (which would end the process without
// a word); on the same thread it ends the process at once.
#include "nx/runtime/platform/platform.h"

#include <atomic>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "common/utilities/log.h"
#include "nx/runtime/platform/platform_internal.h"

// The first crash writes the report; a crash on another thread waits until it is written,
// since that thread's own death would end the process in the middle of it.
static std::atomic<long> g_crasher; // thread id of the thread writing the report, 0 before
static std::atomic<int> g_reported;

void (*g_plat_crash_report)(uintptr_t pc, uintptr_t addr, int has_addr, int code);

namespace {
struct Out {
    char buf[256];
    size_t n = 0;
    void s(const char *t)
    {
        while (*t && n < sizeof buf)
            buf[n++] = *t++;
    }
    void dec(long v)
    {
        char tmp[24];
        int i = 0;
        unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
        do
            tmp[i++] = (char)('0' + u % 10);
        while ((u /= 10) && i < 23);
        if (v < 0)
            s("-");
        while (i > 0 && n < sizeof buf)
            buf[n++] = tmp[--i];
    }
    void hex(uintptr_t v)
    {
        s("0x");
        char tmp[17];
        int i = 0;
        do
            tmp[i++] = "0123456789abcdef"[v & 15];
        while ((v >>= 4) && i < 16);
        while (i > 0 && n < sizeof buf)
            buf[n++] = tmp[--i];
    }
};
} // namespace

static void report(const Out &o)
{
    plat_write_all(2, o.buf, o.n);
    int fd = log_file_fd();
    if (fd >= 0)
        plat_write_all(fd, o.buf, o.n);
}

// 1 when the calling thread writes the report, 2 when it crashed again while writing it,
// 0 for a later crash on another thread, which waits for that report (at most 3 s, should
// its writer be stuck).
static int first_crash(void)
{
    long self = syscall(SYS_gettid);
    long none = 0;
    if (g_crasher.compare_exchange_strong(none, self))
        return 1;
    if (none == self)
        return 2;
    for (int i = 0; i < 300 && !g_reported.load(); i++) {
        timespec t{0, 10000000};
        nanosleep(&t, nullptr);
    }
    return 0;
}

static const char *sig_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

[[noreturn]] static void die_by(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig); // only when the default action did not end the process
}

// Only the kernel's own fault codes fill si_addr with the accessed address; a signal sent by
// kill() or sigqueue() has the sender's pid and uid in that place.
static bool fault_has_address(int sig, const siginfo_t *info)
{
    if (!info)
        return false;
    switch (sig) {
    case SIGSEGV:
        return info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR ||
               info->si_code == SEGV_BNDERR || info->si_code == SEGV_PKUERR;
    case SIGBUS:
        return info->si_code == BUS_ADRALN || info->si_code == BUS_ADRERR ||
               info->si_code == BUS_OBJERR || info->si_code == BUS_MCEERR_AR ||
               info->si_code == BUS_MCEERR_AO;
    }
    return false;
}

static void on_fault(int sig, siginfo_t *info, void *uctx)
{
    int first = first_crash();
    uintptr_t pc = 0;
#if defined(__x86_64__)
    if (uctx)
        pc = (uintptr_t)((ucontext_t *)uctx)->uc_mcontext.gregs[REG_RIP];
#endif
    if (first == 2) {
        Out o;
        o.s("\n*** Another crash while writing the crash report: ");
        o.s(sig_name(sig));
        o.s(" at ");
        o.hex(pc);
        o.s(" ***\n");
        report(o);
        _exit(1);
    }
    if (first && g_plat_crash_report) {
        log_crash_mode();
        int has = fault_has_address(sig, info);
        g_plat_crash_report(pc, has ? (uintptr_t)info->si_addr : 0, has, sig);
        _exit(1); // the report does not return
    }
    if (first) {
        log_crash_mode();
        Out o;
        o.s("\n*** Shutdown: ");
        o.s(sig_name(sig));
        o.s(" (signal ");
        o.dec(sig);
        o.s(") at ");
        o.hex(pc);
        if (fault_has_address(sig, info)) {
            o.s(", address ");
            o.hex((uintptr_t)info->si_addr);
        }
        o.s(" ***\n");
        report(o);
        g_reported.store(1);
    }
    die_by(sig);
}

static void on_abort(int sig, siginfo_t *, void *)
{
    if (first_crash()) {
        log_crash_mode();
        Out o;
        o.s("\n*** Shutdown: abort() (signal ");
        o.dec(sig);
        o.s("), probably the video driver or out of memory ***\n");
        report(o);
        g_reported.store(1);
    }
    die_by(sig);
}

static void on_exit_line(void)
{
    logf_(0, "program shutdown\n");
}

// SIGINT and SIGTERM ask for the orderly exit: the first is only recorded (the main loop
// sees it and leaves through the exit path); a second one ends the process at once, for a
// run whose orderly exit does not come.
static std::atomic<int> g_quit_sig; // the signal that asked to quit, 0 before

static void on_quit(int sig)
{
    int none = 0;
    if (!g_quit_sig.compare_exchange_strong(none, sig))
        die_by(sig);
}

void plat_install_quit_handler(void)
{
    struct sigaction sa {};
    sa.sa_handler = on_quit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM})
        sigaction(sig, &sa, nullptr);
}

int plat_quit_signal(void)
{
    return g_quit_sig.load(std::memory_order_relaxed);
}

void plat_install_crash_handler(void)
{
    plat_thread_altstack();
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(sig, &sa, nullptr);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sa.sa_sigaction = on_abort;
    sigaction(SIGABRT, &sa, nullptr);
    atexit(on_exit_line);
}
