// The audio renderer's effects, each run on its mix's buffers after the frame's voices:
// buffer mixer, aux (send to and return from guest ring buffers), delay, reverb, I3DL2
// reverb, biquad filter, limiter, capture and compressor.
//
// Delay and reverb reproduce the console's fixed-point algorithms: gains and coefficients
// are Q14 integers (16384 is 1.0), samples enter as 32-bit integers scaled up by 2^20, and
// every product is (a x b) >> 14 through a 128-bit intermediate, shifted back exactly once,
// so a line always holds values on one scale. Sums saturate instead of overflowing: a
// guest's absurd gains give a loud but defined result. The other kinds work in float.
//
// Ring offsets that the game keeps in guest memory (aux, capture) are read back every
// frame and taken modulo the ring's length, never trusted as positions.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "nx/hle/services/audren.h"

// Lines longer than this are refused (about 21 s at 48 kHz).
static constexpr int64_t LINE_LIMIT = 1048576;

// Assembled byte by byte, low byte first, so p needs no alignment. The wider readers below copy
// with memcpy for the same reason: parameter words sit at whatever offset the block gives them.
static uint16_t rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}
static uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static int32_t rdi(const uint8_t *p)
{
    return (int32_t)rd32(p);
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

// ---- fixed-point arithmetic ----

static int64_t sat64(__int128 v)
{
    return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : (int64_t)v;
}
// 16384 leaves the other factor unchanged, and q14(9830, 8192) is 4915. The shift rounds towards
// minus infinity, so a tiny negative product becomes -1 rather than 0: q14(-1, 1) is -1.
static int64_t q14(int64_t a, int64_t b)
{
    return sat64(((__int128)a * b) >> 14);
}
static int64_t add(int64_t a, int64_t b)
{
    return sat64((__int128)a + b);
}
static int64_t sub(int64_t a, int64_t b)
{
    return sat64((__int128)a - b);
}
// NaN becomes 0 and both ends are tested before the cast, because converting an out-of-range float
// to an integer is undefined in C++. The constant 2147483647.0f rounds to 2^31 as a float, so >=
// catches exactly the values that do not fit.
static int32_t sat32(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)v;
}
// The double counterpart of sat32. The limit of 9.2e18 sits just inside the 64-bit range of about
// 9.223e18, so whatever passes both tests can be cast.
static int64_t to_i64(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 9.2e18)
        return INT64_MAX;
    if (v <= -9.2e18)
        return INT64_MIN;
    return (int64_t)v;
}

// ---- channel routing ----

int fx_buffers(const ARState *st, const ARMix *mix, const uint8_t *p, uint32_t channels,
               float *in[6], float *out[6])
{
    // Turns the six input and six output indices at the start of the parameter block into sample
    // pointers. It is all or nothing: one bad index returns 0 and the caller then leaves the
    // buffers alone. On 0 the arrays may be partly filled, so they must not be used.
    int8_t iv[6], ov[6];
    memcpy(iv, p, 6);
    memcpy(ov, p + 6, 6);
    // Before revision 11 a six-channel block lists its last two pairs the other way round: entries
    // a b c d e f are used as a b e f c d. The fixed channel numbers in the delay matrix and the
    // reverb tap maps rely on this order.
    if (channels == 6 && ar_rev(st) < 11) {
        std::swap(iv[2], iv[4]), std::swap(iv[3], iv[5]);
        std::swap(ov[2], ov[4]), std::swap(ov[3], ov[5]);
    }
    for (uint32_t c = 0; c < channels && c < 6; c++) {
        // The sign is tested before the cast to unsigned, so a negative index is refused as such,
        // and the range is the owning mix's own buffer count, not that of the whole pool.
        if (iv[c] < 0 || (uint32_t)iv[c] >= mix->buffers || ov[c] < 0 ||
            (uint32_t)ov[c] >= mix->buffers)
            return 0;
        // The pool is one array with st->frame floats per buffer. With 240 samples a frame, index
        // 3 of a mix whose offset is 24 starts at float 240 x 27 = 6480.
        in[c] = st->buf + (size_t)st->frame * ((uint32_t)mix->offset + (uint32_t)iv[c]);
        out[c] = st->buf + (size_t)st->frame * ((uint32_t)mix->offset + (uint32_t)ov[c]);
    }
    return 1;
}

// A mix buffer of the owning mix by index, or null.
static float *mix_buffer(const ARState *st, const ARMix *mix, int8_t i)
{
    if (i < 0 || (uint32_t)i >= mix->buffers)
        return nullptr;
    return st->buf + (size_t)st->frame * ((uint32_t)mix->offset + (uint32_t)i);
}

// The bypass shared by the effects when they are disabled or have no state to work with. A channel
// processed in place needs no copy.
static void copy_through(const ARState *st, float *in[6], float *out[6], uint32_t channels)
{
    for (uint32_t c = 0; c < channels; c++)
        if (in[c] != out[c])
            memmove(out[c], in[c], sizeof(float) * st->frame);
}

// Only these counts have a row in the delay's matrix and the reverbs' tap maps, so this has to
// pass before nch is used as an index there.
static int valid_count(uint32_t n)
{
    return n == 1 || n == 2 || n == 4 || n == 6;
}

// The pointers are nulled so that a second call does nothing and the run functions see that they
// must build their state again. Delay lines live in the same allocation as the struct in fx, so
// one free releases them all.
void ar_effect_free(AREffect *e)
{
    free(e->fx);
    e->fx = nullptr;
    free(e->look);
    e->look = nullptr;
    e->look_len = 0;
}

// ---- buffer mixer ----

static void run_mixer(ARState *st, ARMix *mix, AREffect *e)
{
    if (!e->enabled)
        return;
    // 24 is the room in the block: input indices fill bytes 0 to 23, output indices 24 to 47,
    // volumes 48 to 143, and the count follows at 144.
    uint32_t n = std::min<uint32_t>(rd32(e->p + 144), 24);
    // Pairs add onto their output in order, so a later pair that reads an earlier pair's output
    // hears the sum so far. A pair with a bad index is skipped alone; the others still run.
    for (uint32_t i = 0; i < n; i++) {
        float *in = mix_buffer(st, mix, (int8_t)e->p[i]);
        float *out = mix_buffer(st, mix, (int8_t)e->p[24 + i]);
        float vol = rdf(e->p + 48 + 4 * i);
        if (!in || !out || vol == 0)
            continue;
        for (uint32_t k = 0; k < st->frame; k++)
            out[k] += in[k] * vol;
    }
}

// ---- aux and capture ----

// Writes frame samples of src as i32 into the ring at start, wrapping at len.
static void ring_put(ARState *st, uint64_t info, uint32_t len, uint32_t start, const float *src)
{
    // The temporary holds 1024 samples, so st->frame must not exceed that; ring_get has the same
    // bound.
    int32_t v[1024] = {};
    uint32_t frame = st->frame;
    for (uint32_t k = 0; k < frame; k++)
        v[k] = sat32(src[k]);
    // Needs start < len, or the unsigned subtraction wraps, and frame <= len, so that one wrap is
    // enough. With len 1000, start 900 and a frame of 240, 100 samples go to the end of the ring
    // and 140 to its beginning. Samples start 128 bytes after info, behind the header words.
    uint32_t first = std::min(frame, len - start);
    ar_write(st, info + 128 + 4ull * start, v, 4ull * first);
    if (first < frame)
        ar_write(st, info + 128, v + first, 4ull * (frame - first));
}

static void ring_get(ARState *st, uint64_t info, uint32_t len, uint32_t start, float *dst)
{
    int32_t v[1024];
    uint32_t frame = st->frame;
    uint32_t first = std::min(frame, len - start);
    // If either part of the read fails, the whole frame becomes silence, so no uninitialised stack
    // values reach the mix.
    if (ar_read(st, v, info + 128 + 4ull * start, 4ull * first) != 0 ||
        (first < frame && ar_read(st, v + first, info + 128, 4ull * (frame - first)) != 0)) {
        memset(dst, 0, sizeof(float) * frame);
        return;
    }
    for (uint32_t k = 0; k < frame; k++)
        dst[k] = (float)v[k];
}

