// Floating-point instructions: single precision, double precision on register pairs, paired
// half precision in one register, and the conversions between floats and integers.
//
// Registers hold raw bits; every handler bitcasts its operands in and its result out. Half
// pairs are computed as two-component 32-bit float vectors (unpacked and packed through
// GLSL.std.450; immediates are unpacked here), so no 16-bit float type is needed. Denormal
// flushing is done here only when the execution mode cannot do it for the whole program
// (`emulate_ftz`).
//
// Float-to-integer conversions clamp into range and select the fixed results for NaN and
// out-of-range sources before converting: a SPIR-V conversion of a value that does not fit
// has no defined result.
#include "nx/gpu/shader/handlers.h"

#include <cstring>

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

// ---- Small emitters ----

// Each type may be declared once; the stage interface may have made these already.
uint32_t vec2_type(DirectCtx *c, uint32_t *slot, uint32_t component)
{
    if (!*slot)
        *slot = spv_emit_type_vec2(&c->emit, component);
    return *slot;
}
uint32_t vec2f(DirectCtx *c)
{
    return vec2_type(c, &c->vec2_f32_type, c->f32_type);
}
uint32_t vec2u(DirectCtx *c)
{
    return vec2_type(c, &c->vec2_u32_type, c->u32_type);
}
uint32_t vec2b(DirectCtx *c)
{
    return vec2_type(c, &c->vec2_bool_type, c->bool_type);
}
uint32_t as_f32(DirectCtx *c, uint32_t v)
{
    return spv_emit_bitcast(&c->emit, c->f32_type, v);
}
uint32_t as_u32(DirectCtx *c, uint32_t v)
{
    return spv_emit_bitcast(&c->emit, c->u32_type, v);
}
uint32_t kf(DirectCtx *c, float v)
{
    return spv_emit_constant_f32(&c->emit, c->f32_type, v);
}
// The word goes into a float-typed constant unchanged, so an immediate keeps its exact bits, NaN
// payloads included, without passing through a host float.
uint32_t kf_bits(DirectCtx *c, uint32_t v)
{
    return spv_emit_constant_u32(&c->emit, c->f32_type, v);
}
uint32_t kd_bits(DirectCtx *c, uint64_t v)
{
    return spv_emit_constant64(&c->emit, c->f64_type, v);
}
uint32_t kd(DirectCtx *c, double v)
{
    uint64_t b;
    memcpy(&b, &v, 8);
    return kd_bits(c, b);
}
uint32_t k64(DirectCtx *c, uint64_t v)
{
    return spv_emit_constant64(&c->emit, c->u64_type, v);
}
uint32_t glsl1(DirectCtx *c, uint32_t type, uint32_t fn, uint32_t a)
{
    return spv_emit_glsl_unary(&c->emit, type, c->glsl, fn, a);
}
uint32_t glsl2(DirectCtx *c, uint32_t type, uint32_t fn, uint32_t a, uint32_t b)
{
    return spv_emit_glsl_binary(&c->emit, type, c->glsl, fn, a, b);
}
uint32_t glsl3(DirectCtx *c, uint32_t type, uint32_t fn, uint32_t a, uint32_t b, uint32_t d)
{
    return spv_emit_glsl_ternary(&c->emit, type, c->glsl, fn, a, b, d);
}
uint32_t isnan_(DirectCtx *c, uint32_t v)
{
    return spv_emit_isnan(&c->emit, c->bool_type, v);
}
uint32_t fsel(DirectCtx *c, uint32_t type, uint32_t cond, uint32_t yes, uint32_t no)
{
    return spv_emit_select(&c->emit, type, cond, yes, no);
}
// The comparison is ordered: -0.0 counts as zero and a NaN does not.
uint32_t is_zero(DirectCtx *c, uint32_t v)
{
    return binary(&c->emit, OP_F_ORD_EQUAL, c->bool_type, v, kf(c, 0.0f));
}
// An addition or multiplication that must not be fused with its neighbours.
uint32_t exact(DirectCtx *c, uint32_t opcode, uint32_t type, uint32_t a, uint32_t b)
{
    uint32_t r = binary(&c->emit, opcode, type, a, b);
    spv_emit_no_contraction(&c->emit, r);
    return r;
}

// The absolute value is taken before the sign change, so with both flags set the result is -|v|.
// `type` may be a scalar or a vector, which lets singles, doubles and half pairs share this.
uint32_t fmod_typed(DirectCtx *c, uint32_t type, uint32_t v, bool absolute, bool negate)
{
    if (absolute)
        v = glsl1(c, type, SPV_GLSL_FABS, v);
    if (negate)
        v = spv_emit_fnegate(&c->emit, type, v);
    return v;
}

// Modes 0 to 3 are nearest-even, down, up and toward zero: -1.5 becomes -2, -2, -1 and -1. The
// result is still a float.
uint32_t round_by(DirectCtx *c, uint32_t type, uint32_t v, uint32_t mode)
{
    static const uint32_t fn[4] = {SPV_GLSL_ROUND_EVEN, SPV_GLSL_FLOOR, SPV_GLSL_CEIL,
                                   SPV_GLSL_TRUNC};
    return glsl1(c, type, fn[mode & 3], v);
}

// The 20-bit float immediate: sign bit 56, bits 20..38 in bits 12..30.
uint32_t fimm_bits(uint64_t w)
{
    // The low 12 bits of the single are zero, so only values with short mantissas can be encoded.
    // A field of 0x3F800 with a clear sign gives 0x3F800000, which is 1.0.
    return bits(w, 56) << 31 | bits(w, 20, 19) << 12;
}

// ---- Single precision ----

uint32_t float_mod(DirectCtx *c, uint32_t v, bool absolute, bool negate)
{
    return fmod_typed(c, c->f32_type, v, absolute, negate);
}

uint32_t float_saturate(DirectCtx *c, uint32_t v, bool saturate)
{
    return saturate ? glsl3(c, c->f32_type, SPV_GLSL_FCLAMP, v, kf(c, 0.0f), kf(c, 1.0f)) : v;
}

// Zeros and denormals become a zero of their sign.
uint32_t float_ftz(DirectCtx *c, uint32_t v)
{
    uint32_t u = as_u32(c, v);
    uint32_t exp = op2(c, OP_BITWISE_AND, u, k32(c, 0x7F800000));
    uint32_t sign = op2(c, OP_BITWISE_AND, u, k32(c, 0x80000000));
    // The test is made on the integer exponent field, so it does not depend on how the device
    // treats denormals in float operations. 0x80000001 has exponent 0 and becomes 0x80000000, that
    // is -0.0.
    return as_f32(c, sel(c, spv_emit_i_equal(&c->emit, c->bool_type, exp, c->zero), sign, u));
}

// Flushing needs both the instruction's own flag and `emulate_ftz`; otherwise the same id comes
// back and no code is emitted.
uint32_t ftz_if(DirectCtx *c, uint32_t v, bool flush)
{
    return flush && c->emulate_ftz ? float_ftz(c, v) : v;
}

uint32_t freg(DirectCtx *c, uint32_t r)
{
    return as_f32(c, reg_read(c, r));
}

// The second operand of the register, constant-buffer and immediate forms (0, 1, 2).
uint32_t float_right(DirectCtx *c, uint64_t w, int kind)
{
    // Callers compute the kind as the opcode id minus the id of the register form, so the
    // enumerators of a family must stay consecutive in the order register, constant buffer,
    // immediate. A constant inserted between them would select the wrong operand without any
    // error.
    if (kind == 0)
        return freg(c, bits(w, 20, 8));
    if (kind == 1)
        return cbuf_read(c, w);
    return kf_bits(c, fimm_bits(w));
}

