// The GPU address space ("/dev/nvhost-as-gpu"): the 40-bit page table that turns a GPU
// virtual address into a guest address, the free list of virtual space, the list of
// mappings, and the control codes that reserve, map, unmap and remap.
//
// The page table is read without a lock by the GPU worker and the renderer while the
// control codes (serialised by aslock) change it: a leaf is published by compare-and-swap
// and never freed, every entry is one 64-bit store, the run hints in front of a change are
// lowered before any entry changes, and a cleared entry reads as unmapped. Every change is
// bracketed by the renderer's mapping hooks and stamped as a GPU write, so cached copies
// of the range are refreshed.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/memory/memory.h"

// Page table entries work in PAGE units, while the free list hands out and takes back space in
// whole VA_GRAIN units, so a reservation can cover more than the bytes asked for.
static const uint64_t PAGE = 0x1000, VA_GRAIN = 0x10000;

// Rounds up to a multiple of grain, which must be a power of two because the mask relies on it:
// 0x12345 with grain 0x10000 gives 0x20000. Near the top of the 64-bit range it saturates at the
// last multiple instead of wrapping to 0, so the result can be below v there.
static uint64_t round_up(uint64_t v, uint64_t grain)
{
    return v > UINT64_MAX - (grain - 1) ? UINT64_MAX & ~(grain - 1)
                                        : (v + grain - 1) & ~(grain - 1);
}

// Also true for 0. The callers count on that: an alignment of 0 passes this test and is later
// raised to VA_GRAIN.
static int pow2(uint64_t v)
{
    return (v & (v - 1)) == 0;
}

// [a, a + size) lies inside the GPU address space (size 0: a itself does).
static int va_inside(uint64_t a, uint64_t size)
{
    // Subtracting from the limit, rather than adding a and size, keeps a huge size from wrapping
    // past the test.
    return a <= NV_VA_LIMIT && size <= NV_VA_LIMIT - a;
}

// ---- page table ----

static const uint64_t E_VALID = 1, E_HINT_MASK = 0xFFE, E_PAGE_MASK = ~0xFFFull;

// An entry holds the guest page address from bit 12 up, the run hint in bits 1 to 11 and E_VALID
// in bit 0. For example 0x8005007 is guest page 0x8005000, hint 3, valid. The hint says how many
// following entries continue the same contiguous run.
static uint64_t hint_of(uint64_t e)
{
    return (e & E_HINT_MASK) >> 1;
}

// Takes a page number, not an address. The low 12 bits of the page pick the entry and the bits
// above pick the leaf: address 0x12345678 is page 0x12345, so leaf 0x12, entry 0x345. The acquire
// load pairs with the publishing swap in leaf_make, so a reader sees the leaf zeroed.
static GmmuLeaf *leaf_of(uint64_t page)
{
    return nv.gmmu[(page >> 12) & (GMMU_LEAVES - 1)].load(std::memory_order_acquire);
}

// The leaf of a page, created zeroed when missing (a racing creator frees its copy).
static GmmuLeaf *leaf_make(uint64_t page)
{
    std::atomic<GmmuLeaf *> &slot = nv.gmmu[(page >> 12) & (GMMU_LEAVES - 1)];
    GmmuLeaf *l = slot.load(std::memory_order_acquire);
    if (l)
        return l;
    GmmuLeaf *fresh = new (std::nothrow) GmmuLeaf();
    if (!fresh)
        fatal("nvdrv: out of memory for the GPU page table\n");
    // On failure the swap stores the winner's pointer in l, which is what gets returned after the
    // losing copy is deleted.
    if (slot.compare_exchange_strong(l, fresh, std::memory_order_acq_rel))
        return fresh;
    delete fresh;
    return l;
}

static uint64_t entry_at(uint64_t page)
{
    GmmuLeaf *l = leaf_of(page);
    return l ? l->e[page & 0xFFF].load(std::memory_order_acquire) : 0;
}