static uint32_t read_word(ARState *st, uint64_t a)
{
    // Starts at 0 so that a read that delivers nothing counts as offset 0.
    uint32_t v = 0;
    ar_read(st, &v, a, 4);
    return v;
}

static void write_word(ARState *st, uint64_t a, uint32_t v)
{
    ar_write(st, a, &v, 4);
}

static void run_aux(ARState *st, ARMix *mix, AREffect *e)
{
    // Two rings, each with its own header: the effect writes samples at the offset kept at send +
    // 68 and reads processed ones at the offset kept at ret + 64. Without both addresses nothing
    // happens, not even the bypass copy.
    uint64_t send = rd64(e->p + 64), ret = rd64(e->p + 80);
    if (!send || !ret)
        return;
    uint32_t nch = std::min<uint32_t>(rd32(e->p + 48), 24), len = rd32(e->p + 56);
    uint32_t frame = st->frame;
    // Disabled, the effect clears 16 bytes of offsets in both headers, so the rings start again
    // from 0 when it is next enabled, and copies its inputs through.
    if (!e->enabled) {
        static const uint8_t zero[16] = {};
        ar_write(st, send + 64, zero, 16);
        ar_write(st, ret + 64, zero, 16);
        for (uint32_t c = 0; c < nch; c++) {
            float *in = mix_buffer(st, mix, (int8_t)e->p[c]);
            float *out = mix_buffer(st, mix, (int8_t)e->p[24 + c]);
            if (in && out && in != out)
                memmove(out, in, sizeof(float) * frame);
        }
        return;
    }
    // A ring shorter than one frame would break ring_put's single wrap, so the outputs fall silent
    // instead. The test for 0 also protects the modulo below, whatever the frame size.
    if (len == 0 || len < frame) {
        for (uint32_t c = 0; c < nch; c++)
            if (float *out = mix_buffer(st, mix, (int8_t)e->p[24 + c]))
                memset(out, 0, sizeof(float) * frame);
        return;
    }
    uint32_t wo = read_word(st, send + 68) % len, ro = read_word(st, ret + 64) % len;
    for (uint32_t c = 0; c < nch; c++) {
        float *in = mix_buffer(st, mix, (int8_t)e->p[c]);
        float *out = mix_buffer(st, mix, (int8_t)e->p[24 + c]);
        // Channels lie one after another from the shared offset, one frame each: with 240 samples
        // and an offset of 480, channel 2 starts at 960. A start at or past len is not wrapped;
        // that channel is not sent and its output is zeroed.
        uint64_t ws = (uint64_t)c * frame + wo, rs = (uint64_t)c * frame + ro;
        // Sending comes before returning, so a channel whose input and output are the same buffer
        // is sent before the returned samples overwrite it.
        if (in && ws < len)
            ring_put(st, send, len, (uint32_t)ws, in);
        if (out) {
            if (rs < len)
                ring_get(st, ret, len, (uint32_t)rs, out);
            else
                memset(out, 0, sizeof(float) * frame);
        }
    }
    // Offsets move by a full frame per channel, including channels skipped above, so the spacing
    // stays regular. The sum is 64-bit and then wrapped: offset 9360 plus 2 x 240 in a ring of
    // 9600 gives 240.
    uint64_t step = (uint64_t)frame * nch;
    write_word(st, send + 68, (uint32_t)((wo + step) % len));
    write_word(st, ret + 64, (uint32_t)((ro + step) % len));
}

// A running total that keeps its distance from base within 32 bits.
static uint32_t advance_total(uint32_t total, uint32_t base, uint64_t step)
{
    // The unsigned difference stays right even if total has wrapped past base. When one more step
    // would not fit, total is pinned at base - 1, the greatest distance there is: with base 100
    // and a distance of 0xFFFFFFF0, a step of 480 returns 99.
    uint32_t dist = total - base;
    return (uint64_t)dist + step > 0xFFFFFFFFull ? base - 1 : (uint32_t)(total + step);
}

// The one-way relative of run_aux: inputs are written to a single guest ring and the mix is left
// unchanged, so the early returns need no bypass copy.
static void run_capture(ARState *st, ARMix *mix, AREffect *e)
{
    uint64_t info = rd64(e->p + 64);
    if (!info)
        return;
    uint32_t nch = std::min<uint32_t>(rd32(e->p + 48), 24), len = rd32(e->p + 56);
    uint32_t frame = st->frame;
    if (!e->enabled) {
        // Clears the words at 64, 68 and 76; the one at 72 keeps its value.
        static const uint8_t zero[8] = {};
        ar_write(st, info + 64, zero, 8);
        write_word(st, info + 76, 0);
        return;
    }
    if (len == 0 || len < frame)
        return;
    // The header is read in one go up to and including the word at 76. If that fails, neither
    // samples nor counters are written, so the two cannot drift apart.
    uint8_t h[80];
    if (ar_read(st, h, info, sizeof h) != 0)
        return;
    uint32_t wo = rd32(h + 68) % len;
    for (uint32_t c = 0; c < nch; c++) {
        float *in = mix_buffer(st, mix, (int8_t)e->p[c]);
        uint64_t ws = (uint64_t)c * frame + wo;
        if (in && ws < len)
            ring_put(st, info, len, (uint32_t)ws, in);
    }
    uint64_t step = (uint64_t)frame * nch;
    // The total at 76 grows each frame, measured from the base at 12. The one at 72 starts moving
    // only once that distance reaches the ring's length, that is, once old samples are being
    // overwritten. With len 960 and a step of 240 that first happens on the fourth frame.
    uint32_t t76 = advance_total(rd32(h + 76), rd32(h + 12), step), t72 = rd32(h + 72);
    if (t76 - rd32(h + 12) >= len)
        t72 = advance_total(t72, rd32(h + 8), step);
    // The new offset and both totals are neighbours at 68, 72 and 76, so a single write stores
    // them together.
    uint32_t tail[3] = {(uint32_t)((wo + step) % len), t72, t76};
    ar_write(st, info + 68, tail, sizeof tail);
}

// ---- delay ----

struct ARDelay {
    // line[c] is a ring of len[c] samples, and pos[c] is both its read and its write position.
    int64_t *line[6];
    uint32_t count, len[6], pos[6];
    int32_t feedback, delay_feedback, cross, lowpass, lowpass_feedback;
    int64_t lowpass_z[6];
};

static void delay_params(ARDelay *d, const uint8_t *p, uint32_t nch)
{
    // The feedback is split between a line's own return and its neighbours so that the total stays
    // put. With a feedback word of 16384 and a spread of 4096, feedback is 16056, delay_feedback
    // 12042 and cross 4014, which add up to 16056 again. With four or more channels a line that
    // mixes hears two neighbours, so each gets half, 2007.
    int64_t fg = rdi(p + 32), spread = rdi(p + 44), amount = rdi(p + 48);
    d->feedback = (int32_t)q14(fg, 16056);
    d->delay_feedback = (int32_t)q14(16384 - spread, d->feedback);
    d->cross = (int32_t)q14(d->feedback, nch >= 4 ? spread / 2 : spread);
    d->lowpass_feedback = (int32_t)q14(amount, 15564);
    // The two low-pass coefficients add up to 16384, so the filter passes a constant signal at
    // full level however strong the damping is.
    d->lowpass = 16384 - d->lowpass_feedback;
}

