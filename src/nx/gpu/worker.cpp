// The GPU worker, its job queue and channels (see worker.h).
#include "nx/gpu/worker.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/maxwell/engines.h"
#include "nx/gpu/maxwell/macro.h"
#include "nx/gpu/maxwell/maxwell3d.h"
#include "nx/gpu/pushbuf.h"
#include "nx/hle/services/nvdrv.h"

GpuState g_gpu;
// Guards the channel table and is held while a submission runs. The worker lets go of g_qlock
// before it takes this one.
PMutex g_gpulock;
PMutex g_qlock;
PCond g_qcv;
std::atomic<uint64_t> g_job_id;
// What the worker is doing: 0 between jobs, 1 running commands, 2 running a callback. These four
// are atomics so that gpu_log_progress can read them without a lock, even while the worker is
// stuck.
std::atomic<int> g_work_kind;
std::atomic<uint64_t> g_work_start, g_work_id;
std::atomic<uint32_t> g_work_channel;

// Under g_qlock: the queue and its counters.
static GpuJob *g_qfirst, *g_qlast;
static uint32_t g_qn;    // jobs in the queue
static uint32_t g_qheld; // jobs the worker's last pass left in place
static uint64_t g_qgen;  // kick counter
static int g_qthread;    // the worker was started

// Submit-time scans by channel id & 127; only submitters touch them, in the order the
// driver's submission lock gives them, and the worker frees one when its channel closes.
static SubmitScan *g_scan[GPU_CHANNELS];

// Nanoseconds in a millisecond, for plat_ns times.
static const uint64_t MS = 1000000;

// ---- the renderer's operations, checked ----

static Renderer *up(void)
{
    Renderer *r = g_renderer;
    return r && g_renderer_up.load(std::memory_order_acquire) ? r : nullptr;
}

void gpu_mem_may_have_changed(void)
{
    Renderer *r = up();
    if (r && r->mem_may_have_changed)
        r->mem_may_have_changed();
}

// With no renderer operation the syncpoint is incremented at once.
void gpu_stream_incr(uint32_t id)
{
    Renderer *r = up();
    if (r && r->stream_incr)
        r->stream_incr(id);
    else
        syncpt_incr(id);
}

void gpu_before_syncwait(void)
{
    Renderer *r = up();
    if (r && r->before_syncwait)
        r->before_syncwait();
}

// Without a renderer operation this is simply the syncpoint's current value.
uint32_t gpu_release_value(uint32_t id)
{
    Renderer *r = up();
    return r && r->release_value ? r->release_value(id) : syncpt_read(id);
}

void gpu_release_retire(uint32_t channel)
{
    Renderer *r = up();
    if (r && r->release_retire)
        r->release_retire(channel);
}

// ---- channels ----

static void scan_defaults(uint32_t *sub_class)
{
    static const uint32_t k_classes[8] = {0xB197, 0xB1C0, 0xA140, 0x902D, 0xB0B5, 0, 0, 0};
    memcpy(sub_class, k_classes, sizeof k_classes);
}

// The caller holds g_gpulock, which also keeps the returned channel from being freed by
// gpu_channel_close.
GpuChannel *gpu_channel_find_nl(uint32_t id)
{
    for (int i = 0; i < g_gpu.nchan; i++)
        if (g_gpu.chan[i]->id == id)
            return g_gpu.chan[i];
    return nullptr;
}

// Channels are made by the first job that names them. The table has a fixed size, and running out
// of it ends the program.
static GpuChannel *channel_get_nl(uint32_t id)
{
    if (GpuChannel *ch = gpu_channel_find_nl(id))
        return ch;
    if (g_gpu.nchan == GPU_CHANNELS)
        fatal("gpu: too many channels\n");
    GpuChannel *ch = (GpuChannel *)calloc(1, sizeof *ch);
    if (!ch)
        fatal("gpu: out of memory for a channel\n");
    ch->id = id;
    scan_defaults(ch->sub_class);
    ch->r3d[0x556] = 1;
    ch->r3d[0x56E] = 1;
    for (int i = 0x680; i <= 0x687; i++)
        ch->r3d[i] = 0x11111111;
    // Must follow the register defaults above, so that the shadow copy starts out equal to the
    // registers.
    memcpy(ch->r3d_shadow, ch->r3d, sizeof ch->r3d_shadow);
    g_gpu.chan[g_gpu.nchan++] = ch;
    return ch;
}

