// Presentation in a window on a private Xvfb display, with lavapipe and the validation layer
// (synchronization checks on): guest frames of each format and layout, cropped and flipped,
// reach the window letterboxed exactly as worked out by the test (read back through xwd),
// the screenshot PNG holds the shown part at the frame's own size, and the present timing
// file counts the frames. A hidden window still counts frames but draws none; a
// submission the queue refuses gives up its image without presenting it.
#include "nx/gpu/vk/present.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_view.h"
#include "common/log_capture.h"
#include "common/vk_env.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/runtime.h"

namespace {

using namespace frameview;

constexpr uint64_t GUEST = 0x40000000, GUEST_SIZE = 0x1000000, GVA = 0x500000000;
constexpr uint32_t W = 1280, H = 720;

std::unique_ptr<VkEnv> g_env;
std::string g_csv;

class VkPresent : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
               1);
        g_env = std::make_unique<VkEnv>(true);
        ASSERT_EQ(g_env->error(), "");
        g_csv = g_env->dir / "present.csv";
        setenv("KIV_PRESENT_CSV", g_csv.c_str(), 1);
        mem_init();
        ASSERT_EQ(mem_map(GUEST, GUEST_SIZE, MS_NORMAL, PERM_RW), 0);
        g_opt_headless = 0;
        // The window is to show the frames alone, without the input guide over them.
        g_input_prompts_mode = 0;
        video_init("present test");
        ASSERT_EQ(g_renderer_up.load(), 1);
        ASSERT_NE(g_renderer->present_buffer, nullptr);
    }
    // The window's surface goes before the display does.
    static void TearDownTestSuite() { g_renderer->release_window(); }
    void TearDown() override { EXPECT_NO_VALIDATION(*g_env); }

    // Shows frame k of f as the display path does.
    void present(const GuestFrame &f, uint32_t k)
    {
        std::vector<uint8_t> b = guest_bytes(f, k);
        ASSERT_LE(b.size(), GUEST_SIZE);
        ASSERT_EQ(mem_write(GUEST, b.data(), b.size()), 0);
        g_renderer->present_buffer(GUEST, f.w, f.h, pitch_of(f), f.layout, f.bhl, f.fmt, f.crop,
                                   f.transform);
    }
};

std::string window_id(void)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(g_win, &info) || info.subsystem != SDL_SYSWM_X11)
        return "";
    return std::to_string((unsigned long)info.info.x11.window);
}

// The window's own events, as the window keeps its state from them (the test is about what
// the presentation does with that state, not about the event loop).
void window_events(void)
{
    SDL_Event e;
    while (SDL_PollEvent(&e))
        window_event(&e);
    SDL_Delay(5);
}

// The window's pixels once they equal `want` (presentation reaches the X server on its
// own time), or the last capture after 5 s.
XwdImage capture_until(const std::vector<uint32_t> &want)
{
    XwdImage img;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        img = xwd_capture(*g_env->x, window_id());
        if (img.error.empty() && img.pixels.size() == want.size() && !differing(img.pixels, want))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return img;
}

std::vector<uint32_t> hash_input(const std::vector<uint32_t> &rgb, std::vector<uint8_t> *bytes)
{
    bytes->resize(rgb.size() * 4);
    for (size_t i = 0; i < rgb.size(); i++) {
        (*bytes)[4 * i] = (uint8_t)(rgb[i] >> 16);
        (*bytes)[4 * i + 1] = (uint8_t)(rgb[i] >> 8);
        (*bytes)[4 * i + 2] = (uint8_t)rgb[i];
        (*bytes)[4 * i + 3] = 255;
    }
    return rgb;
}

// FNV-1a over the pixels as 32-bit words, as the screenshot's hash is defined.
uint64_t fnv_words(const std::vector<uint8_t> &bytes)
{
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w = (uint32_t)bytes[i] | (uint32_t)bytes[i + 1] << 8 |
                     (uint32_t)bytes[i + 2] << 16 | (uint32_t)bytes[i + 3] << 24;
        h = (h ^ w) * 0x100000001b3ull;
    }
    return h;
}

