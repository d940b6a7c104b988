// The on-screen controls on their own: control boxes, fingers on buttons, the d-pad and the
// sticks, taps that are lifted before the poll, the finger limit, hidden controls, the edit
// mode's toolbar, resizing, dragging onto the grid, what is drawn, and the layout read
// from and written to the settings.
#include "nx/runtime/platform/onscreen.h"

#include <math.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "nx/hle/services/hid.h"

namespace {

const int SAFE[4] = {0, 0, 1280, 720};

std::map<std::string, std::string> s_stored;
std::vector<std::string> s_order;

int store(const char *key, const char *value)
{
    s_stored[key] = value;
    s_order.push_back(key);
    return 1;
}

struct Box {
    float x, y, w, h;
    float mx() const { return x + w / 2; }
    float my() const { return y + h / 2; }
};

// The box a control's sprite was drawn in, found in a fresh draw list.
struct Drawn {
    std::vector<KivUiQuad> q;
    explicit Drawn(const int *safe = SAFE)
    {
        q.resize(512);
        KivUiList l{q.data(), 0, (int)q.size()};
        vpad_draw(&l, safe);
        q.resize((size_t)l.n);
    }
    static bool is(const KivUiQuad &k, int sprite)
    {
        const KivUiRect &r = kiv_controls_sprites[sprite];
        return k.u == r.u && k.v == r.v && k.uw == r.w && k.vh == r.h;
    }
    int count(int sprite) const
    {
        int n = 0;
        for (const KivUiQuad &k : q)
            n += is(k, sprite);
        return n;
    }
    const KivUiQuad *find(int sprite) const
    {
        for (const KivUiQuad &k : q)
            if (is(k, sprite))
                return &k;
        return nullptr;
    }
};

struct State {
    uint64_t buttons;
    int32_t s[4];
};

State poll()
{
    State st;
    vpad_state(&st.buttons, st.s);
    return st;
}

class Onscreen : public ::testing::Test {
  protected:
    void SetUp() override
    {
        vpad_set_store(nullptr);
        vpad_edit(0);
        vpad_release();
        KivVpadConfig *c = vpad_config();
        vpad_defaults(c);
        c->on = 1;
        vpad_actions();
        poll();
        s_stored.clear();
        s_order.clear();
    }
    void TearDown() override { vpad_set_store(nullptr); }
    // A control's default box in the 1280 x 720 safe area: size x shorter side x scale.
    static Box box(float size, float x, float y, float sw = 1, float sh = 1)
    {
        float side = 720 * size, big = fmaxf(sw, sh);
        float w = side * sw / big, h = side * sh / big;
        return {1280 * x - w / 2, 720 * y - h / 2, w, h};
    }
};

TEST_F(Onscreen, ButtonsHeldAndTapped)
{
    // The A button: 79.2 x 79.2 around (1190.4, 338.4).
    Drawn d;
    const KivUiQuad *a = d.find(0);
    ASSERT_NE(a, nullptr);
    EXPECT_NEAR(a->w, 79.2, 1e-3);
    EXPECT_NEAR(a->h, 79.2, 1e-3);
    EXPECT_NEAR(a->x + a->w / 2, 1190.4, 1e-3);
    EXPECT_NEAR(a->y + a->h / 2, 338.4, 1e-3);

    struct Case {
        const char *name;
        float x, y;
        uint64_t bits;
        uint32_t actions;
    } cases[] = {
        {"A", 1190.4f, 338.4f, NPAD_A, 0},
        {"A near its box's top left corner", 1190.4f - 39.5f, 338.4f - 39.5f, NPAD_A, 0},
        {"L", 0.09f * 1280, 0.21f * 720, NPAD_L, 0},
        {"Plus", 0.75f * 1280, 0.07f * 720, NPAD_PLUS, 0},
        {"L3", 0.25f * 1280, 0.36f * 720, NPAD_L3, 0},
        {"Home opens the menu", 0.64f * 1280, 0.90f * 720, 0, KIV_VPAD_ACTION_MENU},
        {"Capture takes a screenshot", 0.36f * 1280, 0.90f * 720, 0, KIV_VPAD_ACTION_SHOT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vpad_down(1, c.x, c.y, SAFE), 1);
        EXPECT_EQ(poll().buttons, c.bits);
        EXPECT_EQ(poll().buttons, c.bits) << "held";
        EXPECT_EQ(vpad_actions(), c.actions | KIV_VPAD_ACTION_BUZZ);
        // A finger that slides off a button keeps holding it.
        vpad_move(1, 5, 5, SAFE);
        EXPECT_EQ(poll().buttons, c.bits);
        EXPECT_EQ(vpad_up(1), 1);
        EXPECT_EQ(poll().buttons, 0u);
        EXPECT_EQ(vpad_actions(), (uint32_t)KIV_VPAD_ACTION_BUZZ) << "lifting buzzes";
    }
    // A tap lifted before the poll still reaches it, once.
    vpad_down(2, 1190.4f, 338.4f, SAFE);
    vpad_up(2);
    EXPECT_EQ(poll().buttons, NPAD_A);
    EXPECT_EQ(poll().buttons, 0u);
    // Two fingers on one button: lifting one keeps it held.
    vpad_down(3, 1190, 338, SAFE);
    vpad_down(4, 1200, 340, SAFE);
    vpad_up(3);
    EXPECT_EQ(poll().buttons, NPAD_A);
    vpad_up(4);
    EXPECT_EQ(poll().buttons, 0u);
    // Nothing there: the finger passes on. Off, the controls take nothing.
    EXPECT_EQ(vpad_down(5, 640, 360, SAFE), 0);
    vpad_config()->on = 0;
    EXPECT_EQ(vpad_down(6, 1190, 338, SAFE), 0);
    EXPECT_EQ(vpad_shown(), 0);
    EXPECT_TRUE(Drawn().q.empty());
    // Without haptics nothing buzzes.
    vpad_config()->on = 1;
    vpad_config()->haptics = 0;
    vpad_actions();
    vpad_down(7, 1190, 338, SAFE);
    vpad_up(7);
    EXPECT_EQ(vpad_actions(), 0u);
}

TEST_F(Onscreen, TheDpad)
{
    // The default d-pad: 180 x 180 around (294.4, 561.6), half size 90.
    const float mx = 0.23f * 1280, my = 0.78f * 720;
    struct Case {
        const char *name;
        float dx, dy;
        uint64_t bits;
        int sprite, turn;
    } cases[] = {
        {"centre: nothing", 0, 0, 0, 28, 0},
        {"up", 0, -60, NPAD_UP, 29, 0},
        {"right", 60, 0, NPAD_RIGHT, 29, 1},
        {"down", 0, 60, NPAD_DOWN, 29, 2},
        {"left", -60, 0, NPAD_LEFT, 29, 3},
        {"up and right", 50, -50, NPAD_UP | NPAD_RIGHT, 30, 1},
        {"up and left", -50, -50, NPAD_UP | NPAD_LEFT, 30, 0},
        {"down and right", 50, 50, NPAD_DOWN | NPAD_RIGHT, 30, 2},
        {"down and left", -50, 50, NPAD_DOWN | NPAD_LEFT, 30, 3},
        {"short of half way: nothing", 44, 44, 0, 28, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vpad_down(1, mx + c.dx, my + c.dy, SAFE), 1);
        EXPECT_EQ(poll().buttons, c.bits);
        Drawn d;
        EXPECT_EQ(d.count(28) + d.count(29) + d.count(30), 1);
        const KivUiQuad *q = d.find(c.sprite);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->turn, c.turn);
        EXPECT_NEAR(q->w, 180, 1e-3);
        vpad_up(1);
    }
    // Sliding changes the direction (the first poll still has the latched Up); outside the
    // box it still steers.
    vpad_down(1, mx, my - 60, SAFE);
    vpad_move(1, mx + 300, my, SAFE);
    EXPECT_EQ(poll().buttons, NPAD_UP | NPAD_RIGHT);
    EXPECT_EQ(poll().buttons, NPAD_RIGHT);
    vpad_up(1);
    // Without sliding the direction stays as it was at the touch-down.
    vpad_config()->dpad_slide = 0;
    vpad_down(1, mx, my - 60, SAFE);
    vpad_move(1, mx + 60, my, SAFE);
    EXPECT_EQ(poll().buttons, NPAD_UP);
    vpad_up(1);
    EXPECT_EQ(poll().buttons, 0u);
}

