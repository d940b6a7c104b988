// Pending result pages, write-back of changed bytes, and the backing overlap test.
#include "nx/gpu/vk/results.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"

// Tracks which guest pages still await GPU results and lands those results without losing the
// guest's own writes. Ranges arrive as GPU addresses and are walked page by page through the
// mapping, so the counts and the overlap test work on the physical pages behind them. Pending
// counts sit in leaves with summary counters, which let a lookup stop early. The write-back marks
// its thread as landing for its whole length through a nesting depth.
PendPages g_pages;

static thread_local int t_result_depth;

static const uint64_t k_page = 0x1000;

// Bytes from gva to the end of its page, at most n.
static uint64_t page_rest(uint64_t gva, uint64_t n)
{
    // For example, gva 0x1F80 with n 0x200 gives 0x80, the bytes left before 0x2000.
    return std::min<uint64_t>(n, k_page - (gva & (k_page - 1)));
}

// Calls fn(physical page) for every mapped page of the range, in address order; stops when
// fn answers nonzero and answers that.
template <class F>
static int each_page(uint64_t gva, uint64_t size, F fn)
{
    if (gva + size < gva)
        size = 0 - gva; // cut at the end of the address space
    while (size) {
        uint64_t cpu = 0, n = gmmu_run(gva, size, &cpu);
        if (n == 0) {
            n = page_rest(gva, size);
        } else {
            // A page touched by a single byte counts in full: cpu 0x1FFF with n 2 visits pages 1
            // and 2.
            uint64_t first = cpu >> 12, last = (cpu + n - 1) >> 12;
            for (uint64_t p = first; p <= last; p++)
                if (int r = fn(p))
                    return r;
        }
        gva += n;
        size -= n;
    }
    return 0;
}

// A negative delta is sign-extended, so the unsigned sums go down by it. An opposite call cancels
// an earlier one only while the range still maps to the same guest pages.
void pend_add(PendPages *t, uint64_t gva, uint64_t size, int delta)
{
    each_page(gva, size, [&](uint64_t p) {
        t->total += (uint64_t)(int64_t)delta;
        if (p >= PEND_OUTSIDE_PAGE) {
            t->outside += (uint64_t)(int64_t)delta;
            return 0;
        }
        PendLeaf *&l = t->leaf[p >> 12];
        if (!l && !(l = (PendLeaf *)calloc(1, sizeof(PendLeaf))))
            fatal("vulkan: out of memory for pending result pages");
        uint32_t i = (uint32_t)(p & (PEND_LEAF_PAGES - 1));
        uint32_t before = l->count[i];
        l->count[i] += (uint32_t)delta;
        // Only a change between zero and nonzero moves the summaries: a count going 0 to 1 raises
        // them, 1 to 2 leaves them alone, and 1 to 0 lowers them.
        if (!before && l->count[i]) {
            l->group[i / 64]++;
            l->pages++;
        } else if (before && !l->count[i]) {
            l->group[i / 64]--;
            l->pages--;
        }
        return 0;
    });
}

int pend_hit(const PendPages *t, uint64_t gva, uint64_t size)
{
    if (!t->total)
        return 0;
    // Outside pages have no count of their own, so while one is pending every range is answered as
    // a hit.
    if (t->outside)
        return 1;
    return each_page(gva, size, [&](uint64_t p) {
        const PendLeaf *l = t->leaf[p >> 12];
        if (!l || !l->pages)
            return 0;
        uint32_t i = (uint32_t)(p & (PEND_LEAF_PAGES - 1));
        return l->group[i / 64] && l->count[i] ? 1 : 0;
    });
}

int pend_empty(const PendPages *t)
{
    return t->total == 0;
}

void vk_result_begin(void)
{
    t_result_depth++;
}

void vk_result_end(void)
{
    t_result_depth--;
}

int vk_result_landing(void)
{
    return t_result_depth != 0;
}

void vk_write_changed(uint64_t addr, const uint8_t *res, const uint8_t *org, uint32_t size)
{
    if (!size)
        return;
    vk_result_begin();
    // Comes before the read of guest memory, so that whatever it writes there is part of the
    // comparison.
    vk_rt_before_write(addr, size);
    // The guest's bytes now, to keep every byte it changed since the snapshot.
    uint8_t *cur = (uint8_t *)malloc(size);
    if (!cur)
        fatal("Out of memory landing a shader storage buffer");
    gmem_read_raw(addr, cur, size);
    int wrote = 0;
    uint32_t i = 0;
    while (i < size) {
        if (size - i >= 8 && memcmp(res + i, org + i, 8) == 0) {
            i += 8;
            continue;
        }
        // With org 10 and res 20, a guest byte still at 10 is written, while one now at 30 is the
        // guest's newer value and stays.
        if (res[i] == org[i] || cur[i] != org[i]) {
            i++;
            continue;
        }
        uint32_t end = i + 1;
        while (end < size && res[end] != org[end] && cur[end] == org[end])
            end++;
        gmem_write_raw(addr + i, res + i, end - i);
        wrote = 1;
        i = end;
    }
    free(cur);
    if (wrote)
        gpu_mem_written_shader(addr, size);
    vk_result_end();
}

int vk_backing_overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    if (!an || !bn)
        return 0;
    if (a < b + bn && b < a + an)
        return 1;
    // A range that wraps past the end of the address space defeats the comparison above, so it is
    // answered as overlapping.
    if (a + an < a || b + bn < b)
        return 1;
    // Counts the pages touched, not just the size: offset 0xF00 with 0x200 bytes gives 0x20FF >>
    // 12, which is 2.
    uint64_t apages = ((a & (k_page - 1)) + an + k_page - 1) >> 12;
    uint64_t bpages = ((b & (k_page - 1)) + bn + k_page - 1) >> 12;
    if (apages >= (1ull << 61) || bpages >= (1ull << 61))
        return 1;
    if (apages > bpages) {
        std::swap(a, b);
        std::swap(an, bn);
        std::swap(apages, bpages);
    }
    // The shorter range's guest pages, sorted; the other range's pages looked up in them.
    uint64_t stack[64];
    uint64_t *list = apages <= 64 ? stack : (uint64_t *)malloc(apages * sizeof(uint64_t));
    // Without memory for the list the answer is the cautious one, an overlap.
    if (!list)
        return 1;
    uint64_t n = 0;
    each_page(a, an, [&](uint64_t p) {
        if (n < apages)
            list[n++] = p;
        return 0;
    });
    std::sort(list, list + n);
    int hit =
        n ? each_page(b, bn,
                      [&](uint64_t p) { return std::binary_search(list, list + n, p) ? 1 : 0; })
          : 0;
    if (list != stack)
        free(list);
    return hit;
}
