// Locks, condition variables, threads, sleeps and clocks of the platform layer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "nx/runtime/platform/platform.h"

// Globals: zero-filled, never initialised, as other subsystems keep theirs.
static PMutex g_test_m;
// No test signals this condition, so a wait on it ends by time-out or by a spurious wake-up.
static PCond g_test_c;

namespace {
// Argument of wait_for_flag. The pointers lead to the test's own mutex, condition and flag, which
// must live until the thread has finished. The flag can be a plain int because waiters read it,
// and tests set it, with the mutex held.
struct Waiter {
    PMutex *m;
    PCond *c;
    int *flag;
    // Polled by the test without the mutex, hence atomic.
    std::atomic<int> woke{0};
    // Starts at -1, which is neither the 0 of a wake-up nor the 1 of a time-out.
    std::atomic<int> result{-1};
};
} // namespace

static void wait_for_flag(void *p)
{
    Waiter *w = (Waiter *)p;
    pm_lock(w->m);
    int r = 0;
    // Testing the flag again after each wake-up makes a spurious one harmless. If the flag was set
    // before this thread got the mutex, the wait is skipped and r stays 0.
    while (!*w->flag && r == 0)
        r = pc_wait(w->c, w->m, -1);
    w->result = r;
    pm_unlock(w->m);
    // Raised last, so a test that sees it change reads a final result, and the thread no longer
    // uses the mutex or the Waiter.
    w->woke++;
}

// Polls up to 5000 times with 1 ms sleeps, so it gives up after five seconds or a little more. It
// reports no failure itself: callers check the value afterwards.
static void wait_until(const std::atomic<int> &v, int want)
{
    for (int i = 0; i < 5000 && v.load() != want; i++)
        plat_sleep_ns(1000000);
}

TEST(PlatformLocks, ZeroFilledMutexIsUnlockedAndExclusive)
{
    ASSERT_EQ(pm_trylock(&g_test_m), 1);
    std::atomic<int> other{-1};
    auto try_from_thread = [](void *p) { ((std::atomic<int> *)p)->store(pm_trylock(&g_test_m)); };
    ASSERT_EQ(plat_thread(try_from_thread, &other, 0), 0);
    // The slot starts at -1, so 0 proves that the other thread ran and was refused. This thread
    // still holds the mutex at that point.
    wait_until(other, 0);
    EXPECT_EQ(other.load(), 0) << "a held lock was taken by another thread";
    pm_unlock(&g_test_m);
    // Would block if the unlock before it had not released the mutex.
    pm_lock(&g_test_m);
    pm_unlock(&g_test_m);
}

TEST(PlatformLocks, TimedWaitsRoundUpToWholeMilliseconds)
{
    struct Case {
        const char *name;
        int64_t ns;
        uint64_t at_least_ns;
    } cases[] = {
        {"zero returns at once", 0, 0},
        {"1 ns waits a millisecond", 1, 1000000},
        {"1.5 ms waits 2 ms", 1500000, 2000000},
        {"20 ms", 20000000, 20000000},
    };
    for (const Case &c : cases) {
        pm_lock(&g_test_m);
        uint64_t t0 = plat_ns();
        // Spurious wake-ups are allowed: keep waiting until a time-out is reported.
        int r = 0;
        uint64_t left = (uint64_t)c.ns;
        // 0 means woken and 1 means timed out. A spurious wake-up 5 ms into the 20 ms case waits
        // again with 15 ms left. Once the time is spent, left is set to 0: an unsigned subtraction
        // below zero would wrap and could turn into a negative, unlimited wait.
        while ((r = pc_wait(&g_test_c, &g_test_m, (int64_t)left)) == 0) {
            uint64_t spent = plat_ns() - t0;
            left = spent >= (uint64_t)c.ns ? 0 : (uint64_t)c.ns - spent;
        }
        uint64_t took = plat_ns() - t0;
        pm_unlock(&g_test_m);
        EXPECT_EQ(r, 1) << c.name;
        EXPECT_GE(took, c.at_least_ns) << c.name;
        EXPECT_LT(took, c.at_least_ns + 2000000000ull) << c.name; // only catches unit mistakes
    }
}

TEST(PlatformLocks, SignalWakesAnUnlimitedWait)
{
    PMutex m{};
    PCond c{};
    int flag = 0;
    Waiter w{&m, &c, &flag};
    ASSERT_EQ(plat_thread(wait_for_flag, &w, 0), 0);
    // Gives the thread time to reach its wait. If it is slower than that, it finds the flag set
    // and the test still passes.
    plat_sleep_ns(20000000);
    EXPECT_EQ(w.woke.load(), 0) << "an unlimited wait returned before any signal";
    // Setting the flag and signalling under the mutex keeps the signal from falling between the
    // waiter's test of the flag and its wait.
    pm_lock(&m);
    flag = 1;
    pc_signal(&c);
    pm_unlock(&m);
    wait_until(w.woke, 1);
    EXPECT_EQ(w.woke.load(), 1);
    EXPECT_EQ(w.result.load(), 0);
}