static void run_delay(ARState *st, ARMix *mix, AREffect *e)
{
    uint8_t *p = e->p;
    uint32_t nch = rd16(p + 14);
    float *in[6], *out[6];
    if (!valid_count(nch) || !fx_buffers(st, mix, p, nch, in, out))
        return;
    if (!e->enabled) {
        copy_through(st, in, out, nch);
        p[52] = KIV_AUDREN_PARAM_UPDATED;
        return;
    }
    ARDelay *d = (ARDelay *)e->fx;
    uint8_t status = p[52];
    int rebuilt = 0;
    // A rebuild is needed when there is no state yet, when the guest marks the parameters as new,
    // or when the channel count no longer matches the lines that were allocated. It discards the
    // echoes still in the lines.
    if (!d || status == KIV_AUDREN_PARAM_INITIALIZED || d->count != nch) {
        ar_effect_free(e);
        uint64_t rate = rd32(p + 24);
        // The rate is held in 64 bits so that the product cannot overflow. A rate word of
        // 786432000 with a time of 100 gives 78643200, shifted down to 4800 samples. The shorter
        // of the two times wins, and a line has at least one sample because pos is taken modulo
        // its length.
        int64_t a = (int64_t)((rate * rd32(p + 20) / 1000) >> 14);
        int64_t b = (int64_t)((rate * rd32(p + 16) / 1000) >> 14);
        int64_t L = std::max<int64_t>(1, std::min(a, b));
        if (L > LINE_LIMIT) {
            ar_warn(st, KIV_AUDREN_WARN_DELAY,
                    "a delay's line would be too long: it passes its input");
        } else {
            // One zeroed block for struct and lines, so a new delay starts silent. If the
            // allocation fails, fx stays null and the input is passed through.
            d = (ARDelay *)calloc(1, sizeof(ARDelay) + sizeof(int64_t) * nch * (size_t)L);
            if (d) {
                int64_t *lines = (int64_t *)(d + 1);
                d->count = nch;
                for (uint32_t c = 0; c < nch; c++) {
                    d->line[c] = lines + (size_t)c * L;
                    d->len[c] = (uint32_t)L;
                }
                e->fx = d;
                rebuilt = 1;
            }
        }
        // Read again because ar_effect_free released the block d pointed at; after a refused or
        // failed build this yields null instead of the stale pointer.
        d = (ARDelay *)e->fx;
    }
    if (!d) {
        copy_through(st, in, out, nch);
        p[52] = KIV_AUDREN_PARAM_UPDATED;
        return;
    }
    // Feedback, cross and low-pass values change only here, while the gains read further down are
    // taken from the block on each frame and need no status change.
    if (rebuilt || status == KIV_AUDREN_PARAM_UPDATING)
        delay_params(d, p, nch);

    // Feedback matrix: row = line written, column = line read.
    int64_t m[6][6] = {};
    int64_t df = d->delay_feedback, cr = d->cross;
    switch (nch) {
    case 1: m[0][0] = d->feedback; break;
    case 2:
        m[0][0] = m[1][1] = df;
        m[0][1] = m[1][0] = cr;
        break;
    case 4:
        for (int c = 0; c < 4; c++)
            m[c][c] = df;
        m[0][1] = m[1][0] = m[0][2] = m[2][0] = cr;
        m[1][3] = m[3][1] = m[2][3] = m[3][2] = cr;
        break;
    case 6:
        // Channel 3 exchanges nothing with the others: it feeds only itself, with the feedback
        // word as the guest gave it. Each of the other five rows has two cross terms, which
        // matches the halved spread in delay_params.
        for (int c = 0; c < 6; c++)
            m[c][c] = df;
        m[3][3] = rdi(p + 32);
        m[0][2] = m[0][4] = m[1][2] = m[1][5] = cr;
        m[2][0] = m[2][1] = m[4][0] = m[4][5] = m[5][1] = m[5][4] = cr;
        break;
    }
    int64_t gin = rdi(p + 28), wet = rdi(p + 36), dry = rdi(p + 40);
    for (uint32_t k = 0; k < st->frame; k++) {
        int64_t x[6], y[6];
        // All inputs and line outputs for this sample are collected before anything is written. A
        // row of the matrix needs the old values of the other lines, and an output buffer may also
        // be another channel's input.
        for (uint32_t c = 0; c < nch; c++) {
            x[c] = (int64_t)sat32(in[c][k]) * (1 << 20);
            y[c] = d->line[c][d->pos[c]];
        }
        float o[6];
        for (uint32_t c = 0; c < nch; c++) {
            int64_t li = 0;
            for (uint32_t j = 0; j < nch; j++)
                li = add(li, q14(m[c][j], y[j]));
            li = add(li, q14(gin, x[c]));
            d->lowpass_z[c] = add(q14(d->lowpass_feedback, d->lowpass_z[c]), q14(d->lowpass, li));
            // The slot just read is overwritten and comes round again after len samples, so the
            // line's length is the delay itself.
            d->line[c][d->pos[c]] = d->lowpass_z[c];
            d->pos[c] = (d->pos[c] + 1) % d->len[c];
            // Undoes the input scale of 2^20 in two steps, 14 bits here and 6 by the division.
            // With dry at 16384 and wet at 0, an input of 1000 becomes 64000 after the shift and
            // 1000 after the division.
            o[c] = (float)(add(q14(dry, x[c]), q14(wet, y[c])) >> 14) / 64.0f;
        }
        for (uint32_t c = 0; c < nch; c++)
            out[c][k] = o[c];
    }
    p[52] = KIV_AUDREN_PARAM_UPDATED;
}

// ---- reverb ----

struct ARLine {
    int64_t *buf;
    int32_t end, in, out, count, max; // end = max + 1 slots; count = the delay in use
    int64_t decay;                    // all-pass coefficient (Q14)
};

// Early reflections and the late feed are both taps on pre. The late part is a loop of four fdn
// lines, each fed through its own all-pass in decay. hf_gain, hf_prev and fb are the gain, pole
// and memory of the low-pass at each line's output; center is used with six channels only.
struct ARReverb {
    ARLine pre, center, fdn[4], decay[4];
    int32_t early_time[10], pre_time;
    int64_t early_gain[10], hf_gain[4], hf_prev[4], fb[4];
    // Computed on the first call of reverb_params after a build and kept from then on, so a rate
    // changed by a plain update does not reach it.
    int64_t cosine;
    uint8_t cosine_set;
};

