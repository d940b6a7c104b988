// The integer classes: PC-relative addresses, immediates, bit fields, shifted and
// extended register operands, carries, conditional compares and selects, and the one-,
// two- and three-source data-processing instructions.
//
// Whatever depends only on the word (ADR targets, logical-immediate masks, shifted
// immediates) is folded here; flags come from the inline helpers so that LLVM drops the
// flags nobody reads. Every result the architecture defines and plain LLVM leaves
// undefined is built in a guarded form: divisions through the helpers (zero divisor,
// INT_MIN / -1), register shifts with the amount masked to the width, bit-field moves
// through the helpers that never shift by the width.
#include "common/cpu/recompiler/llvm/lower.h"

namespace {

// The width must be below 32, since the mask is made by a 32-bit shift. f(w, 16, 5), for instance,
// yields the register number in bits 16 to 20.
unsigned f(uint32_t w, unsigned lo, unsigned width)
{
    return (w >> lo) & ((1u << width) - 1);
}

// A register operand at the data size: its low word for 32-bit forms.
LLVMValueRef at_size(KivIr *ir, LLVMValueRef v, bool sf)
{
    return sf ? v : ir_u32(ir, v);
}

// LLVM needs both operands of an operation to have the same type, so constants are made at the
// width that at_size gives the registers.
LLVMValueRef k(KivIr *ir, bool sf, uint64_t v)
{
    return sf ? ir_i64(ir, v) : ir_i32(ir, v);
}

// The flag-setting addition or subtraction at the data size.
LLVMValueRef adds(KivIr *ir, bool sf, LLVMValueRef a, LLVMValueRef b, LLVMValueRef carry)
{
    // The helper receives the CPU pointer because it updates the flags in the record, and the
    // carry as an i32 of 0 or 1. Plain additions pass 0, the carry forms pass the stored C flag.
    return kiv_lower_helper(ir, sf ? KIV_IR_ADDS64 : KIV_IR_ADDS32, {ir->c, a, b, carry});
}
LLVMValueRef subs(KivIr *ir, bool sf, LLVMValueRef a, LLVMValueRef b)
{
    return kiv_lower_helper(ir, sf ? KIV_IR_SUBS64 : KIV_IR_SUBS32, {ir->c, a, b});
}
void logic_flags(KivIr *ir, bool sf, LLVMValueRef r)
{
    kiv_lower_helper(ir, sf ? KIV_IR_LOGIC64 : KIV_IR_LOGIC32, {ir->c, r});
}

// DecodeBitMasks with immediate = true: the reserved encodings never get here (the
// decoder's check refuses them), but they still give a defined mask.
uint64_t bitmask(unsigned n, unsigned imms, unsigned immr, unsigned datasize)
{
    // The highest set bit of N:NOT(imms) gives the element size. For n = 0 and imms = 60, x is 3,
    // len is 1 and e is 2; s is then 0, the element is 1, and replication gives
    // 0x5555555555555555.
    unsigned x = n << 6 | (~imms & 63);
    unsigned len = 0;
    for (unsigned b = 6; b > 0; b--)
        if (x >> b & 1) {
            len = b;
            break;
        }
    // Bit 0 is not searched, because an element of one bit is not encodable; x of 0 or 1 ends here
    // with a mask of 0.
    if (!len)
        return 0;
    unsigned e = 1u << len, s = imms & (e - 1), r = immr & (e - 1);
    // Both special cases avoid a shift by 64, which C++ leaves undefined; they arise when the
    // element fills the whole 64 bits.
    uint64_t emask = e == 64 ? ~0ull : (1ull << e) - 1;
    uint64_t elem = s + 1 >= 64 ? ~0ull : (1ull << (s + 1)) - 1;
    // Rotates the run of ones right within the element: with e = 8, elem = 3 and r = 1 the result
    // is 0x81. A rotation of 0 is skipped because it would shift left by e, possibly 64.
    if (r)
        elem = ((elem >> r) | (elem << (e - r))) & emask;
    // Each pass doubles the filled part until it covers 64 bits; an element of 64 bits needs no
    // pass.
    for (unsigned i = e; i < 64; i *= 2)
        elem |= elem << i;
    return datasize == 64 ? elem : elem & 0xFFFFFFFFu;
}

// The shifted-register second operand (shift type bits 22-23, amount imm6).
LLVMValueRef shifted(KivIr *ir, uint32_t w, bool sf)
{
    // The operand is narrowed before the shift, so that a 32-bit right shift cannot pull in bits
    // from the upper half of the register.
    LLVMValueRef m = at_size(ir, ir_rx(ir, f(w, 16, 5)), sf);
    return kiv_lower_helper(ir, sf ? KIV_IR_SHF64 : KIV_IR_SHF32,
                            {m, ir_i32(ir, f(w, 22, 2)), ir_i32(ir, f(w, 10, 6))});
}

} // namespace

