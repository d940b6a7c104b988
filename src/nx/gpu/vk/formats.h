// Guest formats on the host: the colour render-target, depth render-target and texture
// header formats of the console's GPU, each mapped to one VkFmt record (the Vulkan format
// that holds it, the size of a texel or compressed block in guest memory, and the
// conversion that turns guest bytes into host bytes), with the device's format features
// deciding the fallbacks. Also the sRGB twins of a format, the format list that lets one
// image be viewed both ways, and the unpacking of packed depth/stencil texels.
//
// Invariants:
// - Lookups are pure except for the per-process feature cache (filled from the device on
//   first need) and the once-only warning sets; both are used under the renderer lock.
// - A substituted format never claims the guest layout: its `raw` is 0, so no content is
//   copied between guest memory and the image as if the bytes meant the same.
#pragma once

#include <volk.h>

#include <stdint.h>

// Conversions applied when guest texels are uploaded.
enum {
    VKC_NONE = 0,
    VKC_ASTC = 1,
    VKC_RGBA4 = 2,
    VKC_RGB5A1 = 3,
    VKC_RGB32F = 4,
    VKC_A5B5G5R1 = 5,
    VKC_D24S8 = 6,
    VKC_S8D24 = 7,
    VKC_D24X8 = 8,
    VKC_D32S8 = 9,
    VKC_ETC2 = 10,
    VKC_ETC2_PTA = 11,
    VKC_ETC2_RGBA = 12,
    VKC_EAC_R = 13,
    VKC_EAC_R_SNORM = 14,
    VKC_EAC_RG = 15,
    VKC_EAC_RG_SNORM = 16,
};

struct VkFmt {
    VkFormat vk; // VK_FORMAT_UNDEFINED: not supported
    uint8_t bpp; // guest bytes per texel, or per block when bw > 1
    uint8_t bw;  // block width in texels
    uint8_t bh;  // block height in texels
    uint8_t depth;
    uint8_t stencil;
    uint8_t is_int; // sampled and stored as integers, never filtered
    uint8_t raw;    // guest bytes and host image bytes have the same layout
    uint8_t sint;
    uint8_t conv; // VKC_*
    uint8_t bgra; // the host format stores blue first
};

// A format list for an image creatable in both members of an sRGB pair; lives on the
// caller's stack while the image is created.
struct VkViewFormats {
    VkImageFormatListCreateInfo list;
    VkFormat formats[2];
};

VkFmt vk_rt_format(uint32_t f);
VkFmt vk_zt_format(uint32_t f);
VkFmt vk_tic_format(uint32_t w0, int srgb);
// 1 when the texture header selects the stencil part of a packed depth/stencil texture.
int vk_tic_reads_stencil(const uint32_t *tic);
VkFormat vk_srgb_as(VkFormat f, int srgb);
void vk_view_formats(VkImageCreateInfo *ii, VkViewFormats *vf);
// Splits packed guest depth/stencil texels into 32-bit depth words (in the host format's
// encoding) and 8-bit stencil values.
void vk_depth_unpack(const VkFmt *f, const uint8_t *src, uint64_t pixels, uint8_t *depth,
                     uint8_t *stencil);

// The device's optimal-tiling features of a format (cached).
VkFormatFeatureFlags vk_format_features(VkFormat f);
// Forgets the cached features and the warnings given, for a new device.
void vk_formats_reset(void);