void fwrite_d(DirectCtx *c, uint64_t w, uint32_t v)
{
    reg_write(c, bits(w, 0, 8), as_u32(c, v));
}

// Modifiers are applied first, then the operands are flushed, then the sum, and saturation comes
// last. The 32-bit immediate form fills bits 20 to 51, so its modifier and flush flags sit at
// other positions, and it has no saturation.
void h_fadd(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    bool i32 = op->id == O_FADD32I;
    uint32_t a = freg(c, bits(w, 8, 8));
    uint32_t b = i32 ? kf_bits(c, bits(w, 20, 32)) : float_right(c, w, op->id - O_FADD_R);
    bool flush = i32 ? bits(w, 55) : bits(w, 44);
    a = ftz_if(c,
               i32 ? float_mod(c, a, bits(w, 54), bits(w, 56))
                   : float_mod(c, a, bits(w, 46), bits(w, 48)),
               flush);
    b = ftz_if(c,
               i32 ? float_mod(c, b, bits(w, 57), bits(w, 53))
                   : float_mod(c, b, bits(w, 49), bits(w, 45)),
               flush);
    uint32_t r = ftz_if(c, exact(c, OP_F_ADD, c->f32_type, a, b), flush);
    fwrite_d(c, w, float_saturate(c, r, !i32 && bits(w, 50)));
}

void h_fmul(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    // Indexed by a 3-bit scale field: 1 to 3 divide by 2, 4 and 8, while 4 to 6 multiply by 8, 4
    // and 2. A product of 6 with index 3 gives 0.75. Index 0 skips the multiplication altogether.
    static const float scale[8] = {1.0f, 0.5f, 0.25f, 0.125f, 8.0f, 4.0f, 2.0f, 1.0f};
    bool i32 = op->id == O_FMUL32I;
    uint32_t a = freg(c, bits(w, 8, 8));
    // One sign flag is enough for a product, since negating either factor has the same effect; it
    // is applied to b. The 32-bit immediate carries its own sign.
    uint32_t b = i32 ? kf_bits(c, bits(w, 20, 32))
                     : float_mod(c, float_right(c, w, op->id - O_FMUL_R), false, bits(w, 48));
    uint32_t mode = i32 ? bits(w, 53, 2) : bits(w, 44, 2);
    // Bit 0 of the mode asks for flushing, while mode 2 selects the zero rule below, so the two
    // never apply together.
    bool flush = mode & 1;
    a = ftz_if(c, a, flush);
    b = ftz_if(c, b, flush);
    uint32_t r = ftz_if(c, exact(c, OP_F_MUL, c->f32_type, a, b), flush);
    // In this mode zero times anything is +0.0, even where IEEE arithmetic gives NaN (zero times
    // infinity) or -0.0. The tests use the operands after their modifiers.
    if (mode == 2) {
        uint32_t z = lor(c, is_zero(c, a), is_zero(c, b));
        r = fsel(c, c->f32_type, z, kf(c, 0.0f), r);
    }
    uint32_t s = i32 ? 0 : bits(w, 41, 3);
    if (s)
        r = exact(c, OP_F_MUL, c->f32_type, r, kf(c, scale[s]));
    fwrite_d(c, w, float_saturate(c, r, i32 ? bits(w, 55) : bits(w, 50)));
}

void h_ffma(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int id = op->id;
    uint32_t a = freg(c, bits(w, 8, 8)), b, cc;
    // The forms differ in where the second factor and the addend come from. RC takes the addend
    // from the constant buffer and the factor from the register at bit 39; CR swaps the two. The
    // 32-bit immediate leaves no room for a third register field, so the destination doubles as
    // the addend.
    switch (id) {
    case O_FFMA_R:
        b = freg(c, bits(w, 20, 8));
        cc = freg(c, bits(w, 39, 8));
        break;
    case O_FFMA_RC:
        b = freg(c, bits(w, 39, 8));
        cc = cbuf_read(c, w);
        break;
    case O_FFMA_CR:
        b = cbuf_read(c, w);
        cc = freg(c, bits(w, 39, 8));
        break;
    case O_FFMA_I:
        b = kf_bits(c, fimm_bits(w));
        cc = freg(c, bits(w, 39, 8));
        break;
    default: // 32I: the addend is the destination's current value
        b = kf_bits(c, bits(w, 20, 32));
        cc = freg(c, bits(w, 0, 8));
        break;
    }
    bool i32 = id == O_FFMA32I;
    a = float_mod(c, a, false, i32 && bits(w, 56));
    // Negating b negates the whole product, which is why a has a sign flag only in the 32-bit
    // immediate form, where b is a literal.
    b = float_mod(c, b, false, !i32 && bits(w, 48));
    cc = float_mod(c, cc, false, i32 ? bits(w, 57) : bits(w, 49));
    uint32_t mode = bits(w, 53, 2);
    bool flush = mode & 1;
    a = ftz_if(c, a, flush);
    b = ftz_if(c, b, flush);
    cc = ftz_if(c, cc, flush);
    uint32_t r = ftz_if(c, glsl3(c, c->f32_type, SPV_GLSL_FMA, a, b, cc), flush);
    // The counterpart of the zero rule in h_fmul: a zero factor makes the product vanish, so the
    // result is the addend itself, even if the other factor is infinite or NaN.
    if (mode == 2) {
        uint32_t z = lor(c, is_zero(c, a), is_zero(c, b));
        r = fsel(c, c->f32_type, z, cc, r);
    }
    fwrite_d(c, w, float_saturate(c, r, i32 ? bits(w, 55) : bits(w, 50)));
}

void h_fmnmx(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = float_mod(c, freg(c, bits(w, 8, 8)), bits(w, 46), bits(w, 48));
    uint32_t b = float_mod(c, float_right(c, w, op->id - O_FMNMX_R), bits(w, 49), bits(w, 45));
    uint32_t t = c->f32_type;
    // Both candidates are computed and the predicate chooses: true takes the minimum, false the
    // maximum.
    uint32_t r = fsel(c, t, pred_read(c, bits(w, 39, 3), bits(w, 42)),
                      glsl2(c, t, SPV_GLSL_FMIN, a, b), glsl2(c, t, SPV_GLSL_FMAX, a, b));
    // GLSL.std.450 does not define which operand FMin and FMax return when one is NaN, so the
    // other operand is selected explicitly. If both are NaN, the second select returns b, which is
    // a NaN too.
    r = fsel(c, t, isnan_(c, b), a, r);
    r = fsel(c, t, isnan_(c, a), b, r);
    fwrite_d(c, w, r);
}

// The comparison of FSETP, FSET, DSETP and DSET with its predicate combination.
uint32_t compare_combined(DirectCtx *c, uint64_t w, uint32_t a, uint32_t b, bool inverse)
{
    uint32_t t = spv_emit_fcompare(&c->emit, c->bool_type, bits(w, 48, 4), a, b);
    // The comparison is inverted before it is combined with the predicate operand, so the inverse
    // output is not simply the complement of the normal one: ANDed with a false operand, both are
    // false. Inverting also makes an ordered comparison true for NaN inputs.
    if (inverse)
        t = lnot(c, t);
    return pred_combine(c, bits(w, 45, 2), t, pred_read(c, bits(w, 39, 3), bits(w, 42)));
}

