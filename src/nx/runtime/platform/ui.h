// The UI draw list and its atlas: what the front end draws over the game (on-screen
// controls, overlay, input guide, gamepad names and labels, the fatal box) is a list of
// tinted rectangles cut from one RGBA atlas picture, which the renderer uploads when it
// changes.
//
// The UI lock serialises drawing against the main thread's event handling that changes
// what is drawn. Lock order: the pad input lock, when held, is taken before the UI lock.
#pragma once

#include <stdint.h>

enum { UI_ATLAS_W = 1024, UI_ATLAS_H = 1680 };

// One screen rectangle: (x, y, w, h) in window pixels from the top left, cut from the atlas
// rectangle (u, v, uw, vh) and multiplied by rgba (red in the low byte, alpha in the high).
struct KivUiQuad {
    float x, y, w, h;
    uint16_t u, v, uw, vh;
    uint32_t rgba;
    uint8_t turn;  // quarter turns of the picture inside the rectangle, 0..3
    uint8_t sharp; // 1 nearest-neighbour (text, fills), 0 smooth (pictures)
};

// A list of quads in a buffer its maker owns; a quad appended to a full list is dropped.
struct KivUiList {
    KivUiQuad *q;
    int n, max;
};

struct KivUiRect {
    uint16_t u, v, w, h;
};
enum { KIV_SPRITE_COUNT = 34 };
// The controls' pictures in the atlas, by sprite number.
extern const KivUiRect kiv_controls_sprites[KIV_SPRITE_COUNT];

// Sprite `sprite` stretched to (x, y, w, h), white with the given alpha (0..255), smooth;
// nothing for alpha 0, an empty rectangle, an unknown sprite or a full list.
void ui_sprite(KivUiList *list, int sprite, float x, float y, float w, float h, int alpha,
               int turn);
// A solid rectangle of colour rgba.
void ui_fill(KivUiList *list, float x, float y, float w, float h, uint32_t rgba);
// One quad per byte of text (glyph numbers of the built-in font), 8 x 16 pixels times scale
// each; a space only advances. The width, 8 x scale x bytes, even when glyphs were dropped.
float ui_text(KivUiList *list, float x, float y, float scale, const char *text, uint32_t rgba);

void ui_lock(void);
void ui_unlock(void);

// Makes a new atlas from straight-alpha RGBA pixels of exactly UI_ATLAS_W x UI_ATLAS_H
// (any other size is ignored): colours premultiplied by alpha, the built-in font and the
// white block written over it. The caller keeps its pixels.
void ui_atlas_set(const uint8_t *pixels, int w, int h);
// The atlas waiting for upload, or null; its size and version. Caller holds the UI lock.
const uint8_t *ui_atlas(int *w, int *h, int *version);
// Frees the waiting atlas once uploaded. Caller holds the UI lock.
void ui_atlas_done(void);
