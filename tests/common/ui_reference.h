// The CPU reference of the UI quads: what a list of KivUiQuad must look like when drawn
// over a picture with the UI atlas, written from the quad's definition and independent of
// the product's drawing code. Tests render the list the product made on the CPU with this
// and compare the picture with a capture of the window (xwd) or the program's screenshot.
//
// A quad covers the pixels whose centres lie in [x, x + w) x [y, y + h). Its corner k
// (top-left, top-right, bottom-right, bottom-left) takes the atlas corner (k - turn) mod 4
// of (u, v), (u + uw, v), (u + uw, v + vh), (u, v + vh); texture coordinates are
// interpolated across the quad. Sharp quads take the nearest texel, the others filter
// bilinearly, clamped to the atlas's edge. The atlas holds premultiplied colours; the quad's
// colour multiplies them (red in the low byte, alpha in the high byte), and the result is
// blended as premultiplied alpha: out = src + dst x (1 - src alpha).
//
// srgb: the target stores sRGB-encoded values and blends in linear light (a Vulkan sRGB
// swapchain): the quad's colour is taken as sRGB-encoded (converted to linear after removing
// the alpha), the background is decoded, and the result encoded again.
#pragma once

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nx/runtime/platform/ui.h"

struct UiPicture {
    int w = 0, h = 0;
    std::vector<uint32_t> px; // 0xRRGGBB, row by row
    uint32_t at(int x, int y) const { return px[(size_t)y * w + x]; }
};

namespace uiref {

inline float to_linear(float c)
{
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}
inline float to_srgb(float c)
{
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1 / 2.4f) - 0.055f;
}

struct Texel {
    float r, g, b, a;
};

inline Texel texel(const uint8_t *atlas, int aw, int ah, int x, int y)
{
    x = std::clamp(x, 0, aw - 1);
    y = std::clamp(y, 0, ah - 1);
    const uint8_t *p = atlas + ((size_t)y * aw + x) * 4;
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

inline Texel sample(const uint8_t *atlas, int aw, int ah, float u, float v, bool sharp)
{
    if (sharp)
        return texel(atlas, aw, ah, (int)floorf(u), (int)floorf(v));
    float fu = u - 0.5f, fv = v - 0.5f;
    int x0 = (int)floorf(fu), y0 = (int)floorf(fv);
    float tx = fu - (float)x0, ty = fv - (float)y0;
    Texel a = texel(atlas, aw, ah, x0, y0), b = texel(atlas, aw, ah, x0 + 1, y0),
          c = texel(atlas, aw, ah, x0, y0 + 1), d = texel(atlas, aw, ah, x0 + 1, y0 + 1);
    auto mix = [&](float p, float q, float r, float s) {
        return (p * (1 - tx) + q * tx) * (1 - ty) + (r * (1 - tx) + s * tx) * ty;
    };
    return {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b),
            mix(a.a, b.a, c.a, d.a)};
}

} // namespace uiref

