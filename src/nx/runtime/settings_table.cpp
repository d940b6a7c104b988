// The runtime's own settings: the Display, Graphics, Performance, Network and Debug tables
// with their defaults, ranges and help texts as the settings file shows them, the
// variables they fill and the setters that do more than store a number.
//
// The variables start at their defaults so that code running before the settings are
// read (and programs that never read them, such as the tests) sees the same values.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "common/utilities/log.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/settings.h"

int g_opt_docked = 1;
int g_opt_fullscreen = 0;
int g_opt_lang = 1;
int g_gpu_force_visible = 0;
int g_opt_backface_culling = 1;
float g_opt_resf = 1.0f;
int g_opt_shadows = 1;
int g_opt_vsync = 1;
int g_opt_aniso = 0;
int g_opt_fps = -1;
int g_opt_mem_gb = 0;
uint64_t g_heap_max = 0;
int g_opt_network = 0;
int g_opt_auto_stub_ipc = 1;
int g_opt_diag = 0;
int g_opt_gpu_sync_trace = 0;
int g_opt_prof = 0;
int g_input_prompts_mode = 1;
int g_touch_mode = 2;

// Parses the leading number of a setting's text; false when there is none or it is NaN.
static bool parse_number(const char *value, double *out)
{
    char *end;
    double d = strtod(value, &end);
    if (end == value || isnan(d))
        return false;
    *out = d;
    return true;
}

void language_set(const IniOpt *, const char *)
{
    // A language the console does not have would make the settings services answer
    // with an index past their table.
    if (g_opt_lang < 0 || g_opt_lang >= KIV_LANGUAGE_COUNT)
        g_opt_lang = 1;
}

void fps_limit_set(const IniOpt *, const char *value)
{
    if (strcasecmp(value, "game") == 0) {
        g_opt_fps = -1;
        return;
    }
    double d;
    if (!parse_number(value, &d))
        return;
    // Below 10 FPS a game is unplayable, so small numbers round to the nearest useful
    // meaning rather than being taken literally.
    if (d < 0)
        g_opt_fps = -1;
    else if (d < 1)
        g_opt_fps = 0;
    else if (d < 2)
        g_opt_fps = -1;
    else if (d < 10)
        g_opt_fps = 10;
    else
        g_opt_fps = (int)(d < 1000 ? d : 1000);
}

void fps_limit_text(int fps, char *out, size_t size)
{
    if (fps == -1)
        snprintf(out, size, "game");
    else
        snprintf(out, size, "%d", fps);
}

void heap_max_set(const IniOpt *, const char *value)
{
    double d;
    if (!parse_number(value, &d))
        return;
    const double region_mb = (double)(KIV_HEAP_REGION_SIZE >> 20);
    if (d < 1)
        g_heap_max = 0;
    else if (d >= region_mb)
        g_heap_max = KIV_HEAP_REGION_SIZE;
    else
        g_heap_max = (uint64_t)d << 20;
}

#define OPT(key, def, help, type, flags, var, lo, hi, set)                                         \
    {                                                                                              \
        key, def, help, type, flags, var, lo, hi, set, nullptr, nullptr, 0, 0                      \
    }
// clang-format off
#define END { nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0 }
// clang-format on

const IniOpt g_ini_display[] = {
    OPT("docked", "1", "1 = TV mode (1920x1080 / 1600x900 games), 0 = handheld mode (1280x720)",
        INI_INT, INI_START, &g_opt_docked, 0, 1, nullptr),
    OPT("fullscreen", "0",
        "1 = start in fullscreen (not in timed test runs). -f or --fullscreen=0 sets it for one "
        "run.\n"
        ";   F11 or Alt+Enter switches while playing without changing this setting",
        INI_INT, INI_START, &g_opt_fullscreen, 0, 1, nullptr),
    OPT("language", "1",
        "Game language: 0 Japanese, 1 English (US), 2 French, 3 German, 4 Italian, 5 Spanish,\n"
        ";   6 Chinese, 7 Korean, 8 Dutch, 9 Portuguese, 10 Russian, 11 Taiwanese, 12 English "
        "(UK),\n"
        ";   13 French (Canada), 14 Spanish (Latin America), 15 Chinese (Simplified), 16 Chinese "
        "(Traditional),\n"
        ";   17 Portuguese (Brazil)",
        INI_INT, INI_START, &g_opt_lang, -2147483648.0, 2147483647.0, language_set),
    END,
};