TEST(PlatformLocks, BroadcastWakesEveryWaiter)
{
    PMutex m{};
    PCond c{};
    int flag = 0;
    // The three share one mutex, condition and flag, but each has its own woke and result.
    Waiter w[3] = {{&m, &c, &flag}, {&m, &c, &flag}, {&m, &c, &flag}};
    for (Waiter &x : w)
        ASSERT_EQ(plat_thread(wait_for_flag, &x, 0), 0);
    plat_sleep_ns(20000000);
    pm_lock(&m);
    flag = 1;
    pc_broadcast(&c);
    pm_unlock(&m);
    for (Waiter &x : w) {
        wait_until(x.woke, 1);
        EXPECT_EQ(x.woke.load(), 1);
    }
}

TEST(PlatformLocks, HugeTimeoutIsStillWokenBySignal)
{
    // The longest finite wait must not overflow into a deadline in the past.
    PMutex m{};
    PCond c{};
    std::atomic<int> result{-1};
    struct Ctx {
        PMutex *m;
        PCond *c;
        std::atomic<int> *result;
        int flag;
    } ctx{&m, &c, &result, 0};
    auto fn = [](void *p) {
        Ctx *x = (Ctx *)p;
        pm_lock(x->m);
        int r = 0;
        // A deadline that wrapped into the past would make pc_wait return 1, end this loop and
        // store 1 in result, which the check for -1 after the sleep catches.
        while (!x->flag && r == 0)
            r = pc_wait(x->c, x->m, INT64_MAX);
        pm_unlock(x->m);
        x->result->store(r);
    };
    ASSERT_EQ(plat_thread(fn, &ctx, 0), 0);
    plat_sleep_ns(20000000);
    EXPECT_EQ(result.load(), -1) << "a wait of INT64_MAX ns timed out at once";
    pm_lock(&m);
    ctx.flag = 1;
    pc_signal(&c);
    pm_unlock(&m);
    wait_until(result, 0);
    EXPECT_EQ(result.load(), 0);
}

TEST(PlatformThreads, ThreadIsDetachedWithItsStackAndAnAlternateSignalStack)
{
    // The starting values fail the checks below, so a query that did not work shows up as a
    // failure.
    struct Seen {
        std::atomic<int> done{0};
        int detached = -1;
        size_t stack = 0;
        int altstack = 0;
        void *arg = nullptr;
    } seen;
    auto fn = [](void *p) {
        Seen *s = (Seen *)p;
        pthread_attr_t a;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            int d;
            pthread_attr_getdetachstate(&a, &d);
            s->detached = d == PTHREAD_CREATE_DETACHED;
            pthread_attr_getstacksize(&a, &s->stack);
            pthread_attr_destroy(&a);
        }
        stack_t st{};
        // A null first argument changes nothing and only reads the current alternate stack.
        // SS_DISABLE is set when the thread has none.
        sigaltstack(nullptr, &st);
        s->altstack = !(st.ss_flags & SS_DISABLE) && st.ss_size >= 32 * 1024;
        s->arg = p;
        // Stored last: once the test reads 1 from this atomic, the plain fields written before it
        // are visible too.
        s->done = 1;
    };
    ASSERT_EQ(plat_thread(fn, &seen, 4 << 20), 0);
    wait_until(seen.done, 1);
    // Stops the test here if the thread has not finished, since it could still be writing the
    // other fields.
    ASSERT_EQ(seen.done.load(), 1);
    EXPECT_EQ(seen.arg, &seen);
    EXPECT_EQ(seen.detached, 1);
    EXPECT_GE(seen.stack, (size_t)4 << 20);
    EXPECT_EQ(seen.altstack, 1) << "crash handlers need 32 KiB of their own stack";
}

TEST(PlatformTime, SleepsLastAtLeastTheirTime)
{
    struct Case {
        const char *name;
        int64_t ns;
    } cases[] = {
        {"negative only yields", -5},
        {"zero only yields", 0},
        {"50 ns is a real wait, not zero", 50},
        {"3 ms", 3000000},
        {"25 ms", 25000000},
    };
    for (const Case &c : cases) {
        uint64_t t0 = plat_ns();
        plat_sleep_ns(c.ns);
        uint64_t took = plat_ns() - t0;
        // The guard also keeps -5 from being cast to a huge unsigned minimum.
        if (c.ns > 0) {
            EXPECT_GE(took, (uint64_t)c.ns) << c.name;
        }
        EXPECT_LT(took, (uint64_t)(c.ns > 0 ? c.ns : 0) + 2000000000ull) << c.name;
    }
}

TEST(PlatformTime, ClocksAgreeWithTheSystem)
{
    uint64_t a = plat_ns(), b = plat_ns();
    EXPECT_LE(a, b);
    int64_t t = plat_unix_time();
    // The two clocks are read one after the other, so a second may tick over in between.
    EXPECT_LE(llabs(t - (int64_t)time(nullptr)), 1);
}

TEST(PlatformTime, TimeZoneOffsetIsSecondsEastOfUtc)
{
    const char *old = getenv("TZ");
    // Copied, because setenv may overwrite or invalidate the string that getenv returned.
    std::string saved = old ? old : "";
    struct Case {
        const char *tz;
        int32_t east;
    } cases[] = {
        {"UTC0", 0},
        {"XST-3", 3 * 3600}, // POSIX TZ signs are west-positive
        {"YST+5:30", -(5 * 3600 + 30 * 60)},
    };
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library read the changed TZ.
        tzset();
        EXPECT_EQ(plat_tz_offset(), c.east) << c.tz;
    }
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
