// Memory handles ("/dev/nvmap"): the game creates a handle of a size and allocates it at
// a guest address it owns; the address space maps handles into GPU memory, the video
// engines and the display path find their memory by handle.
//
// Handle numbers come from a stack of freed numbers first (last freed, first reused),
// then from nvh_next. Every step holds `lock`, except telling the video engines to forget
// a dying handle, which happens after it is dead and before its number is reused.
#include "common/utilities/log.h"
#include "nx/gpu/video/host1x.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/memory/memory.h"

static int live_nl(uint32_t h)
{
    return h >= 1 && h < NV_HANDLES && nv.nvh[h].alive;
}

static uint32_t nvmap_create(uint8_t *a)
{
    uint32_t h = 0;
    pm_lock(&nv.lock);
    if (nv.nvh_nfree)
        h = nv.nvh_free[--nv.nvh_nfree];
    else if (nv.nvh_next < NV_HANDLES)
        h = nv.nvh_next++;
    if (h) {
        nv.nvh[h] = NvMapH{};
        nv.nvh[h].size = nv_rd32(a, 0);
        nv.nvh[h].id = h;
        nv.nvh[h].refs = 1;
        nv.nvh[h].alive = 1;
    }
    pm_unlock(&nv.lock);
    nv_wr32(a, 4, h);
    if (!h) {
        logf_(0, "nvmap: all 8191 handles are in use\n");
        return NV_NO_ROOM;
    }
    return NV_OK;
}

static uint32_t nvmap_from_id(uint8_t *a)
{
    uint32_t id = nv_rd32(a, 0), h = 0;
    pm_lock(&nv.lock);
    // A handle's id is its number, so the first alive handle with the id is that one.
    if (live_nl(id) && nv.nvh[id].id == id) {
        nv.nvh[id].refs++;
        h = id;
    }
    pm_unlock(&nv.lock);
    nv_wr32(a, 4, h);
    return h ? NV_OK : NV_BAD_HANDLE;
}

static uint32_t nvmap_alloc(uint8_t *a)
{
    uint32_t h = nv_rd32(a, 0);
    uint64_t addr = nv_rd64(a, 24);
    uint32_t r = NV_OK;
    pm_lock(&nv.lock);
    if (!live_nl(h)) {
        r = NV_BAD_HANDLE;
    } else {
        NvMapH *m = &nv.nvh[h];
        if (m->size == 0 || (addr & 0xFFF) || addr > GUEST_SPACE - m->size) {
            r = NV_BAD_ARG;
        } else {
            m->heap = nv_rd32(a, 4);
            m->flags = nv_rd32(a, 8);
            m->align = nv_rd32(a, 12);
            m->kind = a[16];
            m->addr = addr;
            m->allocated = 1;
        }
    }
    pm_unlock(&nv.lock);
    if (r == NV_OK)
        logf_(2, "nvmap alloc h=%u addr=%llx\n", h, (unsigned long long)addr);
    return r;
}

static uint32_t nvmap_free(uint8_t *a)
{
    uint32_t h = nv_rd32(a, 0);
    if (h < 1 || h >= NV_HANDLES)
        return NV_BAD_HANDLE;
    int dead = 0;
    pm_lock(&nv.lock);
    NvMapH *m = &nv.nvh[h];
    // A number that is not alive is not the game's to free: answering success would let a
    // second free of a reused number release someone else's handle.
    int alive = m->alive;
    if (alive) {
        nv_wr64(a, 8, m->addr);
        nv_wr32(a, 16, m->size);
        nv_wr32(a, 20, m->flags);
        if (--m->refs == 0) {
            m->alive = 0;
            dead = 1;
        }
    }
    pm_unlock(&nv.lock);
    if (!alive)
        return NV_BAD_HANDLE;
    if (dead) {
        host1x_forget_handle(h);
        pm_lock(&nv.lock);
        nv.nvh_free[nv.nvh_nfree++] = h;
        pm_unlock(&nv.lock);
    }
    return NV_OK;
}

static uint32_t nvmap_param(uint8_t *a)
{
    uint32_t h = nv_rd32(a, 0), param = nv_rd32(a, 4), v = 0;
    pm_lock(&nv.lock);
    int ok = live_nl(h);
    if (ok) {
        const NvMapH *m = &nv.nvh[h];
        switch (param) {
        case 1: v = m->size; break;
        case 2: v = m->align ? m->align : 4096; break;
        case 3: v = (uint32_t)m->addr; break;
        case 4: v = 0x40000000; break;
        case 5: v = m->kind; break;
        default: v = 0; break;
        }
    }
    pm_unlock(&nv.lock);
    nv_wr32(a, 8, v);
    return ok ? NV_OK : NV_BAD_HANDLE;
}

static uint32_t nvmap_get_id(uint8_t *a)
{
    uint32_t h = nv_rd32(a, 4), id = 0;
    pm_lock(&nv.lock);
    if (live_nl(h))
        id = nv.nvh[h].id;
    pm_unlock(&nv.lock);
    nv_wr32(a, 0, id);
    return id ? NV_OK : NV_BAD_HANDLE;
}

uint32_t ioctl_nvmap(uint32_t code, uint8_t *a, uint32_t len)
{
    (void)len;
    static std::atomic<int> other_logs;
    switch (code & 0xFF) {
    case 1: return nvmap_create(a);
    case 3: return nvmap_from_id(a);
    case 4: return nvmap_alloc(a);
    case 5: return nvmap_free(a);
    case 9: return nvmap_param(a);
    case 14: return nvmap_get_id(a);
    default:
        if (nv_quota(other_logs, 16))
            logf_(0, "nvmap ioctl %x not handled\n", code);
        return NV_OK;
    }
}

int nvmap_get(uint32_t handle, uint64_t *addr, uint64_t *size)
{
    int ok = 0;
    *addr = *size = 0;
    pm_lock(&nv.lock);
    if (live_nl(handle) && nv.nvh[handle].allocated) {
        *addr = nv.nvh[handle].addr;
        *size = nv.nvh[handle].size;
        ok = 1;
    }
    pm_unlock(&nv.lock);
    return ok;
}

int nvmap_get_by_id(uint32_t id, uint64_t *addr, uint64_t *size)
{
    int ok = 0;
    *addr = *size = 0;
    pm_lock(&nv.lock);
    if (live_nl(id) && nv.nvh[id].id == id && nv.nvh[id].allocated) {
        *addr = nv.nvh[id].addr;
        *size = nv.nvh[id].size;
        ok = 1;
    }
    pm_unlock(&nv.lock);
    return ok;
}

uint64_t nvmap_addr_by_id(uint32_t id)
{
    uint64_t addr = 0;
    pm_lock(&nv.lock);
    if (live_nl(id) && nv.nvh[id].id == id && nv.nvh[id].allocated)
        addr = nv.nvh[id].addr;
    pm_unlock(&nv.lock);
    return addr;
}
