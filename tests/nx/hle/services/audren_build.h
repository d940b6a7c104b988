// Audio renderer update buffers for tests, built from plain descriptions of the graph in
// the console's byte layout (written from the format's definition, sharing nothing with
// the renderer). Every guest address in a description is an offset from a base that the
// builder adds; the offsets of the address words it wrote are returned too, so a guest
// module can add its own base instead.
#pragma once

#include <string.h>

#include <vector>

#include <stdint.h>

// Turns a plain description of a voice, effect, mix and sink graph into the raw bytes of one
// renderer update, and gives the open parameters and status size that go with it. The
// configuration sets the record counts and the revision, which together fix most section sizes and
// field offsets. Each section is filled on its own, with the positions of its address words noted,
// and the sections are then joined behind a 64-byte header. Callers must open the renderer with
// the same configuration they build updates from, or the section sizes will disagree.
struct ArCfg {
    uint32_t rate = 48000, frame = 240, buffers = 6, submix = 0, voices = 2, effects = 2, sinks = 2,
             splitters = 0, dests = 0;
    uint32_t rev = 11;
};

// The defaults describe an empty slot already marked as sent, so a voice needs to fill in only the
// slots it queues and clear sent on those. An addr or ctx of 0 means no address, so real data
// can't sit at offset 0.
struct ArWaveDesc {
    uint64_t addr = 0, size = 0; // addr: offset from the base
    int32_t start = 0, end = 0;
    uint8_t loop = 0, eos = 0, sent = 1;
    int32_t loop_count = 0;
    uint64_t ctx = 0, ctx_size = 0;
    int32_t loop_start = 0, loop_end = 0;
};

// bq is kept as float for every revision and converted when the update is built. The fields after
// in_use are written even when the voice is unused.
struct ArVoiceDesc {
    uint8_t is_new = 0, in_use = 0, play = 0, format = 2;
    uint32_t rate = 48000, channels = 1;
    float pitch = 1, volume = 1;
    uint8_t bq_on[2] = {0, 0};
    float bq[2][5] = {}; // b0 b1 b2 a1 a2
    uint32_t wave_count = 0, wave_index = 0;
    uint64_t data = 0, data_size = 0; // ADPCM coefficients (offset from the base)
    uint32_t mix_id = 0, splitter_id = 0;
    ArWaveDesc wave[4];
    uint32_t res[6] = {};
    uint8_t flush = 0, flags = 0, quality = 2;
};

// p is the type's parameter block, copied as raw bytes. Address words inside it hold offsets like
// any other address here, and ar_build adds the base to them for the types it knows.
struct ArEffectDesc {
    uint8_t type = 0, is_new = 0, enabled = 0;
    uint32_t mix_id = 0, order = 0;
    uint8_t p[160] = {};
};

struct ArMixDesc {
    float volume = 1;
    uint32_t buffers = 0;
    uint8_t in_use = 0;
    uint32_t mix_id = 0;
    float vol[24][24] = {};
    int32_t dest = 0x7FFFFFFF;
    uint32_t dest_splitter = 0xFFFFFFFF;
};

struct ArSinkDesc {
    uint8_t type = 0, in_use = 0;
    uint8_t p[288] = {};
};

struct ArPoolDesc {
    uint64_t addr = 0, size = 0;
    uint32_t state = 0;
};

struct ArResDesc {
    float mix[24] = {};
    uint8_t in_use = 0;
};

// Pools, res, voices, effects and sinks may be shorter than cfg says, which leaves zero records,
// and entries beyond the configured count are dropped. Mixes and splitters have no such limit:
// what is here is what is sent.
struct ArGraph {
    ArCfg cfg;
    std::vector<ArPoolDesc> pools;   // effects + 4 x voices records (missing ones are zero)
    std::vector<ArResDesc> res;      // one per voice
    std::vector<ArVoiceDesc> voices; // one per voice
    std::vector<ArEffectDesc> effects;
    std::vector<ArMixDesc> mixes; // the final mix first
    std::vector<ArSinkDesc> sinks;
    std::vector<uint8_t> splitters; // the raw splitter section
};

