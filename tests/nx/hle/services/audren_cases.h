// The table of audio renderer graphs the tests play, each with the reference output the
// test computes from its own model (audren_model.h). A case is a pool image (the memory
// the game would own: wave data, coefficients, rings, the circular-buffer sink's buffer),
// an initial update sent before the renderer starts, a poll update sent between frames
// (the same graph with its wave buffers marked sent and nothing new), and steps: updates
// sent once a number of frames has been rendered. Where the output depends on the frame a
// step landed before, the model is given that frame, so a run under the real clock can be
// checked as exactly as one driven by hand.
//
// Every address is an offset into the image; updates carry the offsets of their address
// words so whoever plays the case adds the image's base.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "nx/hle/services/audren_build.h"
#include "nx/hle/services/audren_model.h"

struct ArStep {
    uint32_t at = 0; // sent once this many frames were rendered
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> relocs;
    uint32_t send = 0;         // bytes given as the input's size (0: all of them)
    uint32_t rc = 0;           // the console result expected
    std::vector<uint8_t> poll; // the poll update from then on (empty: unchanged)
    std::vector<uint32_t> poll_rel;
};

// What a run found: the frame before which each step landed, the frames rendered in all
// and the aux return frames the player wrote only after they had been rendered.
struct ArRun {
    std::vector<uint32_t> at;
    uint32_t frames = 0;
    std::vector<uint32_t> late;
};

struct ArCase {
    std::string name;
    ArCfg cfg;
    std::vector<uint8_t> image;       // what the pool holds from offset 0 on
    uint64_t pool = 0, pool_size = 0; // the one memory pool (offsets)
    std::vector<uint8_t> initial, poll;
    std::vector<uint32_t> initial_rel, poll_rel;
    std::vector<ArStep> steps;
    uint32_t frames = 0; // frames compared
    uint64_t circ = 0;   // the circular-buffer sink's buffer
    uint32_t circ_size = 0, inputs = 0;
    uint64_t aux_send = 0, aux_ret = 0; // aux rings: the player copies send to return
    uint32_t aux_len = 0, aux_ch = 0, aux_lat = 0;
    uint64_t capture = 0; // a capture ring, read after the run
    uint32_t capture_len = 0;
    bool device = false;                // the device sink is in use
    int64_t consumed = -1, played = -1; // voice 0's status after the run (-1: not checked)
    int tolerance = 0;                  // samples may differ by this much
    std::function<std::vector<int16_t>(const ArRun &)> expect;        // circular buffer
    std::function<std::vector<int16_t>(const ArRun &)> expect_stereo; // device frames
    std::function<std::vector<int32_t>(const ArRun &)> expect_capture;
};

namespace arcases {

using namespace armodel;

constexpr uint32_t FRAME = 240, RATE = 48000;
// Every case's pool: [POOL_AT, POOL_END) of the base; the image lies inside it and an
// address at STRAY lies outside.
constexpr uint64_t POOL_AT = 0x40, POOL_END = 0x200000, STRAY = 0x300000;

struct Img {
    std::vector<uint8_t> b = std::vector<uint8_t>(0x100);
    uint64_t put(const void *p, size_t n)
    {
        size_t at = (b.size() + 63) & ~(size_t)63;
        b.resize(at + n);
        if (p)
            memcpy(b.data() + at, p, n);
        return at;
    }
    uint64_t zero(size_t n) { return put(nullptr, n); }
    template <class T>
    uint64_t vec(const std::vector<T> &v)
    {
        return put(v.data(), v.size() * sizeof(T));
    }
};

inline uint32_t rnd(uint32_t &s)
{
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Noise with no zero sample (so silence around it is unmistakable).
inline std::vector<int16_t> noise(size_t n, uint32_t seed, int amp)
{
    std::vector<int16_t> v(n);
    for (auto &x : v) {
        int r = (int)(rnd(seed) % (2 * amp + 1)) - amp;
        x = (int16_t)(r ? r : 1);
    }
    return v;
}

inline std::vector<int16_t> tones(size_t n, uint32_t seed)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++) {
        double t = (double)i;
        double x = 9000 * sin(t * 0.031) + 6000 * sin(t * 0.17 + 1) + 3000 * sin(t * 0.9 + 2);
        v[i] = (int16_t)(lrint(x) + (int)(rnd(seed) % 200) - 100);
    }
    return v;
}

// Mix-buffer signals into circular-buffer content: per frame, each input's block.
inline std::vector<int16_t> blocks(const std::vector<Sig> &bufs, uint32_t frames)
{
    std::vector<int16_t> out;
    for (uint32_t f = 0; f < frames; f++)
        for (const Sig &s : bufs)
            for (uint32_t k = 0; k < FRAME; k++) {
                size_t n = (size_t)f * FRAME + k;
                out.push_back(n < s.size() ? sat16(s[n]) : 0);
            }
    return out;
}

