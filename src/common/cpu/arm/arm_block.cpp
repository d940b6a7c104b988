// The block frame: argument checks, entry checks, the A32 and Thumb instruction loops and
// where a block stops (see arm_block.h for the contract).
//
// Thumb IT state: inside a block the frame follows it at translation time and stores the
// CPSR IT bits only where they change, so every exit (a fault, a handled undefined
// instruction, an SVC, a block that ends inside an IT block) leaves the state the next
// instruction needs. A Thumb block can therefore be entered with a non-zero IT state; it then
// takes a resume path, in which each of its first (at most four) instructions reads its
// condition from CPSR at run time, until the state is exhausted and the path joins the plain
// translation at the following instruction.
#include "common/cpu/arm/arm_block.h"

#include <string.h>

#include "common/cpu/arm/arm_ir.h"

namespace {

constexpr size_t k_max_units = 0x10000;

bool options_ok(const KivArmCodegenOptions *o)
{
    return !o ||
           (o->abi == 1 && o->profile == KIV_ARM_PROFILE_A57 && o->memory == KIV_ARM_MEMORY_FLAT);
}

bool arguments_ok(LLVMModuleRef module, const char *name, const void *code, size_t count,
                  uint32_t pc, uint32_t align, const KivArmCodegenOptions *o)
{
    if (!options_ok(o) || !module || !name || !*name || !code || count < 1 || count > k_max_units ||
        pc % align)
        return false;
    return !LLVMGetNamedFunction(module, name) && !LLVMGetNamedGlobal(module, name);
}

// Creates the function and its builder, stores exit = syndrome = 0 and emits the entry
// checks; the builder is left in the block where the first instruction goes.
void open_block(ArmIR *a, LLVMModuleRef module, const char *name, uint32_t pc, int thumb,
                uint32_t first_unit)
{
    memset(a, 0, sizeof *a);
    a->mod = module;
    a->ctx = LLVMGetModuleContext(module);
    a->i1 = LLVMInt1TypeInContext(a->ctx);
    a->i8 = LLVMInt8TypeInContext(a->ctx);
    a->i16 = LLVMInt16TypeInContext(a->ctx);
    a->i32 = LLVMInt32TypeInContext(a->ctx);
    a->i64 = LLVMInt64TypeInContext(a->ctx);
    a->ptr = LLVMPointerTypeInContext(a->ctx, 0);
    a->vd = LLVMVoidTypeInContext(a->ctx);
    a->thumb = thumb;
    a->profile = KIV_ARM_PROFILE_A57;
    a->memory = KIV_ARM_MEMORY_FLAT;
    a->pc = pc;
    a->next = pc;
    auto scope = [&](LLVMMetadataRef domain, const char *name) {
        LLVMMetadataRef ops[2] = {LLVMMDStringInContext2(a->ctx, name, strlen(name)), domain};
        LLVMMetadataRef node = LLVMMDNodeInContext2(a->ctx, ops, 2);
        return LLVMMetadataAsValue(a->ctx, LLVMMDNodeInContext2(a->ctx, &node, 1));
    };
    LLVMMetadataRef dname = LLVMMDStringInContext2(a->ctx, "kiv.arm", 7);
    LLVMMetadataRef domain = LLVMMDNodeInContext2(a->ctx, &dname, 1);
    a->scope_cpu = scope(domain, "kiv.arm.cpu");
    a->scope_guest = scope(domain, "kiv.arm.guest");
    a->kind_scope = LLVMGetMDKindIDInContext(a->ctx, "alias.scope", 11);
    a->kind_noalias = LLVMGetMDKindIDInContext(a->ctx, "noalias", 7);
    LLVMTypeRef type = LLVMFunctionType(a->vd, &a->ptr, 1, 0);
    a->fn = LLVMAddFunction(module, name, type);
    LLVMSetLinkage(a->fn, LLVMExternalLinkage);
    LLVMSetFunctionCallConv(a->fn, LLVMWin64CallConv);
    a->cpu = LLVMGetParam(a->fn, 0);
    a->b = LLVMCreateBuilderInContext(a->ctx);
    LLVMBasicBlockRef entry = block(a, "entry");
    LLVMPositionBuilderAtEnd(a->b, entry);
    // Field addresses go in front of the first instruction of the entry block, so each is
    // computed once and dominates every use.
    LLVMValueRef off = c64(a, ARM_OFF_EXIT);
    LLVMValueRef first = LLVMBuildGEP2(a->b, a->i8, a->cpu, &off, 1, "");
    a->fields[ARM_OFF_EXIT / 4] = first;
    a->fields_at = LLVMCreateBuilderInContext(a->ctx);
    LLVMPositionBuilderBefore(a->fields_at, first);
    (void)entry;

    put(a, ARM_OFF_EXIT, c32(a, 0));
    put(a, ARM_OFF_SYNDROME, c32(a, 0));
    auto entry_check = [&](LLVMValueRef failed, uint32_t code, uint32_t syndrome) {
        LLVMBasicBlockRef fault = block(a, "fault"), ok = block(a, "ok");
        LLVMBuildCondBr(a->b, failed, fault, ok);
        LLVMPositionBuilderAtEnd(a->b, fault);
        trap(a, code, c32(a, syndrome));
        LLVMPositionBuilderAtEnd(a->b, ok);
    };
    LLVMBuilderRef b = a->b;
    entry_check(LLVMBuildICmp(b, LLVMIntNE, get(a, ARM_OFF_R + 60, a->i32), c32(a, pc), ""),
                ARM_EXIT_BAD_ENTRY, pc);
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    LLVMValueRef t = LLVMBuildAnd(b, cpsr, c32(a, ARM_CPSR_T), "");
    entry_check(LLVMBuildICmp(b, thumb ? LLVMIntEQ : LLVMIntNE, t, c32(a, 0), ""),
                ARM_EXIT_BAD_ENTRY, first_unit);
    entry_check(
        LLVMBuildICmp(b, LLVMIntNE, LLVMBuildAnd(b, cpsr, c32(a, ARM_CPSR_E), ""), c32(a, 0), ""),
        ARM_EXIT_ENDIAN, first_unit);
    a->mem = get(a, ARM_OFF_MEM, a->ptr);
    LLVMValueRef size = get(a, ARM_OFF_MEM_SIZE, a->i64);
    const uint64_t top = 0x100000000ull;
    a->limit = LLVMBuildSelect(b, LLVMBuildICmp(b, LLVMIntUGT, size, c64(a, top), ""), c64(a, top),
                               size, "");
}

void close_block(ArmIR *a)
{
    if (!terminated(a))
        LLVMBuildRetVoid(a->b);
    LLVMDisposeBuilder(a->b);
    LLVMDisposeBuilder(a->fields_at);
}

// Runs body under condition cond (i1): "execute" and "skip" meet in "next"; skip stores
// next into r15. Returns whether body ended the block.
template <typename Body>
int conditional(ArmIR *a, LLVMValueRef cond, Body body)
{
    LLVMBasicBlockRef execute = block(a, "execute"), skip = block(a, "skip"),
                      next = block(a, "next");
    LLVMBuildCondBr(a->b, cond, execute, skip);
    LLVMPositionBuilderAtEnd(a->b, execute);
    const int stops = body();
    if (!terminated(a)) {
        if (!stops)
            setreg(a, 15, c32(a, a->next));
        LLVMBuildBr(a->b, next);
    }
    LLVMPositionBuilderAtEnd(a->b, skip);
    setreg(a, 15, c32(a, a->next));
    LLVMBuildBr(a->b, next);
    LLVMPositionBuilderAtEnd(a->b, next);
    return stops;
}

void set_it(ArmIR *a, LLVMValueRef bits)
{
    LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
    put(a, ARM_OFF_CPSR,
        LLVMBuildOr(a->b, LLVMBuildAnd(a->b, cpsr, c32(a, ~ARM_CPSR_IT), ""), bits, ""));
}

// ---- Thumb ------------------------------------------------------------------------------

// One decoded Thumb instruction of the block.
struct ThumbInsn {
    uint32_t pc, len; // len 0: the undefined tail
    uint32_t hw1, hw2;
    bool has_second; // a second halfword lies inside the block
    KivThumb t;
};

// Decodes the instruction at halfword u; false when the rest of the block is the undefined
// tail (also recorded in *ti, whose len is then 0).
bool thumb_decode_at(const uint16_t *hw, size_t count, size_t u, uint32_t pc, ThumbInsn *ti)
{
    ti->pc = pc + 2 * (uint32_t)u;
    ti->hw1 = hw[u];
    ti->has_second = u + 1 < count;
    ti->hw2 = ti->has_second ? hw[u + 1] : 0;
    ti->len = kiv_thumb_decode_profile(KIV_ARM_PROFILE_A57, ti->hw1, ti->hw2, &ti->t);
    if (ti->len == 2 && u + 1 >= count)
        ti->len = 0;
    return ti->len != 0;
}

// The undefined-instruction tail: ends the block, whatever the IT condition. A handler that
// emulates it goes on after it with the IT state advanced past it (it_after, the CPSR IT
// bits, or null outside an IT block). Returns the halfwords it covers.
uint32_t undefined_tail(ArmIR *a, const ThumbInsn *ti, LLVMValueRef it_after)
{
    const bool wide = kiv_thumb_is_32bit(ti->hw1) && ti->has_second;
    a->pc = ti->pc;
    a->word = ti->hw1;
    a->next = ti->pc + (wide ? 4 : 2);
    a->in_it = 0;
    a->it_after = it_after;
    setreg(a, 15, c32(a, ti->pc));
    trap(a, ARM_EXIT_UNDEFINED, c32(a, wide ? ti->hw1 | ti->hw2 << 16 : ti->hw1));
    return wide ? 2 : 1;
}

// Emits one Thumb instruction of the plain path (IT state known at translation time).
// itstate: the state covering this instruction (0 none). Returns 1 when it ends the block.
int thumb_plain(ArmIR *a, const ThumbInsn *ti, uint32_t itstate)
{
    a->pc = ti->pc;
    a->word = ti->hw1;
    a->next = ti->pc + 2 * ti->len;
    a->in_it = itstate != 0;
    const uint32_t after = arm_it_advance(itstate);
    a->it_after = itstate ? c32(a, arm_cpsr_it(after)) : nullptr;
    setreg(a, 15, c32(a, ti->pc));
    const unsigned cond = itstate >> 4;
    if (!itstate || cond == 14) {
        const int stops = thumb_instruction(a, &ti->t);
        if (!stops && !terminated(a))
            setreg(a, 15, c32(a, a->next));
        return stops;
    }
    return conditional(a, condition(a, cond), [&] { return thumb_instruction(a, &ti->t); });
}

LLVMValueRef thumb_translate(LLVMModuleRef module, const char *name, const uint16_t *hw,
                             size_t count, uint32_t pc, size_t *consumed)
{
    ArmIR ir, *a = &ir;
    open_block(a, module, name, pc, 1, hw[0]);
    LLVMBuilderRef b = a->b;

    // Entered inside an IT block: the resume path.
    LLVMBasicBlockRef resume = block(a, "resume"), plain = block(a, "plain");
    LLVMValueRef it_bits = LLVMBuildAnd(b, get(a, ARM_OFF_CPSR, a->i32), c32(a, ARM_CPSR_IT), "");
    LLVMBuildCondBr(b, LLVMBuildICmp(b, LLVMIntNE, it_bits, c32(a, 0), ""), resume, plain);
    LLVMPositionBuilderAtEnd(b, plain);

    // The plain path, remembering the first instructions and where each begins.
    constexpr unsigned k_resume = 4;
    ThumbInsn first[k_resume + 1];
    LLVMBasicBlockRef begin[k_resume + 1] = {};
    unsigned n_first = 0;
    uint32_t itstate = 0, stored = 0;
    size_t u = 0;
    while (u < count) {
        ThumbInsn ti;
        const bool ok = thumb_decode_at(hw, count, u, pc, &ti);
        if (n_first <= k_resume) {
            begin[n_first] = block(a, "insn");
            LLVMBuildBr(b, begin[n_first]);
            LLVMPositionBuilderAtEnd(b, begin[n_first]);
            first[n_first++] = ti;
        }
        if (itstate != stored) {
            set_it(a, c32(a, arm_cpsr_it(itstate)));
            stored = itstate;
        }
        if (!ok) {
            u += undefined_tail(a, &ti,
                                itstate ? c32(a, arm_cpsr_it(arm_it_advance(itstate))) : nullptr);
            break;
        }
        const int stops = thumb_plain(a, &ti, itstate);
        u += ti.len;
        if (ti.t.shape == TH_IT)
            itstate = ti.t.imm & 0xFF;
        else
            itstate = arm_it_advance(itstate);
        if (stops || terminated(a))
            break;
    }
    if (!terminated(a)) {
        if (itstate != stored)
            set_it(a, c32(a, arm_cpsr_it(itstate)));
        LLVMBuildRetVoid(b);
    }

    // The resume path: instruction i runs under the condition in CPSR while the IT state is
    // non-zero, and joins the plain path at begin[i] as soon as it is zero. With four
    // instructions run the state is always exhausted.
    LLVMPositionBuilderAtEnd(b, resume);
    const unsigned n_resume = n_first < k_resume ? n_first : k_resume;
    for (unsigned i = 0; i < n_resume; i++) {
        const ThumbInsn *ti = &first[i];
        LLVMValueRef cpsr = get(a, ARM_OFF_CPSR, a->i32);
        LLVMValueRef st = LLVMBuildOr(
            b, LLVMBuildAnd(b, LLVMBuildLShr(b, cpsr, c32(a, 25), ""), c32(a, 3), ""),
            LLVMBuildShl(b,
                         LLVMBuildAnd(b, LLVMBuildLShr(b, cpsr, c32(a, 10), ""), c32(a, 0x3F), ""),
                         c32(a, 2), ""),
            "");
        LLVMBasicBlockRef active = block(a, "it.active");
        LLVMBuildCondBr(b, LLVMBuildICmp(b, LLVMIntEQ, st, c32(a, 0), ""), begin[i], active);
        LLVMPositionBuilderAtEnd(b, active);
        a->pc = ti->pc;
        a->word = ti->hw1;
        a->next = ti->pc + 2 * ti->len;
        a->in_it = 1;
        // ITAdvance at run time: keep bits 7:5, shift bits 4:0 left, zero when bits 2:0 are.
        LLVMValueRef adv =
            LLVMBuildOr(b, LLVMBuildAnd(b, st, c32(a, 0xE0), ""),
                        LLVMBuildAnd(b, LLVMBuildShl(b, st, c32(a, 1), ""), c32(a, 0x1F), ""), "");
        adv = LLVMBuildSelect(
            b, LLVMBuildICmp(b, LLVMIntEQ, LLVMBuildAnd(b, st, c32(a, 7), ""), c32(a, 0), ""),
            c32(a, 0), adv, "");
        LLVMValueRef after =
            LLVMBuildOr(b, LLVMBuildShl(b, LLVMBuildAnd(b, adv, c32(a, 3), ""), c32(a, 25), ""),
                        LLVMBuildShl(b, LLVMBuildLShr(b, adv, c32(a, 2), ""), c32(a, 10), ""), "");
        a->it_after = after;
        if (!ti->len) {
            undefined_tail(a, ti, after);
            break;
        }
        setreg(a, 15, c32(a, ti->pc));
        if (ti->t.shape == TH_IT) {
            // IT inside an IT block is UNPREDICTABLE.
            trap(a, ARM_EXIT_UNDEFINED, c32(a, ti->hw1));
            break;
        }
        const int stops = conditional(a, cond_value(a, LLVMBuildLShr(b, st, c32(a, 4), "")),
                                      [&] { return thumb_instruction(a, &ti->t); });
        if (terminated(a))
            break;
        a->it_after = after;
        store_it_after(a);
        if (stops || i + 1 == n_first) {
            LLVMBuildRetVoid(b); // the plain path ends here too
            break;
        }
    }
    if (!terminated(a))
        LLVMBuildBr(b, begin[n_resume]);
    close_block(a);
    if (consumed)
        *consumed = u;
    return a->fn;
}

// ---- A32 --------------------------------------------------------------------------------

LLVMValueRef a32_translate(LLVMModuleRef module, const char *name, const uint32_t *words,
                           size_t count, uint32_t pc, size_t *consumed)
{
    ArmIR ir, *a = &ir;
    open_block(a, module, name, pc, 0, words[0]);
    size_t i = 0;
    while (i < count) {
        const uint32_t w = words[i];
        a->pc = pc + 4 * (uint32_t)i;
        a->word = w;
        a->next = a->pc + 4;
        i++;
        setreg(a, 15, c32(a, a->pc));
        const KivA32Kind kind = kiv_a32_decode_profile(a->profile, w);
        const int stops =
            conditional(a, condition(a, w >> 28), [&] { return instruction(a, kind); });
        if (stops)
            break;
    }
    close_block(a);
    if (consumed)
        *consumed = i;
    return a->fn;
}

} // namespace

