// Command lists through the GPU worker: every header mode reaching the 3D engine, a batch
// split across two GPFIFO entries, subchannels bound to each class, semaphore releases and
// acquires against guest words, syncpoint increments and waits between channels, fences,
// parking and resuming, the order of callbacks behind parked channels, the submit-time
// prefetch, a park that gives up with its log line, and the renderer's operations called
// only while one is up.
#include <chrono>
#include <thread>

#include "nx/gpu/gpu_fixture.h"
#include "nx/gpu/gpu_mem.h"

namespace {

using namespace gputest;
using namespace std::chrono_literals;

TEST_F(Gpu, HeaderModesReachTheEngine)
{
    uint32_t ch = channel();
    WorkerLog log;
    Cmds c;
    c.inc(0, 0x300, {1, 2, 3})
        .non_inc(0, 0x310, {4, 5})
        .imm(0, 0x320, 0x1ABC)
        .once(0, 0x330, {6, 7, 8})
        .raw(0)
        .raw(Cmds::hdr(2, 1, 0, 0x340)) // odd: skipped
        .inc(0, 0x350, {9});
    submit(ch, {put(c)});
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(traced(ch), (std::vector<Method>{{ch, 0x300, 1, 0},
                                               {ch, 0x301, 2, 0},
                                               {ch, 0x302, 3, 1},
                                               {ch, 0x310, 4, 0},
                                               {ch, 0x310, 5, 1},
                                               {ch, 0x320, 0x1ABC, 1},
                                               {ch, 0x330, 6, 0},
                                               {ch, 0x331, 7, 0},
                                               {ch, 0x331, 8, 1},
                                               {ch, 0x350, 9, 1}}));
}

TEST_F(Gpu, ABatchGoesOnInTheNextEntry)
{
    uint32_t ch = channel();
    Cmds a, b;
    a.raw(Cmds::hdr(1, 3, 0, 0x400)).raw(10);
    b.raw(11).raw(12).imm(0, 0x410, 5);
    submit(ch, {put(a), put(b)});
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(traced(ch),
              (std::vector<Method>{
                  {ch, 0x400, 10, 0}, {ch, 0x401, 11, 0}, {ch, 0x402, 12, 1}, {ch, 0x410, 5, 1}}));
}

TEST_F(Gpu, SubchannelsRouteToTheirBoundClass)
{
    uint32_t ch = channel();
    Cmds c;
    // Each class bound to subchannel 5 in turn, one method to it each time.
    const uint32_t classes[] = {0xA140, 0x902D, 0xB0B5, 0xB1C0, 0xB197};
    for (uint32_t k = 0; k < 5; k++)
        c.bind(5, classes[k]).inc(5, 0x70 + k, {0x100 + k});
    c.bind(6, 0x1234).inc(6, 0x7A, {0xBAD}); // no engine: ignored
    c.bind(0, 0x1234).inc(0, 0x7B, {0x3D});  // subchannel 0 of no engine is the 3D engine
    c.bind(4, 0x1234).inc(4, 0x7C, {0xC0});  // subchannel 4 of no engine is the copy engine
    submit(ch, {put(c)});
    ASSERT_TRUE(drain({ch}));
    pm_lock(&g_gpulock);
    GpuChannel *g = gpu_channel_find_nl(ch);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ri2m[0x70], 0x100u);
    EXPECT_EQ(g->r2d[0x71], 0x101u);
    EXPECT_EQ(g->rdma[0x72], 0x102u);
    EXPECT_EQ(g->rcomp[0x73], 0x103u);
    EXPECT_EQ(g->r3d[0x74], 0x104u);
    EXPECT_EQ(g->r3d[0x7B], 0x3Du);
    EXPECT_EQ(g->rdma[0x7C], 0xC0u);
    EXPECT_EQ(g->sub_class[5], 0xB197u);
    EXPECT_EQ(g->puller[0], 0x1234u);
    for (uint32_t *file : {g->r3d, g->rcomp, g->r2d, g->rdma, g->ri2m})
        EXPECT_NE(file[0x7A], 0xBADu);
    pm_unlock(&g_gpulock);
}