// Returns the guest address with the offset inside the page kept, or 0 when the address is
// unmapped or outside the space.
uint64_t gmmu_translate(uint64_t gva)
{
    if (gva >= NV_VA_LIMIT)
        return 0;
    uint64_t e = entry_at(gva >> 12);
    return e & E_VALID ? (e & E_PAGE_MASK) | (gva & 0xFFF) : 0;
}

// Gives the start of the next page worth probing, or 0 at the end of the space. A missing leaf is
// stepped over whole: from page 0x12345 without a leaf the answer is 0x13000000. The page returned
// may still be unmapped.
uint64_t gmmu_next(uint64_t gva)
{
    if (gva >= NV_VA_LIMIT)
        return 0;
    uint64_t page = gva >> 12;
    uint64_t next = leaf_of(page) ? page + 1 : (page | 0xFFF) + 1;
    return next << 12 >= NV_VA_LIMIT ? 0 : next << 12;
}

// Measures how many bytes from gva, at most max, are backed by consecutive guest memory, and
// stores the guest address of the first one. A result of 0 means unmapped, and *cpu is then left
// untouched.
uint64_t gmmu_run(uint64_t gva, uint64_t max, uint64_t *cpu)
{
    if (max == 0 || gva >= NV_VA_LIMIT)
        return 0;
    uint64_t page = gva >> 12, e = entry_at(page);
    if (!(e & E_VALID))
        return 0;
    *cpu = (e & E_PAGE_MASK) | (gva & 0xFFF);
    // The first page counts only from gva onwards. With gva 0x10800 and a hint of 2, n starts at
    // 0x800 and becomes 0x2800 after the hop.
    uint64_t n = PAGE - (gva & 0xFFF);
    uint64_t last_page = (NV_VA_LIMIT >> 12) - 1;
    while (n < max) {
        uint64_t h = hint_of(e);
        if (h) {
            // The hint vouches for the next h entries; the one it lands on is read only
            // for its own hint and page.
            n += h * PAGE;
            page += h;
            uint64_t landed = entry_at(page);
            // The landed page is already counted in n, since the hint covered it. If it has been
            // cleared meanwhile, there is just nothing further to follow.
            if (!(landed & E_VALID))
                break;
            e = landed;
            continue;
        }
        // leaf_of masks the leaf index, so looking one page past the end would wrap round to the
        // first leaf.
        if (page >= last_page)
            break;
        // A hint of 0 promises nothing about the next page, so its entry is compared directly.
        // This is how runs continue across leaf borders and across separately made mappings, and
        // why lowering a hint costs speed but not correctness.
        uint64_t next = entry_at(page + 1);
        if (!(next & E_VALID) || (next & E_PAGE_MASK) != (e & E_PAGE_MASK) + PAGE)
            break;
        n += PAGE;
        page++;
        e = next;
    }
    return std::min(n, max);
}

// Lowers the hints of the entries in front of page (same leaf) so that no earlier run
// reaches it: the entry i pages before keeps at most i - 1.
static void lower_hints_before(uint64_t page)
{
    GmmuLeaf *l = leaf_of(page);
    if (!l)
        return;
    uint64_t idx = page & 0xFFF;
    // Looking back stops at the leaf start, because gmmu_map never writes a hint that leaves its
    // leaf, and at GMMU_HINT_MAX, because no hint reaches further.
    for (uint64_t i = 1; i <= std::min<uint64_t>(idx, GMMU_HINT_MAX); i++) {
        std::atomic<uint64_t> &slot = l->e[idx - i];
        uint64_t e = slot.load(std::memory_order_relaxed);
        // An entry 3 pages before with hint 5 would reach 2 pages past the changed one; it is
        // lowered to 2 and so ends just in front of it. The page address and valid bit are kept.
        if (hint_of(e) > i - 1)
            slot.store((e & ~E_HINT_MASK) | ((i - 1) << 1), std::memory_order_release);
    }
}

