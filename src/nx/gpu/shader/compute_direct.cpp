// The compute-shader direct translator: one pass of admission and bookkeeping, one pass of
// emission, for straight-line kernels of integer and float arithmetic, constant-buffer reads
// and global loads and stores. Anything outside that set declines, and the general
// translator takes the program; a decline is never an error the renderer sees.
//
// Global memory is addressed through buffers whose base addresses live in constant buffer 0:
// a register that holds such a base (a MOV of the word, then adds) carries a tag naming the
// word, and every LDG and STG must address through a tagged register.
#include "nx/gpu/shader/compute_direct.h"

#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/decode.h"
#include "nx/gpu/shader/spirv.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Emission state, holding SPIR-V result ids rather than values. Guest registers, predicates and
// the carry flag are function variables that the emitted code loads and stores, so their values
// cross guarded blocks without phi instructions. The struct is allocated zeroed, and an entry the
// scan did not mark stays 0, which is not a valid id. A new register, predicate or constant-buffer
// access in the emission pass therefore needs a matching mark in scan_insn.
struct CsDirect {
    SpvEmitter e;
    uint32_t u, f, b;
    uint32_t zero, yes, no;
    uint32_t glsl;
    uint32_t reg[255];
    uint32_t pred[7];
    uint32_t carry;
    uint32_t cb[18], cbptr[18];
    uint32_t gb[16], gbptr;
    uint32_t group, local;
    uint32_t vec3; // the type of both
};

// What the first pass learns.
struct CsScan {
    const uint64_t *w;
    int64_t n;
    // Set for registers read as well as written, since either one makes the emitter touch the
    // variable.
    uint8_t reg_used[256];
    uint8_t pred_used[8];
    uint32_t cb_used;
    // Per buffer, the byte just past the furthest 16-byte vector the program names.
    uint32_t cb_end[18];
    int32_t tag[256]; // 0, or a constant-buffer-0 byte offset + 1
    uint32_t base[16];
    int nbase;
    uint32_t wmask;
    std::vector<int8_t> base_of; // per word: the base index of its global access
    // thread_ids and block_ids decide which built-in inputs get declared. flush and preserve
    // record the two denormal behaviours requested by the float instructions, and scan_insn
    // refuses a program that sets both.
    bool carry, flush, preserve, thread_ids, block_ids;
    ShaderInfo *si;
};

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

// Records the reason in the caller's ShaderInfo and returns false, so that a check can end with
// `return decline(...)`. The success path of shader_compute_to_spirv clears the whole struct, so
// the message remains only when the program was refused.
bool decline(CsScan &s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s.si->first_unsupported, sizeof(s.si->first_unsupported), fmt, ap);
    va_end(ap);
    s.si->unsupported = 1;
    return false;
}

bool is_cbuf_form(int id)
{
    switch (id) {
    case O_FMUL_C:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_MOV_C:
    case O_IADD_C:
    case O_ISCADD_C:
    case O_ISETP_C:
    case O_ISET_C:
    case O_SHL_C: return true;
    default: return false;
    }
}

// Register forms: the second operand is register B.
bool is_reg_form(int id)
{
    switch (id) {
    case O_FMUL_R:
    case O_FFMA_R:
    case O_MOV_R:
    case O_IADD_R:
    case O_ISCADD_R:
    case O_ISETP_R:
    case O_ISET_R:
    case O_SHL_R: return true;
    default: return false;
    }
}

// Refuses encodings whose modifier bits the emitters do not implement. For example, bits 43 and 47
// are the carry input and output of IADD; the shift and compare emitters have no carry handling,
// so those bits must be clear there. An emitter that gains a modifier needs its test relaxed here,
// and its state marked in scan_insn.
bool accepted(uint64_t w, int id)
{
    switch (id) {
    case O_FMUL_R:
    case O_FMUL_C:
    case O_FMUL_I: return !bits(w, 39, 5) && !bits(w, 45) && !bits(w, 47) && !bits(w, 50);
    case O_FFMA_R:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_FFMA_I: return !bits(w, 47) && !bits(w, 50, 3) && !bits(w, 54);
    case O_MOV_R:
    case O_MOV_C: return bits(w, 39, 4) == 1 || bits(w, 39, 4) == 15;
    case O_MOV32I: return bits(w, 12, 4) == 1 || bits(w, 12, 4) == 15;
    case O_IADD_R:
    case O_IADD_C:
    case O_IADD_I: return !bits(w, 50);
    case O_IADD32I: return !bits(w, 54);
    case O_ISCADD_R:
    case O_ISCADD_C:
    case O_ISCADD_I: return true;
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I:
    case O_ISET_R:
    case O_ISET_C:
    case O_ISET_I:
    case O_SHL_R:
    case O_SHL_C:
    case O_SHL_I: return !bits(w, 43) && !bits(w, 47);
    case O_S2R: {
        uint32_t sr = bits(w, 20, 8);
        return (sr >= 33 && sr <= 35) || (sr >= 37 && sr <= 39);
    }
    case O_LDG:
    case O_STG: return bits(w, 48, 3) >= 4 && bits(w, 48, 3) <= 6;
    case O_EXIT: return bits(w, 0, 5) == 15;
    case O_MEMBAR:
    case O_DEPBAR: return true;
    default: return false;
    }
}

