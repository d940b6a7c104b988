// Touch emulation (see touch.h). Positions are window pixels; the game's picture inside
// the window is scaled onto the console screen, clamped to its edges.
#include "nx/runtime/platform/touch.h"

// Maps window positions to console touch points and tracks which pointer id holds which point. A
// bit in down marks a point as held, and the caller's ids array names its holder; touch_down
// claims a point, touch_move updates it and touch_up frees it.
static constexpr int SCREEN_W = 1280, SCREEN_H = 720;

void touch_picture(int cx, int cy, int cw, int ch, TouchPicture *picture)
{
    // 64-bit products: a window of any size from the host must not overflow them.
    int64_t w = cw, h = (int64_t)cw * SCREEN_H / SCREEN_W;
    // Too wide a window limits by height instead: 1920x1000 would need 1080 rows, so the picture
    // becomes 1777x1000 with x at 71.
    if (ch < h) {
        w = (int64_t)ch * SCREEN_W / SCREEN_H;
        h = ch;
    }
    picture->w = (int)w;
    picture->h = (int)h;
    picture->x = (int)(cx + (cw - w) / 2);
    picture->y = (int)(cy + (ch - h) / 2);
}

static int point_of(const TouchState *t, const uint64_t *ids, uint64_t id)
{
    for (int i = 0; i < HID_TOUCH_POINTS; i++)
        if ((t->down & (1u << i)) && ids[i] == id)
            return i;
    return -1;
}

static uint32_t place(double v, int limit)
{
    if (!(v >= 0)) // also NaN
        return 0;
    if (v >= limit)
        return (uint32_t)(limit - 1);
    return (uint32_t)v;
}

// Divides by the picture's size, so callers first rule out an empty one.
static void place_point(TouchState *t, int i, const TouchPicture *p, float px, float py)
{
    t->x[i] = place(((double)px - p->x) * SCREEN_W / p->w, SCREEN_W);
    t->y[i] = place(((double)py - p->y) * SCREEN_H / p->h, SCREEN_H);
}

static bool empty(const TouchPicture *p)
{
    return p->w <= 0 || p->h <= 0;
}

int touch_down(TouchState *t, uint64_t ids[HID_TOUCH_POINTS], uint64_t id,
               const TouchPicture *picture, float px, float py)
{
    // A press in the border is refused, whereas touch_move clamps a drag that leaves the picture.
    // The negated tests also refuse NaN.
    if (empty(picture) || !(px >= picture->x) || !(py >= picture->y) ||
        px >= (double)picture->x + picture->w || py >= (double)picture->y + picture->h)
        return -1;
    int held = point_of(t, ids, id);
    // Starting at the held point keeps one id from taking a second, lower point that has become
    // free.
    for (int i = held < 0 ? 0 : held; i < HID_TOUCH_POINTS; i++) {
        bool down = t->down & (1u << i);
        if (down && ids[i] != id)
            continue;
        t->down |= 1u << i;
        ids[i] = id;
        place_point(t, i, picture, px, py);
        return i;
    }
    return -1;
}

void touch_move(TouchState *t, uint64_t ids[HID_TOUCH_POINTS], uint64_t id,
                const TouchPicture *picture, float px, float py)
{
    int i = point_of(t, ids, id);
    if (i >= 0 && !empty(picture))
        place_point(t, i, picture, px, py);
}

int touch_up(TouchState *t, uint64_t ids[HID_TOUCH_POINTS], uint64_t id)
{
    int i = point_of(t, ids, id);
    // The id stays in ids; without its down bit it no longer matches.
    if (i >= 0)
        t->down &= ~(1u << i);
    return i;
}
