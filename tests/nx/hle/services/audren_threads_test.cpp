// The audio renderer under concurrency, for the ThreadSanitizer pass: the real audio
// clock thread rendering every 5 ms while threads send updates to renderers of their own
// and to one shared renderer, start and stop them, read their statuses, and another
// thread opens and closes renderers the clock is walking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/audren_cases.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/disk_audio.h"
#include "nx/runtime/platform/platform.h"

namespace {

using namespace ipcmsg;
using arcases::Builder;

constexpr uint64_t REGION = 0x10000000, SPAN = 0x100000;
constexpr int THREADS = 5;

Req q(uint32_t cmd, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = cmd;
    r.args = std::move(args);
    return r;
}

KSession *open_renderer(KSession *m, const ArCfg &c)
{
    Req r = q(0, ar_params(c));
    r.args.resize(72);
    r.pid = true;
    r.copy = {0, H_CUR_PROCESS};
    Answer a = call(m, r);
    EXPECT_EQ(a.rc, 0u);
    if (a.move.empty())
        return nullptr;
    KSession *s = session_of(a.move[0]);
    h_close(a.move[0]);
    return s;
}

// A looping voice to the circular sink and (when device) a device sink, in the thread's
// own part of guest memory; answers the update's size, written at the area's start.
struct Area {
    uint64_t in, out, base;
    std::vector<uint8_t> initial, poll;
};

Area area_for(int t, const ArCfg &c, bool device)
{
    Area a;
    a.in = REGION + SPAN * (uint64_t)t;
    a.out = a.in + 0x10000;
    a.base = a.in + 0x20000;
    Builder b("threads", c, 8, 1);
    std::vector<int16_t> s = arcases::noise(480, 5 + t, 5000);
    ArVoiceDesc &v = b.voice(0, 1);
    v.wave[0] = Builder::wave(b.img.vec(s), 960, 480);
    v.wave[0].loop = 1;
    v.wave[0].loop_count = -1;
    v.wave_count = 1;
    if (device) {
        b.g.sinks[1].type = 1;
        b.g.sinks[1].in_use = 1;
        ar_put<uint32_t>(b.g.sinks[1].p + 256, 1);
    }
    // The pool covers the image only: the areas stay apart.
    b.g.pools[0].size = b.img.b.size() - arcases::POOL_AT;
    mem_write(a.base, b.img.b.data(), b.img.b.size());
    a.initial = ar_build(b.g, a.base);
    a.poll = ar_build(Builder::polled(b.g), a.base);
    return a;
}

uint32_t update(KSession *r, const Area &a, const std::vector<uint8_t> &u)
{
    mem_write(a.in, u.data(), u.size());
    Req req = q(4);
    req.a = {{a.in, u.size()}};
    req.b = {{a.out, 0x1000}, {a.out + 0x8000, 0x100}};
    return call(r, req).rc;
}

uint64_t frames_of(const Area &a, const ArCfg &c)
{
    uint64_t f = 0;
    mem_read(&f, a.out + ar_status_size(c) - 16, 8);
    return f;
}

void clock_thread(void *)
{
    audio_clock();
}

} // namespace

TEST(AudrenThreads, UpdatesRenderingAndClosingTogether)
{
    mem_init();
    ASSERT_EQ(mem_map(REGION, SPAN * THREADS, MS_NORMAL, PERM_RW), 0);
    disk_audio_start();
    audio_init();
    ASSERT_EQ(plat_thread(clock_thread, nullptr, 256 * 1024), 0);
    ArCfg c = arcases::cfg(2, 0);
    KSession *m = open_session(new_audren());
    KSession *shared = open_renderer(m, c);
    ASSERT_TRUE(shared);
    std::atomic<uint64_t> rendered[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            Area a = area_for(t, c, t == 0);
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
            if (t == THREADS - 1) {
                // Renderers opened, started and closed while the clock walks the list.
                while (std::chrono::steady_clock::now() < end) {
                    KSession *r = open_renderer(m, c);
                    ASSERT_TRUE(r);
                    EXPECT_EQ(update(r, a, a.initial), 0u);
                    call(r, q(5));
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    kobj_unref(&r->o);
                    rendered[t]++;
                }
                return;
            }
            KSession *r = t < 2 ? shared : open_renderer(m, c);
            ASSERT_TRUE(r);
            EXPECT_EQ(update(r, a, a.initial), 0u);
            for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
                call(r, q(i % 7 == 6 ? 6 : 5));
                EXPECT_EQ(update(r, a, a.poll), 0u);
                rendered[t] = frames_of(a, c);
                call(r, q(3));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            call(r, q(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(update(r, a, a.poll), 0u);
            rendered[t] = frames_of(a, c);
            if (r != shared)
                kobj_unref(&r->o);
        });
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < THREADS; t++)
        EXPECT_GT(rendered[t].load(), 0u) << "thread " << t;
    kobj_unref(&shared->o);
    kobj_unref(&m->o);
}
