// The control codes of "/dev/nvhost-ctrl" (syncpoint reads, increments, waits and the 64
// event slots) and of "/dev/nvhost-ctrl-gpu" (what the game is told about the GPU).
//
// Arguments are u32 words from the start of the scratch. Syncpoint ids above 255 are
// refused before anything is indexed.
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/memory/memory.h"
#include "nx/runtime/guest_clock.h"

// ---- nvhost-ctrl ----

static int64_t timeout_ns(uint32_t ms)
{
    // A value with the top bit set becomes -1, which syncpt_wait takes as no deadline, and 0 stays
    // 0, a single test without sleeping. Widening before the multiplication keeps large values
    // from overflowing: 16 ms gives 16000000.
    return (int32_t)ms < 0 ? -1 : (int64_t)ms * 1000000;
}

// The mask wraps a slot number into the table, so 65 means slot 1. Because nv_events_check signals
// under the same lock, no signal from the old arming can follow once this returns, and the clear
// removes one already raised.
static void event_disarm(uint32_t slot)
{
    pm_lock(&nv.nvev_lk);
    NvEvent *e = &nv.nvev[slot & (NV_EVENTS - 1)];
    e->armed = 0;
    if (e->ev)
        kevent_clear(e->ev);
    pm_unlock(&nv.nvev_lk);
}

// Code 30: arms the slot's event for (id, threshold) unless it is reached already.
static uint32_t event_wait_async(uint8_t *a)
{
    uint32_t id = nv_rd32(a, 0), thresh = nv_rd32(a, 4), slot = nv_rd32(a, 12) & (NV_EVENTS - 1);
    uint32_t v = syncpt_read(id);
    // Nothing is armed for a threshold already reached; the slot word is overwritten with the
    // current value instead.
    if (nv_reached(v, thresh)) {
        nv_wr32(a, 12, v);
        return NV_OK;
    }
    pm_lock(&nv.nvev_lk);
    NvEvent *e = &nv.nvev[slot];
    int armed = 0;
    if (e->ev) {
        // Clearing comes before arming, so a signal left by an earlier use of the slot cannot pass
        // for this one.
        kevent_clear(e->ev);
        e->id = id;
        e->thresh = thresh;
        e->armed = armed = 1;
    }
    // nv_events_check takes nvev_lk itself, so the lock is dropped before the recheck.
    pm_unlock(&nv.nvev_lk);
    // The value may have passed the threshold between the test and the arming.
    if (armed)
        nv_events_check();
    // The reply packs a marker in bit 28, the syncpoint from bit 16 and the slot in the low bits:
    // id 20 with slot 3 gives 0x10140003.
    nv_wr32(a, 12, 0x10000000 | ((id << 16) & 0xFFFFFFF) | slot);
    return NV_TIMEOUT;
}

uint32_t ioctl_ctrl(uint32_t code, uint8_t *a, uint32_t len)
{
    static std::atomic<int> id_logs, cancel_logs, other_logs;
    // Word 0 is a syncpoint id only for the codes in the first switch. Codes 28, 31 and 32 use it
    // as a slot and 33 as the low half of a mask, so the range test must not cover them.
    uint32_t nr = code & 0xFF, id = nv_rd32(a, 0);
    switch (nr) {
    case 20:
    case 21:
    case 22:
    case 25:
    case 26:
    case 29:
    case 30:
        if (id >= NV_SYNCPTS) {
            if (nv_quota(id_logs, 4))
                logf_(0, "ctrl ioctl %x: syncpoint %u, past the %u there are\n", code, id,
                      NV_SYNCPTS);
            return NV_BAD_ARG;
        }
        break;
    default: break;
    }
    switch (nr) {
    case 20: nv_wr32(a, 4, syncpt_read(id)); return NV_OK;
    case 21: syncpt_add(id, 1); return NV_OK;
    case 22:
    case 25: {
        int ok = syncpt_wait(id, nv_rd32(a, 4), timeout_ns(nv_rd32(a, 8)));
        // The value is returned only when the declared length covers bytes 12 to 15.
        if (len >= 16)
            nv_wr32(a, 12, syncpt_read(id));
        return ok ? NV_OK : NV_TIMEOUT;
    }
    // This is the promised maximum, not the present count, and it is indexed directly, so it
    // relies on the range test above.
    case 26: nv_wr32(a, 4, nv.syncpt_max[id].load(std::memory_order_acquire)); return NV_OK;
    // Clears bytes 130 to 386 of the scratch and leaves what precedes them as the game sent it.
    case 27: memset(a + 130, 0, 257); return NV_OK;
    case 28:
        event_disarm(id);
        if (nv_quota(cancel_logs, 2))
            logf_(1, "nvdrv: event %u wait canceled by the game\n", id & (NV_EVENTS - 1));
        return NV_OK;
    case 29: {
        uint32_t thresh = nv_rd32(a, 4), ms = nv_rd32(a, 8);
        // Testing first lets a zero timeout answer at once. The value is written back after the
        // wait whether or not the threshold was reached.
        int ok = nv_reached(syncpt_read(id), thresh);
        if (!ok && ms)
            ok = syncpt_wait(id, thresh, timeout_ns(ms));
        nv_wr32(a, 12, syncpt_read(id));
        return ok ? NV_OK : NV_TIMEOUT;
    }
    case 30: return event_wait_async(a);
    case 31: {
        pm_lock(&nv.nvev_lk);
        NvEvent *e = &nv.nvev[id & (NV_EVENTS - 1)];
        // The event is made on the first registration; registering the slot again keeps the same
        // one.
        if (!e->ev)
            e->ev = owned_event("nvhost event");
        pm_unlock(&nv.nvev_lk);
        return NV_OK;
    }
    case 32: event_disarm(id); return NV_OK;
    case 33: {
        // One bit stands for one slot, so a mask of 5 disarms slots 0 and 2. The lock is taken per
        // slot, not across the whole mask.
        uint64_t mask = nv_rd64(a, 0);
        for (uint32_t i = 0; i < NV_EVENTS; i++)
            if (mask >> i & 1)
                event_disarm(i);
        return NV_OK;
    }
    default:
        if (nv_quota(other_logs, 16))
            logf_(0, "ctrl ioctl %x not handled\n", code);
        // An unknown code succeeds with the scratch unchanged.
        return NV_OK;
    }
}

