// Format tables (see formats.h): the three guest format vocabularies mapped to VkFmt, the
// device feature cache behind their fallbacks, the sRGB pairs and depth/stencil unpacking.
#include "nx/gpu/vk/formats.h"

#include <string.h>

#include "common/utilities/log.h"
#include "nx/gpu/vk/vk.h"

// Feature cache: (format, optimal-tiling features) pairs; once full, later formats are
// asked of the device every time.
enum { FEATURE_SLOTS = 64, WARN_SLOTS = 8 };
// Only the first g_nfeat entries are valid. Filling stops at FEATURE_SLOTS and nothing is evicted,
// so an entry stays until vk_formats_reset.
static struct {
    VkFormat f;
    VkFormatFeatureFlags feat;
} g_feat[FEATURE_SLOTS];
static uint32_t g_nfeat;

// One set of remembered values per map function, so each warns once per code and about
// at most eight codes per process. A slot holds value + 1 (0 = empty).
struct WarnSet {
    // Storing value + 1 lets code 0 be remembered, since a bare 0 would look like an empty slot.
    // Code 0xD3 is held as 0xD4.
    uint32_t v[WARN_SLOTS];
};
static WarnSet g_rt_warned, g_zt_warned, g_tic_warned;

// Returns 1 when the caller should log. Slots fill from the front and are not cleared one by one,
// so the first empty slot proves the value is new and the search can stop there.
static int first_time(WarnSet *s, uint32_t value)
{
    for (uint32_t &slot : s->v) {
        if (slot == value + 1)
            return 0;
        if (!slot) {
            slot = value + 1;
            return 1;
        }
    }
    // All eight slots hold other codes. Answering "seen" keeps a guest that produces many bad
    // codes from flooding the log.
    return 0;
}

// Linear search first, then the device. The result covers optimal tiling only, so it says nothing
// about linear images or buffers. g_vk.phys must be a valid physical device before the first call.
VkFormatFeatureFlags vk_format_features(VkFormat f)
{
    for (uint32_t i = 0; i < g_nfeat; i++)
        if (g_feat[i].f == f)
            return g_feat[i].feat;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &p);
    // A full cache changes the cost but not the answer: the format is queried again on each call.
    if (g_nfeat < FEATURE_SLOTS)
        g_feat[g_nfeat++] = {f, p.optimalTilingFeatures};
    return p.optimalTilingFeatures;
}

// The cached features belong to one physical device, so this has to run before another device is
// used, or the fallbacks would be chosen from the old device's answers. Clearing the count is
// enough, because lookups stop at g_nfeat. The warning sets are emptied too, so each code can be
// logged again.
void vk_formats_reset(void)
{
    g_nfeat = 0;
    g_rt_warned = g_zt_warned = g_tic_warned = WarnSet{};
}

// Compares exact formats, so the sRGB twin needs its own entry. A new table row with such a format
// must be added here as well to get the bgra flag.
static bool is_bgra(VkFormat f)
{
    return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB ||
           f == VK_FORMAT_A2R10G10B10_UNORM_PACK32;
}

// 0 not an integer format, 1 unsigned, 2 signed.
static int int_kind(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R8_UINT: return 1;
    case VK_FORMAT_R32G32B32A32_SINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R8_SINT: return 2;
    default: return 0;
    }
}

// Colour render targets.

struct RtRow {
    uint8_t code;
    VkFormat vk;
    uint8_t bpp;
};

