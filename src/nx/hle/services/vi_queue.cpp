// The buffer queue behind the display's binder relay (see vi.h): request parcels in,
// reply parcels out, the 64 slots, and the hand-off of queued frames to the GPU worker.
//
// A request parcel is copied out of guest memory once and read from the host copy; every
// offset, length and slot in it is checked before it is used, and a field out of range is
// answered with VI_BAD_VALUE in the reply's status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/worker.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/hle/services/vi.h"
#include "nx/runtime/present.h"

// Carries out the game's buffer transactions. transact copies and checks the parcel, picks a
// handler by code and sends back what the handler put in its Reply. A slot is filled by
// set_buffer, taken by dequeue and handed in by queue, which gives a copy of it to the GPU worker;
// there present_queued shows the frame and releases the slot. The slots and the list of waiting
// frames are shared through vi under vi.lock, and functions ending in _nl expect the caller to
// hold it.
std::atomic<uint64_t> g_vi_dropped;

// Bounds what one request can make the host allocate. A longer parcel is cut to 64 KiB, and
// payload_of then checks its fields against the cut length.
static constexpr uint64_t PARCEL_MAX = 0x10000; // bytes of a request parcel read
// Ample for the handlers here: the largest reply, request_buffer's, has 12 + 364 + 4 = 380 bytes.
static constexpr uint32_t REPLY_MAX = 2048;     // bytes of reply data
static constexpr uint32_t FENCE_NONE = 0xFFFFFFFF;

// True for the first max calls on a counter. Callers test it last in a condition, so only events
// worth logging use it up. Relaxed order is enough, as no other data depends on the count.
static int quota(std::atomic<int> &n, int max)
{
    return n.fetch_add(1, std::memory_order_relaxed) < max;
}

// The payload of a request: the parcel's data after its interface token.
struct Payload {
    // Points into transact's copy of the request, so a Payload must not outlive that call.
    const uint8_t *p;
    uint64_t n;
    // A word not wholly inside the payload reads as 0. Since 0 is also a valid slot, handlers
    // check in.n >= 4 before they trust the slot they read.
    uint32_t u32(uint64_t at) const
    {
        uint32_t v = 0;
        if (at + 4 <= n)
            memcpy(&v, p + at, 4);
        return v;
    }
    int32_t i32(uint64_t at) const { return (int32_t)u32(at); }
};

struct Reply {
    // Not initialised; only the first n bytes are ever sent.
    uint8_t d[REPLY_MAX];
    uint32_t n = 0;
    void put(const void *src, uint32_t len)
    {
        // Data past the end is cut off. n stays at most REPLY_MAX, so the subtraction cannot wrap.
        uint32_t take = std::min(len, REPLY_MAX - n);
        memcpy(d + n, src, take);
        n += take;
    }
    void u32(uint32_t v) { put(&v, 4); }
    void i32(int32_t v) { put(&v, 4); }
};

// The reply parcel goes out only when the game's buffer holds all of it.
static uint32_t send_reply(const Reply &r, IpcBuf reply)
{
    const uint32_t total = 16 + r.n;
    if (reply.size < total) {
        static std::atomic<int> logs;
        if (quota(logs, 16))
            logf_(0,
                  "binder: reply parcel (%u bytes) does not fit the game's buffer (%llu bytes)\n",
                  total, (unsigned long long)reply.size);
        return 0;
    }
    uint8_t out[16 + REPLY_MAX];
    // Data size and data offset come first, as payload_of reads them. A reply with just a status
    // has r.n = 4, giving 4, 16, 0, 20 and a total of 20 bytes.
    const uint32_t head[4] = {r.n, 16, 0, 16 + r.n};
    memcpy(out, head, 16);
    memcpy(out + 16, r.d, r.n);
    return guest_write(reply.addr, out, total) ? 0 : GUEST_RC_UNMAPPED;
}

// The slot is signed, so a field of 0xFFFFFFFF arrives as -1 and is refused by the lower bound.
static bool slot_ok(int32_t slot)
{
    return slot >= 0 && slot < VI_SLOTS;
}

// With vi.lock held: the buffer event and every waiting dequeue learn that a slot may be
// free.
static void slot_freed_nl(void)
{
    pc_broadcast(&vi.free_cv);
    kevent_signal(vi.bufavail_ev);
}

static uint64_t registered_nl(int *count)
{
    uint64_t mask = 0;
    *count = 0;
    for (int i = 0; i < VI_SLOTS; i++)
        if (vi.slots[i].used) {
            // 1ull because slots reach 63, past the width of an int. With slots 0 and 2 registered
            // the mask is 5 and the count 2.
            mask |= 1ull << i;
            ++*count;
        }
    return mask;
}

