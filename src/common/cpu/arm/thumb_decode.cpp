// The Thumb decoder: one 16- or 32-bit Thumb instruction into a KivThumb record.
//
// 16-bit instructions are dispatched on their top five bits (one table row per range);
// the 32-bit forms without an A32 counterpart of the same meaning get a shape of their own,
// and every other 32-bit form is re-encoded as the A32 word with the same meaning (always
// with condition 0xE, or 0xF in the unconditional space) and classified by the A32 decoder.
// A Thumb encoding that no A32 word expresses exactly is undefined here, never rewritten
// into a different instruction.
//
// The masks follow the architecture's encodings, fixed bits included: a word whose
// should-be-zero or should-be-one bits differ, or whose register fields the architecture
// calls UNPREDICTABLE where the emitters would compute something else, is undefined.
#include "common/cpu/arm/arm_decode.h"

#include <string.h>

namespace {

inline uint32_t bits(uint32_t w, int hi, int lo)
{
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
inline uint32_t bit(uint32_t w, int b)
{
    return (w >> b) & 1;
}

// Sets the fields common to most shapes and answers the length.
uint32_t set(KivThumb *t, uint32_t shape, uint32_t op, uint32_t len)
{
    t->shape = shape;
    t->op = op;
    t->len = len;
    return len;
}
uint32_t undefined(KivThumb *t)
{
    memset(t, 0, sizeof *t);
    return 0;
}
// A TH_A32 record for the word w, or undefined when the A32 decoder refuses it.
uint32_t a32(KivThumb *t, uint32_t w)
{
    const KivA32Kind k = kiv_a32_decode(w);
    if (k == KIV_A32_UNDEFINED)
        return undefined(t);
    t->imm = w;
    return set(t, TH_A32, k, 2);
}

// ---- 16-bit instructions -----------------------------------------------------------------

// flags of the register-offset loads and stores, by bits 11:9: STR, STRH, STRB, LDRSB, LDR,
// LDRH, LDRB, LDRSH.
constexpr uint16_t k_reg_offset_flags[8] = {0x240, 0x242, 0x241, 0x245, 0x240, 0x242, 0x241, 0x246};

uint32_t shift_immediate(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 2, 0);
    t->rm = bits(h, 5, 3);
    t->imm = bits(h, 10, 6);
    t->flags = TH_S;
    return set(t, TH_SHIFT_IMM, ALU_LSL + bits(h, 12, 11), 1);
}
uint32_t add_subtract(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 2, 0);
    t->rn = bits(h, 5, 3);
    if (bit(h, 10)) {
        t->imm = bits(h, 8, 6);
        t->flags = TH_S;
    } else {
        t->rm = bits(h, 8, 6);
        t->flags = TH_S | TH_REG_OFFSET;
    }
    return set(t, TH_ADDSUB, bit(h, 9) ? ALU_SUB : ALU_ADD, 1);
}
uint32_t immediate8(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 10, 8);
    t->imm = bits(h, 7, 0);
    return set(t, TH_IMM8, bits(h, 12, 11), 1);
}
uint32_t alu_hi_bx(uint32_t h, KivThumb *t)
{
    if (h < 0x4400) {
        t->rd = t->rn = bits(h, 2, 0);
        t->rm = bits(h, 5, 3);
        t->flags = TH_S;
        return set(t, TH_ALU, bits(h, 9, 6), 1);
    }
    t->rm = bits(h, 6, 3);
    if (bits(h, 9, 8) == 3) {
        if (bits(h, 2, 0))
            return undefined(t);
        return set(t, TH_BRANCH, bit(h, 7) ? BR_BLX_REG : BR_BX, 1);
    }
    t->rd = t->rn = bit(h, 7) << 3 | bits(h, 2, 0);
    return set(t, TH_HI, bits(h, 9, 8), 1);
}
uint32_t load_literal(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 10, 8);
    t->rn = 15;
    t->imm = bits(h, 7, 0) * 4;
    t->flags = 0x70;
    return set(t, TH_LOAD, 0, 1);
}
uint32_t register_offset(uint32_t h, KivThumb *t)
{
    const uint32_t opc = bits(h, 11, 9);
    t->rd = bits(h, 2, 0);
    t->rn = bits(h, 5, 3);
    t->rm = bits(h, 8, 6);
    t->flags = k_reg_offset_flags[opc];
    return set(t, opc < 3 ? TH_STORE : TH_LOAD, 0, 1);
}
uint32_t word_byte_immediate(uint32_t h, KivThumb *t)
{
    const uint32_t byte = bit(h, 12);
    t->rd = bits(h, 2, 0);
    t->rn = bits(h, 5, 3);
    t->imm = bits(h, 10, 6) * (byte ? 1 : 4);
    t->flags = byte ? 0x61 : 0x60;
    return set(t, bit(h, 11) ? TH_LOAD : TH_STORE, 0, 1);
}
uint32_t halfword_immediate(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 2, 0);
    t->rn = bits(h, 5, 3);
    t->imm = bits(h, 10, 6) * 2;
    t->flags = 0x62;
    return set(t, bit(h, 11) ? TH_LOAD : TH_STORE, 0, 1);
}
uint32_t sp_relative(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 10, 8);
    t->rn = 13;
    t->imm = bits(h, 7, 0) * 4;
    t->flags = 0x68;
    return set(t, bit(h, 11) ? TH_LOAD : TH_STORE, 0, 1);
}
uint32_t address(uint32_t h, KivThumb *t)
{
    t->rd = bits(h, 10, 8);
    t->rn = bit(h, 11) ? 13 : 15;
    t->imm = bits(h, 7, 0) * 4;
    return set(t, TH_ADDR, ALU_ADD, 1);
}
uint32_t miscellaneous(uint32_t h, KivThumb *t)
{
    switch (bits(h, 11, 8)) {
    case 0x0:
        t->rd = t->rn = 13;
        t->imm = bits(h, 6, 0) * 4;
        return set(t, TH_ADDR, bit(h, 7) ? ALU_SUB : ALU_ADD, 1);
    case 0x1:
    case 0x3:
    case 0x9:
    case 0xB:
        t->rn = bits(h, 2, 0);
        t->imm = (bit(h, 9) << 5 | bits(h, 7, 3)) * 2;
        return set(t, TH_BRANCH, bit(h, 11) ? BR_CBNZ : BR_CBZ, 1);
    case 0x2:
        t->rd = bits(h, 2, 0);
        t->rm = bits(h, 5, 3);
        return set(t, TH_EXTEND, bits(h, 7, 6), 1);
    case 0x4:
    case 0x5:
    case 0xC:
    case 0xD:
        // An empty list is UNPREDICTABLE.
        if (bits(h, 8, 0) == 0)
            return undefined(t);
        t->imm = bits(h, 7, 0);
        t->ra = bit(h, 8);
        return set(t, TH_PUSHPOP, bit(h, 11), 1);
    case 0xA:
        if (bits(h, 7, 6) == 2)
            return undefined(t);
        t->rd = bits(h, 2, 0);
        t->rm = bits(h, 5, 3);
        return set(t, TH_REV, bits(h, 7, 6), 1);
    case 0xE: t->imm = bits(h, 7, 0); return set(t, TH_BRANCH, BR_BKPT, 1);
    case 0xF:
        if (bits(h, 3, 0)) {
            // IT with the condition 1111 does not exist.
            if (bits(h, 7, 4) == 15)
                return undefined(t);
            t->imm = bits(h, 7, 0);
            return set(t, TH_IT, 0, 1);
        }
        if (bits(h, 7, 4) > 4)
            return undefined(t);
        return set(t, TH_HINT, bits(h, 7, 4), 1);
    default: return undefined(t);
    }
}
uint32_t load_store_multiple(uint32_t h, KivThumb *t)
{
    const uint32_t load = bit(h, 11), base = bits(h, 10, 8), list = bits(h, 7, 0);
    if (list == 0) // UNPREDICTABLE
        return undefined(t);
    t->rn = base;
    t->imm = list;
    if (!load || !(list >> base & 1))
        t->flags = TH_W;
    return set(t, TH_LDMSTM, load, 1);
}
uint32_t conditional_branch(uint32_t h, KivThumb *t)
{
    const uint32_t cond = bits(h, 11, 8);
    if (cond == 14) // UDF
        return undefined(t);
    t->imm = bits(h, 7, 0);
    if (cond == 15)
        return set(t, TH_BRANCH, BR_SVC, 1);
    t->ra = cond;
    return set(t, TH_BRANCH, BR_BCOND, 1);
}
uint32_t branch(uint32_t h, KivThumb *t)
{
    t->imm = bits(h, 10, 0);
    return set(t, TH_BRANCH, BR_B, 1);
}

