// The blocking calls with several guest threads: mutex hand-off with priority
// inheritance through a chain of owners, condition-variable wake-ups, address waits,
// waits for objects with time-outs and cancellation, and pausing a thread to read its
// context.
#include <atomic>
#include <thread>

#include "nx/hle/svc/svc_fixture.h"

using namespace svct;

namespace {

const uint32_t WAITERS = 0x40000000;

int locked_int(const int *p)
{
    pm_lock(&g_klock);
    int v = *p;
    pm_unlock(&g_klock);
    return v;
}

int wait_kind(KThread *t)
{
    return locked_int(&t->wait_kind);
}

int prio_of(KThread *t)
{
    return locked_int(&t->prio);
}

// Polls from the test's host thread for at most 5 s.
template <class F>
bool eventually(F f)
{
    for (int i = 0; i < 5000; i++) {
        if (f())
            return true;
        plat_sleep_ns(1000000);
    }
    return false;
}

// The same on a guest thread: polling sleeps through the dispatcher, so the core is free.
template <class F>
bool guest_until(CPU *c, F f)
{
    for (int i = 0; i < 5000; i++) {
        if (f())
            return true;
        call(c, 0x0B, {1000000});
    }
    return false;
}

// Zero sleeps (yielding the core) until f holds, for at most 10 s of the host's time.
template <class F>
bool guest_yield_until(CPU *c, F f)
{
    uint64_t deadline = plat_ns() + 10000000000ull;
    while (!f()) {
        if (plat_ns() > deadline)
            return false;
        call(c, 0x0B, {0});
    }
    return true;
}

uint32_t own_handle(CPU *c)
{
    return h_new(&((KThread *)c->thread)->o);
}

// What a game's lock does before asking the kernel: mark the word as contended.
void contend(uint64_t m)
{
    uint32_t v = rd32(m);
    while (!__atomic_compare_exchange_n((uint32_t *)(g_mem + m), &v, v | WAITERS, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

bool try_take(uint64_t m, uint32_t tag)
{
    uint32_t zero = 0;
    return __atomic_compare_exchange_n((uint32_t *)(g_mem + m), &zero, tag, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

TEST(SvcThreads, MutexHandOffAndInheritanceThroughAChain)
{
    init();
    const uint64_t m1 = SCRATCH + 0x1000, m2 = SCRATCH + 0x1004;
    wr32(m1, 0);
    wr32(m2, 0);
    std::atomic<uint32_t> tag_l{0}, tag_m{0}, tag_h{0};
    std::atomic<int> step{0};
    std::atomic<uint32_t> rc_m{1}, rc_h{1}, word_m{0}, word_h{0};

    // L (priority 40) owns m1.
    Guest l = spawn(
        [&](CPU *c) {
            uint32_t me = own_handle(c);
            ASSERT_TRUE(try_take(m1, me));
            tag_l = me;
            guest_until(c, [&] { return step.load() == 1; });
            EXPECT_EQ(call(c, 0x1B, {m1}), 0u);
            // Its own priority comes back once M no longer waits for it.
            EXPECT_EQ(call(c, 0x0C, {0, H_CUR_THREAD}), 0u);
            EXPECT_EQ(c->x[1], 40u);
        },
        40, 0);
    ASSERT_TRUE(eventually([&] { return tag_l.load() != 0; }));

    // M (priority 30) owns m2 and waits for m1.
    Guest m = spawn(
        [&](CPU *c) {
            uint32_t me = own_handle(c);
            ASSERT_TRUE(try_take(m2, me));
            tag_m = me;
            contend(m1);
            uint32_t r = call(c, 0x1A, {tag_l.load(), m1, me});
            word_m = rd32(m1);
            rc_m = r;
            guest_until(c, [&] { return step.load() == 2; });
            EXPECT_EQ(call(c, 0x1B, {m2}), 0u);
            EXPECT_EQ(call(c, 0x1B, {m1}), 0u);
        },
        30, 1);
    ASSERT_TRUE(eventually([&] { return wait_kind(m.t) == 2; }));
    EXPECT_EQ(prio_of(l.t), 30) << "L inherits M's priority";

    // H (priority 20) waits for m2: the boost goes through M to L.
    Guest h = spawn(
        [&](CPU *c) {
            uint32_t me = own_handle(c);
            tag_h = me;
            contend(m2);
            rc_h = call(c, 0x1A, {tag_m.load(), m2, me});
            word_h = rd32(m2);
            EXPECT_EQ(call(c, 0x1B, {m2}), 0u);
        },
        20, 2);
    ASSERT_TRUE(eventually([&] { return prio_of(l.t) == 20; }));
    EXPECT_EQ(prio_of(m.t), 20);

    step = 1; // L unlocks m1: M gets it, L drops back to 40, M keeps H's 20
    ASSERT_TRUE(eventually([&] { return rc_m.load() != 1; }));
    join(l);
    EXPECT_EQ(rc_m.load(), 0u);
    EXPECT_EQ(word_m.load(), tag_m.load()) << "no one else waits: bit 30 clear";
    EXPECT_EQ(prio_of(m.t), 20);

    step = 2; // M unlocks m2: H gets it, M drops back to 30
    join(m);
    join(h);
    EXPECT_EQ(rc_h.load(), 0u);
    EXPECT_EQ(word_h.load(), tag_h.load()) << "no one else waits: bit 30 clear";
    EXPECT_EQ(prio_of(m.t), 30);
    EXPECT_EQ(rd32(m1), 0u);
    EXPECT_EQ(rd32(m2), 0u);
}

TEST(SvcThreads, EqualWaitersTakeTheMutexInArrivalOrder)
{
    init();
    const uint64_t mx = SCRATCH + 0x1100;
    wr32(mx, 0);
    std::atomic<uint32_t> owner{0};
    std::atomic<int> release{0}, order{0};
    std::atomic<uint32_t> words[2];
    std::atomic<int> got[2];

    Guest o = spawn(
        [&](CPU *c) {
            uint32_t me = own_handle(c);
            ASSERT_TRUE(try_take(mx, me));
            owner = me;
            guest_until(c, [&] { return release.load() == 1; });
            EXPECT_EQ(call(c, 0x1B, {mx}), 0u);
        },
        40, 0);
    ASSERT_TRUE(eventually([&] { return owner.load() != 0; }));
    Guest w[2];
    for (int i = 0; i < 2; i++) {
        w[i] = spawn(
            [&, i](CPU *c) {
                uint32_t me = own_handle(c);
                contend(mx);
                EXPECT_EQ(call(c, 0x1A, {owner.load(), mx, me}), 0u);
                words[i] = rd32(mx);
                got[i] = ++order;
                EXPECT_EQ(call(c, 0x1B, {mx}), 0u);
            },
            30, 1 + i);
        ASSERT_TRUE(eventually([&] { return wait_kind(w[i].t) == 2; }));
    }
    release = 1;
    join(o);
    join(w[0]);
    join(w[1]);
    EXPECT_EQ(got[0].load(), 1) << "the first to wait gets it first";
    EXPECT_EQ(got[1].load(), 2);
    EXPECT_TRUE(words[0].load() & WAITERS) << "the other still waits";
    EXPECT_FALSE(words[1].load() & WAITERS);
    EXPECT_EQ(rd32(mx), 0u);
}

TEST(SvcThreads, ConditionVariableWakeUps)
{
    init();
    const uint64_t mx = SCRATCH + 0x1200, key = SCRATCH + 0x1204;
    wr32(mx, 0);
    wr32(key, 0);
    std::atomic<uint32_t> rc[2] = {{1}, {1}}, word_after[2] = {{0}, {0}}, tags[2] = {{0}, {0}};

    // Two waiters, each entering the wait with the mutex held.
    Guest w[2];
    for (int i = 0; i < 2; i++) {
        w[i] = spawn(
            [&, i](CPU *c) {
                uint32_t me = own_handle(c);
                tags[i] = me;
                while (!try_take(mx, me))
                    call(c, 0x0B, {1000000});
                rc[i] = call(c, 0x1C, {mx, key, me, (uint64_t)-1});
                word_after[i] = rd32(mx);
                EXPECT_EQ(call(c, 0x1B, {mx}), 0u);
            },
            30, i);
        ASSERT_TRUE(eventually([&] { return wait_kind(w[i].t) == 3; }));
    }
    EXPECT_EQ(rd32(key), 1u);
    EXPECT_EQ(rd32(mx), 0u) << "waiting released the mutex";

    std::atomic<int> step{0};
    Guest s = spawn(
        [&](CPU *c) {
            uint32_t me = own_handle(c);
            ASSERT_TRUE(try_take(mx, me));
            // With the mutex held, the woken waiter queues behind us instead of running.
            EXPECT_EQ(call(c, 0x1D, {key, 1}), 0u);
            EXPECT_EQ(rd32(mx), me | WAITERS);
            EXPECT_EQ(rd32(key), 1u) << "one waiter remains";
            step = 1;
            guest_until(c, [&] { return step.load() == 2; });
            EXPECT_EQ(call(c, 0x1B, {mx}), 0u);
            // Wake all the rest.
            EXPECT_EQ(call(c, 0x1D, {key, (uint64_t)-1}), 0u);
            EXPECT_EQ(rd32(key), 0u);
        },
        30, 2);
    ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
    int first = wait_kind(w[0].t) == 2 ? 0 : 1;
    EXPECT_EQ(wait_kind(w[first].t), 2) << "a mutex waiter now";
    EXPECT_EQ(wait_kind(w[1 - first].t), 3);
    step = 2;
    join(s);
    join(w[0]);
    join(w[1]);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(rc[i].load(), 0u);
        EXPECT_EQ(word_after[i].load() & ~WAITERS, tags[i].load()) << "woken owning the mutex";
    }
    EXPECT_EQ(rd32(mx), 0u);

    // A positive time-out ends the wait and clears the key.
    run_guest([&](CPU *c) {
        uint32_t me = own_handle(c);
        ASSERT_TRUE(try_take(mx, me));
        EXPECT_EQ(call(c, 0x1C, {mx, key, me, 20000000}), 0xEA01u);
        EXPECT_EQ(rd32(key), 0u);
        EXPECT_EQ(rd32(mx), 0u);
    });
}

TEST(SvcThreads, AddressWaitsAndSignals)
{
    init();
    const uint64_t a = SCRATCH + 0x1300;
    wr32(a, 5);
    std::atomic<int> woken{0};
    Guest w[3];
    for (int i = 0; i < 3; i++) {
        w[i] = spawn(
            [&](CPU *c) {
                EXPECT_EQ(call(c, 0x34, {a, 2, 5, (uint64_t)-1}), 0u);
                woken++;
            },
            30, i);
        ASSERT_TRUE(eventually([&] { return wait_kind(w[i].t) == 4; }));
    }
    run_guest(
        [&](CPU *c) {
            // Modify by waiting count: 3 waiters, count 1 changes nothing.
            EXPECT_EQ(call(c, 0x35, {a, 2, 5, 1}), 0u);
            EXPECT_EQ(rd32(a), 5u);
            EXPECT_TRUE(guest_until(c, [&] { return woken.load() == 1; }));
            EXPECT_EQ(call(c, 0x35, {a, 1, 4, 1}), 0xFA01u) << "increment if equal, not equal";
            EXPECT_EQ(call(c, 0x35, {a, 1, 5, 1}), 0u);
            EXPECT_EQ(rd32(a), 6u);
            EXPECT_TRUE(guest_until(c, [&] { return woken.load() == 2; }));
            EXPECT_EQ(call(c, 0x35, {a, 0, 0, 0}), 0u) << "count 0 wakes all";
            EXPECT_EQ(rd32(a), 6u);
            EXPECT_TRUE(guest_until(c, [&] { return woken.load() == 3; }));
            // No waiters: modify by waiting count increments.
            EXPECT_EQ(call(c, 0x35, {a, 2, 6, 1}), 0u);
            EXPECT_EQ(rd32(a), 7u);
            // Decrement and wait if less: decremented even when the wait times out.
            wr32(a, 3);
            EXPECT_EQ(call(c, 0x34, {a, 1, 5, 10000000}), 0xEA01u);
            EXPECT_EQ(rd32(a), 2u);
            EXPECT_EQ(call(c, 0x34, {a, 0, 3, 10000000}), 0xEA01u)
                << "less-than holds, then times out";
        },
        30, 3);
    for (auto &g : w)
        join(g);
}

TEST(SvcThreads, WaitSynchronizationTimeOutWakeAndCancel)
{
    init();
    KEvent *ev = kevent_new("test event");
    uint32_t eh = h_new(&ev->o);
    KEvent *quiet = kevent_new("quiet event");
    uint32_t qh = h_new(&quiet->o);
    const uint64_t arr = SCRATCH + 0x1400;
    wr32(arr, qh);
    wr32(arr + 4, eh);
    std::atomic<uint32_t> rc_timeout{1}, rc_wake{1}, idx_wake{9}, rc_cancel{1};
    std::atomic<uint64_t> waited{0};

    Guest t1 = spawn(
        [&](CPU *c) {
            uint64_t t0 = plat_ns();
            rc_timeout = call(c, 0x18, {0, arr, 2, 30000000});
            waited = plat_ns() - t0;
        },
        30, 0);
    Guest t2 = spawn(
        [&](CPU *c) {
            rc_wake = call(c, 0x18, {0, arr, 2, (uint64_t)-1});
            idx_wake = (uint32_t)c->x[1];
        },
        30, 1);
    join(t1);
    EXPECT_EQ(rc_timeout.load(), 0xEA01u);
    EXPECT_GE(waited.load(), 30000000u);
    ASSERT_TRUE(eventually([&] { return wait_kind(t2.t) == 1; }));
    kevent_signal(ev);
    join(t2);
    EXPECT_EQ(rc_wake.load(), 0u);
    EXPECT_EQ(idx_wake.load(), 1u);

    // Cancellation from another thread ends a wait without limit.
    Guest t3 = spawn([&](CPU *c) { rc_cancel = call(c, 0x18, {0, arr, 1, (uint64_t)-1}); }, 30, 2);
    ASSERT_TRUE(eventually([&] { return wait_kind(t3.t) == 1; }));
    run_guest([&](CPU *c) { EXPECT_EQ(call(c, 0x19, {t3.h}), 0u); }, 30, 3);
    join(t3);
    EXPECT_EQ(rc_cancel.load(), 0xEC01u);

    // Waiting on a thread waits for its exit.
    std::atomic<int> go{0};
    Guest t4 = spawn([&](CPU *c) { guest_until(c, [&] { return go.load() == 1; }); }, 30, 0);
    run_guest(
        [&](CPU *c) {
            wr32(arr + 8, t4.h);
            EXPECT_EQ(call(c, 0x18, {0, arr + 8, 1, 0}), 0xEA01u);
            go = 1;
            EXPECT_EQ(call(c, 0x18, {0, arr + 8, 1, (uint64_t)-1}), 0u);
        },
        30, 1);
    join(t4);
    h_close(eh);
    h_close(qh);
}

TEST(SvcThreads, ZeroSleepYieldsTheCoreAndNegativeSleepMoves)
{
    init();
    std::atomic<int> a_running{0}, b_ran{0}, b_stop{0};
    std::atomic<uint32_t> core_after{9};
    // A owns core 0; B, of equal priority and pinned to core 0, queues for it. A yields with
    // zero sleeps until B has run: each zero sleep passes the core once B is queued.
    Guest a = spawn(
        [&](CPU *c) {
            a_running = 1;
            EXPECT_TRUE(guest_yield_until(c, [&] { return b_ran.load() == 1; }))
                << "B never got core 0";
            // Allowed on cores 0 and 1: a negative sleep moves it to the idle core 1.
            EXPECT_EQ(call(c, 0x0F, {H_CUR_THREAD, 0, 3}), 0u);
            call(c, 0x0B, {(uint64_t)-1});
            core_after = call(c, 0x10);
            b_stop = 1;
        },
        30, 0);
    ASSERT_TRUE(eventually([&] { return a_running.load() == 1; }));
    Guest b = spawn(
        [&](CPU *c) {
            b_ran = 1;
            EXPECT_TRUE(guest_yield_until(c, [&] { return b_stop.load() == 1; }));
        },
        30, 0);
    join(a);
    join(b);
    EXPECT_EQ(core_after.load(), 1u);
}

// CloseHandle racing the event calls on the same handles: each call either finds the
// event alive (and keeps it alive until it is done) or answers the bad-handle result.
TEST(SvcThreads, EventCallsRaceCloseHandle)
{
    init();
    std::atomic<uint64_t> pair{0}; // writable << 32 | readable, 0 between events
    std::atomic<int> done{0};
    std::atomic<uint32_t> odd{0};
    std::thread user([&] {
        CPU c{};
        while (!done.load()) {
            uint64_t p = pair.load();
            uint32_t w = (uint32_t)(p >> 32), r = (uint32_t)p;
            for (uint32_t rc : {call(&c, 0x11, {w}), call(&c, 0x12, {r}), call(&c, 0x17, {r}),
                                call(&c, 0x12, {w})})
                if (rc != 0 && rc != 0xE401 && rc != 0xFA01)
                    odd = rc;
        }
    });
    CPU c{};
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(call(&c, 0x45), 0u);
        pair = c.x[1] << 32 | c.x[2];
        uint32_t w = (uint32_t)c.x[1], r = (uint32_t)c.x[2];
        // Close the readable side first: the writable side still holds the event, so the
        // event is freed by the second close, while the other thread may be in a call.
        EXPECT_EQ(call(&c, 0x16, {r}), 0u);
        EXPECT_EQ(call(&c, 0x16, {w}), 0u);
    }
    done = 1;
    user.join();
    EXPECT_EQ(odd.load(), 0u);
}

TEST(SvcThreads, CoreMaskSetWhileTheTargetYields)
{
    init();
    // A yields alone on its core (the lock-free path) while B keeps setting A's core.
    std::atomic<int> stop{0}, running{0};
    Guest a = spawn(
        [&](CPU *c) {
            running = 1;
            while (!stop.load())
                call(c, 0x0B, {0});
        },
        30, 0);
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    run_guest(
        [&](CPU *c) {
            for (int i = 0; i < 200; i++)
                EXPECT_EQ(call(c, 0x0F, {a.h, 0, 1}), 0u);
            stop = 1;
        },
        30, 1);
    join(a);
}

TEST(SvcThreads, PauseAThreadAndReadItsContext)
{
    init();
    std::atomic<int> stop{0}, running{0};
    Guest t = spawn(
        [&](CPU *c) {
            while (!stop.load()) {
                c->x[19] = 0x1919;
                c->x[29] = 0x2929;
                c->v[8].d[0] = 0x88;
                running = 1;
                call(c, 0x0B, {1000000});
            }
        },
        30, 1);
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    run_guest(
        [&](CPU *c) {
            const uint64_t ctx = SCRATCH + 0x2000;
            EXPECT_EQ(call(c, 0x33, {ctx, t.h}), 0xFA01u) << "not paused";
            EXPECT_EQ(call(c, 0x32, {t.h, 0}), 0xFA01u) << "not paused";
            EXPECT_EQ(call(c, 0x32, {t.h, 1}), 0u);
            EXPECT_EQ(call(c, 0x32, {t.h, 1}), 0xFA01u) << "already paused";
            EXPECT_EQ(call(c, 0x33, {UNMAPPED, t.h}), 0xCC01u);
            EXPECT_EQ(call(c, 0x33, {ctx, t.h}), 0u);
            uint64_t x19, fp, v8;
            memcpy(&x19, g_mem + ctx + 19 * 8, 8);
            memcpy(&fp, g_mem + ctx + 0xE8, 8);
            memcpy(&v8, g_mem + ctx + 0x110 + 8 * 16, 8);
            EXPECT_EQ(x19, 0x1919u);
            EXPECT_EQ(fp, 0x2929u);
            EXPECT_EQ(v8, 0x88u);
            // A paused thread makes no progress once parked: at the exit of the sleep it
            // was in, or at the entry of its next call when the pause found it between two.
            EXPECT_TRUE(guest_until(
                c, [&] { return __atomic_load_n(&t.t->pause_at, __ATOMIC_SEQ_CST) != 0; }));
            pm_lock(&g_klock);
            uint64_t n0 = t.t->sleep_n;
            pm_unlock(&g_klock);
            call(c, 0x0B, {20000000});
            pm_lock(&g_klock);
            uint64_t n1 = t.t->sleep_n;
            pm_unlock(&g_klock);
            EXPECT_EQ(n1, n0);
            EXPECT_EQ(call(c, 0x32, {t.h, 0}), 0u);
        },
        30, 2);
    stop = 1;
    join(t);
}

TEST(SvcThreads, APauseWaitEndsWhenAnotherThreadResumesTheTarget)
{
    init();
    // T runs guest code without calls, so a pause request waits for it to stop.
    std::atomic<int> stop{0}, running{0};
    std::atomic<uint32_t> rc_pause{1};
    Guest t = spawn(
        [&](CPU *) {
            running = 1;
            while (!stop.load()) {
            }
        },
        30, 0);
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    Guest p = spawn([&](CPU *c) { rc_pause = call(c, 0x32, {t.h, 1}); }, 30, 1);
    ASSERT_TRUE(eventually([&] { return wait_kind(p.t) == 5; }));
    run_guest([&](CPU *c) { EXPECT_EQ(call(c, 0x32, {t.h, 0}), 0u); }, 30, 2);
    // T will never stop now: the waiting pause must end without it.
    EXPECT_TRUE(eventually([&] { return rc_pause.load() != 1; }));
    stop = 1;
    join(t);
    join(p);
    EXPECT_EQ(rc_pause.load(), 0u);
}

// Service requests lend the core and take it back without the scheduler lock when nobody
// waits; threads that queue meanwhile must still get it, and a core never runs two threads.
TEST(SvcThreads, RequestsLendTheCoreWhileOthersQueue)
{
    init();
    const uint64_t name = SCRATCH + 0x3000;
    memcpy(g_mem + name, "sm:\0\0\0\0\0\0\0\0\0", 12);
    std::atomic<int> on_core[CORES] = {}, worst{0}, done{0};
    auto note_running = [&](CPU *c, int delta) {
        int k = ((KThread *)c->thread)->on_core;
        ASSERT_GE(k, 0) << "guest code runs only on a core";
        int n = on_core[k] += delta;
        int w = worst.load();
        while (n > w && !worst.compare_exchange_weak(w, n)) {
        }
    };
    auto body = [&](CPU *c) {
        ASSERT_EQ(call(c, 0x1F, {0, name}), 0u);
        uint32_t sm = (uint32_t)c->x[1];
        uint8_t *m = g_mem + ((KThread *)c->thread)->tls;
        for (int i = 0; i < 3000; i++) {
            // The service manager's command 0: a process id and 8 bytes of arguments.
            memset(m, 0, 64);
            uint32_t w[] = {4, 10u | 1u << 31, 1, 0, 0x49434653, 0, 0, 0};
            memcpy(m, w, sizeof w);
            note_running(c, -1);
            uint32_t r = call(c, 0x21, {sm});
            note_running(c, +1);
            ASSERT_EQ(r, 0u);
            if (i % 7 == 0) {
                note_running(c, -1);
                call(c, 0x0B, {0});
                note_running(c, +1);
            }
        }
        note_running(c, -1);
        done++;
    };
    auto counted = [&](CPU *c) {
        note_running(c, +1);
        body(c);
    };
    Guest a = spawn(counted, 30, 0), b = spawn(counted, 30, 0), d = spawn(counted, 30, 1);
    // d may run on core 0 too.
    run_guest([&](CPU *c) { EXPECT_EQ(call(c, 0x0F, {d.h, 1, 3}), 0u); }, 30, 2);
    join(a);
    join(b);
    join(d);
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(worst.load(), 1) << "two threads ran on one core";
}

} // namespace
