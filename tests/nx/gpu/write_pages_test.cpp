// GPU write generations: the page tables' stamps and tests from a table of ranges, and the
// generations as the GPU side and the page table move them (a write stamps its range once,
// by GPU page and through the guest pages it reaches; a mapping change stamps its range;
// untouched pages keep their generation; a write past the tables marks everything).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"

namespace {

// Frees a table together with the leaves it owns. Table and leaves are separate C allocations, so
// free is used rather than delete, and the leaves must go first because their pointers live inside
// the table. Entries no stamp has reached are still null, which free ignores.
struct TableFree {
    void operator()(WritePages *t) const
    {
        for (WritePageLeaf *l : t->leaf)
            free(l);
        free(t);
    }
};
using Table = std::unique_ptr<WritePages, TableFree>;

// Zeroed memory is the empty state: no leaf pointers, and generation 0 everywhere. Stamps
// therefore use generations from 1 up, so that a test since 0 finds them.
Table new_table()
{
    return Table((WritePages *)calloc(1, sizeof(WritePages)));
}

TEST(WritePages, StampsAndTestsFollowTheRanges)
{
    // LEAF is 4096 pages of 4 KiB (16 MiB). A range placed around it has to be split between two
    // leaves.
    const uint64_t P = 0x1000, LEAF = 0x1000000, TIB = 1ull << 40;
    struct Stamp {
        uint64_t addr, size, gen;
    };
    // dirty is 1 when a page the range touches has a generation strictly above since. After a
    // stamp of 3, since 2 gives 1 and since 3 gives 0. Partly covered pages count whole: one byte
    // stamped at 5 * P also dirties 5 * P + 0x800, and a test of 5 * P + 1 bytes from 0 just
    // reaches that page.
    struct Probe {
        uint64_t since, addr, size;
        int dirty;
    };
    // Stamps that wrap or reach 1 TiB raise a mark that applies to every address. With TIB - P, 2
    // * P and generation 8, even page 0 is dirty since 7, yet clean since 8.
    struct Case {
        const char *name;
        std::vector<Stamp> stamps;
        std::vector<Probe> probes;
    } cases[] = {
        {"one page, tested inside, beside and before it",
         {{5 * P, 1, 3}},
         {{2, 5 * P + 0x800, 4, 1},
          {3, 5 * P, P, 0},
          {2, 4 * P, P, 0},
          {2, 6 * P, P, 0},
          {2, 0, 5 * P + 1, 1}}},
        {"a range crossing a 64-page group and a leaf",
         {{LEAF - 2 * P, 4 * P, 7}},
         {{6, LEAF - P, 1, 1},
          {6, LEAF + P, 1, 1},
          {6, LEAF + 2 * P, P, 0},
          {6, LEAF - 3 * P, P, 0},
          {6, 0, 2 * LEAF, 1}}},
        {"later stamps raise only their own pages",
         {{0, 128 * P, 1}, {64 * P, P, 9}},
         {{1, 0, 64 * P, 0}, {1, 64 * P, P, 1}, {1, 65 * P, 63 * P, 0}, {0, 100 * P, P, 1}}},
        {"size 0 stamps nothing and tests clean",
         {{3 * P, 0, 5}},
         {{0, 3 * P, P, 0}, {0, 3 * P, 0, 0}}},
        {"a range that wraps past the top marks everything",
         {{UINT64_MAX - P, 2 * P, 4}},
         {{3, 0, P, 1}, {4, 0, P, 0}}},
        {"a stamp at 1 TiB marks everything",
         {{TIB, P, 6}},
         {{5, 7 * P, P, 1}, {6, 7 * P, P, 0}, {5, TIB + P, P, 1}}},
        {"a range reaching past 1 TiB keeps its pages below and marks the rest",
         {{TIB - P, 2 * P, 8}},
         {{7, TIB - P, P, 1}, {7, 0, P, 1}, {8, TIB - P, P, 0}}},
        {"tests starting at 1 TiB see nothing but far",
         {{0, P, 2}},
         {{1, TIB, P, 0}, {1, 0, P, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stamps persist in a table, so each case starts from an empty one.
        Table t = new_table();
        for (const Stamp &s : c.stamps)
            write_pages_stamp(t.get(), s.addr, s.size, s.gen);
        for (const Probe &p : c.probes)
            EXPECT_EQ(write_pages_since(t.get(), p.since, p.addr, p.size), p.dirty)
                << "since " << p.since << " at " << std::hex << p.addr << " size " << p.size;
    }
}

// GPU ranges of this test, far from each other; both A and B map the guest pages at CPU.
constexpr uint64_t GA = 0x500000000, GB = 0x600000000, GC = 0x700000000, CPU = 0x40000000;
constexpr uint64_t P = 0x1000;

TEST(WriteGenerations, WritesAndMappingsStampTheirPagesOnce)
{
    ASSERT_EQ(gmmu_map(GA, CPU, 4 * P), 0);
    // Read after A is mapped, so that A turning dirty since g0 can only come from B's mapping.
    uint64_t g0 = gpu_mem_generation();
    ASSERT_EQ(gmmu_map(GB, CPU, 4 * P), 0);
    uint64_t g1 = gpu_mem_generation();
    EXPECT_EQ(g1, g0 + 1) << "one mapping, one generation";
    EXPECT_EQ(gpu_mem_dirty_since(g0, GB, P), 1) << "a new mapping makes old copies stale";
    EXPECT_EQ(gpu_mem_dirty_since(g0, GA, 4 * P), 1) << "its guest pages are A's too";

    // Covers pages 1 and 2 of A. Through the shared guest pages it also dirties pages 1 and 2 of
    // B, while page 0 of A and page 3 of B stay clean.
    gpu_mem_written(GA + P, 2 * P);
    uint64_t g2 = gpu_mem_generation();
    EXPECT_EQ(g2, g1 + 1) << "a write of two pages is one generation";
    EXPECT_EQ(gpu_mem_dirty_since(g1, GA + P, P), 1);
    EXPECT_EQ(gpu_mem_dirty_since(g1, GB + 2 * P, P), 1) << "B reaches the same guest page";
    EXPECT_EQ(gpu_mem_dirty_since(g1, GA, P), 0) << "an untouched page keeps its generation";
    EXPECT_EQ(gpu_mem_dirty_since(g1, GB + 3 * P, P), 0);
    EXPECT_EQ(gpu_mem_dirty_since(g2, GA, 4 * P), 0) << "nothing after the current generation";
    EXPECT_EQ(gpu_mem_dirty_since(g1, GA + P, 0), 0);

    gpu_mem_written_shader(GC, P); // unmapped: only the GPU page
    uint64_t g3 = gpu_mem_generation();
    EXPECT_EQ(gpu_mem_dirty_since(g2, GC, P), 1);
    EXPECT_EQ(gpu_mem_dirty_since(g2, GA, 4 * P), 0);

    // Unlike mapping, unmapping does not spread through the guest pages: B's range turns stale and
    // A's stays clean.
    ASSERT_EQ(gmmu_unmap(GB, 4 * P, 1, CPU), 0);
    EXPECT_EQ(gpu_mem_dirty_since(g3, GB, P), 1) << "an unmapping stamps its range";
    EXPECT_EQ(gpu_mem_dirty_since(g3, GA, 4 * P), 0)
        << "the other mapping of the pages is untouched";
    // The address space is shared by the tests in this process, so the remaining mapping is
    // removed here.
    ASSERT_EQ(gmmu_unmap(GA, 4 * P, 1, CPU), 0);
}

TEST(WriteGenerations, AWritePastTheTablesMarksEverything)
{
    uint64_t g = gpu_mem_generation();
    gpu_mem_written(1ull << 40, P);
    EXPECT_EQ(gpu_mem_dirty_since(g, GA, P), 1);
    // The mark carries the generation of that write, so it does not leave everything dirty for
    // good: a reader that has caught up sees clean pages again.
    EXPECT_EQ(gpu_mem_dirty_since(gpu_mem_generation(), GA, P), 0);
}

} // namespace
