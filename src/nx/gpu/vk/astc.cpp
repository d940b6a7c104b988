// ASTC decode on the GPU (see astc.h).
#include "nx/gpu/vk/astc.h"

int vk_astc_upload(VkCommandBuffer, Surf *, const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t,
                   uint32_t)
{
    return 0;
}
