// Information calls: GetInfo, the memory budget that the memory calls enforce, and the
// memory line of the crash report.
//
// The budget follows `memory_gb` as the console's memory modes do; used memory is the
// heap, physical mappings, the main stack, the executables and the system resource.
#include <stdio.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

uint64_t mem_total(void)
{
    if (g_opt_mem_gb >= 8)
        return 0x1B3400000ull;
    if (g_opt_mem_gb >= 6)
        return 0x133400000ull;
    return 0xCD500000ull;
}

uint64_t used_memory(void)
{
    return g_heap_size.load() + g_phys_mapped.load() + g_main_stack_size + g_code_memory +
           g_sysres_size;
}

void mem_report(char *out, int n)
{
    snprintf(out, (size_t)n,
             "heap %llu MB, mapped physical memory %llu MB, used %llu MB of %llu MB",
             (unsigned long long)(g_heap_size.load() >> 20),
             (unsigned long long)(g_phys_mapped.load() >> 20),
             (unsigned long long)(used_memory() >> 20), (unsigned long long)(mem_total() >> 20));
}

// Entropy words: made once, under g_klock.
static uint64_t g_entropy[4];
static int g_entropy_made;

static uint64_t splitmix_mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static uint64_t entropy(uint64_t i)
{
    pm_lock(&g_klock);
    if (!g_entropy_made) {
        uint64_t seed = plat_ns();
        for (uint64_t k = 0; k < 4; k++)
            g_entropy[k] = splitmix_mix(seed + (k + 1) * 0x9E3779B97F4A7C15ull);
        g_entropy[0] |= 1;
        g_entropy_made = 1;
    }
    uint64_t v = g_entropy[i];
    pm_unlock(&g_klock);
    return v;
}

// The page of id 20, allocated on first request. The allocation maps guest memory, whose
// renderer hooks may signal kernel events: it must not run under g_klock, so the page
// has a lock of its own (taken before g_memlock, never with g_klock held).
static PMutex g_info_page_lk;
static std::atomic<uint64_t> g_info_page;

static uint64_t info_page(void)
{
    uint64_t p = g_info_page.load();
    if (p)
        return p;
    pm_lock(&g_info_page_lk);
    p = g_info_page.load();
    if (!p) {
        p = kmem_alloc(4096, MS_TLS, PERM_RW);
        g_info_page.store(p);
    }
    pm_unlock(&g_info_page_lk);
    return p;
}

static bool tick_sub_id(uint64_t id1)
{
    return id1 <= 3 || id1 == ~0ull;
}

uint32_t svc_get_info(uint32_t id0, uint32_t, uint64_t id1, uint64_t *out)
{
    *out = 0;
    uint64_t v = 0;
    switch (id0) {
    case 0: v = g_core_mask; break;
    case 1: v = g_prio_mask; break;
    case 2: v = g_layout.alias; break;
    case 3: v = g_layout.alias_size; break;
    case 4: v = g_layout.heap; break;
    case 5: v = g_layout.heap_size; break;
    case 6: v = mem_total(); break;
    case 7: v = used_memory(); break;
    case 8:
    case 9:
    case 10:
    case 19:
    case 27:
    case 28: v = 0; break;
    case 11:
        if (id1 > 3)
            return KRC_BAD_COMBINATION;
        v = entropy(id1);
        break;
    case 12: v = g_layout.base; break;
    case 13: v = g_layout.end - g_layout.base; break;
    case 14: v = g_layout.stack; break;
    case 15: v = g_layout.stack_size; break;
    case 16: v = g_sysres_size; break;
    case 17: v = g_sysres_size ? 0x80000 : 0; break;
    case 18: v = g_title_id; break;
    case 20: v = info_page(); break;
    case 21: {
        uint64_t t = mem_total();
        v = t > g_sysres_size ? t - g_sysres_size : 0;
        break;
    }
    case 22: v = used_memory() - g_sysres_size; break;
    case 23:
    case 26: v = 1; break;
    case 24: {
        int live = kthread_live_count();
        v = live >= 96 ? 0 : (uint64_t)(96 - live);
        break;
    }
    case 25:
    case 0xF0000002u:
        if (!tick_sub_id(id1))
            return KRC_BAD_COMBINATION;
        v = guest_ticks();
        break;
    default:
        logf_(0, "GetInfo %u/%llu not implemented\n", id0, (unsigned long long)id1);
        return KRC_BAD_ENUM;
    }
    *out = v;
    if (id0 < 64) {
        static std::atomic<uint64_t> seen;
        uint64_t bit = 1ull << id0;
        if (!(seen.fetch_or(bit) & bit))
            logf_(1, "GetInfo %u/%llu -> %llx\n", id0, (unsigned long long)id1,
                  (unsigned long long)v);
    }
    return 0;
}