using Decode16 = uint32_t (*)(uint32_t h, KivThumb *t);
// By bits 15:11 of the halfword (29 ranges; 0xE800 and above are 32-bit).
constexpr Decode16 k_16bit[29] = {
    shift_immediate,
    shift_immediate,
    shift_immediate,
    add_subtract,
    immediate8,
    immediate8,
    immediate8,
    immediate8,
    alu_hi_bx,
    load_literal,
    register_offset,
    register_offset,
    word_byte_immediate,
    word_byte_immediate,
    word_byte_immediate,
    word_byte_immediate,
    halfword_immediate,
    halfword_immediate,
    sp_relative,
    sp_relative,
    address,
    address,
    miscellaneous,
    miscellaneous,
    load_store_multiple,
    load_store_multiple,
    conditional_branch,
    conditional_branch,
    branch,
};

// ---- 32-bit instructions -----------------------------------------------------------------

uint32_t popcount(uint32_t x)
{
    return (uint32_t)__builtin_popcount(x);
}

// The coprocessor, floating-point and Advanced SIMD space: the A32 form of the same
// instruction.
uint32_t coprocessor_simd(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    uint32_t w;
    if ((hw1 & 0xEF00) == 0xEF00) // data processing: 111U 1111 -> 1111 001U
        w = 0xF2000000 | bit(hw1, 12) << 24 | (hw1 & 0xFF) << 16 | hw2;
    else if ((hw1 & 0xFF10) == 0xF900) // element and structure loads and stores
        w = ((hw1 & 0xEF) | 0xF400) << 16 | hw2;
    else
        w = hw1 << 16 | hw2;
    const KivA32Kind k = kiv_a32_decode(w);
    if (k != KIV_A32_COPROC && k != KIV_A32_VECTOR)
        return undefined(t);
    if (k == KIV_A32_VECTOR) {
        // Thumb has no PC-based vector transfers except the plain VLDR literal.
        KivArmVector v;
        kiv_arm_vector_decode(w, &v);
        const uint32_t want = AV_PRE | AV_LOAD;
        if (v.op == AV_MEM && v.n == 15 && (v.flags & (want | AV_WB)) != want)
            return undefined(t);
    }
    t->imm = w;
    return set(t, TH_A32, k, 2);
}