// The hooks are optional. Each successful begin in gmmu_map and gmmu_unmap must be followed by
// hook_end, so both functions do all their range checks before calling this.
static void hook_begin(uint64_t gva, uint64_t size)
{
    if (g_gpu_mapping_begin)
        g_gpu_mapping_begin(gva, size, 0);
}

static void hook_end(void)
{
    if (g_gpu_mapping_end)
        g_gpu_mapping_end();
}

// The pages of [gva, gva + size): first page and count; -1 when the range wraps or leaves
// the space.
static int page_span(uint64_t gva, uint64_t size, uint64_t *first, uint64_t *count)
{
    // Once this holds, the sum for the count cannot overflow. A partly covered page counts whole:
    // gva 0x1800 with size 0x1000 touches pages 1 and 2.
    if (!va_inside(gva, size))
        return -1;
    *first = gva >> 12;
    *count = ((gva & 0xFFF) + size + PAGE - 1) >> 12;
    return 0;
}

// Points the pages of the range at consecutive guest pages, replacing whatever they held. Only
// page numbers are used, so the low 12 bits of cpu are dropped. It returns -1 with nothing changed
// when either side leaves its space. It touches neither the mapping records nor the free list;
// those are the caller's job.
int gmmu_map(uint64_t gva, uint64_t cpu, uint64_t size)
{
    if (size == 0)
        return 0;
    uint64_t first, count;
    if (page_span(gva, size, &first, &count) != 0 || cpu >= GUEST_SPACE ||
        count > (GUEST_SPACE - (cpu & E_PAGE_MASK)) >> 12)
        return -1;
    hook_begin(gva, size);
    lower_hints_before(first);
    uint64_t base = cpu & E_PAGE_MASK;
    // From the last page down, so a reader that follows a hint lands on an entry that is
    // already written.
    for (uint64_t i = count; i-- > 0;) {
        uint64_t page = first + i;
        GmmuLeaf *l = leaf_make(page);
        // The hint stops at the end of this mapping and at the end of the leaf, whichever is
        // nearer. Three pages in mid-leaf get hints 2, 1, 0; a long mapping gets hint 1 at entry
        // 0xFFE and 0 at 0xFFF.
        uint64_t left_map = count - 1 - i, left_leaf = 0xFFF - (page & 0xFFF);
        uint64_t h = std::min<uint64_t>({left_map, left_leaf, GMMU_HINT_MAX});
        l->e[page & 0xFFF].store((base + i * PAGE) | h << 1 | E_VALID, std::memory_order_release);
    }
    gpu_mem_written(gva, size);
    hook_end();
    return 0;
}

// With own set, only entries that still point where the mapping at cpu put them are cleared, so
// pages since mapped to other memory survive. Without it the whole range is cleared and cpu is not
// used.
int gmmu_unmap(uint64_t gva, uint64_t size, int own, uint64_t cpu)
{
    if (size == 0)
        return 0;
    uint64_t first, count;
    if (page_span(gva, size, &first, &count) != 0)
        return -1;
    hook_begin(gva, size);
    lower_hints_before(first);
    // All hints in the range go first, in a pass of their own, so that no entry still vouches for
    // a neighbour once the second pass starts clearing. Entries that own later spares lose their
    // hints too, which only makes gmmu_run compare them one by one.
    for (uint64_t i = 0; i < count; i++) {
        GmmuLeaf *l = leaf_of(first + i);
        if (!l) {
            // The loop's own i++ completes the step: from entry 0x345 this adds 0xCBA, and the
            // increment lands on entry 0 of the next leaf.
            i += 0xFFF - ((first + i) & 0xFFF); // the rest of a missing leaf
            continue;
        }
        std::atomic<uint64_t> &slot = l->e[(first + i) & 0xFFF];
        uint64_t e = slot.load(std::memory_order_relaxed);
        if (e & E_HINT_MASK)
            slot.store(e & ~E_HINT_MASK, std::memory_order_release);
    }
    uint64_t base = cpu & E_PAGE_MASK;
    for (uint64_t i = 0; i < count; i++) {
        GmmuLeaf *l = leaf_of(first + i);
        if (!l) {
            i += 0xFFF - ((first + i) & 0xFFF);
            continue;
        }
        std::atomic<uint64_t> &slot = l->e[(first + i) & 0xFFF];
        uint64_t e = slot.load(std::memory_order_relaxed);
        if (!own || ((e & E_VALID) && (e & E_PAGE_MASK) == base + i * PAGE))
            slot.store(0, std::memory_order_release);
    }
    gpu_mem_written(gva, size);
    hook_end();
    return 0;
}

