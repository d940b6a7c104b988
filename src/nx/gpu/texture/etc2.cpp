// ETC2 and EAC decoding (see etc2.h), after the Khronos ETC2/EAC definition (OpenGL ES 3.0).
//
// A block's bits are numbered from the most significant bit of its first byte (bit 63 of
// the big-endian 64-bit word). Pixel indices are stored column by column: texel (x, y) is
// index x * 4 + y.
#include "nx/gpu/texture/etc2.h"

#include <string.h>

// The row is the block's 3-bit table number and the column the pixel index: bit 1 of the index
// makes the modifier negative, bit 0 picks the larger one.
static constexpr int etc1_mod[8][4] = {
    {2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},     {13, 42, -13, -42},
    {18, 60, -18, -60}, {24, 80, -24, -80}, {33, 106, -33, -106}, {47, 183, -47, -183},
};

// Colour distances of the T and H modes, chosen by a 3-bit index.
static constexpr int etc2_dist[8] = {3, 6, 11, 16, 23, 32, 41, 64};

// The row comes from the low four bits of a block's second byte, the column from each texel's
// 3-bit index.
static constexpr int eac_mod[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8},
};

uint32_t etc2_block_bytes(int kind)
{
    return kind == ETC2_RGBA || kind == EAC_RG || kind == EAC_RG_SNORM ? 16 : 8;
}

uint32_t etc2_pixel_bytes(int kind)
{
    return kind == EAC_R || kind == EAC_R_SNORM ? 2 : 4;
}

static uint64_t be64(const uint8_t *p)
{
    // Shifting the bytes in one by one gives the same word on hosts of either byte order.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// `hi` is the highest bit of the field, counted from bit 63 at the top: bits(b, 60, 2) reads bits
// 60 and 59. The mask needs n below 32.
static uint32_t bits(uint64_t b, int hi, int n)
{
    return (uint32_t)(b >> (hi - n + 1)) & ((1u << n) - 1);
}

static uint8_t clamp255(int v)
{
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// These four helpers widen a value to 8 bits by repeating its top bits below it, so zero stays 0
// and the largest value becomes 255: 4-bit 0xA gives 0xAA and 5-bit 16 gives 132.
static int ext4(uint32_t v)
{
    return (int)(v << 4 | v);
}
static int ext5(uint32_t v)
{
    return (int)(v << 3 | v >> 2);
}
static int ext6(uint32_t v)
{
    return (int)(v << 2 | v >> 4);
}
static int ext7(uint32_t v)
{
    return (int)(v << 1 | v >> 6);
}

// The 2-bit pixel index of texel (x, y).
static uint32_t pixel_index(uint64_t b, int x, int y)
{
    // The high bits of all indices sit in bits 16 to 31 and the low bits in 0 to 15. Texel (1, 2)
    // has i = 6 and takes bits 22 and 6.
    const int i = x * 4 + y;
    return (uint32_t)((b >> (16 + i)) & 1) << 1 | (uint32_t)((b >> i) & 1);
}

// Callers pass colours with modifiers already added, which may lie outside 0..255 and are clamped
// here. A transparent texel gets zero in its colour bytes too.
static void put(uint8_t out[64], int x, int y, const int c[3], int alpha)
{
    uint8_t *p = out + (y * 4 + x) * 4;
    if (!alpha) {
        memset(p, 0, 4);
        return;
    }
    p[0] = clamp255(c[0]);
    p[1] = clamp255(c[1]);
    p[2] = clamp255(c[2]);
    p[3] = 255;
}

// Four paint colours chosen per texel (T and H modes); with punch-through and the opaque
// bit clear, index 2 is transparent.
static void paint(uint64_t b, const int p[4][3], bool transparent2, uint8_t out[64])
{
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const uint32_t i = pixel_index(b, x, y);
            put(out, x, y, p[i], !(transparent2 && i == 2));
        }
}

// The first colour is used as it is, the second also with the distance added and subtracted. The
// first red value is read in two halves around bit 58.
static void t_mode(uint64_t b, bool transparent2, uint8_t out[64])
{
    const int c1[3] = {ext4(bits(b, 60, 2) << 2 | bits(b, 57, 2)), ext4(bits(b, 55, 4)),
                       ext4(bits(b, 51, 4))};
    const int c2[3] = {ext4(bits(b, 47, 4)), ext4(bits(b, 43, 4)), ext4(bits(b, 39, 4))};
    // Bits 35 and 34 holding 2 with bit 32 set give index 5, a distance of 32.
    const int d = etc2_dist[bits(b, 35, 2) << 1 | bits(b, 32, 1)];
    int p[4][3];
    for (int k = 0; k < 3; k++) {
        p[0][k] = c1[k];
        p[1][k] = c2[k] + d;
        p[2][k] = c2[k];
        p[3][k] = c2[k] - d;
    }
    paint(b, p, transparent2, out);
}

static void h_mode(uint64_t b, bool transparent2, uint8_t out[64])
{
    const uint32_t r1 = bits(b, 62, 4), g1 = bits(b, 58, 3) << 1 | bits(b, 52, 1),
                   b1 = bits(b, 51, 1) << 3 | bits(b, 49, 3);
    const uint32_t r2 = bits(b, 46, 4), g2 = bits(b, 42, 4), b2 = bits(b, 38, 4);
    // The lowest bit of the distance index is not stored but follows from the order of the two
    // 12-bit colours. With 0xF00 first and 0x0F0 second it is 1; with the two swapped it is 0,
    // which selects another distance.
    const uint32_t order = (r1 << 8 | g1 << 4 | b1) >= (r2 << 8 | g2 << 4 | b2) ? 1 : 0;
    const int d = etc2_dist[bits(b, 34, 1) << 2 | bits(b, 32, 1) << 1 | order];
    const int c1[3] = {ext4(r1), ext4(g1), ext4(b1)}, c2[3] = {ext4(r2), ext4(g2), ext4(b2)};
    int p[4][3];
    for (int k = 0; k < 3; k++) {
        p[0][k] = c1[k] + d;
        p[1][k] = c1[k] - d;
        p[2][k] = c2[k] + d;
        p[3][k] = c2[k] - d;
    }
    paint(b, p, transparent2, out);
}

// The block stores three colours, at its origin, at x = 4 and at y = 4, and each texel is
// interpolated from them. The mode has no pixel indices, so every texel is opaque.
static void planar(uint64_t b, uint8_t out[64])
{
    const int o[3] = {ext6(bits(b, 62, 6)), ext7(bits(b, 56, 1) << 6 | bits(b, 54, 6)),
                      ext6(bits(b, 48, 1) << 5 | bits(b, 44, 2) << 3 | bits(b, 41, 3))};
    const int h[3] = {ext6(bits(b, 38, 5) << 1 | bits(b, 32, 1)), ext7(bits(b, 31, 7)),
                      ext6(bits(b, 24, 6))};
    const int v[3] = {ext6(bits(b, 18, 6)), ext7(bits(b, 12, 7)), ext6(bits(b, 5, 6))};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            int c[3];
            // Adding 2 before the shift rounds to nearest. With o = v = 0 and h = 255, x = 1 gives
            // 257 >> 2 = 64. Extrapolation can leave 0..255, and put clamps the result.
            for (int k = 0; k < 3; k++)
                c[k] = (x * (h[k] - o[k]) + y * (v[k] - o[k]) + 4 * o[k] + 2) >> 2;
            put(out, x, y, c, 1);
        }
}

