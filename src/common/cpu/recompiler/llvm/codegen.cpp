// Per-function code generation (see codegen.h): one labelled block per leader, the
// instructions in address order, ordinary ones handed to the lowering (or to the
// library's one-instruction step), control flow turned into branches inside the function,
// direct or looked-up calls, must-tail tail calls, returns and runtime callbacks.
//
// Shape of every function: "entry" loads the memory base and checks the entry address;
// a mismatch goes through the entry block "D" (a switch over the entry leaders, behind a
// preemption poll; a leader inside a loop headed elsewhere is entered through a copy of
// its code, so every loop keeps one way in) or, when the start is the only entry leader,
// straight to the dispatch lookup. A register branch goes through its own block "J", a
// switch over the jump leaders (what the function's jump tables and materialised
// addresses name), and on to the lookup for anything else. Kept apart, the two switches
// join only the blocks that can be reached that way: every edge from a switch to a block
// makes a phi there of each guest register live in it, and most leaders (the targets of
// direct branches) are neither.
// Tail calls are must-tail, so chains of them never grow the host stack; a call that comes
// back with pc other than its return address makes every host frame return to the
// runtime's thread loop, which dispatches pc again. A backward branch polls; once the
// callback has run, the function enters itself again at the target (a must-tail call).
//
// A function of more than kiv_ir_piece_max instructions is built as pieces: consecutive
// runs of its instructions, cut at leaders, each a host function of its own ("F_" and the
// start, then "." and the piece number for all but the piece holding the start), which
// enter each other by must-tail calls with the guest registers in the record. The time
// LLVM takes grows faster than the size of one function (register allocation, the
// optimiser's dominance queries), so a bound on the pieces keeps it linear in the program;
// the pieces also compile in parallel. The start's piece is the function the module
// knows; its "D" sends entry leaders of other pieces on to them.
#include "common/cpu/recompiler/llvm/codegen.h"
#include "common/cpu/recompiler/llvm/lower.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"

uint64_t kiv_ir_piece_max = 5000;

namespace {

void add_fn_attr(KivIr *ir, LLVMValueRef f, unsigned index, const char *name, uint64_t value)
{
    unsigned kind = LLVMGetEnumAttributeKindForName(name, strlen(name));
    LLVMAddAttributeAtIndex(f, index, LLVMCreateEnumAttribute(ir->ctx, kind, value));
}

// The pieces of f: piece k holds instructions [cuts[k], cuts[k + 1]).
std::vector<uint64_t> piece_cuts(const KivFunction *f)
{
    std::vector<uint64_t> cuts = {0};
    uint64_t n = f->count;
    if (n > kiv_ir_piece_max) {
        // Each piece ends at the last leader that keeps it within the bound, or, where a
        // block is longer than that, at the first leader after it.
        uint64_t lo = 0;
        while (n - lo > kiv_ir_piece_max) {
            uint64_t cut = 0;
            for (uint64_t i = lo + 1; i < n && (i - lo <= kiv_ir_piece_max || !cut); i++)
                if (f->leaders[i])
                    cut = i;
            if (!cut)
                break;
            cuts.push_back(cut);
            lo = cut;
        }
    }
    cuts.push_back(n);
    return cuts;
}

struct Emit {
    KivIr *ir;
    const KivCodegen *cg;
    const KivFunction *f;
    std::vector<uint64_t> cuts;             // the function's pieces
    unsigned piece;                         // the one being built
    uint64_t lo, hi;                        // its instructions
    bool main_piece;                        // it holds the start
    std::vector<LLVMBasicBlockRef> labels;  // per instruction, null where no leader
    std::vector<uint8_t> calls;             // per instruction, 1 where its code calls out
    std::vector<uint8_t> incoming;          // per instruction, 1 where another piece branches
    LLVMBasicBlockRef entry_hub;            // "D", null when the start is the only entry
    LLVMBasicBlockRef jump_hub;             // "J", null without register branches to leaders
    std::vector<LLVMBasicBlockRef> stay_of; // per return point: its call's way on
    std::vector<LLVMValueRef> call_of;      // and that call
    bool copying;                           // lowering the copies of entry_copies

    bool terminated() const
    {
        LLVMBasicBlockRef bb = LLVMGetInsertBlock(ir->b);
        return LLVMGetBasicBlockTerminator(bb) != nullptr;
    }

    // A block nothing branches to, for code after a terminator.
    void dead_block() { LLVMPositionBuilderAtEnd(ir->b, ir_block(ir, "dead")); }

