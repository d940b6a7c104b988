// The overlay menu (see overlay.h): its pages and rows, navigation, the settings it
// changes, and its drawing through the dialog layout and the button-map screen.
//
// Setting rows show and step the option of the owner's table (the front end's, the
// on-screen controls', the gamepads'); a change goes into the option's variable and is
// recorded by the owner's store function, which hands it to the settings engine for the
// next settings poll to write.
//
// What the menu shows of the gamepads (names, face labels, held controls) is main-thread
// state of the gamepad back end: it is copied here on the main thread, at opening and every
// poll, so the renderer's UI pass draws from this file's own copy.
#include "nx/runtime/platform/overlay.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/button_map_screen.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/dialog.h"
#include "nx/runtime/platform/fatal_box.h"
#include "nx/runtime/platform/onscreen.h"

// Runs the menu from one state block, g_ov, and turns pad buttons, taps and scrolling into actions
// on the focused row. page_rows rebuilds a page's list on each use, so drawing, navigation and
// tapping work from the same rows, and act carries out the chosen one. What the menu cannot do
// itself, such as closing, exiting or starting the layout editor, goes back to the caller as an
// OVERLAY_ value. The button-map page has no rows: its keys go to the map screen, and map_result
// stores what changed. overlay_controls keeps track of held buttons while the menu is hidden too,
// so it needs calling then as well.
static constexpr int VISIBLE = DIALOG_VISIBLE;
static constexpr uint32_t LIGHT = 0xFFBED6DA, DARK = 0xFF3A4145, SOFT = 0xFF76868A,
                          RED = 0xFF3C47A5, FAINT = 0x4076868A;
// Left-stick travel that counts as a direction for the menu.
static constexpr int32_t STICK_DIR = 16384;
static constexpr uint64_t DIRECTIONS = 0xFF000; // bits 12 to 19

// The values index the LABEL table in row_texts, so a new kind needs a label at the same position.
enum RowKind {
    ROW_SETTING,
    ROW_OPEN_CONTROLS,
    ROW_OPEN_PADS,
    ROW_EXIT,
    ROW_EDIT,
    ROW_BUTTONS,
    ROW_RESET,
    ROW_BACK,
    ROW_ALL,
    ROW_PLAYER,
    ROW_MAP,
};

namespace {
// One line of a page, built fresh by page_rows. For a setting, `opt` points into its owner's
// table, so the value shown is read from the live variable.
struct Row {
    RowKind kind;
    const IniOpt *opt; // ROW_SETTING
    int index;         // the on-screen control of a shown row, else -1
};
} // namespace

// Starts zeroed: hidden, with all players chosen. `seen` holds the buttons of the last poll,
// `next` the time a held direction repeats, and `tap_id` counts only while `tap_down` is set. The
// chosen player outlives closing the menu.
static struct {
    int shown, page, focus, top;
    int pad_player; // 0 all players, else 1-8
    KivPadScreen map;
    KivPadDrawing map_drawing;
    int map_swallow;
    uint64_t tap_id;
    int tap_down;
    uint64_t seen;
    uint32_t next;
    char pads[72]; // the controller page's paragraph
} g_ov;

// ---- rows ----

static const IniOpt *opt(const IniOpt *table, const char *key)
{
    return ini_find(table, key);
}

static const IniOpt *pad_opt(const char *field)
{
    // Player 3 with "swap_ab" looks up "gamepad_p3_swap_ab" in the players' table; with all
    // players chosen it is "gamepad_swap_ab" in the common one.
    if (g_ov.pad_player > 0) {
        char key[32];
        snprintf(key, sizeof key, "gamepad_p%d_%s", g_ov.pad_player, field);
        return opt(g_gamepad_player_ini, key);
    }
    char key[32];
    snprintf(key, sizeof key, "gamepad_%s", field);
    return opt(g_gamepad_ini, key);
}

