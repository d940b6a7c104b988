// The overlay menu drawn over the game: a main page, the on-screen controls' settings, a
// page that shows or hides single on-screen buttons, the controller settings and the
// button-map page. Keyboard, gamepads, the on-screen controls, the mouse and touch drive
// it; settings it changes apply at once and are recorded through the settings engine.
// Functions that can end in an action answer one of the OVERLAY_ values, which the event
// loop's overlay_do carries out.
//
// Everything runs under the UI lock: input and state on the main thread, overlay_draw in the
// renderer's UI pass.
#pragma once

#include <stdint.h>

#include "nx/runtime/platform/ui.h"

enum { OVERLAY_NONE = 0, OVERLAY_CLOSE = 1, OVERLAY_EXIT = 2, OVERLAY_EDIT = 3 };
enum { PAGE_MAIN, PAGE_CONTROLS, PAGE_BUTTONS, PAGE_PADS, PAGE_MAP };

int overlay_shown(void);
// Opens (on the main page, first row) or closes the menu.
void overlay_toggle(void);
int overlay_listening(void); // on the map page, waiting for a button to assign
void overlay_set_display_scale(float scale);
// A gamepad control pressed: assigns it while listening.
void overlay_press(int control);
int overlay_select(void);
int overlay_back(void);
void overlay_move(int rows);
void overlay_side(int step);
void overlay_scroll(int rows);
// One console button bit (0 A, 1 B, 12-19 the d-pad and the left stick's directions).
int overlay_pad(int button);
// Every poll: the merged buttons and sticks of the pads and the on-screen controls, and the
// time in milliseconds (for auto-repeat).
int overlay_controls(uint64_t buttons, const int32_t sticks[4], uint32_t ms);
int overlay_tap(float x, float y, int sw, int sh);
void overlay_pointer_down(uint64_t id, float x, float y, const int safe[4]);
void overlay_pointer_move(uint64_t id, float x, float y, const int safe[4]);
int overlay_pointer_up(uint64_t id, float x, float y, int sw, int sh);
void overlay_pointer_cancel(uint64_t id);
void overlay_pointers_reset(void);

// The page shown, its focused row and first visible row.
int overlay_page(void);
int overlay_focus(void);

// Draws the menu for an sw x sh screen; nothing while closed.
void overlay_draw(KivUiList *list, int sw, int sh);
// Where a page of k rows' worth of height would sit (k = 112, 176 or 256 by page): writes the
// scale, x and y, and answers sh - k x scale.
int overlay_place(int sw, int sh, int *x, int *y, int *scale);
