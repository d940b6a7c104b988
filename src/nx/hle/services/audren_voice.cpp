// The audio renderer's state and the first half of a frame: the state built from the
// open parameters, the interpolation tables, the order in which the mixes are processed,
// and the voices: each playing voice's wave buffers are decoded, resampled to the
// renderer's rate, filtered, ramped in volume and added into its destination's buffers.
//
// Determinism: every sum below runs in one fixed order (taps from the first, sends buffer
// by buffer, voices in index order) and the file is compiled without floating-point
// contraction, so a product is never fused into an add in one build and not in another.
#include "nx/hle/services/audren.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "common/utilities/log.h"
#include "nx/memory/memory.h"

// ---- creation ----

// Power series of the modified Bessel function of order 0.
static double bessel_i0(double x)
{
    // Each term is the one before times q / k², so no factorial is formed; the loop ends once a
    // term is too small to change a double sum.
    double sum = 1, term = 1, q = x * x / 4;
    for (int k = 1; k < 64; k++) {
        term *= q / ((double)k * k);
        sum += term;
        if (term <= 1e-17 * sum)
            break;
    }
    return sum;
}

// Fills 128 rows of taps coefficients from one Kaiser-windowed sinc of 128 * taps points. Row p
// serves the fractional position p / 128, and its tap k is point 128 * k + 127 - p. With four
// taps, row 0 takes points 127, 255, 383 and 511, and row 127 takes 0, 128, 256 and 384.
void make_lut(float *table, int taps, double cutoff, double gain, double beta)
{
    // A is the index of the last point, so d runs from -1 at point 0 to 1 at point A, and the
    // window is symmetric about A / 2.
    double A = 128.0 * taps - 1, i0b = bessel_i0(beta);
    for (int p = 0; p < 128; p++)
        for (int k = 0; k < taps; k++) {
            double c = 128.0 * k + 127 - p, d = 2 * c / A - 1;
            // The max keeps rounding at the two ends from handing sqrt a negative number.
            double w = bessel_i0(beta * sqrt(std::max(0.0, 1 - d * d))) / i0b;
            double x = (c - A / 2) / 128 * M_PI * cutoff;
            double s = x == 0 ? gain * cutoff : gain * cutoff * sin(x) / x;
            // Coefficients are rounded to whole multiples of 1/32768, which a float holds exactly
            // at these gains.
            table[taps * p + k] = (float)(rint(w * s) / 32768);
        }
}

// The Hamming-windowed sinc tables of four taps.
static void make_lut_hamming(float *table, double C, double G)
{
    double g[512];
    for (int x = 0; x < 512; x++) {
        double a = (x - 255.5) / 128 * C;
        double w = 0.54 - 0.46 * cos(2 * M_PI * x / 511);
        g[x] = rint(w * G * (a == 0 ? 1 : sin(a) / a));
    }
    // The points are picked in the same order as in make_lut, because resample indexes both kinds
    // of table alike.
    for (int p = 0; p < 128; p++)
        for (int k = 0; k < 4; k++)
            table[4 * p + k] = (float)(g[128 * k + 127 - p] / 32768);
}

// Lays the arrays out behind the state, each on a 64-byte boundary; with base null it only
// measures. Answers the block's size.
static size_t layout(ARState *st, uint8_t *base)
{
    // The counts in st must be final before the first call: the measuring pass and the placing
    // pass have to walk the same sizes in the same order, or the arrays would overrun the block.
    size_t at = sizeof(ARState);
    auto put = [&](auto **field, size_t n) {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(*field)>>;
        // Rounds the offset up to a multiple of 64: 100 becomes 128, and 128 stays 128.
        at = (at + 63) & ~(size_t)63;
        if (base)
            *field = (T *)(base + at);
        // An empty array still takes one element, so its pointer stays inside the block.
        at += sizeof(T) * std::max<size_t>(n, 1);
    };
    put(&st->voice, st->nvoices);
    put(&st->chan, st->nres);
    put(&st->mix, st->nmix);
    put(&st->effect, st->neffects);
    put(&st->sink, st->nsinks);
    put(&st->split, st->nsplit);
    put(&st->dest, st->ndest);
    put(&st->pool, st->npools);
    // Three ints for each stacked mix. sort_mixes pushes a mix at most once, so the depth cannot
    // pass nmix. Without splitters the sort does not run and the stack is not needed.
    put(&st->stack, st->nsplit ? 3 * ((size_t)st->nmix + 1) : 0);
    put(&st->seen, 2 * (size_t)st->nmix);
    put(&st->order, st->nmix);
    // The six buffers past the mix buffers are scratch: render_voice puts channel c's samples in
    // buffer st->buffers + c before sending them on.
    put(&st->buf, (size_t)st->frame * (st->buffers + 6));
    put(&st->temp, KIV_AUDREN_TEMP + KIV_AUDREN_HISTORY);
    return at;
}

