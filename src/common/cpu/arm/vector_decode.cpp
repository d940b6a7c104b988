// The VFP and Advanced SIMD decoder: one A32-form word into one KivArmVector.
//
// The families are tried in a fixed order and the first whose pattern matches decides;
// inside a family the operation comes from the constant tables below (one row per
// encoding), and the checks after the table look-up are the register and size conditions
// under which the encoding is a valid instruction. Thumb words reach this decoder already
// rewritten into their A32 form.
//
// Every table is indexed by bit fields whose width equals the table's size, so no input
// reads outside a table.
#include "common/cpu/arm/arm_decode.h"

#include <string.h>

namespace {

// The field must be narrower than 32 bits, since a full-width field would make the shift count 32,
// which is undefined. The widest field taken here is the 8-bit imm8.
inline uint32_t bits(uint32_t w, int hi, int lo)
{
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
inline uint32_t bit(uint32_t w, int b)
{
    return (w >> b) & 1;
}

// Register numbers as the architecture assembles them, as byte offsets.
inline uint32_t dreg_d(uint32_t w)
{
    // The split-off bit is the high bit of a D number. With bit 22 set and 1 in bits 15-12 this is
    // D17, byte offset 136.
    return (bit(w, 22) << 4 | bits(w, 15, 12)) * 8;
}
inline uint32_t dreg_n(uint32_t w)
{
    return (bit(w, 7) << 4 | bits(w, 19, 16)) * 8;
}
inline uint32_t dreg_m(uint32_t w)
{
    return (bit(w, 5) << 4 | bits(w, 3, 0)) * 8;
}
inline uint32_t sreg_d(uint32_t w)
{
    // For a single register the split-off bit is the low one instead: field 1 with bit 22 set is
    // S3, offset 12. That is the upper half of D1 (offset 8), so S and D offsets address the same
    // register bytes.
    return (bits(w, 15, 12) << 1 | bit(w, 22)) * 4;
}
inline uint32_t sreg_n(uint32_t w)
{
    return (bits(w, 19, 16) << 1 | bit(w, 7)) * 4;
}
inline uint32_t sreg_m(uint32_t w)
{
    return (bits(w, 3, 0) << 1 | bit(w, 5)) * 4;
}
// A Q operand names an even D register.
inline bool even(uint32_t offset)
{
    // Bit 3 of a D register's byte offset is the low bit of its number: D3 is 24, and 24 & 8 is
    // nonzero, so it is odd. The test means nothing for an S offset.
    return (offset & 8) == 0;
}

// The architecture's VFPExpandImm for 32- or 64-bit values.
uint64_t vfp_expand(uint32_t imm8, unsigned width)
{
    // The fields are sign a, inverted exponent top b, exponent low bits cd and fraction efgh. For
    // imm8 0x70, b is 1 and cd is 3, so the 32-bit exponent is 0x7C | 3 = 0x7F and the result is
    // 0x3F800000, which is 1.0. The 64-bit path gives exponent 0x3FF, also 1.0.
    uint64_t a = imm8 >> 7 & 1, b = imm8 >> 6 & 1, cd = imm8 >> 4 & 3, efgh = imm8 & 15;
    if (width == 32) {
        uint64_t exp = (b ^ 1) << 7 | (b ? 0x7Cu : 0) | cd;
        return a << 31 | exp << 23 | efgh << 19;
    }
    uint64_t exp = (b ^ 1) << 10 | (b ? 0x3FCu : 0) | cd;
    return a << 63 | exp << 52 | efgh << 48;
}

// ---- VFP data processing ---------------------------------------------------------------

// By opc1 (bits 23, 21, 20) and bit 6; opc1 7 is the VMOV immediate and the opc2 table.
constexpr KivArmVectorOp k_vfp_dp[8][2] = {
    {AV_FMLA, AV_FMLS}, {AV_FNMLS, AV_FNMLA}, {AV_FMUL, AV_FNMUL}, {AV_FADD, AV_FSUB},
    {AV_FDIV, AV_NONE}, {AV_FNMS, AV_FNMA},   {AV_FMA, AV_FMS},    {AV_NONE, AV_NONE},
};

// The other operations, by opc2 (bits 19-16) and bit 7.
enum VfpForm : uint8_t {
    VF_NONE,
    VF_PLAIN,     // d, n, m of the size
    VF_FROM_HALF, // VCVTB/VCVTT half to single or double
    VF_TO_HALF,   // VCVTB/VCVTT single or double to half
    VF_CMP,
    VF_CMP_ZERO,
    VF_ROUND,  // imm = the rounding code of the row
    VF_ROUNDX, // VRINTX
    VF_CVT_SD, // single <-> double
    VF_ITOF,   // integer in a single register to floating point
    VF_FIXED,  // fixed-point conversions in place
    VF_FTOI,   // floating point to an integer in a single register
};
// A row holds what differs between encodings. The switch in vfp_data uses form to decide which
// operands to replace, and code reaches v->imm only for the forms that copy it.
struct VfpOther {
    KivArmVectorOp op;
    VfpForm form;
    uint8_t code;   // rounding code
    uint8_t unsign; // AV_UNSIGNED
};
constexpr VfpOther k_vfp_other[16][2] = {
    {{AV_MOV, VF_PLAIN, 0, 0}, {AV_FABS, VF_PLAIN, 0, 0}},
    {{AV_FNEG, VF_PLAIN, 0, 0}, {AV_FSQRT, VF_PLAIN, 0, 0}},
    {{AV_FCVT, VF_FROM_HALF, AV_RFPSCR, 0}, {AV_FCVT, VF_FROM_HALF, AV_RFPSCR, 0}},
    {{AV_FCVT, VF_TO_HALF, AV_RFPSCR, 0}, {AV_FCVT, VF_TO_HALF, AV_RFPSCR, 0}},
    {{AV_FCMP, VF_CMP, 0, 0}, {AV_FCMPE, VF_CMP, 0, 0}},
    {{AV_FCMP, VF_CMP_ZERO, 0, 0}, {AV_FCMPE, VF_CMP_ZERO, 0, 0}},
    {{AV_FROUND, VF_ROUND, AV_RFPSCR, 0}, {AV_FROUND, VF_ROUND, AV_RZ, 0}},
    {{AV_FROUND, VF_ROUNDX, AV_RFPSCR, 0}, {AV_FCVT, VF_CVT_SD, AV_RFPSCR, 0}},
    {{AV_ITOF, VF_ITOF, 0, 1}, {AV_ITOF, VF_ITOF, 0, 0}},
    {{AV_NONE, VF_NONE, 0, 0}, {AV_NONE, VF_NONE, 0, 0}},
    {{AV_ITOF, VF_FIXED, 0, 0}, {AV_ITOF, VF_FIXED, 0, 0}},
    {{AV_ITOF, VF_FIXED, 0, 1}, {AV_ITOF, VF_FIXED, 0, 1}},
    {{AV_FTOI, VF_FTOI, AV_RFPSCR, 1}, {AV_FTOI, VF_FTOI, AV_RZ, 1}},
    {{AV_FTOI, VF_FTOI, AV_RFPSCR, 0}, {AV_FTOI, VF_FTOI, AV_RZ, 0}},
    {{AV_FTOI, VF_FIXED, 0, 0}, {AV_FTOI, VF_FIXED, 0, 0}},
    {{AV_FTOI, VF_FIXED, 0, 1}, {AV_FTOI, VF_FIXED, 0, 1}},
};

// The operands are first filled as if all three had the size given by sz. The conversion forms
// then replace just the operand whose size differs, so a new form has to correct d, m, bytes and
// width itself.
int vfp_data(uint32_t w, KivArmVector *v)
{
    const uint32_t sz = bit(w, 8);
    v->width = sz ? 64 : 32;
    v->bytes = sz ? 8 : 4;
    v->d = sz ? dreg_d(w) : sreg_d(w);
    v->n = sz ? dreg_n(w) : sreg_n(w);
    v->m = sz ? dreg_m(w) : sreg_m(w);
    // Bit 22 is left out because it belongs to the destination register number.
    const uint32_t opc1 = bit(w, 23) << 2 | bit(w, 21) << 1 | bit(w, 20);
    if (opc1 != 7) {
        v->op = k_vfp_dp[opc1][bit(w, 6)];
        return v->op != AV_NONE;
    }
    // With opc1 7, bit 6 clear is the immediate move. Its imm8 lies in the Vn and Vm fields, and
    // the leftover register bits 7 and 5 must be zero.
    if (!bit(w, 6)) {
        if (bit(w, 7) || bit(w, 5))
            return 0;
        v->op = AV_IMM;
        v->imm = vfp_expand(bits(w, 19, 16) << 4 | bits(w, 3, 0), v->width);
        return 1;
    }
    const VfpOther &row = k_vfp_other[bits(w, 19, 16)][bit(w, 7)];
    v->op = row.op;
    if (row.unsign)
        v->flags |= AV_UNSIGNED;
    switch (row.form) {
    case VF_NONE: return 0;
    case VF_PLAIN: return 1;
    // The source is one half of a single register, with bit 7 choosing the upper two bytes. Here
    // width is the source element, aux the destination width, and bytes keeps the destination size
    // set from sz.
    case VF_FROM_HALF:
        v->m = sreg_m(w) + (bit(w, 7) ? 2 : 0);
        v->width = 16;
        v->aux = sz ? 64 : 32;
        v->imm = row.code;
        return 1;
    // This mirrors the case above: sz describes the source, which stays in m and width, while the
    // two-byte result goes into either half of a single register.
    case VF_TO_HALF:
        v->d = sreg_d(w) + (bit(w, 7) ? 2 : 0);
        v->bytes = 2;
        v->aux = 16;
        v->imm = row.code;
        return 1;
    // A compare has its first operand in the Vd field, so that offset is copied to n and the
    // operands read as n against m.
    case VF_CMP: v->n = v->d; return 1;
    // There is no second register, so the Vm field must be zero. aux = 1 separates this from the
    // register compare, which uses the same operation codes.
    case VF_CMP_ZERO:
        if (bits(w, 3, 0) || bit(w, 5))
            return 0;
        v->n = v->d;
        v->aux = 1;
        return 1;
    case VF_ROUND: v->imm = row.code; return 1;
    // This row has the same operation and rounding code as the first VF_ROUND row, so aux = 1 is
    // the only thing that tells the two apart.
    case VF_ROUNDX:
        v->imm = row.code;
        v->aux = 1;
        return 1;
    // sz gives the source size, for which m and width are already right. The destination has the
    // other size, so its number must be assembled again with the other register layout.
    case VF_CVT_SD:
        v->aux = sz ? 32 : 64;
        v->d = sz ? sreg_d(w) : dreg_d(w);
        v->bytes = sz ? 4 : 8;
        v->imm = row.code;
        return 1;
    // The integer is in a single register even when the result is double, so m is decoded again.
    // aux is the integer width. imm is left at the zero set by kiv_arm_vector_decode.
    case VF_ITOF:
        v->m = sreg_m(w);
        v->aux = 32;
        return 1;
    case VF_FTOI:
        v->d = sreg_d(w);
        v->bytes = 4;
        v->aux = 32;
        v->imm = row.code;
        return 1;
    // Source and destination are the same register, so m copies d. Bit 7 gives the integer width,
    // 32 or 16, which is why both columns of the fixed-point rows are equal.
    case VF_FIXED: {
        v->aux = bit(w, 7) ? 32 : 16;
        v->m = v->d;
        const uint32_t imm5 = bits(w, 3, 0) << 1 | bit(w, 5);
        // The field holds the integer width minus the number of fraction bits. A value above 16 in
        // the 16-bit form would make the unsigned subtraction below wrap, so it is rejected first.
        if (imm5 > v->aux)
            return 0;
        const uint32_t frac = v->aux - imm5;
        // imm packs two values: the fraction bits above the low byte and the rounding code in it.
        // With aux 32 and imm5 16 there are 16 fraction bits, so imm is 16 * 256 plus the code.
        v->imm = frac * 256 + (v->op == AV_FTOI ? AV_RZ : AV_RFPSCR);
        return 1;
    }
    }
    return 0;
}

// ---- The conditional space -------------------------------------------------------------

int conditional(uint32_t w, KivArmVector *v)
{
    // The patterns below overlap in places, so their order matters: the pair move comes before the
    // load/store group, and VDUP before the scalar move.
    const uint32_t rt = bits(w, 15, 12);
    if ((w & 0x0FE00F7F) == 0x0E000A10) { // VMOV Rt <-> Sn
        if (rt == 15)
            return 0;
        // For the core moves d is the byte offset on the vector side and n is a core register
        // number, not an offset. AV_LOAD means the transfer goes towards the core register.
        v->op = AV_CORE;
        v->d = sreg_n(w);
        v->n = rt;
        v->width = 32;
        v->flags = bit(w, 20) ? AV_LOAD : 0;
        return 1;
    }
    // These words also match the load/store pattern further down, as its P = U = 0 case, which is
    // refused there. They have to be recognised first.
    if ((w & 0x0FE00ED0) == 0x0C400A10) { // VMOV Rt, Rt2 <-> Sm, Sm+1 or Dm
        const uint32_t rt2 = bits(w, 19, 16), load = bit(w, 20);
        v->op = AV_CORE_PAIR;
        v->d = bit(w, 8) ? dreg_m(w) : sreg_m(w);
        v->n = rt;
        v->m = rt2;
        v->flags = load ? AV_LOAD : 0;
        // This rejects the PC on either side, two results written to one core register, and S31 as
        // the first of a single pair, because Sm+1 would then lie past the last single register.
        if (rt == 15 || rt2 == 15 || (load && rt == rt2) || (!bit(w, 8) && v->d == 31 * 4))
            return 0;
        return 1;
    }
    if ((w & 0x0FEF0FFF) == 0x0EE10A10) { // VMRS / VMSR with FPSCR
        v->op = AV_STATUS;
        v->n = rt;
        v->flags = bit(w, 20) ? AV_LOAD : 0;
        // Register 15 is accepted only when reading FPSCR, where the architecture uses it to mean
        // the APSR condition flags. A write from register 15 is refused.
        return bit(w, 20) || rt != 15;
    }
    if ((w & 0x0E000E00) == 0x0C000A00) { // VLDR, VSTR, VLDM, VSTM
        const uint32_t p = bit(w, 24), u = bit(w, 23), wb = bit(w, 21), dbl = bit(w, 8);
        const uint32_t imm8 = bits(w, 7, 0), rn = bits(w, 19, 16);
        v->op = AV_MEM;
        v->d = dbl ? dreg_d(w) : sreg_d(w);
        v->n = rn;
        v->flags =
            (u ? AV_UP : 0) | (p ? AV_PRE : 0) | (bit(w, 20) ? AV_LOAD : 0) | (wb ? AV_WB : 0);
        v->width = dbl ? 64 : 32;
        // imm8 counts words, so imm is the byte offset or the byte adjustment of the base. The
        // direction is kept apart in AV_UP.
        v->imm = imm8 * 4;
        // P set without writeback is the single-register VLDR or VSTR. What remains below is the
        // multiple forms.
        if (p && !wb) {
            v->bytes = dbl ? 8 : 4;
            return 1;
        }
        if (!p && !u)
            return 0;
        // P without writeback has already returned, so this refuses P with U. Two forms are left:
        // increment after (P = 0, U = 1) and decrement before with writeback (P = 1, U = 0, W =
        // 1).
        if (p && (u || !wb))
            return 0;
        // The PC may be the base of a multiple transfer only if it is not written back.
        if (wb && rn == 15)
            return 0;
        // S0-S31 cover 128 bytes, so the list must be non-empty and end within them. Three
        // registers from S30 would end at 120 + 12 = 132 and are refused.
        if (!dbl) {
            v->bytes = imm8 * 4;
            return v->bytes != 0 && v->d + v->bytes <= 128;
        }
        // A D register takes two words, so the low bit of imm8 is no part of the register count.
        // With imm8 = 5, bytes is 16 (two registers) while imm stays 20. At most 16 registers are
        // allowed, ending by D31 (256 bytes).
        v->bytes = (imm8 & ~1u) * 4;
        if (v->bytes == 0 || v->bytes > 128 || v->d + v->bytes > 256)
            return 0;
        // The odd form (FLDMX/FSTMX) moves one word more, within D0-D15 only.
        return !(imm8 & 1) || v->d + v->bytes <= 128;
    }
    // Bit 4 clear selects data processing. The register transfers above and below have it set.
    if ((w & 0x0F000E10) == 0x0E000A00)
        return vfp_data(w, v);
    // This has to precede the scalar move, whose looser pattern also matches these words and would
    // refuse them as a store with U set.
    if ((w & 0x0F900F5F) == 0x0E800B10) { // VDUP from a core register
        const uint32_t b = bit(w, 22), e = bit(w, 5), q = bit(w, 21);
        if (b && e)
            return 0;
        v->op = AV_DUP;
        // The destination number sits in the Vn position here (bits 19-16 with bit 7 on top),
        // because bits 15-12 hold the core register.
        v->d = (bit(w, 7) << 4 | bits(w, 19, 16)) * 8;
        v->n = rt;
        v->width = b ? 8 : e ? 16 : 32;
        v->bytes = q ? 16 : 8;
        return rt != 15 && (!q || even(v->d));
    }
    // The element size is a prefix code: bit 22 set means bytes, else bit 5 set means halfwords,
    // else words. The bits not used by the prefix form the lane, so bit 21 set with bits 6-5 equal
    // to 2 is byte lane 6.
    if ((w & 0x0F000F1F) == 0x0E000B10) { // VMOV Rt <-> scalar
        uint32_t lane;
        if (bit(w, 22)) {
            v->width = 8;
            lane = bit(w, 21) * 4 + bits(w, 6, 5);
        } else if (bit(w, 5)) {
            v->width = 16;
            lane = bit(w, 21) * 2 + bit(w, 6);
        } else {
            if (bit(w, 6))
                return 0;
            v->width = 32;
            lane = bit(w, 21);
        }
        const uint32_t load = bit(w, 20), u = bit(w, 23);
        v->op = AV_CORE;
        // d points straight at the lane: byte lane 6 of D2 is offset 16 + 6 = 22. No separate lane
        // number is stored for this operation.
        v->d = (bit(w, 7) << 4 | bits(w, 19, 16)) * 8 + lane * (v->width / 8);
        v->n = rt;
        v->flags = (load ? AV_LOAD : 0) | (u ? AV_UNSIGNED : 0);
        // U asks for zero extension, which has a meaning only when an 8- or 16-bit lane is read
        // into a core register. It is refused for writes and for 32-bit lanes.
        if (rt == 15 || (u && !(load && v->width < 32)))
            return 0;
        return 1;
    }
    return 0;
}

// ---- ARMv8 floating-point additions (unconditional) ------------------------------------

constexpr uint8_t k_rm_code[4] = {AV_RA, AV_RN, AV_RP, AV_RM};

// As in vfp_data, the operands are filled by sz first and corrected where a result has another
// size. Bits 23, 21 and 20 select the group, with bit 6 as a further selector.
int v8_fp(uint32_t w, KivArmVector *v)
{
    const uint32_t sz = bit(w, 8);
    v->width = sz ? 64 : 32;
    v->bytes = sz ? 8 : 4;
    v->d = sz ? dreg_d(w) : sreg_d(w);
    v->n = sz ? dreg_n(w) : sreg_n(w);
    v->m = sz ? dreg_m(w) : sreg_m(w);
    const uint32_t b23 = bit(w, 23), b6 = bit(w, 6), opc = b23 << 2 | bits(w, 21, 20);
    // Bits 21-20 are the condition of the select rather than part of an opcode, so they go into
    // aux unchecked and all four values are valid.
    if (!b23 && !b6) {
        v->op = AV_FSELECT;
        v->aux = bits(w, 21, 20);
        return 1;
    }
    if (opc == 4) {
        v->op = b6 ? AV_FMINNM : AV_FMAXNM;
        return 1;
    }
    // Bit 19 marks the directed-rounding group and bits 17-16 give the mode directly. Bit 18 then
    // divides conversion to integer from rounding to an integral float.
    if (b6 && opc == 7 && bit(w, 19)) {
        const uint32_t code = k_rm_code[bits(w, 17, 16)];
        if (bit(w, 18)) { // VCVTA, VCVTN, VCVTP, VCVTM
            v->op = AV_FTOI;
            // The integer result goes to a single register even for a double source, so both the
            // number and the size of the destination are replaced.
            v->d = sreg_d(w);
            v->bytes = 4;
            v->aux = 32;
            v->imm = code;
            // Bit 7 set means signed in this encoding, so the flag is added when the bit is clear.
            if (!bit(w, 7))
                v->flags |= AV_UNSIGNED;
            return 1;
        }
        if (!bit(w, 7)) { // VRINTA, VRINTN, VRINTP, VRINTM
            v->op = AV_FROUND;
            v->imm = code;
            return 1;
        }
    }
    return 0;
}

// ---- Advanced SIMD: three registers of the same length ---------------------------------

enum SameForm : uint8_t {
    SF_NONE,
    SF_INT,     // integer, sizes 0-2
    SF_INT64,   // integer, sizes 0-3
    SF_SHIFT,   // register shift: sizes 0-3, shifted vector in Vm
    SF_LOGIC,   // by U:size, width 8
    SF_MUL_P,   // VMUL.P8 (size 0)
    SF_PAIR,    // integer pairwise, Q = 0 only
    SF_DMULH,   // VQDMULH, VQRDMULH: sizes 1-2, no AV_UNSIGNED
    SF_FP,      // floating point, sz = 0
    SF_FP_PAIR, // floating point pairwise, Q = 0 only
};
// The form decides which sizes and registers are valid. For SF_LOGIC the op stored in the row is
// only a placeholder, and three_same takes the real one from k_logic.
struct SameRow {
    KivArmVectorOp op;
    SameForm form;
};
// By opc (bits 11-8), B (bit 4), U (bit 24) and, for the floating-point rows, bit 21.
constexpr SameRow k_same[16][2][2][2] = {
    // 0000
    {{{{AV_HADD, SF_INT}, {AV_HADD, SF_INT}}, {{AV_HADD, SF_INT}, {AV_HADD, SF_INT}}},
     {{{AV_QADD, SF_INT64}, {AV_QADD, SF_INT64}}, {{AV_QADD, SF_INT64}, {AV_QADD, SF_INT64}}}},
    // 0001 (B = 1: the logic operations, chosen by U:size)
    {{{{AV_RHADD, SF_INT}, {AV_RHADD, SF_INT}}, {{AV_RHADD, SF_INT}, {AV_RHADD, SF_INT}}},
     {{{AV_NONE, SF_LOGIC}, {AV_NONE, SF_LOGIC}}, {{AV_NONE, SF_LOGIC}, {AV_NONE, SF_LOGIC}}}},
    // 0010
    {{{{AV_HSUB, SF_INT}, {AV_HSUB, SF_INT}}, {{AV_HSUB, SF_INT}, {AV_HSUB, SF_INT}}},
     {{{AV_QSUB, SF_INT64}, {AV_QSUB, SF_INT64}}, {{AV_QSUB, SF_INT64}, {AV_QSUB, SF_INT64}}}},
    // 0011
    {{{{AV_CGT, SF_INT}, {AV_CGT, SF_INT}}, {{AV_CGT, SF_INT}, {AV_CGT, SF_INT}}},
     {{{AV_CGE, SF_INT}, {AV_CGE, SF_INT}}, {{AV_CGE, SF_INT}, {AV_CGE, SF_INT}}}},
    // 0100
    {{{{AV_SHL, SF_SHIFT}, {AV_SHL, SF_SHIFT}}, {{AV_SHL, SF_SHIFT}, {AV_SHL, SF_SHIFT}}},
     {{{AV_QSHL, SF_SHIFT}, {AV_QSHL, SF_SHIFT}}, {{AV_QSHL, SF_SHIFT}, {AV_QSHL, SF_SHIFT}}}},
    // 0101
    {{{{AV_RSHL, SF_SHIFT}, {AV_RSHL, SF_SHIFT}}, {{AV_RSHL, SF_SHIFT}, {AV_RSHL, SF_SHIFT}}},
     {{{AV_QRSHL, SF_SHIFT}, {AV_QRSHL, SF_SHIFT}}, {{AV_QRSHL, SF_SHIFT}, {AV_QRSHL, SF_SHIFT}}}},
    // 0110
    {{{{AV_MAX, SF_INT}, {AV_MAX, SF_INT}}, {{AV_MAX, SF_INT}, {AV_MAX, SF_INT}}},
     {{{AV_MIN, SF_INT}, {AV_MIN, SF_INT}}, {{AV_MIN, SF_INT}, {AV_MIN, SF_INT}}}},
    // 0111
    {{{{AV_ABD, SF_INT}, {AV_ABD, SF_INT}}, {{AV_ABD, SF_INT}, {AV_ABD, SF_INT}}},
     {{{AV_ABA, SF_INT}, {AV_ABA, SF_INT}}, {{AV_ABA, SF_INT}, {AV_ABA, SF_INT}}}},
    // 1000
    {{{{AV_ADD, SF_INT64}, {AV_ADD, SF_INT64}}, {{AV_SUB, SF_INT64}, {AV_SUB, SF_INT64}}},
     {{{AV_TST, SF_INT}, {AV_TST, SF_INT}}, {{AV_CEQ, SF_INT}, {AV_CEQ, SF_INT}}}},
    // 1001
    {{{{AV_MLA, SF_INT}, {AV_MLA, SF_INT}}, {{AV_MLS, SF_INT}, {AV_MLS, SF_INT}}},
     {{{AV_MUL, SF_INT}, {AV_MUL, SF_INT}}, {{AV_PMUL, SF_MUL_P}, {AV_PMUL, SF_MUL_P}}}},
    // 1010
    {{{{AV_PMAX, SF_PAIR}, {AV_PMAX, SF_PAIR}}, {{AV_PMAX, SF_PAIR}, {AV_PMAX, SF_PAIR}}},
     {{{AV_PMIN, SF_PAIR}, {AV_PMIN, SF_PAIR}}, {{AV_PMIN, SF_PAIR}, {AV_PMIN, SF_PAIR}}}},
    // 1011
    {{{{AV_QDMULH, SF_DMULH}, {AV_QDMULH, SF_DMULH}},
      {{AV_QRDMULH, SF_DMULH}, {AV_QRDMULH, SF_DMULH}}},
     {{{AV_PADD, SF_PAIR}, {AV_PADD, SF_PAIR}}, {{AV_NONE, SF_NONE}, {AV_NONE, SF_NONE}}}},
    // 1100
    {{{{AV_NONE, SF_NONE}, {AV_NONE, SF_NONE}}, {{AV_NONE, SF_NONE}, {AV_NONE, SF_NONE}}},
     {{{AV_FMA, SF_FP}, {AV_FMS, SF_FP}}, {{AV_NONE, SF_NONE}, {AV_NONE, SF_NONE}}}},
    // 1101
    {{{{AV_FADD, SF_FP}, {AV_FSUB, SF_FP}}, {{AV_FADD, SF_FP_PAIR}, {AV_FABD, SF_FP}}},
     {{{AV_FMLA, SF_FP}, {AV_FMLS, SF_FP}}, {{AV_FMUL, SF_FP}, {AV_NONE, SF_NONE}}}},
    // 1110
    {{{{AV_FCEQ, SF_FP}, {AV_NONE, SF_NONE}}, {{AV_FCGE, SF_FP}, {AV_FCGT, SF_FP}}},
     {{{AV_NONE, SF_NONE}, {AV_NONE, SF_NONE}}, {{AV_FACGE, SF_FP}, {AV_FACGT, SF_FP}}}},
    // 1111
    {{{{AV_FMAX, SF_FP}, {AV_FMIN, SF_FP}}, {{AV_FMAX, SF_FP_PAIR}, {AV_FMIN, SF_FP_PAIR}}},
     {{{AV_FRECPS, SF_FP}, {AV_FRSQRTS, SF_FP}}, {{AV_FMAXNM, SF_FP}, {AV_FMINNM, SF_FP}}}},
};
constexpr KivArmVectorOp k_logic[8] = {AV_AND, AV_BIC, AV_ORR, AV_ORN,
                                       AV_EOR, AV_BSL, AV_BIT, AV_BIF};

// simd has already filled d, n, m, bytes and flags. This adds the operation and element width and
// checks the registers.
int three_same(uint32_t w, KivArmVector *v)
{
    const uint32_t opc = bits(w, 11, 8), b = bit(w, 4), u = bit(w, 24), size = bits(w, 21, 20);
    const uint32_t q = bit(w, 6);
    // The check comes before the look-up because all three operands are Q registers whenever bit 6
    // is set in this group.
    if (q && !(even(v->d) && even(v->n) && even(v->m)))
        return 0;
    // Bit 21 is also the high bit of size. The integer rows therefore repeat the same entry for
    // both values, while the floating-point rows use it to choose between two operations.
    const SameRow &row = k_same[opc][b][u][bit(w, 21)];
    v->op = row.op;
    v->width = 8u << size;
    if (u)
        v->flags |= AV_UNSIGNED;
    switch (row.form) {
    case SF_NONE: return 0;
    case SF_INT: return size != 3;
    case SF_INT64: return 1;
    // The encoding puts the value in Vm and the shift amounts in Vn. Swapping them leaves the
    // value in n and the amounts in m.
    case SF_SHIFT: {
        const uint32_t t = v->n;
        v->n = v->m;
        v->m = t;
        return 1;
    }
    // U and size are opcode bits here, not signedness or element width: U = 1 with size 1 is index
    // 5, AV_BSL. The operation is bitwise, so the width is fixed at 8.
    case SF_LOGIC:
        v->op = k_logic[u << 2 | size];
        v->width = 8;
        return 1;
    case SF_MUL_P: return size == 0;
    case SF_PAIR: return size != 3 && !q;
    // U selects the rounding variant in this row, not unsigned elements, so the flags are assigned
    // afresh to drop AV_UNSIGNED.
    case SF_DMULH: v->flags = AV_SIMD; return size == 1 || size == 2;
    case SF_FP:
    case SF_FP_PAIR:
        // U and the high size bit have already picked the operation, so the width and flags
        // derived from them above are replaced. Bit 20 is what is left of size and must be zero.
        v->width = 32;
        v->flags = AV_SIMD;
        // Pairwise rows share their operation codes with the plain ones (AV_FADD, AV_FMAX,
        // AV_FMIN), so AV_PAIR is the only distinction.
        if (row.form == SF_FP_PAIR) {
            v->flags |= AV_PAIR;
            if (q)
                return 0;
        }
        return !bit(w, 20);
    }
    return 0;
}

// ---- Advanced SIMD: two registers, miscellaneous ---------------------------------------

enum MiscForm : uint8_t {
    MF_NONE,
    MF_REV,      // aux = group bytes; the element must be smaller than the group
    MF_INT,      // sizes 0-2
    MF_INT_U7,   // sizes 0-2, AV_UNSIGNED from bit 7
    MF_BYTE,     // size 0 only
    MF_CMP0,     // compare with zero (integer, or floating point with F)
    MF_CMP0_REV, // the same with the operands exchanged
    MF_UNARY_F,  // integer, or floating point with F
    MF_PERM,     // VTRN/VUZP/VZIP sizes 0-2 (VUZP/VZIP size 2 need Q)
    MF_MOVN,     // bit 6 picks VMOVN or VQMOVUN
    MF_QMOVN,    // AV_UNSIGNED from bit 6
    MF_SHLL,     // bit 6 = 0
    MF_F16_TO,   // VCVT.F16.F32 (size 1, bit 6 = 0)
    MF_F32_FROM, // VCVT.F32.F16 (size 1, bit 6 = 0)
    MF_ROUND,    // VRINT (size 2)
    MF_CVT_RM,   // VCVTA/N/P/M (size 2)
    MF_EST,      // VRECPE/VRSQRTE (size 2)
    MF_ITOF,     // size 2
    MF_FTOI,     // size 2
};
// aux, imm and unsign are copied only by the forms that need them. aux is the group size for
// MF_REV, the result width for conversions and the VRINTX mark for MF_ROUND, while imm is a
// rounding code.
struct MiscRow {
    KivArmVectorOp op;
    MiscForm form;
    uint8_t aux;
    uint8_t imm;
    uint8_t unsign;
};
// By A (bits 17-16) and B (bits 10-7).
constexpr MiscRow k_misc[4][16] = {
    {
        {AV_REV, MF_REV, 8, 0, 0},
        {AV_REV, MF_REV, 4, 0, 0},
        {AV_REV, MF_REV, 2, 0, 0},
        {AV_NONE, MF_NONE, 0, 0, 0},
        {AV_PADDL, MF_INT_U7, 0, 0, 0},
        {AV_PADDL, MF_INT_U7, 0, 0, 0},
        {AV_NONE, MF_NONE, 0, 0, 0},
        {AV_NONE, MF_NONE, 0, 0, 0},
        {AV_CLS, MF_INT, 0, 0, 0},
        {AV_CLZ, MF_INT, 0, 0, 0},
        {AV_CNT, MF_BYTE, 0, 0, 0},
        {AV_NOT, MF_BYTE, 0, 0, 0},
        {AV_PADAL, MF_INT_U7, 0, 0, 0},
        {AV_PADAL, MF_INT_U7, 0, 0, 0},
        {AV_QABS, MF_INT, 0, 0, 0},
        {AV_QNEG, MF_INT, 0, 0, 0},
    },
    {
        {AV_CGT, MF_CMP0, 0, 0, 0},
        {AV_CGE, MF_CMP0, 0, 0, 0},
        {AV_CEQ, MF_CMP0, 0, 0, 0},
        {AV_CGE, MF_CMP0_REV, 0, 0, 0},
        {AV_CGT, MF_CMP0_REV, 0, 0, 0},
        {AV_NONE, MF_NONE, 0, 0, 0},
        {AV_ABS, MF_UNARY_F, 0, 0, 0},
        {AV_NEG, MF_UNARY_F, 0, 0, 0},
        {AV_CGT, MF_CMP0, 0, 0, 0},
        {AV_CGE, MF_CMP0, 0, 0, 0},
        {AV_CEQ, MF_CMP0, 0, 0, 0},
        {AV_CGE, MF_CMP0_REV, 0, 0, 0},
        {AV_CGT, MF_CMP0_REV, 0, 0, 0},
        {AV_NONE, MF_NONE, 0, 0, 0},
        {AV_ABS, MF_UNARY_F, 0, 0, 0},
        {AV_NEG, MF_UNARY_F, 0, 0, 0},
    },
    {
        {AV_SWP, MF_BYTE, 0, 0, 0},
        {AV_TRN, MF_PERM, 0, 0, 0},
        {AV_UZP, MF_PERM, 0, 0, 0},
        {AV_ZIP, MF_PERM, 0, 0, 0},
        {AV_MOVN, MF_MOVN, 0, 0, 0},
        {AV_QMOVN, MF_QMOVN, 0, 0, 0},
        {AV_SHLL, MF_SHLL, 0, 0, 0},
        {AV_NONE, MF_NONE, 0, 0, 0},
        {AV_FROUND, MF_ROUND, 0, AV_RN, 0},
        {AV_FROUND, MF_ROUND, 1, AV_RN, 0},
        {AV_FROUND, MF_ROUND, 0, AV_RA, 0},
        {AV_FROUND, MF_ROUND, 0, AV_RZ, 0},
        {AV_FCVT, MF_F16_TO, 16, 0, 0},
        {AV_FROUND, MF_ROUND, 0, AV_RM, 0},
        {AV_FCVT, MF_F32_FROM, 32, 0, 0},
        {AV_FROUND, MF_ROUND, 0, AV_RP, 0},
    },
    {
        {AV_FTOI, MF_CVT_RM, 32, AV_RA, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RA, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RN, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RN, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RP, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RP, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RM, 0},
        {AV_FTOI, MF_CVT_RM, 32, AV_RM, 0},
        {AV_URECPE, MF_EST, 0, 0, 0},
        {AV_URSQRTE, MF_EST, 0, 0, 0},
        {AV_FRECPE, MF_EST, 0, 0, 0},
        {AV_FRSQRTE, MF_EST, 0, 0, 0},
        {AV_ITOF, MF_ITOF, 32, 0, 0},
        {AV_ITOF, MF_ITOF, 32, 0, 1},
        {AV_FTOI, MF_FTOI, 32, AV_RZ, 0},
        {AV_FTOI, MF_FTOI, 32, AV_RZ, 1},
    },
};

// Only the compare-with-zero and MF_UNARY_F rows get here, and they hold just the five operations
// listed. A new row of those forms needs a case here, or it decodes as AV_NONE.
KivArmVectorOp float_form(KivArmVectorOp op)
{
    switch (op) {
    case AV_CGT: return AV_FCGT;
    case AV_CGE: return AV_FCGE;
    case AV_CEQ: return AV_FCEQ;
    case AV_ABS: return AV_FABS;
    case AV_NEG: return AV_FNEG;
    default: return AV_NONE;
    }
}

} // namespace

// The two-register miscellaneous group; d, n, m, bytes and flags are already filled.
static int misc_neon(uint32_t w, KivArmVector *v)
{
    const uint32_t size = bits(w, 19, 18), a = bits(w, 17, 16), b = bits(w, 10, 7);
    const uint32_t q = bit(w, 6);
    if (bit(w, 11))
        return 0;
    const MiscRow &row = k_misc[a][b];
    v->op = row.op;
    v->width = 8u << size;
    // Bit 6 is not the Q bit in the narrowing, lengthening and half-precision forms. They clear
    // this and make their own check on the one operand that is a Q register.
    bool pairs_even = true; // Vd and Vm even under Q
    switch (row.form) {
    case MF_NONE: return 0;
    case MF_REV:
        v->aux = row.aux;
        // Reversal needs at least two elements in a group. With aux 4, halfwords pass (2 < 4) and
        // words are refused (4 >= 4).
        if (size == 3 || (v->width / 8) >= row.aux)
            return 0;
        break;
    case MF_INT:
        if (size == 3)
            return 0;
        break;
    case MF_INT_U7:
        if (size == 3)
            return 0;
        if (bit(w, 7))
            v->flags |= AV_UNSIGNED;
        break;
    case MF_BYTE:
        if (size != 0)
            return 0;
        break;
    case MF_CMP0:
    case MF_CMP0_REV:
    case MF_UNARY_F:
        if (size == 3)
            return 0;
        // The operand moves to n, and AV_ZERO stands for the missing second one. Less-than and
        // less-or-equal have no operation of their own: x <= 0 is expressed as 0 >= x, AV_CGE with
        // AV_REVERSE.
        if (row.form != MF_UNARY_F) {
            v->flags |= AV_ZERO | (row.form == MF_CMP0_REV ? AV_REVERSE : 0);
            v->n = v->m;
        }
        // Bit 10 is the floating-point bit, which is why rows 8-15 of this group repeat rows 0-7.
        // Only 32-bit floats are accepted.
        if (bit(w, 10)) {
            if (size != 2)
                return 0;
            v->op = float_form(row.op);
            v->width = 32;
        }
        break;
    case MF_PERM:
        if (size == 3 || (size == 2 && !q && row.op != AV_TRN))
            return 0;
        break;
    // The source is a Q register and the result a D register, so Vm must be even, Vd may be odd,
    // and bytes is the result's 8. width is the narrow element: size 0 gives 8 bits, taken from
    // 16-bit ones.
    case MF_MOVN:
    case MF_QMOVN:
        if (size == 3 || !even(v->m))
            return 0;
        if (row.form == MF_MOVN)
            v->op = q ? AV_QMOVUN : AV_MOVN;
        else if (q)
            v->flags |= AV_UNSIGNED;
        v->bytes = 8;
        pairs_even = false;
        break;
    // The shift equals the element width, so a byte is shifted by 8 into a 16-bit result. The
    // extension bits are all shifted out, so signedness cannot affect the result and AV_UNSIGNED
    // is simply fixed.
    case MF_SHLL:
        if (size == 3 || q || !even(v->d))
            return 0;
        v->bytes = 16;
        v->flags = AV_SIMD | AV_UNSIGNED;
        v->imm = 8u << size;
        pairs_even = false;
        break;
    // width is the source element and aux the result element. bytes measures the destination: 8
    // when narrowing to half, 16 when widening, and only the Q-sized side has to be even.
    case MF_F16_TO:
    case MF_F32_FROM:
        if (size != 1 || q)
            return 0;
        v->aux = row.aux;
        v->imm = 0;
        if (row.form == MF_F16_TO) {
            v->width = 32;
            v->bytes = 8;
            if (!even(v->m))
                return 0;
        } else {
            v->width = 16;
            v->bytes = 16;
            if (!even(v->d))
                return 0;
        }
        pairs_even = false;
        break;
    case MF_ROUND:
        if (size != 2)
            return 0;
        // aux = 1 marks VRINTX, the same convention as VF_ROUNDX in vfp_data.
        v->aux = row.aux;
        v->imm = row.imm;
        break;
    case MF_CVT_RM:
    case MF_EST:
    case MF_ITOF:
    case MF_FTOI:
        if (size != 2)
            return 0;
        v->aux = row.aux;
        v->imm = row.imm;
        // For the directed conversions bit 7 is the unsigned bit, and each pair of rows is
        // identical. The other conversions take signedness from the row.
        if (row.unsign || (row.form == MF_CVT_RM && bit(w, 7)))
            v->flags |= AV_UNSIGNED;
        break;
    }
    // Vn is not tested because its field holds opcode and size bits in this group.
    if (pairs_even && q && !(even(v->d) && even(v->m)))
        return 0;
    return 1;
}

namespace {

// ---- Advanced SIMD: one register and a modified immediate ------------------------------

int modified_immediate(uint32_t w, KivArmVector *v)
{
    if (bit(w, 6) && !even(v->d))
        return 0;
    // The eight bits are scattered: the top one in bit 24, the next three in bits 18-16 and the
    // low four in bits 3-0.
    const uint64_t imm8 = bit(w, 24) << 7 | bits(w, 18, 16) << 4 | bits(w, 3, 0);
    const uint32_t cmode = bits(w, 11, 8), op = bit(w, 5);
    v->op = AV_IMM;
    bool invert = false;
    // For cmode 0-11 the byte is placed inside a 32- or 16-bit element, with the middle cmode bits
    // giving the byte position. cmode 4 with 0xAB gives 0xAB << 16 = 0x00AB0000.
    if (cmode < 8 || (cmode & 0xC) == 8) {
        const bool halves = cmode >= 8;
        v->width = halves ? 16 : 32;
        v->imm = imm8 << (8 * (halves ? (cmode >> 1 & 1) : (cmode >> 1 & 3)));
        // An odd cmode combines the immediate with the register: aux 1 is OR and aux 2 is bit
        // clear. The immediate stays uninverted for bit clear, as aux already says so. An even
        // cmode uses op to invert.
        if (cmode & 1)
            v->aux = op ? 2 : 1;
        else
            invert = op;
    } else if (cmode == 12 || cmode == 13) {
        v->width = 32;
        // These two forms fill with ones below the byte: 0x12 becomes 0x12FF or 0x12FFFF.
        v->imm = cmode == 12 ? (imm8 << 8 | 0xFF) : (imm8 << 16 | 0xFFFF);
        invert = op;
    } else if (cmode == 14) {
        if (!op) {
            v->width = 8;
            v->imm = imm8;
        } else {
            v->width = 64;
            // Each bit of imm8 becomes a whole byte, so 0x81 gives 0xFF000000000000FF. The OR
            // relies on imm having been cleared by kiv_arm_vector_decode.
            for (int i = 0; i < 8; i++)
                if (imm8 >> i & 1)
                    v->imm |= 0xFFull << (8 * i);
        }
    } else {
        if (op)
            return 0;
        v->width = 32;
        v->imm = vfp_expand((uint32_t)imm8, 32);
    }
    // The complement covers the whole field, so for elements narrower than it the bits above
    // v->width are set too. Only the low v->width bits are the element's value.
    if (invert)
        v->imm = ~v->imm;
    return 1;
}

// ---- Advanced SIMD: two registers and a shift amount -----------------------------------

enum ShiftForm : uint8_t {
    SH_NONE,
    SH_RIGHT,  // imm = right amount
    SH_LEFT,   // imm = left amount, AV_SCALAR
    SH_NARROW, // right amount, AV_ROUND from bit 6, L = 0, Vm even, bytes 8
    SH_LONG,   // VSHLL/VMOVL: left amount, L = 0, bit 6 = 0, Vd even, bytes 16
    SH_ITOF,   // fixed point to floating point
    SH_FTOI,   // floating point to fixed point
};
struct ShiftRow {
    KivArmVectorOp op;
    ShiftForm form;
};
// By opc (bits 11-8) and U (bit 24).
constexpr ShiftRow k_shift[16][2] = {
    {{AV_SHR, SH_RIGHT}, {AV_SHR, SH_RIGHT}},       {{AV_SRA, SH_RIGHT}, {AV_SRA, SH_RIGHT}},
    {{AV_RSHR, SH_RIGHT}, {AV_RSHR, SH_RIGHT}},     {{AV_RSRA, SH_RIGHT}, {AV_RSRA, SH_RIGHT}},
    {{AV_NONE, SH_NONE}, {AV_SRI, SH_RIGHT}},       {{AV_SHL, SH_LEFT}, {AV_SLI, SH_LEFT}},
    {{AV_NONE, SH_NONE}, {AV_QSHLU, SH_LEFT}},      {{AV_QSHL, SH_LEFT}, {AV_QSHL, SH_LEFT}},
    {{AV_SHRN, SH_NARROW}, {AV_QSHRUN, SH_NARROW}}, {{AV_QSHRN, SH_NARROW}, {AV_QSHRN, SH_NARROW}},
    {{AV_SHLL, SH_LONG}, {AV_SHLL, SH_LONG}},       {{AV_NONE, SH_NONE}, {AV_NONE, SH_NONE}},
    {{AV_NONE, SH_NONE}, {AV_NONE, SH_NONE}},       {{AV_NONE, SH_NONE}, {AV_NONE, SH_NONE}},
    {{AV_ITOF, SH_ITOF}, {AV_ITOF, SH_ITOF}},       {{AV_FTOI, SH_FTOI}, {AV_FTOI, SH_FTOI}},
};

// simd sends words here only after modified_immediate has taken those with L = 0 and imm6 below 8,
// so some size bit is set and the size below is well defined.
int shift_immediate(uint32_t w, KivArmVector *v)
{
    const uint32_t l = bit(w, 7), imm6 = bits(w, 21, 16), u = bit(w, 24), q = bit(w, 6);
    // The highest set bit of L:imm6 gives the element size, and the bits under it the amount.
    const uint32_t size = l ? 64 : imm6 >= 32 ? 32 : imm6 >= 16 ? 16 : 8;
    const uint32_t e = l << 6 | imm6;
    // For 32-bit elements with imm6 = 60, right is 64 - 60 = 4 and left is 60 - 32 = 28. Right
    // amounts run from 1 to the element size and left ones from 0 to size - 1. Only the one the
    // form needs is meaningful.
    const uint32_t right = 2 * size - e, left = e - size;
    const ShiftRow &row = k_shift[bits(w, 11, 8)][u];
    v->op = row.op;
    v->width = size;
    if (u)
        v->flags |= AV_UNSIGNED;
    switch (row.form) {
    case SH_NONE: return 0;
    case SH_RIGHT: v->imm = right; break;
    // AV_SHL and AV_QSHL are also produced by three_same for shifts by register. AV_SCALAR sets
    // this immediate form apart from those.
    case SH_LEFT:
        v->imm = left;
        v->flags |= AV_SCALAR;
        break;
    // Bit 6 means rounding here, not Q, so this returns before the common Q check. The source is a
    // Q register, the result a D register, and width is the narrow element.
    case SH_NARROW:
        if (l || !even(v->m))
            return 0;
        v->imm = right;
        v->bytes = 8;
        if (q)
            v->flags |= AV_ROUND;
        return 1;
    // A left amount of 0 is valid and is the plain widening move. Only the destination is a Q
    // register, so Vn and Vm need no test.
    case SH_LONG:
        if (l || q || !even(v->d))
            return 0;
        v->imm = left;
        v->bytes = 16;
        return 1;
    case SH_ITOF:
    case SH_FTOI:
        // Size 32 means imm6 is 32-63, so 64 - imm6 yields 1 to 32 fraction bits. The packing
        // matches VF_FIXED in vfp_data: imm6 = 48 gives 16 * 256 plus the rounding code.
        if (size != 32)
            return 0;
        v->aux = 32;
        v->imm = (64 - imm6) * 256 + (row.form == SH_FTOI ? AV_RZ : 0);
        break;
    }
    return !q || (even(v->d) && even(v->m));
}

// ---- Advanced SIMD: three registers of different lengths -------------------------------

enum DiffForm : uint8_t {
    DF_NONE,
    DF_LONG,   // Vd even
    DF_WIDE,   // Vd and Vn even
    DF_NARROW, // VADDHN/VSUBHN: bytes 8, Vn and Vm even, AV_ROUND with U
    DF_DOUBLE, // U = 0, size not 0
    DF_POLY,   // U = 0, size 0 or 2 (64-bit)
};
struct DiffRow {
    KivArmVectorOp op;
    DiffForm form;
};
constexpr DiffRow k_diff[16] = {
    {AV_ADDL, DF_LONG},    {AV_ADDW, DF_WIDE},     {AV_SUBL, DF_LONG},    {AV_SUBW, DF_WIDE},
    {AV_ADDHN, DF_NARROW}, {AV_ABAL, DF_LONG},     {AV_SUBHN, DF_NARROW}, {AV_ABDL, DF_LONG},
    {AV_MLAL, DF_LONG},    {AV_QDMLAL, DF_DOUBLE}, {AV_MLSL, DF_LONG},    {AV_QDMLSL, DF_DOUBLE},
    {AV_MULL, DF_LONG},    {AV_QDMULL, DF_DOUBLE}, {AV_PMULL, DF_POLY},   {AV_NONE, DF_NONE},
};

// Bit 6 is zero in this group, so simd's bytes of 8 is replaced by the Q-sized result. simd also
// filters out size 3, which belongs to other groups.
int three_diff(uint32_t w, KivArmVector *v)
{
    const uint32_t size = bits(w, 21, 20), u = bit(w, 24);
    const DiffRow &row = k_diff[bits(w, 11, 8)];
    v->op = row.op;
    v->width = 8u << size;
    v->bytes = 16;
    if (u)
        v->flags |= AV_UNSIGNED;
    switch (row.form) {
    case DF_NONE: return 0;
    case DF_LONG: break;
    case DF_WIDE:
        if (!even(v->n))
            return 0;
        break;
    // Here the sources are Q registers and the result a D register, so the final test on Vd does
    // not apply. U selects the rounding variant.
    case DF_NARROW:
        v->bytes = 8;
        if (u)
            v->flags |= AV_ROUND;
        return even(v->n) && even(v->m);
    case DF_DOUBLE:
        if (u || size == 0)
            return 0;
        break;
    case DF_POLY:
        if (u || (size != 0 && size != 2))
            return 0;
        // Size 2 stands for 64-bit polynomials, not the 32 bits that 8 << size would give.
        if (size == 2)
            v->width = 64;
        break;
    }
    // The remaining forms write a Q register. Vn matters only for DF_WIDE, checked above, and the
    // other sources are D registers.
    return even(v->d);
}

// ---- Advanced SIMD: two registers and a scalar -----------------------------------------

enum ScalarForm : uint8_t { SC_NONE, SC_SAME, SC_FLOAT, SC_LONG, SC_LONG_SIGNED };
// SC_SAME keeps the element width, SC_FLOAT does so for 32-bit floats only, and the SC_LONG forms
// write a Q register of double-width elements, with SC_LONG_SIGNED refusing bit 24.
struct ScalarRow {
    KivArmVectorOp op;
    ScalarForm form;
};
constexpr ScalarRow k_scalar[16] = {
    {AV_MLA, SC_SAME},    {AV_FMLA, SC_FLOAT},   {AV_MLAL, SC_LONG}, {AV_QDMLAL, SC_LONG_SIGNED},
    {AV_MLS, SC_SAME},    {AV_FMLS, SC_FLOAT},   {AV_MLSL, SC_LONG}, {AV_QDMLSL, SC_LONG_SIGNED},
    {AV_MUL, SC_SAME},    {AV_FMUL, SC_FLOAT},   {AV_MULL, SC_LONG}, {AV_QDMULL, SC_LONG_SIGNED},
    {AV_QDMULH, SC_SAME}, {AV_QRDMULH, SC_SAME}, {AV_NONE, SC_NONE}, {AV_NONE, SC_NONE},
};

int by_scalar(uint32_t w, KivArmVector *v)
{
    // Bit 24 is Q for the same-width forms but U for the long ones. Bit 6 is fixed at one in this
    // group, so the bytes set by simd cannot be used.
    const uint32_t size = bits(w, 21, 20), q = bit(w, 24), vm = bits(w, 3, 0);
    const ScalarRow &row = k_scalar[bits(w, 11, 8)];
    v->op = row.op;
    v->width = 8u << size;
    v->flags = AV_SIMD | AV_SCALAR;
    // m becomes the offset of the scalar itself. Halfwords use D0-D7 with a two-bit lane: vm 10
    // with bit 5 set is D2, lane 3, so 16 + 6 = 22. Words use D0-D15 with bit 5 as the lane, so
    // the same bits give 80 + 4 = 84.
    v->m = size == 1 ? (vm & 7) * 8 + (bit(w, 5) << 1 | vm >> 3) * 2 : vm * 8 + bit(w, 5) * 4;
    switch (row.form) {
    case SC_NONE: return 0;
    case SC_FLOAT:
        if (size != 2)
            return 0;
        [[fallthrough]];
    case SC_SAME: v->bytes = q ? 16 : 8; return !q || (even(v->d) && even(v->n));
    case SC_LONG_SIGNED:
        if (q)
            return 0;
        [[fallthrough]];
    case SC_LONG:
        if (q)
            v->flags |= AV_UNSIGNED;
        v->bytes = 16;
        return even(v->d);
    }
    return 0;
}

// ---- Element and structure loads and stores --------------------------------------------

struct MultiRow {
    // count is the number of elements in a structure, groups how many consecutive starting
    // registers repeat the pattern, and stride the register distance between elements of one
    // structure. {2, 2, 2} covers d, d+2 and then d+1, d+3.
    uint8_t count, groups, stride;
    uint8_t no_size3;  // size 3 rejected
    uint8_t no_align1; // align bit 5 rejected
    uint8_t no_align3; // align 11 rejected
};
// By type (bits 11-8); types above 1010 are rejected.
constexpr MultiRow k_multi[11] = {
    {4, 1, 1, 1, 0, 0}, {4, 1, 2, 1, 0, 0}, {1, 4, 1, 0, 0, 0}, {2, 2, 2, 1, 0, 0},
    {3, 1, 1, 1, 1, 0}, {3, 1, 2, 1, 1, 0}, {1, 3, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 0},
    {2, 1, 1, 1, 0, 1}, {2, 1, 2, 1, 0, 1}, {1, 2, 1, 0, 0, 1},
};

// The register offsets that simd stored in n and m are replaced by core register numbers: n is the
// base and m the index. d stays a vector offset.
int structure(uint32_t w, KivArmVector *v)
{
    const uint32_t rn = bits(w, 19, 16), rm = bits(w, 3, 0);
    v->op = AV_STRUCT;
    v->n = rn;
    v->m = rm;
    // Rm = 15 means no writeback. Rm = 13 is kept in m as it stands; the architecture uses it for
    // an increment by the transfer size.
    v->flags = AV_SIMD | (bit(w, 21) ? AV_LOAD : 0) | (rm != 15 ? AV_WB : 0);
    v->groups = v->stride = v->alignment = 1;
    if (rn == 15)
        return 0;
    if (!bit(w, 23)) { // multiple structures
        const uint32_t type = bits(w, 11, 8), size = bits(w, 7, 6), align = bits(w, 5, 4);
        // This must come before the look-up, as the field can reach 15 and k_multi has 11 rows.
        if (type > 10)
            return 0;
        const MultiRow &row = k_multi[type];
        if ((row.no_size3 && size == 3) || (row.no_align1 && (align & 2)) ||
            (row.no_align3 && align == 3))
            return 0;
        v->count = row.count;
        v->groups = row.groups;
        v->stride = row.stride;
        v->width = 8u << size;
        v->bytes = v->count * v->groups * 8;
        // A nonzero align field gives 8, 16 or 32 bytes (4 << 1 to 4 << 3), and zero asks for byte
        // alignment only.
        v->alignment = align ? 4u << align : 1;
    } else if (bits(w, 11, 10) == 3) { // one element to all lanes
        // Replicating to all lanes exists only as a load.
        if (!bit(w, 21))
            return 0;
        const uint32_t n = bits(w, 9, 8) + 1, size = bits(w, 7, 6), t = bit(w, 5);
        const uint32_t a = bit(w, 4);
        uint32_t ebytes = 1u << size;
        v->flags |= AV_REPLICATE;
        v->count = n;
        switch (n) {
        case 1:
            if (size == 3 || (a && size == 0))
                return 0;
            // For a single element the T bit asks for a second register holding the same data,
            // hence groups. For two to four elements it is the register spacing, hence stride.
            v->groups = t + 1;
            v->alignment = a ? ebytes : 1;
            break;
        case 2:
            if (size == 3)
                return 0;
            v->stride = t + 1;
            v->alignment = a ? 2 * ebytes : 1;
            break;
        case 3:
            if (size == 3 || a)
                return 0;
            v->stride = t + 1;
            break;
        default:
            v->stride = t + 1;
            // Size 3 is not a 64-bit element here but 32-bit elements with 16-byte alignment,
            // valid only with the align bit set. ebytes was computed as 8 and must be put back to
            // 4 before width and bytes are derived.
            if (size == 3) {
                if (!a)
                    return 0;
                ebytes = 4;
                v->alignment = 16;
            } else {
                v->alignment = !a ? 1 : size == 2 ? 8 : 4 * ebytes;
            }
            break;
        }
        v->width = ebytes * 8;
        // bytes is what is read from memory, one structure, however many lanes or registers
        // receive it.
        v->bytes = n * ebytes;
    } else { // one element to one lane
        // Size 3 went to the branch above, so this is 0-2. The four bits of ia hold the lane at
        // the top, then the spacing bit if there is one, then alignment.
        const uint32_t size = bits(w, 11, 10), n = bits(w, 9, 8) + 1, ia = bits(w, 7, 4);
        const uint32_t ebytes = 1u << size;
        v->flags |= AV_LANE;
        v->count = n;
        v->width = 8u << size;
        // With size 1 and ia = 1010, the lane is 10 >> 2 = 2, and bit 1 of ia is set, which gives
        // stride 2 for two or more elements.
        v->lane = ia >> (size + 1);
        v->bytes = n * ebytes;
        // Byte elements have no spacing bit, since their lane number takes three of the four bits.
        // A single element has no second register to space.
        if (n > 1 && size > 0 && (ia >> size & 1))
            v->stride = 2;
        switch (n) {
        // With one element there is no spacing, so that bit must be zero, and a byte has no
        // alignment option either. For words the two low bits are either both clear or both set,
        // the latter meaning 4-byte alignment.
        case 1:
            if (size == 0 && (ia & 1))
                return 0;
            if (size == 1) {
                if (ia & 2)
                    return 0;
                v->alignment = (ia & 1) ? 2 : 1;
            }
            if (size == 2) {
                if ((ia & 4) || ((ia & 3) != 0 && (ia & 3) != 3))
                    return 0;
                v->alignment = (ia & 3) ? 4 : 1;
            }
            break;
        case 2:
            if (size == 2 && (ia & 2))
                return 0;
            v->alignment = (ia & 1) ? 2 * ebytes : 1;
            break;
        // Three-element structures have no alignment option, so the align bits must be zero: one
        // bit for bytes and halfwords, two for words.
        case 3:
            if (size < 2 ? (ia & 1) : (ia & 3))
                return 0;
            break;
        default:
            // Words have a two-bit align field here: 1 is 8 bytes, 2 is 16 and 3 is invalid.
            // Smaller elements align to the whole structure.
            if (size == 2) {
                if ((ia & 3) == 3)
                    return 0;
                v->alignment = (ia & 3) == 1 ? 8 : (ia & 3) == 2 ? 16 : 1;
            } else {
                v->alignment = (ia & 1) ? 4 * ebytes : 1;
            }
            break;
        }
    }
    // The highest register touched must be D31 or lower, because the list does not wrap. Four
    // elements with stride 2 starting at D26 would reach 26 + 6 = 32 and are refused.
    const uint32_t last = v->d / 8 + v->groups - 1 + v->stride * (v->count - 1);
    return last <= 31;
}

// ---- Advanced SIMD -----------------------------------------------------------------------

int simd(uint32_t w, KivArmVector *v)
{
    // These defaults suit most groups. A group in which bit 6 is not Q, or where the fields hold
    // something else, overwrites them.
    v->d = dreg_d(w);
    v->n = dreg_n(w);
    v->m = dreg_m(w);
    v->bytes = bit(w, 6) ? 16 : 8;
    v->flags = AV_SIMD;
    // The AES words and the two SHA patterns after them also match the two-register miscellaneous
    // pattern, where k_misc has AV_NONE for them. They must be tested before misc_neon or they
    // would be rejected.
    if ((w & 0xFFBF0F10) == 0xF3B00300) { // AESE, AESD, AESMC, AESIMC
        v->op = AV_CRYPTO;
        v->aux = bits(w, 7, 6);
        return even(v->d) && even(v->m);
    }
    if ((w & 0xFFBF0FD0) == 0xF3B902C0) { // SHA1H
        v->op = AV_CRYPTO;
        v->aux = 11;
        return even(v->d) && even(v->m);
    }
    if ((w & 0xFFBF0F90) == 0xF3BA0380) { // SHA1SU1, SHA256SU0
        v->op = AV_CRYPTO;
        v->aux = 12 + bit(w, 6);
        return even(v->d) && even(v->m);
    }
    // These fall in the part of the three-register space that k_same marks SF_NONE, so they come
    // before three_same. aux runs from 4 to 10; U = 1 with size 3 would give 11, the number used
    // for SHA1H, and is refused.
    if ((w & 0xFE800F50) == 0xF2000C40) { // SHA1C .. SHA256SU1
        const uint32_t u = bit(w, 24), size = bits(w, 21, 20);
        v->op = AV_CRYPTO;
        v->aux = 4 + 4 * u + size;
        if (u && size == 3)
            return 0;
        return even(v->d) && even(v->n) && even(v->m);
    }
    if ((w & 0xFE800000) == 0xF2000000)
        return three_same(w, v);
    if ((w & 0xFFB00010) == 0xF2B00000) { // VEXT
        v->op = AV_EXT;
        v->width = 8;
        v->imm = bits(w, 11, 8);
        // imm is the first byte taken from the register pair and must lie in the first vector, so
        // the D form allows 0-7 and the Q form 0-15.
        if (v->imm >= v->bytes)
            return 0;
        return !bit(w, 6) || (even(v->d) && even(v->n) && even(v->m));
    }
    // Bit 6 chooses between the two operations, so bytes is reset to 8. aux is the number of table
    // registers, and the last must not pass D31: three from D30 would need D32.
    if ((w & 0xFFB00C10) == 0xF3B00800) { // VTBL, VTBX
        const uint32_t len = bits(w, 9, 8);
        v->op = bit(w, 6) ? AV_TBX : AV_TBL;
        v->width = 8;
        v->bytes = 8;
        v->aux = len + 1;
        return v->n / 8 + len <= 31;
    }
    if ((w & 0xFFB00F90) == 0xF3B00C00) { // VDUP from a scalar
        const uint32_t imm4 = bits(w, 19, 16);
        if (!(imm4 & 7))
            return 0;
        // The lowest set bit of imm4 gives the element size and the bits above it the lane. For
        // 0110, s is 1 and the lane is 6 >> 2 = 1, so m moves on by 2 bytes. Values with the low
        // three bits clear name no size.
        const uint32_t s = (imm4 & 1) ? 0 : (imm4 & 2) ? 1 : 2;
        v->op = AV_DUP;
        v->width = 8u << s;
        v->m += (imm4 >> (s + 1)) * (v->width / 8);
        return !bit(w, 6) || even(v->d);
    }
    if ((w & 0xFFB00810) == 0xF3B00000)
        return misc_neon(w, v);
    // This is the part of the shift pattern with L = 0 and imm6 below 8, so it has to be tested
    // before shift_immediate.
    if ((w & 0xFEB80090) == 0xF2800010)
        return modified_immediate(w, v);
    if ((w & 0xFE800010) == 0xF2800010)
        return shift_immediate(w, v);
    // Size 3 in this range belongs to VEXT and the table, duplicate and miscellaneous groups
    // handled above. Words of it that none of them matched fall through to the final rejection.
    if ((w & 0xFE800050) == 0xF2800000 && bits(w, 21, 20) != 3)
        return three_diff(w, v);
    if ((w & 0xFE800050) == 0xF2800040 && (bits(w, 21, 20) == 1 || bits(w, 21, 20) == 2))
        return by_scalar(w, v);
    if ((w & 0xFF100000) == 0xF4000000)
        return structure(w, v);
    return 0;
}

} // namespace

// Returns nonzero for a valid instruction and 0 otherwise. After a 0 the structure may be partly
// filled, since the families write fields before their last checks, so its contents must not be
// used.
int kiv_arm_vector_decode(uint32_t w, KivArmVector *v)
{
    // The families set only the fields they need and build some with OR, so they depend on
    // starting from zero.
    memset(v, 0, sizeof *v);
    // A top nibble other than 0xF is a condition code. It is not stored in v, so the caller has to
    // evaluate it from the word.
    if (w >> 28 != 0xF)
        return conditional(w, v);
    if ((w & 0xFF000E10) == 0xFE000A00)
        return v8_fp(w, v);
    return simd(w, v);
}
