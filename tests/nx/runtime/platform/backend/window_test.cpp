// The game window on a private Xvfb display with lavapipe and the validation layer: it
// opens at the configured size with a device and a swapchain of that extent, follows a
// resize, waits while hidden and resumes, makes a new surface after a loss or a return to
// the foreground, and gives the window up for a fatal screen. Any validation message fails
// the test.
#include "nx/runtime/platform/backend/window.h"

#include <gtest/gtest.h>

#include <SDL_syswm.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/vk_env.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"

namespace {

// Runs the front end's event step until cond holds; false after 10 s.
bool pump_until(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        video_poll();
        SDL_Delay(5);
    }
    return true;
}

std::string window_id(void)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(g_win, &info) || info.subsystem != SDL_SYSWM_X11)
        return "";
    return std::to_string((unsigned long)info.info.x11.window);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
        n++;
    return n;
}

// The renderer's repaint, which runs at most every 33 ms: past that, it keeps the swapchain
// fit for the window.
void refresh(void)
{
    SDL_Delay(40);
    g_renderer->refresh();
}

bool window_is(int w, int h)
{
    int ww, wh;
    backend_window_size(&ww, &wh);
    return ww == w && wh == h;
}

TEST(Window, LifecycleUnderXvfb)
{
    VkEnv env(true);
    ASSERT_EQ(env.error(), "");
    g_opt_headless = 0;
    video_init("window test");

    // Opened at the configured size, with a device and a swapchain of that extent.
    ASSERT_NE(g_win, nullptr);
    EXPECT_STREQ(g_title, "window test");
    EXPECT_TRUE(window_is(1280, 720));
    EXPECT_EQ(backend_window_shown(), 1);
    EXPECT_EQ(g_renderer_up.load(), 1);
    ASSERT_NE(g_vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk.sc_extent.width, 1280u);
    EXPECT_EQ(g_vk.sc_extent.height, 720u);
    EXPECT_GE(g_vk.sc_count, 2u);
    EXPECT_NE(g_acquired[0], VK_NULL_HANDLE);
    EXPECT_NE(g_acquired[1], VK_NULL_HANDLE);
    std::string log = env.log();
    EXPECT_NE(log.find("video: SDL 2."), std::string::npos) << log;
    EXPECT_NE(log.find("vulkan: swapchain 1280x720, "), std::string::npos) << log;
    EXPECT_NE(log.find("renderer: Vulkan\n"), std::string::npos);
    int x, y, sw, sh;
    backend_window_safe(&x, &y, &sw, &sh);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(sw, 1280);
    EXPECT_EQ(sh, 720);
    std::string id = window_id();
    ASSERT_NE(id, "");
    XwdImage shot = xwd_capture(*env.x, id);
    ASSERT_EQ(shot.error, "");
    EXPECT_EQ(shot.width, 1280u);
    EXPECT_EQ(shot.height, 720u);
    // The on-screen controls picture went into the UI atlas.
    int aw, ah, version;
    ui_lock();
    const uint8_t *atlas = ui_atlas(&aw, &ah, &version);
    ui_unlock();
    EXPECT_NE(atlas, nullptr);
    EXPECT_EQ(aw, 1024);
    EXPECT_EQ(ah, 1680);
    EXPECT_EQ(version, 1);

    // A resize remakes the swapchain for the new extent.
    SDL_SetWindowSize(g_win, 640, 360);
    ASSERT_TRUE(pump_until([] { return window_is(640, 360); })) << "no resize event";
    refresh();
    EXPECT_EQ(g_vk.sc_extent.width, 640u);
    EXPECT_EQ(g_vk.sc_extent.height, 360u);
    EXPECT_NE(env.log().find("vulkan: swapchain 640x360, "), std::string::npos);
    shot = xwd_capture(*env.x, id);
    EXPECT_EQ(shot.width, 640u);
    EXPECT_EQ(shot.height, 360u);

    // Hidden, nothing is made; shown again, the swapchain follows the window.
    SDL_HideWindow(g_win);
    ASSERT_TRUE(pump_until([] { return backend_window_shown() == 0; }));
    size_t made = count(env.log(), "vulkan: swapchain ");
    refresh();
    refresh();
    EXPECT_EQ(count(env.log(), "vulkan: swapchain "), made);
    SDL_ShowWindow(g_win);
    ASSERT_TRUE(pump_until([] { return backend_window_shown() == 1; }));
    SDL_SetWindowSize(g_win, 800, 450);
    ASSERT_TRUE(pump_until([] { return window_is(800, 450); }));
    refresh();
    EXPECT_EQ(g_vk.sc_extent.width, 800u);
    EXPECT_EQ(g_vk.sc_extent.height, 450u);

    // A lost surface is never used again: a new one and a swapchain on it come first.
    made = count(env.log(), "vulkan: swapchain ");
    g_vk.sc_lost = 1;
    refresh();
    EXPECT_EQ(g_vk.sc_lost, 0);
    EXPECT_NE(g_vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(count(env.log(), "vulkan: swapchain "), made + 1);
    // So is the surface of a window that came back to the foreground.
    SDL_Event e{};
    e.type = SDL_APP_DIDENTERFOREGROUND;
    SDL_PushEvent(&e);
    video_poll();
    EXPECT_EQ(backend_window_generation(), 1u);
    refresh();
    EXPECT_EQ(count(env.log(), "vulkan: swapchain "), made + 2);
    EXPECT_NE(g_vk.swapchain, VK_NULL_HANDLE);

    // The fatal screen takes the window: swapchain and surface go, the lock is free.
    ASSERT_NE(g_renderer->release_window, nullptr);
    EXPECT_EQ(g_renderer->release_window(), 1);
    EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(g_vk.surface, VK_NULL_HANDLE);
    EXPECT_EQ(vk_lock_depth(), 0);

    // Closing the window ends the run.
    EXPECT_EQ(g_quit, 0);
    e = SDL_Event{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
    video_poll();
    EXPECT_EQ(g_quit, 1);

    EXPECT_NO_VALIDATION(env);
}

} // namespace
