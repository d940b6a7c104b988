// Guest memory: the 128 GiB reservation, the address-space layout and the sorted table
// of mapped ranges with its operations.
//
// The table is a plain array searched linearly: games keep a few hundred ranges at most,
// and every change rewrites it into merged form, so a scan is as cheap as a tree here.
// Every operation checks everything it needs before it changes anything, so a refused
// request leaves the table as it was.
#include "nx/memory/memory.h"

#include <string.h>

#include <vector>

#include "common/utilities/alloc.h"
#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/runtime/module_abi.h"

static_assert(GUEST_SPACE - 1 == KIV_GUEST_MASK, "the code module masks to the reservation");

uint8_t *g_mem;
// The regions touch without overlapping: the heap's 0x100000000 + 0x200000000 is the alias start,
// the alias ends at 0x1300000000 where the stack begins, and the stack ends at 0x1400000000 where
// the kernel region begins.
MemLayout g_layout = {0x8000000,    0x2000000000, 0x100000000, 0x200000000,  0x300000000,
                      0x1000000000, 0x1300000000, 0x100000000, 0x1400000000, 0x1800000000};

std::atomic<uint64_t> g_heap_size;
std::atomic<uint64_t> g_phys_mapped;
// g_heap_max is defined with the settings that set it.
uint64_t g_code_memory;
uint64_t g_main_stack_size;

PMutex g_memlock;
thread_local int t_memlock_held;

// The block table, under g_memlock.
static MemBlock *g_blocks;
static int g_nblocks, g_capblocks;

static const uint64_t PAGE = 0x1000;

static uint64_t page_down(uint64_t a)
{
    return a & ~(PAGE - 1);
}
static uint64_t blk_end(const MemBlock &b)
{
    return b.addr + b.size;
}

// Page-rounds [a, a + s) outwards, so every requested byte is covered even when a is not
// page-aligned. 0 when the range or its rounding would wrap.
static int round_range(uint64_t *a, uint64_t *s)
{
    // For a = 0x1FFF and s = 2 the end 0x2001 rounds up to 0x3000 and the start down to 0x1000, so
    // two pages result. Rounding s alone would give one page and lose the byte at 0x2000. An empty
    // range keeps s = 0 even when a is unaligned.
    uint64_t lo = page_down(*a), hi = *a + *s;
    if (hi < *a || hi > ~0ull - (PAGE - 1))
        return 0;
    hi = (hi + PAGE - 1) & ~(PAGE - 1);
    *a = lo;
    *s = *s ? hi - lo : 0;
    return 1;
}

static int inside_layout(uint64_t a, uint64_t s)
{
    return a >= g_layout.base && a + s >= a && a + s <= g_layout.end;
}

// Sets the flag once the mutex is held, and unlock clears it before letting go. mem_query,
// mem_range_mapped and the access helpers look at it to join a hold this thread already has; the
// mapping calls lock unconditionally and must not be entered with g_memlock held.
static void lock(void)
{
    pm_lock(&g_memlock);
    t_memlock_held = 1;
}

static void unlock(void)
{
    t_memlock_held = 0;
    pm_unlock(&g_memlock);
}

// Called before lock() and matched by hooks_end() after unlock(), also when the request is
// refused, because the hooks run outside g_memlock. With no hook set both do nothing.
static void hooks_begin(void)
{
    if (g_gpu_mapping_begin)
        g_gpu_mapping_begin(0, 0, 1);
}

static void hooks_end(void)
{
    if (g_gpu_mapping_end)
        g_gpu_mapping_end();
}

// ---- table steps, g_memlock held ----