// Registers moved by a global access: size 4 gives 1, 5 gives 2 and 6 gives 4. accepted() has
// already refused the other sizes.
uint32_t data_count(uint64_t w)
{
    uint32_t size = bits(w, 48, 3);
    return size == 4 ? 1 : size == 5 ? 2 : 4;
}

// A constant-buffer-0 location that can hold a global base: its tag, else 0.
int32_t base_tag(uint64_t w)
{
    // Requires buffer 0 and the first word of a 16-byte vector. Vector 17 gives offset 0x110 and
    // so tag 0x111; the added 1 keeps 0 free to mean "no base".
    if (bits(w, 34, 5) != 0 || bits(w, 20, 2))
        return 0;
    uint32_t off = bits(w, 22, 12) * 16;
    return off >= 0x110 && off <= 0x400 ? static_cast<int32_t>(off + 1) : 0;
}

void use(CsScan &s, uint32_t r)
{
    if (r < 255)
        s.reg_used[r] = 1;
}

// The tag an instruction leaves in Rd (0 for everything that is not address arithmetic).
int32_t new_tag(const CsScan &s, uint64_t w, int id)
{
    // A base survives a copy or an add but not a negation, so an operand that the negation field
    // flips loses its tag. tag[255] stays 0 because scan_insn does not tag register 255, which
    // lets these lookups skip a zero-register test.
    uint32_t ra = bits(w, 8, 8), rb = bits(w, 20, 8);
    switch (id) {
    case O_MOV_R: return s.tag[rb];
    case O_MOV_C: return base_tag(w);
    case O_IADD_R: {
        uint32_t neg = bits(w, 48, 2);
        int32_t ta = neg == 2 ? 0 : s.tag[ra], tb = neg == 1 ? 0 : s.tag[rb];
        return ta ? ta : tb;
    }
    case O_IADD_C: {
        uint32_t neg = bits(w, 48, 2);
        if (neg == 1)
            return 0;
        int32_t t = base_tag(w);
        return t ? t : neg == 2 ? 0 : s.tag[ra];
    }
    case O_IADD32I: return bits(w, 55, 2) == 2 ? 0 : s.tag[ra];
    // The shift applies to Ra, so only the unshifted second operand can still be a base.
    case O_ISCADD_R: return bits(w, 48, 2) == 1 ? 0 : s.tag[rb];
    case O_ISCADD_C: return bits(w, 48, 2) == 1 ? 0 : base_tag(w);
    default: return 0;
    }
}

