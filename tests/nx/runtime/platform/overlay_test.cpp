// The overlay menu without a window: the dialog's scale and columns, its layout (centred
// box, items at the bottom, scroll arrows, paragraphs shortened by priority), then the menu
// driven by its own entry points: pages, wrap-around and the wheel's ends, the pad's
// auto-repeat, taps on a numeric row's two halves and outside the box, the buttons page's
// "All", the controller page's player rows, the map page's entry and exit, and every change
// recorded for the settings file.
#include "nx/runtime/platform/overlay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/tmp_dir.h"
#include "common/ui_quads.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/dialog.h"
#include "nx/runtime/platform/onscreen.h"
#include "nx/runtime/settings.h"

namespace {

TEST(Dialog, ScaleAndColumns)
{
    struct Row {
        int sw, sh, percent, scale, cols;
    } rows[] = {
        {1280, 720, 100, 2, 60},  {1920, 1080, 100, 2, 72}, {640, 480, 100, 1, 60},
        {3840, 2160, 100, 4, 72}, {1280, 720, 200, 2, 60},  {2560, 1440, 300, 4, 60},
        {320, 200, 100, 1, 40},   {0, 0, 100, 1, 40},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.sw) + "x" + std::to_string(r.sh) + " at " +
                     std::to_string(r.percent) + "%");
        g_display_percent = r.percent;
        EXPECT_EQ(dialog_scale(r.sw, r.sh), r.scale);
        EXPECT_EQ(overlay_cols(r.sw, dialog_scale(r.sw, r.sh)), r.cols);
    }
    g_display_percent = 100;
    EXPECT_EQ(overlay_cols(1920, 0), 72) << "a scale below 1 counts as 1";
}

Dialog make_dialog(int items, int top, int focus)
{
    Dialog d = {};
    d.title = "TITLE";
    d.para[0] = {"First paragraph.", 0xFF76868A, 0, 0, 1};
    d.para[1] = {"Second, joined.", 0xFF3A4145, 1, 1, 2};
    d.paras = 2;
    d.items = items;
    d.top = top;
    d.shown = std::min(items - top, (int)DIALOG_VISIBLE);
    d.focus = focus;
    for (int i = 0; i < d.shown; i++) {
        snprintf(d.label[i], sizeof d.label[i], "Row %d", top + i);
        snprintf(d.value[i], sizeof d.value[i], "< %d >", top + i);
    }
    return d;
}

TEST(Dialog, Layout)
{
    static DialogRows rows[DIALOG_PARAS];
    UiQuads q;
    DialogDrawn drawn;
    Dialog d = make_dialog(3, 0, 1);
    dialog_draw(&q.list, 1280, 720, &d, rows, &drawn);
    // Rows: title, first, (joined) second, blank, 3 items, margin = 8 rows of 32 pixels.
    EXPECT_EQ(drawn.scale, 2);
    EXPECT_EQ(drawn.cols, 60);
    EXPECT_FLOAT_EQ(drawn.box.w, 960);
    EXPECT_FLOAT_EQ(drawn.box.h, 8 * 32);
    EXPECT_FLOAT_EQ(drawn.box.x, 160);
    EXPECT_FLOAT_EQ(drawn.box.y, 232);
    EXPECT_FLOAT_EQ(drawn.item[0].y, 232 + 4 * 32);
    EXPECT_FLOAT_EQ(drawn.item[2].y, 232 + 6 * 32);
    EXPECT_FLOAT_EQ(drawn.link.y, 232 + 2 * 32) << "the joined paragraph has no blank row";
    float x, y;
    ASSERT_TRUE(q.find_text("TITLE", &x, &y));
    EXPECT_FLOAT_EQ(x, 176);
    EXPECT_TRUE(q.has_text("\xFE Row 1"));
    ASSERT_TRUE(q.find_text("< 2 >", &x, &y));
    EXPECT_FLOAT_EQ(x + 5 * 16, 160 + 960 - 16) << "values end one glyph before the edge";
    // The focused row is dark; the others are not filled.
    int dark_rows = 0;
    for (const KivUiQuad &k : q.fills(0xFF3A4145))
        dark_rows += k.h == 32 && k.w == 960 && k.y > drawn.box.y;
    EXPECT_EQ(dark_rows, 1);
    EXPECT_FALSE(q.fills(0xF2BED6DA).empty());

    // Scrolled: an up arrow on the first row, a down arrow on the last.
    Dialog s = make_dialog(19, 3, 5);
    q.clear();
    dialog_draw(&q.list, 1280, 720, &s, rows, &drawn);
    int up = 0, down = 0;
    for (const KivUiQuad &k : q)
        if (UiQuads::glyph(k) && k.x == 160 + 59 * 16) {
            up += UiQuads::glyph_of(k) == '\x18' && k.y == drawn.item[0].y;
            down += UiQuads::glyph_of(k) == '\x19' && k.y == drawn.item[11].y;
        }
    EXPECT_EQ(up, 1);
    EXPECT_EQ(down, 1);

    // Too tall for the screen: paragraphs lose rows, lowest cut first; the items stay.
    std::string long_text;
    for (int i = 0; i < 40; i++)
        long_text += "word ";
    Dialog t = make_dialog(12, 0, 0);
    t.para[0].text = long_text.c_str(); // cut 1: goes first
    t.para[1].text = long_text.c_str(); // cut 2
    q.clear();
    dialog_draw(&q.list, 1280, 720, &t, rows, &drawn);
    EXPECT_LE(drawn.box.h, 720);
    EXPECT_GT(drawn.item[11].w, 0);
    EXPECT_EQ(drawn.box.h, 22 * 32) << "shortened exactly to the 22 rows that fit";
}