    uint8_t kind_of(uint64_t i) const { return f->leaders[i]; }

    unsigned piece_of(uint64_t i) const
    {
        return (unsigned)(std::upper_bound(cuts.begin(), cuts.end(), i) - cuts.begin() - 1);
    }

    bool here(uint64_t i) const { return i >= lo && i < hi; }

    LLVMValueRef lookup(LLVMValueRef pc)
    {
        LLVMValueRef args[2] = {ir->c, pc};
        return ir_call_helper(ir, KIV_IR_LOOKUP, args, 2);
    }

    LLVMValueRef call_guest(LLVMValueRef callee, LLVMValueRef pc)
    {
        LLVMValueRef args[2] = {ir->c, pc};
        return LLVMBuildCall2(ir->b, ir->t_guest, callee, args, 2, "");
    }

    void tail(LLVMValueRef call)
    {
        LLVMSetTailCallKind(call, LLVMTailCallKindMustTail);
        LLVMBuildRetVoid(ir->b);
    }

    // The lookup's function for v, entered with v, as a tail call.
    void dispatch(LLVMValueRef v) { tail(call_guest(lookup(v), v)); }

    // Instruction i of this function, in another piece: that piece entered there.
    void enter_piece(uint64_t i)
    {
        uint64_t a = kiv_function_address(f, i);
        tail(call_guest(kiv_ir_piece_function(ir, f, piece_of(i)), ir_i64(ir, a)));
    }

    // A direct call when t starts a discovered function, else through the lookup.
    LLVMValueRef call_target(uint64_t t, bool is_tail)
    {
        LLVMValueRef pc = ir_i64(ir, t);
        LLVMValueRef callee =
            kiv_codegen_function(cg, t) ? kiv_ir_guest_function(ir, t) : lookup(pc);
        LLVMValueRef call = call_guest(callee, pc);
        if (is_tail)
            tail(call);
        return call;
    }

    // Goes on at address t after the instruction at index i, which does not fall into it:
    // the next piece when t is the next instruction there, else a tail call.
    void continue_at(uint64_t t, uint64_t i)
    {
        if (i + 1 < f->count && kiv_function_address(f, i + 1) == t && !here(i + 1))
            enter_piece(i + 1);
        else
            call_target(t, true);
    }

    // Returns at once unless the callee left pc at the return address r.
    void return_check(uint64_t r, LLVMValueRef call)
    {
        LLVMBasicBlockRef leave = ir_block(ir, "leave"), stay = ir_block(ir, "stay");
        if (!copying) {
            int64_t i = kiv_function_index(f, r);
            if (i >= 0 && here((uint64_t)i)) {
                stay_of[(size_t)i] = stay;
                call_of[(size_t)i] = call;
            }
        }
        LLVMValueRef away = LLVMBuildICmp(ir->b, LLVMIntNE, ir_pc(ir), ir_i64(ir, r), "");
        ir_unlikely(ir, LLVMBuildCondBr(ir->b, away, leave, stay));
        LLVMPositionBuilderAtEnd(ir->b, leave);
        LLVMBuildRetVoid(ir->b);
        LLVMPositionBuilderAtEnd(ir->b, stay);
    }

    // A preemption poll; resume, when given, goes to pc before the callback. With reenter,
    // the callback's path leaves the function by entering it again at *resume instead of
    // rejoining the code: the loop it polls in then holds no call, so LLVM may keep the
    // loop's registers and flags in host registers instead of the CPU record.
    void poll(const uint64_t *resume, bool reenter = false)
    {
        LLVMValueRef flag = LLVMBuildLoad2(ir->b, ir->t_i32, ir_cpu(ir, ir_off_poll), "");
        LLVMSetOrdering(flag, LLVMAtomicOrderingMonotonic);
        LLVMSetAlignment(flag, 4);
        ir_tag_cpu(ir, flag);
        LLVMBasicBlockRef polled = ir_block(ir, "poll"), run = ir_block(ir, "run");
        LLVMValueRef set = LLVMBuildICmp(ir->b, LLVMIntNE, flag, ir_i32(ir, 0), "");
        ir_unlikely(ir, LLVMBuildCondBr(ir->b, set, polled, run));
        LLVMPositionBuilderAtEnd(ir->b, polled);
        if (resume)
            ir_set_pc(ir, ir_i64(ir, *resume));
        LLVMTypeRef params[1] = {ir->t_ptr};
        LLVMValueRef args[1] = {ir->c};
        ir_rt_call(ir, ir_rt_poll, ir->t_void, params, args, 1);
        if (reenter)
            tail(call_guest(ir->fn, ir_i64(ir, *resume)));
        else
            LLVMBuildBr(ir->b, run);
        LLVMPositionBuilderAtEnd(ir->b, run);
    }

