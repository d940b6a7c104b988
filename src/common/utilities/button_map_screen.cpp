// The button-map screen's state machine and layout (see button_map_screen.h).
//
// Geometry is in the caller's pixels; every text is measured as one glyph per byte, which
// holds because texts here are glyph numbers of the UI font.
#include "common/utilities/button_map_screen.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

// Down goes forward, up backward, cyclic; the first eight are the list's left column.
static const int ORDER[KIV_PAD_CONTROLS] = {
    KIV_PAD_LT,   KIV_PAD_LB,    KIV_PAD_UP, KIV_PAD_DOWN,  KIV_PAD_LEFT,  KIV_PAD_RIGHT,
    KIV_PAD_LS,   KIV_PAD_BACK,  KIV_PAD_RT, KIV_PAD_RB,    KIV_PAD_NORTH, KIV_PAD_WEST,
    KIV_PAD_EAST, KIV_PAD_SOUTH, KIV_PAD_RS, KIV_PAD_START,
};

// The guard before a control number indexes a map, or shifts screen->held. Focus and ids come from
// callers, and -1 stands for "no control".
static bool valid_control(int c)
{
    return c >= 0 && c < KIV_PAD_CONTROLS;
}

void kiv_pad_screen_start(KivPadScreen *screen)
{
    // Zero is right for the flags, the pad name and the labels, but in a map it means button A.
    // The entries are therefore set to unset afterwards, or all sixteen controls would send A.
    memset(screen, 0, sizeof *screen);
    kiv_pad_map_unset(&screen->own);
    screen->focus = KIV_PAD_LT;
}

// The map in effect: the user's own entries, gaps filled by position, then the A/B exchange over
// the whole. With nothing set, south takes 1 (B) by position; with swap_ab on it ends as 0 (A).
// The fill must come before the exchange, or defaulted controls would escape it.
void kiv_pad_screen_map(const KivPadScreen *screen, KivPadMap *map)
{
    KivPadMap position;
    kiv_pad_map_position(&position);
    *map = screen->own;
    kiv_pad_map_fill(map, &position);
    if (screen->swap_ab)
        kiv_pad_map_swap_ab(map);
}

// The effective map back into own, with the A/B exchange undone.
static void store(KivPadScreen *screen, KivPadMap map)
{
    // The exchange is its own inverse, so running it again takes it out: with swap_ab on, a south
    // shown as A (0) is kept as B (1). Without this, each edit would flip A and B once more.
    if (screen->swap_ab)
        kiv_pad_map_swap_ab(&map);
    // The map passed in came from kiv_pad_screen_map, so it has no unset entries. After the first
    // edit, own holds all sixteen explicitly and no longer follows the defaults.
    screen->own = map;
}

static int order_index(int control)
{
    for (int i = 0; i < KIV_PAD_CONTROLS; i++)
        if (ORDER[i] == control)
            return i;
    return -1;
}

