// The second half of an audio renderer frame and the clock's tick: each mix's effects
// run in processing order, every sub-mix is routed into its destination, the final mix
// takes its volume and goes to the sinks (a device sink makes the stereo frame the host
// hears, a circular-buffer sink writes 16-bit PCM into guest memory), and the audio
// clock's tick renders one frame of every started renderer into its own host stream.
//
// Lock order: ar_lk, then one host's lk, then the guest-memory lock (taken inside the
// memory helpers). The host stream is used under ar_lk alone.
#include <math.h>
#include <string.h>

#include <atomic>

#include "nx/hle/services/audren.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/platform/backend/audio.h"

ARHost *ar_list;
PMutex ar_lk; // guards ar_list and each host's out and out_failed; before any host's lk

static uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

int16_t ar_sat16(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return (int16_t)lrintf(v);
}

static float *mix_buf(const ARState *st, const ARMix &m, uint32_t b)
{
    return st->buf + (size_t)st->frame * ((uint32_t)m.offset + b);
}

// Runs the mix's effects in processing order: each order value runs one effect (the
// lowest index among equals), and an order of 0xFFFFFFFF ends the sequence.
static void run_effects(ARState *st, uint32_t mi)
{
    uint64_t threshold = 0;
    for (;;) {
        AREffect *best = nullptr;
        for (uint32_t i = 0; i < st->neffects; i++) {
            AREffect *e = &st->effect[i];
            if (!e->type || e->mix_id != mi || e->order < threshold)
                continue;
            if (!best || e->order < best->order)
                best = e;
        }
        if (!best)
            return;
        ar_effect_run(st, &st->mix[mi], best);
        if (best->order == 0xFFFFFFFF)
            return;
        threshold = (uint64_t)best->order + 1;
    }
}

static void add_scaled(float *dst, const float *src, float g, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++)
        dst[k] += g * src[k];
}

static void route(ARState *st, uint32_t mi)
{
    ARMix &m = st->mix[mi];
    if (mi == 0) {
        for (uint32_t b = 0; b < m.buffers; b++) {
            float *x = mix_buf(st, m, b);
            for (uint32_t k = 0; k < st->frame; k++)
                x[k] *= m.volume;
        }
        return;
    }
    if ((uint32_t)m.dest == KIV_AUDREN_NONE && st->nsplit && ar_rev(st) >= 2 && m.buffers &&
        m.dest_splitter < st->nsplit) {
        const ARSplitter &sp = st->split[m.dest_splitter];
        int32_t d = sp.head;
        for (uint32_t j = 0; j < sp.count && d >= 0 && (uint32_t)d < st->ndest; j++) {
            const ARDest &de = st->dest[d];
            d = de.next;
            if (!de.in_use || de.mix_id >= st->nmix || st->mix[de.mix_id].distance < 0)
                continue;
            const ARMix &t = st->mix[de.mix_id];
            const float *src = mix_buf(st, m, j % m.buffers);
            for (uint32_t tb = 0; tb < t.buffers; tb++) {
                float g = m.volume * de.vol[tb];
                if (g != 0)
                    add_scaled(mix_buf(st, t, tb), src, g, st->frame);
            }
        }
        return;
    }
    if (m.dest >= 0 && (uint32_t)m.dest < st->nmix && st->mix[m.dest].distance >= 0) {
        const ARMix &t = st->mix[m.dest];
        for (uint32_t s = 0; s < m.buffers; s++)
            for (uint32_t tb = 0; tb < t.buffers; tb++) {
                float g = m.volume * m.vol[s][tb];
                if (g != 0)
                    add_scaled(mix_buf(st, t, tb), mix_buf(st, m, s), g, st->frame);
            }
    }
}

static void device_sink(ARState *st, ARSink *s, int16_t *stereo, int *device)
{
    const uint8_t *p = s->p;
    const ARMix &fm = st->mix[0];
    uint32_t nch = rd32(p + 256);
    if (!stereo || nch < 1 || nch > 6)
        return;
    const float *in[6];
    for (uint32_t c = 0; c < nch; c++) {
        int8_t i = (int8_t)p[260 + c];
        if (i < 0 || (uint32_t)i >= fm.buffers)
            return;
        in[c] = mix_buf(st, fm, (uint32_t)i);
    }
    float co[4] = {1.0f, 0.707f, 0.251f, 0.707f};
    if (p[267])
        memcpy(co, p + 268, sizeof co);
    for (uint32_t k = 0; k < st->frame; k++) {
        float l, r;
        if (nch == 6) {
            float c = in[2][k] * co[1] + in[3][k] * co[2];
            l = in[4][k] * co[3] + (in[0][k] * co[0] + c);
            r = in[5][k] * co[3] + (in[1][k] * co[0] + c);
        } else {
            l = in[0][k];
            r = nch >= 2 ? in[1][k] : in[0][k];
        }
        stereo[2 * k] = ar_sat16(l);
        stereo[2 * k + 1] = ar_sat16(r);
    }
    *device = 1;
}