// Room for extra more entries: 0, or -2 when the table cannot grow.
static int reserve_nl(int extra)
{
    int64_t need = (int64_t)g_nblocks + extra;
    if (need > 0x7FFFFFFF)
        fatal("Out of memory tracking guest mappings");
    if (need <= g_capblocks)
        return 0;
    int64_t cap = g_capblocks ? g_capblocks : 256;
    while (cap < need)
        cap *= 2;
    if (cap > 0x7FFFFFFF)
        cap = 0x7FFFFFFF;
    MemBlock *nb = (MemBlock *)realloc(g_blocks, sizeof(MemBlock) * (size_t)cap);
    if (!nb)
        return MEM_NOMEM;
    // realloc may have moved the table, so a pointer or reference to an entry taken before this
    // call is stale after it.
    g_blocks = nb;
    g_capblocks = (int)cap;
    return 0;
}

static int same_props(const MemBlock &x, const MemBlock &y)
{
    return x.state == y.state && x.perm == y.perm && x.attr == y.attr && x.ipc == y.ipc &&
           x.dev == y.dev;
}

// Compacts in place: w is the last kept entry, and each later one either extends it or moves to w
// + 1, which is never past r. Alike blocks [0x1000, 0x2000) and [0x2000, 0x4000) become one of
// size 0x3000; a gap or a differing property keeps them apart.
static void merge_nl(void)
{
    if (g_nblocks == 0)
        return;
    int w = 0;
    for (int r = 1; r < g_nblocks; r++) {
        MemBlock &last = g_blocks[w];
        if (blk_end(last) == g_blocks[r].addr && same_props(last, g_blocks[r]))
            last.size += g_blocks[r].size;
        else
            g_blocks[++w] = g_blocks[r];
    }
    g_nblocks = w + 1;
}

// The caller has made sure that b overlaps nothing. b must not refer to an entry of the table,
// since growing and shifting it would change what b names. Callers that want a refusal rather than
// the fatal stop reserve the room first.
static void insert_nl(const MemBlock &b)
{
    if (reserve_nl(1) != 0)
        fatal("Out of memory tracking guest mappings");
    int i = 0;
    while (i < g_nblocks && g_blocks[i].addr < b.addr)
        i++;
    memmove(&g_blocks[i + 1], &g_blocks[i], sizeof(MemBlock) * (size_t)(g_nblocks - i));
    g_blocks[i] = b;
    g_nblocks++;
    merge_nl();
}

// Cuts the block that strictly contains x into [start, x) and [x, end).
static void split_nl(uint64_t x)
{
    for (int i = 0; i < g_nblocks; i++) {
        MemBlock &b = g_blocks[i];
        // An x on a block's edge or in a gap needs no cut. After a cut two alike neighbours touch,
        // which breaks the merged form until the caller removes one of them or runs merge_nl.
        if (b.addr < x && x < blk_end(b)) {
            if (reserve_nl(1) != 0)
                fatal("Out of memory tracking guest mappings");
            MemBlock &c = g_blocks[i]; // the table may have moved
            MemBlock tail = c;
            tail.addr = x;
            tail.size = blk_end(c) - x;
            c.size = x - c.addr;
            memmove(&g_blocks[i + 2], &g_blocks[i + 1],
                    sizeof(MemBlock) * (size_t)(g_nblocks - i - 1));
            g_blocks[i + 1] = tail;
            g_nblocks++;
            return;
        }
        if (b.addr >= x)
            return;
    }
}

static int overlaps_nl(uint64_t a, uint64_t s)
{
    for (int i = 0; i < g_nblocks; i++)
        if (g_blocks[i].addr < a + s && blk_end(g_blocks[i]) > a)
            return 1;
    return 0;
}

static int map_nl(uint64_t a, uint64_t s, uint32_t state, uint32_t perm)
{
    if (!inside_layout(a, s))
        return MEM_BADSTATE;
    if (overlaps_nl(a, s))
        return MEM_BADSTATE;
    // Room in the table comes before the commit, so once host memory is committed insert_nl cannot
    // fail and no committed range is left without an entry.
    if (reserve_nl(1) != 0)
        return MEM_NOMEM;
    if (plat_vm_commit(g_mem + a, s) != 0)
        return MEM_NOMEM;
    insert_nl(MemBlock{a, s, state, perm, 0, 0, 0});
    return 0;
}