bool scan_insn(CsScan &s, int64_t k)
{
    uint64_t w = s.w[k];
    const Op *op = decode(w);
    if (!op)
        return decline(s, "unknown opcode");
    int id = op->id;
    if (!accepted(w, id))
        return decline(s, "%s", op->name);
    if (is_cbuf_form(id)) {
        uint32_t bank = bits(w, 34, 5);
        if (bank >= 18)
            return decline(s, "constant buffer index");
        s.cb_used |= 1u << bank;
        // Rounded up to a whole vector: a read anywhere in vector 17 gives 17 * 16 + 16 = 288
        // bytes. The 12-bit field caps this at 65,536, the size of the array declared for each
        // buffer.
        uint32_t end = bits(w, 22, 12) * 16 + 16;
        if (s.cb_end[bank] < end)
            s.cb_end[bank] = end;
    }
    uint32_t d = bits(w, 0, 8), ra = bits(w, 8, 8), rc = bits(w, 39, 8);
    s.pred_used[sh_guard(w) & 7] = 1;
    if (is_reg_form(id))
        use(s, bits(w, 20, 8));
    bool writes_d = true;
    switch (id) {
    case O_FMUL_R:
    case O_FMUL_C:
    case O_FMUL_I:
    case O_FFMA_R:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_FFMA_I: {
        use(s, ra);
        // Relies on the FMUL ids preceding the FFMA ids in the opcode enumeration, as does the
        // choice of flush bit below.
        if (id >= O_FFMA_R)
            use(s, rc);
        bool ftz = id >= O_FFMA_R ? bits(w, 53) : bits(w, 44);
        (ftz ? s.flush : s.preserve) = true;
        break;
    }
    case O_IADD_R:
    case O_IADD_C:
    case O_IADD_I:
        use(s, ra);
        s.carry |= bits(w, 43) || bits(w, 47);
        break;
    case O_IADD32I:
        use(s, ra);
        s.carry |= bits(w, 52) || bits(w, 53);
        break;
    case O_ISCADD_R:
    case O_ISCADD_C:
    case O_ISCADD_I:
        use(s, ra);
        s.carry |= bits(w, 47);
        break;
    case O_SHL_R:
    case O_SHL_C:
    case O_SHL_I:
    case O_ISET_R:
    case O_ISET_C:
    case O_ISET_I: use(s, ra); break;
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I:
        use(s, ra);
        writes_d = false;
        break;
    case O_S2R: (bits(w, 20, 8) <= 35 ? s.thread_ids : s.block_ids) = true; break;
    case O_LDG:
    case O_STG: {
        writes_d = false;
        // The tag is read as it stands at this point in program order, which is enough because the
        // accepted set has no branches. An untagged address declines: no buffer could be chosen
        // for it.
        int32_t t = ra == 255 ? 0 : s.tag[ra];
        if (!t)
            return decline(s, "%s at %u R%u tag %d", op->name, static_cast<unsigned>(k), ra, t);
        uint32_t off = static_cast<uint32_t>(t - 1);
        // Accesses that share a base word share one storage buffer, so two loads through offset
        // 0x110 and a store through 0x120 give two bases. A seventeenth distinct base declines, as
        // the base tables hold 16.
        int i = 0;
        while (i < s.nbase && s.base[i] != off)
            i++;
        if (i == s.nbase) {
            if (s.nbase == 16)
                return decline(s, "%s at %u R%u tag %d", op->name, static_cast<unsigned>(k), ra, t);
            s.base[s.nbase++] = off;
        }
        s.base_of[static_cast<size_t>(k)] = static_cast<int8_t>(i);
        s.cb_used |= 1;
        // The emitter subtracts the base by reading this word again, so buffer 0 must be declared
        // and reach far enough for it.
        if (s.cb_end[0] < off + 16)
            s.cb_end[0] = off + 16;
        if (id == O_STG)
            s.wmask |= 1u << i;
        uint32_t count = data_count(w);
        // A four-word access starting at R252 would run into register 255, so it declines; R251 is
        // the last start that fits. Rd = 255 is exempt because it names no register range.
        if (d != 255 && d + count - 1 > 254)
            return decline(s, "global memory register range");
        use(s, ra);
        for (uint32_t j = 0; d != 255 && j < count; j++) {
            use(s, d + j);
            // Loaded data replaces whatever base the register held, so a later access through it
            // must not inherit the old tag.
            if (id == O_LDG)
                s.tag[d + j] = 0;
        }
        break;
    }
    case O_EXIT:
    case O_MEMBAR:
    case O_DEPBAR: writes_d = false; break;
    default: break; // MOV, MOV32I
    }
    if (id == O_ISETP_R || id == O_ISETP_C || id == O_ISETP_I || id == O_ISET_R || id == O_ISET_C ||
        id == O_ISET_I) {
        s.pred_used[bits(w, 39, 3)] = 1;
        // Relies on the ISETP ids preceding the ISET ids. ISETP has two destination predicates in
        // its low bits, where ISET has Rd.
        if (id <= O_ISETP_I) {
            s.pred_used[bits(w, 3, 3)] = 1;
            s.pred_used[bits(w, 0, 3)] = 1;
        }
    }
    // Denormal handling is an execution mode of the entire entry point, so one module cannot flush
    // for some instructions and preserve for others.
    if (s.flush && s.preserve)
        return decline(s, "compute control flow or FP32 mode");
    if (writes_d && d != 255) {
        use(s, d);
        // new_tag reads the source tags before this store replaces Rd's, so an add such as R4 = R4
        // + R5 keeps the base R4 held.
        s.tag[d] = new_tag(s, w, id);
    }
    return true;
}

// ---- Emission ----

uint32_t k32(CsDirect *c, uint32_t v)
{
    return spv_emit_constant_u32(&c->e, c->u, v);
}
uint32_t op2(CsDirect *c, uint32_t opcode, uint32_t a, uint32_t b)
{
    return binary(&c->e, opcode, c->u, a, b);
}
uint32_t sel(CsDirect *c, uint32_t cond, uint32_t yes, uint32_t no)
{
    return spv_emit_select(&c->e, c->u, cond, yes, no);
}

