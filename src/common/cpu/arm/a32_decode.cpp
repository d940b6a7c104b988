// The A32 decoder: one 32-bit ARM word into its instruction class.
//
// Two ordered tables of patterns, one for the unconditional space (condition 0xF) and one
// for the conditional space; the first row whose mask matches (and whose exclusion, if
// any, does not) decides, and its check answers the class or KIV_A32_UNDEFINED. A word
// never falls through to a later row once a row matched, so each encoding has exactly one
// place here. Before both tables, every word the VFP and Advanced SIMD decoder accepts is
// KIV_A32_VECTOR.
//
// The checks turn the register combinations that the architecture calls UNPREDICTABLE and
// the emitters do not handle (the PC as a data register, equal destinations, writeback
// into the transferred register, odd pairs, empty lists) into KIV_A32_UNDEFINED.
#include "common/cpu/arm/arm_decode.h"

#include <stddef.h>

namespace {

inline uint32_t bits(uint32_t w, int hi, int lo)
{
    return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
inline uint32_t bit(uint32_t w, int b)
{
    return (w >> b) & 1;
}
inline uint32_t rn(uint32_t w)
{
    return bits(w, 19, 16);
}
inline uint32_t rd(uint32_t w)
{
    return bits(w, 15, 12);
}
inline uint32_t rs(uint32_t w)
{
    return bits(w, 11, 8);
}
inline uint32_t rm(uint32_t w)
{
    return bits(w, 3, 0);
}
inline KivA32Kind when(bool ok, KivA32Kind k)
{
    return ok ? k : KIV_A32_UNDEFINED;
}

using Check = KivA32Kind (*)(uint32_t w);
struct Row {
    uint32_t mask, value;
    uint32_t not_mask, not_value; // a word matching this too is left to the later rows
    Check check;
};

template <KivA32Kind K>
KivA32Kind always(uint32_t)
{
    return K;
}

// ---- The unconditional space -----------------------------------------------------------

KivA32Kind preload(uint32_t w)
{
    return when(!(bit(w, 25) && (bit(w, 4) || rm(w) == 15)), KIV_A32_HINT);
}
KivA32Kind preload_write(uint32_t w)
{
    return when(preload(w) == KIV_A32_HINT && rn(w) != 15, KIV_A32_HINT);
}
KivA32Kind barrier(uint32_t w)
{
    const uint32_t low = w & 0xFF;
    // ISB SY; DSB and DMB with an option whose low bits name a shareability.
    return when(low == 0x6F || ((low >> 5) == 2 && (low & 3)), KIV_A32_BARRIER);
}

constexpr Row k_unconditional[] = {
    {0x0E000000, 0x0A000000, 0, 1, always<KIV_A32_BLX_IMM>},
    {0xFFFFFFFF, 0xF57FF01F, 0, 1, always<KIV_A32_CLREX>},
    {0xFFFFFDFF, 0xF1010000, 0, 1, always<KIV_A32_SETEND>},
    {0xFC70F000, 0xF450F000, 0, 1, preload},       // PLI, PLD
    {0xFD70F000, 0xF510F000, 0, 1, preload_write}, // PLDW
    {0xFFFFFF00, 0xF57FF000, 0, 1, barrier},
};

// ---- The conditional space -------------------------------------------------------------

KivA32Kind bx(uint32_t w)
{
    return when(rm(w) != 15, KIV_A32_BX);
}
KivA32Kind bkpt(uint32_t w)
{
    return when(w >> 28 == 0xE, KIV_A32_BKPT);
}
KivA32Kind mrs(uint32_t w)
{
    return when(rd(w) != 15 && !bit(w, 22), KIV_A32_MRS);
}
KivA32Kind msr_register(uint32_t w)
{
    return when(rn(w) != 0 && rm(w) != 15, KIV_A32_MSR);
}
KivA32Kind msr_immediate(uint32_t w)
{
    return when(rn(w) != 0, KIV_A32_MSR);
}
KivA32Kind movw_movt(uint32_t w)
{
    return when(rd(w) != 15, bit(w, 22) ? KIV_A32_MOVT : KIV_A32_MOVW);
}
KivA32Kind clz(uint32_t w)
{
    return when(rd(w) != 15 && rm(w) != 15, KIV_A32_CLZ);
}
KivA32Kind rev(uint32_t w)
{
    return when(rd(w) != 15 && rm(w) != 15, KIV_A32_REV);
}
KivA32Kind extend(uint32_t w)
{
    // Rn = 15 is the plain extend; op1 x01 is unallocated.
    return when(bits(w, 21, 20) != 1 && rm(w) != 15 && bits(w, 9, 8) == 0 && rd(w) != 15,
                KIV_A32_EXTEND);
}
KivA32Kind extract(uint32_t w)
{
    return when(rd(w) != 15 && rm(w) != 15 && bits(w, 11, 7) + bits(w, 20, 16) < 32,
                KIV_A32_BITFIELD);
}
KivA32Kind insert(uint32_t w)
{
    // Rm = 15 is BFC.
    return when(rd(w) != 15 && bits(w, 20, 16) >= bits(w, 11, 7), KIV_A32_BITFIELD);
}
KivA32Kind parallel(uint32_t w)
{
    const uint32_t op2 = bits(w, 7, 5);
    return when(bits(w, 11, 8) == 15 && rn(w) != 15 && bits(w, 21, 20) != 0 && op2 != 5 &&
                    op2 != 6 && rd(w) != 15 && rm(w) != 15,
                KIV_A32_PARALLEL);
}
KivA32Kind three_regs_no_pc(uint32_t w, KivA32Kind k)
{
    return when(rn(w) != 15 && rd(w) != 15 && rm(w) != 15, k);
}
KivA32Kind pack(uint32_t w)
{
    return three_regs_no_pc(w, KIV_A32_PACK);
}
KivA32Kind select(uint32_t w)
{
    return three_regs_no_pc(w, KIV_A32_SELECT);
}
KivA32Kind saturate(uint32_t w)
{
    return when(rd(w) != 15 && rm(w) != 15, KIV_A32_SATURATE);
}
// The multiplies of the media space: bits 19:16 destination (or RdHi), 15:12 accumulator
// (or RdLo), 11:8 and 3:0 operands.
KivA32Kind signed_multiply(uint32_t w)
{
    const uint32_t hi = rn(w), acc = rd(w), op1 = bits(w, 22, 20), op2 = bits(w, 7, 5);
    if (rm(w) == 15 || hi == 15 || rs(w) == 15)
        return KIV_A32_UNDEFINED;
    switch (op1) {
    case 0: return when(!bit(w, 7), KIV_A32_DUAL_MUL);
    case 4: return when(acc != 15 && op2 < 4 && acc != hi, KIV_A32_DUAL_MUL);
    case 5: return when(op2 < 2 || (op2 >= 6 && acc != 15), KIV_A32_DUAL_MUL);
    default: return KIV_A32_UNDEFINED;
    }
}
KivA32Kind abs_diff(uint32_t w)
{
    return when(rm(w) != 15 && rn(w) != 15 && rs(w) != 15, KIV_A32_ABS_DIFF);
}
KivA32Kind crc32(uint32_t w)
{
    return when(w >> 28 == 0xE && bits(w, 22, 21) != 3 && bits(w, 11, 10) == 0 && !bit(w, 8),
                three_regs_no_pc(w, KIV_A32_CRC32));
}
KivA32Kind qarith(uint32_t w)
{
    return when(bits(w, 11, 8) == 0, three_regs_no_pc(w, KIV_A32_QARITH));
}
KivA32Kind half_multiply(uint32_t w)
{
    const uint32_t op = bits(w, 22, 21), acc = rd(w);
    if (rm(w) == 15 || rn(w) == 15 || rs(w) == 15)
        return KIV_A32_UNDEFINED;
    if (op == 3 || (op == 1 && bit(w, 5))) // SMULxy, SMULWy
        return when(acc == 0, KIV_A32_HALF_MUL);
    return when(acc != 15 && (op != 2 || acc != rn(w)), KIV_A32_HALF_MUL);
}
KivA32Kind long_multiply(uint32_t w)
{
    return when(rm(w) != 15 && rs(w) != 15 && rd(w) != 15 && rn(w) != 15 && rd(w) != rn(w),
                KIV_A32_MULL);
}
KivA32Kind divide(uint32_t w)
{
    return when(rm(w) != 15 && rs(w) != 15 && rn(w) != 15, KIV_A32_DIV);
}
KivA32Kind multiply(uint32_t w)
{
    if (rn(w) == 15 || rs(w) == 15 || rm(w) == 15)
        return KIV_A32_UNDEFINED;
    return when(bit(w, 21) ? rd(w) != 15 : rd(w) == 0, KIV_A32_MUL);
}
KivA32Kind multiply_subtract(uint32_t w)
{
    return when(rn(w) != 15 && rd(w) != 15 && rs(w) != 15 && rm(w) != 15, KIV_A32_MLS);
}
// Exclusives and load-acquire/store-release: size 00 word, 01 doubleword, 10 byte,
// 11 halfword; bits 11:8 1100 plain acquire/release, 1110 acquire/release exclusive, 1111
// plain exclusive.
KivA32Kind exclusive(uint32_t w)
{
    const uint32_t load = bit(w, 20), size = bits(w, 22, 21), form = bits(w, 11, 8);
    const uint32_t base = rn(w), t = rd(w), low = rm(w);
    if (form == 0xC) {
        if (size == 1 || base == 15)
            return KIV_A32_UNDEFINED;
        return when(load ? t != 15 && low == 15 : t == 15 && low != 15, KIV_A32_ACQUIRE_RELEASE);
    }
    if (base == 15 || t == 15 || form < 0xE || (load && low != 15))
        return KIV_A32_UNDEFINED;
    // A store holds the status register in 15:12 and the data register in 3:0.
    if (!load && (t == low || t == base || low == 15))
        return KIV_A32_UNDEFINED;
    if (size != 1)
        return KIV_A32_EXCLUSIVE;
    const uint32_t first = load ? t : low;
    return when(!(first & 1) && first <= 12 && (load || t != first + 1), KIV_A32_EXCLUSIVE);
}
KivA32Kind extra(uint32_t w)
{
    const uint32_t p = bit(w, 24), wb = !p || bit(w, 21), t = rd(w), base = rn(w);
    if (!bit(w, 22) && (bits(w, 11, 8) != 0 || rm(w) == 15))
        return KIV_A32_UNDEFINED;
    if (wb && (base == 15 || base == t))
        return KIV_A32_UNDEFINED;
    if (t == 15)
        return KIV_A32_UNDEFINED;
    if (!bit(w, 20) && bit(w, 6)) { // LDRD, STRD
        if ((t & 1) || t == 14 || (!p && bit(w, 21)) || (wb && base == t + 1))
            return KIV_A32_UNDEFINED;
    }
    return KIV_A32_EXTRA;
}
KivA32Kind single(uint32_t w)
{
    const uint32_t wb = !bit(w, 24) || bit(w, 21);
    if (bit(w, 25) && (bit(w, 4) || rm(w) == 15))
        return KIV_A32_UNDEFINED;
    if (wb && (rn(w) == 15 || rn(w) == rd(w)))
        return KIV_A32_UNDEFINED;
    return when(!(bit(w, 22) && rd(w) == 15), KIV_A32_SINGLE);
}
KivA32Kind multiple(uint32_t w)
{
    return when(rn(w) != 15 && !bit(w, 22) && (w & 0xFFFF) != 0, KIV_A32_MULTIPLE);
}
KivA32Kind data(uint32_t w)
{
    const uint32_t opcode = bits(w, 24, 21), s = bit(w, 20);
    if (!bit(w, 25) && bit(w, 4) && (rn(w) == 15 || rm(w) == 15 || bit(w, 7) || rs(w) == 15))
        return KIV_A32_UNDEFINED;
    if ((opcode >> 2) == 2) // TST, TEQ, CMP, CMN; with S = 0 the miscellaneous space
        return when(s && rd(w) == 0, KIV_A32_DATA);
    if (s && rd(w) == 15) // exception return
        return KIV_A32_UNDEFINED;
    if ((opcode == 13 || opcode == 15) && rn(w) != 0)
        return KIV_A32_UNDEFINED;
    return KIV_A32_DATA;
}

constexpr Row k_conditional[] = {
    {0x0FFFFFD0, 0x012FFF10, 0, 1, bx}, // BX, BLX (register)
    {0x0FF000F0, 0x01200070, 0, 1, bkpt},
    {0x0F000E10, 0x0E000E10, 0, 1, always<KIV_A32_COPROC>}, // MCR, MRC to CP14/CP15
    {0x0FE00E00, 0x0C400E00, 0, 1, always<KIV_A32_COPROC>}, // MCRR, MRRC to CP14/CP15
    {0x0F000000, 0x0F000000, 0, 1, always<KIV_A32_SVC>},
    {0x0E000000, 0x0A000000, 0, 1, always<KIV_A32_BRANCH>},
    {0x0FFFFF00, 0x0320F000, 0, 1, always<KIV_A32_HINT>},
    {0x0FBF0FFF, 0x010F0000, 0, 1, mrs},
    {0x0FF0FFF0, 0x0120F000, 0, 1, msr_register},
    {0x0FF0F000, 0x0320F000, 0, 1, msr_immediate},
    {0x0FF00000, 0x03400000, 0, 1, movw_movt},
    {0x0FF00000, 0x03000000, 0, 1, movw_movt},
    {0x0FFF0FF0, 0x016F0F10, 0, 1, clz},
    {0x0FFF0FF0, 0x06BF0F30, 0, 1, rev}, // REV
    {0x0FFF0FF0, 0x06BF0FB0, 0, 1, rev}, // REV16
    {0x0FFF0FF0, 0x06FF0F30, 0, 1, rev}, // RBIT
    {0x0FFF0FF0, 0x06FF0FB0, 0, 1, rev}, // REVSH
    {0x0F8000F0, 0x06800070, 0, 1, extend},
    {0x0FE00070, 0x07A00050, 0, 1, extract}, // SBFX
    {0x0FE00070, 0x07E00050, 0, 1, extract}, // UBFX
    {0x0FE00070, 0x07C00010, 0, 1, insert},  // BFI, BFC
    {0x0F800010, 0x06000010, 0, 1, parallel},
    {0x0FF00030, 0x06800010, 0, 1, pack},
    {0x0FF00FF0, 0x06800FB0, 0, 1, select},
    {0x0FA00030, 0x06A00010, 0, 1, saturate},                          // SSAT, USAT
    {0x0FB00FF0, 0x06A00F30, 0, 1, saturate},                          // SSAT16, USAT16
    {0x0F800010, 0x07000010, 0x0FD00010, 0x07100010, signed_multiply}, // not SDIV, UDIV
    {0x0FF000F0, 0x07800010, 0, 1, abs_diff},
    {0x0F9000F0, 0x01000040, 0, 1, crc32},
    {0x0F9000F0, 0x01000050, 0, 1, qarith},
    {0x0F900090, 0x01000080, 0, 1, half_multiply},
    {0x0FF000F0, 0x00400090, 0, 1, long_multiply}, // UMAAL
    {0x0FD0F0F0, 0x0710F010, 0, 1, divide},
    {0x0F8000F0, 0x00800090, 0, 1, long_multiply}, // UMULL, UMLAL, SMULL, SMLAL
    {0x0FC000F0, 0x00000090, 0, 1, multiply},
    {0x0FF000F0, 0x00600090, 0, 1, multiply_subtract},
    {0x0F8000F0, 0x01800090, 0, 1, exclusive},
    {0x0E000090, 0x00000090, 0x0E0000F0, 0x00000090, extra}, // bits 6:5 not 00
    {0x0C000000, 0x04000000, 0, 1, single},
    {0x0E000000, 0x08000000, 0, 1, multiple},
    {0x0C000000, 0x08000000, 0, 1, always<KIV_A32_UNDEFINED>},
    {0x0C000000, 0x0C000000, 0, 1, always<KIV_A32_UNDEFINED>},
    {0x00000000, 0x00000000, 0, 1, data},
};

// The rows that can match a word, by its bits 27:25, in table order: a decode looks at a
// handful of rows instead of all of them.
template <size_t N>
struct Buckets {
    uint8_t count[8] = {};
    uint8_t rows[8][N] = {};
};
template <size_t N>
constexpr Buckets<N> bucket(const Row (&rows)[N])
{
    Buckets<N> b;
    for (uint32_t top = 0; top < 8; top++)
        for (size_t r = 0; r < N; r++) {
            const uint32_t m = rows[r].mask & 0x0E000000;
            if (((top << 25) & m) == (rows[r].value & m))
                b.rows[top][b.count[top]++] = (uint8_t)r;
        }
    return b;
}
constexpr auto k_unconditional_buckets = bucket(k_unconditional);
constexpr auto k_conditional_buckets = bucket(k_conditional);

template <size_t N>
KivA32Kind first_match(const Row (&rows)[N], const Buckets<N> &b, uint32_t w)
{
    const uint32_t top = w >> 25 & 7;
    for (unsigned k = 0; k < b.count[top]; k++) {
        const Row &r = rows[b.rows[top][k]];
        if ((w & r.mask) == r.value && (w & r.not_mask) != r.not_value)
            return r.check(w);
    }
    return KIV_A32_UNDEFINED;
}

// Whether w lies in a space the vector decoder takes words from (it refuses every other
// word), so the others skip it.
bool vector_space(uint32_t w)
{
    if (w >> 28 != 0xF)
        return (w >> 26 & 3) == 3;
    const uint32_t op = w >> 24 & 15;
    return op == 2 || op == 3 || op == 4 || op == 0xE;
}

} // namespace

KivA32Kind kiv_a32_decode(uint32_t w)
{
    KivArmVector v;
    if (vector_space(w) && kiv_arm_vector_decode(w, &v))
        return KIV_A32_VECTOR;
    if (w >> 28 == 0xF)
        return first_match(k_unconditional, k_unconditional_buckets, w);
    return first_match(k_conditional, k_conditional_buckets, w);
}

KivA32Kind kiv_a32_decode_profile(KivArmProfile profile, uint32_t w)
{
    return profile == KIV_ARM_PROFILE_A57 ? kiv_a32_decode(w) : KIV_A32_UNDEFINED;
}