const IniOpt g_ini_graphics[] = {
    OPT("force_visible", "0",
        "Occlusion: 0 = original estimates, 1 = always visible, 2 = conservative current-view GPU "
        "results",
        INI_INT, INI_START, &g_gpu_force_visible, 0, 2, nullptr),
    OPT("backface_culling", "1",
        "0 = draw both sides of depth-tested 3D geometry; UI facing stays as the game requests",
        INI_INT, 0, &g_opt_backface_culling, 0, 1, nullptr),
    OPT("resolution", "1", "Internal 3D resolution: 1 = native, 2 = double, 0.75 / 0.5 = faster",
        INI_FLOAT, INI_START, &g_opt_resf, 0.25, 4, nullptr),
    OPT("shadows", "1", "0 = disable shadow maps (more FPS)", INI_INT, 0, &g_opt_shadows, 0, 1,
        nullptr),
    OPT("vsync", "1",
        "1 = images are shown only on a refresh of the display, so nothing tears. 0 = no wait for "
        "the refresh: the\n"
        ";   newest image is shown on the next one where the display can do that, else at once "
        "(which may tear).\n"
        ";   A display that can do neither waits for the refresh as 1 does",
        INI_INT, 0, &g_opt_vsync, 0, 1, nullptr),
    OPT("anisotropy", "0",
        "Texture filtering at an angle: 0 = as the game asks. 2 to 16 = at least that much "
        "(sharper floors and roads\n"
        ";   in 3D games, a little more GPU work)",
        INI_INT, INI_START, &g_opt_aniso, 0, 16, nullptr),
    END,
};

const IniOpt g_ini_performance[] = {
    OPT("fps_limit", "game",
        "game = the pace the game asks for, as on the console: 60 FPS, or 30 for a game made for "
        "30.\n"
        ";   0 = unlimited (a window shows at most one image per refresh unless images tear).\n"
        ";   10 to 1000 = that many FPS.\n"
        ";   A game that advances once per image changes speed with it: 30 runs a 60 FPS game at "
        "half speed.\n"
        ";   F4 turns the limit off and on",
        INI_TEXT, 0, nullptr, 0, 0, fps_limit_set),
    OPT("memory_gb", "0",
        "Game memory: 0 or 4 = 3.2 GB, as on the console; 6 or 8 = more than the console has.\n"
        ";   A game that runs out of memory with 3.2 GB needs 6",
        INI_INT, INI_START, &g_opt_mem_gb, 0, 8, nullptr),
    OPT("heap_max_mb", "0",
        "The most heap the game can allocate, in MB: 0 = as much as the memory allows", INI_TEXT,
        INI_START, nullptr, 0, 0, heap_max_set),
    END,
};

const IniOpt g_ini_network[] = {
    OPT("network", "0",
        "1 = host networking. Known console service domains are blocked by the resolver, not by an "
        "IP firewall.\n"
        ";   0 = report offline and restrict outbound destinations to loopback. This is not a "
        "network sandbox",
        INI_INT, 0, &g_opt_network, 0, 1, nullptr),
    END,
};

// The front end's own keys, in the On-screen controls section (its apply function is
// backend_ini, which takes the UI lock: the controls and the overlay read them while
// drawing).
const IniOpt g_backend_ini[] = {
    {"input_prompts", "1", "Show an adaptive input guide over the game; F6 toggles it", INI_INT, 0,
     &g_input_prompts_mode, 0, 1, nullptr, "Input guide", "Off|On", 0, 0},
    {"touch", "2",
     "The game's touch screen: 1 = fingers, 2 = fingers and the mouse's left button, 0 = off",
     INI_INT, 0, &g_touch_mode, 0, 2, nullptr, "Touch screen", "Off|Fingers|Mouse too", 0, 0},
    END,
};

const IniOpt g_ini_debug[] = {
    OPT("log", "1", "Log detail: 1 = normal, 2 = everything (slow)", INI_INT, 0, &g_verbose, 0, 2,
        nullptr),
    OPT("auto_stub_ipc", "1",
        "1 = a service command the runtime doesn't know answers success (logged as [undeclared]), "
        "0 = it fails with UnknownCommandId, as on a console",
        INI_INT, 0, &g_opt_auto_stub_ipc, 0, 1, nullptr),
    OPT("diag", "0",
        "1 = save the data of each new compute shader to captures/compute, and every new shader's\n"
        ";   kiv-shaderc corpus entry to captures/shaders, for debugging",
        INI_INT, 0, &g_opt_diag, 0, 1, nullptr),
    OPT("gpu_sync_trace", "0",
        "1 = log and wait for every draw/dispatch (very slow), 2 = wait at frame completion, 3 = "
        "trace and wait for dispatches only, 4 = conservative GPU draw barriers, 5 = route guest "
        "compute to graphics queue (experimental)",
        INI_INT, INI_START, &g_opt_gpu_sync_trace, 0, 5, nullptr),
    OPT("profile", "0", "1 = write profile.txt every 10 seconds (CPU profiler, Linux only)",
        INI_INT, INI_START, &g_opt_prof, 0, 1, nullptr),
    END,
};