void kiv_lower_adr(KivIr *ir, uint32_t w, uint64_t pc)
{
    // The 21-bit immediate is moved up by 43 so that its sign bit lands in bit 63, and the signed
    // shift back extends it: 0x1FFFFF becomes -1.
    int64_t imm = (int64_t)((uint64_t)(f(w, 5, 19) << 2 | f(w, 29, 2)) << 43) >> 43;
    ir_setx(ir, w & 31, ir_i64(ir, pc + (uint64_t)imm));
}

void kiv_lower_adrp(KivIr *ir, uint32_t w, uint64_t pc)
{
    int64_t imm = (int64_t)((uint64_t)(f(w, 5, 19) << 2 | f(w, 29, 2)) << 43) >> 43;
    // The offset counts 4 KiB pages from the page of pc: pc 0x401234 with an immediate of 2 gives
    // 0x403000. Shifting as unsigned keeps a negative offset well defined, and the sum wraps.
    ir_setx(ir, w & 31, ir_i64(ir, (pc & ~0xFFFull) + ((uint64_t)imm << 12)));
}

void kiv_lower_addsub_imm(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 3 & 1, sub = idx >> 2 & 1, s = idx >> 1 & 1;
    // The lowest index bit selects the shift by 12, so an immediate of 1 can stand for 1 or for
    // 0x1000.
    uint64_t imm = (uint64_t)f(w, 10, 12) << ((idx & 1) ? 12 : 0);
    LLVMValueRef a = at_size(ir, ir_x(ir, f(w, 5, 5)), sf), b = k(ir, sf, imm);
    unsigned rd = w & 31;
    // Register 31 changes meaning with the flag bit. Without flags the destination may be the
    // stack pointer, so ir_set_x is used; with flags it is the zero register, which makes CMP and
    // CMN of the discarded result. The source is read as SP in both cases.
    if (!s) {
        ir_set_x(ir, rd, sub ? LLVMBuildSub(ir->b, a, b, "") : LLVMBuildAdd(ir->b, a, b, ""));
        return;
    }
    ir_setx(ir, rd, sub ? subs(ir, sf, a, b) : adds(ir, sf, a, b, ir_i32(ir, 0)));
}

void kiv_lower_logic_imm(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1;
    unsigned opc = idx & 3, rd = w & 31;
    LLVMValueRef a = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf);
    LLVMValueRef m = k(ir, sf, bitmask(f(w, 22, 1), f(w, 10, 6), f(w, 16, 6), sf ? 64 : 32));
    // AND, ORR and EOR may write the stack pointer, whereas ANDS discards a result for register 31
    // and leaves only the flags, which is TST. The source is read as XZR, so ORR from register 31
    // loads the mask itself.
    switch (opc) {
    case 0: ir_set_x(ir, rd, LLVMBuildAnd(ir->b, a, m, "")); break;
    case 1: ir_set_x(ir, rd, LLVMBuildOr(ir->b, a, m, "")); break;
    case 2: ir_set_x(ir, rd, LLVMBuildXor(ir->b, a, m, "")); break;
    default: {
        LLVMValueRef r = LLVMBuildAnd(ir->b, a, m, "");
        logic_flags(ir, sf, r);
        ir_setx(ir, rd, r);
    }
    }
}

