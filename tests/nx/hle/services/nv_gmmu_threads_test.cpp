// The GPU page table read without a lock while it changes: one thread maps and unmaps
// ranges of a window that crosses a leaf boundary (every mapping puts guest address
// gva - D behind gva), others translate, walk runs and test write generations. A reader
// must only ever see "unmapped" or the one right guest address, and no run may reach past
// the window; the thread sanitizer pass checks the accesses themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv_fixture.h"

namespace {

constexpr uint64_t P = 0x1000, LEAF = 0x1000000;
constexpr uint64_t WIN = 0xA00000000 + LEAF - 64 * P, WIN_PAGES = 128; // 64 pages each side
constexpr uint64_t D = 0xA00000000 - 0x30000000;                       // gva - cpu

TEST(GpuPageTableThreads, ReadersSeeWholeEntriesWhileMappingsChange)
{
    std::atomic<bool> done{false};
    std::atomic<uint64_t> bad{0}, seen{0};
    std::atomic<int> started{0};
    auto reader = [&](uint64_t seed) {
        uint64_t x = seed;
        started++;
        while (!done.load(std::memory_order_relaxed)) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            uint64_t page = (x >> 33) % WIN_PAGES, gva = WIN + page * P + ((x >> 20) & 0xFFF);
            uint64_t t = gmmu_translate(gva);
            if (t && t != gva - D)
                bad++;
            uint64_t cpu = 0, n = gmmu_run(gva, (WIN_PAGES + 8) * P, &cpu);
            if (n) {
                seen++;
                if (cpu != gva - D || gva + n > WIN + WIN_PAGES * P)
                    bad++;
            }
            uint64_t e = nvtest::pte(WIN + page * P);
            if (e & 1) {
                uint64_t hint = (e >> 1) & 0x7FF, idx = ((WIN + page * P) >> 12) & 0xFFF;
                if ((e & ~0xFFFull) != WIN + page * P - D || page + hint >= WIN_PAGES ||
                    idx + hint > 0xFFF)
                    bad++;
            }
            gpu_mem_dirty_since(0, gva, P);
        }
    };
    std::vector<std::thread> readers;
    for (uint64_t i = 0; i < 3; i++)
        readers.emplace_back(reader, i + 1);
    // On a loaded machine the readers may not get a core before the mapper is done: wait
    // for them, and go on mapping until they have met a mapping (or 10 s have passed).
    auto t0 = std::chrono::steady_clock::now();
    auto late = [&] { return std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10); };
    while (started.load() < 3 && !late())
        std::this_thread::yield();
    uint64_t x = 99;
    for (int k = 0; k < 3000 || (seen.load() == 0 && !late()); k++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t first = (x >> 33) % WIN_PAGES, n = 1 + (x >> 45) % (WIN_PAGES - first);
        uint64_t gva = WIN + first * P;
        pm_lock(&nv.aslock);
        ASSERT_EQ(gmmu_map(gva, gva - D, n * P), 0);
        if (k % 3 != 0) {
            ASSERT_EQ(gmmu_unmap(gva, n * P, 1, gva - D), 0);
        }
        pm_unlock(&nv.aslock);
    }
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(seen.load(), 0u) << "the readers met mappings";
    gmmu_unmap(WIN, WIN_PAGES * P, 0, 0);
}

} // namespace
