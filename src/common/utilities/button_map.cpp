// Button maps: control and button names, the defaults by position and the text form (see
// button_map.h). Map texts come from the user's settings file, so the reader handles any
// bytes: words are measured in place and never copied into fixed buffers.
#include "common/utilities/button_map.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

static const char *const CONTROL_KEY[KIV_PAD_CONTROLS] = {
    "south", "east", "west", "north", "lb", "rb",   "lt",   "rt",
    "ls",    "rs",   "back", "start", "up", "down", "left", "right",
};

// The d-pad shows as the UI font's arrows.
static const char *const CONTROL_NAME[KIV_PAD_CONTROLS] = {
    "A",  "B",  "X",    "Y",     "LB",   "RB",   "LT",   "RT",
    "LS", "RS", "Back", "Start", "\x18", "\x19", "\x1B", "\x1A",
};

static const char *const BUTTON_NAME[16] = {
    "A",  "B",  "X",    "Y",     "L3",   "R3", "L",     "R",
    "ZL", "ZR", "Plus", "Minus", "Left", "Up", "Right", "Down",
};

static const char *const LABEL_NAME[9] = {
    "", "A", "B", "X", "Y", "Cross", "Circle", "Square", "Triangle",
};

// Console buttons: 0 A, 1 B, 2 X, 3 Y, 4 L3, 5 R3, 6 L, 7 R, 8 ZL, 9 ZR, 10 Plus,
// 11 Minus, 12 Left, 13 Up, 14 Right, 15 Down. A control sends what sits at its place on
// the console's own controller: the bottom face button is B there.
static const int8_t POSITION[KIV_PAD_CONTROLS] = {
    1, 0, 3, 2, 6, 7, 8, 9, 4, 5, 11, 10, 13, 15, 12, 14,
};

const char *kiv_pad_control_key(int control)
{
    return control >= 0 && control < KIV_PAD_CONTROLS ? CONTROL_KEY[control] : "";
}

const char *kiv_pad_control_name(int control, const uint8_t *labels)
{
    if (control < 0 || control >= KIV_PAD_CONTROLS)
        return "";
    if (control <= KIV_PAD_NORTH && labels && labels[control] >= KIV_PAD_LABEL_A &&
        labels[control] <= KIV_PAD_LABEL_TRIANGLE)
        return LABEL_NAME[labels[control]];
    return CONTROL_NAME[control];
}

const char *kiv_pad_button_name(int bit)
{
    return bit >= 0 && bit < 16 ? BUTTON_NAME[bit] : "None";
}

void kiv_pad_map_position(KivPadMap *map)
{
    memcpy(map->bit, POSITION, sizeof POSITION);
}

void kiv_pad_map_unset(KivPadMap *map)
{
    memset(map->bit, KIV_PAD_UNSET, sizeof map->bit);
}

void kiv_pad_map_fill(KivPadMap *map, const KivPadMap *from)
{
    for (int c = 0; c < KIV_PAD_CONTROLS; c++)
        if (map->bit[c] == KIV_PAD_UNSET)
            map->bit[c] = from->bit[c];
}

void kiv_pad_map_swap_ab(KivPadMap *map)
{
    for (int8_t &b : map->bit) {
        if (b == 0)
            b = 1;
        else if (b == 1)
            b = 0;
    }
}