// Jobs still queued for the channel aren't removed; one that runs later gets a new channel with
// default registers.
void gpu_channel_close(uint32_t channel)
{
    pm_lock(&g_gpulock);
    for (int i = 0; i < g_gpu.nchan; i++) {
        GpuChannel *ch = g_gpu.chan[i];
        if (ch->id != channel)
            continue;
        // The last channel moves into the gap, so closing the first of A, B, C leaves C, B. Table
        // order means nothing.
        g_gpu.chan[i] = g_gpu.chan[--g_gpu.nchan];
        free(ch->i2m_buf);
        free(ch->inline_indices);
        free(ch);
        break;
    }
    free(g_scan[channel & (GPU_CHANNELS - 1)]);
    // Cleared so that the next submission makes a new scan with default classes and its waits flag
    // unset.
    g_scan[channel & (GPU_CHANNELS - 1)] = nullptr;
    pm_unlock(&g_gpulock);
    dma_snap_reset(channel);
}

// ---- parking ----

int park_met(GpuChannel *ch)
{
    switch (ch->park) {
    case GPU_PARK_SYNCPOINT:
    // The signed difference keeps the order right when the counter wraps: a counter at 2 has
    // passed a target of 0xFFFFFFFE (difference 4), while one at 3 hasn't reached 5 (difference
    // -2).
    case GPU_PARK_FENCE: return (int32_t)(syncpt_read((uint32_t)ch->park_addr) - ch->park_val) >= 0;
    case GPU_PARK_SEMAPHORE:
    case GPU_PARK_REPORT: {
        // Results the renderer still owes for this word have to land first, or the test would read
        // an old value.
        gmem_need(ch->park_addr, 4);
        uint32_t w = 0;
        gmem_read_raw(ch->park_addr, &w, 4);
        return ch->park_geq ? (int32_t)(w - ch->park_val) >= 0 : w == ch->park_val;
    }
    default: return 1;
    }
}

// Makes the channel wait for a syncpoint or a memory word, unless the condition already holds.
// Only the state is recorded here; job_run_nl sees it and stops feeding the channel. The deadline
// is 1 second for a report and 2 seconds for the rest.
void gpu_park(GpuChannel *ch, uint32_t kind, uint64_t addr, uint32_t value, int geq)
{
    gpu_mem_may_have_changed();
    int syncpt = kind == GPU_PARK_SYNCPOINT || kind == GPU_PARK_FENCE;
    // No such syncpoint exists to wait for, so the channel is left unparked and goes on.
    if (syncpt && addr >= NV_SYNCPTS) {
        gpu_log_far_syncpt(ch->id, addr);
        return;
    }
    ch->park = kind;
    ch->park_addr = addr;
    ch->park_val = value;
    ch->park_geq = geq;
    if (park_met(ch))
        ch->park = GPU_PARK_NONE;
    else
        ch->park_end = plat_ns() + (kind == GPU_PARK_REPORT ? 1000 : 2000) * MS;
}

// A park past its deadline: one log line (each kind at most 16 times), and the channel
// goes on.
static void park_give_up(GpuChannel *ch)
{
    static std::atomic<int> logs[5];
    uint32_t kind = ch->park;
    if (logs[kind].fetch_add(1, std::memory_order_relaxed) < 16) {
        uint32_t id = (uint32_t)ch->park_addr;
        switch (kind) {
        case GPU_PARK_FENCE:
            logf_(0,
                  "gpu: a submission on channel %u waited %u ms for its fence, syncpoint %u to "
                  "reach %u (it is at %u), and runs anyway\n",
                  ch->id, 2000u, id, ch->park_val, syncpt_read(id));
            break;
        case GPU_PARK_SYNCPOINT:
            logf_(0,
                  "gpu: channel %u waited %u ms for syncpoint %u to reach %u (it is at %u), and "
                  "goes on\n",
                  ch->id, 2000u, id, ch->park_val, syncpt_read(id));
            break;
        default: {
            uint32_t w = 0;
            gmem_read_raw(ch->park_addr, &w, 4);
            int report = kind == GPU_PARK_REPORT;
            logf_(0, "gpu: channel %u waited %u ms for %s %llx to %s %x (it has %x), and goes on\n",
                  ch->id, report ? 1000u : 2000u, report ? "report semaphore" : "semaphore",
                  (unsigned long long)ch->park_addr, ch->park_geq ? "reach" : "equal", ch->park_val,
                  w);
            break;
        }
        }
    }
    // With the park cleared, job_run_nl goes on with the stream in the same call.
    ch->park = GPU_PARK_NONE;
    gpu_mem_may_have_changed();
}

