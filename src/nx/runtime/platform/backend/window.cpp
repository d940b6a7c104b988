// The game window: start-up of SDL's video (and the renderer behind it), the window's
// state kept for the renderer's queries, the Vulkan hooks the renderer takes from SDL, the
// window's own events, and the on-screen controls picture loaded into the UI atlas.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY) the game runs as in headless
// mode: the renderer starts without a window and no SDL subsystem is started.
//
// State is written on the main thread; g_wsize and g_generation are read by the renderer on
// the GPU worker (hence atomics), the other flags are plain words read as hints.
#include "nx/runtime/platform/backend/window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL_vulkan.h>
#include <png.h>

#include "common/utilities/log.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/backend/audio.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/backend_vk.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/icon.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/startup.h"
#include "nx/runtime/unattended.h"

SDL_Window *g_win;
char g_title[256];
std::atomic<uint64_t> g_wsize{(uint64_t)720 << 32 | 1280};
std::atomic<uint64_t> g_wsafe;
int g_hidden;
int g_minimized;
int g_given_up;
std::atomic<uint32_t> g_generation;
int g_fullscreen;

// The on-screen controls picture, embedded at build time.
extern "C" const unsigned char kiv_controls_png[];
extern "C" const unsigned long long kiv_controls_png_size;

void wsize_set(int w, int h)
{
    if (w > 0 && h > 0)
        g_wsize.exchange((uint64_t)(uint32_t)h << 32 | (uint32_t)w);
}

void backend_window_size(int *w, int *h)
{
    if (!g_win) {
        *w = *h = 0;
        return;
    }
    uint64_t s = g_wsize.load();
    *w = (int)(uint32_t)s;
    *h = (int)(uint32_t)(s >> 32);
}

void backend_window_safe(int *x, int *y, int *w, int *h)
{
    uint64_t s = g_wsafe.load();
    int sw = (int)(s >> 32 & 0xFFFF), sh = (int)(s >> 48);
    if (!sw || !sh) {
        *x = *y = 0;
        backend_window_size(w, h);
        return;
    }
    *x = (int)(s & 0xFFFF);
    *y = (int)(s >> 16 & 0xFFFF);
    *w = sw;
    *h = sh;
}

int backend_window_shown(void)
{
    return g_win && !g_hidden && !g_minimized && !g_given_up;
}

uint32_t backend_window_generation(void)
{
    return g_generation.load();
}

// SDL 2 reports no safe area: the whole window is safe.
void wsafe_set(void)
{
    g_wsafe.store(0);
}

static void read_pixel_size(void)
{
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(g_win, &w, &h);
    wsize_set(w, h);
    wsafe_set();
}

static int lifecycle(void *, SDL_Event *e)
{
    if (e->type == SDL_APP_WILLENTERBACKGROUND) {
        g_hidden = 1;
    } else if (e->type == SDL_APP_DIDENTERFOREGROUND) {
        g_generation.fetch_add(1);
        g_hidden = 0;
    }
    return 1;
}

void window_event(const SDL_Event *e)
{
    if (e->type == SDL_QUIT) {
        g_quit = 1;
        return;
    }
    if (e->type != SDL_WINDOWEVENT || !g_win || e->window.windowID != SDL_GetWindowID(g_win))
        return;
    switch (e->window.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESIZED: read_pixel_size(); break;
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_HIDDEN: g_minimized = 1; break;
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_SHOWN:
        g_minimized = 0;
        read_pixel_size();
        break;
    case SDL_WINDOWEVENT_CLOSE: g_quit = 1; break;
    }
}

PFN_vkGetInstanceProcAddr backend_vk_loader(void)
{
    return (PFN_vkGetInstanceProcAddr)SDL_Vulkan_GetVkGetInstanceProcAddr();
}

const char *const *backend_vk_extensions(uint32_t *n)
{
    static const char *names[32];
    unsigned count = 0;
    *n = 0;
    if (!g_win || !SDL_Vulkan_GetInstanceExtensions(g_win, &count, nullptr))
        return names;
    if (count > 32)
        count = 32;
    if (!SDL_Vulkan_GetInstanceExtensions(g_win, &count, names))
        return names;
    *n = count;
    return names;
}