// The samples of one channel as a voice at unity hears them with nearest-sample quality:
// four samples of history come first, and from the first frame that starts with every
// sample used the voice is silent.
inline Sig delayed(const std::vector<int16_t> &s, size_t n, float scale = 1)
{
    Sig v(n);
    for (size_t i = 4; i < n && i - 4 < s.size() && i / FRAME * FRAME < s.size(); i++)
        v[i] = (float)s[i - 4] * scale;
    return v;
}

// One channel of interleaved samples.
inline std::vector<int16_t> channel(const std::vector<int16_t> &v, int c, int n)
{
    std::vector<int16_t> out;
    for (size_t i = (size_t)c; i < v.size(); i += (size_t)n)
        out.push_back(v[i]);
    return out;
}

// A graph builder: a case's configuration, its one pool, the circular-buffer sink.
struct Builder {
    ArCase c;
    Img img;
    ArGraph g;

    Builder(const char *name, ArCfg cfg, uint32_t frames, uint32_t inputs)
    {
        c.name = name;
        c.cfg = cfg;
        c.frames = frames;
        c.inputs = inputs;
        g.cfg = cfg;
        ArPoolDesc p;
        p.addr = POOL_AT;
        p.size = POOL_END - POOL_AT;
        p.state = 4;
        g.pools.assign(1, p);
        g.res.resize(cfg.voices);
        g.voices.resize(cfg.voices);
        g.effects.resize(cfg.effects);
        g.sinks.resize(cfg.sinks);
        ArMixDesc m;
        m.in_use = 1;
        m.buffers = cfg.buffers;
        m.volume = 1;
        g.mixes.push_back(m);
        c.circ_size = (frames + 16) * inputs * FRAME * 2;
        c.circ = img.zero(c.circ_size);
        ArSinkDesc &s = g.sinks[0];
        s.type = 2;
        s.in_use = 1;
        ar_put<uint64_t>(s.p, c.circ);
        ar_put<uint32_t>(s.p + 8, c.circ_size);
        ar_put<uint32_t>(s.p + 12, inputs);
        for (uint32_t i = 0; i < inputs; i++)
            s.p[28 + i] = (uint8_t)i;
    }

    // A voice of channels channels at resources first.. with each channel sent to the
    // final mix's buffer of the same number (plus base).
    ArVoiceDesc &voice(int i, uint32_t channels, uint32_t first_res = 0, uint32_t buf = 0)
    {
        ArVoiceDesc &v = g.voices[(size_t)i];
        v.is_new = 1;
        v.in_use = 1;
        v.channels = channels;
        v.quality = 2;
        for (uint32_t k = 0; k < channels; k++) {
            v.res[k] = first_res + k;
            g.res[first_res + k].in_use = 1;
            g.res[first_res + k].mix[buf + k] = 1;
        }
        return v;
    }

    // A PCM16 wave buffer of interleaved samples.
    static ArWaveDesc wave(uint64_t addr, uint64_t bytes, int32_t end, bool eos = false)
    {
        ArWaveDesc w;
        w.addr = addr;
        w.size = bytes;
        w.end = end;
        w.eos = eos;
        w.sent = 0;
        return w;
    }

    // The poll graph: nothing new, every wave buffer sent, every effect's status updated.
    static ArGraph polled(ArGraph g)
    {
        for (ArPoolDesc &p : g.pools)
            if (p.state == 4)
                p.state = 5;
        for (ArVoiceDesc &v : g.voices) {
            v.is_new = 0;
            for (ArWaveDesc &w : v.wave)
                w.sent = 1;
        }
        for (ArEffectDesc &e : g.effects) {
            e.is_new = 0;
            switch (e.type) {
            case 3: e.p[52] = 2; break;
            case 4: e.p[64] = 2; break;
            case 5: e.p[72] = 2; break;
            case 6: e.p[g.cfg.rev >= 9 ? 37 : 23] = 2; break;
            case 9: e.p[52] = 2; break;
            }
        }
        return g;
    }

    // An update sent once at frames were rendered; when it changes the graph for good,
    // the polls that follow carry the change too.
    void step(uint32_t at, const ArGraph &s, uint32_t send = 0, uint32_t rc = 0,
              bool lasting = false)
    {
        ArStep st;
        st.at = at;
        st.bytes = ar_build(s, 0, &st.relocs);
        st.send = send;
        st.rc = rc;
        if (lasting)
            st.poll = ar_build(polled(s), 0, &st.poll_rel);
        c.steps.push_back(st);
    }

    ArCase done()
    {
        c.pool = POOL_AT;
        c.pool_size = POOL_END - POOL_AT;
        c.image = img.b;
        c.initial = ar_build(g, 0, &c.initial_rel);
        c.poll = ar_build(polled(g), 0, &c.poll_rel);
        return c;
    }
};

