// The input guide without a window: the labels by family and map, the panel's size and
// columns for wide and narrow safe areas, the cut title, the F7 line, the PlayStation
// symbols drawn as dots, and the sizes and setting that draw nothing.
#include "nx/runtime/platform/input_prompts.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ui_quads.h"
#include "nx/runtime/platform/backend/backend.h"

namespace {

constexpr uint32_t PANEL = 0xE83A4145, INK = 0xFFBED6DA;

KivPadMap by_position(void)
{
    KivPadMap m;
    kiv_pad_map_position(&m);
    return m;
}

TEST(InputGuide, Labels)
{
    KivPadMap pos = by_position();
    KivPadMap swapped = pos;
    kiv_pad_map_swap_ab(&swapped); // A from south
    KivPadMap none;
    memset(none.bit, KIV_PAD_NONE, sizeof none.bit);
    struct Row {
        const char *name;
        TroqInputFamily family;
        const KivPadMap *map;
        int button;
        const char *want;
    } rows[] = {
        {"keyboard A", TROQ_INPUT_KEYBOARD, nullptr, 0, "X/Spc"},
        {"keyboard Minus", TROQ_INPUT_KEYBOARD, &pos, 11, "Bksp"},
        {"keyboard L3", TROQ_INPUT_KEYBOARD, nullptr, 4, "--"},
        {"above 15", TROQ_INPUT_KEYBOARD, &pos, 16, ""},
        {"no map", TROQ_INPUT_XBOX, nullptr, 0, ""},
        {"Xbox A from east", TROQ_INPUT_XBOX, &pos, 0, "B"},
        {"Xbox A from south when swapped", TROQ_INPUT_XBOX, &swapped, 0, "A"},
        {"Switch A from east", TROQ_INPUT_SWITCH, &pos, 0, "A"},
        {"Switch ZL", TROQ_INPUT_SWITCH, &pos, 8, "ZL"},
        {"Switch Plus", TROQ_INPUT_SWITCH, &pos, 10, "+"},
        {"PlayStation B from south", TROQ_INPUT_PLAYSTATION, &pos, 1, "Cross"},
        {"PlayStation Minus", TROQ_INPUT_PLAYSTATION, &pos, 11, "Share"},
        {"PlayStation L", TROQ_INPUT_PLAYSTATION, &pos, 6, "L1"},
        {"generic Y from west", TROQ_INPUT_GENERIC, &pos, 3, "West"},
        {"generic R", TROQ_INPUT_GENERIC, &pos, 7, "RB"},
        {"a family above 4 is generic", (TroqInputFamily)9, &pos, 2, "North"},
        {"nothing sends it", TROQ_INPUT_XBOX, &none, 0, ""},
    };
    for (const Row &r : rows)
        EXPECT_STREQ(input_prompt_label(r.family, r.map, r.button), r.want) << r.name;
}

struct Guide {
    UiQuads q;
    explicit Guide(int w, int h = 720, int x = 0, int y = 0)
    {
        const int safe[4] = {x, y, w, h};
        input_prompts_draw(&q.list, safe);
    }
};

TEST(InputGuide, Panel)
{
    g_input_prompts_mode = 1;
    KivPadMap pos = by_position();
    input_prompts_update(TROQ_INPUT_SWITCH, &pos, 1);

    // 1280 wide: ten columns in one row, a panel of 976 x 72 at the bottom.
    Guide wide(1280);
    std::vector<KivUiQuad> panel = wide.q.fills(PANEL);
    ASSERT_FALSE(panel.empty());
    EXPECT_FLOAT_EQ(panel[0].w, 976);
    EXPECT_FLOAT_EQ(panel[0].h, 72);
    EXPECT_FLOAT_EQ(panel[0].x, (1280 - 976) / 2);
    EXPECT_FLOAT_EQ(panel[0].y, 720 - 26 - 50);
    EXPECT_TRUE(wide.q.has_text("Input guide / Switch"));
    EXPECT_TRUE(wide.q.has_text("F6 hide / F7 Discord on"));
    float x, y;
    ASSERT_TRUE(wide.q.find_text("ZR", &x, &y));
    EXPECT_FLOAT_EQ(y, panel[0].y + 42 + 2);
    // The A entry: its name, the colon, a box, the label centred on the box.
    ASSERT_TRUE(wide.q.find_text("A", &x, &y));
    EXPECT_FLOAT_EQ(x, panel[0].x + 8);
    EXPECT_EQ(wide.q.fills(INK).size(), 10u) << "one outlined box per entry";

    // 400 wide: four columns in three rows, each line cut to 48 characters.
    input_prompts_update(TROQ_INPUT_GENERIC, &pos, 0);
    Guide narrow(400);
    panel = narrow.q.fills(PANEL);
    ASSERT_FALSE(panel.empty());
    EXPECT_FLOAT_EQ(panel[0].w, 4 * 96 + 16);
    EXPECT_FLOAT_EQ(panel[0].h, 3 * 26 + 46);
    EXPECT_TRUE(narrow.q.has_text("Input guide / generic controller")) << narrow.q.all_text();
    input_prompts_update(TROQ_INPUT_GENERIC, &pos, -1);
    Guide narrower(208, 200);
    EXPECT_TRUE(narrower.q.has_text("Input guide / generic co"))
        << "cut to 2 x 12 characters: " << narrower.q.all_text();
    EXPECT_TRUE(narrower.q.has_text("F6 hide"));

    // A safe area off the origin moves the panel with it.
    Guide moved(1280, 720, 100, 50);
    EXPECT_FLOAT_EQ(moved.q.fills(PANEL)[0].x, 100 + (1280 - 976) / 2);
    EXPECT_FLOAT_EQ(moved.q.fills(PANEL)[0].y, 50 + 720 - 26 - 50);

    // Nothing: too narrow, too low, no room for the rows, or switched off.
    EXPECT_EQ(Guide(207).q.list.n, 0);
    EXPECT_EQ(Guide(1280, 139).q.list.n, 0);
    EXPECT_EQ(Guide(208, 140).q.list.n, 0) << "five rows of two need 184 pixels";
    g_input_prompts_mode = 0;
    EXPECT_EQ(Guide(1280).q.list.n, 0);
    g_input_prompts_mode = 1;
}

TEST(InputGuide, PlayStationSymbols)
{
    g_input_prompts_mode = 1;
    KivPadMap pos = by_position();
    input_prompts_update(TROQ_INPUT_PLAYSTATION, &pos, 0);
    Guide g(1280);
    EXPECT_FALSE(g.q.has_text("Cross")) << "face labels are drawn, not written";
    EXPECT_TRUE(g.q.find_text("L1"));
    // B comes from south: the cross, 13 dots of 2 x 2 at (column + 49, row + 3).
    const float left = (1280 - 976) / 2 + 8, top = 720 - 26 - 50 + 42;
    const float bx = left + 96 + 49, by = top + 3;
    int cross = 0;
    for (const KivUiQuad &k : g.q.fills(INK))
        if (k.w == 2 && k.h == 2 && k.x >= bx && k.x < bx + 14 && k.y >= by && k.y < by + 14)
            cross++;
    EXPECT_EQ(cross, 13);
    bool corner = false, middle = false;
    for (const KivUiQuad &k : g.q.fills(INK)) {
        corner |= k.w == 2 && k.x == bx && k.y == by;
        middle |= k.w == 2 && k.x == bx + 6 && k.y == by + 6;
    }
    EXPECT_TRUE(corner && middle);
}

} // namespace
