// Memory calls: query, map/unmap (a copy in this flat memory), heap, physical memory,
// shared and transfer memory, translated from the console's argument rules and results
// onto the block table.
//
// Mapping changes run without g_klock (the renderer's hooks around them may signal
// kernel events); only the copies of shared-memory contents run under it, so a service
// reading through kshmem_ptr never sees a half-moved object.
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"

int svc_guest_ok(uint64_t a, uint64_t n)
{
    if (n == 0)
        return 1;
    if (a >= GUEST_SPACE || n > GUEST_SPACE - a)
        return 0;
    return mem_range_mapped(a, n);
}

// Alignment, size and wrap-around, in the order the console checks them.
static uint32_t range_check(uint64_t a, uint64_t s, uint32_t wrap_rc)
{
    if (a & 0xFFF)
        return KRC_BAD_ADDRESS;
    if (s == 0 || (s & 0xFFF))
        return KRC_BAD_SIZE;
    if (a + s < a)
        return wrap_rc;
    return 0;
}

static bool inside(uint64_t a, uint64_t s, uint64_t lo, uint64_t size)
{
    return size != 0 && a >= lo && a - lo <= size && s <= size - (a - lo);
}

// Every block (or gap) of [a, a + s) satisfies pred.
template <class Pred>
static bool all_blocks(uint64_t a, uint64_t s, Pred pred)
{
    uint64_t p = a, end = a + s;
    while (p < end) {
        MemBlock b;
        mem_query(p, &b);
        if (!pred(b) || b.addr + b.size <= p)
            return false;
        p = b.addr + b.size;
    }
    return true;
}

static bool is_mapped(const MemBlock &b)
{
    return b.state != MS_FREE && b.state != MS_INACCESSIBLE;
}

uint32_t svc_query(uint64_t info, uint64_t addr)
{
    MemBlock b;
    mem_query(addr, &b);
    uint8_t out[40];
    uint32_t w[6] = {b.state & 0xFF, b.attr, b.perm & 7, b.ipc, b.dev, 0};
    memcpy(out, &b.addr, 8);
    memcpy(out + 8, &b.size, 8);
    memcpy(out + 16, w, sizeof w);
    return mem_write(info, out, sizeof out) ? (uint32_t)KRC_BAD_ADDRESS : 0u;
}

static uint32_t map_rc(int r)
{
    return r == MEM_NOMEM ? KRC_NO_MEMORY : KRC_BAD_MEMORY;
}

// What mapping and unmapping a copy both check: two well-formed ranges, the copy in the
// stack region (*stack set) or the alias region.
static uint32_t copy_ranges_check(uint64_t dst, uint64_t src, uint64_t size, bool *stack)
{
    uint32_t r = range_check(dst, size, KRC_BAD_MEMORY);
    if (!r)
        r = range_check(src, size, KRC_BAD_MEMORY);
    if (r)
        return r;
    *stack = inside(dst, size, g_layout.stack, g_layout.stack_size);
    if (!*stack && !inside(dst, size, g_layout.alias, g_layout.alias_size))
        return KRC_BAD_REGION;
    return 0;
}

uint32_t svc_map_memory(uint64_t dst, uint64_t src, uint64_t size)
{
    bool stack = false;
    if (uint32_t r = copy_ranges_check(dst, src, size, &stack))
        return r;
    // The copy below reads the source: it must be mapped. A source that an earlier mapping
    // (or a transfer memory) already borrowed is refused: it could only be given back once.
    if (!all_blocks(src, size, [](const MemBlock &b) { return is_mapped(b) && !(b.attr & 1); }))
        return KRC_BAD_MEMORY;
    int m = mem_map(dst, size, stack ? MS_STACK : MS_NORMAL, PERM_RW);
    if (m)
        return map_rc(m);
    // Copy and borrow each check the source again under the memory lock: another thread may
    // have unmapped or lent it since the test above.
    if (mem_copy(dst, src, size) || mem_borrow(src, size, PERM_NONE)) {
        mem_unmap(dst, size);
        return KRC_BAD_MEMORY;
    }
    return 0;
}

uint32_t svc_unmap_memory(uint64_t dst, uint64_t src, uint64_t size)
{
    bool stack = false;
    if (uint32_t r = copy_ranges_check(dst, src, size, &stack))
        return r;
    uint32_t want = stack ? MS_STACK : MS_NORMAL;
    if (!all_blocks(dst, size, [&](const MemBlock &b) { return b.state == want; }))
        return KRC_BAD_MEMORY;
    if (!all_blocks(src, size, [](const MemBlock &b) { return is_mapped(b) && (b.attr & 1); }))
        return KRC_BAD_MEMORY;
    if (mem_copy(src, dst, size))
        return KRC_BAD_MEMORY;
    if (mem_unmap(dst, size) || mem_set_attr(src, size, 1, 0) ||
        mem_set_state(src, size, 0xFFFFFFFFu, PERM_RW))
        return KRC_BAD_MEMORY;
    return 0;
}

static uint64_t fixed_use(void)
{
    return g_main_stack_size + g_code_memory + g_sysres_size;
}

// What the heap and physical memory may still take of the budget.
static uint64_t budget_left(void)
{
    uint64_t total = mem_total(), fixed = fixed_use();
    return total > fixed ? total - fixed : 0;
}

