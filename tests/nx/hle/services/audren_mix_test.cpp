// The audio renderer's mix stage and sinks: the device sink's downmix and its refusals,
// only the first device sink hearing the frame, the circular-buffer sink's positions and
// status, a final mix that is not in use, sub-mix routing and the effects' order.
#include <gtest/gtest.h>

#include "nx/hle/services/audren_fixture.h"

namespace {

using arcases::Builder;

// A constant level on some final-mix buffers: a voice per buffer, each looping a buffer
// of one sample value for ever.
Builder levels(ArCfg c, std::vector<std::pair<uint32_t, int16_t>> bufs)
{
    Builder b("levels", c, 4, 1);
    for (size_t i = 0; i < bufs.size(); i++) {
        std::vector<int16_t> s(64, bufs[i].second);
        ArVoiceDesc &v = b.voice((int)i, 1, (uint32_t)i, bufs[i].first);
        v.wave[0] = Builder::wave(b.img.vec(s), 128, 64);
        v.wave[0].loop = 1;
        v.wave[0].loop_count = -1;
        v.wave_count = 1;
    }
    return b;
}

void device(ArSinkDesc &s, uint32_t channels)
{
    s.type = 1;
    s.in_use = 1;
    ar_put<uint32_t>(s.p + 256, channels);
    for (int i = 0; i < 6; i++)
        s.p[260 + i] = (uint8_t)i;
}

} // namespace