// ---- the menu ----

std::map<std::string, std::string> g_stored;
int store(const char *key, const char *value)
{
    g_stored[key] = value;
    return 1;
}

struct Menu : testing::Test {
    void SetUp() override
    {
        g_stored.clear();
        vpad_set_store(store);
        vpad_defaults(vpad_config());
        if (overlay_shown())
            overlay_toggle();
        overlay_toggle();
        ASSERT_EQ(overlay_shown(), 1);
    }
    void TearDown() override
    {
        if (overlay_shown())
            overlay_toggle();
        vpad_set_store(nullptr);
    }
    // Runs the pad navigation with buttons held at a time.
    int pad(uint64_t buttons, uint32_t ms)
    {
        const int32_t centre[4] = {0, 0, 0, 0};
        return overlay_controls(buttons, centre, ms);
    }
    void go_to(int page)
    {
        while (overlay_page() != PAGE_MAIN)
            overlay_back();
        overlay_scroll(-9);
        if (page == PAGE_CONTROLS || page == PAGE_BUTTONS) {
            overlay_select(); // "On-screen controls"
            if (page == PAGE_BUTTONS) {
                overlay_scroll(9);
                overlay_select();
            }
        } else if (page == PAGE_PADS) {
            overlay_move(1);
            overlay_select();
        }
        ASSERT_EQ(overlay_page(), page);
    }
    std::string drawn()
    {
        UiQuads q;
        overlay_draw(&q.list, 1280, 720);
        return q.all_text();
    }
};