uint32_t reg(CsDirect *c, uint32_t r)
{
    return r >= 255 ? c->zero : spv_emit_load(&c->e, c->u, c->reg[r]);
}
void set_reg(CsDirect *c, uint32_t r, uint32_t v)
{
    if (r < 255)
        spv_emit_store(&c->e, c->reg[r], v);
}

uint32_t cp(CsDirect *c, uint32_t p, bool neg)
{
    // Predicate 7 reads as constant true, so its negated form is constant false.
    uint32_t v = p >= 7 ? c->yes : spv_emit_load(&c->e, c->b, c->pred[p]);
    return neg ? spv_emit_bool_not(&c->e, c->b, v) : v;
}
void set_pred(CsDirect *c, uint32_t p, uint32_t v)
{
    if (p < 7)
        spv_emit_store(&c->e, c->pred[p], v);
}

uint32_t cbread(CsDirect *c, uint32_t idx, uint32_t byte_off)
{
    // Splits a byte offset into a vector index and a component: 0x11C is 284, giving vector 17,
    // component 3.
    return spv_emit_uniform_component(&c->e, c->cbptr[idx], c->cb[idx], c->zero,
                                      k32(c, byte_off / 16), k32(c, (byte_off / 4) & 3), c->u);
}

// kind is 0 for register B, 1 for a constant-buffer word and 2 for the immediate. Callers compute
// it as the id minus the id of the _R form, so the _R, _C and _I ids of an instruction must stay
// consecutive.
uint32_t right(CsDirect *c, uint64_t w, int kind)
{
    if (kind == 0)
        return reg(c, bits(w, 20, 8));
    if (kind == 1)
        return cbread(c, bits(w, 34, 5), bits(w, 22, 12) * 16 + bits(w, 20, 2) * 4);
    // Bit 56 is the sign of a 20-bit immediate whose low 19 bits start at bit 20. With all of them
    // set, 0x7FFFF | 0xFFF80000 gives 0xFFFFFFFF, or -1.
    return k32(c, bits(w, 20, 19) | (bits(w, 56) ? 0xFFF80000u : 0u));
}

uint32_t as_f(CsDirect *c, uint32_t v)
{
    return spv_emit_bitcast(&c->e, c->f, v);
}
uint32_t as_u(CsDirect *c, uint32_t v)
{
    return spv_emit_bitcast(&c->e, c->u, v);
}
uint32_t fneg_if(CsDirect *c, uint32_t v, bool neg)
{
    return neg ? spv_emit_fnegate(&c->e, c->f, v) : v;
}

// The float second operand: register, constant or the 20-bit float immediate.
uint32_t float_b(CsDirect *c, uint64_t w, int kind)
{
    // The 19 bits are the top of a float below its sign: 0x3F800 << 12 is 0x3F800000, which is
    // 1.0. The constant takes these raw bits with the float type, so no bitcast is needed.
    if (kind == 2)
        return spv_emit_constant_u32(&c->e, c->f, bits(w, 56) << 31 | bits(w, 20, 19) << 12);
    return as_f(c, right(c, w, kind));
}

void emit_fmul(CsDirect *c, uint64_t w, int kind)
{
    uint32_t b = fneg_if(c, float_b(c, w, kind), bits(w, 48));
    uint32_t r = binary(&c->e, OP_F_MUL, c->f, as_f(c, reg(c, bits(w, 8, 8))), b);
    // Keeps the driver from fusing this product with a later add, which would drop the rounding
    // between them.
    spv_emit_no_contraction(&c->e, r);
    set_reg(c, bits(w, 0, 8), as_u(c, r));
}

void emit_ffma(CsDirect *c, uint64_t w, int id)
{
    // The register at bit 39 is usually the addend. In the RC form it is the multiplier instead,
    // and the constant is the addend.
    uint32_t rc = as_f(c, reg(c, bits(w, 39, 8))), b, cc;
    switch (id) {
    case O_FFMA_R:
        b = as_f(c, reg(c, bits(w, 20, 8)));
        cc = rc;
        break;
    case O_FFMA_CR:
        b = float_b(c, w, 1);
        cc = rc;
        break;
    case O_FFMA_RC:
        b = rc;
        cc = float_b(c, w, 1);
        break;
    default:
        b = float_b(c, w, 2);
        cc = rc;
        break;
    }
    b = fneg_if(c, b, bits(w, 48));
    cc = fneg_if(c, cc, bits(w, 49));
    uint32_t r = spv_emit_glsl_ternary(&c->e, c->f, c->glsl, SPV_GLSL_FMA,
                                       as_f(c, reg(c, bits(w, 8, 8))), b, cc);
    set_reg(c, bits(w, 0, 8), as_u(c, r));
}