static void unmap_nl(uint64_t a, uint64_t s)
{
    // Needs a non-empty range. After the cuts every block lies wholly inside or wholly outside it.
    // No merge is needed, since the pieces left on either side have the freed gap between them.
    // The cuts may add two entries, hence the reserve_nl(2) of callers that answer MEM_NOMEM.
    split_nl(a);
    split_nl(a + s);
    int w = 0;
    for (int r = 0; r < g_nblocks; r++) {
        const MemBlock &b = g_blocks[r];
        if (b.addr >= a && blk_end(b) <= a + s)
            continue;
        g_blocks[w++] = b;
    }
    g_nblocks = w;
    plat_vm_decommit(g_mem + a, s);
    gpu_mem_changed(a, s);
}

// 1 when blocks cover [a, a + s) without a gap and every one of them passes ok.
template <class F>
static int covered_nl(uint64_t a, uint64_t s, F ok)
{
    // p is the first byte not yet proven covered. With blocks [0x1000, 0x3000) and [0x3000,
    // 0x5000), a = 0x2000 and s = 0x2000, p goes 0x2000, 0x3000, 0x5000 and passes the end 0x4000.
    // A block that starts beyond p means a gap.
    uint64_t p = a;
    for (int i = 0; i < g_nblocks && p < a + s; i++) {
        const MemBlock &b = g_blocks[i];
        if (blk_end(b) <= p)
            continue;
        if (b.addr > p || !ok(b))
            return 0;
        p = blk_end(b);
    }
    return p >= a + s;
}

// Splits the blocks at both ends of [a, a + s), hands every block inside to edit, then
// merges what has become alike.
template <class F>
static void edit_nl(uint64_t a, uint64_t s, F edit)
{
    // Gaps are passed over without an error, so callers that need full coverage test covered_nl
    // first. edit must leave addr and size alone, as the sort order rests on them.
    split_nl(a);
    split_nl(a + s);
    for (int i = 0; i < g_nblocks; i++) {
        MemBlock &b = g_blocks[i];
        if (b.addr >= a && blk_end(b) <= a + s)
            edit(b);
    }
    merge_nl();
}

// Sets perm and attr of every block of [a, a + s).
static void set_props_nl(uint64_t a, uint64_t s, uint32_t perm, uint32_t attr)
{
    edit_nl(a, s, [&](MemBlock &b) {
        b.perm = perm;
        b.attr = attr;
    });
}

static uint64_t align_up(uint64_t x, uint64_t align)
{
    uint64_t r = x + align - 1;
    if (r < x)
        return 0;
    return r - r % align;
}

// First fit: a candidate that hits a block jumps to the aligned end of that block and the scan
// starts over. With lo = 0x8000000, size = 0x3000 and a block [0x8001000, 0x8005000), the next
// candidate is 0x8005000. Zero means nothing was found.
static uint64_t find_free_nl(uint64_t lo, uint64_t hi, uint64_t size, uint64_t align)
{
    if (align == 0)
        align = PAGE;
    uint64_t c = align_up(lo, align);
    if (c == 0 && lo != 0)
        return 0;
    while (c + size >= c && c + size <= hi) {
        int hit = -1;
        for (int i = 0; i < g_nblocks; i++)
            if (g_blocks[i].addr < c + size && blk_end(g_blocks[i]) > c) {
                hit = i;
                break;
            }
        if (hit < 0)
            return c;
        uint64_t next = align_up(blk_end(g_blocks[hit]), align);
        // align_up answers 0 when it wraps, so this test ends the search there and also makes sure
        // that c only moves forward.
        if (next <= c)
            return 0;
        c = next;
    }
    return 0;
}

// ---- interface ----

void mem_init(void)
{
    if (g_mem)
        return;
    pm_init(&g_memlock);
    // Generated code masks guest addresses to the span and may reach a little past its
    // end; the guard tail stays inaccessible, so such an access faults here too.
    g_mem = (uint8_t *)plat_vm_reserve(GUEST_SPACE + KIV_GUEST_GUARD);
    if (!g_mem)
        fatal("Could not reserve %llu GB of virtual memory for the game.", 128ull);
    if (plat_vm_commit(g_mem, 0x10000) != 0)
        fatal("Could not reserve %llu GB of virtual memory for the game.", 128ull);
}

