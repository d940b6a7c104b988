// The button-map screen: the overlay's page that decides which console button each of the
// sixteen controls of a gamepad sends. It lists the controls with their buttons, draws a
// picture of the pad whose parts light up while held, and changes a mapping either by
// stepping the focused control's button left or right or by "press to assign": the
// physical control pressed next takes over what the focused one sent (the two swap).
//
// This is the state machine and the layout only: nothing of SDL or of settings (the overlay
// stores the result), and the drawing is a list of abstract shapes the overlay turns into
// UI quads. Texts in shapes are glyph numbers of the UI font.
#pragma once

#include <stdint.h>

#include "common/utilities/button_map.h"

struct KivPadScreen {
    KivPadMap own;     // the map being edited, as stored (without the A/B swap)
    int swap_ab;       // the pad's A/B swap in force
    uint8_t labels[4]; // the face buttons' label kinds (all 0 when unknown)
    int symmetric;     // sticks side by side below the buttons
    char pad[48];      // the connected pad's name in glyphs; empty when none
    char note[256];    // shown when no pad is connected; empty: the default text
    uint32_t held;     // bit c: control c held now
    int focus;         // the focused control
    int listening;     // waiting for a physical control to assign
};

enum {
    KIV_PAD_SHAPE_BOX,
    KIV_PAD_SHAPE_TEXT,
    KIV_PAD_SHAPE_BAR,
    KIV_PAD_SHAPE_DISC,
};
enum {
    KIV_PAD_STYLE_PLAIN,
    KIV_PAD_STYLE_SOFT,
    KIV_PAD_STYLE_FOCUS,
    KIV_PAD_STYLE_LIT,
    KIV_PAD_STYLE_NOTE,
};

struct KivPadShape {
    uint8_t kind, style;
    int16_t id; // the control, -1 for none
    float x, y, w, h;
    const char *text; // into the drawing's pool, for text shapes
};

enum { KIV_PAD_SHAPES = 128, KIV_PAD_TEXT_POOL = 2048 };

// One layout: shapes beyond 128 and text beyond 2,047 bytes are dropped.
struct KivPadDrawing {
    KivPadShape shape[KIV_PAD_SHAPES];
    int n;
    char text[KIV_PAD_TEXT_POOL];
    int used;
};

enum {
    KIV_PAD_KEY_UP,
    KIV_PAD_KEY_DOWN,
    KIV_PAD_KEY_LEFT,
    KIV_PAD_KEY_RIGHT,
    KIV_PAD_KEY_SELECT,
    KIV_PAD_KEY_BACK,
};
enum {
    KIV_PAD_DID_NOTHING, // nothing to store
    KIV_PAD_DID_MAP,     // the map changed: store it
    KIV_PAD_DID_LEAVE,   // leave the page
};

// Everything zeroed, every entry of own unset, focus on LT.
void kiv_pad_screen_start(KivPadScreen *screen);
// The effective map: own with unset entries at their default positions, then A and B
// exchanged when swap_ab.
void kiv_pad_screen_map(const KivPadScreen *screen, KivPadMap *map);
int kiv_pad_screen_key(KivPadScreen *screen, int key);
// A physical control pressed while listening.
int kiv_pad_screen_press(KivPadScreen *screen, int control);
// A tap on the shape of control id: focus it, or start listening on the focused one.
int kiv_pad_screen_tap(KivPadScreen *screen, int id);
// Lays the screen out for the rectangle (x, y, w, h) with glyphs of cw x ch.
void kiv_pad_screen_lay(const KivPadScreen *screen, float x, float y, float w, float h, float cw,
                        float ch, KivPadDrawing *drawing);
// The control of the last-added shape with an id whose rectangle holds the point (left and
// top inside, right and bottom outside), or -1.
int kiv_pad_screen_hit(const KivPadDrawing *drawing, float x, float y);