// Doubleword, exclusive, acquire/release and table-branch forms with P = W = 0, bit 7 set.
uint32_t exclusive_table(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t op = bits(hw2, 7, 4), rn = bits(hw1, 3, 0), load = bit(hw1, 4);
    const uint32_t rt = bits(hw2, 15, 12), rt2 = bits(hw2, 11, 8), low = bits(hw2, 3, 0);
    if (bits(hw1, 5, 4) == 1 && op <= 1) { // TBB, TBH
        if ((hw2 & 0xFFE0) != 0xF000)
            return undefined(t);
        t->rn = rn;
        t->rm = low;
        return set(t, TH_TABLE, op, 2);
    }
    if (op <= 3 || op == 6 || op == 11 || rn == 15)
        return undefined(t);
    const bool dbl = (op & 3) == 3;
    constexpr uint8_t k_size[4] = {2, 3, 0, 1};    // byte, halfword, word, doubleword
    constexpr uint8_t k_form[4] = {0, 15, 12, 14}; // -, exclusive, release, both
    const uint32_t form = k_form[op >> 2];
    if (!dbl) {
        if (rt2 != 15)
            return undefined(t);
        // Loads and the plain release stores have no register in bits 3:0.
        if ((load || form == 12) && low != 15)
            return undefined(t);
    } else {
        if (rt == 13 || rt == 15 || rt2 == 13 || rt2 == 15)
            return undefined(t);
        if (load ? low != 15 || rt == rt2
                 : low == rt || low == rt2 || low == rn || low == 13 || low == 15)
            return undefined(t);
    }
    uint32_t w = 0xE1800090 | load << 20 | (uint32_t)k_size[op & 3] << 21 | rn << 16 | form << 8;
    if (load)
        w |= rt << 12 | 15;
    else
        w |= rt | (form == 12 ? 15 : low) << 12;
    if (!dbl)
        return a32(t, w);
    // Rt2 is any register here; the emitter takes it from ra.
    t->imm = w;
    t->ra = rt2 + 1;
    return set(t, TH_A32, KIV_A32_EXCLUSIVE, 2);
}

