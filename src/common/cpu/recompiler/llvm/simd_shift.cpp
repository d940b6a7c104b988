// Advanced SIMD shifts, two-register integer forms and immediates (declining until built).
#include "common/cpu/recompiler/llvm/simd.h"

int simd_byte_misc(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_int_misc(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}

int simd_mod_imm(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_shift_imm(KivIr *ir, uint32_t w, int scalar)
{
    (void)ir, (void)w, (void)scalar;
    return 0;
}