    LLVMBasicBlockRef label_of(uint64_t t) const
    {
        int64_t i = kiv_function_index(f, t);
        return i >= 0 && here((uint64_t)i) ? labels[(size_t)i] : nullptr;
    }

    // B (or a taken conditional branch) from a to t.
    void branch_to(uint64_t t, uint64_t a)
    {
        int64_t i = kiv_function_index(f, t);
        LLVMBasicBlockRef label = label_of(t);
        if (i >= 0 && !label && !here((uint64_t)i) && f->leaders[i]) { // another piece's
            if (t <= a)
                poll(&t);
            enter_piece((uint64_t)i);
            return;
        }
        if (!label) { // outside this function (or, defensively, not a block start)
            call_target(t, true);
            return;
        }
        if (t <= a) {
            // Entering again at t needs t among the entries: a loop head always is.
            bool again = (f->leaders[i] & KIV_LEADER_ENTRY) &&
                         (entry_hub || (t == f->start && main_piece) ||
                          (kiv_function_address(f, lo) == t && !main_piece));
            poll(&t, again);
        }
        LLVMBuildBr(ir->b, label);
    }

    // A register branch: through "J" when the function has leaders it may reach so.
    void register_branch(LLVMValueRef t)
    {
        if (!jump_hub) {
            dispatch(t);
            return;
        }
        ir_set_pc(ir, t);
        LLVMBuildBr(ir->b, jump_hub);
    }

    void callback(unsigned slot, LLVMValueRef pc, LLVMValueRef imm)
    {
        LLVMTypeRef params[3] = {ir->t_ptr, ir->t_i64, ir->t_i32};
        LLVMValueRef args[3] = {ir->c, pc, ir_u32(ir, imm)};
        if (pc)
            ir_rt_call(ir, slot, ir->t_void, params, args, 3);
        else {
            LLVMTypeRef p2[2] = {ir->t_ptr, ir->t_i32};
            LLVMValueRef a2[2] = {ir->c, ir_u32(ir, imm)};
            ir_rt_call(ir, slot, ir->t_void, p2, a2, 2);
        }
    }

    // One instruction; answers whether execution may continue after it.
    bool instruction(uint64_t a)
    {
        uint32_t w = 0;
        if (!kiv_codegen_word(cg, a, &w))
            w = 0;
        const KivA64Case *cs = kiv_a64_decode(w);
        LLVMValueRef pc = ir_i64(ir, a), next = ir_i64(ir, a + 4);
        switch (cs->kind) {
        case KIV_FLOW_UNDEF:
            ir_set_pc(ir, pc);
            ir_undef(ir, pc, ir_i32(ir, w));
            LLVMBuildRetVoid(ir->b);
            return false;
        case KIV_FLOW_PLAIN:
            if (!kiv_ir_plain(ir, w, a, cs)) {
                LLVMTypeRef params[3] = {ir->t_ptr, ir->t_i32, ir->t_i64};
                LLVMValueRef step = ir_extern(ir, "kiv_step", ir->t_i64, params, 3);
                LLVMValueRef args[3] = {ir->c, ir_i32(ir, w), pc};
                ir_call(ir, step, args, 3);
                ir->fallbacks++;
            }
            return true;
        case KIV_FLOW_B: branch_to(kiv_a64_target(w, a), a); return false;
        case KIV_FLOW_BL:
            ir_set_x(ir, 30, next);
            return_check(a + 4, call_target(kiv_a64_target(w, a), false));
            return true;
        case KIV_FLOW_BC: {
            LLVMBasicBlockRef taken = ir_block(ir, "taken"), fall = ir_block(ir, "fall");
            LLVMBuildCondBr(ir->b, kiv_ir_flow_operand(ir, w, a, cs), taken, fall);
            LLVMPositionBuilderAtEnd(ir->b, taken);
            branch_to(kiv_a64_target(w, a), a);
            LLVMPositionBuilderAtEnd(ir->b, fall);
            return true;
        }
        case KIV_FLOW_BR: register_branch(kiv_ir_flow_operand(ir, w, a, cs)); return false;
        case KIV_FLOW_BLR: {
            LLVMValueRef t = kiv_ir_flow_operand(ir, w, a, cs); // before x30 changes
            ir_set_x(ir, 30, next);
            return_check(a + 4, call_guest(lookup(t), t));
            return true;
        }
        case KIV_FLOW_RET:
            ir_set_pc(ir, kiv_ir_flow_operand(ir, w, a, cs));
            LLVMBuildRetVoid(ir->b);
            return false;
        case KIV_FLOW_SVC: {
            LLVMValueRef imm = kiv_ir_flow_operand(ir, w, a, cs);
            ir_set_pc(ir, next);
            callback(ir_rt_svc, nullptr, imm);
            return true;
        }
        case KIV_FLOW_BRK: {
            ir_set_pc(ir, pc);
            LLVMValueRef imm = kiv_ir_flow_operand(ir, w, a, cs);
            callback(ir_rt_brk, pc, imm);
            LLVMBuildRetVoid(ir->b);
            return false;
        }
        }
        return false;
    }