// a + b with the negation field; CC and X as the carry flag rules say.
uint32_t emit_add(CsDirect *c, uint32_t a, uint32_t b, uint32_t neg, bool x, bool cc)
{
    SpvEmitter *e = &c->e;
    // Without carry in or out, plain wrapping arithmetic is enough. Field value 1 negates b, 2
    // negates a, and 3 negates neither but adds one to the sum.
    if (!x && !cc) {
        if (neg == 1)
            b = op2(c, OP_I_SUB, c->zero, b);
        if (neg == 2)
            a = op2(c, OP_I_SUB, c->zero, a);
        uint32_t sum = op2(c, OP_I_ADD, a, b);
        return neg == 3 ? op2(c, OP_I_ADD, sum, k32(c, 1)) : sum;
    }
    if (neg == 1)
        b = spv_emit_not_u32(e, c->u, b);
    if (neg == 2)
        a = spv_emit_not_u32(e, c->u, a);
    uint32_t sum0 = op2(c, OP_I_ADD, a, b);
    // An unsigned sum smaller than one of its operands has wrapped: 0xFFFFFFFF + 2 gives 1, which
    // is below 0xFFFFFFFF.
    uint32_t carry0 = binary(e, OP_U_LESS_THAN, c->b, sum0, a);
    uint32_t cin = k32(c, neg ? 1 : 0);
    if (x)
        cin = op2(c, OP_I_ADD, cin, sel(c, spv_emit_load(e, c->b, c->carry), k32(c, 1), c->zero));
    uint32_t sum = op2(c, OP_I_ADD, sum0, cin);
    if (cc) {
        // Adding the carry-in can wrap by itself, so both additions are tested. For 5 - 5 with X
        // clear, 5 + ~5 is 0xFFFFFFFF without a wrap, then adding 1 gives 0 and sets the flag.
        uint32_t carry1 = binary(e, OP_U_LESS_THAN, c->b, sum, sum0);
        spv_emit_store(e, c->carry, spv_emit_bool_binary(e, c->b, 1, carry0, carry1));
    }
    return sum;
}

uint32_t compare(CsDirect *c, uint64_t w, uint32_t a, uint32_t b)
{
    SpvEmitter *e = &c->e;
    // Signedness affects the ordering tests but not equality. With a = 0xFFFFFFFF and b = 1, a is
    // less when signed and greater when unsigned. The inclusive tests negate the opposite strict
    // one, which is exact for integers.
    bool sgn = bits(w, 48);
    uint32_t less = sgn ? uint32_t{177} /* OpSLessThan */ : uint32_t{OP_U_LESS_THAN};
    uint32_t lt = binary(e, less, c->b, a, b), gt = binary(e, less, c->b, b, a);
    uint32_t t;
    switch (bits(w, 49, 3)) {
    case 0: t = c->no; break;
    case 1: t = lt; break;
    case 2: t = spv_emit_i_equal(e, c->b, a, b); break;
    case 3: t = spv_emit_bool_not(e, c->b, gt); break;
    case 4: t = gt; break;
    case 5: t = spv_emit_i_not_equal(e, c->b, a, b); break;
    case 6: t = spv_emit_bool_not(e, c->b, lt); break;
    default: t = c->yes; break;
    }
    return t;
}

uint32_t combine(CsDirect *c, uint64_t w, uint32_t t)
{
    uint32_t op = bits(w, 45, 2);
    if (op == 3)
        return t;
    return spv_emit_bool_binary(&c->e, c->b, static_cast<int>(op), t,
                                cp(c, bits(w, 39, 3), bits(w, 42)));
}

