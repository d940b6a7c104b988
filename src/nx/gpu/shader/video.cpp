// Video instructions: VADD, VABSDIFF, VSET, VSHL, VSHR, VMNMX, VMAD and VSETP, which work on
// a selected byte, half-word or word of each operand, with a third operand, saturation and
// a merge into part of register C.
//
// VADD, VABSDIFF, VSET, VSHL, VSHR and VSETP compute on the selections widened to signed 64
// bits, so no sum or difference of two 32-bit selections can wrap before the saturation;
// VMNMX and VMAD compute on the 32-bit selections.
#include "nx/gpu/shader/handlers.h"

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    // `lo` is the lowest bit of the field here, so bits(w, 36, 3) covers bits 36 to 38.
    return sh_bits(w, lo, n);
}

// The byte (0..3), half-word (4, 5) or word (6, 7) of value, sign- or zero-extended.
uint32_t vm_select(DirectCtx *c, uint32_t value, uint32_t selector, bool is_signed)
{
    SpvEmitter *e = &c->emit;
    // Words pass through with no extension, so for them `is_signed` matters only later, in widen
    // or in the 32-bit comparisons.
    if (selector >= 6)
        return value;
    // Selector 3 gives offset 24 and length 8, the top byte; selector 5 gives offset 16 and length
    // 16, the upper half-word.
    uint32_t off = selector < 4 ? 8 * selector : 16 * (selector - 4);
    uint32_t len = selector < 4 ? 8 : 16;
    return is_signed ? spv_emit_bitfield_sextract(e, c->u32_type, value, k32(c, off), k32(c, len))
                     : spv_emit_bitfield_uextract(e, c->u32_type, value, k32(c, off), k32(c, len));
}

uint32_t operand_a(DirectCtx *c, uint64_t w)
{
    return vm_select(c, reg_read(c, bits(w, 8, 8)), bits(w, 36, 3), bits(w, 48));
}

// Bit 50 chooses a register with its own selector. Otherwise the operand is the 16-bit immediate
// at bits 20 to 35, which covers the selector's bits, so the selector is fixed at 4, the low
// half-word. An immediate of 0xFFFF then becomes -1 when signed and 65535 when unsigned.
uint32_t operand_b(DirectCtx *c, uint64_t w, bool is_signed)
{
    if (bits(w, 50))
        return vm_select(c, reg_read(c, bits(w, 20, 8)), bits(w, 28, 3), is_signed);
    return vm_select(c, k32(c, bits(w, 20, 16)), 4, is_signed);
}

// Both paths end in the signed 64-bit type, so operands of different signedness can be mixed
// afterwards. 0xFFFFFFFF becomes -1 when signed and 4294967295 when unsigned, and a signed 64-bit
// comparison orders both correctly.
uint32_t widen(DirectCtx *c, uint32_t v, bool is_signed)
{
    SpvEmitter *e = &c->emit;
    if (is_signed)
        return spv_emit_int_convert(e, c->i64_type, v, 1);
    return spv_emit_bitcast(e, c->i64_type, spv_emit_int_convert(e, c->u64_type, v, 0));
}

uint32_t k64(DirectCtx *c, int64_t v)
{
    return spv_emit_constant64(&c->emit, c->i64_type, static_cast<uint64_t>(v));
}

uint32_t op64(DirectCtx *c, uint32_t opcode, uint32_t a, uint32_t b)
{
    return binary(&c->emit, opcode, c->i64_type, a, b);
}

uint32_t sel64(DirectCtx *c, uint32_t cond, uint32_t a, uint32_t b)
{
    return spv_emit_select(&c->emit, c->i64_type, cond, a, b);
}

uint32_t slt(DirectCtx *c, uint32_t a, uint32_t b)
{
    return cmp2(c, OP_S_LESS_THAN, a, b);
}

// The signed comparison by code: 0 false, 1 <, 2 ==, 3 <=, 4 >, 5 !=, 6 >=, 7 true.
uint32_t compare64(DirectCtx *c, uint32_t code, uint32_t a, uint32_t b)
{
    // Everything but equality is built from one less-than by swapping or negating: a <= b is !(b <
    // a), which holds because integers have no unordered values.
    SpvEmitter *e = &c->emit;
    switch (code) {
    case 0: return c->false_value;
    case 1: return slt(c, a, b);
    case 2: return spv_emit_i_equal(e, c->bool_type, a, b);
    case 3: return lnot(c, slt(c, b, a));
    case 4: return slt(c, b, a);
    case 5: return spv_emit_i_not_equal(e, c->bool_type, a, b);
    case 6: return lnot(c, slt(c, a, b));
    default: return c->true_value;
    }
}