LLVMValueRef kiv_arm_llvm_block_ex(LLVMModuleRef module, const char *name, const uint32_t *words,
                                   size_t count, uint32_t pc, size_t *consumed,
                                   const KivArmCodegenOptions *options)
{
    if (consumed)
        *consumed = 0;
    if (!arguments_ok(module, name, words, count, pc, 4, options))
        return nullptr;
    return a32_translate(module, name, words, count, pc, consumed);
}

LLVMValueRef kiv_arm_llvm_block(LLVMModuleRef module, const char *name, const uint32_t *words,
                                size_t count, uint32_t pc, size_t *consumed)
{
    return kiv_arm_llvm_block_ex(module, name, words, count, pc, consumed, nullptr);
}

LLVMValueRef kiv_thumb_llvm_block_ex(LLVMModuleRef module, const char *name,
                                     const uint16_t *halfwords, size_t count, uint32_t pc,
                                     size_t *consumed, const KivArmCodegenOptions *options)
{
    if (consumed)
        *consumed = 0;
    if (!arguments_ok(module, name, halfwords, count, pc, 2, options))
        return nullptr;
    return thumb_translate(module, name, halfwords, count, pc, consumed);
}

LLVMValueRef kiv_thumb_llvm_block(LLVMModuleRef module, const char *name, const uint16_t *halfwords,
                                  size_t count, uint32_t pc, size_t *consumed)
{
    return kiv_thumb_llvm_block_ex(module, name, halfwords, count, pc, consumed, nullptr);
}