void emit_global(CsDirect *c, uint64_t w, int id, int base, uint32_t base_off)
{
    SpvEmitter *e = &c->e;
    uint32_t imm = static_cast<uint32_t>(sh_sbits(w, 20, 24));
    // Turns the guest address into an offset inside the bound buffer by subtracting the base word
    // at run time, in 32-bit wrapping arithmetic. If Ra holds base + 0x20 and the immediate is
    // 0x10, addr is 0x30 and element is 12. It is computed once before the loop, so a load that
    // overwrites Ra does not disturb its later words.
    uint32_t addr = op2(c, OP_I_SUB, op2(c, OP_I_ADD, reg(c, bits(w, 8, 8)), k32(c, imm)),
                        cbread(c, 0, base_off));
    uint32_t element = op2(c, OP_SHIFT_RIGHT_LOGICAL, addr, k32(c, 2));
    uint32_t d = bits(w, 0, 8), count = data_count(w);
    for (uint32_t k = 0; k < count; k++) {
        uint32_t idx = k ? op2(c, OP_I_ADD, element, k32(c, k)) : element;
        uint32_t ptr = spv_emit_storage_access_u32(e, c->gbptr, c->gb[base], c->zero, idx);
        // With Rd = 255 every word stays on register 255: a store writes zeros and a load's result
        // is dropped.
        uint32_t r = d == 255 ? 255 : d + k;
        if (id == O_LDG) {
            uint32_t v = spv_emit_load(e, c->u, ptr);
            set_reg(c, r, v);
        } else {
            spv_emit_store(e, ptr, reg(c, r));
        }
    }
}

void emit_insn(CsDirect *c, const CsScan &s, int64_t k)
{
    SpvEmitter *e = &c->e;
    uint64_t w = s.w[k];
    // decode is not checked for null here because the scan declined any word it could not decode.
    // Both passes must therefore visit the same words.
    int id = decode(w)->id;
    uint32_t d = bits(w, 0, 8), ra = bits(w, 8, 8);
    switch (id) {
    case O_MOV_R:
    case O_MOV_C: set_reg(c, d, right(c, w, id - O_MOV_R)); break;
    case O_MOV32I: set_reg(c, d, k32(c, bits(w, 20, 32))); break;
    case O_S2R: {
        uint32_t sr = bits(w, 20, 8);
        uint32_t var = sr <= 35 ? c->local : c->group;
        uint32_t v = spv_emit_load(e, c->vec3, var);
        // Maps the ids to x, y and z: 33 to 35 and 37 to 39 both become components 0 to 2, for
        // example (38 - 1) & 3 = 1.
        set_reg(c, d, spv_emit_vec4_extract(e, c->u, v, (sr - 1) & 3));
        break;
    }
    case O_FMUL_R:
    case O_FMUL_C:
    case O_FMUL_I: emit_fmul(c, w, id - O_FMUL_R); break;
    case O_FFMA_R:
    case O_FFMA_RC:
    case O_FFMA_CR:
    case O_FFMA_I: emit_ffma(c, w, id); break;
    case O_IADD_R:
    case O_IADD_C:
    case O_IADD_I:
        set_reg(c, d,
                emit_add(c, reg(c, ra), right(c, w, id - O_IADD_R), bits(w, 48, 2), bits(w, 43),
                         bits(w, 47)));
        break;
    case O_IADD32I:
        set_reg(c, d,
                emit_add(c, reg(c, ra), k32(c, bits(w, 20, 32)), bits(w, 55, 2), bits(w, 53),
                         bits(w, 52)));
        break;
    case O_ISCADD_R:
    case O_ISCADD_C:
    case O_ISCADD_I: {
        uint32_t a = op2(c, OP_SHIFT_LEFT_LOGICAL, reg(c, ra), k32(c, bits(w, 39, 5)));
        set_reg(c, d,
                emit_add(c, a, right(c, w, id - O_ISCADD_R), bits(w, 48, 2), false, bits(w, 47)));
        break;
    }
    case O_SHL_R:
    case O_SHL_C:
    case O_SHL_I: {
        uint32_t b = right(c, w, id - O_SHL_R), a = reg(c, ra);
        // Bit 39 selects a wrapping count: 33 shifts by 1 with it set and gives 0 without it.
        if (bits(w, 39)) {
            set_reg(c, d, op2(c, OP_SHIFT_LEFT_LOGICAL, a, op2(c, OP_BITWISE_AND, b, k32(c, 31))));
        } else {
            // A count of 32 or more gives 0 and never reaches the shift.
            uint32_t small = binary(e, OP_U_LESS_THAN, c->b, b, k32(c, 32));
            // Select evaluates both operands, and SPIR-V leaves a shift by 32 or more undefined,
            // so the count is masked even where the shifted value is discarded.
            uint32_t safe = op2(c, OP_BITWISE_AND, b, k32(c, 31));
            set_reg(c, d, sel(c, small, op2(c, OP_SHIFT_LEFT_LOGICAL, a, safe), c->zero));
        }
        break;
    }
    case O_ISETP_R:
    case O_ISETP_C:
    case O_ISETP_I: {
        uint32_t t = compare(c, w, reg(c, ra), right(c, w, id - O_ISETP_R));
        set_pred(c, bits(w, 3, 3), combine(c, w, t));
        set_pred(c, bits(w, 0, 3), combine(c, w, spv_emit_bool_not(e, c->b, t)));
        break;
    }
    case O_ISET_R:
    case O_ISET_C:
    case O_ISET_I: {
        uint32_t t = combine(c, w, compare(c, w, reg(c, ra), right(c, w, id - O_ISET_R)));
        // True is 1.0f when bit 44 is set and all ones otherwise; false is 0 in both cases.
        set_reg(c, d, sel(c, t, k32(c, bits(w, 44) ? 0x3F800000u : 0xFFFFFFFFu), c->zero));
        break;
    }
    case O_LDG:
    case O_STG: {
        int base = s.base_of[static_cast<size_t>(k)];
        emit_global(c, w, id, base, s.base[base]);
        break;
    }
    case O_MEMBAR:
        // Acquire-release over uniform, workgroup, atomic-counter and image memory.
        spv_emit_memory_barrier(e, c->u, bits(w, 8, 2) ? SPV_SCOPE_DEVICE : SPV_SCOPE_WORKGROUP,
                                0xD48);
        break;
    case O_EXIT: spv_emit_return(e); break;
    default: break; // DEPBAR
    }
}

} // namespace

