// A guest frame as a test draws it and what the window and the screenshot must then show,
// worked out from the display's rules on their own: the test pattern, its guest encoding
// (pixel format, pitch or block-linear layout), the crop, the flips, the letterboxing into
// the window, and a PNG file read back through libpng.
//
// The pattern is the same formula the test game module draws with (vi_game_module.c).
#pragma once

#include <png.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace frameview {

// The pattern of frame k at (x, y) as 0xRRGGBB.
inline uint32_t pattern(uint32_t x, uint32_t y, uint32_t k)
{
    uint32_t r = (x * 3 + k * 50) & 255, g = (y * 5 + k * 80) & 255, b = ((x ^ y) + k * 20) & 255;
    return r << 16 | g << 8 | b;
}

struct GuestFrame {
    uint32_t w, h;
    uint32_t layout; // 1 pitch-linear, 3 block-linear
    uint32_t bhl;    // block height log2 (block-linear)
    uint32_t fmt;    // Android format: 1 RGBA_8888, 3 RGB_888, 4 RGB_565, 5 BGRA_8888
    int32_t crop[4]; // left, top, right, bottom
    uint32_t transform;
};

inline uint32_t bytes_per_pixel(uint32_t fmt)
{
    return fmt == 4 ? 2 : fmt == 3 ? 3 : 4;
}

inline uint32_t pitch_of(const GuestFrame &f)
{
    return f.w * bytes_per_pixel(f.fmt);
}

// The byte of pixel byte (xb, y) in a block-linear surface: 64-byte x 8-row GOBs, 2^bh GOBs
// to a block, blocks row-major.
inline uint64_t gob_walk(uint32_t xb, uint32_t y, uint32_t width_bytes, uint32_t bh)
{
    const uint32_t gobs_wide = (width_bytes + 63) / 64, block_rows = 8u << bh;
    const uint64_t block = (uint64_t)(y / block_rows) * gobs_wide + xb / 64;
    const uint32_t x = xb % 64, r = y % 8;
    const uint32_t in_gob =
        (x / 32) * 256 + (r / 2) * 64 + ((x / 16) % 2) * 32 + (r % 2) * 16 + x % 16;
    return block * (512ull << bh) + (y % block_rows) / 8 * 512 + in_gob;
}

inline uint64_t guest_size(const GuestFrame &f)
{
    if (f.layout != 3)
        return (uint64_t)pitch_of(f) * f.h;
    const uint64_t gobs_wide = (pitch_of(f) + 63) / 64;
    const uint64_t blocks_high = ((f.h + 7) / 8 + (1u << f.bhl) - 1) >> f.bhl;
    return gobs_wide * blocks_high * (512ull << f.bhl);
}

// The colour of a pattern pixel after its trip through the guest format.
inline uint32_t through_format(uint32_t rgb, uint32_t fmt)
{
    if (fmt != 4)
        return rgb;
    uint32_t r = rgb >> 19 & 31, g = rgb >> 10 & 63, b = rgb >> 3 & 31;
    r = r << 3 | r >> 2;
    g = g << 2 | g >> 4;
    b = b << 3 | b >> 2;
    return r << 16 | g << 8 | b;
}

// GuestFrame k in the guest's bytes.
inline std::vector<uint8_t> guest_bytes(const GuestFrame &f, uint32_t k)
{
    std::vector<uint8_t> out(guest_size(f), 0);
    const uint32_t bpp = bytes_per_pixel(f.fmt);
    for (uint32_t y = 0; y < f.h; y++)
        for (uint32_t x = 0; x < f.w; x++) {
            uint32_t c = pattern(x, y, k), r = c >> 16, g = c >> 8 & 255, b = c & 255;
            uint8_t px[4] = {(uint8_t)r, (uint8_t)g, (uint8_t)b, 255};
            if (f.fmt == 5)
                std::swap(px[0], px[2]);
            if (f.fmt == 4) {
                uint32_t v = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
                px[0] = (uint8_t)v;
                px[1] = (uint8_t)(v >> 8);
            }
            for (uint32_t i = 0; i < bpp; i++) {
                uint32_t xb = x * bpp + i;
                uint64_t at = f.layout == 3 ? gob_walk(xb, y, pitch_of(f), f.bhl)
                                            : (uint64_t)y * pitch_of(f) + xb;
                out[at] = px[i];
            }
        }
    return out;
}

