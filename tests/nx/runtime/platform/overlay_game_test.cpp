// The UI over a running game: the runtime starts on the display test game in a child
// process with a window on a private Xvfb display (lavapipe and the validation layer
// behind it) and a virtual controller plugged in, and the child drives the main loop's
// turns itself. F2 opens the menu, which the window then shows over the game's last frame
// exactly as the CPU reference of the menu's quads draws it; pushed arrow keys change a
// setting and the controller records a new button map on the button-map screen; after the
// orderly exit both are in the settings file. A second run applies the map (the
// controller's button sends the new console button) and the input guide, switched on by
// F6, names the new map's controls, in the window as in the reference.
#include <gtest/gtest.h>

#include <SDL_syswm.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/frame_view.h"
#include "common/tmp_dir.h"
#include "common/ui_quads.h"
#include "common/ui_reference.h"
#include "common/vk_env.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/hid.h"
#include "nx/runtime/main_loop.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/virtual_pad.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/input_prompts.h"
#include "nx/runtime/platform/onscreen.h"
#include "nx/runtime/platform/overlay.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"
#include "nx/runtime/startup.h"

#if defined(__SANITIZE_THREAD__)
// lavapipe is not built with the thread sanitizer: its own threads synchronise through code
// the sanitizer cannot see, so what it reports inside the driver is not ours to judge.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libvulkan_lvp.so\n";
}
#endif

namespace {

using namespace frameview;
using Clock = std::chrono::steady_clock;

constexpr uint32_t W = 1280, H = 720;
const GuestFrame FRAME{W, H, 1, 0, 1, {0, 0, 0, 0}, 0};

// Virtual pad buttons (SDL controller buttons of its mapping).
enum { PAD_EAST = 1, PAD_NORTH = 3, PAD_DOWN = 12 };

// ---- the child: the runtime, driven turn by turn ----

VkEnv *g_env;
MainLoopState g_turns;
int g_failures;

void fail(const std::string &what)
{
    fprintf(stderr, "overlay-driver: FAIL %s\n", what.c_str());
    g_failures++;
}

void turn(void)
{
    main_loop_turn(&g_turns, &g_main_loop_ops);
    SDL_Delay(5);
}

void turns(int n)
{
    for (int i = 0; i < n; i++)
        turn();
}

void key(SDL_Keycode sym)
{
    for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e{};
        e.type = type;
        e.key.windowID = SDL_GetWindowID(g_win);
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
        SDL_PushEvent(&e);
        turn();
    }
}

void press(VirtualPad &pad, int b)
{
    pad.button(b, true);
    turns(2);
    pad.button(b, false);
    turns(2);
}

// The menu's state as the main thread reads it: under the UI lock, which the renderer's UI
// pass takes too.
int under_ui_lock(int (*f)(void))
{
    ui_lock();
    int v = f();
    ui_unlock();
    return v;
}

int guide_on(void)
{
    return g_input_prompts_mode;
}

std::string window_id(void)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(g_win, &info) || info.subsystem != SDL_SYSWM_X11)
        return "";
    return std::to_string((unsigned long)info.info.x11.window);
}

std::vector<uint8_t> g_atlas;
int g_aw, g_ah;

// A copy of the UI atlas: the front end's pixels are freed once on the GPU, so a fresh one
// is made and copied before the next frame takes it.
bool copy_atlas(void)
{
    for (int i = 0; i < 100 && g_atlas.empty(); i++) {
        controls_atlas();
        ui_lock();
        int version;
        if (const uint8_t *p = ui_atlas(&g_aw, &g_ah, &version))
            g_atlas.assign(p, p + (size_t)g_aw * g_ah * 4);
        ui_unlock();
    }
    return !g_atlas.empty();
}

// The UI's quads as the front end describes them for the whole window.
UiQuads ui_now(void)
{
    UiQuads q;
    const int safe[4] = {0, 0, (int)W, (int)H};
    ui_lock();
    vpad_draw(&q.list, safe);
    if (!overlay_shown() && !vpad_editing())
        input_prompts_draw(&q.list, safe);
    overlay_draw(&q.list, (int)W, (int)H);
    ui_unlock();
    return q;
}