    // The i-th instruction, and the call of the next address when the code goes on there
    // but this piece does not.
    void step(uint64_t i)
    {
        uint64_t a = kiv_function_address(f, i);
        if (!instruction(a))
            return;
        bool falls_in = i + 1 < hi && kiv_function_address(f, i + 1) == a + 4;
        if (!falls_in) {
            if (terminated())
                dead_block();
            continue_at(a + 4, i);
        }
    }

    // A speculative run of floating-point words from i (kiv_ir_fp_run), falling into the
    // next address as step() does: its length, or 0 (nothing emitted) when none starts at i.
    uint64_t fp_run(uint64_t i)
    {
        constexpr unsigned k_run_max = 64;
        uint64_t j = block_end(i), a = kiv_function_address(f, i);
        uint32_t words[k_run_max];
        unsigned count = 0;
        for (uint64_t k = i; k < j && count < k_run_max; k++) {
            uint32_t w = 0;
            if (kiv_function_address(f, k) != a + 4 * (k - i) ||
                !kiv_codegen_word(cg, a + 4 * (k - i), &w) || !kiv_ir_fp_speculable(ir, w))
                break;
            words[count++] = w;
        }
        uint64_t n = kiv_ir_fp_run(ir, words, count, a);
        if (!n)
            return 0;
        uint64_t last = i + n - 1, end = kiv_function_address(f, last) + 4;
        if (last + 1 >= hi || kiv_function_address(f, last + 1) != end)
            continue_at(end, last);
        return n;
    }

    // Whether a call emitted after last in bb, or in a block after tail, calls something
    // other than an intrinsic or an inline helper on a path that stays in the function.
    bool calls_since(LLVMBasicBlockRef bb, LLVMValueRef last, LLVMBasicBlockRef tail) const
    {
        auto calls_in = [](LLVMBasicBlockRef b, LLVMValueRef i) {
            LLVMValueRef t = LLVMGetBasicBlockTerminator(b);
            if (t && LLVMGetInstructionOpcode(t) == LLVMRet)
                return false; // leaves the function
            for (; i; i = LLVMGetNextInstruction(i)) {
                if (LLVMGetInstructionOpcode(i) != LLVMCall)
                    continue;
                LLVMValueRef callee = LLVMGetCalledValue(i);
                if (!LLVMIsAFunction(callee) ||
                    (!LLVMGetIntrinsicID(callee) && LLVMGetLinkage(callee) != LLVMInternalLinkage))
                    return true;
            }
            return false;
        };
        if (calls_in(bb, last ? LLVMGetNextInstruction(last) : LLVMGetFirstInstruction(bb)))
            return true;
        for (LLVMBasicBlockRef b = LLVMGetNextBasicBlock(tail); b; b = LLVMGetNextBasicBlock(b))
            if (calls_in(b, LLVMGetFirstInstruction(b)))
                return true;
        return false;
    }

    // The leader after i, or the end of the piece.
    uint64_t block_end(uint64_t i) const
    {
        uint64_t j = i + 1;
        while (j < hi && !f->leaders[j])
            j++;
        return j;
    }

