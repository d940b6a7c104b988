// The audio renderer's services ("audren:u"): the manager that opens renderers and
// audio-device objects ("nn::audio::detail::IAudioRendererManager"), the renderer itself
// ("nn::audio::detail::IAudioRenderer": parameters, state, the update request) and the
// audio device ("nn::audio::detail::IAudioDevice": device names, volume, events).
//
// A renderer object's spare words: 0 rate, 1 samples a frame, 2 mix buffers, 3 state (0
// started, 1 stopped; read by the audio clock, so accessed atomically), 4 its ARHost
// (null when opening failed), 6 the rendering time limit in percent (stored only).
// The host lives exactly as long as the object: made by audren_open, freed by ar_destroy,
// which unlinks it from ar_list under ar_lk first, so the clock never sees a freed host.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/audren.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/audio.h"

// Results of the audio module (153).
enum : uint32_t {
    // A code is the module plus the description times 512: 153 + 2 * 512 = 1177, 153 + 4 * 512 =
    // 2201 and 153 + 41 * 512 = 21145.
    AUDREN_RC_NOT_OPENED = 1177, // description 2: no renderer, no state, update refused
    AUDREN_RC_OUT_SMALL = 2201,  // description 4: output buffer too small
    AUDREN_RC_MALFORMED = 21145, // description 41: malformed update or buffers
};

// Shared by all renderers, so the revision is logged for the first successful update in the
// process and not once per renderer.
static std::atomic<int> s_rev_logged;

// The acquire load pairs with the release store in set_word. audren_tick loads word 3 the same
// way, so whoever sees a new value also sees what was written before it.
static uint64_t word(SvcObj *o, int i)
{
    return __atomic_load_n(&o->u[i], __ATOMIC_ACQUIRE);
}
static void set_word(SvcObj *o, int i, uint64_t v)
{
    __atomic_store_n(&o->u[i], v, __ATOMIC_RELEASE);
}

// Null until audren_open has succeeded and again after ar_destroy, so callers test it before they
// take the host's lock.
static ARHost *host_of(SvcObj *o)
{
    return (ARHost *)word(o, 4);
}

// ---- opening and closing ----