uint32_t load_store_dual_multiple(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t p = bit(hw1, 8), u = bit(hw1, 7), wb = bit(hw1, 5), load = bit(hw1, 4);
    const uint32_t rn = bits(hw1, 3, 0);
    if (bit(hw1, 6)) {
        if (p || wb) { // LDRD, STRD (immediate)
            const uint32_t rt = bits(hw2, 15, 12), rt2 = bits(hw2, 11, 8);
            if (rt == 13 || rt == 15 || rt2 == 13 || rt2 == 15 || (load && rt == rt2) ||
                (wb && (rn == rt || rn == rt2)) || (rn == 15 && (!load || wb)))
                return undefined(t);
            t->rn = rn;
            t->rd = rt;
            t->rm = rt2;
            t->imm = bits(hw2, 7, 0) * 4;
            t->flags = (p ? TH_P : 0) | (u ? TH_U : 0) | (wb ? TH_W : 0);
            return set(t, TH_DUAL, load, 2);
        }
        if (u)
            return exclusive_table(hw1, hw2, t);
        // STREX, LDREX: the A32 forms have no offset.
        const uint32_t rt = bits(hw2, 15, 12), rd = bits(hw2, 11, 8);
        if (bits(hw2, 7, 0) != 0)
            return undefined(t);
        if (!load)
            return a32(t, 0xE1800F90 | rn << 16 | rd << 12 | rt);
        if (rd != 15)
            return undefined(t);
        return a32(t, 0xE1900F9F | rn << 16 | rt << 12);
    }
    const uint32_t mode = bits(hw1, 8, 7), list = hw2;
    if (mode != 1 && mode != 2) // SRS, RFE
        return undefined(t);
    if ((list & 0x2000) || rn == 15 || popcount(list) < 2 ||
        (load ? (list & 0xC000) == 0xC000 : (list & 0x8000) != 0) || (wb && (list >> rn & 1)))
        return undefined(t);
    return a32(t, (mode == 1 ? 0xE8800000 : 0xE9000000) | wb << 21 | load << 20 | rn << 16 | list);
}

// B, BL, BLX and the miscellaneous control space (hw1 0xF000-0xF7FF, hw2 bit 15 set).
uint32_t branch_control(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    if (bit(hw2, 14)) {
        // BLX (immediate) targets a word: H (bit 0) set is UNDEFINED.
        if (!bit(hw2, 12) && bit(hw2, 0))
            return undefined(t);
        t->rn = hw1;
        t->rm = hw2;
        return set(t, TH_BRANCH, bit(hw2, 12) ? BR_BL : BR_BLX_IMM, 2);
    }
    if (bit(hw2, 12)) {
        t->rn = hw1;
        t->rm = hw2;
        return set(t, TH_BRANCH, BR_BW, 2);
    }
    if (bits(hw1, 9, 7) != 7) {
        t->ra = bits(hw1, 9, 6);
        t->imm = bit(hw1, 10) << 19 | bit(hw2, 11) << 18 | bit(hw2, 13) << 17 |
                 bits(hw1, 5, 0) << 11 | bits(hw2, 10, 0);
        return set(t, TH_BRANCH, BR_BCOND_W, 2);
    }
    // Every form below has hw2 bit 13 fixed at 0.
    const uint32_t op = bits(hw1, 10, 4), rn = bits(hw1, 3, 0);
    if (bit(hw2, 13))
        return undefined(t);
    switch (op) {
    case 0x3A: // hints (bits 10:8 = 000; bit 11 is fixed at 0)
        if (rn == 15 && !bit(hw2, 11) && bits(hw2, 10, 0) <= 5)
            return a32(t, 0xE320F000 | bits(hw2, 7, 0));
        break;
    case 0x38: // MSR APSR
        if (bits(hw2, 9, 0) == 0)
            return a32(t, 0xE120F000 | bits(hw2, 11, 10) << 18 | rn);
        break;
    case 0x3B: // CLREX, DSB, DMB, ISB
        if (rn == 15 && bits(hw2, 11, 8) == 15) {
            const uint32_t opc = bits(hw2, 7, 4);
            if (opc == 2)
                return bits(hw2, 3, 0) == 15 ? a32(t, 0xF57FF01F) : undefined(t);
            // DSB, DMB and ISB keep their A32 numbers; Thumb's 0001 is no instruction, yet
            // in A32 it would be CLREX.
            if (opc >= 4 && opc <= 6)
                return a32(t, 0xF57FF000 | bits(hw2, 7, 0));
        }
        break;
    case 0x3E: // MRS APSR
        if (rn == 15 && bits(hw2, 7, 0) == 0)
            return a32(t, 0xE10F0000 | bits(hw2, 11, 8) << 12);
        break;
    }
    return undefined(t);
}