inline ArCfg cfg(uint32_t voices = 2, uint32_t effects = 1, uint32_t rev = 11)
{
    ArCfg c;
    c.voices = voices;
    c.effects = effects;
    c.rev = rev;
    return c;
}

// A mono PCM16 voice playing s once, nearest sample at the output rate, into buffer 0.
inline void mono_voice(Builder &b, const std::vector<int16_t> &s, int i = 0)
{
    ArVoiceDesc &v = b.voice(i, 1);
    uint64_t at = b.img.vec(s);
    v.wave[0] = Builder::wave(at, s.size() * 2, (int32_t)s.size(), true);
    v.wave_count = 1;
}

inline void stereo_voice(Builder &b, const std::vector<int16_t> &lr)
{
    ArVoiceDesc &v = b.voice(0, 2);
    uint64_t at = b.img.vec(lr);
    v.wave[0] = Builder::wave(at, lr.size() * 2, (int32_t)(lr.size() / 2), true);
    v.wave_count = 1;
}

inline uint32_t frames_for(size_t samples)
{
    return (uint32_t)((samples + 16) / FRAME + 2);
}

// ---- voices ----

inline ArCase pcm16_stereo()
{
    std::vector<int16_t> lr = noise(2 * 3000, 11, 20000);
    Builder b("pcm16 stereo at unity", cfg(2, 0), frames_for(3000), 2);
    ArVoiceDesc &v = b.voice(0, 2);
    uint64_t at = b.img.vec(lr);
    v.wave[0] = Builder::wave(at, 1800 * 4, 1800);
    v.wave[1] = Builder::wave(at + 1800 * 4, 1200 * 4, 1200, true);
    v.wave_count = 2;
    b.c.consumed = 2;
    b.c.played = 0;
    ArGraph later = Builder::polled(b.g);
    // A truncated update and a wave buffer outside the pool change nothing that is heard.
    b.step(3, later, 100, 21145);
    ArGraph stray = later;
    stray.voices[0].wave[2] = Builder::wave(STRAY, 4000, 1000);
    stray.voices[0].wave_count = 3;
    b.step(6, stray);
    uint32_t frames = b.c.frames;
    b.c.expect = [lr, frames](const ArRun &) {
        size_t n = (size_t)frames * FRAME;
        return blocks({delayed(channel(lr, 0, 2), n), delayed(channel(lr, 1, 2), n)}, frames);
    };
    return b.done();
}

inline ArCase pcm8()
{
    std::vector<int8_t> s(2000);
    uint32_t seed = 5;
    for (auto &x : s) {
        int r = (int)(rnd(seed) % 255) - 127;
        x = (int8_t)(r ? r : 3);
    }
    Builder b("pcm8", cfg(), frames_for(s.size()), 1);
    ArVoiceDesc &v = b.voice(0, 1);
    v.format = 1;
    v.wave[0] = Builder::wave(b.img.put(s.data(), s.size()), s.size(), (int32_t)s.size(), true);
    v.wave_count = 1;
    uint32_t frames = b.c.frames;
    b.c.expect = [s, frames](const ArRun &) {
        std::vector<int16_t> w(s.begin(), s.end());
        return blocks({delayed(w, (size_t)frames * FRAME, 256)}, frames);
    };
    return b.done();
}

inline ArCase pcm_float()
{
    std::vector<float> s(2000);
    uint32_t seed = 9;
    for (auto &x : s)
        x = (float)((int)(rnd(seed) % 2601) - 1300) / 1000.0f; // -1.3 .. 1.3: some saturate
    Builder b("float", cfg(), frames_for(s.size()), 1);
    ArVoiceDesc &v = b.voice(0, 1);
    v.format = 5;
    v.wave[0] = Builder::wave(b.img.vec(s), s.size() * 4, (int32_t)s.size(), true);
    v.wave_count = 1;
    uint32_t frames = b.c.frames;
    b.c.expect = [s, frames](const ArRun &) {
        std::vector<int16_t> w;
        for (float x : s)
            w.push_back(from_float(x));
        return blocks({delayed(w, (size_t)frames * FRAME)}, frames);
    };
    return b.done();
}

