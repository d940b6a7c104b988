// Advanced SIMD structure loads and stores (declining until built).
#include "common/cpu/recompiler/llvm/simd.h"

int simd_ldst_multiple(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_ldst_single(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}
