// The GPU page table and the free list of virtual space: the entries and run hints that
// mapping and unmapping leave, the runs read through them, ranges refused before any entry
// is written, and the free list's splitting and merging.
#include <gtest/gtest.h>

#include <vector>

#include "nx/hle/services/nv_dev.h"
#include "nx/hle/services/nvdrv_fixture.h"

// Drives the page-table and free-list calls directly and checks the state they leave in the shared
// nv. The page-table tests run case tables: operations go through gmmu_map and gmmu_unmap, then
// pte reads single entries while gmmu_run and gmmu_translate read through them. The free-list
// tests shape nv.vafree and compare it, as vectors of ranges, with expected lists. Since that
// state outlives a case, each test works in addresses of its own or puts back what it replaced.
static bool operator==(const VaRange &x, const VaRange &y)
{
    // Stands outside the unnamed namespace because std::vector's comparison finds it by
    // argument-dependent lookup.
    return x.a == y.a && x.e == y.e;
}

namespace {

using nvtest::entry;
using nvtest::pte;

// A leaf holds 4096 entries of 4 KiB each, 16 MiB in all.
constexpr uint64_t P = 0x1000, LEAF = 0x1000000;

struct Op {
    enum { MAP, UNMAP, UNMAP_OWN } kind;
    uint64_t page; // GPU page, relative to the case's base
    // For UNMAP_OWN, the guest address the range was mapped to: entries that now lead elsewhere
    // stay.
    uint64_t cpu;
    uint64_t pages;
    // 0 when the call is accepted, -1 when it is refused.
    int result = 0;
};
struct Want {
    // The hint counts the pages after this one that continue it, so a three-page mapping leaves 2,
    // 1, 0. It is not compared when cpu is 0.
    uint64_t page, cpu, hint; // cpu 0: no entry
};
struct RunCheck {
    // The expected return is bytes - off: with off 0x234 and max 0x100, bytes is 0x334 and the run
    // 0x100. With bytes 0 no run is expected and cpu goes unchecked.
    uint64_t page, off, max, bytes, cpu; // bytes from the page's start
};

TEST(GpuPageTable, MappingsLeaveTheirEntriesAndHints)
{
    const uint64_t C1 = 0x10000000, C2 = 0x30000000, END = LEAF / P; // pages per leaf
    struct Case {
        const char *name;
        std::vector<Op> ops;
        // A hint stops at the end of its leaf and is not raised when an adjacent mapping is added
        // later, so it may promise less than the run really has, but never more. Mapping pages 4
        // and 5 inside a run of ten lowers page 0's hint from 9 to 3.
        std::vector<Want> entries;
        // Runs may be longer than the first hint says: they join entries whose guest addresses
        // continue, across leaves and separate mappings.
        std::vector<RunCheck> runs;
    } cases[] = {
        {"three pages at the end of a leaf",
         {{Op::MAP, END - 3, C1, 3}},
         {{END - 3, C1, 2}, {END - 2, C1 + P, 1}, {END - 1, C1 + 2 * P, 0}, {END, 0, 0}},
         {{END - 3, 0, 3 * P, 3 * P, C1}, {END - 3, 0, 100 * P, 3 * P, C1}}},
        {"a mapping into the middle of a run lowers the hints before it",
         {{Op::MAP, 0, C1, 10}, {Op::MAP, 4, C2, 2}},
         {{0, C1, 3},
          {1, C1 + P, 2},
          {3, C1 + 3 * P, 0},
          {4, C2, 1},
          {5, C2 + P, 0},
          {6, C1 + 6 * P, 3},
          {9, C1 + 9 * P, 0}},
         {{0, 0, 10 * P, 4 * P, C1}, {4, 0, 10 * P, 2 * P, C2}, {6, 0, 10 * P, 4 * P, C1 + 6 * P}}},
        {"a run crosses a leaf boundary entry by entry",
         {{Op::MAP, END - 2, C1, 4}},
         {{END - 2, C1, 1}, {END - 1, C1 + P, 0}, {END, C1 + 2 * P, 1}, {END + 1, C1 + 3 * P, 0}},
         {{END - 2, 0, 4 * P, 4 * P, C1}, {END - 1, 0, 8 * P, 3 * P, C1 + P}}},
        {"a run goes on into an adjacent mapping and stops at a distant one",
         {{Op::MAP, 0, C1, 2}, {Op::MAP, 2, C1 + 2 * P, 2}, {Op::MAP, 4, C2, 2}},
         {{1, C1 + P, 0}, {2, C1 + 2 * P, 1}},
         {{0, 0, 16 * P, 4 * P, C1}, {3, 0, 16 * P, P, C1 + 3 * P}}},
        {"a run from inside a page counts the rest of the page",
         {{Op::MAP, 0, C1, 2}},
         {},
         {{0, 0x234, 2 * P, 2 * P, C1}, {0, 0x234, 0x100, 0x334, C1}}},
        {"unmapping clears the range and the hints that reached into it",
         {{Op::MAP, 0, C1, 8}, {Op::UNMAP, 3, 0, 2}},
         {{0, C1, 2}, {2, C1 + 2 * P, 0}, {3, 0, 0}, {4, 0, 0}, {5, C1 + 5 * P, 2}},
         {{0, 0, 8 * P, 3 * P, C1}, {3, 0, 8 * P, 0, 0}}},
        {"unmapping one's own pages keeps a newer mapping of them",
         {{Op::MAP, 0, C1, 4}, {Op::MAP, 2, C2, 2}, {Op::UNMAP_OWN, 0, C1, 4}},
         {{0, 0, 0}, {1, 0, 0}, {2, C2, 0}, {3, C2 + P, 0}},
         {{2, 0, 4 * P, 2 * P, C2}}},
        {"a mapping of guest memory's last page, and one past it refused",
         {{Op::MAP, 0, 0x1FFFFFF000, 1}, {Op::MAP, 1, 0x1FFFFFF000, 2, -1}},
         {{0, 0x1FFFFFF000, 0}, {1, 0, 0}},
         {}},
    };
    uint64_t base = 0x800000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is unmapped between cases. Four leaves are enough, as no case goes past its
        // second, and base stays a multiple of LEAF, so page END - 1 is the last of a leaf.
        base += 4 * LEAF; // every case in leaves of its own
        for (const Op &o : c.ops) {
            uint64_t gva = base + o.page * P;
            int r = o.kind == Op::MAP
                        ? gmmu_map(gva, o.cpu, o.pages * P)
                        : gmmu_unmap(gva, o.pages * P, o.kind == Op::UNMAP_OWN, o.cpu);
            EXPECT_EQ(r, o.result) << "op at page " << o.page;
        }
        // Read after all operations, so a refused one must have left nothing: in the last case
        // page 1 stays empty although its own guest page would have fitted.
        for (const Want &w : c.entries)
            EXPECT_EQ(pte(base + w.page * P), w.cpu ? entry(w.cpu, w.hint) : 0)
                << "entry of page " << w.page;
        for (const RunCheck &r : c.runs) {
            uint64_t cpu = 0, gva = base + r.page * P + r.off;
            uint64_t n = gmmu_run(gva, r.max, &cpu);
            EXPECT_EQ(n, r.bytes ? r.bytes - r.off : 0) << "run from page " << r.page;
            if (n) {
                EXPECT_EQ(cpu, r.cpu + r.off) << "run from page " << r.page;
            }
        }
    }
}

