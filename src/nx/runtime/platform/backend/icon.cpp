// The program's icon, drawn rather than stored: a rounded square with a blue gradient and a
// white "T", and for installations with add-on content a gold badge with a plus in its
// lower right corner. Every size is drawn from the same shapes with 4x4 samples per pixel,
// so small sizes stay smooth and no size is a scaled copy of another.
#include "nx/runtime/platform/backend/icon.h"

#include <math.h>

#include <SDL.h>

const int g_icon_sizes[ICON_SIZE_COUNT] = {16, 24, 32, 48, 64, 128, 256};

namespace {

struct Rgba {
    float r, g, b, a;
};

// Signed distance to a rounded box centred at (cx, cy) with half sizes hx, hy.
float box(float x, float y, float cx, float cy, float hx, float hy, float radius)
{
    float qx = fabsf(x - cx) - hx + radius, qy = fabsf(y - cy) - hy + radius;
    float ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
    float inside = qx > qy ? qx : qy;
    return sqrtf(ox * ox + oy * oy) + (inside < 0 ? inside : 0) - radius;
}

// Paints colour c over dst where the shape is (distance below 0).
void over(Rgba *dst, Rgba c, float distance)
{
    if (distance >= 0)
        return;
    float a = c.a, keep = 1 - a;
    dst->r = c.r * a + dst->r * keep;
    dst->g = c.g * a + dst->g * keep;
    dst->b = c.b * a + dst->b * keep;
    dst->a = a + dst->a * keep;
}

// The colour of one sample point (x, y in 0..1, y down).
Rgba sample(int has_dlc, float x, float y)
{
    Rgba px = {0, 0, 0, 0};
    // Background: deep blue at the top to a lighter blue at the bottom.
    Rgba bg = {0.10f + 0.12f * y, 0.20f + 0.28f * y, 0.52f + 0.40f * y, 1};
    over(&px, bg, box(x, y, 0.5f, 0.5f, 0.46f, 0.46f, 0.2f));
    Rgba white = {1, 1, 1, 1};
    over(&px, white, box(x, y, 0.5f, 0.29f, 0.28f, 0.07f, 0.02f)); // bar of the T
    over(&px, white, box(x, y, 0.5f, 0.52f, 0.07f, 0.28f, 0.02f)); // stem
    if (has_dlc) {
        float dx = x - 0.76f, dy = y - 0.76f, r = sqrtf(dx * dx + dy * dy);
        Rgba ring = {0.35f, 0.20f, 0.02f, 1}, gold = {0.96f, 0.62f, 0.04f, 1};
        over(&px, ring, r - 0.22f);
        over(&px, gold, r - 0.18f);
        over(&px, white, box(x, y, 0.76f, 0.76f, 0.11f, 0.03f, 0.01f));
        over(&px, white, box(x, y, 0.76f, 0.76f, 0.03f, 0.11f, 0.01f));
    }
    return px;
}

uint32_t channel(float v)
{
    int n = (int)lrintf(v * 255.0f);
    return (uint32_t)(n < 0 ? 0 : n > 255 ? 255 : n);
}

} // namespace

void icon_render(int has_dlc, int size, uint32_t *argb)
{
    if (size < 1 || size > 1024)
        return;
    const int n = 4;
    for (int py = 0; py < size; py++)
        for (int px = 0; px < size; px++) {
            // Premultiplied sums, so edge samples do not darken the colour.
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < n; sy++)
                for (int sx = 0; sx < n; sx++) {
                    float x = (px + (sx + 0.5f) / n) / size, y = (py + (sy + 0.5f) / n) / size;
                    Rgba s = sample(has_dlc, x, y);
                    r += s.r * s.a;
                    g += s.g * s.a;
                    b += s.b * s.a;
                    a += s.a;
                }
            uint32_t out = 0;
            if (a > 0)
                out = channel(a / (n * n)) << 24 | channel(r / a) << 16 | channel(g / a) << 8 |
                      channel(b / a);
            argb[(size_t)py * size + px] = out;
        }
}

void backend_icon_apply(SDL_Window *window, int has_dlc)
{
    if (!window)
        return;
    static uint32_t pixels[2][ICON_WINDOW_SIZE * ICON_WINDOW_SIZE];
    static bool drawn[2];
    int k = has_dlc ? 1 : 0;
    if (!drawn[k]) {
        icon_render(k, ICON_WINDOW_SIZE, pixels[k]);
        drawn[k] = true;
    }
    // 32-bit words in host order with alpha in the top byte: SDL's ARGB8888.
    SDL_Surface *s =
        SDL_CreateRGBSurfaceWithFormatFrom(pixels[k], ICON_WINDOW_SIZE, ICON_WINDOW_SIZE, 32,
                                           ICON_WINDOW_SIZE * 4, SDL_PIXELFORMAT_ARGB8888);
    if (!s)
        return;
    SDL_SetWindowIcon(window, s);
    SDL_FreeSurface(s);
}