// ---- free virtual space ----

static void va_grow(void)
{
    if (nv.nvafree < nv.capvafree)
        return;
    int cap = nv.capvafree ? nv.capvafree * 2 : 64;
    VaRange *v = (VaRange *)realloc(nv.vafree, (size_t)cap * sizeof *v);
    if (!v)
        fatal("nvdrv: out of memory for the GPU address space\n");
    nv.vafree = v;
    nv.capvafree = cap;
}

// Creates the free list on first use as one range up to NV_VA_LIMIT. The list is kept sorted by
// address, with half-open ranges [a, e) that do not overlap.
static void va_ready(void)
{
    if (nv.va_ready)
        return;
    nv.va_ready = 1;
    va_grow();
    nv.vafree[0] = {NV_VA_FREE_START, NV_VA_LIMIT};
    nv.nvafree = 1;
}

// Removes [a, e) from the free list. Parts that are already taken are simply skipped, so reserving
// the same space twice does no harm.
void va_take(uint64_t a, uint64_t e)
{
    va_ready();
    if (e <= a)
        return;
    for (int i = 0; i < nv.nvafree; i++) {
        VaRange r = nv.vafree[i];
        if (r.e <= a || r.a >= e)
            continue;
        // The taken part lies strictly inside one range, which splits: taking [0x140000, 0x150000)
        // from [0x100000, 0x200000) leaves [0x100000, 0x140000) and [0x150000, 0x200000). Since
        // ranges never overlap, no other can be affected and the search ends.
        if (r.a < a && r.e > e) {
            va_grow();
            memmove(&nv.vafree[i + 2], &nv.vafree[i + 1],
                    (size_t)(nv.nvafree - i - 1) * sizeof(VaRange));
            nv.vafree[i] = {r.a, a};
            nv.vafree[i + 1] = {e, r.e};
            nv.nvafree++;
            return;
        }
        if (r.a < a) {
            nv.vafree[i].e = a;
        } else if (r.e > e) {
            nv.vafree[i].a = e;
        } else {
            memmove(&nv.vafree[i], &nv.vafree[i + 1],
                    (size_t)(nv.nvafree - i - 1) * sizeof(VaRange));
            nv.nvafree--;
            // The next range has moved into this slot and must be looked at too.
            i--;
        }
    }
}

