// GPU memory access and the block-linear layout: surfaces swizzled by the project and by
// this test's own layout (written from the GOB and block description, walking memory in
// order), reads and writes through the page table across unmapped and scattered pages,
// contiguous host pointers, shader code cut at the end of guest memory, releases with no
// renderer, and the colour formats' sizes.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "nx/gpu/gpu.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"

namespace {

// ---- the test's own block-linear layout ----

// Where byte `off` of a GOB sits in the GOB's 64 x 8 bytes.
void gob_xy(uint32_t off, uint32_t *x, uint32_t *y)
{
    *x = (off & 15) | ((off >> 5) & 1) << 4 | ((off >> 8) & 1) << 5;
    *y = ((off >> 4) & 1) | ((off >> 6) & 3) << 1;
}

// The block-linear image of a pitch image (w_bytes x h rows x d slices, slices h rows
// apart), built by walking the block-linear memory in order: slices of blocks, block rows,
// blocks across, GOBs deep, GOBs down, then the GOB's bytes. Bytes outside the surface stay
// zero.
std::vector<uint8_t> oracle_swizzle(const std::vector<uint8_t> &pitch, uint32_t w_bytes, uint32_t h,
                                    uint32_t d, uint32_t bh, uint32_t bd)
{
    uint32_t gobs_x = (w_bytes + 63) / 64, gobs_y = (h + 7) / 8;
    uint32_t bgy = 1u << bh, bgz = 1u << bd;
    uint32_t blocks_y = (gobs_y + bgy - 1) / bgy, blocks_z = (d + bgz - 1) / bgz;
    std::vector<uint8_t> out((size_t)blocks_z * blocks_y * gobs_x * bgy * bgz * 512, 0);
    size_t at = 0;
    for (uint32_t bz = 0; bz < blocks_z; bz++)
        for (uint32_t by = 0; by < blocks_y; by++)
            for (uint32_t bx = 0; bx < gobs_x; bx++)
                for (uint32_t gz = 0; gz < bgz; gz++)
                    for (uint32_t gy = 0; gy < bgy; gy++)
                        for (uint32_t off = 0; off < 512; off++, at++) {
                            uint32_t x, y;
                            gob_xy(off, &x, &y);
                            x += bx * 64;
                            y += (by * bgy + gy) * 8;
                            uint32_t z = bz * bgz + gz;
                            if (x < w_bytes && y < h && z < d)
                                out[at] = pitch[((size_t)z * h + y) * w_bytes + x];
                        }
    return out;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = (uint8_t)g();
    return v;
}

TEST(BlockLinear, SurfacesMatchTheLayoutByteForByte)
{
    struct Case {
        uint32_t width, height, bpp, bh;
    } cases[] = {
        {16, 8, 4, 0}, {16, 16, 4, 1},  {64, 64, 4, 3},   {100, 37, 4, 2},
        {33, 9, 1, 0}, {7, 3, 16, 0},   {129, 70, 2, 4},  {300, 5, 8, 5},
        {1, 1, 4, 0},  {20, 200, 3, 1}, {1280, 17, 4, 4},
    };
    for (const Case &c : cases) {
        uint32_t wb = c.width * c.bpp;
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " bpp " << c.bpp << " bh " << c.bh);
        std::vector<uint8_t> pitch = noise((size_t)wb * c.height, wb * 31 + c.height);
        std::vector<uint8_t> want = oracle_swizzle(pitch, wb, c.height, 1, c.bh, 0);
        std::vector<uint8_t> got(want.size(), 0);
        swizzle(got.data(), pitch.data(), wb, wb, c.height, c.bh);
        ASSERT_EQ(got, want);
        std::vector<uint8_t> back((size_t)(wb + 5) * c.height, 0xCC);
        deswizzle(back.data(), wb + 5, want.data(), wb, c.height, c.bh);
        for (uint32_t y = 0; y < c.height; y++) {
            ASSERT_EQ(memcmp(&back[(size_t)y * (wb + 5)], &pitch[(size_t)y * wb], wb), 0)
                << "row " << y;
            ASSERT_EQ(back[(size_t)y * (wb + 5) + wb], 0xCC) << "past row " << y;
        }
    }
}

TEST(BlockLinear, OffsetsOfDeepSurfacesMatchTheLayout)
{
    struct Case {
        uint32_t w_bytes, height, depth, bh, bd;
    } cases[] = {{64, 8, 2, 0, 1}, {200, 40, 5, 2, 1}, {96, 20, 9, 1, 2}, {64, 64, 4, 3, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w_bytes << "x" << c.height << "x" << c.depth);
        std::vector<uint8_t> pitch = noise((size_t)c.w_bytes * c.height * c.depth, c.depth);
        std::vector<uint8_t> want = oracle_swizzle(pitch, c.w_bytes, c.height, c.depth, c.bh, c.bd);
        for (uint32_t z = 0; z < c.depth; z++)
            for (uint32_t y = 0; y < c.height; y++)
                for (uint32_t x = 0; x < c.w_bytes; x++) {
                    uint64_t off = bl_offset(x, y, z, c.w_bytes, c.height, c.bh, c.bd);
                    ASSERT_LT(off, want.size());
                    ASSERT_EQ(want[off], pitch[((size_t)z * c.height + y) * c.w_bytes + x])
                        << x << "," << y << "," << z;
                }
    }
    // Points of the layout worth naming.
    EXPECT_EQ(bl_offset(16, 1, 0, 64, 8, 0, 0), 0x30u);
    EXPECT_EQ(bl_offset(32, 0, 0, 64, 8, 0, 0), 0x100u);
    EXPECT_EQ(bl_offset(64, 0, 0, 128, 64, 3, 0), 512u << 3) << "the next block across";
}

