// The audio renderer's effects at their edges: a delay line too long to build, an aux
// ring shorter than a frame, ring offsets in guest memory that point past the ring, a
// capture total at the end of its 32 bits, and a limiter without look-ahead.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "nx/hle/services/audren_fixture.h"

namespace {

using arcases::Builder;

// A graph of one voice looping a ramp for ever into buffer 0, and one effect.
struct FxCase {
    ArLive live{arcases::cfg(2, 1)};
    Builder b{"fx", arcases::cfg(2, 1), 4, 2};
    std::vector<int16_t> s;
    FxCase()
    {
        for (int i = 0; i < 480; i++)
            s.push_back((int16_t)(100 + i));
        ArVoiceDesc &v = b.voice(0, 1);
        v.wave[0] = Builder::wave(b.img.vec(s), 960, 480);
        v.wave[0].loop = 1;
        v.wave[0].loop_count = -1;
        v.wave_count = 1;
    }
    ArEffectDesc &effect(uint8_t type) { return arcases::effect(b, 0, type); }
    void start()
    {
        live.load(b.img);
        ASSERT_EQ(live.send(b.g), 0);
    }
    // The voice's sample heard at output k of frame f (four samples of history first).
    float heard(uint32_t f, uint32_t k) const
    {
        int64_t n = (int64_t)f * 240 + k - 4;
        return n < 0 ? 0 : (float)s[(size_t)(n % 480)];
    }
    uint32_t word(uint64_t at)
    {
        uint32_t v;
        mem_read(&v, live.base + at, 4);
        return v;
    }
    void set_word(uint64_t at, uint32_t v) { mem_write(live.base + at, &v, 4); }
};

} // namespace

TEST(AudrenEffects, ADelayLineTooLongPassesItsInput)
{
    FxCase x;
    ArEffectDesc &e = x.effect(3);
    arcases::route(e, {0}, {1});
    arcases::counts(e, 1);
    ar_put<uint32_t>(e.p + 16, 4000000); // 4000 s at most
    ar_put<uint32_t>(e.p + 20, 4000000);
    ar_put<uint32_t>(e.p + 24, 48000u << 14);
    ar_put<int32_t>(e.p + 28, 16384);
    ar_put<int32_t>(e.p + 36, 16384);
    x.start();
    LogCapture log;
    x.live.frame();
    x.live.frame();
    for (uint32_t k = 0; k < 240; k += 37)
        EXPECT_EQ(x.live.mixed(1, k), x.heard(1, k)) << k;
    std::string t = log.text();
    EXPECT_NE(t.find("a delay's line would be too long: it passes its input"), std::string::npos)
        << t;
    EXPECT_EQ(t.find("too long"), t.rfind("too long")) << "once";
}

TEST(AudrenEffects, AuxRingsShorterThanAFrameAndOffsetsPastTheRing)
{
    for (uint32_t len : {100u, 1000u}) {
        SCOPED_TRACE("ring of " + std::to_string(len));
        FxCase x;
        ArEffectDesc &e = x.effect(2);
        e.p[0] = 0;
        e.p[24] = 1;
        ar_put<uint32_t>(e.p + 48, 1);
        ar_put<uint32_t>(e.p + 56, len);
        uint64_t send = x.b.img.zero(128 + 4 * 1000), ret = x.b.img.zero(128 + 4 * 1000);
        ar_put<uint64_t>(e.p + 64, send);
        ar_put<uint64_t>(e.p + 80, ret);
        std::vector<int32_t> back(1000);
        for (int i = 0; i < 1000; i++)
            back[(size_t)i] = 7000 + i;
        x.start();
        mem_write(x.live.base + ret + 128, back.data(), back.size() * 4);
        // Offsets the game left past the ring: taken modulo its length.
        x.set_word(send + 68, 0xFFFFFFF0u);
        x.set_word(ret + 64, 1000 * 3 + 10);
        x.live.frame();
        if (len < 240) {
            EXPECT_EQ(x.live.mixed(1, 50), 0) << "a return of silence";
            EXPECT_EQ(x.word(send + 68), 0xFFFFFFF0u) << "offsets left as they were";
            EXPECT_EQ(x.word(ret + 64), 3010u);
            continue;
        }
        uint32_t wo = 0xFFFFFFF0u % len, ro = 3010 % len;
        EXPECT_EQ(x.word(send + 68), (wo + 240) % len);
        EXPECT_EQ(x.word(ret + 64), (ro + 240) % len);
        // The send went where the offset modulo the length points, wrapping at the end.
        for (uint32_t k = 0; k < 240; k += 17)
            EXPECT_EQ((int32_t)x.word(send + 128 + 4 * ((wo + k) % len)), (int32_t)x.heard(0, k));
        for (uint32_t k = 0; k < 240; k += 17)
            EXPECT_EQ(x.live.mixed(1, k), (float)back[(ro + k) % len]) << k;
    }
}

TEST(AudrenEffects, CaptureTotalsStayWithin32BitsOfTheirBase)
{
    FxCase x;
    ArEffectDesc &e = x.effect(8);
    e.p[0] = 0;
    ar_put<uint32_t>(e.p + 48, 1);
    ar_put<uint32_t>(e.p + 56, 600);
    uint64_t info = x.b.img.zero(128 + 4 * 600);
    ar_put<uint64_t>(e.p + 64, info);
    x.start();
    x.set_word(info + 8, 5);
    x.set_word(info + 12, 1000);
    x.set_word(info + 72, 100);
    x.set_word(info + 76, 1000 + 100);
    x.live.frame();
    EXPECT_EQ(x.word(info + 76), 1000u + 340);
    EXPECT_EQ(x.word(info + 72), 100u) << "the one at 72 waits for a ring length at 76";
    x.set_word(info + 76, 1000 + 0xFFFFFF80u); // 128 short of its 32 bits
    x.live.frame();
    EXPECT_EQ(x.word(info + 76), 1000u - 1) << "a total that would pass its base's reach";
    EXPECT_EQ(x.word(info + 72), 100u + 240);
    EXPECT_EQ(x.word(info + 68), 480u);
    // Disabled: the offsets and the total at 76 are cleared.
    ArGraph off = Builder::polled(x.b.g);
    off.effects[0].enabled = 0;
    ASSERT_EQ(x.live.send(off), 0);
    x.live.frame();
    EXPECT_EQ(x.word(info + 64), 0u);
    EXPECT_EQ(x.word(info + 68), 0u);
    EXPECT_EQ(x.word(info + 76), 0u);
    EXPECT_EQ(x.word(info + 72), 100u + 240);
}

TEST(AudrenEffects, ALimiterWithoutLookAheadDelaysOneSample)
{
    FxCase x;
    ArEffectDesc &e = x.effect(7);
    arcases::route(e, {0}, {1});
    ar_put<uint16_t>(e.p + 14, 1);
    const float f[5] = {0.5f, 0.5f, 2.0f, 1.0f, 1.0f}; // attack, release, threshold, gains
    for (int i = 0; i < 5; i++)
        ar_put<float>(e.p + 36 + 4 * i, f[i]);
    ar_put<int32_t>(e.p + 56, 0);
    ar_put<int32_t>(e.p + 60, 16);
    x.start();
    x.live.frame();
    x.live.frame();
    for (uint32_t k = 1; k < 240; k += 13)
        EXPECT_EQ(x.live.mixed(1, k), x.heard(1, k - 1)) << k;
}
