// Control flow and instruction dispatch: the program becomes one loop around an OpSwitch on
// a program-counter variable, with one case per block leader, because SPIR-V needs
// structured control flow and Maxwell branches freely. A program without flow instructions
// is emitted straight, with no loop and no `pc`.
//
// Inside a case the block's instructions run in order, each under its guard; the last one
// is preceded by `pc` := the next instruction, so a fall-through or a flow instruction
// whose guard fails continues with the following block. The control stack (dynamic mode)
// and the call stack are 32 entry variables updated by selects, never by dynamic indexing.
#include "nx/gpu/shader/handlers.h"

#include <vector>

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

void no_code(DirectCtx *, uint64_t, const Op *, int64_t) {}

// With scheduling words at 10, 14, 18 and so on, as h_brx also computes them, word 13 is followed
// by 15. The last instruction yields c->n, which has no case in emit_loop and so ends the program.
int64_t next_insn(const DirectCtx *c, int64_t k)
{
    int64_t j = k + 1;
    while (j < c->n && shader_is_sched(j))
        j++;
    return j;
}

void store_pc(DirectCtx *c, uint32_t value)
{
    spv_emit_store(&c->emit, c->pc, value);
}

uint32_t load_u32(DirectCtx *c, uint32_t var)
{
    return spv_emit_load(&c->emit, c->u32_type, var);
}

// Pushes `token` on a 32-entry stack: the entry at `depth` takes it while there is room.
void stack_push(DirectCtx *c, uint32_t depth_var, const uint32_t *entries, uint32_t token)
{
    SpvEmitter *e = &c->emit;
    uint32_t depth = load_u32(c, depth_var);
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t here = spv_emit_i_equal(e, c->bool_type, depth, k32(c, i));
        // Each entry is stored back, with the token or with its own value, so one entry changes at
        // depths 0 to 31. At depth 32 no index matches and the token is dropped.
        spv_emit_store(e, entries[i], sel(c, here, token, load_u32(c, entries[i])));
    }
    uint32_t room = cmp2(c, OP_U_LESS_THAN, depth, k32(c, 32));
    spv_emit_store(e, depth_var, sel(c, room, op2(c, OP_I_ADD, depth, k32(c, 1)), depth));
}

// Ids of values known only when the shader runs. On a miss they are false, the fallback and the
// unchanged depth, so h_pop can store dest and depth without testing found.
struct Pop {
    uint32_t found, dest, depth;
};

// The highest entry below the depth whose kind matches; the fallback when none does.
Pop dynamic_pop(DirectCtx *c, uint32_t kind, uint32_t fallback)
{
    SpvEmitter *e = &c->emit;
    uint32_t depth = load_u32(c, c->crs_depth);
    Pop p{c->false_value, fallback, depth};
    // The scan goes upward and a hit replaces the earlier one, so the topmost match wins. With
    // SSY, PBK, SSY pushed and a depth of 3, BRK hits index 1 and the depth becomes 1, discarding
    // the popped entry and the SSY above it.
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t entry = load_u32(c, c->crs[i]);
        // A pop only lowers the depth, so entries at or above it still hold old tokens; this test
        // keeps them from matching.
        uint32_t below = cmp2(c, OP_U_LESS_THAN, k32(c, i), depth);
        uint32_t kind_ok = spv_emit_i_equal(
            e, c->bool_type, op2(c, OP_SHIFT_RIGHT_LOGICAL, entry, k32(c, 16)), k32(c, kind));
        uint32_t hit = land(c, below, kind_ok);
        p.found = lor(c, p.found, hit);
        p.dest = sel(c, hit, op2(c, OP_BITWISE_AND, entry, k32(c, 0xFFFF)), p.dest);
        p.depth = sel(c, hit, k32(c, i), p.depth);
    }
    return p;
}

void h_bra(DirectCtx *c, uint64_t w, const Op *, int64_t k)
{
    store_pc(c, k32(c, static_cast<uint32_t>(bra_target(w, k))));
}

