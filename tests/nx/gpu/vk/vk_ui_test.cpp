// The UI pass in a window on a private Xvfb display, with lavapipe and the validation layer
// (synchronization checks on): over a presented guest frame, the on-screen controls, the
// input guide and the overlay menu reach the window (read back through xwd) as the CPU
// reference of the same quads draws them. A new atlas shows in the very frame it was set
// for, and after the window changes size the pass draws into the new swapchain's images.
#include "nx/gpu/vk/vk_ui.h"

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_view.h"
#include "common/ui_quads.h"
#include "common/ui_reference.h"
#include "common/vk_env.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/vk.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/input_prompts.h"
#include "nx/runtime/platform/onscreen.h"
#include "nx/runtime/platform/overlay.h"
#include "nx/runtime/runtime.h"

namespace {

using namespace frameview;

constexpr uint64_t GUEST = 0x40000000, GUEST_SIZE = 0x1000000;

std::unique_ptr<VkEnv> g_env;

std::string window_id(void)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(g_win, &info) || info.subsystem != SDL_SYSWM_X11)
        return "";
    return std::to_string((unsigned long)info.info.x11.window);
}

void window_events(void)
{
    SDL_Event e;
    while (SDL_PollEvent(&e))
        window_event(&e);
}

// The atlas the window was opened with (the pass lets the front end free its pixels once
// they are on the GPU, so the test keeps a copy).
std::vector<uint8_t> g_atlas;
int g_aw, g_ah;

// The quads of the UI as the front end describes them for a window of w x h whose safe area
// is the whole window.
std::vector<KivUiQuad> ui_quads(int w, int h)
{
    UiQuads q;
    const int safe[4] = {0, 0, w, h};
    ui_lock();
    vpad_draw(&q.list, safe);
    if (!overlay_shown() && !vpad_editing())
        input_prompts_draw(&q.list, safe);
    overlay_draw(&q.list, w, h);
    ui_unlock();
    return {q.begin(), q.end()};
}

class VkUi : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
               1);
        g_env = std::make_unique<VkEnv>(true);
        ASSERT_EQ(g_env->error(), "");
        mem_init();
        ASSERT_EQ(mem_map(GUEST, GUEST_SIZE, MS_NORMAL, PERM_RW), 0);
        g_opt_headless = 0;
        video_init("ui test");
        ASSERT_EQ(g_renderer_up.load(), 1);
        ASSERT_NE(g_win, nullptr);
        ui_lock();
        int version;
        if (const uint8_t *p = ui_atlas(&g_aw, &g_ah, &version))
            g_atlas.assign(p, p + (size_t)g_aw * g_ah * 4);
        ui_unlock();
        ASSERT_FALSE(g_atlas.empty());
    }
    static void TearDownTestSuite() { g_renderer->release_window(); }
    void SetUp() override
    {
        ui_lock();
        vpad_release();
        vpad_config()->on = 0;
        vpad_edit(0);
        if (overlay_shown())
            overlay_toggle();
        g_input_prompts_mode = 0;
        ui_unlock();
    }
    void TearDown() override { EXPECT_NO_VALIDATION(*g_env); }

    uint32_t k = 0;

    // Shows a new whole guest frame of w x h (the window's size) and answers the picture the
    // window must show under the UI.
    UiPicture present(uint32_t w, uint32_t h)
    {
        GuestFrame f{w, h, 1, 0, 1, {0, 0, 0, 0}, 0};
        k++;
        std::vector<uint8_t> b = guest_bytes(f, k);
        EXPECT_LE(b.size(), GUEST_SIZE);
        EXPECT_EQ(mem_write(GUEST, b.data(), b.size()), 0);
        g_renderer->present_buffer(GUEST, f.w, f.h, pitch_of(f), f.layout, f.bhl, f.fmt, f.crop,
                                   f.transform);
        UiPicture p;
        p.w = (int)w;
        p.h = (int)h;
        p.px = expected_window(f, k, w, h);
        return p;
    }

    // The window once it matches `want` within 2 per channel, or the last capture's
    // difference after 5 s (presentation reaches the X server on its own time).
    UiDiff capture_until(const UiPicture &want)
    {
        UiDiff d;
        d.off = (size_t)want.w * want.h;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            XwdImage img = xwd_capture(*g_env->x, window_id());
            if (img.error.empty() && (int)img.width == want.w && (int)img.height == want.h) {
                d = ui_compare(want, img.pixels, 2);
                if (!d.off)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return d;
    }
};