int kiv_pad_screen_key(KivPadScreen *screen, int key)
{
    // While a press is awaited the keys are inert, except that Back ends the wait. It does not
    // leave the screen, so leaving then takes a second Back.
    if (screen->listening) {
        if (key == KIV_PAD_KEY_BACK)
            screen->listening = 0;
        return KIV_PAD_DID_NOTHING;
    }
    switch (key) {
    case KIV_PAD_KEY_UP:
    case KIV_PAD_KEY_DOWN: {
        int i = order_index(screen->focus);
        // ORDER holds every control once, so this happens only for a focus outside 0-15. It is
        // treated as LT, the first in the order: down gives LB, up wraps to START. Otherwise, up
        // adds 15 modulo 16, which steps back one without going negative: index 0 gives 15.
        if (i < 0)
            screen->focus = key == KIV_PAD_KEY_DOWN ? KIV_PAD_LB : KIV_PAD_START;
        else
            screen->focus = ORDER[(i + (key == KIV_PAD_KEY_DOWN ? 1 : KIV_PAD_CONTROLS - 1)) %
                                  KIV_PAD_CONTROLS];
        return KIV_PAD_DID_NOTHING;
    }
    case KIV_PAD_KEY_LEFT:
    case KIV_PAD_KEY_RIGHT: {
        if (!valid_control(screen->focus))
            return KIV_PAD_DID_NOTHING;
        KivPadMap map;
        // Steps start from the effective map, so the first press on an unset control moves on from
        // the button shown for it.
        kiv_pad_screen_map(screen, &map);
        // The cycle: none, 0, 1, ..., 15, none.
        int b = map.bit[screen->focus];
        // Right from 15 (Down) gives none and from none gives 0 (A); left runs the same ring
        // backwards. Buttons may repeat here: unlike a press, this changes one control and leaves
        // the others alone.
        if (key == KIV_PAD_KEY_RIGHT)
            b = b == KIV_PAD_NONE ? 0 : b >= 15 || b < 0 ? (int)KIV_PAD_NONE : b + 1;
        else
            b = b == KIV_PAD_NONE ? 15 : b <= 0 ? (int)KIV_PAD_NONE : b - 1;
        map.bit[screen->focus] = (int8_t)b;
        store(screen, map);
        return KIV_PAD_DID_MAP;
    }
    case KIV_PAD_KEY_SELECT:
        // Listening needs a named pad, since without one no press could end it.
        if (screen->pad[0])
            screen->listening = 1;
        return KIV_PAD_DID_NOTHING;
    case KIV_PAD_KEY_BACK: return KIV_PAD_DID_LEAVE;
    }
    return KIV_PAD_DID_NOTHING;
}

int kiv_pad_screen_press(KivPadScreen *screen, int control)
{
    if (!valid_control(control) || !screen->listening)
        return KIV_PAD_DID_NOTHING;
    // Cleared before the checks below, so any valid press ends the wait, even one that changes
    // nothing.
    screen->listening = 0;
    if (control == screen->focus || !valid_control(screen->focus))
        return KIV_PAD_DID_NOTHING;
    KivPadMap map;
    kiv_pad_screen_map(screen, &map);
    // The pressed control gets the button the focused one sent, and gives its own in return, so no
    // button drops out of the map. With focus on south (B) and east (A) pressed, east sends B and
    // south A. Focus follows the button to the pressed control.
    std::swap(map.bit[control], map.bit[screen->focus]);
    screen->focus = control;
    store(screen, map);
    return KIV_PAD_DID_MAP;
}

int kiv_pad_screen_tap(KivPadScreen *screen, int id)
{
    // Also turns away the -1 that kiv_pad_screen_hit gives for a miss. The first tap on a control
    // focuses it; a tap on the focused one starts listening.
    if (!valid_control(id) || screen->listening)
        return KIV_PAD_DID_NOTHING;
    if (id == screen->focus) {
        if (screen->pad[0])
            screen->listening = 1;
    } else {
        screen->focus = id;
    }
    return KIV_PAD_DID_NOTHING;
}

int kiv_pad_screen_hit(const KivPadDrawing *drawing, float x, float y)
{
    // Searched from the last shape back, so what is drawn on top wins. Texts and plain shapes have
    // id -1 and are passed over, so a tap on a label reaches the box under it. Right and bottom
    // edges are exclusive, so shapes that touch never both claim a point.
    for (int i = drawing->n - 1; i >= 0; i--) {
        const KivPadShape &s = drawing->shape[i];
        if (s.id >= 0 && s.x <= x && x < s.x + s.w && s.y <= y && y < s.y + s.h)
            return s.id;
    }
    return -1;
}

// ---- shapes ----

