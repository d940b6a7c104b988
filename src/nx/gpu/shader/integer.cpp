// Integer and bit instructions, and the register model every handler shares: registers,
// predicates and the four condition-code flags as function variables, the second-operand
// reader, the adder with its flags and the condition-code test.
//
// Nothing is evaluated here: every rule becomes SPIR-V operations. Shift counts of 32 and
// more never reach a SPIR-V shift (its result would be undefined); they are masked or
// selected away as each instruction's rule says.
#include "nx/gpu/shader/handlers.h"

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

} // namespace

uint32_t k32(DirectCtx *c, uint32_t v)
{
    return spv_emit_constant_u32(&c->emit, c->u32_type, v);
}
uint32_t op2(DirectCtx *c, uint32_t opcode, uint32_t a, uint32_t b)
{
    return binary(&c->emit, opcode, c->u32_type, a, b);
}
uint32_t cmp2(DirectCtx *c, uint32_t opcode, uint32_t a, uint32_t b)
{
    return binary(&c->emit, opcode, c->bool_type, a, b);
}
uint32_t sel(DirectCtx *c, uint32_t cond, uint32_t yes, uint32_t no)
{
    return spv_emit_select(&c->emit, c->u32_type, cond, yes, no);
}
uint32_t lnot(DirectCtx *c, uint32_t v)
{
    return spv_emit_bool_not(&c->emit, c->bool_type, v);
}
uint32_t land(DirectCtx *c, uint32_t a, uint32_t b)
{
    return spv_emit_bool_binary(&c->emit, c->bool_type, 0, a, b);
}
uint32_t lor(DirectCtx *c, uint32_t a, uint32_t b)
{
    return spv_emit_bool_binary(&c->emit, c->bool_type, 1, a, b);
}
uint32_t lxor(DirectCtx *c, uint32_t a, uint32_t b)
{
    return spv_emit_bool_binary(&c->emit, c->bool_type, 2, a, b);
}
uint32_t bit31(DirectCtx *c, uint32_t v)
{
    return cmp2(c, OP_S_LESS_THAN, v, c->zero);
}

uint32_t reg_read(DirectCtx *c, uint32_t r)
{
    if (r >= 255)
        return c->zero;
    return spv_emit_load(&c->emit, c->u32_type, c->reg[r]);
}

void reg_write(DirectCtx *c, uint32_t r, uint32_t value)
{
    if (r < 255)
        spv_emit_store(&c->emit, c->reg[r], value);
}

uint32_t pred_read(DirectCtx *c, uint32_t p, uint32_t negate)
{
    uint32_t v = p >= 7 ? c->true_value : spv_emit_load(&c->emit, c->bool_type, c->pred[p]);
    return negate ? lnot(c, v) : v;
}

void pred_write(DirectCtx *c, uint32_t p, uint32_t value)
{
    if (p < 7)
        spv_emit_store(&c->emit, c->pred[p], value);
}

uint32_t pred_combine(DirectCtx *c, uint32_t op, uint32_t value, uint32_t p)
{
    return op == 3 ? value
                   : spv_emit_bool_binary(&c->emit, c->bool_type, static_cast<int>(op), value, p);
}

uint32_t cc_test(DirectCtx *c, uint32_t code)
{
    code &= 31;
    if (code == 15)
        return c->true_value;
    if (code == 0 || (code >= 24 && code <= 29))
        return c->false_value;
    SpvEmitter *e = &c->emit;
    uint32_t S = spv_emit_load(e, c->bool_type, c->cc_s);
    uint32_t Z = spv_emit_load(e, c->bool_type, c->cc_z);
    uint32_t C = spv_emit_load(e, c->bool_type, c->cc_c);
    uint32_t O = spv_emit_load(e, c->bool_type, c->cc_o);
    switch (code) {
    case 1: return lxor(c, land(c, S, lnot(c, Z)), O);
    case 2: return land(c, lnot(c, S), Z);
    case 3: return lxor(c, S, lor(c, Z, O));
    case 4: return lnot(c, lor(c, lxor(c, S, O), Z));
    case 5: return lnot(c, Z);
    case 6: return lnot(c, lxor(c, S, O));
    case 7: return lnot(c, land(c, S, Z));
    case 8: return land(c, S, Z);
    case 9: return lxor(c, S, O);
    case 10: return Z;
    case 11: return lor(c, lxor(c, S, O), Z);
    case 12: return lxor(c, lnot(c, S), lor(c, O, Z));
    case 13: return lor(c, S, lnot(c, Z));
    case 14: return lxor(c, lor(c, lnot(c, S), Z), O);
    case 16: return lnot(c, O);
    case 17: return lnot(c, C);
    case 18: return lnot(c, S);
    case 19: return lor(c, Z, lnot(c, C));
    case 20: return land(c, C, lnot(c, Z));
    case 21: return S;
    case 22: return C;
    case 23: return O;
    case 30: return lor(c, S, Z);
    default: return lnot(c, lor(c, S, Z)); // 31
    }
}

uint32_t imm20(DirectCtx *c, uint64_t w)
{
    uint32_t v = bits(w, 20, 19) | (bits(w, 56) ? 0xFFF80000u : 0u);
    return k32(c, v);
}

uint32_t imm32(DirectCtx *c, uint64_t w)
{
    return k32(c, bits(w, 20, 32));
}

uint32_t cbuf_word(DirectCtx *c, uint64_t w)
{
    uint32_t bank = bits(w, 34, 5);
    return spv_emit_uniform_component(&c->emit, c->cbuf_pointer[bank], c->cbuf[bank], c->zero,
                                      k32(c, bits(w, 22, 12)), k32(c, bits(w, 20, 2)), c->u32_type);
}

uint32_t cbuf_read(DirectCtx *c, uint64_t w)
{
    return spv_emit_bitcast(&c->emit, c->f32_type, cbuf_word(c, w));
}

