// The descriptor sets of the stages (the binding numbers live in shader_info.h).
#include "nx/gpu/shader/shader_info.h"

uint32_t shader_vk_set(int stage)
{
    switch (stage) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    case 4: return 1;
    default: return 0;
    }
}