// ADPCM frames of random nibbles under random headers; two slots of one buffer, the second
// starting in the middle of a frame from a context that continues the first.
inline ArCase adpcm()
{
    const int NF = 100, N = 14 * NF, SPLIT = 707;
    std::vector<uint8_t> data(8 * NF);
    uint32_t seed = 21;
    for (int f = 0; f < NF; f++) {
        data[8 * f] = (uint8_t)((rnd(seed) % 8) << 4 | (rnd(seed) % 10));
        for (int i = 1; i < 8; i++)
            data[8 * f + i] = (uint8_t)rnd(seed);
    }
    Adpcm ref;
    const int16_t coef[16] = {2048, 0,     4096, -2048, 3300, -1600, 1800, 200,
                              3900, -1900, 1200, 600,   3600, -1000, 2600, -700};
    memcpy(ref.coef, coef, sizeof coef);
    std::vector<int16_t> all = ref.decode(data, 0, N);
    Builder b("adpcm", cfg(), frames_for(N), 1);
    ArVoiceDesc &v = b.voice(0, 1);
    v.format = 6;
    uint64_t at = b.img.vec(data);
    v.data = b.img.put(coef, sizeof coef);
    v.data_size = sizeof coef;
    int16_t ctx0[3] = {data[0], 0, 0};
    int16_t ctx1[3] = {data[8 * (SPLIT / 14)], all[SPLIT - 1], all[SPLIT - 2]};
    v.wave[0] = Builder::wave(at, data.size(), SPLIT);
    v.wave[0].ctx = b.img.put(ctx0, 6);
    v.wave[0].ctx_size = 6;
    v.wave[1] = Builder::wave(at, data.size(), N, true);
    v.wave[1].start = SPLIT;
    v.wave[1].ctx = b.img.put(ctx1, 6);
    v.wave[1].ctx_size = 6;
    v.wave_count = 2;
    b.c.consumed = 2;
    uint32_t frames = b.c.frames;
    b.c.expect = [all, frames](const ArRun &) {
        return blocks({delayed(all, (size_t)frames * FRAME)}, frames);
    };
    return b.done();
}

// A smooth signal at another rate (or pitch) through one interpolation quality.
inline ArCase interp(const char *name, uint32_t rate, float pitch, uint8_t quality)
{
    std::vector<int16_t> s = tones(3000, 31);
    int64_t ratio = ratio_of(rate, RATE, pitch);
    size_t out = (size_t)((double)s.size() * 32768 / (double)ratio);
    Builder b(name, cfg(), frames_for(out), 1);
    mono_voice(b, s);
    ArVoiceDesc &v = b.g.voices[0];
    v.rate = rate;
    v.pitch = pitch;
    v.quality = quality;
    uint32_t frames = b.c.frames;
    b.c.expect = [s, ratio, quality, frames](const ArRun &) {
        return blocks({resample(s, ratio, quality, (size_t)frames * FRAME)}, frames);
    };
    return b.done();
}

// A looping slot (its whole range, then its loop range twice) and an end-of-stream slot.
inline ArCase looping()
{
    std::vector<int16_t> s = noise(1000, 41, 15000), t = noise(500, 43, 15000);
    std::vector<int16_t> heard(s);
    for (int k = 0; k < 2; k++)
        heard.insert(heard.end(), s.begin() + 200, s.begin() + 700);
    heard.insert(heard.end(), t.begin(), t.end());
    Builder b("loop twice, then end of stream", cfg(), frames_for(heard.size()), 1);
    ArVoiceDesc &v = b.voice(0, 1);
    v.wave[0] = Builder::wave(b.img.vec(s), s.size() * 2, 1000);
    v.wave[0].loop = 1;
    v.wave[0].loop_start = 200;
    v.wave[0].loop_end = 700;
    v.wave[0].loop_count = 2;
    v.wave[1] = Builder::wave(b.img.vec(t), t.size() * 2, 500, true);
    v.wave_count = 2;
    b.c.consumed = 2;
    b.c.played = 0;
    uint32_t frames = b.c.frames;
    b.c.expect = [heard, frames](const ArRun &) {
        return blocks({delayed(heard, (size_t)frames * FRAME)}, frames);
    };
    return b.done();
}

inline ArCase volume_ramp()
{
    std::vector<int16_t> s = noise(3000, 51, 20000);
    Builder b("volume ramp", cfg(), frames_for(3000), 1);
    mono_voice(b, s);
    ArGraph quieter = Builder::polled(b.g);
    quieter.voices[0].volume = 0.25f;
    b.step(5, quieter, 0, 0, true);
    uint32_t frames = b.c.frames;
    b.c.expect = [s, frames](const ArRun &r) {
        Sig x = delayed(s, (size_t)frames * FRAME);
        uint32_t K = r.at[0];
        for (size_t n = 0; n < x.size(); n++) {
            uint32_t f = (uint32_t)(n / FRAME), k = (uint32_t)(n % FRAME);
            float g = f < K ? 1.0f : f > K ? 0.25f : 1.0f + ((float)k * (0.25f - 1.0f)) / 240.0f;
            x[n] *= g;
        }
        return blocks({x}, frames);
    };
    return b.done();
}

// The coefficients as the update's Q14 words carry them before revision 15.
inline float q14f(float v)
{
    return (float)(int16_t)(v * 16384) / 16384.0f;
}

