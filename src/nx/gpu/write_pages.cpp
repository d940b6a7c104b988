// GPU write generations (see write_pages.h): the two page tables, the stamp on every GPU
// write and page-table change, and the test the renderer's caches make before reusing a
// copy.
#include "nx/gpu/write_pages.h"

#include <stdlib.h>
#include <string.h>

#include "nx/hle/services/nvdrv.h"

// Statics start at zero, so the first write gets generation 1 and a copy noted at generation 0
// goes stale on it.
std::atomic<uint64_t> g_gw_gen;
WritePages g_gw_va;
WritePages g_gw_phys;
std::atomic<uint64_t> g_gw_phys_gen;
PMutex g_gwlock;

// Relaxed is enough for stamps: readers get their ordering from the acquire load of g_gw_gen or
// from g_gwlock.
static uint64_t ld(const uint64_t *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static void st(uint64_t *p, uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// Pairs with the release store in write_pages_stamp, so whoever sees a leaf pointer also sees the
// leaf zeroed.
static WritePageLeaf *leaf_at(const WritePages *t, uint64_t i)
{
    return __atomic_load_n(&t->leaf[i], __ATOMIC_ACQUIRE);
}

// Needs g_gwlock, and a gen no lower than any stamped before. Two bytes at 0x1FFF stamp pages 1
// and 2.
void write_pages_stamp(WritePages *t, uint64_t addr, uint64_t size, uint64_t gen)
{
    if (size == 0)
        return;
    uint64_t first = addr >> WP_PAGE_BITS;
    // A range that wraps past 2^64 or starts beyond the table has no page record; `far` makes
    // tests with an older generation answer 1.
    if (addr + size < addr || first >= WP_PAGE_LIMIT) {
        st(&t->far, gen);
        return;
    }
    uint64_t last = (addr + size - 1) >> WP_PAGE_BITS;
    // Covered pages are still stamped one by one; the part beyond the limit raises `far` after the
    // loop.
    uint64_t end = last < WP_PAGE_LIMIT ? last + 1 : WP_PAGE_LIMIT;
    for (uint64_t p = first; p < end; p++) {
        uint64_t li = p / WP_LEAF_PAGES, pi = p % WP_LEAF_PAGES;
        WritePageLeaf *l = leaf_at(t, li);
        if (!l) {
            l = (WritePageLeaf *)calloc(1, sizeof *l);
            if (!l) {
                st(&t->far, gen);
                return;
            }
            // Zeroed before it is published: a lock-free reader never sees stale words.
            __atomic_store_n(&t->leaf[li], l, __ATOMIC_RELEASE);
        }
        // Plain stores keep both maxima right because gen is the highest so far. A maximum left
        // behind would make write_pages_since skip this page.
        st(&l->gen[pi], gen);
        st(&l->group_max[pi / WP_GROUP_PAGES], gen);
        st(&l->max, gen);
    }
    if (last >= WP_PAGE_LIMIT)
        st(&t->far, gen);
}

int write_pages_since(const WritePages *t, uint64_t since, uint64_t addr, uint64_t size)
{
    if (since < ld(&t->far))
        return 1;
    uint64_t first = addr >> WP_PAGE_BITS;
    // Writes starting past the limit raise only `far`, which was tested above, so nothing is left
    // to look up.
    if (size == 0 || first >= WP_PAGE_LIMIT)
        return 0;
    uint64_t last = addr + size < addr ? WP_PAGE_LIMIT - 1 : (addr + size - 1) >> WP_PAGE_BITS;
    if (last >= WP_PAGE_LIMIT)
        last = WP_PAGE_LIMIT - 1;
    uint64_t p = first;
    while (p <= last) {
        uint64_t li = p / WP_LEAF_PAGES;
        uint64_t leaf_end = (li + 1) * WP_LEAF_PAGES; // first page past this leaf
        const WritePageLeaf *l = leaf_at(t, li);
        // A leaf that is absent or has no newer stamp skips 4096 pages (16 MiB) at once.
        if (!l || ld(&l->max) <= since) {
            p = leaf_end;
            continue;
        }
        uint64_t stop = last + 1 < leaf_end ? last + 1 : leaf_end;
        while (p < stop) {
            uint64_t pi = p % WP_LEAF_PAGES, g = pi / WP_GROUP_PAGES;
            // For page 4200: pi is 104, g is 1, and the group ends at 4096 + 128 = 4224. Beyond
            // `stop` it simply ends the loops.
            uint64_t group_end = p - pi + (g + 1) * WP_GROUP_PAGES;
            if (ld(&l->group_max[g]) <= since) {
                p = group_end;
                continue;
            }
            uint64_t gstop = stop < group_end ? stop : group_end;
            for (; p < gstop; p++)
                if (ld(&l->gen[p % WP_LEAF_PAGES]) > since)
                    return 1;
        }
    }
    return 0;
}

// Stamps the guest pages behind [gva, gva + size), run by run; unmapped pieces are
// skipped to their page end.
static void stamp_phys_nl(uint64_t gva, uint64_t size, uint64_t gen)
{
    uint64_t end = gva + size < gva ? UINT64_MAX : gva + size;
    while (gva < end) {
        uint64_t cpu = 0, n = gmmu_run(gva, end - gva, &cpu);
        if (n == 0) {
            uint64_t next = (gva | 0xFFF) + 1;
            // The page end of the last 64-bit page wraps to 0; going on from there would walk the
            // address space again without end.
            if (next == 0)
                break;
            gva = next;
            continue;
        }
        write_pages_stamp(&g_gw_phys, cpu, n, gen);
        gva += n;
    }
}

// Stamps go in before the generation is published with release. The other way round, a lock-free
// test could see the new generation, miss its stamps and answer "unchanged".
static void mem_written(uint64_t gva, uint64_t size)
{
    if (size == 0)
        return;
    pm_lock(&g_gwlock);
    uint64_t gen = g_gw_gen.load(std::memory_order_relaxed) + 1;
    write_pages_stamp(&g_gw_va, gva, size, gen);
    stamp_phys_nl(gva, size, gen);
    g_gw_phys_gen.store(gen, std::memory_order_relaxed);
    g_gw_gen.store(gen, std::memory_order_release);
    pm_unlock(&g_gwlock);
}

void gpu_mem_written(uint64_t gva, uint64_t size)
{
    mem_written(gva, size);
}

void gpu_mem_written_shader(uint64_t gva, uint64_t size)
{
    mem_written(gva, size);
}

uint64_t gpu_mem_generation(void)
{
    return g_gw_gen.load(std::memory_order_acquire);
}

// -1 means the variable has not been read yet. Threads racing here work out the same value, so no
// lock is needed.
static int lockfree(void)
{
    static std::atomic<int> mode{-1};
    int m = mode.load(std::memory_order_relaxed);
    if (m < 0) {
        const char *v = getenv("KIV_GPU_WRITE_LOCKFREE");
        m = v && strcmp(v, "0") != 0;
        mode.store(m, std::memory_order_relaxed);
    }
    return m;
}

// The second walk catches a write made through another GPU address that maps to the same guest
// page, which leaves no stamp on this range's virtual pages.
static int dirty_since(uint64_t since, uint64_t gva, uint64_t size)
{
    if (write_pages_since(&g_gw_va, since, gva, size))
        return 1;
    if (since >= g_gw_phys_gen.load(std::memory_order_relaxed))
        return 0;
    uint64_t end = gva + size < gva ? UINT64_MAX : gva + size;
    while (gva < end) {
        uint64_t cpu = 0, n = gmmu_run(gva, end - gva, &cpu);
        if (n == 0) {
            uint64_t next = (gva | 0xFFF) + 1;
            if (next == 0)
                break;
            gva = next;
            continue;
        }
        if (write_pages_since(&g_gw_phys, since, cpu, n))
            return 1;
        gva += n;
    }
    return 0;
}

int gpu_mem_dirty_since(uint64_t since, uint64_t gva, uint64_t size)
{
    // A copy noted at generation 7 while 7 is still the latest cannot be stale; this answers
    // without the lock or a page walk.
    if (size == 0 || since >= gpu_mem_generation())
        return 0;
    if (lockfree())
        return dirty_since(since, gva, size);
    pm_lock(&g_gwlock);
    int r = dirty_since(since, gva, size);
    pm_unlock(&g_gwlock);
    return r;
}
