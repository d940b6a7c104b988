// The button-map screen on its own: stepping a control's button through its cycle, the A/B
// swap seen and stored, press to assign, taps, the navigation order, and the layout in a
// wide and a narrow rectangle (texts, where the list and the picture go, hit tests).
#include "common/utilities/button_map_screen.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

KivPadScreen fresh(bool pad = true)
{
    KivPadScreen s;
    kiv_pad_screen_start(&s);
    if (pad)
        snprintf(s.pad, sizeof s.pad, "Test Pad");
    return s;
}

int effective(const KivPadScreen &s, int control)
{
    KivPadMap m;
    kiv_pad_screen_map(&s, &m);
    return m.bit[control];
}

TEST(ButtonMapScreen, StartsUnsetOnLT)
{
    KivPadScreen s = fresh(false);
    EXPECT_EQ(s.focus, KIV_PAD_LT);
    for (int8_t b : s.own.bit)
        EXPECT_EQ(b, KIV_PAD_UNSET);
    // Unset entries show their place on the console's pad: south sends B.
    EXPECT_EQ(effective(s, KIV_PAD_SOUTH), 1);
    EXPECT_EQ(effective(s, KIV_PAD_LT), 8);
}

TEST(ButtonMapScreen, SteppingCyclesThroughNoneAndTheSixteenButtons)
{
    struct Row {
        const char *name;
        int start, key, want;
    } rows[] = {
        {"right on ZR", 9, KIV_PAD_KEY_RIGHT, 10},
        {"right on Down", 15, KIV_PAD_KEY_RIGHT, KIV_PAD_NONE},
        {"right on none", KIV_PAD_NONE, KIV_PAD_KEY_RIGHT, 0},
        {"left on none", KIV_PAD_NONE, KIV_PAD_KEY_LEFT, 15},
        {"left on A", 0, KIV_PAD_KEY_LEFT, KIV_PAD_NONE},
        {"left on X", 2, KIV_PAD_KEY_LEFT, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        KivPadScreen s = fresh();
        s.own.bit[KIV_PAD_LT] = (int8_t)r.start;
        EXPECT_EQ(kiv_pad_screen_key(&s, r.key), KIV_PAD_DID_MAP);
        EXPECT_EQ(s.own.bit[KIV_PAD_LT], r.want);
        // The whole effective map is stored: the other entries keep what they sent.
        EXPECT_EQ(s.own.bit[KIV_PAD_RT], 9);
    }
}

TEST(ButtonMapScreen, TheSwapIsSeenButNotStored)
{
    KivPadScreen s = fresh();
    s.swap_ab = 1;
    s.focus = KIV_PAD_SOUTH;
    EXPECT_EQ(effective(s, KIV_PAD_SOUTH), 0) << "south shows A with the swap";
    EXPECT_EQ(kiv_pad_screen_key(&s, KIV_PAD_KEY_RIGHT), KIV_PAD_DID_MAP);
    EXPECT_EQ(effective(s, KIV_PAD_SOUTH), 1) << "the user sees B now";
    EXPECT_EQ(s.own.bit[KIV_PAD_SOUTH], 0) << "stored without the swap";
    EXPECT_EQ(s.own.bit[KIV_PAD_EAST], 0) << "east stored as it sends without the swap: A";
}

TEST(ButtonMapScreen, PressToAssign)
{
    // Select needs a pad; Back while listening only stops.
    KivPadScreen none = fresh(false);
    EXPECT_EQ(kiv_pad_screen_key(&none, KIV_PAD_KEY_SELECT), KIV_PAD_DID_NOTHING);
    EXPECT_EQ(none.listening, 0);

    KivPadScreen s = fresh();
    EXPECT_EQ(kiv_pad_screen_press(&s, KIV_PAD_SOUTH), KIV_PAD_DID_NOTHING) << "not listening";
    kiv_pad_screen_key(&s, KIV_PAD_KEY_SELECT);
    EXPECT_EQ(s.listening, 1);
    EXPECT_EQ(kiv_pad_screen_key(&s, KIV_PAD_KEY_DOWN), KIV_PAD_DID_NOTHING);
    EXPECT_EQ(s.focus, KIV_PAD_LT) << "keys do nothing while listening";
    EXPECT_EQ(kiv_pad_screen_key(&s, KIV_PAD_KEY_BACK), KIV_PAD_DID_NOTHING);
    EXPECT_EQ(s.listening, 0) << "Back stops listening and stays on the page";

    // Pressing the focused control ends listening without a change.
    kiv_pad_screen_key(&s, KIV_PAD_KEY_SELECT);
    EXPECT_EQ(kiv_pad_screen_press(&s, KIV_PAD_LT), KIV_PAD_DID_NOTHING);
    EXPECT_EQ(s.listening, 0);
    EXPECT_EQ(s.own.bit[KIV_PAD_LT], KIV_PAD_UNSET);

    // Pressing another swaps what the two send and focuses it.
    kiv_pad_screen_key(&s, KIV_PAD_KEY_SELECT);
    EXPECT_EQ(kiv_pad_screen_press(&s, 99), KIV_PAD_DID_NOTHING) << "outside the controls";
    EXPECT_EQ(s.listening, 1);
    EXPECT_EQ(kiv_pad_screen_press(&s, KIV_PAD_SOUTH), KIV_PAD_DID_MAP);
    EXPECT_EQ(s.listening, 0);
    EXPECT_EQ(s.focus, KIV_PAD_SOUTH);
    EXPECT_EQ(effective(s, KIV_PAD_SOUTH), 8) << "south sends ZL now";
    EXPECT_EQ(effective(s, KIV_PAD_LT), 1) << "and LT sends B";
}

TEST(ButtonMapScreen, NavigationAndTaps)
{
    KivPadScreen s = fresh();
    const int order[16] = {6, 4, 12, 13, 14, 15, 8, 10, 7, 5, 3, 2, 1, 0, 9, 11};
    for (int i = 1; i <= 16; i++) {
        kiv_pad_screen_key(&s, KIV_PAD_KEY_DOWN);
        EXPECT_EQ(s.focus, order[i % 16]) << i;
    }
    kiv_pad_screen_key(&s, KIV_PAD_KEY_UP);
    EXPECT_EQ(s.focus, KIV_PAD_START) << "up from LT wraps to START";
    s.focus = 40;
    kiv_pad_screen_key(&s, KIV_PAD_KEY_DOWN);
    EXPECT_EQ(s.focus, KIV_PAD_LB);
    s.focus = -3;
    kiv_pad_screen_key(&s, KIV_PAD_KEY_UP);
    EXPECT_EQ(s.focus, KIV_PAD_START);
    EXPECT_EQ(kiv_pad_screen_key(&s, KIV_PAD_KEY_BACK), KIV_PAD_DID_LEAVE);

    // A tap focuses; a tap on the focused control listens (with a pad).
    kiv_pad_screen_tap(&s, KIV_PAD_RB);
    EXPECT_EQ(s.focus, KIV_PAD_RB);
    EXPECT_EQ(s.listening, 0);
    kiv_pad_screen_tap(&s, 16);
    kiv_pad_screen_tap(&s, -1);
    EXPECT_EQ(s.focus, KIV_PAD_RB);
    kiv_pad_screen_tap(&s, KIV_PAD_RB);
    EXPECT_EQ(s.listening, 1);
    kiv_pad_screen_tap(&s, KIV_PAD_LB);
    EXPECT_EQ(s.focus, KIV_PAD_RB) << "ignored while listening";
    KivPadScreen none = fresh(false);
    kiv_pad_screen_tap(&none, KIV_PAD_LT);
    EXPECT_EQ(none.listening, 0);
}

struct Laid {
    KivPadDrawing d;
    std::vector<std::string> texts() const
    {
        std::vector<std::string> t;
        for (int i = 0; i < d.n; i++)
            if (d.shape[i].kind == KIV_PAD_SHAPE_TEXT)
                t.push_back(d.shape[i].text);
        return t;
    }
    bool has(const std::string &s) const
    {
        for (const std::string &t : texts())
            if (t == s)
                return true;
        return false;
    }
    // The first shape of a control of a kind.
    const KivPadShape *of(int control, int kind) const
    {
        for (int i = 0; i < d.n; i++)
            if (d.shape[i].id == control && d.shape[i].kind == kind)
                return &d.shape[i];
        return nullptr;
    }
};

TEST(ButtonMapScreen, WideLayout)
{
    const float cw = 16, ch = 32, x = 16, y = 64, w = 1248, h = 592; // 78 glyphs wide
    KivPadScreen s = fresh();
    s.held = 1u << KIV_PAD_RT;
    Laid l;
    kiv_pad_screen_lay(&s, x, y, w, h, cw, ch, &l.d);
    EXPECT_TRUE(l.has("LT sends ZL"));
    EXPECT_TRUE(l.has("\x1B\x1A Change  Enter Press  Esc Back"));
    EXPECT_TRUE(l.has("Test Pad"));
    // The list: LT at the far left, START at the far right, both 16 glyphs wide.
    const KivPadShape *lt = nullptr, *start = nullptr;
    for (int i = 0; i < l.d.n; i++) {
        const KivPadShape &sh = l.d.shape[i];
        if (sh.kind == KIV_PAD_SHAPE_BOX && sh.id == KIV_PAD_LT && !lt)
            lt = &sh;
        if (sh.kind == KIV_PAD_SHAPE_BOX && sh.id == KIV_PAD_START && !start)
            start = &sh;
    }
    ASSERT_TRUE(lt && start);
    EXPECT_EQ(lt->x, x + cw);
    EXPECT_EQ(lt->w, 16 * cw);
    EXPECT_EQ(start->x + start->w, x + w - cw);
    EXPECT_EQ(lt->y, y + ch / 2);
    EXPECT_EQ(lt->style, KIV_PAD_STYLE_FOCUS);
    EXPECT_TRUE(l.has("ZL")) << "the button right-aligned beside the name";
    // The picture between the columns: the held RT lit, the d-pad below the left stick.
    const KivPadShape *rt = l.of(KIV_PAD_RT, KIV_PAD_SHAPE_BAR);
    const KivPadShape *ls = l.of(KIV_PAD_LS, KIV_PAD_SHAPE_DISC);
    const KivPadShape *up = l.of(KIV_PAD_UP, KIV_PAD_SHAPE_BAR);
    ASSERT_TRUE(rt && ls && up);
    EXPECT_EQ(rt->style, KIV_PAD_STYLE_LIT);
    EXPECT_GT(rt->x, lt->x + lt->w);
    EXPECT_LT(rt->x + rt->w, start->x);
    EXPECT_LT(ls->y, up->y);
    EXPECT_FLOAT_EQ(ls->w, ls->h) << "a disc is round";
    // Hits find the picture's parts and the list's rows; the last-added shape wins.
    EXPECT_EQ(kiv_pad_screen_hit(&l.d, rt->x + 1, rt->y + 1), KIV_PAD_RT);
    EXPECT_EQ(kiv_pad_screen_hit(&l.d, lt->x + lt->w - 1, lt->y + 1), KIV_PAD_LT);
    EXPECT_EQ(kiv_pad_screen_hit(&l.d, lt->x + lt->w, lt->y + 1), -1) << "right edge outside";
    EXPECT_EQ(kiv_pad_screen_hit(&l.d, x, y), -1);

    // Symmetric pads swap the left stick and the d-pad; PlayStation labels show symbols.
    s.symmetric = 1;
    s.labels[0] = KIV_PAD_LABEL_CROSS;
    s.labels[3] = KIV_PAD_LABEL_TRIANGLE;
    kiv_pad_screen_lay(&s, x, y, w, h, cw, ch, &l.d);
    ls = l.of(KIV_PAD_LS, KIV_PAD_SHAPE_DISC);
    up = l.of(KIV_PAD_UP, KIV_PAD_SHAPE_BAR);
    EXPECT_GT(ls->y, up->y);
    EXPECT_TRUE(l.has("x"));
    EXPECT_TRUE(l.has("\x1E"));
    EXPECT_TRUE(l.has("Cross")) << "the list names the face controls by their labels";

    // Listening changes the status line.
    s.listening = 1;
    kiv_pad_screen_lay(&s, x, y, w, h, cw, ch, &l.d);
    EXPECT_TRUE(l.has("Press a button on the pad for ZL"));
    EXPECT_TRUE(l.has("Esc Stop"));
}

TEST(ButtonMapScreen, NarrowLayoutAndNoPad)
{
    const float cw = 8, ch = 16, x = 0, y = 0, w = 400, h = 400; // 50 glyphs wide
    KivPadScreen s = fresh();
    Laid l;
    kiv_pad_screen_lay(&s, x, y, w, h, cw, ch, &l.d);
    const KivPadShape *row = l.of(KIV_PAD_LT, KIV_PAD_SHAPE_BOX);
    const KivPadShape *pic = l.of(KIV_PAD_LT, KIV_PAD_SHAPE_BAR);
    ASSERT_TRUE(row && pic);
    EXPECT_GT(row->y, pic->y + pic->h) << "the list below the picture";
    EXPECT_FLOAT_EQ(row->w, (w - 2 * cw) / 2 - cw);
    // Rows too narrow for name and button side by side show both cut to the width.
    kiv_pad_screen_lay(&s, x, y, 200, h, cw, ch, &l.d);
    EXPECT_TRUE(l.has("Back Min")) << "Back sends Minus, in eight glyphs";

    KivPadScreen none = fresh(false);
    kiv_pad_screen_lay(&none, x, y, w, h, cw, ch, &l.d);
    EXPECT_TRUE(l.has("No controller"));
    EXPECT_TRUE(l.has("\x1B\x1A Change  Esc Back"));
    EXPECT_EQ(l.of(KIV_PAD_LT, KIV_PAD_SHAPE_BAR), nullptr) << "no picture without a pad";
    std::string note;
    for (const std::string &t : l.texts())
        if (t.find("Plug") != std::string::npos || t.find("here") != std::string::npos)
            note += t + "|";
    EXPECT_EQ(note, "Plug one in: what it presses lights up here|");
    // A note too long for one line breaks at a space or after a slash.
    snprintf(none.note, sizeof none.note,
             "Connect it by USB/Bluetooth and it shows up in this place");
    kiv_pad_screen_lay(&none, x, y, 160, h, cw, ch, &l.d);
    std::vector<std::string> t = l.texts();
    EXPECT_NE(std::find(t.begin(), t.end(), "Connect it by USB/"), t.end());

    // Shapes and text beyond the drawing's room are dropped, never written past it.
    KivPadScreen big = fresh();
    memset(big.pad, 'P', sizeof big.pad - 1);
    for (int i = 0; i < 40; i++)
        kiv_pad_screen_lay(&big, 0, 0, 4000, 4000, 8, 16, &l.d);
    EXPECT_LE(l.d.n, KIV_PAD_SHAPES);
    EXPECT_LE(l.d.used, KIV_PAD_TEXT_POOL);
}

} // namespace