// The rows of a page; answers their count (at most 19).
static int page_rows(int page, Row *out)
{
    // The longest page is the one for the buttons: All, seventeen controls and Back make 19.
    // Callers pass room for 24, and nothing here checks the bound. A page not in the switch, such
    // as the map, has 0 rows.
    int n = 0;
    auto add = [&](RowKind k, const IniOpt *o = nullptr, int index = -1) {
        out[n++] = {k, o, index};
    };
    auto setting = [&](const IniOpt *o) {
        // A table without the key leaves a row that does nothing rather than shifting the
        // rows the navigation counts on.
        add(o ? ROW_SETTING : ROW_BACK, o);
    };
    switch (page) {
    case PAGE_MAIN:
        add(ROW_OPEN_CONTROLS);
        add(ROW_OPEN_PADS);
        add(ROW_EXIT);
        break;
    case PAGE_CONTROLS:
        setting(opt(g_vpad_ini, "controls"));
        add(ROW_EDIT);
        for (const char *k : {"controls_snap", "controls_scale", "controls_opacity",
                              "controls_rel_center", "controls_dpad_slide", "controls_haptics"})
            setting(opt(g_vpad_ini, k));
        setting(opt(g_backend_ini, "touch"));
        // This is row 9, the number overlay_back uses to return the focus here; rows added above
        // it must change that number.
        add(ROW_BUTTONS);
        add(ROW_RESET);
        add(ROW_BACK);
        break;
    case PAGE_BUTTONS: {
        add(ROW_ALL);
        int c = 0;
        // Picks the visibility rows by the ending of their key and numbers them as they come. That
        // number is the control's index only because the table lists them in control order.
        for (const IniOpt *o = g_vpad_ini; o->key && c < KIV_VPAD_COUNT; o++) {
            size_t len = strlen(o->key);
            if (len > 6 && strcmp(o->key + len - 6, "_shown") == 0)
                add(ROW_SETTING, o, c++);
        }
        add(ROW_BACK);
        break;
    }
    case PAGE_PADS:
        add(ROW_PLAYER);
        setting(pad_opt("swap_ab"));
        setting(opt(g_gamepad_ini, "gamepad_deadzone"));
        setting(pad_opt("rumble"));
        setting(opt(g_gamepad_ini, "gamepad_background"));
        // Row 5, the number map_result uses when the map screen is left.
        add(ROW_MAP);
        add(ROW_BACK);
        break;
    }
    return n;
}

static int row_count(int page)
{
    Row rows[24];
    return page_rows(page, rows);
}

// True for options without words or with a '#' for the number, such as "#%", and false for word
// lists such as "Off|On". It decides whether arrows are shown and whether a tap can step downward.
static bool numeric(const IniOpt *o)
{
    return !o->words || strchr(o->words, '#');
}

// An option without a variable reads as 0.
static int value_of(const IniOpt *o)
{
    return o->var ? *(const int *)o->var : 0;
}

static bool all_shown(void)
{
    const KivVpadConfig *c = vpad_config();
    for (int i = 0; i < KIV_VPAD_COUNT; i++)
        if (!c->at[i].shown)
            return false;
    return true;
}

static void row_texts(const Row &r, char *label, char *value, size_t size)
{
    // In the order of RowKind. The empty first entry belongs to ROW_SETTING, which takes its label
    // from the option instead.
    static const char *const LABEL[] = {
        "",           "On-screen controls", "Controllers", "Exit", "Edit layout",
        "Buttons",    "Reset layout",       "Back",        "All",  "Player",
        "Button map",
    };
    value[0] = 0;
    if (r.kind == ROW_SETTING) {
        snprintf(label, size, "%s", r.opt->name ? r.opt->name : r.opt->key);
        char word[64];
        ini_word(r.opt, value_of(r.opt), word, sizeof word);
        // The word goes in as an argument, not as the format, so a percent sign in it is printed
        // as it is.
        snprintf(value, size, numeric(r.opt) ? "< %s >" : "%s", word);
        return;
    }
    snprintf(label, size, "%s", LABEL[r.kind]);
    switch (r.kind) {
    case ROW_OPEN_CONTROLS:
    case ROW_OPEN_PADS:
    case ROW_BUTTONS:
    case ROW_MAP: snprintf(value, size, ">"); break;
    case ROW_ALL: snprintf(value, size, "%s", all_shown() ? "Shown" : "Some hidden"); break;
    case ROW_PLAYER:
        if (g_ov.pad_player)
            snprintf(value, size, "< %d >", g_ov.pad_player);
        else
            snprintf(value, size, "< All >");
        break;
    default: break;
    }
}

// ---- the gamepads as shown ----