void kiv_lower_movw(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1;
    unsigned opc = idx & 3, rd = w & 31, sh = 16 * f(w, 21, 2);
    uint64_t imm = (uint64_t)f(w, 5, 16) << sh, size_mask = sf ? ~0ull : 0xFFFFFFFFull;
    if (opc == 0) {
        // The inversion comes before the cut to the data size, so the 32-bit form with an
        // immediate of 0 gives 0xFFFFFFFF and a clear upper half.
        ir_setx(ir, rd, ir_i64(ir, ~imm & size_mask));
    } else if (opc == 2) {
        ir_setx(ir, rd, ir_i64(ir, imm & size_mask));
    } else {
        // MOVK replaces one halfword and so has to read the destination first. With sh = 16, an
        // immediate of 0x1234 and an old value of 0x5678, the mask 0xFFFF keeps the low half and
        // the result is 0x12345678. For 32-bit forms the mask also clears the upper half.
        LLVMValueRef old = ir_rx(ir, rd);
        LLVMValueRef kept =
            LLVMBuildAnd(ir->b, old, ir_i64(ir, ~(0xFFFFull << sh) & size_mask), "");
        ir_setx(ir, rd, LLVMBuildOr(ir->b, kept, ir_i64(ir, imm), ""));
    }
}

void kiv_lower_bitfield(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1;
    unsigned opc = idx & 3, rd = w & 31;
    LLVMValueRef src = ir_rx(ir, f(w, 5, 5));
    // The bit-field helpers take 64-bit operands at both sizes, so a 32-bit source is cut and
    // zero-extended, and ds tells the helper which size is meant.
    if (!sf)
        src = ir_u64(ir, ir_u32(ir, src));
    LLVMValueRef immr = ir_i32(ir, f(w, 16, 6)), imms = ir_i32(ir, f(w, 10, 6));
    LLVMValueRef ds = ir_i32(ir, sf ? 64 : 32), r;
    // BFM alone leaves destination bits outside the field unchanged, so the old destination is an
    // input here; the other two build their result from the source only.
    if (opc == 1) {
        LLVMValueRef dst = ir_rx(ir, rd);
        if (!sf)
            dst = ir_u64(ir, ir_u32(ir, dst));
        r = kiv_lower_helper(ir, KIV_IR_BFM, {dst, src, immr, imms, ds});
    } else {
        r = kiv_lower_helper(ir, opc == 0 ? KIV_IR_SBFM : KIV_IR_UBFM, {src, immr, imms, ds});
    }
    // For 32-bit forms only the low word of the helper's result counts; ir_setx then clears the
    // upper half.
    ir_setx(ir, rd, sf ? r : ir_u32(ir, r));
}

void kiv_lower_extr(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx & 1;
    unsigned lsb = f(w, 10, 6), width = sf ? 64 : 32;
    LLVMValueRef m = at_size(ir, ir_rx(ir, f(w, 16, 5)), sf);
    // With lsb = 0 the left shift would equal the width, which is poison in LLVM; the result is
    // then simply Rm. Otherwise, for 32 bits and lsb = 8, it is Rm >> 8 | Rn << 24, a rotation
    // when both registers are the same.
    if (lsb && lsb < width) {
        LLVMValueRef n = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf);
        m = LLVMBuildOr(ir->b, LLVMBuildLShr(ir->b, m, k(ir, sf, lsb), ""),
                        LLVMBuildShl(ir->b, n, k(ir, sf, width - lsb), ""), "");
    }
    ir_setx(ir, w & 31, m);
}

void kiv_lower_logic_reg(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 3 & 1;
    unsigned opc = idx >> 1 & 3;
    LLVMValueRef b = shifted(ir, w, sf);
    // The inversion is applied after the shift; it turns AND, ORR, EOR and ANDS into BIC, ORN, EON
    // and BICS.
    if (idx & 1)
        b = LLVMBuildNot(ir->b, b, "");
    LLVMValueRef a = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf), r;
    switch (opc) {
    case 1: r = LLVMBuildOr(ir->b, a, b, ""); break;
    case 2: r = LLVMBuildXor(ir->b, a, b, ""); break;
    default: r = LLVMBuildAnd(ir->b, a, b, ""); break;
    }
    // Operation 3 shares the AND of operation 0 and differs only in setting the flags.
    if (opc == 3)
        logic_flags(ir, sf, r);
    ir_setx(ir, w & 31, r);
}

