// The audio renderer's update and status buffers: one update describes the whole graph
// (memory pools, voices with their wave buffers, channel volumes, effects, splitters,
// mixes and sinks); it is checked against the counts the renderer was opened with, copied
// into the state and answered with one status buffer.
//
// Every refusal but one comes before any change: the sizes are checked and the sections
// the counts bound are copied out of guest memory first. The one exception is a bad mix
// section from revision 7 on, found after the splitters were applied (the console's order).
// Guest addresses inside records are checked against the memory pools of this same update
// (pools come first); a record that points outside them is not taken.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/services/audren.h"
#include "nx/memory/memory.h"

// Record sizes in bytes; take_voice and its siblings read at fixed offsets within them. The newer
// voice is 24 bytes longer because each of its two filters grew from 12 to 24 bytes.
static constexpr uint64_t VOICE_OLD = 368, VOICE_NEW = 392, POOL = 32, RES = 112, EFFECT = 192,
                          MIX = 2352, SINK = 320;

static uint16_t rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
// Copying instead of casting the pointer lets a field sit at any alignment.
static uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static uint64_t rd64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
static float rdf(const uint8_t *p)
{
    float v;
    memcpy(&v, p, 4);
    return v;
}
static void wr32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// Each warning site logs at most four times per process.
static int site_open(std::atomic<int> &n)
{
    // The counter rises on each call, so the values 0 to 3 pass and later ones don't. Call it only
    // once the failure is established, or good updates would use up the four lines.
    return n.fetch_add(1, std::memory_order_relaxed) < 4;
}
static std::atomic<int> s_fit, s_differ, s_small, s_mix7;

// The counts a delay or reverb effect may hold; 0, 3 and 5, for example, are refused.
static int valid_count(uint32_t n)
{
    return n == 1 || n == 2 || n == 4 || n == 6;
}

// ---- splitters ----

void update_splitters(ARState *st, uint64_t sec, uint64_t size, uint32_t rv)
{
    // Nothing is reported back: a bad record ends the walk, and whatever was applied before it
    // stays.
    if (size < 32 || rv < 2 || !st->nsplit || !st->ndest)
        return;
    uint8_t h[32];
    if (mem_read(h, sec, 32) != 0 || memcmp(h, "SNDH", 4) != 0)
        return;
    uint32_t ninfo = rd32(h + 4), ndst = rd32(h + 8);
    uint64_t at = 32;
    if (size >= 48 && ninfo) {
        // The subtraction can't wrap: at starts at 32 with size at least 48, and grows only by
        // lengths already found to fit in the remainder.
        for (uint32_t n = 0; n < ninfo && size - at >= 16; n++) {
            uint8_t r[16];
            if (mem_read(r, sec + at, 16) != 0 || memcmp(r, "SNDI", 4) != 0)
                break;
            uint32_t id = rd32(r + 4), cnt = rd32(r + 12);
            // 16 bytes of header, 4 for each destination id and 12 more: two destinations make 36
            // bytes, with ids at 16 and 20. The 64-bit product keeps a huge count from wrapping
            // past the check below.
            uint64_t len = 28 + 4ull * cnt;
            if (id >= st->nsplit || len > size - at)
                break;
            ARSplitter &sp = st->split[id];
            int32_t d = sp.head;
            // Cuts each link of the old chain, so destinations the new list leaves out don't keep
            // pointing into it. The walk takes at most ndest steps.
            for (uint32_t k = 0; k < st->ndest && d >= 0 && (uint32_t)d < st->ndest; k++) {
                int32_t nx = st->dest[d].next;
                st->dest[d].next = -1;
                d = nx;
            }
            sp.head = -1;
            sp.count = 0;
            // Before revision 5 a splitter gets at most an equal share of the destinations: with
            // 24 destinations, 4 splitters and a count of 10, six are taken.
            uint32_t take = rv < 5 ? std::min(cnt, st->ndest / st->nsplit) : cnt;
            int32_t prev = -1;
            for (uint32_t j = 0; j < take; j++) {
                uint8_t w[4];
                if (mem_read(w, sec + at + 16 + 4ull * j, 4) != 0)
                    break;
                uint32_t di = rd32(w);
                // An id out of range ends the chain at the entries linked so far. sp.count covers
                // just those, and route relies on it as its bound.
                if (di >= st->ndest)
                    break;
                st->dest[di].next = -1;
                if (prev < 0)
                    sp.head = (int32_t)di;
                else
                    st->dest[prev].next = (int32_t)di;
                prev = (int32_t)di;
                sp.count++;
            }
            // Steps over the full record even if the chain was cut short, so the next header is
            // found at the right place.
            at += len;
        }
    }
    // The destination record and the position of its in-use byte both depend on the revision, so
    // the two lines must change together.
    uint64_t dlen = rv >= 15 ? 168 : rv >= 12 ? 144 : 112;
    uint64_t in_use_at = rv >= 15 ? 156 : rv >= 12 ? 132 : 108;
    uint8_t r[168];
    // at <= size is tested before the subtraction, which would wrap otherwise.
    for (uint32_t n = 0; n < ndst && at <= size && dlen <= size - at; n++, at += dlen) {
        if (mem_read(r, sec + at, dlen) != 0 || memcmp(r, "SNDD", 4) != 0)
            break;
        uint32_t id = rd32(r + 4);
        if (id >= st->ndest)
            break;
        ARDest &d = st->dest[id];
        d.mix_id = rd32(r + 104);
        memcpy(d.vol, r + 8, sizeof d.vol);
        uint8_t in_use = r[in_use_at];
        // A destination that just came into use takes its new volumes as the previous ones too, so
        // values from an earlier use don't carry over.
        if (!d.in_use && in_use) {
            memcpy(d.prev, d.vol, sizeof d.vol);
            d.need_update = 0;
        }
        d.in_use = in_use;
    }
}

