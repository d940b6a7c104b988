// Guest registers in host registers: once the helpers are inlined, every guest function's
// accesses to the general, vector, flag and floating-point control words of the CPU record
// are moved onto stack copies, which LLVM then keeps in host registers. The copies are
// loaded at the entry and again after every call that is handed the record; before such a
// call and before every return, a copy goes back to the record only where it may have been
// written since the record was last read (a forward data-flow over the blocks). Written
// back everywhere, every copy would be live through the whole function, with a phi per
// copy at every join: in a large function that grows faster than its code. The library's
// floating-point routines only read FPCR and write FPSR, so around them only FPSR goes back
// and forth: a loop whose rare slow side calls one keeps everything else in host
// registers.
#include <string.h>

#include <bitset>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"

namespace {

// Slots: 0-31 x0-x30 and sp, 32-63 v0-v31, 64 the four flag words, 65 FPCR with FPSR.
enum : unsigned { slot_flags = 64, slot_fpctl = 65, slot_count = 66 };

using Dirty = std::bitset<slot_count>;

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
    bool write;
};

struct Scan {
    KivIr *ir = nullptr;
    LLVMValueRef c = nullptr;
    std::vector<Use> uses;
    std::vector<LLVMValueRef> calls; // calls handed the record itself
    bool bad[slot_count] = {};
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

        uses.push_back({inst, operand, offset, s, write});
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
    unsigned join_kind = 0;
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

    void write_back(const Dirty &dirty)
    {
        for (unsigned s = 0; s < slot_count; s++)
            if (promoted(s) && dirty[s])
                move(s, true);
    }

    // FPSR after a library routine; FPCR stays as it was. The routines only set flags, so
    // ORing in the flags from before changes nothing, but shows ir_ixc_tests that fpsr only
    // grows there.
    void reload_fpsr()
    {
        const unsigned at = ir_off_fpsr - slot_base(slot_fpctl);
        LLVMValueRef before = LLVMBuildLoad2(ir->b, ir->t_i32, local(slot_fpctl, at), "");
        LLVMSetAlignment(before, 4);
        LLVMValueRef now = LLVMBuildLoad2(ir->b, ir->t_i32, ir_cpu(ir, ir_off_fpsr), "");
        LLVMSetAlignment(now, 4);
        ir_tag_cpu(ir, now);
        LLVMValueRef st =
            LLVMBuildStore(ir->b, LLVMBuildOr(ir->b, now, before, ""), local(slot_fpctl, at));
        LLVMSetAlignment(st, 4);
    }

    void reload()
    {
        for (unsigned s = 0; s < slot_count; s++)
            if (promoted(s))
                move(s, false);
    }

    void run()
    {
        join_kind =
            LLVMGetMDKindIDInContext(ir->ctx, ir_join_after, (unsigned)strlen(ir_join_after));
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

        // What each call and return must write back, found before anything is inserted.
        std::vector<std::pair<LLVMValueRef, Dirty>> syncs = dirty_at_syncs();

        LLVMPositionBuilderBefore(ir->b, first);
        reload();
        for (auto &[at, dirty] : syncs) {
            LLVMPositionBuilderBefore(ir->b, at);
            if (LLVMGetInstructionOpcode(at) == LLVMRet) {
                write_back(dirty);
                continue;
            }
            LLVMValueRef next = LLVMGetNextInstruction(at);
            if (fp_routine(at)) {
                move(slot_fpctl, true);
                LLVMPositionBuilderBefore(ir->b, next);
                reload_fpsr();
                continue;
            }
            write_back(dirty);
            if (LLVMGetTailCallKind(at) != LLVMTailCallKindMustTail &&
                !LLVMGetMetadata(at, join_kind)) {
                LLVMPositionBuilderBefore(ir->b, next);
                reload();
            }
        }
    }

