// The input guide (see input_prompts.h): the label tables and the panel's layout.
#include "nx/runtime/platform/input_prompts.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "nx/runtime/platform/backend/backend.h"

static constexpr uint32_t PANEL = 0xE83A4145, INK = 0xFFBED6DA;

// Written by input_prompts_update and read by input_prompts_draw. discord has three states:
// negative leaves the F7 hint out of the panel, 0 shows "off" and any other value shows "on".
static struct {
    TroqInputFamily family;
    KivPadMap map;
    int discord;
} g_guide = {
    TROQ_INPUT_KEYBOARD, {{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}}, -1};

// By console button bit.
static const char *const KEYBOARD[16] = {
    "X/Spc", "Z", "C",     "V",    "--",   "--", "Q",     "E",
    "1",     "3", "Enter", "Bksp", "Left", "Up", "Right", "Down",
};
// By control 4-15: lb, rb, lt, rt, ls, rs, back, start, up, down, left, right.
static const char *const SWITCH[12] = {"L", "R", "ZL", "ZR",   "LS",   "RS",
                                       "-", "+", "Up", "Down", "Left", "Right"};
static const char *const PLAYSTATION[12] = {"L1",    "R1",   "L2", "R2",   "L3",   "R3",
                                            "Share", "Opts", "Up", "Down", "Left", "Right"};
static const char *const OTHERS[12] = {"LB",   "RB",    "LT", "RT",   "LS",   "RS",
                                       "Back", "Start", "Up", "Down", "Left", "Right"};
// Face controls (south, east, west, north) by family.
static const char *const FACE[5][4] = {
    {"", "", "", ""},
    {"A", "B", "X", "Y"},
    {"Cross", "Circle", "Square", "Tri"},
    {"B", "A", "Y", "X"},
    {"South", "East", "West", "North"},
};
// The PlayStation symbols as seven rows of seven dots (bit k is the k-th dot from the left).
static const uint8_t SYMBOL[4][7] = {
    {0x41, 0x22, 0x14, 0x08, 0x14, 0x22, 0x41}, // cross
    {0x1C, 0x22, 0x41, 0x41, 0x41, 0x22, 0x1C}, // circle
    {0x7F, 0x41, 0x41, 0x41, 0x41, 0x41, 0x7F}, // square
    {0x08, 0x14, 0x14, 0x22, 0x22, 0x41, 0x7F}, // triangle
};

// Copies the map, so the caller's need not outlive the call. A null map marks every entry
// KIV_PAD_NONE, so no assignment from an earlier controller lingers.
void input_prompts_update(TroqInputFamily family, const KivPadMap *map, int discord)
{
    g_guide.family = family;
    if (map)
        g_guide.map = *map;
    else
        memset(g_guide.map.bit, KIV_PAD_NONE, sizeof g_guide.map.bit);
    g_guide.discord = discord;
}

// The result indexes FACE, so that table's rows must stay in the order of the family values.
// Anything out of range falls back to the generic row.
static int family_index(TroqInputFamily family)
{
    return family < TROQ_INPUT_KEYBOARD || family > TROQ_INPUT_GENERIC ? TROQ_INPUT_GENERIC
                                                                       : (int)family;
}

// The keyboard is indexed by console button directly and ignores the map. For a pad the lookup
// runs backwards, from the console button to the control that carries it: button 0 held by the
// east control reads "B" on Xbox but "A" on Switch. The result is an empty string, not null, when
// there is nothing to show.
const char *input_prompt_label(TroqInputFamily family, const KivPadMap *map, int button)
{
    if (button < 0 || button > 15)
        return "";
    if (family == TROQ_INPUT_KEYBOARD)
        return KEYBOARD[button];
    if (!map)
        return "";
    int c = kiv_pad_map_find(map, button);
    if (c < 0)
        return "";
    int f = family_index(family);
    if (c <= KIV_PAD_NORTH)
        return FACE[f][c];
    const char *const *table = f == TROQ_INPUT_SWITCH        ? SWITCH
                               : f == TROQ_INPUT_PLAYSTATION ? PLAYSTATION
                                                             : OTHERS;
    return table[c - KIV_PAD_LB];
}