uint32_t integer_right(DirectCtx *c, uint64_t w, int kind)
{
    if (kind == 0)
        return reg_read(c, bits(w, 20, 8));
    if (kind == 1)
        return cbuf_word(c, w);
    return imm20(c, w);
}

void flags_logic(DirectCtx *c, uint32_t v)
{
    SpvEmitter *e = &c->emit;
    spv_emit_store(e, c->cc_c, c->false_value);
    spv_emit_store(e, c->cc_o, c->false_value);
    spv_emit_store(e, c->cc_z, spv_emit_i_equal(e, c->bool_type, v, c->zero));
    spv_emit_store(e, c->cc_s, bit31(c, v));
}

void flags_logic_extended(DirectCtx *c, uint32_t v, bool extended)
{
    SpvEmitter *e = &c->emit;
    uint32_t z = spv_emit_i_equal(e, c->bool_type, v, c->zero);
    if (extended)
        z = land(c, z, spv_emit_load(e, c->bool_type, c->cc_z));
    spv_emit_store(e, c->cc_z, z);
    spv_emit_store(e, c->cc_s, bit31(c, v));
}

uint32_t integer_add(DirectCtx *c, uint32_t left, uint32_t right, uint32_t avg, bool extended,
                     bool write_cc)
{
    SpvEmitter *e = &c->emit;
    if (!extended && !write_cc) {
        switch (avg) {
        case 1: return op2(c, OP_I_ADD, left, op2(c, OP_I_SUB, c->zero, right));
        case 2: return op2(c, OP_I_ADD, op2(c, OP_I_SUB, c->zero, left), right);
        case 3: return op2(c, OP_I_ADD, op2(c, OP_I_ADD, left, right), k32(c, 1));
        default: return op2(c, OP_I_ADD, left, right);
        }
    }
    if (avg == 1)
        right = spv_emit_not_u32(e, c->u32_type, right);
    if (avg == 2)
        left = spv_emit_not_u32(e, c->u32_type, left);
    uint32_t sum0 = op2(c, OP_I_ADD, left, right);
    uint32_t carry0 = cmp2(c, OP_U_LESS_THAN, sum0, left);
    uint32_t cin = k32(c, avg ? 1 : 0);
    if (extended) {
        uint32_t cf = spv_emit_load(e, c->bool_type, c->cc_c);
        cin = op2(c, OP_I_ADD, cin, sel(c, cf, k32(c, 1), c->zero));
    }
    uint32_t sum = op2(c, OP_I_ADD, sum0, cin);
    if (!write_cc)
        return sum;
    uint32_t carry = lor(c, carry0, cmp2(c, OP_U_LESS_THAN, sum, sum0));
    uint32_t same_sign = spv_emit_not_u32(e, c->u32_type, op2(c, OP_BITWISE_XOR, left, right));
    uint32_t ov = bit31(c, op2(c, OP_BITWISE_AND, op2(c, OP_BITWISE_XOR, sum, left), same_sign));
    uint32_t z = spv_emit_i_equal(e, c->bool_type, sum, c->zero);
    if (extended)
        z = land(c, z, spv_emit_load(e, c->bool_type, c->cc_z));
    uint32_t s = bit31(c, sum);
    spv_emit_store(e, c->cc_c, carry);
    spv_emit_store(e, c->cc_o, ov);
    spv_emit_store(e, c->cc_z, z);
    spv_emit_store(e, c->cc_s, s);
    return sum;
}

