// The simple audio output service "audout:u": "nn::audio::detail::IAudioOutManager" and its
// streams, "nn::audio::detail::IAudioOut".
//
// Every appended buffer is copied at once to the stream's host audio stream and given a
// place on the stream's own timeline at 48 kHz; it counts as played when the stream's
// clock passes its end, whatever the host device does, so the game's buffers come back on
// time even without sound. The stream's clock runs only while the stream is started:
// clock = base + (now - anchor while started).
//
// Invariants (each stream's fields change only under its lk):
// - Queued plus released-but-uncollected buffers never exceed 64; a 65th append is refused.
// - Queued buffers lie in order on the timeline: each starts no earlier than the previous
//   one's end (last_end), so releasing in ring order is releasing in time order.
// - Guest memory is touched only through mem_read, mem_write and mem_query; the PCM range
//   is checked against its record and the address space before any byte is read.
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/audio.h"
#include "nx/runtime/platform/platform.h"

// Results of the audio module (153).
enum : uint32_t {
    AUDOUT_RC_BUFFER_FULL = 4249, // description 8: 64 buffers queued or waiting
    AUDOUT_RC_BAD_BUFFER = 21145, // description 41: malformed buffer record
};

static constexpr uint32_t RING = 64;
static constexpr uint64_t RATE = 48000;
static constexpr uint64_t NS = 1000000000;

struct nn_audio_AudioOutParameter {
    uint32_t sample_rate;
    uint16_t channel_count;
    uint16_t reserved;
};
static_assert(sizeof(nn_audio_AudioOutParameter) == 8);

struct nn_audio_AudioOutBuffer {
    uint64_t next;
    uint64_t buffer;
    uint64_t buffer_capacity;
    uint64_t data_size;
    uint64_t data_offset;
};
static_assert(sizeof(nn_audio_AudioOutBuffer) == 40);

struct AudOutEntry {
    uint64_t tag, start, end, frames;
};

struct AudOut {
    AudOut *next; // list of all streams, under g_audio.outs_lk
    AudOutEntry q[RING];
    uint32_t head, n;
    uint64_t rel[RING];
    uint32_t rhead, rn;
    uint64_t last_end;
    uint64_t played;
    uint64_t base, anchor;
    int started;
    uint32_t channels;
    float volume;
    PAudio *output;
    KEvent *ev;
    PMutex lk;        // guards every field above but next; after outs_lk, before g_memlock
    uint8_t *scratch; // host copy of the PCM being queued (under lk)
    uint64_t scratch_cap;
};

uint64_t (*g_audout_now)(void) = plat_ns;

static std::atomic<int> s_opened_logged, s_unreadable_logged, s_long_logged;

static int first_times(std::atomic<int> &counter, int n)
{
    return counter.load(std::memory_order_relaxed) < n &&
           counter.fetch_add(1, std::memory_order_relaxed) < n;
}

// ---- the timeline (stream lock held) ----

static uint64_t clock_nl(const AudOut *s, uint64_t now)
{
    return s->base + (s->started ? now - s->anchor : 0);
}

// Frames of the head buffer already passed on the stream's clock.
static uint64_t head_passed_nl(const AudOut *s, uint64_t clock)
{
    if (!s->n)
        return 0;
    const AudOutEntry &h = s->q[s->head];
    if (h.start >= clock)
        return 0;
    unsigned __int128 f = (unsigned __int128)(clock - h.start) * RATE / NS;
    return f < h.frames ? (uint64_t)f : h.frames;
}

static void push_released_nl(AudOut *s, uint64_t tag)
{
    s->rel[(s->rhead + s->rn) % RING] = tag;
    s->rn++;
}

static void release_ended_nl(AudOut *s, uint64_t now)
{
    uint64_t clock = clock_nl(s, now);
    while (s->n && clock >= s->q[s->head].end) {
        push_released_nl(s, s->q[s->head].tag);
        s->played += s->q[s->head].frames;
        s->head = (s->head + 1) % RING;
        s->n--;
    }
}