// ---- voices ----

// Bytes a slot must hold to reach sample s.
static uint64_t wave_bytes(uint8_t format, int64_t s)
{
    switch (format) {
    case KIV_AUDREN_PCMF32: return (uint64_t)s * 4;
    case KIV_AUDREN_PCM8: return (uint64_t)s;
    case KIV_AUDREN_ADPCM: {
        // ADPCM packs 14 samples into 8 bytes, a header byte and seven bytes of two samples.
        // Sample 17 is one full block plus 3 samples: 8 + (1 + 1 + 1) = 11 bytes. The caller rules
        // out negative positions.
        uint64_t r = (uint64_t)s % 14;
        return (uint64_t)s / 14 * 8 + (r ? r / 2 + r % 2 + 1 : 0);
    }
    default: return (uint64_t)s * 2;
    }
}

static void take_wave(ARState *st, ARVoice *v, uint32_t slot, const uint8_t *r)
{
    // A nonzero byte here leaves the slot as it is, so a buffer taken earlier isn't queued again.
    if (r[26])
        return;
    ARWave w;
    memset(&w, 0, sizeof w);
    w.addr = rd64(r);
    w.size = rd64(r + 8);
    w.start = (int32_t)rd32(r + 16);
    w.end = (int32_t)rd32(r + 20);
    w.loop = r[24];
    w.ended = r[25];
    w.loop_count = (int32_t)rd32(r + 28);
    w.ctx = rd64(r + 32);
    w.ctx_size = rd64(r + 40);
    w.loop_start = (int32_t)rd32(r + 48);
    w.loop_end = (int32_t)rd32(r + 52);
    // The sign tests come first, because wave_bytes converts to unsigned and a negative position
    // would turn into a huge one. A 2-byte format with end 480 needs size to be at least 960.
    if (w.start < 0 || w.end < 0 || wave_bytes(v->format, w.start) > w.size ||
        wave_bytes(v->format, w.end) > w.size)
        return;
    // An empty buffer reads nothing (it ends at once), so it needs no pool.
    if ((w.size && !ar_in_pool(st, w.addr, w.size)) ||
        (w.ctx_size && !ar_in_pool(st, w.ctx, w.ctx_size))) {
        ar_warn(st, KIV_AUDREN_WARN_POOL,
                "a wave buffer lies outside every attached memory pool: it is not played");
        return;
    }
    // The slot is written only after all checks, so a refused record leaves its old contents.
    // Clearing sent marks the buffer as not yet handed over.
    w.sent = 0;
    v->wave[slot] = w;
}

