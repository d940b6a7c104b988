// On-screen controls (see onscreen.h): the controls' table, finger tracking, the d-pad
// and sticks, the edit mode with its toolbar and grid, drawing, and the settings that hold
// the layout.
//
// The layout is user data in the settings file: a place text that is not three numbers is
// refused with a log line and the place keeps its default; numbers out of range are
// clamped one by one. The file itself is rewritten only by the settings engine, through
// its replace-in-one-step helper.
#include "nx/runtime/platform/onscreen.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/runtime/platform/ui.h"

namespace {

// Turns fingers on a fixed table of controls into button bits, stick axes and one-off actions, all
// held in file-level state that the next reader collects. A touch enters through vpad_down, finds
// its control by hit, and stays tied to it through vpad_move until lift takes it out; vpad_state
// and vpad_actions then report and clear what was gathered. Places are stored as fractions of the
// safe area, and box turns them into pixels for both hit testing and drawing, so the two agree.
// Edit mode sends the same fingers to moving and resizing instead. The settings table writes
// straight into g_vpad, whose places are filled with defaults by placed before their first use.
enum { KIND_BUTTON, KIND_DPAD, KIND_STICK };

// One control's fixed facts. `bit` is the npad bit it sends, or -1 when it sends none by itself;
// `size` is its longer side as a fraction of the safe area's shorter side, and x and y are the
// default middle.
struct Info {
    const char *name;
    int sprite, kind, bit;
    float size, x, y;
};

// Indexed by the KIV_VPAD_ enum, so the rows must keep that order, as must both key tables below.
// For a KIND_BUTTON row the sprite after `sprite` is the pressed picture, which is why those
// numbers go in twos.
const Info INFO[KIV_VPAD_COUNT] = {
    {"L", 16, KIND_BUTTON, 6, 0.26f, 0.09f, 0.21f},
    {"R", 18, KIND_BUTTON, 7, 0.26f, 0.91f, 0.21f},
    {"ZL", 20, KIND_BUTTON, 8, 0.26f, 0.09f, 0.08f},
    {"ZR", 22, KIND_BUTTON, 9, 0.26f, 0.91f, 0.08f},
    {"-", 10, KIND_BUTTON, 11, 0.07f, 0.25f, 0.07f},
    {"+", 8, KIND_BUTTON, 10, 0.07f, 0.75f, 0.07f},
    {"Capture", 14, KIND_BUTTON, -1, 0.07f, 0.36f, 0.90f},
    {"Home", 12, KIND_BUTTON, -1, 0.07f, 0.64f, 0.90f},
    {"L3", 24, KIND_BUTTON, 4, 0.155f, 0.25f, 0.36f},
    {"R3", 26, KIND_BUTTON, 5, 0.155f, 0.64f, 0.62f},
    {"D-pad", 28, KIND_DPAD, -1, 0.25f, 0.23f, 0.78f},
    {"Left stick", 33, KIND_STICK, -1, 0.30f, 0.12f, 0.47f},
    {"Right stick", 33, KIND_STICK, -1, 0.30f, 0.77f, 0.78f},
    {"A", 0, KIND_BUTTON, 0, 0.11f, 0.93f, 0.47f},
    {"B", 2, KIND_BUTTON, 1, 0.11f, 0.87f, 0.60f},
    {"X", 4, KIND_BUTTON, 2, 0.11f, 0.87f, 0.34f},
    {"Y", 6, KIND_BUTTON, 3, 0.11f, 0.81f, 0.47f},
};

// Place keys, by control; the visibility keys add "_shown".
const char *const PLACE_KEY[KIV_VPAD_COUNT] = {
    "controls_l",    "controls_r",       "controls_zl",      "controls_zr", "controls_minus",
    "controls_plus", "controls_capture", "controls_home",    "controls_l3", "controls_r3",
    "controls_dpad", "controls_stick_l", "controls_stick_r", "controls_a",  "controls_b",
    "controls_x",    "controls_y",
};
// Written out in full rather than built at run time, because the settings table keeps pointers to
// the keys.
const char *const SHOWN_KEY[KIV_VPAD_COUNT] = {
    "controls_l_shown",       "controls_r_shown",     "controls_zl_shown",
    "controls_zr_shown",      "controls_minus_shown", "controls_plus_shown",
    "controls_capture_shown", "controls_home_shown",  "controls_l3_shown",
    "controls_r3_shown",      "controls_dpad_shown",  "controls_stick_l_shown",
    "controls_stick_r_shown", "controls_a_shown",     "controls_b_shown",
    "controls_x_shown",       "controls_y_shown",
};

enum { BAR_LESS, BAR_SIZE, BAR_MORE, BAR_DONE, BAR_COUNT };
// Widths in 8-pixel character cells. With a gap of 2 cells between neighbours they add up to 36 +
// 6 = 42 cells, the 336 pixels that bar centres; a change here must change that number too.
const int BAR_COLS[BAR_COUNT] = {5, 18, 5, 8};
enum { MAX_FINGERS = 10 };

// A finger being tracked. `control` is -1 for an edit-mode finger that holds no control; cx and cy
// are the distance from the finger to the control's middle, and `moved` marks a drag whose result
// must be stored.
struct Finger {
    uint64_t id;
    int control;
    float cx, cy;
    int moved;
};

// The left and top edges count as inside, the right and bottom ones do not, so two rectangles that
// touch never both claim a point.
struct Rect {
    float x, y, w, h;
    bool inside(float px, float py) const { return x <= px && px < x + w && y <= py && py < y + h; }
};

struct Safe {
    float x, y, w, h;
    explicit Safe(const int s[4]) : x((float)s[0]), y((float)s[1]), w((float)s[2]), h((float)s[3])
    {
    }
    float shorter() const { return std::min(w, h); }
};

} // namespace