TEST_F(Gpu, SemaphoreReleasesWriteGuestWords)
{
    uint32_t ch = channel();
    const uint64_t s1 = DATA + 0x100, s2 = DATA + 0x200, s3 = DATA + 0x300;
    for (uint64_t a : {s1, s2, s3})
        for (int i = 0; i < 4; i++)
            set_word(a + 4 * i, 0xEEEEEEEE);
    Cmds c;
    c.sem(s1, 0x11, 2 | 1u << 24).sem(s2, 0x22, 2).sem(s3, 0x33, 2);
    submit(ch, {put(c)});
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(word(s1), 0x11u);
    EXPECT_EQ(word(s1 + 4), 0xEEEEEEEEu) << "the one-word form writes 4 bytes";
    EXPECT_EQ(word(s2), 0x22u);
    EXPECT_EQ(word(s2 + 4), 0u);
    uint64_t t2 = word(s2 + 8) | (uint64_t)word(s2 + 12) << 32;
    uint64_t t3 = word(s3 + 8) | (uint64_t)word(s3 + 12) << 32;
    EXPECT_GT(t2, 0u);
    EXPECT_GT(t3, t2) << "ticks only grow";
}

TEST_F(Gpu, AcquiresParkUntilTheWordComes)
{
    uint32_t a = channel(), b = channel();
    const uint64_t sem = DATA + 0x400, out = DATA + 0x410;
    set_word(sem, 0);
    set_word(out, 0);
    Cmds c;
    c.sem(sem, 5, 1).sem(out, 1, 2 | 1u << 24).sem(sem, 0x80000000, 4).sem(out, 2, 2 | 1u << 24);
    submit(a, {put(c)});
    // Another channel runs while the first is parked.
    Cmds d;
    d.inc(0, 0x500, {42});
    submit(b, {put(d)});
    ASSERT_TRUE(drain({b}));
    EXPECT_EQ(traced(b).size(), 1u);
    EXPECT_EQ(word(out), 0u) << "parked on the equal acquire";
    set_word(sem, 5);
    EXPECT_TRUE(eventually([&] { return word(out) == 1; }));
    EXPECT_EQ(word(out), 1u) << "parked on the reach acquire";
    set_word(sem, 0x80000001); // reached in the signed-difference sense
    EXPECT_TRUE(eventually([&] { return word(out) == 2; }));
}

TEST_F(Gpu, SyncpointWaitsAreReleasedByAnotherChannel)
{
    uint32_t a = channel(), b = channel(), s = syncpt_alloc();
    const uint64_t out = DATA + 0x500;
    set_word(out, 0);
    uint32_t v = syncpt_read(s);
    Cmds wait;
    wait.syncpt_wait(s, v + 2).sem(out, 7, 2 | 1u << 24);
    submit(a, {put(wait)});
    ASSERT_TRUE(drain({}));
    EXPECT_EQ(word(out), 0u);
    Cmds incr;
    incr.syncpt_incr(s).syncpt_incr(s);
    submit(b, {put(incr)});
    EXPECT_TRUE(eventually([&] { return word(out) == 7; }));
    EXPECT_EQ(syncpt_read(s), v + 2);
    // A submission's own fence: it runs once the syncpoint gets there.
    Cmds after;
    after.sem(out, 8, 2 | 1u << 24);
    submit(a, {put(after)}, 0, s, v + 3);
    ASSERT_TRUE(drain({}));
    EXPECT_EQ(word(out), 7u) << "waiting for its fence";
    syncpt_incr(s);
    EXPECT_TRUE(eventually([&] { return word(out) == 8; }));
    syncpt_free(s);
}

TEST_F(Gpu, CallbacksRunBehindTheirChannels)
{
    uint32_t a = channel();
    const uint64_t sem = DATA + 0x600;
    set_word(sem, 0);
    Cmds c;
    c.sem(sem, 1, 1);
    submit(a, {put(c)});
    static std::atomic<int> order[3];
    static std::atomic<int> seq;
    seq = 0;
    for (auto &o : order)
        o = 0;
    auto mark = [](void *arg) { order[(intptr_t)arg] = ++seq; };
    gpu_call(mark, (void *)0, &a, 1);      // behind the parked channel
    gpu_call(mark, (void *)1, nullptr, 0); // no channel, but after a held callback
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(order[0].load(), 0);
    EXPECT_EQ(order[1].load(), 0) << "a later callback never overtakes a held one";
    set_word(sem, 1);
    EXPECT_TRUE(eventually([] { return order[1] != 0; }));
    EXPECT_EQ(order[0].load(), 1);
    EXPECT_EQ(order[1].load(), 2);
    // With nothing held, a callback naming no channel runs while a channel is parked.
    set_word(sem, 0);
    submit(a, {put(c)});
    gpu_call(mark, (void *)2, nullptr, 0);
    EXPECT_TRUE(eventually([] { return order[2] != 0; }));
    set_word(sem, 1);
    EXPECT_TRUE(drain({a}));
}