uint32_t svc_set_heap_size(uint64_t size)
{
    uint32_t r;
    uint64_t fixed = g_main_stack_size + g_code_memory;
    if (size & ~0x1FFE00000ull)
        r = KRC_BAD_SIZE;
    else if (g_layout.heap_size < fixed || size > g_layout.heap_size - fixed)
        r = KRC_NO_MEMORY;
    else if (g_heap_max && size > g_heap_max)
        r = KRC_NO_MEMORY;
    else {
        switch (mem_heap_set(size, budget_left())) {
        case 0: r = 0; break;
        case MEM_BADSTATE: r = KRC_BAD_MEMORY; break;
        case MEM_NOMEM: r = KRC_NO_MEMORY; break;
        default: r = KRC_LIMIT; break;
        }
    }
    logf_(1, "heap: %llu MB requested%s (result %x)\n", (unsigned long long)(size >> 20),
          r ? ", refused" : "", r);
    return r;
}

static uint32_t phys_rc(int r)
{
    switch (r) {
    case 0: return 0;
    case MEM_LIMIT: return KRC_LIMIT;
    case MEM_NOMEM: return KRC_NO_MEMORY;
    default: return KRC_BAD_MEMORY;
    }
}

static uint32_t phys_check(uint64_t a, uint64_t s)
{
    uint32_t r = range_check(a, s, KRC_BAD_REGION);
    if (r)
        return r;
    if (g_sysres_size == 0)
        return KRC_BAD_STATE;
    if (!inside(a, s, g_layout.alias, g_layout.alias_size))
        return KRC_BAD_REGION;
    return 0;
}

uint32_t svc_map_physical(uint64_t a, uint64_t s)
{
    uint32_t r = phys_check(a, s);
    return r ? r : phys_rc(mem_map_physical(a, s, budget_left()));
}

uint32_t svc_unmap_physical(uint64_t a, uint64_t s)
{
    uint32_t r = phys_check(a, s);
    return r ? r : phys_rc(mem_unmap_physical(a, s));
}

uint32_t svc_map_shm(uint32_t h, uint64_t addr, uint64_t size, uint32_t perm)
{
    uint32_t r = range_check(addr, size, KRC_BAD_MEMORY);
    if (r)
        return r;
    KShmem *o = (KShmem *)h_get_ref(h, KO_SHMEM);
    if (!o)
        return KRC_BAD_HANDLE;
    pm_lock(&g_klock);
    bool mapped = o->gaddr != 0;
    pm_unlock(&g_klock);
    uint64_t msize = size;
    if (size != o->size) {
        static std::atomic<int> once;
        if (!once.exchange(1))
            logf_(0, "MapSharedMemory(%s) with size %llx, the object has %llx\n", o->o.name,
                  (unsigned long long)size, (unsigned long long)o->size);
        if (o->size > msize)
            msize = o->size;
    }
    // A second mapping would leave two guest copies, and unmapping either would write
    // stale bytes back over the object.
    if (mapped || addr + msize < addr || mem_map(addr, msize, MS_SHARED, perm & 3)) {
        kobj_unref(&o->o);
        return KRC_BAD_MEMORY;
    }
    pm_lock(&g_klock);
    if (o->gaddr != 0) {
        // Another thread mapped it meanwhile.
        pm_unlock(&g_klock);
        mem_unmap(addr, msize);
        kobj_unref(&o->o);
        return KRC_BAD_MEMORY;
    }
    if (mem_write(addr, o->host, o->size)) {
        pm_unlock(&g_klock);
        mem_unmap(addr, msize);
        kobj_unref(&o->o);
        return KRC_BAD_MEMORY;
    }
    o->gaddr = addr;
    o->gsize = msize;
    pm_unlock(&g_klock);
    kobj_unref(&o->o);
    return 0;
}

uint32_t svc_unmap_shm(uint32_t h, uint64_t addr, uint64_t size)
{
    uint32_t r = range_check(addr, size, KRC_BAD_MEMORY);
    if (r)
        return r;
    KShmem *o = (KShmem *)h_get_ref(h, KO_SHMEM);
    if (!o)
        return KRC_BAD_HANDLE;
    pm_lock(&g_klock);
    // gaddr 0 means not mapped: address 0 must not match it.
    if (o->gaddr == 0 || addr != o->gaddr) {
        pm_unlock(&g_klock);
        kobj_unref(&o->o);
        return KRC_BAD_MEMORY;
    }
    // The mapping is ours (only this call unmaps shared memory), so the read cannot fail
    // short of a kernel fault; the object keeps its last contents if it does.
    mem_read(o->host, addr, o->size);
    o->gaddr = 0;
    uint64_t gsize = o->gsize;
    pm_unlock(&g_klock);
    int u = mem_unmap(addr, gsize);
    kobj_unref(&o->o);
    return u ? (uint32_t)KRC_BAD_MEMORY : 0u;
}

void tmem_destroy(KObj *o)
{
    KTmem *m = (KTmem *)o;
    mem_set_attr(m->addr, m->size, 1, 0);
    mem_set_state(m->addr, m->size, 0xFFFFFFFFu, PERM_RW);
    delete m;
}

uint32_t svc_create_tmem(uint64_t addr, uint64_t size, uint32_t perm, uint32_t *out_h)
{
    *out_h = 0;
    uint32_t r = range_check(addr, size, KRC_BAD_MEMORY);
    if (r)
        return r;
    KTmem *m = new KTmem();
    m->o.type = KO_TMEM;
    m->o.name = "tmem";
    m->o.destroy = tmem_destroy;
    m->addr = addr;
    m->size = size;
    m->perm = perm;
    // The lent memory must exist (services read it) and must not be lent already: the
    // first lender's end would otherwise give it back under the second.
    if (mem_borrow(addr, size, perm & 3)) {
        delete m;
        return KRC_BAD_MEMORY;
    }
    *out_h = h_new(&m->o);
    return 0;
}
