// The stage interface: the interface variables a program's stage needs, declared before the
// entry point is written.
#pragma once

#include "nx/gpu/shader/translate.h"

#include <cstdint>
#include <vector>

// Declares the program's interface variables and appends them to the entry point's list.
void stage_declare(DirectCtx *c, std::vector<uint32_t> &iface);
// The interpolation of fragment input i from the header: 1 flat, 2 perspective, 3 linear.
int ipa_interpolation(const uint32_t *sph, uint32_t i);