static void add(KivPadDrawing *d, int kind, int style, int id, float x, float y, float w, float h,
                const char *text = nullptr, size_t len = 0)
{
    // A full shape table or text pool drops the new shape silently; what is already laid stays
    // intact.
    if (d->n >= KIV_PAD_SHAPES)
        return;
    const char *pooled = nullptr;
    if (text) {
        // The copy needs len + 1 bytes, so "LT" takes 3. Copying is necessary because callers pass
        // stack buffers such as the status message, which are gone by the time the drawing is
        // read.
        if ((size_t)d->used + len + 1 > KIV_PAD_TEXT_POOL)
            return;
        char *p = d->text + d->used;
        memcpy(p, text, len);
        p[len] = 0;
        d->used += (int)len + 1;
        pooled = p;
    }
    d->shape[d->n++] = {(uint8_t)kind, (uint8_t)style, (int16_t)id, x, y, w, h, pooled};
}

static void text(KivPadDrawing *d, int style, float x, float y, float cw, float ch, const char *s,
                 size_t len)
{
    if (len)
        add(d, KIV_PAD_SHAPE_TEXT, style, -1, x, y, (float)len * cw, ch, s, len);
}

// Glyphs that fit in a width.
static size_t fits(float w, float cw)
{
    // Zero for an empty or negative width, which narrow layouts do produce; converting a negative
    // float to size_t would be undefined. A width of 50 with 8-pixel glyphs gives 6.
    return w > 0 && cw > 0 ? (size_t)floorf(w / cw) : 0;
}

// The label sits one glyph in from the left and is cut to leave one glyph on the right, so a box
// 16 glyphs wide shows at most 14.
static void box(KivPadDrawing *d, int style, int id, float x, float y, float w, float h, float cw,
                float ch, const char *label)
{
    add(d, KIV_PAD_SHAPE_BOX, style, id, x, y, w, h);
    if (label)
        text(d, style, x + cw, y + (h - ch) / 2, cw, ch, label,
             std::min(strlen(label), fits(w - 2 * cw, cw)));
}

static int style_of(const KivPadScreen *screen, int control)
{
    // Focus is tested first, so a focused control that is also held keeps the focus style.
    if (control == screen->focus)
        return KIV_PAD_STYLE_FOCUS;
    if (valid_control(control) && (screen->held >> control & 1))
        return KIV_PAD_STYLE_LIT;
    return KIV_PAD_STYLE_PLAIN;
}

static void part(KivPadDrawing *d, const KivPadScreen *screen, int kind, int control, float x,
                 float y, float w, float h, float cw, float ch, const char *name)
{
    int style = style_of(screen, control);
    add(d, kind, style, control, x, y, w, h);
    if (!name)
        return;
    size_t len = strlen(name);
    // A name that does not fit whole is left out, not cut; the shape itself is still drawn and can
    // be tapped.
    if (h >= ch && w >= (float)len * cw)
        text(d, style, x + (w - (float)len * cw) / 2, y + (h - ch) / 2, cw, ch, name, len);
}

// ---- layout ----

static const char *button_name(const KivPadMap &map, int control)
{
    return kiv_pad_button_name(map.bit[control]);
}

static const char *control_name(const KivPadScreen *screen, int control)
{
    bool any = screen->labels[0] || screen->labels[1] || screen->labels[2] || screen->labels[3];
    return kiv_pad_control_name(control, any ? screen->labels : nullptr);
}