// The settings' defaults until the settings engine applies the file.
static KivVpadConfig g_vpad = {0, 50, 100, 0, 1, 1, 1, {}};
// False while g_vpad.at still holds its zeroed start values, which would mean size 0 and hidden
// for every control.
static bool g_placed;
static int (*g_store)(const char *key, const char *value);
static Finger g_fingers[MAX_FINGERS];
static int g_nfingers;
static uint32_t g_held;   // bit c: control c held
static uint32_t g_dpad;   // npad d-pad bits now pressed
static uint64_t g_tapped; // npad bits pressed since the last vpad_state
static float g_axis[2][2];
// Each held stick's middle as fractions of the safe area, so it keeps its relative spot if the
// area changes size during a touch.
static float g_middle[2][2];
static uint32_t g_actions;
static int g_edit;
static int g_selected = -1;

static void on_set(const IniOpt *, const char *);
static void place_set(const IniOpt *opt, const char *value);

// An int setting from 0 to `hi` stored in a g_vpad field. `shift` is the gap between the stored
// and the displayed number: a stored scale of 50 stands for 100%.
#define VPAD_INT(key, def, help, field, hi, step, name, words, shift)                              \
    {                                                                                              \
        key, def, help, INI_INT, 0, &g_vpad.field, 0, hi, nullptr, name, words, step, shift        \
    }
// Two rows per control: the hidden place text, which has no variable and goes through place_set,
// then the visible on/off row. The menu numbers the _shown rows as it meets them, so PLACE must be
// listed in control order.
#define PLACE(c)                                                                                   \
    {PLACE_KEY[c], nullptr, PLACE_HELP, INI_TEXT, INI_HIDDEN, nullptr, 0, 0,                       \
     place_set,    nullptr, nullptr,    0,        0},                                              \
    {                                                                                              \
        SHOWN_KEY[c], nullptr, SHOWN_HELP, INI_INT, 0, &g_vpad.at[c].shown, 0, 1, nullptr,         \
            INFO[c].name, "Hidden|Shown", 0, 0                                                     \
    }

static const char PLACE_HELP[] =
    "A control's place, written once it is moved or reset: x y size. Its middle across the "
    "screen from 0 to 1,\n;   and its size in percent (50 to 200)";
static const char SHOWN_HELP[] = "1 = a control is drawn, 0 = hidden; written once it is shown or "
                                 "hidden";

