// The fatal-error screen in a real window on a private Xvfb display: the renderer gives
// the window up, SDL's 2D renderer draws the box, and a helper thread acts as the user
// (keys, mouse, a virtual controller, the window's close button) while the main thread is
// inside fatal_screen. Every look at the window (xwd) is compared with the CPU reference of
// the same box's quads. A fatal error raised inside the fatal path ends the process at once.
#include "nx/runtime/platform/backend/events.h"

#include <gtest/gtest.h>

#include <SDL_syswm.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/ui_quads.h"
#include "common/ui_reference.h"
#include "common/vk_env.h"
#include "nx/gpu/gpu.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/virtual_pad.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/fatal_box.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string window_id(void)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(g_win, &info) || info.subsystem != SDL_SYSWM_X11)
        return "";
    return std::to_string((unsigned long)info.info.x11.window);
}

void push(SDL_Event e)
{
    SDL_PushEvent(&e);
}

void key(SDL_Keycode sym)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = SDL_GetWindowID(g_win);
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    push(e);
}

void click(Uint32 type, float x, float y, Uint8 button = SDL_BUTTON_LEFT)
{
    SDL_Event e{};
    e.type = type;
    e.button.windowID = SDL_GetWindowID(g_win);
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = (int)x;
    e.button.y = (int)y;
    push(e);
}

// The atlas as the screen draws it: the controls picture decoded again.
std::vector<uint8_t> atlas_pixels(int *w, int *h)
{
    controls_atlas();
    std::vector<uint8_t> out;
    ui_lock();
    int version;
    if (const uint8_t *p = ui_atlas(w, h, &version))
        out.assign(p, p + (size_t)*w * *h * 4);
    ui_unlock();
    return out;
}

struct Case {
    VkEnv *env;
    std::string statedir, log;
    std::atomic<bool> returned{false};
    KivOverlayError shown = {}; // what the box should show now
    std::string name, msg, how, said;

    // The window against the CPU reference of the box as `shown` says.
    void expect_box(const char *when)
    {
        SCOPED_TRACE(when);
        UiQuads q;
        overlay_error_draw(&q.list, 1280, 720, &shown);
        int aw, ah;
        std::vector<uint8_t> atlas = atlas_pixels(&aw, &ah);
        ASSERT_FALSE(atlas.empty());
        UiPicture want = ui_reference(std::vector<KivUiQuad>(q.begin(), q.end()), atlas.data(), aw,
                                      ah, ui_solid(1280, 720, 0x141416), false);
        // The screen draws the state that followed the last event on its own time (a slow
        // build takes longer): look until the window matches, for 5 s at most. SDL's 2D
        // renderer may have made the window anew (another X window), so each look finds it.
        UiDiff d;
        d.off = 1280 * 720; // until a capture of the window's size compares
        std::string error = "no capture";
        const auto deadline = Clock::now() + 5s;
        do {
            std::this_thread::sleep_for(50ms);
            XwdImage shot = xwd_capture(*env->x, window_id());
            error = shot.error;
            if (!error.empty() || shot.width != 1280u || shot.height != 720u)
                continue;
            d = ui_compare(want, shot.pixels, 2);
            if (!d.off)
                break;
        } while (Clock::now() < deadline);
        ASSERT_EQ(error, "");
        EXPECT_EQ(d.off, 0u) << d.text();
    }
    // Keys count from half a second after the screen opened: wait until it shows, then
    // that long (a slow build takes a while to open it).
    void sleep_until_open(void)
    {
        expect_box("as it opens");
        std::this_thread::sleep_for(550ms);
    }
};

struct FatalScreen : testing::Test {
    static VkEnv *env;
    static std::string statedir;

    static void SetUpTestSuite()
    {
        env = new VkEnv(true);
        ASSERT_EQ(env->error(), "");
        g_opt_headless = 0;
        statedir = lasting_tmp_dir("fatal-state");
        snprintf(g_statedir, sizeof g_statedir, "%s", statedir.c_str());
        snprintf(g_exename, sizeof g_exename, "Game");
        ASSERT_TRUE(put_file(statedir + "Game.log", "[   0.00] the game's log\n"));
        video_init("Fatal Test 2");
        ASSERT_NE(g_win, nullptr);
    }
    // A case that never showed the screen leaves the renderer on the window: its surface
    // goes before the display does.
    static void TearDownTestSuite() { g_renderer->release_window(); }

    // Shows msg in the screen while script plays the user; answers how long it was up.
    int run(Case &c, const std::string &msg, const std::function<void(Case &)> &script)
    {
        c.env = env;
        c.statedir = statedir;
        c.log = statedir + "Game.log";
        c.name = "FATAL TEST 2";
        c.msg = msg;
        c.how = "The game's log has what ran last: ";
        c.shown.name = c.name.c_str();
        c.shown.msg = c.msg.c_str();
        c.shown.how = c.how.c_str();
        c.shown.log = c.log.c_str();
        c.shown.focus = KIV_OVERLAY_ERROR_CLOSE;
        std::thread user([&] {
            script(c);
            // Whatever the script did, the screen closes in the end.
            for (int i = 0; i < 100 && !c.returned; i++) {
                std::this_thread::sleep_for(100ms);
                if (i == 50) {
                    ADD_FAILURE() << "the screen is still up 5 s after the script";
                    key(SDLK_ESCAPE);
                }
            }
            // SDL frees its per-thread storage (an error's text) only on threads it made.
            SDL_TLSCleanup();
        });
        auto t0 = Clock::now();
        int shown = fatal_screen(msg.c_str());
        c.returned = true;
        user.join();
        EXPECT_EQ(shown, 1);
        return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)
            .count();
    }
};
VkEnv *FatalScreen::env;
std::string FatalScreen::statedir;

