// Touch emulation: the game's picture inside the window, fingers placed on the console's
// 1280 x 720 screen, sixteen points shared by fingers and the mouse.
#include "nx/runtime/platform/touch.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>

TEST(Touch, PictureIsTheLargestCentredSixteenByNine)
{
    struct Case {
        const char *name;
        int cx, cy, cw, ch;
        TouchPicture want;
    };
    // For 1920 x 1200 the height is 1920 * 720 / 1280 = 1080, and the 120 spare rows are halved
    // into bars of 60. At width 1001 the height 563.06 becomes 563 and the bar 218.5 becomes 218.
    // In the offset area the top is 50 + 40 = 90. INT_MAX * 720 does not fit in an int, hence the
    // 64-bit products.
    const Case cases[] = {
        {"exactly 16:9", 0, 0, 1280, 720, {0, 0, 1280, 720}},
        {"taller window: bars above and below", 0, 0, 1920, 1200, {0, 60, 1920, 1080}},
        {"wider window: bars left and right", 0, 0, 2560, 1080, {320, 0, 1920, 1080}},
        {"an offset safe area", 100, 50, 1280, 800, {100, 90, 1280, 720}},
        {"odd sizes round down", 0, 0, 1001, 1000, {0, 218, 1001, 563}},
        {"empty", 0, 0, 0, 0, {0, 0, 0, 0}},
        {"a huge window does not overflow",
         0,
         0,
         INT_MAX,
         INT_MAX,
         {0, (int)((INT_MAX - (int64_t)INT_MAX * 720 / 1280) / 2), INT_MAX,
          (int)((int64_t)INT_MAX * 720 / 1280)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TouchPicture p;
        touch_picture(c.cx, c.cy, c.cw, c.ch, &p);
        EXPECT_EQ(p.x, c.want.x);
        EXPECT_EQ(p.y, c.want.y);
        EXPECT_EQ(p.w, c.want.w);
        EXPECT_EQ(p.h, c.want.h);
    }
}

TEST(Touch, FingersBecomePoints)
{
    TouchPicture pic;
    // Gives a picture of 1920 x 1080 at (0, 60), so 1.5 window pixels make one console pixel.
    touch_picture(0, 0, 1920, 1200, &pic);
    struct Case {
        const char *name;
        float px, py;
        int index; // -1: ignored
        uint32_t x, y;
    };
    // The bottom-right pixel maps to 1919 / 1.5 = 1279 and (1139 - 60) / 1.5 = 719, rounded down.
    // The right and bottom edges, 1920 and 1140, are already outside. -0.5 must be refused before
    // truncation, which would turn it into 0. NaN compares false with everything, so a test for
    // "outside" alone would let it in.
    const Case cases[] = {
        {"above the picture is ignored", 960, 30, -1, 0, 0},
        {"the top-left pixel", 0, 60, 0, 0, 0},
        {"the bottom-right pixel", 1919, 1139, 0, 1279, 719},
        {"the centre", 960, 600, 0, 640, 360},
        {"just below the picture is ignored", 100, 1140, -1, 0, 0},
        {"just right of it", 1920, 100, -1, 0, 0},
        {"left of it", -0.5f, 100, -1, 0, 0},
        {"no position at all", NAN, NAN, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so an accepted finger gets point 0.
        TouchState t = {};
        uint64_t ids[HID_TOUCH_POINTS] = {};
        EXPECT_EQ(touch_down(&t, ids, 7, &pic, c.px, c.py), c.index);
        if (c.index < 0) {
            EXPECT_EQ(t.down, 0u);
            continue;
        }
        EXPECT_EQ(t.down, 1u << c.index);
        EXPECT_EQ(ids[c.index], 7u);
        EXPECT_EQ(t.x[c.index], c.x);
        EXPECT_EQ(t.y[c.index], c.y);
    }

    TouchState t = {};
    uint64_t ids[HID_TOUCH_POINTS] = {};
    // The finger is exactly on the picture's corner, but a width and height of 0 leave nothing to
    // scale by.
    TouchPicture empty = {10, 10, 0, 0};
    EXPECT_EQ(touch_down(&t, ids, 1, &empty, 10, 10), -1) << "an empty picture takes nothing";
}

TEST(Touch, SixteenPointsSlidingAndLifting)
{
    TouchPicture pic;
    touch_picture(0, 0, 1280, 720, &pic);
    TouchState t = {};
    uint64_t ids[HID_TOUCH_POINTS] = {};
    // Ids 100 to 115 take points 0 to 15 in order, so id 100 + i holds point i below. The picture
    // fills the window at scale 1, which makes window and console positions equal.
    for (int i = 0; i < HID_TOUCH_POINTS; i++)
        EXPECT_EQ(touch_down(&t, ids, 100 + i, &pic, 10.0f * i, 5), i);
    EXPECT_EQ(t.down, 0xFFFFu);
    EXPECT_EQ(touch_down(&t, ids, 200, &pic, 1, 1), -1) << "a seventeenth finger gets no point";
    EXPECT_EQ(touch_up(&t, ids, 200), -1) << "and lifting it releases nothing";

    EXPECT_EQ(touch_up(&t, ids, 100), 0) << "the first finger lifted";
    EXPECT_EQ(t.down, 0xFFFEu);
    // Point 0 is the only free one here, so the new finger must get it.
    EXPECT_EQ(touch_down(&t, ids, 200, &pic, 50, 60), 0) << "frees its point for the next";
    EXPECT_EQ(t.x[0], 50u);

    // All sixteen points are taken again, so this succeeds only because id 105 is found on point
    // 5, which moves to the new position.
    EXPECT_EQ(touch_down(&t, ids, 105, &pic, 300, 300), 5) << "a finger down again keeps its point";
    EXPECT_EQ(t.x[5], 300u);

    // A finger that went down inside and slides outside stays at the nearest edge.
    touch_move(&t, ids, 103, &pic, -50, 900);
    // Unlike touch_down, a move outside is clamped, to the range 0 to 1279 across and 0 to 719
    // down.
    EXPECT_EQ(t.x[3], 0u);
    EXPECT_EQ(t.y[3], 719u);
    touch_move(&t, ids, 103, &pic, 5000, -1);
    EXPECT_EQ(t.x[3], 1279u);
    EXPECT_EQ(t.y[3], 0u);
    touch_move(&t, ids, 999, &pic, 1, 1); // holds nothing: no point moves
    EXPECT_EQ(t.x[3], 1279u);
    TouchPicture empty = {};
    touch_move(&t, ids, 103, &empty, 1, 1);
    EXPECT_EQ(t.x[3], 1279u) << "an empty picture moves nothing";

    // The mouse is one more finger with its own id.
    EXPECT_EQ(touch_up(&t, ids, 107), 7);
    EXPECT_EQ(touch_down(&t, ids, TOUCH_MOUSE_ID, &pic, 640, 360), 7);
    EXPECT_EQ(touch_up(&t, ids, TOUCH_MOUSE_ID), 7);
    EXPECT_EQ(touch_up(&t, ids, TOUCH_MOUSE_ID), -1) << "lifted once only";
}