// ThumbExpandImm of i:imm3:imm8; *rotated tells the carry-out source.
uint32_t expand_immediate(uint32_t imm12, bool *rotated)
{
    const uint32_t imm8 = imm12 & 0xFF;
    *rotated = (imm12 >> 10) != 0;
    if (!*rotated) {
        constexpr uint32_t k_spread[4] = {1, 0x00010001, 0x01000100, 0x01010101};
        return imm8 * k_spread[imm12 >> 8 & 3];
    }
    const uint32_t value = 0x80 | (imm12 & 0x7F), rot = imm12 >> 7;
    return value >> rot | value << (32 - rot);
}

// Opcodes 5, 6, 7, 9, 12 and 15 of the 32-bit data processing space are other
// instructions (or none); bit n of this mask marks the valid ones.
constexpr uint32_t k_data_ops = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 8 |
                                1u << 10 | 1u << 11 | 1u << 13 | 1u << 14;

// The destination PC is a compare (TST, TEQ, CMN, CMP with S) or UNPREDICTABLE.
bool data_destination_ok(uint32_t op, uint32_t rd, uint32_t s)
{
    if (rd != 15)
        return true;
    return s && (op == 0 || op == 4 || op == 8 || op == 13);
}

uint32_t modified_immediate(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t op = bits(hw1, 8, 5), s = bit(hw1, 4), rd = bits(hw2, 11, 8);
    if (!(k_data_ops >> op & 1) || !data_destination_ok(op, rd, s))
        return undefined(t);
    bool rotated;
    t->imm =
        expand_immediate(bit(hw1, 10) << 11 | bits(hw2, 14, 12) << 8 | bits(hw2, 7, 0), &rotated);
    t->rn = bits(hw1, 3, 0);
    t->rd = rd;
    t->flags = TH_IMMEDIATE | (s ? TH_S : 0) | (rotated ? TH_ROTATED : 0);
    return set(t, TH_WDATA, op, 2);
}

uint32_t shifted_register(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t op = bits(hw1, 8, 5), s = bit(hw1, 4), rd = bits(hw2, 11, 8);
    if (bit(hw2, 15) || !(k_data_ops >> op & 1) || !data_destination_ok(op, rd, s))
        return undefined(t);
    t->rn = bits(hw1, 3, 0);
    t->rd = rd;
    t->rm = bits(hw2, 3, 0);
    t->ra = bits(hw2, 5, 4);
    t->imm = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
    t->flags = s ? TH_S : 0;
    return set(t, TH_WDATA, op, 2);
}

uint32_t wide_immediate(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t kind = hw1 & 0xFBF0, rd = bits(hw2, 11, 8);
    if (rd == 15) // UNPREDICTABLE; the emitter would lose the write
        return undefined(t);
    const uint32_t imm12 = bit(hw1, 10) << 11 | bits(hw2, 14, 12) << 8 | bits(hw2, 7, 0);
    t->rd = rd;
    if (kind == 0xF200 || kind == 0xF2A0) {
        t->rn = bits(hw1, 3, 0);
        t->imm = imm12;
        return set(t, TH_WIMM, kind == 0xF200 ? ALU_ADD : ALU_SUB, 2);
    }
    t->imm = bits(hw1, 3, 0) << 12 | imm12;
    return set(t, TH_WIMM, kind == 0xF2C0, 2);
}

uint32_t bitfield(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t kind = hw1 & 0xFFF0, rn = bits(hw1, 3, 0), rd = bits(hw2, 11, 8);
    if (bit(hw2, 5) || rd == 15)
        return undefined(t);
    t->rd = rd;
    t->rn = rn;
    t->imm = bits(hw2, 14, 12) << 2 | bits(hw2, 7, 6);
    t->ra = bits(hw2, 4, 0);
    const uint32_t op = kind == 0xF340 ? 0 : kind == 0xF3C0 ? 1 : rn == 15 ? 3 : 2;
    return set(t, TH_BITFIELD, op, 2);
}

