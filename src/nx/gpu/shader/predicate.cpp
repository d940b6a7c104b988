// Predicate, condition-code and warp instructions: PSETP, PSET, CSETP, CSET, P2R, R2P,
// VOTE and SHFL.
//
// The Maxwell warp of 32 lanes is the SPIR-V subgroup: the lane is the subgroup invocation
// index, and ballots and shuffles are the non-uniform group operations, executed by the
// invocations active at that point. In subgroups wider than 32 every group of 32 stands for
// its own warp.
#include "nx/gpu/shader/handlers.h"

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

uint32_t bool_word(DirectCtx *c, uint32_t t, bool float_one)
{
    return sel(c, t, k32(c, float_one ? 0x3F800000u : 0xFFFFFFFFu), c->zero);
}

// The handler of both PSETP and PSET: the shared first result goes either to a register, as a
// word, or to a predicate. In the register form bit 44 makes true 1.0 instead of all ones, and bit
// 47 also sets the condition codes from the word just written.
void h_psetp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = pred_read(c, bits(w, 12, 3), bits(w, 15));
    uint32_t b = pred_read(c, bits(w, 29, 3), bits(w, 32));
    uint32_t cp = pred_read(c, bits(w, 39, 3), bits(w, 42));
    uint32_t op1 = bits(w, 24, 2), op2b = bits(w, 45, 2);
    uint32_t first = pred_combine(c, op2b, pred_combine(c, op1, a, b), cp);
    if (op->id == O_PSET) {
        uint32_t d = bool_word(c, first, bits(w, 44));
        reg_write(c, bits(w, 0, 8), d);
        if (bits(w, 47))
            flags_logic(c, d);
        return;
    }
    // Only a is inverted, so this is not the complement of the first result: when both
    // combinations are ANDs and b is false, both results are false.
    uint32_t second = pred_combine(c, op2b, pred_combine(c, op1, lnot(c, a), b), cp);
    // Both results are computed before either write, so a destination may also be a source. When
    // the two fields name the same predicate, the second result is the one that stays.
    pred_write(c, bits(w, 3, 3), first);
    pred_write(c, bits(w, 0, 3), second);
}

// Same split as h_psetp, with the condition-code test in place of the first pair of predicates.
// For the second predicate only the test is inverted; p enters both combinations unchanged.
void h_csetp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t t = cc_test(c, bits(w, 8, 5));
    uint32_t p = pred_read(c, bits(w, 39, 3), bits(w, 42));
    uint32_t bop = bits(w, 45, 2);
    if (op->id == O_CSET) {
        uint32_t d = bool_word(c, pred_combine(c, bop, t, p), bits(w, 44));
        reg_write(c, bits(w, 0, 8), d);
        if (bits(w, 47))
            flags_logic(c, d);
        return;
    }
    pred_write(c, bits(w, 3, 3), pred_combine(c, bop, t, p));
    pred_write(c, bits(w, 0, 3), pred_combine(c, bop, lnot(c, t), p));
}

// The condition-code register as P2R and R2P see it: Z, S, C, O in bits 0..3.
uint32_t flag_var(DirectCtx *c, uint32_t i)
{
    // The order here is the bit order for P2R and R2P alike, and i must stay below 4; both callers
    // stop at 4 when they work on flags.
    const uint32_t v[4] = {c->cc_z, c->cc_s, c->cc_c, c->cc_o};
    return v[i];
}

