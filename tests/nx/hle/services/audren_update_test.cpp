// The audio renderer's update and status buffers: the status layout at each revision, the
// refusals (and that they change nothing), records whose addresses leave the memory
// pools, the fields taken from voice, effect and mix records, and splitters.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "nx/hle/services/audren_fixture.h"

namespace {

using arcases::Builder;

// Reads one 32-bit word of a fetched status at a byte offset. The offset isn't checked here, so it
// must lie at least four bytes before the end of the vector.
uint32_t w32(const std::vector<uint8_t> &s, size_t at)
{
    return ar_get<uint32_t>(s.data() + at);
}

// A graph of one mono voice playing samples from the pool, nothing else new.
Builder one_voice(ArCfg c, std::vector<int16_t> s = arcases::noise(2000, 7, 10000))
{
    Builder b("update", c, 10, 1);
    arcases::mono_voice(b, s);
    return b;
}

} // namespace

TEST(AudrenUpdate, StatusLayoutAtEachRevision)
{
    // Expected bytes of status per effect, and of the last section with the frame count. An
    // effect's status is 16 bytes at revisions 4 and 5 and 144 from the row for 9 on; the last
    // section is absent at 4.
    struct Row {
        uint32_t rev, effect_status, info;
    } rows[] = {{4, 16, 0}, {5, 16, 16}, {9, 144, 16}, {11, 144, 16}, {15, 144, 16}};
    for (const Row &r : rows) {
        SCOPED_TRACE("revision " + std::to_string(r.rev));
        ArCfg c = arcases::cfg(3, 2, r.rev);
        ArLive live(c);
        Builder b = one_voice(c);
        live.load(b.img);
        b.g.effects[1].enabled = 1;
        b.g.effects[1].type = 1;
        ASSERT_EQ(live.send(b.g), 0);
        std::vector<uint8_t> s = live.status();
        // One pool per effect and four per voice: 2 effects and 3 voices give 14 pools, so 224
        // bytes of pool status.
        uint32_t pools = 2 + 4 * 3, total = ar_status_size(c);
        EXPECT_EQ(w32(s, 0), ar_tag(r.rev));
        EXPECT_EQ(w32(s, 4), 176u);
        EXPECT_EQ(w32(s, 8), pools * 16);
        EXPECT_EQ(w32(s, 12), 3u * 16);
        EXPECT_EQ(w32(s, 16), 0u);
        EXPECT_EQ(w32(s, 20), 2 * r.effect_status);
        EXPECT_EQ(w32(s, 28), 2u * 32);
        EXPECT_EQ(ar_get<uint64_t>(s.data() + 32), 16u);
        EXPECT_EQ(w32(s, 40), r.info);
        EXPECT_EQ(w32(s, 60), total);
        EXPECT_EQ(w32(s, 64), 5u) << "the pool asked to attach is attached";
        // The sections follow the 64-byte header in order, so the offsets add up: voices at 64 +
        // 14 * 16 = 288, effects at 288 + 3 * 16 = 336.
        size_t voices = 64 + pools * 16, effects = voices + 3 * 16;
        EXPECT_EQ(ar_get<uint64_t>(s.data() + voices), 0u) << "a new voice reports nothing";
        EXPECT_EQ(s[effects], 4) << "effect 0 disabled";
        EXPECT_EQ(s[effects + r.effect_status], 3) << "effect 1 enabled";
        // The status ends exactly at its total.
        live.frame();
        live.frame();
        // The second update must carry on with the same voice. Without these two lines it would
        // present a new voice and an unsent wave buffer again, and the 480 samples played (two
        // frames of 240) could no longer be expected.
        b.g.voices[0].is_new = 0;
        b.g.voices[0].wave[0].sent = 1;
        // The output is filled with 0xEE first, so the byte at the total tells an untouched output
        // from a written one, and the zero just before it shows that the status reaches that far.
        std::vector<uint8_t> fill(0x1000, 0xEE);
        mem_write(live.out, fill.data(), fill.size());
        ASSERT_EQ(live.send(b.g), 0);
        s = live.status();
        EXPECT_EQ(ar_get<uint64_t>(s.data() + voices), 480u) << "two frames played";
        // Revision 4 has no last section, so the 16 bytes before its total belong to something
        // else.
        if (r.info) {
            EXPECT_EQ(ar_get<uint64_t>(s.data() + total - 16), 2u) << "frames rendered";
        }
        EXPECT_EQ(s[total - 1], 0);
        EXPECT_EQ(s[total], 0xEE) << "nothing written past the total";
    }
}