TEST_F(Onscreen, Sticks)
{
    // The left stick: 216 x 216 (half 108) around (153.6, 338.4).
    const float lx = 0.12f * 1280, ly = 0.47f * 720, half = 108;
    struct Case {
        const char *name;
        int rel_center;
        float at_x, at_y, to_x, to_y;
        int32_t x, y;
    } cases[] = {
        {"touched: centred where it lands", 1, lx + 30, ly + 20, lx + 30, ly + 20, 0, 0},
        {"twice the half width to the right", 1, lx, ly, lx + 2 * half, ly, 32767, 0},
        {"straight up by the half height", 1, lx, ly, lx, ly - half, 0, 32767},
        {"half way down", 1, lx, ly, lx, ly + half / 2, 0, -16383},
        {"a diagonal beyond the rim is cut to it", 1, lx, ly, lx + 500, ly + 500, 23169, -23169},
        {"fixed centre: the box's middle", 0, lx + 54, ly, lx + 54, ly, 16383, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vpad_config()->rel_center = c.rel_center;
        ASSERT_EQ(vpad_down(1, c.at_x, c.at_y, SAFE), 1);
        vpad_move(1, c.to_x, c.to_y, SAFE);
        State st = poll();
        EXPECT_EQ(st.buttons, 0u);
        EXPECT_NEAR(st.s[0], c.x, 1);
        EXPECT_NEAR(st.s[1], c.y, 1);
        EXPECT_EQ(st.s[2], 0);
        EXPECT_EQ(st.s[3], 0);
        // While held, the knob is drawn pressed where the stick points.
        Drawn d;
        EXPECT_EQ(d.count(32), 1);
        EXPECT_EQ(d.count(31), 1) << "the right stick's knob at rest";
        vpad_up(1);
        EXPECT_EQ(poll().s[0], 0);
    }
    // The right stick, by its own finger, at the same time as the left one.
    const float rx = 0.77f * 1280, ry = 0.78f * 720;
    vpad_down(1, lx, ly, SAFE);
    vpad_down(2, rx, ry, SAFE);
    vpad_move(1, lx - 2 * half, ly, SAFE);
    vpad_move(2, rx, ry + 2 * half, SAFE);
    State st = poll();
    EXPECT_EQ(st.s[0], -32767);
    EXPECT_EQ(st.s[3], -32767);
}

TEST_F(Onscreen, FingerLimitAndHiddenControls)
{
    for (uint64_t id = 1; id <= 10; id++)
        ASSERT_EQ(vpad_down(id, 1190, 338, SAFE), 1) << id;
    EXPECT_EQ(vpad_down(11, 1190, 338, SAFE), 0) << "an eleventh finger passes on";
    EXPECT_EQ(vpad_down(3, 1190, 338, SAFE), 0) << "a finger already tracked";
    vpad_release();
    EXPECT_EQ(poll().buttons, 0u);
    EXPECT_EQ(vpad_up(1), 0);

    vpad_config()->at[KIV_VPAD_A].shown = 0;
    EXPECT_EQ(vpad_down(1, 1190, 338, SAFE), 0) << "hidden: not touchable";
    EXPECT_EQ(Drawn().count(0), 0) << "nor drawn";
    vpad_edit(1);
    EXPECT_EQ(Drawn().count(0), 0) << "in edit mode either";
    EXPECT_EQ(vpad_down(1, 1190, 338, SAFE), 1) << "edit mode takes the finger";
    vpad_up(1);
    // Opacity: 0 draws nothing (the controls still work); edit mode draws at least half.
    vpad_edit(0);
    vpad_config()->opacity = 0;
    EXPECT_TRUE(Drawn().q.empty());
    EXPECT_EQ(vpad_down(1, 0.81f * 1280, 338, SAFE), 1) << "Y still works";
    EXPECT_EQ(poll().buttons, NPAD_Y);
    vpad_edit(1);
    Drawn edited;
    const KivUiQuad *y = edited.find(6);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->rgba >> 24, 127u);
}

