// Generated blocks for the differential harness, by class group, from fixed seeds: random
// words drawn from the decoder's classes (rejection-sampled against kiv_a32_decode and
// kiv_thumb_decode, so every word is one the translator accepts), biased register values
// (shift amounts 0, 1, 31, 32, 33, 255, the carry and overflow boundaries), random flags,
// every condition code, and Thumb IT blocks of every length and mask.
//
// Memory groups keep every access inside the data window: base registers point into it and
// are written only by their own writeback, offset registers hold small values, and each
// candidate's footprint is checked before it is taken. Stopping instructions (branches,
// SVC) come only last in a block, and branch targets land in the code windows' fill.
#pragma once

#include <stdint.h>

#include <vector>

#include "common/cpu/arm/diff_harness.h"

enum ArmGroup {
    GROUP_A32_DATA,   // data processing, multiplies, media and miscellaneous
    GROUP_A32_MEMORY, // single, extra, multiple, exclusive, acquire/release, barriers
    GROUP_A32_BRANCH, // branches, interworking, PC writes, SVC
    GROUP_THUMB_DATA, // 16- and 32-bit data processing, IT blocks
    GROUP_THUMB_MEMORY,
    GROUP_THUMB_BRANCH,
    GROUP_A32_EDGES,     // every shifter form and amount boundary, every condition and flag set
    GROUP_THUMB_EDGES,   // the same for Thumb, and IT blocks of every condition, length and mask
    GROUP_VFP,           // VFP arithmetic, conversions, compares, moves, VMRS (A32 and Thumb)
    GROUP_SIMD,          // Advanced SIMD integer, floating point, permutations, tables
    GROUP_CRYPTO,        // AES, SHA-1, SHA-256
    GROUP_VECTOR_MEMORY, // VLDR/VSTR/VLDM/VSTM and the element and structure forms
};

// count is ignored by the two edge groups, which are exhaustive tables.
std::vector<ArmCase> arm_generate(ArmGroup group, uint64_t seed, size_t count);
// The vector groups (vector_gen.cpp), which arm_generate passes on.
std::vector<ArmCase> arm_vector_generate(ArmGroup group, uint64_t seed, size_t count);