// The seven int settings must stay in front, since vpad_store looks no further, and the row with a
// null key must stay last, since the menu's walk over the table ends there.
const IniOpt g_vpad_ini[] = {
    {"controls", "0",
     "The on-screen controls: 1 = shown, 0 = hidden. The game's menu (Back, Home or F2) sets them",
     INI_INT, 0, &g_vpad.on, 0, 1, on_set, "Show controls", "Off|On", 0, 0},
    VPAD_INT("controls_snap", "0", "1 = a control dragged in edit mode lands on a grid", snap, 1, 0,
             "Snap to grid", "Off|On", 0),
    VPAD_INT("controls_scale", "50", "Their size: 0 to 100, for 50% to 150%", scale, 100, 10,
             "Scale", "#%", 50),
    VPAD_INT("controls_opacity", "100", "Their opacity, in percent", opacity, 100, 10, "Opacity",
             "#%", 0),
    VPAD_INT("controls_rel_center", "1", "1 = a stick's middle is where its finger lands",
             rel_center, 1, 0, "Relative stick center", "Off|On", 0),
    VPAD_INT("controls_dpad_slide", "1", "1 = a finger sliding on the D-pad changes its direction",
             dpad_slide, 1, 0, "D-pad slide", "Off|On", 0),
    VPAD_INT("controls_haptics", "1", "1 = a short buzz on each press and release (Android)",
             haptics, 1, 0, "Haptics", "Off|On", 0),
    PLACE(0),
    PLACE(1),
    PLACE(2),
    PLACE(3),
    PLACE(4),
    PLACE(5),
    PLACE(6),
    PLACE(7),
    PLACE(8),
    PLACE(9),
    PLACE(10),
    PLACE(11),
    PLACE(12),
    PLACE(13),
    PLACE(14),
    PLACE(15),
    PLACE(16),
    {nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0},
};
#undef VPAD_INT
#undef PLACE

// The controls' table goes into the second slot of section On-screen controls before the
// settings are read or listed; its apply function takes the UI lock.
static int vpad_apply(const char *key, const char *value)
{
    // Applying a value can do more than set a number: switching the controls off reaches
    // vpad_release, which changes the finger state that touches and drawing also use.
    ui_lock();
    int taken = vpad_ini(key, value);
    ui_unlock();
    return taken;
}

// The bool exists only so that its initializer runs during static initialization and fills the
// slot.
static const bool g_controls_section = [] {
    INI_SECS[INI_SEC_CONTROLS].tables[1] = {g_vpad_ini, vpad_apply, nullptr};
    return true;
}();

// ---- places ----

static void place_defaults(KivVpadPlace *at)
{
    for (int c = 0; c < KIV_VPAD_COUNT; c++)
        at[c] = {INFO[c].x, INFO[c].y, 100, 1};
}

// Fills the default places once. It has to run before a setting is applied: done later, it would
// overwrite the places already read from the file.
static void placed(void)
{
    if (g_placed)
        return;
    place_defaults(g_vpad.at);
    g_placed = true;
}

void vpad_defaults(KivVpadConfig *config)
{
    placed();
    *config = {};
    // `on` and `snap` keep the 0 they got when the struct was cleared.
    config->scale = 50;
    config->opacity = 100;
    config->rel_center = 1;
    config->dpad_slide = 1;
    config->haptics = 1;
    place_defaults(config->at);
}

KivVpadConfig *vpad_config(void)
{
    placed();
    return &g_vpad;
}

// Finds the control by its place key, giving -1 for any other key; one place_set can then serve
// all the place rows.
static int control_of_key(const IniOpt *opt)
{
    for (int c = 0; c < KIV_VPAD_COUNT; c++)
        if (!strcmp(opt->key, PLACE_KEY[c]))
            return c;
    return -1;
}

