// The four-core scheduler with real host threads: guest threads here are KThread records
// driven by test threads through core_enter / core_leave / core_yield / core_poll, so
// each case can set up exactly which thread owns which core and who waits where.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"

namespace {

KThread *mk(int prio, int core, uint64_t affinity)
{
    KThread *t = kthread_create(0, 0, 0, prio, core);
    t->affinity = affinity;
    return t;
}

// Reads scheduler state the way the scheduler writes it: under its lock.
int on_core(KThread *t)
{
    pm_lock(&g_core_lk);
    int k = t->on_core;
    pm_unlock(&g_core_lk);
    return k;
}

int home(KThread *t)
{
    pm_lock(&g_core_lk);
    int k = t->core;
    pm_unlock(&g_core_lk);
    return k;
}

uint32_t poll_of(KThread *t)
{
    return __atomic_load_n(&t->cpu.poll, __ATOMIC_RELAXED);
}

KThread *owner(int k)
{
    return core_owner(k);
}

// Waits (up to 10 s) until t sits in a core queue.
bool queued(KThread *t)
{
    for (int i = 0; i < 10000; i++) {
        if (on_core(t) == -2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct Log {
    std::mutex m;
    std::string s;
    void add(const std::string &x)
    {
        std::lock_guard<std::mutex> g(m);
        s += x;
    }
    std::string get()
    {
        std::lock_guard<std::mutex> g(m);
        return s;
    }
};

// A host thread that queues t for a core, notes name and core when it runs, and leaves.
std::thread run(KThread *t, Log *log, const char *name)
{
    return std::thread([=] {
        core_enter(t);
        log->add(std::string(name) + std::to_string(t->on_core));
        core_leave(t);
    });
}

class Sched : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mem_init();
        kernel_init();
        for (int k = 0; k < CORES; k++)
            ASSERT_EQ(owner(k), nullptr);
    }
    void TearDown() override
    {
        for (int k = 0; k < CORES; k++)
            EXPECT_EQ(owner(k), nullptr) << "core " << k << " left owned";
    }
};

TEST_F(Sched, AtMostFourThreadsRunAtOnce)
{
    std::atomic<int> running{0}, most{0}, wrong{0};
    std::vector<std::thread> ths;
    for (int i = 0; i < 12; i++) {
        KThread *t = mk(20 + i % 3, i % 4, 0xF);
        ths.emplace_back([&, t, i] {
            core_enter(t);
            for (int j = 0; j < 200; j++) {
                int n = ++running;
                int m = most.load();
                while (n > m && !most.compare_exchange_weak(m, n)) {
                }
                if (owner(t->on_core) != t)
                    wrong++;
                std::this_thread::yield();
                --running;
                if (j % 16 == 15) {
                    core_leave(t);
                    core_enter(t);
                } else {
                    core_yield(t, (i + j) % 3 == 0 ? 2 : 0);
                }
                core_poll(t);
            }
            core_leave(t);
        });
    }
    for (auto &th : ths)
        th.join();
    EXPECT_LE(most.load(), 4);
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Sched, TheBetterPriorityGetsTheCoreFirstThenTheEarliestQueued)
{
    KThread *h = mk(30, 0, 1), *lo = mk(40, 0, 1), *e1 = mk(20, 0, 1), *e2 = mk(20, 0, 1),
            *hi = mk(10, 0, 1);
    core_enter(h);
    Log log;
    std::thread a = run(lo, &log, "lo");
    ASSERT_TRUE(queued(lo));
    EXPECT_EQ(poll_of(h), 0u); // a worse waiter does not preempt
    std::thread b = run(e1, &log, "e1-");
    ASSERT_TRUE(queued(e1));
    std::thread c = run(e2, &log, "e2-");
    ASSERT_TRUE(queued(e2));
    std::thread d = run(hi, &log, "hi");
    ASSERT_TRUE(queued(hi));
    EXPECT_EQ(poll_of(h), 1u);
    core_leave(h);
    for (std::thread *t : {&a, &b, &c, &d})
        t->join();
    EXPECT_EQ(log.get(), "hi0e1-0e2-0lo0");
}

TEST_F(Sched, YieldHandsTheCoreToAnEqualPriority)
{
    KThread *a = mk(20, 0, 1), *b = mk(20, 0, 1);
    core_enter(a);
    // Nobody waits: the yield keeps the core.
    core_yield(a, 0);
    EXPECT_EQ(on_core(a), 0);

    Log log;
    std::thread th = run(b, &log, "b");
    ASSERT_TRUE(queued(b));
    EXPECT_EQ(poll_of(a), 0u); // equal priority does not preempt
    core_poll(a);
    EXPECT_EQ(on_core(a), 0);
    EXPECT_EQ(on_core(b), -2);
    core_yield(a, 0); // back only after b has run and left
    log.add("a" + std::to_string(on_core(a)));
    th.join();
    EXPECT_EQ(log.get(), "b0a0");
    EXPECT_EQ(a->yields, 2u);
    core_leave(a);
}

TEST_F(Sched, PollPointsGiveWayToABetterWaiterAndPrioritiesRefreshTheFlag)
{
    KThread *a = mk(30, 0, 1), *p = mk(10, 0, 1), *e = mk(30, 0, 1);
    core_enter(a);
    Log log;
    std::thread tp = run(p, &log, "p");
    ASSERT_TRUE(queued(p));
    core_poll(a);
    log.add("a" + std::to_string(on_core(a)));
    tp.join();
    EXPECT_EQ(log.get(), "p0a0");

    std::thread te = run(e, &log, "e");
    ASSERT_TRUE(queued(e));
    EXPECT_EQ(poll_of(a), 0u);
    core_set_prio(e, 5);
    EXPECT_EQ(poll_of(a), 1u);
    core_set_prio(a, 1);
    EXPECT_EQ(poll_of(a), 0u);
    core_preempt(a); // nothing better waits now
    EXPECT_EQ(on_core(a), 0);
    core_leave(a);
    te.join();
}

TEST_F(Sched, ABusyHomeCoreSendsEqualPrioritiesToTheFirstIdleAllowedCore)
{
    KThread *o = mk(20, 1, 0b0010);
    core_enter(o);
    // Core 0 is idle but not allowed; core 2 is the first idle one that is.
    KThread *t = mk(20, 1, 0b0110);
    core_enter(t);
    EXPECT_EQ(on_core(t), 2);
    EXPECT_EQ(home(t), 2);
    core_leave(t);
    EXPECT_EQ(home(t), 2); // it stays there

    // A better priority does not move: it waits and preempts.
    KThread *u = mk(10, 1, 0b1110);
    Log log;
    std::thread th = run(u, &log, "u");
    ASSERT_TRUE(queued(u));
    EXPECT_EQ(home(u), 1);
    EXPECT_EQ(poll_of(o), 1u);
    core_leave(o);
    th.join();
    EXPECT_EQ(log.get(), "u1");
}

TEST_F(Sched, AnIdleCoreTakesOverAWaiterOfAnotherCore)
{
    KThread *own[CORES];
    for (int k = 0; k < CORES; k++) {
        own[k] = mk(20, k, 1ull << k);
        core_enter(own[k]);
    }
    // w and x both wait on core 1; w is an equal priority, x would preempt core 1's owner.
    KThread *w = mk(20, 1, 0b0011), *x = mk(10, 1, 0b0110);
    Log log;
    std::thread tx = run(x, &log, "x");
    ASSERT_TRUE(queued(x));
    std::thread tw = run(w, &log, "w");
    ASSERT_TRUE(queued(w));

    core_leave(own[2]); // x may go to core 2 but is about to take core 1: it stays
    EXPECT_EQ(owner(2), nullptr);
    EXPECT_EQ(on_core(x), -2);
    core_leave(own[0]); // w moves over to core 0
    tw.join();
    EXPECT_EQ(log.get(), "w0");
    EXPECT_EQ(home(w), 0);
    core_leave(own[1]);
    tx.join();
    EXPECT_EQ(log.get(), "w0x1");
    core_leave(own[3]);
}

TEST_F(Sched, YieldWithMigrationMovesToAnIdleAllowedCore)
{
    KThread *a = mk(20, 0, 0b0011), *b = mk(20, 0, 0b0001);
    core_enter(a);
    Log log;
    std::thread th = run(b, &log, "b");
    ASSERT_TRUE(queued(b));
    core_yield(a, 2);
    EXPECT_EQ(on_core(a), 1);
    EXPECT_EQ(home(a), 1);
    th.join();
    EXPECT_EQ(log.get(), "b0");
    core_leave(a);
}

TEST_F(Sched, SleepingLeavesTheCoreUntilWoken)
{
    KThread *w = mk(20, 0, 1), *q = mk(20, 0, 1);
    KEvent *ev = owned_event("test");
    std::atomic<int> result{-1};
    std::thread tw([&] {
        core_enter(w);
        pm_lock(&g_klock);
        w->woken = 0;
        waiter_add(&ev->o, w);
        result = sleep_nl(w, -1);
        waiter_del(&ev->o, w);
        pm_unlock(&g_klock);
        core_enter(w);
        core_leave(w);
    });
    // q gets the core while w sleeps (or before w has even queued for it).
    core_enter(q);
    EXPECT_NE(on_core(w), 0);
    core_leave(q);
    // A signal wakes only threads already waiting, and w may not be yet: signal until it
    // has woken, for at most 10 s.
    uint64_t deadline = plat_ns() + 10000000000ull;
    while (result.load() < 0 && plat_ns() < deadline) {
        kevent_signal(ev);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (result.load() < 0) {
        ADD_FAILURE() << "the sleeping thread was never woken";
        _exit(1); // it refers to this frame: it cannot be left running
    }
    tw.join();
    EXPECT_EQ(result.load(), 1);

    // A time-out answers 0 once the time has passed.
    pm_lock(&g_klock);
    w->woken = 0;
    uint64_t t0 = plat_ns();
    EXPECT_EQ(sleep_nl(w, 20000000), 0);
    EXPECT_GE(plat_ns() - t0, 20000000u);
    pm_unlock(&g_klock);
    kobj_unref(&ev->o);
}

} // namespace