// Replaces the masked bits of one byte of a register with the packed predicates or flags. With a =
// 0x11223344, byte 1, mask 0x0F and v = 0x05, keep is 0x11223044, put is 0x0500 and the result is
// 0x11223544.
void h_p2r(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int form = op->id - O_P2R_R;
    uint32_t mask = integer_right(c, w, form);
    // A mask from a register or constant buffer can be wider than a byte; uncut, 0x1FF would also
    // replace the lowest bit of the next byte.
    if (form != 2)
        mask = op2(c, OP_BITWISE_AND, mask, k32(c, 0xFF));
    uint32_t shift = k32(c, 8 * bits(w, 41, 2));
    bool flags = bits(w, 40);
    uint32_t v = c->zero;
    // Bits beyond the seven predicates or four flags stay 0 in v, so a mask that covers them
    // clears them in the result.
    for (uint32_t i = 0; i < (flags ? 4u : 7u); i++) {
        uint32_t t = flags ? spv_emit_load(e, c->bool_type, flag_var(c, i)) : pred_read(c, i, 0);
        v = op2(c, OP_BITWISE_OR, v, sel(c, t, k32(c, 1u << i), c->zero));
    }
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t keep =
        op2(c, OP_BITWISE_AND, a,
            spv_emit_not_u32(e, c->u32_type, op2(c, OP_SHIFT_LEFT_LOGICAL, mask, shift)));
    uint32_t put = op2(c, OP_SHIFT_LEFT_LOGICAL, op2(c, OP_BITWISE_AND, v, mask), shift);
    reg_write(c, bits(w, 0, 8), op2(c, OP_BITWISE_OR, keep, put));
}

// The inverse of h_p2r: each variable is stored every time, with its old value where the mask bit
// is clear. For a source of 0x00050000, byte 2 and mask 0x03, x is 5: predicate 0 becomes true, 1
// becomes false, and 2 keeps its value although bit 2 of x is set.
void h_r2p(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t x =
        op2(c, OP_SHIFT_RIGHT_LOGICAL, reg_read(c, bits(w, 8, 8)), k32(c, 8 * bits(w, 41, 2)));
    uint32_t mask = integer_right(c, w, op->id - O_R2P_R);
    bool flags = bits(w, 40);
    for (uint32_t i = 0; i < (flags ? 4u : 7u); i++) {
        uint32_t bit = k32(c, 1u << i);
        uint32_t chosen =
            spv_emit_i_not_equal(e, c->bool_type, op2(c, OP_BITWISE_AND, mask, bit), c->zero);
        uint32_t value =
            spv_emit_i_not_equal(e, c->bool_type, op2(c, OP_BITWISE_AND, x, bit), c->zero);
        uint32_t var = flags ? flag_var(c, i) : c->pred[i];
        uint32_t old = spv_emit_load(e, c->bool_type, var);
        spv_emit_store(e, var, spv_emit_select(e, c->bool_type, chosen, value, old));
    }
}

// Picks the 32-bit part of the 128-bit ballot that holds the lane's own warp. Lane 40 is in group
// 1, so it gets component 1, where it is bit 8.
uint32_t subgroup_ballot_word(DirectCtx *c, uint32_t lane, uint32_t predicate)
{
    SpvEmitter *e = &c->emit;
    uint32_t b = spv_emit_subgroup_ballot(e, c->vec4_u32_type, c->u32_type, predicate);
    uint32_t group = op2(c, OP_SHIFT_RIGHT_LOGICAL, lane, k32(c, 5));
    uint32_t v = spv_emit_vec4_extract(e, c->u32_type, b, 0);
    for (uint32_t i = 1; i < 4; i++)
        v = sel(c, spv_emit_i_equal(e, c->bool_type, group, k32(c, i)),
                spv_emit_vec4_extract(e, c->u32_type, b, i), v);
    return v;
}

void h_vote(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t p = pred_read(c, bits(w, 39, 3), bits(w, 42));
    uint32_t lane = spv_emit_load(e, c->u32_type, c->subgroup_lane_input);
    uint32_t b = subgroup_ballot_word(c, lane, p);
    uint32_t mode = bits(w, 48, 2);
    // These zeros are placeholders, not usable ids; the final choice reads only what the mode had
    // emitted.
    uint32_t all = 0, any = 0;
    // Comparing with the ballot of a constant true keeps inactive lanes out of the vote: with
    // lanes 0, 1 and 3 active, 0b1011 already means all.
    if (mode != 1)
        all = spv_emit_i_equal(e, c->bool_type, b, subgroup_ballot_word(c, lane, c->true_value));
    if (mode != 0)
        any = spv_emit_i_not_equal(e, c->bool_type, b, c->zero);
    // The remaining modes ask whether the lanes agree: all true or none true. A ballot of 0b0001
    // among active lanes 0b1011 fails both.
    uint32_t v = mode == 0 ? all : mode == 1 ? any : lor(c, all, lnot(c, any));
    pred_write(c, bits(w, 45, 3), v);
    reg_write(c, bits(w, 0, 8), b);
}