// The window against the game's last frame with the UI's quads over it (turns go on while
// it waits, as the window repaints each turn).
void expect_window(const char *what)
{
    UiQuads q = ui_now();
    UiPicture under;
    under.w = (int)W;
    under.h = (int)H;
    under.px = expected_window(FRAME, 3, W, H);
    UiPicture want = ui_reference(std::vector<KivUiQuad>(q.begin(), q.end()), g_atlas.data(), g_aw,
                                  g_ah, under, g_vk.sc_srgb != 0);
    UiDiff d;
    d.off = 1;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (d.off && Clock::now() < deadline) {
        turn();
        XwdImage img = xwd_capture(*g_env->x, window_id());
        if (img.error.empty() && img.width == W && img.height == H)
            d = ui_compare(want, img.pixels, 2);
    }
    if (d.off)
        fail(std::string(what) + ": " + d.text());
    else
        fprintf(stderr, "overlay-driver: %s as the reference draws it\n", what);
}

void start(const std::string &root, VirtualPad &pad)
{
    if (chdir(root.c_str()) != 0)
        _exit(4);
    std::string game = "--game=" + root + "/Game";
    const char *args[] = {"TROQRecomp", game.c_str(), "--gamepad_background=1"};
    if (kiv_start(3, (char **)args) != -1)
        _exit(5);
    if (!g_win || SDL_NumJoysticks() > 0) {
        fprintf(stderr, "overlay-driver: no window, or controllers of the machine's own\n");
        _exit(6);
    }
    if (!copy_atlas())
        _exit(7);
    pad.plug("Pad 1", 0x1111, 0x0001);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    VkShowSrc src;
    uint32_t rect[4], transform;
    while ((gamepad_slot_id(0) != pad.id() || g_frames.load() < 3 ||
            !vk_present_last(&src, rect, &transform)) &&
           Clock::now() < deadline)
        turn();
    if (gamepad_slot_id(0) != pad.id() || g_frames.load() < 3) {
        fprintf(stderr, "overlay-driver: the pad or the game's three frames never came\n");
        _exit(8);
    }
}

// Run 1: the menu by its hotkey, a setting by keys, a map by the controller, then exit.
[[noreturn]] void menu_run(const std::string &root)
{
    VirtualPad pad;
    start(root, pad);
    fprintf(stderr, "overlay-driver: ini %s\n", g_ini_path);
    key(SDLK_F2);
    if (!under_ui_lock(overlay_shown))
        fail("F2 did not open the menu");
    expect_window("the menu over the game");

    // Keys: "Controllers", then the A/B swap of all players one step on.
    key(SDLK_DOWN);
    key(SDLK_RETURN);
    key(SDLK_DOWN);
    key(SDLK_RIGHT);
    if (gamepad_config()->swap_ab != 1)
        fail("the arrow keys did not swap A and B");
    expect_window("the controllers page");

    // The controller: down to "Button map", into it with console A (the pad's east
    // button by position; with A and B swapped now, its south button), then select LT,
    // the focused control, and press North to take its place.
    key(SDLK_LEFT); // the swap back, so that the pad's buttons mean what they say
    for (int i = 0; i < 4; i++)
        press(pad, PAD_DOWN);
    press(pad, PAD_EAST);
    if (under_ui_lock(overlay_page) != PAGE_MAP)
        fail("the controller did not open the button map (page " +
             std::to_string(under_ui_lock(overlay_page)) + ", focus " +
             std::to_string(under_ui_lock(overlay_focus)) + ")");
    press(pad, PAD_EAST);
    if (!under_ui_lock(overlay_listening))
        fail("select on the map page does not listen");
    expect_window("the button map, listening");
    press(pad, PAD_NORTH);
    if (under_ui_lock(overlay_listening))
        fail("the press did not end listening");
    expect_window("the button map after the press");
    key(SDLK_ESCAPE); // the controllers page
    key(SDLK_ESCAPE); // the main page
    key(SDLK_ESCAPE); // the game
    if (under_ui_lock(overlay_shown))
        fail("Esc did not close the menu");
    if (g_failures)
        _exit(20);
    main_loop_exit(&g_main_loop_ops);
}