// Reads up to four numbers and stops at the first text that is not one. "0.5 0.25 120" sets the
// middle and the size; "1.5 0.5 300" becomes 1, 0.5 and 200. An optional fourth number sets
// whether the control is shown.
static void place_set(const IniOpt *opt, const char *value)
{
    int c = control_of_key(opt);
    if (c < 0 || !value)
        return;
    double v[4];
    int n = 0;
    const char *p = value;
    while (n < 4) {
        char *end;
        double d = strtod(p, &end);
        // strtod leaves `end` at the start when it finds no number, which covers the end of the
        // text as well.
        if (end == p)
            break;
        // Clamping would let a NaN through, as every comparison with it is false, so one NaN
        // refuses the whole text by way of the n < 3 test.
        if (isnan(d)) {
            n = -1;
            break;
        }
        v[n++] = d;
        p = end;
    }
    if (n < 3) {
        logf_(0, "input: %s \"%.40s\" is not \"x y size\", so the control keeps its place\n",
              opt->key, value);
        return;
    }
    KivVpadPlace &at = g_vpad.at[c];
    at.x = (float)std::clamp(v[0], 0.0, 1.0);
    at.y = (float)std::clamp(v[1], 0.0, 1.0);
    at.size = (int)std::clamp(v[2], 50.0, 200.0);
    if (n == 4)
        at.shown = v[3] != 0;
}

int vpad_ini(const char *key, const char *value)
{
    placed();
    const IniOpt *o = ini_find(g_vpad_ini, key);
    if (!o)
        return 0;
    ini_read(o, value);
    return 1;
}

void vpad_set_store(int (*store)(const char *key, const char *value))
{
    g_store = store;
}

// Finds the row by the address of its variable, so the caller must pass a pointer into g_vpad
// itself, not to a copy.
void vpad_store(const int *setting)
{
    // The seven settings are the table's first rows.
    for (int i = 0; i < 7 && g_store; i++) {
        const IniOpt *o = &g_vpad_ini[i];
        if (o->var != setting)
            continue;
        char text[32];
        ini_format(o, text, sizeof text);
        g_store(o->key, text);
        return;
    }
}

void vpad_store_control(int control)
{
    if (control < 0 || control >= KIV_VPAD_COUNT || !g_store)
        return;
    const KivVpadPlace &at = g_vpad.at[control];
    char text[64];
    // Three decimals are a thousandth of the safe area. Only three numbers are written, so reading
    // the text back leaves `shown` to its own key.
    snprintf(text, sizeof text, "%.3f %.3f %d", at.x, at.y, at.size);
    g_store(PLACE_KEY[control], text);
}

void vpad_store_shown(int control)
{
    if (control < 0 || control >= KIV_VPAD_COUNT || !g_store)
        return;
    g_store(SHOWN_KEY[control], g_vpad.at[control].shown ? "1" : "0");
}

// Touches only places, sizes and visibility; the seven general settings, such as scale and
// opacity, stay as they are.
void vpad_reset_layout(void)
{
    placed();
    place_defaults(g_vpad.at);
    for (int c = 0; c < KIV_VPAD_COUNT; c++) {
        vpad_store_control(c);
        vpad_store_shown(c);
    }
}

// ---- geometry ----

static Rect box(int c, const Safe &s)
{
    const KivUiRect &sp = kiv_controls_sprites[INFO[c].sprite];
    const KivVpadPlace &at = g_vpad.at[c];
    // Multiplies the general scale by the control's own size. For A on a 1280 by 720 area with
    // scale 50 and size 100: 720 * 0.11 * 100 / 100 * 100 / 100 = 79.2 pixels.
    float side =
        s.shorter() * INFO[c].size * (float)(g_vpad.scale + 50) / 100.0f * (float)at.size / 100.0f;
    // The sprite's longer side gets the full length and the other follows in proportion, so a
    // sprite twice as wide as high is not stretched into a square.
    float big = (float)std::max(sp.w, sp.h);
    float w = side * sp.w / big, h = side * sp.h / big;
    float mx = s.x + at.x * s.w, my = s.y + at.y * s.h;
    return {mx - w / 2, my - h / 2, w, h};
}

// Searches from the last control to the first, the reverse of the drawing order, so where two
// overlap the one drawn on top gets the finger.
static int hit(float x, float y, const Safe &s)
{
    for (int c = KIV_VPAD_COUNT - 1; c >= 0; c--)
        if (g_vpad.at[c].shown && box(c, s).inside(x, y))
            return c;
    return -1;
}

// Sets one bit, so several presses and releases before the next vpad_actions call make a single
// buzz.
static void buzz(void)
{
    if (g_vpad.haptics)
        g_actions |= KIV_VPAD_ACTION_BUZZ;
}

