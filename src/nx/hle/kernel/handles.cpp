// The process-wide handle table: 4,095 usable slots (slot 0 is never used), each with a
// 15-bit generation that changes on every reuse, so a stale handle value stops resolving
// once its slot has been closed. Everything here is under g_klock; the reference that a
// closed slot held is dropped after the lock is released, so destroy never runs under it.
#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"

namespace {
struct Slot {
    KObj *obj;
    uint16_t gen;
};
} // namespace

static Slot g_slots[H_SLOTS];
static uint32_t g_cursor = 1; // where the next search for a free slot starts

uint32_t h_new(KObj *o)
{
    pm_lock(&g_klock);
    uint32_t i = g_cursor;
    for (int n = 0; g_slots[i].obj; n++) {
        if (n == H_SLOTS - 1) {
            pm_unlock(&g_klock);
            fatal("no free handles");
        }
        i = i == H_SLOTS - 1 ? 1 : i + 1;
    }
    g_slots[i].obj = o;
    kobj_ref(o);
    g_cursor = i == H_SLOTS - 1 ? 1 : i + 1;
    uint16_t gen = (uint16_t)((g_slots[i].gen + 1) & 0x7FFF);
    if (gen == 0)
        gen = 1;
    g_slots[i].gen = gen;
    pm_unlock(&g_klock);
    return i | (uint32_t)gen << 15;
}

// Slot index of a live handle, or 0.
static uint32_t slot_of_nl(uint32_t h)
{
    uint32_t i = h & 0x7FFF;
    if (i == 0 || i >= H_SLOTS || !g_slots[i].obj || g_slots[i].gen != h >> 15)
        return 0;
    return i;
}

KObj *h_get_nl(uint32_t h)
{
    if (h == H_CUR_PROCESS)
        return &g_process;
    if (h == H_CUR_THREAD) {
        KThread *t = kthread_cur();
        return t ? &t->o : nullptr;
    }
    uint32_t i = slot_of_nl(h);
    return i ? g_slots[i].obj : nullptr;
}

KObj *h_get(uint32_t h)
{
    pm_lock(&g_klock);
    KObj *o = h_get_nl(h);
    pm_unlock(&g_klock);
    return o;
}

KObj *h_get_type(uint32_t h, int type)
{
    // The type is read under the lock: once it is released a concurrent close may free
    // the object. Only objects that are never freed (threads) may be used this way.
    pm_lock(&g_klock);
    KObj *o = h_get_nl(h);
    if (o && o->type != type)
        o = nullptr;
    pm_unlock(&g_klock);
    return o;
}

KObj *h_get_ref(uint32_t h, int type)
{
    pm_lock(&g_klock);
    KObj *o = h_get_nl(h);
    if (o && type != 0 && o->type != type)
        o = nullptr;
    kobj_ref(o);
    pm_unlock(&g_klock);
    return o;
}

uint32_t h_close(uint32_t h)
{
    if (h == H_CUR_THREAD || h == H_CUR_PROCESS)
        return KRC_BAD_HANDLE;
    pm_lock(&g_klock);
    uint32_t i = slot_of_nl(h);
    KObj *o = i ? g_slots[i].obj : nullptr;
    if (i)
        g_slots[i].obj = nullptr;
    pm_unlock(&g_klock);
    if (!o)
        return KRC_BAD_HANDLE;
    kobj_unref(o);
    return 0;
}