TEST_F(Menu, PagesAndNavigation)
{
    EXPECT_EQ(overlay_page(), PAGE_MAIN);
    EXPECT_EQ(overlay_focus(), 0);
    std::string t = drawn();
    EXPECT_NE(t.find("TROQRecomp  /  MENU"), std::string::npos) << t;
    EXPECT_NE(t.find("Back or Home: back to the game."), std::string::npos);
    EXPECT_NE(t.find("\xFE On-screen controls"), std::string::npos);

    // Down on the last row wraps to the first; up from the first to the last.
    overlay_move(1);
    overlay_move(1);
    overlay_move(1);
    EXPECT_EQ(overlay_focus(), 0);
    overlay_move(-1);
    EXPECT_EQ(overlay_focus(), 2);
    // The wheel stops at the ends.
    overlay_scroll(5);
    EXPECT_EQ(overlay_focus(), 2);
    overlay_scroll(-9);
    EXPECT_EQ(overlay_focus(), 0);

    // Pages and back, with the focus on the row that led there.
    go_to(PAGE_CONTROLS);
    t = drawn();
    EXPECT_NE(t.find("TROQRecomp  /  CONTROLS"), std::string::npos);
    EXPECT_NE(t.find("\xFE Show controls"), std::string::npos) << t;
    EXPECT_NE(t.find("\xFE Touch screen"), std::string::npos);
    EXPECT_EQ(overlay_back(), OVERLAY_NONE);
    EXPECT_EQ(overlay_page(), PAGE_MAIN);
    EXPECT_EQ(overlay_focus(), 0);
    go_to(PAGE_PADS);
    EXPECT_EQ(overlay_back(), OVERLAY_NONE);
    EXPECT_EQ(overlay_focus(), 1);
    go_to(PAGE_BUTTONS);
    overlay_back();
    EXPECT_EQ(overlay_page(), PAGE_CONTROLS);
    EXPECT_EQ(overlay_focus(), 9) << "back on \"Buttons\"";
    go_to(PAGE_MAIN);
    EXPECT_EQ(overlay_back(), OVERLAY_CLOSE);

    // The main page's actions.
    overlay_move(-1);
    EXPECT_EQ(overlay_select(), OVERLAY_EXIT);
    go_to(PAGE_CONTROLS);
    overlay_move(1);
    EXPECT_EQ(overlay_select(), OVERLAY_EDIT) << "Edit layout";
    overlay_side(1);
    EXPECT_EQ(overlay_page(), PAGE_CONTROLS) << "a side step on a plain row does nothing";

    // Opening again starts on the main page.
    overlay_toggle();
    overlay_toggle();
    EXPECT_EQ(overlay_page(), PAGE_MAIN);
    EXPECT_EQ(overlay_focus(), 0);
}

TEST_F(Menu, PadNavigationRepeats)
{
    const uint64_t DOWN = 1ull << 15, A = 1;
    // The focus at each time while Down is held from 1000 ms: once at once, again at +400,
    // then every 120 ms.
    struct Step {
        uint32_t ms;
        int focus;
    } steps[] = {{1000, 1}, {1200, 1}, {1399, 1}, {1400, 2}, {1450, 2}, {1520, 0}, {1640, 1}};
    for (const Step &s : steps) {
        pad(DOWN, s.ms);
        EXPECT_EQ(overlay_focus(), s.focus) << s.ms;
    }
    pad(0, 1700);
    pad(DOWN, 1710);
    EXPECT_EQ(overlay_focus(), 2) << "a new press moves at once";
    // The left stick is a direction too; A selects; held A does not select again.
    const int32_t up[4] = {0, 30000, 0, 0}, centre[4] = {0, 0, 0, 0};
    overlay_controls(0, up, 1800);
    EXPECT_EQ(overlay_focus(), 1);
    overlay_controls(0, centre, 1810);
    EXPECT_EQ(pad(A, 1820), OVERLAY_NONE);
    EXPECT_EQ(overlay_page(), PAGE_PADS);
    pad(A, 1900);
    EXPECT_EQ(overlay_page(), PAGE_PADS);
    // B goes back; on the main page it closes.
    pad(0, 2000);
    EXPECT_EQ(pad(2, 2010), OVERLAY_NONE);
    EXPECT_EQ(overlay_page(), PAGE_MAIN);
    pad(0, 2020);
    EXPECT_EQ(pad(2, 2030), OVERLAY_CLOSE);
    // Closed, nothing is pressed.
    overlay_toggle();
    int focus = overlay_focus();
    pad(0, 3000);
    EXPECT_EQ(pad(DOWN, 3010), OVERLAY_NONE);
    EXPECT_EQ(overlay_focus(), focus);
}