// A whole number, so the text keeps even pixels: 720 gives 2, 1080 gives 3, and anything below 720
// gives 1.
static int bar_scale(const Safe &s)
{
    return std::max(1, (int)s.shorter() / 360);
}

// For a 1280 by 720 area at 0, 0 the scale is 2: the bar starts at (1280 - 672) / 2 = 304, and the
// size cell at 304 + 7 * 16 = 416 with a width of 288.
static Rect bar(int cell, const Safe &s)
{
    int k = bar_scale(s);
    float x0 = s.x + (s.w - 336.0f * k) / 2, top = s.y + 8.0f * k, x = x0;
    for (int i = 0; i < cell; i++)
        x += (BAR_COLS[i] + 2) * 8.0f * k;
    return {x, top, BAR_COLS[cell] * 8.0f * k, 16.0f * k};
}

static int stick_of(int c)
{
    return c == KIV_VPAD_STICK_L ? 0 : 1;
}

// Measures the finger from the middle in half-widths and half-heights. At u = 0.7, v = -0.6 both
// right and up are set, a diagonal; within half the way out on both axes nothing is. A finger that
// has slid beyond the box still counts.
static void dpad_at(float x, float y, const Safe &s)
{
    Rect b = box(KIV_VPAD_DPAD, s);
    float u = (x - (b.x + b.w / 2)) / (b.w / 2), v = (y - (b.y + b.h / 2)) / (b.h / 2);
    uint32_t d = 0;
    if (u < -0.5f)
        d |= 1u << 12;
    if (u > 0.5f)
        d |= 1u << 14;
    if (v < -0.5f)
        d |= 1u << 13;
    if (v > 0.5f)
        d |= 1u << 15;
    // Buzzes on a change only, so a finger resting or moving within one direction stays quiet.
    if (d != g_dpad)
        buzz();
    g_dpad = d;
}

// Full travel is half the box's width or height. A finger further out is pulled back to the rim
// with its direction kept: (3, 4) has length 5 and becomes (0.6, 0.8). Here y grows downward;
// vpad_state flips it.
static void stick_at(int c, float x, float y, const Safe &s)
{
    Rect b = box(c, s);
    int k = stick_of(c);
    float vx = (x - s.x - g_middle[k][0] * s.w) / (b.w / 2);
    float vy = (y - s.y - g_middle[k][1] * s.h) / (b.h / 2);
    float len = sqrtf(vx * vx + vy * vy);
    if (len > 1) {
        vx /= len;
        vy /= len;
    }
    g_axis[k][0] = vx;
    g_axis[k][1] = vy;
}

// The pointer is good only until the next lift, which moves the last entry into the freed slot.
static Finger *finger(uint64_t id)
{
    for (int i = 0; i < g_nfingers; i++)
        if (g_fingers[i].id == id)
            return &g_fingers[i];
    return nullptr;
}

// ---- fingers ----

static void resize(int step)
{
    if (g_selected < 0)
        return;
    KivVpadPlace &at = g_vpad.at[g_selected];
    // Steps stop at the limits, so 195 + 10 gives 200. The result is recorded at once, unlike a
    // drag, which is recorded when the finger lifts.
    at.size = std::clamp(at.size + step, 50, 200);
    vpad_store_control(g_selected);
}

// The toolbar is tested before the controls, so a control lying under it cannot be picked up by a
// tap meant for a button.
static void edit_down(Finger *f, float x, float y, const Safe &s)
{
    if (bar(BAR_DONE, s).inside(x, y)) {
        // Must come while g_edit is still set: lift then records controls that other fingers have
        // dragged. It also drops this finger, so `f` must not be used afterwards.
        vpad_release();
        g_edit = 0;
        g_selected = -1;
        return;
    }
    if (bar(BAR_LESS, s).inside(x, y)) {
        resize(-10);
        return;
    }
    if (bar(BAR_MORE, s).inside(x, y)) {
        resize(+10);
        return;
    }
    int c = hit(x, y, s);
    // A miss gives -1, which clears the selection and leaves the finger without anything to drag.
    f->control = c;
    g_selected = c;
    if (c >= 0) {
        Rect b = box(c, s);
        // Keeps the grip point. With the middle at 400 and the finger at 390, cx is 10, so moving
        // the finger to 490 puts the middle at 500 instead of jumping under the finger.
        f->cx = b.x + b.w / 2 - x;
        f->cy = b.y + b.h / 2 - y;
    }
}

