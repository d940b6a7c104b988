// The logger: one log file per run, standard error, a pending buffer for the messages
// written before the log's path is known, per-thread redirects and a lock-free crash mode.
//
// Invariants:
// - g_logm guards the file, the pending buffer, the time zero and the line-start flag; it
//   is a leaf lock (nothing else is taken while it is held).
// - Crash mode and redirects never take g_logm: a crashed thread may hold it.
// - Once opening the file failed no further attempt is made; messages then go to
//   standard error only.
#include "common/utilities/log.h"

#include <atomic>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"

#include "nx/runtime/platform/platform.h"

int g_verbose;
constinit thread_local FILE *tls_log_redirect = nullptr;
void (*g_fatal_box)(const char *msg);

static PMutex g_logm; // guards everything below up to g_log_line_start
static FILE *g_logf;
static char *g_log_path; // set by log_set_file; the next message opens it
static int g_log_failed;
static char g_logpend[4096];
static size_t g_logpend_n;
static int g_logpend_full; // a piece did not fit: nothing more is kept
static uint64_t g_log_t0;
static int g_log_t0_set;
static int g_log_line_start = 1;
static std::atomic<int> g_log_crash;
static std::atomic<int> g_log_fd{-1}; // the open log file, for crash handlers

static void pend_nl(const char *s, size_t n)
{
    if (g_logpend_full)
        return;
    if (n > sizeof g_logpend - g_logpend_n) {
        g_logpend_full = 1;
        return;
    }
    memcpy(g_logpend + g_logpend_n, s, n);
    g_logpend_n += n;
}

static void open_file_nl(void)
{
    if (g_logf || g_log_failed || !g_log_path)
        return;
    // A new file put in place at once, as every rewritten file is: what stood at the name
    // is never opened, so a FIFO there cannot make us wait (it is left, and the log goes to
    // the console) and a link there is replaced, not truncated through.
    KivNewFile nf;
    if (kiv_new_file_here(&nf, g_log_path) != 0 || kiv_new_file_place(&nf, &g_logf) != 0)
        g_logf = nullptr;
    if (!g_logf) {
        g_log_failed = 1;
        fprintf(stderr, "Could not create the log %s, so it only goes to the console.\n",
                g_log_path);
        return;
    }
    g_log_fd.store(fileno(g_logf));
    fwrite(g_logpend, 1, g_logpend_n, g_logf);
    g_logpend_n = 0;
}

void log_set_file(const char *path)
{
    pm_lock(&g_logm);
    char *copy = path ? strdup(path) : nullptr;
    free(g_log_path);
    g_log_path = copy;
    pm_unlock(&g_logm);
}

int log_file_fd(void)
{
    return g_log_fd.load(std::memory_order_relaxed);
}

void log_crash_mode(void)
{
    g_log_crash.store(1);
    tls_log_redirect = nullptr;
}

void logf_(int level, const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) {
        text[0] = 0;
        n = 0;
    } else if ((size_t)n >= sizeof text) {
        // A cut message still ends its line.
        text[sizeof text - 2] = '\n';
        n = (int)sizeof text - 1;
    }
    size_t len = (size_t)n;

    if (g_log_crash.load(std::memory_order_relaxed)) {
        // Straight to the descriptors: the crashed thread may hold a stream's lock. Every
        // message is flushed as it is written, so no buffered text is overtaken.
        int fd = log_file_fd();
        if (fd >= 0)
            plat_write_all(fd, text, len);
        plat_write_all(2, text, len);
        return;
    }
    if (FILE *r = tls_log_redirect) {
        fwrite(text, 1, len, r);
        return;
    }

    pm_lock(&g_logm);
    // Read under the lock: a time taken before it could precede the zero another thread set.
    uint64_t now = plat_ns();
    if (!g_log_t0_set) {
        g_log_t0 = now;
        g_log_t0_set = 1;
    }
    char prefix[48];
    int pn = snprintf(prefix, sizeof prefix, "[%7.2f] ", (double)(now - g_log_t0) / 1e9);
    if (pn < 0)
        pn = 0;
    open_file_nl();
    if (g_logf) {
        if (g_log_line_start)
            fwrite(prefix, 1, (size_t)pn, g_logf);
        fwrite(text, 1, len, g_logf);
        fflush(g_logf);
    } else if (!g_log_failed) {
        if (g_log_line_start)
            pend_nl(prefix, (size_t)pn);
        pend_nl(text, len);
    }
    if (len)
        g_log_line_start = text[len - 1] == '\n';
    if (level < 2 || g_verbose >= 2)
        fwrite(text, 1, len, stderr);
    pm_unlock(&g_logm);
}

void fatal(const char *fmt, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(msg, sizeof msg, fmt, ap) < 0)
        msg[0] = 0;
    va_end(ap);
    tls_log_redirect = nullptr;
    logf_(0, "FATAL: %s\n", msg);
    if (g_fatal_box)
        g_fatal_box(msg);
    plat_exit_now(1);
}

int kiv_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = kiv_vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "TROQRecomp: %s\n", text);
    free(text);
    return 1;
}