// Copies what the menu shows of the pads (main thread).
static void refresh_pads(void)
{
    int count = 0;
    // Counts from the first pad up to the first index without a name.
    while (count < HID_PLAYERS && gamepad_name(count))
        count++;
    const char *first = count ? gamepad_name(0) : nullptr;
    if (!first)
        snprintf(g_ov.pads, sizeof g_ov.pads, "None connected.");
    else if (count == 1)
        snprintf(g_ov.pads, sizeof g_ov.pads, "%s", first);
    else
        snprintf(g_ov.pads, sizeof g_ov.pads, "%.27s and %d more", first, count - 1);

    KivPadScreen &m = g_ov.map;
    if (first)
        fatal_cp437(first, m.pad, sizeof m.pad);
    else
        m.pad[0] = 0;
    // Without a layout the labels are cleared, so those of a pad used earlier do not linger.
    if (!gamepad_layout(0, m.labels, &m.symmetric)) {
        memset(m.labels, 0, sizeof m.labels);
        m.symmetric = 0;
    }
    m.held = gamepad_held();
}

// ---- pages ----

static void go(int page, int focus)
{
    g_ov.page = page;
    g_ov.focus = focus;
    g_ov.top = 0;
}

static void map_open(void)
{
    kiv_pad_screen_start(&g_ov.map);
    const KivGamepadConfig *cfg = gamepad_config();
    const KivPlayerConfig *p = g_ov.pad_player ? gamepad_player(g_ov.pad_player - 1) : nullptr;
    // A player without an own map starts from the common one, and a swap_ab below 0 means that the
    // common setting applies. The screen edits this copy; map_result writes it back.
    g_ov.map.own = p && p->has_map ? p->own : cfg->own;
    g_ov.map.swap_ab = p && p->swap_ab >= 0 ? p->swap_ab : cfg->swap_ab;
    refresh_pads();
    go(PAGE_MAP, 0);
}

// What a map-screen call answered.
static void map_result(int result)
{
    // Saving for a player sets has_map, so from then on that player no longer takes the common
    // map. With all players chosen the common map itself is replaced.
    if (result == KIV_PAD_DID_MAP) {
        KivPlayerConfig *p = g_ov.pad_player ? gamepad_player(g_ov.pad_player - 1) : nullptr;
        if (p) {
            p->own = g_ov.map.own;
            p->has_map = 1;
            gamepad_store_player_map(g_ov.pad_player - 1);
        } else {
            gamepad_config()->own = g_ov.map.own;
            gamepad_store_map();
        }
    } else if (result == KIV_PAD_DID_LEAVE) {
        go(PAGE_PADS, 5);
    }
}

static void map_key(int key)
{
    map_result(kiv_pad_screen_key(&g_ov.map, key));
}

// Scrolls by the least that brings the focus into view: with a window of 10 rows and top 0, moving
// to row 12 makes top 3.
static void keep_visible(void)
{
    if (g_ov.focus < g_ov.top)
        g_ov.top = g_ov.focus;
    else if (g_ov.focus > g_ov.top + VISIBLE - 1)
        g_ov.top = g_ov.focus - (VISIBLE - 1);
}

// A setting row stepped (step 0: a select, +1).
static void step_setting(const Row &r, int step)
{
    const IniOpt *o = r.opt;
    int v = ini_step(o, value_of(o), step ? step : 1);
    // The touch mode belongs to the back end, so the new value is handed over and not written
    // through the pointer here.
    if (o->var == &g_touch_mode) {
        backend_touch_set(v);
        return;
    }
    if (!o->var)
        return;
    *(int *)o->var = v;
    // The page tells who owns the option, and each owner has its own way to record it; for a
    // control's visibility that is the row's control index.
    switch (g_ov.page) {
    case PAGE_PADS: gamepad_store(o->var); break;
    case PAGE_BUTTONS: vpad_store_shown(r.index); break;
    default: {
        vpad_store((const int *)o->var);
        char text[32];
        ini_format(o, text, sizeof text);
        // Writing the variable directly skips the option's own hook, so it is called here.
        // Switching the controls off depends on it to let go of held fingers.
        if (o->set)
            o->set(o, text);
    }
    }
}

