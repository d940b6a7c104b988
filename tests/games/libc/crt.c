/* The platform under picolibc for real C programs built for the guest: start-up, the
 * standard streams, the heap, thread-local storage and exit, for both builds of one
 * program: the console executable (GUEST_NX: output through the debug-output supervisor
 * call, one call per line, and ExitProcess) and the static Linux program that
 * qemu-aarch64 runs as the oracle (write and exit_group). Both print the same lines.
 *
 * The console image relocates itself (the loader places it anywhere and applies nothing)
 * and clears its bss; the Linux one is static and loaded where it was linked. Both set
 * TPIDR_EL0 to a block of our own, laid out as AArch64's local-exec model expects (a
 * 16-byte control block, then the template of .tdata and the zeroed .tbss), since
 * picolibc keeps errno there. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/types.h>

int guest_main(void);

extern char __tls_base[] __attribute__((visibility("hidden")));
extern char __tdata_end[] __attribute__((visibility("hidden")));
extern char __tls_end[] __attribute__((visibility("hidden")));
extern char __bss_start[] __attribute__((visibility("hidden")));
extern char __bss_end[] __attribute__((visibility("hidden")));

static void out_bytes(const char *text, size_t n)
{
#ifdef GUEST_NX
    register const char *x0 __asm__("x0") = text;
    register size_t x1 __asm__("x1") = n;
    __asm__ volatile("svc #0x27" : "+r"(x0), "+r"(x1) : : "memory");
#else
    register long x0 __asm__("x0") = 1;
    register const char *x1 __asm__("x1") = text;
    register size_t x2 __asm__("x2") = n + 1; /* with its line break */
    register long x8 __asm__("x8") = 64;      /* write */
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
#endif
}

__attribute__((noreturn)) void _exit(int status)
{
#ifdef GUEST_NX
    (void)status;
    __asm__ volatile("svc #0x07" ::: "memory");
#else
    register long x0 __asm__("x0") = status;
    register long x8 __asm__("x8") = 94; /* exit_group */
    __asm__ volatile("svc #0" : : "r"(x0), "r"(x8) : "memory");
#endif
    for (;;) {
    }
}

/* Standard output and error share one line buffer: the console's debug output takes
 * whole lines. */
static char g_line[1024];
static size_t g_line_len;

static void flush_line(void)
{
    g_line[g_line_len] = '\n';
    out_bytes(g_line, g_line_len);
    g_line_len = 0;
}

static int put_char(char c, FILE *f)
{
    (void)f;
    if (c == '\n')
        flush_line();
    else {
        g_line[g_line_len++] = c;
        if (g_line_len == sizeof g_line - 1)
            flush_line();
    }
    return (unsigned char)c;
}

static int no_char(FILE *f)
{
    (void)f;
    return EOF;
}

static FILE g_stdio = FDEV_SETUP_STREAM(put_char, no_char, NULL, _FDEV_SETUP_RW);
FILE *const stdin = &g_stdio;
FILE *const stdout = &g_stdio;
FILE *const stderr = &g_stdio;

/* No clock: the programs' results never depend on the time. */
int gettimeofday(struct timeval *tv, void *tz)
{
    (void)tz;
    if (tv)
        tv->tv_sec = tv->tv_usec = 0;
    return 0;
}

clock_t times(struct tms *t)
{
    if (t)
        memset(t, 0, sizeof *t);
    return 0;
}

/* No files and no signals: fopen and raise fail as they would on a system without them. */
int open(const char *path, int flags, ...)
{
    (void)path;
    (void)flags;
    errno = ENOENT;
    return -1;
}

int close(int fd)
{
    (void)fd;
    errno = EBADF;
    return -1;
}

ssize_t read(int fd, void *buf, size_t n)
{
    (void)fd;
    (void)buf;
    (void)n;
    errno = EBADF;
    return -1;
}

ssize_t write(int fd, const void *buf, size_t n)
{
    (void)fd;
    (void)buf;
    (void)n;
    errno = EBADF;
    return -1;
}

off_t lseek(int fd, off_t off, int whence)
{
    (void)fd;
    (void)off;
    (void)whence;
    errno = EBADF;
    return -1;
}

pid_t getpid(void)
{
    return 1;
}

int kill(pid_t pid, int sig)
{
    (void)pid;
    (void)sig;
    errno = EPERM;
    return -1;
}

static _Alignas(64) char g_tls[64 * 1024];

static void set_tls(void)
{
    size_t data = (size_t)(__tdata_end - __tls_base), all = (size_t)(__tls_end - __tls_base);
    if (16 + all > sizeof g_tls)
        _exit(3);
    char *block = g_tls + 16;
    for (size_t i = 0; i < all; i++)
        block[i] = i < data ? __tls_base[i] : 0;
    __asm__ volatile("msr tpidr_el0, %0" : : "r"(g_tls) : "memory");
}

static __attribute__((noreturn)) void run(void)
{
    set_tls();
    int rc = guest_main();
    if (g_line_len)
        flush_line();
    _exit(rc);
}

#ifdef GUEST_NX
struct Rela {
    uint64_t offset, info;
    int64_t addend;
};
extern char __rela_start[] __attribute__((visibility("hidden")));
extern char __rela_end[] __attribute__((visibility("hidden")));

__attribute__((noreturn)) void nx_start(uintptr_t base)
{
    for (struct Rela *r = (struct Rela *)__rela_start; r < (struct Rela *)__rela_end; r++)
        if ((uint32_t)r->info == 1027) /* R_AARCH64_RELATIVE */
            *(uint64_t *)(base + r->offset) = base + (uint64_t)r->addend;
    for (char *p = __bss_start; p < __bss_end; p++)
        *(volatile char *)p = 0;
    run();
}
#else
__attribute__((noreturn)) void linux_start(void)
{
    run();
}
#endif
