// The window's state inside the SDL back end, for the back end's other files (events,
// gamepads, the fatal screen). Outside the back end only the queries of backend.h are used.
#pragma once

#include <atomic>
#include <stdint.h>

#include <SDL.h>

extern SDL_Window *g_win;                  // null before video_init and in headless mode
extern char g_title[256];                  // the title given to video_init
extern std::atomic<uint64_t> g_wsize;      // pixels: width low 32 bits, height high 32 bits
extern std::atomic<uint64_t> g_wsafe;      // safe area: x, y, w, h as u16 each, x lowest; 0 unknown
extern int g_hidden;                       // between will-enter-background and did-enter-foreground
extern int g_minimized;                    // minimised or hidden
extern std::atomic<uint32_t> g_generation; // grows each time the application returns to the front
extern int g_fullscreen;

// Stores a new window size in pixels when both sides are positive.
void wsize_set(int w, int h);
void wsafe_set(void);
// Follows the window's own events: size, minimising, showing and closing.
void window_event(const SDL_Event *e);