TEST_F(VkPresent, FramesReachTheWindowAndTheScreenshotAsTheyShould)
{
    // Before any frame there is no picture: the empty hash and no file.
    std::string none = g_env->dir / "none";
    EXPECT_EQ(g_renderer->screenshot(none.c_str()), VK_SCREENSHOT_NONE);
    EXPECT_FALSE(kiv_is_file((none + ".png").c_str()));

    struct Row {
        const char *name;
        GuestFrame f;
    };
    const std::vector<Row> rows = {
        {"whole frame", {W, H, 1, 0, 1, {0, 0, 0, 0}, 0}},
        {"flipped horizontally", {W, H, 1, 0, 1, {0, 0, 0, 0}, 1}},
        {"flipped vertically", {W, H, 1, 0, 1, {0, 0, 0, 0}, 2}},
        {"flipped both ways", {W, H, 1, 0, 1, {0, 0, 0, 0}, 3}},
        {"cropped to the window's size", {1600, 900, 1, 0, 1, {160, 90, 1440, 810}, 0}},
        {"cropped narrower: pillarboxed", {W, H, 1, 0, 1, {320, 0, 960, 720}, 1}},
        {"cropped lower: letterboxed", {W, H, 1, 0, 1, {0, 180, 1280, 540}, 0}},
        {"a negative left edge: the whole frame", {W, H, 1, 0, 1, {-1, 0, 100, 100}, 0}},
        {"a top past the frame: from row 0", {W, H, 1, 0, 1, {0, 800, 640, 900}, 2}},
        {"a crop past the frame's right: cut there", {W, H, 1, 0, 1, {640, 0, 4000, 720}, 0}},
        {"block-linear", {W, H, 3, 4, 1, {0, 0, 0, 0}, 0}},
        {"block-linear, two GOBs high, cropped", {W, H, 3, 1, 1, {320, 0, 960, 720}, 3}},
        {"BGRA_8888", {W, H, 1, 0, 5, {0, 0, 0, 0}, 0}},
        {"RGB_888 at 3 bytes a pixel", {W, H, 1, 0, 3, {0, 0, 0, 0}, 1}},
        {"RGB_565 block-linear", {W, H, 3, 2, 4, {0, 0, 0, 0}, 0}},
    };
    uint32_t k = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        k++;
        present(row.f, k);
        std::vector<uint32_t> want = expected_window(row.f, k, W, H);
        XwdImage img = capture_until(want);
        ASSERT_EQ(img.error, "");
        ASSERT_EQ(img.width, W);
        ASSERT_EQ(img.height, H);
        size_t first = 0;
        size_t bad = differing(img.pixels, want, &first);
        EXPECT_EQ(bad, 0u) << "first at " << first % W << "," << first / W << ": " << std::hex
                           << img.pixels[first] << " for " << want[first];

        std::string base = g_env->dir / ("shot" + std::to_string(k));
        std::vector<uint32_t> shot = expected_shot(row.f, k);
        std::vector<uint8_t> bytes;
        hash_input(shot, &bytes);
        EXPECT_EQ(g_renderer->screenshot(base.c_str()), fnv_words(bytes));
        Png png = read_png(base + ".png");
        ASSERT_EQ(png.error, "");
        Rect r = shown_rect(row.f);
        EXPECT_EQ(png.w, r.w());
        EXPECT_EQ(png.h, r.h());
        EXPECT_EQ(differing(png.rgb, shot), 0u);
    }
    // A frame at half the window's size is scaled up to fill it: inside each 8 x 8 square
    // of one colour the window shows that colour.
    GuestFrame half{640, 360, 1, 0, 1, {0, 0, 0, 0}, 0};
    std::vector<uint8_t> b(640 * 360 * 4);
    for (uint32_t y = 0; y < 360; y++)
        for (uint32_t x = 0; x < 640; x++) {
            uint32_t c = pattern(x / 8, y / 8, 7);
            uint8_t *p = &b[(y * 640 + x) * 4];
            p[0] = (uint8_t)(c >> 16), p[1] = (uint8_t)(c >> 8), p[2] = (uint8_t)c, p[3] = 255;
        }
    ASSERT_EQ(mem_write(GUEST, b.data(), b.size()), 0);
    g_renderer->present_buffer(GUEST, 640, 360, 640 * 4, 1, 0, 1, half.crop, 0);
    std::vector<uint32_t> want(W * H);
    auto inner = [](uint32_t v) { return v % 16 >= 2 && v % 16 <= 13; };
    XwdImage img;
    size_t bad = 0;
    for (int tries = 0; tries < 50; tries++) {
        img = xwd_capture(*g_env->x, window_id());
        ASSERT_EQ(img.error, "");
        bad = 0;
        for (uint32_t y = 0; y < H; y++)
            for (uint32_t x = 0; x < W; x++)
                if (inner(x) && inner(y))
                    bad += img.pixels[y * W + x] != pattern(x / 16, y / 16, 7);
        if (!bad)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(bad, 0u);
}

