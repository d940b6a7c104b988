// The keyboard map (keys by position), the hotkeys of the game window, full screen, and
// the per-turn screenshot and timed-test-run step (see events.h).
//
// A message box waits for a click, so the F1 help is shown only where someone can answer
// one; a headless, unattended or scripted run logs the text instead.
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <SDL.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/kernel/dumps.h"
#include "nx/runtime/discord.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/events.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

// Set by F3 in hotkey() and cleared by events_frame(), which takes the picture. Being a flag and
// not a count, several presses before the next events_frame() give one screenshot.
uint8_t g_shot_req;

static const char HELP[] =
    "Controller: A, B, X and Y where the console's are (gamepad_swap_ab=1 swaps A and B). Home: "
    "the game's menu.\n\nKeyboard (keys by position, as on a US layout):\n  Arrows = D-Pad     W A "
    "S D = left stick    I J K L = right stick\n  X / Space = A    Z = B    C = X    V = Y\n  Q "
    "= L   E = R   1 = ZL   3 = ZR   Enter = +   Backspace = -\n\nF1 = this help   F2 = the "
    "game's menu   F3 = screenshot   F4 = FPS limit on / off\nF5 = thread dump   F6 = input "
    "guide   F7 = Discord activity (Windows)\nF11 / Alt+Enter = fullscreen   Esc = quit";

// Takes a scancode, which names a key's position, so the layout doesn't move the controls;
// hotkey() takes keycodes instead. The result is a single bit, or 0 for a key that plays nothing.
// Bits 0-15 are npad buttons, with 4 and 5 (the stick clicks) on no key. Bits 40-47 are stick
// directions in the order left, up, right, down, left stick first: W gives bit 41, K gives bit 47.
uint64_t keymap(int sc)
{
    switch (sc) {
    case SDL_SCANCODE_X:
    case SDL_SCANCODE_SPACE: return 1ull << 0;
    case SDL_SCANCODE_Z: return 1ull << 1;
    case SDL_SCANCODE_C: return 1ull << 2;
    case SDL_SCANCODE_V: return 1ull << 3;
    case SDL_SCANCODE_Q: return 1ull << 6;
    case SDL_SCANCODE_E: return 1ull << 7;
    case SDL_SCANCODE_1: return 1ull << 8;
    case SDL_SCANCODE_3: return 1ull << 9;
    case SDL_SCANCODE_RETURN: return 1ull << 10;
    case SDL_SCANCODE_BACKSPACE: return 1ull << 11;
    case SDL_SCANCODE_LEFT: return 1ull << 12;
    case SDL_SCANCODE_UP: return 1ull << 13;
    case SDL_SCANCODE_RIGHT: return 1ull << 14;
    case SDL_SCANCODE_DOWN: return 1ull << 15;
    case SDL_SCANCODE_A: return 1ull << 40;
    case SDL_SCANCODE_W: return 1ull << 41;
    case SDL_SCANCODE_D: return 1ull << 42;
    case SDL_SCANCODE_S: return 1ull << 43;
    case SDL_SCANCODE_J: return 1ull << 44;
    case SDL_SCANCODE_I: return 1ull << 45;
    case SDL_SCANCODE_L: return 1ull << 46;
    case SDL_SCANCODE_K: return 1ull << 47;
    default: return 0;
    }
}

// Answers 1 only when SDL made the switch. On failure g_fullscreen keeps its old value, so the
// flag still matches the window and the next F11 tries the same switch again.
int set_fullscreen(int on)
{
    if (!g_win)
        return 0;
    if (SDL_SetWindowFullscreen(g_win, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        logf_(1, "video: fullscreen %s failed: %s\n", on ? "on" : "off", SDL_GetError());
        return 0;
    }
    g_fullscreen = on;
    wsafe_set();
    return 1;
}

static void help(void)
{
    if (!backend_user_can_answer()) {
        logf_(1, "help (F1):\n%s\n", HELP);
        return;
    }
    // A box cannot sit over a full-screen window: leave full screen for it, then return.
    int was = g_fullscreen && set_fullscreen(0);
    // This call blocks until the box is closed, which is why runs with nobody to answer returned
    // above.
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, "TROQRecomp", HELP, g_win);
    if (was)
        set_fullscreen(1);
}

