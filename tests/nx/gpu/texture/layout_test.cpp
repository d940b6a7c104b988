// Guest texture layout and texel conversions: block-linear level sizes and their lowered
// blocks, layer strides, tight rows from pitch and block-linear levels (zeros past the
// guest data), and the packed 16-bit expansions at the values where truncation and bit
// replication part ways.
#include "nx/gpu/texture/layout.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "nx/gpu/vk/formats.h"

namespace {

constexpr TexBlock RGBA8{1, 1, 4}, BC1{4, 4, 8};

TEST(TexLayout, LevelSizesAndBlocks)
{
    const struct {
        const char *name;
        uint32_t w, h, d;
        TexBlock f;
        uint32_t bh, bd, level;
        uint64_t size;
        uint32_t lbh, lbd;
    } rows[] = {
        // 256 x 256 RGBA8, block height 4: 16 GOBs across, 32 GOB rows.
        {"256x256 level 0", 256, 256, 1, RGBA8, 4, 0, 0, 262144, 4, 0},
        // Level 4 is 16 x 16: one GOB across, two GOB rows, so the block is 2 GOBs high.
        {"256x256 level 4", 256, 256, 1, RGBA8, 4, 0, 4, 1024, 1, 0},
        // A level smaller than one texel still takes one GOB.
        {"level past the chain", 4, 4, 1, RGBA8, 5, 0, 6, 512, 0, 0},
        // Odd sizes round up to whole GOBs and whole blocks.
        {"odd", 33, 17, 1, RGBA8, 2, 0, 0, 3 * 512 * 4, 2, 0},
        // Compressed: 64 x 64 BC1 is 16 x 16 blocks of 8 bytes: 2 GOBs across, 2 rows.
        {"bc1", 64, 64, 1, BC1, 4, 0, 0, 2 * 2 * 512, 1, 0},
        // A volume: 32 x 32 x 4, block depth 1 (2 GOBs deep) holds at level 0 and 1.
        {"volume level 0", 32, 32, 4, RGBA8, 1, 1, 0, 2 * 4 * 4 * 512, 1, 1},
        {"volume level 1", 32, 32, 4, RGBA8, 1, 1, 1, 1 * 2 * 2 * 512, 1, 1},
        {"volume level 2", 32, 32, 4, RGBA8, 1, 1, 2, 1 * 1 * 1 * 512, 0, 0},
    };
    for (const auto &r : rows) {
        uint32_t lbh = 99, lbd = 99;
        EXPECT_EQ(bl_level_size(r.w, r.h, r.d, r.f, r.bh, r.bd, r.level, &lbh, &lbd), r.size)
            << r.name;
        EXPECT_EQ(lbh, r.lbh) << r.name;
        EXPECT_EQ(lbd, r.lbd) << r.name;
        uint32_t bh2 = 99, bd2 = 99;
        bl_level_blocks(r.h, r.d, r.f, r.bh, r.bd, r.level, &bh2, &bd2);
        EXPECT_EQ(bh2, r.lbh) << r.name;
        EXPECT_EQ(bd2, r.lbd) << r.name;
    }
    // A layer holds every level and starts on a whole level-0 block.
    uint32_t a, b;
    const uint64_t l0 = bl_level_size(100, 60, 1, RGBA8, 3, 0, 0, &a, &b),
                   l1 = bl_level_size(100, 60, 1, RGBA8, 3, 0, 1, &a, &b),
                   l2 = bl_level_size(100, 60, 1, RGBA8, 3, 0, 2, &a, &b);
    const uint64_t block = 512ull << 3; // 60 rows: 8 GOB rows keep block height 3
    EXPECT_EQ(bl_layer_size(100, 60, 1, RGBA8, 3, 0, 3),
              (l0 + l1 + l2 + block - 1) / block * block);
    // Sizes that do not fit in 64 bits give 0.
    EXPECT_EQ(
        bl_level_size(UINT32_MAX, UINT32_MAX, UINT32_MAX, TexBlock{1, 1, 255}, 31, 31, 0, &a, &b),
        0u);
}

TEST(TexLayout, LevelRowsReadPitchAndBlockLinearAndZerosPastTheData)
{
    // Pitch-linear: rows 40 bytes apart, 24 used; the last row is cut by the data's end.
    std::vector<uint8_t> src(40 * 3 - 20);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i + 1);
    std::vector<uint8_t> out(24 * 3, 0xCD);
    level_rows(40, src.data(), src.size(), 24, 3, 1, 0, 0, out.data());
    for (uint32_t y = 0; y < 3; y++)
        for (uint32_t x = 0; x < 24; x++) {
            const size_t at = y * 40 + x;
            EXPECT_EQ(out[y * 24 + x], at < src.size() ? src[at] : 0) << x << "," << y;
        }
    // Block-linear, one GOB of 64 x 8 bytes: byte (x, y) sits at the GOB's offset of it.
    std::vector<uint8_t> gob(512);
    for (int i = 0; i < 512; i++)
        gob[i] = (uint8_t)(i * 7 + 3);
    std::vector<uint8_t> rows(64 * 8);
    level_rows(0, gob.data(), 512, 64, 8, 1, 0, 0, rows.data());
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 64; x++) {
            const uint32_t off = ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 +
                                 (y % 2) * 16 + (x % 16);
            ASSERT_EQ(rows[y * 64 + x], gob[off]) << x << "," << y;
        }
    // The same GOB with only its first 300 bytes in guest memory: pieces past them are 0.
    level_rows(0, gob.data(), 300, 64, 8, 1, 0, 0, rows.data());
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 64; x++) {
            const uint32_t off = ((x % 64) / 32) * 256 + ((y % 8) / 2) * 64 + ((x % 32) / 16) * 32 +
                                 (y % 2) * 16 + (x % 16);
            const uint32_t piece = off / 16 * 16;
            ASSERT_EQ(rows[y * 64 + x], piece + 16 <= 300 ? gob[off] : 0) << x << "," << y;
        }
}