namespace {

uint32_t integer_mul_high(DirectCtx *c, uint32_t lhs, uint32_t rhs, bool signed_lhs,
                          bool signed_rhs)
{
    uint32_t high = spv_emit_umul_high_u32(&c->emit, c->u32_type, lhs, rhs);
    if (signed_lhs)
        high = op2(c, OP_I_SUB, high,
                   op2(c, OP_I_MUL, rhs, op2(c, OP_SHIFT_RIGHT_LOGICAL, lhs, k32(c, 31))));
    if (signed_rhs)
        high = op2(c, OP_I_SUB, high,
                   op2(c, OP_I_MUL, lhs, op2(c, OP_SHIFT_RIGHT_LOGICAL, rhs, k32(c, 31))));
    return high;
}

// The plain comparison of two words by code (0 false .. 7 true) and signedness.
uint32_t compare_plain(DirectCtx *c, uint32_t code, bool is_signed, uint32_t left, uint32_t right)
{
    SpvEmitter *e = &c->emit;
    uint32_t lt = is_signed ? uint32_t{OP_S_LESS_THAN} : uint32_t{OP_U_LESS_THAN};
    switch (code) {
    case 0: return c->false_value;
    case 1: return cmp2(c, lt, left, right);
    case 2: return spv_emit_i_equal(e, c->bool_type, left, right);
    case 3: return lnot(c, cmp2(c, lt, right, left));
    case 4: return cmp2(c, lt, right, left);
    case 5: return spv_emit_i_not_equal(e, c->bool_type, left, right);
    case 6: return lnot(c, cmp2(c, lt, left, right));
    default: return c->true_value;
    }
}

uint32_t integer_compare(DirectCtx *c, uint64_t w, uint32_t left, uint32_t right)
{
    uint32_t code = bits(w, 49, 3);
    bool is_signed = bits(w, 48);
    if (code == 0 || code == 7 || !bits(w, 43))
        return compare_plain(c, code, is_signed, left, right);
    SpvEmitter *e = &c->emit;
    uint32_t strict_code = code == 3 ? 1 : code == 6 ? 4 : code;
    uint32_t strict = compare_plain(c, strict_code, is_signed, left, right);
    uint32_t equal = compare_plain(c, 2, is_signed, left, right);
    uint32_t C = spv_emit_load(e, c->bool_type, c->cc_c);
    uint32_t Z = spv_emit_load(e, c->bool_type, c->cc_z);
    switch (code) {
    case 2: return land(c, equal, Z);
    case 3: return lor(c, strict, land(c, equal, lor(c, Z, lnot(c, C))));
    case 4: return lor(c, strict, land(c, equal, land(c, lnot(c, Z), C)));
    case 5: return lor(c, strict, lnot(c, Z));
    case 1: return lor(c, strict, land(c, equal, lnot(c, C)));
    default: return lor(c, strict, land(c, equal, C)); // 6
    }
}

uint32_t bool_word(DirectCtx *c, uint32_t t, bool float_one)
{
    return sel(c, t, k32(c, float_one ? 0x3F800000u : 0xFFFFFFFFu), c->zero);
}

uint32_t umin(DirectCtx *c, uint32_t a, uint32_t b)
{
    return sel(c, cmp2(c, OP_U_LESS_THAN, a, b), a, b);
}
uint32_t smin(DirectCtx *c, uint32_t a, uint32_t b)
{
    return sel(c, cmp2(c, OP_S_LESS_THAN, a, b), a, b);
}
uint32_t smax(DirectCtx *c, uint32_t a, uint32_t b)
{
    return sel(c, cmp2(c, OP_S_LESS_THAN, a, b), b, a);
}

// Additions.

void h_iadd(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = integer_right(c, w, op->id - O_IADD_R);
    reg_write(c, bits(w, 0, 8), integer_add(c, a, b, bits(w, 48, 2), bits(w, 43), bits(w, 47)));
}

void h_iadd32i(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    reg_write(c, bits(w, 0, 8),
              integer_add(c, a, imm32(c, w), bits(w, 55, 2), bits(w, 53), bits(w, 52)));
}

void h_iscadd(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    if (op->id == O_ISCADD32I) {
        a = op2(c, OP_SHIFT_LEFT_LOGICAL, a, k32(c, bits(w, 53, 5)));
        reg_write(c, bits(w, 0, 8), integer_add(c, a, imm32(c, w), 0, false, bits(w, 52)));
        return;
    }
    a = op2(c, OP_SHIFT_LEFT_LOGICAL, a, k32(c, bits(w, 39, 5)));
    uint32_t b = integer_right(c, w, op->id - O_ISCADD_R);
    reg_write(c, bits(w, 0, 8), integer_add(c, a, b, bits(w, 48, 2), false, bits(w, 47)));
}

uint32_t narrow(DirectCtx *c, uint32_t v, uint32_t code)
{
    if (code == 1)
        return op2(c, OP_BITWISE_AND, v, k32(c, 0xFFFF));
    if (code == 2)
        return op2(c, OP_SHIFT_RIGHT_LOGICAL, v, k32(c, 16));
    return v;
}

void h_iadd3(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int form = op->id - O_IADD3_R;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = integer_right(c, w, form);
    uint32_t cc = reg_read(c, bits(w, 39, 8));
    uint32_t shift = form == 0 ? bits(w, 37, 2) : 0;
    if (form == 0) {
        a = narrow(c, a, bits(w, 35, 2));
        b = narrow(c, b, bits(w, 33, 2));
        cc = narrow(c, cc, bits(w, 31, 2));
    }
    if (bits(w, 51))
        a = op2(c, OP_I_SUB, c->zero, a);
    if (bits(w, 50))
        b = op2(c, OP_I_SUB, c->zero, b);
    if (bits(w, 49))
        cc = op2(c, OP_I_SUB, c->zero, cc);
    uint32_t sum = op2(c, OP_I_ADD, a, b);
    uint32_t carry0 = cmp2(c, OP_U_LESS_THAN, sum, a);
    if (shift == 2)
        sum = op2(c, OP_SHIFT_LEFT_LOGICAL, sum, k32(c, 16));
    else if (shift == 1)
        sum = op2(c, OP_BITWISE_OR, op2(c, OP_SHIFT_RIGHT_LOGICAL, sum, k32(c, 16)),
                  sel(c, carry0, k32(c, 0x10000), c->zero));
    uint32_t r = op2(c, OP_I_ADD, sum, cc);
    uint32_t carry1 = cmp2(c, OP_U_LESS_THAN, r, sum);
    uint32_t carry2 = c->false_value;
    if (bits(w, 48)) {
        uint32_t cf = spv_emit_load(e, c->bool_type, c->cc_c);
        uint32_t r2 = op2(c, OP_I_ADD, r, sel(c, cf, k32(c, 1), c->zero));
        carry2 = cmp2(c, OP_U_LESS_THAN, r2, r);
        r = r2;
    }
    if (bits(w, 47)) {
        uint32_t carry = lor(c, carry1, carry2);
        if (shift == 0 || shift == 3)
            carry = lor(c, carry, carry0);
        uint32_t z = spv_emit_i_equal(e, c->bool_type, r, c->zero);
        if (bits(w, 48))
            z = land(c, z, spv_emit_load(e, c->bool_type, c->cc_z));
        uint32_t s = bit31(c, r);
        spv_emit_store(e, c->cc_c, carry);
        spv_emit_store(e, c->cc_z, z);
        spv_emit_store(e, c->cc_s, s);
    }
    reg_write(c, bits(w, 0, 8), r);
}

void h_lea(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int id = op->id;
    bool high = id == O_LEA_HR || id == O_LEA_HC;
    uint32_t s, neg, x;
    if (id == O_LEA_HR) {
        s = bits(w, 28, 5), neg = bits(w, 37), x = bits(w, 38);
    } else if (id == O_LEA_HC) {
        s = bits(w, 51, 5), neg = bits(w, 56), x = bits(w, 57);
    } else {
        s = bits(w, 39, 5), neg = bits(w, 45), x = bits(w, 46);
    }
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = id == O_LEA_HR || id == O_LEA_LR ? reg_read(c, bits(w, 20, 8))
                 : id == O_LEA_LI                 ? imm20(c, w)
                                                  : cbuf_word(c, w);
    uint32_t shifted;
    if (high) {
        uint32_t cr = reg_read(c, bits(w, 39, 8));
        if (s == 0) {
            shifted = cr;
        } else {
            shifted = op2(c, OP_BITWISE_OR, op2(c, OP_SHIFT_RIGHT_LOGICAL, a, k32(c, 32 - s)),
                          op2(c, OP_SHIFT_LEFT_LOGICAL, cr, k32(c, s)));
        }
        if (neg) {
            uint32_t low = op2(c, OP_SHIFT_LEFT_LOGICAL, a, k32(c, s));
            uint32_t one =
                sel(c, spv_emit_i_equal(e, c->bool_type, low, c->zero), k32(c, 1), c->zero);
            shifted = op2(c, OP_I_ADD, spv_emit_not_u32(e, c->u32_type, shifted), one);
        }
    } else {
        if (neg)
            a = op2(c, OP_I_SUB, c->zero, a);
        shifted = op2(c, OP_SHIFT_LEFT_LOGICAL, a, k32(c, s));
    }
    uint32_t old_c = x ? spv_emit_load(e, c->bool_type, c->cc_c) : 0;
    uint32_t sum = integer_add(c, shifted, b, 0, x, bits(w, 47));
    reg_write(c, bits(w, 0, 8), sum);
    uint32_t p = bits(w, 48, 3);
    if (p != 7) {
        uint32_t carry = cmp2(c, OP_U_LESS_THAN, sum, shifted);
        if (x)
            carry = lor(c, carry, land(c, old_c, spv_emit_i_equal(e, c->bool_type, sum, shifted)));
        pred_write(c, p, carry);
    }
}

// Multiplications.

void h_imul(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int id = op->id;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b, addend = 0;
    uint32_t hi_bit, sa, sb;
    bool mad = false;
    switch (id) {
    case O_IMUL_R:
    case O_IMUL_C:
    case O_IMUL_I:
        b = integer_right(c, w, id - O_IMUL_R);
        hi_bit = 39, sa = 40, sb = 41;
        break;
    case O_IMUL32I:
        b = imm32(c, w);
        hi_bit = 53, sa = 54, sb = 55;
        break;
    case O_IMAD32I:
        mad = true;
        b = imm32(c, w);
        addend = reg_read(c, bits(w, 0, 8));
        hi_bit = 53, sa = 54, sb = 57;
        break;
    default:
        mad = true;
        hi_bit = 54, sa = 48, sb = 53;
        if (id == O_IMAD_R) {
            b = reg_read(c, bits(w, 20, 8));
            addend = reg_read(c, bits(w, 39, 8));
        } else if (id == O_IMAD_RC) {
            b = reg_read(c, bits(w, 39, 8));
            addend = cbuf_word(c, w);
        } else if (id == O_IMAD_CR) {
            b = cbuf_word(c, w);
            addend = reg_read(c, bits(w, 39, 8));
        } else {
            b = imm20(c, w);
            addend = reg_read(c, bits(w, 39, 8));
        }
        break;
    }
    if (mad) {
        uint32_t mode = id == O_IMAD32I ? bits(w, 55, 2) : bits(w, 51, 2);
        if (mode == 1)
            addend = op2(c, OP_I_SUB, c->zero, addend);
        else if (mode == 2)
            b = op2(c, OP_I_SUB, c->zero, b);
        else if (mode == 3)
            addend = op2(c, OP_I_ADD, addend, k32(c, 1));
        if (id != O_IMAD32I && bits(w, 49)) {
            uint32_t cf = spv_emit_load(&c->emit, c->bool_type, c->cc_c);
            addend = op2(c, OP_I_ADD, addend, sel(c, cf, k32(c, 1), c->zero));
        }
    }
    uint32_t product = bits(w, static_cast<int>(hi_bit))
                           ? integer_mul_high(c, a, b, bits(w, static_cast<int>(sa)),
                                              bits(w, static_cast<int>(sb)))
                           : op2(c, OP_I_MUL, a, b);
    reg_write(c, bits(w, 0, 8), mad ? op2(c, OP_I_ADD, product, addend) : product);
}

uint32_t xmad_half(DirectCtx *c, uint32_t value, bool high, bool is_signed)
{
    SpvEmitter *e = &c->emit;
    uint32_t off = k32(c, high ? 16 : 0), len = k32(c, 16);
    if (!is_signed)
        return spv_emit_bitfield_uextract(e, c->u32_type, value, off, len);
    uint32_t s = spv_emit_bitfield_sextract(e, c->i32_type, spv_emit_bitcast(e, c->i32_type, value),
                                            off, len);
    return spv_emit_bitcast(e, c->u32_type, s);
}

void h_xmad(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int form = op->id - O_XMAD_R;
    uint32_t b, cv, mode;
    bool b_high = false, psl = false, merge = false, x;
    switch (form) {
    case 0:
        b = reg_read(c, bits(w, 20, 8));
        cv = reg_read(c, bits(w, 39, 8));
        b_high = bits(w, 35), psl = bits(w, 36), merge = bits(w, 37), x = bits(w, 38);
        mode = bits(w, 50, 3);
        break;
    case 1:
        b = reg_read(c, bits(w, 39, 8));
        cv = cbuf_word(c, w);
        b_high = bits(w, 52), x = bits(w, 54);
        mode = bits(w, 50, 2);
        break;
    case 2:
        b = cbuf_word(c, w);
        cv = reg_read(c, bits(w, 39, 8));
        b_high = bits(w, 52), psl = bits(w, 55), merge = bits(w, 56), x = bits(w, 54);
        mode = bits(w, 50, 2);
        break;
    default:
        b = k32(c, bits(w, 20, 16));
        cv = reg_read(c, bits(w, 39, 8));
        psl = bits(w, 36), merge = bits(w, 37), x = bits(w, 38);
        mode = bits(w, 50, 3);
        break;
    }
    uint32_t ha = xmad_half(c, reg_read(c, bits(w, 8, 8)), bits(w, 53), bits(w, 48));
    uint32_t hb = xmad_half(c, b, b_high, bits(w, 49));
    uint32_t product = op2(c, OP_I_MUL, ha, hb);
    if (psl)
        product = op2(c, OP_SHIFT_LEFT_LOGICAL, product, k32(c, 16));
    if (mode == 1)
        cv = op2(c, OP_BITWISE_AND, cv, k32(c, 0xFFFF));
    else if (mode == 2)
        cv = op2(c, OP_SHIFT_RIGHT_LOGICAL, cv, k32(c, 16));
    else if (mode == 4)
        cv = op2(c, OP_I_ADD, cv, op2(c, OP_SHIFT_LEFT_LOGICAL, b, k32(c, 16)));
    uint32_t r = integer_add(c, product, cv, 0, x, bits(w, 47));
    if (merge)
        r = op2(c, OP_BITWISE_OR, op2(c, OP_BITWISE_AND, r, k32(c, 0xFFFF)),
                op2(c, OP_SHIFT_LEFT_LOGICAL, b, k32(c, 16)));
    reg_write(c, bits(w, 0, 8), r);
}

// Logic.

uint32_t logic_op(DirectCtx *c, uint32_t operation, uint32_t a, uint32_t b)
{
    switch (operation) {
    case 0: return op2(c, OP_BITWISE_AND, a, b);
    case 1: return op2(c, OP_BITWISE_OR, a, b);
    case 2: return op2(c, OP_BITWISE_XOR, a, b);
    default: return b;
    }
}

void pred_result(DirectCtx *c, uint32_t p, uint32_t choice, uint32_t v)
{
    if (p == 7)
        return;
    SpvEmitter *e = &c->emit;
    uint32_t t = choice == 0   ? c->false_value
                 : choice == 1 ? c->true_value
                 : choice == 2 ? spv_emit_i_equal(e, c->bool_type, v, c->zero)
                               : spv_emit_i_not_equal(e, c->bool_type, v, c->zero);
    pred_write(c, p, t);
}

void h_lop(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    if (op->id == O_LOP32I) {
        uint32_t b = imm32(c, w);
        if (bits(w, 55))
            a = spv_emit_not_u32(e, c->u32_type, a);
        if (bits(w, 56))
            b = spv_emit_not_u32(e, c->u32_type, b);
        uint32_t r = logic_op(c, bits(w, 53, 2), a, b);
        reg_write(c, bits(w, 0, 8), r);
        if (bits(w, 52))
            flags_logic_extended(c, r, bits(w, 57));
        return;
    }
    uint32_t b = integer_right(c, w, op->id - O_LOP_R);
    if (bits(w, 39))
        a = spv_emit_not_u32(e, c->u32_type, a);
    if (bits(w, 40))
        b = spv_emit_not_u32(e, c->u32_type, b);
    uint32_t r = logic_op(c, bits(w, 41, 2), a, b);
    reg_write(c, bits(w, 0, 8), r);
    if (bits(w, 47))
        flags_logic_extended(c, r, bits(w, 43));
    pred_result(c, bits(w, 48, 3), bits(w, 44, 2), r);
}

void h_lop3(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int form = op->id - O_LOP3_R;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = integer_right(c, w, form);
    uint32_t cv = reg_read(c, bits(w, 39, 8));
    uint32_t table = form == 0 ? bits(w, 28, 8) : bits(w, 48, 8);
    uint32_t na = spv_emit_not_u32(e, c->u32_type, a);
    uint32_t nb = spv_emit_not_u32(e, c->u32_type, b);
    uint32_t nc = spv_emit_not_u32(e, c->u32_type, cv);
    uint32_t r = c->zero;
    for (int i = 0; i < 8; i++) {
        if (!((table >> i) & 1))
            continue;
        uint32_t t = op2(c, OP_BITWISE_AND, i >= 4 ? a : na, i & 2 ? b : nb);
        t = op2(c, OP_BITWISE_AND, t, i & 1 ? cv : nc);
        r = op2(c, OP_BITWISE_OR, r, t);
    }
    reg_write(c, bits(w, 0, 8), r);
    if (bits(w, 47))
        flags_logic_extended(c, r, bits(w, form == 0 ? 38 : form == 1 ? 56 : 57));
    if (form == 0)
        pred_result(c, bits(w, 48, 3), bits(w, 36, 2), r);
}

// Shifts.

void h_shl(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t s = integer_right(c, w, op->id - O_SHL_R);
    uint32_t masked = op2(c, OP_BITWISE_AND, s, k32(c, 31));
    uint32_t r = op2(c, OP_SHIFT_LEFT_LOGICAL, a, masked);
    if (!bits(w, 39))
        r = sel(c, cmp2(c, OP_U_LESS_THAN, s, k32(c, 32)), r, c->zero);
    reg_write(c, bits(w, 0, 8), r);
}

void h_shr(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t s = integer_right(c, w, op->id - O_SHR_R);
    if (bits(w, 40))
        a = spv_emit_bit_reverse_u32(&c->emit, c->u32_type, a);
    bool wrap = bits(w, 39);
    uint32_t masked = op2(c, OP_BITWISE_AND, s, k32(c, 31));
    uint32_t r;
    if (bits(w, 48)) {
        uint32_t n = wrap ? masked : umin(c, s, k32(c, 31));
        r = op2(c, OP_SHIFT_RIGHT_ARITHMETIC, a, n);
    } else {
        r = op2(c, OP_SHIFT_RIGHT_LOGICAL, a, masked);
        if (!wrap)
            r = sel(c, cmp2(c, OP_U_LESS_THAN, s, k32(c, 32)), r, c->zero);
    }
    reg_write(c, bits(w, 0, 8), r);
}

void h_shf(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int id = op->id;
    bool left = id == O_SHF_LR || id == O_SHF_LI;
    uint32_t amount =
        id == O_SHF_LR || id == O_SHF_RR ? reg_read(c, bits(w, 20, 8)) : k32(c, bits(w, 20, 19));
    uint32_t low = reg_read(c, bits(w, 8, 8));
    uint32_t high = reg_read(c, bits(w, 39, 8));
    uint32_t type = bits(w, 37, 2);
    bool wide = bits(w, 38);
    uint32_t n = bits(w, 50) ? op2(c, OP_BITWISE_AND, amount, k32(c, wide ? 63 : 31))
                             : umin(c, amount, k32(c, wide ? 63 : 32));
    uint32_t m = op2(c, OP_BITWISE_AND, n, k32(c, 31));
    uint32_t r = op2(c, OP_BITWISE_AND, op2(c, OP_I_SUB, k32(c, 32), n), k32(c, 31));
    uint32_t shrt = left ? op2(c, OP_BITWISE_OR, op2(c, OP_SHIFT_LEFT_LOGICAL, high, m),
                               op2(c, OP_SHIFT_RIGHT_LOGICAL, low, r))
                         : op2(c, OP_BITWISE_OR, op2(c, OP_SHIFT_RIGHT_LOGICAL, low, m),
                               op2(c, OP_SHIFT_LEFT_LOGICAL, high, r));
    shrt = sel(c, spv_emit_i_equal(e, c->bool_type, n, c->zero), left ? high : low, shrt);
    uint32_t q = op2(c, OP_BITWISE_AND, op2(c, OP_I_SUB, n, k32(c, 32)), k32(c, 31));
    uint32_t lng = left        ? op2(c, OP_SHIFT_LEFT_LOGICAL, low, q)
                   : type == 3 ? op2(c, OP_SHIFT_RIGHT_ARITHMETIC, high, q)
                               : op2(c, OP_SHIFT_RIGHT_LOGICAL, high, q);
    reg_write(c, bits(w, 0, 8), sel(c, cmp2(c, OP_U_LESS_THAN, n, k32(c, 32)), shrt, lng));
}

// Bit fields.

void h_bfe(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = integer_right(c, w, op->id - O_BFE_R);
    if (bits(w, 40))
        a = spv_emit_bit_reverse_u32(e, c->u32_type, a);
    bool is_signed = bits(w, 48);
    uint32_t pos = op2(c, OP_BITWISE_AND, b, k32(c, 0xFF));
    uint32_t len =
        op2(c, OP_BITWISE_AND, op2(c, OP_SHIFT_RIGHT_LOGICAL, b, k32(c, 8)), k32(c, 0xFF));
    uint32_t offset = umin(c, pos, k32(c, 31));
    len = umin(c, len, op2(c, OP_I_SUB, k32(c, 32), offset));
    uint32_t ok = spv_emit_i_not_equal(e, c->bool_type, len, c->zero);
    if (!is_signed)
        ok = land(c, ok, cmp2(c, OP_U_LESS_THAN, pos, k32(c, 32)));
    uint32_t count = sel(c, ok, len, k32(c, 1));
    uint32_t x = is_signed ? spv_emit_bitfield_sextract(e, c->u32_type, a, offset, count)
                           : spv_emit_bitfield_uextract(e, c->u32_type, a, offset, count);
    uint32_t d = sel(c, ok, x, c->zero);
    reg_write(c, bits(w, 0, 8), d);
    if (bits(w, 47))
        flags_logic(c, d);
}

void h_bfi(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int id = op->id;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t base, pl;
    if (id == O_BFI_RC) {
        base = cbuf_word(c, w);
        pl = reg_read(c, bits(w, 39, 8));
    } else {
        base = reg_read(c, bits(w, 39, 8));
        pl = id == O_BFI_R    ? reg_read(c, bits(w, 20, 8))
             : id == O_BFI_CR ? cbuf_word(c, w)
                              : imm20(c, w);
    }
    uint32_t offset = op2(c, OP_BITWISE_AND, pl, k32(c, 0xFF));
    uint32_t valid = cmp2(c, OP_U_LESS_THAN, offset, k32(c, 32));
    offset = sel(c, valid, offset, c->zero);
    uint32_t len =
        op2(c, OP_BITWISE_AND, op2(c, OP_SHIFT_RIGHT_LOGICAL, pl, k32(c, 8)), k32(c, 0xFF));
    len = umin(c, len, op2(c, OP_I_SUB, k32(c, 32), offset));
    uint32_t ins = spv_emit_bitfield_insert(e, c->u32_type, base, a, offset, len);
    uint32_t d = sel(c, valid, ins, base);
    reg_write(c, bits(w, 0, 8), d);
    if (bits(w, 47))
        flags_logic(c, d);
}

void h_popc(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t x = integer_right(c, w, op->id - O_POPC_R);
    if (bits(w, 40))
        x = spv_emit_not_u32(&c->emit, c->u32_type, x);
    reg_write(c, bits(w, 0, 8), spv_emit_bit_count(&c->emit, c->u32_type, x));
}

void h_flo(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t x = integer_right(c, w, op->id - O_FLO_R);
    if (bits(w, 40))
        x = spv_emit_not_u32(e, c->u32_type, x);
    if (bits(w, 48))
        x = sel(c, bit31(c, x), spv_emit_not_u32(e, c->u32_type, x), x);
    for (uint32_t s : {1u, 2u, 4u, 8u, 16u})
        x = op2(c, OP_BITWISE_OR, x, op2(c, OP_SHIFT_RIGHT_LOGICAL, x, k32(c, s)));
    uint32_t index = op2(c, OP_I_SUB, spv_emit_bit_count(e, c->u32_type, x), k32(c, 1));
    if (bits(w, 41))
        index = sel(c, spv_emit_i_not_equal(e, c->bool_type, x, c->zero),
                    op2(c, OP_I_SUB, k32(c, 31), index), index);
    reg_write(c, bits(w, 0, 8), index);
}

// Moves and selects.

void h_mov(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    if (op->id == O_MOV32I) {
        reg_write(c, bits(w, 0, 8), imm32(c, w));
        return;
    }
    uint32_t mask = bits(w, 39, 4);
    if (mask == 15 || mask == 1)
        reg_write(c, bits(w, 0, 8), integer_right(c, w, op->id - O_MOV_R));
}

void h_sel(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = integer_right(c, w, op->id - O_SEL_R);
    reg_write(c, bits(w, 0, 8), sel(c, pred_read(c, bits(w, 39, 3), bits(w, 42)), a, b));
}

uint32_t prmt_byte(DirectCtx *c, uint32_t low, uint32_t high, uint32_t index)
{
    SpvEmitter *e = &c->emit;
    uint32_t from_high =
        spv_emit_i_not_equal(e, c->bool_type, op2(c, OP_BITWISE_AND, index, k32(c, 4)), c->zero);
    uint32_t word = sel(c, from_high, high, low);
    uint32_t sh =
        op2(c, OP_SHIFT_LEFT_LOGICAL, op2(c, OP_BITWISE_AND, index, k32(c, 3)), k32(c, 3));
    return op2(c, OP_BITWISE_AND, op2(c, OP_SHIFT_RIGHT_LOGICAL, word, sh), k32(c, 0xFF));
}

void h_prmt(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int id = op->id;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t selector, high;
    switch (id) {
    case O_PRMT_R:
        selector = reg_read(c, bits(w, 20, 8));
        high = reg_read(c, bits(w, 39, 8));
        break;
    case O_PRMT_RC:
        selector = reg_read(c, bits(w, 39, 8));
        high = cbuf_word(c, w);
        break;
    case O_PRMT_CR:
        selector = cbuf_word(c, w);
        high = reg_read(c, bits(w, 39, 8));
        break;
    default:
        selector = imm20(c, w);
        high = reg_read(c, bits(w, 39, 8));
        break;
    }
    uint32_t mode = bits(w, 48, 3);
    uint32_t s = op2(c, OP_BITWISE_AND, selector, k32(c, 3));
    uint32_t d = c->zero;
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t b;
        uint32_t ki = k32(c, i);
        switch (mode) {
        case 0: {
            uint32_t n = op2(c, OP_BITWISE_AND,
                             op2(c, OP_SHIFT_RIGHT_LOGICAL, selector, k32(c, 4 * i)), k32(c, 15));
            b = prmt_byte(c, a, high, n);
            uint32_t rep =
                sel(c,
                    spv_emit_i_not_equal(e, c->bool_type, op2(c, OP_BITWISE_AND, b, k32(c, 0x80)),
                                         c->zero),
                    k32(c, 0xFF), c->zero);
            uint32_t sign_mode = spv_emit_i_not_equal(
                e, c->bool_type, op2(c, OP_BITWISE_AND, n, k32(c, 8)), c->zero);
            b = sel(c, sign_mode, rep, b);
            break;
        }
        case 1: b = prmt_byte(c, a, high, op2(c, OP_I_ADD, s, ki)); break;
        case 2: b = prmt_byte(c, a, high, op2(c, OP_I_SUB, s, ki)); break;
        case 3: b = prmt_byte(c, a, high, s); break;
        case 4: b = prmt_byte(c, a, high, sel(c, cmp2(c, OP_U_LESS_THAN, s, ki), ki, s)); break;
        case 5: b = prmt_byte(c, a, high, sel(c, cmp2(c, OP_U_LESS_THAN, s, ki), s, ki)); break;
        default: {
            uint32_t idx = op2(c, OP_I_ADD,
                               op2(c, OP_SHIFT_LEFT_LOGICAL,
                                   op2(c, OP_BITWISE_AND, selector, k32(c, 1)), k32(c, 1)),
                               k32(c, i & 1));
            b = prmt_byte(c, a, high, idx);
            break;
        }
        }
        d = op2(c, OP_BITWISE_OR, d, op2(c, OP_SHIFT_LEFT_LOGICAL, b, k32(c, 8 * i)));
    }
    reg_write(c, bits(w, 0, 8), d);
}

