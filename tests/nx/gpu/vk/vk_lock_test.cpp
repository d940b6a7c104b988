// The renderer lock: recursive on one thread, exclusive between threads, a try that never
// waits, and the window release that gives up after about two seconds on a lock another
// thread keeps, and otherwise drops every level its thread holds.
#include "nx/gpu/vk/vk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

TEST(VkLock, RecursiveOnOneThreadExclusiveBetweenThreads)
{
    // Every thread nests the lock three deep around a plain counter; any overlap of two
    // holders is a race the sanitizer reports and a count that comes out short.
    long counter = 0;
    std::atomic<int> inside{0}, overlap{0};
    auto work = [&] {
        for (int i = 0; i < 2000; i++) {
            vk_lock();
            vk_lock();
            if (inside.fetch_add(1) != 0)
                overlap++;
            EXPECT_TRUE(vk_trylock()); // held here already: nests at once
            counter++;
            EXPECT_EQ(vk_lock_depth(), 3);
            inside.fetch_sub(1);
            vk_unlock();
            vk_unlock();
            vk_unlock();
            EXPECT_EQ(vk_lock_depth(), 0);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter, 4 * 2000);
    EXPECT_EQ(overlap.load(), 0);
}

TEST(VkLock, TryFailsWhileAnotherThreadHoldsIt)
{
    std::atomic<int> stage{0};
    std::thread holder([&] {
        vk_lock();
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::sleep_for(milliseconds(1));
        vk_unlock();
        stage = 3;
    });
    auto deadline = steady_clock::now() + seconds(10);
    while (stage.load() != 1)
        ASSERT_LT(steady_clock::now(), deadline) << "the holder never took the lock";
    EXPECT_FALSE(vk_trylock());
    EXPECT_EQ(vk_lock_depth(), 0);
    stage = 2;
    while (stage.load() != 3)
        ASSERT_LT(steady_clock::now(), deadline) << "the holder never let go";
    holder.join();
    EXPECT_TRUE(vk_trylock());
    vk_unlock();
}

TEST(VkLock, UnlockWithoutHoldingReleasesNothing)
{
    vk_unlock(); // a stray unlock must not free a lock held elsewhere
    EXPECT_EQ(vk_lock_depth(), 0);
    vk_lock();
    std::thread other([] { vk_unlock(); });
    other.join();
    std::atomic<int> got{-1};
    std::thread probe([&] { got = vk_trylock(); });
    probe.join();
    EXPECT_EQ(got.load(), 0) << "another thread's unlock freed our hold";
    vk_unlock();
}

TEST(VkLock, WindowReleaseGivesUpOnALockKeptElsewhere)
{
    std::atomic<int> stage{0};
    std::thread holder([&] {
        vk_lock();
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::sleep_for(milliseconds(5));
        vk_unlock();
    });
    auto deadline = steady_clock::now() + seconds(10);
    while (stage.load() != 1)
        ASSERT_LT(steady_clock::now(), deadline);
    auto t0 = steady_clock::now();
    EXPECT_EQ(vk_window_release(), 0);
    auto waited = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 8000);
    EXPECT_EQ(vk_lock_depth(), 0);
    stage = 2;
    holder.join();
}

TEST(VkLock, WindowReleaseDropsEveryLevelOfItsThread)
{
    vk_lock();
    vk_lock();
    EXPECT_EQ(vk_window_release(), 1); // no device or window here: only the lock matters
    EXPECT_EQ(vk_lock_depth(), 0);
    std::atomic<int> got{-1};
    std::thread probe([&] {
        got = vk_trylock();
        if (got)
            vk_unlock();
    });
    probe.join();
    EXPECT_EQ(got.load(), 1);
}

} // namespace
