// The overlay menu as the event loop drives it: whether it is shown, opening and closing
// it, and the keyboard, pad and pointer input it takes while shown; functions that can end
// in an action answer one of the OVERLAY_ values, which overlay_do carries out.
//
// The menu itself is not part of this build: this stand-in never opens, so the event loop
// passes every event on as with the menu closed.
//
// Everything runs on the main thread under the UI lock.
#pragma once

#include <stdint.h>

enum { OVERLAY_NONE = 0, OVERLAY_CLOSE = 1, OVERLAY_EXIT = 2, OVERLAY_EDIT = 3 };

int overlay_shown(void);
void overlay_toggle(void);
int overlay_listening(void); // listening for a button to assign
void overlay_set_display_scale(float scale);
void overlay_press(int control);
int overlay_select(void);
int overlay_back(void);
void overlay_move(int rows);
void overlay_side(int step);
void overlay_scroll(int rows);
int overlay_controls(uint64_t buttons, const int32_t sticks[4], uint32_t ms);
void overlay_pointer_down(uint64_t id, float x, float y, const int safe[4]);
void overlay_pointer_move(uint64_t id, float x, float y, const int safe[4]);
int overlay_pointer_up(uint64_t id, float x, float y, int sw, int sh);
void overlay_pointer_cancel(uint64_t id);
void overlay_pointers_reset(void);
