// The compute-shader direct translator: compute programs within its instruction set become
// SPIR-V modules without the general path. `shader_to_spirv` tries it first for stage 5.
#pragma once

#include "nx/gpu/shader/shader_info.h"

#include <cstdint>

// Null when the program is outside what this translator takes; the general path follows.
uint32_t *shader_compute_to_spirv(const uint8_t *code, uint32_t max_bytes, ShaderInfo *si,
                                  uint32_t *word_count, int can_flush, int can_preserve);