// ---- showing a frame ----

static void present_queued(void *arg)
{
    static std::atomic<int> short_logs;
    QueuedFrame *f = (QueuedFrame *)arg;
    // Leaving the list and reading `dropped` happen under one hold of the lock. Once f is off the
    // list wait_to_show_nl can no longer drop it, so the rest may use f without the lock.
    pm_lock(&vi.lock);
    for (int i = 0; i < vi.nwaiting; i++)
        if (vi.waiting[i] == f) {
            std::copy(vi.waiting + i + 1, vi.waiting + vi.nwaiting, vi.waiting + i);
            vi.nwaiting--;
            break;
        }
    const int dropped = f->dropped;
    pm_unlock(&vi.lock);
    if (dropped) {
        free(f); // its slot was freed when a newer frame took its place
        return;
    }
    // Unused fences and identifiers outside the syncpoint range are skipped before syncpt_wait
    // sees them. A fence that is still short is only logged, and the frame is shown regardless.
    for (uint32_t i = 0; i < f->nf; i++) {
        uint32_t id = f->id[i];
        if (id == FENCE_NONE || id >= NV_SYNCPTS || syncpt_wait(id, f->val[i], 0))
            continue;
        if (quota(short_logs, 8))
            logf_(0,
                  "binder: QUEUE_BUFFER slot %d: fence syncpoint %u is at %u, short of %u, "
                  "presenting anyway\n",
                  f->slot, id, syncpt_read(id), f->val[i]);
    }
    // The copy made at queue time: registering another buffer in the slot meanwhile does not
    // change what is shown. A slot that had no buffer shows nothing but is still released below.
    const Slot &s = f->s;
    if (s.used)
        vi_show_buffer(s.nvmap_id, s.offset, s.w, s.h, s.pitch, s.layout, s.bhl, s.afmt, s.crop,
                       s.transform);
    pm_lock(&vi.lock);
    // Say the frame was queued at gen 5, then the slot was cancelled and dequeued again at gen 6:
    // 5 differs from 6, so the new holder keeps the slot.
    if (vi.slots[f->slot].gen == s.gen)
        vi.slots[f->slot].queued = 0;
    slot_freed_nl();
    pm_unlock(&vi.lock);
    free(f);
}

// With vi.lock held: f joins the frames waiting to be shown; past VI_WAITING the oldest
// gives way, its slot freed as if it had been shown.
static void wait_to_show_nl(QueuedFrame *f)
{
    // The array has one place more than VI_WAITING, so the new frame can be added before the
    // oldest leaves. With A and B waiting, C makes three; A is dropped and B, C remain.
    vi.waiting[vi.nwaiting++] = f;
    if (vi.nwaiting <= VI_WAITING)
        return;
    QueuedFrame *old = vi.waiting[0];
    std::copy(vi.waiting + 1, vi.waiting + vi.nwaiting, vi.waiting);
    vi.nwaiting--;
    // Only marked, not freed: the GPU worker still holds the pointer, and present_queued frees it
    // when its turn comes.
    old->dropped = 1;
    if (vi.slots[old->slot].gen == old->s.gen)
        vi.slots[old->slot].queued = 0;
    slot_freed_nl();
    uint64_t n = g_vi_dropped.fetch_add(1) + 1;
    // Logs the 1st, 601st and 1201st drop and so on.
    if (n % 600 == 1)
        logf_(1, "vi: %llu frames dropped: the game queued them faster than they were shown\n",
              (unsigned long long)n);
}

// ---- transactions ----