static void ar_destroy(SvcObj *obj)
{
    // Without a host nothing was linked or allocated, so there is nothing to undo.
    ARHost *h = host_of(obj);
    if (!h)
        return;
    pm_lock(&ar_lk);
    // Walking the address of each link instead of the nodes lets the head and a middle entry be
    // unlinked by the same assignment.
    for (ARHost **p = &ar_list; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    pm_unlock(&ar_lk);
    // audren_tick holds ar_lk for its whole walk. Once the unlink is done no tick is using h or
    // can find it again, so the stream, state and stereo frame are released outside the lock.
    // Freeing before the unlink would leave the clock a dangling list entry.
    plat_audio_close(h->out);
    audren_state_free(h->st);
    free(h->stereo);
    free(h);
    set_word(obj, 4, 0);
}

// Returns 1 with the host linked into ar_list, or 0 with nothing kept. On failure word 4 stays
// null and obj->destroy is not set here, so the caller only has to drop the object.
static int audren_open(SvcObj *obj, const nn_audio_detail_AudioRendererParameterInternal *p,
                       uint64_t work, uint64_t work_size)
{
    ARHost *h = (ARHost *)calloc(1, sizeof(ARHost));
    ARState *st = audren_state_new(p);
    // Two 16-bit samples for each sample of the frame: 240 samples need 480 values, or 960 bytes.
    // audren_tick queues the same 4 bytes a sample from this buffer.
    int16_t *stereo =
        st ? (int16_t *)calloc(2 * (size_t)p->sample_count, sizeof(int16_t)) : nullptr;
    // The three allocations are judged together, before any of them is attached to the object, so
    // one failure path releases whichever succeeded.
    if (!h || !st || !stereo) {
        logf_(0, "audren: no renderer state for these parameters (rate %u, %u samples a frame)\n",
              p->sample_rate, p->sample_count);
        free(h);
        audren_state_free(st);
        free(stereo);
        return 0;
    }
    st->work = work;
    st->work_size = work_size;
    h->obj = obj;
    h->st = st;
    h->stereo = stereo;
    // The host is filled in completely before it enters ar_list, because the clock may visit it as
    // soon as ar_lk is released.
    set_word(obj, 4, (uint64_t)h);
    obj->destroy = ar_destroy;
    pm_lock(&ar_lk);
    h->next = ar_list;
    ar_list = h;
    pm_unlock(&ar_lk);
    logf_(1,
          "audren: opened at %u Hz, %u samples a frame, %u mix buffers, %u voices, %u effects, "
          "%u sinks\n",
          p->sample_rate, p->sample_count, p->mix_buffer_count, p->voice_count, p->effect_count,
          p->sink_count);
    return 1;
}

// ---- the renderer ----

static uint32_t audren_update(SvcObj *obj, IpcBuf in, IpcBuf out)
{
    // Only null buffers and an input shorter than the 64-byte header are refused here. The section
    // sizes and the output size are judged in audren_state_update.
    if (!in.addr || !out.addr || in.size < 64)
        return AUDREN_RC_MALFORMED;
    ARHost *h = host_of(obj);
    if (!h)
        return AUDREN_RC_NOT_OPENED;
    // The same lock is held by audren_tick around a frame, so a frame renders the graph from
    // before or after an update, not a half-applied one. The revision tag is read under it too.
    pm_lock(&h->lk);
    int r = audren_state_update(h->st, in.addr, in.size, out.addr, out.size);
    uint32_t tag = h->st->rev;
    pm_unlock(&h->lk);
    // The negative numbers are the result descriptions: -41 becomes the malformed code and -4 the
    // small-output code. Any other nonzero value falls through to the not-opened code.
    if (r == -41)
        return AUDREN_RC_MALFORMED;
    if (r == -4)
        return AUDREN_RC_OUT_SMALL;
    if (r)
        return AUDREN_RC_NOT_OPENED;
    // The cheap load skips the exchange once the line is out; the exchange lets just one of
    // several racing threads log. The revision is the tag's top byte counted from '0', so '5'
    // gives 5 and ':' gives 10.
    if (s_rev_logged.load(std::memory_order_relaxed) == 0 &&
        s_rev_logged.exchange(1, std::memory_order_relaxed) == 0)
        logf_(1, "audren: rendering, revision %d\n", (int)(tag >> 24 & 0xFF) - '0');
    return 0;
}

// The form of a command with raw argument bytes and no buffers or handles; raw is the size that
// its arguments must have.
static int plain(IpcCtx *c, uint32_t raw)
{
    return ipc_counts(c, 0, 0, 0, 0, 0, raw, raw);
}

static uint32_t nn_audio_detail_IAudioRenderer_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: // GetSampleRate
    case 1: // GetSampleCount
    case 2: // GetMixBufferCount
    case 3: // GetState
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        // Commands 0 to 3 have the same numbers as the spare words they report, so the command
        // indexes the word directly. Renumbering the words would change these replies.
        out32(c, (uint32_t)word(o, (int)c->cmd));
        return 0;
    case 4: // RequestUpdate
        if (!ipc_counts(c, 0, 1, 2, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        return audren_update(o, ipc_buf(c->a, c->na, 0), ipc_buf(c->b, c->nb, 0));
    case 5: // Start
    case 6: // Stop
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        // The store doesn't wait for a frame already being rendered. audren_tick reads the word
        // again after taking the host's lock, so an update made after a stop marks the point from
        // which no frame runs.
        set_word(o, 3, c->cmd == 5 ? 0 : 1);
        return 0;
    case 7: // QuerySystemEvent
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        // The event belongs to the shared audio state, so all renderers hand out handles to the
        // same one.
        out_copy_h(c, ev_handle(g_audio.ev));
        return 0;
    case 8: { // SetRenderingTimeLimit
        if (!plain(c, 4))
            return ipc_bad_request(o, c);
        uint32_t v;
        ipc_in(c, 0, &v, 4);
        set_word(o, 6, v);
        return 0;
    }
    case 9: // GetRenderingTimeLimit
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        out32(c, (uint32_t)word(o, 6));
        return 0;
    case 10: { // RequestUpdateAuto
        if (!ipc_counts(c, 0, 1, 2, 1, 0, 0, 0))
            return ipc_bad_request(o, c);
        // The input comes from an A or an X buffer. The output is the first B buffer, or the first
        // C buffer when B is null.
        IpcBuf in = ipc_buf_auto(c->a, c->na, 0, c->x, c->nx, 0);
        IpcBuf out = ipc_buf(c->b, c->nb, 0);
        if (!out.addr)
            out = ipc_buf(c->c, c->nc, 0);
        return audren_update(o, in, out);
    }
    case 11: // ExecuteAudioRendererRendering: the clock renders on its own
        return 0;
    default: return stub_ok(o, c);
    }
}

// Both open commands end here, after their argument size has been checked; they differ only in the
// work buffer passed on.
static uint32_t open_renderer(SvcObj *mgr, IpcCtx *c, uint64_t work, uint64_t work_size)
{
    (void)mgr;
    nn_audio_detail_AudioRendererParameterInternal p;
    ipc_in(c, 0, &p, sizeof p);
    SvcObj *o =
        svcobj_new("nn::audio::detail::IAudioRenderer", nn_audio_detail_IAudioRenderer_dispatch, 0);
    o->u[0] = p.sample_rate;
    o->u[1] = p.sample_count;
    o->u[2] = p.mix_buffer_count;
    // The state must be stopped before audren_open links the host, or the clock could render the
    // renderer before the client has started it.
    o->u[3] = 1;
    o->u[6] = 100;
    if (!audren_open(o, &p, work, work_size)) {
        // audren_open has already released its own memory, so dropping the object is all that is
        // left.
        svcobj_unref(o);
        return AUDREN_RC_NOT_OPENED;
    }
    out_obj(c, o);
    return 0;
}

// ---- the audio device ----

static const char k_device[] = "AudioTvOutput";

// The source holds 256 bytes, so n must not exceed 256; both callers keep to that.
static uint32_t zero_guest(uint64_t a, uint64_t n)
{
    static const uint8_t zeros[256] = {};
    return mem_write(a, zeros, n) == 0 ? 0 : GUEST_RC_UNMAPPED;
}

// The device-name list: the one name, when the buffer holds a whole 256-byte entry.
static uint32_t list_devices(IpcCtx *c, IpcBuf b)
{
    uint32_t n = 0;
    if (b.addr && b.size >= 256) {
        // The whole entry is cleared first, so the bytes after the name are zero. The name is then
        // written with its terminator, 14 bytes in all. A smaller buffer gets a count of 0 and
        // still succeeds.
        if (zero_guest(b.addr, 256) || mem_write(b.addr, k_device, sizeof k_device))
            return GUEST_RC_UNMAPPED;
        n = 1;
    }
    out32(c, n);
    return 0;
}

// The active device's name, cut so that a terminating zero always remains.
static uint32_t active_device(IpcBuf b)
{
    if (!b.addr || !b.size)
        return 0;
    uint64_t clear = std::min<uint64_t>(b.size, 256);
    if (zero_guest(b.addr, clear))
        return GUEST_RC_UNMAPPED;
    // With an 8-byte buffer clear is 8 and n is 7, which leaves "AudioTv" and one zero. From 14
    // bytes on the full 13 letters fit.
    uint64_t n = std::min<uint64_t>(clear - 1, sizeof k_device - 1);
    return mem_write(b.addr, k_device, n) == 0 ? 0 : GUEST_RC_UNMAPPED;
}

static void out_f32(IpcCtx *c, float v)
{
    // The bit pattern is copied, not the number converted: 1.0f goes out as 0x3F800000, whereas a
    // cast would send 1.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    out32(c, bits);
}

// One B buffer, or (when it is null) a C buffer: the auto-select form.
static int auto_b(IpcCtx *c)
{
    return !c->has_pid && c->na == 0 && c->nb <= 1 && c->nx == 0 && c->nw == 0 && c->ncopy == 0;
}

static uint32_t nn_audio_detail_IAudioDevice_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: // ListAudioDeviceName
        if (!ipc_counts(c, 0, 0, 1, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        return list_devices(c, ipc_buf(c->b, c->nb, 0));
    case 6: // ListAudioDeviceNameAuto
        if (!auto_b(c))
            return ipc_bad_request(o, c);
        return list_devices(c, ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0));
    case 2: // GetAudioDeviceOutputVolume
        if (!ipc_counts(c, 0, 1, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        // The volume is a constant, so the reply doesn't depend on any volume a client has set.
        out_f32(c, 1.0f);
        return 0;
    case 8: // GetAudioDeviceOutputVolumeAuto
        if (!ipc_counts(c, 0, 1, 0, 1, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_f32(c, 1.0f);
        return 0;
    case 3:  // GetActiveAudioDeviceName
    case 13: // GetActiveAudioOutputDeviceName
        if (!ipc_counts(c, 0, 0, 1, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        return active_device(ipc_buf(c->b, c->nb, 0));
    case 10: // GetActiveAudioDeviceNameAuto
        if (!auto_b(c))
            return ipc_bad_request(o, c);
        return active_device(ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0));
    case 4:  // QueryAudioDeviceSystemEvent
    case 11: // QueryAudioDeviceInputEvent
    case 12: // QueryAudioDeviceOutputEvent
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        // Commands 4, 11 and 12 map to words 0, 1 and 2, the order in which new_auddev stores the
        // system, input and output events.
        out_copy_h(c, ev_handle((KEvent *)o->u[c->cmd == 4 ? 0 : c->cmd == 11 ? 1 : 2]));
        return 0;
    case 5: // GetActiveChannelCount
        if (!plain(c, 0))
            return ipc_bad_request(o, c);
        // Matches the host stream, which audren_tick opens with two channels.
        out32(c, 2);
        return 0;
    default: return stub_ok(o, c);
    }
}

static void auddev_destroy(SvcObj *o)
{
    // Drops the references that new_auddev left in words 0 to 2.
    for (int i = 0; i < 3; i++)
        if (o->u[i])
            kobj_unref(&((KEvent *)o->u[i])->o);
}

// Each call makes a separate object with its own three events, which live in its words until
// auddev_destroy.
static SvcObj *new_auddev(void)
{
    SvcObj *o =
        svcobj_new("nn::audio::detail::IAudioDevice", nn_audio_detail_IAudioDevice_dispatch, 0);
    static const char *names[3] = {"audio device system", "audio device input",
                                   "audio device output"};
    for (int i = 0; i < 3; i++) {
        KEvent *e = owned_event(names[i]);
        // Signalled at creation, so a client's first wait doesn't hang on a device change that may
        // never come.
        kevent_signal(e);
        o->u[i] = (uint64_t)e;
    }
    o->destroy = auddev_destroy;
    return o;
}

// ---- the manager ----

static uint32_t nn_audio_detail_IAudioRendererManager_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: { // OpenAudioRenderer: the work buffer's transfer memory and the process
        if (!ipc_counts(c, 1, 0, 0, 0, 2, 72, 72))
            return ipc_bad_request(o, c);
        uint64_t work = 0, work_size = 0;
        // The reference is held only while address and size are copied, so the renderer keeps two
        // numbers and no hold on the transfer memory. If the handle gives no such object, both
        // stay 0 and the opening goes on.
        if (KTmem *t = (KTmem *)h_get_ref(c->copy_h[0], KO_TMEM)) {
            work = t->addr;
            work_size = t->size;
            kobj_unref(&t->o);
        }
        return open_renderer(o, c, work, work_size);
    }
    case 3: // OpenAudioRendererForManualExecution
        if (!ipc_counts(c, 1, 0, 0, 0, 1, 80, 80))
            return ipc_bad_request(o, c);
        return open_renderer(o, c, 0, 0);
    case 1: { // GetWorkBufferSize
        if (!plain(c, 52))
            return ipc_bad_request(o, c);
        nn_audio_detail_AudioRendererParameterInternal p;
        ipc_in(c, 0, &p, sizeof p);
        // Each product is a multiple of 512, so 3584 of the 19968 rounds the sum up to a 4096-byte
        // page and 16384 stays as a fixed part. Ten voices and one sink give 10752 + 19968 =
        // 30720, masked to 28672. The casts keep large counts from wrapping in 32 bits.
        uint64_t size = ((uint64_t)p.voice_count * 1024 + (uint64_t)p.sink_count * 512 +
                         (uint64_t)p.effect_count * 2048 + 19968) &
                        ~0xFFFull;
        ipc_out(c, 0, &size, 8);
        c->out_size = 8;
        return 0;
    }
    case 2: // GetAudioDeviceService
        if (!plain(c, 8))
            return ipc_bad_request(o, c);
        out_obj(c, new_auddev());
        return 0;
    case 4: // GetAudioDeviceServiceWithRevisionInfo
        if (!plain(c, 16))
            return ipc_bad_request(o, c);
        out_obj(c, new_auddev());
        return 0;
    default: return stub_ok(o, c);
    }
}

SvcObj *new_audren(void)
{
    return svcobj_new("nn::audio::detail::IAudioRendererManager",
                      nn_audio_detail_IAudioRendererManager_dispatch, 0);
}