static void take_voice(ARState *st, ARVoice *v, const uint8_t *r, uint32_t rv)
{
    // A new voice starts from zero with all its slots marked as sent, so only buffers that
    // take_wave accepts below are pending.
    if (r[8]) {
        memset(v, 0, sizeof *v);
        v->fresh = 1;
        v->play = KIV_AUDREN_STOPPED;
        for (ARWave &w : v->wave)
            w.sent = 1;
    }
    v->in_use = r[9];
    if (!v->in_use)
        return;
    // Saved before the switch, which may change play.
    v->last_play = v->play;
    switch (r[10]) {
    case 0: v->play = KIV_AUDREN_STARTED; break;
    case 2: v->play = KIV_AUDREN_PAUSED; break;
    case 1:
        // A stop request moves a running or paused voice to stopping, not straight to stopped; a
        // voice already stopped stays so. Values other than 0 to 2 change nothing.
        if (v->play != KIV_AUDREN_STOPPED)
            v->play = KIV_AUDREN_STOPPING;
        break;
    }
    v->format = r[11];
    v->rate = rd32(r + 12);
    uint32_t ch = rd32(r + 24);
    // Clamped to 1 through 6, the number of channel resource ids a voice holds in res.
    v->channels = (uint8_t)(ch == 0 ? 1 : ch > 6 ? 6 : ch);
    v->pitch = rdf(r + 28);
    v->volume = rdf(r + 32);
    for (int f = 0; f < 2; f++) {
        float c[5];
        if (rv >= 15) {
            const uint8_t *q = r + 36 + 24 * f;
            v->bq_on[f] = q[0];
            for (int i = 0; i < 5; i++)
                c[i] = rdf(q + 4 + 4 * i);
        } else {
            const uint8_t *q = r + 36 + 12 * f;
            v->bq_on[f] = q[0];
            // Older revisions hold signed fixed point with 14 fraction bits: 16384 is 1.0 and
            // -8192 is -0.5. The int16_t cast restores the sign that rd16 drops.
            for (int i = 0; i < 5; i++)
                c[i] = (float)(int16_t)rd16(q + 2 + 2 * i) / 16384.0f;
        }
        v->bq_b[f][0] = c[0], v->bq_b[f][1] = c[1], v->bq_b[f][2] = c[2];
        v->bq_a[f][0] = c[3], v->bq_a[f][1] = c[4];
    }
    // The fields after the filters move by the 24 bytes the two filters gained, so each later
    // offset adds o.
    uint32_t o = rv >= 15 ? 24 : 0;
    v->wave_count = rd32(r + 60 + o);
    v->wave_index = rd16(r + 64 + o) & 3;
    v->data = rd64(r + 72 + o);
    v->data_size = rd64(r + 80 + o);
    v->mix_id = rd32(r + 88 + o);
    v->splitter_id = rd32(r + 92 + o);
    // take_wave measures buffers by v->format, which must therefore be set before this loop.
    for (uint32_t s = 0; s < KIV_AUDREN_WAVES; s++)
        take_wave(st, v, s, r + 96 + o + 56 * s);
    for (int c = 0; c < 6; c++)
        v->res[c] = rd32(r + 320 + o + 4 * c);
    // Added, not assigned, so flush requests from several updates add up until they are used.
    v->flush += r[345 + o];
    v->flags = r[348 + o];
    if (r[350 + o] <= 2)
        v->quality = r[350 + o];
}

// ---- effects ----

static uint32_t status_at(uint8_t type)
{
    // Offset of the status byte within the effect's parameter block; the last value serves the
    // I3DL2 reverb.
    return type == KIV_AUDREN_EFFECT_DELAY ? 52 : type == KIV_AUDREN_EFFECT_REVERB ? 64 : 72;
}

// The aux and capture ring buffers must lie in the pools: the info block and the ring.
static int rings_in_pool(const ARState *st, const uint8_t *p, uint8_t type)
{
    // 128 bytes of info block plus 4 for each sample: 2048 samples need 8320 bytes. A null address
    // passes, and a capture effect has no return ring to check.
    uint64_t bytes = 128 + 4ull * rd32(p + 56);
    uint64_t send = rd64(p + 64), ret = type == KIV_AUDREN_EFFECT_AUX ? rd64(p + 80) : 0;
    return (!send || ar_in_pool(st, send, bytes)) && (!ret || ar_in_pool(st, ret, bytes));
}