TEST_F(Menu, SettingsRowsAndTaps)
{
    go_to(PAGE_CONTROLS);
    KivVpadConfig *c = vpad_config();
    c->scale = 50;
    overlay_scroll(3); // "Scale"
    std::string t = drawn();
    EXPECT_NE(t.find("< 100% >"), std::string::npos) << "numeric rows in angle brackets: " << t;
    EXPECT_NE(t.find("Off"), std::string::npos) << "word rows bare";
    overlay_side(1);
    EXPECT_EQ(c->scale, 60);
    EXPECT_EQ(g_stored["controls_scale"], "60");
    overlay_select();
    EXPECT_EQ(c->scale, 70) << "a select steps forward";

    // A tap on the last five columns of the row raises it, elsewhere lowers it.
    UiQuads q;
    overlay_draw(&q.list, 1280, 720);
    float lx, ly;
    ASSERT_TRUE(q.find_text("\xFE Scale", &lx, &ly));
    const float right = 160 + 960;
    EXPECT_EQ(overlay_tap(right - 5 * 16 + 1, ly + 4, 1280, 720), OVERLAY_NONE);
    EXPECT_EQ(c->scale, 80);
    overlay_tap(right - 5 * 16 - 1, ly + 4, 1280, 720);
    EXPECT_EQ(c->scale, 70);
    overlay_tap(lx, ly + 4, 1280, 720);
    EXPECT_EQ(c->scale, 60);
    EXPECT_EQ(g_stored["controls_scale"], "60");
    // A tap inside the box but on no row does nothing; outside it closes.
    EXPECT_EQ(overlay_tap(640, 150, 1280, 720), OVERLAY_NONE);
    EXPECT_EQ(overlay_page(), PAGE_CONTROLS);
    EXPECT_EQ(overlay_tap(5, 5, 1280, 720), OVERLAY_CLOSE);

    // A tap on a word row steps it forward.
    c->haptics = 1;
    ASSERT_TRUE(q.find_text("\xFE Haptics", &lx, &ly));
    overlay_tap(right - 8, ly + 4, 1280, 720);
    EXPECT_EQ(c->haptics, 0);
    EXPECT_EQ(g_stored["controls_haptics"], "0");
    // The touch row goes through the front end's own setter.
    int before = g_touch_mode;
    ASSERT_TRUE(q.find_text("\xFE Touch screen", &lx, &ly));
    overlay_tap(lx, ly + 4, 1280, 720);
    EXPECT_EQ(g_touch_mode, (before + 1) % 3);
    g_touch_mode = before;

    // Reset layout records every place and visibility.
    g_stored.clear();
    overlay_scroll(20);
    overlay_move(-1); // "Reset layout"
    overlay_select();
    EXPECT_EQ(g_stored.count("controls_a_shown"), 1u);
    EXPECT_EQ(g_stored.count("controls_dpad"), 1u);
}

TEST_F(Menu, ButtonsPageAll)
{
    go_to(PAGE_BUTTONS);
    std::string t = drawn();
    EXPECT_NE(t.find("TROQRecomp  /  BUTTONS"), std::string::npos);
    EXPECT_NE(t.find("Shown"), std::string::npos);
    // "All" twice: everything hidden, then everything shown, each recorded.
    overlay_select();
    for (int i = 0; i < KIV_VPAD_COUNT; i++)
        EXPECT_EQ(vpad_config()->at[i].shown, 0) << i;
    EXPECT_EQ(g_stored["controls_y_shown"], "0");
    EXPECT_NE(drawn().find("Some hidden"), std::string::npos);
    overlay_select();
    for (int i = 0; i < KIV_VPAD_COUNT; i++)
        EXPECT_EQ(vpad_config()->at[i].shown, 1) << i;
    EXPECT_EQ(g_stored["controls_l_shown"], "1");
    // One button's row: 17 rows follow "All" in the table's order, then "Back" (row 18).
    overlay_move(1);
    overlay_select();
    EXPECT_EQ(vpad_config()->at[KIV_VPAD_L].shown, 0);
    EXPECT_EQ(g_stored["controls_l_shown"], "0");
    overlay_scroll(30);
    EXPECT_EQ(overlay_focus(), 18);
    t = drawn();
    EXPECT_NE(t.find("\xFE Back"), std::string::npos) << t;
    overlay_select();
    EXPECT_EQ(overlay_page(), PAGE_CONTROLS);
    vpad_config()->at[KIV_VPAD_L].shown = 1;
}