// ---- fetching words ----

static uint64_t run_words(const GpuJob *j, uint32_t from, uint32_t to)
{
    uint64_t n = 0;
    for (uint32_t k = from; k < to; k++)
        n += gpfifo_words(j->e[k].value);
    return n;
}

// Copies entries [from, to) into one block (unmapped pages read as zeros); `need` asks the
// renderer to land results it owes for each entry's range first.
static uint32_t *copy_entries(GpuJob *j, uint32_t from, uint32_t to, int need, const char *oom)
{
    uint64_t total = run_words(j, from, to);
    // At least 4 bytes, so even entries without words get a non-null pointer. job_run_nl takes a
    // null pointer to mean not fetched yet.
    uint32_t *block = (uint32_t *)malloc(total ? total * 4 : 4);
    if (!block)
        fatal("%s", oom);
    uint32_t *p = block;
    for (uint32_t k = from; k < to; k++) {
        uint64_t addr = gpfifo_addr(j->e[k].value), bytes = 4ull * gpfifo_words(j->e[k].value);
        if (need)
            gmem_need(addr, bytes);
        gmem_read_raw(addr, p, bytes);
        // Entries point into the shared block: with 3 and 5 words the block is 32 bytes and the
        // second entry starts at byte 12. The job must keep the block until those entries have
        // run.
        j->e[k].words = p;
        p += bytes / 4;
    }
    return block;
}

// ---- submission ----

static int scan_call(void *ctx, uint32_t sub, uint32_t method, uint32_t value, int)
{
    return scan_method((SubmitScan *)ctx, sub, method, value);
}

// The submit-time scan of a channel's stream: copy launches are snapshotted until the
// first method that makes the stream wait; from then on the channel is not scanned again.
static void prescan(GpuJob *j, uint32_t nprefetch)
{
    SubmitScan *&slot = g_scan[j->channel & (GPU_CHANNELS - 1)];
    if (!slot) {
        slot = (SubmitScan *)calloc(1, sizeof *slot);
        if (!slot)
            fatal("gpu: out of memory for a channel\n");
        slot->id = j->channel;
        scan_defaults(slot->sub_class);
    }
    SubmitScan *s = slot;
    s->job_id = j->id;
    // Launches are counted from 0 within each job, as the worker's count is, since a new job's
    // dma_launch_index is zeroed.
    s->launch_index = 0;
    if (nprefetch && !s->waits) {
        // gpu_submit copies nothing when the entries hold no words, so there would be nothing to
        // walk.
        if (run_words(j, 0, nprefetch) == 0)
            s->waits = 1;
        for (uint32_t k = 0; k < nprefetch && !s->waits; k++) {
            uint32_t i = 0;
            pb_walk_words(&s->pb, j->e[k].words, gpfifo_words(j->e[k].value), &i, scan_call, s,
                          j->channel, 1);
        }
    }
    // Entries left for the worker weren't read here, so the scan can't follow the stream past
    // them.
    if (nprefetch < j->n)
        s->waits = 1;
}

void (*g_gpu_submit_hook)(const uint64_t *, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          uint32_t);

