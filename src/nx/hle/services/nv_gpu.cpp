// The GPU channel device ("/dev/nvhost-gpu"): GPFIFO submission with its fence
// arithmetic, and the channel's other control codes.
//
// A channel's id is its syncpoint, allocated on first need. A submission raises the
// channel's promised maximum and hands the entries to the GPU worker under submit_lk, so
// the worker sees submissions in the order their fences were promised.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/memory/memory.h"

static uint32_t submit(NvFile *f, uint8_t *a, const uint64_t *entries, uint32_t n)
{
    uint32_t flags = nv_rd32(a, 12), fence_id = nv_rd32(a, 16), fence_val = nv_rd32(a, 20);
    uint32_t ch = gpu_channel_syncpt(f);
    pm_lock(&nv.submit_lk);
    pm_lock(&nv.sync_lk);
    uint32_t base = nv.syncpt_max[ch].load(std::memory_order_relaxed);
    uint32_t cur = nv.syncpt[ch].load(std::memory_order_acquire);
    if ((int32_t)(cur - base) > 0)
        base = cur;
    uint32_t promised = base + (flags & 2) + (flags & 0x100 ? fence_val : 0);
    nv.syncpt_max[ch].store(promised, std::memory_order_release);
    pm_unlock(&nv.sync_lk);
    gpu_submit(entries, n, ch, flags & 2, flags & 1 ? fence_id : 0xFFFFFFFF, fence_val, promised);
    pm_unlock(&nv.submit_lk);
    nv_wr32(a, 16, ch);
    nv_wr32(a, 20, promised);
    return NV_OK;
}

// Codes 8 and 27: the entries follow the argument (8) or fill the extra input (27).
static uint32_t submit_gpfifo(NvFile *f, uint32_t code, uint8_t *a, uint32_t len, NvBuf extra,
                              int extra_out)
{
    static std::atomic<int> short_logs, room_logs, mem_logs;
    uint32_t count = nv_rd32(a, 8), room;
    if ((code & 0xFF) == 8) {
        // A length short of the header would make the room negative.
        if (len < 24) {
            if (nv_quota(short_logs, 4))
                logf_(0,
                      "gpu: a GPFIFO submission of %u bytes is shorter than its 24-byte header, "
                      "refused\n",
                      len);
            return NV_BAD_ARG;
        }
        room = (len - 24) / 8;
    } else {
        room = extra_out ? 0 : (uint32_t)std::min<uint64_t>(extra.size / 8, UINT32_MAX);
    }
    if (count > room) {
        if (nv_quota(room_logs, 4))
            logf_(0,
                  "gpu: a submission of %u GPFIFO entries has room for %u in its buffer, the rest "
                  "dropped\n",
                  count, room);
        count = room;
    }
    uint64_t *entries = count ? (uint64_t *)malloc((size_t)count * 8) : nullptr;
    if (count && !entries) {
        if (nv_quota(mem_logs, 4))
            logf_(0, "gpu: no memory for a submission of %u GPFIFO entries, refused\n", count);
        return NV_NO_ROOM;
    }
    uint32_t r = NV_BAD_ARG;
    if ((code & 0xFF) == 8) {
        memcpy(entries, a + 24, (size_t)count * 8);
        r = submit(f, a, entries, count);
    } else if (mem_read(entries, extra.addr, (uint64_t)count * 8) == 0) {
        r = submit(f, a, entries, count);
    }
    free(entries);
    return r;
}

uint32_t ioctl_gpu(NvFile *f, uint32_t code, uint8_t *a, uint32_t len, NvBuf extra, int extra_out)
{
    static std::atomic<int> other_logs;
    switch (code & 0xFF) {
    case 8:
    case 27: return submit_gpfifo(f, code, a, len, extra, extra_out);
    case 1:
    case 3:
    case 10:
    case 11:
    case 12:
    case 13:
    case 23:
    case 29: return NV_OK;
    case 9: nv_wr64(a, 8, nv_rd32(a, 0)); return NV_OK;
    case 20:
        pm_lock(&nv.lock);
        f->user_data = nv_rd64(a, 0);
        pm_unlock(&nv.lock);
        return NV_OK;
    case 21:
        pm_lock(&nv.lock);
        nv_wr64(a, 0, f->user_data);
        pm_unlock(&nv.lock);
        return NV_OK;
    case 22: memset(a, 0, std::min<uint32_t>(len, NV_SCRATCH)); return NV_OK;
    case 26: {
        uint32_t ch = gpu_channel_syncpt(f);
        nv_wr32(a, 12, ch);
        nv_wr32(a, 16, syncpt_read(ch));
        return NV_OK;
    }
    default:
        if (nv_quota(other_logs, 16))
            logf_(0, "gpu channel ioctl %x not handled\n", code);
        return NV_OK;
    }
}