// Comparisons.

void h_isetp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t t = integer_compare(c, w, a, integer_right(c, w, op->id - O_ISETP_R));
    uint32_t p = pred_read(c, bits(w, 39, 3), bits(w, 42));
    uint32_t bop = bits(w, 45, 2);
    pred_write(c, bits(w, 3, 3), pred_combine(c, bop, t, p));
    pred_write(c, bits(w, 0, 3), pred_combine(c, bop, lnot(c, t), p));
}

void h_iset(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t t = integer_compare(c, w, a, integer_right(c, w, op->id - O_ISET_R));
    t = pred_combine(c, bits(w, 45, 2), t, pred_read(c, bits(w, 39, 3), bits(w, 42)));
    uint32_t d = bool_word(c, t, bits(w, 44));
    reg_write(c, bits(w, 0, 8), d);
    if (bits(w, 47))
        flags_logic(c, d);
}

void h_icmp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int id = op->id;
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t x, b;
    if (id == O_ICMP_RC) {
        x = cbuf_word(c, w);
        b = reg_read(c, bits(w, 39, 8));
    } else {
        x = reg_read(c, bits(w, 39, 8));
        b = id == O_ICMP_R    ? reg_read(c, bits(w, 20, 8))
            : id == O_ICMP_CR ? cbuf_word(c, w)
                              : imm20(c, w);
    }
    uint32_t t = integer_compare(c, w & ~(1ull << 43), x, c->zero);
    reg_write(c, bits(w, 0, 8), sel(c, t, a, b));
}

