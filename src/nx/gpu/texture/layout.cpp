// Guest texture layout and texel conversions (see layout.h).
#include "nx/gpu/texture/layout.h"

#include <string.h>

#include <algorithm>

#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/formats.h"

static uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

static uint64_t round_up_pow2(uint64_t v, uint32_t log2)
{
    // Rounds to a multiple of 1 << log2: 5 with log2 = 2 gives 8, and 0 stays 0. Callers must make
    // sure that the addition cannot wrap.
    return ((v + (1ull << log2) - 1) >> log2) << log2;
}

// One level's size: rows and cols count format blocks, gobs_x and gobs_y whole GOBs, depth slices.
struct LevelDims {
    uint64_t rows, cols, gobs_x, gobs_y, depth;
};

static LevelDims dims(uint32_t w, uint32_t h, uint32_t d, TexBlock f, uint32_t level)
{
    LevelDims l;
    // A shift by 32 or more would be undefined for 32-bit values; the cap, with the minimum of 1
    // below, keeps even absurd levels one block in size.
    const uint32_t sh = std::min(level, 31u);
    l.rows = std::max<uint64_t>(1, ceil_div(h >> sh, f.bh ? f.bh : 1));
    // Texels are halved first and rounded up to blocks afterwards. Width 100 at level 2 is 25
    // texels, or 7 blocks of width 4; at 16 bytes each that is 112 bytes, so 2 GOBs.
    l.cols = std::max<uint64_t>(1, ceil_div(w >> sh, f.bw ? f.bw : 1));
    l.gobs_x = ceil_div(l.cols * f.bpp, 64);
    l.gobs_y = ceil_div(l.rows, 8);
    l.depth = std::max<uint64_t>(1, d >> sh);
    return l;
}

void bl_level_blocks(uint32_t h, uint32_t d, TexBlock f, uint32_t bh, uint32_t bd, uint32_t level,
                     uint32_t *lbh, uint32_t *lbd)
{
    // The width has no influence on block height or depth, so 1 stands in for it.
    const LevelDims l = dims(1, h, d, f, level);
    bh = std::min(bh, 31u);
    bd = std::min(bd, 31u);
    // Halves the block height as long as half a block still covers the level: for 3 GOB rows, bh =
    // 4 drops to 2, a block of 4 GOBs.
    while (bh > 0 && (1ull << (bh - 1)) >= l.gobs_y)
        bh--;
    // Depth drops by at most one step per level and never at level 0. With d = 8 and bd = 4, level
    // 1 gets 3 and level 2 gets 2.
    for (uint32_t i = 1; i <= level && i < 32; i++)
        if (bd > 0 && (1ull << (bd - 1)) >= (uint64_t)(d >> i))
            bd--;
    *lbh = bh;
    *lbd = bd;
}

uint64_t bl_level_size(uint32_t w, uint32_t h, uint32_t d, TexBlock f, uint32_t bh, uint32_t bd,
                       uint32_t level, uint32_t *lbh, uint32_t *lbd)
{
    bl_level_blocks(h, d, f, bh, bd, level, lbh, lbd);
    const LevelDims l = dims(w, h, d, f, level);
    uint64_t n;
    // Height and depth are padded to whole blocks, the width only to whole GOBs, and a GOB holds
    // 64 * 8 = 512 bytes. On overflow *lbh and *lbd are already set.
    if (__builtin_mul_overflow(l.gobs_x, round_up_pow2(l.gobs_y, *lbh), &n) ||
        __builtin_mul_overflow(n, round_up_pow2(l.depth, *lbd), &n) ||
        __builtin_mul_overflow(n, 512, &n))
        return 0;
    return n;
}

uint64_t bl_layer_size(uint32_t w, uint32_t h, uint32_t d, TexBlock f, uint32_t bh, uint32_t bd,
                       uint32_t levels)
{
    uint64_t sum = 0;
    for (uint32_t l = 0; l < levels; l++) {
        uint32_t lbh, lbd;
        const uint64_t n = bl_level_size(w, h, d, f, bh, bd, l, &lbh, &lbd);
        if (!n || __builtin_add_overflow(sum, n, &sum))
            return 0;
    }
    uint32_t bh0, unused;
    bl_level_blocks(h, d, f, bh, bd, 0, &bh0, &unused);
    // Unlike bl_level_blocks at level 0, the alignment uses a depth reduced as far as d permits: d
    // = 1 brings any bd down to 0.
    uint32_t bd0 = std::min(bd, 31u);
    while (bd0 > 0 && (1ull << (bd0 - 1)) >= d)
        bd0--;
    // 9 is log2 of a GOB's 512 bytes, so bh0 = 4 and bd0 = 0 align the layer to 8192 bytes.
    const uint32_t align = std::min(9 + bh0 + bd0, 63u);
    // Checked first because the rounding adds this amount and could wrap.
    if (sum > UINT64_MAX - ((1ull << align) - 1))
        return 0;
    return round_up_pow2(sum, align);
}