// Grows v with zero bytes when the write ends past it. An offset beyond a section's end therefore
// lengthens the section, and with it the size in the header, instead of failing.
inline void ar_put(std::vector<uint8_t> &v, size_t at, const void *src, size_t n)
{
    if (v.size() < at + n)
        v.resize(at + n);
    memcpy(v.data() + at, src, n);
}
template <class T>
inline void ar_put(std::vector<uint8_t> &v, size_t at, T x)
{
    ar_put(v, at, &x, sizeof x);
}
// Writes into a fixed block such as an effect's or sink's p. Nothing checks the length, so the
// caller must leave sizeof(T) bytes from p on.
template <class T>
inline void ar_put(uint8_t *p, T x)
{
    memcpy(p, &x, sizeof x);
}
// Copies instead of casting because the parameter blocks are byte arrays with no alignment
// promised for wider types.
template <class T>
inline T ar_get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The revision tag of a revision number ("REV" and the digit).
inline uint32_t ar_tag(uint32_t rev)
{
    // Revisions above 9 run on past the digits in ASCII: 11 gives '0' + 11 = 0x3B, a semicolon,
    // and the word 0x3B564552.
    return 'R' | 'E' << 8 | 'V' << 16 | (uint32_t)('0' + rev) << 24;
}

// From revision 15 a voice holds two 24-byte float biquads in place of two 12-byte fixed-point
// ones, hence the 24 bytes more.
inline uint32_t ar_voice_size(uint32_t rev)
{
    return rev >= 15 ? 392 : 368;
}