TEST(AudrenUpdate, PoolStatesAnswered)
{
    ArCfg c = arcases::cfg(1, 0);
    ArLive live(c);
    // This graph is filled by hand, so its record counts have to agree with the opened renderer:
    // four pools for one voice and no effects, and two sinks.
    ArGraph g;
    g.cfg = c;
    // The two requests are answered by the state that completes them, attach 4 by 5 and detach 2
    // by 3. States 1 and 6 come back as they were sent.
    const uint32_t in[4] = {4, 2, 1, 6}, want[4] = {5, 3, 1, 6};
    for (uint32_t s : in) {
        ArPoolDesc p;
        p.addr = 0x1000;
        p.size = 0x1000;
        p.state = s;
        g.pools.push_back(p);
    }
    g.sinks.resize(2);
    ASSERT_EQ(live.send(g), 0);
    std::vector<uint8_t> s = live.status();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(w32(s, 64 + 16 * i), want[i]) << "pool " << i;
}

TEST(AudrenUpdate, MalformedUpdatesAreRefusedAndChangeNothing)
{
    ArCfg c = arcases::cfg(2, 1, 11);
    ArLive live(c);
    Builder b = one_voice(c);
    live.load(b.img);
    ASSERT_EQ(live.send(b.g), 0);
    // The volume marks whether an update was taken: the renderer holds 1.0 from the first send,
    // and 0.25 can come only from an update built on this graph.
    ArGraph louder = Builder::polled(b.g);
    louder.voices[0].volume = 0.25f;
    std::vector<uint8_t> good = ar_build(louder, live.base);

    // The mix section from revision 7 on: a 32-byte header and its records.
    auto mixes_without_header = [&](uint32_t rev) {
        // The renderer was opened at revision 11, but the update is laid out and tagged for the
        // revision passed in. The section checks go by the update's own tag, which is why the
        // refusal below speaks of REV7.
        ArGraph g = louder;
        g.cfg.rev = rev;
        std::vector<uint8_t> v = ar_build(g, live.base);
        // Cut the header away: the section becomes records only.
        size_t mix_at =
            v.size() - ar_get<uint32_t>(v.data() + 28) - ar_get<uint32_t>(v.data() + 24);
        // The position is counted back from the end: the section sized by word 28 comes last and
        // the mix section, sized by word 24, just before it.
        v.erase(v.begin() + (long)mix_at, v.begin() + (long)mix_at + 32);
        // The size word shrinks with the bytes, so the sections still add up and the absent header
        // is what the update is refused for.
        ar_put<uint32_t>(v.data() + 24, ar_get<uint32_t>(v.data() + 24) - 32);
        return v;
    };
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t in_size, out_size;
        int rc;
        const char *log;
    };
    std::vector<uint8_t> fewer_pools = good, other_rev = good, more_effects = good;
    // A pool record takes 32 bytes in the update, against 16 in the status. Just the declared size
    // changes here; the bytes stay in place.
    ar_put<uint32_t>(fewer_pools.data() + 8, ar_get<uint32_t>(good.data() + 8) - 32);
    // The tag's fourth character is '0' plus the revision: 48 + 15 = 63, which is '?'.
    other_rev[3] = '?'; // revision 15 voices are 392 bytes
    // Effect records are 192 bytes and the renderer was opened with one. The input grows by a
    // record as well, so the sections fit and the refusal comes from the count.
    ar_put<uint32_t>(more_effects.data() + 20, 2 * 192);
    more_effects.resize(good.size() + 192);
    Row rows[] = {
        {"a 63-byte input", good, 63, 0x10000, -41, ""},
        {"sections past the input", good, good.size() - 1, 0x10000, -41, "don't fit in the"},
        {"a pool record short", fewer_pools, 0, 0x10000, -41, "differ from the opened"},
        {"voices of another revision", other_rev, 0, 0x10000, -41, "differ from the opened"},
        {"more effects than opened", more_effects, 0, 0x10000, -41, "differ from the opened"},
        {"an output one byte short", good, 0, ar_status_size(c) - 1, -4, "output buffer too small"},
        {"revision 7 mixes without their header", mixes_without_header(7), 0, 0x10000, -41,
         "REV7 mix section size"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        std::vector<uint8_t> fill(0x100, 0xEE);
        // The output is refilled for each row, so a status written by one row can't hide behind
        // the next.
        mem_write(live.out, fill.data(), fill.size());
        EXPECT_EQ(live.send_bytes(r.bytes, r.in_size, r.out_size), r.rc);
        EXPECT_EQ(live.st->voice[0].volume, 1.0f) << "the state is as it was";
        EXPECT_EQ(live.status(0x100), fill) << "no status written";
        EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
    }
    // Before revision 7 the same section holds records only, and is taken.
    ArLive old(arcases::cfg(2, 1, 4));
    old.load(b.img);
    // The same bytes as in the refused row, relabelled: the tag's fourth byte becomes '4', and a
    // mix section without a header is then the expected layout.
    std::vector<uint8_t> rev4 = mixes_without_header(7);
    rev4[3] = '4';
    EXPECT_EQ(old.send_bytes(rev4), 0);
    EXPECT_EQ(old.st->voice[0].volume, 0.25f);
    EXPECT_EQ(old.st->mix[0].buffers, 6u);
    // The good update is still taken.
    EXPECT_EQ(live.send_bytes(good), 0);
    EXPECT_EQ(live.st->voice[0].volume, 0.25f);
}