void etc2_rgb_block(uint64_t b, int punch, uint8_t out[64])
{
    // The punch-through variant reads the differential bit as "opaque" and is always
    // differential.
    const bool diff = punch || bits(b, 33, 1);
    // The ordinary variant is always opaque, so the index 2 and dropped-modifier cases below apply
    // to punch-through blocks only.
    const bool opaque = !punch || bits(b, 33, 1);
    int base[2][3];
    if (diff) {
        for (int k = 0; k < 3; k++) {
            const int c = (int)bits(b, 63 - 8 * k, 5);
            // Flipping the sign bit and subtracting 4 maps 0..3 to themselves and 4..7 to -4..-1.
            const int d = (int)(bits(b, 58 - 8 * k, 3) ^ 4) - 4; // signed 3 bits
            const int c2 = c + d;
            // A second base colour outside 0..31 is no colour but the signal for another mode, for
            // example 30 + 3 = 33. The first channel that overflows decides, so red must be tested
            // before green and green before blue; the bases filled in so far are then unused.
            if (c2 < 0 || c2 > 31) {
                if (k == 0)
                    t_mode(b, !opaque, out);
                else if (k == 1)
                    h_mode(b, !opaque, out);
                else
                    planar(b, out);
                return;
            }
            base[0][k] = ext5((uint32_t)c);
            base[1][k] = ext5((uint32_t)c2);
        }
    } else {
        for (int k = 0; k < 3; k++) {
            // Individual mode stores two independent 4-bit values per channel, for red in bits 63
            // to 60 and 59 to 56.
            base[0][k] = ext4(bits(b, 63 - 8 * k, 4));
            base[1][k] = ext4(bits(b, 59 - 8 * k, 4));
        }
    }
    const uint32_t table[2] = {bits(b, 39, 3), bits(b, 36, 3)};
    const bool flip = bits(b, 32, 1);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // With the flip bit the halves lie one above the other, otherwise side by side.
            const int sub = flip ? y >= 2 : x >= 2;
            const uint32_t i = pixel_index(b, x, y);
            if (!opaque && i == 2) {
                put(out, x, y, base[sub], 0);
                continue;
            }
            // Without the opaque bit the smaller modifier is dropped.
            const int m = !opaque && (i & 1) == 0 ? 0 : etc1_mod[table[sub]][i];
            const int c[3] = {base[sub][0] + m, base[sub][1] + m, base[sub][2] + m};
            put(out, x, y, c, 1);
        }
}