void mem_layout32(uint32_t aspace)
{
    // The regions lie edge to edge: the stack ends at 0x40000000, and what follows up to
    // 0xC0000000 is all heap for aspace 2, else 1 GiB of alias region and 1 GiB of heap. Blocks
    // already in the table are neither moved nor checked.
    g_layout.base = 0x200000;
    g_layout.end = 0x100000000;
    g_layout.stack = 0x200000;
    g_layout.stack_size = 0x3FE00000;
    g_layout.kern = 0xC0000000;
    g_layout.kern_end = 0x100000000;
    g_layout.alias = 0x40000000;
    if (aspace == 2) {
        g_layout.heap = 0x40000000;
        g_layout.heap_size = 0x80000000;
        g_layout.alias_size = 0;
    } else {
        g_layout.heap = 0x80000000;
        g_layout.heap_size = 0x40000000;
        g_layout.alias_size = 0x40000000;
    }
}

int mem_map(uint64_t a, uint64_t s, uint32_t state, uint32_t perm)
{
    if (s == 0)
        return 0;
    if (!round_range(&a, &s))
        return MEM_BADSTATE;
    hooks_begin();
    lock();
    int r = map_nl(a, s, state, perm);
    unlock();
    hooks_end();
    return r;
}

int mem_unmap(uint64_t a, uint64_t s)
{
    if (!round_range(&a, &s) || !inside_layout(a, s))
        return MEM_BADSTATE;
    hooks_begin();
    lock();
    if (s)
        unmap_nl(a, s);
    unlock();
    hooks_end();
    return 0;
}

int mem_set_state(uint64_t a, uint64_t s, uint32_t state, uint32_t perm)
{
    if (!round_range(&a, &s) || !inside_layout(a, s))
        return MEM_BADSTATE;
    // Only the table changes: host memory stays committed and keeps its contents. Unmapped parts
    // of the range stay free and the call still answers 0.
    lock();
    edit_nl(a, s, [&](MemBlock &b) {
        if (state != 0xFFFFFFFFu)
            b.state = state;
        if (perm != 0xFFFFFFFFu)
            b.perm = perm;
    });
    unlock();
    return 0;
}

int mem_set_attr(uint64_t a, uint64_t s, uint32_t mask, uint32_t attr)
{
    if (!round_range(&a, &s) || !inside_layout(a, s))
        return MEM_BADSTATE;
    lock();
    edit_nl(a, s, [&](MemBlock &b) { b.attr = (b.attr & ~mask) | (attr & mask); });
    unlock();
    return 0;
}

int mem_borrow(uint64_t a, uint64_t s, uint32_t perm)
{
    if (!round_range(&a, &s) || !inside_layout(a, s) || s == 0)
        return MEM_BADSTATE;
    lock();
    int r = MEM_BADSTATE;
    if (covered_nl(a, s, [](const MemBlock &b) { return !(b.attr & 1); })) {
        edit_nl(a, s, [&](MemBlock &b) {
            b.attr |= 1;
            b.perm = perm;
        });
        r = 0;
    }
    unlock();
    return r;
}

