// The dialog layout shared by the overlay menu and the fatal-error box: a box centred on the
// screen with a title row, up to six paragraphs of wrapped text and up to twelve visible
// rows of label and value, in the UI font at a whole-number scale chosen from the screen's
// size and the display scale. A null list lays out without drawing, which is how taps find
// what they hit.
//
// Runs under the caller's lock (the UI lock for the overlay; the fatal screen alone on the
// main thread).
#pragma once

#include <stdint.h>

#include "nx/runtime/platform/ui.h"

enum {
    DIALOG_PARAS = 6,    // paragraphs
    DIALOG_VISIBLE = 12, // visible rows
    DIALOG_TEXT = 73,    // row texts of up to 72 bytes
    DIALOG_ROW_BYTES = 1024,
};

struct KivOverlayRect {
    float x, y, w, h;
};

struct DialogPara {
    const char *text; // UTF-8; null or empty: no paragraph
    uint32_t rgba;
    int link; // underlined, its rectangle reported
    int on;   // joined to the previous paragraph without a blank row
    int cut;  // 0 never shortened, else shortened in increasing order when the box is too tall
};

struct Dialog {
    const char *title;
    DialogPara para[DIALOG_PARAS];
    int paras;
    char label[DIALOG_VISIBLE][DIALOG_TEXT]; // the visible rows, from `top`
    char value[DIALOG_VISIBLE][DIALOG_TEXT];
    int items; // rows in all
    int top;   // first visible row
    int shown; // rows visible
    int focus; // the focused row
};

struct DialogDrawn {
    KivOverlayRect box, link;
    KivOverlayRect item[DIALOG_VISIBLE]; // by visible row
    int cols, scale;
};

// Where the wrapped rows of each paragraph go.
typedef char DialogRows[DIALOG_VISIBLE][DIALOG_ROW_BYTES];

// The window's display scale in percent (100 at start), set by overlay_set_display_scale.
extern int g_display_percent;

// The whole-number scale of a glyph (8 x 16 pixels at scale 1) for a screen.
int dialog_scale(int sw, int sh);
// Text columns of a dialog (40 to 72) at a scale.
int overlay_cols(int sw, int scale);
// Lays the dialog out for an sw x sh screen and, with a list, draws it; rows holds
// DIALOG_PARAS paragraphs of wrapped rows.
void dialog_draw(KivUiList *list, int sw, int sh, const Dialog *dialog, DialogRows *rows,
                 DialogDrawn *drawn);