// The 8-bit alpha of ETC2 RGBA, texel by texel (row-major).
static void alpha_block(const uint8_t *p, uint8_t a[16])
{
    // The top 16 bits hold the base, multiplier and table row, so the 3-bit indices start at bit
    // 47: texel (0, 0) uses bits 47 to 45 and texel (3, 3) bits 2 to 0.
    const uint64_t b = be64(p);
    const int base = p[0], mul = p[1] >> 4;
    const int *mod = eac_mod[p[1] & 15];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const uint32_t i = bits(b, 47 - 3 * (x * 4 + y), 3);
            // Base 100 with a second byte of 0x23 means multiplier 2 and row 3; index 7 then gives
            // 100 + 2 * 12 = 124.
            const int v = base + mul * mod[i];
            a[y * 4 + x] = clamp255(v);
        }
}

// One 11-bit EAC channel, texel by texel (row-major), as 16-bit values.
static void eac_block(const uint8_t *p, bool sgn, uint16_t out[16])
{
    const uint64_t b = be64(p);
    const int mul = p[1] >> 4;
    const int *mod = eac_mod[p[1] & 15];
    // Modifiers are scaled by 8 like the base, but a zero multiplier applies them unscaled, giving
    // the finest steps instead of a flat block.
    const int m = mul ? mul * 8 : 1;
    int base = sgn ? (int)(int8_t)p[0] : (int)p[0];
    // Only a signed base can be -128; raising it to -127 makes the range symmetric.
    if (base == -128)
        base = -127;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            const int d = mod[bits(b, 47 - 3 * (x * 4 + y), 3)] * m;
            uint16_t o;
            if (!sgn) {
                int v = base * 8 + 4 + d;
                v = v < 0 ? 0 : v > 2047 ? 2047 : v;
                // Repeating the top bits spreads 11 bits over 16, so 2047 becomes 65535.
                o = (uint16_t)(v << 5 | v >> 6);
            } else {
                int v = base * 8 + d;
                v = v < -1023 ? -1023 : v > 1023 ? 1023 : v;
                // The magnitude is widened and the sign put back afterwards, so 1023 and -1023
                // become 32767 and -32767. Shifting the negative number itself would not be
                // symmetric.
                const int a = v < 0 ? -v : v;
                const int e = a << 5 | a >> 5;
                o = (uint16_t)(int16_t)(v < 0 ? -e : e);
            }
            out[y * 4 + x] = o;
        }
}

// src must hold every whole block, including those that are cut at the right and lower edges, and
// dst needs w * h * pb bytes. An empty image reads and writes nothing.
void etc2_decode_image(const uint8_t *src, uint32_t w, uint32_t h, int kind, uint8_t *dst)
{
    if (!w || !h)
        return;
    const uint32_t bx_n = (w + 3) / 4, by_n = (h + 3) / 4, bb = etc2_block_bytes(kind),
                   pb = etc2_pixel_bytes(kind);
    for (uint32_t by = 0; by < by_n; by++)
        for (uint32_t bx = 0; bx < bx_n; bx++) {
            const uint8_t *blk = src + ((uint64_t)by * bx_n + bx) * bb;
            uint8_t tex[64]; // 16 texels of at most 4 bytes, row-major
            switch (kind) {
            case ETC2_RGB:
            case ETC2_RGB_PTA: etc2_rgb_block(be64(blk), kind == ETC2_RGB_PTA, tex); break;
            case ETC2_RGBA: {
                uint8_t a[16];
                alpha_block(blk, a);
                // The colour half follows the alpha half. Decoding it sets every alpha to 255, so
                // the real alpha has to be stored afterwards.
                etc2_rgb_block(be64(blk + 8), 0, tex);
                for (int i = 0; i < 16; i++)
                    tex[i * 4 + 3] = a[i];
                break;
            }
            default: {
                const bool sgn = kind == EAC_R_SNORM || kind == EAC_RG_SNORM;
                const int channels = kind == EAC_RG || kind == EAC_RG_SNORM ? 2 : 1;
                for (int c = 0; c < channels; c++) {
                    uint16_t v[16];
                    eac_block(blk + 8 * c, sgn, v);
                    // Channels are interleaved two bytes at a time, in host byte order: with two
                    // channels, the second value of texel 3 goes to byte 14. The spacing must
                    // match pb for the copy below.
                    for (int i = 0; i < 16; i++)
                        memcpy(tex + (i * channels + c) * 2, &v[i], 2);
                }
                break;
            }
            }
            for (uint32_t y = 0; y < 4; y++) {
                // Edge blocks are clipped: at w = 5 there are two blocks per row, and the second
                // supplies just its first column.
                const uint32_t ty = by * 4 + y;
                if (ty >= h)
                    break;
                for (uint32_t x = 0; x < 4; x++) {
                    const uint32_t tx = bx * 4 + x;
                    if (tx >= w)
                        break;
                    memcpy(dst + ((uint64_t)ty * w + tx) * pb, tex + (y * 4 + x) * pb, pb);
                }
            }
        }
}