// Moves every queued buffer to the released ring (the lock is held by the caller); the
// head's frames already passed count as played. Answers 1 when released tags wait.
static int audout_flush(AudOut *s, uint64_t now)
{
    s->played += head_passed_nl(s, clock_nl(s, now));
    plat_audio_clear(s->output);
    while (s->n) {
        push_released_nl(s, s->q[s->head].tag);
        s->head = (s->head + 1) % RING;
        s->n--;
    }
    s->last_end = 0;
    return s->rn != 0;
}

// ---- appending ----

// 1 when every byte of [a, a + n) lies in guest memory mapped readable.
static int readable(uint64_t a, uint64_t n)
{
    if (a > GUEST_SPACE || n > GUEST_SPACE - a)
        return 0;
    for (uint64_t at = a; at < a + n;) {
        MemBlock b;
        mem_query(at, &b);
        if (b.state == MS_FREE || b.state == MS_INACCESSIBLE || !(b.perm & PERM_R) ||
            b.addr + b.size <= at)
            return 0;
        at = b.addr + b.size;
    }
    return 1;
}

static void queue_pcm_nl(AudOut *s, uint64_t addr, uint64_t bytes)
{
    if (!readable(addr, bytes)) {
        if (first_times(s_unreadable_logged, 4))
            logf_(0, "audout: PCM buffer is outside its readable guest allocation\n");
        return;
    }
    // Only what the host queue can hold is copied: of a longer buffer its end.
    uint64_t limit = plat_audio_limit(s->output);
    if (bytes > limit) {
        if (first_times(s_long_logged, 4))
            logf_(0,
                  "audout: a %llu-byte buffer is longer than the output queue holds, only its "
                  "last %llu bytes are played\n",
                  (unsigned long long)bytes, (unsigned long long)limit);
        addr += bytes - limit;
        bytes = limit;
    }
    if (bytes > s->scratch_cap) {
        uint8_t *p = (uint8_t *)realloc(s->scratch, bytes);
        if (!p)
            return;
        s->scratch = p;
        s->scratch_cap = bytes;
    }
    if (mem_read(s->scratch, addr, bytes) != 0) {
        if (first_times(s_unreadable_logged, 4))
            logf_(0, "audout: PCM buffer is outside its readable guest allocation\n");
        return;
    }
    plat_audio_queue(s->output, s->scratch, bytes);
}

// A record whose PCM is not a whole number of frames, lies outside its own buffer or
// wraps the address space describes no buffer at all: refused before anything is booked.
static int record_sound(const nn_audio_AudioOutBuffer &r, uint32_t frame_bytes)
{
    if (r.data_size % frame_bytes || r.data_size > 0xFFFFFFFFull)
        return 0;
    if (r.data_offset > r.buffer_capacity || r.data_size > r.buffer_capacity - r.data_offset)
        return 0;
    return r.data_offset <= ~0ull - r.buffer && r.data_size <= ~0ull - r.buffer - r.data_offset;
}

static uint32_t append_buffer(AudOut *s, uint64_t tag, IpcBuf buf)
{
    nn_audio_AudioOutBuffer rec;
    memset(&rec, 0, sizeof rec);
    uint64_t bytes = 0;
    uint32_t frame_bytes = s->channels * 2;
    if (buf.addr && buf.size >= 32) {
        if (mem_read(&rec, buf.addr, buf.size >= 40 ? 40 : 32) != 0)
            return GUEST_RC_UNMAPPED;
        if (!record_sound(rec, frame_bytes))
            return AUDOUT_RC_BAD_BUFFER;
        bytes = rec.data_size;
    }
    uint64_t now = g_audout_now();
    pm_lock(&s->lk);
    uint64_t frames = bytes / frame_bytes;
    release_ended_nl(s, now);
    if (s->n + s->rn >= RING) {
        pm_unlock(&s->lk);
        return AUDOUT_RC_BUFFER_FULL;
    }
    if (frames && s->output)
        queue_pcm_nl(s, rec.buffer + rec.data_offset, frames * frame_bytes);
    AudOutEntry &e = s->q[(s->head + s->n) % RING];
    e.start = std::max(clock_nl(s, now), s->last_end);
    e.end = e.start + frames * NS / RATE;
    e.frames = frames;
    e.tag = tag;
    s->n++;
    s->last_end = e.end;
    pm_unlock(&s->lk);
    return 0;
}

