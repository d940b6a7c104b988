// Reserved virtual memory with write watching.
//
// A reservation is PROT_NONE + MAP_NORESERVE address space; commit makes a range
// read-write, decommit drops its pages (they read back as zero) and takes access away.
//
// Write watching: the reservation is registered with a userfaultfd in asynchronous
// write-protect mode, so the kernel resolves write faults itself and only clears the
// page's write-protect bit; PAGEMAP_SCAN then reports the pages whose bit is clear and
// sets it again in the same call. A page-table hole that was never write-protected
// counts as written to the kernel, so commit write-protects the holes of the range it
// makes accessible (pages already holding data keep their state). Protecting the whole
// reservation up front would cost its page tables (256 MiB for 128 GiB); a commit costs
// only the tables its pages need anyway. Never-committed address space therefore scans as
// written, which callers treat as the safe answer. Kernel writes (read(2) into guest
// buffers) are recorded too, which page protection with a SIGSEGV handler could not do.
//
// Invariants: g_ww_lock guards the table of watched reservations (a leaf lock); a range
// that is not inside a watched reservation answers -1 and the caller treats it as written.
#include "nx/runtime/platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/userfaultfd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/utilities/log.h"

// Debian 12's kernel headers predate these; the values are the kernel's uapi.
#ifndef UFFD_FEATURE_WP_UNPOPULATED
#define UFFD_FEATURE_WP_UNPOPULATED (1 << 13)
#endif
#ifndef UFFD_FEATURE_WP_ASYNC
#define UFFD_FEATURE_WP_ASYNC (1 << 15)
#endif
#ifndef PAGEMAP_SCAN
struct page_region {
    uint64_t start;
    uint64_t end;
    uint64_t categories;
};
struct pm_scan_arg {
    uint64_t size;
    uint64_t flags;
    uint64_t start;
    uint64_t end;
    uint64_t walk_end;
    uint64_t vec;
    uint64_t vec_len;
    uint64_t max_pages;
    uint64_t category_inverted;
    uint64_t category_mask;
    uint64_t category_anyof_mask;
    uint64_t return_mask;
};
#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#define PM_SCAN_WP_MATCHING (1 << 0)
#define PM_SCAN_CHECK_WPASYNC (1 << 1)
#define PAGE_IS_WRITTEN (1 << 1)
#define PAGE_IS_PRESENT (1 << 3)
#define PAGE_IS_SWAPPED (1 << 4)
#endif
static_assert(sizeof(pm_scan_arg) == 96);
static_assert(sizeof(page_region) == 24);

namespace {
struct Watched {
    uint8_t *base;
    uint64_t size;
};
} // namespace

static PMutex g_ww_lock; // guards g_ww, g_ww_n, g_uffd, g_pagemap, g_ww_broken
static Watched g_ww[16];
static int g_ww_n;
static int g_uffd = -1;    // one userfaultfd serves every watched reservation
static int g_pagemap = -1; // /proc/self/pagemap, for PAGEMAP_SCAN
static int g_ww_broken;    // the kernel refused once: do not try again

static int open_uffd(int flags)
{
    return (int)syscall(SYS_userfaultfd, flags);
}