// Answers null for refused parameters or when memory runs out. The state and its arrays are one
// zeroed block, so audren_state_free releases them with a single free after the effects.
ARState *audren_state_new(const nn_audio_detail_AudioRendererParameterInternal *p)
{
    // The limits are checked before any size is computed from the counts. A zero rate is refused
    // because render_voice divides by it, and a zero frame because the ramps do.
    if (p->effect_count > 256 || p->sink_count > 64 || p->voice_count > 1024 ||
        p->sub_mix_count > 256 || p->mix_buffer_count > 1024 || p->sample_rate == 0 ||
        p->sample_count < 1 || p->sample_count > 1024)
        return nullptr;
    ARState shape;
    memset(&shape, 0, sizeof shape);
    shape.rate = p->sample_rate;
    shape.frame = p->sample_count;
    shape.buffers = p->mix_buffer_count;
    shape.nvoices = shape.nres = p->voice_count;
    // One more than the sub mixes, for mix 0, the end that order_by_distance follows the others
    // to.
    shape.nmix = p->sub_mix_count + 1;
    shape.neffects = p->effect_count;
    shape.nsinks = p->sink_count;
    // Splitters need both counts; otherwise nsplit stays 0, and order_mixes then goes by direct
    // destinations alone.
    if (p->splitter_count && p->splitter_send_channel_count) {
        shape.nsplit = std::min<uint32_t>(p->splitter_count, 4096);
        shape.ndest = std::min<uint32_t>(p->splitter_send_channel_count, 16384);
    }
    shape.npools = shape.neffects + 4 * shape.nvoices;
    size_t size = layout(&shape, nullptr);
    uint8_t *base = (uint8_t *)calloc(1, size);
    if (!base)
        return nullptr;
    // The counts go in first, since the second layout reads them from st while it fills in the
    // pointers.
    ARState *st = (ARState *)base;
    *st = shape;
    layout(st, base);
    // Zero is a valid destination index, so the calloc'd value would read as a chain starting at
    // destination 0; -1 marks an empty one.
    for (uint32_t i = 0; i < st->nsplit; i++)
        st->split[i].head = -1;
    for (uint32_t i = 0; i < st->ndest; i++) {
        st->dest[i].next = -1;
        st->dest[i].mix_id = KIV_AUDREN_NONE;
    }
    // A negative distance means the mix has no buffers this frame, and voices send nothing to it.
    for (uint32_t i = 0; i < st->nmix; i++) {
        st->mix[i].dest = (int32_t)KIV_AUDREN_NONE;
        st->mix[i].distance = -1;
    }
    for (uint32_t i = 0; i < st->neffects; i++)
        st->effect[i].mix_id = KIV_AUDREN_NONE;
    // The four-tap tables are not in order of cutoff: 0 is about a half, 1 about full and 2 about
    // three quarters. The eight-tap ones rise from a half to full. The index mapping in resample
    // depends on both orders.
    make_lut_hamming(st->lut4[0], 1.5707680524610144, 19426.135323270002);
    make_lut_hamming(st->lut4[1], 3.141586370404486, 32640.314719240003);
    make_lut(st->lut4[2], 4, 0.752909, 34914.86, 7.02743);
    make_lut(st->lut8[0], 8, 0.5004887585532747, 32740.59, 5.9);
    make_lut(st->lut8[1], 8, 0.750733137829912, 32787.99, 5.9);
    make_lut(st->lut8[2], 8, 1.0009775171065494, 32735.86, 5.9);
    return st;
}

void audren_state_free(ARState *st)
{
    if (!st)
        return;
    // Effects are released first, because their entries lie inside the block freed below.
    for (uint32_t i = 0; i < st->neffects; i++)
        ar_effect_free(&st->effect[i]);
    free(st);
}

// ---- guest memory ----

void ar_warn(ARState *st, uint32_t bit, const char *text)
{
    // A bit already set returns silently, so a condition met in frame after frame does not flood
    // the log.
    if (st->warned & bit)
        return;
    st->warned |= bit;
    logf_(1, "audren: %s\n", text);
}

static int range_in(uint64_t a, uint64_t n, uint64_t base, uint64_t size)
{
    // Compares by subtraction, so a + n cannot wrap round. For base 0x1000 and size 0x100, address
    // 0x10F0 passes with n = 0x10 and fails with 0x11. A zero base or size matches nothing.
    return base && size && a >= base && a - base <= size && n <= size - (a - base);
}

int ar_in_pool(const ARState *st, uint64_t addr, uint64_t size)
{
    if (range_in(addr, size, st->work, st->work_size))
        return 1;
    // The whole range must lie in a single attached pool; one that straddles two neighbouring
    // pools is refused.
    for (uint32_t i = 0; i < st->npools; i++) {
        const ARPool &p = st->pool[i];
        if (p.state == KIV_AUDREN_POOL_ATTACHED && range_in(addr, size, p.addr, p.size))
            return 1;
    }
    return 0;
}

