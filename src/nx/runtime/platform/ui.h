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

void ui_lock(void);
void ui_unlock(void);

// Makes a new atlas from straight-alpha RGBA pixels of exactly UI_ATLAS_W x UI_ATLAS_H
// (any other size is ignored); the caller keeps its pixels.
void ui_atlas_set(const uint8_t *pixels, int w, int h);
// The atlas waiting for upload, or null; its size and version. Caller holds the UI lock.
const uint8_t *ui_atlas(int *w, int *h, int *version);
// Frees the waiting atlas once uploaded. Caller holds the UI lock.
void ui_atlas_done(void);