TEST(AudrenMix, DeviceSinkDownmixAndRefusals)
{
    ArCfg c = arcases::cfg(6, 0);
    c.sinks = 3;
    struct Row {
        const char *name;
        uint32_t channels;
        std::vector<std::pair<uint32_t, int16_t>> levels;
        int custom;
        int wrote;
        int16_t left, right;
    } rows[] = {
        {"six channels, centre only", 6, {{2, 10000}}, 0, 1, 7070, 7070},
        {"six channels, every input",
         6,
         {{0, 1000}, {1, -2000}, {2, 3000}, {3, 4000}, {4, 500}, {5, 600}},
         0,
         1,
         (int16_t)lrintf(500 * 0.707f + (1000 + (3000 * 0.707f + 4000 * 0.251f))),
         (int16_t)lrintf(600 * 0.707f + (-2000 + (3000 * 0.707f + 4000 * 0.251f)))},
        {"six channels, its own coefficients",
         6,
         {{0, 1000}, {2, 1000}, {4, 1000}},
         1,
         1,
         1250,
         750},
        {"saturated", 6, {{0, 30000}, {2, 30000}, {5, -30000}}, 0, 1, 32767, 0},
        {"stereo", 2, {{0, 1234}, {1, -4321}}, 0, 1, 1234, -4321},
        {"mono", 1, {{0, 777}}, 0, 1, 777, 777},
        {"seven channels", 7, {{0, 1000}}, 0, 0, 0, 0},
        {"no channels", 0, {{0, 1000}}, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ArLive live(c);
        Builder b = levels(c, r.levels);
        device(b.g.sinks[1], r.channels);
        if (r.custom) {
            b.g.sinks[1].p[267] = 1;
            const float co[4] = {1.0f, 0.75f, 0.0f, -0.5f};
            memcpy(b.g.sinks[1].p + 268, co, sizeof co);
        }
        live.load(b.img);
        ASSERT_EQ(live.send(b.g), 0);
        live.stereo.assign(live.stereo.size(), -1);
        EXPECT_EQ(live.frame(), r.wrote);
        if (!r.wrote) {
            EXPECT_EQ(live.stereo[10], -1) << "nothing written";
            continue;
        }
        // Past the four samples of history the level is steady.
        EXPECT_EQ(live.stereo[2 * 100], r.left);
        EXPECT_EQ(live.stereo[2 * 100 + 1], r.right);
    }
    // An input index past the final mix's buffers: nothing.
    ArLive live(c);
    Builder b = levels(c, {{0, 1000}});
    device(b.g.sinks[1], 2);
    b.g.sinks[1].p[261] = 6;
    live.load(b.img);
    ASSERT_EQ(live.send(b.g), 0);
    EXPECT_EQ(live.frame(), 0);
}

TEST(AudrenMix, OnlyTheFirstDeviceSinkHearsTheFrame)
{
    ArCfg c = arcases::cfg(2, 0);
    c.sinks = 3;
    ArLive live(c);
    Builder b = levels(c, {{0, 1000}, {1, 2000}});
    device(b.g.sinks[1], 2);
    device(b.g.sinks[2], 1);
    live.load(b.img);
    ASSERT_EQ(live.send(b.g), 0);
    EXPECT_EQ(live.frame(), 1);
    EXPECT_EQ(live.stereo[201], 2000) << "the stereo sink, not the mono one after it";
}

TEST(AudrenMix, CircularBufferWrapsAndReportsTheFrameBeforeTheLast)
{
    ArCfg c = arcases::cfg(2, 0);
    ArLive live(c);
    Builder b = levels(c, {{0, 1000}});
    uint64_t ring = b.img.zero(960);
    ar_put<uint64_t>(b.g.sinks[0].p, ring);
    ar_put<uint32_t>(b.g.sinks[0].p + 8, 960);
    ar_put<uint32_t>(b.g.sinks[0].p + 12, 1);
    live.load(b.img);
    ASSERT_EQ(live.send(b.g), 0);
    ArGraph poll = Builder::polled(b.g);
    const uint32_t pos[] = {0, 480, 0, 480, 0}, reported[] = {0, 0, 480, 0, 480};
    for (int f = 0; f < 5; f++) {
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(live.st->sink[0].pos, pos[f]);
        live.frame();
        ASSERT_EQ(live.send(poll), 0);
        std::vector<uint8_t> s = live.status();
        size_t sink_status = 64 + 16 * (4 * 2) + 16 * 2; // after the pools and voices
        EXPECT_EQ(ar_get<uint32_t>(s.data() + sink_status), reported[f]);
    }
    int16_t v[480];
    mem_read(v, live.base + ring, sizeof v);
    EXPECT_EQ(v[100], 1000);
    EXPECT_EQ(v[240 + 100], 1000);

    // Two inputs of a frame each do not fit a 700-byte buffer: the second is skipped.
    ArGraph two = poll;
    ar_put<uint32_t>(two.sinks[0].p + 8, 700);
    ar_put<uint32_t>(two.sinks[0].p + 12, 2);
    live.st->sink[0].pos = 0;
    ASSERT_EQ(live.send(two), 0);
    live.frame();
    EXPECT_EQ(live.st->sink[0].pos, 960u % 700);
}

TEST(AudrenMix, NoSinksWithoutAFinalMixButTheFrameCounts)
{
    ArCfg c = arcases::cfg(2, 0);
    ArLive live(c);
    Builder b = levels(c, {{0, 1000}});
    device(b.g.sinks[1], 2);
    b.g.mixes[0].in_use = 0;
    live.load(b.img);
    ASSERT_EQ(live.send(b.g), 0);
    EXPECT_EQ(live.frame(), 0);
    EXPECT_EQ(live.frame(), 0);
    EXPECT_EQ(live.st->frames, 2u);
    EXPECT_EQ(live.st->sink[0].pos, 0u) << "the circular buffer is not written either";
}

TEST(AudrenMix, SubMixesRouteIntoTheFinalMix)
{
    ArCfg c = arcases::cfg(2, 0);
    c.submix = 2;
    c.buffers = 10;
    ArLive live(c);
    Builder b = levels(c, {{0, 1000}, {1, 3000}});
    ArGraph &g = b.g;
    g.mixes[0].buffers = 6;
    g.mixes[0].volume = 0.5f;
    // Voice 0 goes to sub-mix 2 (two buffers), which sends to sub-mix 1 (two buffers),
    // which sends to the final mix; voice 1 goes straight to the final mix.
    g.voices[0].mix_id = 2;
    g.res[0].mix[0] = 1;
    for (uint32_t m = 1; m <= 2; m++) {
        ArMixDesc x;
        x.in_use = 1;
        x.buffers = 2;
        x.mix_id = m;
        x.volume = m == 2 ? 2.0f : 1.0f;
        x.dest = (int32_t)m - 1;
        x.vol[0][1] = 0.25f; // source buffer 0 to destination buffer 1
        x.vol[0][0] = m == 1 ? 1.0f : 0.0f;
        g.mixes.push_back(x);
    }
    live.load(b.img);
    ASSERT_EQ(live.send(g), 0);
    live.frame();
    EXPECT_EQ(live.st->mix[2].distance, 2);
    EXPECT_EQ(live.st->mix[1].distance, 1);
    // Mix 2's 1000 reaches mix 1's buffer 1 only (x 2 x 0.25), and mix 1 sends only its
    // buffer 0 on: nothing of voice 0 reaches the final mix.
    EXPECT_EQ(live.mixed(0, 100), 0.0f);
    EXPECT_EQ(live.mixed(1, 100), 3000 * 0.5f);
    // Send mix 2's buffer 0 to mix 1's buffer 0 and on to the final mix's buffer 0 too.
    ArGraph on = Builder::polled(g);
    on.mixes[2].vol[0][0] = 0.5f;
    ASSERT_EQ(live.send(on), 0);
    live.frame();
    EXPECT_EQ(live.mixed(0, 100), 1000 * (2.0f * 0.5f) * 1.0f * 0.5f);
    EXPECT_EQ(live.mixed(1, 100), 1000 * (1.0f * 0.25f) * 0.5f + 3000 * 0.5f);
}

TEST(AudrenMix, EffectsRunInProcessingOrder)
{
    ArCfg c = arcases::cfg(2, 3);
    ArLive live(c);
    Builder b = levels(c, {{0, 1000}});
    // Effect 0 (order 1): buffer 1 into buffer 2. Effect 1 (order 0): buffer 0 into 1.
    // Effect 2 (order 0 as well, a higher index): must wait for its own turn, which never
    // comes because order 0 ran effect 1.
    const int from[3] = {1, 0, 0}, to[3] = {2, 1, 3};
    const uint32_t order[3] = {1, 0, 0};
    for (int i = 0; i < 3; i++) {
        ArEffectDesc &e = arcases::effect(b, i, 1, order[i]);
        e.p[0] = (uint8_t)from[i];
        e.p[24] = (uint8_t)to[i];
        ar_put<float>(e.p + 48, 1.0f);
        ar_put<uint32_t>(e.p + 144, 1);
    }
    live.load(b.img);
    ASSERT_EQ(live.send(b.g), 0);
    live.frame();
    EXPECT_EQ(live.mixed(1, 100), 1000);
    EXPECT_EQ(live.mixed(2, 100), 1000) << "order 0 ran before order 1";
    EXPECT_EQ(live.mixed(3, 100), 0) << "one effect per order value";
    // An order of 0xFFFFFFFF ends the sequence once it has run.
    ArGraph last = Builder::polled(b.g);
    last.effects[1].order = 0xFFFFFFFF;
    last.effects[0].order = 5;
    last.effects[2].order = 7;
    ASSERT_EQ(live.send(last), 0);
    live.frame();
    EXPECT_EQ(live.mixed(2, 100), 0) << "effect 0 ran first, on an empty buffer 1";
    EXPECT_EQ(live.mixed(3, 100), 1000);
    EXPECT_EQ(live.mixed(1, 100), 1000);
}