// Merges the low bits of v into cv and keeps the other bits of cv. Mode 0 replaces bits 16 to 31,
// mode 1 bits 0 to 15, mode 2 bits 0 to 7 and mode 3 bits 16 to 23. The tables have four entries,
// so callers must handle modes 4 and up themselves.
uint32_t insert_mode(DirectCtx *c, uint32_t cv, uint32_t v, uint32_t mode)
{
    static const uint32_t offset[4] = {16, 0, 0, 16}, width[4] = {16, 16, 8, 8};
    return spv_emit_bitfield_insert(&c->emit, c->u32_type, cv, v, k32(c, offset[mode]),
                                    k32(c, width[mode]));
}

// Turns the 64-bit result into the register value in a fixed order: saturate, combine with cv, cut
// to 32 bits. The sum of mode 4 is therefore not saturated again and keeps just its low 32 bits.
uint32_t video_finish(DirectCtx *c, uint32_t r, uint32_t cv, uint32_t mode, bool saturate,
                      bool dst_signed, bool unsigned_clamp)
{
    SpvEmitter *e = &c->emit;
    if (saturate) {
        // The range follows the part being written: mode 2 clamps to -128..127 when signed and to
        // 0..255 when unsigned, and modes 4 and up use the full 32-bit range.
        int width = mode <= 1 ? 16 : mode <= 3 ? 8 : 32;
        int64_t lo = dst_signed ? -(int64_t{1} << (width - 1)) : 0;
        int64_t hi = dst_signed ? (int64_t{1} << (width - 1)) - 1 : (int64_t{1} << width) - 1;
        // Shifting an unsigned 0x80000000 left by 32 sets bit 63. A signed comparison would see a
        // negative number and clamp it to the low bound, so the value is compared as unsigned,
        // where only the high bound can be exceeded.
        if (unsigned_clamp) {
            uint32_t khi = k64(c, hi);
            r = sel64(c, cmp2(c, OP_U_LESS_THAN, khi, r), khi, r);
        } else {
            uint32_t klo = k64(c, lo), khi = k64(c, hi);
            r = sel64(c, slt(c, r, klo), klo, r);
            r = sel64(c, slt(c, khi, r), khi, r);
        }
    }
    // Modes 4, 5 and 6 add cv, take the minimum with it or take the maximum. Register C is widened
    // with the signedness of the destination, not that of A or B. Mode 7 skips this and returns
    // the plain result.
    if (mode >= 4 && mode <= 6) {
        uint32_t c64 = widen(c, cv, dst_signed);
        if (mode == 4)
            r = op64(c, OP_I_ADD, r, c64);
        else if (mode == 5)
            r = sel64(c, slt(c, r, c64), r, c64);
        else
            r = sel64(c, slt(c, r, c64), c64, r);
    }
    uint32_t v = spv_emit_int_convert(e, c->u32_type, r, 0);
    return mode >= 4 ? v : insert_mode(c, cv, v, mode);
}

void h_video64(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int id = op->id;
    bool shift = id == O_VSHL || id == O_VSHR;
    bool a_signed = bits(w, 48);
    uint32_t a = widen(c, operand_a(c, w), a_signed);
    // For the shifts, bit 49 selects how the count is limited (see below) and not a sign, so B is
    // zero-extended and the count cannot be negative.
    bool b_signed = !shift && bits(w, 49);
    uint32_t b = widen(c, operand_b(c, w, b_signed), b_signed);
    uint32_t r;
    switch (id) {
    case O_VADD:
        switch (bits(w, 56, 2)) {
        case 0: r = op64(c, OP_I_ADD, a, b); break;
        case 1: r = op64(c, OP_I_SUB, a, b); break;
        case 2: r = op64(c, OP_I_SUB, b, a); break;
        // Operation 3 is a + b + 1.
        default: r = op64(c, OP_I_ADD, op64(c, OP_I_ADD, a, b), k64(c, 1)); break;
        }
        break;
    case O_VABSDIFF: {
        // The 64-bit difference is exact even for operands of different signedness, so testing its
        // sign and negating it gives the true distance.
        uint32_t d = op64(c, OP_I_SUB, a, b);
        r = sel64(c, slt(c, d, k64(c, 0)), op64(c, OP_I_SUB, k64(c, 0), d), d);
        break;
    }
    case O_VSET: r = sel64(c, compare64(c, bits(w, 54, 3), a, b), k64(c, 1), k64(c, 0)); break;
    default: {
        // With bit 49 the count wraps to five bits, so 33 shifts by 1; without it the count stops
        // at 32, so 40 shifts by 32. Either way it stays below 64, which the 64-bit shift needs
        // for a defined result.
        uint32_t n = bits(w, 49) ? op64(c, OP_BITWISE_AND, b, k64(c, 31))
                                 : sel64(c, slt(c, k64(c, 32), b), k64(c, 32), b);
        uint32_t opc = id == O_VSHL ? OP_SHIFT_LEFT_LOGICAL
                       : a_signed   ? OP_SHIFT_RIGHT_ARITHMETIC
                                    : OP_SHIFT_RIGHT_LOGICAL;
        r = op64(c, opc, a, n);
        break;
    }
    }
    // The comparison code of VSET occupies bits 54 to 56, so bits 54 and 55 must not be read again
    // as destination sign and saturation.
    bool vset = id == O_VSET;
    uint32_t cv = reg_read(c, bits(w, 39, 8));
    uint32_t d = video_finish(c, r, cv, bits(w, 51, 3), !vset && bits(w, 55), !vset && bits(w, 54),
                              id == O_VSHL && !a_signed);
    reg_write(c, bits(w, 0, 8), d);
}