void kiv_lower_addsub_sreg(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1, sub = idx >> 1 & 1, s = idx & 1;
    // Unlike the immediate and extended forms, register 31 is the zero register in every position
    // here, so SUB from register 31 negates and SUBS into it compares.
    LLVMValueRef a = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf), b = shifted(ir, w, sf), r;
    if (s)
        r = sub ? subs(ir, sf, a, b) : adds(ir, sf, a, b, ir_i32(ir, 0));
    else
        r = sub ? LLVMBuildSub(ir->b, a, b, "") : LLVMBuildAdd(ir->b, a, b, "");
    ir_setx(ir, w & 31, r);
}

void kiv_lower_addsub_ext(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1, sub = idx >> 1 & 1, s = idx & 1;
    LLVMValueRef b = kiv_lower_helper(
        ir, KIV_IR_EXT64,
        {ir_rx(ir, f(w, 16, 5)), ir_i32(ir, f(w, 13, 3)), ir_i32(ir, f(w, 10, 3))});
    // The extension and its left shift are done at 64 bits, then the operand is cut to the data
    // size.
    b = at_size(ir, b, sf);
    // The first operand is read as SP but the extended one as XZR; the destination follows the
    // same rule as in the immediate form.
    LLVMValueRef a = at_size(ir, ir_x(ir, f(w, 5, 5)), sf);
    unsigned rd = w & 31;
    if (!s) {
        ir_set_x(ir, rd, sub ? LLVMBuildSub(ir->b, a, b, "") : LLVMBuildAdd(ir->b, a, b, ""));
        return;
    }
    ir_setx(ir, rd, sub ? subs(ir, sf, a, b) : adds(ir, sf, a, b, ir_i32(ir, 0)));
}

void kiv_lower_adc(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1, sub = idx >> 1 & 1, s = idx & 1;
    LLVMValueRef a = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf);
    LLVMValueRef b = at_size(ir, ir_rx(ir, f(w, 16, 5)), sf);
    // Subtraction with carry is a + NOT b + C: for a = 5, b = 3 and C = 1 this is 5 - 4 + 1 = 2.
    // Going through the adding helper also gives C its AArch64 meaning of no borrow.
    if (sub)
        b = LLVMBuildNot(ir->b, b, "");
    LLVMValueRef carry = ir_cpu_load(ir, ir->t_i32, ir_off_cf), r;
    if (s) {
        r = adds(ir, sf, a, b, carry);
    } else {
        r = LLVMBuildAdd(ir->b, a, b, "");
        r = LLVMBuildAdd(ir->b, r, ir_cast(ir, carry, LLVMTypeOf(r), 0), "");
    }
    ir_setx(ir, w & 31, r);
}

void kiv_lower_ccmp(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1, cmp = idx >> 1 & 1, imm = idx & 1;
    // The condition is evaluated before either branch writes flags, because it depends on the old
    // ones.
    LLVMValueRef ok = kiv_lower_helper(ir, KIV_IR_COND_OK, {ir->c, ir_i32(ir, f(w, 12, 4))});
    LLVMBasicBlockRef yes = ir_block(ir, "ccmp"), no = ir_block(ir, "nzcv"),
                      done = ir_block(ir, "done");
    LLVMBuildCondBr(ir->b, LLVMBuildICmp(ir->b, LLVMIntNE, ok, ir_i32(ir, 0), ""), yes, no);

    LLVMPositionBuilderAtEnd(ir->b, yes);
    LLVMValueRef a = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf);
    // The 5-bit immediate occupies the bits of the second register number and is unsigned, 0 to
    // 31.
    LLVMValueRef b = imm ? k(ir, sf, f(w, 16, 5)) : at_size(ir, ir_rx(ir, f(w, 16, 5)), sf);
    if (cmp)
        subs(ir, sf, a, b);
    else
        adds(ir, sf, a, b, ir_i32(ir, 0));
    LLVMBuildBr(ir->b, done);

    LLVMPositionBuilderAtEnd(ir->b, no);
    // When the condition fails, the flags come from the low four bits of the word instead of a
    // comparison, so both paths define all of them.
    kiv_lower_helper(ir, KIV_IR_SET_NZCV, {ir->c, ir_i32(ir, w & 15)});
    LLVMBuildBr(ir->b, done);
    // The builder ends in a new block. Code emitted afterwards continues there, so a caller must
    // not keep using the block it had before the call.
    LLVMPositionBuilderAtEnd(ir->b, done);
}