void mem_query(uint64_t a, MemBlock *out)
{
    int took = !t_memlock_held;
    if (took)
        lock();
    MemBlock r{};
    if (a >= g_layout.end) {
        r.addr = g_layout.end;
        r.size = 0 - g_layout.end;
        r.state = MS_INACCESSIBLE;
    } else {
        // lo and hi close in on the gap around a. Between blocks ending at 0x8010000 and starting
        // at 0x8020000, a query of 0x8015000 answers addr 0x8010000 and size 0x10000, free. The
        // gap is clipped at the layout's base, below which the answer is inaccessible.
        uint64_t lo = 0, hi = g_layout.end;
        int found = 0;
        for (int i = 0; i < g_nblocks; i++) {
            const MemBlock &b = g_blocks[i];
            if (b.addr <= a && a < blk_end(b)) {
                r = b;
                found = 1;
                break;
            }
            if (b.addr > a) {
                hi = b.addr;
                break;
            }
            lo = blk_end(b);
        }
        if (!found) {
            if (a >= g_layout.base) {
                r.addr = lo > g_layout.base ? lo : g_layout.base;
                r.size = hi - r.addr;
                r.state = MS_FREE;
            } else {
                r.addr = 0;
                r.size = hi < g_layout.base ? hi : g_layout.base;
                r.state = MS_INACCESSIBLE;
            }
        }
    }
    if (took)
        unlock();
    *out = r;
}

uint64_t mem_find_free(uint64_t lo, uint64_t hi, uint64_t size, uint64_t align)
{
    lock();
    // The room found is not reserved: another thread may take it once the lock is gone, and a
    // later mem_map is then refused as an overlap.
    uint64_t r = find_free_nl(lo, hi, size, align);
    unlock();
    return r;
}

int mem_range_mapped(uint64_t a, uint64_t s)
{
    if (a + s < a)
        return 0;
    int took = !t_memlock_held;
    if (took)
        lock();
    int r = covered_nl(a, s ? s : 1, [](const MemBlock &) { return 1; });
    if (took)
        unlock();
    return r;
}

uint64_t kmem_alloc(uint64_t size, uint32_t state, uint32_t perm)
{
    uint64_t s = (size + PAGE - 1) & ~(PAGE - 1);
    hooks_begin();
    lock();
    uint64_t at = 0;
    int r = MEM_LIMIT;
    if (s >= size && s <= ~0ull - 2 * PAGE) {
        // Asks for one page more on each side and maps only the middle, so a run over either end
        // meets unmapped memory. The next search may begin right behind this block, so neighbours
        // can share a single free page.
        at = find_free_nl(align_up(g_layout.kern, PAGE), g_layout.kern_end, s + 2 * PAGE, PAGE);
        if (at)
            r = map_nl(at + PAGE, s, state, perm);
    }
    unlock();
    hooks_end();
    if (r != 0)
        fatal("kmem_alloc: out of memory (%llx)", (unsigned long long)s);
    return at + PAGE;
}

int mem_heap_set(uint64_t size, uint64_t budget)
{
    if (size > g_layout.heap_size)
        return MEM_NOMEM;
    if (size == g_heap_size.load())
        return 0;
    hooks_begin();
    lock();
    uint64_t cur = g_heap_size.load();
    int r = 0;
    if (size > cur) {
        // Means size + g_phys_mapped <= budget, written with subtractions that cannot wrap: a
        // budget of 0x100000000 with 0x40000000 mapped physically allows a heap of up to
        // 0xC0000000.
        if (budget >= size && budget - size >= g_phys_mapped.load())
            r = map_nl(g_layout.heap + cur, size - cur, MS_NORMAL, PERM_RW);
        else
            r = MEM_LIMIT;
    } else {
        uint64_t a = g_layout.heap + size, s = cur - size;
        if (!covered_nl(a, s, [](const MemBlock &b) {
                return b.state == MS_NORMAL && b.perm == PERM_RW && !b.attr && !b.ipc && !b.dev;
            }))
            r = MEM_BADSTATE;
        else if (reserve_nl(2) != 0)
            r = MEM_NOMEM;
        else
            unmap_nl(a, s);
    }
    if (r == 0)
        g_heap_size.store(size);
    unlock();
    hooks_end();
    return r;
}