inline ArCase voice_biquad(bool fixed)
{
    std::vector<int16_t> s = noise(2500, 61, 12000);
    Builder b(fixed ? "voice biquads, fixed point (revision 5)"
                    : "voice biquad, float (revision 11)",
              cfg(2, 1, fixed ? 5 : 11), frames_for(2500), 1);
    mono_voice(b, s);
    ArVoiceDesc &v = b.g.voices[0];
    const float c0[5] = {0.2f, 0.4f, 0.2f, 0.5f, -0.3f}, c1[5] = {0.5f, -0.2f, 0.1f, 0.1f, 0.05f};
    v.bq_on[0] = 1;
    memcpy(v.bq[0], c0, sizeof c0);
    if (fixed) {
        v.bq_on[1] = 1;
        memcpy(v.bq[1], c1, sizeof c1);
    }
    uint32_t frames = b.c.frames;
    b.c.expect = [s, fixed, c0, c1, frames](const ArRun &) {
        Sig x = delayed(s, (size_t)frames * FRAME);
        float b0[3] = {q14f(c0[0]), q14f(c0[1]), q14f(c0[2])}, a0[2] = {q14f(c0[3]), q14f(c0[4])};
        float b1[3] = {q14f(c1[0]), q14f(c1[1]), q14f(c1[2])}, a1[2] = {q14f(c1[3]), q14f(c1[4])};
        if (fixed) {
            BiquadQ f0, f1;
            for (uint32_t f = 0; f < frames; f++) {
                f0.run(x, (size_t)f * FRAME, (size_t)(f + 1) * FRAME, b0, a0);
                f1.run(x, (size_t)f * FRAME, (size_t)(f + 1) * FRAME, b1, a1);
            }
        } else {
            BiquadF f0;
            f0.run(x, 0, x.size(), b0, a0);
        }
        return blocks({x}, frames);
    };
    return b.done();
}

// ---- effects ----

inline ArEffectDesc &effect(Builder &b, int i, uint8_t type, uint32_t order = 0)
{
    ArEffectDesc &e = b.g.effects[(size_t)i];
    e.type = type;
    e.is_new = 1;
    e.enabled = 1;
    e.mix_id = 0;
    e.order = order;
    return e;
}

inline void route(ArEffectDesc &e, std::initializer_list<int> in, std::initializer_list<int> out)
{
    int k = 0;
    for (int i : in)
        e.p[k++] = (uint8_t)i;
    k = 6;
    for (int o : out)
        e.p[k++] = (uint8_t)o;
}

inline ArCase mixer()
{
    std::vector<int16_t> s = noise(2000, 71, 20000);
    Builder b("buffer mixer", cfg(), frames_for(2000), 3);
    mono_voice(b, s);
    ArEffectDesc &e = effect(b, 0, 1);
    e.p[0] = 0, e.p[24] = 1;
    e.p[1] = 0, e.p[25] = 2;
    ar_put<float>(e.p + 48, 0.5f);
    ar_put<float>(e.p + 52, -0.25f);
    ar_put<uint32_t>(e.p + 144, 2);
    uint32_t frames = b.c.frames;
    b.c.expect = [s, frames](const ArRun &) {
        size_t n = (size_t)frames * FRAME;
        Sig x = delayed(s, n), y(n), z(n);
        for (size_t k = 0; k < n; k++) {
            y[k] += x[k] * 0.5f;
            z[k] += x[k] * -0.25f;
        }
        return blocks({x, y, z}, frames);
    };
    return b.done();
}

inline ArCase aux()
{
    std::vector<int16_t> s = noise(4000, 81, 20000);
    const uint32_t LAT = 24;
    Builder b("aux through guest rings", cfg(), frames_for(4000) + LAT, 2);
    mono_voice(b, s);
    uint32_t len = (b.c.frames + 16) * FRAME;
    ArEffectDesc &e = effect(b, 0, 2);
    e.p[0] = 0;
    e.p[24] = 1;
    ar_put<uint32_t>(e.p + 48, 1);
    ar_put<uint32_t>(e.p + 56, len);
    b.c.aux_send = b.img.zero(128 + 4ull * len);
    b.c.aux_ret = b.img.zero(128 + 4ull * len);
    ar_put<uint64_t>(e.p + 64, b.c.aux_send);
    ar_put<uint64_t>(e.p + 80, b.c.aux_ret);
    b.c.aux_len = len;
    b.c.aux_ch = 1;
    b.c.aux_lat = LAT;
    uint32_t frames = b.c.frames;
    b.c.expect = [s, frames, LAT](const ArRun &r) {
        size_t n = (size_t)frames * FRAME;
        Sig x = delayed(s, n), y(n);
        for (size_t k = (size_t)LAT * FRAME; k < n; k++) {
            uint32_t f = (uint32_t)(k / FRAME);
            bool late = std::find(r.late.begin(), r.late.end(), f) != r.late.end();
            y[k] = late ? 0 : x[k - (size_t)LAT * FRAME];
        }
        return blocks({x, y}, frames);
    };
    return b.done();
}

inline void counts(ArEffectDesc &e, uint16_t n)
{
    ar_put<uint16_t>(e.p + 12, n);
    ar_put<uint16_t>(e.p + 14, n);
}