uint32_t load_store_single(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t size = bits(hw1, 6, 5), load = bit(hw1, 4), sign = bit(hw1, 8);
    const uint32_t rn = bits(hw1, 3, 0), rt = bits(hw2, 15, 12);
    if (size == 3 || (sign && (!load || size == 2)))
        return undefined(t);
    constexpr uint8_t k_code[3] = {1, 2, 0}; // byte, halfword, word
    uint32_t flags = k_code[size] | (sign ? TH_SIGNED : 0);
    bool writes_base = false;
    if (rn == 15) {
        if (!load)
            return undefined(t);
        flags |= TH_LITERAL | TH_P | (bit(hw1, 7) ? TH_U : 0);
        t->imm = bits(hw2, 11, 0);
    } else if (bit(hw1, 7)) {
        flags |= TH_P | TH_U;
        t->imm = bits(hw2, 11, 0);
    } else if (bit(hw2, 11)) {
        const uint32_t p = bit(hw2, 10), u = bit(hw2, 9), wb = bit(hw2, 8);
        if ((!p && !wb) || (wb && rn == rt))
            return undefined(t);
        flags |= (p ? TH_P : 0) | (u ? TH_U : 0) | (wb ? TH_W : 0);
        // Writeback, and the unprivileged form (P = 1, U = 1, W = 0), are no hints.
        writes_base = wb || (p && u);
        t->imm = bits(hw2, 7, 0);
    } else {
        const uint32_t rm = bits(hw2, 3, 0);
        if (bits(hw2, 10, 6) != 0 || rm == 13 || rm == 15)
            return undefined(t);
        flags |= TH_REG_OFFSET | TH_U;
        t->rm = rm;
        t->imm = bits(hw2, 5, 4);
    }
    t->rn = rn;
    t->flags = flags;
    if (rt == 15 && size != 2) {
        // PLD and PLI (bytes) and PLDW (unsigned halfwords, not literal); the signed
        // halfword and literal halfword forms are the unallocated hints, left undefined.
        if (!load || writes_base || (size == 1 && (sign || rn == 15)))
            return undefined(t);
        return set(t, TH_HINT, 0, 2);
    }
    if (!load && rt == 15)
        return undefined(t);
    t->rd = rt;
    return set(t, load ? TH_LOAD : TH_STORE, 0, 2);
}

// Register shifts, extends, REV, RBIT, CLZ (hw1 bits 15:8 = 0xFA).
uint32_t register_group(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t rn = bits(hw1, 3, 0), rd = bits(hw2, 11, 8), rm = bits(hw2, 3, 0);
    if (bits(hw2, 15, 12) != 15)
        return undefined(t);
    if (bits(hw2, 7, 4) == 0 && !bit(hw1, 7)) { // LSL, LSR, ASR, ROR by a register
        if (rd == 15)
            return undefined(t);
        t->rn = 15;
        t->rm = rn;
        t->imm = rm;
        t->ra = bits(hw1, 6, 5);
        t->rd = rd;
        t->flags = TH_REG_SHIFT | (bit(hw1, 4) ? TH_S : 0);
        return set(t, TH_WDATA, 2, 2);
    }
    if (!bit(hw1, 7) && bits(hw2, 7, 6) == 2 && bits(hw1, 6, 4) <= 5) {
        // SXTAH, UXTAH, SXTAB16, UXTAB16, SXTAB, UXTAB (Rn = 15: the plain extends).
        constexpr uint8_t k_op1[6] = {3, 7, 0, 4, 2, 6};
        return a32(t, 0xE6800070 | rn << 16 | (uint32_t)k_op1[bits(hw1, 6, 4)] << 20 | rd << 12 |
                          bits(hw2, 5, 4) << 10 | rm);
    }
    if (bits(hw2, 7, 6) != 2 || rm != rn)
        return undefined(t);
    const uint32_t sel = bits(hw1, 7, 4), sub = bits(hw2, 5, 4);
    constexpr uint32_t k_rev[4] = {0xE6BF0F30, 0xE6BF0FB0, 0xE6FF0F30, 0xE6FF0FB0};
    if (sel == 9)
        return a32(t, k_rev[sub] | rd << 12 | rm);
    if (sel == 0xB && sub == 0)
        return a32(t, 0xE16F0F10 | rd << 12 | rm);
    return undefined(t);
}