int mem_map_physical(uint64_t a, uint64_t s, uint64_t budget)
{
    if (!round_range(&a, &s) || !inside_layout(a, s))
        return MEM_BADSTATE;
    hooks_begin();
    lock();
    // The holes of [a, a + s) between the blocks already mapped there.
    std::vector<MemBlock> holes;
    // Blocks already in the range keep their contents and properties; only holes are filled and
    // counted. For [0x10000000, 0x10005000) with a block at [0x10001000, 0x10003000) the holes are
    // 0x1000 and 0x2000 bytes, so added is 0x3000. With no hole the call succeeds whatever the
    // budget.
    uint64_t p = a, added = 0;
    for (int i = 0; i < g_nblocks && p < a + s; i++) {
        const MemBlock &b = g_blocks[i];
        if (blk_end(b) <= p)
            continue;
        if (b.addr >= a + s)
            break;
        if (b.addr > p)
            holes.push_back(MemBlock{p, b.addr - p, MS_NORMAL, PERM_RW, 0, 0, 0});
        p = blk_end(b);
    }
    if (p < a + s)
        holes.push_back(MemBlock{p, a + s - p, MS_NORMAL, PERM_RW, 0, 0, 0});
    for (const MemBlock &h : holes)
        added += h.size;
    int r = 0;
    if (added > 0) {
        uint64_t heap = g_heap_size.load(), phys = g_phys_mapped.load();
        if (!(budget >= heap && budget - heap >= phys && budget - heap - phys >= added))
            r = MEM_LIMIT;
        else if (reserve_nl((int)holes.size()) != 0)
            r = MEM_NOMEM;
        else {
            // All holes are committed before the first is entered in the table, so a failure half
            // way only has to give back the first done of them. The room reserved above keeps
            // insert_nl from stopping the program.
            size_t done = 0;
            for (; done < holes.size(); done++)
                if (plat_vm_commit(g_mem + holes[done].addr, holes[done].size) != 0)
                    break;
            if (done < holes.size()) {
                for (size_t i = 0; i < done; i++) {
                    plat_vm_decommit(g_mem + holes[i].addr, holes[i].size);
                    gpu_mem_changed(holes[i].addr, holes[i].size);
                }
                r = MEM_NOMEM;
            } else {
                for (const MemBlock &h : holes)
                    insert_nl(h);
                g_phys_mapped.fetch_add(added);
            }
        }
    }
    unlock();
    hooks_end();
    return r;
}

int mem_unmap_physical(uint64_t a, uint64_t s)
{
    if (!round_range(&a, &s) || !inside_layout(a, s))
        return MEM_BADSTATE;
    hooks_begin();
    lock();
    int r = 0;
    // Counts only the mapped bytes inside the range; gaps add nothing. Refusing an n above the
    // counter keeps the subtraction at the end from wrapping.
    uint64_t n = 0;
    for (int i = 0; i < g_nblocks; i++) {
        const MemBlock &b = g_blocks[i];
        if (b.addr >= a + s || blk_end(b) <= a)
            continue;
        if (b.state != MS_NORMAL || b.attr != 0) {
            r = MEM_BADSTATE;
            break;
        }
        uint64_t lo = b.addr > a ? b.addr : a, hi = blk_end(b) < a + s ? blk_end(b) : a + s;
        n += hi - lo;
    }
    if (r == 0 && n > g_phys_mapped.load())
        r = MEM_BADSTATE;
    if (r == 0 && reserve_nl(2) != 0)
        r = MEM_NOMEM;
    if (r == 0 && n > 0) {
        unmap_nl(a, s);
        g_phys_mapped.fetch_sub(n);
    }
    unlock();
    hooks_end();
    return r;
}

static int plain_rw(const MemBlock &b)
{
    return b.state == MS_NORMAL && b.perm == PERM_RW && !b.attr && !b.ipc && !b.dev;
}

static int borrowed(const MemBlock &b)
{
    // Exactly what mem_map_code leaves on the source and the bss; mem_unmap_code accepts nothing
    // else there.
    return b.state == MS_NORMAL && b.perm == PERM_NONE && b.attr == 1 && !b.ipc && !b.dev;
}

static int aligned_inside(uint64_t a, uint64_t s)
{
    return (a & (PAGE - 1)) == 0 && (s & (PAGE - 1)) == 0 && inside_layout(a, s);
}

