// Guest registers in host registers: once the helpers are inlined, every guest function's
// accesses to the general, vector, flag and floating-point control words of the CPU record
// are moved onto stack copies, which LLVM then keeps in host registers. The copies are
// loaded at the entry, written back before every call that is handed the record and
// before every return, and loaded again after such a call. The library's floating-point
// routines only read FPCR and write FPSR, so around them only FPSR goes back and forth:
// a loop whose rare slow side calls one keeps everything else in host registers.
#include <string.h>

#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"

namespace {

// Slots: 0-31 x0-x30 and sp, 32-63 v0-v31, 64 the four flag words, 65 FPCR with FPSR.
enum : unsigned { slot_flags = 64, slot_fpctl = 65, slot_count = 66 };

unsigned slot_base(unsigned s)
{
    return s < 32 ? 8 * s : s < 64 ? ir_off_v(s - 32) : s == slot_flags ? ir_off_n : ir_off_fpcr;
}

unsigned slot_size(unsigned s)
{
    return s < 32 ? 8 : s < 64 ? 16 : s == slot_flags ? 16 : 8;
}

// The slot that [offset, offset + size) lies in, slot_count when there is none; *overlaps
// says whether the range touches any slot at all.
unsigned slot_of(unsigned offset, uint64_t size, bool *overlaps)
{
    unsigned found = slot_count;
    *overlaps = false;
    for (unsigned s = 0; s < slot_count; s++) {
        uint64_t lo = slot_base(s), hi = lo + slot_size(s);
        if (offset >= hi || offset + size <= lo)
            continue;
        *overlaps = true;
        if (offset >= lo && offset + size <= hi)
            found = s;
    }
    return found;
}

struct Use {
    LLVMValueRef inst;
    unsigned operand; // which operand is the pointer
    unsigned offset;  // byte offset into the record
    unsigned slot;
};

struct Scan {
    KivIr *ir = nullptr;
    LLVMValueRef c = nullptr;
    std::vector<Use> uses;
    std::vector<LLVMValueRef> calls; // calls handed the record itself
    bool bad[slot_count] = {};
    bool dirty[slot_count] = {};
    bool seen[slot_count] = {};
    bool escaped = false;

    uint64_t store_size(LLVMTypeRef t)
    {
        return LLVMStoreSizeOfType(LLVMGetModuleDataLayout(ir->mod), t);
    }

    void touch(LLVMValueRef inst, unsigned operand, unsigned offset, uint64_t size, bool write,
               bool plain)
    {
        bool overlaps = false;
        unsigned s = slot_of(offset, size, &overlaps);
        if (!overlaps)
            return;
        if (s == slot_count || !plain) {
            for (unsigned k = 0; k < slot_count; k++)
                if (slot_base(k) < offset + size && offset < slot_base(k) + slot_size(k))
                    bad[k] = true;
            return;
        }
        seen[s] = true;
        dirty[s] |= write;
        uses.push_back({inst, operand, offset, s});
    }

    static bool memory_intrinsic(const char *name)
    {
        return !strncmp(name, "llvm.memcpy", 11) || !strncmp(name, "llvm.memmove", 12) ||
               !strncmp(name, "llvm.memset", 11);
    }