void setp_write(DirectCtx *c, uint64_t w, uint32_t a, uint32_t b)
{
    pred_write(c, bits(w, 3, 3), compare_combined(c, w, a, b, false));
    pred_write(c, bits(w, 0, 3), compare_combined(c, w, a, b, true));
}

void set_write(DirectCtx *c, uint64_t w, uint32_t a, uint32_t b)
{
    uint32_t t = compare_combined(c, w, a, b, false);
    // True is written as 1.0 in single precision or as all ones, depending on bit 52; false is
    // zero either way. DSET uses this too, so its result is one 32-bit register and not a pair.
    uint32_t d = sel(c, t, k32(c, bits(w, 52) ? 0x3F800000u : 0xFFFFFFFFu), c->zero);
    reg_write(c, bits(w, 0, 8), d);
    if (bits(w, 47))
        flags_logic(c, d);
}

// The destinations are two predicates in bits 0 to 5, which leaves bits 6 and 7 for modifiers.
// FSET needs bits 0 to 7 for its destination register and therefore has the same two modifiers at
// 53 and 54.
void h_fsetp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = float_mod(c, freg(c, bits(w, 8, 8)), bits(w, 7), bits(w, 43));
    uint32_t b = float_mod(c, float_right(c, w, op->id - O_FSETP_R), bits(w, 44), bits(w, 6));
    setp_write(c, w, a, b);
}

void h_fset(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = float_mod(c, freg(c, bits(w, 8, 8)), bits(w, 54), bits(w, 43));
    uint32_t b = float_mod(c, float_right(c, w, op->id - O_FSET_R), bits(w, 44), bits(w, 53));
    set_write(c, w, a, b);
}

void h_fcmp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int id = op->id;
    // The two candidates are handled as raw words, since one of them is only copied; no float
    // operation can alter a NaN or a denormal. Only x is viewed as a float, for the comparison
    // with zero.
    uint32_t a = reg_read(c, bits(w, 8, 8)), x, b;
    // In this form the constant is the value under test and the register at bit 39 the
    // alternative; in the CR form they trade places.
    if (id == O_FCMP_RC) {
        x = cbuf_word(c, w);
        b = reg_read(c, bits(w, 39, 8));
    } else {
        x = reg_read(c, bits(w, 39, 8));
        b = id == O_FCMP_R    ? reg_read(c, bits(w, 20, 8))
            : id == O_FCMP_CR ? cbuf_word(c, w)
                              : k32(c, fimm_bits(w));
    }
    uint32_t t = spv_emit_fcompare(&c->emit, c->bool_type, bits(w, 48, 4), as_f32(c, x), kf(c, 0));
    reg_write(c, bits(w, 0, 8), sel(c, t, a, b));
}

void h_mufu(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t fn = bits(w, 20, 4);
    // The low word of the input is taken as zero and only the high word of the result is kept. For
    // function 6, 0x40000000 is the high word of 2.0, and the result 0.5 has the high word
    // 0x3FE00000. The saturate flag is not consulted on this path.
    if (fn == 6 || fn == 7) {
        // The double whose high word is register A: its reciprocal or reciprocal root.
        uint32_t pair = spv_emit_vec2_construct(e, vec2u(c), c->zero, reg_read(c, bits(w, 8, 8)));
        uint32_t v = spv_emit_bitcast(e, c->f64_type, pair);
        v = fmod_typed(c, c->f64_type, v, bits(w, 46), bits(w, 48));
        uint32_t r = fn == 6 ? binary(e, OP_F_DIV, c->f64_type, kd(c, 1.0), v)
                             : glsl1(c, c->f64_type, SPV_GLSL_INVERSE_SQRT, v);
        uint32_t out = spv_emit_bitcast(e, vec2u(c), r);
        reg_write(c, bits(w, 0, 8), spv_emit_vec4_extract(e, c->u32_type, out, 1));
        return;
    }
    uint32_t x = float_mod(c, freg(c, bits(w, 8, 8)), bits(w, 46), bits(w, 48));
    uint32_t t = c->f32_type, r;
    switch (fn) {
    case 0: r = glsl1(c, t, SPV_GLSL_COS, x); break;
    case 1: r = glsl1(c, t, SPV_GLSL_SIN, x); break;
    case 2: r = glsl1(c, t, SPV_GLSL_EXP2, x); break;
    case 3: r = glsl1(c, t, SPV_GLSL_LOG2, x); break;
    case 4: r = binary(e, OP_F_DIV, t, kf(c, 1.0f), x); break;
    case 5: r = glsl1(c, t, SPV_GLSL_INVERSE_SQRT, x); break;
    default: r = glsl1(c, t, SPV_GLSL_SQRT, x); break; // 8; above 8 is refused
    }
    fwrite_d(c, w, float_saturate(c, r, bits(w, 50)));
}

void h_rro(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    // The operand passes through with its modifiers and no range reduction. This fits h_mufu,
    // whose GLSL.std.450 functions take the plain argument; reducing it here would change what
    // they compute.
    fwrite_d(c, w, float_mod(c, float_right(c, w, op->id - O_RRO_R), bits(w, 49), bits(w, 45)));
}

void h_fswzadd(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    uint32_t swz = bits(w, 28, 8);
    uint32_t b = freg(c, bits(w, 20, 8));
    // The result is a derivative of register B alone. Patterns 0xA5 and 0x5A set the direction
    // flag, and 0x66 and 0x5A negate the result, so 0x5A does both.
    uint32_t r = spv_emit_derivative(&c->emit, c->f32_type, b, swz == 0xA5 || swz == 0x5A);
    if (swz == 0x66 || swz == 0x5A)
        r = spv_emit_fnegate(&c->emit, c->f32_type, r);
    fwrite_d(c, w, r);
}

void h_fchk(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    pred_write(c, bits(w, 3, 3), c->true_value);
}

// ---- Double precision ----

uint32_t double_from_words(DirectCtx *c, uint32_t low, uint32_t high)
{
    // A bitcast maps component 0 to the low-order bits, so the low word must come first.
    // double_write relies on the same order when it takes components 0 and 1 apart.
    uint32_t pair = spv_emit_vec2_construct(&c->emit, vec2u(c), low, high);
    return spv_emit_bitcast(&c->emit, c->f64_type, pair);
}

uint32_t double_read(DirectCtx *c, uint32_t r)
{
    // Register 255 reads as zero, so the pair starting there is 0.0. A pair starting at 254 would
    // have 255 as its high word, which is likewise zero; adding 1 blindly to 255 would leave the
    // register range.
    if (r == 255)
        return double_from_words(c, c->zero, c->zero);
    return double_from_words(c, reg_read(c, r), r == 254 ? c->zero : reg_read(c, r + 1));
}

void double_write(DirectCtx *c, uint32_t r, uint32_t v)
{
    if (r == 255)
        return;
    uint32_t pair = spv_emit_bitcast(&c->emit, vec2u(c), v);
    reg_write(c, r, spv_emit_vec4_extract(&c->emit, c->u32_type, pair, 0));
    // A pair starting at 254 keeps only its low word, because register 255 cannot hold a value.
    if (r <= 253)
        reg_write(c, r + 1, spv_emit_vec4_extract(&c->emit, c->u32_type, pair, 1));
}

// The buffer is addressed as 16-byte rows of four words. Byte offset 52 is row 52 / 16 = 3 and
// component (52 / 4) & 3 = 1. The offset must be a multiple of 4, as the remainder is lost.
uint32_t cbuf_at(DirectCtx *c, uint32_t bank, uint32_t byte_off)
{
    return spv_emit_uniform_component(&c->emit, c->cbuf_pointer[bank], c->cbuf[bank], c->zero,
                                      k32(c, byte_off / 16), k32(c, (byte_off / 4) & 3),
                                      c->u32_type);
}