int vpad_down(uint64_t id, float x, float y, const int safe[4])
{
    placed();
    // Refuses a finger while the controls are off, an id already tracked, and an eleventh finger.
    if ((!g_vpad.on && !g_edit) || finger(id) || g_nfingers >= MAX_FINGERS)
        return 0;
    Safe s(safe);
    int c = g_edit ? -1 : hit(x, y, s);
    if (!g_edit && c < 0)
        return 0;
    Finger *f = &g_fingers[g_nfingers++];
    *f = {id, c, 0, 0, 0};
    // In edit mode the finger is taken even if it hits nothing, so it does not pass on to the
    // game's touch input.
    if (g_edit) {
        edit_down(f, x, y, s);
        return 1;
    }
    switch (INFO[c].kind) {
    case KIND_DPAD:
        dpad_at(x, y, s);
        // A press in the middle sets no direction, and dpad_at buzzes only on a change, so the
        // press itself is felt through this call.
        if (!g_dpad)
            buzz();
        g_held |= 1u << c;
        // Remembered apart from the held state, so a tap that begins and ends between two
        // vpad_state calls is still reported.
        g_tapped |= g_dpad;
        break;
    case KIND_STICK: {
        int k = stick_of(c);
        // With a relative centre the stick starts at zero wherever the finger lands; with a fixed
        // one, landing off the middle deflects it at once.
        if (g_vpad.rel_center) {
            g_middle[k][0] = (x - s.x) / s.w;
            g_middle[k][1] = (y - s.y) / s.h;
        } else {
            g_middle[k][0] = g_vpad.at[c].x;
            g_middle[k][1] = g_vpad.at[c].y;
        }
        stick_at(c, x, y, s);
        buzz();
        g_held |= 1u << c;
        break;
    }
    default:
        if (c == KIV_VPAD_HOME)
            g_actions |= KIV_VPAD_ACTION_MENU;
        if (c == KIV_VPAD_CAPTURE)
            g_actions |= KIV_VPAD_ACTION_SHOT;
        buzz();
        // Home and Capture are marked held as well, though they send no bit, because drawing picks
        // the pressed picture from this mask.
        g_held |= 1u << c;
        if (INFO[c].bit >= 0)
            g_tapped |= 1ull << INFO[c].bit;
        break;
    }
    return 1;
}

void vpad_move(uint64_t id, float x, float y, const int safe[4])
{
    Finger *f = finger(id);
    if (!f)
        return;
    Safe s(safe);
    int c = f->control;
    if (g_edit) {
        // The divisions below need an area that is not empty.
        if (c < 0 || s.w <= 0 || s.h <= 0)
            return;
        float px = x + f->cx, py = y + f->cy, g = s.shorter() / 32;
        // Rounds the middle to the nearest grid line, counted from the area's corner. At 720 the
        // step is 22.5, so 100 pixels is 4.44 steps and lands on 4, which is 90.
        if (g_vpad.snap && g > 0) {
            px = floorf((px - s.x) / g + 0.5f) * g + s.x;
            py = floorf((py - s.y) / g + 0.5f) * g + s.y;
        }
        g_vpad.at[c].x = std::clamp((px - s.x) / s.w, 0.0f, 1.0f);
        g_vpad.at[c].y = std::clamp((py - s.y) / s.h, 0.0f, 1.0f);
        // Only noted here; lift writes the place once, rather than on every movement.
        f->moved = 1;
        return;
    }
    // With sliding off, the direction chosen on landing stays until the finger lifts. Plain
    // buttons ignore movement too, so sliding off one does not release it.
    if (c == KIV_VPAD_DPAD && g_vpad.dpad_slide) {
        dpad_at(x, y, s);
        g_tapped |= g_dpad;
    } else if (c == KIV_VPAD_STICK_L || c == KIV_VPAD_STICK_R) {
        stick_at(c, x, y, s);
    }
}