// The target is found at run time: register plus a signed byte offset, divided by 8, relative to
// the following word. With k = 12 and a sum of 8 it is 1 + 13 = 14, a scheduling word, and so
// becomes 15. The division is signed because backward jumps make the sum negative.
void h_brx(DirectCtx *c, uint64_t w, const Op *, int64_t k)
{
    SpvEmitter *e = &c->emit;
    uint32_t off = static_cast<uint32_t>(sh_sbits(w, 20, 24));
    uint32_t sum = op2(c, OP_I_ADD, reg_read(c, bits(w, 8, 8)), k32(c, off));
    uint32_t t = op2(c, OP_I_ADD, binary(e, OP_S_DIV, c->u32_type, sum, k32(c, 8)),
                     k32(c, static_cast<uint32_t>(k + 1)));
    // A target on a scheduling word means the instruction after it.
    uint32_t from10 = op2(c, OP_I_SUB, t, k32(c, 10));
    // The lower bound is needed beside the mask: t = 6 gives 6 - 10 = -4, whose low two bits are
    // zero as well.
    uint32_t sched =
        land(c, lnot(c, cmp2(c, OP_S_LESS_THAN, t, k32(c, 10))),
             spv_emit_i_equal(e, c->bool_type, op2(c, OP_BITWISE_AND, from10, k32(c, 3)), c->zero));
    store_pc(c, op2(c, OP_I_ADD, t, sel(c, sched, k32(c, 1), c->zero)));
}

void h_push(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    if (c->static_stack)
        return;
    uint32_t kind = op->id == O_SSY ? 0 : op->id == O_PBK ? 1 : op->id == O_PCNT ? 2 : 3;
    // Target in the low 16 bits, kind above them, as dynamic_pop takes them apart; targets must
    // therefore stay below 65536. PBK to word 23 gives 1 << 16 | 23 = 0x10017.
    uint32_t token = static_cast<uint32_t>(bra_target(w, k)) | kind << 16;
    stack_push(c, c->crs_depth, c->crs, k32(c, token));
}

void h_pop(DirectCtx *c, uint64_t, const Op *op, int64_t k)
{
    if (c->static_stack) {
        store_pc(c, k32(c, c->pop_targets[k]));
        return;
    }
    uint32_t kind = op->id == O_SYNC ? 0 : op->id == O_BRK ? 1 : 2;
    // These instructions end their block, so emit_loop has already stored the next instruction in
    // `pc`. Using that as the fallback makes a pop without a matching entry fall through.
    Pop p = dynamic_pop(c, kind, load_u32(c, c->pc));
    store_pc(c, p.dest);
    spv_emit_store(&c->emit, c->crs_depth, p.depth);
}

void call_push(DirectCtx *c, uint32_t ret, uint32_t target, bool jump)
{
    // Read before stack_push raises the depth: a push into the last free entry, at depth 31, would
    // otherwise look like an overflow, and the call would end the program instead of jumping.
    uint32_t depth = load_u32(c, c->call_depth);
    uint32_t room = cmp2(c, OP_U_LESS_THAN, depth, k32(c, 32));
    stack_push(c, c->call_depth, c->calls, k32(c, ret));
    if (jump)
        store_pc(c, sel(c, room, k32(c, target), k32(c, 0xFFFFFFFF)));
}

void h_cal(DirectCtx *c, uint64_t w, const Op *, int64_t k)
{
    call_push(c, static_cast<uint32_t>(next_insn(c, k)), static_cast<uint32_t>(bra_target(w, k)),
              true);
}

void h_pret(DirectCtx *c, uint64_t w, const Op *, int64_t k)
{
    call_push(c, static_cast<uint32_t>(bra_target(w, k)), 0, false);
}

void h_ret(DirectCtx *c, uint64_t, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t depth = load_u32(c, c->call_depth);
    uint32_t has = cmp2(c, OP_U_LESS_THAN, c->zero, depth);
    // At depth 0 this wraps to 0xFFFFFFFF and matches no index, so `value` stays 0xFFFFFFFF and a
    // RET with nothing to return to leaves the loop. `has` then keeps the depth at 0.
    uint32_t nd = op2(c, OP_I_SUB, depth, k32(c, 1));
    uint32_t value = k32(c, 0xFFFFFFFF);
    for (uint32_t i = 0; i < 32; i++)
        value = sel(c, spv_emit_i_equal(e, c->bool_type, nd, k32(c, i)), load_u32(c, c->calls[i]),
                    value);
    store_pc(c, value);
    spv_emit_store(e, c->call_depth, sel(c, has, nd, depth));
}

void exit_now(DirectCtx *c)
{
    stage_exit(c);
    spv_emit_return(&c->emit);
    c->open = false;
}