    // Every use of p, a pointer offset bytes into the record.
    void walk(LLVMValueRef p, unsigned offset)
    {
        for (LLVMUseRef u = LLVMGetFirstUse(p); u && !escaped; u = LLVMGetNextUse(u)) {
            LLVMValueRef user = LLVMGetUser(u);
            if (LLVMIsAGetElementPtrInst(user) && LLVMGetOperand(user, 0) == p) {
                LLVMValueRef idx =
                    LLVMGetNumOperands(user) == 2 ? LLVMGetOperand(user, 1) : nullptr;
                int64_t step = idx && LLVMIsAConstantInt(idx) ? LLVMConstIntGetSExtValue(idx) : -1;
                // Only constant offsets inside the record keep track of what is touched.
                if (step < 0 || offset + step >= 0x10000 ||
                    LLVMGetGEPSourceElementType(user) != ir->t_i8) {
                    escaped = true;
                    return;
                }
                walk(user, offset + (unsigned)step);
            } else if (LLVMIsALoadInst(user)) {
                bool plain =
                    !LLVMGetVolatile(user) && LLVMGetOrdering(user) == LLVMAtomicOrderingNotAtomic;
                touch(user, 0, offset, store_size(LLVMTypeOf(user)), false, plain);
            } else if (LLVMIsAStoreInst(user) && LLVMGetOperand(user, 1) == p &&
                       LLVMGetOperand(user, 0) != p) {
                bool plain =
                    !LLVMGetVolatile(user) && LLVMGetOrdering(user) == LLVMAtomicOrderingNotAtomic;
                touch(user, 1, offset, store_size(LLVMTypeOf(LLVMGetOperand(user, 0))), true,
                      plain);
            } else if (LLVMIsACallInst(user)) {
                LLVMValueRef callee = LLVMGetCalledValue(user);
                size_t length = 0;
                const char *name =
                    LLVMIsAFunction(callee) ? LLVMGetValueName2(callee, &length) : "";
                unsigned args = (unsigned)LLVMGetNumArgOperands(user);
                if (memory_intrinsic(name)) {
                    LLVMValueRef n = LLVMGetOperand(user, 2);
                    LLVMValueRef vol = LLVMGetOperand(user, 3);
                    if (!LLVMIsAConstantInt(n) || !LLVMIsAConstantInt(vol) ||
                        LLVMConstIntGetZExtValue(vol)) {
                        escaped = true;
                        return;
                    }
                    uint64_t size = LLVMConstIntGetZExtValue(n);
                    for (unsigned k = 0; k < 2; k++)
                        if (LLVMGetOperand(user, k) == p)
                            touch(user, k, offset, size, k == 0, true);
                } else if (p == c) {
                    bool handed = false;
                    for (unsigned k = 0; k < args; k++)
                        handed |= LLVMGetOperand(user, k) == p;
                    if (!handed || LLVMGetCalledValue(user) == p) {
                        escaped = true;
                        return;
                    }
                    calls.push_back(user);
                } else {
                    escaped = true;
                    return;
                }
            } else {
                escaped = true;
                return;
            }
        }
    }
};

// A library floating-point routine: it reads FPCR and may set FPSR bits, nothing else.
bool fp_routine(LLVMValueRef call)
{
    LLVMValueRef callee = LLVMGetCalledValue(call);
    size_t length = 0;
    return LLVMIsAFunction(callee) && !strncmp(LLVMGetValueName2(callee, &length), "kiv_fp_", 7);
}

struct Promote {
    KivIr *ir = nullptr;
    LLVMValueRef fn = nullptr, c = nullptr;
    Scan scan;
    LLVMValueRef copy[slot_count] = {};

    LLVMTypeRef slot_type(unsigned s)
    {
        if (s < 32 || s == slot_flags)
            return ir->t_i64;
        if (s == slot_fpctl)
            return ir->t_i32;
        return LLVMVectorType(ir->t_i64, 2);
    }

    LLVMValueRef local(unsigned s, unsigned within)
    {
        if (!within)
            return copy[s];
        LLVMValueRef idx = ir_i64(ir, within);
        return LLVMBuildInBoundsGEP2(ir->b, ir->t_i8, copy[s], &idx, 1, "");
    }

    // Copies slot s between the record and its stack copy, in the pieces of slot_type.
    void move(unsigned s, bool to_record, unsigned from_piece = 0)
    {
        LLVMTypeRef t = slot_type(s);
        unsigned piece = (unsigned)LLVMStoreSizeOfType(LLVMGetModuleDataLayout(ir->mod), t);
        for (unsigned at = from_piece * piece; at < slot_size(s); at += piece) {
            LLVMValueRef from = to_record ? local(s, at) : ir_cpu(ir, slot_base(s) + at);
            LLVMValueRef v = LLVMBuildLoad2(ir->b, t, from, "");
            LLVMSetAlignment(v, 8);
            LLVMValueRef to = to_record ? ir_cpu(ir, slot_base(s) + at) : local(s, at);
            LLVMValueRef st = LLVMBuildStore(ir->b, v, to);
            LLVMSetAlignment(st, 8);
            ir_tag_cpu(ir, to_record ? st : v);
        }
    }

    bool promoted(unsigned s) const { return copy[s] != nullptr; }

    void write_back()
    {
        for (unsigned s = 0; s < slot_count; s++)
            if (promoted(s) && scan.dirty[s])
                move(s, true);
    }

    void reload()
    {
        for (unsigned s = 0; s < slot_count; s++)
            if (promoted(s))
                move(s, false);
    }