// Switches g_opt_fps between 0 (no limit) and the last other value. With 60 set, the first press
// remembers 60 and stores 0, the next brings 60 back. If the limit was already off at start,
// nothing is remembered yet and the first press gives -1, the game's pace.
static void fps_toggle(void)
{
    static int remembered = -1; // the game's own pace
    int value;
    if (g_opt_fps != 0) {
        remembered = g_opt_fps;
        value = 0;
    } else {
        value = remembered;
    }
    g_opt_fps = value;
    char text[32];
    fps_limit_text(value, text, sizeof text);
    ini_set("fps_limit", text);
    if (value == 0)
        logf_(1, "FPS limit: off\n");
    else if (value == -1)
        logf_(1, "FPS limit: the game's pace\n");
    else
        logf_(1, "FPS limit: %d\n", value);
}

void hotkey(int key)
{
    switch (key) {
    case SDLK_F1: help(); break;
    case SDLK_F3: g_shot_req = 1; break;
    case SDLK_F4: fps_toggle(); break;
    case SDLK_F5: kernel_dump_threads(); break;
    case SDLK_F6: {
        ui_lock();
        g_input_prompts_mode = !g_input_prompts_mode;
        // Copied under the UI lock so that the setting can be written after the lock is released.
        int on = g_input_prompts_mode;
        ui_unlock();
        ini_set("input_prompts", on ? "1" : "0");
        break;
    }
    case SDLK_F7:
        logf_(1, "Discord activity: %s\n", discord_presence_toggle() ? "on" : "off");
        break;
    case SDLK_F11: set_fullscreen(!g_fullscreen); break;
    }
}

// ---- the screenshot step ----

// "captures" beside the program, or in the state folder when the program's folder cannot
// be written; with a trailing separator.
static std::string captures_folder(void)
{
    std::string beside = std::string(g_exedir) + "captures";
    // The result is not checked because the folder may already exist; the stat and access tests
    // below decide whether it can be used.
    plat_mkdir(beside.c_str());
    struct stat st;
    if (stat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(beside.c_str(), W_OK) == 0)
        return beside + "/";
    std::string state = std::string(g_statedir) + "captures";
    plat_mkdir(state.c_str());
    return state + "/";
}

// Passes on the renderer's value for the picture, or 0 when no renderer is up or it has no
// screenshot function. That case is logged only once, since periodic shots would repeat it.
static uint64_t shoot(const char *path)
{
    if (g_renderer_up && g_renderer && g_renderer->screenshot)
        return g_renderer->screenshot(path);
    static int warned;
    if (!warned++)
        logf_(0, "video: the renderer takes no screenshots, so %s and later ones are not taken\n",
              path);
    return 0;
}

void events_frame(void)
{
    if (g_shot_req) {
        g_shot_req = 0;
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        char path[1400];
        // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 are written as 200001. Names go
        // down to the second, so two shots within one second get the same name.
        snprintf(path, sizeof path, "%sscreenshot_%04d%02d%02d_%02d%02d%02d",
                 captures_folder().c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec);
        shoot(path);
    }
    char shot[1100];
    if (unattended_periodic_shot(shot, sizeof shot))
        shoot(shot);
    // Comes last, so a requested or periodic shot due in this same turn is taken before the run
    // ends. The final shot's value goes to unattended_exit(), or 0 when no final shot is wanted.
    if (unattended_done()) {
        const char *last = unattended_shot();
        uint64_t value = last ? shoot(last) : 0;
        unattended_exit(value, 0, 0);
    }
}