    // The leaders the block at leader i may go on to inside the function. Register
    // branches go through "J" and count as leaving it.
    std::vector<uint64_t> successors(uint64_t i) const
    {
        std::vector<uint64_t> out;
        uint64_t j = block_end(i);
        auto leader = [&](uint64_t t) {
            int64_t k = kiv_function_index(f, t);
            if (k >= 0 && f->leaders[k])
                out.push_back((uint64_t)k);
        };
        for (uint64_t k = i; k < j; k++) {
            uint64_t a = kiv_function_address(f, k);
            uint32_t w = 0;
            if (!kiv_codegen_word(cg, a, &w))
                w = 0;
            switch (kiv_a64_decode(w)->kind) {
            case KIV_FLOW_BC: leader(kiv_a64_target(w, a)); break;
            case KIV_FLOW_B: leader(kiv_a64_target(w, a)); return out;
            case KIV_FLOW_BR:
            case KIV_FLOW_RET:
            case KIV_FLOW_UNDEF:
            case KIV_FLOW_BRK: return out;
            default: break;
            }
            if (k + 1 >= f->count || kiv_function_address(f, k + 1) != a + 4)
                return out;
        }
        out.push_back(j);
        return out;
    }

    // Entering the function at a leader inside a loop, through "D" or "J", would give the
    // loop a second way in; LLVM takes no such region for a loop, so it would keep the
    // loop's registers in the CPU record. A leader that lies in a loop headed elsewhere is
    // therefore entered through a copy of the code from it up to the first block that is
    // safe to enter (outside every loop, or the head of each loop it is in); the copies
    // are the same instructions lowered again. Answers the block the switches enter per
    // leader. A function built in pieces has none: its loops may span pieces.
    std::vector<LLVMBasicBlockRef> entry_copies()
    {
        uint64_t n = f->count;
        std::vector<LLVMBasicBlockRef> entries = labels;
        int64_t s0 = kiv_function_index(f, f->start);
        if ((!entry_hub && !jump_hub) || cuts.size() > 2 || s0 < 0 || !f->leaders[s0])
            return entries;
        std::vector<std::vector<uint64_t>> succ(n);
        for (uint64_t i = 0; i < n; i++)
            if (f->leaders[i])
                succ[i] = successors(i);

        // Back edges of a depth-first walk from the start give the loop heads; a loop's
        // blocks are those that reach its back edge without passing its head.
        std::vector<uint8_t> state(n, 0); // 0 unseen, 1 on the path, 2 done
        std::vector<std::pair<uint64_t, uint64_t>> back;
        std::vector<std::pair<uint64_t, size_t>> path = {{(uint64_t)s0, 0}};
        state[s0] = 1;
        while (!path.empty()) {
            auto &[v, k] = path.back();
            if (k == succ[v].size()) {
                state[v] = 2;
                path.pop_back();
                continue;
            }
            uint64_t w = succ[v][k++];
            if (state[w] == 1)
                back.push_back({v, w});
            else if (!state[w]) {
                state[w] = 1;
                path.push_back({w, 0});
            }
        }
        std::vector<std::vector<uint64_t>> pred(n);
        for (uint64_t v = 0; v < n; v++)
            if (state[v])
                for (uint64_t w : succ[v])
                    pred[w].push_back(v);
        // A loop that calls out keeps its registers in the record whatever its entries.
        std::vector<uint8_t> unsafe(n, 0);
        for (auto [tail_block, head] : back) {
            std::vector<uint8_t> in(n, 0);
            std::vector<uint64_t> work = {tail_block}, body;
            in[head] = 1;
            bool calls_out = false;
            for (uint64_t k = head; k < block_end(head); k++)
                calls_out |= calls[k] != 0;
            while (!work.empty()) {
                uint64_t v = work.back();
                work.pop_back();
                if (in[v])
                    continue;
                in[v] = 1;
                body.push_back(v);
                for (uint64_t k = v; k < block_end(v); k++)
                    calls_out |= calls[k] != 0;
                for (uint64_t p : pred[v])
                    if (state[p])
                        work.push_back(p);
            }
            if (!calls_out)
                for (uint64_t v : body)
                    unsafe[v] = 1; // in a loop headed by another block
        }

        // One copy per unsafe leader that a switch enters, bounded so that the copies at
        // most double the code.
        constexpr uint64_t k_region_max = 512;
        const uint8_t switched =
            (entry_hub ? KIV_LEADER_ENTRY : 0) | (jump_hub ? KIV_LEADER_JUMP : 0);
        uint64_t budget = n, saved_fallbacks = ir->fallbacks;
        std::vector<LLVMBasicBlockRef> originals = labels;
        for (uint64_t x = 0; x < n; x++) {
            if (!(f->leaders[x] & switched) || !unsafe[x])
                continue;
            std::vector<uint64_t> region;
            std::vector<uint8_t> in(n, 0);
            std::vector<uint64_t> work = {x};
            uint64_t size = 0;
            while (!work.empty() && size <= k_region_max) {
                uint64_t v = work.back();
                work.pop_back();
                if (in[v] || !unsafe[v])
                    continue;
                in[v] = 1;
                region.push_back(v);
                size += block_end(v) - v;
                for (uint64_t w : succ[v])
                    work.push_back(w);
            }
            if (size > k_region_max || size > budget)
                continue;
            budget -= size;
            copying = true;
            labels = originals;
            for (uint64_t v : region)
                labels[v] = ir_block(ir, "E");
            entries[x] = labels[x];
            std::sort(region.begin(), region.end());
            for (uint64_t v : region) {
                LLVMPositionBuilderAtEnd(ir->b, labels[v]);
                uint64_t j = block_end(v);
                for (uint64_t k = v; k < j; k++) {
                    if (k > v && terminated())
                        dead_block();
                    if (uint64_t m = fp_run(k))
                        k += m - 1;
                    else
                        step(k);
                }
                if (!terminated()) {
                    if (j < n)
                        LLVMBuildBr(ir->b, labels[j]);
                    else
                        LLVMBuildRetVoid(ir->b);
                }
            }
        }
        labels = originals;
        copying = false;
        ir->fallbacks = saved_fallbacks; // counts instructions, not their copies
        return entries;
    }