// Copies what can be read now, scans it and queues the job; the commands run later on the worker.
// The entry values are copied, so the caller's array needn't outlive the call. A set hook takes
// the submission over completely, after it has been counted.
void gpu_submit(const uint64_t *entries, uint32_t n, uint32_t channel, uint32_t incs,
                uint32_t wait_id, uint32_t wait_val, uint32_t expect)
{
    g_gpu_submits.fetch_add(1, std::memory_order_relaxed);
    if (g_gpu_submit_hook) {
        g_gpu_submit_hook(entries, n, channel, incs, wait_id, wait_val, expect);
        return;
    }
    gpu_mem_may_have_changed();
    GpuJob *j = (GpuJob *)calloc(1, sizeof(GpuJob) + (size_t)n * sizeof(GpuEntry));
    if (!j)
        fatal("Out of memory queueing a GPU submission");
    j->n = n;
    j->channel = channel;
    j->incs = incs;
    j->wait_id = wait_id;
    j->wait_val = wait_val;
    j->expect = expect;
    // Ids start at 1; jobs made by gpu_call keep id 0.
    j->id = g_job_id.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t nprefetch = 0;
    for (uint32_t k = 0; k < n; k++)
        j->e[k].value = entries[k];
    // A submission with a fence may have commands that aren't written until the fence is reached,
    // so nothing is read early. Otherwise reading stops at the first sync entry: with five entries
    // and the sync mark on index 3, entries 0 to 2 are copied here and 3 and 4 by the worker.
    if (wait_id == GPU_NO_FENCE)
        while (nprefetch < n && !gpfifo_sync(entries[nprefetch]))
            nprefetch++;
    if (run_words(j, 0, nprefetch))
        j->prefetched = copy_entries(j, 0, nprefetch, 0, "Out of memory prefetching GPU commands");
    prescan(j, nprefetch);
    gpu_queue(j);
}

static void gpu_thread(void *);

// Takes ownership of the job, which the worker frees. The first call starts the worker. The caller
// blocks while too many runnable jobs are queued; jobs held behind a waiting channel don't count,
// so one stuck channel doesn't stop the others from submitting.
void gpu_queue(GpuJob *job)
{
    pm_lock(&g_qlock);
    if (!g_qthread) {
        if (plat_thread(gpu_thread, nullptr, 0x1000000) != 0)
            fatal("could not start the GPU thread");
        g_qthread = 1;
    }
    // Signed: jobs held by the last pass may have finished since it counted them.
    while ((int64_t)g_qn - (int64_t)g_qheld >= GPU_QUEUE_RUNNABLE)
        pc_wait(&g_qcv, &g_qlock, -1);
    job->next = nullptr;
    if (g_qlast)
        g_qlast->next = job;
    else
        g_qfirst = job;
    g_qlast = job;
    g_qn++;
    // Counts as a kick, so a worker in the middle of a pass doesn't go to sleep over the new job.
    g_qgen++;
    pc_broadcast(&g_qcv);
    pm_unlock(&g_qlock);
}

// Queues fn to run on the worker once no listed channel is held up by an earlier job. It returns
// without waiting for fn, so arg must stay valid until fn has run. With no channels listed, only
// an earlier held call can delay it.
void gpu_call(void (*fn)(void *), void *arg, const uint32_t *chans, uint32_t nchans)
{
    if (nchans > 4)
        fatal("gpu_call: %u channels, 4 at most", nchans);
    GpuJob *j = (GpuJob *)calloc(1, sizeof(GpuJob));
    if (!j)
        fatal("Out of memory queueing a GPU call");
    j->fn = fn;
    j->arg = arg;
    j->wait_id = GPU_NO_FENCE;
    j->nchans = nchans;
    for (uint32_t i = 0; i < nchans; i++)
        j->chans[i] = chans[i];
    gpu_queue(j);
}

// Makes the worker look at waiting channels again. The counter matters as much as the broadcast: a
// kick that comes during a pass reaches no sleeper, but the changed counter keeps the worker from
// sleeping afterwards.
void gpu_kick(void)
{
    pm_lock(&g_qlock);
    g_qgen++;
    if (g_qthread)
        pc_broadcast(&g_qcv);
    pm_unlock(&g_qlock);
}

void gpu_log_progress(void)
{
    int kind = g_work_kind.load();
    static const char *const k_kinds[] = {"between jobs", "executing commands",
                                          "running callback/present"};
    uint64_t ms = kind ? (plat_ns() - g_work_start.load()) / MS : 0;
    logf_(0, "gpu: worker %s, job %llu channel %u, active for %llu ms\n",
          k_kinds[kind >= 0 && kind <= 2 ? kind : 0], (unsigned long long)g_work_id.load(),
          g_work_channel.load(), (unsigned long long)ms);
}

// ---- the worker ----