// Answers 0 on success and -1 on failure. Only the pool check warns; a failed mem_read is left to
// the caller to handle.
int ar_read(ARState *st, void *dst, uint64_t addr, uint64_t size)
{
    if (!ar_in_pool(st, addr, size)) {
        ar_warn(st, KIV_AUDREN_WARN_POOL,
                "a guest address lies outside every attached memory pool");
        return -1;
    }
    return mem_read(dst, addr, size) == 0 ? 0 : -1;
}

int ar_write(ARState *st, uint64_t addr, const void *src, uint64_t size)
{
    if (!ar_in_pool(st, addr, size)) {
        ar_warn(st, KIV_AUDREN_WARN_POOL,
                "a guest address lies outside every attached memory pool");
        return -1;
    }
    return mem_write(addr, src, size) == 0 ? 0 : -1;
}

// ---- the biquad ----

static int32_t sat32(double v)
{
    // Only NaN differs from itself. It and the out-of-range values are dealt with first, because
    // converting them to int32_t is undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return (int32_t)v;
}

static int64_t q14_coef(float c)
{
    // Fixed point with 14 fraction bits: 1.0 becomes 16384 and 0.5 becomes 8192; anything finer is
    // cut toward zero.
    double v = (double)c * 16384;
    if (!(v == v))
        return 0;
    return (int64_t)std::clamp(v, -2147483648.0, 2147483647.0);
}

// Filters s in place by one of two methods that keep their memory in different fields of st. In
// both the feedback terms are added, so a must hold coefficients that already carry that sign.
void biquad(float *s, uint32_t count, const float b[3], const float a[2], ARBiquad *st,
            int float_processing)
{
    if (float_processing) {
        double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[0], a2 = a[1];
        for (uint32_t k = 0; k < count; k++) {
            double x = s[k];
            // Direct form: the last two inputs and outputs are kept as doubles. The full y is fed
            // back, and only the sample written out is truncated and limited.
            double y = b0 * x + b1 * st->x1 + b2 * st->x2 + a1 * st->y1 + a2 * st->y2;
            st->x2 = st->x1;
            st->x1 = x;
            st->y2 = st->y1;
            st->y1 = y;
            double t = trunc(y);
            // A NaN would pass through clamp unchanged, so it is written as zero.
            if (!(t == t))
                t = 0;
            s[k] = (float)std::clamp(t, -2147483648.0, 2147483648.0);
        }
        return;
    }
    int64_t b0 = q14_coef(b[0]), b1 = q14_coef(b[1]), b2 = q14_coef(b[2]);
    int64_t a1 = q14_coef(a[0]), a2 = q14_coef(a[1]);
    for (uint32_t k = 0; k < count; k++) {
        int64_t x = sat32(s[k]);
        // Adding 8192, half of 1 << 14, rounds to nearest: b0 = 8192 and x = 3 with s0 = 0 gives
        // 32768 >> 14 = 2, from 1.5. The feedback below uses this limited y.
        int64_t y = std::clamp<int64_t>((b0 * x + st->s0 + 8192) >> 14, INT32_MIN, INT32_MAX);
        // s0 takes in the old s1, so it has to be updated before s1 is overwritten.
        st->s0 = b1 * x + st->s1 + a1 * y;
        st->s1 = b2 * x + a2 * y;
        s[k] = (float)y;
    }
}

// ---- mix order ----

// Successors of mix m in the splitter graph, one at a time: cursor holds the next
// destination to look at and the steps left along the chain.
struct Walk {
    // From 0 up this is a destination index, -1 is the end, and -2 - m stands for a direct edge to
    // mix m: mix 0 is -2 and mix 3 is -5. Undoing it uses the same formula.
    int32_t d;
    uint32_t left;
};

// A valid direct destination wins; the splitter is followed only when dest is KIV_AUDREN_NONE.
static Walk walk_start(const ARState *st, const ARMix &m)
{
    if (m.dest >= 0 && (uint32_t)m.dest < st->nmix)
        return {-2 - m.dest, 1}; // a single direct edge
    if ((uint32_t)m.dest == KIV_AUDREN_NONE && m.dest_splitter < st->nsplit) {
        const ARSplitter &s = st->split[m.dest_splitter];
        // The count limits the walk, so a chain whose links lead back on themselves still ends.
        return {s.head, s.count};
    }
    return {-1, 0};
}

// The next successor, or -1.
static int32_t walk_next(const ARState *st, Walk *w)
{
    while (w->left) {
        w->left--;
        if (w->d <= -2) {
            int32_t m = -2 - w->d;
            w->d = -1;
            return m;
        }
        if (w->d < 0 || (uint32_t)w->d >= st->ndest)
            break;
        const ARDest &d = st->dest[w->d];
        // The cursor moves on before the mix is tested, so a destination with an invalid mix is
        // passed over and still uses up a step.
        w->d = d.next;
        if (d.mix_id < st->nmix)
            return (int32_t)d.mix_id;
    }
    w->left = 0;
    return -1;
}