// ---- collecting ----

// Zeroes [a, a + n) of guest memory; 0 or MEM_BADSTATE.
static int zero_guest(uint64_t a, uint64_t n)
{
    static const uint8_t zeros[4096] = {};
    if (!mem_range_mapped(a, n))
        return MEM_BADSTATE;
    for (uint64_t done = 0; done < n;) {
        uint64_t k = std::min<uint64_t>(n - done, sizeof zeros);
        if (mem_write(a + done, zeros, k) != 0)
            return MEM_BADSTATE;
        done += k;
    }
    return 0;
}

// Writes released tags into the game's buffer; a tag leaves the ring only once written.
static uint32_t released_buffers(AudOut *s, IpcBuf out, uint32_t *count)
{
    *count = 0;
    if (out.addr && out.size && zero_guest(out.addr, out.size) != 0)
        return GUEST_RC_UNMAPPED;
    uint64_t tags[RING];
    pm_lock(&s->lk);
    release_ended_nl(s, g_audout_now());
    uint32_t k = (uint32_t)std::min<uint64_t>(s->rn, out.addr ? out.size / 8 : 0);
    for (uint32_t i = 0; i < k; i++)
        tags[i] = s->rel[(s->rhead + i) % RING];
    if (k && mem_write(out.addr, tags, 8ull * k) != 0) {
        pm_unlock(&s->lk);
        return GUEST_RC_UNMAPPED;
    }
    s->rhead = (s->rhead + k) % RING;
    s->rn -= k;
    pm_unlock(&s->lk);
    *count = k;
    return 0;
}

static int contains_tag_nl(const AudOut *s, uint64_t tag)
{
    for (uint32_t i = 0; i < s->n; i++)
        if (s->q[(s->head + i) % RING].tag == tag)
            return 1;
    for (uint32_t i = 0; i < s->rn; i++)
        if (s->rel[(s->rhead + i) % RING] == tag)
            return 1;
    return 0;
}

// ---- the clock's step ----

void audout_tick(void)
{
    uint64_t now = g_audout_now();
    pm_lock(&g_audio.outs_lk);
    for (AudOut *s = g_audio.outs; s; s = s->next) {
        pm_lock(&s->lk);
        release_ended_nl(s, now);
        int waiting = s->rn != 0;
        pm_unlock(&s->lk);
        if (waiting)
            kevent_signal(s->ev);
    }
    pm_unlock(&g_audio.outs_lk);
}

// ---- the stream object ----

static AudOut *stream_of(SvcObj *o)
{
    return (AudOut *)o->data;
}

static void audout_destroy(SvcObj *o)
{
    AudOut *s = stream_of(o);
    pm_lock(&g_audio.outs_lk);
    for (AudOut **p = &g_audio.outs; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            break;
        }
    pm_unlock(&g_audio.outs_lk);
    plat_audio_close(s->output);
    s->output = nullptr;
    kobj_unref(&s->ev->o);
    free(s->scratch);
    s->scratch = nullptr;
}

uint32_t audout_host_queued(SvcObj *o)
{
    AudOut *s = stream_of(o);
    pm_lock(&s->lk);
    uint32_t n = plat_audio_queued(s->output);
    pm_unlock(&s->lk);
    return n;
}

static void out_u64(IpcCtx *c, uint64_t v)
{
    ipc_out(c, 0, &v, 8);
    c->out_size = 8;
}

static void out_u8(IpcCtx *c, uint8_t v)
{
    ipc_out(c, 0, &v, 1);
    c->out_size = 1;
}

