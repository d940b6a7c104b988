// Guest texture layout, without Vulkan: the sizes of block-linear mip levels and layers as
// the GPU lays them out, the copy of one level into tight rows, and the CPU conversions of
// packed texels that hosts do not sample directly.
//
// A block-linear level is made of 64-byte x 8-row GOBs; a level's blocks are lowered in
// height (and depth) while the level is too small to fill them, and every layer of a chain
// starts on a whole block of level 0.
#pragma once

#include <stdint.h>

// The guest format's block shape: block width and height in texels, bytes per block.
struct TexBlock {
    uint32_t bw, bh, bpp;
};

// Bytes of mip level `level` of a w x h x d block-linear texture with block height bh and
// block depth bd (log2 GOBs); *lbh and *lbd get the level's own. 0 when the size does not
// fit in 64 bits.
uint64_t bl_level_size(uint32_t w, uint32_t h, uint32_t d, TexBlock f, uint32_t bh, uint32_t bd,
                       uint32_t level, uint32_t *lbh, uint32_t *lbd);
// Only the level's block height and depth.
void bl_level_blocks(uint32_t h, uint32_t d, TexBlock f, uint32_t bh, uint32_t bd, uint32_t level,
                     uint32_t *lbh, uint32_t *lbd);
// The layer stride of a chain of `levels` levels; 0 on overflow.
uint64_t bl_layer_size(uint32_t w, uint32_t h, uint32_t d, TexBlock f, uint32_t bh, uint32_t bd,
                       uint32_t levels);

// One level (ld slices of th block rows of rowb bytes) from src, which holds lsz bytes of
// guest data, into tight rows at out. pitch > 0: pitch-linear rows `pitch` apart (slices
// follow each other); else block-linear with the level's block height and depth. Bytes
// that would come from past lsz are zeros.
void level_rows(uint32_t pitch, const uint8_t *src, uint64_t lsz, uint32_t rowb, uint32_t th,
                uint32_t ld, uint32_t lbh, uint32_t lbd, uint8_t *out);

// Packed 16-bit texels to RGBA8 (R | G << 8 | B << 16 | A << 24), after their conversion
// (VKC_RGBA4, VKC_RGB5A1 or VKC_A5B5G5R1); 5-bit values replicate their top bits, as the
// GPU expands them.
void tex_expand16(int conv, const uint8_t *src, uint64_t n, uint8_t *dst);
// 12-byte RGB32F texels to 16-byte RGBA32F with alpha 1.0.
void tex_rgb32f(const uint8_t *src, uint64_t n, uint8_t *dst);