TEST(AudrenUpdate, RecordsOutsideTheirPoolAreNotTakenAndNeverRead)
{
    ArCfg c = arcases::cfg(2, 2, 11);
    ArLive live(c);
    Builder b = one_voice(c);
    // Everything beyond the pool is loud, so reading it would show.
    std::vector<int16_t> loud(0x4000, 30000);
    // Written outside the pool but in mapped guest memory, so a stray read would succeed and be
    // heard instead of faulting.
    mem_write(live.base + arcases::STRAY, loud.data(), loud.size() * 2);
    live.load(b.img);
    ArGraph &g = b.g;
    g.voices[0].wave[1] = Builder::wave(arcases::STRAY, 4000, 1000);        // outside
    // Starts 100 bytes before the pool's end and runs for 400, so 300 bytes lie past it. Checking
    // the start address alone would let it through.
    g.voices[0].wave[2] = Builder::wave(arcases::POOL_END - 100, 400, 100); // crosses the end
    g.voices[0].wave[3] = Builder::wave(0, 0, 0); // empty: nothing to read, no pool needed
    g.voices[0].wave_count = 4;
    // The aux record carries two addresses, at 64 and at 80. Just the second one strays, and that
    // is enough for the whole record to be left out.
    ArEffectDesc &aux = arcases::effect(b, 0, 2);
    aux.p[0] = 0, aux.p[24] = 1;
    ar_put<uint32_t>(aux.p + 48, 1);
    ar_put<uint32_t>(aux.p + 56, 960);
    ar_put<uint64_t>(aux.p + 64, 0x8000);
    ar_put<uint64_t>(aux.p + 80, arcases::STRAY);
    ArEffectDesc &cap = arcases::effect(b, 1, 8);
    ar_put<uint32_t>(cap.p + 56, 960);
    // The capture's buffer begins inside the pool, but 64 bytes before its end are too few for the
    // size of 960 set above.
    ar_put<uint64_t>(cap.p + 64, arcases::POOL_END - 64);
    ar_put<uint64_t>(g.sinks[0].p, arcases::STRAY);
    LogCapture log;
    // Stray addresses don't fail the update, unlike malformed sections: the call answers 0, the
    // good records are taken and the bad ones are dropped one by one.
    ASSERT_EQ(live.send(g), 0);
    // In the renderer's state sent = 0 means still to be played. A refused wave buffer is stored
    // as already sent, so rendering passes over it.
    EXPECT_EQ(live.st->voice[0].wave[0].sent, 0) << "the good wave buffer is taken";
    EXPECT_EQ(live.st->voice[0].wave[1].sent, 1) << "outside the pool";
    EXPECT_EQ(live.st->voice[0].wave[2].sent, 1) << "past the pool's end";
    EXPECT_EQ(live.st->voice[0].wave[3].sent, 0) << "an empty wave buffer is taken";
    EXPECT_EQ(live.st->effect[0].type, 2);
    EXPECT_EQ(live.st->effect[0].enabled, 0) << "the aux record is not taken";
    EXPECT_EQ(live.st->effect[1].enabled, 0) << "nor the capture record";
    EXPECT_EQ(live.st->sink[0].in_use, 0) << "nor the sink's";
    // Equal first and last positions mean at most one match, and would also hold with no match at
    // all; the check against npos after it rules that out.
    std::string t = log.text();
    EXPECT_EQ(t.find("outside every attached memory pool"),
              t.rfind("outside every attached memory pool"))
        << "one line per renderer: " << t;
    EXPECT_NE(t.find("outside every attached memory pool"), std::string::npos);

    // A pool detached later: its wave buffer plays nothing from then on.
    live.frame();
    // Proves that the voice is audible before the detach, so the silence checked below is caused
    // by the detach.
    EXPECT_NE(live.mixed(0, 100), 0);
    ArGraph detached = Builder::polled(g);
    detached.pools[0].state = 2;
    ASSERT_EQ(live.send(detached), 0);
    EXPECT_EQ(w32(live.status(), 64), 3u);
    live.frame();
    // The mix runs four samples behind the source (the splitter test compares sample k with s[k -
    // 4]), so the first four may still carry samples read before the detach.
    for (uint32_t k = 4; k < 240; k++)
        ASSERT_EQ(live.mixed(0, k), 0) << k;
}