int backend_vk_surface(VkInstance instance, VkSurfaceKHR *surface)
{
    if (g_win && SDL_Vulkan_CreateSurface(g_win, instance, surface))
        return 1;
    logf_(1, "video: no Vulkan surface: %s\n", g_win ? SDL_GetError() : "no window");
    return 0;
}

void controls_atlas(void)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    const char *why = nullptr;
    uint8_t *pixels = nullptr;
    if (!png_image_begin_read_from_memory(&img, kiv_controls_png, (size_t)kiv_controls_png_size)) {
        why = img.message;
    } else {
        img.format = PNG_FORMAT_RGBA; // R, G, B, A in memory, straight alpha
        pixels = (uint8_t *)malloc(PNG_IMAGE_SIZE(img));
        if (!pixels)
            why = "out of memory";
        else if (!png_image_finish_read(&img, nullptr, pixels, 0, nullptr))
            why = img.message;
    }
    if (why)
        logf_(0, "input: the on-screen controls' image could not be read: %s\n", why);
    else
        ui_atlas_set(pixels, (int)img.width, (int)img.height);
    png_image_free(&img);
    free(pixels);
}

static bool display_present(void)
{
    const char *x = getenv("DISPLAY"), *w = getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

static void start_renderer(const char *failure)
{
    g_renderer = &vk_renderer;
    if (!g_renderer->start())
        fatal("%s", failure);
}

void video_init(const char *title)
{
    g_fatal_box = win_fatal_box;
    if (!g_opt_headless && !display_present()) {
        logf_(1, "video: no display (DISPLAY and WAYLAND_DISPLAY are unset), so the game runs "
                 "without a window\n");
        g_opt_headless = 1;
    }
    if (g_opt_headless) {
        unattended_start();
        start_renderer("Headless Vulkan could not start (see the log). Vulkan 1.3 is required.");
        logf_(1, "renderer: Vulkan headless (no window, surface or swapchain)\n");
        return;
    }
    // Touch emulation is the program's own: no mouse events made from touches, no touches
    // made from the mouse.
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        fatal("SDL could not start its video: %s", SDL_GetError());
    // The gamepads and the sound start their own subsystems, each surviving a failure.
    gamepad_scan();
    backend_audio_start();
    SDL_version v;
    SDL_GetVersion(&v);
    const char *driver = SDL_GetCurrentVideoDriver();
    logf_(1, "video: SDL %d.%d.%d on %s\n", v.major, v.minor, v.patch, driver ? driver : "?");
    unattended_start();
    SDL_AddEventWatch(lifecycle, nullptr);
    snprintf(g_title, sizeof g_title, "%s", title ? title : "");

    uint64_t s = g_wsize.load();
    g_win = SDL_CreateWindow(g_title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                             (int)(uint32_t)s, (int)(uint32_t)(s >> 32),
                             SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!g_win)
        fatal("SDL could not open a Vulkan window: %s", SDL_GetError());
    // The game this program exists for wears the launcher's icon (with the add-on mark when
    // its add-on content is installed).
    if (g_title_id == TROQ_TARGET_TITLE_ID)
        backend_icon_apply(g_win, launcher_icon_has_dlc(g_exedir));
    controls_atlas();
    read_pixel_size();

    start_renderer(
        "Vulkan could not start (see the log). TROQRecomp needs a GPU and driver with Vulkan 1.3.");
    logf_(1, "renderer: Vulkan\n");
    if (g_opt_fullscreen && !unattended_active()) {
        if (SDL_SetWindowFullscreen(g_win, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0)
            g_fullscreen = 1;
        else
            logf_(1, "video: fullscreen %s failed: %s\n", "on", SDL_GetError());
    }
    // The display and the system stay awake while the game runs.
    SDL_DisableScreenSaver();
}
