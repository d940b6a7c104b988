// The video engines' device-address map (see iova.h). Mappings are placed first fit from
// IOVA_BASE; a handle mapped again at the same guest address keeps its device address.
#include "nx/gpu/video/iova.h"

#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/video/host1x.h"
#include "nx/hle/services/nvdrv.h"

// Keeps one sorted table of device ranges, shared by all channels and guarded by g_iomlk. iova_map
// inserts at the first gap that is large enough, iova_addr finds an address by binary search, and
// iova_forget compacts the table in place. The search is correct only while both writers preserve
// the order by device address.
IoMap g_iom[IOM_MAX];
int g_niom;
PMutex g_iomlk;

// Sizes 1 and 0x10000 both take 0x20000, while 0x10001 takes 0x30000. The gap makes an access
// running off one mapping miss the next.
uint64_t iova_span(uint64_t size)
{
    return ((size + 0xFFFF) & ~0xFFFFull) + 0x10000;
}

uint32_t iova_map(uint32_t handle, uint32_t *iova)
{
    static std::atomic<int> empty_logs, full_logs;
    *iova = 0;
    pm_lock(&g_iomlk);
    uint64_t addr, size;
    if (!nvmap_get(handle, &addr, &size) || addr == 0 || size == 0) {
        pm_unlock(&g_iomlk);
        if (vid_quota(empty_logs, 4))
            logf_(0, "video: nvmap handle %u has no memory or no size, not mapped for NVDEC/VIC\n",
                  handle);
        return 4;
    }
    for (int i = 0; i < g_niom; i++) {
        // The address is compared too, so a handle whose memory has moved gets a second entry
        // instead of a stale answer.
        if (g_iom[i].h == handle && g_iom[i].addr == addr) {
            *iova = g_iom[i].iova;
            pm_unlock(&g_iomlk);
            return 0;
        }
    }
    uint64_t base = IOVA_BASE, need = iova_span(size);
    int at = g_niom;
    for (int i = 0; i < g_niom; i++) {
        // base is the end of the previous span. With spans ending at 0x10020000 and the next entry
        // at 0x10060000, a need of 0x30000 fits between them and is inserted before that entry.
        if (base + need <= g_iom[i].iova) {
            at = i;
            break;
        }
        base = std::max(base, g_iom[i].iova + iova_span(g_iom[i].size));
    }
    if (g_niom >= IOM_MAX || base + need > IOVA_END) {
        // Copied under the lock, because another thread may change g_niom once it is released.
        int count = g_niom;
        pm_unlock(&g_iomlk);
        if (vid_quota(full_logs, 8))
            logf_(0,
                  "video: no room to map nvmap handle %u (%u bytes, %d mappings): NVDEC and VIC "
                  "see unmapped memory\n",
                  handle, (uint32_t)size, count);
        return 6;
    }
    memmove(&g_iom[at + 1], &g_iom[at], (size_t)(g_niom - at) * sizeof g_iom[0]);
    g_iom[at] = IoMap{(uint32_t)base, (uint32_t)size, addr, handle};
    g_niom++;
    pm_unlock(&g_iomlk);
    *iova = (uint32_t)base;
    return 0;
}

uint64_t iova_addr(uint64_t iova, uint64_t len)
{
    if (len == 0)
        return 0;
    uint64_t addr = 0;
    pm_lock(&g_iomlk);
    // The last entry starting at or below iova is the only one that can hold it.
    const IoMap *e = std::upper_bound(g_iom, g_iom + g_niom, iova,
                                      [](uint64_t v, const IoMap &m) { return v < m.iova; });
    if (e != g_iom) {
        e--;
        uint64_t off = iova - e->iova;
        // Testing size against len first keeps the subtraction from wrapping. For size 0x1000 and
        // len 0x100, the last accepted offset is 0xF00.
        if (e->size >= len && off <= e->size - len)
            addr = e->addr + off;
    }
    pm_unlock(&g_iomlk);
    return addr;
}

void iova_forget(uint32_t handle)
{
    pm_lock(&g_iomlk);
    int n = 0;
    for (int i = 0; i < g_niom; i++)
        if (g_iom[i].h != handle)
            g_iom[n++] = g_iom[i];
    g_niom = n;
    pm_unlock(&g_iomlk);
}