int mem_map_code(MemCodeMap *m)
{
    m->base = 0;
    // A size of zero wraps to the largest value and is refused by the first test; the second
    // bounds the sum, so total cannot wrap.
    if (m->size - 1 >= GUEST_SPACE || m->bss_size > GUEST_SPACE - m->size)
        return MEM_BADSTATE;
    hooks_begin();
    lock();
    int r = 0;
    uint64_t total = m->size + m->bss_size;
    if (!aligned_inside(m->source, m->size) || !covered_nl(m->source, m->size, plain_rw))
        r = MEM_BADSTATE;
    else if (m->bss_size &&
             (!aligned_inside(m->bss, m->bss_size) || !covered_nl(m->bss, m->bss_size, plain_rw) ||
              (m->bss < m->source + m->size && m->source < m->bss + m->bss_size)))
        r = MEM_BADSTATE;
    uint64_t win = 0;
    if (r == 0) {
        win = find_free_nl(align_up(g_layout.base, PAGE), g_layout.heap, total + 2 * PAGE, PAGE);
        if (!win)
            r = MEM_LIMIT;
    }
    // The mapping adds one entry and the two property changes up to two cuts each, five in all, so
    // no later step can run out of table room.
    if (r == 0 && reserve_nl(8) != 0)
        r = MEM_NOMEM;
    if (r == 0)
        r = map_nl(win + PAGE, (total + PAGE - 1) & ~(PAGE - 1), MS_ALIASCODE, PERM_RW);
    if (r == 0) {
        m->base = win + PAGE;
        // The mapping is a copy and not a second view of the same memory. The source and bss stay
        // mapped but lose all permissions and are marked borrowed, until mem_unmap_code copies the
        // bytes back.
        memcpy(g_mem + m->base, g_mem + m->source, m->size);
        if (m->bss_size)
            memcpy(g_mem + m->base + m->size, g_mem + m->bss, m->bss_size);
        set_props_nl(m->source, m->size, PERM_NONE, 1);
        if (m->bss_size)
            set_props_nl(m->bss, m->bss_size, PERM_NONE, 1);
    }
    unlock();
    hooks_end();
    return r;
}

int mem_unmap_code(MemCodeMap *m)
{
    hooks_begin();
    lock();
    int r = 0;
    uint64_t total = m->size + m->bss_size;
    if (m->size == 0 || total < m->size || !inside_layout(m->base, total))
        r = MEM_BADSTATE;
    else if (!aligned_inside(m->source, m->size) || !covered_nl(m->source, m->size, borrowed))
        r = MEM_BADSTATE;
    else if (m->bss_size &&
             (!aligned_inside(m->bss, m->bss_size) || !covered_nl(m->bss, m->bss_size, borrowed)))
        r = MEM_BADSTATE;
    else if (!covered_nl(m->base, total, [](const MemBlock &b) {
                 return b.state == MS_ALIASCODE || b.state == MS_ALIASCODEDATA;
             }))
        r = MEM_BADSTATE;
    else if (reserve_nl(6) != 0)
        r = MEM_NOMEM;
    if (r == 0) {
        // The copy back comes first, since unmap_nl decommits the mapping; writes made to it thus
        // reach the source and bss. Both then pass plain_rw again and can be mapped anew.
        memcpy(g_mem + m->source, g_mem + m->base, m->size);
        if (m->bss_size)
            memcpy(g_mem + m->bss, g_mem + m->base + m->size, m->bss_size);
        uint64_t ua = m->base, us = total;
        round_range(&ua, &us);
        unmap_nl(ua, us);
        set_props_nl(m->source, m->size, PERM_RW, 0);
        if (m->bss_size)
            set_props_nl(m->bss, m->bss_size, PERM_RW, 0);
    }
    unlock();
    hooks_end();
    return r;
}

// ---- access on the game's behalf ----