    // Fills a switch block: a poll, then pc against every leader that wants says it takes,
    // each going to its block here or, with away, to its piece; anything else goes to the
    // lookup.
    template <typename Wants>
    void fill_hub(LLVMBasicBlockRef hub, Wants wants, bool away,
                  const std::vector<LLVMBasicBlockRef> &entries, const char *name)
    {
        LLVMPositionBuilderAtEnd(ir->b, hub);
        poll(nullptr);
        LLVMValueRef pc = ir_pc(ir);
        LLVMBasicBlockRef other_pc = ir_block(ir, name);
        LLVMValueRef sw = LLVMBuildSwitch(ir->b, pc, other_pc, 16);
        if (hub == entry_hub)
            switch_of_entry_hub = sw;
        for (uint64_t i = 0; i < f->count; i++) {
            if (!f->leaders[i] || !wants(i) || (!here(i) && !away))
                continue;
            LLVMValueRef a = ir_i64(ir, kiv_function_address(f, i));
            if (here(i)) {
                LLVMAddCase(sw, a, entries[(size_t)i]);
                continue;
            }
            LLVMBasicBlockRef other = ir_block(ir, "P");
            LLVMAddCase(sw, a, other);
            LLVMPositionBuilderAtEnd(ir->b, other);
            enter_piece(i);
        }
        LLVMPositionBuilderAtEnd(ir->b, other_pc);
        dispatch(ir_pc(ir));
    }

