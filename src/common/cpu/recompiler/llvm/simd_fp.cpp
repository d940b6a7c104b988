// Advanced SIMD floating point (declining until built).
#include "common/cpu/recompiler/llvm/simd.h"

int simd_fp_abs_neg(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_fp_three_same(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_fp_misc(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_fp_narrow(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_fp_across(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_fp_pairwise(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_fp_fixed_shift(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_fp_by_element(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}
