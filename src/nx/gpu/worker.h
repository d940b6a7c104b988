// The GPU worker: the one host thread that runs all emulated GPU work, the single job queue
// through which guest threads hand it GPFIFO submissions and callbacks, the channel table,
// parking, and the submit-time prefetch and scan.
//
// A channel that must wait (a semaphore, a report, a syncpoint, a submission's fence) is
// parked: its job stays in the queue where it stopped and the worker goes on with other
// channels' work, coming back to it on a later pass. Callbacks run in queue order, each
// behind the queued work of the channels it names.
//
// Lock order: the driver's submission lock, then g_qlock; g_gpulock is held while a
// submission runs and is never taken under g_qlock; guest threads never take g_gpulock.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/gpu/channel.h"
#include "nx/runtime/platform/platform.h"

#define GPU_NO_FENCE 0xFFFFFFFFu

// One GPFIFO entry: bits 2..39 the GPU address of its words, bits 42..62 their number,
// bit 63 the sync flag (words from a sync entry on are fetched only when reached).
struct GpuEntry {
    uint64_t value;
    uint32_t *words; // this entry's copied words, null until fetched
};

inline uint64_t gpfifo_addr(uint64_t v)
{
    return v & 0xFFFFFFFFFCull;
}
inline uint32_t gpfifo_words(uint64_t v)
{
    return (uint32_t)(v >> 42) & 0x1FFFFF;
}
inline int gpfifo_sync(uint64_t v)
{
    return (int)(v >> 63);
}

// One queued item; a submission carries its entries behind the header.
struct GpuJob {
    GpuJob *next;
    uint32_t channel; // a submission's channel, 0 for a callback
    uint32_t incs;    // syncpoint increments owed when the submission ends
    uint32_t wait_id; // fence to wait for first (GPU_NO_FENCE once armed or none)
    uint32_t wait_val;
    uint32_t expect; // the value the submission's fence promised the game
    void (*fn)(void *);
    void *arg;
    uint32_t chans[4], nchans; // a callback runs behind these channels' queued work
    uint32_t k;                // next entry to run
    uint32_t i;                // word inside it
    uint64_t id;
    uint32_t dma_launch_index;
    uint32_t n;
    uint32_t *prefetched; // words copied at submit time (owned)
    uint32_t *current;    // words of the current fetch run (owned)
    GpuEntry e[];
};

// What the submit-time scan of a channel's stream has seen.
struct SubmitScan {
    PbBatch pb;
    uint32_t id;
    uint32_t sub_class[8];
    int waits; // once set, the channel's stream is no longer scanned
    uint32_t rdma[512];
    uint64_t job_id;
    uint32_t launch_index;
};

enum { GPU_CHANNELS = 128, GPU_QUEUE_RUNNABLE = 256 };

struct GpuState {
    GpuChannel *chan[GPU_CHANNELS];
    int nchan;
};
extern GpuState g_gpu;
extern PMutex g_gpulock; // guards g_gpu and every channel; held while a submission runs

extern PMutex g_qlock; // guards the queue, its counters and g_qcv
extern PCond g_qcv;
extern std::atomic<uint64_t> g_job_id;

// The worker's progress, for thread dumps: 0 between jobs, 1 running commands, 2 a callback.
extern std::atomic<int> g_work_kind;
extern std::atomic<uint64_t> g_work_start, g_work_id;
extern std::atomic<uint32_t> g_work_channel;

// Appends a job, starting the worker on first use; blocks while 256 runnable jobs wait.
void gpu_queue(GpuJob *job);
// Parks a channel from an engine; kinds GPU_PARK_*.
void gpu_park(GpuChannel *ch, uint32_t kind, uint64_t addr, uint32_t value, int geq);
int park_met(GpuChannel *ch);
void gpu_log_progress(void);
// The channel record of an id, g_gpulock held; null when the channel has none yet.
GpuChannel *gpu_channel_find_nl(uint32_t id);

// Tests of the GPU driver service take submissions here instead of the worker.
extern void (*g_gpu_submit_hook)(const uint64_t *entries, uint32_t n, uint32_t channel,
                                 uint32_t incs, uint32_t wait_id, uint32_t wait_val,
                                 uint32_t expect);

// The renderer's operations as the command processor calls them, with what happens when no
// renderer is up: an increment reaches the syncpoint at once, a value is the syncpoint's.
void gpu_mem_may_have_changed(void);
void gpu_stream_incr(uint32_t id);
void gpu_before_syncwait(void);
uint32_t gpu_release_value(uint32_t id);
