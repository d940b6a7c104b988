// The front end without a window: video is headless and presents nothing, no frame is ever
// counted and no screenshot can be taken. What it does keep is the unattended-run
// machinery (clock, scripted presses, the end of the run) and the fatal message box, so
// timed runs and error reports behave as they will with the window, and the gamepads,
// whose state reaches the players' pad state every turn.
//
// Everything here runs on the main thread, except win_fatal_box, which any thread may call.
#include "nx/runtime/platform/backend/backend.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <SDL.h>

#include "common/utilities/log.h"
#include "nx/hle/services/hid.h"
#include "nx/runtime/platform/backend/audio.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/pad_players.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

static int env_set(const char *name)
{
    const char *v = getenv(name);
    return v && *v;
}

// A box waits for a click: only show it where someone can give one. Input fed from a pipe,
// a file or a socket means a script or a harness runs us, not a person at a desktop.
static int user_can_answer(void)
{
    if (g_opt_headless || unattended_active() || env_set("CI"))
        return 0;
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        return 0;
    struct stat st;
    if (fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)))
        return 0;
    return 1;
}

void win_fatal_box(const char *msg)
{
    if (!user_can_answer())
        return;
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "TROQRecomp", msg, nullptr);
}

void video_init(const char *)
{
    g_fatal_box = win_fatal_box;
    if (!g_opt_headless) {
        gamepad_scan();
        backend_audio_start();
    }
    unattended_start();
}

void video_poll(void)
{
    gamepad_pump();
    uint64_t extra = unattended_buttons();
    pm_lock(&g_pad_input_lock);
    pad_players_write_nl();
    g_pad.buttons |= extra;
    pm_unlock(&g_pad_input_lock);
}

void frontend_frame(void)
{
    char shot[1100];
    if (unattended_periodic_shot(shot, sizeof shot)) {
        static int warned;
        if (!warned++)
            logf_(0, "video: no renderer, so the screenshot %s and later ones are not taken\n",
                  shot);
    }
    if (unattended_done())
        unattended_exit(0, 0, 0);
}

int backend_ini(const char *key, const char *value)
{
    return gamepad_ini(key, value) || unattended_ini(key, value);
}
