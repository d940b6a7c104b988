// Advanced SIMD permutes, element copies and table lookups (declining until built).
#include "common/cpu/recompiler/llvm/simd.h"

int simd_elem_move(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_dup_scalar(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_permute(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_ext(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_tbl(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}