// Depth-first order over the mixes in use with sources before their destinations; 0 when
// the graph has a cycle.
static int sort_mixes(ARState *st)
{
    // One array serves as two byte maps: the mixes ever reached, and those on the path being
    // walked now.
    uint8_t *visited = st->seen, *onstack = st->seen + st->nmix;
    memset(st->seen, 0, 2 * (size_t)st->nmix);
    int32_t *stk = st->stack; // (mix, walk.d, walk.left) triples
    uint32_t npost = 0;
    for (uint32_t root = 0; root < st->nmix; root++) {
        if (!st->mix[root].in_use || visited[root])
            continue;
        uint32_t depth = 0;
        Walk w0 = walk_start(st, st->mix[root]);
        stk[0] = (int32_t)root, stk[1] = w0.d, stk[2] = (int32_t)w0.left;
        depth = 1;
        visited[root] = onstack[root] = 1;
        while (depth) {
            int32_t *top = stk + 3 * (depth - 1);
            Walk w = {top[1], (uint32_t)top[2]};
            int32_t next = walk_next(st, &w);
            // The walk's progress is stored before anything is pushed, so the mix resumes at its
            // next successor when it is on top again.
            top[1] = w.d, top[2] = (int32_t)w.left;
            if (next < 0) {
                // With no successors left, the mix is finished and is listed after all the mixes
                // it leads to.
                onstack[top[0]] = 0;
                st->order[npost++] = top[0];
                depth--;
                continue;
            }
            if (!st->mix[next].in_use)
                continue;
            // Meeting a mix on the current path means it leads back to itself. The order is left
            // half written, so the caller has to rebuild it.
            if (onstack[next])
                return 0;
            // A finished mix reached again is only a destination shared by several sources, not a
            // cycle.
            if (visited[next])
                continue;
            visited[next] = onstack[next] = 1;
            Walk wn = walk_start(st, st->mix[next]);
            int32_t *n = stk + 3 * depth;
            n[0] = next, n[1] = wn.d, n[2] = (int32_t)wn.left;
            depth++;
        }
    }
    // Turns destinations-first into sources-first: for 2 → 1 → 0 the list is built as 0, 1, 2 and
    // becomes 2, 1, 0.
    std::reverse(st->order, st->order + npost);
    st->norder = npost;
    return 1;
}

// Gives each ordered mix its buffers; a mix that no longer fits is left out.
static void place_mixes(ARState *st)
{
    uint32_t next = 0, kept = 0;
    for (uint32_t i = 0; i < st->norder; i++) {
        ARMix &m = st->mix[st->order[i]];
        // With 24 buffers and mixes needing 16, 10 and 6, the first is placed at 0, the second is
        // dropped since 26 > 24, and the third still fits at 16. The sum is 64-bit so a huge count
        // cannot wrap.
        if ((uint64_t)next + m.buffers <= st->buffers) {
            m.offset = (int32_t)next;
            next += m.buffers;
            // kept never passes i, so the list can be compacted in place.
            st->order[kept++] = st->order[i];
        } else {
            m.distance = -1;
        }
    }
    st->norder = kept;
}

static void order_by_distance(ARState *st)
{
    uint32_t n = 0;
    if (st->mix[0].in_use)
        st->mix[0].distance = 0;
    for (uint32_t m = 1; m < st->nmix; m++) {
        if (!st->mix[m].in_use)
            continue;
        uint32_t cur = m, hops = 0;
        int ok = 0;
        for (;;) {
            int32_t d = st->mix[cur].dest;
            // The hop limit ends a cycle of direct destinations. Mixes that loop, or that lead to
            // an unused or invalid mix, keep distance -1 and are left out.
            if (d < 0 || (uint32_t)d >= st->nmix || !st->mix[d].in_use || ++hops > st->nmix)
                break;
            if (d == 0) {
                ok = 1;
                break;
            }
            cur = (uint32_t)d;
        }
        // The distance counts hops to mix 0: for 3 → 1 → 0, mix 3 gets 2 and mix 1 gets 1.
        if (ok)
            st->mix[m].distance = (int32_t)hops;
    }
    for (uint32_t m = 0; m < st->nmix; m++) {
        if (st->mix[m].distance < 0)
            continue;
        // Stable insertion, largest distance first.
        uint32_t at = n;
        // The strict comparison keeps mixes of equal distance in index order, which keeps the
        // processing order fixed.
        while (at > 0 && st->mix[st->order[at - 1]].distance < st->mix[m].distance) {
            st->order[at] = st->order[at - 1];
            at--;
        }
        st->order[at] = (int32_t)m;
        n++;
    }
    st->norder = n;
}

static void order_mixes(ARState *st)
{
    // Distances left from the last frame would otherwise keep a mix alive that is now unused or
    // cut off.
    for (uint32_t m = 0; m < st->nmix; m++)
        st->mix[m].distance = -1;
    if (st->nsplit && ar_rev(st) >= 2) {
        if (sort_mixes(st)) {
            // Here the distance is only a mark that the mix is in the order, not a hop count. It
            // is set before place_mixes, which may take it back.
            for (uint32_t i = 0; i < st->norder; i++)
                st->mix[st->order[i]].distance = 0;
            place_mixes(st);
            return;
        }
        ar_warn(st, KIV_AUDREN_WARN_CYCLE,
                "the mixes send to each other in a cycle: splitters are not followed");
    }
    order_by_distance(st);
    place_mixes(st);
}