// Requests that take one buffer "X or else Y" (the auto-select form) send at most one of
// each kind.
static int auto_shape(IpcCtx *c, int na, int nb, int nx, uint32_t raw)
{
    return !c->has_pid && c->na <= na && c->nb <= nb && c->nx <= nx && c->nw == 0 &&
           c->ncopy == 0 && c->raw_size >= raw;
}

static int plain(IpcCtx *c, uint32_t raw)
{
    return ipc_counts(c, 0, 0, 0, 0, 0, raw, raw);
}

static uint32_t nn_audio_detail_IAudioOut_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    AudOut *s = stream_of(o);
    switch (c->cmd) {
    case 0: { // GetAudioOutState
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        pm_lock(&s->lk);
        uint32_t state = s->started ? 0 : 1;
        pm_unlock(&s->lk);
        out32(c, state);
        return 0;
    }
    case 1: // Start
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        pm_lock(&s->lk);
        if (!s->started) {
            plat_audio_start(s->output, 1);
            s->anchor = g_audout_now();
            s->started = 1;
        }
        pm_unlock(&s->lk);
        return 0;
    case 2: { // Stop
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        int waiting = 0;
        pm_lock(&s->lk);
        if (s->started) {
            uint64_t now = g_audout_now();
            release_ended_nl(s, now);
            waiting = audout_flush(s, now);
            s->base += now - s->anchor;
            s->started = 0;
            plat_audio_start(s->output, 0);
        }
        pm_unlock(&s->lk);
        if (waiting)
            kevent_signal(s->ev);
        return 0;
    }
    case 3:   // AppendAudioOutBuffer
    case 7: { // AppendAudioOutBufferAuto
        int ok = c->cmd == 3 ? ipc_counts(c, 0, 1, 0, 0, 0, 8, 8) : auto_shape(c, 1, 0, 1, 8);
        if (!ok)
            return ipc_bad_request(o, c);
        uint64_t tag;
        ipc_in(c, 0, &tag, 8);
        return append_buffer(s, tag, ipc_buf_auto(c->a, c->na, 0, c->x, c->nx, 0));
    }
    case 4: // RegisterBufferEvent
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        out_copy_h(c, ev_handle(s->ev));
        return 0;
    case 5:   // GetReleasedAudioOutBuffers
    case 8: { // GetReleasedAudioOutBuffersAuto
        int ok = c->cmd == 5 ? ipc_counts(c, 0, 0, 1, 0, 0, 0, 0) : auto_shape(c, 0, 1, 0, 0);
        if (!ok)
            return ipc_bad_request(o, c);
        uint32_t count;
        uint32_t rc = released_buffers(s, ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0), &count);
        if (rc)
            return rc;
        out32(c, count);
        return 0;
    }
    case 6: { // ContainsAudioOutBuffer
        if (!plain(c, 8))
            return ipc_bad_request(o, c);
        uint64_t tag;
        ipc_in(c, 0, &tag, 8);
        pm_lock(&s->lk);
        release_ended_nl(s, g_audout_now());
        int found = contains_tag_nl(s, tag);
        pm_unlock(&s->lk);
        out_u8(c, (uint8_t)found);
        return 0;
    }
    case 9: { // GetAudioOutBufferCount
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        pm_lock(&s->lk);
        release_ended_nl(s, g_audout_now());
        uint32_t n = s->n;
        pm_unlock(&s->lk);
        out32(c, n);
        return 0;
    }
    case 10: { // GetAudioOutPlayedSampleCount
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        pm_lock(&s->lk);
        uint64_t now = g_audout_now();
        release_ended_nl(s, now);
        uint64_t played = s->played + head_passed_nl(s, clock_nl(s, now));
        pm_unlock(&s->lk);
        out_u64(c, played);
        return 0;
    }
    case 11: { // FlushAudioOutBuffers
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        pm_lock(&s->lk);
        uint64_t now = g_audout_now();
        release_ended_nl(s, now);
        int waiting = audout_flush(s, now);
        pm_unlock(&s->lk);
        if (waiting)
            kevent_signal(s->ev);
        out_u8(c, 1);
        return 0;
    }
    case 12: { // SetAudioOutVolume
        if (!plain(c, 4))
            return ipc_bad_request(o, c);
        float v;
        ipc_in(c, 0, &v, 4);
        pm_lock(&s->lk);
        s->volume = v;
        plat_audio_volume(s->output, v);
        pm_unlock(&s->lk);
        return 0;
    }
    case 13: { // GetAudioOutVolume
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        pm_lock(&s->lk);
        float v = s->volume;
        pm_unlock(&s->lk);
        uint32_t bits;
        memcpy(&bits, &v, 4);
        out32(c, bits);
        return 0;
    }
    default: return stub_ok(o, c);
    }
}

