// The process-wide handle table: 4,095 usable slots (slot 0 is never used), each with a
// 15-bit generation that changes on every reuse, so a stale handle value stops resolving
// once its slot has been closed. Slots change only under g_klock; the reference that a
// closed slot held is dropped after the lock is released, so destroy never runs under it.
//
// h_get_ref, the look-up of every request and event call, takes no lock: each slot's
// object and generation are one atomic word, and a reader announces the slot it reads in
// a hazard entry of its own before reading it. A close clears the word, makes every thread
// run a full fence (kernel_fence_others) and waits until no hazard names the slot before it
// drops the slot's reference, so a reader that saw the old word has taken its own
// reference first. Threads without a hazard entry, and hosts without the fence, take the
// lock instead.
#include <atomic>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"

namespace {
struct Slot {
    std::atomic<uint64_t> word; // object << 16 | generation; 0 while free
    KObj *held;                 // the same object, unpacked, under g_klock: leak checkers
                                // see the slot's reference through it
    uint16_t gen;               // the last generation given out; under g_klock
};

uint64_t pack(KObj *o, uint16_t gen)
{
    return (uint64_t)(uintptr_t)o << 16 | gen;
}

KObj *obj_of(uint64_t w)
{
    return (KObj *)(uintptr_t)(w >> 16);
}

// Hazard entries: the slot a thread is reading, or null. One per thread that looks
// handles up, given out on its first look-up and back when it ends.
constexpr int HAZARDS = 1024;
std::atomic<const void *> g_hazard[HAZARDS];
std::atomic<uint8_t> g_hazard_used[HAZARDS];

struct HazardOwner {
    int i = -2; // -2 not yet asked, -1 none to be had
    ~HazardOwner()
    {
        if (i >= 0) {
            g_hazard[i].store(nullptr, std::memory_order_relaxed);
            g_hazard_used[i].store(0, std::memory_order_release);
        }
    }
};
thread_local HazardOwner t_hazard;

int my_hazard(void)
{
    if (t_hazard.i != -2)
        return t_hazard.i;
    t_hazard.i = -1;
    for (int i = 0; i < HAZARDS; i++) {
        uint8_t free_ = 0;
        if (g_hazard_used[i].load(std::memory_order_relaxed) == 0 &&
            g_hazard_used[i].compare_exchange_strong(free_, 1, std::memory_order_acquire)) {
            t_hazard.i = i;
            break;
        }
    }
    return t_hazard.i;
}
} // namespace

static Slot g_slots[H_SLOTS];
static uint32_t g_cursor = 1; // where the next search for a free slot starts

uint32_t h_new(KObj *o)
{
    pm_lock(&g_klock);
    uint32_t i = g_cursor;
    for (int n = 0; g_slots[i].word.load(std::memory_order_relaxed); n++) {
        if (n == H_SLOTS - 1) {
            pm_unlock(&g_klock);
            fatal("no free handles");
        }
        i = i == H_SLOTS - 1 ? 1 : i + 1;
    }
    kobj_ref(o);
    g_cursor = i == H_SLOTS - 1 ? 1 : i + 1;
    uint16_t gen = (uint16_t)((g_slots[i].gen + 1) & 0x7FFF);
    if (gen == 0)
        gen = 1;
    g_slots[i].gen = gen;
    // Release: a lock-free reader that sees the word sees the object's contents.
    g_slots[i].held = o;
    g_slots[i].word.store(pack(o, gen), std::memory_order_release);
    pm_unlock(&g_klock);
    return i | (uint32_t)gen << 15;
}

// The object of a live handle's slot word w, or null.
static KObj *resolve(uint32_t h, uint64_t w)
{
    return w && (uint16_t)w == h >> 15 ? obj_of(w) : nullptr;
}

// Slot index of a handle value that can name a slot, or 0.
static uint32_t index_of(uint32_t h)
{
    uint32_t i = h & 0x7FFF;
    return i < H_SLOTS ? i : 0;
}

KObj *h_get_nl(uint32_t h)
{
    if (h == H_CUR_PROCESS)
        return &g_process;
    if (h == H_CUR_THREAD) {
        KThread *t = kthread_cur();
        return t ? &t->o : nullptr;
    }
    uint32_t i = index_of(h);
    return i ? resolve(h, g_slots[i].word.load(std::memory_order_relaxed)) : nullptr;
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
    uint32_t i = index_of(h);
    int hz = i && h != H_CUR_THREAD && h != H_CUR_PROCESS && kernel_asym_fence() ? my_hazard() : -1;
    if (hz < 0) {
        pm_lock(&g_klock);
        KObj *o = h_get_nl(h);
        if (o && type != 0 && o->type != type)
            o = nullptr;
        kobj_ref(o);
        pm_unlock(&g_klock);
        return o;
    }
    // Announce the slot, then read it: the closer's fence orders the two for us.
    g_hazard[hz].store(&g_slots[i], std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    KObj *o = resolve(h, g_slots[i].word.load(std::memory_order_acquire));
    if (o && type != 0 && o->type != type)
        o = nullptr;
    kobj_ref(o);
    g_hazard[hz].store(nullptr, std::memory_order_release);
    return o;
}

uint32_t h_close(uint32_t h)
{
    if (h == H_CUR_THREAD || h == H_CUR_PROCESS)
        return KRC_BAD_HANDLE;
    uint32_t i = index_of(h);
    pm_lock(&g_klock);
    KObj *o = i ? resolve(h, g_slots[i].word.load(std::memory_order_relaxed)) : nullptr;
    if (o) {
        g_slots[i].word.store(0, std::memory_order_relaxed);
        g_slots[i].held = nullptr;
    }
    pm_unlock(&g_klock);
    if (!o)
        return KRC_BAD_HANDLE;
    if (kernel_asym_fence()) {
        // A reader that read the old word has announced the slot by now, and holds it
        // announced until it has its own reference.
        kernel_fence_others();
        // A reader holds its entry for a few instructions, unless the host has just
        // descheduled it: then give it the processor.
        for (int k = 0; k < HAZARDS; k++)
            for (int spins = 1; g_hazard[k].load(std::memory_order_acquire) == &g_slots[i];
                 spins++) {
                __builtin_ia32_pause();
                if (spins % 1024 == 0)
                    plat_yield();
            }
    }
    kobj_unref(o);
    return 0;
}