static void status_line(const KivPadScreen *s, const KivPadMap &map, float left, float right,
                        float top, float cw, float ch, KivPadDrawing *d)
{
    char msg[160], hints[64];
    int f = valid_control(s->focus) ? s->focus : KIV_PAD_LT;
    if (s->listening) {
        // Names the button, not the control, because the press moves the focused control's button
        // to whichever control is pressed.
        snprintf(msg, sizeof msg, "Press a button on the pad for %s", button_name(map, f));
        snprintf(hints, sizeof hints, "Esc Stop");
    } else {
        snprintf(msg, sizeof msg, "%s sends %s", control_name(s, f), button_name(map, f));
        snprintf(hints, sizeof hints, "\x1B\x1A Change  %sEsc Back",
                 s->pad[0] ? "Enter Press  " : "");
    }
    float w = right - left, h = 1.5f * ch;
    box(d, KIV_PAD_STYLE_PLAIN, -1, left, top, w, h, cw, ch, msg);
    size_t room = fits(w - 2 * cw, cw), nh = strlen(hints);
    // The hints give way to the message: they appear only if both fit with a glyph between. With
    // room for 36, "LT sends ZL" (11) and the 19 glyphs of hints without a pad fit; the 32 with a
    // pad do not.
    if (strlen(msg) + 1 + nh <= room)
        text(d, KIV_PAD_STYLE_SOFT, right - cw - (float)nh * cw, top + (h - ch) / 2, cw, ch, hints,
             nh);
}

static void list_row(const KivPadScreen *s, const KivPadMap &map, int control, float x, float y,
                     float w, float h, float cw, float ch, KivPadDrawing *d)
{
    int style = style_of(s, control);
    const char *name = control_name(s, control), *button = button_name(map, control);
    size_t nn = strlen(name), nb = strlen(button);
    // Name left and button right when both fit with a gap: "Triangle" and "Minus" need exactly the
    // 14 glyphs of a wide column. Otherwise they become one string that box cuts at its end.
    if (nn + 1 + nb <= fits(w - 2 * cw, cw)) {
        box(d, style, control, x, y, w, h, cw, ch, name);
        text(d, style, x + w - cw - (float)nb * cw, y + (h - ch) / 2, cw, ch, button, nb);
    } else {
        char both[96];
        snprintf(both, sizeof both, "%s %s", name, button);
        box(d, style, control, x, y, w, h, cw, ch, both);
    }
}

// The name of a face control on the picture: the symbols of PlayStation-style labels.
static const char *face_name(const KivPadScreen *s, int control)
{
    // Indexed by control, so only for the four face controls. One-glyph symbols are used because
    // the discs are too small for words.
    switch (s->labels[control]) {
    case KIV_PAD_LABEL_CROSS: return "x";
    case KIV_PAD_LABEL_CIRCLE: return "o";
    case KIV_PAD_LABEL_SQUARE: return "\xFE";
    case KIV_PAD_LABEL_TRIANGLE: return "\x1E";
    default: return control_name(s, control);
    }
}