static void dequeue(Reply &r)
{
    // The interval is copied out so that the pacing wait runs without the lock; held across it,
    // the lock would keep present_queued from freeing slots.
    pm_lock(&vi.lock);
    uint32_t interval = vi.interval;
    pm_unlock(&vi.lock);
    present_pace(interval);

    static std::atomic<int> before_logs, held_logs;
    pm_lock(&vi.lock);
    int count;
    registered_nl(&count);
    if (!count && quota(before_logs, 8))
        logf_(0, "binder: DEQUEUE_BUFFER before any buffer was set\n");
    for (;;) {
        // Counted anew on each round, because set_buffer may have emptied the last registered slot
        // while this thread waited.
        registered_nl(&count);
        if (!count) {
            pm_unlock(&vi.lock);
            r.i32(0);
            r.i32(0);
            r.i32(VI_NO_INIT);
            return;
        }
        for (int i = 0; i < VI_SLOTS; i++) {
            Slot &s = vi.slots[i];
            if (!s.used || s.queued)
                continue;
            // Marked and renumbered before the lock is released, so two dequeues cannot take the
            // same slot and a frame from an earlier use no longer matches.
            s.queued = 1;
            s.gen++;
            pm_unlock(&vi.lock);
            r.i32(i);
            r.i32(1);
            // The 36 bytes are the word after the descriptor count and four pairs of identifier
            // and value: 4 + 4 * 8. Every pair is FENCE_NONE, so the game has nothing to wait for.
            r.i32(36); // the fence's length
            r.i32(0);
            r.u32(0);
            for (int k = 0; k < 4; k++) {
                r.u32(FENCE_NONE);
                r.u32(0);
            }
            r.i32(VI_OK);
            return;
        }
        // One second without a wake-up does not end the dequeue. It logs if every registered slot
        // is really held, then goes round again.
        if (pc_wait(&vi.free_cv, &vi.lock, 1000000000) == 1) {
            uint64_t held = registered_nl(&count);
            bool all = count > 0;
            for (int i = 0; i < VI_SLOTS && all; i++)
                all = !vi.slots[i].used || vi.slots[i].queued;
            if (all && quota(held_logs, 8)) {
                logf_(0,
                      "binder: DEQUEUE_BUFFER found all %d buffers held (slots %llx) for 1 s: "
                      "still waiting\n",
                      count, (unsigned long long)held);
                gpu_log_progress();
            }
        }
    }
}

static void queue(const Payload &in, Reply &r)
{
    static std::atomic<int> interval_logs;
    const int32_t slot = in.i32(0);
    // The input is the flattened record after the slot and its length and descriptor count.
    const uint64_t base = 12, len = in.n > base ? in.n - base : 0;
    // Word i of the record: word 3, the first crop value, lies at 12 + 4 * 3 = 24 in the payload.
    auto word = [&](int i) { return in.u32(base + 4 * (uint64_t)i); };
    int32_t crop[4] = {0, 0, 0, 0};
    uint32_t transform = 0, interval = 1, nf = 0;
    // Each group is read only if the record is long enough to hold it; otherwise the defaults
    // above stand.
    if (len >= 40) {
        for (int i = 0; i < 4; i++)
            crop[i] = (int32_t)word(3 + i);
        transform = word(8);
    }
    if (len >= 48) {
        int32_t v = (int32_t)word(11);
        // A negative interval becomes 1, one above 4 becomes 4, and 0 stays 0.
        interval = v < 0 ? 1 : v > 4 ? 4 : (uint32_t)v;
    }
    // 84 bytes are 21 words: the count in word 12 and four pairs in words 13 to 20. The count is
    // capped at 4, the size of the id and val arrays.
    if (len >= 84)
        nf = std::min<uint32_t>(word(12), 4);
    if (in.n < 4 || !slot_ok(slot)) {
        r.u32((uint32_t)vi.width);
        r.u32((uint32_t)vi.height);
        r.u32(0);
        r.u32(0);
        r.i32(VI_BAD_VALUE);
        return;
    }

    // Zeroed memory, so `dropped` starts at 0. present_queued releases it with free.
    QueuedFrame *f = (QueuedFrame *)calloc(1, sizeof *f);
    if (!f)
        fatal("Out of memory queueing a frame");
    f->slot = slot;
    f->nf = nf;
    for (uint32_t i = 0; i < nf; i++) {
        f->id[i] = word(13 + 2 * (int)i);
        f->val[i] = word(14 + 2 * (int)i);
    }
    pm_lock(&vi.lock);
    f->s = vi.slots[slot];
    // Crop and transform go into the frame's copy, not into the slot.
    memcpy(f->s.crop, crop, sizeof crop);
    f->s.transform = transform;
    // Compared before the stored values are replaced below; the logging waits until the lock is
    // released.
    bool new_crop =
        !vi.crop_seen || memcmp(vi.crop, crop, sizeof crop) != 0 || vi.crop_transform != transform;
    vi.crop_seen = 1;
    memcpy(vi.crop, crop, sizeof crop);
    vi.crop_transform = transform;
    bool new_interval = vi.interval != interval;
    vi.interval = interval;
    // Must come before the hand-off: the worker could otherwise run present_queued and free f
    // before it was listed, leaving a dangling pointer in vi.waiting.
    wait_to_show_nl(f);
    pm_unlock(&vi.lock);
    if (new_crop)
        logf_(1, "vi: crop (%d,%d)-(%d,%d), transform %x\n", crop[0], crop[1], crop[2], crop[3],
              transform);
    if (new_interval && quota(interval_logs, 16))
        logf_(1, "vi: swap interval %d\n", (int)interval);

    // Copied before the hand-off: the frame belongs to the GPU worker from there on.
    uint32_t ids[4], vals[4];
    memcpy(ids, f->id, sizeof ids);
    memcpy(vals, f->val, sizeof vals);
    nv_gpu_call_after(nf, ids, vals, present_queued, f);
    r.u32((uint32_t)vi.width);
    r.u32((uint32_t)vi.height);
    r.u32(0);
    r.u32(0);
    r.i32(VI_OK);
}