static void take_effect(ARState *st, AREffect *e, const uint8_t *r, uint32_t rv)
{
    uint8_t type = r[0], is_new = r[1];
    const uint8_t *block = r + 32;
    // Another type reads the same bytes differently, so the old runtime state and parameters go
    // first. With mix_id at none, run_effects finds no mix for the effect until a record is
    // accepted.
    if (type != e->type) {
        ar_effect_free(e);
        memset(e->p, 0, sizeof e->p);
        e->enabled = 0;
        e->mix_id = KIV_AUDREN_NONE;
        memset(e->bq, 0, sizeof e->bq);
    }
    // Must come before the type is stored, or a change of type could no longer be seen.
    if (is_new || type != e->type)
        e->fresh = 1;
    e->type = type;
    // Each case calls this only after its own checks, so a refused record leaves these fields
    // alone.
    auto take = [&]() {
        e->enabled = r[2];
        e->mix_id = rd32(r + 4);
        e->order = rd32(r + 24);
        memcpy(e->p, block, sizeof e->p);
    };
    switch (type) {
    case KIV_AUDREN_EFFECT_DELAY:
    case KIV_AUDREN_EFFECT_REVERB:
    case KIV_AUDREN_EFFECT_I3DL2: {
        uint16_t fallback = rd16(block + 12);
        if (!valid_count(fallback))
            return;
        uint32_t so = status_at(type);
        // Read before take() overwrites the block, since the rules below need the status from
        // before this update.
        uint8_t prev = e->p[so];
        take();
        // If the second count is invalid, the first replaces it and the old status is kept.
        // Otherwise the record's status counts only when the old one had reached updated, so a
        // pending change isn't lost. A new effect is set to initialized in either case.
        if (!valid_count(rd16(e->p + 14))) {
            e->p[14] = (uint8_t)fallback;
            e->p[15] = (uint8_t)(fallback >> 8);
            e->p[so] = prev;
        } else if (prev != KIV_AUDREN_PARAM_UPDATED) {
            e->p[so] = prev;
        }
        if (is_new)
            e->p[so] = KIV_AUDREN_PARAM_INITIALIZED;
        return;
    }
    case KIV_AUDREN_EFFECT_COMPRESSOR:
        if (rv >= 9)
            take();
        return;
    case KIV_AUDREN_EFFECT_AUX:
    case KIV_AUDREN_EFFECT_CAPTURE:
        if (!rings_in_pool(st, block, type)) {
            ar_warn(st, KIV_AUDREN_WARN_POOL,
                    "an aux or capture ring lies outside every attached memory pool: the "
                    "effect is not updated");
            return;
        }
        take();
        return;
    default: take();
    }
}

// ---- mixes and sinks ----

static void take_mix(ARState *st, uint32_t index, const uint8_t *r)
{
    uint32_t id = rd32(r + 16);
    // A valid id in the record wins over its position. With 4 mixes, record 2 with id 9 fills mix
    // 2, and record 5 with id 1 fills mix 1. Record 5 with id 9 is dropped, as the caller passes
    // no usable index for it.
    uint32_t m = id < st->nmix ? id : index;
    if (m >= st->nmix)
        return;
    ARMix &x = st->mix[m];
    x.volume = rdf(r);
    // Capped so that loops over the buffers stay within the volume table.
    x.buffers = std::min<uint32_t>(rd32(r + 8), KIV_AUDREN_MIX_OUTS);
    x.in_use = r[12];
    memcpy(x.vol, r + 36, sizeof x.vol);
    x.dest = (int32_t)rd32(r + 2340);
    x.dest_splitter = rd32(r + 2344);
}

static void take_sink(ARState *st, ARSink *s, const uint8_t *r)
{
    const uint8_t *p = r + 32;
    // Only a circular sink in use names guest memory, so only that is checked. A refusal keeps the
    // sink's previous settings.
    if (r[0] == KIV_AUDREN_SINK_CIRCULAR && r[1]) {
        uint64_t addr = rd64(p), size = rd32(p + 8);
        if (addr && size && !ar_in_pool(st, addr, size)) {
            ar_warn(st, KIV_AUDREN_WARN_POOL,
                    "a circular-buffer sink lies outside every attached memory pool: it is not "
                    "updated");
            return;
        }
    }
    s->type = r[0];
    s->in_use = r[1];
    memcpy(s->p, p, sizeof s->p);
}

