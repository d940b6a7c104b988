// Syncpoints: the 256 progress counters, their promised maxima, waits and the control
// device's armed events, the allocation of ids to GPU and video channels, and the
// hand-off of a presentation to the GPU worker behind the fences it depends on.
//
// Ids 0..19 are never allocated; channels and video engines get ids 20..127; ids
// 128..255 can be read and incremented but not allocated. Values change only by atomic
// add and are read without a lock; sync_lk guards the maxima's updates, the flags and
// every wait, and each add broadcasts sync_cv.
#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/nv_dev.h"

uint32_t syncpt_read(uint32_t id)
{
    // An id out of range reads as 0, so a caller may pass an unchecked id, as the log line in
    // nv_gpu_call_after does.
    return id < NV_SYNCPTS ? nv.syncpt[id].load(std::memory_order_acquire) : 0;
}

// Runs after every add and after an arming, so whichever comes second finds the threshold reached.
// Disarming before the signal makes one arming fire once.
void nv_events_check(void)
{
    pm_lock(&nv.nvev_lk);
    for (NvEvent &e : nv.nvev) {
        if (e.armed && nv_reached(syncpt_read(e.id), e.thresh)) {
            e.armed = 0;
            kevent_signal(e.ev);
        }
    }
    pm_unlock(&nv.nvev_lk);
}

void syncpt_add(uint32_t id, uint32_t n)
{
    if (id >= NV_SYNCPTS || n == 0)
        return;
    pm_lock(&nv.sync_lk);
    // fetch_add returns the old value, hence the second n.
    uint32_t v = nv.syncpt[id].fetch_add(n, std::memory_order_acq_rel) + n;
    // The maximum never stays behind the count. The signed difference survives wraparound: a count
    // of 2 against a maximum of 0xFFFFFFFF is 3 ahead.
    if ((int32_t)(v - nv.syncpt_max[id].load(std::memory_order_relaxed)) > 0)
        nv.syncpt_max[id].store(v, std::memory_order_release);
    // Broadcasting under sync_lk means a waiter cannot miss the add between its test and its
    // sleep.
    pc_broadcast(&nv.sync_cv);
    pm_unlock(&nv.sync_lk);
    nv_events_check();
    gpu_kick();
}

void syncpt_incr(uint32_t id)
{
    syncpt_add(id, 1);
}

int syncpt_wait(uint32_t id, uint32_t threshold, int64_t timeout_ns)
{
    // A bad id gives the same answer as a timeout.
    if (id >= NV_SYNCPTS)
        return 0;
    // The deadline is absolute, so wakes for other syncpoints, which share sync_cv, do not
    // lengthen the wait.
    uint64_t end = timeout_ns > 0 ? plat_ns() + (uint64_t)timeout_ns : 0;
    pm_lock(&nv.sync_lk);
    int ok;
    for (;;) {
        // The value is tested before the time, so a threshold reached just as the deadline passes
        // still counts as success.
        ok = nv_reached(syncpt_read(id), threshold);
        if (ok || timeout_ns == 0)
            break;
        int64_t left = -1;
        if (timeout_ns > 0) {
            uint64_t now = plat_ns();
            if (now >= end)
                break;
            left = (int64_t)(end - now);
        }
        pc_wait(&nv.sync_cv, &nv.sync_lk, left);
    }
    pm_unlock(&nv.sync_lk);
    return ok;
}

// Needs sync_lk held. Takes the lowest free id and restarts its maximum at the current count,
// which drops promises a former owner never fulfilled; the count itself is not reset.
static uint32_t alloc_nl(void)
{
    for (uint32_t id = NV_SYNCPT_FIRST; id < NV_SYNCPT_ALLOC; id++) {
        if (!nv.syncpt_used[id]) {
            nv.syncpt_used[id] = 1;
            nv.syncpt_max[id].store(nv.syncpt[id].load(std::memory_order_acquire),
                                    std::memory_order_release);
            return id;
        }
    }
    fatal("nvdrv: all %u syncpoints are in use (NVIDIA's stream library has room for %u ids)\n",
          NV_SYNCPT_ALLOC - NV_SYNCPT_FIRST, NV_SYNCPT_ALLOC);
}

uint32_t syncpt_alloc(void)
{
    pm_lock(&nv.sync_lk);
    uint32_t id = alloc_nl();
    pm_unlock(&nv.sync_lk);
    return id;
}

void syncpt_free(uint32_t id)
{
    // Ids from 128 up are never handed out, so there is nothing to release.
    if (id >= NV_SYNCPT_ALLOC)
        return;
    pm_lock(&nv.sync_lk);
    nv.syncpt_used[id] = 0;
    nv.syncpt_gpu[id] = 0;
    pm_unlock(&nv.sync_lk);
}

// Zero can mean "none yet" because allocated ids start at 20. The two locks are not nested, so two
// threads may both allocate; the first to store its id wins and the other gives its own back.
uint32_t gpu_channel_syncpt(NvFile *f)
{
    pm_lock(&nv.lock);
    uint32_t have = f->syncpt;
    pm_unlock(&nv.lock);
    if (have)
        return have;
    pm_lock(&nv.sync_lk);
    uint32_t id = alloc_nl();
    nv.syncpt_gpu[id] = 1;
    pm_unlock(&nv.sync_lk);
    pm_lock(&nv.lock);
    if (!f->syncpt)
        f->syncpt = id;
    have = f->syncpt;
    pm_unlock(&nv.lock);
    if (have != id)
        syncpt_free(id);
    return have;
}

// The id is freed last, so it cannot go to a new channel before the release and close calls are
// done with the old one.
void gpu_channel_retire(uint32_t channel)
{
    gpu_release_retire(channel);
    gpu_channel_close(channel);
    syncpt_free(channel);
}

void nv_gpu_call_after(uint32_t n, const uint32_t *ids, const uint32_t *values, void (*fn)(void *),
                       void *arg)
{
    static std::atomic<int> logs;
    uint32_t keep[4], nkeep = 0;
    // One second is shared by all the fences: if the first takes 700 ms, the next has 300 left,
    // and once it is spent each remaining one gets a single test.
    uint64_t end = plat_ns() + 1000000000ull;
    for (uint32_t i = 0; i < std::min<uint32_t>(n, 4); i++) {
        uint32_t id = ids[i], v = values[i];
        if (id == 0xFFFFFFFF)
            continue;
        if (id < NV_SYNCPT_ALLOC) {
            pm_lock(&nv.sync_lk);
            // A fence on a GPU channel needs no wait here if its value is already promised: with a
            // maximum of 10, 9 is left to the worker but 12 is waited for on this thread.
            int behind = nv.syncpt_gpu[id] &&
                         (int32_t)(v - nv.syncpt_max[id].load(std::memory_order_acquire)) <= 0;
            pm_unlock(&nv.sync_lk);
            if (behind) {
                keep[nkeep++] = id;
                continue;
            }
        }
        int reached = 0;
        if (id < NV_SYNCPTS) {
            uint64_t now = plat_ns();
            reached = syncpt_wait(id, v, now < end ? (int64_t)(end - now) : 0);
        }
        if (!reached && nv_quota(logs, 8))
            logf_(0,
                  "gpu: a present waited 1000 ms on its own thread for syncpoint %u to reach %u "
                  "(it is at %u), and goes on\n",
                  id, v, syncpt_read(id));
    }
    // submit raises the maximum and queues its entries within one hold of submit_lk, so taking it
    // here places the call behind the work that fulfils the kept fences.
    pm_lock(&nv.submit_lk);
    gpu_call(fn, arg, keep, nkeep);
    pm_unlock(&nv.submit_lk);
}