// Does what a row stands for. Step 0 is a select, -1 and +1 are left and right; settings and the
// player row take all three, the others only a select.
static int act(int row, int step)
{
    Row rows[24];
    int n = page_rows(g_ov.page, rows);
    if (row < 0 || row >= n)
        return OVERLAY_NONE;
    const Row &r = rows[row];
    if (r.kind == ROW_SETTING) {
        step_setting(r, step);
        return OVERLAY_NONE;
    }
    if (r.kind == ROW_PLAYER) {
        // Nine choices in a ring, 0 for all and 1 to 8. Adding 8 is one step back modulo 9, so 0
        // goes to 8 without a negative remainder.
        g_ov.pad_player = (g_ov.pad_player + (step < 0 ? 8 : 1)) % 9;
        return OVERLAY_NONE;
    }
    if (step != 0)
        return OVERLAY_NONE;
    switch (r.kind) {
    case ROW_OPEN_CONTROLS: go(PAGE_CONTROLS, 0); break;
    case ROW_OPEN_PADS: go(PAGE_PADS, 0); break;
    case ROW_EXIT: return OVERLAY_EXIT;
    case ROW_EDIT: return OVERLAY_EDIT;
    case ROW_BUTTONS: go(PAGE_BUTTONS, 0); break;
    case ROW_RESET: vpad_reset_layout(); break;
    case ROW_MAP: map_open(); break;
    case ROW_ALL: {
        // Hides everything only if nothing is hidden yet; with even one control hidden, the first
        // select shows them all. Each control is then recorded under its own key.
        int show = all_shown() ? 0 : 1;
        KivVpadConfig *c = vpad_config();
        for (int i = 0; i < KIV_VPAD_COUNT; i++) {
            c->at[i].shown = show;
            vpad_store_shown(i);
        }
        break;
    }
    case ROW_BACK: return overlay_back();
    default: break;
    }
    return OVERLAY_NONE;
}

// ---- state and input ----

int overlay_shown(void)
{
    return g_ov.shown;
}

int overlay_page(void)
{
    return g_ov.page;
}

int overlay_focus(void)
{
    return g_ov.focus;
}

void overlay_toggle(void)
{
    g_ov.shown = !g_ov.shown;
    // Each opening starts at the first row of the main page, with the pads copied before anything
    // is drawn.
    if (g_ov.shown) {
        go(PAGE_MAIN, 0);
        refresh_pads();
    }
}

int overlay_listening(void)
{
    return g_ov.shown && g_ov.page == PAGE_MAP && g_ov.map.listening;
}

void overlay_set_display_scale(float scale)
{
    // A scale of 1.25 gives 125. Zero and below give 100, and so does a scale so small that it
    // rounds to 0, caught by the check that follows.
    g_display_percent = scale > 0 ? (int)lroundf(scale * 100) : 100;
    if (g_display_percent <= 0)
        g_display_percent = 100;
}

void overlay_press(int control)
{
    if (!overlay_listening())
        return;
    // The same press also reaches overlay_controls as a button, where it would move or leave the
    // page; this flag makes the next poll pass over it.
    g_ov.map_swallow = 1;
    map_result(kiv_pad_screen_press(&g_ov.map, control));
}

int overlay_select(void)
{
    if (g_ov.page == PAGE_MAP) {
        map_key(KIV_PAD_KEY_SELECT);
        return OVERLAY_NONE;
    }
    return act(g_ov.focus, 0);
}

// Goes one page up and puts the focus on the row that opened the page just left. The main page has
// nothing above it, so the caller is told to close.
int overlay_back(void)
{
    switch (g_ov.page) {
    case PAGE_MAIN: return OVERLAY_CLOSE;
    case PAGE_BUTTONS: go(PAGE_CONTROLS, 9); break;
    case PAGE_MAP: map_key(KIV_PAD_KEY_BACK); break;
    case PAGE_CONTROLS: go(PAGE_MAIN, 0); break;
    case PAGE_PADS: go(PAGE_MAIN, 1); break;
    }
    return OVERLAY_NONE;
}

void overlay_move(int rows)
{
    if (g_ov.page == PAGE_MAP) {
        map_key(rows < 0 ? KIV_PAD_KEY_UP : KIV_PAD_KEY_DOWN);
        return;
    }
    int n = row_count(g_ov.page);
    // Wraps at both ends: with 7 rows, -1 from row 0 gives (-1 + 7) % 7 = 6. The 64-bit sum cannot
    // overflow, and the map page, which has no rows to divide by, has returned earlier.
    g_ov.focus = (int)((((int64_t)g_ov.focus + rows) % n + n) % n);
    keep_visible();
}

