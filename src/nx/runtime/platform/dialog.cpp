// The dialog layout (see dialog.h).
//
// Rows are counted in glyph rows of 16 x scale pixels: the title row, the paragraphs with a
// blank row between them, a blank row before the items, the items and a bottom margin.
// When that is taller than the screen, paragraphs lose rows from the end, lowest `cut`
// first, until it fits or nothing may be shortened.
#include "nx/runtime/platform/dialog.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "nx/runtime/platform/fatal_box.h"

// Sizes, lays out and optionally draws a centred text box of wrapped paragraphs and selectable
// rows. dialog_draw takes the scale first, since the column count depends on it, then wraps the
// paragraphs, trims them until the box fits, and derives positions from the final row count. The
// same pass fills the drawn rectangles with or without a list, so hit areas match the picture. The
// only state kept between calls is this percentage, which dialog_scale reads.
int g_display_percent = 100;

static constexpr uint32_t BOX = 0xF2BED6DA, DARK = 0xFF3A4145, LIGHT = 0xFFBED6DA,
                          SOFT = 0xFF76868A;

int dialog_scale(int sw, int sh)
{
    // Screen size and display percentage each propose a scale and the larger wins, then both caps
    // apply. For 1920 x 1080 at 200 percent: min(3, 2) = 2, raised to 4, capped by height to 3.
    // The caps keep 40 columns within three quarters of the width and leave room for at least 21
    // rows, except where the floor of 1 applies.
    int64_t s = std::max<int64_t>(std::min(sw / 640, sh / 512), g_display_percent / 50);
    s = std::min<int64_t>(s, (int64_t)sw * 3 / 1280);
    s = std::min<int64_t>(s, (int64_t)sh * 3 / 1024);
    return (int)std::max<int64_t>(s, 1);
}

int overlay_cols(int sw, int scale)
{
    // Keeps the division below from dividing by zero.
    if (scale < 1)
        scale = 1;
    int64_t cols = ((int64_t)sw * 3 / 4) / (8 * (int64_t)scale);
    return (int)std::clamp<int64_t>(cols, 40, 72);
}

namespace {
struct Layout {
    int n[DIALOG_PARAS]; // rows shown of each paragraph
    int paras;

    bool blank_before(const Dialog *d, int p, bool any) const
    {
        // Joining needs a visible predecessor: if the paragraph before is empty or was cut to
        // nothing, the blank row comes back.
        bool joined = d->para[p].on && p > 0 && n[p - 1] > 0;
        return any && !joined;
    }
    int rows(const Dialog *d, int shown) const
    {
        // The 3 covers title, blank row before the items and bottom margin. Paragraphs of 2 and 3
        // rows, not joined, with 4 items give 4 + 3 + 2 + 1 + 3 = 13.
        int total = shown + 3;
        bool any = false;
        for (int p = 0; p < paras; p++) {
            if (!n[p])
                continue;
            total += n[p] + (blank_before(d, p, any) ? 1 : 0);
            any = true;
        }
        return total;
    }
};
} // namespace

