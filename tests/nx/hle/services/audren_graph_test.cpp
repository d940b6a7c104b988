// The table of audio renderer graphs (audren_cases.h) played through the renderer's state
// frame by frame, each against the output the test's own model computes: every voice
// format, the interpolation qualities at a rate change, looping and end of stream with
// their release in the status, volume ramps, voice biquads, every effect kind, the device
// sink's downmix and the circular-buffer sink that carries every case's output.
#include <gtest/gtest.h>

#include "nx/hle/services/audren_fixture.h"

TEST(AudrenGraphs, EveryGraphSoundsAsTheModelSays)
{
    for (const ArCase &c : arcases::all()) {
        SCOPED_TRACE(c.name);
        ArPlayed p = ar_play(c, ar_region());
        ASSERT_EQ(p.rc, 0u);
        ASSERT_EQ(p.step_rc.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); i++)
            EXPECT_EQ(p.step_rc[i], c.steps[i].rc) << "step " << i;
        std::vector<int16_t> want = c.expect(p.run);
        ar_expect_samples(p.circ, want, c.tolerance, c.inputs);
        size_t loud = 0;
        for (int16_t v : p.circ)
            loud += v > 100 || v < -100;
        EXPECT_GT(loud, p.circ.size() / 8) << "the graph is heard";
        if (c.expect_stereo) // interleaved: one "input" of 480 samples a frame
            ar_expect_samples(p.stereo, c.expect_stereo(p.run), 0, 1, 480);
        if (c.expect_capture) {
            std::vector<int32_t> cw = c.expect_capture(p.run);
            EXPECT_EQ(p.capture, cw);
        }
        if (c.consumed >= 0) {
            EXPECT_EQ(p.consumed, (uint32_t)c.consumed) << "wave buffers consumed";
        }
        if (c.played >= 0) {
            EXPECT_EQ(p.played, (uint64_t)c.played) << "samples played";
        }
    }
}
