// Advanced SIMD cryptographic and polynomial instructions (declining until built).
#include "common/cpu/recompiler/llvm/simd.h"

int simd_pmull64(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_aes(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int simd_sha(KivIr *ir, uint32_t w, unsigned op)
{
    (void)ir, (void)w, (void)op;
    return 0;
}