// Unlike overlay_move this stops at the first and last row, so a long scroll does not run round
// the list.
void overlay_scroll(int rows)
{
    if (g_ov.page == PAGE_MAP) {
        if (rows)
            overlay_move(rows);
        return;
    }
    int n = row_count(g_ov.page);
    g_ov.focus = (int)std::clamp<int64_t>((int64_t)g_ov.focus + rows, 0, n - 1);
    keep_visible();
}

void overlay_side(int step)
{
    if (g_ov.page == PAGE_MAIN)
        return;
    if (g_ov.page == PAGE_MAP) {
        map_key(step < 0 ? KIV_PAD_KEY_LEFT : KIV_PAD_KEY_RIGHT);
        return;
    }
    act(g_ov.focus, step);
}

// Takes npad bit numbers: 0 selects, 1 goes back, 12 to 15 are the d-pad's left, up, right and
// down, and 16 to 19 the same for the left stick.
int overlay_pad(int button)
{
    switch (button) {
    case 0: return overlay_select();
    case 1: return overlay_back();
    case 12:
    case 16: overlay_side(-1); break;
    case 13:
    case 17: overlay_move(-1); break;
    case 14:
    case 18: overlay_side(+1); break;
    case 15:
    case 19: overlay_move(+1); break;
    }
    return OVERLAY_NONE;
}

int overlay_controls(uint64_t buttons, const int32_t sticks[4], uint32_t ms)
{
    uint64_t b = buttons;
    // Turns the stick into direction bits of its own, so it shares the press and repeat handling
    // with the d-pad. Up is positive here.
    if (sticks[0] < -STICK_DIR)
        b |= 1ull << 16;
    if (sticks[0] > STICK_DIR)
        b |= 1ull << 18;
    if (sticks[1] > STICK_DIR)
        b |= 1ull << 17;
    if (sticks[1] < -STICK_DIR)
        b |= 1ull << 19;
    if (g_ov.shown)
        refresh_pads();
    if (g_ov.map_swallow) {
        g_ov.map_swallow = 0;
        // The held buttons are still noted, so the control just mapped does not count as a new
        // press one poll later.
        g_ov.seen = b;
        return OVERLAY_NONE;
    }
    // Only buttons that were up at the last poll count. As `seen` is also updated while the menu
    // is hidden, the button that opened it does not act inside it.
    uint64_t pressed = g_ov.shown ? b & ~g_ov.seen : 0;
    g_ov.seen = b;
    if (!g_ov.shown)
        return OVERLAY_NONE;
    // A held direction repeats after 400 ms and then every 120 ms. The signed difference survives
    // the clock's wrap: with next at 0xFFFFFFF0 and ms at 50 it is 66, so the repeat is due.
    if (pressed & DIRECTIONS) {
        g_ov.next = ms + 400;
    } else if ((b & DIRECTIONS) && (int32_t)(ms - g_ov.next) >= 0) {
        // Adding 1 to the complement leaves just the lowest set bit: left and up together, 0x3000,
        // repeat as 0x1000, left alone.
        pressed |= (b & DIRECTIONS) & (~(b & DIRECTIONS) + 1); // the lowest held direction
        g_ov.next = ms + 120;
    }
    for (int bit = 0; bit < 20; bit++) {
        if (!(pressed >> bit & 1))
            continue;
        int a = overlay_pad(bit);
        // An answer for the caller ends the poll, and other buttons pressed in the same one are
        // dropped.
        if (a != OVERLAY_NONE)
            return a;
    }
    return OVERLAY_NONE;
}

// ---- pointers ----

void overlay_pointer_down(uint64_t id, float x, float y, const int safe[4])
{
    // The on-screen controls get the finger first. One they refuse becomes the menu's tap, and
    // replaces an earlier tap still waiting for its release.
    if (vpad_down(id, x, y, safe))
        return;
    g_ov.tap_id = id;
    g_ov.tap_down = 1;
}

void overlay_pointer_move(uint64_t id, float x, float y, const int safe[4])
{
    vpad_move(id, x, y, safe);
}

