// kiv_ir_fp_run: a speculative run of floating-point words (see fp_fast.h). In a
// chain of arithmetic each word's own predicate costs more than the operation; the run
// tests the floating-point mode once on entry, each result once at its end, and branches
// twice.
#include <string.h>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/fp_fast.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/lower.h"

namespace {

// The registers a word may name: Rd, Rn, Ra and Rm.
void registers_of(uint32_t w, bool *named)
{
    for (unsigned lo : {0u, 5u, 10u, 16u})
        named[(w >> lo) & 31] = true;
}

LLVMValueRef shadow_of(KivIr *ir, LLVMValueRef shadow, unsigned n)
{
    LLVMValueRef at = ir_i64(ir, 16 * n);
    return LLVMBuildInBoundsGEP2(ir->b, ir->t_i8, shadow, &at, 1, "");
}

// Copies register n between the record and the run's stack copy.
void move(KivIr *ir, LLVMValueRef shadow, unsigned n, bool to_record)
{
    LLVMTypeRef t = LLVMVectorType(ir->t_i64, 2);
    LLVMValueRef from = to_record ? shadow_of(ir, shadow, n) : ir_cpu(ir, ir_off_v(n));
    LLVMValueRef v = LLVMBuildLoad2(ir->b, t, from, "");
    LLVMSetAlignment(v, 8);
    LLVMValueRef to = to_record ? ir_cpu(ir, ir_off_v(n)) : shadow_of(ir, shadow, n);
    LLVMValueRef st = LLVMBuildStore(ir->b, v, to);
    LLVMSetAlignment(st, 8);
    ir_tag_cpu(ir, to_record ? st : v);
}

// The function's stack copy of the vector registers, one for all its runs (an unoptimised
// build keeps it in the frame): with its other allocas, where SROA takes it apart.
LLVMValueRef shadow_of_function(KivIr *ir)
{
    LLVMBasicBlockRef entry = LLVMGetEntryBasicBlock(ir->fn);
    LLVMValueRef first = LLVMGetFirstInstruction(entry);
    for (LLVMValueRef i = first; i && LLVMIsAAllocaInst(i); i = LLVMGetNextInstruction(i)) {
        size_t length = 0;
        const char *name = LLVMGetValueName2(i, &length);
        if (length == 6 && !memcmp(name, "fp_run", 6))
            return i;
    }
    LLVMBuilderRef eb = LLVMCreateBuilderInContext(ir->ctx);
    if (first)
        LLVMPositionBuilderBefore(eb, first);
    else
        LLVMPositionBuilderAtEnd(eb, entry);
    LLVMValueRef shadow = LLVMBuildAlloca(eb, LLVMArrayType(ir->t_i8, 512), "fp_run");
    LLVMSetAlignment(shadow, 16);
    LLVMDisposeBuilder(eb);
    return shadow;
}

} // namespace

unsigned kiv_ir_fp_run(KivIr *ir, const uint32_t *words, unsigned count, uint64_t pc)
{
    // Only where two words or more have a test to share: moves alone gain nothing.
    unsigned n = 0, tested = 0;
    for (int kind; n < count && (kind = kiv_ir_fp_speculable(ir, words[n])); n++)
        tested += kind == 1;
    if (tested < 2)
        return 0;
    bool named[32] = {}, written[32] = {};
    for (unsigned i = 0; i < n; i++) {
        registers_of(words[i], named);
        written[words[i] & 31] = true;
    }

    // The run's words assume its entry state; without it they run the ordinary way at once.
    LLVMBasicBlockRef body = ir_block(ir, "fp_run"), redo = ir_block(ir, "fp_redo");
    LLVMBasicBlockRef join = ir_block(ir, "fp_run_end");
    LLVMValueRef off = LLVMBuildNot(ir->b, ir_fp_run_entry(ir), "");
    ir_unlikely(ir, LLVMBuildCondBr(ir->b, off, redo, body));
    LLVMPositionBuilderAtEnd(ir->b, body);

    LLVMValueRef shadow = shadow_of_function(ir);
    for (unsigned r = 0; r < 32; r++)
        if (named[r])
            move(ir, shadow, r, false);
    KivFpRun run = {};
    ir->fp_run = &run;
    ir->v_shadow = shadow;
    for (unsigned i = 0; i < n; i++) {
        if (kiv_ir_simd_fp_speculable(ir, words[i])) {
            if (!kiv_ir_fast_simd(ir, words[i]))
                kiv_ir_more_simd(ir, words[i]);
            continue;
        }
        unsigned idx = 0;
        const KivA64Pattern *p = kiv_a64_case_pattern(kiv_a64_decode(words[i]), &idx);
        kiv_ir_fp_plain(ir, words[i], pc + 4ull * i, p, idx);
    }
    ir->fp_run = nullptr;
    ir->v_shadow = nullptr;

    LLVMBasicBlockRef commit = ir_block(ir, "fp_commit");
    LLVMValueRef fail = LLVMBuildNot(ir->b, ir_fp_run_check(ir, run), "");
    ir_unlikely(ir, LLVMBuildCondBr(ir->b, fail, redo, commit));
    LLVMPositionBuilderAtEnd(ir->b, commit);
    for (unsigned r = 0; r < 32; r++)
        if (written[r])
            move(ir, shadow, r, true);
    LLVMBuildBr(ir->b, join);

    LLVMPositionBuilderAtEnd(ir->b, redo);
    for (unsigned i = 0; i < n; i++)
        kiv_ir_plain(ir, words[i], pc + 4ull * i, kiv_a64_decode(words[i]));
    LLVMBuildBr(ir->b, join);
    LLVMPositionBuilderAtEnd(ir->b, join);
    return n;
}
