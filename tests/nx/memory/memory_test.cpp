// Guest memory: the reservation, the block table's mapping, merging, splitting and
// queries, the heap, physical and code mappings, kernel pages and the renderer hooks.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "nx/gpu/gpu.h"
#include "nx/memory/memory.h"
#include "nx/runtime/module_abi.h"

namespace {

const uint64_t X = 0x20000000; // a free spot well inside the default layout

// Holds the MemBlock fields the tests compare. ipc and dev are left out, so a change in those
// never shows in a comparison made through show().
struct Blk {
    uint64_t addr, size;
    uint32_t state, perm, attr;
};

// The mapped blocks that start inside [lo, hi), as mem_query walks them.
std::vector<Blk> blocks(uint64_t lo, uint64_t hi)
{
    std::vector<Blk> out;
    // Each query returns the whole block around the address, so a block that straddles lo is
    // listed with its own start below lo, and one that straddles hi keeps its full size.
    uint64_t a = lo;
    while (a < hi) {
        MemBlock b;
        mem_query(a, &b);
        // Gaps are dropped rather than listed. A hole shows up as a jump between the address of
        // one entry and the next, and a fully unmapped range gives an empty vector.
        if (b.state != MS_FREE && b.state != MS_INACCESSIBLE)
            out.push_back({b.addr, b.size, b.state, b.perm, b.attr});
        // Above the end of the address space the answer reaches to 2^64, so addr + size wraps to
        // 0. Without this test the walk would start again from 0 and never finish.
        if (b.addr + b.size <= a)
            break;
        a = b.addr + b.size;
    }
    return out;
}

// Turns a list into text because Blk has no equality operator, and a failed EXPECT_EQ on strings
// prints both lists in readable form. The longest entry, with two 16-digit and three 8-digit
// numbers, takes 71 characters and fits the buffer.
std::string show(const std::vector<Blk> &v)
{
    std::string s;
    char line[128];
    for (const Blk &b : v) {
        snprintf(line, sizeof line, "[%llx +%llx st=%x p=%x a=%x] ", (unsigned long long)b.addr,
                 (unsigned long long)b.size, b.state, b.perm, b.attr);
        s += line;
    }
    return s;
}

// What the renderer hooks record. The hook lambdas capture nothing, so they need this at namespace
// scope to leave their counts for the test body.
struct Hooks {
    int begins, ends;
    std::vector<std::pair<uint64_t, uint64_t>> changed;
};
Hooks g_h;

class Memory : public ::testing::Test {
  protected:
    // Some tests also call this by hand at the start of each table row, so it has to bring all the
    // shared state back to its start and not rely on a fresh process.
    void SetUp() override
    {
        mem_init();
        // Written out in full each time because tests move base or kern_end, or switch to a 32-bit
        // layout, and those changes would otherwise reach the next test.
        g_layout = MemLayout{0x8000000,    0x2000000000, 0x100000000, 0x200000000,  0x300000000,
                             0x1000000000, 0x1300000000, 0x100000000, 0x1400000000, 0x1800000000};
        // Drops the blocks left by the previous test or row. It has to follow the layout
        // assignment, since its range comes from the layout and mem_unmap refuses a range that
        // starts below base.
        ASSERT_EQ(mem_unmap(g_layout.base, g_layout.end - g_layout.base), 0);
        g_heap_size = 0;
        g_phys_mapped = 0;
        g_h = Hooks{};
    }
    // The next SetUp unmaps the whole range, which would call hooks that are still installed. They
    // are cleared here so that the counting lambdas and their expectations stay within the one
    // test that sets them.
    void TearDown() override
    {
        g_gpu_mapping_begin = nullptr;
        g_gpu_mapping_end = nullptr;
        g_gpu_mem_changed = nullptr;
    }
};

TEST_F(Memory, ReservationIsOneInaccessibleRegionOf128GiB)
{
    // Every byte of the reservation and of its guard tail appears in /proc/self/maps; only
    // the first 64 KiB is accessible before anything is mapped.
    uint64_t lo = (uint64_t)g_mem, hi = lo + GUEST_SPACE + KIV_GUEST_GUARD, covered = 0, rw = 0;
    FILE *f = fopen("/proc/self/maps", "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long long a, b;
        char perms[8];
        // Skips lines that do not parse and mappings wholly outside [lo, hi). A mapping that only
        // partly overlaps passes this filter and then fails one of the two bounds checks below.
        if (sscanf(line, "%llx-%llx %7s", &a, &b, perms) != 3 || b <= lo || a >= hi)
            continue;
        EXPECT_GE(a, lo) << line;
        EXPECT_LE(b, hi) << line;
        // Lines in the maps file do not overlap, so a sum equal to the full size proves there is
        // no hole, however many entries the kernel splits the reservation into.
        covered += b - a;
        if (strcmp(perms, "---p") != 0)
            rw += b - a;
    }
    fclose(f);
    EXPECT_EQ(covered, GUEST_SPACE + KIV_GUEST_GUARD);
    EXPECT_EQ(rw, 0x10000u);
}

TEST_F(Memory, MapChecksBoundsOverlapAndRounds)
{
    struct Case {
        const char *name;
        uint64_t a, s;
        int want;
        std::vector<Blk> after; // blocks in [X - 0x10000, X + 0x10000)
    };
    // Each refused row must leave the first block as it was. "size near 2^64" has a wrapped end of
    // X + 0x7FFF, below its start, so comparing ends alone would be misled. Rounding takes the
    // start down and the end up: X + 0x8010 with size 0x10 covers one page, while X + 0x8800 with
    // size 0x1000 ends at X + 0x9800 and so covers two.
    const Case cases[] = {
        {"below base", 0x7FFF000, 0x2000, MEM_BADSTATE, {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"beyond end", 0x1FFFFFF000, 0x2000, MEM_BADSTATE, {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"wraps", 0xFFFFFFFFFFFFF000, 0x2000, MEM_BADSTATE, {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"size near 2^64",
         X + 0x8000,
         0xFFFFFFFFFFFFFFFF,
         MEM_BADSTATE,
         {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"overlaps the last page",
         X + 0x2000,
         0x2000,
         MEM_BADSTATE,
         {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"overlaps the first page",
         X - 0x1000,
         0x2000,
         MEM_BADSTATE,
         {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"size zero", X + 0x8000, 0, 0, {{X, 0x3000, MS_NORMAL, PERM_RW, 0}}},
        {"unaligned, rounded to whole pages",
         X + 0x8010,
         0x10,
         0,
         {{X, 0x3000, MS_NORMAL, PERM_RW, 0}, {X + 0x8000, 0x1000, MS_NORMAL, PERM_RW, 0}}},
        {"unaligned across a page end: both pages",
         X + 0x8800,
         0x1000,
         0,
         {{X, 0x3000, MS_NORMAL, PERM_RW, 0}, {X + 0x8000, 0x2000, MS_NORMAL, PERM_RW, 0}}},
        {"touching with equal properties merges",
         X + 0x3000,
         0x1000,
         0,
         {{X, 0x4000, MS_NORMAL, PERM_RW, 0}}},
    };
    for (const Case &c : cases) {
        SetUp();
        // Two touching maps with equal properties build the first block, so the single 0x3000
        // entry expected in most rows already depends on merging.
        ASSERT_EQ(mem_map(X, 0x2000, MS_NORMAL, PERM_RW), 0);
        ASSERT_EQ(mem_map(X + 0x2000, 0x1000, MS_NORMAL, PERM_RW), 0);
        EXPECT_EQ(mem_map(c.a, c.s, MS_NORMAL, PERM_RW), c.want) << c.name;
        // The window reaches 0x10000 to both sides of X, so pages left behind by a refused map
        // next to the block would appear in the list.
        auto got = blocks(X - 0x10000, X + 0x10000);
        EXPECT_EQ(show(got), show(c.after)) << c.name;
    }
}

TEST_F(Memory, DifferentNeighboursStaySeparateAndSplitsMergeBack)
{
    ASSERT_EQ(mem_map(X, 0x4000, MS_NORMAL, PERM_RW), 0);
    ASSERT_EQ(mem_map(X + 0x4000, 0x1000, MS_CODE, PERM_RX), 0);
    EXPECT_EQ(show(blocks(X, X + 0x5000)), show({{X, 0x4000, MS_NORMAL, PERM_RW, 0},
                                                 {X + 0x4000, 0x1000, MS_CODE, PERM_RX, 0}}));

    // Half of a block changes permission: two blocks; setting it back merges them.
    EXPECT_EQ(mem_set_state(X + 0x2000, 0x2000, 0xFFFFFFFF, PERM_R), 0);
    EXPECT_EQ(show(blocks(X, X + 0x4000)), show({{X, 0x2000, MS_NORMAL, PERM_RW, 0},
                                                 {X + 0x2000, 0x2000, MS_NORMAL, PERM_R, 0}}));
    EXPECT_EQ(mem_set_state(X + 0x2000, 0x2000, 0xFFFFFFFF, PERM_RW), 0);
    EXPECT_EQ(show(blocks(X, X + 0x4000)), show({{X, 0x4000, MS_NORMAL, PERM_RW, 0}}));

    // A state change over the middle, with the gap after the range left free.
    EXPECT_EQ(mem_set_state(X + 0x1000, 0x1000, MS_STACK, 0xFFFFFFFF), 0);
    EXPECT_EQ(show(blocks(X, X + 0x4000)), show({{X, 0x1000, MS_NORMAL, PERM_RW, 0},
                                                 {X + 0x1000, 0x1000, MS_STACK, PERM_RW, 0},
                                                 {X + 0x2000, 0x2000, MS_NORMAL, PERM_RW, 0}}));
    // A range with nothing mapped in it is accepted, but no block is created for it.
    EXPECT_EQ(mem_set_state(X + 0x5000, 0x3000, MS_STACK, PERM_RW), 0);
    EXPECT_EQ(blocks(X + 0x5000, X + 0x8000).size(), 0u);

    // Attributes: only the masked bits change.
    EXPECT_EQ(mem_set_attr(X, 0x4000, 1, 0xFF), 0);
    MemBlock b;
    mem_query(X, &b);
    EXPECT_EQ(b.attr, 1u);
    EXPECT_EQ(mem_set_attr(X, 0x4000, 1, 0), 0);
    mem_query(X, &b);
    EXPECT_EQ(b.attr, 0u);

    EXPECT_EQ(mem_set_state(0x1000, 0x1000, MS_NORMAL, PERM_RW), MEM_BADSTATE);
    // Starts one page below the end and runs one page past it, so a range that is only partly
    // outside is refused too.
    EXPECT_EQ(mem_set_attr(0x1FFFFFF000, 0x2000, 1, 1), MEM_BADSTATE);
}

TEST_F(Memory, QueryDescribesBlocksAndGaps)
{
    ASSERT_EQ(mem_map(X, 0x2000, MS_CODE, PERM_RX), 0);
    ASSERT_EQ(mem_map(X + 0x10000, 0x1000, MS_NORMAL, PERM_RW), 0);
    const uint64_t END = 0x2000000000;
    struct Case {
        const char *name;
        uint64_t at;
        MemBlock want;
    } cases[] = {
        {"inside a block", X + 0x1FFF, {X, 0x2000, MS_CODE, PERM_RX, 0, 0, 0}},
        {"gap between blocks", X + 0x2000, {X + 0x2000, 0xE000, MS_FREE, 0, 0, 0, 0}},
        {"gap after the last block",
         X + 0x11000,
         {X + 0x11000, END - X - 0x11000, MS_FREE, 0, 0, 0, 0}},
        {"gap before the first block", 0x8000000, {0x8000000, X - 0x8000000, MS_FREE, 0, 0, 0, 0}},
        {"below base", 0x1234, {0, 0x8000000, MS_INACCESSIBLE, 0, 0, 0, 0}},
        {"at end", END, {END, 0 - END, MS_INACCESSIBLE, 0, 0, 0, 0}},
        {"far beyond end", ~0ull, {END, 0 - END, MS_INACCESSIBLE, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        MemBlock b;
        // Fills the result with a pattern so that a field mem_query leaves unwritten fails the
        // comparisons instead of passing by luck.
        memset(&b, 0xAA, sizeof b);
        mem_query(c.at, &b);
        EXPECT_EQ(b.addr, c.want.addr) << c.name;
        EXPECT_EQ(b.size, c.want.size) << c.name;
        EXPECT_EQ(b.state, c.want.state) << c.name;
        EXPECT_EQ(b.perm, c.want.perm) << c.name;
        EXPECT_EQ(b.attr | b.ipc | b.dev, 0u) << c.name;
    }

    // Below base, a block under base bounds the inaccessible answer.
    g_layout.base = X + 0x8000;
    MemBlock b;
    // Base is now X + 0x8000, but the block at X is still in the table, so the answer is [0, X)
    // and not [0, base).
    mem_query(0x1000, &b);
    EXPECT_EQ(b.size, X);
    EXPECT_EQ(b.state, (uint32_t)MS_INACCESSIBLE);

    // The range must be mapped to its last byte: 0x1001 bytes from X + 0x1000 reach one byte past
    // the block. With size 0 the answer is about the address itself, 1 in a block and 0 in a gap.
    // The last call would wrap round to 2.
    EXPECT_EQ(mem_range_mapped(X, 0x2000), 1);
    EXPECT_EQ(mem_range_mapped(X + 0x1000, 0x1001), 0);
    EXPECT_EQ(mem_range_mapped(X + 0x10000, 0), 1);
    EXPECT_EQ(mem_range_mapped(X + 0x2000, 0), 0);
    EXPECT_EQ(mem_range_mapped(~0ull - 1, 4), 0);
}

TEST_F(Memory, MappedMemoryReadsZeroAndUnmappingTakesAccessAway)
{
    ASSERT_EQ(mem_map(X, 0x3000, MS_NORMAL, PERM_RW), 0);
    for (uint64_t i = 0; i < 0x3000; i++)
        ASSERT_EQ(g_mem[X + i], 0) << i;
    // Dirties every byte, so that the zeros found after mapping the range again can only come from
    // fresh pages and not from old contents.
    memset(g_mem + X, 0x5A, 0x3000);
    ASSERT_EQ(mem_unmap(X, 0x3000), 0);
    EXPECT_EQ(blocks(X, X + 0x3000).size(), 0u);
    // The write runs in the death test's child process, so the parent carries on with its memory
    // and block table unchanged.
    EXPECT_DEATH(g_mem[X + 0x1000] = 1, "");
    ASSERT_EQ(mem_map(X, 0x3000, MS_NORMAL, PERM_RW), 0);
    for (uint64_t i = 0; i < 0x3000; i++)
        ASSERT_EQ(g_mem[X + i], 0) << i;

    // Unmapping the middle of a block leaves its two ends.
    ASSERT_EQ(mem_unmap(X + 0x1000, 0x1000), 0);
    EXPECT_EQ(show(blocks(X, X + 0x3000)), show({{X, 0x1000, MS_NORMAL, PERM_RW, 0},
                                                 {X + 0x2000, 0x1000, MS_NORMAL, PERM_RW, 0}}));
    EXPECT_EQ(mem_unmap(0x1000, 0x1000), MEM_BADSTATE);
}

// The access helpers refuse any range with an unmapped byte, and then touch nothing.
TEST_F(Memory, AccessHelpersTouchOnlyMappedRanges)
{
    // Mapped: [X, X + 0x2000) and [X + 0x3000, X + 0x4000); a hole between.
    ASSERT_EQ(mem_map(X, 0x2000, MS_NORMAL, PERM_RW), 0);
    // PERM_NONE on purpose: the helpers ask whether a range is mapped, not what the guest may do
    // with it, so accesses to this page succeed.
    ASSERT_EQ(mem_map(X + 0x3000, 0x1000, MS_STACK, PERM_NONE), 0);
    struct Row {
        const char *name;
        uint64_t a, n;
        int ok;
    } rows[] = {
        {"inside one block", X + 0x10, 0x100, 1},
        {"across two touching pages", X + 0xFF8, 0x10, 1},
        {"into the hole", X + 0x1FF8, 0x10, 0},
        {"starting in the hole", X + 0x2FFF, 2, 0},
        {"a borrowed-looking block counts as mapped", X + 0x3000, 0x1000, 1},
        {"past the block", X + 0x3FFC, 8, 0},
        {"empty", X + 0x2800, 0, 1},
        {"beyond the address space", GUEST_SPACE - 4, 8, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // One spare byte keeps data() pointing at real storage for the row with n = 0.
        std::vector<uint8_t> in(r.n + 1, 0xA5), out(r.n + 1, 0);
        EXPECT_EQ(mem_write(r.a, in.data(), r.n), r.ok ? 0 : MEM_BADSTATE);
        EXPECT_EQ(mem_read(out.data(), r.a, r.n), r.ok ? 0 : MEM_BADSTATE);
        for (uint64_t i = 0; i < r.n; i++)
            ASSERT_EQ(out[i], r.ok ? 0xA5 : 0) << i;
        EXPECT_EQ(mem_zero(r.a, r.n), r.ok ? 0 : MEM_BADSTATE);
        std::vector<uint8_t> zeroed(r.n + 1, 0xEE);
        if (r.ok) {
            ASSERT_EQ(mem_read(zeroed.data(), r.a, r.n), 0);
            for (uint64_t i = 0; i < r.n; i++)
                ASSERT_EQ(zeroed[i], 0) << i;
            // Puts the pattern back after zeroing, since the mem_copy check after the loop expects
            // 0xA5 from X + 0x10.
            ASSERT_EQ(mem_write(r.a, in.data(), r.n), 0);
        }
    }
    // A refused write wrote nothing into the part that is mapped.
    EXPECT_EQ(g_mem[X + 0x1FF8], 0);

    EXPECT_EQ(mem_copy(X + 0x3000, X + 0x10, 0x100), 0);
    EXPECT_EQ(g_mem[X + 0x3000], 0xA5);
    EXPECT_EQ(mem_copy(X + 0x3000, X + 0x1F00, 0x200), MEM_BADSTATE) << "source crosses the hole";
    EXPECT_EQ(mem_copy(X + 0x1F00, X, 0x200), MEM_BADSTATE) << "destination crosses the hole";

    // Word operations: misaligned or unmapped words are refused.
    uint32_t v = 7, old = 0;
    EXPECT_EQ(mem_store32(X + 0x100, 5), 0);
    EXPECT_EQ(mem_load32(X + 0x100, &v), 0);
    EXPECT_EQ(v, 5u);
    v = 4;
    // A failed compare returns 0 and stores the value found in v, so v goes from 4 to 5 and the
    // same call then succeeds with 1. A refused address returns MEM_BADSTATE, which callers must
    // keep apart from a plain mismatch.
    EXPECT_EQ(mem_cas32(X + 0x100, &v, 9), 0) << "the word held another value";
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(mem_cas32(X + 0x100, &v, 9), 1);
    EXPECT_EQ(mem_xchg32(X + 0x100, 11, &old), 0);
    EXPECT_EQ(old, 9u);
    // X + 0x102 is mapped but not a multiple of 4.
    EXPECT_EQ(mem_load32(X + 0x102, &v), MEM_BADSTATE);
    EXPECT_EQ(mem_store32(X + 0x2000, 1), MEM_BADSTATE);
    EXPECT_EQ(mem_cas32(X + 0x2000, &v, 1), MEM_BADSTATE);
    EXPECT_EQ(mem_xchg32(X + 0x2000, 1, &old), MEM_BADSTATE);
}

// A range is lent once: a second borrow, or one over a hole, changes nothing.
TEST_F(Memory, BorrowingTwiceIsRefused)
{
    ASSERT_EQ(mem_map(X, 0x3000, MS_NORMAL, PERM_RW), 0);
    // Borrowing sets attribute bit 0 and the given permission on just this page, which splits the
    // block in three.
    EXPECT_EQ(mem_borrow(X + 0x1000, 0x1000, PERM_NONE), 0);
    EXPECT_EQ(show(blocks(X, X + 0x3000)), show({{X, 0x1000, MS_NORMAL, PERM_RW, 0},
                                                 {X + 0x1000, 0x1000, MS_NORMAL, PERM_NONE, 1},
                                                 {X + 0x2000, 0x1000, MS_NORMAL, PERM_RW, 0}}));
    std::string before = show(blocks(X, X + 0x3000));
    // Only the middle page is already lent, yet the outer two must stay unchanged: the whole range
    // has to be checked before any of it is altered.
    EXPECT_EQ(mem_borrow(X, 0x3000, PERM_R), MEM_BADSTATE);
    EXPECT_EQ(mem_borrow(X + 0x2000, 0x2000, PERM_R), MEM_BADSTATE) << "runs into a hole";
    EXPECT_EQ(show(blocks(X, X + 0x3000)), before);
}

TEST_F(Memory, FindFreeIsFirstFitWithAlignment)
{
    ASSERT_EQ(mem_map(X, 0x1000, MS_NORMAL, PERM_RW), 0);
    ASSERT_EQ(mem_map(X + 0x3000, 0x1000, MS_NORMAL, PERM_RW), 0);
    struct Case {
        const char *name;
        uint64_t lo, hi, size, align, want;
    } cases[] = {
        {"fits in the first gap", X, X + 0x10000, 0x2000, 0, X + 0x1000},
        {"too big for the gap", X, X + 0x10000, 0x3000, 0, X + 0x4000},
        {"alignment skips the gap", X, X + 0x10000, 0x1000, 0x4000, X + 0x4000},
        {"window exhausted", X, X + 0x4000, 0x3000, 0, 0},
        {"lo aligned up", X + 0x10, X + 0x10000, 0x1000, 0, X + 0x1000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mem_find_free(c.lo, c.hi, c.size, c.align), c.want) << c.name;
}

TEST_F(Memory, KernelPagesHaveGuardPagesAndReadZero)
{
    uint64_t a = kmem_alloc(0x1000, MS_TLS, PERM_RW);
    uint64_t b = kmem_alloc(0x10, MS_TLS, PERM_RW);
    EXPECT_EQ(a, g_layout.kern + 0x1000);
    EXPECT_EQ(b, a + 0x2000); // a's trailing guard page doubles as b's leading one
    MemBlock m;
    mem_query(a + 0x1000, &m);
    EXPECT_EQ(m.state, (uint32_t)MS_FREE);
    mem_query(b, &m);
    EXPECT_EQ(m.state, (uint32_t)MS_TLS);
    EXPECT_EQ(m.size, 0x1000u);
    EXPECT_EQ(g_mem[b + 0xFFF], 0);

    // The second page ends at kern + 0x4000 and its guard at kern + 0x5000. Three more pages would
    // reach kern + 0x8000, past the new limit, and running out ends the process instead of
    // returning an error.
    g_layout.kern_end = g_layout.kern + 0x6000;
    EXPECT_DEATH(kmem_alloc(0x3000, MS_TLS, PERM_RW), "kmem_alloc: out of memory \\(3000\\)");
}

TEST_F(Memory, HeapGrowsWithinBudgetAndShrinksOnlyPlainPages)
{
    const uint64_t H = g_layout.heap;
    // The rows build on each other, each starting from the heap the previous one left, so their
    // order matters. "same size" passes with budget 0 because nothing new is needed.
    struct Step {
        const char *name;
        uint64_t size, budget;
        int want;
        uint64_t heap_after;
    } steps[] = {
        {"larger than the region", 0x200001000, ~0ull, MEM_NOMEM, 0},
        {"grow", 0x400000, 0x1000000, 0, 0x400000},
        {"same size", 0x400000, 0, 0, 0x400000},
        {"grow beyond budget with physical memory", 0xA00000, 0x1000000, MEM_LIMIT, 0x400000},
        {"grow within budget", 0x800000, 0x1000000, 0, 0x800000},
        {"shrink over a borrowed page", 0x200000, 0x1000000, MEM_BADSTATE, 0x800000},
        {"shrink", 0x600000, 0x1000000, 0, 0x600000},
    };
    for (const Step &s : steps) {
        if (s.size == 0xA00000) {
            // Physical mappings count against the same budget: 0x700000 + 0xA00000 is over
            // 0x1000000, though the heap alone would fit. The value stays set, and the next row's
            // 0x700000 + 0x800000 is within it.
            g_phys_mapped = 0x700000;
        }
        if (s.size == 0x200000) {
            // Marks a page that shrinking to 0x200000 would drop, so that step is refused.
            // Shrinking to 0x600000 leaves the page inside the heap and succeeds. These set-up
            // steps are picked by row size, so a changed size must be changed here too.
            ASSERT_EQ(mem_set_attr(H + 0x300000, 0x1000, 1, 1), 0);
        }
        EXPECT_EQ(mem_heap_set(s.size, s.budget), s.want) << s.name;
        EXPECT_EQ(g_heap_size.load(), s.heap_after) << s.name;
        if (s.heap_after) {
            EXPECT_TRUE(mem_range_mapped(H, s.heap_after)) << s.name;
        }
        EXPECT_FALSE(mem_range_mapped(H + s.heap_after, 1)) << s.name;
    }
}

TEST_F(Memory, PhysicalMappingCountsOnlyHoles)
{
    // One page of the range is already mapped, so mapping four pages adds 0x3000 bytes. With the
    // heap's 0x100000 the total is exactly 0x103000: a budget of that size is enough, and 0x102000
    // is not.
    ASSERT_EQ(mem_map(X + 0x1000, 0x1000, MS_CODE, PERM_RX), 0);
    g_heap_size = 0x100000;
    EXPECT_EQ(mem_map_physical(X, 0x4000, 0x102000), MEM_LIMIT); // holes need 0x3000
    EXPECT_EQ(g_phys_mapped.load(), 0u);
    EXPECT_EQ(mem_map_physical(X, 0x4000, 0x103000), 0);
    EXPECT_EQ(g_phys_mapped.load(), 0x3000u);
    EXPECT_EQ(show(blocks(X, X + 0x4000)), show({{X, 0x1000, MS_NORMAL, PERM_RW, 0},
                                                 {X + 0x1000, 0x1000, MS_CODE, PERM_RX, 0},
                                                 {X + 0x2000, 0x2000, MS_NORMAL, PERM_RW, 0}}));
    // Budget 0 is below what is already in use, but the call succeeds because the budget is not
    // applied when there are no holes to fill.
    EXPECT_EQ(mem_map_physical(X, 0x4000, 0), 0); // nothing new to map
    EXPECT_EQ(mem_map_physical(0x1000, 0x1000, ~0ull), MEM_BADSTATE);

    // Unmapping refuses a range with other states in it, then gives the bytes back.
    EXPECT_EQ(mem_unmap_physical(X, 0x4000), MEM_BADSTATE);
    EXPECT_EQ(mem_unmap_physical(X + 0x2000, 0x2000), 0);
    EXPECT_EQ(g_phys_mapped.load(), 0x1000u);
    EXPECT_EQ(mem_unmap_physical(X + 0x10000, 0x1000), 0); // nothing there
    // With the counter forced to 0, giving back 0x1000 bytes would take it below zero, so the call
    // is refused.
    g_phys_mapped = 0;
    EXPECT_EQ(mem_unmap_physical(X, 0x1000), MEM_BADSTATE); // more than was counted
}

TEST_F(Memory, CodeMappingCopiesAndBorrowsItsSource)
{
    const uint64_t SRC = X, BSS = X + 0x4000;
    ASSERT_EQ(mem_map(SRC, 0x3000, MS_NORMAL, PERM_RW), 0);
    ASSERT_EQ(mem_map(BSS, 0x1000, MS_NORMAL, PERM_RW), 0);
    for (int i = 0; i < 0x3000; i++)
        g_mem[SRC + i] = (uint8_t)(i * 7);
    g_mem[BSS] = 0xB5;

    struct Bad {
        const char *name;
        MemCodeMap m;
        int want;
    } bad[] = {
        {"size 0", {0, SRC, 0, 0, 0}, MEM_BADSTATE},
        {"source unaligned", {0, SRC + 8, 0x1000, 0, 0}, MEM_BADSTATE},
        {"source not mapped", {0, X + 0x8000, 0x1000, 0, 0}, MEM_BADSTATE},
        {"bss overlaps the source", {0, SRC, 0x2000, SRC + 0x1000, 0x1000}, MEM_BADSTATE},
        {"bss too large", {0, SRC, 0x1000, BSS, 0x2000000000}, MEM_BADSTATE},
    };
    for (Bad &b : bad) {
        // A nonzero start value shows that a refused call writes 0 to base, so a caller cannot
        // mistake an old value for a mapping.
        b.m.base = 7;
        EXPECT_EQ(mem_map_code(&b.m), b.want) << b.name;
        EXPECT_EQ(b.m.base, 0u) << b.name;
    }

    MemCodeMap m = {0, SRC, 0x3000, BSS, 0x1000};
    ASSERT_EQ(mem_map_code(&m), 0);
    ASSERT_NE(m.base, 0u);
    EXPECT_LT(m.base + 0x5000, g_layout.heap);
    // The source is already PERM_NONE here, yet the host still reads it through g_mem: that
    // permission is kept in the block table and does not close the pages to the host.
    EXPECT_EQ(memcmp(g_mem + m.base, g_mem + SRC, 0x3000), 0);
    EXPECT_EQ(g_mem[m.base + 0x3000], 0xB5);
    EXPECT_EQ(show(blocks(m.base, m.base + 0x4000)),
              show({{m.base, 0x4000, MS_ALIASCODE, PERM_RW, 0}}));
    EXPECT_EQ(show(blocks(SRC, BSS + 0x1000)), show({{SRC, 0x3000, MS_NORMAL, PERM_NONE, 1},
                                                     {BSS, 0x1000, MS_NORMAL, PERM_NONE, 1}}));
    MemCodeMap again = {0, SRC, 0x3000, 0, 0};
    EXPECT_EQ(mem_map_code(&again), MEM_BADSTATE); // already borrowed

    // The image may change while mapped; unmapping brings it back to the source.
    g_mem[m.base + 5] = 0xEE;
    g_mem[m.base + 0x3000] = 0xCC;
    // A descriptor whose base does not match the mapping is refused and must leave everything in
    // place, since the correct unmap right after it still has to succeed.
    MemCodeMap wrong = m;
    wrong.base += 0x10000;
    EXPECT_EQ(mem_unmap_code(&wrong), MEM_BADSTATE);
    // Copies the image back over both sources, returns them to PERM_RW with the borrowed bit
    // cleared, and removes the image's own block.
    ASSERT_EQ(mem_unmap_code(&m), 0);
    EXPECT_EQ(g_mem[SRC + 5], 0xEE);
    EXPECT_EQ(g_mem[BSS], 0xCC);
    EXPECT_EQ(blocks(m.base, m.base + 0x4000).size(), 0u);
    EXPECT_EQ(show(blocks(SRC, BSS + 0x1000)),
              show({{SRC, 0x3000, MS_NORMAL, PERM_RW, 0}, {BSS, 0x1000, MS_NORMAL, PERM_RW, 0}}));
}

TEST_F(Memory, MappingChangesAreWrappedInRendererHooks)
{
    g_gpu_mapping_begin = [](uint64_t gva, uint64_t size, int full) {
        // The OR is zero only if both are zero: a mapping change is announced for the whole
        // address space, with full set, and not for the range that changed.
        EXPECT_EQ(gva | size, 0u);
        EXPECT_EQ(full, 1);
        EXPECT_EQ(t_memlock_held, 0); // the renderer may take its own lock here
        g_h.begins++;
    };
    g_gpu_mapping_end = [] {
        EXPECT_EQ(t_memlock_held, 0);
        g_h.ends++;
    };
    g_gpu_mem_changed = [](uint64_t a, uint64_t n) { g_h.changed.push_back({a, n}); };

    // Operations run in order on shared state, so "unmap" needs the earlier "map". Those that
    // return an address are turned into 0 for success and -9 for failure, so one check fits all
    // rows.
    struct Op {
        const char *name;
        int (*run)(void);
        int hooks;
    } ops[] = {
        {"map", [] { return mem_map(X, 0x2000, MS_NORMAL, PERM_RW); }, 1},
        {"map of size 0", [] { return mem_map(X, 0, MS_NORMAL, PERM_RW); }, 0},
        {"set state", [] { return mem_set_state(X, 0x1000, MS_STACK, PERM_RW); }, 0},
        {"set attr", [] { return mem_set_attr(X, 0x1000, 1, 1); }, 0},
        {"query",
         [] {
             MemBlock b;
             mem_query(X, &b);
             return 0;
         },
         0},
        {"find free", [] { return mem_find_free(X, X + 0x10000, 0x1000, 0) ? 0 : -9; }, 0},
        {"unmap", [] { return mem_unmap(X, 0x2000); }, 1},
        {"heap", [] { return mem_heap_set(0x200000, ~0ull); }, 1},
        {"kernel page", [] { return kmem_alloc(0x1000, MS_TLS, PERM_RW) ? 0 : -9; }, 1},
    };
    for (const Op &op : ops) {
        // Only the counters are reset for each row. The changed list keeps growing, so the check
        // after the loop covers the whole run: the heap and kernel page rows call begin and end
        // but add no entry to it.
        g_h.begins = g_h.ends = 0;
        EXPECT_EQ(op.run(), 0) << op.name;
        EXPECT_EQ(g_h.begins, op.hooks) << op.name;
        EXPECT_EQ(g_h.ends, op.hooks) << op.name;
    }
    ASSERT_EQ(g_h.changed.size(), 1u);
    EXPECT_EQ(g_h.changed[0].first, X);
    EXPECT_EQ(g_h.changed[0].second, 0x2000u);
}

TEST_F(Memory, The32BitLayoutKeepsTheGameBelow4GiB)
{
    struct Case {
        uint32_t aspace;
        uint64_t heap, heap_size;
    } cases[] = {
        {2, 0x40000000, 0x80000000}, {0, 0x80000000, 0x40000000}, {1, 0x80000000, 0x40000000}};
    for (const Case &c : cases) {
        SetUp();
        // Must come after SetUp, which writes the default layout. The unmap that follows then
        // clears the range of the new layout.
        mem_layout32(c.aspace);
        ASSERT_EQ(mem_unmap(g_layout.base, g_layout.end - g_layout.base), 0);
        uint64_t tls = kmem_alloc(0x1000, MS_TLS, PERM_RW);
        EXPECT_GE(tls, 0xC0000000u) << c.aspace;
        EXPECT_LT(tls + 0x1000, 0x100000000u) << c.aspace;
        MemBlock b;
        mem_query(0x100000000, &b);
        EXPECT_EQ(b.state, (uint32_t)MS_INACCESSIBLE) << c.aspace;
        EXPECT_EQ(b.addr, 0x100000000u) << c.aspace;
        mem_query(0x1000, &b);
        EXPECT_EQ(b.size, 0x200000u) << c.aspace;
        EXPECT_EQ(mem_heap_set(c.heap_size, ~0ull), 0) << c.aspace;
        // The budget is unlimited, so this refusal comes from the size of the heap region: it is
        // already full, and 0x200000 more does not fit.
        EXPECT_EQ(mem_heap_set(c.heap_size + 0x200000, ~0ull), MEM_NOMEM) << c.aspace;
        EXPECT_TRUE(mem_range_mapped(c.heap, c.heap_size)) << c.aspace;
        EXPECT_EQ(mem_map(0xFFFFF000, 0x2000, MS_NORMAL, PERM_RW), MEM_BADSTATE) << c.aspace;
    }
}

} // namespace