// The bytes of one update. relocs (when given) receives the offsets of the address words.
inline std::vector<uint8_t> ar_build(const ArGraph &g, uint64_t base,
                                     std::vector<uint32_t> *relocs = nullptr)
{
    const ArCfg &c = g.cfg;
    uint32_t rev = c.rev;
    uint32_t npools = c.effects + 4 * c.voices;
    std::vector<uint8_t> pools(npools * 32), res(c.voices * 112),
        voices(c.voices * ar_voice_size(rev)), effects(c.effects * 192), sinks(c.sinks * 320),
        mixes;
    std::vector<uint32_t> rel_pool, rel_voice, rel_effect, rel_sink;
    // Writes an address word and notes its offset within the section. A zero stays zero and gets
    // no relocation, so an absent address doesn't turn into the base itself.
    auto addr = [&](std::vector<uint8_t> &sec, std::vector<uint32_t> &rel, size_t at, uint64_t a) {
        if (a)
            rel.push_back((uint32_t)at);
        ar_put<uint64_t>(sec, at, a ? base + a : 0);
    };
    for (size_t i = 0; i < g.pools.size() && i < npools; i++) {
        addr(pools, rel_pool, 32 * i, g.pools[i].addr);
        ar_put<uint64_t>(pools, 32 * i + 8, g.pools[i].size);
        ar_put<uint32_t>(pools, 32 * i + 16, g.pools[i].state);
    }
    // The index is written as the record's id only for entries present in g.res; a missing one
    // keeps id 0 as well as zero gains.
    for (size_t i = 0; i < g.res.size() && i < c.voices; i++) {
        ar_put<uint32_t>(res, 112 * i, (uint32_t)i);
        ar_put(res, 112 * i + 4, g.res[i].mix, 96);
        res[112 * i + 100] = g.res[i].in_use;
    }
    // o shifts every field behind the biquads: they end at 36 + 2 * 12 = 60 in the short layout
    // and at 36 + 2 * 24 = 84 in the long one.
    uint32_t vs = ar_voice_size(rev), o = rev >= 15 ? 24 : 0;
    for (size_t i = 0; i < g.voices.size() && i < c.voices; i++) {
        const ArVoiceDesc &v = g.voices[i];
        size_t at = vs * i;
        ar_put<uint32_t>(voices, at, (uint32_t)i);
        voices[at + 8] = v.is_new;
        voices[at + 9] = v.in_use;
        voices[at + 10] = v.play;
        voices[at + 11] = v.format;
        ar_put<uint32_t>(voices, at + 12, v.rate);
        ar_put<uint32_t>(voices, at + 24, v.channels);
        ar_put<float>(voices, at + 28, v.pitch);
        ar_put<float>(voices, at + 32, v.volume);
        for (int f = 0; f < 2; f++) {
            if (rev >= 15) {
                size_t q = at + 36 + 24 * f;
                voices[q] = v.bq_on[f];
                for (int k = 0; k < 5; k++)
                    ar_put<float>(voices, q + 4 + 4 * k, v.bq[f][k]);
            } else {
                size_t q = at + 36 + 12 * f;
                voices[q] = v.bq_on[f];
                // Q14, truncated toward zero: 0.2 becomes 3276, not 3277. Coefficients must lie in
                // [-2, 2) to fit the 16-bit word.
                for (int k = 0; k < 5; k++)
                    ar_put<int16_t>(voices, q + 2 + 2 * k, (int16_t)(v.bq[f][k] * 16384));
            }
        }
        ar_put<uint32_t>(voices, at + 60 + o, v.wave_count);
        ar_put<uint16_t>(voices, at + 64 + o, (uint16_t)v.wave_index);
        addr(voices, rel_voice, at + 72 + o, v.data);
        ar_put<uint64_t>(voices, at + 80 + o, v.data_size);
        ar_put<uint32_t>(voices, at + 88 + o, v.mix_id);
        ar_put<uint32_t>(voices, at + 92 + o, v.splitter_id);
        for (int s = 0; s < 4; s++) {
            const ArWaveDesc &w = v.wave[s];
            size_t q = at + 96 + o + 56 * s;
            addr(voices, rel_voice, q, w.addr);
            ar_put<uint64_t>(voices, q + 8, w.size);
            ar_put<int32_t>(voices, q + 16, w.start);
            ar_put<int32_t>(voices, q + 20, w.end);
            voices[q + 24] = w.loop;
            voices[q + 25] = w.eos;
            voices[q + 26] = w.sent;
            ar_put<int32_t>(voices, q + 28, w.loop_count);
            addr(voices, rel_voice, q + 32, w.ctx);
            ar_put<uint64_t>(voices, q + 40, w.ctx_size);
            ar_put<int32_t>(voices, q + 48, w.loop_start);
            ar_put<int32_t>(voices, q + 52, w.loop_end);
        }
        for (int k = 0; k < 6; k++)
            ar_put<uint32_t>(voices, at + 320 + o + 4 * k, v.res[k]);
        voices[at + 345 + o] = v.flush;
        voices[at + 348 + o] = v.flags;
        voices[at + 350 + o] = v.quality;
    }
    for (size_t i = 0; i < g.effects.size() && i < c.effects; i++) {
        const ArEffectDesc &e = g.effects[i];
        size_t at = 192 * i;
        effects[at] = e.type;
        effects[at + 1] = e.is_new;
        effects[at + 2] = e.enabled;
        ar_put<uint32_t>(effects, at + 4, e.mix_id);
        ar_put<uint32_t>(effects, at + 24, e.order);
        ar_put(effects, at + 32, e.p, 160);
        // The raw copy above put bare offsets here, so this must come after it to overwrite them
        // with based addresses and record them. Type 2 has two rings to relocate, type 8 one.
        if (e.type == 2 || e.type == 8) {
            addr(effects, rel_effect, at + 32 + 64, ar_get<uint64_t>(e.p + 64));
            if (e.type == 2)
                addr(effects, rel_effect, at + 32 + 80, ar_get<uint64_t>(e.p + 80));
        }
    }
    // From revision 7 the section opens with a 32-byte header carrying the mix count. With no
    // mixes the section stays empty, header included.
    if (rev >= 7 && !g.mixes.empty()) {
        mixes.resize(32);
        ar_put<uint32_t>(mixes, 4, (uint32_t)g.mixes.size());
    }
    for (size_t i = 0; i < g.mixes.size(); i++) {
        const ArMixDesc &m = g.mixes[i];
        // Records are appended, so the first starts at 0 or 32 depending on that header. Each is
        // 2352 bytes: 36 of fields, 24 * 24 floats up to 2340, then the two destinations and
        // padding.
        size_t at = mixes.size();
        mixes.resize(at + 2352);
        ar_put<float>(mixes, at, m.volume);
        ar_put<uint32_t>(mixes, at + 8, m.buffers);
        mixes[at + 12] = m.in_use;
        ar_put<uint32_t>(mixes, at + 16, m.mix_id);
        ar_put(mixes, at + 36, m.vol, sizeof m.vol);
        ar_put<int32_t>(mixes, at + 2340, m.dest);
        ar_put<uint32_t>(mixes, at + 2344, m.dest_splitter);
    }
    for (size_t i = 0; i < g.sinks.size() && i < c.sinks; i++) {
        const ArSinkDesc &s = g.sinks[i];
        size_t at = 320 * i;
        sinks[at] = s.type;
        sinks[at + 1] = s.in_use;
        ar_put(sinks, at + 32, s.p, 288);
        // Only type 2 begins its parameters with an address; for other types the bytes stay as
        // copied.
        if (s.type == 2)
            addr(sinks, rel_sink, at + 32, ar_get<uint64_t>(s.p));
    }
    std::vector<uint8_t> out(64);
    // Sizes are read from the filled sections, so the header has to be written after them all.
    ar_put<uint32_t>(out, 0, ar_tag(rev));
    ar_put<uint32_t>(out, 8, (uint32_t)pools.size());
    ar_put<uint32_t>(out, 12, (uint32_t)voices.size());
    ar_put<uint32_t>(out, 16, (uint32_t)res.size());
    ar_put<uint32_t>(out, 20, (uint32_t)effects.size());
    ar_put<uint32_t>(out, 24, (uint32_t)mixes.size());
    ar_put<uint32_t>(out, 28, (uint32_t)sinks.size());
    ar_put<uint32_t>(out, 36, (uint32_t)g.splitters.size());
    // Sections in order: behaviour (none), pools, resources, voices, effects, splitters,
    // mixes, sinks, performance (none).
    auto append = [&](const std::vector<uint8_t> &sec, const std::vector<uint32_t> &rel) {
        // Section offsets become offsets into the whole update here. With the default
        // configuration pools start at 64, resources at 384 and voices at 608, so voice 0's first
        // wave address lands at 608 + 96 = 704. relocs is added to, never cleared. A caller that
        // patches in its own base must build with base 0, or the base is counted twice.
        uint32_t at = (uint32_t)out.size();
        out.insert(out.end(), sec.begin(), sec.end());
        if (relocs)
            for (uint32_t r : rel)
                relocs->push_back(at + r);
    };
    append(pools, rel_pool);
    append(res, {});
    append(voices, rel_voice);
    append(effects, rel_effect);
    append(g.splitters, {});
    append(mixes, {});
    append(sinks, rel_sink);
    return out;
}