uint32_t double_source(DirectCtx *c, uint64_t w, int kind)
{
    if (kind == 0)
        return double_read(c, bits(w, 20, 8));
    if (kind == 1) {
        // The offset field counts words, and its lowest bit, bit 20, tells whether a full double
        // is meant. Word offset 4 reads the low word at byte 16 and the high word at byte 20. Word
        // offset 5 reads only byte 20, as the high word, with a low word of zero.
        uint32_t bank = bits(w, 34, 5), o = bits(w, 20, 14) * 4;
        uint32_t high = cbuf_at(c, bank, o | 4);
        uint32_t low = bits(w, 20) ? c->zero : cbuf_at(c, bank, o);
        return double_from_words(c, low, high);
    }
    // The immediate fills the high word only. A field of 0x3FF00 gives the high word 0x3FF00000,
    // which is 1.0.
    return double_from_words(c, c->zero, k32(c, fimm_bits(w)));
}

uint32_t double_mod(DirectCtx *c, uint32_t v, bool absolute, bool negate)
{
    return fmod_typed(c, c->f64_type, v, absolute, negate);
}

void h_dadd(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = double_mod(c, double_read(c, bits(w, 8, 8)), bits(w, 46), bits(w, 48));
    uint32_t b = double_mod(c, double_source(c, w, op->id - O_DADD_R), bits(w, 49), bits(w, 45));
    double_write(c, bits(w, 0, 8), exact(c, OP_F_ADD, c->f64_type, a, b));
}

void h_dmul(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    // The single sign flag is put on a, which negates the product just as well as putting it on b
    // would.
    uint32_t a = double_mod(c, double_read(c, bits(w, 8, 8)), false, bits(w, 48));
    uint32_t b = double_source(c, w, op->id - O_DMUL_R);
    double_write(c, bits(w, 0, 8), exact(c, OP_F_MUL, c->f64_type, a, b));
}

void h_dfma(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int id = op->id;
    uint32_t a = double_read(c, bits(w, 8, 8)), b, cc;
    switch (id) {
    case O_DFMA_R:
        b = double_read(c, bits(w, 20, 8));
        cc = double_read(c, bits(w, 39, 8));
        break;
    case O_DFMA_RC:
        b = double_read(c, bits(w, 39, 8));
        cc = double_source(c, w, 1);
        break;
    case O_DFMA_CR:
        b = double_source(c, w, 1);
        cc = double_read(c, bits(w, 39, 8));
        break;
    default:
        b = double_source(c, w, 2);
        cc = double_read(c, bits(w, 39, 8));
        break;
    }
    // As in FFMA, negating b stands for negating the product; a has no modifier in any form.
    b = double_mod(c, b, false, bits(w, 48));
    cc = double_mod(c, cc, false, bits(w, 49));
    double_write(c, bits(w, 0, 8), glsl3(c, c->f64_type, SPV_GLSL_FMA, a, b, cc));
}

void h_dmnmx(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t t = c->f64_type;
    uint32_t a = double_mod(c, double_read(c, bits(w, 8, 8)), bits(w, 46), bits(w, 48));
    uint32_t b = double_mod(c, double_source(c, w, op->id - O_DMNMX_R), bits(w, 49), bits(w, 45));
    uint32_t an = isnan_(c, a), bn = isnan_(c, b);
    uint32_t mn = glsl2(c, t, SPV_GLSL_FMIN, a, b), mx = glsl2(c, t, SPV_GLSL_FMAX, a, b);
    // NaN operands are replaced in both candidates before the predicate picks one. The test on b
    // is outermost, so when both are NaN the result is a; h_fmnmx ends with b in that case.
    mn = fsel(c, t, bn, a, fsel(c, t, an, b, mn));
    mx = fsel(c, t, bn, a, fsel(c, t, an, b, mx));
    double_write(c, bits(w, 0, 8), fsel(c, t, pred_read(c, bits(w, 39, 3), bits(w, 42)), mn, mx));
}

void h_dset(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = double_mod(c, double_read(c, bits(w, 8, 8)), bits(w, 54), bits(w, 43));
    uint32_t b = double_mod(c, double_source(c, w, op->id - O_DSET_R), bits(w, 44), bits(w, 53));
    set_write(c, w, a, b);
}

void h_dsetp(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t a = double_mod(c, double_read(c, bits(w, 8, 8)), bits(w, 7), bits(w, 43));
    uint32_t b = double_mod(c, double_source(c, w, op->id - O_DSETP_R), bits(w, 44), bits(w, 6));
    setp_write(c, w, a, b);
}

// ---- Paired half precision ----

uint32_t unpack_half(DirectCtx *c, uint32_t raw)
{
    // The low 16 bits become component 0 and the high 16 bits component 1; the swizzle and merge
    // codes below depend on that order.
    return glsl1(c, vec2f(c), SPV_GLSL_UNPACK_HALF2X16, raw);
}