static const char *family_title(TroqInputFamily f)
{
    switch (f) {
    case TROQ_INPUT_KEYBOARD: return "keyboard/mouse";
    case TROQ_INPUT_XBOX: return "Xbox";
    case TROQ_INPUT_PLAYSTATION: return "PlayStation";
    case TROQ_INPUT_SWITCH: return "Switch";
    default: return "generic controller";
    }
}

void input_prompts_draw(KivUiList *list, const int safe[4])
{
    const int x = safe[0], y = safe[1], w = safe[2], h = safe[3];
    if (!g_input_prompts_mode || w < 208 || h < 140)
        return;
    // A width of at least 208 gives two columns or more. Rows round up: w = 700 gives 7 columns
    // and (10 + 6) / 7 = 2 rows.
    const int columns = std::min((w - 16) / 96, 10), rows = (10 + columns - 1) / columns;
    const int body = rows * 26;
    if (h - 8 < body + 46)
        return;
    // The panel is body + 46 high, so this leaves 4 units below it; the height check above ensures
    // at least 4 above it too.
    const int d = columns * 96 + 16, left = (w - d) / 2 + x, top = y + h - body - 50;
    ui_fill(list, (float)left, (float)top, (float)d, (float)(body + 46), PANEL);

    char line[2][96];
    snprintf(line[0], sizeof line[0], "Input guide / %s", family_title(g_guide.family));
    if (g_guide.discord < 0)
        snprintf(line[1], sizeof line[1], "F6 hide");
    else
        snprintf(line[1], sizeof line[1], "F6 hide / F7 Discord %s",
                 g_guide.discord ? "on" : "off");
    for (int i = 0; i < 2; i++) {
        // A column holds 12 characters of 8 units. Up to width 783 there are at most 7 columns, so
        // the cut lands at index 84 or lower, inside the buffer. From 784 on, 8 columns hold 96
        // characters, more than a line can contain.
        if (w <= 783 && strlen(line[i]) > (size_t)columns * 12)
            line[i][columns * 12] = 0;
        ui_text(list, (float)(left + 8), (float)(top + (i ? 22 : 4)), 1, line[i], INK);
    }

    // BITS and NAMES run in parallel. Buttons 4, 5 and 12 to 15 get no cell, and the row count
    // above assumes exactly ten.
    static const int BITS[10] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11};
    static const char *const NAMES[10] = {"A", "B", "X", "Y", "L", "R", "ZL", "ZR", "+", "-"};
    for (int i = 0; i < 10; i++) {
        const int cx = (i % columns) * 96 + left + 8, ry = (i / columns) * 26 + top + 42;
        ui_text(list, (float)cx, (float)(ry + 2), 1, NAMES[i], INK);
        ui_text(list, (float)(cx + 16), (float)(ry + 2), 1, ":", INK);
        // The smaller PANEL fill on top turns this block into a one-unit outline.
        ui_fill(list, (float)(cx + 28), (float)ry, 56, 21, INK);
        ui_fill(list, (float)(cx + 29), (float)(ry + 1), 54, 19, PANEL);
        int control = kiv_pad_map_find(&g_guide.map, BITS[i]);
        if (g_guide.family == TROQ_INPUT_PLAYSTATION && control >= 0 && control <= KIV_PAD_NORTH) {
            // Each dot is a 2 by 2 block, making a 14-unit symbol centred across the box. A row of
            // 0x41 sets bits 0 and 6, drawn at cx + 49 and cx + 61.
            for (int r = 0; r < 7; r++)
                for (int k = 0; k < 7; k++)
                    if (SYMBOL[control][r] >> k & 1)
                        ui_fill(list, (float)(cx + 49 + 2 * k), (float)(ry + 3 + 2 * r), 2, 2, INK);
            continue;
        }
        const char *label = input_prompt_label(g_guide.family, &g_guide.map, BITS[i]);
        // Half of an 8-unit character is 4, so the label is centred on cx + 56: "Enter" spans cx +
        // 36 to cx + 76.
        ui_text(list, (float)(cx + 56 - 4 * (int)strlen(label)), (float)(ry + 2), 1, label, INK);
    }
}