static void picture(const KivPadScreen *s, float px, float py, float sz, KivPadDrawing *d, float cw,
                    float ch)
{
    // The picture is sz wide and t high. Horizontal fractions scale by sz and vertical ones by t:
    // at sz 200, t is 124 and LT is 40 wide and about 15 high.
    const float t = 0.62f * sz;
    auto bar = [&](int control, float fx, float fy, float fw, float fh, const char *name) {
        part(d, s, KIV_PAD_SHAPE_BAR, control, px + fx * sz, py + fy * t, fw * sz, fh * t, cw, ch,
             name);
    };
    // A disc by its centre (fractions of s across and t down) and diameter (of s).
    auto disc = [&](int control, float cx, float cy, float dia, const char *name) {
        float r = dia * sz / 2;
        part(d, s, KIV_PAD_SHAPE_DISC, control, px + cx * sz - r, py + cy * t - r, 2 * r, 2 * r, cw,
             ch, name);
    };
    bar(KIV_PAD_LT, 0.10f, 0, 0.20f, 0.12f, "LT");
    bar(KIV_PAD_RT, 0.70f, 0, 0.20f, 0.12f, "RT");
    bar(KIV_PAD_LB, 0.10f, 0.14f, 0.20f, 0.08f, "LB");
    bar(KIV_PAD_RB, 0.70f, 0.14f, 0.20f, 0.08f, "RB");
    bar(KIV_PAD_BACK, 0.41f, 0.37f, 0.06f, 0.06f, nullptr);
    bar(KIV_PAD_START, 0.53f, 0.37f, 0.06f, 0.06f, nullptr);
    // A symmetric pad has both sticks low, at 0.80; otherwise the left stick and the d-pad trade
    // places.
    float lsx = s->symmetric ? 0.38f : 0.24f, lsy = s->symmetric ? 0.80f : 0.45f;
    float dx = s->symmetric ? 0.24f : 0.38f, dy = s->symmetric ? 0.45f : 0.80f;
    disc(KIV_PAD_LS, lsx, lsy, 0.18f, nullptr);
    disc(KIV_PAD_RS, 0.62f, 0.80f, 0.18f, nullptr);
    // The d-pad: a plain middle square with an arm on each side.
    const float m = 0.055f * sz, arm = 0.075f * sz;
    float mx = px + dx * sz - m / 2, my = py + dy * t - m / 2;
    // Id -1 makes the middle belong to no direction, so a tap there hits nothing.
    add(d, KIV_PAD_SHAPE_BAR, KIV_PAD_STYLE_PLAIN, -1, mx, my, m, m);
    part(d, s, KIV_PAD_SHAPE_BAR, KIV_PAD_UP, mx, my - arm, m, arm, cw, ch, nullptr);
    part(d, s, KIV_PAD_SHAPE_BAR, KIV_PAD_DOWN, mx, my + m, m, arm, cw, ch, nullptr);
    part(d, s, KIV_PAD_SHAPE_BAR, KIV_PAD_LEFT, mx - arm, my, arm, m, cw, ch, nullptr);
    part(d, s, KIV_PAD_SHAPE_BAR, KIV_PAD_RIGHT, mx + m, my, arm, m, cw, ch, nullptr);
    // disc multiplies its vertical fraction by t, so the offset is divided by t here to come out
    // as the same 0.095 * sz pixels as across. Otherwise the face diamond would be squashed.
    const float off = 0.095f * sz / t; // the face offset across, in units of t down
    disc(KIV_PAD_SOUTH, 0.76f, 0.48f + off, 0.09f, face_name(s, KIV_PAD_SOUTH));
    disc(KIV_PAD_EAST, 0.76f + 0.095f, 0.48f, 0.09f, face_name(s, KIV_PAD_EAST));
    disc(KIV_PAD_WEST, 0.76f - 0.095f, 0.48f, 0.09f, face_name(s, KIV_PAD_WEST));
    disc(KIV_PAD_NORTH, 0.76f, 0.48f - off, 0.09f, face_name(s, KIV_PAD_NORTH));
}

// Writes text wrapped to the width, each line centred, breaking at the last space or slash
// that fits (a slash stays on its line); stops at the bottom.
static void wrapped(KivPadDrawing *d, int style, const char *s, float x, float y, float w,
                    float bottom, float cw, float ch)
{
    size_t cols = fits(w, cw);
    if (!cols)
        return;
    while (*s && y + ch <= bottom) {
        while (*s == ' ')
            s++;
        size_t n = strlen(s), take = n;
        if (n > cols) {
            take = cols;
            // Starts at s[cols], the glyph just past the line, so a word that exactly fills the
            // width is kept. At 10 columns "Plug one in" breaks after "Plug one". With no space or
            // slash in reach, take stays at cols and the word is cut.
            for (size_t i = cols; i > 0; i--) {
                if (s[i] == ' ') {
                    take = i;
                    break;
                }
                if (s[i - 1] == '/') {
                    take = i;
                    break;
                }
            }
        }
        // Trailing spaces are left out of the centring but still consumed through take.
        size_t shown = take;
        while (shown && s[shown - 1] == ' ')
            shown--;
        text(d, style, x + (w - (float)shown * cw) / 2, y, cw, ch, s, shown);
        s += take;
        y += ch;
    }
}