TEST_F(VkPresent, AHiddenWindowCountsFramesButDrawsNone)
{
    GuestFrame f{W, H, 1, 0, 1, {0, 0, 0, 0}, 0};
    present(f, 40);
    capture_until(expected_window(f, 40, W, H));
    SDL_HideWindow(g_win);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend_window_shown() && std::chrono::steady_clock::now() < deadline)
        window_events();
    ASSERT_EQ(backend_window_shown(), 0);
    const uint32_t presented = g_vk_present;
    const uint64_t dropped = g_vk_dropped;
    for (uint32_t k = 41; k < 44; k++)
        present(f, k);
    EXPECT_EQ(g_vk_present, presented + 3);
    EXPECT_EQ(g_vk_dropped, dropped) << "nothing was acquired, so nothing was dropped";
    // Every 600th frame the statistics are logged: small frames up to the next one.
    GuestFrame small{16, 16, 1, 0, 1, {0, 0, 0, 0}, 0};
    while (g_vk_present % 600 != 599)
        present(small, 1);
    present(f, 43);
    std::string log = g_env->log();
    size_t at = log.find("vulkan: 600 frames presented, ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(
        log.find(" not shown for want of a swapchain image, 0 dropped by the buffer queue\n", at),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("vulkan: descriptor sets 0 written, 0 reused\n"), std::string::npos);
    EXPECT_NE(log.find("vulkan: 0 draws, 0 skipped; 0 dispatches in 0 batches (0 ms waiting), 0 "
                       "skipped; "),
              std::string::npos);
    // The picture is still the last frame's.
    std::string base = g_env->dir / "hidden";
    std::vector<uint8_t> bytes;
    hash_input(expected_shot(f, 43), &bytes);
    EXPECT_EQ(g_renderer->screenshot(base.c_str()), fnv_words(bytes));
    SDL_ShowWindow(g_win);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!backend_window_shown() && std::chrono::steady_clock::now() < deadline)
        window_events();
    ASSERT_EQ(backend_window_shown(), 1);
    present(f, 44);
    XwdImage img = capture_until(expected_window(f, 44, W, H));
    EXPECT_EQ(differing(img.pixels, expected_window(f, 44, W, H)), 0u);
}

TEST_F(VkPresent, AFrameHeldByARenderTargetIsShownFromIt)
{
    // A render target over the frame's memory, loaded with frame 70.
    GuestFrame f{W, H, 1, 0, 1, {0, 0, 0, 0}, 0};
    ASSERT_EQ(gmmu_map(GVA, GUEST, GUEST_SIZE), 0);
    std::vector<uint8_t> b = guest_bytes(f, 70);
    ASSERT_EQ(mem_write(GUEST, b.data(), b.size()), 0);
    vk_lock();
    Surf *rt = vk_rt(GVA, W, H, 0xD5, 0x1000, 0, 0);
    ASSERT_NE(rt, nullptr);
    vk_rt_reload(GVA);
    vk_unlock();
    // The CPU writes frame 71 behind the GPU's back: the target still holds 70, and that is
    // what is shown, in the window and in the screenshot.
    b = guest_bytes(f, 71);
    ASSERT_EQ(mem_write(GUEST, b.data(), b.size()), 0);
    const uint64_t reloads = g_vk_rt_reloads;
    g_renderer->present_buffer(GUEST, W, H, W * 4, 1, 0, 1, f.crop, 2);
    EXPECT_EQ(g_vk_rt_reloads, reloads);
    GuestFrame flipped = f;
    flipped.transform = 2;
    std::vector<uint32_t> want = expected_window(flipped, 70, W, H);
    XwdImage img = capture_until(want);
    EXPECT_EQ(differing(img.pixels, want), 0u);
    std::vector<uint8_t> bytes;
    hash_input(expected_shot(flipped, 70), &bytes);
    EXPECT_EQ(g_renderer->screenshot(nullptr), fnv_words(bytes));
    vk_lock();
    EXPECT_EQ(rt->last_used, g_vk_present);
    vk_unlock();
    ASSERT_EQ(gmmu_unmap(GVA, GUEST_SIZE, 1, GUEST), 0);
}

// The queue's submission, refusing the next call.
PFN_vkQueueSubmit2 g_real_submit;
VKAPI_ATTR VkResult VKAPI_CALL refused_submit(VkQueue, uint32_t, const VkSubmitInfo2 *, VkFence)
{
    vkQueueSubmit2 = g_real_submit;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(VkPresent, ARefusedSubmissionGivesUpItsImageInsteadOfPresentingIt)
{
    GuestFrame f{W, H, 1, 0, 1, {0, 0, 0, 0}, 0};
    LogCapture log;
    g_real_submit = vkQueueSubmit2;
    vkQueueSubmit2 = refused_submit;
    present(f, 50);
    EXPECT_EQ(vkQueueSubmit2, g_real_submit);
    EXPECT_NE(log.text().find("failed: VK_ERROR_OUT_OF_DEVICE_MEMORY"), std::string::npos);
    // The next frames find a new swapchain and show.
    present(f, 51);
    present(f, 52);
    XwdImage img = capture_until(expected_window(f, 52, W, H));
    EXPECT_EQ(differing(img.pixels, expected_window(f, 52, W, H)), 0u);
}

TEST_F(VkPresent, ThePresentTimingFileHasALinePerGameFrame)
{
    GuestFrame f{64, 32, 1, 0, 1, {0, 0, 0, 0}, 0};
    for (uint32_t k = 60; k < 65; k++)
        present(f, k);
    vk_lock();
    const uint32_t presented = g_vk_present;
    vk_unlock();
    ASSERT_GE(presented, 5u);
    fflush(nullptr);
    std::string csv = get_file(g_csv);
    EXPECT_EQ(csv.rfind("present,elapsed_ns,interval_ns,draws,finishes,finish_ns\n", 0), 0u);
    size_t lines = std::count(csv.begin(), csv.end(), '\n');
    EXPECT_EQ(lines, 1u + presented) << csv;
    EXPECT_NE(csv.find("\n" + std::to_string(presented) + ","), std::string::npos);
}

} // namespace