// An IEEE half as a float, for immediates unpacked here rather than on the device.
float half_value(uint32_t h)
{
    uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, man = h & 0x3FF, bits;
    if (exp == 0 && man == 0) {
        bits = 0;
    } else if (exp == 0) { // a denormal half is a normal single
        // The mantissa is shifted up until its leading one reaches bit 10, where it becomes the
        // implicit bit, and each shift lowers the exponent by one. For 0x0001 that takes 10
        // shifts, giving exponent 113 - 10 = 103, which is 2^-24. A zero mantissa would never end
        // the loop; the branch above catches it.
        int shift = 0;
        while (!(man & 0x400)) {
            man <<= 1;
            shift++;
        }
        bits = static_cast<uint32_t>(113 - shift) << 23 | (man & 0x3FF) << 13;
    } else if (exp == 31) {
        bits = 0x7F800000 | man << 13;
    } else {
        // The exponent biases are 127 for a single and 15 for a half, hence 112. For 0x3C00 the
        // field 15 becomes 127, which is 1.0.
        bits = (exp + 112) << 23 | man << 13;
    }
    bits |= sign << 31;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// A half pair of an immediate: its components are constants.
uint32_t half_pair_constant(DirectCtx *c, uint32_t raw, uint32_t swizzle)
{
    // The swizzle codes are those of half_pair: 0 keeps both halves, 1 takes the whole word as one
    // single for both components, 2 repeats the low half and 3 the high half.
    float lo = half_value(raw & 0xFFFF), hi = half_value(raw >> 16);
    if (swizzle == 1)
        memcpy(&lo, &raw, 4);
    float x = swizzle == 3 ? hi : lo, y = swizzle == 0 ? hi : x;
    return spv_emit_vec2_construct(&c->emit, vec2f(c), kf(c, x), kf(c, y));
}

// Whatever the swizzle, the result is a two-component vector of 32-bit floats, so the arithmetic
// needs no special cases. Swizzle 1 bypasses the half format: the word is a single, duplicated
// into both components at full precision.
uint32_t half_pair(DirectCtx *c, uint32_t raw, uint32_t swizzle)
{
    SpvEmitter *e = &c->emit;
    if (swizzle == 0)
        return unpack_half(c, raw);
    uint32_t v = swizzle == 1 ? as_f32(c, raw)
                              : spv_emit_vec4_extract(e, c->f32_type, unpack_half(c, raw),
                                                      swizzle == 2 ? 0 : 1);
    return spv_emit_vec2_construct(e, vec2f(c), v, v);
}

// Each half keeps its ten highest bits, and the low six are zero. The first half has them together
// at bits 20 to 29, sign included; the second has nine at bits 30 to 38 and its sign at bit 56. A
// field of 0x0F0 gives 0x3C00, which is 1.0.
uint32_t half_immediate_bits(uint64_t w)
{
    uint32_t low = bits(w, 20, 10) << 6;
    uint32_t high = bits(w, 30, 9) << 6 | bits(w, 56) << 15;
    return low | high << 16;
}

uint32_t half_pair_mod(DirectCtx *c, uint32_t v, bool absolute, bool negate)
{
    return fmod_typed(c, vec2f(c), v, absolute, negate);
}

uint32_t vec2_of(DirectCtx *c, uint32_t type, uint32_t x)
{
    return spv_emit_vec2_construct(&c->emit, type, x, x);
}

uint32_t half_pair_result(DirectCtx *c, uint32_t pair, uint32_t old, uint32_t merge, bool saturate)
{
    SpvEmitter *e = &c->emit;
    if (saturate)
        pair = glsl3(c, vec2f(c), SPV_GLSL_FCLAMP, pair, vec2_of(c, vec2f(c), kf(c, 0.0f)),
                     vec2_of(c, vec2f(c), kf(c, 1.0f)));
    // Merge 1 writes component 0 as a full single, without rounding it to half precision;
    // component 1 is discarded.
    if (merge == 1)
        return as_u32(c, spv_emit_vec4_extract(e, c->f32_type, pair, 0));
    uint32_t packed = glsl1(c, c->u32_type, SPV_GLSL_PACK_HALF2X16, pair);
    if (merge == 0)
        return packed;
    // Merge 2 replaces the low half and keeps the old high half, merge 3 the reverse. An old value
    // of 0x11112222 and a packed 0x33334444 give 0x11114444 for merge 2 and 0x33332222 for merge
    // 3.
    uint32_t keep = merge == 2 ? 0xFFFF0000u : 0x0000FFFFu;
    return op2(c, OP_BITWISE_OR, op2(c, OP_BITWISE_AND, old, k32(c, keep)),
               op2(c, OP_BITWISE_AND, packed, k32(c, ~keep)));
}

// The zero tests are made per component, so one half can be replaced while the other keeps its
// result. `zero_value` is an id: HFMA2 passes its addend, as h_ffma does for singles, and 0 means
// none was given, so the replacement is 0.0.
uint32_t half_fmz(DirectCtx *c, uint32_t pair, uint32_t a, uint32_t b, uint32_t zero_value)
{
    SpvEmitter *e = &c->emit;
    uint32_t bv = vec2b(c);
    uint32_t zero = vec2_of(c, vec2f(c), kf(c, 0.0f));
    uint32_t z = spv_emit_bool_binary(e, bv, 1, binary(e, OP_F_ORD_EQUAL, bv, a, zero),
                                      binary(e, OP_F_ORD_EQUAL, bv, b, zero));
    return spv_emit_select(e, vec2f(c), z, zero_value ? zero_value : zero, pair);
}

// Where each field of one half-precision form lives; -1 where the form has none.
struct HalfForm {
    int id;
    int b_src; // 0 register B, 1 constant-buffer word, 2 half immediate, 3 32-bit immediate,
               // 4 register C
    int b_swz, b_abs, b_neg, a_abs, a_neg, mode, sat;
    int c_src; // HFMA2: 0 register C, 1 constant-buffer word, 2 register D
    int c_swz, c_neg;
};

// Swizzle fields: a bit position, or -1 for "word" (constant buffer) and -2 for "pair".
constexpr int WORD = -1, PAIR = -2;

// In the first row, b is a register with its swizzle at 28, absolute at 30 and negate at 31; a has
// absolute at 44 and negate at 43; there is no mode field, and saturation is at 32. The last three
// columns are read only for HFMA2. float_handlers also registers h_half_arith from this table, so
// a new row needs no second list.
const HalfForm k_half_forms[] = {
    {O_HADD2_R, 0, 28, 30, 31, 44, 43, -1, 32, 0, 0, -1},
    {O_HADD2_C, 1, WORD, 54, 56, 44, 43, -1, 52, 0, 0, -1},
    {O_HADD2_I, 2, PAIR, -1, -1, 44, 43, -1, 52, 0, 0, -1},
    {O_HADD2_32I, 3, PAIR, -1, -1, -1, 56, -1, 52, 0, 0, -1},
    {O_HMUL2_R, 0, 28, 30, 31, 44, -1, 39, 32, 0, 0, -1},
    {O_HMUL2_C, 1, WORD, 54, -1, 44, 43, 39, 52, 0, 0, -1},
    {O_HMUL2_I, 2, PAIR, -1, -1, 44, 43, 39, 52, 0, 0, -1},
    {O_HMUL2_32I, 3, PAIR, -1, -1, -1, -1, 55, 52, 0, 0, -1},
    {O_HFMA2_R, 0, 28, -1, 31, -1, -1, 37, 32, 0, 35, 30},
    {O_HFMA2_RC, 4, 53, -1, 56, -1, -1, 57, 52, 1, WORD, 51},
    {O_HFMA2_CR, 1, WORD, -1, 56, -1, -1, 57, 52, 0, 53, 51},
    {O_HFMA2_I, 2, PAIR, -1, -1, -1, -1, 57, 52, 0, 53, 51},
    {O_HFMA2_32I, 3, PAIR, -1, -1, -1, -1, 55, -1, 2, PAIR, 52},
};

// A missing id gives null, which h_half_arith does not test for: it is registered only for ids
// taken from this same table.
const HalfForm *half_form(int id)
{
    for (const HalfForm &f : k_half_forms)
        if (f.id == id)
            return &f;
    return nullptr;
}

// The sign test comes first, so an absent field reads as false and never becomes a negative shift.
bool flag(uint64_t w, int bit)
{
    return bit >= 0 && bits(w, bit);
}

uint32_t swizzle_of(uint64_t w, int field)
{
    // A constant-buffer word is read as one single for both components, and a pair operand keeps
    // both halves in order; these forms have no swizzle bits to decode.
    return field == WORD ? 1u : field == PAIR ? 0u : bits(w, field, 2);
}

// Sources 2 and 3 are immediates and must not arrive here, since the default would read a
// register; h_half_arith turns them into constants first.
uint32_t half_raw(DirectCtx *c, uint64_t w, int src)
{
    switch (src) {
    case 0: return reg_read(c, bits(w, 20, 8));
    case 1: return cbuf_word(c, w);
    default: return reg_read(c, bits(w, 39, 8));
    }
}

bool is_32i(int id)
{
    return id == O_HADD2_32I || id == O_HMUL2_32I || id == O_HFMA2_32I;
}

void h_half_arith(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    const HalfForm *f = half_form(op->id);
    bool i32 = is_32i(op->id);
    uint32_t a = half_pair(c, reg_read(c, bits(w, 8, 8)), bits(w, i32 ? 53 : 47, 2));
    a = half_pair_mod(c, a, flag(w, f->a_abs), flag(w, f->a_neg));
    uint32_t b = f->b_src == 2   ? half_pair_constant(c, half_immediate_bits(w), 0)
                 : f->b_src == 3 ? half_pair_constant(c, bits(w, 20, 32), 0)
                                 : half_pair(c, half_raw(c, w, f->b_src), swizzle_of(w, f->b_swz));
    b = half_pair_mod(c, b, flag(w, f->b_abs), flag(w, f->b_neg));
    uint32_t t = vec2f(c), pair, zero_value = 0;
    uint32_t mode = f->mode >= 0 ? bits(w, f->mode, 2) : 0;
    // The range tests here and below need the opcode ids in the order HADD2, HMUL2, HFMA2, with
    // the forms of each kept together. The addend comes from the register at bit 39, the constant
    // buffer or, in the 32-bit immediate form, the destination register.
    if (op->id >= O_HFMA2_R) {
        uint32_t raw = f->c_src == 0   ? reg_read(c, bits(w, 39, 8))
                       : f->c_src == 1 ? cbuf_word(c, w)
                                       : reg_read(c, bits(w, 0, 8));
        uint32_t cc =
            half_pair_mod(c, half_pair(c, raw, swizzle_of(w, f->c_swz)), false, flag(w, f->c_neg));
        pair = glsl3(c, t, SPV_GLSL_FMA, a, b, cc);
        spv_emit_no_contraction(&c->emit, pair);
        zero_value = cc;
    } else {
        pair = exact(c, op->id >= O_HMUL2_R ? uint32_t{OP_F_MUL} : uint32_t{OP_F_ADD}, t, a, b);
    }
    if (op->id >= O_HMUL2_R && mode == 2)
        pair = half_fmz(c, pair, a, b, zero_value);
    uint32_t d = bits(w, 0, 8);
    uint32_t merge = i32 ? 0 : bits(w, 49, 2);
    // The old destination is needed only when half of it survives; for merges 0 and 1 the
    // placeholder id 0 is never used.
    uint32_t old = merge >= 2 ? reg_read(c, d) : 0;
    reg_write(c, d, half_pair_result(c, pair, old, merge, flag(w, f->sat)));
}

// HSET2 and HSETP2: both halves compared, each combined with the predicate operand.
void half_compare(DirectCtx *c, uint64_t w, int form, uint32_t out[2])
{
    SpvEmitter *e = &c->emit;
    uint32_t a = half_pair(c, reg_read(c, bits(w, 8, 8)), bits(w, 47, 2));
    a = half_pair_mod(c, a, bits(w, 44), bits(w, 43));
    uint32_t b;
    // The register form has a full swizzle and both modifiers. The constant-buffer form uses its
    // word as a single for both comparisons, and an absolute flag exists only for HSETP2. The
    // immediate form has no modifiers, as its halves carry their own signs.
    if (form == 0)
        b = half_pair_mod(c, half_pair(c, reg_read(c, bits(w, 20, 8)), bits(w, 28, 2)), bits(w, 30),
                          bits(w, 31));
    else if (form == 1)
        b = half_pair(c, cbuf_word(c, w), 1);
    else
        b = half_pair_constant(c, half_immediate_bits(w), 0);
    if (form == 1)
        b = half_pair_mod(c, b, decode(w)->id == O_HSETP2_C && bits(w, 54), bits(w, 56));
    // The comparison code also moves with the form: bits 35 to 38 with a register operand, bits 49
    // to 52 otherwise.
    uint32_t code = form == 0 ? bits(w, 35, 4) : bits(w, 49, 4);
    uint32_t p = pred_read(c, bits(w, 39, 3), bits(w, 42));
    for (uint32_t i = 0; i < 2; i++) {
        uint32_t ai = spv_emit_vec4_extract(e, c->f32_type, a, i);
        uint32_t bi = spv_emit_vec4_extract(e, c->f32_type, b, i);
        uint32_t t = spv_emit_fcompare(e, c->bool_type, code, ai, bi);
        out[i] = pred_combine(c, bits(w, 45, 2), t, p);
    }
}

void h_hset2(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int form = op->id - O_HSET2_R;
    uint32_t t[2];
    half_compare(c, w, form, t);
    bool one = bits(w, form == 0 ? 49 : 53);
    // Each half reports its own comparison, as 1.0 in half precision (0x3C00) or as all ones. If
    // only the second comparison holds and 1.0 is asked for, the register receives 0x3C000000.
    uint32_t lo = sel(c, t[0], k32(c, one ? 0x3C00u : 0xFFFFu), c->zero);
    uint32_t hi = sel(c, t[1], k32(c, one ? 0x3C000000u : 0xFFFF0000u), c->zero);
    reg_write(c, bits(w, 0, 8), op2(c, OP_BITWISE_OR, lo, hi));
}

void h_hsetp2(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    int form = op->id - O_HSETP2_R;
    uint32_t t[2];
    half_compare(c, w, form, t);
    // With this flag set the two comparisons are joined and the second predicate is the true
    // complement of the first. Without it, each predicate simply takes the result of its own half.
    if (bits(w, form == 0 ? 49 : 53)) {
        uint32_t both = land(c, t[0], t[1]);
        pred_write(c, bits(w, 3, 3), both);
        pred_write(c, bits(w, 0, 3), lnot(c, both));
    } else {
        pred_write(c, bits(w, 3, 3), t[0]);
        pred_write(c, bits(w, 0, 3), t[1]);
    }
}

// ---- Conversions ----

uint32_t conversion_source_f32(DirectCtx *c, uint64_t w, int kind, uint32_t format)
{
    // The immediate is expanded to the bits of a single before the format is looked at. For a half
    // source, bit 41 then chooses which 16 bits of the word are used.
    uint32_t raw = kind == 2 ? k32(c, fimm_bits(w)) : integer_right(c, w, kind);
    if (format == 1)
        return spv_emit_vec4_extract(&c->emit, c->f32_type, unpack_half(c, raw), bits(w, 41));
    return as_f32(c, raw);
}

// A float result written by its size: a double to the pair, a single as its bits, a half in
// the low half with zero above.
void write_float(DirectCtx *c, uint64_t w, uint32_t size, uint32_t v)
{
    uint32_t d = bits(w, 0, 8);
    if (size == 3) {
        double_write(c, d, v);
        return;
    }
    if (size == 1) {
        // The packing instruction takes a pair, so a 0.0 fills component 1 and clears the upper 16
        // bits of the register.
        uint32_t pair = spv_emit_vec2_construct(&c->emit, vec2f(c), v, kf(c, 0.0f));
        reg_write(c, d, glsl1(c, c->u32_type, SPV_GLSL_PACK_HALF2X16, pair));
        return;
    }
    reg_write(c, d, as_u32(c, v));
}

// The converted source with its modifiers, in its own precision.
uint32_t float_source(DirectCtx *c, uint64_t w, int kind, uint32_t src)
{
    if (src == 3)
        return double_mod(c, double_source(c, w, kind), bits(w, 49), bits(w, 45));
    return float_mod(c, conversion_source_f32(c, w, kind, src), bits(w, 49), bits(w, 45));
}

void h_f2f(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    uint32_t dst = bits(w, 8, 2), src = bits(w, 10, 2), rnd = bits(w, 39, 2);
    uint32_t v = float_source(c, w, op->id - O_F2F_R, src);
    // A double that changes size is converted to a single first; write_float then either stores it
    // or packs it into a half. Rounding to an integral value applies only when the destination is
    // a double as well.
    if (src == 3) {
        if (dst == 3) {
            write_float(c, w, 3, bits(w, 42) ? round_by(c, c->f64_type, v, rnd) : v);
            return;
        }
        write_float(c, w, dst, spv_emit_fconvert(&c->emit, c->f32_type, v));
        return;
    }
    if (dst == 3) {
        write_float(c, w, 3, spv_emit_fconvert(&c->emit, c->f64_type, v));
        return;
    }
    // Bit 42 asks for rounding to an integral value, and it counts only when the format stays the
    // same. Otherwise the rounding field has no effect on this path.
    if (bits(w, 42) && dst == src)
        v = round_by(c, c->f32_type, v, rnd);
    write_float(c, w, dst, float_saturate(c, v, bits(w, 50)));
}

void h_f2i(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t dst = bits(w, 8, 2), src = bits(w, 10, 2);
    bool is_signed = bits(w, 12), dbl = src == 3;
    uint32_t ft = dbl ? c->f64_type : c->f32_type;
    // Rounding precedes the range tests, because it can carry a value over the edge: as a double,
    // 2147483647.6 rounded to nearest becomes 2^31, which the signed 32-bit path must treat as too
    // large.
    uint32_t v = round_by(c, ft, float_source(c, w, op->id - O_F2I_R, src), bits(w, 39, 2));
    // Every bound exists in both precisions, since the comparison must use the type of the source;
    // the lambda picks the matching constant.
    auto fk = [&](uint32_t single_bits, uint64_t double_bits) {
        return dbl ? kd_bits(c, double_bits) : kf_bits(c, single_bits);
    };
    uint32_t nan = isnan_(c, v);
    v = fsel(c, ft, nan, fk(0, 0), v); // never a NaN into the clamp
    uint32_t d = bits(w, 0, 8);
    if (dst == 3) {
        uint32_t lo = is_signed ? fk(0xDF000000, 0xC3E0000000000000ull) : fk(0, 0);
        uint32_t hi = is_signed ? fk(0x5EFFFFFF, 0x43DFFFFFFFFFFFFFull)
                                : fk(0x5F7FFFFF, 0x43EFFFFFFFFFFFFFull);
        // The clamp ceiling is the largest float below the limit, as the integer maximum itself
        // has no exact float: below 2^63 it is 2^63 - 2^39 for a single and 2^63 - 1024 for a
        // double. Sources at or above the limit are therefore detected separately and given the
        // exact integer maximum.
        uint32_t limit = is_signed ? fk(0x5F000000, 0x43E0000000000000ull)
                                   : fk(0x5F800000, 0x43F0000000000000ull);
        uint32_t x = glsl3(c, ft, SPV_GLSL_FCLAMP, v, lo, hi);
        uint32_t r = is_signed ? spv_emit_convert_f_to_s(e, c->u64_type, x)
                               : spv_emit_convert_f_to_u(e, c->u64_type, x);
        uint32_t over = binary(e, OP_F_ORD_GREATER_THAN_EQUAL, c->bool_type, v, limit);
        r = fsel(c, c->u64_type, over, k64(c, is_signed ? 0x7FFFFFFFFFFFFFFFull : ~0ull), r);
        // The NaN select comes last, so its fixed value replaces the 0 that the cleaned source
        // converted to. It is the same for signed and unsigned results.
        r = fsel(c, c->u64_type, nan, k64(c, 0x8000000000000000ull), r);
        uint32_t pair = spv_emit_bitcast(e, vec2u(c), r);
        reg_write(c, d, spv_emit_vec4_extract(e, c->u32_type, pair, 0));
        if (d <= 253)
            reg_write(c, d + 1, spv_emit_vec4_extract(e, c->u32_type, pair, 1));
        return;
    }
    uint64_t dlo = is_signed ? 0xC1E0000000000000ull : 0;                      // -2^31
    uint64_t dhi = is_signed ? 0x41DFFFFFFFC00000ull : 0x41EFFFFFFFE00000ull;  // 2^31-1, 2^32-1
    uint64_t dlim = is_signed ? 0x41E0000000000000ull : 0x41F0000000000000ull; // 2^31, 2^32
    uint32_t lo = fk(is_signed ? 0xCF000000 : 0, dlo);
    // The nearest singles below the limits are 2^31 - 128 and 2^32 - 256, whereas doubles hold
    // 2^31 - 1 and 2^32 - 1 exactly. A signed conversion of 3e9 is clamped to 2^31 - 128, then
    // `over` replaces it with 0x7FFFFFFF.
    uint32_t hi = fk(is_signed ? 0x4EFFFFFF : 0x4F7FFFFF, dhi);
    uint32_t limit = fk(is_signed ? 0x4F000000 : 0x4F800000, dlim);
    uint32_t x = glsl3(c, ft, SPV_GLSL_FCLAMP, v, lo, hi);
    uint32_t r = is_signed ? spv_emit_convert_f_to_s(e, c->u32_type, x)
                           : spv_emit_convert_f_to_u(e, c->u32_type, x);
    uint32_t over = binary(e, OP_F_ORD_GREATER_THAN_EQUAL, c->bool_type, v, limit);
    r = sel(c, over, k32(c, is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu), r);
    // The result for NaN depends on the source: 0x80000000 for a double, 0 for a single or a half.
    r = sel(c, nan, k32(c, dbl ? 0x80000000u : 0u), r);
    if (dst == 1) {
        // A 16-bit result is narrowed from the finished 32-bit one and stays sign-extended in the
        // register: -40000 becomes 0xFFFF8000. The NaN value of a double, 0x80000000, is the most
        // negative integer and falls to the same bound.
        if (is_signed) {
            uint32_t low = cmp2(c, OP_S_LESS_THAN, r, k32(c, 0xFFFF8000u));
            uint32_t high = binary(e, OP_S_GREATER_THAN, c->bool_type, r, k32(c, 0x7FFF));
            r = sel(c, low, k32(c, 0xFFFF8000u), sel(c, high, k32(c, 0x7FFF), r));
        } else {
            // Here the NaN value of a double would count as a large number and saturate to 0xFFFF,
            // so it is selected again afterwards as 0x8000. NaN from a single or a half is already
            // 0 and passes unchanged.
            r = sel(c, cmp2(c, OP_U_LESS_THAN, k32(c, 0xFFFF), r), k32(c, 0xFFFF), r);
            if (dbl)
                r = sel(c, nan, k32(c, 0x8000), r);
        }
    }
    reg_write(c, d, r);
}

void h_i2f(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int kind = op->id - O_I2F_R;
    uint32_t dst = bits(w, 8, 2), src = bits(w, 10, 2);
    bool is_signed = bits(w, 13), absolute = bits(w, 49), negate = bits(w, 45);
    uint32_t ft = dst == 3 ? c->f64_type : c->f32_type;
    uint32_t f, least;
    if (src == 3) {
        uint32_t low, high;
        if (kind == 0) {
            uint32_t r = bits(w, 20, 8);
            low = reg_read(c, r);
            // Register 255 cannot supply a high word other than zero, and 256 does not exist, so
            // both 254 and 255 take zero here.
            high = r >= 254 ? c->zero : reg_read(c, r + 1);
        } else if (kind == 1) {
            uint32_t bank = bits(w, 34, 5), o = bits(w, 20, 14) * 4;
            low = cbuf_at(c, bank, o);
            high = cbuf_at(c, bank, o + 4);
        } else {
            // A 64-bit source needs the immediate's sign carried into its upper half, so the high
            // word is all ones when bit 56 is set.
            low = imm20(c, w);
            high = k32(c, bits(w, 56) ? 0xFFFFFFFFu : 0u);
        }
        uint32_t v =
            spv_emit_bitcast(e, c->u64_type, spv_emit_vec2_construct(e, vec2u(c), low, high));
        uint32_t m = k64(c, 0x8000000000000000ull);
        // The sign change is made on the float, but an integer negation would leave the most
        // negative value unchanged, because it wraps. `least` marks that value, so that -2^63
        // stays negative as it would in integer arithmetic. With the absolute flag set the mark is
        // off and the float is simply negated.
        least = negate && is_signed && !absolute ? spv_emit_i_equal(e, c->bool_type, v, m)
                                                 : c->false_value;
        if (absolute && is_signed) {
            uint32_t neg = binary(e, OP_S_LESS_THAN, c->bool_type, v, k64(c, 0));
            v = fsel(c, c->u64_type, neg, binary(e, OP_I_SUB, c->u64_type, k64(c, 0), v), v);
        }
        f = is_signed ? spv_emit_convert_s_to_f(e, ft, v) : spv_emit_convert_u_to_f(e, ft, v);
    } else {
        uint32_t v = integer_right(c, w, kind);
        uint32_t width = src == 0 ? 8 : src == 1 ? 16 : 32;
        // The 2-bit field counts bytes, so an 8-bit source at index 2 starts at bit 16. The signed
        // extraction extends the sign over the whole word, which the comparison with `m` below
        // relies on.
        if (width < 32) {
            uint32_t off = k32(c, 8 * bits(w, 41, 2)), len = k32(c, width);
            v = is_signed ? spv_emit_bitfield_sextract(e, c->u32_type, v, off, len)
                          : spv_emit_bitfield_uextract(e, c->u32_type, v, off, len);
        }
        // The most negative value of the source width, sign-extended to 32 bits: 0xFFFFFF80 for 8
        // bits, 0xFFFF8000 for 16 and 0x80000000 for 32.
        uint32_t m = k32(c, 0u - (1u << (width - 1)));
        uint32_t is_m = spv_emit_i_equal(e, c->bool_type, v, m);
        least = negate && is_signed && !absolute ? is_m : c->false_value;
        // The most negative value is left out of the absolute value, so an 8-bit -128 stays -128.
        // Without that exclusion the 32-bit subtraction would turn it into +128, a result that
        // does not fit the source width.
        if (absolute && is_signed)
            v = sel(c, land(c, bit31(c, v), lnot(c, is_m)), op2(c, OP_I_SUB, c->zero, v), v);
        f = is_signed ? spv_emit_convert_s_to_f(e, ft, v) : spv_emit_convert_u_to_f(e, ft, v);
    }
    // For an 8-bit -128 with only the negate flag set, `least` is true and the result stays
    // -128.0, while -127 becomes 127.0.
    if (negate)
        f = fsel(c, ft, least, f, spv_emit_fnegate(e, ft, f));
    write_float(c, w, dst, f);
}

} // namespace