// The part of the frame that is shown: the crop when it is a rectangle with a non-negative
// top-left corner (a top or left edge past the frame starts at 0), else the whole frame.
struct Rect {
    uint32_t x0, y0, x1, y1;
    uint32_t w() const { return x1 - x0; }
    uint32_t h() const { return y1 - y0; }
};

inline Rect shown_rect(const GuestFrame &f)
{
    Rect r{0, 0, f.w, f.h};
    const int32_t *c = f.crop;
    if (c[0] < c[2] && c[1] < c[3] && c[0] >= 0 && c[1] >= 0) {
        r.x0 = (uint32_t)c[0] < f.w ? (uint32_t)c[0] : 0;
        r.y0 = (uint32_t)c[1] < f.h ? (uint32_t)c[1] : 0;
        r.x1 = std::min<uint32_t>((uint32_t)c[2], f.w);
        r.y1 = std::min<uint32_t>((uint32_t)c[3], f.h);
    }
    if (r.x1 <= r.x0 || r.y1 <= r.y0)
        r = Rect{0, 0, f.w, f.h};
    return r;
}

// The screenshot: the shown part of frame k with its flips, 0xRRGGBB row by row.
inline std::vector<uint32_t> expected_shot(const GuestFrame &f, uint32_t k)
{
    Rect r = shown_rect(f);
    std::vector<uint32_t> v((size_t)r.w() * r.h());
    for (uint32_t y = 0; y < r.h(); y++)
        for (uint32_t x = 0; x < r.w(); x++) {
            uint32_t sx = f.transform & 1 ? r.x1 - 1 - x : r.x0 + x;
            uint32_t sy = f.transform & 2 ? r.y1 - 1 - y : r.y0 + y;
            v[(size_t)y * r.w() + x] = through_format(pattern(sx, sy, k), f.fmt);
        }
    return v;
}

// Where the shown part lands in a W x H window: as large as fits with its shape, centred.
inline Rect placed(const GuestFrame &f, uint32_t W, uint32_t H)
{
    Rect r = shown_rect(f);
    uint64_t pw = W, ph = (uint64_t)r.h() * W / r.w();
    if (ph > H) {
        ph = H;
        pw = (uint64_t)r.w() * H / r.h();
    }
    uint32_t x = (uint32_t)((W - pw) / 2), y = (uint32_t)((H - ph) / 2);
    return Rect{x, y, x + (uint32_t)pw, y + (uint32_t)ph};
}

// The window when the shown part is not scaled (it fits at 1:1): black around it.
inline std::vector<uint32_t> expected_window(const GuestFrame &f, uint32_t k, uint32_t W,
                                             uint32_t H)
{
    std::vector<uint32_t> shot = expected_shot(f, k), v((size_t)W * H, 0);
    Rect at = placed(f, W, H), r = shown_rect(f);
    for (uint32_t y = 0; y < at.h(); y++)
        for (uint32_t x = 0; x < at.w(); x++)
            v[(size_t)(at.y0 + y) * W + at.x0 + x] = shot[(size_t)y * r.w() + x];
    return v;
}

// How many pixels differ, and the first that does.
inline size_t differing(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b,
                        size_t *first = nullptr)
{
    size_t n = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
        if ((a[i] & 0xFFFFFF) != (b[i] & 0xFFFFFF)) {
            if (!n && first)
                *first = i;
            n++;
        }
    return n;
}

struct Png {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB
    std::string error;
};

inline Png read_png(const std::string &path)
{
    Png p;
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        p.error = std::string("cannot read ") + path + ": " + img.message;
        return p;
    }
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        p.error = std::string("cannot decode ") + path + ": " + img.message;
        return p;
    }
    p.w = img.width;
    p.h = img.height;
    p.rgb.resize((size_t)p.w * p.h);
    for (size_t i = 0; i < p.rgb.size(); i++)
        p.rgb[i] = (uint32_t)px[3 * i] << 16 | (uint32_t)px[3 * i + 1] << 8 | px[3 * i + 2];
    return p;
}

} // namespace frameview
