// Pending result pages, the write-back of changed bytes, and the backing overlap test, on
// guest memory mapped into the GPU address space twice (an alias range) and next to an
// unmapped page.
#include <stdlib.h>

#include <vector>

#include "nx/gpu/gpu_fixture.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/results.h"
#include "nx/gpu/write_pages.h"

namespace {

using namespace gputest;

constexpr uint64_t P = 0x1000;
// ALIAS sees the guest pages behind DATA .. DATA + 4 pages; HOLE + P is unmapped.
constexpr uint64_t ALIAS = 0xD00000000, HOLE = 0xD10000000;

class Results : public Gpu {
  protected:
    static void SetUpTestSuite()
    {
        Gpu::SetUpTestSuite();
        static bool once = [] {
            pm_lock(&nv.aslock);
            EXPECT_EQ(gmmu_map(ALIAS, gputest::CPU + (DATA - GVA), 4 * P), 0);
            EXPECT_EQ(gmmu_map(HOLE, gputest::CPU + (DATA - GVA) + 8 * P, P), 0);
            EXPECT_EQ(gmmu_map(HOLE + 2 * P, gputest::CPU + (DATA - GVA) + 9 * P, P), 0);
            pm_unlock(&nv.aslock);
            return true;
        }();
        (void)once;
    }
    static void fill(uint64_t gva, const std::vector<uint8_t> &v)
    {
        ASSERT_EQ(mem_write(gputest::CPU + (gva - GVA), v.data(), v.size()), 0);
    }
    static std::vector<uint8_t> guest(uint64_t gva, size_t n)
    {
        std::vector<uint8_t> v(n);
        EXPECT_EQ(mem_read(v.data(), gputest::CPU + (gva - GVA), n), 0);
        return v;
    }
};

TEST_F(Results, PendingPagesCountEachGuestPage)
{
    PendPages *t = (PendPages *)calloc(1, sizeof(PendPages));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(pend_empty(t));
    EXPECT_FALSE(pend_hit(t, DATA, 4 * P));

    pend_add(t, DATA + 0x800, 2 * P, 1); // pages 0..2 of DATA
    pend_add(t, DATA + 2 * P, 16, 1);    // page 2 again
    struct Row {
        uint64_t gva, size;
        int hit;
    } first[] = {
        {DATA, 1, 1},          {DATA + 2 * P + P - 1, 1, 1},
        {DATA + 3 * P, P, 0},  {DATA - P, P, 0},
        {ALIAS + P, 4, 1},                       // the same guest page through another GPU range
        {ALIAS + 3 * P, 4, 0}, {HOLE + P, P, 0}, // unmapped
    };
    for (const Row &r : first)
        EXPECT_EQ(pend_hit(t, r.gva, r.size), r.hit) << std::hex << r.gva;

    // Counted twice, page 2 stays pending until both are gone.
    pend_add(t, DATA + 0x800, 2 * P, -1);
    EXPECT_FALSE(pend_hit(t, DATA, 2 * P));
    EXPECT_TRUE(pend_hit(t, ALIAS + 2 * P, 1));
    pend_add(t, DATA + 2 * P, 16, -1);
    EXPECT_FALSE(pend_hit(t, DATA, 4 * P));
    EXPECT_TRUE(pend_empty(t));

    // Unmapped pages are skipped, and a range running past 2^64 is cut there.
    pend_add(t, HOLE, 3 * P, 1);
    EXPECT_EQ(t->total, 2u);
    EXPECT_TRUE(pend_hit(t, HOLE + 2 * P, 1));
    pend_add(t, HOLE, 3 * P, -1);
    pend_add(t, ~0ull - P, 4 * P, 1);
    EXPECT_FALSE(pend_hit(t, ~0ull - P, 4 * P));
    EXPECT_TRUE(pend_empty(t));
    for (PendLeaf *l : t->leaf)
        free(l);
    free(t);
}

TEST_F(Results, WriteBackKeepsTheGuestsChangesAndStampsOnlyWhenWriting)
{
    const uint64_t at = DATA + 0x10000 + 0x7F0; // runs across a page boundary
    const uint32_t n = 0x40;
    std::vector<uint8_t> org(n), res(n);
    for (uint32_t i = 0; i < n; i++)
        org[i] = (uint8_t)(0x10 + i);
    res = org;
    for (uint32_t i : {0u, 1u, 2u, 9u, 17u, 18u, 40u, 63u})
        res[i] = (uint8_t)~org[i];
    // The guest changed bytes 2 and 40 (which the shader wrote too) and 30 (which it did
    // not) after the snapshot.
    std::vector<uint8_t> now = org;
    now[2] = 0xA2, now[40] = 0xA4, now[30] = 0xA3;
    std::vector<uint8_t> pattern(n + 32, 0x5C);
    fill(at - 16, pattern);
    fill(at, now);

    std::vector<uint8_t> want = now;
    for (uint32_t i = 0; i < n; i++)
        if (res[i] != org[i] && now[i] == org[i])
            want[i] = res[i];

    uint64_t gen = gpu_mem_generation();
    vk_write_changed(at, res.data(), org.data(), n);
    EXPECT_EQ(guest(at, n), want);
    EXPECT_EQ(guest(at - 16, 16), std::vector<uint8_t>(16, 0x5C));
    EXPECT_EQ(guest(at + n, 16), std::vector<uint8_t>(16, 0x5C));
    EXPECT_TRUE(gpu_mem_dirty_since(gen, at, n));
    EXPECT_FALSE(vk_result_landing());

    // Nothing changed by the shader, or only bytes the guest changed: no write, no stamp.
    gen = gpu_mem_generation();
    std::vector<uint8_t> before = guest(at, n);
    vk_write_changed(at, org.data(), org.data(), n);
    std::vector<uint8_t> only(org);
    only[30] = 0x77;
    vk_write_changed(at, only.data(), org.data(), n);
    EXPECT_EQ(guest(at, n), before);
    EXPECT_FALSE(gpu_mem_dirty_since(gen, at, n));

    // A result over an unmapped page: the mapped pages get their bytes, nothing faults.
    std::vector<uint8_t> zeros(3 * P, 0), ones(3 * P, 0xFF);
    fill(DATA + 8 * P, std::vector<uint8_t>(2 * P, 0));
    vk_write_changed(HOLE, ones.data(), zeros.data(), 3 * P);
    EXPECT_EQ(guest(DATA + 8 * P, 2 * P), std::vector<uint8_t>(2 * P, 0xFF));
}

TEST_F(Results, BackingOverlap)
{
    struct Row {
        uint64_t a, an, b, bn;
        int hit;
    } rows[] = {
        {DATA, 16, DATA + 8, 16, 1},            // by address
        {DATA, 16, DATA + 16, 16, 1},           // apart, but in one guest page
        {DATA + P - 16, 16, DATA + P, 16, 0},   // adjacent pages
        {DATA, 0, DATA, 16, 0},                 // empty
        {DATA + P, 4, ALIAS + P + 0x800, 4, 1}, // one guest page through two ranges
        {DATA + P, 4, ALIAS + 2 * P, P, 0},
        {ALIAS, 4 * P, DATA + 3 * P + 8, 1, 1},
        {DATA, 100 * P, ALIAS + 3 * P, 1, 1}, // more than 64 pages on the longer side
        {ALIAS, 70 * P, DATA + 2 * P, 8, 1},  // the longer side first
        {HOLE + P, P, DATA, 64 * P, 0},       // unmapped
        {~0ull - 8, 64, DATA, 16, 1},         // wraps: counted as overlapping
    };
    for (const Row &r : rows)
        EXPECT_EQ(vk_backing_overlap(r.a, r.an, r.b, r.bn), r.hit)
            << std::hex << r.a << "+" << r.an << " " << r.b << "+" << r.bn;
}

} // namespace