// Draws the quads over `background` (0xRRGGBB per pixel, w x h) with the atlas (aw x ah
// premultiplied RGBA bytes).
inline UiPicture ui_reference(const std::vector<KivUiQuad> &quads, const uint8_t *atlas, int aw,
                              int ah, const UiPicture &background, bool srgb)
{
    using namespace uiref;
    const int w = background.w, h = background.h;
    std::vector<float> buf((size_t)w * h * 3);
    for (size_t i = 0; i < (size_t)w * h; i++)
        for (int c = 0; c < 3; c++) {
            float v = (float)(background.px[i] >> (16 - 8 * c) & 0xFF) / 255.0f;
            buf[i * 3 + c] = srgb ? to_linear(v) : v;
        }
    for (const KivUiQuad &q : quads) {
        if (!(q.w > 0) || !(q.h > 0))
            continue;
        const float cu[4] = {(float)q.u, (float)(q.u + q.uw), (float)(q.u + q.uw), (float)q.u};
        const float cv[4] = {(float)q.v, (float)q.v, (float)(q.v + q.vh), (float)(q.v + q.vh)};
        // The atlas corner at each corner of the rectangle.
        float ku[4], kv[4];
        for (int k = 0; k < 4; k++) {
            int src = ((k - q.turn) % 4 + 4) % 4;
            ku[k] = cu[src];
            kv[k] = cv[src];
        }
        float col[4] = {(float)(q.rgba & 0xFF) / 255.0f, (float)(q.rgba >> 8 & 0xFF) / 255.0f,
                        (float)(q.rgba >> 16 & 0xFF) / 255.0f, (float)(q.rgba >> 24) / 255.0f};
        int x0 = std::max(0, (int)ceilf(q.x - 0.5f)), y0 = std::max(0, (int)ceilf(q.y - 0.5f));
        int x1 = std::min(w, (int)ceilf(q.x + q.w - 0.5f)),
            y1 = std::min(h, (int)ceilf(q.y + q.h - 0.5f));
        for (int py = y0; py < y1; py++)
            for (int px = x0; px < x1; px++) {
                float s = ((float)px + 0.5f - q.x) / q.w, t = ((float)py + 0.5f - q.y) / q.h;
                float u = (1 - s) * (1 - t) * ku[0] + s * (1 - t) * ku[1] + s * t * ku[2] +
                          (1 - s) * t * ku[3];
                float v = (1 - s) * (1 - t) * kv[0] + s * (1 - t) * kv[1] + s * t * kv[2] +
                          (1 - s) * t * kv[3];
                Texel tx = sample(atlas, aw, ah, u, v, q.sharp != 0);
                float src[4] = {tx.r * col[0] * col[3], tx.g * col[1] * col[3],
                                tx.b * col[2] * col[3], tx.a * col[3]};
                if (srgb && src[3] > 0)
                    for (int c = 0; c < 3; c++)
                        src[c] = to_linear(src[c] / src[3]) * src[3];
                float *d = &buf[((size_t)py * w + px) * 3];
                for (int c = 0; c < 3; c++)
                    d[c] = src[c] + d[c] * (1 - src[3]);
            }
    }
    UiPicture out;
    out.w = w;
    out.h = h;
    out.px.resize((size_t)w * h);
    for (size_t i = 0; i < (size_t)w * h; i++) {
        uint32_t v = 0;
        for (int c = 0; c < 3; c++) {
            float f = srgb ? to_srgb(buf[i * 3 + c]) : std::clamp(buf[i * 3 + c], 0.0f, 1.0f);
            v = v << 8 | (uint32_t)lroundf(f * 255.0f);
        }
        out.px[i] = v;
    }
    return out;
}

inline UiPicture ui_solid(int w, int h, uint32_t rgb)
{
    UiPicture p;
    p.w = w;
    p.h = h;
    p.px.assign((size_t)w * h, rgb);
    return p;
}

// How two pictures of one size differ: pixels whose channels differ by more than `tol`, and
// the largest channel difference.
struct UiDiff {
    size_t off = 0;
    int worst = 0;
    int first_x = -1, first_y = -1;
    std::string text() const
    {
        return std::to_string(off) + " pixels differ by more than the tolerance (worst " +
               std::to_string(worst) + ", first at " + std::to_string(first_x) + "," +
               std::to_string(first_y) + ")";
    }
};

inline UiDiff ui_compare(const UiPicture &a, const std::vector<uint32_t> &b, int tol)
{
    UiDiff d;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            uint32_t p = a.at(x, y), q = b[(size_t)y * a.w + x];
            int worst = 0;
            for (int c = 0; c < 3; c++)
                worst = std::max(worst,
                                 std::abs((int)(p >> (8 * c) & 0xFF) - (int)(q >> (8 * c) & 0xFF)));
            d.worst = std::max(d.worst, worst);
            if (worst > tol) {
                if (!d.off) {
                    d.first_x = x;
                    d.first_y = y;
                }
                d.off++;
            }
        }
    return d;
}
