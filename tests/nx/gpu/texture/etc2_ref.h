// A reference ETC2/EAC decoder for the tests, written from the format's public definition
// (the Khronos data format description of ETC2 and EAC, as in OpenGL ES 3.0) and kept apart
// from the product's: one texel at a time, fields named as the definition names them.
#pragma once

#include <stdint.h>

#include <algorithm>

namespace etc2ref {

// Bit n of a block, numbered as the definition does: 63 is the top bit of the first byte.
struct Bits {
    const uint8_t *p;
    int bit(int n) const { return (p[(63 - n) / 8] >> (n % 8)) & 1; }
    // Bits hi..lo, hi the most significant.
    int field(int hi, int lo) const
    {
        int v = 0;
        for (int n = hi; n >= lo; n--)
            v = v * 2 + bit(n);
        return v;
    }
};

inline int clamp8(int v)
{
    return std::min(255, std::max(0, v));
}
// n-bit value to 8 bits by repeating its top bits.
inline int extend(int v, int n)
{
    int out = 0;
    for (int have = 0; have < 8; have += n)
        out = have + n <= 8 ? out << n | v : out << (8 - have) | v >> (n - (8 - have));
    return out;
}

struct Rgba {
    int r, g, b, a;
};

// Texel (x, y) of a 64-bit ETC2 colour block; `pta`: the punch-through variant.
inline Rgba rgb_texel(const uint8_t *blk, int x, int y, bool pta)
{
    static const int intensity[8][2] = {{2, 8},   {5, 17},  {9, 29},   {13, 42},
                                        {18, 60}, {24, 80}, {33, 106}, {47, 183}};
    static const int distance[8] = {3, 6, 11, 16, 23, 32, 41, 64};
    Bits b{blk};
    const int k = x * 4 + y; // the definition's pixel letter a..p, column by column
    const int msb = b.bit(16 + k), lsb = b.bit(k);
    const int idx = msb * 2 + lsb;
    const int D = b.bit(33);
    const bool opaque = !pta || D;
    auto trans = [&](Rgba c) { return (!opaque && idx == 2) ? Rgba{0, 0, 0, 0} : c; };

    if (!pta && !D) { // individual
        const int sub = b.bit(32) ? (y >= 2) : (x >= 2);
        const int r = extend(b.field(sub ? 59 : 63, sub ? 56 : 60), 4);
        const int g = extend(b.field(sub ? 51 : 55, sub ? 48 : 52), 4);
        const int bl = extend(b.field(sub ? 43 : 47, sub ? 40 : 44), 4);
        const int cw = sub ? b.field(36, 34) : b.field(39, 37);
        const int m = (idx == 0 || idx == 2) ? intensity[cw][0] : intensity[cw][1];
        const int s = idx >= 2 ? -m : m;
        return {clamp8(r + s), clamp8(g + s), clamp8(bl + s), 255};
    }
    // Differential base colours; an overflow selects T, H or planar.
    auto sext3 = [](int v) { return v >= 4 ? v - 8 : v; };
    const int R = b.field(63, 59), dR = sext3(b.field(58, 56));
    const int G = b.field(55, 51), dG = sext3(b.field(50, 48));
    const int B = b.field(47, 43), dB = sext3(b.field(42, 40));
    if (R + dR < 0 || R + dR > 31) { // T
        const int r1 = extend(b.field(60, 59) << 2 | b.field(57, 56), 4);
        const int g1 = extend(b.field(55, 52), 4), b1 = extend(b.field(51, 48), 4);
        const int r2 = extend(b.field(47, 44), 4), g2 = extend(b.field(43, 40), 4),
                  b2 = extend(b.field(39, 36), 4);
        const int d = distance[b.field(35, 34) << 1 | b.bit(32)];
        Rgba p[4] = {{r1, g1, b1, 255},
                     {clamp8(r2 + d), clamp8(g2 + d), clamp8(b2 + d), 255},
                     {r2, g2, b2, 255},
                     {clamp8(r2 - d), clamp8(g2 - d), clamp8(b2 - d), 255}};
        return trans(p[idx]);
    }
    if (G + dG < 0 || G + dG > 31) { // H
        const int r1 = b.field(62, 59), g1 = b.field(58, 56) << 1 | b.bit(52),
                  b1 = b.bit(51) << 3 | b.field(49, 47);
        const int r2 = b.field(46, 43), g2 = b.field(42, 39), b2 = b.field(38, 35);
        const int first = r1 * 256 + g1 * 16 + b1, second = r2 * 256 + g2 * 16 + b2;
        const int d = distance[b.bit(34) * 4 + b.bit(32) * 2 + (first >= second ? 1 : 0)];
        const int R1 = extend(r1, 4), G1 = extend(g1, 4), B1 = extend(b1, 4);
        const int R2 = extend(r2, 4), G2 = extend(g2, 4), B2 = extend(b2, 4);
        Rgba p[4] = {{clamp8(R1 + d), clamp8(G1 + d), clamp8(B1 + d), 255},
                     {clamp8(R1 - d), clamp8(G1 - d), clamp8(B1 - d), 255},
                     {clamp8(R2 + d), clamp8(G2 + d), clamp8(B2 + d), 255},
                     {clamp8(R2 - d), clamp8(G2 - d), clamp8(B2 - d), 255}};
        return trans(p[idx]);
    }
    if (B + dB < 0 || B + dB > 31) { // planar: never transparent
        const int ro = extend(b.field(62, 57), 6);
        const int go = extend(b.bit(56) << 6 | b.field(54, 49), 7);
        const int bo = extend(b.bit(48) << 5 | b.field(44, 43) << 3 | b.field(41, 39), 6);
        const int rh = extend(b.field(38, 34) << 1 | b.bit(32), 6);
        const int gh = extend(b.field(31, 25), 7), bh = extend(b.field(24, 19), 6);
        const int rv = extend(b.field(18, 13), 6), gv = extend(b.field(12, 6), 7),
                  bv = extend(b.field(5, 0), 6);
        auto plane = [&](int o, int h, int v) {
            return clamp8((x * (h - o) + y * (v - o) + 4 * o + 2) >> 2);
        };
        return {plane(ro, rh, rv), plane(go, gh, gv), plane(bo, bh, bv), 255};
    }
    const int sub = b.bit(32) ? (y >= 2) : (x >= 2);
    const int r = extend(sub ? R + dR : R, 5), g = extend(sub ? G + dG : G, 5),
              bl = extend(sub ? B + dB : B, 5);
    const int cw = sub ? b.field(36, 34) : b.field(39, 37);
    int s;
    if (!opaque) {
        // Punch-through without the opaque bit: 00 keeps the base colour, 10 is transparent.
        s = idx == 1 ? intensity[cw][1] : idx == 3 ? -intensity[cw][1] : 0;
    } else {
        const int m = (idx == 0 || idx == 2) ? intensity[cw][0] : intensity[cw][1];
        s = idx >= 2 ? -m : m;
    }
    return trans({clamp8(r + s), clamp8(g + s), clamp8(bl + s), 255});
}

inline const int *eac_row(int table)
{
    static const int mods[16][8] = {{-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12},
                                    {-2, -5, -8, -13, 1, 4, 7, 12}, {-2, -4, -6, -13, 1, 3, 5, 12},
                                    {-3, -6, -8, -12, 2, 5, 7, 11}, {-3, -7, -9, -11, 2, 6, 8, 10},
                                    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},
                                    {-2, -6, -8, -10, 1, 5, 7, 9},  {-2, -5, -8, -10, 1, 4, 7, 9},
                                    {-2, -4, -8, -10, 1, 3, 7, 9},  {-2, -5, -7, -10, 1, 4, 6, 9},
                                    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},
                                    {-4, -6, -8, -9, 3, 5, 7, 8},   {-3, -5, -7, -9, 2, 4, 6, 8}};
    return mods[table];
}

