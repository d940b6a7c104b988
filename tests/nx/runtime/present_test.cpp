// Frame conversion on the CPU and frame pacing: every guest pixel format widened to RGBA8
// as its bit layout says, pitch-linear rows with padding and block-linear surfaces laid out
// by the test's own GOB walk, unreadable memory giving a black frame; and the pacing of
// dequeues at a frame-rate limit, at the game's swap interval and after a stall.
#include "nx/runtime/present.h"

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

constexpr uint64_t GUEST = 0x30000000, GUEST_SIZE = 0x100000;

class Present : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool once = [] {
            mem_init();
            EXPECT_EQ(mem_map(GUEST, GUEST_SIZE, MS_NORMAL, PERM_RW), 0);
            return true;
        }();
        (void)once;
    }
};

uint32_t rgba(const std::vector<uint8_t> &out, size_t i)
{
    uint32_t v;
    memcpy(&v, &out[4 * i], 4);
    return v;
}

TEST_F(Present, EveryFormatBecomesRgba8)
{
    struct Row {
        const char *name;
        uint32_t fmt;
        std::vector<uint8_t> pixel;
        uint32_t want; // red in the lowest byte
    };
    const std::vector<Row> rows = {
        {"RGBA_8888", 1, {0x11, 0x22, 0x33, 0x44}, 0x44332211},
        {"RGBX_8888", 2, {0x11, 0x22, 0x33, 0x44}, 0x44332211},
        {"BGRA_8888", 5, {0x11, 0x22, 0x33, 0x44}, 0x44112233},
        {"RGB_888", 3, {0x11, 0x22, 0x33}, 0xFF332211},
        {"RGB_565 red", 4, {0x00, 0xF8}, 0xFF0000FF},
        {"RGB_565 green", 4, {0xE0, 0x07}, 0xFF00FF00},
        {"RGB_565 blue", 4, {0x1F, 0x00}, 0xFFFF0000},
        {"RGB_565 middle grey", 4, {0x10, 0x84}, 0xFF848284},
        {"RGBA_5551 red", 6, {0x01, 0xF8}, 0xFF0000FF},
        {"RGBA_5551 green", 6, {0xC0, 0x07}, 0xFF00FF00},
        {"RGBA_5551 blue", 6, {0x3E, 0x00}, 0xFFFF0000},
        {"RGBA_4444 red", 7, {0x00, 0xF0}, 0xFF0000FF},
        {"RGBA_4444 green", 7, {0x00, 0x0F}, 0xFF00FF00},
        {"RGBA_4444 blue", 7, {0xF0, 0x00}, 0xFFFF0000},
        {"RGBA_4444 alpha only", 7, {0x0F, 0x00}, 0xFF000000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Three pixels in a row of a padded pitch: the middle one is the row's.
        const uint32_t bpp = (uint32_t)row.pixel.size(), pitch = 3 * bpp + 5;
        ASSERT_EQ(vi_format_bytes(row.fmt), bpp);
        std::vector<uint8_t> img(2 * pitch, 0xAB);
        for (int y = 0; y < 2; y++)
            memcpy(&img[y * pitch + bpp], row.pixel.data(), bpp);
        ASSERT_EQ(mem_write(GUEST, img.data(), img.size()), 0);
        std::vector<uint8_t> out(3 * 2 * 4);
        ASSERT_EQ(vi_convert_cpu(GUEST, 3, 2, pitch, 1, 0, row.fmt, out.data()), 0);
        EXPECT_EQ(rgba(out, 1), row.want);
        EXPECT_EQ(rgba(out, 4), row.want);
    }
}

// The byte of pixel byte (xb, y) in a block-linear surface, walked as the format defines it:
// 64-byte x 8-row GOBs, 2^bh GOBs to a block, blocks row-major.
uint64_t gob_walk(uint32_t xb, uint32_t y, uint32_t width_bytes, uint32_t bh)
{
    const uint32_t gobs_wide = (width_bytes + 63) / 64;
    const uint32_t block_rows = 8u << bh;
    const uint64_t block = (uint64_t)(y / block_rows) * gobs_wide + xb / 64;
    const uint32_t gob_in_block = (y % block_rows) / 8;
    const uint32_t x = xb % 64, r = y % 8;
    const uint32_t in_gob =
        (x / 32) * 256 + (r / 2) * 64 + ((x / 16) % 2) * 32 + (r % 2) * 16 + x % 16;
    return block * (512ull << bh) + gob_in_block * 512 + in_gob;
}

TEST_F(Present, BlockLinearSurfacesComeOutInRows)
{
    for (auto [w, h, bh] : std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
             {16, 8, 0}, {40, 30, 1}, {100, 70, 2}, {64, 130, 4}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " block height " << bh);
        const uint64_t bytes = vi_frame_bytes(w, h, 0, 3, bh, 1);
        ASSERT_GT(bytes, 0u);
        ASSERT_LE(bytes, GUEST_SIZE);
        std::vector<uint8_t> surf(bytes, 0);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint32_t v = (x * 7 + y * 131) * 0x01010101u ^ 0x00FF00FFu;
                memcpy(&surf[gob_walk(4 * x, y, 4 * w, bh)], &v, 4);
            }
        ASSERT_EQ(mem_write(GUEST, surf.data(), surf.size()), 0);
        std::vector<uint8_t> out((size_t)w * h * 4);
        ASSERT_EQ(vi_convert_cpu(GUEST, w, h, 0, 3, bh, 1, out.data()), 0);
        int wrong = 0;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                wrong +=
                    rgba(out, (size_t)y * w + x) != ((x * 7 + y * 131) * 0x01010101u ^ 0x00FF00FFu);
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(Present, UnreadableMemoryGivesABlackFrame)
{
    std::vector<uint8_t> out(4 * 4, 0x55);
    EXPECT_EQ(vi_convert_cpu(GUEST + GUEST_SIZE - 8, 2, 2, 8, 1, 0, 1, out.data()), -1);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(rgba(out, i), 0xFF000000u);
    EXPECT_EQ(vi_convert_cpu(GUEST, 2, 2, 8, 3, 6, 1, out.data()), -1) << "block height past 5";
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST_F(Present, DequeuesArePacedToTheLimitOrTheSwapInterval)
{
    const int saved = g_opt_fps;
    // 30 frames a second: the second dequeue a frame's time after the first.
    g_opt_fps = 30;
    present_pace_reset();
    auto t0 = Clock::now();
    present_pace(1);
    EXPECT_LT(ms_since(t0), 20.0) << "the first frame is not held";
    auto t1 = Clock::now();
    present_pace(1);
    EXPECT_GE(ms_since(t1), 32.0);
    // After a stall the pace restarts from now instead of rushing the frames it missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t2 = Clock::now();
    present_pace(1);
    EXPECT_LT(ms_since(t2), 20.0);
    auto t3 = Clock::now();
    present_pace(1);
    EXPECT_GE(ms_since(t3), 32.0);

    // The game's pace: its swap interval in 60 Hz frames; interval 0 is not held.
    g_opt_fps = -1;
    present_pace_reset();
    present_pace(2);
    auto t4 = Clock::now();
    present_pace(2);
    EXPECT_GE(ms_since(t4), 33.0);
    auto t5 = Clock::now();
    present_pace(0);
    present_pace(0);
    EXPECT_LT(ms_since(t5), 20.0);
    // No limit: nothing is held.
    g_opt_fps = 0;
    auto t6 = Clock::now();
    for (int i = 0; i < 10; i++)
        present_pace(1);
    EXPECT_LT(ms_since(t6), 20.0);
    g_opt_fps = saved;
}

} // namespace
