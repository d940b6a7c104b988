// Advanced SIMD forms lowered before any look-up by pattern (declining until built).
#include "common/cpu/recompiler/llvm/lower.h"
#include "common/cpu/recompiler/llvm/simd.h"

int kiv_ir_fast_simd(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}
