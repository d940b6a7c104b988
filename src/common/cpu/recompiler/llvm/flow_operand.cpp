// The operands of control-flow instructions: the taken condition of B.cond, CBZ/CBNZ and
// TBZ/TBNZ, the target register of BR, BLR and RET, and the immediate of SVC and BRK (also
// the answer for a word of no known pattern).
#include "common/cpu/recompiler/llvm/codegen.h"

#include <string.h>

#include "common/cpu/recompiler/llvm/ir_prims.h"

LLVMValueRef kiv_ir_flow_operand(KivIr *ir, uint32_t word, uint64_t pc, const KivA64Case *cs)
{
    (void)pc;
    const KivA64Pattern *p = kiv_a64_case_pattern(cs, nullptr);
    const char *name = p ? p->name : "";
    unsigned rt = word & 31, rn = (word >> 5) & 31;
    if (!strcmp(name, "BCOND")) {
        LLVMValueRef args[2] = {ir->c, ir_i32(ir, word & 15)};
        LLVMValueRef ok = ir_call_helper(ir, KIV_IR_COND_OK, args, 2);
        return LLVMBuildICmp(ir->b, LLVMIntNE, ok, ir_i32(ir, 0), "cond");
    }
    if (!strcmp(name, "CBZ")) {
        LLVMValueRef v = ir_rx(ir, rt);
        if (!(word >> 31))
            v = ir_u32(ir, v); // only the low word counts
        LLVMIntPredicate pred = (word >> 24 & 1) ? LLVMIntNE : LLVMIntEQ;
        return LLVMBuildICmp(ir->b, pred, v, LLVMConstNull(LLVMTypeOf(v)), "cbz");
    }
    if (!strcmp(name, "TBZ")) {
        unsigned bit = (word >> 31) << 5 | ((word >> 19) & 31);
        LLVMValueRef v = LLVMBuildLShr(ir->b, ir_rx(ir, rt), ir_i64(ir, bit), "");
        v = LLVMBuildAnd(ir->b, v, ir_i64(ir, 1), "");
        LLVMIntPredicate pred = (word >> 24 & 1) ? LLVMIntNE : LLVMIntEQ;
        return LLVMBuildICmp(ir->b, pred, v, ir_i64(ir, 0), "tbz");
    }
    if (!strcmp(name, "BR") || !strcmp(name, "BLR") || !strcmp(name, "RET"))
        return ir_rx(ir, rn);
    return ir_i32(ir, (word >> 5) & 0xFFFF);
}
