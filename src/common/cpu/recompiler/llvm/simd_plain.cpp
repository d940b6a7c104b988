// Advanced SIMD before its lowering exists: the fast forms, the families and the call of
// the library's executor all decline, so every Advanced SIMD word compiles as a call of the
// library's one-instruction step (correct, slower).
#include "common/cpu/recompiler/llvm/lower.h"

int kiv_ir_fast_simd(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int kiv_ir_more_simd(KivIr *ir, uint32_t w)
{
    (void)ir, (void)w;
    return 0;
}

int kiv_ir_simd_plain(KivIr *ir, uint32_t w, uint64_t pc, const KivA64Pattern *p, unsigned idx)
{
    (void)ir, (void)w, (void)pc, (void)p, (void)idx;
    return 0;
}