    void run()
    {
        scan.walk(c, 0);
        if (scan.escaped)
            return;
        LLVMBasicBlockRef entry = LLVMGetEntryBasicBlock(fn);
        LLVMValueRef first = LLVMGetFirstInstruction(entry);
        while (first && LLVMIsAAllocaInst(first))
            first = LLVMGetNextInstruction(first);
        if (!first)
            return;
        bool any = false;
        for (unsigned s = 0; s < slot_count; s++) {
            if (!scan.seen[s] || scan.bad[s])
                continue;
            LLVMPositionBuilderBefore(ir->b, LLVMGetFirstInstruction(entry));
            copy[s] = LLVMBuildAlloca(ir->b,
                                      s < 32 || s == slot_fpctl || s == slot_flags
                                          ? LLVMArrayType(ir->t_i8, slot_size(s))
                                          : LLVMArrayType(ir->t_i8, 16),
                                      "");
            LLVMSetAlignment(copy[s], 16);
            any = true;
        }
        if (!any)
            return;

        // Redirect the accesses.
        for (const Use &u : scan.uses) {
            if (!promoted(u.slot))
                continue;
            LLVMPositionBuilderBefore(ir->b, u.inst);
            LLVMSetOperand(u.inst, u.operand, local(u.slot, u.offset - slot_base(u.slot)));
        }

        LLVMPositionBuilderBefore(ir->b, first);
        reload();
        for (LLVMValueRef call : scan.calls) {
            LLVMValueRef next = LLVMGetNextInstruction(call);
            if (fp_routine(call)) {
                if (!promoted(slot_fpctl))
                    continue;
                LLVMPositionBuilderBefore(ir->b, call);
                move(slot_fpctl, true);
                LLVMPositionBuilderBefore(ir->b, next);
                move(slot_fpctl, false, 1); // FPSR only; FPCR stays as it was
                continue;
            }
            LLVMPositionBuilderBefore(ir->b, call);
            write_back();
            if (LLVMGetTailCallKind(call) != LLVMTailCallKindMustTail) {
                LLVMPositionBuilderBefore(ir->b, next);
                reload();
            }
        }
        for (LLVMBasicBlockRef bb = LLVMGetFirstBasicBlock(fn); bb;
             bb = LLVMGetNextBasicBlock(bb)) {
            LLVMValueRef t = LLVMGetBasicBlockTerminator(bb);
            if (!t || LLVMGetInstructionOpcode(t) != LLVMRet)
                continue;
            LLVMValueRef before = LLVMGetPreviousInstruction(t);
            if (before && LLVMIsACallInst(before) &&
                LLVMGetTailCallKind(before) == LLVMTailCallKindMustTail)
                continue; // written back before the call
            LLVMPositionBuilderBefore(ir->b, t);
            write_back();
        }
    }
};

} // namespace

void ir_promote_registers(KivIr *ir)
{
    for (LLVMValueRef fn = LLVMGetFirstFunction(ir->mod); fn; fn = LLVMGetNextFunction(fn)) {
        if (!LLVMCountBasicBlocks(fn) || LLVMGlobalGetValueType(fn) != ir->t_guest)
            continue;
        Promote p;
        p.ir = p.scan.ir = ir;
        p.fn = fn;
        p.c = p.scan.c = ir->c = LLVMGetParam(fn, 0);
        p.run();
    }
    ir->c = nullptr;
    LLVMClearInsertionPosition(ir->b);
}

// A float taken from an integer vector lane, whose integer the predicates also use: LLVM
// would move the lane to a general register and back. Taking the float from the vector
// seen as floats keeps it in its floating-point register; run after the optimiser.
void ir_float_lanes(KivIr *ir)
{
    for (LLVMValueRef fn = LLVMGetFirstFunction(ir->mod); fn; fn = LLVMGetNextFunction(fn))
        for (LLVMBasicBlockRef bb = LLVMGetFirstBasicBlock(fn); bb; bb = LLVMGetNextBasicBlock(bb))
            for (LLVMValueRef i = LLVMGetFirstInstruction(bb); i; i = LLVMGetNextInstruction(i)) {
                if (!LLVMIsABitCastInst(i))
                    continue;
                LLVMTypeRef ft = LLVMTypeOf(i);
                LLVMTypeKind k = LLVMGetTypeKind(ft);
                LLVMValueRef e = LLVMGetOperand(i, 0);
                if ((k != LLVMFloatTypeKind && k != LLVMDoubleTypeKind) ||
                    !LLVMIsAExtractElementInst(e))
                    continue;
                LLVMValueRef v = LLVMGetOperand(e, 0);
                LLVMTypeRef vt = LLVMTypeOf(v);
                LLVMPositionBuilderBefore(ir->b, i);
                LLVMValueRef vf =
                    LLVMBuildBitCast(ir->b, v, LLVMVectorType(ft, LLVMGetVectorSize(vt)), "");
                LLVMValueRef f = LLVMBuildExtractElement(ir->b, vf, LLVMGetOperand(e, 1), "");
                LLVMReplaceAllUsesWith(i, f);
            }
    LLVMClearInsertionPosition(ir->b);
}