static int find_name(const char *const *names, int n, const char *s, size_t len)
{
    for (int i = 0; i < n; i++)
        if (strlen(names[i]) == len && strncasecmp(names[i], s, len) == 0)
            return i;
    return -1;
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One word of a map text: its control and entry, or false when it is not control:button.
static bool parse_word(const char *w, size_t len, int *control, int *entry)
{
    const char *colon = (const char *)memchr(w, ':', len);
    if (!colon)
        return false;
    *control = find_name(CONTROL_KEY, KIV_PAD_CONTROLS, w, (size_t)(colon - w));
    if (*control < 0)
        return false;
    const char *b = colon + 1;
    size_t blen = len - (size_t)(b - w);
    if (blen == 4 && strncasecmp(b, "none", 4) == 0) {
        *entry = KIV_PAD_NONE;
        return true;
    }
    *entry = find_name(BUTTON_NAME, 16, b, blen);
    return *entry >= 0;
}

// Walks the words of text; for each calls fn(word, len) until it answers false.
template <typename Fn>
static void each_word(const char *text, Fn fn)
{
    const char *p = text;
    while (*p) {
        if (is_blank(*p)) {
            p++;
            continue;
        }
        const char *w = p;
        while (*p && !is_blank(*p))
            p++;
        if (!fn(w, (size_t)(p - w)))
            return;
    }
}

int kiv_pad_map_read(KivPadMap *map, const char *text, char *error, size_t size)
{
    KivPadMap copy = *map;
    unsigned seen = 0;
    const char *bad = nullptr;
    size_t bad_len = 0;
    each_word(text, [&](const char *w, size_t len) {
        int control, entry;
        if (!parse_word(w, len, &control, &entry) || (seen & (1u << control))) {
            bad = w, bad_len = len;
            return false;
        }
        seen |= 1u << control;
        copy.bit[control] = (int8_t)entry;
        return true;
    });
    if (bad) {
        if (error && size)
            snprintf(error, size, "%.*s", (int)bad_len, bad);
        return -1;
    }
    *map = copy;
    return 0;
}

int kiv_pad_map_read_each(KivPadMap *map, const char *text, KivPadWordFn bad, void *ctx)
{
    unsigned seen = 0;
    int refused = 0;
    each_word(text, [&](const char *w, size_t len) {
        int control, entry;
        int why = -1;
        if (!parse_word(w, len, &control, &entry))
            why = KIV_PAD_WORD_BAD;
        else if (seen & (1u << control))
            why = KIV_PAD_WORD_TWICE;
        if (why >= 0) {
            refused++;
            if (bad)
                bad(ctx, why, w, len);
            return true;
        }
        seen |= 1u << control;
        map->bit[control] = (int8_t)entry;
        return true;
    });
    return refused;
}

void kiv_pad_map_write(const KivPadMap *map, char *out, size_t size)
{
    if (!size)
        return;
    out[0] = 0;
    size_t n = 0;
    for (int c = 0; c < KIV_PAD_CONTROLS; c++) {
        if (map->bit[c] == KIV_PAD_UNSET)
            continue;
        int w = snprintf(out + n, size - n, "%s%s:%s", n ? " " : "", CONTROL_KEY[c],
                         kiv_pad_button_name(map->bit[c]));
        if (w < 0 || (size_t)w >= size - n)
            return; // cut: snprintf left it terminated
        n += (size_t)w;
    }
}

int kiv_pad_map_find(const KivPadMap *map, int bit)
{
    for (int c = 0; c < KIV_PAD_CONTROLS; c++)
        if (map->bit[c] == bit)
            return c;
    return -1;
}

int kiv_pad_of_button(int button)
{
    // SDL's gamepad buttons: 0-3 the face buttons by position, 4 back, 5 guide, 6 start,
    // 7 and 8 the stick presses, 9 and 10 the shoulders, 11-14 the d-pad.
    static const int8_t CONTROL[15] = {
        KIV_PAD_SOUTH, KIV_PAD_EAST, KIV_PAD_WEST,  KIV_PAD_NORTH, KIV_PAD_BACK, -1,
        KIV_PAD_START, KIV_PAD_LS,   KIV_PAD_RS,    KIV_PAD_LB,    KIV_PAD_RB,   KIV_PAD_UP,
        KIV_PAD_DOWN,  KIV_PAD_LEFT, KIV_PAD_RIGHT,
    };
    return button >= 0 && button < 15 ? CONTROL[button] : -1;
}
