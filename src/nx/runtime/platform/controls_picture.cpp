// Build-time tool: draws the on-screen controls picture (1,024 x 1,680 RGBA, straight
// alpha) and writes it as a PNG, which the build embeds as kiv_controls_png. Each control's
// picture lies in its rectangle of the sprite table; the font grid at (741, 2) and the white
// block at (988, 2) stay transparent for the atlas to fill.
//
// Usage: controls_picture OUT.png
#include <math.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "nx/runtime/platform/controls_sprites.h"

namespace {

// Shapes are described as signed distance functions, and fill turns each distance into edge
// coverage that blend lays over one shared float sheet. main runs every sprite number through
// sprite, which picks a drawing routine, and rounds the sheet to bytes once at the end. Later
// calls cover earlier ones, so each routine paints its face first, then rim, then label or symbol.
// Coordinates are sheet pixels throughout, with y down.
constexpr int W = 1024, H = 1680;

struct Rgba {
    float r, g, b, a;
};

// Value-initialised to zeros, so a pixel that no shape touches stays fully transparent. Rows
// follow each other without padding, pixel (x, y) at y * W + x.
std::vector<Rgba> g_px(W *H);

// Blends a colour over a pixel with coverage c (0..1), straight alpha.
void blend(int x, int y, Rgba col, float c)
{
    // Drops points off the sheet and the zero or negative coverage that fill passes for pixels
    // outside a shape.
    if (x < 0 || y < 0 || x >= W || y >= H || c <= 0)
        return;
    Rgba &d = g_px[(size_t)y * W + x];
    float a = col.a * std::min(c, 1.0f);
    // Colours are weighted by their own alpha and divided by the resulting one, which keeps them
    // straight. LINE (alpha 0.9) over DARK (0.55) gives out = 0.9 + 0.55 * 0.1 = 0.955 and red =
    // (0.9 + 0.12 * 0.055) / 0.955, about 0.95.
    float out = a + d.a * (1 - a);
    // Two fully transparent layers would otherwise divide by zero below.
    if (out <= 0)
        return;
    d.r = (col.r * a + d.r * d.a * (1 - a)) / out;
    d.g = (col.g * a + d.g * d.a * (1 - a)) / out;
    d.b = (col.b * a + d.b * d.a * (1 - a)) / out;
    d.a = out;
}

struct Box {
    int x, y, w, h;
};

// Fills every pixel of a box whose centre's signed distance (negative inside) is below 0,
// with one pixel of anti-aliasing.
template <class Dist>
void fill(Box b, Rgba col, Dist dist)
{
    for (int y = b.y; y < b.y + b.h; y++)
        for (int x = b.x; x < b.x + b.w; x++) {
            float d = dist(x + 0.5f, y + 0.5f);
            // Distances must be in pixels for this ramp: -0.5 or less is full coverage, 0 is half,
            // 0.5 or more is none. The box clips the shape, so it has to leave room for the soft
            // edge.
            blend(x, y, col, 0.5f - d);
        }
}

float circle_d(float px, float py, float cx, float cy, float r)
{
    return hypotf(px - cx, py - cy) - r;
}

float ellipse_d(float px, float py, float cx, float cy, float rx, float ry)
{
    // k is 1 on the outline, so the edge lies exactly where it should, but away from it the
    // distance is exact for circles only. With radii 50 and 40, a point 55 to the right of the
    // centre gives k = 1.1 and a result of 4 instead of 5.
    float k = hypotf((px - cx) / rx, (py - cy) / ry);
    return (k - 1) * std::min(rx, ry);
}

float round_rect_d(float px, float py, Box b, float r)
{
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f;
    // Measures from an inner box shrunk by r; taking r off at the end rounds the corners. At the
    // middle of a 100 x 40 box with r = 10, qx = -40 and qy = -10, so the result is -10 - 10 =
    // -20, the distance to the long edges.
    float qx = fabsf(px - cx) - (b.w / 2.0f - r), qy = fabsf(py - cy) - (b.h / 2.0f - r);
    float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return hypotf(ox, oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float segment_d(float px, float py, float ax, float ay, float bx, float by, float half)
{
    float vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
    // Clamping t to the segment's ends gives round caps, and the small constant keeps a
    // zero-length segment from dividing by zero. For (0, 0) to (10, 0) with half 2, the point (13,
    // 4) has t = 1 and distance 5 - 2 = 3.
    float t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy + 1e-6f), 0.0f, 1.0f);
    return hypotf(wx - t * vx, wy - t * vy) - half;
}

// Stroke glyphs in a unit box (x right, y down), each a few polylines of x, y pairs.
struct Glyph {
    char c;
    std::vector<std::vector<float>> lines;
};
// Holds the characters of the labels sprite uses. A character without an entry is skipped by text
// but still takes up its width.
const Glyph GLYPHS[] = {
    {'A', {{0, 1, 0.5f, 0, 1, 1}, {0.2f, 0.62f, 0.8f, 0.62f}}},
    {'B',
     {{0, 0, 0, 1, 0.65f, 1, 0.9f, 0.88f, 0.9f, 0.62f, 0.65f, 0.5f, 0, 0.5f},
      {0, 0, 0.6f, 0, 0.82f, 0.12f, 0.82f, 0.38f, 0.6f, 0.5f}}},
    {'X', {{0, 0, 1, 1}, {1, 0, 0, 1}}},
    {'Y', {{0, 0, 0.5f, 0.5f, 1, 0}, {0.5f, 0.5f, 0.5f, 1}}},
    {'L', {{0, 0, 0, 1, 0.8f, 1}}},
    {'R',
     {{0, 1, 0, 0, 0.65f, 0, 0.9f, 0.14f, 0.9f, 0.38f, 0.65f, 0.52f, 0, 0.52f},
      {0.45f, 0.52f, 0.9f, 1}}},
    {'Z', {{0, 0, 1, 0, 0, 1, 1, 1}}},
    {'3',
     {{0, 0.08f, 0.25f, 0, 0.75f, 0, 1, 0.18f, 1, 0.36f, 0.72f, 0.5f, 0.3f, 0.5f},
      {0.72f, 0.5f, 1, 0.64f, 1, 0.82f, 0.75f, 1, 0.25f, 1, 0, 0.92f}}},
};

// Draws text of glyphs `size` high, centred on (cx, cy).
void text(const char *s, float cx, float cy, float size, float stroke, Rgba col)
{
    int n = 0;
    for (const char *p = s; *p; p++)
        n++;
    float gw = size * 0.62f, gap = size * 0.22f;
    // Gaps lie between glyphs only: "ZL" at size 100 is 2 * 62 + 22 = 146 wide and starts 73 left
    // of cx.
    float total = n * gw + (n - 1) * gap;
    float x0 = cx - total / 2, y0 = cy - size / 2;
    for (int i = 0; i < n; i++) {
        const Glyph *g = nullptr;
        for (const Glyph &k : GLYPHS)
            if (k.c == s[i])
                g = &k;
        if (!g)
            continue;
        float gx = x0 + i * (gw + gap);
        // Strokes overhang the glyph's unit box by half their width, so the box gets a margin of
        // two strokes per side; the extra 2 makes up for truncation to whole pixels.
        Box b{(int)(gx - stroke * 2), (int)(y0 - stroke * 2), (int)(gw + stroke * 4 + 2),
              (int)(size + stroke * 4 + 2)};
        fill(b, col, [&](float px, float py) {
            // The smallest distance joins all strokes into one shape. Filling them one by one
            // would blend the translucent LINE colour twice where they meet.
            float d = 1e9f;
            for (const std::vector<float> &p : g->lines)
                for (size_t k = 2; k + 1 < p.size(); k += 2)
                    d = std::min(d, segment_d(px, py, gx + p[k - 2] * gw, y0 + p[k - 1] * size,
                                              gx + p[k] * gw, y0 + p[k + 1] * size, stroke / 2));
            return d;
        });
    }
}

const Rgba DARK{0.12f, 0.12f, 0.14f, 0.55f}, LIGHT{1, 1, 1, 0.85f}, LINE{1, 1, 1, 0.9f},
    INK{0.1f, 0.1f, 0.12f, 1};

// A round button: plain (dark, white rim and label) or pressed (light, dark label).
void round_button(Box b, bool pressed, const char *label, void (*symbol)(Box, Rgba))
{
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f;
    // The inset of 2 pixels keeps the soft edge inside the sprite's rectangle.
    float rx = b.w / 2.0f - 2, ry = b.h / 2.0f - 2;
    fill(b, pressed ? LIGHT : DARK,
         [&](float x, float y) { return ellipse_d(x, y, cx, cy, rx, ry); });
    float rim = std::max(3.0f, std::min(rx, ry) * 0.06f);
    fill(b, LINE, [&](float x, float y) {
        // Taking the absolute distance turns an outline into a band around it. With both radii 60,
        // rim is 3.6 and the band runs from 56.4 to 60, flush with the face's edge.
        return fabsf(ellipse_d(x, y, cx, cy, rx - rim / 2, ry - rim / 2)) - rim / 2;
    });
    Rgba ink = pressed ? INK : LINE;
    if (label)
        text(label, cx, cy, std::min(rx, ry) * 0.9f, std::min(rx, ry) * 0.16f, ink);
    if (symbol)
        symbol(b, ink);
}

void plus_symbol(Box b, Rgba c)
{
    // t is half the bar's thickness: a box 100 wide gets bars 10 thick and 2 * (26 + 5) = 62 long,
    // round ends included.
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, r = b.w * 0.26f, t = b.w * 0.05f;
    fill(b, c, [&](float x, float y) {
        return std::min(segment_d(x, y, cx - r, cy, cx + r, cy, t),
                        segment_d(x, y, cx, cy - r, cx, cy + r, t));
    });
}

void minus_symbol(Box b, Rgba c)
{
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, r = b.w * 0.26f, t = b.w * 0.05f;
    fill(b, c, [&](float x, float y) { return segment_d(x, y, cx - r, cy, cx + r, cy, t); });
}

void home_symbol(Box b, Rgba c)
{
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, s = b.w * 0.24f, t = b.w * 0.04f;
    fill(b, c, [&](float x, float y) {
        float roof = std::min(segment_d(x, y, cx - s * 1.2f, cy, cx, cy - s, t),
                              segment_d(x, y, cx, cy - s, cx + s * 1.2f, cy, t));
        // The walls start below the roof line, and only stroke thickness closes the gap: at width
        // 100 the centre lines are about 6.1 apart while the two half thicknesses add up to 8. A
        // much smaller t would detach them.
        float walls = std::min({segment_d(x, y, cx - s * 0.8f, cy, cx - s * 0.8f, cy + s, t),
                                segment_d(x, y, cx + s * 0.8f, cy, cx + s * 0.8f, cy + s, t),
                                segment_d(x, y, cx - s * 0.8f, cy + s, cx + s * 0.8f, cy + s, t)});
        return std::min(roof, walls);
    });
}

void capture_symbol(Box b, Rgba c)
{
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, s = b.w * 0.25f, t = b.w * 0.04f;
    Box sq{(int)(cx - s), (int)(cy - s), (int)(2 * s), (int)(2 * s)};
    fill(b, c, [&](float x, float y) {
        float frame = fabsf(round_rect_d(x, y, sq, s * 0.3f)) - t;
        return std::min(frame, circle_d(x, y, cx, cy, s * 0.42f));
    });
}

void shoulder(Box b, bool pressed, const char *label)
{
    Box in{b.x + 2, b.y + 2, b.w - 4, b.h - 4};
    float r = in.h * 0.42f;
    fill(b, pressed ? LIGHT : DARK, [&](float x, float y) { return round_rect_d(x, y, in, r); });
    // Shifting the distance by 3 puts the 6-pixel rim wholly inside the edge, from -6 to 0.
    fill(b, LINE, [&](float x, float y) { return fabsf(round_rect_d(x, y, in, r) + 3) - 3; });
    text(label, b.x + b.w / 2.0f, b.y + b.h / 2.0f, b.h * 0.45f, b.h * 0.08f, pressed ? INK : LINE);
}

// The d-pad's cross; `lit` marks arms drawn pressed: bit 0 up, bit 1 left.
void dpad(Box b, int lit)
{
    float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, arm = b.w * 0.48f, half = b.w * 0.16f;
    const float DX[4] = {0, -1, 0, 1}, DY[4] = {-1, 0, 1, 0}; // up, left, down, right
    // One arm as a rounded bar from `from` (distance from the middle) to its end.
    auto arm_d = [&](float x, float y, int dir, float from) {
        // A negative `from` starts the bar beyond the middle, on the opposite side. For a box 200
        // wide, the up arm from -half runs from about 32 below the centre to 96 above it, so the
        // four arms overlap and their rounded corners leave no notch.
        float x0 = cx + DX[dir] * from, y0 = cy + DY[dir] * from;
        float x1 = cx + DX[dir] * arm, y1 = cy + DY[dir] * arm;
        Box r{(int)(std::min(x0, x1) - (DX[dir] ? 0 : half)),
              (int)(std::min(y0, y1) - (DY[dir] ? 0 : half)),
              (int)(fabsf(x1 - x0) + (DX[dir] ? 0 : 2 * half)),
              (int)(fabsf(y1 - y0) + (DY[dir] ? 0 : 2 * half))};
        return round_rect_d(x, y, r, half * 0.4f);
    };
    auto is_lit = [&](int dir) { return (dir == 0 && (lit & 1)) || (dir == 1 && (lit & 2)); };
    // The whole cross in one fill, so the middle is not darkened twice; then the lit arms.
    fill(b, DARK, [&](float x, float y) {
        float d = 1e9f;
        for (int dir = 0; dir < 4; dir++)
            d = std::min(d, arm_d(x, y, dir, -half));
        return d;
    });
    if (lit)
        fill(b, LIGHT, [&](float x, float y) {
            // Lit arms start at `half`, outside the centre square, which therefore stays dark.
            float d = 1e9f;
            for (int dir = 0; dir < 4; dir++)
                if (is_lit(dir))
                    d = std::min(d, arm_d(x, y, dir, half));
            return d;
        });
    for (int dir = 0; dir < 4; dir++) {
        float tipx = cx + DX[dir] * arm * 0.78f, tipy = cy + DY[dir] * arm * 0.78f;
        float basex = cx + DX[dir] * arm * 0.5f, basey = cy + DY[dir] * arm * 0.5f;
        // (px, py) is at right angles to the arm, so the two strokes run from either side of the
        // base to the tip and form an arrowhead.
        float px = -DY[dir] * half * 0.55f, py = DX[dir] * half * 0.55f;
        fill(b, is_lit(dir) ? INK : LINE, [&](float x, float y) {
            return std::min(segment_d(x, y, basex + px, basey + py, tipx, tipy, 3),
                            segment_d(x, y, basex - px, basey - py, tipx, tipy, 3));
        });
    }
}

// The number is the rectangle's position in SPRITES, so the ranges here and the table's order must
// change together. Up to 27, plain and pressed pictures alternate: 13 is odd, hence pressed, and
// (13 - 8) / 2 = 2 picks home_symbol. From 28 the d-pad has no arm lit, then up, then up and left.
void sprite(int n, Box b)
{
    static const char *const FACE[] = {"A", "B", "X", "Y"};
    static const char *const SHOULDER[] = {"L", "R", "ZL", "ZR"};
    static void (*const SMALL[])(Box, Rgba) = {plus_symbol, minus_symbol, home_symbol,
                                               capture_symbol};
    bool pressed = n < 28 && (n & 1);
    if (n < 8)
        round_button(b, pressed, FACE[n / 2], nullptr);
    else if (n < 16)
        round_button(b, pressed, nullptr, SMALL[(n - 8) / 2]);
    else if (n < 24)
        shoulder(b, pressed, SHOULDER[(n - 16) / 2]);
    else if (n < 28)
        round_button(b, pressed, n < 26 ? "L3" : "R3", nullptr);
    else if (n < 31)
        dpad(b, n == 28 ? 0 : n == 29 ? 1 : 3);
    else if (n < 33) {
        // The radius comes from the width alone, so these rectangles need to be at least as high
        // as they are wide.
        float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, r = b.w / 2.0f - 2;
        fill(b, n == 32 ? LIGHT : Rgba{0.85f, 0.85f, 0.88f, 0.7f},
             [&](float x, float y) { return circle_d(x, y, cx, cy, r); });
        fill(b, LINE, [&](float x, float y) { return fabsf(circle_d(x, y, cx, cy, r - 3)) - 3; });
    } else {
        float cx = b.x + b.w / 2.0f, cy = b.y + b.h / 2.0f, r = b.w / 2.0f - 2;
        fill(b, Rgba{0.12f, 0.12f, 0.14f, 0.35f},
             [&](float x, float y) { return circle_d(x, y, cx, cy, r); });
        fill(b, LINE, [&](float x, float y) { return fabsf(circle_d(x, y, cx, cy, r - 4)) - 4; });
    }
}

const Box SPRITES[34] = KIV_CONTROLS_SPRITES;

} // namespace

