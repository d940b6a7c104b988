// Samplers: the console's sampler headers (TSC entries, eight words each in guest memory)
// turned into Vulkan samplers, each made once and kept for the rest of the run, so that a
// header bound again costs one hash and one 32-byte compare.
//
// Invariants (all under the renderer lock): the table's slots are never freed or rebuilt;
// at most VK_SAMPLER_MAX samplers are made, and once that many exist (or no slot is left on
// the probe) every other header is answered with the first sampler made.
#pragma once

#include <volk.h>

#include <stdint.h>

enum {
    VK_SAMPLER_TAB = 4096,
    VK_SAMPLER_MAX = 3072,
};

// The sampler of TSC entry `tsc` (eight words), or null when the device refused it (the
// next request tries again). `raise`: the anisotropy setting may raise this sampler's
// anisotropy; `integer`: the sampler serves an integer texture (border words are integers).
VkSampler vk_sampler(const uint32_t *tsc, int raise, int integer);

// Counters for the statistics and the tests.
struct VkSamplerStats {
    uint32_t n;       // samplers made
    uint32_t ncustom; // of those, with a border colour of their own
    VkSampler first;  // the first made, which serves once the table is full
};
VkSamplerStats vk_sampler_stats(void);

// The create info the header gives on this device (exposed for the tests); *custom is set
// when it carries a border colour of its own (in *border, chained by the caller).
void vk_sampler_info(const uint32_t *tsc, int raise, int integer, uint32_t ncustom,
                     VkSamplerCreateInfo *ci, VkSamplerCustomBorderColorCreateInfoEXT *border,
                     int *custom);