inline std::vector<int16_t> burst(size_t n, size_t loud, uint32_t seed)
{
    std::vector<int16_t> v = noise(n, seed, 16000);
    for (size_t i = loud; i < n; i++)
        v[i] = (int16_t)(i % 2 ? 1 : -1);
    return v;
}

inline ArCase delay()
{
    std::vector<int16_t> lr = burst(2 * 3000, 2 * 900, 91);
    Builder b("delay, two channels", cfg(), frames_for(3000) + 10, 2);
    stereo_voice(b, lr);
    ArEffectDesc &e = effect(b, 0, 3);
    route(e, {0, 1}, {0, 1});
    counts(e, 2);
    DelayP p = {10, 20, RATE, 8192, 9830, 11469, 8192, 4915, 3277};
    ar_put<uint32_t>(e.p + 16, p.max_ms);
    ar_put<uint32_t>(e.p + 20, p.delay_ms);
    ar_put<uint32_t>(e.p + 24, p.rate_hz << 14);
    ar_put<int32_t>(e.p + 28, p.in_gain);
    ar_put<int32_t>(e.p + 32, p.feedback);
    ar_put<int32_t>(e.p + 36, p.wet);
    ar_put<int32_t>(e.p + 40, p.dry);
    ar_put<int32_t>(e.p + 44, p.spread);
    ar_put<int32_t>(e.p + 48, p.lowpass);
    uint32_t frames = b.c.frames;
    b.c.expect = [lr, p, frames](const ArRun &) {
        size_t n = (size_t)frames * FRAME;
        Sig ch[2] = {delayed(channel(lr, 0, 2), n), delayed(channel(lr, 1, 2), n)};
        delay2(ch, p, n);
        return blocks({ch[0], ch[1]}, frames);
    };
    return b.done();
}

inline ArCase reverb()
{
    std::vector<int16_t> lr = burst(2 * 4000, 2 * 1200, 101);
    // Long enough for the feedback network to go round several times.
    Builder b("reverb, two channels", cfg(), frames_for(4000) + 40, 2);
    stereo_voice(b, lr);
    ArEffectDesc &e = effect(b, 0, 4);
    route(e, {0, 1}, {0, 1});
    counts(e, 2);
    ReverbP p;
    p.early_mode = 1, p.early_gain = 13107, p.pre_delay = 10 << 14, p.late_mode = 1;
    p.late_gain = 11469, p.decay_time = 24576, p.hf_ratio = 8192, p.coloration = 4915;
    p.reverb_gain = 9830, p.out_gain = 14746, p.dry_gain = 8192;
    const int32_t words[] = {p.rate_q14,   p.early_mode,  p.early_gain, p.pre_delay,
                             p.late_mode,  p.late_gain,   p.decay_time, p.hf_ratio,
                             p.coloration, p.reverb_gain, p.out_gain,   p.dry_gain};
    for (int i = 0; i < 12; i++)
        ar_put<int32_t>(e.p + 16 + 4 * i, words[i]);
    // Sent again with its status at "updating": one more quarter step toward the targets.
    ArGraph again = Builder::polled(b.g);
    again.effects[0].p[64] = 1;
    b.step(8, again, 0, 0, true);
    uint32_t frames = b.c.frames;
    b.c.expect = [lr, p, frames](const ArRun &r) {
        size_t n = (size_t)frames * FRAME;
        Sig ch[2] = {delayed(channel(lr, 0, 2), n), delayed(channel(lr, 1, 2), n)};
        Reverb2 m(p);
        size_t K = (size_t)r.at[0] * FRAME;
        m.run(ch, 0, std::min(K, n));
        m.params();
        m.run(ch, std::min(K, n), n);
        return blocks({ch[0], ch[1]}, frames);
    };
    return b.done();
}

inline ArCase i3dl2()
{
    std::vector<int16_t> lr = burst(2 * 4000, 2 * 1200, 111);
    Builder b("I3DL2 reverb, two channels", cfg(), frames_for(4000) + 40, 2);
    stereo_voice(b, lr);
    ArEffectDesc &e = effect(b, 0, 5);
    route(e, {0, 1}, {0, 1});
    counts(e, 2);
    I3dl2P p = {RATE, -200, 5000, 1.2f, 0.6f, -300, -500, -400, 80, 0.005f, 0.011f, 90, 0.6f};
    ar_put<uint32_t>(e.p + 20, p.rate);
    const float fs[] = {p.room_hf, p.hf_ref,    p.decay,      p.hf_ratio,  p.room,    p.reflections,
                        p.reverb,  p.diffusion, p.refl_delay, p.rev_delay, p.density, p.dry};
    for (int i = 0; i < 12; i++)
        ar_put<float>(e.p + 24 + 4 * i, fs[i]);
    uint32_t frames = b.c.frames;
    b.c.expect = [lr, p, frames](const ArRun &) {
        size_t n = (size_t)frames * FRAME;
        Sig ch[2] = {delayed(channel(lr, 0, 2), n), delayed(channel(lr, 1, 2), n)};
        I3dl2 m(p);
        m.run(ch, 0, n);
        return blocks({ch[0], ch[1]}, frames);
    };
    return b.done();
}