TEST(GpuPageTable, RangesOutsideTheSpaceAreRefusedBeforeAnyEntry)
{
    const uint64_t TIB = 1ull << 40;
    struct Case {
        const char *name;
        uint64_t gva, cpu, size;
    } cases[] = {
        {"ending past 1 TiB", TIB - P, 0x10000000, 2 * P},
        {"starting at 1 TiB", TIB, 0x10000000, P},
        {"wrapping the 64-bit space", UINT64_MAX - P + 1, 0x10000000, 2 * P},
        {"guest side past guest memory", TIB - 4 * P, GUEST_SPACE - P, 2 * P},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gmmu_map(c.gva, c.cpu, c.size), -1);
        // Unmapping has no guest side to check, so the last case, which ends at TIB - 2 * P,
        // succeeds. The second comparison catches the wrapping case, whose end comes out as
        // 0x1000.
        EXPECT_EQ(gmmu_unmap(c.gva, c.size, 0, 0),
                  c.gva + c.size > TIB || c.gva + c.size < c.gva ? -1 : 0);
        // These two pages begin the first and the last case's ranges, where a partial mapping
        // would show.
        EXPECT_EQ(pte(TIB - P), 0u);
        EXPECT_EQ(pte(TIB - 4 * P), 0u);
        EXPECT_EQ(gmmu_translate(c.gva), 0u);
    }
    // Addresses past the space never alias its start.
    ASSERT_EQ(gmmu_map(0x900000000, 0x10000000, P), 0);
    EXPECT_EQ(gmmu_translate(0x900000000), 0x10000000u);
    // Both addresses have the same low 40 bits, so a lookup that merely masked the leaf index
    // would find the mapping just made.
    EXPECT_EQ(gmmu_translate(0x900000000 + TIB), 0u);
    gmmu_unmap(0x900000000, P, 0, 0);
}