int overlay_pointer_up(uint64_t id, float x, float y, int sw, int sh)
{
    // vpad_up stands first so that it runs for every finger; otherwise a control could stay held.
    // The menu acts on release, at the place where the finger leaves.
    if (vpad_up(id) || !g_ov.tap_down || id != g_ov.tap_id)
        return OVERLAY_NONE;
    g_ov.tap_down = 0;
    return overlay_tap(x, y, sw, sh);
}

void overlay_pointer_cancel(uint64_t id)
{
    if (g_ov.tap_down && id == g_ov.tap_id)
        g_ov.tap_down = 0;
}

void overlay_pointers_reset(void)
{
    g_ov.tap_down = 0;
}

// ---- drawing ----

static const char *page_title(int page)
{
    switch (page) {
    case PAGE_CONTROLS: return "TROQRecomp  /  CONTROLS";
    case PAGE_BUTTONS: return "TROQRecomp  /  BUTTONS";
    case PAGE_PADS: return "TROQRecomp  /  CONTROLLERS";
    default: return "TROQRecomp  /  MENU";
    }
}

static const char *page_para(int page)
{
    switch (page) {
    case PAGE_CONTROLS: return "Back: the menu.";
    case PAGE_BUTTONS: return "Tap one to show or hide it.";
    case PAGE_PADS: return g_ov.pads;
    default: return "Back or Home: back to the game.";
    }
}

static void menu_dialog(Dialog *d)
{
    // Cleared because the callers reuse a static Dialog, which would otherwise keep texts from the
    // page before.
    memset(d, 0, sizeof *d);
    d->title = page_title(g_ov.page);
    d->para[0] = {page_para(g_ov.page), SOFT, 0, 0, 0};
    d->paras = 1;
    Row rows[24];
    d->items = page_rows(g_ov.page, rows);
    // Keeps the first visible row within the page, so the row copy below cannot start past the end
    // of the list.
    d->top = std::clamp(g_ov.top, 0, std::max(0, d->items - 1));
    d->shown = std::min(VISIBLE, d->items - d->top);
    d->focus = g_ov.focus;
    for (int i = 0; i < d->shown; i++)
        row_texts(rows[d->top + i], d->label[i], d->value[i], DIALOG_TEXT);
}

int overlay_tap(float x, float y, int sw, int sh)
{
    // Tests against the shapes saved by the last draw_map, so the page must have been drawn before
    // a tap can find anything.
    if (g_ov.page == PAGE_MAP) {
        kiv_pad_screen_tap(&g_ov.map, kiv_pad_screen_hit(&g_ov.map_drawing, x, y));
        return OVERLAY_NONE;
    }
    static Dialog d;
    static DialogRows rows[DIALOG_PARAS];
    DialogDrawn drawn;
    menu_dialog(&d);
    // The same layout as overlay_draw but without a list, run to learn where the box and its rows
    // lie for this window size.
    dialog_draw(nullptr, sw, sh, &d, rows, &drawn);
    if (!overlay_error_hit(&drawn.box, x, y))
        return OVERLAY_CLOSE;
    for (int i = 0; i < d.shown; i++) {
        if (!overlay_error_hit(&drawn.item[i], x, y))
            continue;
        // The tapped row takes the focus first, so pad navigation goes on from there.
        g_ov.focus = d.top + i;
        Row all[24];
        page_rows(g_ov.page, all);
        const Row &r = all[g_ov.focus];
        int step = 0;
        if (r.kind == ROW_SETTING && numeric(r.opt)) {
            // On a numeric row the last five columns step up and the rest steps down. With the box
            // at 100, 40 columns and scale 2 the border is 100 + 35 * 16 = 660. Word settings keep
            // step 0 and move to their next value.
            float right5 = drawn.box.x + (float)(drawn.cols - 5) * 8.0f * (float)drawn.scale;
            step = x < right5 ? -1 : +1;
        }
        return act(g_ov.focus, step);
    }
    return OVERLAY_NONE;
}