inline ArCase biquad_effect()
{
    std::vector<int16_t> s = noise(2500, 121, 15000);
    Builder b("biquad filter effect", cfg(), frames_for(2500), 1);
    mono_voice(b, s);
    ArEffectDesc &e = effect(b, 0, 6);
    route(e, {0}, {0});
    const float co[5] = {0.3f, 0.25f, 0.1f, 0.4f, -0.2f};
    for (int i = 0; i < 5; i++)
        ar_put<float>(e.p + 16 + 4 * i, co[i]);
    e.p[36] = 1;
    uint32_t frames = b.c.frames;
    b.c.expect = [s, co, frames](const ArRun &) {
        Sig x = delayed(s, (size_t)frames * FRAME);
        auto q = [](float v) { return truncf(v * 16384.0f) / 16384.0f; };
        float bb[3] = {q(co[0]), q(co[1]), q(co[2])}, aa[2] = {q(co[3]), q(co[4])};
        BiquadF f;
        f.run(x, 0, x.size(), bb, aa);
        return blocks({x}, frames);
    };
    return b.done();
}

inline ArCase limiter()
{
    std::vector<int16_t> s = noise(3000, 131, 30000);
    Builder b("limiter", cfg(), frames_for(3000), 1);
    mono_voice(b, s);
    ArEffectDesc &e = effect(b, 0, 7);
    route(e, {0}, {0});
    ar_put<uint16_t>(e.p + 14, 1);
    LimiterP p = {0.05f, 0.002f, 0.25f, 1.0f, 0.9f, 16, 32, 1};
    ar_put<float>(e.p + 36, p.attack);
    ar_put<float>(e.p + 40, p.release);
    ar_put<float>(e.p + 44, p.threshold);
    ar_put<float>(e.p + 48, p.in_gain);
    ar_put<float>(e.p + 52, p.out_gain);
    ar_put<int32_t>(e.p + 56, p.look);
    ar_put<int32_t>(e.p + 60, p.look_max);
    e.p[67] = p.recip;
    uint32_t frames = b.c.frames;
    b.c.expect = [s, p, frames](const ArRun &) {
        Sig x = delayed(s, (size_t)frames * FRAME);
        limiter1(x, p);
        return blocks({x}, frames);
    };
    return b.done();
}

inline ArCase capture()
{
    std::vector<int16_t> s = noise(2000, 141, 20000);
    const uint32_t LEN = 5 * FRAME + 37;
    Builder b("capture ring", cfg(), frames_for(2000), 1);
    mono_voice(b, s);
    ArEffectDesc &e = effect(b, 0, 8);
    e.p[0] = 0;
    ar_put<uint32_t>(e.p + 48, 1);
    ar_put<uint32_t>(e.p + 56, LEN);
    b.c.capture = b.img.zero(128 + 4 * LEN);
    b.c.capture_len = LEN;
    ar_put<uint64_t>(e.p + 64, b.c.capture);
    uint32_t frames = b.c.frames;
    b.c.expect = [s, frames](const ArRun &) {
        return blocks({delayed(s, (size_t)frames * FRAME)}, frames);
    };
    // The ring after the run's frames and the info words at 64 (read offset, write offset,
    // the two totals).
    b.c.expect_capture = [s, LEN](const ArRun &r) {
        Sig x = delayed(s, (size_t)(r.frames + 1) * FRAME);
        std::vector<int32_t> ring(LEN);
        uint32_t wo = 0, t72 = 0, t76 = 0;
        for (uint32_t f = 0; f < r.frames; f++) {
            for (uint32_t k = 0; k < FRAME; k++)
                ring[(wo + k) % LEN] = (int32_t)x[(size_t)f * FRAME + k];
            wo = (wo + FRAME) % LEN;
            t76 += FRAME;
            if (t76 >= LEN)
                t72 += FRAME;
        }
        ring.push_back(0);
        ring.push_back((int32_t)wo);
        ring.push_back((int32_t)t72);
        ring.push_back((int32_t)t76);
        return ring;
    };
    return b.done();
}

