// Scalar floating point before its lowering exists: every word is declined, so it compiles
// as a call of the library's one-instruction step (correct, slower).
#include "common/cpu/recompiler/llvm/lower.h"

int kiv_ir_fp_plain(KivIr *ir, uint32_t w, uint64_t pc, const KivA64Pattern *p, unsigned idx)
{
    (void)ir, (void)w, (void)pc, (void)p, (void)idx;
    return 0;
}