void kiv_pad_screen_lay(const KivPadScreen *screen, float x, float y, float w, float h, float cw,
                        float ch, KivPadDrawing *d)
{
    // Starts the drawing over; texts of an earlier layout are overwritten from here on. The
    // negated tests below also reject a NaN glyph size.
    d->n = 0;
    d->used = 0;
    if (!(cw > 0) || !(ch > 0))
        return;
    KivPadMap map;
    kiv_pad_screen_map(screen, &map);
    const float left = x + cw, right = x + w - cw, bottom = y + h;

    // 1. The status line.
    const float status_top = bottom - 1.75f * ch;
    status_line(screen, map, left, right, status_top, cw, ch, d);

    // 2. The list, two columns of eight.
    const bool wide = w >= 56 * cw;
    // The pitch: an eighth of the space above the status line, at least a glyph and two
    // pixels, at most two glyphs (wide) or 1.75 (narrow).
    const float most = wide ? 2 * ch : 1.75f * ch;
    // With ch 16 and 272 pixels above the status line, an eighth is 34, which the wide limit cuts
    // to 32.
    float pitch = std::min(most, std::max((status_top - y) / 8, ch + 2));
    float colw, first;
    if (wide) {
        colw = 16 * cw;
        first = y + ch / 2;
    } else {
        colw = (right - left) / 2 - cw;
        // The narrow list is anchored to the status line and grows upward, leaving the space above
        // it for the picture.
        first = status_top - 8 * pitch;
    }
    // Tight rows keep a two-pixel gap; as the pitch is then at least ch + 2, a row still holds a
    // glyph.
    const float rowh = pitch >= 1.75f * ch ? 1.5f * ch : pitch - 2;
    for (int i = 0; i < KIV_PAD_CONTROLS; i++) {
        float ry = first + (float)(i % 8) * pitch;
        // Rows without room are skipped whole. Their controls can still be focused with the keys.
        if (ry < y || ry + rowh > status_top)
            continue;
        float rx = i < 8 ? left : right - colw;
        list_row(screen, map, ORDER[i], rx, ry, colw, rowh, cw, ch, d);
    }

    // 3. The picture: between the columns, or above the list.
    float rx0 = wide ? left + colw + cw : left, rx1 = wide ? right - colw - cw : right;
    // In a short narrow window the list may start above y, making the height negative; the size
    // checks below then draw nothing here.
    float ry0 = y, ry1 = wide ? status_top - ch / 2 : first - ch / 2;
    float rw = rx1 - rx0, rh = ry1 - ry0;
    if (screen->pad[0]) {
        // The pad's name takes 1.5 glyph heights, and only when at least one more remains for the
        // picture.
        if (rh >= 2.5f * ch) {
            size_t n = std::min(strlen(screen->pad), fits(rw, cw));
            text(d, KIV_PAD_STYLE_SOFT, rx0 + (rw - (float)n * cw) / 2, ry0, cw, ch, screen->pad,
                 n);
            ry0 += 1.5f * ch;
            rh -= 1.5f * ch;
        }
        if (rh >= ch) {
            // The largest size that keeps the 0.62 proportion: 160 by 62 pixels gives 100. Below
            // nine glyphs across, the picture is left out.
            float sz = std::min(rw, rh / 0.62f);
            if (sz >= 9 * cw)
                picture(screen, rx0 + (rw - sz) / 2, ry0 + (rh - 0.62f * sz) / 2, sz, d, cw, ch);
        }
        return;
    }
    // 4. No pad: what to do about it.
    if (rw >= 8 * cw && rh >= ch) {
        const char *title = "No controller";
        size_t n = std::min(strlen(title), std::min((size_t)13, fits(rw, cw)));
        text(d, KIV_PAD_STYLE_SOFT, rx0 + (rw - (float)n * cw) / 2, ry0, cw, ch, title, n);
        const char *note =
            screen->note[0] ? screen->note : "Plug one in: what it presses lights up here";
        wrapped(d, KIV_PAD_STYLE_NOTE, note, rx0, ry0 + ch, rw, ry1, cw, ch);
    }
}
