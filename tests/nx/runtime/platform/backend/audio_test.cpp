// The host audio stream on SDL's disk driver: what a stream plays is read back from the
// driver's file, so the tests see the bytes a sound card would get. Covers the exact
// round trip, the software gain, the diagnostics, the queue limit and the streams that
// cannot exist (headless, no audio subsystem).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "nx/runtime/platform/backend/audio.h"
#include "nx/runtime/platform/backend/disk_audio.h"
#include "nx/runtime/runtime.h"

namespace {

// A test signal whose first and last samples are far from silence, so it can be found in
// the driver's file between the silence played before and after it.
std::vector<int16_t> signal(size_t n, int seed)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (int16_t)(20000 * sin(0.01 * (double)i * (1 + seed) + 0.3) + (i % 7) * 100);
    v.front() = 30000;
    v.back() = -30000;
    return v;
}

std::vector<int16_t> read_samples(const std::string &file)
{
    std::string bytes = get_file(file);
    std::vector<int16_t> v(bytes.size() / 2);
    memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// Plays everything queued, then closes the stream so the driver's file is complete.
void drain_and_close(PAudio *a)
{
    plat_audio_start(a, 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (plat_audio_queued(a) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(plat_audio_queued(a), 0u) << "the disk driver did not play the queue in 10 s";
    plat_audio_close(a);
}

// Where the played samples start: the first sample that is not silence.
size_t first_sound(const std::vector<int16_t> &played)
{
    size_t i = 0;
    while (i < played.size() && played[i] == 0)
        i++;
    return i;
}

class HostAudio : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { file = disk_audio_start("2"); }
    static std::string file;
};
std::string HostAudio::file;

TEST_F(HostAudio, PlaysTheQueuedSamplesAtTheGain)
{
    ASSERT_EQ(g_audio_ready, 1);
    struct Row {
        const char *name;
        float gain;
    } rows[] = {{"unchanged", 1.0f},
                {"half", 0.5f},
                {"a third", 1.0f / 3},
                {"silent", 0.0f},
                {"louder", 1.7f} /* saturates */};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        PAudio *a = plat_audio_open(48000, 2);
        ASSERT_TRUE(a);
        std::vector<int16_t> s = signal(9600, 1);
        plat_audio_volume(a, r.gain);
        // Two pieces: the gain is applied across calls alike.
        ASSERT_EQ(plat_audio_queue(a, s.data(), 4800 * 2), 1);
        ASSERT_EQ(plat_audio_queue(a, s.data() + 4800, 4800 * 2), 1);
        EXPECT_EQ(plat_audio_queued(a), 9600u * 2);
        drain_and_close(a);
        std::vector<int16_t> played = read_samples(file);
        if (r.gain == 0.0f) {
            for (int16_t v : played)
                ASSERT_EQ(v, 0);
            continue;
        }
        size_t at = first_sound(played);
        ASSERT_LE(at + s.size(), played.size());
        for (size_t i = 0; i < s.size(); i++) {
            double want = std::clamp((double)s[i] * r.gain, -32768.0, 32767.0);
            if (r.gain == 1.0f)
                ASSERT_EQ(played[at + i], s[i]) << "sample " << i;
            else
                ASSERT_LE(fabs(played[at + i] - want), 0.5 + 1e-3) << "sample " << i;
        }
        for (size_t i = at + s.size(); i < played.size(); i++)
            ASSERT_EQ(played[i], 0) << "sample " << i << " after the signal";
    }
}

TEST_F(HostAudio, LogsTheFirstDataAndTheFirstSoundOncePerStream)
{
    PAudio *a = plat_audio_open(48000, 1);
    ASSERT_TRUE(a);
    std::vector<int16_t> quiet(4800, 0), loud = signal(4800, 2);
    loud[100] = -32768;
    LogCapture log;
    ASSERT_EQ(plat_audio_queue(a, quiet.data(), quiet.size() * 2), 1);
    EXPECT_NE(log.text().find("audio: queued 9600 bytes of guest PCM\n"), std::string::npos);
    EXPECT_EQ(log.text().find("nonzero"), std::string::npos) << log.text();
    ASSERT_EQ(plat_audio_queue(a, loud.data(), loud.size() * 2), 1);
    ASSERT_EQ(plat_audio_queue(a, loud.data(), loud.size() * 2), 1);
    std::string t = log.text();
    EXPECT_NE(t.find("audio: queued nonzero guest PCM (s16 peak 32768)\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("nonzero"), t.rfind("nonzero")) << t;
    EXPECT_EQ(t.find("queued 9600"), t.rfind("queued 9600")) << t;
    EXPECT_EQ(plat_audio_queue(a, loud.data(), 0), 0);
    plat_audio_clear(a);
    EXPECT_EQ(plat_audio_queued(a), 0u);
    plat_audio_close(a);
}

TEST_F(HostAudio, AFullQueueDropsTheOldestAudio)
{
    // Mono 8 kHz: the limit is 4 s, 64,000 bytes.
    PAudio *a = plat_audio_open(8000, 1);
    ASSERT_TRUE(a);
    const uint64_t limit = plat_audio_limit(a);
    ASSERT_EQ(limit, 64000u);
    std::vector<int16_t> old = signal(12000, 3), fresh = signal(12000, 4), huge = signal(40000, 5);
    LogCapture log;
    ASSERT_EQ(plat_audio_queue(a, old.data(), old.size() * 2), 1);
    ASSERT_EQ(plat_audio_queue(a, fresh.data(), fresh.size() * 2), 1);
    EXPECT_EQ(plat_audio_queued(a), 24000u * 2) << "the queue was cut before its limit";
    EXPECT_EQ(log.text().find("dropped"), std::string::npos);

    // Past the limit: everything queued goes, the new piece stays.
    ASSERT_EQ(plat_audio_queue(a, fresh.data(), fresh.size() * 2), 1);
    EXPECT_EQ(plat_audio_queued(a), 12000u * 2);
    EXPECT_NE(log.text().find("audio: the output queue passed 4000 ms, 48000 bytes of the "
                              "oldest PCM dropped (1 times so far)\n"),
              std::string::npos)
        << log.text();

    // A piece longer than the limit keeps only its newest part.
    ASSERT_EQ(plat_audio_queue(a, huge.data(), huge.size() * 2), 1);
    EXPECT_EQ(plat_audio_queued(a), limit);
    EXPECT_NE(log.text().find(", 40000 bytes of the oldest PCM dropped (2 times so far)"),
              std::string::npos)
        << log.text();
    drain_and_close(a);
    std::vector<int16_t> played = read_samples(file);
    size_t at = first_sound(played);
    ASSERT_LE(at + limit / 2, played.size());
    EXPECT_TRUE(std::equal(huge.end() - (long)(limit / 2), huge.end(), played.begin() + (long)at));
}

TEST_F(HostAudio, NoStreamWithoutSound)
{
    g_opt_headless = 1;
    EXPECT_EQ(plat_audio_open(48000, 2), nullptr);
    g_opt_headless = 0;
    g_audio_ready = 0;
    EXPECT_EQ(plat_audio_open(48000, 2), nullptr);
    g_audio_ready = 1;
    // A missing stream takes every call and does nothing.
    int16_t s[4] = {1, 2, 3, 4};
    EXPECT_EQ(plat_audio_queue(nullptr, s, sizeof s), 0);
    EXPECT_EQ(plat_audio_queued(nullptr), 0u);
    EXPECT_EQ(plat_audio_limit(nullptr), 0u);
    plat_audio_start(nullptr, 1);
    plat_audio_clear(nullptr);
    plat_audio_volume(nullptr, 0.5f);
    plat_audio_close(nullptr);
}

TEST_F(HostAudio, AGainThatIsNoFactorIsRefused)
{
    PAudio *a = plat_audio_open(48000, 1);
    ASSERT_TRUE(a);
    LogCapture log;
    plat_audio_volume(a, 0.5f);
    plat_audio_volume(a, -1.0f);
    plat_audio_volume(a, NAN);
    EXPECT_NE(log.text().find("audio: SDL could not set output volume: "), std::string::npos);
    std::vector<int16_t> s = signal(480, 6);
    ASSERT_EQ(plat_audio_queue(a, s.data(), s.size() * 2), 1);
    drain_and_close(a);
    std::vector<int16_t> played = read_samples(file);
    size_t at = first_sound(played);
    ASSERT_LE(at + s.size(), played.size());
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_LE(fabs(played[at + i] - s[i] * 0.5), 0.5) << "the half gain was kept";
}

} // namespace