// A registered buffer description's 32-bit word i.
static uint32_t desc_word(const uint8_t *d, int i)
{
    uint32_t v;
    // No bounds check here: set_buffer first makes sure of 132 bytes, which covers words 0 to 32.
    memcpy(&v, d + 4 * i, 4);
    return v;
}

static void set_buffer(const Payload &in, Reply &r)
{
    const int32_t slot = in.i32(0);
    if (in.n < 4 || !slot_ok(slot)) {
        r.i32(VI_BAD_VALUE);
        return;
    }
    const uint32_t has = in.u32(4), len = in.u32(8);
    const bool only_slot = in.n < 8;
    // The description starts at byte 16. Testing in.n >= 16 first keeps the subtraction from
    // wrapping when the payload is shorter.
    const bool fits = in.n >= 16 && (uint64_t)len <= in.n - 16;
    pm_lock(&vi.lock);
    Slot &s = vi.slots[slot];
    // Carried over each reset of the slot. If it restarted at 0, later dequeues would reuse old
    // numbers and a late frame could release a newer use.
    const uint32_t gen = s.gen;
    if (only_slot || has == 0) {
        s = Slot{};
        s.gen = gen;
        // Wakes waiting dequeues to count again; if this was the last buffer they answer
        // VI_NO_INIT.
        pc_broadcast(&vi.free_cv);
        pm_unlock(&vi.lock);
        r.i32(VI_OK);
        return;
    }
    // Word 32 is the highest one read and ends at byte 132. A shorter description empties the
    // slot, yet the status is VI_OK.
    if (!fits || len <= 131) {
        s = Slot{};
        s.gen = gen;
        pc_broadcast(&vi.free_cv);
        pm_unlock(&vi.lock);
        logf_(0, "vi: buffer %d: GraphicBuffer of %u bytes is too short\n", slot, len);
        r.i32(VI_OK);
        return;
    }
    const uint8_t *d = in.p + 16;
    // This also clears `queued`, so the slot can be dequeued at once.
    s = Slot{};
    s.used = 1;
    s.gen = gen;
    s.afmt = desc_word(d, 4);
    s.nvmap_id = desc_word(d, 11);
    s.stride = desc_word(d, 19);
    s.w = desc_word(d, 23);
    s.h = desc_word(d, 24);
    s.fmt = desc_word(d, 25);
    s.layout = desc_word(d, 27);
    s.pitch = desc_word(d, 28);
    s.offset = desc_word(d, 30);
    s.bhl = desc_word(d, 32);
    s.rawsize = std::min<uint32_t>(len, VI_RAW_MAX);
    memcpy(s.raw, d, s.rawsize);
    // A copy for the log line, which is written after the lock is released.
    const Slot shown = s;
    pc_broadcast(&vi.free_cv);
    pm_unlock(&vi.lock);
    logf_(1, "vi: buffer %d  %ux%u pitch=%u layout=%u bhl=%u fmt=%x nvmap=%u\n", slot, shown.w,
          shown.h, shown.pitch, shown.layout, shown.bhl, shown.fmt, shown.nvmap_id);
    if (g_verbose >= 2) {
        // 24 words take at most 9 characters each, 216 in all, and the heading at most 27, so `at`
        // stays below the array's 296.
        char line[24 * 11 + 32];
        int at = snprintf(line, sizeof line, "graphicbuffer len=%x:", len);
        for (int i = 0; i < 24; i++)
            at += snprintf(line + at, sizeof line - at, " %x", desc_word(d, i));
        logf_(2, "%s\n", line);
    }
    r.i32(VI_OK);
}