TEST(AudrenUpdate, VoiceFieldsAsTheRecordsCarryThem)
{
    // Revision 11 carries the filter coefficients as Q14 integers and revision 15 as floats, so
    // both paths are run with the same values.
    for (uint32_t rev : {11u, 15u}) {
        SCOPED_TRACE("revision " + std::to_string(rev));
        ArCfg c = arcases::cfg(4, 0, rev);
        c.buffers = 24;
        ArLive live(c);
        Builder b = one_voice(c);
        live.load(b.img);
        ArGraph &g = b.g;
        // Voices 1 to 3 start as copies of the working voice 0, so each differs from it just in
        // the fields under test.
        g.voices[1] = g.voices[0];
        g.voices[1].channels = 0;
        g.voices[1].res[0] = 1;
        g.voices[2] = g.voices[0];
        g.voices[2].channels = 9;
        g.voices[2].quality = 3;
        g.voices[3] = g.voices[0];
        g.voices[3].wave[0].sent = 1; // already sent: never taken
        g.voices[0].bq_on[1] = 1;
        // The first three are whole numbers in Q14 (0.5 is 8192, -0.125 is -2048) and survive both
        // formats. 0.3 is 4915.2 there, is cut to 4915 and comes back as about 0.29999, which
        // tells the formats apart.
        const float bq[5] = {0.5f, 0.25f, -0.125f, 0.0625f, 0.3f};
        memcpy(g.voices[0].bq[1], bq, sizeof bq);
        g.voices[0].flush = 2;
        g.mixes[0].buffers = 30;
        ASSERT_EQ(live.send(g), 0);
        // Points into the renderer's live state, so the checks below see the effect of each send
        // and frame without fetching it again.
        const ARVoice *v = live.st->voice;
        EXPECT_EQ(v[1].channels, 1) << "a channel count of 0 plays one";
        EXPECT_EQ(v[2].channels, 6) << "9 plays six";
        EXPECT_EQ(v[2].quality, 0) << "quality 3 is not taken (a new voice's is 0)";
        EXPECT_EQ(v[3].wave[0].sent, 1);
        EXPECT_EQ(v[0].bq_on[1], 1);
        EXPECT_EQ(v[0].flush, 2u);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(v[0].bq_b[1][k], bq[k]) << "exact in Q14 and in float";
        EXPECT_EQ(v[0].bq_a[1][1], rev >= 15 ? 0.3f : (float)(int16_t)(0.3f * 16384) / 16384);
        EXPECT_EQ(live.st->mix[0].buffers, 24u) << "30 mix buffers give 24";
        // Play states: stopping a voice that plays, a stop that finds it stopped.
        EXPECT_EQ(v[0].play, KIV_AUDREN_STARTED);
        ArGraph stop = Builder::polled(g);
        stop.voices[0].play = 1;
        // The update only asks for the stop; the frame rendered next completes it. Sending the
        // stop again to a stopped voice must not put it back to STOPPING.
        ASSERT_EQ(live.send(stop), 0);
        EXPECT_EQ(v[0].play, KIV_AUDREN_STOPPING);
        // No frame has run since the first update, so its count of 2 is still pending when the
        // second update brings another 2.
        EXPECT_EQ(v[0].flush, 4u) << "flush counts add up";
        live.frame();
        EXPECT_EQ(v[0].play, KIV_AUDREN_STOPPED);
        ASSERT_EQ(live.send(stop), 0);
        EXPECT_EQ(v[0].play, KIV_AUDREN_STOPPED);
    }
}

