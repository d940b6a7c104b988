// The front end's per-turn entries and its settings: the window's events and the players'
// pad state each turn, the renderer's refresh, screenshots and the end of unattended runs,
// the fatal message box, and the front end's settings keys.
//
// Everything here runs on the main thread, except win_fatal_box, which any thread may call,
// and backend_ini, which runs on the thread that polls the settings.
#include "nx/runtime/platform/backend/backend.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <SDL.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/services/hid.h"
#include "nx/runtime/platform/backend/events.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/pad_players.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

static int env_set(const char *name)
{
    const char *v = getenv(name);
    return v && *v;
}

// A box waits for a click: only show it where someone can give one. Input fed from a pipe,
// a file or a socket means a script or a harness runs us, not a person at a desktop.
int backend_user_can_answer(void)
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

void fatal_enter(void)
{
    // A fatal error inside the fatal path (the window's release, the box itself) would
    // start it over on the same thread: end at once instead.
    static thread_local int depth;
    if (depth++)
        plat_exit_now(1);
}

// The message as valid UTF-8 (malformed bytes become U+FFFD), for SDL's message box.
static std::string clean_utf8(const char *msg)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)(msg ? msg : "");
    while (*p) {
        unsigned c = *p;
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0;
        uint32_t cp = n ? c & (0x7Fu >> n) : 0;
        for (int k = 1; ok && k < n; k++) {
            ok = (p[k] & 0xC0) == 0x80;
            cp = cp << 6 | (p[k] & 0x3F);
        }
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (ok) {
            out.append((const char *)p, (size_t)n);
            p += n;
        } else {
            out += "\xEF\xBF\xBD";
            p++;
        }
    }
    return out;
}

void fatal_message_box(const char *msg, SDL_Window *over)
{
    if (backend_user_can_answer())
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "TROQRecomp", clean_utf8(msg).c_str(), over);
}

void win_fatal_box(const char *msg)
{
    if (g_opt_headless || unattended_active())
        return;
    fatal_enter();
    if (events_main_thread()) {
        // A message another thread left first is the one shown.
        g_fatal_taken = 1;
        if (const char *left = g_fatal_left.load())
            msg = left;
        if (!fatal_screen(msg))
            fatal_message_box(msg, g_win);
        return;
    }
    // Another thread hands the message to the main thread's event poll when it can.
    if (fatal_hand_over(msg))
        return;
    fatal_message_box(msg, nullptr);
}

void video_poll(void)
{
    events_poll();
}

void frontend_frame(void)
{
    if (g_renderer_up && g_renderer->refresh)
        g_renderer->refresh();
    events_frame();
}

int backend_ini(const char *key, const char *value)
{
    ui_lock();
    const IniOpt *o = ini_find(g_backend_ini, key);
    if (o)
        ini_read(o, value);
    int taken = o || gamepad_ini(key, value);
    ui_unlock();
    return taken || unattended_ini(key, value);
}

void backend_touch_set(int mode)
{
    const IniOpt *o = ini_find(g_backend_ini, "touch");
    if (!o)
        return;
    char text[16];
    snprintf(text, sizeof text, "%d", mode);
    ini_read(o, text);
    ini_format(o, text, sizeof text);
    ini_set("touch", text);
}
