// Advanced SIMD words the fast forms declined: the class of the word picks one family (or
// two, the second taking what the first declines), and a word no family lowers compiles as
// a call of the run-time library's executor kiv_simd.
#include <string.h>

#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/lower.h"
#include "common/cpu/recompiler/llvm/simd.h"

// Sorts a SIMD word into an encoding class with mask-and-compare tests and hands it to the
// lowering for that class, or emits a run-time call that executes the word. Where a class has
// several families, they are tried from left to right and stop at the first that answers 1.
// Several masks overlap, so the narrower test has to stay ahead of the wider one. The run-time
// path checks the call's result and reports an undefined instruction when it is zero.
int kiv_ir_more_simd(KivIr *ir, uint32_t w)
{
    // Tested in order; the first class that matches decides.
    if ((w & 0xBF000000) == 0x0C000000)
        return simd_ldst_multiple(ir, w);
    if ((w & 0xBF000000) == 0x0D000000)
        return simd_ldst_single(ir, w);
    if ((w & 0x9F200400) == 0x0E200400)
        return simd_int_three_same(ir, w, 0) || simd_fp_three_same(ir, w, 0);
    // The vector masks ignore bits 30 and 29, leaving Q and U to the family. The scalar masks
    // require bit 30 to be set, ignore only U, and pass 1 as the last argument.
    if ((w & 0xDF200400) == 0x5E200400)
        return simd_int_three_same(ir, w, 1) || simd_fp_three_same(ir, w, 1);
    // These words also satisfy the three-different test below, so this one must come first.
    if ((w & 0xBFE0FC00) == 0x0EE0E000)
        return simd_pmull64(ir, w);
    if ((w & 0x9F200C00) == 0x0E200000)
        return simd_int_three_diff(ir, w, 0);
    if ((w & 0xDF200C00) == 0x5E200000)
        return simd_int_three_diff(ir, w, 1);
    if ((w & 0x9F3E0C00) == 0x0E200800)
        return simd_byte_misc(ir, w) || simd_fp_abs_neg(ir, w) || simd_fp_misc(ir, w, 0) ||
               simd_fp_narrow(ir, w, 0) || simd_int_misc(ir, w, 0);
    if ((w & 0xDF3E0C00) == 0x5E200800)
        return simd_fp_misc(ir, w, 1) || simd_fp_narrow(ir, w, 1) || simd_int_misc(ir, w, 1);
    // Bit 20 is what separates this class from the two-register forms above.
    if ((w & 0x9F3E0C00) == 0x0E300800)
        return simd_int_across(ir, w) || simd_fp_across(ir, w);
    if ((w & 0xDF3E0C00) == 0x5E300800)
        return simd_int_pairwise(ir, w) || simd_fp_pairwise(ir, w);
    if ((w & 0x9FE08400) == 0x0E000400)
        return simd_elem_move(ir, w);
    if ((w & 0xFFE0FC00) == 0x5E000400)
        return simd_dup_scalar(ir, w);
    // A word with bits 22 to 19 all zero is an immediate move, not a shift. It would match the
    // next, wider mask too, so the order matters.
    if ((w & 0x9FF80400) == 0x0F000400)
        return simd_mod_imm(ir, w);
    if ((w & 0x9F800400) == 0x0F000400)
        return simd_fp_fixed_shift(ir, w, 0) || simd_shift_imm(ir, w, 0);
    if ((w & 0xDF800400) == 0x5F000400)
        return simd_fp_fixed_shift(ir, w, 1) || simd_shift_imm(ir, w, 1);
    if ((w & 0x9F000400) == 0x0F000000)
        return simd_int_by_element(ir, w, 0) || simd_fp_by_element(ir, w, 0);
    if ((w & 0xDF000400) == 0x5F000000)
        return simd_int_by_element(ir, w, 1) || simd_fp_by_element(ir, w, 1);
    if ((w & 0xBF208C00) == 0x0E000800)
        return simd_permute(ir, w);
    if ((w & 0xBFE08400) == 0x2E000000)
        return simd_ext(ir, w);
    if ((w & 0xBFE08C00) == 0x0E000000)
        return simd_tbl(ir, w);
    if ((w & 0xFFFF0C00) == 0x4E280800)
        return simd_aes(ir, w);
    if ((w & 0xFFE08C00) == 0x5E000000)
        return simd_sha(ir, w, (w >> 12) & 7);
    // Adding 16 keeps these opcodes apart from the three-register ones, which use 0 to 7: opcode 1
    // here arrives as 17.
    if ((w & 0xFFFF0C00) == 0x5E280800 && ((w >> 12) & 15) <= 2)
        return simd_sha(ir, w, 16 + ((w >> 12) & 15));
    return 0;
}

// Answers 0, with nothing emitted, unless the pattern name is one of the four listed. Otherwise it
// answers 1 even though the word may still prove undefined, since that is known only when the call
// runs.
int kiv_ir_simd_plain(KivIr *ir, uint32_t w, uint64_t pc, const KivA64Pattern *p, unsigned idx)
{
    (void)idx;
    static const char *const k_names[] = {"SIMD_LDST", "SIMD_LDST1", "SIMD_DP", "SIMD_DP2"};
    int known = 0;
    for (const char *name : k_names)
        known |= !strcmp(p->name, name);
    if (!known)
        return 0;
    LLVMTypeRef params[] = {ir->t_ptr, ir->t_ptr, ir->t_i32};
    LLVMValueRef fn = ir_extern(ir, "kiv_simd", ir->t_i32, params, 3);
    // The word itself is passed as a constant, so the executor decodes it again at run time.
    LLVMValueRef args[] = {ir->c, ir->M, ir_i32(ir, w)};
    LLVMValueRef ok = ir_call(ir, fn, args, 3);
    LLVMBasicBlockRef undef = ir_block(ir, "simd_undef");
    LLVMBasicBlockRef done = ir_block(ir, "simd_done");
    LLVMValueRef br =
        LLVMBuildCondBr(ir->b, LLVMBuildICmp(ir->b, LLVMIntEQ, ok, ir_i32(ir, 0), ""), undef, done);
    ir_unlikely(ir, br);
    LLVMPositionBuilderAtEnd(ir->b, undef);
    ir_set_pc(ir, ir_i64(ir, pc)); // the runtime's report names the word's own address
    ir_undef(ir, ir_i64(ir, pc), ir_i32(ir, w));
    // Both paths meet in done, and the builder is left there so that the code for the next
    // instruction continues from it.
    LLVMBuildBr(ir->b, done);
    LLVMPositionBuilderAtEnd(ir->b, done);
    return 1;
}