// Table values as Q14 milliseconds and Q14 gains.
static constexpr double kiv_reverb_early_times[5][11] = {
    {0.0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0, 12.5},
    {0.0, 11.8, 5.5, 11.2, 10.4, 38.1, 22.2, 29.6, 21.2, 24.8, 40.0},
    {0.0, 41.5, 20.5, 41.3, 0.0, 29.5, 33.8, 45.2, 46.8, 0.0, 50.0},
    {33.1, 43.3, 22.8, 37.9, 14.9, 35.3, 17.9, 34.2, 0.0, 43.3, 50.0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// Row by early mode, column by tap. The last row is all zero, so in that mode the gains fade
// towards no early reflections.
static constexpr float kiv_reverb_early_gains[5][10] = {
    {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f},
    {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f, 0.68f, 0.68f},
    {0.5f, 0.7f, 0.7f, 0.68f, 0.5f, 0.68f, 0.68f, 0.7f, 0.68f, 0.0f},
    {0.93f, 0.92f, 0.87f, 0.86f, 0.94f, 0.81f, 0.8f, 0.77f, 0.76f, 0.65f},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
static constexpr double kiv_reverb_fdn_times[5][4] = {
    {53.9532, 79.1926, 116.2388, 130.6153},
    {53.9532, 79.1926, 116.2388, 170.6153},
    {5.0, 10.0, 5.0, 10.0},
    {47.03, 71.0, 103.0, 170.0},
    {53.9532, 79.1926, 116.2388, 170.6153},
};
static constexpr double kiv_reverb_decay_times[5][4] = {
    {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
// Capacities in milliseconds for the lines. The times in the tables are clamped to what was
// allocated from these, so a longer table entry cannot make a tap leave its buffer.
static constexpr double REVERB_FDN_CAP[4] = {53.95, 79.19, 116.24, 170.61};
static constexpr double REVERB_DECAY_CAP[4] = {7, 9, 13, 17};
// Row by channel count, column by early tap, value = the output channel that hears the tap. In the
// six-channel row nothing maps to channel 3, which gets a share of the sum instead.
static constexpr uint8_t REVERB_TAP_MAP[7][10] = {
    {},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
    {},
    {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
    {},
    {0, 0, 1, 1, 2, 2, 4, 4, 5, 5},
};

// Rounds to the nearest step instead of cutting off: 0.7 x 16384 = 11468.8 becomes 11469.
static int64_t q14_of(double v)
{
    return to_i64(nearbyint(v * 16384));
}

// Samples of ms milliseconds at a Q14 kHz rate.
static int64_t line_samples(int64_t rate, double ms)
{
    // Both factors are Q14, so the product carries 28 fraction bits. 48 kHz is 786432 and 5 ms is
    // 81920, which gives 240 samples.
    return (int64_t)(((__int128)rate * q14_of(ms)) >> 28);
}

// Carves a line out of the shared block and moves mem past it. It takes cap + 1 slots, or one for
// a negative cap, and the allocation must have counted the same. The extra slot lets a tap of max
// samples be read while the current sample is already stored.
static void line_init(ARLine *l, int64_t *&mem, int64_t cap)
{
    l->max = (int32_t)std::max<int64_t>(cap, 0);
    l->end = l->max + 1;
    l->buf = mem;
    mem += l->end;
    l->in = l->out = 0;
    l->count = l->max;
}

// The sample written d samples before the one at the input position (d = 0: that one).
static int64_t line_tap(const ARLine *l, int64_t d)
{
    // The clamp keeps the index within one wrap. With max 4, so five slots, an input position of 1
    // and d = 3, i is -2 and slot 3 is read.
    int64_t i = l->in - std::clamp<int64_t>(d, 0, l->max);
    return l->buf[i < 0 ? i + l->end : i];
}
// A feedback line's output: at least one sample old.
static int64_t line_out(const ARLine *l)
{
    // Before the write, the input position still holds the oldest sample in the ring, so a delay
    // of 0 would return the longest delay instead of none.
    return line_tap(l, std::max(l->count, 1));
}
// Writes the sample at the input position, then moves on.
static void line_write(ARLine *l, int64_t v)
{
    l->buf[l->in] = v;
}
static void line_advance(ARLine *l)
{
    l->in = l->in + 1 == l->end ? 0 : l->in + 1;
    int64_t o = l->in - std::clamp<int64_t>(l->count, 0, l->max);
    l->out = (int32_t)(o < 0 ? o + l->end : o);
}
static void line_push(ARLine *l, int64_t v)
{
    line_write(l, v);
    line_advance(l);
}

// One quarter of the way to the target.
template <class T>
static void approach(T &x, int64_t target)
{
    // A single call does not reach the target unless it is already there. From 0 towards 11469 the
    // value goes to 2867, then 5017. The division drops the remainder, so it comes to rest once it
    // is within 3 of the target.
    x = (T)(x + (target - (int64_t)x) / 4);
}

static void reverb_params(ARReverb *r, const uint8_t *p, uint32_t nch)
{
    int64_t rate = rdi(p + 16), pre = rdi(p + 28);
    // The tables have five rows. Read as unsigned, a negative mode is a huge number and lands on
    // row 4 like any other mode that is too large.
    uint32_t em = std::min<uint32_t>(rd32(p + 20), 4), lm = std::min<uint32_t>(rd32(p + 32), 4);
    int64_t eg = rdi(p + 24);
    for (int i = 0; i < 10; i++) {
        // Pre-delay and tap time are added as Q14 milliseconds before the conversion to samples,
        // so there is only one rounding. The clamp keeps taps inside the line when the guest asks
        // for a longer pre-delay than was allocated.
        int64_t d = ((__int128)(pre + q14_of(kiv_reverb_early_times[em][i])) * rate) >> 28;
        approach(r->early_time[i], std::clamp<int64_t>(d, 0, r->pre.max));
        int64_t g = std::clamp<int64_t>(q14(eg, q14_of(kiv_reverb_early_gains[em][i])), 0, 16384);
        if (nch == 2 && (i == 4 || i == 5))
            g /= 2;
        approach(r->early_gain[i], g);
    }
    // The eleventh time of a row is the point where the late reverb takes its feed from the
    // pre-delay line.
    int64_t pt = ((__int128)(pre + q14_of(kiv_reverb_early_times[em][10])) * rate) >> 28;
    approach(r->pre_time, std::clamp<int64_t>(pt, 0, r->pre.max));
    double khz = (double)rate / 16384;
    if (!r->cosine_set) {
        // The angle is 1280 / kHz degrees. At 48 kHz that is about 26.67 degrees with a cosine of
        // 0.8936, stored as 14641. A rate of zero or less gives 16384, which is cos 0, rather than
        // a division by zero.
        r->cosine = khz > 0 ? q14_of(cos(1280.0 / khz * M_PI / 180)) : 16384;
        r->cosine_set = 1;
    }
    int64_t col = rdi(p + 48);
    // The all-pass coefficient falls as the word at 48 rises: 0 gives 9830, 8192 gives 4915, and
    // from 16384 on it is 0.
    int64_t coef = col > 16384 ? 0 : q14(9830, 16384 - col);
    // The ratio is kept away from 0 because it is divided by below.
    double T = rdi(p + 40), P = std::clamp(rdi(p + 44) / 16384.0, 0.001, 0.999);
    for (int k = 0; k < 4; k++) {
        approach(
            r->fdn[k].count,
            std::clamp<int64_t>(line_samples(rate, kiv_reverb_fdn_times[lm][k]), 0, r->fdn[k].max));
        approach(r->decay[k].count,
                 std::clamp<int64_t>(line_samples(rate, kiv_reverb_decay_times[lm][k]), 0,
                                     r->decay[k].max));
        approach(r->decay[k].decay, coef);
        // The loop length is taken from the capacities, not from the delays in use, so the late
        // mode does not change the attenuation.
        double n = (double)r->fdn[k].max + r->decay[k].max;
        // Attenuation per trip round the loop, in fiftieths of a decibel.
        double b = T > 0 && rate > 0 ? -3.0 * 268435456.0 * n / (T * (double)rate) : -1e9;
        double c = 0;
        // Solves for a low-pass pole c that makes high frequencies die away faster, with the same
        // formula as one_pole. Ratios above 0.9949 keep c at 0, which means no extra damping.
        if (P <= 0.9949) {
            double Q = (1 / P - 1) * 0.02;
            double e = std::clamp(pow(10, Q * b / 10), 1e-4, 1.0);
            double R = 2 - 2 * ((double)r->cosine / 16384) * e, f = std::max(1e-4, 1 - e);
            c = (R - sqrt(std::max(0.0, R * R - 4 * f * f))) / (2 * f);
        }
        approach(r->hf_prev[k], q14_of(c));
        // The factor 1 - c cancels the low-pass's own gain for a constant signal, leaving just the
        // decay. 11585 is 0.7071 in Q14: each row of the loop's mixing matrix adds two lines, and
        // this keeps the mixing itself from raising the level.
        approach(r->hf_gain[k], q14(q14_of((1 - c) * pow(10, b / 1000)), 11585));
    }
}

static void run_reverb(ARState *st, ARMix *mix, AREffect *e)
{
    uint8_t *p = e->p;
    uint32_t nch = rd16(p + 14);
    float *in[6], *out[6];
    if (!valid_count(nch) || !fx_buffers(st, mix, p, nch, in, out))
        return;
    uint8_t status = p[64];
    ARReverb *r = (ARReverb *)e->fx;
    int64_t rate = rdi(p + 16);
    if (e->enabled && (!r || status == KIV_AUDREN_PARAM_INITIALIZED)) {
        ar_effect_free(e);
        // Later revisions allow a longer pre-delay, so the line is sized by revision.
        int64_t pre_cap = line_samples(rate, ar_rev(st) >= 3 ? 350 : 150);
        if (pre_cap > LINE_LIMIT || rate > 100693701) {
            ar_warn(st, KIV_AUDREN_WARN_RANGE,
                    "a reverb's delay lines would be too long: it passes its input");
        } else {
            // Order of caps: pre-delay, center, four loop lines, four all-passes. The word count
            // adds one slot per line, as line_init takes them.
            int64_t caps[11] = {pre_cap, line_samples(rate, 5)};
            for (int k = 0; k < 4; k++) {
                caps[2 + k] = line_samples(rate, REVERB_FDN_CAP[k]);
                caps[6 + k] = line_samples(rate, REVERB_DECAY_CAP[k]);
            }
            size_t words = 0;
            for (int i = 0; i < 10; i++)
                words += (size_t)std::max<int64_t>(caps[i], 0) + 1;
            r = (ARReverb *)calloc(1, sizeof(ARReverb) + sizeof(int64_t) * words);
            if (r) {
                int64_t *mem = (int64_t *)(r + 1);
                line_init(&r->pre, mem, caps[0]);
                line_init(&r->center, mem, caps[1]);
                for (int k = 0; k < 4; k++) {
                    line_init(&r->fdn[k], mem, caps[2 + k]);
                    line_init(&r->decay[k], mem, caps[6 + k]);
                    // line_init leaves count at the maximum. Setting it to 0 makes the first
                    // approach in reverb_params start from zero, as the zeroed early taps and
                    // gains do.
                    r->fdn[k].count = r->decay[k].count = 0;
                }
                r->pre.count = 0;
                e->fx = r;
                reverb_params(r, p, nch);
            }
        }
        // After a refused build r still points at the freed block; fx is null then.
        r = (ARReverb *)e->fx;
    } else if (e->enabled && r && status == KIV_AUDREN_PARAM_UPDATING) {
        reverb_params(r, p, nch);
    }
    if (!e->enabled || !r) {
        copy_through(st, in, out, nch);
        p[64] = KIV_AUDREN_PARAM_UPDATED;
        return;
    }
    // These four gains are read afresh each frame and take effect at once, unlike the values that
    // reverb_params moves in quarters.
    int64_t late_gain = rdi(p + 36), rgain = rdi(p + 52), ogain = rdi(p + 56), dgain = rdi(p + 60);
    const uint8_t *map = REVERB_TAP_MAP[nch];
    for (uint32_t k = 0; k < st->frame; k++) {
        int64_t x[6], xs = 0;
        for (uint32_t c = 0; c < nch; c++) {
            x[c] = sat32(in[c][k]);
            xs = add(xs, x[c] * (1 << 20));
        }
        // The pre-delay line: this sample goes in first, so a tap of 0 hears it at once.
        line_write(&r->pre, q14(xs, rgain));
        int64_t early[6] = {}, esum = 0;
        for (int i = 0; i < 10; i++) {
            int64_t v = q14(line_tap(&r->pre, r->early_time[i]), r->early_gain[i]);
            early[map[i]] = add(early[map[i]], v);
            esum = add(esum, v);
        }
        // With six channels, channel 3 hears all ten taps together at about a fifth (3276 /
        // 16384).
        if (nch == 6)
            early[3] = add(early[3], q14(esum, 3276));
        int64_t late = q14(line_tap(&r->pre, r->pre_time), late_gain);
        // Advance only after all taps are read; a tap of 0 would otherwise land on a slot that
        // still holds the oldest sample.
        line_advance(&r->pre);
        int64_t f[4];
        for (int i = 0; i < 4; i++) {
            // Reads the four loop lines through their low-passes. All four must be done before the
            // pushes below, since the mixing matrix combines lines from the same instant.
            r->fb[i] = add(q14(r->hf_gain[i], line_out(&r->fdn[i])), q14(r->hf_prev[i], r->fb[i]));
            f[i] = r->fb[i];
        }
        // The matrix's rows are mutually perpendicular and each has two entries of 1 or -1, so,
        // together with the 0.7071 in hf_gain, it spreads energy between the lines without adding
        // any. The late feed enters each row equally.
        int64_t mixin[4] = {
            add(add(f[2], f[1]), late),
            sub(sub(late, f[3]), f[0]),
            sub(add(f[0], late), f[3]),
            sub(add(f[1], late), f[2]),
        };
        for (int i = 0; i < 4; i++) {
            ARLine *dl = &r->decay[i];
            int64_t delayed = line_out(dl);
            // An all-pass: the line stores the input minus g times its delayed output, and passes
            // on the delayed output plus g times what it stored. It smears the echoes in time
            // without favouring a frequency.
            int64_t v = sub(mixin[i], q14(dl->decay, delayed));
            line_push(dl, v);
            line_push(&r->fdn[i], add(delayed, q14(dl->decay, v)));
        }
        int64_t latec[6] = {f[0], f[1], f[2], f[3], 0, 0};
        if (nch == 6) {
            // The center channel gets half the difference of the last two loop outputs, delayed by
            // its line's full length. Those two outputs move to channels 4 and 5, and channel 3
            // gets no late reverb.
            int64_t cv = line_tap(&r->center, std::max(r->center.max, 1));
            line_push(&r->center, sub(f[2], f[3]) / 2);
            latec[2] = cv;
            latec[3] = 0;
            latec[4] = f[2];
            latec[5] = f[3];
        }
        float o[6];
        for (uint32_t c = 0; c < nch; c++) {
            // Brings both parts to 14 fraction bits: the reverb is at 2^20 and is divided by 64,
            // while the dry input is unscaled and gains its 14 bits from dgain.
            int64_t h = add(q14(add(early[c], latec[c]), ogain) / 64, x[c] * dgain);
            // Adds half of the 14-bit fraction before cutting it off, so a value moves up to the
            // next integer from a fraction of 10923 / 16384, about two thirds. At 10923 the addend
            // is 5461, which makes exactly 16384.
            o[c] = (float)(add(h, (h >> 1) & 0x1FFF) >> 14);
        }
        for (uint32_t c = 0; c < nch; c++)
            out[c][k] = o[c];
    }
    p[64] = KIV_AUDREN_PARAM_UPDATED;
}

// ---- I3DL2 reverb ----

struct ARI3Line {
    int64_t *buf;
    int32_t max, in, out, delay;
    float wet; // all-pass coefficient
};

struct ARI3dl2 {
    // lowpass_0 is the input filter's running value, and lowpass_1 and lowpass_2 are its pole and
    // input gain. A parameter update replaces the latter two and leaves the former alone, so the
    // signal does not jump.
    float lowpass_0, lowpass_1, lowpass_2, early_gain, late_gain, last_echo, dry;
    ARI3Line early, center, fdn[4], decay0[4], decay1[4];
    int32_t taps[20];
    int32_t early_to_late;
    // For each loop line, the two input coefficients and the feedback coefficient of a first-order
    // shelving filter, whose single memory cell is shelf.
    float coef[4][3];
    float shelf[4];
};

// Tap positions as fractions of a span that i3dl2_params derives from the reverb delay, so the
// pattern stretches with it.
static constexpr float kiv_i3dl2_tap_times[20] = {
    0.0171f, 0.0592f, 0.1617f, 0.3902f, 0.4253f, 0.4554f, 0.6897f, 0.7459f, 0.8338f, 0.8595f,
    0.0f,    0.075f,  0.1688f, 0.2999f, 0.3374f, 0.3719f, 0.599f,  0.7167f, 0.8179f, 0.8517f};
static constexpr float kiv_i3dl2_tap_gains[20] = {
    0.67096f, 0.61027f, 1.0f,    0.3568f, 0.6836f, 0.6598f, 0.5194f, 0.2471f, 0.4595f, 0.4502f,
    0.642f,   0.5488f,  0.9293f, 0.3827f, 0.7287f, 0.6979f, 0.5464f, 0.2456f, 0.4521f, 0.4404f};
// Loop line lengths in milliseconds at densities 100 and 0; values between are interpolated.
static constexpr double kiv_i3dl2_max[4] = {45.7042, 82.7817, 149.9383, 271.5758};
static constexpr double kiv_i3dl2_min[4] = {5, 6, 13, 14};
static constexpr double I3DL2_FDN_CAP[4] = {45.70, 82.78, 149.94, 271.58};
static constexpr double I3DL2_AP0_CAP[4] = {17, 13, 9, 7}, I3DL2_AP1_CAP[4] = {19, 11, 10, 6};
// Used like REVERB_TAP_MAP, with twenty taps. Mono has no row of its own, as run_i3dl2 sends all
// taps to channel 0 there.
static constexpr uint8_t I3DL2_TAP_MAP[7][20] = {
    {},
    {},
    {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1},
    {},
    {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3},
    {},
    {2, 0, 0, 1, 1, 1, 1, 4, 4, 4, 1, 1, 1, 0, 0, 0, 0, 5, 5, 5},
};

static void i3_init(ARI3Line *l, int64_t *&mem, int64_t cap)
{
    l->max = (int32_t)std::max<int64_t>(cap, 0);
    l->buf = mem;
    mem += l->max + 1;
    l->in = l->out = 0;
    l->delay = l->max;
}
static int64_t i3_tap(const ARI3Line *l, int64_t d)
{
    int64_t i = l->in - std::clamp<int64_t>(d, 0, l->max);
    return l->buf[i < 0 ? i + l->max + 1 : i];
}
static int64_t i3_out(const ARI3Line *l)
{
    // At least one sample back for the same reason as in line_out: run_i3dl2 reads a line before
    // it pushes.
    return i3_tap(l, std::max(l->delay, 1));
}
static void i3_push(ARI3Line *l, int64_t v)
{
    l->buf[l->in] = v;
    l->in = l->in == l->max ? 0 : l->in + 1;
}

// Amplitude of a level in millibels: 1 at or above 0 dB, 0 far below.
static float i3_gain(float mb)
{
    // 2000 millibels are 20 dB, a factor of ten in amplitude, so -600 gives 10^-0.3, about 0.5.
    // Levels of 0 and above are held at 1, NaN gives 0, and from -10600 down the result is 0.
    float x = std::min(mb, 5000.0f) / 2000;
    if (!(x < 0))
        return x == x ? 1.0f : 0.0f;
    if (x <= -5.3f)
        return 0;
    return powf(10, x);
}

// Pole of a one-pole low-pass whose power gain at the angle w is e.
static double one_pole(double e, double cosw)
{
    // The pole solves a quadratic whose two roots multiply to 1; the smaller one is taken because
    // it lies inside the unit circle, where the filter is stable. With e = 0.5 and cosw = 0, R is
    // 2, f is 0.5 and the pole 0.268. The floor on f avoids dividing by zero as e nears 1.
    double R = 2 - 2 * cosw * e, f = std::max(1e-4, 1 - e);
    return (R - sqrt(std::max(0.0, R * R - 4 * f * f))) / (2 * f);
}

static void i3dl2_params(ARI3dl2 *r, const uint8_t *p)
{
    double rate = rd32(p + 20);
    float room_hf = rdf(p + 24), ref = rdf(p + 28), decay = rdf(p + 32), ratio = rdf(p + 36);
    float room = rdf(p + 40), refl = rdf(p + 44), reverb = rdf(p + 48), diffusion = rdf(p + 52);
    float refl_delay = rdf(p + 56), rev_delay = rdf(p + 60), density = rdf(p + 64);
    r->dry = rdf(p + 68);
    r->early_gain = i3_gain(room + refl);
    r->late_gain = i3_gain(room + reverb);
    // No high-frequency cut, a NaN or a zero rate makes the input filter transparent: pole 0, gain
    // 1.
    if (!(room_hf < 0) || rate <= 0) {
        r->lowpass_1 = 0;
        r->lowpass_2 = 1;
    } else {
        double pole = one_pole(pow(10, room_hf / 1000.0), cos(ref * 256.0 / rate * M_PI / 180));
        // Caps the pole below 1 so that the filter keeps decaying; a NaN passes through min and is
        // caught on the next test.
        pole = std::min(pole, 0.99723);
        if (!(pole == pole))
            pole = 0;
        r->lowpass_1 = (float)pole;
        r->lowpass_2 = (float)(1 - pole);
    }
    r->early_to_late =
        (int32_t)std::clamp<double>((refl_delay + rev_delay) * rate, 0, r->early.max);
    if (!(r->early_to_late >= 0))
        r->early_to_late = 0;
    r->last_echo = diffusion * 0.006f;
    // ratio is a divisor below, so zero, negative and NaN values count as 1, meaning all
    // frequencies decay alike.
    if (!(ratio > 0))
        ratio = 1;
    double cot = rate > 0 ? 1 / tan(ref * 64.0 / rate * M_PI / 180) : 1;
    for (int k = 0; k < 4; k++) {
        // Density is a percentage. For the first line at 50, the length is 5 + 40.7042 / 2 =
        // 25.3521 ms, or 1216 samples at 48 kHz.
        double ms = kiv_i3dl2_min[k] + (kiv_i3dl2_max[k] - kiv_i3dl2_min[k]) * density / 100;
        double len = ms * rate / 1000;
        r->fdn[k].delay = (int32_t)(len == len ? std::clamp<double>(len, 1, r->fdn[k].max) : 1);
        double n = (double)r->fdn[k].delay + r->decay0[k].max + r->decay1[k].max;
        // Decibels lost per trip so that the loop is down by 60 after decay seconds: n = 4800 at
        // 48 kHz with one second gives -6. The trip counts the two all-passes as well as the line.
        double d = decay > 0 && rate > 0 ? -60 * n / (decay * rate) : -1e6;
        // a and g split the loss between the ends of the spectrum. With the coefficients below, a
        // constant signal is scaled by g / a = 0.7071 x 10^(d / 20) and the highest frequency by g
        // x a = 0.7071 x 10^(d / ratio / 20), so a ratio under 1 makes the treble fade sooner.
        // 0.7071 offsets the mixing matrix, as in the other reverb.
        double a = pow(10, (d / ratio - d) / 40), g = 0.7071 * pow(10, (d + d / ratio) / 40);
        double K = cot;
        double den = K + a;
        if (!(den != 0) || !(den == den))
            den = 1;
        r->coef[k][0] = (float)(g * (a * K + 1) / den);
        r->coef[k][1] = (float)(g * (1 - a * K) / den);
        r->coef[k][2] = (float)((K - a) / den);
        // A diffusion of 100 gives coefficients of 0.6 and -0.54 for the two all-passes in series.
        r->decay0[k].wet = r->last_echo;
        r->decay1[k].wet = -0.9f * r->last_echo;
    }
    for (int i = 0; i < 20; i++) {
        double t = (kiv_i3dl2_tap_times[i] * (rev_delay * 0.9998 + 0.02) + refl_delay) * rate;
        // NaN is tested first because clamp would let it through to the integer cast.
        r->taps[i] = (int32_t)(t == t ? std::clamp<double>(t, 0, r->early.max) : 0);
    }
}

static void run_i3dl2(ARState *st, ARMix *mix, AREffect *e)
{
    uint8_t *p = e->p;
    uint32_t nch = rd16(p + 14);
    float *in[6], *out[6];
    if (!valid_count(nch) || !fx_buffers(st, mix, p, nch, in, out))
        return;
    uint8_t status = p[72];
    ARI3dl2 *r = (ARI3dl2 *)e->fx;
    if (e->enabled && (!r || status == KIV_AUDREN_PARAM_INITIALIZED)) {
        ar_effect_free(e);
        double rate = rd32(p + 20);
        double caps[14];
        // Order of caps: four loop lines, four first and four second all-passes, center, early
        // line. They are in milliseconds until the loop below turns them into samples in place.
        for (int k = 0; k < 4; k++) {
            caps[k] = I3DL2_FDN_CAP[k];
            caps[4 + k] = I3DL2_AP0_CAP[k];
            caps[8 + k] = I3DL2_AP1_CAP[k];
        }
        caps[12] = 5;
        caps[13] = 400;
        size_t words = 0;
        int too_long = 0;
        for (double &c : caps) {
            c = floor(c * rate / 1000);
            too_long |= c > LINE_LIMIT;
            // Once a line is too long, further sizes count as 0, so an enormous double is not
            // converted to size_t; the total is not used in that case.
            words += (size_t)(too_long ? 0 : c) + 1;
        }
        if (too_long) {
            ar_warn(st, KIV_AUDREN_WARN_RANGE,
                    "a reverb's delay lines would be too long: it passes its input");
        } else if ((r = (ARI3dl2 *)calloc(1, sizeof(ARI3dl2) + sizeof(int64_t) * words))) {
            int64_t *mem = (int64_t *)(r + 1);
            for (int k = 0; k < 4; k++) {
                i3_init(&r->fdn[k], mem, (int64_t)caps[k]);
                i3_init(&r->decay0[k], mem, (int64_t)caps[4 + k]);
                i3_init(&r->decay1[k], mem, (int64_t)caps[8 + k]);
            }
            i3_init(&r->center, mem, (int64_t)caps[12]);
            i3_init(&r->early, mem, (int64_t)caps[13]);
            e->fx = r;
            i3dl2_params(r, p);
        }
        // As in the other effects, replaces a pointer to the freed block with null when nothing
        // was built.
        r = (ARI3dl2 *)e->fx;
    } else if (e->enabled && r && status == KIV_AUDREN_PARAM_UPDATING) {
        i3dl2_params(r, p);
    }
    if (!e->enabled || !r) {
        copy_through(st, in, out, nch);
        p[72] = KIV_AUDREN_PARAM_UPDATED;
        return;
    }
    const uint8_t *map = I3DL2_TAP_MAP[nch];
    for (uint32_t k = 0; k < st->frame; k++) {
        float x[6], xs = 0;
        for (uint32_t c = 0; c < nch; c++) {
            x[c] = (float)sat32(in[c][k]);
            // The reverb works at 2^14 times the sample value, which keeps fractions alive when
            // results are stored in the integer lines. The output divides by the same amount.
            xs += x[c] * 16384.0f;
        }
        r->lowpass_0 = r->lowpass_1 * r->lowpass_0 + r->lowpass_2 * xs;
        r->early.buf[r->early.in] = to_i64(r->lowpass_0); // heard by a tap of 0 at once
        float early[6] = {}, esum = 0;
        for (int i = 0; i < 20; i++) {
            float v = (float)i3_tap(&r->early, r->taps[i]) * kiv_i3dl2_tap_gains[i];
            early[nch == 1 ? 0 : map[i]] += v;
            esum += v;
        }
        if (nch == 6)
            early[3] += esum;
        for (uint32_t c = 0; c < nch; c++)
            early[c] *= r->early_gain;
        float late = (float)i3_tap(&r->early, r->early_to_late) * r->late_gain;
        // The early line moves on only after the twenty taps and the late feed have been read from
        // it.
        r->early.in = r->early.in == r->early.max ? 0 : r->early.in + 1;
        float f[4];
        for (int i = 0; i < 4; i++) {
            float o = (float)i3_out(&r->fdn[i]);
            // The shelving filter at a loop line's output. shelf is computed from the new y, so
            // these two statements must stay in this order.
            float y = r->coef[i][0] * o + r->shelf[i];
            r->shelf[i] = r->coef[i][1] * o + r->coef[i][2] * y;
            f[i] = y;
        }
        float mixin[4] = {f[1] + f[2] + late, late - f[0] - f[3], late + f[0] - f[3],
                          f[1] + late - f[2]};
        for (int i = 0; i < 4; i++) {
            float v = mixin[i];
            // Both all-passes run in series inside the loop, the output of the first being the
            // input of the second, before the result enters the loop line.
            for (ARI3Line *ap : {&r->decay0[i], &r->decay1[i]}) {
                float delayed = (float)i3_out(ap);
                float w = v - ap->wet * delayed;
                i3_push(ap, to_i64(w));
                v = delayed + ap->wet * w;
            }
            i3_push(&r->fdn[i], to_i64(v));
        }
        float latec[6] = {f[0], f[1], f[2], f[3], 0, 0};
        if (nch == 6) {
            float cv = (float)i3_out(&r->center);
            i3_push(&r->center, to_i64((f[2] - f[3]) / 2));
            latec[2] = cv;
            latec[3] = 0;
            latec[4] = f[2];
            latec[5] = f[3];
        }
        float o[6];
        for (uint32_t c = 0; c < nch; c++) {
            float v = (early[c] + latec[c] + x[c] * r->dry * 16384.0f) / 16384.0f;
            // The limit of 8388600 stays under 2^23, where a float still holds integers exactly.
            // NaN becomes 0, so the cast below is defined.
            v = v == v ? std::clamp(v, -8388600.0f, 8388600.0f) : 0;
            o[c] = (float)(int32_t)v;
        }
        for (uint32_t c = 0; c < nch; c++)
            out[c][k] = o[c];
    }
    p[72] = KIV_AUDREN_PARAM_UPDATED;
}

// ---- biquad filter ----

static float quantise_q14(float v)
{
    // Puts float coefficients on the 16-bit Q14 grid that older parameter blocks store directly,
    // cutting towards zero: 0.70711 becomes 11585 / 16384. The range is -2 to just under 2.
    float q = v * 16384.0f;
    q = q == q ? std::clamp(q, -32768.0f, 32767.0f) : 0;
    return truncf(q) / 16384.0f;
}

static void run_biquad(ARState *st, ARMix *mix, AREffect *e)
{
    uint8_t *p = e->p;
    uint32_t rv = ar_rev(st);
    float b[3], a[2];
    uint32_t nch, so;
    // Two layouts of the block. Before revision 9 there are five 16-bit coefficients from byte 12,
    // then count and status at 22 and 23; from then on there are floats from byte 16, with count
    // and status at 36 and 37.
    if (rv < 9) {
        float c[5];
        for (int i = 0; i < 5; i++)
            c[i] = (float)(int16_t)rd16(p + 12 + 2 * i) / 16384.0f;
        b[0] = c[0], b[1] = c[1], b[2] = c[2], a[0] = c[3], a[1] = c[4];
        nch = p[22];
        so = 23;
    } else {
        for (int i = 0; i < 3; i++)
            b[i] = quantise_q14(rdf(p + 16 + 4 * i));
        for (int i = 0; i < 2; i++)
            a[i] = quantise_q14(rdf(p + 28 + 4 * i));
        nch = p[36];
        so = 37;
    }
    uint8_t status = p[so];
    // An unknown status skips the effect entirely: no copy, no filtering and no status written
    // back.
    if (status > KIV_AUDREN_PARAM_UPDATED)
        return;
    nch = std::min<uint32_t>(nch, 6);
    // Does the routing itself instead of calling fx_buffers, because here a channel with a bad
    // index is skipped alone. The channel reordering must stay the same as there.
    int8_t iv[6], ov[6];
    memcpy(iv, p, 6);
    memcpy(ov, p + 6, 6);
    if (nch == 6 && rv < 11) {
        std::swap(iv[2], iv[4]), std::swap(iv[3], iv[5]);
        std::swap(ov[2], ov[4]), std::swap(ov[3], ov[5]);
    }
    // New parameters start from an empty filter history. Before revision 6 an update cleared it
    // too; later an update keeps it, so the sound runs on without a break.
    int clear =
        status == KIV_AUDREN_PARAM_INITIALIZED || (rv < 6 && status == KIV_AUDREN_PARAM_UPDATING);
    for (uint32_t c = 0; c < nch; c++) {
        float *in = mix_buffer(st, mix, iv[c]), *out = mix_buffer(st, mix, ov[c]);
        if (!in || !out)
            continue;
        if (in != out)
            memmove(out, in, sizeof(float) * st->frame);
        if (!e->enabled)
            continue;
        if (clear)
            memset(&e->bq[c], 0, sizeof e->bq[c]);
        biquad(out, st->frame, b, a, &e->bq[c], rv >= 7);
    }
    // Acknowledges the parameters; unless the status is set anew, the next frame does not clear
    // the history again.
    p[so] = KIV_AUDREN_PARAM_UPDATED;
}

// ---- limiter ----

static void run_limiter(ARState *st, ARMix *mix, AREffect *e)
{
    const uint8_t *p = e->p;
    uint32_t nch = std::min<uint32_t>(rd16(p + 14), 6);
    float *in[6], *out[6];
    if (!fx_buffers(st, mix, p, nch, in, out))
        return;
    if (!e->enabled) {
        copy_through(st, in, out, nch);
        return;
    }
    int32_t la = rdi(p + 56), lmax = rdi(p + 60);
    uint32_t cap = (uint32_t)std::min(std::max(lmax, 1), 4800);
    // The ring is rebuilt when the effect is new, when its capacity changes or when no ring
    // exists. Levels return to 0 and gains to 1, so the delayed signal and the gain restart
    // together. The missing-ring test also covers an effect that was disabled on its first run.
    if (e->fresh || cap != e->look_len || !e->look) {
        free(e->look);
        e->look = (float *)calloc(6 * (size_t)cap, sizeof(float));
        e->look_len = e->look ? cap : 0;
        for (int c = 0; c < 6; c++) {
            e->avg[c] = 0;
            e->gain[c] = 1;
            e->look_pos[c] = 0;
        }
    }
    if (!e->look) {
        copy_through(st, in, out, nch);
        return;
    }
    // The delay in use, at least one sample and at most the capacity; it can change from frame to
    // frame without a new allocation.
    uint32_t D = (uint32_t)std::min<int64_t>(std::max(la, 1), cap);
    float attack = rdf(p + 36), release = rdf(p + 40), threshold = rdf(p + 44);
    float gin = rdf(p + 48), gout = rdf(p + 52);
    uint8_t recip = p[67];
    for (uint32_t k = 0; k < st->frame; k++) {
        float o[6];
        for (uint32_t c = 0; c < nch; c++) {
            float x = in[c][k] / 32768.0f * gin, ax = fabsf(x);
            // Follows the input's absolute value, quickly or slowly depending on whether it rises
            // or falls.
            e->avg[c] += (ax > e->avg[c] ? attack : release) * (ax - e->avg[c]);
            float target = 1;
            if (e->avg[c] > threshold) {
                float inv = 1 / e->avg[c];
                // A coarser reciprocal that the block can select: the level is put on the middle
                // of a 1/512 step and the result rounded to 1/256. A level of 0.75 becomes 384.5 /
                // 512, and its inverse 341 / 256 = 1.332 instead of 1.333.
                if (recip == 1)
                    inv = roundf(256 / ((floorf(e->avg[c] * 512) + 0.5f) / 512)) / 256;
                target = threshold * inv;
            }
            e->gain[c] += (target < e->gain[c] ? attack : release) * (target - e->gain[c]);
            uint32_t &pos = e->look_pos[c];
            // D may have shrunk since the last frame, leaving the position outside the part in
            // use.
            if (pos >= D)
                pos = 0;
            float *ring = e->look + (size_t)c * e->look_len;
            // The gain already reflects the newest sample while the output is D samples old, so
            // the level starts to come down before a peak leaves the ring.
            float delayed = ring[pos];
            ring[pos] = x;
            pos = pos + 1 == D ? 0 : pos + 1;
            o[c] = delayed * e->gain[c] * gout * 32768.0f;
        }
        // Inputs are read channel by channel in the loop above, so results wait in o; writing at
        // once could overwrite the input of a later channel.
        for (uint32_t c = 0; c < nch; c++)
            out[c][k] = o[c];
    }
}

// ---- compressor ----

struct ARCompressor {
    // detector is the smoothed mean square of the channels, gain the factor being applied and held
    // the last target that was accepted. Building starts held and gain at 1, so the first samples
    // pass at full level.
    float detector, held, gain, knee, knee_lo, knee_hi, rate, out;
};

// A level in decibels as a gain, through its power of two.
static float db_gain(float db)
{
    // 3.3219 is log2(10), so v is the gain's exponent to base 2. The whole part goes through
    // ldexpf and the rest through expf: -6 dB gives v = -0.9966, a whole part of 0 and a gain of
    // 0.501. Very high levels stop at 2^120; NaN and very low ones give 0.
    float v = db / 20 * 3.3219f;
    float whole = truncf(v);
    if (!(whole == whole) || whole > 120)
        return whole == whole ? ldexpf(1, 120) : 0;
    if (whole < -150)
        return 0;
    return ldexpf(expf((v - whole) * 0.69315f), (int)whole);
}

static void compressor_params(ARCompressor *c, const uint8_t *p)
{
    float threshold = rdf(p + 20), ratio = rdf(p + 24), gain = rdf(p + 48);
    // Optional make-up gain in decibels: half of the reduction that a 0 dB input would get, less
    // 3. A threshold of -20 with a ratio of 4 gives 15 / 2 - 3 = 4.5.
    float makeup = p[53] ? (1 / ratio - 1) * threshold / 2 - 3 : 0;
    c->out = db_gain(makeup + gain);
    // The knee is 3 dB wide. Dividing by 6 makes the curve meet the straight line at its upper
    // end: 3 x 3 x knee = 1.5 x (1 - 1 / ratio), which is the line's reduction 1.5 dB above the
    // threshold.
    c->knee = (1 - 1 / ratio) / 6;
    c->knee_lo = threshold - 1.5f;
    c->knee_hi = threshold + 1.5f;
    c->rate = rdf(p + 40);
}

static void run_compressor(ARState *st, ARMix *mix, AREffect *e)
{
    uint8_t *p = e->p;
    uint32_t nch = std::min<uint32_t>(rd16(p + 14), 6);
    float *in[6], *out[6];
    if (!fx_buffers(st, mix, p, nch, in, out))
        return;
    ARCompressor *c = (ARCompressor *)e->fx;
    uint8_t status = p[52];
    if (e->enabled && (!c || status == KIV_AUDREN_PARAM_INITIALIZED)) {
        ar_effect_free(e);
        c = (ARCompressor *)calloc(1, sizeof(ARCompressor));
        if (c) {
            c->held = c->gain = 1;
            compressor_params(c, p);
        }
        // Also stores null after a failed allocation, and the bypass below then takes over.
        e->fx = c;
    } else if (e->enabled && c && status == KIV_AUDREN_PARAM_UPDATING) {
        compressor_params(c, p);
    }
    if (!e->enabled || !c) {
        copy_through(st, in, out, nch);
        p[52] = KIV_AUDREN_PARAM_UPDATED;
        return;
    }
    float threshold = rdf(p + 20), ratio = rdf(p + 24), det = rdf(p + 36);
    float attack = rdf(p + 40), release = rdf(p + 44);
    for (uint32_t k = 0; k < st->frame; k++) {
        float s[6], sq = 0;
        for (uint32_t ch = 0; ch < nch; ch++) {
            s[ch] = (float)sat32(in[ch][k]);
            sq += s[ch] * s[ch];
        }
        // The channels share one level, the mean of their squares. The max avoids dividing 0 by 0
        // when the count is zero.
        c->detector += (sq / (float)std::max<uint32_t>(nch, 1) - c->detector) * det;
        float level = -100, target = 0;
        // The floor keeps log10f away from 0. Below it the level is taken as -100 and the target
        // as 0, unless the knee reaches down that far; from the floor up to the knee the target is
        // 1.
        if (!(c->detector < 1e-10f)) {
            level = 10 * log10f(c->detector);
            target = 1;
        }
        if (level >= c->knee_lo) {
            if (level > c->knee_hi)
                target = db_gain((level - threshold) * (1 / ratio - 1));
            else
                target = db_gain(-(level - c->knee_lo) * (level - c->knee_lo) * c->knee);
        }
        float coef;
        // Attack applies only when the target drops more than 0.08 below held; smaller moves use
        // release. From a held value of 1, a target of 0.95 is approached at the release speed and
        // one of 0.90 at the attack speed. held follows on a large move or once the gain has
        // arrived, so small drifts add up until they count.
        if (c->held - target > 0.08f) {
            coef = attack;
            c->held = target;
        } else {
            coef = release;
            if (target - c->held > 0.08f || fabsf(c->gain - target) <= 0.001f)
                c->held = target;
        }
        c->gain += (target - c->gain) * coef;
        // One gain for all channels keeps their balance unchanged while the level is reduced.
        for (uint32_t ch = 0; ch < nch; ch++)
            out[ch][k] = truncf(s[ch] * c->gain * c->out);
    }
    p[52] = KIV_AUDREN_PARAM_UPDATED;
}

// ---- dispatch ----

void ar_effect_run(ARState *st, ARMix *mix, AREffect *e)
{
    switch (e->type) {
    case KIV_AUDREN_EFFECT_MIX: run_mixer(st, mix, e); break;
    case KIV_AUDREN_EFFECT_AUX: run_aux(st, mix, e); break;
    case KIV_AUDREN_EFFECT_DELAY: run_delay(st, mix, e); break;
    case KIV_AUDREN_EFFECT_REVERB: run_reverb(st, mix, e); break;
    case KIV_AUDREN_EFFECT_I3DL2: run_i3dl2(st, mix, e); break;
    case KIV_AUDREN_EFFECT_BIQUAD: run_biquad(st, mix, e); break;
    case KIV_AUDREN_EFFECT_LIMITER: run_limiter(st, mix, e); break;
    case KIV_AUDREN_EFFECT_CAPTURE: run_capture(st, mix, e); break;
    case KIV_AUDREN_EFFECT_COMPRESSOR: run_compressor(st, mix, e); break;
    default: ar_warn(st, KIV_AUDREN_WARN_EFFECT, "an effect of an unknown type is not rendered");
    }
    // Cleared whatever the type and even if the effect returned early. Among the effects here only
    // the limiter looks at it, and it must still be set during that first run, so this stays after
    // the switch.
    e->fresh = 0;
}
