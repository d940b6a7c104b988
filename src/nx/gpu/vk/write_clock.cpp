// The renderer's write clock (see buffers.h): page stamps in lazily made leaves of 1,024
// pages, filled from the platform's write-watch scans and from the changed ranges guest
// memory reports.
//
// A leaf without a page array but with a maximum stands for all of its pages stamped with
// that value; when its array is made it is filled with the maximum, so a page is never
// seen as older than the leaf says. A stamp that cannot be stored page by page (no memory
// for the array) only raises the leaf's maximum, which answers "written" for every page
// of the leaf: too often, never too rarely.
#include <stdlib.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"

int (*g_vk_ww_scan)(void *, uint64_t, PWwFn, void *) = plat_ww_scan;

namespace {

struct WwRange {
    uint64_t a, e; // guest addresses
};

const uint64_t PAGE = 4096, PAGES = (uint64_t)VK_WW_LEAVES * VK_WW_LEAF_PAGES;
const uint64_t LIMIT = PAGES * PAGE; // 0x20_0000_0000

// Under the renderer lock.
uint32_t g_wclock = 1;
uint32_t *g_wleaf[VK_WW_LEAVES];
uint32_t g_wleaf_max[VK_WW_LEAVES];
int g_ww = -1;

// Changed ranges not applied yet; g_wchg_lock guards them (a leaf lock, taken by any thread).
PMutex g_wchg_lock;
WwRange g_wchg[VK_WW_CHANGES];
int g_wchg_n;

// Stamps pages [p, e) with value v.
void stamp_pages(uint64_t p, uint64_t e, uint32_t v)
{
    if (e > PAGES)
        e = PAGES;
    while (p < e) {
        uint64_t leaf = p / VK_WW_LEAF_PAGES, first = leaf * VK_WW_LEAF_PAGES;
        uint64_t end = first + VK_WW_LEAF_PAGES < e ? first + VK_WW_LEAF_PAGES : e;
        uint32_t *&pages = g_wleaf[leaf];
        if (!pages && p == first && end == first + VK_WW_LEAF_PAGES) {
            // A whole leaf needs no array.
        } else {
            if (!pages) {
                pages = (uint32_t *)malloc(VK_WW_LEAF_PAGES * sizeof *pages);
                if (pages)
                    for (uint32_t i = 0; i < VK_WW_LEAF_PAGES; i++)
                        pages[i] = g_wleaf_max[leaf];
            }
            if (pages)
                for (uint64_t q = p; q < end; q++)
                    pages[q - first] = v;
        }
        if (g_wleaf_max[leaf] < v)
            g_wleaf_max[leaf] = v;
        p = end;
    }
}

void stamp_bytes(uint64_t a, uint64_t e, uint32_t v)
{
    if (a >= LIMIT || e <= a)
        return;
    stamp_pages(a / PAGE, (e + PAGE - 1) / PAGE, v);
}

struct Scan {
    uint32_t v;
};

void scanned(void *ctx, uint8_t *addr, uint64_t bytes)
{
    uint64_t a = (uint64_t)(addr - g_mem);
    stamp_bytes(a, a + bytes, ((Scan *)ctx)->v);
}

void apply_changes(uint32_t v)
{
    WwRange taken[VK_WW_CHANGES];
    pm_lock(&g_wchg_lock);
    int n = g_wchg_n;
    memcpy(taken, g_wchg, sizeof(WwRange) * n);
    g_wchg_n = 0;
    pm_unlock(&g_wchg_lock);
    for (int i = 0; i < n; i++)
        stamp_bytes(taken[i].a, taken[i].e, v);
}

int written_after(uint64_t a, uint64_t len, uint32_t since)
{
    uint64_t p = a / PAGE, e = (a + len + PAGE - 1) / PAGE;
    if (e > PAGES)
        e = PAGES;
    while (p < e) {
        uint64_t leaf = p / VK_WW_LEAF_PAGES, first = leaf * VK_WW_LEAF_PAGES;
        uint64_t end = first + VK_WW_LEAF_PAGES < e ? first + VK_WW_LEAF_PAGES : e;
        if (since < g_wleaf_max[leaf]) {
            const uint32_t *pages = g_wleaf[leaf];
            if (!pages)
                return 1;
            for (uint64_t q = p; q < end; q++)
                if (pages[q - first] > since)
                    return 1;
        }
        p = end;
    }
    return 0;
}

} // namespace

int vk_ww_state(void)
{
    return g_ww;
}

uint32_t vk_ww_now(void)
{
    return g_wclock;
}

int vk_written_since(const uint8_t *host, uint64_t len, uint32_t since)
{
    if (!len || !host || g_ww == 0 || !g_mem)
        return -1;
    if (host < g_mem || (uint64_t)(host - g_mem) >= LIMIT || len > LIMIT - (uint64_t)(host - g_mem))
        return -1;
    if (g_wclock == 0xFFFFFFFFu) {
        g_ww = 0;
        logf_(0, "vulkan: write tracking failed, caches check contents\n");
        return -1;
    }
    Scan s{++g_wclock};
    if (g_ww < 0) {
        // The first query probes one page at the start of guest memory; what it finds
        // written is stamped like any scan's.
        g_ww = g_vk_ww_scan(g_mem, PAGE, scanned, &s) == 0 ? 1 : 0;
        logf_(1, "vulkan: %s\n",
              g_ww ? "write tracking on (caches skip unchanged memory)"
                   : "no write tracking (caches check contents)");
        if (!g_ww)
            return -1;
    }
    apply_changes(s.v);
    if (g_vk_ww_scan((void *)host, len, scanned, &s) != 0) {
        g_ww = 0;
        logf_(0, "vulkan: write tracking failed, caches check contents\n");
        return -1;
    }
    return written_after((uint64_t)(host - g_mem), len, since);
}

void vk_mem_changed(uint64_t cpu, uint64_t len)
{
    if (!len || cpu >= LIMIT)
        return;
    uint64_t e = len > LIMIT - cpu ? LIMIT : cpu + len;
    pm_lock(&g_wchg_lock);
    if (g_wchg_n < VK_WW_CHANGES) {
        g_wchg[g_wchg_n++] = WwRange{cpu, e};
    } else {
        // The last record grows to cover everything further.
        WwRange &w = g_wchg[VK_WW_CHANGES - 1];
        w.a = cpu < w.a ? cpu : w.a;
        w.e = e > w.e ? e : w.e;
    }
    pm_unlock(&g_wchg_lock);
}