TEST(AudrenUpdate, EffectRecordsTakenByTheirRules)
{
    ArCfg c = arcases::cfg(2, 3, 8);
    ArLive live(c);
    Builder b("effects", c, 10, 1);
    // Offset 12 holds the fallback channel count and 14 the count in use. A bad fallback rejects
    // the record, while a bad count in use is replaced by the fallback, so 5 becomes 2 in the
    // reverb below.
    ArEffectDesc &bad = arcases::effect(b, 0, 3); // delay, fallback count 3: not taken
    ar_put<uint16_t>(bad.p + 12, 3);
    ArEffectDesc &inuse = arcases::effect(b, 1, 4); // reverb, count in use 5: the fallback
    ar_put<uint16_t>(inuse.p + 12, 2);
    ar_put<uint16_t>(inuse.p + 14, 5);
    inuse.p[64] = 1;
    arcases::effect(b, 2, 9); // a compressor before revision 9: never taken
    ASSERT_EQ(live.send(b.g), 0);
    const AREffect *e = live.st->effect;
    EXPECT_EQ(e[0].type, 3);
    EXPECT_EQ(e[0].enabled, 0);
    EXPECT_EQ(e[1].enabled, 1);
    EXPECT_EQ(ar_get<uint16_t>(e[1].p + 14), 2) << "the fallback count in use";
    EXPECT_EQ(e[1].p[64], 0) << "a new record's status";
    EXPECT_EQ(e[2].type, 9);
    EXPECT_EQ(e[2].enabled, 0);
    std::vector<uint8_t> s = live.status();
    // Revision 8 still has 16-byte effect statuses. With 3 effects and 2 voices there are 3 + 8
    // pools, so effects start at 64 + 176 + 32 = 272, and effect 2 is 32 bytes further on.
    size_t es = 64 + 16 * (3 + 8) + 16 * 2;
    EXPECT_EQ(s[es], 3) << "the status follows the record's enabled flag";
    EXPECT_EQ(s[es + 32], 3);

    // After a frame the reverb's status is "updated"; the game's value then stands.
    ArGraph later = Builder::polled(b.g);
    later.effects[1].p[64] = 1;
    ar_put<uint16_t>(later.effects[1].p + 14, 2);
    // The test writes the "updated" status, 2, into the state itself instead of rendering a frame
    // for it.
    live.st->effect[1].p[64] = 2;
    ASSERT_EQ(live.send(later), 0);
    EXPECT_EQ(e[1].p[64], 1);
    // Not after a status that is not "updated".
    live.st->effect[1].p[64] = 0;
    ASSERT_EQ(live.send(later), 0);
    EXPECT_EQ(e[1].p[64], 0);
    // A record of another type resets the effect.
    live.st->effect[1].fx = malloc(16);
    // The effect now holds a heap block in fx, so a null pointer after the send shows that the
    // change of type dropped the old working state.
    later.effects[1].type = 1;
    ASSERT_EQ(live.send(later), 0);
    EXPECT_EQ(e[1].fx, nullptr);
    EXPECT_EQ(e[1].fresh, 1);
    EXPECT_EQ(e[1].type, 1);
}