static void circular_sink(ARState *st, ARSink *s)
{
    const uint8_t *p = s->p;
    const ARMix &fm = st->mix[0];
    uint64_t addr, size = rd32(p + 8);
    memcpy(&addr, p, 8);
    uint32_t n = rd32(p + 12);
    if (!addr || !size || n >= 7)
        return;
    uint64_t block = 2ull * st->frame, start = s->pos, at = start;
    int16_t pcm[1024];
    for (uint32_t i = 0; i < n; i++) {
        if (at + block > size) {
            at = 0;
            continue;
        }
        int8_t idx = (int8_t)p[28 + i];
        if (idx >= 0 && (uint32_t)idx < fm.buffers) {
            const float *x = mix_buf(st, fm, (uint32_t)idx);
            for (uint32_t k = 0; k < st->frame; k++)
                pcm[k] = ar_sat16(x[k]);
        } else {
            memset(pcm, 0, block);
        }
        ar_write(st, addr + at, pcm, block);
        at += block;
        if (at >= size)
            at = 0;
    }
    s->last2 = s->last;
    s->last = (uint32_t)start;
    s->pos = (uint32_t)((start + n * block) % size);
}

void sink_frame(ARState *st, ARSink *sink, int16_t *stereo, int *device)
{
    if (sink->type == KIV_AUDREN_SINK_DEVICE)
        device_sink(st, sink, stereo, device);
    else if (sink->type == KIV_AUDREN_SINK_CIRCULAR)
        circular_sink(st, sink);
}

int audren_frame(ARState *st, int16_t *stereo)
{
    audren_voices(st);
    for (uint32_t i = 0; i < st->norder; i++) {
        uint32_t mi = (uint32_t)st->order[i];
        if (st->mix[mi].distance < 0)
            continue;
        run_effects(st, mi);
        route(st, mi);
    }
    int device = 0;
    if (st->mix[0].distance >= 0) {
        for (uint32_t i = 0; i < st->nsinks; i++) {
            ARSink *s = &st->sink[i];
            if (s->in_use && s->type == KIV_AUDREN_SINK_DEVICE)
                sink_frame(st, s, device ? nullptr : stereo, &device);
        }
        for (uint32_t i = 0; i < st->nsinks; i++) {
            ARSink *s = &st->sink[i];
            int unused = 0;
            if (s->in_use && s->type == KIV_AUDREN_SINK_CIRCULAR)
                sink_frame(st, s, nullptr, &unused);
        }
    }
    st->frames++;
    return device;
}

void audren_tick(void)
{
    pm_lock(&ar_lk);
    for (ARHost *h = ar_list; h; h = h->next) {
        if (__atomic_load_n(&h->obj->u[3], __ATOMIC_ACQUIRE) != 0)
            continue;
        pm_lock(&h->lk);
        // Once a stop and an update have passed the lock, no frame renders until a start.
        if (__atomic_load_n(&h->obj->u[3], __ATOMIC_ACQUIRE) != 0) {
            pm_unlock(&h->lk);
            continue;
        }
        int device = audren_frame(h->st, h->stereo);
        uint32_t rate = h->st->rate, frame = h->st->frame;
        pm_unlock(&h->lk);
        if (!device)
            continue;
        if (!h->out && !h->out_failed) {
            h->out = plat_audio_open(rate, 2);
            if (h->out)
                plat_audio_start(h->out, 1);
            else
                h->out_failed = 1;
        }
        // About 100 ms queued at most: a renderer whose frames come faster than the host
        // plays them loses frames instead of gaining latency.
        if (h->out && plat_audio_queued(h->out) <= 4 * (rate / 10))
            plat_audio_queue(h->out, h->stereo, 4ull * frame);
    }
    pm_unlock(&ar_lk);
}