static void request_buffer(const Payload &in, Reply &r)
{
    const int32_t slot = in.i32(0);
    if (in.n < 4 || !slot_ok(slot)) {
        r.i32(0);
        r.i32(VI_BAD_VALUE);
        return;
    }
    pm_lock(&vi.lock);
    const Slot s = vi.slots[slot];
    pm_unlock(&vi.lock);
    if (s.used) {
        r.i32(1);
        r.i32((int32_t)s.rawsize);
        r.i32(0);
        // The bytes are padded with zeros to a multiple of 4: a rawsize of 133 is reported as 133
        // but sent as 136 bytes.
        uint8_t raw[VI_RAW_MAX + 4] = {};
        memcpy(raw, s.raw, s.rawsize);
        r.put(raw, (s.rawsize + 3) & ~3u);
    } else {
        // An empty slot answers 0 for "no buffer", still with status VI_OK.
        r.i32(0);
    }
    r.i32(VI_OK);
}

static void cancel(const Payload &in, Reply &r)
{
    const int32_t slot = in.i32(0);
    if (in.n < 4 || !slot_ok(slot)) {
        r.i32(VI_BAD_VALUE);
        return;
    }
    pm_lock(&vi.lock);
    // gen stays as it is; the next dequeue raises it, which cuts off any frame left from the
    // cancelled use.
    vi.slots[slot].queued = 0;
    slot_freed_nl();
    pm_unlock(&vi.lock);
    r.i32(VI_OK);
}

// The payload after the interface token (a u32, then an i32 character count n and the
// UTF-16 text in n / 2 * 4 + 4 bytes), or false when the parcel's own fields point outside
// it.
static bool payload_of(const uint8_t *p, uint64_t n, Payload *out)
{
    // transact has made sure of at least 16 bytes, so both header words can be read.
    uint32_t size, off;
    memcpy(&size, p, 4);
    memcpy(&off, p + 4, 4);
    // Added in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and pass
    // the check.
    const uint64_t start = off, end = (uint64_t)off + size;
    if (end > n || start + 8 > end)
        return false;
    int32_t chars;
    memcpy(&chars, p + start + 4, 4);
    // Text plus terminator, rounded up to 4 bytes: 34 characters need 70 bytes and occupy 34 / 2 *
    // 4 + 4 = 72. A count of -4 gives -4 and is refused before the cast to unsigned.
    const int64_t text = (int64_t)(chars / 2) * 4 + 4;
    if (text < 0 || start + 8 + (uint64_t)text > end)
        return false;
    out->p = p + start + 8 + (uint64_t)text;
    out->n = end - (start + 8 + (uint64_t)text);
    return true;
}

uint32_t transact(uint32_t code, IpcBuf parcel, IpcBuf reply)
{
    static std::atomic<int> no_parcel_logs, code_logs, bad_logs;
    if (parcel.size < 16) {
        if (quota(no_parcel_logs, 16))
            logf_(0, "binder: transaction %u without a parcel\n", code);
        return VI_RC_BAD;
    }
    const uint64_t n = std::min(parcel.size, PARCEL_MAX);
    std::vector<uint8_t> req(n);
    if (!guest_read(parcel.addr, req.data(), n))
        return GUEST_RC_UNMAPPED;
    Reply r;
    Payload in;
    if (!payload_of(req.data(), n, &in)) {
        if (quota(bad_logs, 8))
            logf_(0, "binder: transaction %u: the parcel's data lies outside its %llu bytes\n",
                  code, (unsigned long long)n);
        r.i32(VI_BAD_VALUE);
        return send_reply(r, reply);
    }
    switch (code) {
    case 1: request_buffer(in, r); break;
    // Accepted without any effect on the queue.
    case 2:
    case 11:
    case 12:
    case 13:
    case 17: r.i32(VI_OK); break;
    case 3: dequeue(r); break;
    case 7: queue(in, r); break;
    case 8: cancel(in, r); break;
    case 9: {
        uint32_t what = in.u32(0);
        uint32_t v = what == 0 || what == 6   ? (uint32_t)vi.width
                     : what == 1 || what == 7 ? (uint32_t)vi.height
                     : what == 2 || what == 3 ? 1
                                              : 0;
        r.u32(v);
        r.i32(VI_OK);
        break;
    }
    // The same five words that queue answers: the display size, two zeros and the status.
    case 10:
        r.u32((uint32_t)vi.width);
        r.u32((uint32_t)vi.height);
        r.u32(0);
        r.u32(0);
        r.i32(VI_OK);
        break;
    case 14: set_buffer(in, r); break;
    default:
        if (quota(code_logs, 16))
            logf_(0, "binder: code %u not implemented\n", code);
        // An unknown code is answered as a success, so the game carries on.
        r.i32(VI_OK);
        break;
    }
    return send_reply(r, reply);
}