static int ww_setup_nl(void)
{
    if (g_uffd >= 0)
        return 0;
    if (g_ww_broken)
        return -1;
    // User-mode-only works for unprivileged users too; asynchronous faults are resolved
    // inside the kernel, so kernel writes still clear the bit.
    int fd = open_uffd(O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    if (fd < 0)
        fd = open_uffd(O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        g_ww_broken = 1;
        return -1;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_ASYNC | UFFD_FEATURE_WP_UNPOPULATED;
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (ioctl(fd, UFFDIO_API, &api) != 0 || pm < 0) {
        close(fd);
        if (pm >= 0)
            close(pm);
        g_ww_broken = 1;
        return -1;
    }
    g_uffd = fd;
    g_pagemap = pm;
    return 0;
}

static void ww_watch(uint8_t *base, uint64_t size)
{
    pm_lock(&g_ww_lock);
    if (g_ww_n < (int)(sizeof g_ww / sizeof g_ww[0]) && ww_setup_nl() == 0) {
        uffdio_register reg{};
        reg.range.start = (uint64_t)base;
        reg.range.len = size;
        reg.mode = UFFDIO_REGISTER_MODE_WP;
        if (ioctl(g_uffd, UFFDIO_REGISTER, &reg) == 0)
            g_ww[g_ww_n++] = Watched{base, size};
    }
    pm_unlock(&g_ww_lock);
}

static int ww_covers(uint8_t *p, uint64_t size)
{
    int yes = 0;
    pm_lock(&g_ww_lock);
    for (int i = 0; i < g_ww_n && !yes; i++)
        yes = p >= g_ww[i].base && size <= g_ww[i].size &&
              (uint64_t)(p - g_ww[i].base) <= g_ww[i].size - size;
    pm_unlock(&g_ww_lock);
    return yes;
}

void *plat_vm_reserve(uint64_t size)
{
    void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (!getenv("KIV_NO_WW"))
        ww_watch((uint8_t *)p, size);
    return p;
}

// One PAGEMAP_SCAN pass over [start, end) that reports runs of pages matching the
// categories and write-protects them (resetting them to unwritten). -1 when a call fails
// or makes no progress.
static int pm_scan_wp(uint64_t start, uint64_t end, uint64_t inverted, uint64_t mask, PWwFn fn,
                      void *ctx)
{
    // A result vector is always passed: without one the kernel write-protects every page
    // of the range, whatever the categories say.
    page_region runs[256];
    while (start < end) {
        pm_scan_arg arg{};
        arg.size = sizeof arg;
        arg.flags = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
        arg.start = start;
        arg.end = end;
        arg.vec = (uint64_t)runs;
        arg.vec_len = sizeof runs / sizeof runs[0];
        arg.category_inverted = inverted;
        arg.category_mask = mask;
        arg.return_mask = mask;
        int n = ioctl(g_pagemap, PAGEMAP_SCAN, &arg);
        if (n < 0)
            return -1;
        if (fn)
            for (int i = 0; i < n; i++)
                fn(ctx, (uint8_t *)runs[i].start, runs[i].end - runs[i].start);
        if (arg.walk_end <= start)
            return -1; // no progress: never spin
        start = arg.walk_end;
    }
    return 0;
}

static uint64_t page_size(void)
{
    return (uint64_t)sysconf(_SC_PAGESIZE);
}

int plat_vm_commit(void *addr, uint64_t size)
{
    if (mprotect(addr, size, PROT_READ | PROT_WRITE) != 0) {
        logf_(0, "memory: could not commit %llu KB (error %lu): out of memory or page file\n",
              (unsigned long long)(size / 1024), (unsigned long)errno);
        return -1;
    }
    // Holes (neither present nor swapped) hold nothing yet: mark them unwritten. When
    // this fails they only scan as written.
    if (size && ww_covers((uint8_t *)addr, size)) {
        uint64_t pg = page_size();
        uint64_t start = (uint64_t)addr & ~(pg - 1);
        uint64_t end = ((uint64_t)addr + size + pg - 1) & ~(pg - 1);
        pm_scan_wp(start, end, PAGE_IS_PRESENT | PAGE_IS_SWAPPED, PAGE_IS_PRESENT | PAGE_IS_SWAPPED,
                   nullptr, nullptr);
    }
    return 0;
}

int plat_vm_decommit(void *addr, uint64_t size)
{
    if (madvise(addr, size, MADV_DONTNEED) != 0)
        return 0;
    return mprotect(addr, size, PROT_NONE) == 0;
}

int plat_ww_scan(void *base, uint64_t size, PWwFn fn, void *ctx)
{
    uint8_t *p = (uint8_t *)base;
    if (size == 0)
        return ww_covers(p, 0) ? 0 : -1;
    if (!ww_covers(p, size))
        return -1;
    uint64_t pg = page_size();
    uint64_t start = (uint64_t)p & ~(pg - 1);
    uint64_t end = ((uint64_t)p + size + pg - 1) & ~(pg - 1);
    return pm_scan_wp(start, end, 0, PAGE_IS_WRITTEN, fn, ctx);
}