    // The calls handed the record and the returns, each with the copies that may differ
    // from the record there: those written on some path since the entry or the last call.
    // After a call every copy is loaded again, so the set starts empty; after a library
    // routine FPSR counts as written (its copy is rebuilt from the record and itself).
    std::vector<std::pair<LLVMValueRef, Dirty>> dirty_at_syncs()
    {
        enum Kind : uint8_t { k_store, k_call, k_routine, k_ret };
        std::unordered_map<LLVMValueRef, std::pair<Kind, unsigned>> events;
        for (const Use &u : scan.uses)
            if (promoted(u.slot) && u.write)
                events.emplace(u.inst, std::make_pair(k_store, u.slot));
        for (LLVMValueRef call : scan.calls) {
            if (!fp_routine(call))
                events[call] = {k_call, 0};
            else if (promoted(slot_fpctl))
                events[call] = {k_routine, 0};
        }
        std::vector<LLVMBasicBlockRef> blocks;
        std::unordered_map<LLVMBasicBlockRef, size_t> index;
        for (LLVMBasicBlockRef bb = LLVMGetFirstBasicBlock(fn); bb;
             bb = LLVMGetNextBasicBlock(bb)) {
            index[bb] = blocks.size();
            blocks.push_back(bb);
        }
        // Each block's events in order, with its returns (a return right after a must-tail
        // call was written back before the call).
        std::vector<std::vector<std::pair<LLVMValueRef, std::pair<Kind, unsigned>>>> seq(
            blocks.size());
        for (size_t b = 0; b < blocks.size(); b++)
            for (LLVMValueRef i = LLVMGetFirstInstruction(blocks[b]); i;
                 i = LLVMGetNextInstruction(i)) {
                auto at = events.find(i);
                if (at != events.end()) {
                    seq[b].push_back({i, at->second});
                } else if (LLVMGetInstructionOpcode(i) == LLVMRet) {
                    LLVMValueRef before = LLVMGetPreviousInstruction(i);
                    if (!before || !LLVMIsACallInst(before) ||
                        LLVMGetTailCallKind(before) != LLVMTailCallKindMustTail)
                        seq[b].push_back({i, {k_ret, 0}});
                }
            }
        auto step = [&](Dirty &d, Kind k, unsigned slot) {
            if (k == k_store)
                d.set(slot);
            else if (k == k_call)
                d.reset();
            else if (k == k_routine)
                d.set(slot_fpctl);
        };
        // Forward: a block starts with what any predecessor ends with.
        std::vector<Dirty> in(blocks.size()), out(blocks.size());
        std::vector<size_t> work;
        std::vector<uint8_t> queued(blocks.size(), 1);
        for (size_t b = blocks.size(); b-- > 0;)
            work.push_back(b);
        while (!work.empty()) {
            size_t b = work.back();
            work.pop_back();
            queued[b] = 0;
            Dirty d = in[b];
            for (auto &[i, e] : seq[b])
                step(d, e.first, e.second);
            if (d == out[b])
                continue;
            out[b] = d;
            LLVMValueRef t = LLVMGetBasicBlockTerminator(blocks[b]);
            for (unsigned k = 0, n = t ? LLVMGetNumSuccessors(t) : 0; k < n; k++) {
                size_t to = index[LLVMGetSuccessor(t, k)];
                Dirty grown = in[to] | d;
                if (grown != in[to]) {
                    in[to] = grown;
                    if (!queued[to]) {
                        queued[to] = 1;
                        work.push_back(to);
                    }
                }
            }
        }
        std::vector<std::pair<LLVMValueRef, Dirty>> syncs;
        for (size_t b = 0; b < blocks.size(); b++) {
            Dirty d = in[b];
            for (auto &[i, e] : seq[b]) {
                if (e.first != k_store)
                    syncs.push_back({i, d});
                step(d, e.first, e.second);
            }
        }
        return syncs;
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
    // The join markers have done their work (or the function keeps its registers in the
    // record, where a join needs nothing).
    if (LLVMValueRef marker = LLVMGetNamedFunction(ir->mod, ir_join_marker)) {
        std::vector<LLVMValueRef> calls;
        for (LLVMUseRef u = LLVMGetFirstUse(marker); u; u = LLVMGetNextUse(u))
            calls.push_back(LLVMGetUser(u));
        for (LLVMValueRef call : calls)
            LLVMInstructionEraseFromParent(call);
        LLVMDeleteFunction(marker);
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

namespace {

// Positions b after v's definition (after the phis of its block).
void position_after(LLVMBuilderRef b, LLVMValueRef v)
{
    LLVMValueRef next = LLVMGetNextInstruction(v);
    while (next && LLVMIsAPHINode(next))
        next = LLVMGetNextInstruction(next);
    LLVMPositionBuilderBefore(b, next);
}

// Lane 0 of vector values as scalars of their own, for ir_scalar_lanes.
struct Lanes {
    KivIr *ir;
    LLVMBuilderRef b;
    std::unordered_map<LLVMValueRef, std::vector<LLVMValueRef>> phis; // vector phi: its lanes
    std::unordered_set<LLVMValueRef> made;     // every instruction built here
    std::unordered_set<LLVMValueRef> inserted; // lanes that came from an insertion

    LLVMValueRef keep(LLVMValueRef v)
    {
        made.insert(v);
        return v;
    }

    static bool same_lanes(LLVMTypeRef a, LLVMTypeRef b)
    {
        return LLVMGetTypeKind(a) == LLVMVectorTypeKind &&
               LLVMGetTypeKind(b) == LLVMVectorTypeKind &&
               LLVMGetVectorSize(a) == LLVMGetVectorSize(b);
    }

    void after(LLVMValueRef v) { position_after(b, v); }

    // s as a to of the same width, built after s (or before `before` for a phi or argument).
    LLVMValueRef cast(LLVMValueRef s, LLVMTypeRef to, LLVMValueRef before)
    {
        if (LLVMTypeOf(s) == to)
            return s;
        if (LLVMIsABitCastInst(s) && LLVMTypeOf(LLVMGetOperand(s, 0)) == to)
            return LLVMGetOperand(s, 0);
        if (LLVMIsAConstant(s))
            return LLVMConstBitCast(s, to);
        if (LLVMIsAPHINode(s) || !LLVMIsAInstruction(s))
            LLVMPositionBuilderBefore(b, before);
        else
            after(s);
        return keep(LLVMBuildBitCast(b, s, to, ""));
    }

    // Lane 0 of v as a t (of the lanes' width), for a phi's incoming at the end of block at;
    // null for an argument read where it is.
    LLVMValueRef lane0(LLVMValueRef v, LLVMTypeRef t, LLVMBasicBlockRef at)
    {
        if (LLVMIsAInsertElementInst(v) && LLVMIsAConstantInt(LLVMGetOperand(v, 2))) {
            if (LLVMConstIntGetZExtValue(LLVMGetOperand(v, 2)))
                return lane0(LLVMGetOperand(v, 0), t, at);
            LLVMValueRef x = cast(LLVMGetOperand(v, 1), t, v);
            inserted.insert(x);
            return x;
        }
        if (LLVMIsABitCastInst(v) && same_lanes(LLVMTypeOf(LLVMGetOperand(v, 0)), LLVMTypeOf(v)))
            return lane0(LLVMGetOperand(v, 0), t, at);
        if (LLVMIsAConstant(v) && !LLVMIsAConstantExpr(v)) {
            if (LLVMValueRef e = LLVMGetAggregateElement(v, 0))
                return LLVMConstBitCast(e, t);
        }
        if (LLVMIsAPHINode(v)) {
            std::vector<LLVMValueRef> &done = phis[v];
            for (LLVMValueRef s : done)
                if (LLVMTypeOf(s) == t)
                    return s;
            LLVMPositionBuilderBefore(b, LLVMGetFirstInstruction(LLVMGetInstructionParent(v)));
            LLVMValueRef phi = keep(LLVMBuildPhi(b, t, ""));
            done.push_back(phi);
            unsigned n = LLVMCountIncoming(v);
            for (unsigned i = 0; i < n; i++) {
                LLVMBasicBlockRef pred = LLVMGetIncomingBlock(v, i);
                LLVMValueRef s = lane0(LLVMGetIncomingValue(v, i), t, pred);
                LLVMAddIncoming(phi, &s, &pred, 1);
            }
            return phi;
        }
        if (at)
            LLVMPositionBuilderBefore(b, LLVMGetBasicBlockTerminator(at));
        else if (LLVMIsAInstruction(v))
            after(v);
        else
            return nullptr;
        LLVMValueRef e = keep(LLVMBuildExtractElement(b, v, LLVMConstInt(ir->t_i64, 0, 0), ""));
        return cast(e, t, nullptr);
    }

    // Whether a lane that the scalar phi s carries round is computed from read: only then is
    // the zeroing on a chain. Within one turn (no phi crossed), a bounded search.
    bool recurs(LLVMValueRef s, LLVMValueRef read)
    {
        std::vector<LLVMValueRef> through{s}, lanes;
        std::unordered_set<LLVMValueRef> seen{s};
        for (size_t i = 0; i < through.size(); i++) {
            unsigned n = LLVMCountIncoming(through[i]);
            for (unsigned k = 0; k < n; k++) {
                LLVMValueRef in = LLVMGetIncomingValue(through[i], k);
                if (!seen.insert(in).second)
                    continue;
                if (LLVMIsAPHINode(in) && made.count(in))
                    through.push_back(in);
                else if (inserted.count(in))
                    lanes.push_back(in);
            }
        }
        seen.clear();
        while (!lanes.empty() && seen.size() < 256) {
            LLVMValueRef v = lanes.back();
            lanes.pop_back();
            if (v == read)
                return true;
            if (!LLVMIsAInstruction(v) || LLVMIsAPHINode(v) || !seen.insert(v).second)
                continue;
            int n = LLVMGetNumOperands(v);
            for (int k = 0; k < n; k++)
                lanes.push_back(LLVMGetOperand(v, (unsigned)k));
        }
        return false;
    }

    // Removes what was built for lanes that no read took (phis may hold only each other).
    void drop_unused()
    {
        std::vector<LLVMValueRef> live;
        std::unordered_set<LLVMValueRef> is_live;
        for (LLVMValueRef m : made)
            for (LLVMUseRef u = LLVMGetFirstUse(m); u; u = LLVMGetNextUse(u))
                if (!made.count(LLVMGetUser(u))) {
                    if (is_live.insert(m).second)
                        live.push_back(m);
                    break;
                }
        for (size_t i = 0; i < live.size(); i++) {
            int n = LLVMGetNumOperands(live[i]);
            for (int k = 0; k < n; k++) {
                LLVMValueRef o = LLVMGetOperand(live[i], (unsigned)k);
                if (made.count(o) && is_live.insert(o).second)
                    live.push_back(o);
            }
        }
        std::vector<LLVMValueRef> dead;
        for (LLVMValueRef m : made)
            if (!is_live.count(m))
                dead.push_back(m);
        for (LLVMValueRef d : dead)
            LLVMReplaceAllUsesWith(d, LLVMGetPoison(LLVMTypeOf(d)));
        for (LLVMValueRef d : dead)
            LLVMInstructionEraseFromParent(d);
    }
};

} // namespace

// A scalar written to lane 0 of a register that a loop carries is zero-extended over the
// register at every turn, and the next turn reads lane 0 back: the zeroing sits on the
// loop's chain of arithmetic. Reading lane 0 of a vector phi from scalar phis of the lane
// instead takes it off; the vector still carries the whole register to where it is
// needed. Run after the optimiser.
void ir_scalar_lanes(KivIr *ir)
{
    for (LLVMValueRef fn = LLVMGetFirstFunction(ir->mod); fn; fn = LLVMGetNextFunction(fn)) {
        Lanes l{ir, ir->b, {}, {}, {}};
        std::vector<std::pair<LLVMValueRef, LLVMValueRef>> reads; // extract, phi
        for (LLVMBasicBlockRef bb = LLVMGetFirstBasicBlock(fn); bb; bb = LLVMGetNextBasicBlock(bb))
            for (LLVMValueRef i = LLVMGetFirstInstruction(bb); i; i = LLVMGetNextInstruction(i)) {
                if (!LLVMIsAExtractElementInst(i))
                    continue;
                LLVMValueRef idx = LLVMGetOperand(i, 1);
                if (!LLVMIsAConstantInt(idx) || LLVMConstIntGetZExtValue(idx))
                    continue;
                LLVMValueRef v = LLVMGetOperand(i, 0);
                if (LLVMIsABitCastInst(v) &&
                    Lanes::same_lanes(LLVMTypeOf(LLVMGetOperand(v, 0)), LLVMTypeOf(v)))
                    v = LLVMGetOperand(v, 0);
                if (LLVMIsAPHINode(v))
                    reads.push_back({i, v});
            }
        // Carried as floats whatever the read, so that the lane stays in its register.
        struct Take {
            LLVMValueRef read, phi, lane;
        };
        std::vector<Take> take;
        for (auto [read, phi] : reads) {
            LLVMTypeRef t = LLVMTypeOf(read);
            unsigned width = LLVMGetTypeKind(t) == LLVMIntegerTypeKind ? LLVMGetIntTypeWidth(t) : 0;
            LLVMTypeRef ft = width == 32   ? LLVMFloatTypeInContext(ir->ctx)
                             : width == 64 ? LLVMDoubleTypeInContext(ir->ctx)
                                           : t;
            LLVMValueRef s = l.lane0(phi, ft, nullptr);
            if (l.recurs(s, read))
                take.push_back({read, phi, s});
        }
        // Each lane taken is one more register live round the loop beside the vector: only
        // where the loop's vector registers and the lanes fit in the host's.
        std::unordered_map<LLVMBasicBlockRef, unsigned> live; // per loop header
        std::unordered_set<LLVMValueRef> counted;
        for (const Take &k : take) {
            LLVMBasicBlockRef bb = LLVMGetInstructionParent(k.phi);
            auto [at, first] = live.try_emplace(bb, 0);
            if (first)
                for (LLVMValueRef i = LLVMGetFirstInstruction(bb); i && LLVMIsAPHINode(i);
                     i = LLVMGetNextInstruction(i))
                    at->second += LLVMGetTypeKind(LLVMTypeOf(i)) == LLVMVectorTypeKind;
            at->second += counted.insert(k.lane).second;
        }
        for (const Take &k : take) {
            if (live[LLVMGetInstructionParent(k.phi)] > 16)
                continue;
            LLVMReplaceAllUsesWith(k.read, l.cast(k.lane, LLVMTypeOf(k.read), k.read));
            LLVMInstructionEraseFromParent(k.read);
        }
        l.drop_unused();
    }
    LLVMClearInsertionPosition(ir->b);
}

namespace {

// Block dominators of one function, by Cooper, Harvey and Kennedy's iteration over the
// blocks in reverse post-order.
struct Dominators {
    std::unordered_map<LLVMBasicBlockRef, unsigned> number; // reachable blocks only
    std::vector<unsigned> idom;

    explicit Dominators(LLVMValueRef fn)
    {
        std::vector<LLVMBasicBlockRef> post;
        std::vector<std::pair<LLVMBasicBlockRef, unsigned>> stack;
        std::unordered_set<LLVMBasicBlockRef> seen;
        LLVMBasicBlockRef entry = LLVMGetEntryBasicBlock(fn);
        stack.push_back({entry, 0});
        seen.insert(entry);
        while (!stack.empty()) {
            LLVMBasicBlockRef bb = stack.back().first;
            unsigned k = stack.back().second;
            LLVMValueRef t = LLVMGetBasicBlockTerminator(bb);
            if (t && k < LLVMGetNumSuccessors(t)) {
                stack.back().second++;
                LLVMBasicBlockRef next = LLVMGetSuccessor(t, k);
                if (seen.insert(next).second)
                    stack.push_back({next, 0});
            } else {
                post.push_back(bb);
                stack.pop_back();
            }
        }
        unsigned n = (unsigned)post.size();
        for (unsigned i = 0; i < n; i++)
            number[post[n - 1 - i]] = i;
        std::vector<std::vector<unsigned>> preds(n);
        for (auto [bb, i] : number) {
            LLVMValueRef t = LLVMGetBasicBlockTerminator(bb);
            for (unsigned k = 0, m = t ? LLVMGetNumSuccessors(t) : 0; k < m; k++)
                preds[number[LLVMGetSuccessor(t, k)]].push_back(i);
        }
        const unsigned none = ~0u;
        idom.assign(n, none);
        idom[0] = 0;
        for (bool changed = true; changed;) {
            changed = false;
            for (unsigned b = 1; b < n; b++) {
                unsigned d = none;
                for (unsigned p : preds[b])
                    if (idom[p] != none)
                        d = d == none ? p : meet(p, d);
                if (d != idom[b]) {
                    idom[b] = d;
                    changed = true;
                }
            }
        }
    }

    unsigned meet(unsigned a, unsigned b) const
    {
        while (a != b) {
            while (a > b)
                a = idom[a];
            while (b > a)
                b = idom[b];
        }
        return a;
    }

    bool strictly(LLVMBasicBlockRef a, LLVMBasicBlockRef b) const
    {
        auto ia = number.find(a), ib = number.find(b);
        if (ia == number.end() || ib == number.end() || ia == ib)
            return false;
        unsigned x = ib->second;
        while (x > ia->second)
            x = idom[x];
        return x == ia->second;
    }
};

bool passes_flags(LLVMValueRef v)
{
    if (!LLVMIsAInstruction(v))
        return false;
    LLVMOpcode op = LLVMGetInstructionOpcode(v);
    return op == LLVMFreeze || op == LLVMOr || op == LLVMSelect || op == LLVMPHI;
}

// The values that are h with flags ORed in: h itself, and the or, freeze, select and phi
// of such values within h's block and those it dominates, found backwards from h's
// incoming values. The largest such set (a phi may reach itself round the loop): every
// value in it, when computed, holds the flags h had last, and so those of what h took in
// last from outside.
struct Grows {
    LLVMValueRef h;
    std::unordered_map<LLVMValueRef, bool> in; // value: whether it grows from h
    bool whole = true;                         // false when the search was cut short

    Grows(LLVMValueRef phi, const Dominators &dom) : h(phi)
    {
        LLVMBasicBlockRef home = LLVMGetInstructionParent(h);
        std::vector<LLVMValueRef> todo;
        auto add = [&](LLVMValueRef v) {
            if (v != h && !in.count(v)) {
                LLVMBasicBlockRef bb = passes_flags(v) ? LLVMGetInstructionParent(v) : nullptr;
                bool maybe = bb && (bb == home || dom.strictly(home, bb));
                in[v] = maybe;
                if (maybe)
                    todo.push_back(v);
            }
        };
        for (unsigned k = 0, n = LLVMCountIncoming(h); k < n; k++)
            add(LLVMGetIncomingValue(h, k));
        for (size_t i = 0; i < todo.size(); i++) {
            if (in.size() > 20000) {
                whole = false;
                return;
            }
            for (LLVMValueRef o : operands(todo[i]))
                add(o);
        }
        // A value found not to grow takes its users along.
        while (!todo.empty()) {
            LLVMValueRef v = todo.back();
            todo.pop_back();
            if (!in[v] || holds(v))
                continue;
            in[v] = false;
            for (LLVMUseRef u = LLVMGetFirstUse(v); u; u = LLVMGetNextUse(u)) {
                auto at = in.find(LLVMGetUser(u));
                if (at != in.end() && at->second)
                    todo.push_back(at->first);
            }
        }
    }

    static std::vector<LLVMValueRef> operands(LLVMValueRef v)
    {
        std::vector<LLVMValueRef> out;
        if (LLVMIsAPHINode(v)) {
            for (unsigned k = 0, n = LLVMCountIncoming(v); k < n; k++)
                out.push_back(LLVMGetIncomingValue(v, k));
        } else {
            int first = LLVMGetInstructionOpcode(v) == LLVMSelect ? 1 : 0;
            for (int k = first, n = LLVMGetNumOperands(v); k < n; k++)
                out.push_back(LLVMGetOperand(v, (unsigned)k));
        }
        return out;
    }

    bool of(LLVMValueRef v) const
    {
        if (v == h)
            return true;
        auto at = in.find(v);
        return at != in.end() && at->second;
    }

    bool holds(LLVMValueRef v) const
    {
        std::vector<LLVMValueRef> ops = operands(v);
        if (LLVMIsAInstruction(v) && LLVMGetInstructionOpcode(v) == LLVMOr)
            return of(ops[0]) || of(ops[1]);
        for (LLVMValueRef o : ops)
            if (!of(o))
                return false;
        return true;
    }
};

// The fpsr that x's loop was entered with, where x only gains flags from it: a phi h that x
// grows from, whose incoming values all grow from h but one value r, defined before h's
// block. Every turn then holds r's flags and maybe more. Null when there is none.
LLVMValueRef entry_fpsr(LLVMValueRef x, const Dominators &dom,
                        std::unordered_map<LLVMValueRef, std::unique_ptr<Grows>> &grows)
{
    std::vector<LLVMValueRef> todo{x}, phis;
    std::unordered_set<LLVMValueRef> seen{x};
    for (size_t i = 0; i < todo.size() && phis.size() < 8 && todo.size() < 64; i++) {
        if (!passes_flags(todo[i]))
            continue;
        if (LLVMIsAPHINode(todo[i]))
            phis.push_back(todo[i]);
        for (LLVMValueRef o : Grows::operands(todo[i]))
            if (seen.insert(o).second)
                todo.push_back(o);
    }
    for (LLVMValueRef h : phis) {
        std::unique_ptr<Grows> &g = grows[h];
        if (!g)
            g = std::make_unique<Grows>(h, dom);
        if (!g->whole)
            continue;
        // x itself: h, a value found from h's incoming ones, or a freeze or or of h.
        bool from = g->of(x) || (passes_flags(x) && !LLVMIsAPHINode(x) && g->holds(x));
        if (!from)
            continue;
        LLVMValueRef r = nullptr;
        bool one = true;
        for (unsigned k = 0, n = LLVMCountIncoming(h); k < n && one; k++) {
            LLVMValueRef in = LLVMGetIncomingValue(h, k);
            if (in == r || g->of(in))
                continue;
            one = !r;
            r = in;
        }
        if (!one || !r)
            continue;
        if (LLVMIsAInstruction(r) &&
            !dom.strictly(LLVMGetInstructionParent(r), LLVMGetInstructionParent(h)))
            continue;
        if (LLVMIsAInstruction(r) || LLVMIsAArgument(r))
            return r;
    }
    return nullptr;
}

} // namespace

// Each "IXC is set" of the fast paths becomes the test of fpsr. In a loop whose fpsr only
// gains flags (the library routines of its slow sides only set them), the test reads fpsr
// as the loop was entered with: false there when IXC came up later in the loop, which
// only sends the rest of that loop's turns the slower way; true, it holds in every turn.
// The test then no longer depends on the value carried round, so it leaves the loop's
// chain, and is built once. Run after the optimiser, which has given the loops their phis.
void ir_ixc_tests(KivIr *ir)
{
    LLVMValueRef marker = LLVMGetNamedFunction(ir->mod, ir_ixc_marker);
    if (!marker)
        return;
    std::vector<LLVMValueRef> calls;
    for (LLVMUseRef u = LLVMGetFirstUse(marker); u; u = LLVMGetNextUse(u))
        calls.push_back(LLVMGetUser(u));
    std::unordered_map<LLVMValueRef, std::unique_ptr<Dominators>> doms; // per function
    std::unordered_map<LLVMValueRef, std::unique_ptr<Grows>> grows;     // per phi
    std::unordered_map<LLVMValueRef, LLVMValueRef> tests;               // fpsr: its test
    for (LLVMValueRef call : calls) {
        LLVMValueRef x = LLVMGetOperand(call, 0);
        LLVMValueRef fn = LLVMGetBasicBlockParent(LLVMGetInstructionParent(call));
        std::unique_ptr<Dominators> &dom = doms[fn];
        if (!dom)
            dom = std::make_unique<Dominators>(fn);
        LLVMValueRef r = entry_fpsr(x, *dom, grows);
        LLVMValueRef &test = tests[r ? r : call];
        if (!test) {
            LLVMValueRef from = r ? r : x;
            if (r && LLVMIsAInstruction(r)) {
                position_after(ir->b, r);
            } else if (r) {
                LLVMBasicBlockRef entry = LLVMGetEntryBasicBlock(fn);
                LLVMValueRef first = LLVMGetFirstInstruction(entry);
                while (first && (LLVMIsAPHINode(first) || LLVMIsAAllocaInst(first)))
                    first = LLVMGetNextInstruction(first);
                LLVMPositionBuilderBefore(ir->b, first);
            } else {
                LLVMPositionBuilderBefore(ir->b, call);
            }
            LLVMValueRef bit = LLVMBuildAnd(ir->b, from, ir_i32(ir, 16), "");
            test = LLVMBuildICmp(ir->b, LLVMIntNE, bit, ir_i32(ir, 0), "");
        }
        LLVMReplaceAllUsesWith(call, test);
        LLVMInstructionEraseFromParent(call);
    }
    LLVMDeleteFunction(marker);
    LLVMClearInsertionPosition(ir->b);
}