void float_handlers(DirectHandler *t)
{
    for (int id : {O_FADD_R, O_FADD_C, O_FADD_I, O_FADD32I})
        t[id] = h_fadd;
    for (int id : {O_FMUL_R, O_FMUL_C, O_FMUL_I, O_FMUL32I})
        t[id] = h_fmul;
    for (int id : {O_FFMA_R, O_FFMA_RC, O_FFMA_CR, O_FFMA_I, O_FFMA32I})
        t[id] = h_ffma;
    for (int id : {O_FMNMX_R, O_FMNMX_C, O_FMNMX_I})
        t[id] = h_fmnmx;
    for (int id : {O_FSETP_R, O_FSETP_C, O_FSETP_I})
        t[id] = h_fsetp;
    for (int id : {O_FSET_R, O_FSET_C, O_FSET_I})
        t[id] = h_fset;
    for (int id : {O_FCMP_R, O_FCMP_RC, O_FCMP_CR, O_FCMP_I})
        t[id] = h_fcmp;
    t[O_MUFU] = h_mufu;
    for (int id : {O_RRO_R, O_RRO_C, O_RRO_I})
        t[id] = h_rro;
    t[O_FSWZADD] = h_fswzadd;
    for (int id : {O_FCHK_R, O_FCHK_C, O_FCHK_I})
        t[id] = h_fchk;
    for (int id : {O_DADD_R, O_DADD_C, O_DADD_I})
        t[id] = h_dadd;
    for (int id : {O_DMUL_R, O_DMUL_C, O_DMUL_I})
        t[id] = h_dmul;
    for (int id : {O_DFMA_R, O_DFMA_RC, O_DFMA_CR, O_DFMA_I})
        t[id] = h_dfma;
    for (int id : {O_DMNMX_R, O_DMNMX_C, O_DMNMX_I})
        t[id] = h_dmnmx;
    for (int id : {O_DSET_R, O_DSET_C, O_DSET_I})
        t[id] = h_dset;
    for (int id : {O_DSETP_R, O_DSETP_C, O_DSETP_I})
        t[id] = h_dsetp;
    // The ids come from the form table itself, so each instruction sent to h_half_arith is sure to
    // have a row there.
    for (const HalfForm &f : k_half_forms)
        t[f.id] = h_half_arith;
    for (int id : {O_HSET2_R, O_HSET2_C, O_HSET2_I})
        t[id] = h_hset2;
    for (int id : {O_HSETP2_R, O_HSETP2_C, O_HSETP2_I})
        t[id] = h_hsetp2;
    for (int id : {O_F2F_R, O_F2F_C, O_F2F_I})
        t[id] = h_f2f;
    for (int id : {O_F2I_R, O_F2I_C, O_F2I_I})
        t[id] = h_f2i;
    for (int id : {O_I2F_R, O_I2F_C, O_I2F_I})
        t[id] = h_i2f;
}