// The 3-bit index of texel (x, y) in an alpha or EAC block (48 index bits after two bytes).
inline int eac_index(const uint8_t *blk, int x, int y)
{
    Bits b{blk};
    const int first = 47 - 3 * (x * 4 + y);
    return b.field(first, first - 2);
}

// ETC2 RGBA's alpha of texel (x, y).
inline int alpha_texel(const uint8_t *blk, int x, int y)
{
    const int base = blk[0], mul = blk[1] >> 4, table = blk[1] & 15;
    return clamp8(base + mul * eac_row(table)[eac_index(blk, x, y)]);
}

// An EAC 11-bit channel of texel (x, y), widened to 16 bits as a UNORM or SNORM texel.
inline uint16_t eac_texel(const uint8_t *blk, int x, int y, bool sgn)
{
    const int mul = blk[1] >> 4, table = blk[1] & 15;
    const int mod = eac_row(table)[eac_index(blk, x, y)];
    if (!sgn) {
        int v = blk[0] * 8 + 4 + mod * (mul ? mul * 8 : 1);
        v = std::min(2047, std::max(0, v));
        return static_cast<uint16_t>(v << 5 | v >> 6);
    }
    int base = static_cast<int8_t>(blk[0]);
    if (base == -128)
        base = -127;
    int v = base * 8 + mod * (mul ? mul * 8 : 1);
    v = std::min(1023, std::max(-1023, v));
    const int m = std::abs(v);
    const int wide = m << 5 | m >> 5;
    return static_cast<uint16_t>(static_cast<int16_t>(v < 0 ? -wide : wide));
}

} // namespace etc2ref