void dialog_draw(KivUiList *list, int sw, int sh, const Dialog *d, DialogRows *rows,
                 DialogDrawn *drawn)
{
    const int scale = dialog_scale(sw, sh), cols = overlay_cols(sw, scale);
    const float gw = 8.0f * (float)scale, rh = 16.0f * (float)scale;
    Layout lay = {};
    lay.paras = std::clamp(d->paras, 0, (int)DIALOG_PARAS);
    for (int p = 0; p < lay.paras; p++) {
        const char *t = d->para[p].text;
        // The two columns withheld from wrapping are the left and right margins.
        lay.n[p] = t && *t ? std::min(fatal_wrap(t, cols - 2, rows[p], DIALOG_VISIBLE),
                                      (int)DIALOG_VISIBLE)
                           : 0;
    }
    // Bounds the indexes into label, value and item, which hold DIALOG_VISIBLE entries.
    const int shown = std::clamp(d->shown, 0, (int)DIALOG_VISIBLE);
    const int fit = (int)((float)sh / rh);
    // The height is recounted on each pass because a paragraph losing its last row can take its
    // blank row with it. On equal cut values the earlier paragraph is shortened first.
    while (lay.rows(d, shown) > fit) {
        int pick = -1;
        for (int p = 0; p < lay.paras; p++)
            if (lay.n[p] > 0 && d->para[p].cut > 0 &&
                (pick < 0 || d->para[p].cut < d->para[pick].cut))
                pick = p;
        if (pick < 0)
            break;
        lay.n[pick]--;
    }
    const int total = lay.rows(d, shown);

    const int bw = cols * 8 * scale, bh = total * 16 * scale;
    const float bx = (float)((sw - bw) / 2), by = (float)((sh - bh) / 2);
    // The link rectangle stays all zero when no link row is shown, as do item entries past the
    // visible rows.
    memset(drawn, 0, sizeof *drawn);
    drawn->box = {bx, by, (float)bw, (float)bh};
    drawn->cols = cols;
    drawn->scale = scale;
    char g[76];
    if (list) {
        ui_fill(list, bx, by, (float)bw, (float)bh, BOX);
        ui_fill(list, bx, by, (float)bw, rh, DARK);
        fatal_cp437(d->title ? d->title : "", g, (size_t)std::min(cols - 1, 75) + 1);
        ui_text(list, bx + gw, by, (float)scale, g, LIGHT);
    }

    // Paragraphs from row 1.
    int r = 1;
    bool any = false, linked = false;
    float lx0 = 0, ly0 = 0, lx1 = 0, ly1 = 0;
    for (int p = 0; p < lay.paras; p++) {
        if (!lay.n[p])
            continue;
        if (lay.blank_before(d, p, any))
            r++;
        any = true;
        const DialogPara &para = d->para[p];
        for (int k = 0; k < lay.n[p]; k++, r++) {
            fatal_cp437(rows[p][k], g, sizeof g);
            // The width is measured on the converted text, where one byte is one glyph; UTF-8
            // bytes would overcount.
            float y = by + (float)r * rh, tw = (float)strlen(g) * gw;
            if (list)
                ui_text(list, bx + gw, y, (float)scale, g, para.rgba);
            if (!para.link)
                continue;
            if (list)
                ui_fill(list, bx + gw, y + rh - (float)scale, tw, (float)scale, para.rgba);
            // One rectangle spans all link rows: top left from the first, right edge from the
            // widest, bottom from the last.
            if (!linked) {
                lx0 = bx + gw, ly0 = y, lx1 = bx + gw + tw, ly1 = y + rh;
                linked = true;
            } else {
                lx1 = std::max(lx1, bx + gw + tw);
                ly1 = y + rh;
            }
        }
    }
    if (linked)
        drawn->link = {lx0, ly0, lx1 - lx0, ly1 - ly0};

    // Items in the last rows above the bottom margin.
    for (int i = 0; i < shown; i++) {
        // With 13 rows in all and 4 items, they take rows 8 to 11, leaving row 12 as the margin.
        float y = by + (float)(total - shown - 1 + i) * rh;
        drawn->item[i] = {bx, y, (float)bw, rh};
        if (!list)
            continue;
        // focus counts over all items, while i counts from top.
        bool focused = d->top + i == d->focus;
        uint32_t ink = focused ? LIGHT : DARK;
        if (focused)
            ui_fill(list, bx, y, (float)bw, rh, DARK);
        char label[DIALOG_TEXT + 2] = "\xFE ";
        fatal_cp437(d->label[i], label + 2, sizeof label - 2);
        ui_text(list, bx + gw, y, (float)scale, label, ink);
        fatal_cp437(d->value[i], g, sizeof g);
        float vw = (float)strlen(g) * gw;
        ui_text(list, bx + (float)bw - gw - vw, y, (float)scale, g, ink);
        // The scroll arrows use the last column, which the right-aligned value leaves free.
        float last = bx + (float)(cols - 1) * gw;
        if (i == 0 && d->top > 0)
            ui_text(list, last, y, (float)scale, "\x18", SOFT);
        if (i == shown - 1 && d->top + shown < d->items)
            ui_text(list, last, y, (float)scale, "\x19", SOFT);
    }
}