void h_imnmx(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = reg_read(c, bits(w, 8, 8));
    uint32_t b = integer_right(c, w, op->id - O_IMNMX_R);
    uint32_t less =
        cmp2(c, bits(w, 48) ? uint32_t{OP_S_LESS_THAN} : uint32_t{OP_U_LESS_THAN}, a, b);
    uint32_t mn = sel(c, less, a, b), mx = sel(c, less, b, a);
    uint32_t d = sel(c, pred_read(c, bits(w, 39, 3), bits(w, 42)), mn, mx);
    reg_write(c, bits(w, 0, 8), d);
    if (bits(w, 47))
        flags_logic(c, d);
}

void h_i2i(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t x = integer_right(c, w, op->id - O_I2I_R);
    uint32_t dst = bits(w, 8, 2), src = bits(w, 10, 2);
    bool out_signed = bits(w, 12), in_signed = bits(w, 13);
    if (src < 2) {
        uint32_t off = k32(c, 8 * bits(w, 41, 2)), len = k32(c, 8u << src);
        x = in_signed ? spv_emit_bitfield_sextract(e, c->u32_type, x, off, len)
                      : spv_emit_bitfield_uextract(e, c->u32_type, x, off, len);
    }
    if (bits(w, 49))
        x = sel(c, bit31(c, x), op2(c, OP_I_SUB, c->zero, x), x);
    if (bits(w, 45))
        x = op2(c, OP_I_SUB, c->zero, x);
    if (bits(w, 50)) {
        if (dst < 2) {
            uint32_t hi = (out_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu) >> (dst == 0 ? 24 : 16);
            if (in_signed && out_signed) {
                x = smin(c, smax(c, x, k32(c, ~hi)), k32(c, hi));
            } else if (in_signed) {
                x = sel(c, bit31(c, x), c->zero, x);
                x = umin(c, x, k32(c, hi));
            } else {
                x = umin(c, x, k32(c, hi));
            }
        } else if (out_signed != in_signed) {
            x = in_signed ? sel(c, bit31(c, x), c->zero, x) : umin(c, x, k32(c, 0x7FFFFFFF));
        }
    }
    if (dst < 2)
        x = spv_emit_bitfield_uextract(e, c->u32_type, x, c->zero, k32(c, 8u << dst));
    reg_write(c, bits(w, 0, 8), x);
    if (bits(w, 47))
        flags_logic(c, x);
}

} // namespace