TEST(GpuFormats, ColourFormatSizes)
{
    struct Case {
        uint32_t fmt, bpp;
    } cases[] = {{0xC0, 16}, {0xC5, 16}, {0xC6, 8}, {0xCE, 8}, {0xCF, 4}, {0xE8, 2},
                 {0xF2, 2},  {0xF3, 1},  {0xF7, 1}, {0xF8, 2}, {0xF9, 4}, {0xFA, 4},
                 {0xFB, 2},  {0xFC, 2},  {0xFD, 4}, {0, 4}};
    for (const Case &c : cases)
        EXPECT_EQ(gpu_color_bpp(c.fmt), c.bpp) << std::hex << c.fmt;
}

// GPU pages of the tests below: G+0 -> A, G+1 unmapped, G+2 -> B, G+3 -> B+1 page, G+4 ->
// A+3 pages (not next to B+1); the guest page after C's first is not guest memory.
constexpr uint64_t P = 0x1000, G = 0x900000000, A = 0x30000000, B = 0x30100000, C = 0x30200000;

class GpuMemory : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(A, 0x10000, MS_NORMAL, PERM_RW), 0);
        ASSERT_EQ(mem_map(B, 0x10000, MS_NORMAL, PERM_RW), 0);
        ASSERT_EQ(mem_map(C, P, MS_NORMAL, PERM_RW), 0);
        ASSERT_EQ(gmmu_map(G, A, P), 0);
        ASSERT_EQ(gmmu_map(G + 2 * P, B, 2 * P), 0);
        ASSERT_EQ(gmmu_map(G + 4 * P, A + 3 * P, P), 0);
        ASSERT_EQ(gmmu_map(G + 8 * P, C, 2 * P), 0); // the second page has no guest memory
    }
};

TEST_F(GpuMemory, ReadsAndWritesFollowThePageTable)
{
    std::vector<uint8_t> src = noise(5 * P, 7);
    uint64_t g0 = gpu_mem_generation();
    gmem_write(G + 0x800, src.data(), 4 * P);
    EXPECT_GT(gpu_mem_generation(), g0);
    EXPECT_EQ(gpu_mem_dirty_since(g0, G + P, P), 1) << "the unmapped page is stamped too";
    std::vector<uint8_t> got(4 * P);
    gmem_read(G + 0x800, got.data(), got.size());
    for (uint64_t i = 0; i < got.size(); i++) {
        uint64_t gva = G + 0x800 + i;
        bool unmapped = gva >= G + P && gva < G + 2 * P;
        ASSERT_EQ(got[i], unmapped ? 0 : src[i]) << "byte " << i;
    }
    std::vector<uint8_t> in_a(P), in_b(2 * P);
    ASSERT_EQ(mem_read(in_a.data(), A, P), 0);
    ASSERT_EQ(mem_read(in_b.data(), B, 2 * P), 0);
    EXPECT_EQ(memcmp(&in_a[0x800], &src[0], 0x800), 0);
    EXPECT_EQ(memcmp(&in_b[0], &src[0x1800], 2 * P), 0) << "two pages of B";
    EXPECT_EQ(gmem_r32(G + 2 * P), *(uint32_t *)&src[0x1800]);
    gmem_w32(G + 4 * P + 8, 0xDEADBEEF);
    uint32_t w = 0;
    ASSERT_EQ(mem_read(&w, A + 3 * P + 8, 4), 0);
    EXPECT_EQ(w, 0xDEADBEEFu);
}

TEST_F(GpuMemory, HostPointersOnlyForContiguousRanges)
{
    EXPECT_EQ(gmem_ptr(G + 2 * P + 8, 2 * P - 8), g_mem + B + 8);
    EXPECT_EQ(gmem_ptr(G + 3 * P, 2 * P), nullptr) << "B + 1 and A + 3 are not adjacent";
    EXPECT_EQ(gmem_ptr(G + P, 4), nullptr) << "unmapped";
    EXPECT_EQ(gmem_ptr(G + 8 * P, 2 * P), nullptr) << "no guest memory behind the second page";
    EXPECT_EQ(gmem_ptr_untracked(G, P), g_mem + A);
}

TEST_F(GpuMemory, ShaderCodeStopsWhereGuestMemoryEnds)
{
    std::vector<uint8_t> code = noise(P, 9);
    ASSERT_EQ(mem_write(C, code.data(), P), 0);
    std::vector<uint8_t> got(3 * P, 0xAA);
    gmem_read_code(G + 8 * P + 0x100, got.data(), got.size());
    EXPECT_EQ(memcmp(got.data(), &code[0x100], P - 0x100), 0);
    for (size_t i = P - 0x100; i < got.size(); i++)
        ASSERT_EQ(got[i], 0) << "byte " << i;
}

TEST_F(GpuMemory, ReleasesWithoutARendererAreWrittenAtOnce)
{
    static std::vector<std::pair<uint64_t, uint64_t>> calls;
    calls.clear();
    g_gpu_before_write = [](uint64_t gva, uint64_t size) { calls.push_back({gva, size}); };
    uint32_t payload = 0x1234;
    gpu_release_write(G + 0x40, &payload, 4);
    g_gpu_before_write = nullptr;
    uint32_t w = 0;
    ASSERT_EQ(mem_read(&w, A + 0x40, 4), 0);
    EXPECT_EQ(w, 0x1234u);
    // First the synchronisation point, then the write's own range.
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {G + 0x40, 4}}));
}

} // namespace