void h_exit(DirectCtx *c, uint64_t, const Op *, int64_t)
{
    if (!c->crs_depth || c->static_stack) {
        exit_now(c);
        return;
    }
    // Inside a PEXIT region the exit becomes a jump to the region's target.
    SpvEmitter *e = &c->emit;
    // Kind 3 is what h_push gives PEXIT. Unlike h_pop, this needs `found`, because a miss must
    // return from the shader and not continue.
    Pop p = dynamic_pop(c, 3, load_u32(c, c->pc));
    uint32_t yes = spv_emit_id(e), no = spv_emit_id(e), merge = spv_emit_id(e);
    spv_emit_selection_merge(e, merge);
    spv_emit_branch_conditional(e, p.found, yes, no);
    spv_emit_label(e, yes);
    store_pc(c, p.dest);
    spv_emit_store(e, c->crs_depth, p.depth);
    spv_emit_branch(e, merge);
    spv_emit_label(e, no);
    exit_now(c);
    spv_emit_label(e, merge);
    c->open = true;
}

void h_kil(DirectCtx *c, uint64_t, const Op *, int64_t)
{
    spv_emit_demote(&c->emit);
}

void h_bar(DirectCtx *c, uint64_t, const Op *, int64_t)
{
    if (c->stage == 1)
        spv_emit_patch_barrier(&c->emit, c->u32_type);
    else
        spv_emit_control_barrier(&c->emit, c->u32_type);
}

void flow_handlers(DirectHandler *t)
{
    t[O_BRA] = h_bra;
    t[O_BRX] = h_brx;
    for (int id : {O_SSY, O_PBK, O_PCNT, O_PEXIT})
        t[id] = h_push;
    for (int id : {O_SYNC, O_BRK, O_CONT})
        t[id] = h_pop;
    t[O_CAL] = h_cal;
    t[O_PRET] = h_pret;
    t[O_RET] = h_ret;
    t[O_EXIT] = h_exit;
    t[O_KIL] = h_kil;
    t[O_BAR] = h_bar;
    for (int id : {O_NOP, O_DEPBAR, O_IDE, O_CCTL, O_CCTLL, O_BPT})
        t[id] = no_code;
}

// One handler per opcode id, null where no group sets one. The groups fill the same array, so a
// later call would override an earlier one.
struct Table {
    DirectHandler h[O__COUNT] = {};
    Table()
    {
        flow_handlers(h);
        integer_handlers(h);
        predicate_handlers(h);
        video_handlers(h);
        stage_handlers(h);
        memory_handlers(h);
        float_handlers(h);
        texture_handlers(h);
    }
};

// Instructions whose low five bits hold a condition code. Others use those bits differently, FADD
// for part of its destination register, so an id belongs here only if its encoding has the field.
bool is_flow_guarded(int id)
{
    switch (id) {
    case O_BRA:
    case O_BRX:
    case O_SYNC:
    case O_BRK:
    case O_CONT:
    case O_EXIT:
    case O_KIL:
    case O_RET: return true;
    default: return false;
    }
}

bool is_store(int id)
{
    switch (id) {
    case O_STG:
    case O_STS:
    case O_STL:
    case O_ST:
    case O_STP:
    case O_ATOM:
    case O_ATOMS:
    case O_RED:
    case O_ATOM_CAS:
    case O_ATOMS_CAS:
    case O_SUST:
    case O_SURED:
    case O_SUATOM:
    case O_SUATOM_CAS: return true;
    default: return false;
    }
}

bool is_branch_op(int id)
{
    switch (id) {
    case O_BRA:
    case O_BRX:
    case O_CAL:
    case O_PRET:
    case O_RET:
    case O_SSY:
    case O_PBK:
    case O_PCNT:
    case O_SYNC:
    case O_BRK:
    case O_CONT:
    case O_PEXIT: return true;
    default: return false;
    }
}