TEST_F(FatalScreen, KeysWaitHalfASecondThenChooseOrClose)
{
    Case c;
    int ms = run(c, "The GPU device was lost (VK_ERROR_DEVICE_LOST)", [](Case &c) {
        std::this_thread::sleep_for(100ms);
        key(SDLK_x); // a key still held from the game
        c.expect_box("as it opens: the hint for a lost device, Close focused");
        EXPECT_FALSE(c.returned) << "a key in the first 500 ms closed the screen";
        // Past the half second from opening (which came before the box was seen).
        std::this_thread::sleep_for(550ms);
        key(SDLK_x);
    });
    EXPECT_GE(ms, 500);
}

TEST_F(FatalScreen, ShareAndCopyWithTheKeyboard)
{
    Case c;
    std::string shared = statedir + "TROQRecomp.log";
    unlink(shared.c_str());
    run(c, "Unsupported instruction 0x12345678 at 0x7100001000", [&](Case &c) {
        c.sleep_until_open();
        key(SDLK_TAB); // Close -> Share
        c.shown.focus = KIV_OVERLAY_ERROR_SHARE;
        c.expect_box("Share focused");
        key(SDLK_RETURN);
        c.said = "Log saved to " + shared + ".";
        c.shown.said = c.said.c_str();
        c.expect_box("the log shared");
        key(SDLK_DOWN);
        key(SDLK_RETURN);
        c.said = "Path copied: " + shared;
        c.shown.said = c.said.c_str();
        c.shown.focus = KIV_OVERLAY_ERROR_COPY;
        c.expect_box("its path copied");
        key(SDLK_UP);
        key(SDLK_UP); // Copy -> Share -> Close
        key(SDLK_SPACE);
    });
    std::string text = get_file(shared);
    EXPECT_NE(text.find("\nMessage: Unsupported instruction 0x12345678 at 0x7100001000\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("the game's log"), std::string::npos);
}

TEST_F(FatalScreen, PointerPressAndReleaseOnTheSameThing)
{
    Case c;
    std::string shared = statedir + "TROQRecomp.log";
    unlink(shared.c_str());
    run(c, "out of memory in a bad \xFF\xC3 place", [&](Case &c) {
        c.sleep_until_open();
        c.expect_box("malformed bytes shown as replacement glyphs");
        KivOverlayError at = c.shown;
        overlay_error_draw(nullptr, 1280, 720, &at);
        const KivOverlayRect &share = at.items[0], &copy = at.items[1];
        // Pressed on Share, released on Copy: nothing.
        click(SDL_MOUSEBUTTONDOWN, share.x + 40, share.y + share.h / 2);
        click(SDL_MOUSEBUTTONUP, copy.x + 40, copy.y + copy.h / 2);
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(c.returned);
        EXPECT_FALSE(kiv_is_file(shared.c_str())) << "nothing was shared";
        c.expect_box("unchanged");
        // Pressed on the box and released outside: nothing either.
        click(SDL_MOUSEBUTTONDOWN, share.x + 40, share.y - 40);
        click(SDL_MOUSEBUTTONUP, 3, 3);
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(c.returned);
        // Pressed and released outside the box: closed.
        click(SDL_MOUSEBUTTONDOWN, 3, 3);
        click(SDL_MOUSEBUTTONUP, 5, 4);
    });
    EXPECT_FALSE(kiv_is_file(shared.c_str()));
}

TEST_F(FatalScreen, AControllerAndTheWindowsCloseButton)
{
    gamepad_ini("gamepad_background", "1"); // Xvfb's window never has the focus
    VirtualPad pad;
    pad.plug("Fatal Pad", 0x5555, 0x0001);
    for (int i = 0; i < 50 && !gamepad_slot_id(0); i++) {
        video_poll();
        SDL_Delay(5);
    }
    ASSERT_NE(gamepad_slot_id(0), 0u);
    Case c;
    run(c, "a pad closes this", [&](Case &c) {
        c.sleep_until_open();
        pad.button(12, true); // d-pad down: Close -> Share
        std::this_thread::sleep_for(50ms);
        pad.button(12, false);
        c.shown.focus = KIV_OVERLAY_ERROR_SHARE;
        c.expect_box("the pad moved the focus");
        pad.button(11, true); // d-pad up: back to Close
        std::this_thread::sleep_for(50ms);
        pad.button(11, false);
        std::this_thread::sleep_for(50ms);
        pad.button(0, true); // A on Close
        std::this_thread::sleep_for(50ms);
        pad.button(0, false);
    });

    Case w;
    run(w, "closed by the window", [](Case &c) {
        c.sleep_until_open();
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_CLOSE;
        e.window.windowID = SDL_GetWindowID(g_win);
        push(e);
    });
    EXPECT_NO_VALIDATION(*env);
}

// Started in a child process of its own: its renderer's release raises a second fatal error.
[[noreturn]] void second_fatal_child(void)
{
    static Renderer r = *g_renderer;
    r.release_window = [] {
        fatal("second fatal while the first is being shown");
        return 1;
    };
    g_renderer = &r;
    video_poll(); // the main thread is known from here
    fatal("first fatal");
}

TEST_F(FatalScreen, AFatalErrorInsideTheFatalPathEndsTheProcess)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        second_fatal_child();
    }
    close(fds[1]);
    std::string out;
    auto deadline = Clock::now() + 20s;
    for (;;) {
        pollfd p = {fds[0], POLLIN, 0};
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the child still runs after 20 s";
            break;
        }
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[1024];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(out.find("FATAL: first fatal\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FATAL: second fatal while the first is being shown\n"), std::string::npos)
        << out;
}

} // namespace