TEST_F(Onscreen, EditModeToolbar)
{
    vpad_set_store(store);
    vpad_edit(1);
    EXPECT_EQ(vpad_editing(), 1);
    EXPECT_EQ(vpad_shown(), 1);
    struct Cell {
        const char *label;
        float x0, x1;
    } cells[] = {{"[ - ]", 304, 383}, {"[ + ]", 736, 815}, {"[ Done ]", 848, 975}};
    // The panel and the texts of a 1280 x 720 safe area (s = 2).
    Drawn d;
    ASSERT_FALSE(d.q.empty());
    const KivUiQuad &panel = d.q[0];
    EXPECT_EQ(panel.x, 288);
    EXPECT_EQ(panel.y, 8);
    EXPECT_EQ(panel.w, 704);
    EXPECT_EQ(panel.h, 48);
    EXPECT_EQ(d.q[1].x, 304) << "\"[\" of \"[ - ]\"";
    EXPECT_EQ(d.q[1].h, 32);
    bool label_at_456 = false;
    for (const KivUiQuad &q : d.q)
        label_at_456 |= q.x == 456 && q.y == 16;
    EXPECT_TRUE(label_at_456) << "\"Tap a control\" starts at 456";

    // With nothing selected the size cells do nothing, but take the finger.
    EXPECT_EQ(vpad_down(1, 310, 20, SAFE), 1);
    vpad_up(1);
    EXPECT_TRUE(s_stored.empty());
    // The label cell selects what lies under it: nothing here.
    vpad_down(1, 640, 30, SAFE);
    vpad_up(1);
    EXPECT_EQ(s_stored.size(), 0u);
    // Select A, then resize through the cells, within 50..200.
    vpad_down(1, 1190, 338, SAFE);
    vpad_up(1);
    struct Step {
        float x;
        int presses, size;
    } steps[] = {{cells[1].x0 + 1, 12, 200}, {cells[0].x1 - 1, 20, 50}, {cells[1].x1 - 1, 1, 60}};
    for (const Step &s : steps) {
        for (int i = 0; i < s.presses; i++) {
            ASSERT_EQ(vpad_down(1, s.x, 47, SAFE), 1);
            vpad_up(1);
        }
        EXPECT_EQ(vpad_config()->at[KIV_VPAD_A].size, s.size);
    }
    EXPECT_EQ(s_stored["controls_a"], "0.930 0.470 60");
    // The selection's outline and label.
    Drawn sel;
    int outline = 0;
    for (const KivUiQuad &q : sel.q)
        outline += q.rgba == 0xff00c8ff;
    EXPECT_EQ(outline, 4);
    // Empty space deselects; Done ends edit mode.
    vpad_down(1, 640, 400, SAFE);
    vpad_up(1);
    int outline_after = 0;
    for (const KivUiQuad &q : Drawn().q)
        outline_after += q.rgba == 0xff00c8ff;
    EXPECT_EQ(outline_after, 0);
    ASSERT_EQ(vpad_down(1, 900, 30, SAFE), 1);
    EXPECT_EQ(vpad_editing(), 0);
    EXPECT_EQ(vpad_up(1), 0) << "Done lifted every finger";
}