inline ArCase compressor()
{
    std::vector<int16_t> s = noise(3000, 151, 25000);
    for (size_t i = 1500; i < 3000; i++)
        s[i] = (int16_t)(s[i] / 8 ? s[i] / 8 : 1);
    Builder b("compressor", cfg(), frames_for(3000), 1);
    mono_voice(b, s);
    ArEffectDesc &e = effect(b, 0, 9);
    route(e, {0}, {0});
    ar_put<uint16_t>(e.p + 14, 1);
    CompressorP p = {75, 4, 0.05f, 0.2f, 0.01f, -2, 1};
    ar_put<float>(e.p + 20, p.threshold);
    ar_put<float>(e.p + 24, p.ratio);
    ar_put<float>(e.p + 36, p.detector);
    ar_put<float>(e.p + 40, p.attack);
    ar_put<float>(e.p + 44, p.release);
    ar_put<float>(e.p + 48, p.out_gain);
    e.p[53] = p.makeup;
    b.c.tolerance = 1; // the model takes 2^x directly, the renderer through its power of two
    uint32_t frames = b.c.frames;
    b.c.expect = [s, p, frames](const ArRun &) {
        Sig x = delayed(s, (size_t)frames * FRAME);
        compressor1(x, p);
        return blocks({x}, frames);
    };
    return b.done();
}

// ---- the device sink ----

// Stereo at unity to a two-channel device sink, then (from a step) a six-channel voice to
// the same sink with six channels, which mixes them down to two.
inline ArCase device()
{
    std::vector<int16_t> lr = noise(2 * 2000, 161, 20000), six = noise(6 * 1500, 163, 9000);
    const uint32_t K = 12;
    ArCfg c = cfg(8, 0);
    Builder b("device sink: stereo, then six channels mixed down", c, K + frames_for(1500), 6);
    b.c.device = true;
    stereo_voice(b, lr);
    ArSinkDesc &d = b.g.sinks[1];
    d.type = 1;
    d.in_use = 1;
    ar_put<uint32_t>(d.p + 256, 2);
    for (int i = 0; i < 6; i++)
        d.p[260 + i] = (uint8_t)i;
    uint64_t at = b.img.vec(six);
    ArGraph g6 = Builder::polled(b.g);
    ArVoiceDesc v;
    v.is_new = 1;
    v.in_use = 1;
    v.channels = 6;
    v.quality = 2;
    v.wave[0] = Builder::wave(at, six.size() * 2, 1500, true);
    v.wave_count = 1;
    for (uint32_t k = 0; k < 6; k++) {
        v.res[k] = 2 + k;
        g6.res[2 + k].in_use = 1;
        g6.res[2 + k].mix[k] = 1;
    }
    g6.voices[1] = v;
    ar_put<uint32_t>(g6.sinks[1].p + 256, 6);
    b.step(K, g6, 0, 0, true);
    uint32_t frames = b.c.frames;
    auto bufs = [lr, six, frames](const ArRun &r) {
        size_t n = (size_t)frames * FRAME, from = (size_t)r.at[0] * FRAME;
        std::vector<Sig> out;
        for (int c = 0; c < 6; c++) {
            Sig x = c < 2 ? delayed(channel(lr, c, 2), n) : Sig(n);
            Sig y = delayed(channel(six, c, 6), n - from);
            for (size_t i = 0; i < y.size(); i++)
                x[from + i] += y[i];
            out.push_back(x);
        }
        return out;
    };
    b.c.expect = [bufs, frames](const ArRun &r) { return blocks(bufs(r), frames); };
    b.c.expect_stereo = [bufs, frames](const ArRun &r) {
        std::vector<Sig> x = bufs(r);
        std::vector<int16_t> out;
        for (size_t n = 0; n < (size_t)frames * FRAME; n++) {
            float l = x[0][n], rr = x[1][n];
            if (n / FRAME >= r.at[0]) {
                float c = x[2][n] * 0.707f + x[3][n] * 0.251f;
                l = x[4][n] * 0.707f + (x[0][n] * 1.0f + c);
                rr = x[5][n] * 0.707f + (x[1][n] * 1.0f + c);
            }
            out.push_back(sat16(l));
            out.push_back(sat16(rr));
        }
        return out;
    };
    return b.done();
}

inline std::vector<ArCase> all()
{
    return {pcm16_stereo(),
            pcm8(),
            pcm_float(),
            adpcm(),
            interp("4-tap from 32 kHz", 32000, 1, 0),
            interp("8-tap from 32 kHz", 32000, 1, 1),
            interp("nearest sample from 32 kHz", 32000, 1, 2),
            interp("4-tap at pitch 1.25", RATE, 1.25f, 0),
            interp("8-tap from 96 kHz", 96000, 1, 1),
            looping(),
            volume_ramp(),
            voice_biquad(false),
            voice_biquad(true),
            mixer(),
            aux(),
            delay(),
            reverb(),
            i3dl2(),
            biquad_effect(),
            limiter(),
            capture(),
            compressor(),
            device()};
}

} // namespace arcases

// FNV-1a over bytes: the players' digest of what a case rendered.
inline uint64_t ar_fnv(const void *p, size_t n, uint64_t h = 0xcbf29ce484222325ull)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 0x100000001b3ull;
    }
    return h;
}
