// ASTC textures decoded on the GPU: the level's blocks go through a compute shader of our
// own into RGBA8 texels, band by band within the device's limits, then into the image.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/vk/surfaces.h"

// Decodes `depth` slices of w x h texels (tight blocks at `blocks`) into level `level`,
// array layer `layer` of t's image, which is in transfer-destination layout. 1 when the
// work was recorded; 0 when it could not be (the upload then fails and is retried).
int vk_astc_upload(VkCommandBuffer cb, Surf *t, const uint8_t *blocks, uint32_t w, uint32_t h,
                   uint32_t depth, uint32_t level, uint32_t layer);

// Decoder passes recorded (statistics and tests).
extern uint64_t g_vk_astc_passes;
// The most of the scratch buffer one pass uses (tests: to force bands).
void vk_astc_limit(uint64_t bytes);