// One instruction: its guard, its handler, and the sparse-texture predicate reset.
void emit_insn(DirectCtx *c, int64_t k)
{
    SpvEmitter *e = &c->emit;
    uint64_t w = c->w[k];
    const Op *op = decode(w);
    int id = op->id;
    uint32_t cond = 0;
    // For these the guard field is not even read, and they take effect whatever it holds. PRET is
    // not among them and stays guarded.
    bool never = id == O_SSY || id == O_PBK || id == O_PCNT || id == O_CAL || id == O_PEXIT;
    if (!never) {
        uint32_t g = sh_guard(w);
        if ((g & 7) != 7 || (g & 8))
            cond = pred_read(c, g & 7, g & 8);
        if (is_flow_guarded(id) && bits(w, 0, 5) != 15) {
            uint32_t t = cc_test(c, bits(w, 0, 5));
            cond = cond ? land(c, cond, t) : t;
        }
        if (c->stage == 4 && is_store(id)) {
            uint32_t live = lnot(c, spv_emit_is_helper(e, c->bool_type));
            cond = cond ? land(c, cond, live) : live;
        }
    }
    uint32_t merge = 0;
    if (cond) {
        uint32_t body = spv_emit_id(e);
        merge = spv_emit_id(e);
        spv_emit_selection_merge(e, merge);
        spv_emit_branch_conditional(e, cond, body, merge);
        spv_emit_label(e, body);
    }
    // Called without a null test, so each instruction must have a handler; direct_translatable
    // answers that beforehand.
    direct_handler(id)(c, w, op, k);
    if (cond) {
        // An EXIT in the body has already returned, and a block may have only one terminator. The
        // merge label reopens emission for the path whose guard failed.
        if (c->open)
            spv_emit_branch(e, merge);
        spv_emit_label(e, merge);
        c->open = true;
    }
    switch (id) {
    case O_TEX:
    case O_TEX_B:
    case O_TLD:
    case O_TLD_B:
    case O_TLD4:
    case O_TLD4_B:
    case O_TXD:
    case O_TXD_B:
        if (bits(w, 51, 3) != 7 && c->open)
            pred_write(c, bits(w, 51, 3), c->false_value);
        break;
    default: break;
    }
}

// The block leaders of a branching program, one flag per word.
std::vector<uint8_t> leaders(DirectCtx *c)
{
    std::vector<uint8_t> lead(static_cast<size_t>(c->n), 0);
    auto mark = [&](int64_t t) {
        if (t >= 11 && t < c->n && !shader_is_sched(t))
            lead[static_cast<size_t>(t)] = 1;
    };
    mark(11);
    for (int64_t k = 11; k < c->n; k++) {
        if (shader_is_sched(k))
            continue;
        uint64_t w = c->w[k];
        int id = decode(w)->id;
        switch (id) {
        case O_BRA:
        case O_SSY:
        case O_PBK:
        case O_PCNT:
        case O_CAL:
        case O_PRET:
        case O_PEXIT: mark(bra_target(w, k)); break;
        case O_BRX: {
            uint32_t targets[64];
            int got = shader_brx_targets(c->w, k, c->n, targets, 64);
            // A negative count means the targets could not be listed. Every instruction becomes a
            // leader, so whichever one BRX computes has a case.
            if (got < 0) {
                for (int64_t j = 11; j < c->n; j++)
                    mark(j);
            } else {
                for (int t = 0; t < got; t++)
                    mark(targets[t]);
            }
            break;
        }
        case O_SYNC:
        case O_BRK:
        case O_CONT:
            if (c->static_stack)
                mark(c->pop_targets[k]);
            break;
        default: break;
        }
        // A stored `pc` takes effect only at the next switch, so anything after these in the same
        // case would still run; hence they end their block. CAL's mark also gives its return
        // address a case. PRET and the pushes leave `pc` alone and need no cut.
        switch (id) {
        case O_BRA:
        case O_BRX:
        case O_SYNC:
        case O_BRK:
        case O_CONT:
        case O_EXIT:
        case O_CAL:
        case O_RET: mark(next_insn(c, k)); break;
        default: break;
        }
    }
    return lead;
}

void emit_straight(DirectCtx *c)
{
    for (int64_t k = 11; k < c->n && c->open; k++)
        if (!shader_is_sched(k))
            emit_insn(c, k);
    if (c->open)
        exit_now(c);
}