TEST_F(Menu, ControllerPageAndTheMapPage)
{
    TmpDir dir("overlay-ini");
    std::string path = dir / "game.ini";
    ini_open(path.c_str());
    KivGamepadConfig *cfg = gamepad_config();
    cfg->swap_ab = 0;
    kiv_pad_map_unset(&cfg->own);

    go_to(PAGE_PADS);
    std::string t = drawn();
    EXPECT_NE(t.find("None connected."), std::string::npos) << t;
    EXPECT_NE(t.find("< All >"), std::string::npos);
    // All players: the global swap.
    overlay_move(1);
    overlay_side(1);
    EXPECT_EQ(cfg->swap_ab, 1);
    // Player 2: the per-player swap, from "As All".
    overlay_move(-1);
    overlay_select();
    overlay_select();
    EXPECT_NE(drawn().find("< 2 >"), std::string::npos);
    overlay_move(1);
    EXPECT_NE(drawn().find("As All"), std::string::npos);
    overlay_side(1);
    EXPECT_EQ(gamepad_player(1)->swap_ab, 0);
    EXPECT_EQ(cfg->swap_ab, 1) << "the global one stays";
    // The player row cycles back through All to 8.
    overlay_move(-1);
    overlay_side(-1);
    overlay_side(-1);
    overlay_side(-1);
    EXPECT_NE(drawn().find("< 8 >"), std::string::npos);
    overlay_select();
    EXPECT_NE(drawn().find("< All >"), std::string::npos);

    // The map page: Right on the focused LT stores the global map; Back returns.
    overlay_scroll(5); // "Button map"
    overlay_select();
    ASSERT_EQ(overlay_page(), PAGE_MAP);
    t = drawn();
    EXPECT_NE(t.find("TROQRecomp  /  BUTTON MAP"), std::string::npos) << t;
    EXPECT_NE(t.find("No controller"), std::string::npos);
    EXPECT_NE(t.find("LT sends ZL"), std::string::npos);
    EXPECT_EQ(overlay_listening(), 0);
    overlay_select();
    EXPECT_EQ(overlay_listening(), 0) << "no pad, no listening";
    overlay_side(1);
    EXPECT_EQ(cfg->own.bit[KIV_PAD_LT], 9);
    overlay_move(1); // LB
    overlay_side(-1);
    EXPECT_NE(drawn().find("LB sends R3"), std::string::npos) << drawn();
    EXPECT_EQ(overlay_back(), OVERLAY_NONE);
    EXPECT_EQ(overlay_page(), PAGE_PADS);
    EXPECT_EQ(overlay_focus(), 5);

    // For a chosen player the map goes to that player.
    overlay_scroll(-9);
    overlay_select(); // player 1
    overlay_scroll(5);
    overlay_select();
    EXPECT_NE(drawn().find("PLAYER 1  /  BUTTON MAP"), std::string::npos);
    overlay_side(-1);
    EXPECT_EQ(gamepad_player(0)->has_map, 1);
    overlay_back();

    ini_poll(1);
    std::string file = get_file(path);
    // The whole map as the user saw it, with the swap undone: south sends B again.
    for (const char *want :
         {"gamepad_swap_ab=1\n", "gamepad_p2_swap_ab=0\n", "gamepad_map=south:B east:A ", " lb:R3 ",
          " lt:ZR ", "gamepad_p1_map=south:B east:A ", " lt:ZL "})
        EXPECT_NE(file.find(want), std::string::npos) << want << " in\n" << file;
    ini_reset();
    cfg->swap_ab = 0;
    kiv_pad_map_unset(&cfg->own);
    gamepad_player(0)->has_map = 0;
    gamepad_player(1)->swap_ab = -1;
}

TEST(Overlay, DisplayScaleAndPlace)
{
    overlay_set_display_scale(2.0f);
    EXPECT_EQ(g_display_percent, 200);
    overlay_set_display_scale(0);
    EXPECT_EQ(g_display_percent, 100);
    overlay_set_display_scale(-3);
    EXPECT_EQ(g_display_percent, 100);
    overlay_set_display_scale(1.25f);
    EXPECT_EQ(g_display_percent, 125);
    overlay_set_display_scale(1);
    if (!overlay_shown())
        overlay_toggle(); // the main page
    int x, y, s;
    EXPECT_EQ(overlay_place(1280, 720, &x, &y, &s), 720 - 112 * 2);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(x, 160);
    EXPECT_EQ(y, (720 - 224) / 2);
}

} // namespace
