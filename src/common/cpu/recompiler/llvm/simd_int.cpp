// Advanced SIMD integer arithmetic (declining until built).
#include "common/cpu/recompiler/llvm/simd.h"

int simd_int_three_same(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_int_three_diff(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_int_across(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_int_pairwise(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_int_by_element(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}