void emit_loop(DirectCtx *c)
{
    SpvEmitter *e = &c->emit;
    std::vector<uint8_t> lead = leaders(c);
    std::vector<uint32_t> literals, labels;
    std::vector<int64_t> starts;
    // Label ids are reserved now because OpSwitch names its targets before their blocks are
    // emitted. The idle case is appended later, so `labels[b]` still belongs to `starts[b]`.
    for (int64_t k = 11; k < c->n; k++)
        if (lead[static_cast<size_t>(k)]) {
            starts.push_back(k);
            literals.push_back(static_cast<uint32_t>(k));
            labels.push_back(spv_emit_id(e));
        }
    uint32_t header = spv_emit_id(e), body = spv_emit_id(e), cont = spv_emit_id(e);
    uint32_t loop_merge = spv_emit_id(e), sw_merge = spv_emit_id(e), deflt = spv_emit_id(e);
    uint32_t idle = c->uniform_selector ? spv_emit_id(e) : 0;
    if (idle) {
        literals.push_back(0xFFFFFFFEu);
        labels.push_back(idle);
    }
    spv_emit_branch(e, header);
    spv_emit_label(e, header);
    spv_emit_loop_merge(e, loop_merge, cont);
    spv_emit_branch(e, body);
    spv_emit_label(e, body);
    uint32_t selector = load_u32(c, c->pc);
    if (c->uniform_selector) {
        // One program counter per turn, the lowest in the subgroup, so that ballots,
        // shuffles, barriers and derivatives run converged; the others idle one turn.
        uint32_t low = spv_emit_subgroup_umin_u32(e, c->u32_type, selector);
        if (c->stage == 4)
            low = sel(c, spv_emit_is_helper(e, c->bool_type), selector, low);
        // With counters 11, 11 and 23 the minimum is 11: two invocations run case 11, while the
        // third selects 0xFFFFFFFE and keeps its 23 for a later turn. An invocation below `low`
        // runs as well.
        uint32_t mn = sel(c, cmp2(c, OP_U_LESS_THAN, selector, low), selector, low);
        selector =
            sel(c, spv_emit_i_equal(e, c->bool_type, selector, mn), selector, k32(c, 0xFFFFFFFE));
    }
    spv_emit_selection_merge(e, sw_merge);
    spv_emit_switch_u32(e, selector, deflt, literals.data(), labels.data(), literals.size());
    for (size_t b = 0; b < starts.size(); b++) {
        spv_emit_label(e, labels[b]);
        c->open = true;
        int64_t end = b + 1 < starts.size() ? starts[b + 1] : c->n;
        for (int64_t k = starts[b]; k < end && c->open; k++) {
            if (shader_is_sched(k))
                continue;
            int64_t nx = next_insn(c, k);
            // With blocks starting at 11 and 15, word 14 is skipped, so k = 13 finds nx = 15 and
            // stores it. The store must precede the instruction, or it would overwrite the target
            // of a taken branch.
            if (nx >= end)
                store_pc(c, k32(c, static_cast<uint32_t>(nx)));
            emit_insn(c, k);
        }
        if (c->open)
            spv_emit_branch(e, sw_merge);
    }
    if (idle) {
        spv_emit_label(e, idle);
        spv_emit_branch(e, sw_merge);
    }
    // Counters without a case arrive here, such as c->n after the last instruction. The end mark
    // turns them into an ordinary loop exit.
    spv_emit_label(e, deflt);
    store_pc(c, k32(c, 0xFFFFFFFF));
    spv_emit_branch(e, sw_merge);
    spv_emit_label(e, sw_merge);
    uint32_t done = spv_emit_i_equal(e, c->bool_type, load_u32(c, c->pc), k32(c, 0xFFFFFFFF));
    spv_emit_branch_conditional(e, done, loop_merge, cont);
    spv_emit_label(e, cont);
    spv_emit_branch(e, header);
    spv_emit_label(e, loop_merge);
    c->open = true;
    stage_after_loop(c);
    spv_emit_return(e);
    c->open = false;
}

} // namespace

DirectHandler direct_handler(int id)
{
    static const Table table;
    return id > 0 && id < O__COUNT ? table.h[id] : nullptr;
}

bool direct_translatable(uint64_t w, int id, int stage)
{
    return direct_handler(id) && memory_form_built(w, id) && stage_form_built(w, id, stage);
}

void direct_emit_program(DirectCtx *c)
{
    SpvEmitter *e = &c->emit;
    bool branching = false, calls = false;
    for (int64_t k = 11; k < c->n; k++) {
        if (shader_is_sched(k))
            continue;
        int id = decode(c->w[k])->id;
        branching |= is_branch_op(id);
        calls |= id == O_CAL || id == O_PRET || id == O_RET;
    }
    uint32_t u32_ptr = spv_emit_type_function_pointer(e, c->u32_type);
    // SPIR-V wants function variables at the head of the entry block, so all are declared before
    // stage_init_outputs can emit anything. Execution starts at word 11, the first instruction.
    if (branching)
        c->pc = spv_emit_function_variable_init(e, u32_ptr, k32(c, 11));
    if (c->pop_targets && !c->static_stack) {
        c->crs_depth = spv_emit_function_variable_init(e, u32_ptr, c->zero);
        for (uint32_t &v : c->crs)
            v = spv_emit_function_variable_init(e, u32_ptr, c->zero);
    }
    // A RET alone is enough, because h_ret loads the depth and all 32 entries.
    if (calls) {
        c->call_depth = spv_emit_function_variable_init(e, u32_ptr, c->zero);
        for (uint32_t &v : c->calls)
            v = spv_emit_function_variable_init(e, u32_ptr, c->zero);
    }
    c->open = true;
    stage_init_outputs(c);
    if (branching)
        emit_loop(c);
    else
        emit_straight(c);
}
