// The audio services under concurrency, for the ThreadSanitizer pass: the real audio clock
// thread ticking every 5 ms while threads append buffers to audio-out streams (their own
// and one shared), collect the released tags and query the streams, and while two threads
// decode on one Opus decoder and others on decoders of their own.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <opus/opus.h>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/disk_audio.h"
#include "nx/runtime/platform/platform.h"

namespace {

using namespace ipcmsg;

constexpr uint64_t MAPPED = 0x100000;
constexpr int THREADS = 4, BUFFERS = 40;

// Each thread's guest area: records, tags and PCM at BUF + 0x10000 * (thread + 1).
uint64_t area(int t)
{
    return BUF + 0x10000ull * (uint64_t)(t + 1);
}

Req q(uint32_t cmd, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = cmd;
    r.args = std::move(args);
    return r;
}

KSession *take(const Answer &a)
{
    EXPECT_EQ(a.rc, 0u);
    if (a.move.empty())
        return nullptr;
    KSession *s = session_of(a.move[0]);
    h_close(a.move[0]);
    return s;
}

KSession *open_stream(KSession *m, int t)
{
    Req r = q(1, le({{48000, 4}, {2, 2}, {0, 2}, {0, 8}}));
    r.pid = true;
    r.copy = {H_CUR_PROCESS};
    r.a = {{area(t), 16}};
    r.b = {{area(t) + 0x100, 0x100}};
    return take(call(m, r));
}

// Appends BUFFERS buffers of 48 frames (1 ms) with tags base + i on s and collects tags
// until the stream's collectors together have want of them; answers the tags this thread
// collected, in the order they came.
std::vector<uint64_t> play(KSession *s, int t, uint64_t base, std::atomic<int> *collected, int want)
{
    uint64_t rec = area(t) + 0x200, tags = area(t) + 0x400, pcm = area(t) + 0x1000;
    std::vector<uint64_t> got;
    int appended = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((collected->load() < want || appended < BUFFERS) &&
           std::chrono::steady_clock::now() < end) {
        if (appended < BUFFERS) {
            uint64_t f[5] = {0, pcm, 48 * 4, 48 * 4, 0};
            memcpy(g_mem + rec, f, 40);
            Req r = q(3, le({{base + appended, 8}}));
            r.a = {{rec, 40}};
            uint32_t rc = call(s, r).rc;
            EXPECT_TRUE(rc == 0 || rc == 4249) << rc;
            appended += rc == 0;
        }
        Req r = q(5);
        r.b = {{tags, 0x200}};
        Answer a = call(s, r);
        for (uint32_t i = 0; i < a.u32(); i++) {
            uint64_t tag;
            memcpy(&tag, g_mem + tags + 8 * i, 8);
            got.push_back(tag);
        }
        collected->fetch_add((int)a.u32());
        call(s, q(9));
        call(s, q(10));
        call(s, q(6, le({{base, 8}})));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return got;
}

void clock_thread(void *)
{
    audio_clock();
}

class AudioThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, MAPPED, MS_NORMAL, PERM_RW), 0);
    }
};

TEST_F(AudioThreads, TheClockReleasesWhileThreadsAppendAndCollect)
{
    disk_audio_start();
    audio_init();
    ASSERT_EQ(plat_thread(clock_thread, nullptr, 256 * 1024), 0);
    KSession *m = open_session(new_audout());
    KSession *own[THREADS - 1], *shared = open_stream(m, THREADS - 1);
    ASSERT_TRUE(shared);
    call(shared, q(1));
    for (int t = 0; t < THREADS - 1; t++) {
        own[t] = open_stream(m, t);
        ASSERT_TRUE(own[t]);
        call(own[t], q(1));
    }
    std::vector<uint64_t> got[THREADS + 1];
    std::atomic<int> collected[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS - 1; t++)
        threads.emplace_back(
            [&, t] { got[t] = play(own[t], t, 1000 * (t + 1), &collected[t], BUFFERS); });
    // Two threads on the shared stream collect each other's tags too.
    for (int k = 0; k < 2; k++)
        threads.emplace_back([&, k] {
            got[THREADS - 1 + k] = play(shared, THREADS - 1 + k, 100000 * (k + 1),
                                        &collected[THREADS - 1], 2 * BUFFERS);
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < THREADS - 1; t++) {
        ASSERT_EQ(got[t].size(), (size_t)BUFFERS) << "thread " << t;
        for (int i = 0; i < BUFFERS; i++)
            EXPECT_EQ(got[t][i], 1000ull * (t + 1) + i) << "in order";
    }
    // Of the shared stream every tag comes back once, and each collector sees each
    // appender's tags in their order.
    std::vector<uint64_t> all = got[THREADS - 1];
    all.insert(all.end(), got[THREADS].begin(), got[THREADS].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u * BUFFERS);
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < BUFFERS; i++)
            EXPECT_EQ(all[k * BUFFERS + i], 100000ull * (k + 1) + i);
    for (int k = 0; k < 2; k++)
        for (uint64_t base : {100000ull, 200000ull}) {
            std::vector<uint64_t> mine;
            for (uint64_t tag : got[THREADS - 1 + k])
                if (tag / 100000 == base / 100000)
                    mine.push_back(tag);
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "collector " << k;
        }
    for (KSession *s : own)
        kobj_unref(&s->o);
    kobj_unref(&shared->o);
    kobj_unref(&m->o);
}

TEST_F(AudioThreads, DecodersServeThreadsInParallel)
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> pcm(960);
    for (int i = 0; i < 960; i++)
        pcm[i] = (int16_t)(8000 * ((i / 40) % 2 ? 1 : -1));
    uint8_t pkt[1500];
    int n = opus_encode(enc, pcm.data(), 960, pkt, sizeof pkt);
    opus_encoder_destroy(enc);
    ASSERT_GT(n, 0);

    KSession *m = open_session(new_hwopus());
    auto open = [&](uint32_t rate) {
        Req r = q(0, le({{rate, 4}, {1, 4}, {0, 4}}));
        r.copy = {H_CUR_PROCESS};
        return take(call(m, r));
    };
    KSession *shared = open(16000), *own[2] = {open(48000), open(8000)};
    ASSERT_TRUE(shared && own[0] && own[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            KSession *d = t < 2 ? shared : own[t - 2];
            uint64_t in = area(t) + 0x8000, out = area(t) + 0xA000;
            uint8_t hdr[8] = {0, 0, (uint8_t)(n >> 8), (uint8_t)n, 0, 0, 0, 0};
            memcpy(g_mem + in, hdr, 8);
            memcpy(g_mem + in + 8, pkt, n);
            for (int i = 0; i < 50; i++) {
                Req r = q(0);
                r.a = {{in, 8 + (uint64_t)n}};
                r.b = {{out, 0x2000}};
                EXPECT_EQ(call(d, r).rc, 0u);
            }
        });
    for (auto &th : threads)
        th.join();
    for (KSession *s : {shared, own[0], own[1], m})
        kobj_unref(&s->o);
}

} // namespace