// Gives space back, rounded to VA_GRAIN just as va_alloc rounded it. The part below
// NV_VA_FREE_START is cut off, so fixed reservations down there never enter the pool that va_alloc
// draws from.
void va_free(uint64_t a, uint64_t size)
{
    va_ready();
    uint64_t lo = std::max<uint64_t>(a, NV_VA_FREE_START);
    uint64_t end =
        a > UINT64_MAX - round_up(size, VA_GRAIN) ? UINT64_MAX : a + round_up(size, VA_GRAIN);
    uint64_t hi = std::min<uint64_t>(end, NV_VA_LIMIT);
    if (lo >= hi)
        return;
    // Taking the range out first makes freeing space that is partly or wholly free harmless:
    // afterwards nothing overlaps [lo, hi), and it can be inserted or merged at a single sorted
    // position.
    va_take(lo, hi);
    int i = 0;
    while (i < nv.nvafree && nv.vafree[i].a < lo)
        i++;
    int merge_prev = i > 0 && nv.vafree[i - 1].e == lo;
    int merge_next = i < nv.nvafree && nv.vafree[i].a == hi;
    // The freed range closes the gap between two neighbours, so the earlier one absorbs both and
    // the later one is dropped.
    if (merge_prev && merge_next) {
        nv.vafree[i - 1].e = nv.vafree[i].e;
        memmove(&nv.vafree[i], &nv.vafree[i + 1], (size_t)(nv.nvafree - i - 1) * sizeof(VaRange));
        nv.nvafree--;
    } else if (merge_prev) {
        nv.vafree[i - 1].e = hi;
    } else if (merge_next) {
        nv.vafree[i].a = lo;
    } else {
        va_grow();
        memmove(&nv.vafree[i + 1], &nv.vafree[i], (size_t)(nv.nvafree - i) * sizeof(VaRange));
        nv.vafree[i] = {lo, hi};
        nv.nvafree++;
    }
}

// First fit from the lowest address; align must be a power of two. Returns 0 when nothing fits,
// which the callers take as failure.
uint64_t va_alloc(uint64_t size, uint64_t align)
{
    va_ready();
    align = std::max(align, VA_GRAIN);
    size = round_up(size, VA_GRAIN);
    for (int i = 0; i < nv.nvafree; i++) {
        VaRange r = nv.vafree[i];
        uint64_t start = round_up(r.a, align);
        // The start can fall below r.a when round_up saturates, hence the first test. Space
        // skipped for alignment stays free, because va_take splits the range around the
        // allocation.
        if (start >= r.a && start < r.e && r.e - start >= size) {
            va_take(start, start + size);
            return start;
        }
    }
    logf_(0, "nvdrv: no room left in the GPU address space for %llx bytes\n",
          (unsigned long long)size);
    return 0;
}

// ---- mapping records ----

GMap *gmap_add(void)
{
    if (nv.ngmaps == nv.capgmaps) {
        int cap = nv.capgmaps ? nv.capgmaps * 2 : 1024;
        GMap *g = (GMap *)realloc(nv.gmaps, (size_t)cap * sizeof *g);
        if (!g)
            fatal("nvdrv: out of memory for GPU mappings\n");
        nv.gmaps = g;
        nv.capgmaps = cap;
    }
    GMap *g = &nv.gmaps[nv.ngmaps++];
    *g = GMap{};
    return g;
}

// Removes [gva, gva + size) from the records, trimming or splitting those that overlap it. The
// page table is left to the caller.
void gmap_cut(uint64_t gva, uint64_t size)
{
    uint64_t end = gva + size;
    for (int i = 0; i < nv.ngmaps; i++) {
        // A copy, because gmap_add below may move the array.
        GMap m = nv.gmaps[i];
        uint64_t mend = m.gva + m.size;
        if (mend <= gva || m.gva >= end)
            continue;
        // Cutting 0x10000 bytes at 0x110000 from a record at 0x100000, size 0x40000, cpu
        // 0x8000000, leaves 0x10000 bytes at 0x100000 and 0x20000 bytes at 0x120000 with cpu
        // 0x8020000. Both halves keep base and va, so as_unmap still finds them by the original
        // base.
        if (m.gva < gva && mend > end) {
            nv.gmaps[i].size = gva - m.gva;
            GMap *after = gmap_add();
            *after = {end, mend - end, m.cpu + (end - m.gva), m.base, m.va};
        } else if (m.gva < gva) {
            nv.gmaps[i].size = gva - m.gva;
        } else if (mend > end) {
            nv.gmaps[i].gva = end;
            nv.gmaps[i].cpu = m.cpu + (end - m.gva);
            nv.gmaps[i].size = mend - end;
        } else {
            nv.gmaps[i] = nv.gmaps[--nv.ngmaps];
            i--;
        }
    }
}

// ---- control codes ----