// ---- the manager ----

static const char k_device_name[] = "DeviceOut";

// The one output device's name into the game's buffer (zeroed first, at most 256 bytes);
// a buffer smaller than the name gets as much of it as fits before a terminating zero.
static uint32_t write_device_name(IpcBuf b)
{
    if (!b.addr || !b.size)
        return 0;
    uint64_t clear = std::min<uint64_t>(b.size, 256);
    if (zero_guest(b.addr, clear) != 0)
        return GUEST_RC_UNMAPPED;
    uint64_t n = b.size < sizeof k_device_name ? b.size - 1 : sizeof k_device_name;
    return mem_write(b.addr, k_device_name, n) == 0 ? 0 : GUEST_RC_UNMAPPED;
}

static uint32_t open_audio_out(IpcCtx *c, IpcBuf name_out)
{
    nn_audio_AudioOutParameter p;
    ipc_in(c, 0, &p, sizeof p);
    uint32_t channels = p.channel_count;
    if (channels != 1 && channels != 2 && channels != 4 && channels != 6)
        channels = 2;
    uint32_t rc = write_device_name(name_out);
    if (rc)
        return rc;
    SvcObj *o = svcobj_new("nn::audio::detail::IAudioOut", nn_audio_detail_IAudioOut_dispatch,
                           sizeof(AudOut));
    AudOut *s = stream_of(o);
    s->channels = channels;
    s->volume = 1.0f;
    s->output = plat_audio_open((uint32_t)RATE, channels);
    s->ev = owned_event("audio out buffers");
    o->destroy = audout_destroy;
    pm_lock(&g_audio.outs_lk);
    s->next = g_audio.outs;
    g_audio.outs = s;
    pm_unlock(&g_audio.outs_lk);
    if (first_times(s_opened_logged, 1))
        logf_(1, "audout: opened (the game asked for %u channels, it gets %u)\n",
              (unsigned)p.channel_count, channels);
    uint32_t reply[4] = {(uint32_t)RATE, channels, 2, 1}; // 16-bit signed, stopped
    ipc_out(c, 0, reply, sizeof reply);
    c->out_size = sizeof reply;
    out_obj(c, o);
    return 0;
}

static uint32_t nn_audio_detail_IAudioOutManager_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0:   // ListAudioOuts
    case 2: { // ListAudioOutsAuto
        int ok = c->cmd == 0 ? ipc_counts(c, 0, 0, 1, 0, 0, 0, 0) : auto_shape(c, 0, 1, 0, 0);
        if (!ok)
            return ipc_bad_request(o, c);
        IpcBuf b =
            c->cmd == 0 ? ipc_buf(c->b, c->nb, 0) : ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0);
        uint32_t rc = write_device_name(b);
        if (rc)
            return rc;
        out32(c, b.addr && b.size ? 1 : 0);
        return 0;
    }
    case 1: // OpenAudioOut
    case 3: // OpenAudioOutAuto
        if (!ipc_counts(c, 1, 1, 1, c->cmd == 3, 1, 16, 16))
            return ipc_bad_request(o, c);
        return open_audio_out(c, c->cmd == 1 ? ipc_buf(c->b, c->nb, 0)
                                             : ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0));
    default: return stub_ok(o, c);
    }
}

SvcObj *new_audout(void)
{
    return svcobj_new("nn::audio::detail::IAudioOutManager",
                      nn_audio_detail_IAudioOutManager_dispatch, 0);
}