// The free ranges overlapping [lo, hi), as pairs.
std::vector<VaRange> free_in(uint64_t lo, uint64_t hi)
{
    std::vector<VaRange> v;
    // Ranges that only touch lo or hi are left out, and those that straddle them come back whole,
    // not clipped.
    for (int i = 0; i < nv.nvafree; i++)
        if (nv.vafree[i].e > lo && nv.vafree[i].a < hi)
            v.push_back(nv.vafree[i]);
    return v;
}

TEST(GpuVirtualSpace, FreeRangesSplitAndMerge)
{
    const uint64_t K64 = 0x10000, X = 0xF000000000, Z = X + 0x1000000;
    // va_take is given a start and an end, va_free a start and a size.
    va_take(X, Z); // a hole of 16 MiB to work in, away from other tests' space
    ASSERT_TRUE(free_in(X, Z).empty());
    va_free(X + K64, K64);
    va_free(X + 3 * K64, K64);
    EXPECT_EQ(free_in(X, Z),
              (std::vector<VaRange>{{X + K64, X + 2 * K64}, {X + 3 * K64, X + 4 * K64}}));
    va_free(X + 2 * K64, 1); // rounded up to 64 KiB: joins both neighbours
    EXPECT_EQ(free_in(X, Z), (std::vector<VaRange>{{X + K64, X + 4 * K64}}));
    va_free(X + 2 * K64, K64); // freeing free space changes nothing
    EXPECT_EQ(free_in(X, Z), (std::vector<VaRange>{{X + K64, X + 4 * K64}}));
    // Taking the middle of a range leaves a piece on each side.
    va_take(X + 2 * K64, X + 3 * K64);
    EXPECT_EQ(free_in(X, Z),
              (std::vector<VaRange>{{X + K64, X + 2 * K64}, {X + 3 * K64, X + 4 * K64}}));
    // A free range below the space's start or past its end is clamped.
    va_free(0, 0x400000000 + K64);
    // What remains of the range starts at 0x400000000 exactly, which the half-open window
    // excludes.
    EXPECT_EQ(free_in(0, 0x400000000).size(), 0u);
    va_free(0xFFFFFF0000, 0x100000);
    EXPECT_EQ(free_in(0x10000000000, UINT64_MAX).size(), 0u);
    va_free(X, Z - X);
    // Only the count is checked, since the range may have merged with free space outside the
    // window.
    EXPECT_EQ(free_in(X, Z).size(), 1u);
}

TEST(GpuVirtualSpace, AllocationsTakeTheFirstAlignedFit)
{
    const uint64_t K64 = 0x10000, X = 0xE000000000;
    va_take(0, 0); // the free list exists from here on, with room for these few ranges
    std::vector<VaRange> saved(nv.vafree, nv.vafree + nv.nvafree);
    // Writes straight into the existing array without growing it, so the lists must stay short.
    auto set = [](std::vector<VaRange> v) {
        nv.nvafree = 0;
        for (const VaRange &r : v)
            nv.vafree[nv.nvafree++] = r;
    };
    // [1, 2) is too small for 128 KiB; [3, 7) takes it at 3, or aligned to 256 KiB at 4.
    const std::vector<VaRange> holes = {{X + K64, X + 2 * K64}, {X + 3 * K64, X + 7 * K64}};
    struct Case {
        // got is 0 when nothing fits, and the list must then be unchanged. A size of 1 takes a
        // whole 64 KiB, using up the first hole. An aligned allocation leaves the skipped part
        // free: taking [4, 6) out of [3, 7) leaves [3, 4) and [6, 7).
        uint64_t size, align, got;
        std::vector<VaRange> left;
    } cases[] = {
        {2 * K64, 0, X + 3 * K64, {{X + K64, X + 2 * K64}, {X + 5 * K64, X + 7 * K64}}},
        {2 * K64,
         4 * K64,
         X + 4 * K64,
         {{X + K64, X + 2 * K64}, {X + 3 * K64, X + 4 * K64}, {X + 6 * K64, X + 7 * K64}}},
        {1, 0, X + K64, {{X + 3 * K64, X + 7 * K64}}},
        {8 * K64, 0, 0, holes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        set(holes);
        EXPECT_EQ(va_alloc(c.size, c.align), c.got);
        EXPECT_EQ(std::vector<VaRange>(nv.vafree, nv.vafree + nv.nvafree), c.left);
    }
    set(saved);
}

} // namespace
