// Touch emulation: host fingers (and the mouse's left button, when the setting `touch`
// says so) become touch points of the console's 1280 x 720 touch screen.
//
// The event loop calls these on the main thread with g_touch and the host finger id that
// holds each of its sixteen points; the mouse is the id with every bit set. A finger's
// point is the lowest point that is down with its id.
#pragma once

#include <stdint.h>

#include "nx/hle/services/hid.h"

// The mouse's finger id.
#define TOUCH_MOUSE_ID (~0ull)

// The rectangle of the window, in window pixels, where the game's image lies.
struct TouchPicture {
    int x, y, w, h;
};

// The largest 16:9 rectangle centred in (cx, cy, cw, ch).
void touch_picture(int cx, int cy, int cw, int ch, TouchPicture *picture);
// A finger goes down at (px, py): the index of the point it now holds, or -1 when the
// position lies outside the picture, the picture is empty or all sixteen points are held.
int touch_down(TouchState *t, uint64_t ids[HID_TOUCH_POINTS], uint64_t id,
               const TouchPicture *picture, float px, float py);
// A finger that holds a point moves; outside the picture the point stays at the edge.
void touch_move(TouchState *t, uint64_t ids[HID_TOUCH_POINTS], uint64_t id,
                const TouchPicture *picture, float px, float py);
// A finger lifts: the index of the point it released, or -1 when it held none.
int touch_up(TouchState *t, uint64_t ids[HID_TOUCH_POINTS], uint64_t id);