// ---- decoding ----

static int16_t clamp16(int64_t v)
{
    return (int16_t)std::clamp<int64_t>(v, -32768, 32767);
}

static int16_t float_sample(float f)
{
    // Full scale is 32767, and the fraction is cut toward zero: 0.5 gives 16383 and -1.0 gives
    // -32767.
    float v = f * 32767.0f;
    if (!(v == v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return (int16_t)v;
}

// Samples count from pos of an interleaved PCM slot into dst; answers count, or 0 when the
// slot does not hold them or its memory cannot be read.
static uint32_t decode_pcm(ARState *st, const ARVoice *v, const ARWave *w, uint32_t c, int64_t pos,
                           uint32_t count, int16_t *dst)
{
    uint32_t bps = v->format == KIV_AUDREN_PCM8 ? 1 : v->format == KIV_AUDREN_PCM16 ? 2 : 4;
    uint64_t nch = v->channels;
    // pos and count are in samples per channel, so the byte extent covers all channels. A request
    // that runs past the slot yields nothing rather than a part.
    if (pos < 0 || ((uint64_t)pos + count) * nch * bps > w->size)
        return 0;
    uint8_t raw[256 * KIV_AUDREN_CHANNELS * 4];
    const uint32_t step = 256;
    // Interleaved data is fetched up to 256 positions at a time for all channels, and only channel
    // c is kept.
    for (uint32_t done = 0; done < count; done += step) {
        uint32_t n = std::min(step, count - done);
        uint64_t at = w->addr + ((uint64_t)pos + done) * nch * bps;
        if (ar_read(st, raw, at, (uint64_t)n * nch * bps) != 0)
            return 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *s = raw + ((uint64_t)i * nch + c) * bps;
            int16_t x;
            if (bps == 1) {
                // Signed 8-bit samples are scaled to the 16-bit range: 0x80 becomes -32768.
                x = (int16_t)((int8_t)s[0] * 256);
            } else if (bps == 2) {
                x = (int16_t)(s[0] | s[1] << 8);
            } else {
                float f;
                memcpy(&f, s, 4);
                x = float_sample(f);
            }
            dst[done + i] = x;
        }
    }
    return count;
}

// Decodes frames of 8 bytes: a header, then 14 samples of 4 bits each. Answers count, or 0 on
// failure, in which case the predictor state in ch is left as it was.
static uint32_t decode_adpcm(ARState *st, const ARVoice *v, const ARWave *w, ARChannel *ch,
                             int64_t begin, int64_t end, int64_t pos, uint32_t count, int16_t *dst)
{
    if (!w->size || end < begin || begin < 0 || v->data_size < 32)
        return 0;
    // Bytes needed to reach sample end, counted in nibbles with two for each header: end = 14
    // gives 17 / 2 = 8, one frame, and end = 15 gives 20 / 2 = 10, one frame plus a header and one
    // data byte.
    int64_t need = (end + 2 * (end / 14) + (end % 14 ? 0 : -2) + 3) / 2;
    if (need > 0 && (uint64_t)need > w->size)
        return 0;
    if (!count)
        return 0;
    int16_t coef[16];
    if (ar_read(st, coef, v->data, 32) != 0)
        return 0;
    uint16_t header = ch->adpcm_header;
    int64_t yn0 = ch->yn0, yn1 = ch->yn1;
    uint8_t raw[8 * 256];
    uint64_t have_lo = 0, have_hi = 0; // the frames raw holds
    for (uint32_t i = 0; i < count; i++) {
        uint64_t s = (uint64_t)pos + i, f = s / 14, k = s % 14;
        if (f < have_lo || f >= have_hi) {
            uint64_t last = ((uint64_t)pos + count - 1) / 14;
            uint64_t n = std::min<uint64_t>(256, last - f + 1);
            // The last frame may be partial: read only the bytes the slot holds.
            uint64_t bytes = std::min<uint64_t>(n * 8, w->size - f * 8);
            memset(raw, 0, sizeof raw);
            // The offset is tested before the read because the subtraction above wraps when f * 8
            // lies past the slot. The zeroed buffer stands in for the bytes a partial frame lacks.
            if (f * 8 >= w->size || ar_read(st, raw, w->addr + f * 8, bytes) != 0)
                return 0;
            have_lo = f;
            have_hi = f + n;
        }
        const uint8_t *fr = raw + (f - have_lo) * 8;
        // The header is taken only at a frame's first sample. Decoding that resumes inside a frame
        // relies on the one kept in the channel or loaded from the slot's context.
        if (k == 0)
            header = fr[0];
        uint8_t byte = fr[1 + k / 2];
        int n = k % 2 == 0 ? byte >> 4 : byte & 15;
        // Sign-extends the nibble: 15 is -1 and 8 is -8.
        if (n >= 8)
            n -= 16;
        int scale = header & 15, pred = (header >> 4) & 7;
        // Coefficients have 11 fraction bits, and 1024 is half a unit for rounding. With n = 3,
        // scale 2 and zero history, 12 * 2048 + 1024 = 25600, and shifted by 11 gives 12.
        int64_t val =
            ((int64_t)n << scale) * 2048 + coef[2 * pred] * yn0 + coef[2 * pred + 1] * yn1 + 1024;
        int16_t sample = clamp16(val >> 11);
        yn1 = yn0;
        yn0 = sample;
        dst[i] = sample;
    }
    ch->adpcm_header = header;
    ch->yn0 = (int16_t)yn0;
    ch->yn1 = (int16_t)yn1;
    return count;
}

// Retires slot s for this one channel and moves it on to the next slot in the ring.
static void end_slot(ARChannel *ch, const ARWave *w, uint32_t s)
{
    ch->valid[s] = 0;
    ch->loop_count = 0;
    if (w->ended)
        ch->played = 0;
    ch->index = (s + 1) % KIV_AUDREN_WAVES;
    ch->consumed++;
}

// Decodes want samples of channel c from the channel's queued slots into dst; the rest
// is zero-filled.
static void decode_channel(ARState *st, ARVoice *v, ARChannel *ch, uint32_t c, int16_t *dst,
                           uint32_t want)
{
    uint32_t got = 0;
    while (got < want) {
        uint32_t s = ch->index % KIV_AUDREN_WAVES;
        if (!ch->valid[s])
            break;
        const ARWave *w = &v->wave[s];
        // An offset of 0 also occurs at each loop restart, so the predictor is reloaded there too.
        // If the read fails, the current state is kept.
        if (v->format == KIV_AUDREN_ADPCM && ch->offset == 0 && w->ctx_size > 5) {
            int16_t ctx[3];
            if (ar_read(st, ctx, w->ctx, 6) == 0) {
                ch->adpcm_header = (uint16_t)ctx[0];
                ch->yn0 = ctx[1];
                ch->yn1 = ctx[2];
            }
        }
        int64_t begin = w->start, end = w->end;
        // The loop range applies only after the first pass: with 0 to 100 and a loop of 20 to 60,
        // samples 0 to 99 play once, then 20 to 59 repeat.
        if (w->loop && ch->loop_count > 0 && w->loop_start < w->loop_end) {
            begin = w->loop_start;
            end = w->loop_end;
        }
        int64_t pos = begin + ch->offset;
        uint32_t count = end > pos ? (uint32_t)std::min<int64_t>(end - pos, want - got) : 0;
        uint32_t decoded = 0;
        switch (v->format) {
        case KIV_AUDREN_PCM8:
        case KIV_AUDREN_PCM16:
        case KIV_AUDREN_PCMF32: decoded = decode_pcm(st, v, w, c, pos, count, dst + got); break;
        case KIV_AUDREN_ADPCM:
            decoded = decode_adpcm(st, v, w, ch, begin, end, pos, count, dst + got);
            break;
        default: ar_warn(st, KIV_AUDREN_WARN_FORMAT, "a voice's sample format is not rendered");
        }
        ch->played += decoded;
        ch->offset += decoded;
        got += decoded;
        int exhausted = pos + decoded >= end;
        if (!decoded || exhausted) {
            ch->offset = 0;
            int32_t old = ch->loop_count;
            if (w->loop) {
                ch->loop_count++;
                if (decoded && exhausted && (v->flags & 1))
                    ch->played = 0;
            }
            // A negative loop_count repeats without end. A count of 2 gives three passes, as old
            // is 0, 1 and then 2. A failed decode retires the slot at once unless it loops
            // endlessly.
            if (!w->loop || (w->loop_count >= 0 && (!decoded || old >= w->loop_count)))
                end_slot(ch, w, s);
        }
        // Stops for this frame after a failure; an endless slot that cannot be decoded would
        // otherwise keep this loop running forever.
        if (!decoded)
            break;
    }
    if (got < want)
        memset(dst + got, 0, (size_t)(want - got) * 2);
}

// ---- the voices ----

static void reset_channel(ARChannel *ch)
{
    // The mix volumes and in_use survive the reset, and prev_mix is set equal to mix so the first
    // frame starts at its level instead of ramping up from zero.
    uint8_t in_use = ch->in_use;
    float mix[KIV_AUDREN_MIX_OUTS];
    memcpy(mix, ch->mix, sizeof mix);
    memset(ch, 0, sizeof *ch);
    memcpy(ch->mix, mix, sizeof mix);
    memcpy(ch->prev_mix, mix, sizeof mix);
    ch->in_use = in_use;
}

// Adds out, ramped from g0 to g1 over the frame, into dst.
static void send_ramp(float *dst, const float *out, float g0, float g1, uint32_t frame)
{
    if (g0 == 0 && g1 == 0)
        return;
    // g1 itself falls on the first sample of the next frame: going from 0 to 1 over 160 samples,
    // the last gain is 159/160, so consecutive ramps join without a repeated value.
    float step = (g1 - g0) / (float)frame;
    for (uint32_t k = 0; k < frame; k++)
        dst[k] += (g0 + (float)k * step) * out[k];
}

static void resample(const ARState *st, const ARVoice *v, ARChannel *ch, const int16_t *s,
                     int64_t ratio, float *out)
{
    int64_t f = ch->fraction;
    uint64_t i = 0;
    if (v->quality == 2) {
        for (uint32_t k = 0; k < st->frame; k++) {
            out[k] = s[i + (f >= 0x4000 ? 1 : 0)];
            // Positions have 15 fraction bits. A ratio of 49152, or 1.5, moves i from 0 to 1 with
            // f at 16384, then to 3 with f at 0.
            f += ratio;
            i += (uint64_t)(f >> 15);
            f &= 0x7FFF;
        }
    } else {
        int taps = v->quality == 1 ? 8 : 4;
        // The table follows the ratio: 2 when the input is not faster than the output, 1 up to
        // about 1.3 times, and 0 beyond, where a lower cutoff holds down aliasing.
        int t = ratio <= 32768 ? 2 : ratio < 42598 ? 1 : 0;
        const float *lut = taps == 8 ? st->lut8[t] : st->lut4[t == 2 ? 1 : t == 1 ? 2 : 0];
        for (uint32_t k = 0; k < st->frame; k++) {
            // f stays below 32768, so f >> 8 picks one of the 128 rows.
            const float *row = lut + taps * (f >> 8);
            float acc = 0;
            for (int j = 0; j < taps; j++)
                acc += row[j] * (float)s[i + j];
            out[k] = floorf(acc);
            f += ratio;
            i += (uint64_t)(f >> 15);
            f &= 0x7FFF;
        }
    }
    ch->fraction = f;
}

static void render_voice(ARState *st, ARVoice *v)
{
    if (!v->in_use || !v->wave_count)
        return;
    uint32_t nch = std::clamp<uint32_t>(v->channels, 1, KIV_AUDREN_CHANNELS);
    // All channel indices are checked before any state is touched, so a bad one leaves the voice
    // unchanged.
    for (uint32_t c = 0; c < nch; c++)
        if (v->res[c] >= st->nres)
            return;
    auto chan = [&](uint32_t c) { return &st->chan[v->res[c]]; };

    if (v->fresh) {
        for (uint32_t c = 0; c < nch; c++)
            reset_channel(chan(c));
        v->prev_volume = v->volume;
        v->fresh = 0;
    }
    if (v->flush) {
        uint32_t n = std::min<uint32_t>(v->flush, KIV_AUDREN_WAVES);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t s = (v->wave_index + i) % KIV_AUDREN_WAVES;
            // Marking the slot as sent keeps the queueing step further down from bringing it back.
            // Only a channel standing on the slot moves on and counts it as consumed.
            v->wave[s].sent = 1;
            for (uint32_t c = 0; c < nch; c++) {
                ARChannel *ch = chan(c);
                if (ch->index == s) {
                    ch->index = (s + 1) % KIV_AUDREN_WAVES;
                    ch->consumed++;
                }
                ch->valid[s] = 0;
            }
        }
        v->flush = 0;
    }
    if (v->play != KIV_AUDREN_STARTED) {
        // Stopping happens once: slots still queued count as consumed, positions and decoder state
        // are cleared, and the voice becomes stopped.
        if (v->play == KIV_AUDREN_STOPPING) {
            for (uint32_t c = 0; c < nch; c++) {
                ARChannel *ch = chan(c);
                for (uint32_t s = 0; s < KIV_AUDREN_WAVES; s++)
                    if (ch->valid[s]) {
                        ch->valid[s] = 0;
                        ch->index = (ch->index + 1) % KIV_AUDREN_WAVES;
                        ch->consumed++;
                    }
                ch->offset = 0;
                ch->played = 0;
                ch->fraction = 0;
                ch->loop_count = 0;
                ch->adpcm_header = 0;
                ch->yn0 = ch->yn1 = 0;
                memset(ch->history, 0, sizeof ch->history);
            }
            for (uint32_t s = 0; s < KIV_AUDREN_WAVES; s++)
                v->wave[s].sent = 1;
            v->play = KIV_AUDREN_STOPPED;
        }
        v->was_playing = v->last_play == KIV_AUDREN_STARTED;
        return;
    }
    for (uint32_t s = 0; s < KIV_AUDREN_WAVES; s++)
        if (!v->wave[s].sent) {
            // A slot is queued for all channels together and only once, which is why checking the
            // first channel below is enough.
            for (uint32_t c = 0; c < nch; c++)
                chan(c)->valid[s] = 1;
            v->wave[s].sent = 1;
        }
    v->was_playing = 0;
    ARChannel *first = chan(0);
    if (!(first->valid[0] | first->valid[1] | first->valid[2] | first->valid[3]))
        return;

    ARMix *dm = nullptr;
    ARSplitter *sp = nullptr;
    if (v->mix_id < st->nmix)
        dm = &st->mix[v->mix_id];
    else if (v->mix_id == KIV_AUDREN_NONE && v->splitter_id < st->nsplit && ar_rev(st) >= 2)
        sp = &st->split[v->splitter_id];
    int has_dest = (dm && dm->distance >= 0) || sp;

    uint32_t src = v->rate >= 1 && v->rate <= 192000 ? v->rate : st->rate;
    float pitch = v->pitch > 0 && v->pitch <= 8 ? v->pitch : 1.0f;
    // Input samples per output sample in units of 1/32768: 24000 Hz into 48000 Hz at pitch 1 gives
    // 16384.
    int64_t ratio = (int64_t)((double)src / (double)st->rate * (double)pitch * 32768.0);
    if (ratio < 1)
        ratio = 32768;
    uint32_t taps = v->quality == 1 ? 8 : 4;
    int sent = 0;
    for (uint32_t c = 0; c < nch; c++) {
        ARChannel *ch = chan(c);
        float *out = st->buf + (size_t)st->frame * (st->buffers + c);
        // The number of whole input samples this frame moves past, matching the total advance in
        // resample: 240 outputs at ratio 16384 with no fraction need 120.
        uint64_t needed = ((uint64_t)st->frame * (uint64_t)ratio + (uint64_t)ch->fraction) >> 15;
        // A request too large for the scratch buffer gives silence and decodes nothing, so the
        // channel's position stays put.
        if (needed + taps > KIV_AUDREN_TEMP) {
            memset(out, 0, sizeof(float) * st->frame);
        } else {
            int16_t *t = st->temp;
            // The last taps samples of the previous frame go in front, so the filter runs on
            // across the frame boundary.
            memcpy(t, ch->history, taps * 2);
            decode_channel(st, v, ch, c, t + taps, (uint32_t)needed);
            resample(st, v, ch, t, ratio, out);
            // Saves the tail for the next frame; it must be done here, since the next channel
            // reuses the same buffer.
            memcpy(ch->history, t + needed, taps * 2);
        }
        // Tested after decoding, so a voice with no usable destination still plays through its
        // slots.
        if (!has_dest)
            continue;
        sent = 1;
        for (int f = 0; f < 2; f++)
            if (v->bq_on[f]) {
                // A filter that has just been switched on starts from clear memory. bq_was_on is
                // updated only after the channel loop, so each channel gets this clearing.
                if (!v->bq_was_on[f])
                    memset(&ch->biquad[f], 0, sizeof ch->biquad[f]);
                biquad(out, st->frame, v->bq_b[f], v->bq_a[f], &ch->biquad[f], ar_rev(st) >= 7);
            }
        float pv = v->prev_volume, nv = v->volume;
        for (uint32_t k = 0; k < st->frame; k++)
            out[k] *= pv + ((float)k * (nv - pv)) / (float)st->frame;
        if (dm) {
            for (uint32_t b = 0; b < dm->buffers; b++)
                send_ramp(st->buf + (size_t)st->frame * ((uint32_t)dm->offset + b), out,
                          ch->prev_mix[b], ch->mix[b], st->frame);
            memcpy(ch->prev_mix, ch->mix, sizeof ch->mix);
        } else {
            int32_t d = sp->head;
            for (uint32_t pos = 0; pos < sp->count && d >= 0 && (uint32_t)d < st->ndest;
                 pos++, d = st->dest[d].next) {
                // Chain positions are dealt out to channels in turn: with two channels, positions
                // 0, 2 and 4 take channel 0, and 1, 3 and 5 take channel 1.
                if (pos % nch != c)
                    continue;
                ARDest *de = &st->dest[d];
                if (!de->in_use || de->mix_id >= st->nmix || st->mix[de->mix_id].distance < 0)
                    continue;
                const ARMix &m = st->mix[de->mix_id];
                for (uint32_t b = 0; b < m.buffers; b++)
                    send_ramp(st->buf + (size_t)st->frame * ((uint32_t)m.offset + b), out,
                              de->prev[b], de->vol[b], st->frame);
                // prev is not advanced here, because other voices may use the same destination
                // this frame and have to ramp from the same start; audren_voices does it once they
                // are all done.
                de->need_update = 1;
            }
        }
    }
    if (sent)
        memcpy(v->bq_was_on, v->bq_on, sizeof v->bq_on);
    v->prev_volume = v->volume;
}

void audren_voices(ARState *st)
{
    memset(st->buf, 0, sizeof(float) * st->frame * ((size_t)st->buffers + 6));
    // Must come before the voices, which use the buffer offsets and distances it sets.
    order_mixes(st);
    for (uint32_t i = 0; i < st->nvoices; i++)
        render_voice(st, &st->voice[i]);
    for (uint32_t i = 0; i < st->ndest; i++) {
        ARDest &d = st->dest[i];
        if (d.in_use && d.need_update) {
            memcpy(d.prev, d.vol, sizeof d.vol);
            d.need_update = 0;
        }
    }
}