// Run 2: the map of run 1 applies, and the input guide names it.
[[noreturn]] void guide_run(const std::string &root)
{
    VirtualPad pad;
    start(root, pad);
    pad.button(PAD_NORTH, true);
    turns(3);
    const uint64_t held = g_pad.buttons;
    pad.button(PAD_NORTH, false);
    turns(3);
    if (!(held >> 8 & 1)) // ZL
        fail("the pad's north button does not send ZL (buttons " + std::to_string(held) + ")");
    // The guide is on by default; F6 hides it and shows it again.
    if (!under_ui_lock(guide_on))
        fail("the input guide is off at start");
    key(SDLK_F6);
    if (under_ui_lock(guide_on) || !ui_now().all_text().empty())
        fail("F6 did not hide the input guide");
    key(SDLK_F6);
    press(pad, PAD_EAST); // the pad is the device used last
    std::string text = ui_now().all_text();
    fprintf(stderr, "overlay-driver: guide %s\n", text.c_str());
    // The new map in the words of a generic pad: North sends ZL and LT sends X; RT, an axis
    // like LT, keeps ZR.
    for (const char *want : {"ZL:  North", "X :   LT", "ZR:   RT", "A :  East"})
        if (text.find(want) == std::string::npos)
            fail(std::string("the guide lacks \"") + want + "\"");
    expect_window("the input guide");
    if (g_failures)
        _exit(20);
    main_loop_exit(&g_main_loop_ops);
}

// ---- the parent ----

struct ChildRun {
    int status = -1;
    std::string out;
};

ChildRun run_child(VkEnv &env, const std::string &root, void (*body)(const std::string &))
{
    ChildRun r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        g_env = &env;
        body(root);
    }
    close(fds[1]);
    auto deadline = Clock::now() + std::chrono::seconds(120);
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.out += "\n(the run took longer than 120 s)\n";
            break;
        }
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST(OverlayGame, TheMenuChangesSettingsAndMapsThatTheNextRunApplies)
{
    VkEnv env(true);
    ASSERT_EQ(env.error(), "");
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    TmpDir root{"overlay-game"};
    std::string game = root / "Game", romfs = game + "/Game_data/romfs";
    kiv_mkdirs((root / "home").c_str());
    ASSERT_EQ(kiv_copy_tree(TROQ_VI_GAME, game.c_str()), 0);
    kiv_mkdirs(romfs.c_str());
    // The display game's case: one whole 1280 x 720 RGBA frame, pitch-linear.
    const std::vector<uint32_t> c = {0x4D474956, W, H, 1, 0, 1, 0, 0, 0, 0, 0};
    ASSERT_TRUE(put_file(romfs + "/case.bin", std::string((const char *)c.data(), c.size() * 4)));
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    unsetenv("APPDATA");
    setenv("CI", "true", 1);

    ChildRun menu = run_child(env, root.path, menu_run);
    EXPECT_EQ(menu.status, 0) << menu.out;
    EXPECT_EQ(menu.out.find("overlay-driver: FAIL"), std::string::npos) << menu.out;
    EXPECT_TRUE(validation_lines(menu.out).empty()) << menu.out;
    for (const char *seen : {"the menu over the game", "the controllers page",
                             "the button map, listening", "the button map after the press"})
        EXPECT_NE(menu.out.find(std::string("overlay-driver: ") + seen + " as the reference"),
                  std::string::npos)
            << seen << " in\n"
            << menu.out;
    size_t at = menu.out.find("overlay-driver: ini ");
    ASSERT_NE(at, std::string::npos) << menu.out;
    std::string ini = menu.out.substr(at + 20, menu.out.find('\n', at) - at - 20);
    std::string file = get_file(ini);
    // The swap was stepped on and back (both saved); LT and North exchanged what they send.
    EXPECT_NE(file.find("gamepad_swap_ab=0\n"), std::string::npos) << file;
    EXPECT_NE(file.find("gamepad_map="), std::string::npos) << file;
    EXPECT_NE(file.find(" lt:X "), std::string::npos) << file;
    EXPECT_NE(file.find(" north:ZL "), std::string::npos) << file;

    ChildRun guide = run_child(env, root.path, guide_run);
    EXPECT_EQ(guide.status, 0) << guide.out;
    EXPECT_EQ(guide.out.find("overlay-driver: FAIL"), std::string::npos) << guide.out;
    EXPECT_TRUE(validation_lines(guide.out).empty()) << guide.out;
    EXPECT_NE(guide.out.find("overlay-driver: the input guide as the reference"), std::string::npos)
        << guide.out;
}

} // namespace