void kiv_lower_csel(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 2 & 1, op = idx >> 1 & 1, o2 = idx & 1;
    LLVMValueRef ok = kiv_lower_helper(ir, KIV_IR_COND_OK, {ir->c, ir_i32(ir, f(w, 12, 4))});
    LLVMValueRef n = at_size(ir, ir_rx(ir, f(w, 5, 5)), sf);
    LLVMValueRef m = at_size(ir, ir_rx(ir, f(w, 16, 5)), sf);
    // The two bits choose what happens to Rm: nothing, plus 1, NOT or negation. With both sources
    // 31, the plus-1 form yields 0 when the condition holds and 1 when it does not, which is CSET
    // with the inverse condition.
    if (op)
        m = o2 ? LLVMBuildNeg(ir->b, m, "") : LLVMBuildNot(ir->b, m, "");
    else if (o2)
        m = LLVMBuildAdd(ir->b, m, k(ir, sf, 1), "");
    // Both candidates are computed up front and a select picks one; this is harmless because
    // reading registers and this arithmetic have no side effects, and it needs no extra blocks.
    LLVMValueRef c = LLVMBuildICmp(ir->b, LLVMIntNE, ok, ir_i32(ir, 0), "");
    ir_setx(ir, w & 31, LLVMBuildSelect(ir->b, c, n, m, ""));
}

int kiv_lower_dp1(KivIr *ir, uint32_t w, unsigned idx)
{
    static const struct {
        unsigned idx, helper;
    } k_ops[] = {
        {0, KIV_IR_RBIT32},  {2, KIV_IR_BSWAP32},   {4, KIV_IR_CLZ32},     {5, KIV_IR_CLS32},
        {64, KIV_IR_RBIT64}, {65, KIV_IR_REV16_64}, {66, KIV_IR_REV32_64}, {67, KIV_IR_BSWAP64},
        {68, KIV_IR_CLZ64},  {69, KIV_IR_CLS64},
    };
    LLVMValueRef x = ir_rx(ir, f(w, 5, 5));
    unsigned rd = w & 31;
    if (idx == 1) { // REV16 of a word: the halfword swap of the zero-extended low word
        LLVMValueRef r = kiv_lower_helper(ir, KIV_IR_REV16_64, {ir_u64(ir, ir_u32(ir, x))});
        ir_setx(ir, rd, ir_u32(ir, r));
        return 1;
    }
    for (const auto &op : k_ops) {
        if (op.idx != idx)
            continue;
        // Indices from 64 up are the 64-bit forms and take the whole register; lower ones take its
        // low word, matching the helper's parameter type.
        LLVMValueRef r = kiv_lower_helper(ir, op.helper, {idx < 64 ? ir_u32(ir, x) : x});
        ir_setx(ir, rd, r);
        return 1;
    }
    return 0;
}

