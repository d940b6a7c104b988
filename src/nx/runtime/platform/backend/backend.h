// The front end's window, input and presentation, as the runtime, the renderer and the
// settings engine call them. Every SDL call of the program lives in this folder.
#pragma once

#include <stdint.h>

#include "nx/runtime/settings.h"

// Opens the window and starts the renderer (in headless mode the renderer alone, with no
// window); fatal on failure. Starts the unattended-run clock and installs win_fatal_box as
// the fatal-message hook.
void video_init(const char *title);
// Once per main-loop turn: window events and pad state (unattended presses merged in).
void video_poll(void);
// Once per main-loop turn after the services: screenshots and the end of unattended runs.
void frontend_frame(void);
// Apply function of the front end's settings and fallback for keys no section holds:
// non-zero when the key was known (its value then applied), else 0.
int backend_ini(const char *key, const char *value);
// Shows a fatal message to the user; never blocks a headless, unattended or CI run.
void win_fatal_box(const char *msg);

// Window queries, from any thread.
void backend_window_size(int *w, int *h); // pixels; 0 x 0 in headless mode
// The part of the window where controls may lie (the whole window when none is known).
void backend_window_safe(int *x, int *y, int *w, int *h);
int backend_window_shown(void); // 1 while frames should be drawn
uint32_t backend_window_generation(void);

// Decodes the on-screen controls picture into the UI atlas.
void controls_atlas(void);
// Sets the `touch` setting from the overlay menu, to be saved by the next settings poll.
void backend_touch_set(int mode);

// The front end's settings: the On-screen controls section's own table.
extern const IniOpt g_backend_ini[];
extern int g_input_prompts_mode; // setting `input_prompts`: the input guide is shown
extern int g_touch_mode;         // setting `touch`: 0 off, 1 fingers, 2 fingers and the mouse
extern int g_given_up;           // a fatal error is taking the window over