TEST_F(Onscreen, ToolbarScale)
{
    struct Case {
        int w, h;
        float panel_x, panel_w;
    } cases[] = {
        {1280, 359, 640 - 176, 352}, {1920, 1080, 960 - 528, 1056}, {640, 360, 320 - 176, 352}};
    vpad_edit(1);
    for (const Case &c : cases) {
        const int safe[4] = {0, 0, c.w, c.h};
        Drawn d(safe);
        ASSERT_FALSE(d.q.empty());
        EXPECT_EQ(d.q[0].x, c.panel_x) << c.w << "x" << c.h;
        EXPECT_EQ(d.q[0].w, c.panel_w) << c.w << "x" << c.h;
    }
}

TEST_F(Onscreen, DraggingInEditModeOntoTheGrid)
{
    vpad_set_store(store);
    vpad_config()->snap = 1;
    vpad_edit(1);
    // Grab A off its middle; drop it so that its middle would be at x 100: it lands at 90.
    const float ax = 0.93f * 1280, ay = 0.47f * 720;
    ASSERT_EQ(vpad_down(1, ax + 10, ay - 5, SAFE), 1);
    vpad_move(1, 110, ay - 5, SAFE);
    EXPECT_FLOAT_EQ(vpad_config()->at[KIV_VPAD_A].x, 0.0703125f);
    EXPECT_TRUE(s_stored.empty()) << "nothing is recorded before the lift";
    vpad_up(1);
    EXPECT_EQ(s_stored["controls_a"], "0.070 0.469 100");
    // The grid: a line every 22.5 pixels each way, 1 pixel thick.
    int lines = 0;
    for (const KivUiQuad &q : Drawn().q)
        lines += q.rgba == 0x40ffffff;
    EXPECT_EQ(lines, 57 + 33);
    // Far outside: clamped to the safe area.
    vpad_down(1, 0.07f * 1280, ay, SAFE);
    vpad_move(1, -5000, 9000, SAFE);
    vpad_up(1);
    EXPECT_EQ(vpad_config()->at[KIV_VPAD_A].x, 0);
    EXPECT_EQ(vpad_config()->at[KIV_VPAD_A].y, 1);
    // Leaving edit mode with a finger still dragging records where it is.
    vpad_config()->snap = 0;
    vpad_down(1, 0, 720, SAFE);
    vpad_move(1, 640, 360, SAFE);
    s_stored.clear();
    vpad_edit(0);
    EXPECT_EQ(s_stored["controls_a"], "0.500 0.500 100");
}