static void work_begin(int kind, const GpuJob *j)
{
    g_work_start.store(plat_ns());
    g_work_id.store(j->id);
    g_work_channel.store(j->channel);
    // Stored last, so a reader that sees a non-zero kind doesn't combine it with the previous
    // job's start time.
    g_work_kind.store(kind);
}

// RUN_WAITING means an earlier wait still holds and no command ran; RUN_PARKED, that the job ran
// and then met a wait; RUN_DONE, that the channel isn't parked at the end.
enum { RUN_WAITING, RUN_PARKED, RUN_DONE };

// Runs a submission as far as its channel lets it, g_gpulock held. *wake gets the time a
// waiting channel wants to be looked at again (0 none).
static int job_run_nl(GpuJob *j, uint64_t *wake)
{
    GpuChannel *ch = channel_get_nl(j->channel);
    // The launch count is loaded from the job and saved back below, so a job that parks goes on
    // counting where it stopped.
    ch->dma_job_id = j->id;
    ch->dma_launch_index = j->dma_launch_index;
    if (j->wait_id != GPU_NO_FENCE) {
        gpu_mem_may_have_changed();
        if (j->wait_id < NV_SYNCPTS) {
            ch->park = GPU_PARK_FENCE;
            ch->park_addr = j->wait_id;
            ch->park_val = j->wait_val;
            ch->park_geq = 1;
            if (park_met(ch))
                ch->park = GPU_PARK_NONE;
            else
                ch->park_end = plat_ns() + 2000 * MS;
        } else {
            gpu_log_far_syncpt(ch->id, j->wait_id);
        }
        // The fence has become a park on the channel. Clearing it keeps a resumed job from waiting
        // for it again with a new deadline.
        j->wait_id = GPU_NO_FENCE;
    }
    if (ch->park != GPU_PARK_NONE) {
        if (!park_met(ch)) {
            uint64_t now = plat_ns();
            if (now < ch->park_end) {
                // A word in memory can change without a kick, so semaphores and reports are looked
                // at again after half a millisecond, or at the deadline if that is nearer.
                // Syncpoint waits ask only for the deadline and depend on a kick to end sooner.
                int memory = ch->park == GPU_PARK_SEMAPHORE || ch->park == GPU_PARK_REPORT;
                *wake = memory && now + MS / 2 < ch->park_end ? now + MS / 2 : ch->park_end;
                return RUN_WAITING;
            }
            park_give_up(ch);
        } else {
            ch->park = GPU_PARK_NONE;
        }
    }
    // A macro stopped by a wait has to finish before the next words are read. It may park the
    // channel again, which the loop condition below catches.
    if (ch->mme.running)
        mme_resume(ch);
    while (j->k < j->n && ch->park == GPU_PARK_NONE) {
        GpuEntry *e = &j->e[j->k];
        if (!e->words) {
            // Fetches from this entry up to the next sync entry, so words behind a sync mark
            // aren't read before the stream gets there.
            uint32_t to = j->k + 1;
            while (to < j->n && !gpfifo_sync(j->e[to].value))
                to++;
            // The entries that pointed into the old block all lie before j->k and have run.
            free(j->current);
            j->current = copy_entries(j, j->k, to, 1, "Out of memory fetching GPU commands");
        }
        // j->i holds the position inside the entry, so a walk cut short by a park resumes at the
        // right word in a later pass.
        if (pb_walk(ch, e->words, gpfifo_words(e->value), &j->i))
            break;
        j->k++;
        j->i = 0;
    }
    j->dma_launch_index = ch->dma_launch_index;
    // Also done when the channel parks, since jobs of other channels may run before this one
    // resumes.
    r3d_const_flush(ch);
    r3d_pending_flush();
    return ch->park != GPU_PARK_NONE ? RUN_PARKED : RUN_DONE;
}

// The end of a submission: its owed increments, and the check of its promise.
static void job_finish(GpuJob *j)
{
    static std::atomic<int> short_logs;
    dma_snap_finish(j->channel, j->id);
    for (uint32_t i = 0; i < j->incs; i++)
        gpu_stream_incr(j->channel);
    uint32_t v = gpu_release_value(j->channel);
    if ((int32_t)(v - j->expect) < 0 && short_logs.fetch_add(1, std::memory_order_relaxed) < 16)
        logf_(0,
              "gpu: channel %u's submission left its syncpoint at %u, short of the %u its fence "
              "promised\n",
              j->channel, v, j->expect);
}