TEST(AudrenUpdate, SplittersRouteAVoiceAndACycleFallsBackToDistances)
{
    ArCfg c = arcases::cfg(2, 0, 11);
    c.submix = 2;
    c.buffers = 8; // the final mix's six and one for each sub-mix
    c.splitters = 2;
    c.dests = 4;
    ArLive live(c);
    std::vector<int16_t> s = arcases::noise(2000, 17, 8000);
    Builder b("splitters", c, 10, 1);
    arcases::mono_voice(b, s);
    ArGraph &g = b.g;
    // With no mix id, the splitter is the voice's one way to the mixes.
    g.voices[0].mix_id = KIV_AUDREN_NONE;
    g.voices[0].splitter_id = 0;
    g.mixes[0].buffers = 6;
    // Sub-mixes 1 and 2, one buffer each, both sending to the final mix's buffer 0.
    for (int m = 1; m <= 2; m++) {
        ArMixDesc x;
        x.in_use = 1;
        x.buffers = 1;
        x.mix_id = (uint32_t)m;
        x.volume = 1;
        x.dest = 0;
        x.vol[0][0] = m == 1 ? 0.5f : 0.25f;
        // Mix 0 is already in the list, so each sub-mix lands at the index equal to its id; the
        // cycle below relies on that.
        g.mixes.push_back(x);
    }
    // Splitter 0 sends to destinations 0 and 1: mixes 1 and 2 at volume 1.
    auto splitters = [&](uint32_t dest_of_1) {
        // Builds the section as a 32-byte header with the counts of splitters and destinations,
        // one splitter record listing destination ids 0 and 1, then the two destinations.
        // Positions are kept as offsets because a resize may move the bytes, and what isn't
        // written stays zero.
        std::vector<uint8_t> v(32);
        memcpy(v.data(), "SNDH", 4);
        ar_put<uint32_t>(v, 4, 1);
        ar_put<uint32_t>(v, 8, 2);
        size_t at = v.size();
        v.resize(at + 28 + 8);
        memcpy(&v[at], "SNDI", 4);
        ar_put<uint32_t>(v, at + 12, 2);
        ar_put<uint32_t>(v, at + 16, 0);
        ar_put<uint32_t>(v, at + 20, 1);
        for (uint32_t d = 0; d < 2; d++) {
            at = v.size();
            v.resize(at + 112);
            memcpy(&v[at], "SNDD", 4);
            ar_put<uint32_t>(v, at + 4, d);
            ar_put<float>(v, at + 8, 1.0f);
            // Offset 104 names the mix a destination feeds: destination 0 goes to mix 1,
            // destination 1 to the mix passed in.
            ar_put<uint32_t>(v, at + 104, d == 0 ? 1 : dest_of_1);
            v[at + 108] = 1;
        }
        return v;
    };
    g.splitters = splitters(2); // destination records of 112 bytes before revision 12
    live.load(b.img);
    ASSERT_EQ(live.send(g), 0);
    // A splitter's destinations form a list linked by index: the head is destination 0, and its
    // next is 1.
    EXPECT_EQ(live.st->split[0].head, 0);
    EXPECT_EQ(live.st->split[0].count, 2u);
    EXPECT_EQ(live.st->dest[0].next, 1);
    live.frame();
    // Each sub-mix takes one buffer, so they fill 0 and 1 and the final mix's six start at 2,
    // using up the eight configured.
    EXPECT_EQ(live.st->mix[0].offset, 2) << "the sources' buffers come first";
    // The voice arrives by both sub-mixes, at 0.5 and at 0.25: a sample of 1000 gives 500 + 250 =
    // 750. Both factors are powers of two, so the float comparison can be exact.
    for (uint32_t k = 4; k < 240; k++)
        ASSERT_EQ(live.mixed(0, k), (float)s[k - 4] * 0.5f + (float)s[k - 4] * 0.25f) << k;

    // Mix 1 sending to mix 2 and mix 2 (through the splitter's second destination) to
    // mix 1: a cycle. One warning, and the frame is ordered by distance to the final mix.
    ArGraph cyc = Builder::polled(g);
    // Mix 2 gives up its direct destination for splitter 0, whose destination 0 feeds mix 1, so
    // the chain runs from 1 to 2 and back to 1.
    cyc.mixes[1].dest = 2;
    cyc.mixes[2].dest = (int32_t)KIV_AUDREN_NONE;
    cyc.mixes[2].dest_splitter = 0;
    LogCapture log;
    ASSERT_EQ(live.send(cyc), 0);
    // Two frames, so a warning repeated for each frame would show up twice in the log.
    live.frame();
    live.frame();
    std::string t = log.text();
    EXPECT_NE(t.find("the mixes send to each other in a cycle"), std::string::npos) << t;
    EXPECT_EQ(t.find("cycle"), t.rfind("cycle")) << "once per renderer";
    EXPECT_EQ(live.st->mix[0].distance, 0);
    EXPECT_EQ(live.st->mix[1].distance, -1) << "mix 1's chain never reaches the final mix";
}