static uint32_t shape_fill(const KivPadShape &s)
{
    switch (s.style) {
    case KIV_PAD_STYLE_FOCUS: return DARK;
    case KIV_PAD_STYLE_LIT: return RED;
    // Plain boxes lie behind other shapes' text, so they get the faint tone and the remaining
    // plain shapes the stronger one.
    case KIV_PAD_STYLE_PLAIN: return s.kind == KIV_PAD_SHAPE_BOX ? FAINT : SOFT;
    default: return FAINT;
    }
}

static uint32_t shape_ink(const KivPadShape &s)
{
    switch (s.style) {
    case KIV_PAD_STYLE_SOFT: return SOFT;
    case KIV_PAD_STYLE_FOCUS:
    case KIV_PAD_STYLE_LIT: return LIGHT;
    case KIV_PAD_STYLE_NOTE: return RED;
    default: return DARK;
    }
}

// A disc as six strips, each as wide as the circle at its middle.
static void disc(KivUiList *list, const KivPadShape &s, uint32_t rgba)
{
    // With a radius of 9 each strip is 3 high; the first has its middle at -7.5 and is about 2 *
    // 4.97 wide. The max below keeps rounding from handing sqrtf a negative number.
    float r = std::min(s.w, s.h) / 2, cx = s.x + s.w / 2, cy = s.y + s.h / 2, strip = r / 3;
    for (int k = 0; k < 6; k++) {
        float mid = -r + ((float)k + 0.5f) * strip;
        float half = sqrtf(std::max(0.0f, r * r - mid * mid));
        ui_fill(list, cx - half, cy - r + (float)k * strip, 2 * half, strip, rgba);
    }
}

static void draw_map(KivUiList *list, int sw, int sh)
{
    const int scale = dialog_scale(sw, sh);
    const float w = 8.0f * (float)scale, h = 16.0f * (float)scale;
    ui_fill(list, w, h, (float)sw - 2 * w, (float)sh - 2 * h, LIGHT);
    ui_fill(list, w, h, (float)sw - 2 * w, h, DARK);
    char title[64];
    if (g_ov.pad_player)
        snprintf(title, sizeof title, "TROQRecomp  /  PLAYER %d  /  BUTTON MAP", g_ov.pad_player);
    else
        snprintf(title, sizeof title, "TROQRecomp  /  BUTTON MAP");
    ui_text(list, 2 * w, h, (float)scale, title, LIGHT);
    // The area starts below the title line and ends with the light background, one cell from the
    // window's edge. The result stays in g_ov, where overlay_tap looks shapes up.
    kiv_pad_screen_lay(&g_ov.map, w, 2 * h, (float)sw - 2 * w, (float)sh - 3 * h, w, h,
                       &g_ov.map_drawing);
    for (int i = 0; i < g_ov.map_drawing.n; i++) {
        const KivPadShape &s = g_ov.map_drawing.shape[i];
        switch (s.kind) {
        case KIV_PAD_SHAPE_BOX:
        case KIV_PAD_SHAPE_BAR: ui_fill(list, s.x, s.y, s.w, s.h, shape_fill(s)); break;
        case KIV_PAD_SHAPE_DISC: disc(list, s, shape_fill(s)); break;
        case KIV_PAD_SHAPE_TEXT: ui_text(list, s.x, s.y, (float)scale, s.text, shape_ink(s)); break;
        }
    }
}

void overlay_draw(KivUiList *list, int sw, int sh)
{
    // A minimized or not yet sized window has nothing to lay out.
    if (!g_ov.shown || sw <= 0 || sh <= 0)
        return;
    if (g_ov.page == PAGE_MAP) {
        draw_map(list, sw, sh);
        return;
    }
    static Dialog d;
    static DialogRows rows[DIALOG_PARAS];
    DialogDrawn drawn;
    menu_dialog(&d);
    dialog_draw(list, sw, sh, &d, rows, &drawn);
}

int overlay_place(int sw, int sh, int *x, int *y, int *scale)
{
    int s = dialog_scale(sw, sh);
    // The page's height in unscaled pixels. At scale 2 in a window 720 high the main page takes
    // 224, so y is 248 and the answer 496; a negative answer means that the page does not fit.
    int k = g_ov.page == PAGE_MAIN ? 112 : g_ov.page == PAGE_PADS ? 176 : 256;
    *scale = s;
    *x = (sw - s * overlay_cols(sw, s) * 8) / 2;
    *y = (sh - k * s) / 2;
    return sh - k * s;
}