// The status size the renderer answers for this configuration.
inline uint32_t ar_status_size(const ArCfg &c)
{
    // The default configuration gives 256 + 160 + 32 + 288 + 64 + 16 = 816 bytes. The effect term
    // grows from 16 to 144 bytes each at revision 9, and the last 16 bytes appear at revision 5.
    return 256 + (c.effects + 4 * c.voices) * 16 + c.voices * 16 +
           c.effects * (c.rev >= 9 ? 144 : 16) + c.sinks * 32 + (c.rev >= 5 ? 16 : 0);
}

// The open parameters of a configuration (52 bytes).
inline std::vector<uint8_t> ar_params(const ArCfg &c)
{
    // Sinks come before effects here, the reverse of ArCfg's order. The words at 28, 32 and 44
    // stay zero.
    std::vector<uint8_t> p(52);
    ar_put<uint32_t>(p, 0, c.rate);
    ar_put<uint32_t>(p, 4, c.frame);
    ar_put<uint32_t>(p, 8, c.buffers);
    ar_put<uint32_t>(p, 12, c.submix);
    ar_put<uint32_t>(p, 16, c.voices);
    ar_put<uint32_t>(p, 20, c.sinks);
    ar_put<uint32_t>(p, 24, c.effects);
    ar_put<uint32_t>(p, 36, c.splitters);
    ar_put<uint32_t>(p, 40, c.dests);
    ar_put<uint32_t>(p, 48, ar_tag(c.rev));
    return p;
}