// Lifts finger i with the present mode's rules.
static void lift(int i)
{
    // Copied first, because the next line overwrites the slot with the last finger. The lowered
    // count also keeps the search below to the fingers that remain.
    Finger f = g_fingers[i];
    g_fingers[i] = g_fingers[--g_nfingers];
    if (f.control < 0)
        return;
    if (g_edit) {
        if (f.moved)
            vpad_store_control(f.control);
        return;
    }
    for (int k = 0; k < g_nfingers; k++)
        if (g_fingers[k].control == f.control)
            return; // another finger still holds it
    g_held &= ~(1u << f.control);
    if (f.control == KIV_VPAD_DPAD)
        g_dpad = 0;
    else if (f.control == KIV_VPAD_STICK_L || f.control == KIV_VPAD_STICK_R)
        g_axis[stick_of(f.control)][0] = g_axis[stick_of(f.control)][1] = 0;
    buzz();
}

int vpad_up(uint64_t id)
{
    Finger *f = finger(id);
    if (!f)
        return 0;
    lift((int)(f - g_fingers));
    return 1;
}

// Each lift shortens the list by one, so the loop ends. Clearing the taps afterwards keeps earlier
// presses out of the next vpad_state; raised actions are left alone.
void vpad_release(void)
{
    while (g_nfingers)
        lift(g_nfingers - 1);
    g_dpad = 0;
    g_held = 0;
    g_tapped = 0;
    memset(g_axis, 0, sizeof g_axis);
}

// Without this, a button under a finger would stay pressed after the controls disappear.
static void on_set(const IniOpt *, const char *)
{
    if (!g_vpad.on)
        vpad_release();
}

void vpad_state(uint64_t *buttons, int32_t sticks[4])
{
    // A button still held is reported on every call; one already released shows up once through
    // g_tapped, which is cleared below.
    uint64_t b = g_dpad | g_tapped;
    for (int c = 0; c < KIV_VPAD_COUNT; c++)
        if ((g_held >> c & 1) && INFO[c].bit >= 0)
            b |= 1ull << INFO[c].bit;
    g_tapped = 0;
    *buttons = b;
    for (int k = 0; k < 2; k++) {
        sticks[2 * k] = (int32_t)(g_axis[k][0] * 32767.0f);
        // Turns y over, so up is positive: an axis of -1 gives 32767, and 0.5 gives -16383.
        sticks[2 * k + 1] = (int32_t)(g_axis[k][1] * -32767.0f);
    }
}

uint32_t vpad_actions(void)
{
    uint32_t a = g_actions;
    g_actions = 0;
    return a;
}

void vpad_edit(int on)
{
    // Runs before the mode changes, so fingers are lifted by the rules they were put down under:
    // leaving edit mode records drags, entering it lets go of held buttons.
    vpad_release();
    g_edit = on;
    g_selected = -1;
}

int vpad_editing(void)
{
    return g_edit;
}

int vpad_shown(void)
{
    return g_edit || g_vpad.on;
}

// ---- drawing ----

static void dpad_draw(KivUiList *list, const Rect &b, int alpha)
{
    const bool up = g_dpad >> 13 & 1, right = g_dpad >> 14 & 1, down = g_dpad >> 15 & 1,
               left = g_dpad >> 12 & 1;
    // Picks the neutral, one-direction or diagonal picture. The turn counts clockwise from up, or
    // from up-left for a diagonal, so right is 1 and down-left is 3.
    int n = up + right + down + left, sprite = 28, turn = 0;
    if (n == 1) {
        sprite = 29;
        turn = up ? 0 : right ? 1 : down ? 2 : 3;
    } else if (n == 2 && (up || down) && (left || right)) {
        sprite = 30;
        turn = up && left ? 0 : up && right ? 1 : down && right ? 2 : 3;
    }
    ui_sprite(list, sprite, b.x, b.y, b.w, b.h, alpha, turn);
}