static uint32_t as_alloc_space(uint8_t *a)
{
    static std::atomic<int> logs;
    uint32_t pages = nv_rd32(a, 0), psize = nv_rd32(a, 4), flags = nv_rd32(a, 8);
    uint64_t off = nv_rd64(a, 16), size = (uint64_t)pages * psize;
    int fixed = flags & 1;
    // Without the fixed flag the offset field serves as an alignment, and the larger of it and the
    // page size wins: page size 0x10000 with offset 0x20000 aligns to 0x20000.
    uint64_t align = std::max<uint64_t>(psize, off);
    if (size > NV_VA_LIMIT || (fixed && !va_inside(off, size)) || (!fixed && !pow2(align))) {
        if (nv_quota(logs, 4))
            logf_(0, "as alloc_space: %u pages of %x at %llx (flags %x) refused\n", pages, psize,
                  (unsigned long long)off, flags);
        return NV_BAD_ARG;
    }
    if (fixed) {
        va_take(off, off + round_up(size, VA_GRAIN));
    } else {
        off = va_alloc(size, align);
        if (!off)
            return NV_NO_ROOM;
        nv_wr64(a, 16, off);
    }
    logf_(2, "as alloc_space %llx size %llx\n", (unsigned long long)off, (unsigned long long)size);
    return NV_OK;
}

static uint32_t as_free_space(uint8_t *a)
{
    uint64_t off = nv_rd64(a, 0), size = (uint64_t)nv_rd32(a, 8) * nv_rd32(a, 12);
    if (!va_inside(off, size))
        return NV_BAD_ARG;
    // The entries and records go before the space returns to the free list, so va_alloc cannot
    // hand out addresses that still have old mappings.
    gmmu_unmap(off, size, 0, 0);
    gmap_cut(off, size);
    va_free(off, size);
    return NV_OK;
}

// Drops every record whose base is the given address, including the pieces left by gmap_cut and
// those replaced through as_map. An address that matches nothing still succeeds.
static uint32_t as_unmap(uint8_t *a)
{
    uint64_t off = nv_rd64(a, 0), freed = 0;
    for (int i = 0; i < nv.ngmaps; i++) {
        GMap m = nv.gmaps[i];
        if (m.base != off)
            continue;
        // The own check matters when a later call has put other memory on some of these pages:
        // those entries stay.
        gmmu_unmap(m.gva, m.size, 1, m.cpu);
        if (m.va)
            freed = m.va;
        nv.gmaps[i] = nv.gmaps[--nv.ngmaps];
        i--;
    }
    // va is nonzero only where as_map allocated the space itself, so a mapping at a fixed address
    // leaves its reservation in place. All pieces carry the same va, and the space is released
    // once, after the last piece is gone.
    if (freed)
        va_free(off, freed);
    return NV_OK;
}