// ---- the update ----

int audren_state_update(ARState *st, uint64_t in, uint64_t in_size, uint64_t out, uint64_t out_size)
{
    if (in_size < 64)
        return -41;
    uint8_t h[64];
    if (mem_read(h, in, 64) != 0)
        return -41;
    uint32_t tag = rd32(h);
    uint64_t beh = rd32(h + 4), pools = rd32(h + 8), voices = rd32(h + 12), res = rd32(h + 16),
             effects = rd32(h + 20), mixes = rd32(h + 24), sinks = rd32(h + 28),
             perf = rd32(h + 32), split = rd32(h + 36);
    // The sizes are 32-bit values summed in 64 bits, so the total can't wrap and slip under
    // in_size.
    uint64_t need = 64 + beh + pools + voices + res + effects + mixes + sinks + perf + split;
    if (need > in_size) {
        if (site_open(s_fit))
            logf_(0, "audren: update sections (%llu bytes) don't fit in the %llu byte input\n",
                  (unsigned long long)need, (unsigned long long)in_size);
        return -41;
    }
    uint32_t rv = ar_revision(tag);
    uint64_t vsize = rv >= 15 ? VOICE_NEW : VOICE_OLD;
    // The match must be exact, because the loops below index the copied sections by the opened
    // counts. Mixes and splitters vary in length and are checked separately.
    if (pools != st->npools * POOL || voices != st->nvoices * vsize || res != st->nres * RES ||
        effects != st->neffects * EFFECT || sinks != st->nsinks * SINK) {
        if (site_open(s_differ))
            logf_(0,
                  "audren: update sections (pools %lu, voices %lu, resources %lu, effects %lu, "
                  "sinks %lu bytes) differ from the opened renderer's\n",
                  (unsigned long)pools, (unsigned long)voices, (unsigned long)res,
                  (unsigned long)effects, (unsigned long)sinks);
        return -41;
    }
    uint64_t estat = rv >= 9 ? 144 : 16;
    // The 256 is the 64-byte header, 176 bytes and 16 bytes. At revision 9 with 2 pools, 24
    // voices, 1 effect and 1 sink: 256 + 32 + 384 + 144 + 32 + 16 = 864.
    uint64_t total = 256 + st->npools * 16ull + st->nvoices * 16ull + st->neffects * estat +
                     st->nsinks * 32ull + (rv >= 5 ? 16 : 0);
    if (out_size < total) {
        if (site_open(s_small))
            logf_(0, "audren: output buffer too small (%llu > %llu)\n", (unsigned long long)total,
                  (unsigned long long)out_size);
        return -4;
    }
    // Tested before anything changes, so an unmapped output is refused with the state untouched.
    if (!mem_range_mapped(out, total))
        return -41;
    // Sections don't follow the order of the header's size fields: channel resources come before
    // voices, and splitters before mixes.
    uint64_t o_pool = 64 + beh, o_res = o_pool + pools, o_voice = o_res + res,
             o_effect = o_voice + voices, o_split = o_effect + effects, o_mix = o_split + split,
             o_sink = o_mix + mixes;
    std::vector<uint8_t> pbuf(pools), rbuf(res), vbuf(voices), ebuf(effects), sbuf(sinks);
    if (mem_read(pbuf.data(), in + o_pool, pools) != 0 ||
        mem_read(rbuf.data(), in + o_res, res) != 0 ||
        mem_read(vbuf.data(), in + o_voice, voices) != 0 ||
        mem_read(ebuf.data(), in + o_effect, effects) != 0 ||
        mem_read(sbuf.data(), in + o_sink, sinks) != 0)
        return -41;
    uint64_t nmixrec = 0, mix_first = o_mix;
    int mix_bad = 0;
    if (rv >= 7 && mixes) {
        uint8_t mh[8];
        // The fault is only noted here, because the splitters must still be applied before the
        // refusal. From revision 7 a 32-byte header precedes the records, so three mixes make 32 +
        // 3 * 2352 = 7088 bytes.
        if (mixes < 32 || mem_read(mh, in + o_mix, 8) != 0) {
            mix_bad = 1;
        } else {
            nmixrec = rd32(mh + 4);
            mix_first += 32;
            if (mixes != 32 + nmixrec * MIX) {
                mix_bad = 2;
            }
        }
    } else if (rv < 7) {
        // Older sections have no header; the count follows from the size, and a partial record at
        // the end is ignored.
        nmixrec = mixes / MIX;
    }

    st->rev = tag;
    update_splitters(st, in + o_split, split, rv);
    if (mix_bad) {
        if (mix_bad == 2 && site_open(s_mix7))
            logf_(0, "audren: REV7 mix section size does not match its entry count\n");
        return -41;
    }
    if (nmixrec > st->nmix)
        ar_warn(st, KIV_AUDREN_WARN_COUNTS, "an update holds more mixes than the renderer opened");

    // Starts as zeros, so any field not written below reads as 0.
    std::vector<uint8_t> o(total, 0);
    wr32(&o[0], tag);
    wr32(&o[4], 176);
    wr32(&o[8], st->npools * 16);
    wr32(&o[12], st->nvoices * 16);
    wr32(&o[20], (uint32_t)(st->neffects * estat));
    wr32(&o[28], st->nsinks * 32);
    wr32(&o[32], 16);
    wr32(&o[40], rv >= 5 ? 16 : 0);
    wr32(&o[60], (uint32_t)total);
    // A single cursor runs through the pool, voice, effect and sink statuses, so the loops must
    // keep this order and advance even for entries with nothing to report.
    uint8_t *at = &o[64];

    for (uint32_t i = 0; i < st->npools; i++, at += 16) {
        const uint8_t *r = &pbuf[POOL * i];
        // A request to attach or detach is settled at once, and the guest sees the final state in
        // the same reply.
        uint32_t state = rd32(r + 16);
        if (state == KIV_AUDREN_POOL_ATTACH)
            state = KIV_AUDREN_POOL_ATTACHED;
        else if (state == KIV_AUDREN_POOL_DETACH)
            state = KIV_AUDREN_POOL_DETACHED;
        st->pool[i] = {rd64(r), rd64(r + 8), state};
        wr32(at, state);
    }
    for (uint32_t i = 0; i < st->nres; i++) {
        const uint8_t *r = &rbuf[RES * i];
        ARChannel &ch = st->chan[i];
        ch.in_use = r[100];
        if (ch.in_use)
            memcpy(ch.mix, r + 4, sizeof ch.mix);
    }
    for (uint32_t i = 0; i < st->nvoices; i++, at += 16) {
        ARVoice *v = &st->voice[i];
        take_voice(st, v, &vbuf[vsize * i], rv);
        // A fresh voice reports zeros, so the counts an earlier voice left on the channel don't
        // show.
        if (!v->fresh && v->res[0] < st->nvoices) {
            const ARChannel &ch = st->chan[v->res[0]];
            memcpy(at, &ch.played, 8);
            wr32(at + 8, ch.consumed);
        }
    }
    for (uint32_t i = 0; i < st->neffects; i++, at += estat) {
        const uint8_t *r = &ebuf[EFFECT * i];
        take_effect(st, &st->effect[i], r, rv);
        at[0] = r[2] ? 3 : 4;
    }
    uint8_t mrec[MIX];
    for (uint64_t i = 0; i < nmixrec; i++) {
        // Read one at a time, since the number of mix records isn't tied to the opened count. A
        // failed read ends the loop and keeps the mixes already taken.
        if (mem_read(mrec, in + mix_first + MIX * i, MIX) != 0)
            break;
        take_mix(st, i < st->nmix ? (uint32_t)i : KIV_AUDREN_NONE, mrec);
    }
    for (uint32_t i = 0; i < st->nsinks; i++, at += 32) {
        take_sink(st, &st->sink[i], &sbuf[SINK * i]);
        // circular_sink moves last into last2 on each frame it writes: after frames starting at 0,
        // 960 and 1920 this reports 960.
        wr32(at, st->sink[i].last2);
    }
    // Skips the 176-byte and 16-byte blocks, which stay zero, to reach the frame count that
    // revision 5 added.
    at += 176 + 16;
    if (rv >= 5)
        memcpy(at, &st->frames, 8);
    // The reply goes out in one write after the whole state is updated.
    return mem_write(out, o.data(), total) == 0 ? 0 : -41;
}