void integer_handlers(DirectHandler *t)
{
    for (int id : {O_IADD_R, O_IADD_C, O_IADD_I})
        t[id] = h_iadd;
    t[O_IADD32I] = h_iadd32i;
    for (int id : {O_ISCADD_R, O_ISCADD_C, O_ISCADD_I, O_ISCADD32I})
        t[id] = h_iscadd;
    for (int id : {O_IADD3_R, O_IADD3_C, O_IADD3_I})
        t[id] = h_iadd3;
    for (int id : {O_LEA_HR, O_LEA_HC, O_LEA_LR, O_LEA_LC, O_LEA_LI})
        t[id] = h_lea;
    for (int id : {O_IMUL_R, O_IMUL_C, O_IMUL_I, O_IMUL32I, O_IMAD_R, O_IMAD_RC, O_IMAD_CR,
                   O_IMAD_I, O_IMAD32I})
        t[id] = h_imul;
    for (int id : {O_XMAD_R, O_XMAD_RC, O_XMAD_CR, O_XMAD_I})
        t[id] = h_xmad;
    for (int id : {O_LOP_R, O_LOP_C, O_LOP_I, O_LOP32I})
        t[id] = h_lop;
    for (int id : {O_LOP3_R, O_LOP3_C, O_LOP3_I})
        t[id] = h_lop3;
    for (int id : {O_SHL_R, O_SHL_C, O_SHL_I})
        t[id] = h_shl;
    for (int id : {O_SHR_R, O_SHR_C, O_SHR_I})
        t[id] = h_shr;
    for (int id : {O_SHF_LR, O_SHF_LI, O_SHF_RR, O_SHF_RI})
        t[id] = h_shf;
    for (int id : {O_BFE_R, O_BFE_C, O_BFE_I})
        t[id] = h_bfe;
    for (int id : {O_BFI_R, O_BFI_RC, O_BFI_CR, O_BFI_I})
        t[id] = h_bfi;
    for (int id : {O_POPC_R, O_POPC_C, O_POPC_I})
        t[id] = h_popc;
    for (int id : {O_FLO_R, O_FLO_C, O_FLO_I})
        t[id] = h_flo;
    for (int id : {O_MOV_R, O_MOV_C, O_MOV_I, O_MOV32I})
        t[id] = h_mov;
    for (int id : {O_SEL_R, O_SEL_C, O_SEL_I})
        t[id] = h_sel;
    for (int id : {O_PRMT_R, O_PRMT_RC, O_PRMT_CR, O_PRMT_I})
        t[id] = h_prmt;
    for (int id : {O_ISETP_R, O_ISETP_C, O_ISETP_I})
        t[id] = h_isetp;
    for (int id : {O_ISET_R, O_ISET_C, O_ISET_I})
        t[id] = h_iset;
    for (int id : {O_ICMP_R, O_ICMP_RC, O_ICMP_CR, O_ICMP_I})
        t[id] = h_icmp;
    for (int id : {O_IMNMX_R, O_IMNMX_C, O_IMNMX_I})
        t[id] = h_imnmx;
    for (int id : {O_I2I_R, O_I2I_C, O_I2I_I})
        t[id] = h_i2i;
}
