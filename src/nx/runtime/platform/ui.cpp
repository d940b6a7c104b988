// The UI draw list's append primitives and the atlas they cut from (see ui.h): the on-screen
// controls picture with the built-in font and a white block written over it, handed to the
// renderer, whose CPU copy lives only until the renderer's first upload.
//
// The atlas: 1,024 x 1,680 RGBA bytes, colours premultiplied by alpha. Glyph c of the font
// is at (741 + (c mod 16) x 8, 2 + (c div 16) x 16); the white block is (988, 2) to (991, 5),
// of which fills sample the inner 2 x 2 pixels.
#include "nx/runtime/platform/ui.h"

#include <stdlib.h>
#include <string.h>

#include "common/utilities/cp437.h"
#include "nx/runtime/platform/controls_sprites.h"
#include "nx/runtime/platform/platform.h"

// The UI lock: the draw list, the atlas below and everything the UI draws from; after
// g_pad_input_lock in the lock order.
static PMutex g_lock;
static uint8_t *g_atlas; // the finished atlas waiting for upload, or null
static int g_version;    // incremented with every new atlas

static constexpr int FONT_X = 741, FONT_Y = 2, BLOCK_X = 988, BLOCK_Y = 2;

const KivUiRect kiv_controls_sprites[KIV_SPRITE_COUNT] = KIV_CONTROLS_SPRITES;

void ui_lock(void)
{
    pm_lock(&g_lock);
}

void ui_unlock(void)
{
    pm_unlock(&g_lock);
}

static void append(KivUiList *list, const KivUiQuad &q)
{
    if (list->n < list->max)
        list->q[list->n++] = q;
}

void ui_sprite(KivUiList *list, int sprite, float x, float y, float w, float h, int alpha, int turn)
{
    if (alpha <= 0 || !(w > 0) || !(h > 0) || sprite < 0 || sprite >= KIV_SPRITE_COUNT)
        return;
    if (alpha > 255)
        alpha = 255;
    const KivUiRect &r = kiv_controls_sprites[sprite];
    append(list, KivUiQuad{x, y, w, h, r.u, r.v, r.w, r.h, (uint32_t)alpha << 24 | 0xFFFFFF,
                           (uint8_t)(turn & 3), 0});
}

void ui_fill(KivUiList *list, float x, float y, float w, float h, uint32_t rgba)
{
    if (!(w > 0) || !(h > 0))
        return;
    append(list, KivUiQuad{x, y, w, h, BLOCK_X + 1, BLOCK_Y + 1, 2, 2, rgba, 0, 1});
}

float ui_text(KivUiList *list, float x, float y, float scale, const char *text, uint32_t rgba)
{
    int n = 0;
    for (const uint8_t *p = (const uint8_t *)text; *p; p++, n++) {
        if (*p == ' ' || !(scale > 0))
            continue;
        uint16_t u = (uint16_t)(FONT_X + (*p % 16) * 8), v = (uint16_t)(FONT_Y + (*p / 16) * 16);
        append(list,
               KivUiQuad{x + 8 * scale * n, y, 8 * scale, 16 * scale, u, v, 8, 16, rgba, 0, 1});
    }
    return 8 * scale * n;
}

void ui_atlas_set(const uint8_t *pixels, int w, int h)
{
    if (!pixels || w != UI_ATLAS_W || h != UI_ATLAS_H)
        return;
    const size_t bytes = (size_t)UI_ATLAS_W * UI_ATLAS_H * 4;
    uint8_t *a = (uint8_t *)malloc(bytes);
    if (!a)
        return;
    for (size_t i = 0; i < bytes; i += 4) {
        const unsigned alpha = pixels[i + 3];
        for (int c = 0; c < 3; c++)
            a[i + c] = (uint8_t)(pixels[i + c] * alpha / 255);
        a[i + 3] = (uint8_t)alpha;
    }
    auto put = [&](int x, int y, bool on) {
        memset(a + ((size_t)y * UI_ATLAS_W + x) * 4, on ? 0xFF : 0, 4);
    };
    for (int c = 0; c < 256; c++)
        for (int row = 0; row < 16; row++)
            for (int bit = 0; bit < 8; bit++)
                put(FONT_X + (c % 16) * 8 + bit, FONT_Y + (c / 16) * 16 + row,
                    gui_vga_font[c][row] & (0x80 >> bit));
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            put(BLOCK_X + x, BLOCK_Y + y, true);
    ui_lock();
    free(g_atlas);
    g_atlas = a;
    g_version++;
    ui_unlock();
}

const uint8_t *ui_atlas(int *w, int *h, int *version)
{
    *w = UI_ATLAS_W;
    *h = UI_ATLAS_H;
    *version = g_version;
    return g_atlas;
}

void ui_atlas_done(void)
{
    free(g_atlas);
    g_atlas = nullptr;
}