int kiv_lower_dp2(KivIr *ir, uint32_t w, unsigned idx)
{
    bool sf = idx >> 6 & 1;
    unsigned rd = w & 31, op = idx & 63;
    LLVMValueRef n = ir_rx(ir, f(w, 5, 5)), m = ir_rx(ir, f(w, 16, 5)), r = nullptr;
    LLVMValueRef a = at_size(ir, n, sf), b = at_size(ir, m, sf);
    unsigned width = sf ? 64 : 32;
    // The cases use the full index, size bit included, so an operation that exists at one size
    // only, such as the CRC of a doubleword, is refused at the other.
    switch (idx) {
    case 2:
    case 66: r = kiv_lower_helper(ir, sf ? KIV_IR_UDIV64 : KIV_IR_UDIV32, {a, b}); break;
    case 3:
    case 67: r = kiv_lower_helper(ir, sf ? KIV_IR_SDIV64 : KIV_IR_SDIV32, {a, b}); break;
    case 8:
    case 9:
    case 10:
    case 72:
    case 73:
    case 74: {
        // The amount is taken modulo the width, so no shift reaches it.
        LLVMValueRef s = LLVMBuildAnd(ir->b, b, k(ir, sf, width - 1), "");
        r = op == 8   ? LLVMBuildShl(ir->b, a, s, "")
            : op == 9 ? LLVMBuildLShr(ir->b, a, s, "")
                      : LLVMBuildAShr(ir->b, a, s, "");
        break;
    }
    // The rotate amount is passed as an i32 at both sizes; that loses nothing, since only its low
    // 5 or 6 bits count.
    case 11: r = kiv_lower_helper(ir, KIV_IR_ROR32, {a, ir_u32(ir, m)}); break;
    case 75: r = kiv_lower_helper(ir, KIV_IR_ROR64, {a, ir_u32(ir, m)}); break;
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
    // The low two bits of op give the operand size and op from 20 up selects CRC-32C: op 21 is a
    // CRC-32C over 1 << 1 = 2 bytes.
    case 22: r = kiv_lower_crc(ir, ir_u32(ir, n), ir_u32(ir, m), 1u << (op & 3), op >= 20); break;
    case 83:
    // The doubleword forms pass the uncut register as data, while the accumulator stays 32 bits
    // wide.
    case 87: r = kiv_lower_crc(ir, ir_u32(ir, n), m, 8, op == 23); break;
    default: return 0;
    }
    ir_setx(ir, rd, r);
    return 1;
}

int kiv_lower_dp3(KivIr *ir, uint32_t w, unsigned idx)
{
    unsigned rd = w & 31;
    LLVMValueRef n = ir_rx(ir, f(w, 5, 5)), m = ir_rx(ir, f(w, 16, 5));
    LLVMValueRef a = ir_rx(ir, f(w, 10, 5)), r;
    switch (idx) {
    case 0:
    case 1:
    case 16:
    case 17: {
        bool sf = idx >= 16;
        LLVMValueRef p = LLVMBuildMul(ir->b, at_size(ir, n, sf), at_size(ir, m, sf), "");
        LLVMValueRef acc = at_size(ir, a, sf);
        // Odd indices subtract the product from the accumulator, even ones add it. With register
        // 31 as accumulator this gives MUL and MNEG.
        r = idx & 1 ? LLVMBuildSub(ir->b, acc, p, "") : LLVMBuildAdd(ir->b, acc, p, "");
        break;
    }
    case 18:
    case 19:
    case 26:
    case 27: {
        // Indices 18 and 19 extend the low words with sign, 26 and 27 with zeros. The product of
        // two such values fits in 64 bits, so only the accumulation can wrap.
        int is_signed = idx < 26;
        LLVMValueRef p = LLVMBuildMul(ir->b, ir_cast(ir, ir_u32(ir, n), ir->t_i64, is_signed),
                                      ir_cast(ir, ir_u32(ir, m), ir->t_i64, is_signed), "");
        r = idx & 1 ? LLVMBuildSub(ir->b, a, p, "") : LLVMBuildAdd(ir->b, a, p, "");
        break;
    }
    case 20: r = kiv_lower_helper(ir, KIV_IR_SMULH64, {n, m}); break;
    case 28: r = kiv_lower_helper(ir, KIV_IR_UMULH64, {n, m}); break;
    default: return 0;
    }
    ir_setx(ir, rd, r);
    return 1;
}