int main(int argc, char **argv)
{
    // Exit status 2 means wrong usage and 1 a failed write, so a calling build step can tell that
    // no picture was made.
    if (argc != 2) {
        fprintf(stderr, "usage: controls_picture OUT.png\n");
        return 2;
    }
    for (int i = 0; i < 34; i++)
        sprite(i, SPRITES[i]);
    std::vector<uint8_t> out((size_t)W * H * 4);
    for (size_t i = 0; i < g_px.size(); i++) {
        const Rgba &p = g_px[i];
        // Rounds to the nearest byte rather than cutting off: DARK's alpha 0.55 becomes 140.25 and
        // is stored as 140. The clamp keeps float error from wrapping round in the byte.
        out[i * 4 + 0] = (uint8_t)lrintf(std::clamp(p.r, 0.0f, 1.0f) * 255);
        out[i * 4 + 1] = (uint8_t)lrintf(std::clamp(p.g, 0.0f, 1.0f) * 255);
        out[i * 4 + 2] = (uint8_t)lrintf(std::clamp(p.b, 0.0f, 1.0f) * 255);
        out[i * 4 + 3] = (uint8_t)lrintf(std::clamp(p.a, 0.0f, 1.0f) * 255);
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = W;
    img.height = H;
    img.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng that rows are tightly packed, as `out` is laid out.
    if (!png_image_write_to_file(&img, argv[1], 0, out.data(), 0, nullptr)) {
        fprintf(stderr, "controls_picture: %s: %s\n", argv[1], img.message);
        return 1;
    }
    return 0;
}