TEST_F(VkUi, EachScreenOverTheGameMatchesTheCpuReference)
{
    struct Row {
        const char *name;
        std::function<void()> set;
    };
    const std::vector<Row> rows = {
        {"on-screen controls (sprites turned, smooth and sharp)",
         [] {
             ui_lock();
             vpad_config()->on = 1;
             ui_unlock();
         }},
        {"the d-pad held right: its sprite a quarter turn",
         [] {
             int w, h;
             SDL_GetWindowSize(g_win, &w, &h);
             const int safe[4] = {0, 0, w, h};
             ui_lock();
             vpad_config()->on = 1;
             ui_unlock();
             // A finger near the right edge of the d-pad as drawn (its sprite at rest).
             const KivUiRect rest = kiv_controls_sprites[28];
             for (const KivUiQuad &q : ui_quads(w, h))
                 if (q.u == rest.u && q.v == rest.v && q.uw == rest.w && q.vh == rest.h) {
                     ui_lock();
                     EXPECT_EQ(vpad_down(7, q.x + q.w * 0.9f, q.y + q.h / 2, safe), 1);
                     ui_unlock();
                 }
         }},
        {"the controls' edit mode with its toolbar",
         [] {
             ui_lock();
             vpad_edit(1);
             ui_unlock();
         }},
        {"input guide",
         [] {
             KivPadMap map;
             kiv_pad_map_position(&map);
             ui_lock();
             g_input_prompts_mode = 1;
             input_prompts_update(TROQ_INPUT_XBOX, &map, -1);
             ui_unlock();
         }},
        {"overlay menu",
         [] {
             ui_lock();
             overlay_toggle();
             ui_unlock();
         }},
        {"overlay menu over the controls", [] {
             ui_lock();
             vpad_config()->on = 1;
             overlay_toggle();
             ui_unlock();
         }}};
    int w, h;
    SDL_GetWindowSize(g_win, &w, &h);
    bool turned = false;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.set();
        UiPicture under = present((uint32_t)w, (uint32_t)h);
        std::vector<KivUiQuad> quads = ui_quads(w, h);
        ASSERT_FALSE(quads.empty());
        for (const KivUiQuad &q : quads)
            turned |= q.turn != 0;
        UiPicture want = ui_reference(quads, g_atlas.data(), g_aw, g_ah, under, g_vk.sc_srgb != 0);
        UiDiff d = capture_until(want);
        EXPECT_EQ(d.off, 0u) << d.text();
    }
    // The d-pad's arms are one sprite turned: the table above draws quarter turns.
    EXPECT_TRUE(turned);
}

TEST_F(VkUi, ANewAtlasShowsInTheFrameItWasSetFor)
{
    int w, h;
    SDL_GetWindowSize(g_win, &w, &h);
    ui_lock();
    vpad_config()->on = 1;
    ui_unlock();
    present((uint32_t)w, (uint32_t)h);
    // The same sprites with red and blue swapped: only the new atlas draws them so. (The
    // copy is premultiplied already, which the new atlas takes as straight alpha: it is
    // what the front end keeps for the upload that the picture is drawn with.)
    std::vector<uint8_t> swapped = g_atlas;
    for (size_t i = 0; i < swapped.size(); i += 4)
        std::swap(swapped[i], swapped[i + 2]);
    ui_atlas_set(swapped.data(), g_aw, g_ah);
    ui_lock();
    int version;
    const uint8_t *p = ui_atlas(&g_aw, &g_ah, &version);
    ASSERT_NE(p, nullptr);
    swapped.assign(p, p + swapped.size());
    ui_unlock();
    // One frame only: a pass that drew before uploading would show the old colours.
    UiPicture under = present((uint32_t)w, (uint32_t)h);
    UiPicture want =
        ui_reference(ui_quads(w, h), swapped.data(), g_aw, g_ah, under, g_vk.sc_srgb != 0);
    UiDiff d = capture_until(want);
    EXPECT_EQ(d.off, 0u) << d.text();
    controls_atlas();
}

TEST_F(VkUi, AfterTheWindowChangesSizeTheNewImagesGetTheUi)
{
    ui_lock();
    vpad_config()->on = 1;
    ui_unlock();
    int w0, h0;
    SDL_GetWindowSize(g_win, &w0, &h0);
    present((uint32_t)w0, (uint32_t)h0);
    const int sizes[2][2] = {{960, 540}, {w0, h0}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        SDL_SetWindowSize(g_win, s[0], s[1]);
        // The window's size arrives as events; the swapchain follows at the next present.
        int w = 0, h = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((w != s[0] || h != s[1]) && std::chrono::steady_clock::now() < deadline) {
            window_events();
            SDL_GetWindowSize(g_win, &w, &h);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(w, s[0]);
        ASSERT_EQ(h, s[1]);
        UiDiff d;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            window_events();
            UiPicture under = present((uint32_t)w, (uint32_t)h);
            UiPicture want =
                ui_reference(ui_quads(w, h), g_atlas.data(), g_aw, g_ah, under, g_vk.sc_srgb != 0);
            d = capture_until(want);
        } while (d.off && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(d.off, 0u) << d.text();
        EXPECT_EQ(g_vk.sc_extent.width, (uint32_t)w);
    }
}

} // namespace