    void body()
    {
        uint64_t n = f->count;
        LLVMValueRef fn = ir->fn;
        LLVMBasicBlockRef entry = ir_block(ir, "entry");
        LLVMPositionBuilderAtEnd(ir->b, entry);
        ir->c = LLVMGetParam(fn, 0);
        ir->M = ir_cpu_load(ir, ir->t_ptr, ir_off_mem);
        LLVMValueRef e = LLVMGetParam(fn, 1);

        // Where this piece may be entered besides its first address: the function's entry
        // leaders (in the start's piece, those of every piece) and what other pieces
        // branch to.
        uint64_t start = main_piece ? f->start : kiv_function_address(f, lo);
        labels.assign((size_t)n, nullptr);
        calls.assign((size_t)n, 0);
        incoming.assign((size_t)n, 0);
        stay_of.assign((size_t)n, nullptr);
        call_of.assign((size_t)n, nullptr);
        unsigned entries_here = 0, jumps = 0;
        bool branches = false;
        for (uint64_t i = 0; i < n; i++) {
            uint64_t a = kiv_function_address(f, i);
            if (here(i) && f->leaders[i])
                labels[(size_t)i] = ir_block(ir, "L");
            if (cuts.size() > 2 && !here(i)) {
                uint32_t w = 0;
                KivFlow kind =
                    kiv_codegen_word(cg, a, &w) ? kiv_a64_decode(w)->kind : KIV_FLOW_UNDEF;
                if (kind == KIV_FLOW_B || kind == KIV_FLOW_BC) {
                    int64_t t = kiv_function_index(f, kiv_a64_target(w, a));
                    if (t >= 0 && here((uint64_t)t) && f->leaders[t])
                        incoming[(size_t)t] = 1;
                }
            }
            if (f->leaders[i] & KIV_LEADER_JUMP)
                jumps++;
            if (here(i)) {
                uint32_t w = 0;
                if (kiv_codegen_word(cg, a, &w) && kiv_a64_decode(w)->kind == KIV_FLOW_BR)
                    branches = true;
            }
        }
        // Another piece's "J" enters this one at its jump leaders.
        uint8_t entering = KIV_LEADER_ENTRY | (cuts.size() > 2 ? KIV_LEADER_JUMP : 0);
        auto enters = [&](uint64_t i) {
            return here(i) ? (f->leaders[i] & entering) || incoming[i]
                           : (f->leaders[i] & KIV_LEADER_ENTRY) != 0;
        };
        for (uint64_t i = 0; i < n; i++)
            if (f->leaders[i] && kiv_function_address(f, i) != start && enters(i) &&
                (here(i) || main_piece))
                entries_here++;
        entry_hub = entries_here ? ir_block(ir, "D") : nullptr;
        jump_hub = branches && jumps ? ir_block(ir, "J") : nullptr;
        LLVMBasicBlockRef mismatch = ir_block(ir, "entry_mismatch");
        LLVMBasicBlockRef body = ir_block(ir, "body");

        LLVMValueRef other = LLVMBuildICmp(ir->b, LLVMIntNE, e, ir_i64(ir, start), "");
        ir_unlikely(ir, LLVMBuildCondBr(ir->b, other, mismatch, body));
        LLVMPositionBuilderAtEnd(ir->b, mismatch);
        if (entry_hub) {
            ir_set_pc(ir, e);
            LLVMBuildBr(ir->b, entry_hub);
        } else {
            dispatch(e);
        }

        LLVMPositionBuilderAtEnd(ir->b, body);
        if (hi > lo && kiv_function_address(f, lo) != start) {
            if (LLVMBasicBlockRef l = label_of(start))
                LLVMBuildBr(ir->b, l);
        }

        for (uint64_t i = lo; i < hi; i++) {
            if (labels[(size_t)i]) {
                if (!terminated())
                    LLVMBuildBr(ir->b, labels[(size_t)i]);
                LLVMPositionBuilderAtEnd(ir->b, labels[(size_t)i]);
            } else if (terminated()) {
                dead_block();
            }
            LLVMBasicBlockRef bb = LLVMGetInsertBlock(ir->b), tail = LLVMGetLastBasicBlock(fn);
            LLVMValueRef last = LLVMGetLastInstruction(bb);
            uint64_t m = fp_run(i);
            if (!m) {
                step(i);
                m = 1;
            }
            bool calls_out = calls_since(bb, last, tail);
            for (uint64_t k = i; k < i + m; k++)
                calls[(size_t)k] = calls_out;
            i += m - 1;
        }
        if (!terminated())
            LLVMBuildRetVoid(ir->b);
        std::vector<LLVMBasicBlockRef> entries = entry_copies();

        if (entry_hub)
            fill_hub(entry_hub, enters, main_piece, entries, "D_default");
        if (jump_hub)
            fill_hub(
                jump_hub, [&](uint64_t i) { return (f->leaders[i] & KIV_LEADER_JUMP) != 0; }, true,
                entries, "J_default");
        mark_joins();
    }

    // The return points that only their call and the entry switch reach get the join
    // marker (see ir_prims.h).
    void mark_joins()
    {
        std::vector<size_t> candidates;
        std::unordered_map<LLVMBasicBlockRef, size_t> at; // label: instruction
        for (uint64_t i = lo; i < hi; i++)
            if (stay_of[(size_t)i] && labels[(size_t)i] && !incoming[(size_t)i] &&
                !(f->leaders[i] & KIV_LEADER_JUMP)) {
                candidates.push_back((size_t)i);
                at[labels[(size_t)i]] = (size_t)i;
            }
        if (candidates.empty())
            return;
        std::vector<uint8_t> ok(f->count, 1);
        for (LLVMBasicBlockRef bb = LLVMGetFirstBasicBlock(ir->fn); bb;
             bb = LLVMGetNextBasicBlock(bb)) {
            LLVMValueRef t = LLVMGetBasicBlockTerminator(bb);
            bool from_switch =
                t && LLVMGetInstructionOpcode(t) == LLVMSwitch &&
                (LLVMGetInstructionParent(t) == entry_hub || switch_of_entry_hub == t);
            for (unsigned k = 0, m = t ? LLVMGetNumSuccessors(t) : 0; k < m; k++) {
                auto it = at.find(LLVMGetSuccessor(t, k));
                if (it != at.end() && bb != stay_of[it->second] && !from_switch)
                    ok[it->second] = 0;
            }
        }
        LLVMValueRef marker = LLVMGetNamedFunction(ir->mod, ir_join_marker);
        LLVMTypeRef type = LLVMFunctionType(ir->t_void, &ir->t_ptr, 1, 0);
        if (!marker)
            marker = LLVMAddFunction(ir->mod, ir_join_marker, type);
        unsigned kind =
            LLVMGetMDKindIDInContext(ir->ctx, ir_join_after, (unsigned)strlen(ir_join_after));
        LLVMValueRef empty = LLVMMDNodeInContext(ir->ctx, nullptr, 0);
        for (size_t i : candidates) {
            if (!ok[i])
                continue;
            LLVMValueRef first = LLVMGetFirstInstruction(labels[i]);
            if (first)
                LLVMPositionBuilderBefore(ir->b, first);
            else
                LLVMPositionBuilderAtEnd(ir->b, labels[i]);
            LLVMBuildCall2(ir->b, type, marker, &ir->c, 1, "");
            LLVMSetMetadata(call_of[i], kind, empty);
        }
    }