void h_vmnmx(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    bool as = bits(w, 48), bs = bits(w, 49), mx = bits(w, 56);
    uint32_t a = operand_a(c, w);
    uint32_t b = operand_b(c, w, bs);
    uint32_t less;
    uint32_t ult = cmp2(c, OP_U_LESS_THAN, a, b);
    // With one signed and one unsigned operand, neither 32-bit comparison is enough alone. A
    // signed a is less if it is negative or less as unsigned; against a signed b, a is less only
    // if b is not negative and the unsigned test holds. For a = -1 and b = 1 the unsigned test
    // fails, but the sign test gives the right answer.
    if (as != bs) {
        less = as ? lor(c, slt(c, a, c->zero), ult) : land(c, lnot(c, slt(c, b, c->zero)), ult);
    } else {
        less = as ? slt(c, a, b) : ult;
    }
    uint32_t r = mx ? sel(c, less, b, a) : sel(c, less, a, b);
    if (bits(w, 55)) {
        bool u = !bits(w, 54);
        // `t` tells whether r is to be read as signed. With mixed operands the maximum is at least
        // the unsigned one, so it is never negative, while the minimum is at most the signed one,
        // so it fits a signed word. Only a signed r for an unsigned destination, or the reverse,
        // can need clamping.
        bool t = as != bs ? !mx : as;
        if (u && t)
            r = sel(c, slt(c, r, c->zero), c->zero, r);
        else if (!u && !t)
            r = sel(c, cmp2(c, OP_U_LESS_THAN, k32(c, 0x7FFFFFFF), r), k32(c, 0x7FFFFFFF), r);
    }
    uint32_t cv = reg_read(c, bits(w, 39, 8));
    uint32_t mode = bits(w, 51, 3);
    // Mode 7 matches no branch and writes r as it is. Bit 54 also sets the signedness of the
    // comparison with register C.
    if (mode >= 4) {
        uint32_t lt = bits(w, 54) ? uint32_t{OP_S_LESS_THAN} : uint32_t{OP_U_LESS_THAN};
        if (mode == 4)
            r = op2(c, OP_I_ADD, r, cv);
        else if (mode == 5)
            r = sel(c, cmp2(c, lt, r, cv), r, cv);
        else if (mode == 6)
            r = sel(c, cmp2(c, lt, r, cv), cv, r);
    } else {
        r = insert_mode(c, cv, r, mode);
    }
    reg_write(c, bits(w, 0, 8), r);
}

void h_vmad(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    // Product and sum wrap at 32 bits. The low 32 bits of a product are the same for signed and
    // unsigned factors, so the sign bits matter only when the selections are extended.
    uint32_t a = operand_a(c, w);
    uint32_t b = operand_b(c, w, bits(w, 49));
    uint32_t cv = reg_read(c, bits(w, 39, 8));
    reg_write(c, bits(w, 0, 8), op2(c, OP_I_ADD, op2(c, OP_I_MUL, a, b), cv));
}

void h_vsetp(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    uint32_t a = widen(c, operand_a(c, w), bits(w, 48));
    uint32_t b = widen(c, operand_b(c, w, bits(w, 49)), bits(w, 49));
    // The code's top bit is stored apart from the lower two: bit 47 set with a 1 in bits 43 and 44
    // gives 5, not equal.
    uint32_t code = bits(w, 47) << 2 | bits(w, 43, 2);
    uint32_t t = compare64(c, code, a, b);
    uint32_t p = pred_read(c, bits(w, 39, 3), bits(w, 42));
    uint32_t bop = bits(w, 45, 2);
    // The second predicate combines the negated comparison with p; it is not the negation of the
    // first result. p is read before either write, so a destination may also be the source.
    pred_write(c, bits(w, 3, 3), pred_combine(c, bop, t, p));
    pred_write(c, bits(w, 0, 3), pred_combine(c, bop, lnot(c, t), p));
}

} // namespace

void video_handlers(DirectHandler *t)
{
    for (int id : {O_VADD, O_VABSDIFF, O_VSET, O_VSHL, O_VSHR})
        t[id] = h_video64;
    t[O_VMNMX] = h_vmnmx;
    t[O_VMAD] = h_vmad;
    t[O_VSETP] = h_vsetp;
}
