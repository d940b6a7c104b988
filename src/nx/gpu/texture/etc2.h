// The ETC2 and EAC block decoder, on the CPU: hosts seldom sample these formats, so the
// texture upload turns them into plain texels. ETC2 RGB (individual, differential, T, H and
// planar modes), RGB with punch-through alpha and RGBA decode into RGBA8; EAC R11 and RG11,
// unsigned and signed, into 16-bit R or RG texels. Pure functions: no state, no Vulkan.
#pragma once

#include <stdint.h>

// The kinds, in the order of the texture conversions VKC_ETC2 .. VKC_EAC_RG_SNORM.
enum {
    ETC2_RGB = 0,
    ETC2_RGB_PTA = 1,
    ETC2_RGBA = 2,
    EAC_R = 3,
    EAC_R_SNORM = 4,
    EAC_RG = 5,
    EAC_RG_SNORM = 6,
};

// Bytes of one 4x4 block (8 or 16) and of one output texel (2 or 4).
uint32_t etc2_block_bytes(int kind);
uint32_t etc2_pixel_bytes(int kind);
// Decodes ceil(w / 4) x ceil(h / 4) blocks, row of blocks after row, from src into dst, a
// tight image of w x h texels; texels of edge blocks outside w x h are not written.
void etc2_decode_image(const uint8_t *src, uint32_t w, uint32_t h, int kind, uint8_t *dst);
// One 64-bit RGB block (taken big-endian, as the format numbers its bits) into 16 RGBA8
// texels, row-major; `punch` selects the punch-through alpha variant.
void etc2_rgb_block(uint64_t b, int punch, uint8_t out[64]);
