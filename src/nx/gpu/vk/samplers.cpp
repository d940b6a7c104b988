// Samplers (see samplers.h): the open-addressed table of every sampler made, the TSC
// fields read, and the Vulkan create info they give on this device.
#include "nx/gpu/vk/samplers.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "common/utilities/log.h"
#include "nx/gpu/vk/vk.h"

// Turns a sampler header into a Vulkan sampler and remembers it under the eight words plus the two
// flags. A lookup hashes that key and probes linearly until it meets a match or an empty slot. On
// a miss, vk_sampler_info translates the header into create info without touching the table, and
// vk_sampler then creates the sampler and stores it in the slot where the probe stopped. The
// running count of custom border colours goes into the translation, which picks a standard colour
// once the device's limit is reached.
struct SamplerSlot {
    uint32_t tsc[8];
    uint32_t raise, integer;
    VkSampler s; // null: empty
};

static struct {
    SamplerSlot tab[VK_SAMPLER_TAB];
    uint32_t n, ncustom;
    VkSampler first;
} g_smp;

// Each flag lets its message out once: exchange returns the old value, so only the first caller
// sees zero.
static std::atomic<int> g_said_full, g_said_reduction, g_said_border;

// FNV-1a taken a word at a time rather than a byte at a time. The flags must already be 0 or 1, or
// equal requests would start from different slots.
static uint32_t tsc_hash(const uint32_t *tsc, int raise, int integer)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < 8; i++)
        h = (h ^ tsc[i]) * 16777619u;
    return (h ^ (uint32_t)(raise * 2 | integer)) * 16777619u;
}

// Reads only the low three bits, so callers shift the wanted axis down first. Values 5 and 7 need
// mirror-clamp support and fall back to plain mirrored repeat without it.
static VkSamplerAddressMode wrap_mode(uint32_t m)
{
    switch (m & 7) {
    case 0: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 1: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2:
    case 4: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 3:
    case 6: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default:
        return g_vk.has_mirror_clamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                     : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    }
}

// A double holds every int32 and every float exactly, so the caller's comparisons with 0 and 1 are
// exact for both kinds. The word 1 is one as an integer, while a float one is 0x3F800000.
static double border_word(uint32_t w, int integer)
{
    if (integer)
        return (double)(int32_t)w;
    float f;
    memcpy(&f, &w, 4);
    return f;
}