TEST(TexLayout, PackedTexelsExpandByReplicatingBits)
{
    const struct {
        int conv;
        uint16_t in;
        uint32_t out;
    } rows[] = {
        {VKC_RGB5A1, 0x8000, 0xFF000000}, // opaque black
        {VKC_RGB5A1, 0x7FFF, 0x00FFFFFF}, // white, alpha 0
        {VKC_RGB5A1, 0x0010, 0x00000084}, // 16 -> 132, not 131
        {VKC_RGB5A1, 0x0001, 0x00000008}, // 1 -> 8
        {VKC_RGB5A1, 0x03E0 | 0x8000, 0xFF00FF00}, {VKC_A5B5G5R1, 0x0001, 0x000000FF},
        {VKC_A5B5G5R1, 0x8000, 0x84000000}, // alpha 16
        {VKC_A5B5G5R1, 0x003E, 0x0000FF00}, // green 31
        {VKC_A5B5G5R1, 0x07C0, 0x00FF0000}, // blue 31
        {VKC_RGBA4, 0x0000, 0x00000000},           {VKC_RGBA4, 0xF00F, 0xFF0000FF},
        {VKC_RGBA4, 0x1234, 0x11223344},
    };
    for (const auto &r : rows) {
        uint8_t in[2] = {(uint8_t)r.in, (uint8_t)(r.in >> 8)}, out[4];
        tex_expand16(r.conv, in, 1, out);
        uint32_t v;
        memcpy(&v, out, 4);
        EXPECT_EQ(v, r.out) << "conversion " << r.conv << " of " << std::hex << r.in;
    }
    // Every 5-bit value replicates its top bits.
    for (uint32_t x = 0; x < 32; x++) {
        const uint16_t in = (uint16_t)x;
        uint8_t out[4];
        tex_expand16(VKC_RGB5A1, (const uint8_t *)&in, 1, out);
        EXPECT_EQ(out[0], (x << 3) | (x >> 2)) << x;
    }
    const float f[3] = {1.5f, -2.0f, 0.25f};
    uint8_t out[16];
    tex_rgb32f((const uint8_t *)f, 1, out);
    float g[4];
    memcpy(g, out, 16);
    EXPECT_EQ(g[0], 1.5f);
    EXPECT_EQ(g[1], -2.0f);
    EXPECT_EQ(g[2], 0.25f);
    EXPECT_EQ(g[3], 1.0f);
}

} // namespace
