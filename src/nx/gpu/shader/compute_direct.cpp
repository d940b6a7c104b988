// Stand-in for the compute-shader direct translator until it is built: it takes no program,
// so every compute program goes through the general path of shader_to_spirv.
#include "nx/gpu/shader/compute_direct.h"

uint32_t *shader_compute_to_spirv(const uint8_t *, uint32_t, ShaderInfo *, uint32_t *, int, int)
{
    return nullptr;
}
