// Ordinary instructions before their lowering exists: every one is declined, so the code
// generator compiles it as a call of the library's one-instruction step and counts it as a
// fallback. The generated code is then correct but slow.
#include "common/cpu/recompiler/llvm/codegen.h"

int kiv_ir_plain(KivIr *ir, uint32_t word, uint64_t pc, const KivA64Case *cs)
{
    (void)ir;
    (void)word;
    (void)pc;
    (void)cs;
    return 0;
}