uint32_t long_multiply_divide(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t op1 = bits(hw1, 6, 4), op2 = bits(hw2, 7, 4), rn = bits(hw1, 3, 0);
    const uint32_t lo = bits(hw2, 15, 12), hi = bits(hw2, 11, 8), rm = bits(hw2, 3, 0);
    if ((op1 & 1) || op2 != 0) {
        if ((op1 == 1 || op1 == 3) && lo == 15 && op2 == 15)
            return a32(t, 0xE710F010 | hi << 16 | (op1 == 3) << 21 | rm << 8 | rn);
        return undefined(t);
    }
    constexpr uint32_t k_long[4] = {0xE0C00090, 0xE0800090, 0xE0E00090, 0xE0A00090};
    return a32(t, k_long[op1 >> 1] | lo << 12 | hi << 16 | rm << 8 | rn);
}

uint32_t multiply(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    const uint32_t op2 = bits(hw2, 7, 4), ra = bits(hw2, 15, 12), rd = bits(hw2, 11, 8);
    const uint32_t rn = bits(hw1, 3, 0), rm = bits(hw2, 3, 0);
    // The PC as an operand or destination is UNPREDICTABLE.
    if (op2 > 1 || rd == 15 || rn == 15 || rm == 15 || (op2 == 1 && ra == 15))
        return undefined(t);
    t->rd = rd;
    t->rn = rn;
    t->rm = rm;
    t->ra = ra;
    return set(t, TH_MUL, op2 == 1 ? 2 : ra != 15 ? 1 : 0, 2);
}

uint32_t decode32(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    if ((hw1 >> 10) == 0x3B || (hw1 >> 10) == 0x3F || (hw1 & 0xFF10) == 0xF900)
        return coprocessor_simd(hw1, hw2, t);
    if ((hw1 & 0xFE00) == 0xE800)
        return load_store_dual_multiple(hw1, hw2, t);
    if (hw1 >= 0xF000 && hw1 <= 0xF7FF && bit(hw2, 15))
        return branch_control(hw1, hw2, t);
    if ((hw1 & 0xFA00) == 0xF000)
        return modified_immediate(hw1, hw2, t);
    const uint32_t wide = hw1 & 0xFBF0;
    if (wide == 0xF200 || wide == 0xF2A0 || wide == 0xF240 || wide == 0xF2C0)
        return wide_immediate(hw1, hw2, t);
    const uint32_t field = hw1 & 0xFFF0;
    if (field == 0xF340 || field == 0xF3C0 || field == 0xF360)
        return bitfield(hw1, hw2, t);
    if ((hw1 & 0xFE00) == 0xF800)
        return load_store_single(hw1, hw2, t);
    if ((hw1 >> 8) == 0xEA || (hw1 >> 8) == 0xEB)
        return shifted_register(hw1, hw2, t);
    if ((hw1 >> 8) == 0xFA)
        return register_group(hw1, hw2, t);
    if ((hw1 & 0xFF80) == 0xFB80)
        return long_multiply_divide(hw1, hw2, t);
    if ((hw1 >> 4) == 0xFB0)
        return multiply(hw1, hw2, t);
    return undefined(t);
}

} // namespace

uint32_t kiv_thumb_decode(uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    memset(t, 0, sizeof *t);
    hw1 &= 0xFFFF;
    hw2 &= 0xFFFF;
    if (!kiv_thumb_is_32bit(hw1))
        return k_16bit[hw1 >> 11](hw1, t);
    return decode32(hw1, hw2, t);
}

uint32_t kiv_thumb_decode_profile(KivArmProfile profile, uint32_t hw1, uint32_t hw2, KivThumb *t)
{
    if (profile == KIV_ARM_PROFILE_A57)
        return kiv_thumb_decode(hw1, hw2, t);
    memset(t, 0, sizeof *t);
    return 0;
}

uint32_t kiv_thumb_it_block(uint32_t imm, uint32_t cond[4])
{
    const uint32_t first = imm >> 4 & 15, mask = imm & 15;
    for (int k = 0; k < 4; k++)
        cond[k] = 0;
    if (mask == 0)
        return 0;
    const uint32_t n = 4 - (uint32_t)__builtin_ctz(mask);
    cond[0] = first;
    for (uint32_t k = 1; k < n; k++)
        cond[k] = (first & ~1u) | (mask >> (4 - k) & 1);
    return n;
}