    LLVMValueRef switch_of_entry_hub = nullptr;
};

} // namespace

namespace {

LLVMValueRef guest_function_named(KivIr *ir, const char *name)
{
    LLVMValueRef f = LLVMGetNamedFunction(ir->mod, name);
    if (f)
        return f;
    f = LLVMAddFunction(ir->mod, name, ir->t_guest);
    LLVMSetVisibility(f, LLVMHiddenVisibility);
    add_fn_attr(ir, f, LLVMAttributeFunctionIndex, "nounwind", 0);
    add_fn_attr(ir, f, LLVMAttributeFunctionIndex, "uwtable", 2); // asynchronous tables
    add_fn_attr(ir, f, 1, "noalias", 0);
    if (ir->windows) {
        const char *key = "no-stack-arg-probe";
        LLVMAddAttributeAtIndex(
            f, LLVMAttributeFunctionIndex,
            LLVMCreateStringAttribute(ir->ctx, key, (unsigned)strlen(key), "", 0));
    }
    return f;
}

} // namespace

LLVMValueRef kiv_ir_guest_function(KivIr *ir, uint64_t address)
{
    char name[32];
    snprintf(name, sizeof name, "F_%llX", (unsigned long long)address);
    return guest_function_named(ir, name);
}

unsigned kiv_ir_piece_count(const KivFunction *function)
{
    return (unsigned)piece_cuts(function).size() - 1;
}

uint64_t kiv_ir_piece_size(const KivFunction *function, unsigned piece)
{
    std::vector<uint64_t> cuts = piece_cuts(function);
    return piece + 1 < cuts.size() ? cuts[piece + 1] - cuts[piece] : 0;
}

LLVMValueRef kiv_ir_piece_function(KivIr *ir, const KivFunction *function, unsigned piece)
{
    std::vector<uint64_t> cuts = piece_cuts(function);
    int64_t s = kiv_function_index(function, function->start);
    if (piece + 1 >= cuts.size() ||
        (s >= 0 && (uint64_t)s >= cuts[piece] && (uint64_t)s < cuts[piece + 1]))
        return kiv_ir_guest_function(ir, function->start);
    char name[48];
    snprintf(name, sizeof name, "F_%llX.%u", (unsigned long long)function->start, piece);
    return guest_function_named(ir, name);
}

void kiv_ir_emit_piece(KivIr *ir, const KivCodegen *codegen, const KivFunction *function,
                       unsigned piece)
{
    std::vector<uint64_t> cuts = piece_cuts(function);
    if (piece + 1 >= cuts.size())
        return;
    LLVMValueRef fn = kiv_ir_piece_function(ir, function, piece);
    if (LLVMCountBasicBlocks(fn)) // already defined in this module
        return;
    ir->fn = fn;
    Emit e = {};
    e.ir = ir;
    e.cg = codegen;
    e.f = function;
    e.cuts = std::move(cuts);
    e.piece = piece;
    e.lo = e.cuts[piece];
    e.hi = e.cuts[piece + 1];
    e.main_piece = fn == kiv_ir_guest_function(ir, function->start);
    e.body();
    ir->fn = nullptr;
    ir->c = nullptr;
    ir->M = nullptr;
    LLVMClearInsertionPosition(ir->b);
}

void kiv_ir_emit(KivIr *ir, const KivCodegen *codegen, const KivFunction *function)
{
    for (unsigned k = 0, n = kiv_ir_piece_count(function); k < n; k++)
        kiv_ir_emit_piece(ir, codegen, function, k);
}