// Maps memory of an nvmap handle. Flag bit 0 maps at the given address, 0x100 replaces part of
// what is mapped there, and with neither an address is allocated and written back.
static uint32_t as_map(uint8_t *a)
{
    static std::atomic<int> bad_logs, zero_logs, refused_logs;
    uint32_t flags = nv_rd32(a, 0), kind = nv_rd32(a, 4), h = nv_rd32(a, 8), psize = nv_rd32(a, 12);
    uint64_t boff = nv_rd64(a, 16), msize = nv_rd64(a, 24), off = nv_rd64(a, 32);
    if ((flags & 0x100) && h == 0)
        return NV_OK;
    uint64_t haddr = 0, hsize = 0;
    int ok = 0;
    // nv.lock guards the handle table; address and size are copied out so that it is not held
    // during the page table work.
    pm_lock(&nv.lock);
    if (h >= 1 && h < NV_HANDLES && nv.nvh[h].alive && nv.nvh[h].allocated) {
        ok = 1;
        haddr = nv.nvh[h].addr;
        hsize = nv.nvh[h].size;
    }
    pm_unlock(&nv.lock);
    if (!ok) {
        if (nv_quota(bad_logs, 8))
            logf_(0,
                  "as map: invalid nvmap handle %u flags=%x kind=%x psz=%x boff=%llx msize=%llx "
                  "off=%llx\n",
                  h, flags, kind, psize, (unsigned long long)boff, (unsigned long long)msize,
                  (unsigned long long)off);
        return NV_BAD_HANDLE;
    }
    if (haddr == 0 && nv_quota(zero_logs, 4))
        logf_(0, "as map: nvmap handle %u has address 0\n", h);
    // A mapping size of 0 means the whole handle.
    uint64_t size = msize ? msize : hsize;
    uint64_t cpu = haddr + boff, span = round_up(size, PAGE);
    int fixed = flags & (1 | 0x100);
    // The terms build on each other: boff is bounded first, so that haddr + boff is known not to
    // have wrapped when cpu is compared, and span is bounded before it is subtracted.
    int accept = (int64_t)boff >= 0 && boff <= GUEST_SPACE - haddr && span <= GUEST_SPACE &&
                 cpu <= GUEST_SPACE - span && (cpu & 0xFFF) == 0 &&
                 (fixed ? (off & 0xFFF) == 0 && va_inside(off, size) : pow2(psize));
    if (!accept) {
        if (nv_quota(refused_logs, 4))
            logf_(0, "as map: handle %u offset %llx size %llx at %llx (flags %x) refused\n", h,
                  (unsigned long long)boff, (unsigned long long)size, (unsigned long long)off,
                  flags);
        return NV_BAD_ARG;
    }
    if (flags & 0x100) {
        uint64_t base = off, va = 0;
        // The new record inherits base and va from the mapping it lands in, so unmapping that base
        // later removes it too and still returns the space. This lookup has to precede gmap_cut,
        // which may delete the record found. With no match the new record stands on its own, with
        // va 0.
        for (int i = 0; i < nv.ngmaps; i++) {
            const GMap &m = nv.gmaps[i];
            if (off >= m.gva && off - m.gva < m.size) {
                base = m.base;
                va = m.va;
                break;
            }
        }
        gmmu_map(off, cpu, size);
        gmap_cut(off, size);
        *gmap_add() = {off, size, cpu, base, va};
        return NV_OK;
    }
    uint64_t va = 0;
    if (!(flags & 1)) {
        off = va_alloc(size, psize ? psize : VA_GRAIN);
        if (!off)
            return NV_NO_ROOM;
        // Marks the space as owned by this mapping. The unrounded size is enough, as va_free
        // rounds it the same way va_alloc did.
        va = size;
    }
    gmmu_map(off, cpu, size);
    *gmap_add() = {off, size, cpu, off, va};
    nv_wr64(a, 32, off);
    logf_(2, "as map h=%u cpu=%llx gva=%llx size=%llx\n", h, (unsigned long long)cpu,
          (unsigned long long)off, (unsigned long long)size);
    return NV_OK;
}

// Answers with two 24-byte records, the first with 4096-byte pages and the second with the current
// big page size. They go into the argument block and also to the caller's extra buffer, cut to its
// size if that is below 48 bytes.
static void as_regions(uint8_t *a, NvBuf extra)
{
    uint8_t r[48] = {0};
    nv_wr64(r, 0, 0x4000000);
    nv_wr32(r, 8, 4096);
    nv_wr64(r, 16, 0x3FFBFFF);
    nv_wr64(r, 24, NV_VA_FREE_START);
    nv_wr32(r, 32, 1u << nv.big_page_bits.load(std::memory_order_relaxed));
    nv_wr64(r, 40, 0x1BFFF);
    nv_wr32(a, 8, 48);
    memcpy(a + 16, r, 48);
    uint64_t n = std::min<uint64_t>(extra.size, 48);
    if (n)
        mem_write(extra.addr, r, n);
}