void h_shfl(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t b = bits(w, 28) ? k32(c, bits(w, 20, 5)) : reg_read(c, bits(w, 20, 8));
    uint32_t cv = bits(w, 29) ? k32(c, bits(w, 34, 13)) : reg_read(c, bits(w, 39, 8));
    uint32_t full = spv_emit_load(e, c->u32_type, c->subgroup_lane_input);
    uint32_t k31 = k32(c, 31);
    uint32_t lane = op2(c, OP_BITWISE_AND, full, k31);
    uint32_t seg = op2(c, OP_BITWISE_AND, op2(c, OP_SHIFT_RIGHT_LOGICAL, cv, k32(c, 8)), k31);
    uint32_t nseg = spv_emit_not_u32(e, c->u32_type, seg);
    // The lanes are split into segments. With seg = 0x1C and low bits of cv = 3, lane 6 has
    // min_lane 4 and max_lane 7, so it can reach lanes 4 to 7.
    uint32_t min_lane = op2(c, OP_BITWISE_AND, lane, seg);
    uint32_t max_lane = op2(c, OP_BITWISE_OR, min_lane,
                            op2(c, OP_BITWISE_AND, op2(c, OP_BITWISE_AND, cv, nseg), k31));
    uint32_t s, in_range;
    switch (bits(w, 30, 2)) {
    case 0:
        s = op2(c, OP_BITWISE_OR, min_lane, op2(c, OP_BITWISE_AND, b, nseg));
        in_range = lnot(c, cmp2(c, OP_U_LESS_THAN, max_lane, s));
        break;
    case 1:
        s = op2(c, OP_I_SUB, lane, b);
        // The distance is tested instead of s, because lane - b wraps round below zero. In the
        // segment 4 to 7, lane 6 may go down by 2 but not by 3.
        in_range = lnot(c, cmp2(c, OP_U_LESS_THAN, op2(c, OP_I_SUB, lane, min_lane), b));
        break;
    case 2:
        s = op2(c, OP_I_ADD, lane, b);
        in_range = lnot(c, cmp2(c, OP_U_LESS_THAN, max_lane, s));
        break;
    default:
        s = op2(c, OP_BITWISE_XOR, lane, b);
        in_range = lnot(c, cmp2(c, OP_U_LESS_THAN, max_lane, s));
        break;
    }
    // The upper bits of the full index lead back to the invocation's own warp: lane 38 aiming at
    // lane 7 reads invocation 39. Masking s keeps the index within that warp even when the range
    // test failed and the shuffled value is discarded.
    uint32_t index =
        op2(c, OP_BITWISE_OR, op2(c, OP_BITWISE_AND, full, spv_emit_not_u32(e, c->u32_type, k31)),
            op2(c, OP_BITWISE_AND, s, k31));
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t shuffled = spv_emit_subgroup_shuffle_u32(e, c->u32_type, a, index);
    pred_write(c, bits(w, 48, 3), in_range);
    reg_write(c, bits(w, 0, 8), sel(c, in_range, shuffled, a));
}

// Fills the table entry of an instruction that emits nothing, so its registers and predicates keep
// their values.
void no_code(DirectCtx *, uint64_t, const Op *, int64_t) {}

} // namespace

void predicate_handlers(DirectHandler *t)
{
    t[O_PSETP] = h_psetp;
    t[O_PSET] = h_psetp;
    t[O_CSETP] = h_csetp;
    t[O_CSET] = h_csetp;
    for (int id : {O_P2R_R, O_P2R_C, O_P2R_I})
        t[id] = h_p2r;
    for (int id : {O_R2P_R, O_R2P_C, O_R2P_I})
        t[id] = h_r2p;
    t[O_VOTE] = h_vote;
    t[O_VOTE_VTG] = no_code;
    t[O_SHFL] = h_shfl;
}