// The entries' word pointers lead into these two blocks, so this comes only after the job has left
// the queue.
static void job_free(GpuJob *j)
{
    free(j->prefetched);
    free(j->current);
    free(j);
}

static int listed(const uint32_t *ids, int n, uint32_t id)
{
    for (int i = 0; i < n; i++)
        if (ids[i] == id)
            return 1;
    return 0;
}

// Walks the queue in passes. A waiting channel holds back its own later jobs while other channels
// overtake it. If A1 waits in A1, B1, A2, call(B), call(A), call(), then B1 and call(B) run; A2
// stays behind A1, call(A) behind its channel, and the last call behind call(A), because calls
// keep their order among themselves.
static void gpu_thread(void *)
{
    for (;;) {
        pm_lock(&g_qlock);
        while (g_qn == 0)
            pc_wait(&g_qcv, &g_qlock, -1);
        uint64_t gen = g_qgen;
        // The pass ends at the job that is last now; jobs queued meanwhile are left to the next
        // pass.
        GpuJob *j = g_qfirst, *tail = g_qlast;
        pm_unlock(&g_qlock);

        uint32_t blocked[GPU_CHANNELS];
        int nblocked = 0, call_held = 0, progress = 0;
        uint32_t held = 0;
        uint64_t wake = 0;
        GpuJob *prev = nullptr; // the last job this pass kept
        for (;;) {
            int last = j == tail, keep = 1;
            if (j->fn) {
                int behind = call_held;
                for (uint32_t c = 0; c < j->nchans && !behind; c++)
                    behind = listed(blocked, nblocked, j->chans[c]);
                if (behind) {
                    call_held = 1;
                } else {
                    work_begin(2, j);
                    j->fn(j->arg);
                    g_work_kind.store(0);
                    progress = 1;
                    keep = 0;
                }
            } else if (!listed(blocked, nblocked, j->channel)) {
                work_begin(1, j);
                uint64_t want = 0;
                pm_lock(&g_gpulock);
                int r = job_run_nl(j, &want);
                pm_unlock(&g_gpulock);
                // A job that ran and then parked counts as progress and gives no wake time. The
                // next pass follows at once, and either continues the job or learns when to look
                // again.
                if (r != RUN_WAITING)
                    progress = 1;
                // Keeps the earliest time wanted by the waiting channels.
                if (want && (!wake || want < wake))
                    wake = want;
                if (r == RUN_DONE) {
                    job_finish(j);
                    keep = 0;
                } else if (nblocked < GPU_CHANNELS) {
                    blocked[nblocked++] = j->channel;
                }
                g_work_kind.store(0);
            }
            // A link other than the tail's is written only here; the tail's is read under the lock.
            GpuJob *next = last ? nullptr : j->next;
            if (keep) {
                held++;
                prev = j;
            } else {
                pm_lock(&g_qlock);
                // Read again under the lock, because gpu_queue may have linked a new job behind
                // the tail since the pass began.
                next = j->next;
                if (prev)
                    prev->next = next;
                else
                    g_qfirst = next;
                // When the last job goes, the tail falls back to the last kept job, or to null if
                // the queue is now empty.
                if (g_qlast == j)
                    g_qlast = prev;
                g_qn--;
                // Submitters may be waiting in gpu_queue for room.
                pc_broadcast(&g_qcv);
                pm_unlock(&g_qlock);
                job_free(j);
            }
            if (last)
                break;
            j = next;
        }

        pm_lock(&g_qlock);
        // Published only after a whole pass. A higher count leaves room for more runnable jobs,
        // hence the broadcast.
        g_qheld = held;
        pc_broadcast(&g_qcv);
        // Sleeps only if nothing moved and no kick or new job came since gen was read at the start
        // of the pass. Both checks and the wait are under g_qlock, so a kick can't slip in
        // between. An early wake-up just costs another pass.
        if (!progress && g_qgen == gen) {
            if (!wake) {
                pc_wait(&g_qcv, &g_qlock, -1);
            } else {
                uint64_t now = plat_ns();
                if (now < wake)
                    pc_wait(&g_qcv, &g_qlock, (int64_t)(wake - now));
            }
        }
        pm_unlock(&g_qlock);
    }
}