void vk_sampler_info(const uint32_t *tsc, int raise, int integer, uint32_t ncustom,
                     VkSamplerCreateInfo *ci, VkSamplerCustomBorderColorCreateInfoEXT *border,
                     int *custom)
{
    static constexpr float ANISO[8] = {1, 2, 4, 6, 8, 10, 12, 16};
    const uint32_t w0 = tsc[0], w1 = tsc[1], w2 = tsc[2];
    const uint32_t mag = w1 & 3, min = (w1 >> 4) & 3, mip = (w1 >> 6) & 3;
    const bool compare = (w0 >> 9) & 1;

    *ci = VkSamplerCreateInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    *border = VkSamplerCustomBorderColorCreateInfoEXT{
        VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
    *custom = 0;

    float a = ANISO[(w0 >> 20) & 7];
    // The setting only ever raises the header's value, and only for linear filtering with mipmaps
    // and no depth compare: 4x with a setting of 16 becomes 16x, while 16x with a setting of 8
    // stays.
    if (raise && !compare && mag == 2 && min == 2 && mip >= 2 && (float)g_vk_anisotropy > a)
        a = (float)g_vk_anisotropy;
    ci->anisotropyEnable = a > 1.0f && g_vk.feat.samplerAnisotropy;
    ci->maxAnisotropy = fminf(a, g_vk.props.limits.maxSamplerAnisotropy);
    if (!ci->anisotropyEnable)
        ci->maxAnisotropy = 1.0f;

    ci->magFilter = mag == 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci->minFilter = min == 2 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci->mipmapMode = mip == 3 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci->addressModeU = wrap_mode(w0);
    ci->addressModeV = wrap_mode(w0 >> 3);
    ci->addressModeW = wrap_mode(w0 >> 6);

    // A 13-bit two's-complement bias in 1/256.
    const int32_t bias = (int32_t)(((w1 >> 12) & 0x1FFF) << 19) >> 19;
    const float lim = g_vk.props.limits.maxSamplerLodBias;
    // A field of 0x1F80 sign-extends to -128, a bias of -0.5. Vulkan refuses a bias beyond the
    // device limit in either direction.
    ci->mipLodBias = fmaxf(-lim, fminf(lim, (float)bias / 256.0f));

    ci->compareEnable = compare;
    ci->compareOp = (VkCompareOp)((w0 >> 10) & 7);

    ci->minLod = (float)(w2 & 0xFFF) / 256.0f;
    // Vulkan has no filter mode without mipmaps. A range of 0 to 0.25 with nearest mip selection
    // stays on level 0, yet still lets the LOD rise above zero so that minFilter applies.
    ci->maxLod = mip >= 2 ? (float)((w2 >> 12) & 0xFFF) / 256.0f : ci->minLod + 0.25f;
    // Vulkan requires maxLod to be at least minLod; a header with 2.0 and 1.0 ends up with 2.0 for
    // both.
    if (ci->minLod > ci->maxLod)
        ci->maxLod = ci->minLod;

    if (((w1 >> 10) & 3) && !g_said_reduction.exchange(1))
        logf_(1, "vulkan: min/max sampler reduction isn't supported (filtered as an average)\n");

    const double r = border_word(tsc[4], integer), g = border_word(tsc[5], integer),
                 b = border_word(tsc[6], integer), al = border_word(tsc[7], integer);
    // The three standard colours are matched first, so they don't use up the device's limited
    // custom ones.
    const bool rgb0 = r == 0 && g == 0 && b == 0, rgb1 = r == 1 && g == 1 && b == 1;
    VkBorderColor c;
    if (rgb0 && al == 0) {
        c = integer ? VK_BORDER_COLOR_INT_TRANSPARENT_BLACK
                    : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    } else if (rgb0 && al == 1) {
        c = integer ? VK_BORDER_COLOR_INT_OPAQUE_BLACK : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    } else if (rgb1 && al == 1) {
        c = integer ? VK_BORDER_COLOR_INT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    } else if (g_vk.has_border_color && ncustom < g_vk.border_color_max) {
        c = integer ? VK_BORDER_COLOR_INT_CUSTOM_EXT : VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        // Copies the raw bits, which suits the float and the integer member of the union alike.
        memcpy(border->customBorderColor.uint32, &tsc[4], 16);
        border->format = VK_FORMAT_UNDEFINED;
        *custom = 1;
    } else {
        if (g_vk.has_border_color && !g_said_border.exchange(1))
            logf_(0,
                  "vulkan: more than %u samplers with a border color of their own: the others "
                  "take the nearest of black or white\n",
                  g_vk.border_color_max);
        // Low alpha wins over brightness: white with alpha 0.2 becomes transparent black. With
        // alpha 1, (0.9, 0.5, 0.4) averages 0.6 and becomes opaque white.
        const bool black = (r + g + b) / 3 < 0.5;
        if (al < 0.5)
            c = integer ? VK_BORDER_COLOR_INT_TRANSPARENT_BLACK
                        : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        else if (black)
            c = integer ? VK_BORDER_COLOR_INT_OPAQUE_BLACK : VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        else
            c = integer ? VK_BORDER_COLOR_INT_OPAQUE_WHITE : VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    }
    ci->borderColor = c;
    ci->unnormalizedCoordinates = VK_FALSE;
}

VkSampler vk_sampler(const uint32_t *tsc, int raise, int integer)
{
    raise = raise != 0;
    integer = integer != 0;
    uint32_t slot = tsc_hash(tsc, raise, integer) & (VK_SAMPLER_TAB - 1);
    bool empty = false;
    // Slots are never emptied, so the first empty one proves the header is absent. The mask wraps
    // the index because the table size is a power of two.
    for (int probe = 0; probe < VK_SAMPLER_TAB; probe++, slot = (slot + 1) & (VK_SAMPLER_TAB - 1)) {
        SamplerSlot &e = g_smp.tab[slot];
        if (!e.s) {
            empty = true;
            break;
        }
        if (e.raise == (uint32_t)raise && e.integer == (uint32_t)integer &&
            !memcmp(e.tsc, tsc, sizeof(e.tsc)))
            return e.s;
    }
    // Checked after the probe, so samplers already made are still found once the limit is reached.
    if (g_smp.n >= VK_SAMPLER_MAX || !empty) {
        if (!g_said_full.exchange(1))
            logf_(0, "vulkan: more than %d sampler states: the others use the first one\n",
                  VK_SAMPLER_MAX);
        return g_smp.first;
    }

    VkSamplerCreateInfo ci;
    VkSamplerCustomBorderColorCreateInfoEXT border;
    int custom;
    vk_sampler_info(tsc, raise, integer, g_smp.ncustom, &ci, &border, &custom);
    // border is a local, so this chain is valid only for the create call below; nothing of it is
    // kept in the table.
    if (custom)
        ci.pNext = &border;
    VkSampler s = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateSampler(g_vk.dev, &ci, nullptr, &s)))
        return VK_NULL_HANDLE;
    // Filled only after creation succeeded, so a refused header leaves the slot empty and the
    // counts unchanged.
    SamplerSlot &e = g_smp.tab[slot];
    memcpy(e.tsc, tsc, sizeof(e.tsc));
    e.raise = (uint32_t)raise;
    e.integer = (uint32_t)integer;
    e.s = s;
    g_smp.ncustom += (uint32_t)custom;
    if (!g_smp.n++)
        g_smp.first = s;
    return s;
}

VkSamplerStats vk_sampler_stats(void)
{
    return VkSamplerStats{g_smp.n, g_smp.ncustom, g_smp.first};
}