TEST_F(Gpu, EntriesBeforeASyncEntryAreCopiedAtSubmission)
{
    uint32_t ch = channel();
    const uint64_t sem = DATA + 0x700;
    set_word(sem, 0);
    Cmds hold;
    hold.sem(sem, 1, 1);
    submit(ch, {put(hold)});
    Cmds first, second;
    first.inc(0, 0x600, {1});
    second.inc(0, 0x601, {1});
    uint64_t e1 = put(first), e2 = put(second, true);
    submit(ch, {e1, e2});
    // Both lists change before the channel gets to them.
    uint32_t two = 2;
    ASSERT_EQ(mem_write(CPU + (gpfifo_addr(e1) - GVA) + 4, &two, 4), 0);
    ASSERT_EQ(mem_write(CPU + (gpfifo_addr(e2) - GVA) + 4, &two, 4), 0);
    set_word(sem, 1);
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(traced(ch), (std::vector<Method>{{ch, 0x600, 1, 1}, {ch, 0x601, 2, 1}}))
        << "the first list as it was at submission, the second as it is when reached";
}

TEST_F(Gpu, AParkGivesUpAfterItsDeadline)
{
    uint32_t ch = channel();
    const uint64_t sem = DATA + 0x800, out = DATA + 0x810;
    set_word(sem, 0);
    set_word(out, 0);
    WorkerLog log;
    Cmds c;
    c.sem(sem, 9, 1).sem(out, 1, 2 | 1u << 24);
    auto t0 = std::chrono::steady_clock::now();
    submit(ch, {put(c)}, 0, GPU_NO_FENCE, 0, syncpt_read(ch) + 5);
    EXPECT_TRUE(eventually([&] { return word(out) == 1; }, 4000));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    ASSERT_TRUE(drain({ch}));
    std::string text = log.text();
    char want[200];
    snprintf(
        want, sizeof want,
        "gpu: channel %u waited 2000 ms for semaphore %llx to equal 9 (it has 0), and goes on\n",
        ch, (unsigned long long)sem);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    snprintf(want, sizeof want,
             "gpu: channel %u's submission left its syncpoint at %u, short of the %u its fence "
             "promised\n",
             ch, syncpt_read(ch), syncpt_read(ch) + 5);
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

// A renderer of the test's own that counts what reaches it.
std::atomic<int> r_changed, r_incrs, r_syncwaits;
Renderer test_renderer = [] {
    Renderer r = {};
    r.name = "test";
    r.mem_may_have_changed = [] { r_changed++; };
    r.stream_incr = [](uint32_t) { r_incrs++; };
    r.before_syncwait = [] { r_syncwaits++; };
    return r;
}();

TEST_F(Gpu, TheRendererIsCalledOnlyWhileItIsUp)
{
    uint32_t ch = channel();
    uint32_t v = syncpt_read(ch);
    Cmds c;
    c.syncpt_incr(ch);
    // A table that is not up: increments reach the syncpoint directly.
    g_renderer = &test_renderer;
    submit(ch, {put(c)}, 2);
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(syncpt_read(ch), v + 3);
    EXPECT_EQ(r_changed + r_incrs + r_syncwaits, 0);
    // Up: the renderer applies increments itself once the host GPU passed them.
    g_renderer_up = 1;
    Cmds w;
    w.syncpt_wait(ch, v + 3);
    submit(ch, {put(c), put(w)}, 2);
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(syncpt_read(ch), v + 3);
    EXPECT_EQ(r_incrs.load(), 3);
    EXPECT_EQ(r_syncwaits.load(), 1);
    EXPECT_GT(r_changed.load(), 0);
    // Up with empty slots: the fallbacks again.
    Renderer empty = {};
    g_renderer = &empty;
    submit(ch, {put(c)}, 2);
    ASSERT_TRUE(drain({ch}));
    EXPECT_EQ(syncpt_read(ch), v + 6);
    g_renderer_up = 0;
    g_renderer = nullptr;
}

TEST_F(Gpu, TheQueueHoldsAtMost256RunnableJobs)
{
    std::atomic<bool> release{false};
    std::atomic<int> queued{0};
    struct Stall {
        std::atomic<bool> *release;
    } stall{&release};
    gpu_call(
        [](void *a) {
            while (!((Stall *)a)->release->load())
                std::this_thread::sleep_for(1ms);
        },
        &stall, nullptr, 0);
    std::thread producer([&] {
        for (int i = 0; i < 300; i++) {
            gpu_call([](void *) {}, nullptr, nullptr, 0);
            queued++;
        }
    });
    ASSERT_TRUE(eventually([&] { return queued >= 255; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(queued.load(), 256) << "the producer waits for the stalled worker";
    release = true;
    producer.join();
    EXPECT_EQ(queued.load(), 300);
    EXPECT_TRUE(drain({}));
}

} // namespace