// The answer depends on the encoded formats, not on the opcode alone: F2F and F2I count if either
// side is a double, I2F only if its result is, since format 3 of its source is a 64-bit integer.
// The double arithmetic instructions are not covered; float_mark_pairs finds those by id range.
bool float_uses_double(uint64_t w, int id)
{
    switch (id) {
    case O_MUFU: return sh_bits(w, 20, 4) == 6 || sh_bits(w, 20, 4) == 7;
    case O_F2F_R:
    case O_F2F_C:
    case O_F2F_I:
    case O_F2I_R:
    case O_F2I_C:
    case O_F2I_I: return sh_bits(w, 8, 2) == 3 || sh_bits(w, 10, 2) == 3;
    case O_I2F_R:
    case O_I2F_C:
    case O_I2F_I: return sh_bits(w, 8, 2) == 3;
    default: return false;
    }
}

// The 64-bit integer is the destination for F2I, in bits 8 and 9, and the source for I2F, in bits
// 10 and 11, so the two look at different fields.
bool float_uses_int64(uint64_t w, int id)
{
    switch (id) {
    case O_F2I_R:
    case O_F2I_C:
    case O_F2I_I: return sh_bits(w, 8, 2) == 3;
    case O_I2F_R:
    case O_I2F_C:
    case O_I2F_I: return sh_bits(w, 10, 2) == 3;
    default: return false;
    }
}

// Marks the upper register of each possible source pair. The fields at 8, 20 and 39 are taken as
// register numbers whatever the form, so bits of an immediate may mark a register that is not
// used, which errs on the inclusive side. `reg_used` needs at least 255 entries, as register 253
// marks index 254.
void float_mark_pairs(uint64_t w, int id, uint8_t *reg_used)
{
    // This range test needs the opcode ids from DADD to DMNMX to stay contiguous; an unrelated id
    // placed between them would be treated as using pairs.
    bool pairs = id >= O_DADD_R && id <= O_DMNMX_I;
    if (!pairs && !float_uses_double(w, id) && !float_uses_int64(w, id))
        return;
    for (int lo : {8, 20, 39}) {
        uint32_t r = sh_bits(w, lo, 8);
        // Register 254 is excluded because its partner would be 255, the zero register, which
        // needs no storage.
        if (r < 254)
            reg_used[r + 1] = 1;
    }
}