static void as_init(uint8_t *a)
{
    // A field of 0 selects 0x20000. Sizes other than the two below leave the setting as it was.
    // as_regions and as_remap read it, so it has to be set before they are used.
    uint32_t field = nv_rd32(a, 8), big = field ? field : 0x20000;
    if (big == 0x10000)
        nv.big_page_bits = 16;
    else if (big == 0x20000)
        nv.big_page_bits = 17;
    logf_(1, "nvdrv: GPU address space init (big page field %x) -> %u KB big pages\n", field,
          (1u << nv.big_page_bits.load(std::memory_order_relaxed)) / 1024);
}

// Works through an array of 20-byte entries; a trailing partial entry is ignored. Only the page
// table changes here, not the mapping records or the free list.
static void as_remap(uint8_t *a, uint32_t len)
{
    static std::atomic<int> refused_logs, zero_logs, done_logs;
    uint32_t bits = nv.big_page_bits.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < len / 20; k++) {
        const uint8_t *e = a + 20 * k;
        uint32_t h = nv_rd32(e, 4);
        // Offsets, addresses and sizes are counted in big pages: with 16 bits, an address field of
        // 0x400 means 0x4000000. Widening before the shift keeps the upper bits.
        uint64_t mem = (uint64_t)nv_rd32(e, 8) << bits, gva = (uint64_t)nv_rd32(e, 12) << bits;
        uint64_t size = (uint64_t)nv_rd32(e, 16) << bits;
        uint64_t haddr = 0;
        int ok = va_inside(gva, size);
        if (ok && h) {
            pm_lock(&nv.lock);
            ok = h < NV_HANDLES && nv.nvh[h].alive && nv.nvh[h].allocated;
            haddr = ok ? nv.nvh[h].addr : 0;
            pm_unlock(&nv.lock);
            // Checked in two steps so that neither a large offset nor a large size can wrap the
            // sum.
            ok = ok && mem <= GUEST_SPACE - haddr && size <= GUEST_SPACE - haddr - mem;
        }
        if (!ok) {
            if (nv_quota(refused_logs, 4))
                logf_(0, "nvdrv: remap of handle %u, %llx bytes at gpu %llx, refused\n", h,
                      (unsigned long long)size, (unsigned long long)gva);
            // A refused entry does not stop the rest, and the caller still gets NV_OK.
            continue;
        }
        // Handle 0 clears the range whatever it was mapped to.
        if (h == 0) {
            gmmu_unmap(gva, size, 0, 0);
        } else {
            if (haddr == 0 && nv_quota(zero_logs, 4))
                logf_(0, "nvdrv: remap of nvmap handle %u, which has address 0\n", h);
            gmmu_map(gva, haddr + mem, size);
        }
        if (nv_quota(done_logs, 4))
            logf_(1, "nvdrv: remap handle %u: %llx bytes at gpu %llx (big page %u KB)\n", h,
                  (unsigned long long)size, (unsigned long long)gva, (1u << bits) / 1024);
    }
}

uint32_t ioctl_as(uint32_t code, uint8_t *a, uint32_t len, NvBuf extra)
{
    static std::atomic<int> other_logs;
    // Only the low byte of the code selects the operation. Unknown ones are logged, up to a quota,
    // and reported as successful.
    switch (code & 0xFF) {
    case 1: return NV_OK;
    case 2: return as_alloc_space(a);
    case 3: return as_free_space(a);
    case 5: return as_unmap(a);
    case 6: return as_map(a);
    case 8: as_regions(a, extra); return NV_OK;
    case 9: as_init(a); return NV_OK;
    case 20: as_remap(a, len); return NV_OK;
    default:
        if (nv_quota(other_logs, 16))
            logf_(0, "as ioctl %x not handled\n", code);
        return NV_OK;
    }
}

// Sets up the free list under aslock ahead of the first control code; the va_ready calls elsewhere
// then return at once.
void nv_as_init(void)
{
    pm_lock(&nv.aslock);
    va_ready();
    pm_unlock(&nv.aslock);
}