uint32_t *shader_compute_to_spirv(const uint8_t *code, uint32_t max_bytes, ShaderInfo *si,
                                  uint32_t *word_count, int can_flush, int can_preserve)
{
    // 96 bytes are twelve words, the least that contains word 11, where both passes start.
    // Unusable arguments return null without marking the program unsupported.
    if (!code || !si || !word_count || max_bytes < 96 || !si->cs_local[0] || !si->cs_local[1] ||
        !si->cs_local[2])
        return nullptr;
    CsScan scan{};
    CsScan *s = &scan;
    s->si = si;
    uint32_t len = 0;
    shader_hash(code, max_bytes, &len);
    if (len >= 65624) {
        decline(*s, "compute program length");
        return nullptr;
    }
    int64_t n = len / 8;
    std::vector<uint64_t> words(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; k++)
        words[static_cast<size_t>(k)] = shader_word(code, k);
    s->w = words.data();
    s->n = n;
    s->base_of.assign(static_cast<size_t>(n), -1);
    // Scans up to the end, even past an unguarded EXIT where emission stops, so an unsupported
    // instruction after the exit still declines. Nothing has been allocated for the emitter yet,
    // so a refusal can simply return.
    for (int64_t k = 11; k < n; k++) {
        if (shader_is_sched(k))
            continue;
        if (!scan_insn(*s, k))
            return nullptr;
    }
    // Flushing that the device cannot do by execution mode is the general translator's.
    if (s->flush && !can_flush) {
        decline(*s, "compute control flow or FP32 mode");
        return nullptr;
    }

    auto *c = static_cast<CsDirect *>(calloc(1, sizeof(CsDirect)));
    if (!c)
        return nullptr;
    SpvEmitter *e = &c->e;
    spv_emit_init(e, static_cast<size_t>(30 * n + 256));
    spv_emit_shader_capability(e);
    c->glsl = spv_emit_glsl450_import(e);
    uint32_t void_type = spv_emit_type_void(e);
    c->u = spv_emit_type_u32(e);
    c->f = spv_emit_type_f32(e);
    c->b = spv_emit_type_bool(e);
    uint32_t vec3 = c->vec3 = spv_emit_type_vec3(e, c->u);
    uint32_t vec4 = spv_emit_type_vec4(e, c->u);
    uint32_t fn_type = spv_emit_type_function_void(e, void_type);
    uint32_t u_ptr = spv_emit_type_function_pointer(e, c->u);
    uint32_t b_ptr = spv_emit_type_function_pointer(e, c->b);
    c->zero = spv_emit_constant_u32(e, c->u, 0);
    c->yes = spv_emit_constant_bool(e, c->b, 1);
    c->no = spv_emit_constant_bool(e, c->b, 0);

    // Collects the module-scope variables for the entry point, which SPIR-V 1.4 and later require
    // to list them all, not just the inputs.
    std::vector<uint32_t> iface;
    if (s->block_ids) {
        c->group = spv_emit_builtin_input_vec3(e, vec3, SPV_BUILTIN_WORKGROUP_ID);
        iface.push_back(c->group);
    }
    if (s->thread_ids) {
        c->local = spv_emit_builtin_input_vec3(e, vec3, SPV_BUILTIN_LOCAL_INVOCATION_ID);
        iface.push_back(c->local);
    }
    uint32_t set = shader_vk_set(5);
    for (uint32_t bank = 0; bank < 18; bank++)
        if (s->cb_used & (1u << bank)) {
            c->cb[bank] = spv_emit_uniform_vec4_array(
                e, vec4, c->u, c->u, set, SHADER_BIND_CBUF + bank, 4096, &c->cbptr[bank]);
            iface.push_back(c->cb[bank]);
        }
    if (s->nbase) {
        uint32_t block = spv_emit_type_struct_one(e, spv_emit_type_runtime_array(e, c->u, 4));
        c->gbptr = spv_emit_type_storage_pointer(e, c->u);
        // Binding i follows the order in which the scan first met each base. The same index is
        // used by gbuf_cbuf_off and gbuf_wmask in the result, so the three must stay in step.
        for (int i = 0; i < s->nbase; i++) {
            c->gb[i] = spv_emit_storage_buffer(e, block, set, SHADER_BIND_GBUF + i);
            iface.push_back(c->gb[i]);
        }
    }
    uint32_t function = spv_emit_id(e);
    spv_emit_entry_str(e, SPV_STAGE_COMPUTE, function, "main", iface.data(), iface.size());
    spv_emit_local_size(e, function, si->cs_local[0], si->cs_local[1], si->cs_local[2]);
    spv_emit_float_controls(e, function, can_flush && s->flush, can_preserve, 0);

    spv_emit_function_void(e, void_type, function, fn_type);
    spv_emit_label(e, spv_emit_id(e));
    // SPIR-V requires function variables at the start of the first block, which is why the scan
    // must know them before any instruction is emitted. Registers start at zero, and predicates
    // and carry start false.
    for (int r = 0; r < 255; r++)
        if (s->reg_used[r])
            c->reg[r] = spv_emit_function_variable_init(e, u_ptr, c->zero);
    for (int p = 0; p < 7; p++)
        if (s->pred_used[p])
            c->pred[p] = spv_emit_function_variable_init(e, b_ptr, c->no);
    if (s->carry)
        c->carry = spv_emit_function_variable_init(e, b_ptr, c->no);

    // True while the current block still lacks a terminator. An unguarded EXIT ends it, and
    // anything emitted after that would belong to no block.
    bool open = true;
    for (int64_t k = 11; k < n && open; k++) {
        if (shader_is_sched(k))
            continue;
        uint64_t w = words[static_cast<size_t>(k)];
        uint32_t g = sh_guard(w);
        // The low three guard bits name the predicate and bit 3 inverts it. Guard 7 runs
        // unconditionally, while 15 is "not true" and must take the guarded path, where its body
        // is skipped.
        bool guarded = (g & 7) != 7 || (g & 8);
        if (!guarded) {
            emit_insn(c, *s, k);
            open = decode(w)->id != O_EXIT;
            continue;
        }
        uint32_t cond = cp(c, g & 7, g & 8);
        uint32_t body = spv_emit_id(e), merge = spv_emit_id(e);
        spv_emit_selection_merge(e, merge);
        spv_emit_branch_conditional(e, cond, body, merge);
        spv_emit_label(e, body);
        emit_insn(c, *s, k);
        // A block has exactly one terminator, and a guarded EXIT has already ended the body with a
        // return. The merge block stays open, so translation continues for invocations that did
        // not exit.
        if (decode(w)->id != O_EXIT)
            spv_emit_branch(e, merge);
        spv_emit_label(e, merge);
    }
    // Covers a program whose last instruction is not an unguarded EXIT.
    if (open)
        spv_emit_return(e);
    spv_emit_function_end(e);
    size_t count = 0;
    uint32_t *out = spv_emit_finish(e, &count);
    spv_emit_destroy(e);
    free(c);

    // The local size and shared size are inputs supplied by the caller, so they are saved across
    // the clear. The clear also resets the unsupported flag and message.
    ShaderInfo keep_in = *si;
    memset(si, 0, sizeof(*si));
    si->stage = 5;
    si->cbuf_mask = s->cb_used;
    memcpy(si->cbuf_max, s->cb_end, sizeof(si->cbuf_max));
    // Copies the whole table; entries from ngbuf upward are zero. For each buffer the renderer
    // gets the offset in constant buffer 0 of the word holding its base address.
    memcpy(si->gbuf_cbuf_off, s->base, sizeof(s->base));
    si->ngbuf = s->nbase;
    si->gbuf_wmask = s->wmask;
    memcpy(si->cs_local, keep_in.cs_local, sizeof(si->cs_local));
    si->shared_size = keep_in.shared_size;
    *word_count = static_cast<uint32_t>(count);
    return out;
}