void level_rows(uint32_t pitch, const uint8_t *src, uint64_t lsz, uint32_t rowb, uint32_t th,
                uint32_t ld, uint32_t lbh, uint32_t lbd, uint8_t *out)
{
    if (pitch) {
        const uint64_t rows = (uint64_t)ld * th;
        for (uint64_t r = 0; r < rows; r++, out += rowb) {
            const uint64_t at = r * pitch;
            // A row that crosses the end of the data is copied up to lsz and filled with zeros
            // from there.
            const uint64_t n = at < lsz ? std::min<uint64_t>(rowb, lsz - at) : 0;
            memcpy(out, src + at, n);
            memset(out + n, 0, rowb - n);
        }
        return;
    }
    // A row's 16-byte pieces: 64 bytes per GOB across, GOB columns a block apart.
    const uint64_t column = 512ull << std::min(lbh + lbd, 40u);
    for (uint32_t z = 0; z < ld; z++)
        for (uint32_t y = 0; y < th; y++, out += rowb) {
            const uint64_t row = bl_offset(0, y, z, rowb, th, lbh, lbd);
            for (uint32_t x = 0; x < rowb; x += 16) {
                const uint32_t n = std::min<uint32_t>(16, rowb - x);
                // Within a GOB, bit 5 of x adds 256 and bit 4 adds 32, so x = 48 lies 288 bytes
                // past the row's start. This holds for the 16-byte steps of this loop.
                const uint64_t at =
                    row + (x / 64) * column + ((x >> 5) & 1) * 256 + ((x >> 4) & 1) * 32;
                // Comparing n with lsz - at avoids the sum at + n, which could wrap. A piece is
                // copied whole or zeroed whole.
                if (at <= lsz && n <= lsz - at)
                    memcpy(out + x, src + at, n);
                else
                    memset(out + x, 0, n);
            }
        }
}

static uint32_t x5(uint32_t v)
{
    // The mask lets callers pass the texel merely shifted, with higher fields still in place.
    v &= 31;
    return v << 3 | v >> 2;
}

void tex_expand16(int conv, const uint8_t *src, uint64_t n, uint8_t *dst)
{
    for (uint64_t i = 0; i < n; i++) {
        const uint32_t v = (uint32_t)src[2 * i] | (uint32_t)src[2 * i + 1] << 8;
        uint32_t r, g, b, a;
        switch (conv) {
        case VKC_RGBA4:
            // Multiplying by 17 repeats the four bits, so 0xA becomes 0xAA and 15 becomes 255.
            r = (v & 15) * 17;
            g = (v >> 4 & 15) * 17;
            b = (v >> 8 & 15) * 17;
            a = (v >> 12) * 17;
            break;
        case VKC_RGB5A1:
            r = x5(v);
            g = x5(v >> 5);
            b = x5(v >> 10);
            a = v >> 15 ? 255 : 0;
            break;
        default: // VKC_A5B5G5R1
            r = v & 1 ? 255 : 0;
            g = x5(v >> 1);
            b = x5(v >> 6);
            a = x5(v >> 11);
            break;
        }
        const uint32_t o = r | g << 8 | b << 16 | a << 24;
        memcpy(dst + 4 * i, &o, 4);
    }
}

void tex_rgb32f(const uint8_t *src, uint64_t n, uint8_t *dst)
{
    const float one = 1.0f;
    for (uint64_t i = 0; i < n; i++) {
        // Copying bytes puts no alignment demand on src or dst. Each output texel is 4 bytes
        // longer than its source, so the conversion cannot be done in place.
        memcpy(dst + 16 * i, src + 12 * i, 12);
        memcpy(dst + 16 * i + 12, &one, 4);
    }
}