static constexpr RtRow RT_ROWS[] = {
    {0xC0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    {0xC3, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    {0xC1, VK_FORMAT_R32G32B32A32_SINT, 16},
    {0xC4, VK_FORMAT_R32G32B32A32_SINT, 16},
    {0xC2, VK_FORMAT_R32G32B32A32_UINT, 16},
    {0xC5, VK_FORMAT_R32G32B32A32_UINT, 16},
    {0xC6, VK_FORMAT_R16G16B16A16_UNORM, 8},
    {0xC7, VK_FORMAT_R16G16B16A16_SNORM, 8},
    {0xC8, VK_FORMAT_R16G16B16A16_SINT, 8},
    {0xC9, VK_FORMAT_R16G16B16A16_UINT, 8},
    {0xCA, VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {0xCE, VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {0xCB, VK_FORMAT_R32G32_SFLOAT, 8},
    {0xCC, VK_FORMAT_R32G32_SINT, 8},
    {0xCD, VK_FORMAT_R32G32_UINT, 8},
    {0xCF, VK_FORMAT_B8G8R8A8_UNORM, 4},
    {0xE6, VK_FORMAT_B8G8R8A8_UNORM, 4},
    {0xD0, VK_FORMAT_B8G8R8A8_SRGB, 4},
    {0xE7, VK_FORMAT_B8G8R8A8_SRGB, 4},
    {0xD1, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4},
    {0xD2, VK_FORMAT_A2B10G10R10_UINT_PACK32, 4},
    {0xD5, VK_FORMAT_R8G8B8A8_UNORM, 4},
    {0xF9, VK_FORMAT_R8G8B8A8_UNORM, 4},
    {0xD6, VK_FORMAT_R8G8B8A8_SRGB, 4},
    {0xFA, VK_FORMAT_R8G8B8A8_SRGB, 4},
    {0xD7, VK_FORMAT_R8G8B8A8_SNORM, 4},
    {0xD8, VK_FORMAT_R8G8B8A8_SINT, 4},
    {0xD9, VK_FORMAT_R8G8B8A8_UINT, 4},
    {0xDA, VK_FORMAT_R16G16_UNORM, 4},
    {0xDB, VK_FORMAT_R16G16_SNORM, 4},
    {0xDC, VK_FORMAT_R16G16_SINT, 4},
    {0xDD, VK_FORMAT_R16G16_UINT, 4},
    {0xDE, VK_FORMAT_R16G16_SFLOAT, 4},
    {0xDF, VK_FORMAT_A2R10G10B10_UNORM_PACK32, 4},
    {0xE0, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
    {0xE3, VK_FORMAT_R32_SINT, 4},
    {0xE4, VK_FORMAT_R32_UINT, 4},
    {0xE5, VK_FORMAT_R32_SFLOAT, 4},
    {0xE8, VK_FORMAT_R5G6B5_UNORM_PACK16, 2},
    {0xE9, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2},
    {0xF8, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2},
    {0xEA, VK_FORMAT_R8G8_UNORM, 2},
    {0xEB, VK_FORMAT_R8G8_SNORM, 2},
    {0xEC, VK_FORMAT_R8G8_SINT, 2},
    {0xED, VK_FORMAT_R8G8_UINT, 2},
    {0xEE, VK_FORMAT_R16_UNORM, 2},
    {0xEF, VK_FORMAT_R16_SNORM, 2},
    {0xF0, VK_FORMAT_R16_SINT, 2},
    {0xF1, VK_FORMAT_R16_UINT, 2},
    {0xF2, VK_FORMAT_R16_SFLOAT, 2},
    {0xF3, VK_FORMAT_R8_UNORM, 1},
    {0xF4, VK_FORMAT_R8_SNORM, 1},
    {0xF5, VK_FORMAT_R8_SINT, 1},
    {0xF6, VK_FORMAT_R8_UINT, 1},
};

// Builds the description of an uncompressed colour format with 1x1 blocks, deriving the integer
// and channel order flags from the Vulkan format. R8G8_SINT gives is_int = 1 and sint = 1, while
// R8G8_UINT gives is_int = 1 and sint = 0. The remaining fields, raw and conv among them, stay
// zero for the caller to set.
static VkFmt plain(VkFormat vk, uint8_t bpp)
{
    VkFmt f{};
    f.vk = vk;
    f.bpp = bpp;
    f.bw = f.bh = 1;
    int k = int_kind(vk);
    f.is_int = k != 0;
    f.sint = k == 2;
    f.bgra = is_bgra(vk);
    return f;
}

// What a colour target becomes when the device cannot hold it: RGBA8 that never takes the
// guest's bytes as its own.
static VkFmt rt_fallback(void)
{
    // raw stays 0 here, which is what separates this substitute from a real RGBA8 target such as
    // code 0xD5, where vk_rt_format sets it to 1.
    VkFmt f{};
    f.vk = VK_FORMAT_R8G8B8A8_UNORM;
    f.bpp = 4;
    f.bw = f.bh = 1;
    return f;
}

// Finds the row for the code and checks that the device can use its format as a colour attachment.
// An unknown code and an unrenderable format both end in rt_fallback, so the caller gets a format
// in every case. Code 0 has no row and is treated as unknown.
VkFmt vk_rt_format(uint32_t code)
{
    for (const RtRow &r : RT_ROWS) {
        // The row's 8-bit code is widened for this comparison, so a value with higher bits set,
        // such as 0x1C0, does not match 0xC0.
        if (r.code != code)
            continue;
        if (!(vk_format_features(r.vk) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
            if (first_time(&g_rt_warned, code))
                logf_(0,
                      "vulkan: the GPU can't render to format %d (target format %x), drawn as "
                      "RGBA8\n",
                      (int)r.vk, code);
            return rt_fallback();
        }
        VkFmt f = plain(r.vk, r.bpp);
        // The host format has the same texel layout as the guest's, so the bytes can be taken over
        // unchanged.
        f.raw = 1;
        return f;
    }
    if (first_time(&g_rt_warned, code))
        logf_(0, "vulkan: unsupported render target format %x, drawn as RGBA8\n", code);
    return rt_fallback();
}

// Depth render targets.

static bool d24s8_renders(void)
{
    return vk_format_features(VK_FORMAT_D24_UNORM_S8_UINT) &
           VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
}

// bpp is the guest's texel size and may differ from that of the Vulkan format. raw stays 0, as for
// depth textures in vk_tic_format.
static VkFmt depth_fmt(VkFormat vk, uint8_t bpp, int stencil)
{
    VkFmt f{};
    f.vk = vk;
    f.bpp = bpp;
    f.bw = f.bh = 1;
    f.depth = 1;
    f.stencil = (uint8_t)stencil;
    return f;
}

VkFmt vk_zt_format(uint32_t code)
{
    switch (code) {
    case 0x0A: return depth_fmt(VK_FORMAT_D32_SFLOAT, 4, 0);
    case 0x13: return depth_fmt(VK_FORMAT_D16_UNORM, 2, 0);
    // Vulkan requires a device to support at least one of D24S8 and D32S8 as a depth/stencil
    // attachment, so the second choice is there whenever the first is not.
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
        // The substitute is larger on the host only: the guest's texels stay four bytes, so
        // the target covers the guest memory it really has.
        return depth_fmt(
            d24s8_renders() ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT, 4, 1);
    case 0x19: return depth_fmt(VK_FORMAT_D32_SFLOAT_S8_UINT, 8, 1);
    default:
        if (first_time(&g_zt_warned, code))
            logf_(0, "vulkan: unsupported depth format %x, using D32F\n", code);
        // An unknown code is treated as a four-byte depth target without stencil, the same as code
        // 0x0A.
        return depth_fmt(VK_FORMAT_D32_SFLOAT, 4, 0);
    }
}

// Texture formats.

enum {
    // The values are those of the three-bit type field in the texture header. Only SNORM, SINT,
    // UINT and FLOAT are tested in vk_tic_format. The others, 0 included, take the row's `other`
    // format.
    T_SNORM = 1,
    T_UNORM = 2,
    T_SINT = 3,
    T_UINT = 4,
    T_SNORM16 = 5,
    T_UNORM16 = 6,
    T_FLOAT = 7
};

// A row picks its Vulkan format by the first component's type; the `other` entry serves
// every type the row does not name.
struct TicRow {
    uint8_t code;
    // Bytes per block and the block's size in texels, as the guest stores them, even when conv
    // decodes to another host format. Code 0x41 uses 16 bytes per 5x5 block although its host
    // image is RGBA8.
    uint8_t bpp, bw, bh;
    uint8_t conv;
    // UNDEFINED means the row has no format of its own for that type, and `other` is used. `other`
    // need not be UNORM: code 0x0F with the UNORM type gives R32_SINT.
    VkFormat other, snorm, sint, uint, flt;
    VkFormat srgb;  // the format with the sRGB bit, UNDEFINED: none
    uint8_t conv_s; // conversion of the SNORM choice, when it has its own
};

// VK_FORMAT_UNDEFINED is zero, which is why vk_tic_format can test a row's entries as plain truth
// values.
static constexpr VkFormat U = VK_FORMAT_UNDEFINED;
// Marks the packed depth/stencil rows, whose host format depends on the device.
static constexpr VkFormat D24S8_ROW = VK_FORMAT_D24_UNORM_S8_UINT;

static constexpr TicRow TIC_ROWS[] = {
    {0x01, 16, 1, 1, VKC_NONE, VK_FORMAT_R32G32B32A32_SINT, U, U, VK_FORMAT_R32G32B32A32_UINT,
     VK_FORMAT_R32G32B32A32_SFLOAT, U, 0},
    {0x02, 12, 1, 1, VKC_RGB32F, VK_FORMAT_R32G32B32A32_SFLOAT, U, U, U, U, U, 0},
    {0x03, 8, 1, 1, VKC_NONE, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
     VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SFLOAT, U, 0},
    {0x04, 8, 1, 1, VKC_NONE, VK_FORMAT_R32G32_SINT, U, U, VK_FORMAT_R32G32_UINT,
     VK_FORMAT_R32G32_SFLOAT, U, 0},
    {0x06, 8, 4, 4, VKC_ETC2, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x07, 4, 1, 1, VKC_NONE, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM,
     VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R8G8B8A8_UINT, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x08, 4, 1, 1, VKC_NONE, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM,
     VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R8G8B8A8_UINT, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x09, 4, 1, 1, VKC_NONE, VK_FORMAT_A2B10G10R10_UNORM_PACK32, U, U,
     VK_FORMAT_A2B10G10R10_UINT_PACK32, U, U, 0},
    {0x0A, 8, 4, 4, VKC_ETC2_PTA, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x0B, 16, 4, 4, VKC_ETC2_RGBA, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB,
     0},
    {0x0C, 4, 1, 1, VKC_NONE, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_SINT,
     VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SFLOAT, U, 0},
    {0x0D, 4, 1, 1, VKC_D24S8, D24S8_ROW, U, U, U, U, U, 0},
    {0x0E, 4, 1, 1, VKC_S8D24, D24S8_ROW, U, U, U, U, U, 0},
    {0x0F, 4, 1, 1, VKC_NONE, VK_FORMAT_R32_SINT, U, U, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SFLOAT, U,
     0},
    {0x10, 16, 4, 4, VKC_NONE, VK_FORMAT_BC6H_SFLOAT_BLOCK, U, U, U, U, U, 0},
    {0x11, 16, 4, 4, VKC_NONE, VK_FORMAT_BC6H_UFLOAT_BLOCK, U, U, U, U, U, 0},
    {0x12, 2, 1, 1, VKC_RGBA4, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, U, 0},
    {0x13, 2, 1, 1, VKC_A5B5G5R1, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, U, 0},
    {0x14, 2, 1, 1, VKC_RGB5A1, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, U, 0},
    {0x15, 2, 1, 1, VKC_NONE, VK_FORMAT_B5G6R5_UNORM_PACK16, U, U, U, U, U, 0},
    {0x17, 16, 4, 4, VKC_NONE, VK_FORMAT_BC7_UNORM_BLOCK, U, U, U, U, VK_FORMAT_BC7_SRGB_BLOCK, 0},
    {0x18, 2, 1, 1, VKC_NONE, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_SINT,
     VK_FORMAT_R8G8_UINT, U, U, 0},
    {0x19, 8, 4, 4, VKC_EAC_R, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, U, U, U, U,
     VKC_EAC_R_SNORM},
    {0x1A, 16, 4, 4, VKC_EAC_RG, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, U, U, U, U,
     VKC_EAC_RG_SNORM},
    {0x1B, 2, 1, 1, VKC_NONE, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_SINT,
     VK_FORMAT_R16_UINT, VK_FORMAT_R16_SFLOAT, U, 0},
    {0x1C, 1, 1, 1, VKC_NONE, VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_SINT,
     VK_FORMAT_R8_UINT, U, U, 0},
    {0x1D, 1, 1, 1, VKC_NONE, VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_SINT,
     VK_FORMAT_R8_UINT, U, U, 0},
    {0x20, 4, 1, 1, VKC_NONE, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, U, U, U, U, U, 0},
    {0x21, 4, 1, 1, VKC_NONE, VK_FORMAT_B10G11R11_UFLOAT_PACK32, U, U, U, U, U, 0},
    {0x24, 8, 4, 4, VKC_NONE, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, U, U, U, U,
     VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 0},
    {0x25, 16, 4, 4, VKC_NONE, VK_FORMAT_BC2_UNORM_BLOCK, U, U, U, U, VK_FORMAT_BC2_SRGB_BLOCK, 0},
    {0x26, 16, 4, 4, VKC_NONE, VK_FORMAT_BC3_UNORM_BLOCK, U, U, U, U, VK_FORMAT_BC3_SRGB_BLOCK, 0},
    {0x27, 8, 4, 4, VKC_NONE, VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC4_SNORM_BLOCK, U, U, U, U, 0},
    {0x28, 16, 4, 4, VKC_NONE, VK_FORMAT_BC5_UNORM_BLOCK, VK_FORMAT_BC5_SNORM_BLOCK, U, U, U, U, 0},
    {0x29, 4, 1, 1, VKC_S8D24, D24S8_ROW, U, U, U, U, U, 0},
    {0x2A, 4, 1, 1, VKC_D24X8, D24S8_ROW, U, U, U, U, U, 0},
    {0x2B, 4, 1, 1, VKC_D24S8, D24S8_ROW, U, U, U, U, U, 0},
    {0x2F, 4, 1, 1, VKC_NONE, VK_FORMAT_D32_SFLOAT, U, U, U, U, U, 0},
    {0x30, 8, 1, 1, VKC_D32S8, VK_FORMAT_D32_SFLOAT_S8_UINT, U, U, U, U, U, 0},
    {0x3A, 2, 1, 1, VKC_NONE, VK_FORMAT_D16_UNORM, U, U, U, U, U, 0},
    {0x40, 16, 4, 4, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x41, 16, 5, 5, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x42, 16, 6, 6, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x44, 16, 8, 8, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x45, 16, 10, 10, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x46, 16, 12, 12, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x50, 16, 5, 4, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x51, 16, 6, 5, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x52, 16, 8, 6, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x53, 16, 10, 8, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x54, 16, 12, 10, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x55, 16, 8, 5, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x56, 16, 10, 5, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
    {0x57, 16, 10, 6, VKC_ASTC, VK_FORMAT_R8G8B8A8_UNORM, U, U, U, U, VK_FORMAT_R8G8B8A8_SRGB, 0},
};

// Has to recognise the substitute D32S8 as well, since it is asked after the device fallback has
// been applied.
static bool depth_format(VkFormat f)
{
    return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D32_SFLOAT ||
           f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Decodes header word 0 (code in bits 0 to 6, type in bits 7 to 9), then picks by type, by sRGB
// and by device, in that order. With srgb set, 0x108 is code 0x08 type 2 and gives R8G8B8A8_SRGB,
// 0x208 is type 4 and gives R8G8B8A8_UINT, and 0x388 is type 7 and stays R8G8B8A8_UNORM.
VkFmt vk_tic_format(uint32_t w0, int srgb)
{
    const uint32_t code = w0 & 0x7F, type = (w0 >> 7) & 7;
    for (const TicRow &r : TIC_ROWS) {
        if (r.code != code)
            continue;
        VkFormat vk = r.other;
        uint8_t conv = r.conv;
        if (type == T_SNORM && r.snorm) {
            vk = r.snorm;
            // The signed EAC codes need a different decoder. A zero conv_s keeps the row's own
            // conversion, as for code 0x18.
            if (r.conv_s)
                conv = r.conv_s;
        } else if (type == T_SINT && r.sint) {
            vk = r.sint;
        } else if (type == T_UINT && r.uint) {
            vk = r.uint;
        } else if (type == T_FLOAT && r.flt) {
            vk = r.flt;
        }
        // The sRGB bit applies to the row's UNORM choice; for the 8-bit RGBA codes a FLOAT
        // type keeps it linear.
        const bool linear_float = (code == 0x07 || code == 0x08) && type == T_FLOAT;
        // Comparing with `other` keeps a signed or integer choice from being replaced by the sRGB
        // format.
        if (srgb && r.srgb && vk == r.other && !linear_float)
            vk = r.srgb;
        // Remembered before the substitution below, because afterwards vk no longer shows that the
        // guest's data is a packed 24-bit row.
        const bool d24 = vk == D24S8_ROW;
        if (d24 && !d24s8_renders())
            vk = VK_FORMAT_D32_SFLOAT_S8_UINT;
        // conv and bpp keep describing the guest's four-byte texels after a substitution, and
        // vk_depth_unpack relies on that to turn them into float depth.
        VkFmt f = plain(vk, r.bpp);
        f.bw = r.bw;
        f.bh = r.bh;
        f.conv = conv;
        f.depth = depth_format(vk);
        f.stencil = d24 || r.conv == VKC_D32S8;
        // Depth is excluded even without a conversion: codes 0x2F and 0x3A have VKC_NONE but raw =
        // 0.
        f.raw = conv == VKC_NONE && !f.depth;
        return f;
    }
    if (first_time(&g_tic_warned, code))
        logf_(0, "vulkan: unsupported texture format %x, header word 0 %08x (not drawn)\n", code,
              w0);
    // Unlike the two target maps, this one has no substitute format. The caller gets an empty
    // description and must check for it.
    return VkFmt{};
}

// Tells whether the header selects the stencil part of a packed texel. The selector is in bits 19
// to 21 of word 0: 0x0010000E is code 0x0E with selector 2 and 0x0018000D is code 0x0D with
// selector 3, and both give 1.
int vk_tic_reads_stencil(const uint32_t *tic)
{
    const uint32_t code = tic[0] & 0x7F, x = (tic[0] >> 19) & 7;
    return (code == 0x0E && x == 2) || (code == 0x0D && x == 3);
}

// sRGB pairs: UNORM first.

static constexpr VkFormat SRGB_PAIRS[][2] = {
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
    {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK},
    {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
};

// Works from either side of a pair: B8G8R8A8_SRGB with srgb = 0 gives B8G8R8A8_UNORM. A format
// outside the table comes back unchanged, which vk_view_formats uses to detect that there is no
// twin.
VkFormat vk_srgb_as(VkFormat f, int srgb)
{
    for (const auto &p : SRGB_PAIRS)
        if (p[0] == f || p[1] == f)
            return p[srgb ? 1 : 0];
    return f;
}

// Prepares an image so that both linear and sRGB views of it can be created. The create info ends
// up pointing into *vf, so *vf must stay alive and in place until the image has been created.
void vk_view_formats(VkImageCreateInfo *ii, VkViewFormats *vf)
{
    const VkFormat lin = vk_srgb_as(ii->format, 0), s = vk_srgb_as(ii->format, 1);
    // Without an sRGB twin neither structure is touched, so *vf keeps whatever it held.
    if (lin == s)
        return;
    *vf = VkViewFormats{};
    vf->formats[0] = lin;
    vf->formats[1] = s;
    vf->list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    vf->list.viewFormatCount = 2;
    vf->list.pViewFormats = vf->formats;
    // The existing chain is hung behind the list first, so extensions the caller has already added
    // are kept.
    vf->list.pNext = ii->pNext;
    ii->pNext = &vf->list;
    // Vulkan needs this flag for views in another format. The list then tells the driver that only
    // these two will be used, so it need not prepare for every compatible format.
    ii->flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
}

// Splits packed guest texels into two tightly packed planes, as Vulkan copies depth and stencil
// separately. depth needs 4 * pixels bytes and stencil needs one byte per pixel. Zero pixels
// writes nothing.
void vk_depth_unpack(const VkFmt *f, const uint8_t *src, uint64_t pixels, uint8_t *depth,
                     uint8_t *stencil)
{
    for (uint64_t i = 0; i < pixels; i++) {
        const uint8_t *p = src + i * f->bpp;
        uint32_t v;
        // memcpy avoids any alignment demand on src. The shifts below work on this word as a
        // little-endian value.
        memcpy(&v, p, 4);
        uint32_t z, s;
        switch (f->conv) {
        case VKC_D32S8:
            // The depth is already a 32-bit float and is copied bit for bit. The stencil is the
            // fifth byte of the eight, and the last three are ignored.
            memcpy(depth + 4 * i, &v, 4);
            stencil[i] = p[4];
            continue;
        case VKC_S8D24:
            // Stencil is in the low byte: 0xFFFFFF80 gives s = 0x80 and z = 0xFFFFFF.
            s = v & 0xFF;
            z = v >> 8;
            break;
        case VKC_D24X8:
            // The top byte holds no stencil, so the plane is filled with zeros rather than with
            // stray bits.
            s = 0;
            z = v & 0xFFFFFF;
            break;
        default:
            // Stencil is in the high byte: 0x80FFFFFF gives s = 0x80 and z = 0xFFFFFF.
            s = v >> 24;
            z = v & 0xFFFFFF;
            break;
        }
        // For a D24S8 image the copy takes the depth as an integer in the low 24 bits of each
        // word, which is z as it stands.
        uint32_t out = z;
        if (f->vk == VK_FORMAT_D32_SFLOAT_S8_UINT) {
            // The substitute image stores float depth, so z is scaled by 2^24 - 1: 0 becomes 0.0
            // and 0xFFFFFF becomes exactly 1.0. The division is done in double and rounded once,
            // on the cast to float.
            float d = (float)(z / 16777215.0);
            memcpy(&out, &d, 4);
        }
        memcpy(depth + 4 * i, &out, 4);
        stencil[i] = (uint8_t)s;
    }
}