// Runs f over [a, a + n) while the range is known to be mapped.
template <class F>
static int guarded(uint64_t a, uint64_t n, F f)
{
    // Tests only that the range is mapped, not its permissions, so host code can write where the
    // game may not. f runs with g_memlock held and must not call a mapping operation. An empty
    // access succeeds at any address.
    if (n == 0)
        return 0;
    if (a >= GUEST_SPACE || n > GUEST_SPACE - a)
        return MEM_BADSTATE;
    int took = !t_memlock_held;
    if (took)
        lock();
    int ok = covered_nl(a, n, [](const MemBlock &) { return 1; });
    if (ok)
        f();
    if (took)
        unlock();
    return ok ? 0 : MEM_BADSTATE;
}

int mem_read(void *dst, uint64_t a, uint64_t n)
{
    return guarded(a, n, [&] { memcpy(dst, g_mem + a, n); });
}

int mem_write(uint64_t a, const void *src, uint64_t n)
{
    return guarded(a, n, [&] { memcpy(g_mem + a, src, n); });
}

int mem_zero(uint64_t a, uint64_t n)
{
    return guarded(a, n, [&] { memset(g_mem + a, 0, n); });
}

int mem_copy(uint64_t dst, uint64_t src, uint64_t n)
{
    if (n == 0)
        return 0;
    if (src >= GUEST_SPACE || n > GUEST_SPACE - src)
        return MEM_BADSTATE;
    int took = !t_memlock_held;
    if (took)
        lock();
    // The source is checked inside the destination's guard, under the same lock hold.
    int ok = covered_nl(src, n, [](const MemBlock &) { return 1; });
    // guarded sees the lock flag set and does not lock again. memmove is needed because the two
    // ranges may overlap.
    int r = ok ? guarded(dst, n, [&] { memmove(g_mem + dst, g_mem + src, n); }) : MEM_BADSTATE;
    if (took)
        unlock();
    return r;
}

static uint32_t *word_at(uint64_t a)
{
    return (uint32_t *)(g_mem + a);
}

int mem_load32(uint64_t a, uint32_t *out)
{
    if (a & 3)
        return MEM_BADSTATE;
    return guarded(a, 4, [&] { *out = __atomic_load_n(word_at(a), __ATOMIC_SEQ_CST); });
}

int mem_store32(uint64_t a, uint32_t v)
{
    if (a & 3)
        return MEM_BADSTATE;
    return guarded(a, 4, [&] { __atomic_store_n(word_at(a), v, __ATOMIC_SEQ_CST); });
}

int mem_xchg32(uint64_t a, uint32_t v, uint32_t *old)
{
    if (a & 3)
        return MEM_BADSTATE;
    return guarded(a, 4, [&] { *old = __atomic_exchange_n(word_at(a), v, __ATOMIC_SEQ_CST); });
}

int mem_cas32(uint64_t a, uint32_t *expected, uint32_t desired)
{
    if (a & 3)
        return MEM_BADSTATE;
    bool swapped = false;
    int r = guarded(a, 4, [&] {
        // The false asks for the strong form, which does not fail spuriously, so a result of 0
        // means the word really differed from *expected.
        swapped = __atomic_compare_exchange_n(word_at(a), expected, desired, false,
                                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    });
    return r ? r : swapped ? 1 : 0;
}

int mem_publish64(uint64_t a, const uint64_t *src, uint64_t n)
{
    // The bound on n keeps 8 * n from wrapping: n = 0x2000000000000001 would come out as 8 bytes
    // and pass the range check while the loop ran on.
    if (a & 7 || n > GUEST_SPACE / 8)
        return MEM_BADSTATE;
    return guarded(a, 8 * n, [&] {
        uint64_t *w = (uint64_t *)(g_mem + a);
        for (uint64_t i = 0; i < n; i++)
            __atomic_store_n(&w[i], src[i], __ATOMIC_RELEASE);
    });
}

int mem_xchg64(uint64_t a, uint64_t v, uint64_t *old)
{
    if (a & 7)
        return MEM_BADSTATE;
    return guarded(
        a, 8, [&] { *old = __atomic_exchange_n((uint64_t *)(g_mem + a), v, __ATOMIC_SEQ_CST); });
}