static void stick_draw(KivUiList *list, int c, const Rect &b, const Safe &s, int alpha)
{
    int k = stick_of(c);
    // In edit mode the stick is drawn at its stored place, so it follows a drag.
    bool held = (g_held >> c & 1) && !g_edit;
    float mx = b.x + b.w / 2, my = b.y + b.h / 2;
    if (held) {
        // A held stick's base is drawn around the middle in use, which with a relative centre is
        // where the finger landed, and the knob moves at most half the box away from it.
        float cx = g_middle[k][0] * s.w + s.x, cy = g_middle[k][1] * s.h + s.y;
        ui_sprite(list, 33, cx - b.w / 2, cy - b.h / 2, b.w, b.h, alpha, 0);
        mx = cx + g_axis[k][0] * b.w / 2;
        my = cy + g_axis[k][1] * b.h / 2;
    } else {
        ui_sprite(list, 33, b.x, b.y, b.w, b.h, alpha, 0);
    }
    float kw = b.w / 1.66f, kh = b.h / 1.66f;
    ui_sprite(list, held ? 32 : 31, mx - kw / 2, my - kh / 2, kw, kh, alpha, 0);
}

static void edit_draw(KivUiList *list, const Safe &s)
{
    int k = bar_scale(s);
    // The same step as in vpad_move, so a dragged middle lands on the drawn lines. The g > 0 test
    // also matters here, as a zero step would never end the loops.
    float g = s.shorter() / 32;
    if (g_vpad.snap && g > 0) {
        for (float x = s.x; x <= s.x + s.w; x += g)
            ui_fill(list, x, s.y, 1, s.h, 0x40ffffff);
        for (float y = s.y; y <= s.y + s.h; y += g)
            ui_fill(list, s.x, y, s.w, 1, 0x40ffffff);
    }
    if (g_selected >= 0) {
        Rect b = box(g_selected, s);
        // The frame's four strips lie just outside the control's box and leave its picture
        // uncovered.
        float t = 2.0f * k;
        const uint32_t c = 0xff00c8ff;
        ui_fill(list, b.x - t, b.y - t, b.w + 2 * t, t, c);
        ui_fill(list, b.x - t, b.y + b.h, b.w + 2 * t, t, c);
        ui_fill(list, b.x - t, b.y, t, b.h, c);
        ui_fill(list, b.x + b.w, b.y, t, b.h, c);
    }
    Rect less = bar(BAR_LESS, s), size = bar(BAR_SIZE, s), more = bar(BAR_MORE, s),
         done = bar(BAR_DONE, s);
    // The bar's 336 by 16 with a margin of 8 at the sides and 4 above and below, each times the
    // scale.
    ui_fill(list, less.x - 8.0f * k, less.y - 4.0f * k, 352.0f * k, 24.0f * k, 0xf03a4145);
    const uint32_t ink = 0xffbed6da;
    ui_text(list, less.x, less.y, (float)k, "[ - ]", ink);
    char label[32];
    if (g_selected < 0)
        snprintf(label, sizeof label, "Tap a control");
    else
        snprintf(label, sizeof label, "%s %d%%", INFO[g_selected].name, g_vpad.at[g_selected].size);
    float lw = 8.0f * k * (float)strlen(label);
    ui_text(list, size.x + (size.w - lw) / 2, size.y, (float)k, label, ink);
    ui_text(list, more.x, more.y, (float)k, "[ + ]", ink);
    ui_text(list, done.x, done.y, (float)k, "[ Done ]", ink);
}

void vpad_draw(KivUiList *list, const int safe[4])
{
    placed();
    if (!g_vpad.on && !g_edit)
        return;
    Safe s(safe);
    int a = g_vpad.opacity;
    // At least half opaque while editing, so controls with an opacity setting of 0 can still be
    // seen and moved.
    if (g_edit)
        a = std::max(a, 50);
    a = std::min(a, 100);
    int alpha = a * 255 / 100;
    // Drawn first, so the grid lies beneath the controls.
    if (g_edit)
        edit_draw(list, s);
    for (int c = 0; c < KIV_VPAD_COUNT; c++) {
        if (!g_vpad.at[c].shown)
            continue;
        Rect b = box(c, s);
        switch (INFO[c].kind) {
        case KIND_DPAD: dpad_draw(list, b, alpha); break;
        case KIND_STICK: stick_draw(list, c, b, s, alpha); break;
        default:
            ui_sprite(list, INFO[c].sprite + ((g_held >> c & 1) ? 1 : 0), b.x, b.y, b.w, b.h, alpha,
                      0);
            break;
        }
    }
}