TEST_F(Onscreen, LayoutFromTheSettings)
{
    struct Case {
        const char *text;
        float x, y;
        int size, shown;
        bool logged;
    } cases[] = {
        {"0.5 2 300", 0.5f, 1, 200, 1, false},       {"0.1 0.2 100 0", 0.1f, 0.2f, 100, 0, false},
        {"-1 0.25 10 7", 0, 0.25f, 50, 1, false},    {"0.3 0.4 99.9", 0.3f, 0.4f, 99, 1, false},
        {"0.6 0.6", 0.93f, 0.47f, 100, 1, true},     {"nan 0.5 100", 0.93f, 0.47f, 100, 1, true},
        {"0.2 nan 100", 0.93f, 0.47f, 100, 1, true}, {"", 0.93f, 0.47f, 100, 1, true},
        {"0.93 0.4", 0.93f, 0.47f, 100, 1, true}, // a file cut short
        {"inf 0.5 1e300", 1, 0.5f, 200, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vpad_defaults(vpad_config());
        LogCapture log;
        EXPECT_EQ(vpad_ini("controls_a", c.text), 1);
        const KivVpadPlace &at = vpad_config()->at[KIV_VPAD_A];
        EXPECT_FLOAT_EQ(at.x, c.x);
        EXPECT_FLOAT_EQ(at.y, c.y);
        EXPECT_EQ(at.size, c.size);
        EXPECT_EQ(at.shown, c.shown);
        EXPECT_EQ(log.text().find("controls_a") != std::string::npos, c.logged) << log.text();
    }
    EXPECT_EQ(vpad_ini("controls_a_shown", "0"), 1);
    EXPECT_EQ(vpad_config()->at[KIV_VPAD_A].shown, 0);
    EXPECT_EQ(vpad_ini("controls_opacity", "250"), 1);
    EXPECT_EQ(vpad_config()->opacity, 100);
    EXPECT_EQ(vpad_ini("controls_nothing", "1"), 0);

    // Turning the controls off lets go of every finger.
    vpad_down(1, 1190, 338, SAFE);
    vpad_ini("controls", "0");
    EXPECT_EQ(vpad_up(1), 0);
    EXPECT_EQ(poll().buttons, 0u) << "the tap was forgotten with the fingers";
}

TEST_F(Onscreen, StoringAndResettingTheLayout)
{
    vpad_store(&vpad_config()->opacity);
    EXPECT_TRUE(s_stored.empty()) << "no store set";
    vpad_set_store(store);
    vpad_config()->opacity = 70;
    vpad_store(&vpad_config()->opacity);
    vpad_store(&vpad_config()->at[3].size); // not one of the seven
    EXPECT_EQ(s_stored, (std::map<std::string, std::string>{{"controls_opacity", "70"}}));
    vpad_store_control(17);
    vpad_store_shown(-1);
    EXPECT_EQ(s_stored.size(), 1u);

    vpad_config()->at[KIV_VPAD_B].x = 0.1f;
    vpad_config()->at[KIV_VPAD_B].shown = 0;
    s_order.clear();
    vpad_reset_layout();
    ASSERT_EQ(s_order.size(), 34u);
    EXPECT_EQ(s_order[0], "controls_l");
    EXPECT_EQ(s_order[1], "controls_l_shown");
    EXPECT_EQ(s_order[33], "controls_y_shown");
    EXPECT_EQ(s_stored["controls_b"], "0.870 0.600 100");
    EXPECT_EQ(s_stored["controls_b_shown"], "1");
    EXPECT_EQ(s_stored["controls_stick_l"], "0.120 0.470 100");
}

} // namespace