// ---- nvhost-ctrl-gpu ----

// The GPU's characteristics record as the game reads it.
static void characteristics(uint8_t out[160])
{
    static const uint32_t k_words[36] = {
        0x120,  0xB,     0xA1,   1,      0x40000, 0,    0,  0, 2,    0x20, 0x20000, 0x20000,
        0x1B,   0x30000, 1,      0x503,  0x503,   0x80, 40, 0, 0x55, 0,    0x902D,  0xB197,
        0xB1C0, 0xB06F,  0xA140, 0xB0B5, 1,       0,    2,  1, 0,    1,    0x21D70, 0,
    };
    memset(out, 0, 160);
    // The 36 words fill bytes 0 to 143 and the name starts right behind them; the earlier memset
    // supplies its terminator and the zero tail. Adding a word to the table would collide with the
    // name.
    memcpy(out, k_words, sizeof k_words);
    memcpy(out + 144, "gm20b", 5);
}

// Writes up to n bytes of src into the extra output buffer (none: nothing).
static void extra_put(NvBuf extra, const void *src, uint64_t n)
{
    // Capping at the buffer's size truncates a long answer rather than writing past what the game
    // offered.
    n = std::min(n, extra.size);
    if (n)
        mem_write(extra.addr, src, n);
}

uint32_t ioctl_ctrlgpu(uint32_t code, uint8_t *a, uint32_t len, NvBuf extra)
{
    (void)len;
    static std::atomic<int> other_logs;
    switch (code & 0xFF) {
    case 1: nv_wr32(a, 0, 0x28000); break;
    case 2: {
        static const uint32_t k_zcull[10] = {32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16};
        memcpy(a, k_zcull, sizeof k_zcull);
        break;
    }
    case 3:
    case 4: break;
    case 5: {
        uint8_t rec[160];
        characteristics(rec);
        // The record goes out twice, inline from byte 16 and into the extra buffer if there is
        // one, with its size in the first eight bytes.
        nv_wr64(a, 0, 160);
        memcpy(a + 16, rec, 160);
        extra_put(extra, rec, 160);
        break;
    }
    case 6: {
        uint32_t mask = 3;
        nv_wr32(a, 16, mask);
        // Without this test a smaller buffer would receive part of the mask.
        if (extra.size >= 4)
            extra_put(extra, &mask, 4);
        break;
    }
    case 19: {
        uint32_t v = 0x1000000;
        nv_wr32(a, 0, 2);
        extra_put(extra, &v, 4);
        break;
    }
    case 20:
    case 21:
        // Code 20 has two forms, told apart by the top two bits of the full code: 0xC0000014 takes
        // this branch, while 0x80000014 shares the answer of code 21.
        if ((code & 0xFF) == 20 && code >= 0xC0000000) {
            uint32_t v = 0x1000000;
            nv_wr32(a, 0, v);
            extra_put(extra, &v, 4);
        } else {
            nv_wr32(a, 0, 7);
            nv_wr32(a, 4, 1);
        }
        break;
    case 28: nv_wr64(a, 0, guest_ns()); break;
    default:
        if (nv_quota(other_logs, 16))
            logf_(0, "ctrl-gpu ioctl %x not handled\n", code);
        break;
    }
    return NV_OK;
}
