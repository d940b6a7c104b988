// The display service ("vi:u", "vi:s", "vi:m") and its buffer queue.
//
// The game sees one display ("Default") of a fixed size, layers on it, the vsync event and
// the binder relay through which its graphics library talks to a buffer queue of 64 slots:
// it registers the buffers it renders to, dequeues a free slot, draws, and queues the slot
// with its crop, transform, swap interval and fences. A queued frame is shown on the GPU
// worker behind its fences (present_queued), which then frees the slot.
//
// Everything lives in the global record `vi`. Invariants, all under vi.lock:
// - A slot is `queued` from its dequeue until its frame was shown, dropped or cancelled;
//   `gen` grows at every dequeue, so a frame shown after its slot was dequeued again never
//   frees the newer use.
// - At most VI_WAITING frames wait to be shown; queueing one more drops the oldest waiting
//   frame (its slot freed as if shown), so a game that queues faster than frames are shown
//   never builds a backlog.
//
// Lock order: vi.lock is taken alone, except that the kernel lock is taken under it to
// signal the buffer event; it is never held across present_pace, the fence hand-off or any
// wait other than on free_cv.
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct KEvent;
struct IpcBuf;

enum {
    VI_SLOTS = 64,
    VI_RAW_MAX = 364, // bytes of a registered buffer description kept
    VI_WAITING = 2,   // frames that may wait to be shown
};

// The display service's result for a request it refuses (module 114, description 1).
constexpr uint32_t VI_RC_BAD = 626;

// Statuses at the end of a reply parcel.
enum : int32_t {
    VI_OK = 0,
    VI_NO_INIT = -19,   // no buffer registered yet
    VI_BAD_VALUE = -22, // a slot or parcel field out of range
};

struct Slot {
    int used;          // a buffer is registered
    uint32_t afmt;     // the buffer's Android pixel format
    uint32_t nvmap_id; // the memory handle holding its pixels
    uint32_t w, h, stride;
    uint32_t fmt; // GPU colour format
    uint32_t layout, bhl, pitch, offset;
    uint64_t size;
    uint8_t raw[VI_RAW_MAX]; // the start of the registered description, as sent
    uint32_t rawsize;
    int queued;   // dequeued, or waiting to be shown
    uint32_t gen; // grows at every dequeue
    int32_t crop[4];
    uint32_t transform;
};

// One queued frame on its way to the GPU worker; present_queued frees it.
struct QueuedFrame {
    int32_t slot;
    Slot s; // the slot at queue time, with the queued crop and transform
    uint32_t nf;
    uint32_t id[4], val[4];
    int dropped; // a newer frame took its place before it was shown
};

struct ViState {
    int width, height; // the display: 1280 x 720, 1920 x 1080 docked
    KEvent *vsync_ev;
    KEvent *bufavail_ev; // "buffer": a slot may have become free
    std::atomic<uint64_t> managed_layer, stray_layer;

    PMutex lock;   // guards everything below
    PCond free_cv; // signalled whenever a slot may have become free
    Slot slots[VI_SLOTS];
    int32_t crop[4]; // crop and transform logged last
    uint32_t crop_transform;
    int crop_seen;
    uint32_t interval;                    // swap interval of the last queued frame
    QueuedFrame *waiting[VI_WAITING + 1]; // queued, not yet begun showing; oldest first
    int nwaiting;
};
extern ViState vi;

// Frames dropped because the game queued faster than frames were shown.
extern std::atomic<uint64_t> g_vi_dropped;

// Start-up: the state, the events and the three service names.
void svc_vi_init(void);
// Signals the vsync event; once per main-loop turn.
void vi_vsync_tick(void);

// One buffer-queue transaction: the request parcel and the game's reply buffer. Answers the
// IPC result: 0, or VI_RC_BAD without a request parcel of at least 16 bytes.
uint32_t transact(uint32_t code, IpcBuf parcel, IpcBuf reply);
