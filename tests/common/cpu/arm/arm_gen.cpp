// See arm_gen.h.
#include "common/cpu/arm/arm_gen.h"

#include <string>

#include "common/cpu/arm/arm_decode.h"

namespace {

// A SplitMix64 generator: the state moves on by a fixed odd step and each output is a scrambled
// copy of it, so one 64-bit seed fixes the whole sequence of draws. Adding, removing or moving a
// draw anywhere changes what is generated after it.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t u32() { return (uint32_t)next(); }
    // n must not be zero, since this is a plain modulo. The bias towards small results is
    // negligible because n is tiny next to 64 bits.
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
    // below(100) gives 0 to 99, so chance(0) never holds and chance(100) always does.
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// Register values: often a boundary of the shifter, the adder or the lanes.
uint32_t value(Rng &r)
{
    static const uint32_t k_special[] = {
        0,          1,          2,          31,         32,         33,         255,
        256,        0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x7FFF,
        0x8000,     0xFFFF,     0x10000,    0xFFFF8000, 0x00FF00FF, 0x80008000, 0x7FFF7FFF,
        0x7F7F7F7F, 0x80808080, 0xFFFF0000, 0x0000FFFF, 0x40000000, 0xC0000000, 0x000000FF};
    // Three draws in eight take a boundary value, one a small number and four a fully random word.
    switch (r.below(8)) {
    case 0:
    case 1:
    case 2: return k_special[r.below(sizeof k_special / sizeof *k_special)];
    // A shift by register uses only the low byte of the amount, so 0 to 255 are taken as they are
    // and 256 to 299 act as 0 to 43.
    case 3: return r.below(300);
    default: return r.u32();
    }
}

uint32_t flags(Rng &r)
{
    // The top five bits are N, Z, C, V and Q, and bits 16 to 19 are the GE flags that SEL reads.
    // All other status bits stay zero.
    return (r.u32() & 0xF8000000u) | (r.u32() & 0x000F0000u);
}

void fill(ArmCase *c, Rng &r)
{
    // r0 to r14 only. The PC is not a random value here; each generator sets the block's address
    // in addr.
    for (int i = 0; i < 15; i++)
        c->regs[i] = value(r);
    c->flags = flags(r);
}

// A block address in the middle of its window, so branch targets fit on both sides.
uint32_t place(Rng &r, bool thumb)
{
    // The offset into the window runs from 0x4000 to 0xBFFC in words. Thumb callers may add 2 to
    // start a block on a halfword boundary.
    return (thumb ? DIFF_CODE_T : DIFF_CODE_A) + 0x4000 + 4 * r.below(0x2000);
}

// A branch target in the window of the given state, away from the block.
uint32_t target_in(Rng &r, bool thumb, uint32_t block, uint32_t bytes)
{
    const uint32_t base = thumb ? DIFF_CODE_T : DIFF_CODE_A;
    for (;;) {
        // Leaves 0x100 bytes unused at either end of the window and rounds down to a word, which
        // is the alignment an A32 target needs. The Thumb line below may then add a halfword.
        uint32_t t = base + 0x100 + (r.below(DIFF_CODE_SIZE - 0x200) & ~3u);
        if (thumb)
            t += 2 * r.below(2);
        // A target is accepted only if it lies more than 8 bytes before the block or more than 8
        // bytes past its end, so a taken branch cannot land back in the block under test.
        if (t + 8 < block || t > block + bytes + 8)
            return t;
    }
}

uint32_t cond(Rng &r)
{
    // 14 is AL. With the 40% forced here and one in fifteen of the rest, about 44% of words run
    // unconditionally. 15 is never drawn because that value selects a separate instruction space
    // and is no condition.
    return r.chance(40) ? 14 : r.below(15);
}

// ---- A32 --------------------------------------------------------------------------------

struct Pattern {
    KivA32Kind kind;
    // Bits set in mask are fixed to those of value and the others are drawn at random. value must
    // have no bit outside mask, since draw ORs it in as it is.
    uint32_t mask, value;
};

// Rows are drawn with equal weight, so a class with several rows comes up more often: data
// processing has three, one for any operand, one for immediates and one for shifts by register.
// The masks may be loose, because draw checks every word with the decoder.
constexpr Pattern k_a32_data[] = {
    {KIV_A32_DATA, 0x0C000000, 0x00000000},     {KIV_A32_DATA, 0x0E000000, 0x02000000},
    {KIV_A32_DATA, 0x0E000090, 0x00000010},     {KIV_A32_MUL, 0x0F0000F0, 0x00000090},
    {KIV_A32_MULL, 0x0F8000F0, 0x00800090},     {KIV_A32_MULL, 0x0FF000F0, 0x00400090},
    {KIV_A32_MLS, 0x0FF000F0, 0x00600090},      {KIV_A32_MOVW, 0x0FF00000, 0x03000000},
    {KIV_A32_MOVT, 0x0FF00000, 0x03400000},     {KIV_A32_DIV, 0x0FD0F0F0, 0x0710F010},
    {KIV_A32_CLZ, 0x0FFF0FF0, 0x016F0F10},      {KIV_A32_REV, 0x0FBF0F70, 0x06BF0F30},
    {KIV_A32_EXTEND, 0x0F8003F0, 0x06800070},   {KIV_A32_BITFIELD, 0x0FA00070, 0x07A00050},
    {KIV_A32_BITFIELD, 0x0FE00070, 0x07C00010}, {KIV_A32_MRS, 0x0FFF0FFF, 0x010F0000},
    {KIV_A32_MSR, 0x0FF2FFF0, 0x0120F000},      {KIV_A32_MSR, 0x0FF2F000, 0x0320F000},
    {KIV_A32_PARALLEL, 0x0F800010, 0x06000010}, {KIV_A32_SATURATE, 0x0FA00030, 0x06A00010},
    {KIV_A32_SATURATE, 0x0FB00FF0, 0x06A00F30}, {KIV_A32_PACK, 0x0FF00030, 0x06800010},
    {KIV_A32_SELECT, 0x0FF00FF0, 0x06800FB0},   {KIV_A32_QARITH, 0x0F9000F0, 0x01000050},
    {KIV_A32_HALF_MUL, 0x0F900090, 0x01000080}, {KIV_A32_DUAL_MUL, 0x0F800010, 0x07000010},
    {KIV_A32_ABS_DIFF, 0x0FF000F0, 0x07800010}, {KIV_A32_CRC32, 0x0F9000F0, 0x01000040},
};

// A word of the pattern's class, with a random condition (AL where the class needs it).
uint32_t draw(Rng &r, const Pattern &p)
{
    // Draws until the decoder agrees with the row's class. A row that no word can satisfy would
    // loop here forever, so a new row has to match what kiv_a32_decode returns.
    for (;;) {
        // The top four bits are masked off first so that the condition can simply be ORed in.
        uint32_t w = (r.u32() & ~p.mask & 0x0FFFFFFF) | p.value | cond(r) << 28;
        if (p.kind == KIV_A32_CRC32)
            w = (w & 0x0FFFFFFF) | 0xE0000000;
        // Rd = 15 would turn a data word into a jump and end the block early, so the field is
        // drawn again from r0 to r14.
        if (p.kind == KIV_A32_DATA && (w >> 12 & 15) == 15)
            w = (w & ~0xF000u) | r.below(15) << 12;
        // Immediate shift amounts at their boundaries more often than 3 in 32.
        static const uint32_t k_imm5[4] = {0, 1, 31, 16};
        // Bits 25 and 4 both clear mark an operand with an immediate shift, whose amount sits in
        // bits 7 to 11. An amount of 0 is a case of its own: it encodes 32 for LSR and ASR, and
        // RRX for ROR.
        if (r.chance(40) && !(w >> 25 & 1) && !(w >> 4 & 1))
            w = (w & ~0xF80u) | k_imm5[r.below(4)] << 7;
        // This check is needed even though the mask was applied: the changes above can overwrite
        // bits the row fixes. A HALF_MUL word needs bit 7 set, for example, and shift amounts 0
        // and 16 clear it; such a word is thrown away and drawn again.
        if (kiv_a32_decode(w) == p.kind)
            return w;
    }
}

uint32_t a32_data_word(Rng &r)
{
    return draw(r, k_a32_data[r.below(sizeof k_a32_data / sizeof *k_a32_data)]);
}

// The registers a data word of k_a32_data may write (a superset is fine).
uint32_t a32_writes(uint32_t w)
{
    const KivA32Kind k = kiv_a32_decode(w);
    switch (k) {
    // Compares have no destination, yet their Rd field is reported too. The only cost is that a
    // keeping caller rejects some words it could have used.
    case KIV_A32_DATA: return 1u << (w >> 12 & 15);
    case KIV_A32_MUL:
    case KIV_A32_MLS:
    case KIV_A32_DIV:
    // These classes keep their destination in bits 16 to 19, not 12 to 15. For MUL r3, r1, r2
    // (0xE0030291) the result is 1 << 3 = 8.
    case KIV_A32_ABS_DIFF: return 1u << (w >> 16 & 15);
    case KIV_A32_MULL:
    case KIV_A32_HALF_MUL:
    // A long multiply writes both halves of its result. The halfword and dual multiplies have
    // forms that write one register and forms that write two, so both fields are reported for all
    // of them.
    case KIV_A32_DUAL_MUL: return 1u << (w >> 16 & 15) | 1u << (w >> 12 & 15);
    // MSR changes flags only, so it never conflicts with a register to keep.
    case KIV_A32_MSR: return 0;
    default: return 1u << (w >> 12 & 15);
    }
}

// A data word that writes none of the registers in keep.
uint32_t a32_data_word_keeping(Rng &r, uint32_t keep)
{
    // keep must leave some register writable, or this loop would not end.
    for (;;) {
        const uint32_t w = a32_data_word(r);
        if (!(a32_writes(w) & keep))
            return w;
    }
}

std::vector<ArmCase> a32_data(Rng &r, size_t count)
{
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = "a32 data #" + std::to_string(i);
        c.addr = place(r, false);
        fill(&c, r);
        // One to six words. None of them touches memory, so the registers, SP included, can hold
        // any random value.
        const uint32_t n = 1 + r.below(6);
        for (uint32_t k = 0; k < n; k++)
            c.code.push_back(a32_data_word(r));
        out.push_back(c);
    }
    return out;
}

// ---- A32 memory ----------------------------------------------------------------------------

// Register roles of a memory block: pointers into the data window, small offsets, the rest.
struct Roles {
    // The values the footprint checks calculate with. An entry is set only for registers whose bit
    // is in pointers or offsets, so test those masks before relying on it.
    uint32_t ptr[16];
    // Bit masks by register number. The two sets are kept apart, because a register cannot be both
    // an address in the window and a small offset.
    uint32_t pointers = 0, offsets = 0;
    bool in_window(uint32_t addr, uint32_t bytes) const
    {
        // The sum is taken in 64 bits so that an address near the top of memory cannot wrap:
        // 0xFFFFFFFC + 8 stays above DIFF_END instead of turning into 4. An access that ends
        // exactly at DIFF_END still fits.
        return addr >= DIFF_DATA && (uint64_t)addr + bytes <= DIFF_END;
    }
    // The registers an instruction may overwrite without disturbing an address. 0x7FFF leaves out
    // the PC; SP and LR count as free unless they have a role.
    uint32_t free_regs() const { return ~(pointers | offsets) & 0x7FFF; }
};

// Picks one register number from a bit mask, each with the same chance. The set must not be empty,
// since below(0) would divide by zero.
uint32_t pick(Rng &r, uint32_t set)
{
    const int n = __builtin_popcount(set);
    int k = (int)r.below((uint32_t)n);
    // k counts down only on bits that are set. For the set {1, 2, 4} and k = 1, register 1 lowers
    // k to 0 and register 2 is returned.
    for (unsigned i = 0; i < 16; i++)
        if (set >> i & 1 && k-- == 0)
            return i;
    return 0;
}

// Chooses three pointers and two offsets, all different, so candidates needs at least five
// registers.
void roles(Rng &r, ArmCase *c, Roles *ro, uint32_t candidates)
{
    // Has to come first: the loops below overwrite the random values of the chosen registers, and
    // a later fill would destroy the addresses.
    fill(c, r);
    for (int k = 0; k < 3; k++) {
        const uint32_t p = pick(r, candidates & ~ro->pointers);
        ro->pointers |= 1u << p;
        // Starts well inside the window and on a multiple of 8, so that small offsets and
        // writeback in either direction have room. One pointer in five then gets 0 to 7 added,
        // which produces unaligned accesses.
        ro->ptr[p] = DIFF_DATA + 0x4000 + (r.below(0x8000) & ~7u);
        if (r.chance(20))
            ro->ptr[p] += r.below(8);
        c->regs[p] = ro->ptr[p];
    }
    for (int k = 0; k < 2; k++) {
        const uint32_t o = pick(r, candidates & ~(ro->pointers | ro->offsets));
        ro->offsets |= 1u << o;
        // Register and model get the same value. It stays below 64 so that even a shifted offset
        // often keeps the access inside the window.
        c->regs[o] = ro->ptr[o] = r.below(64);
    }
}

// Computes an offset shifted by an immediate, as the address calculation does. An amount of 0
// stands for 32 with LSR and ASR, which leaves 0 or copies of the sign bit. With ROR it means RRX,
// whose result depends on the carry flag, and that is not tracked here.
uint32_t shifted(uint32_t v, uint32_t type, uint32_t imm)
{
    switch (type) {
    case 0: return v << imm;
    case 1: return imm ? v >> imm : 0;
    case 2: return imm ? (uint32_t)((int32_t)v >> imm) : (uint32_t)((int32_t)v >> 31);
    // Amount 0 is split off because v << 32 is undefined in C++. For example, 5 rotated right by 1
    // gives 0x80000002.
    default: return imm ? (v >> imm | v << (32 - imm)) : 0x80000000; // RRX: never in window
    }
}

// One memory word with base rn (a pointer) and its footprint inside the window; false when
// the candidate leaves it. *wb receives the new pointer value on writeback.
bool a32_single_footprint(const Roles &ro, uint32_t w, KivA32Kind k)
{
    // p set means the offset is applied before the access, and u set means it is added and not
    // subtracted.
    const uint32_t p = w >> 24 & 1, u = w >> 23 & 1, wb = w >> 21 & 1, rn = w >> 16 & 15;
    uint32_t off, bytes = 4;
    if (k == KIV_A32_SINGLE) {
        // Bit 25 selects a shifted register over a 12-bit immediate. The caller has put an offset
        // register into the low four bits by then, so ro.ptr has an entry for it.
        off = w >> 25 & 1 ? shifted(ro.ptr[w & 15], w >> 5 & 3, w >> 7 & 31) : w & 0xFFF;
        bytes = w >> 22 & 1 ? 1 : 4;
    } else {
        // The 8-bit immediate is stored in two halves: 0xA in bits 8 to 11 and 3 in bits 0 to 3
        // make 0xA3.
        off = w >> 22 & 1 ? (w >> 4 & 0xF0) | (w & 15) : ro.ptr[w & 15];
        const uint32_t op = w >> 5 & 3;
        // op 1 is a halfword either way. With the load bit set, op 2 is a signed byte and op 3 a
        // signed halfword; with it clear, both are doubleword transfers of 8 bytes.
        bytes = op == 1 ? 2 : (w >> 20 & 1) ? (op == 2 ? 1 : 2) : 8;
    }
    // oa is the base with the offset applied. Post-indexed forms access the old base and use oa
    // only as the new pointer value.
    const uint32_t base = ro.ptr[rn], oa = u ? base + off : base - off, addr = p ? oa : base;
    (void)wb;
    // oa is checked even when it is not the address accessed, so that a pointer moved by writeback
    // still has a word of the window under it for later instructions.
    return ro.in_window(addr, bytes) && ro.in_window(oa, 4);
}

std::vector<ArmCase> a32_memory(Rng &r, size_t count)
{
    // Immediate and register offsets have separate rows. The register form of SINGLE fixes bit 4
    // to zero, because with that bit set the same space holds the media instructions.
    static const Pattern k_forms[] = {
        {KIV_A32_SINGLE, 0x0E000000, 0x04000000},   {KIV_A32_SINGLE, 0x0E000010, 0x06000000},
        {KIV_A32_EXTRA, 0x0E400F90, 0x00000090},    {KIV_A32_EXTRA, 0x0E400090, 0x00400090},
        {KIV_A32_MULTIPLE, 0x0E000000, 0x08000000},
    };
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = "a32 memory #" + std::to_string(i);
        c.addr = place(r, false);
        Roles ro;
        roles(r, &c, &ro, 0x3FFF); // SP may point too
        // Whether an LDREX has been placed with no STREX or CLREX after it. excl_base is then the
        // number of its base register, not an address, and excl_size is an index into k_sizes.
        bool exclusive_open = false;
        uint32_t excl_base = 0, excl_size = 0;
        const uint32_t n = 1 + r.below(6);
        for (uint32_t k = 0; k < n; k++) {
            // Out of ten draws, two are data words, five are loads and stores, two are exclusives
            // and one is an acquire, release or barrier.
            const uint32_t kind = r.below(10);
            uint32_t w = 0;
            if (kind < 2) {
                // A data word that changed a pointer or an offset would make every footprint
                // computed after it wrong.
                w = a32_data_word_keeping(r, ro.pointers | ro.offsets | 0x8000);
            } else if (kind < 7) {
                bool found = false;
                // The limit is there because a state of the block may allow few candidates, or few
                // that fit the window. After 1000 failures the slot is skipped and the block ends
                // up shorter.
                for (int tries = 0; tries < 1000 && !found; tries++) {
                    const Pattern &p = k_forms[r.below(sizeof k_forms / sizeof *k_forms)];
                    w = draw(r, p);
                    const uint32_t rn = pick(r, ro.pointers), rt = pick(r, ro.free_regs());
                    // The drawn word supplies the form only. Its base becomes a pointer and its
                    // data register a free one; for a multiple, bits 12 to 15 belong to the
                    // register list, which is replaced further down.
                    w = (w & ~0x000FF000u) | rn << 16 | rt << 12;
                    // EXTRA words get an offset register number in their low bits in the immediate
                    // form too, where it is just the lower half of the immediate.
                    if (p.kind != KIV_A32_MULTIPLE && ((w >> 25 & 1) || p.kind == KIV_A32_EXTRA))
                        w = (w & ~15u) | pick(r, ro.offsets);
                    // The registers were changed after draw had checked the word, and a new
                    // combination may no longer belong to the same class.
                    const KivA32Kind got = kiv_a32_decode(w);
                    if (got != p.kind)
                        continue;
                    const bool load = w >> 20 & 1;
                    const bool wb = !(w >> 24 & 1) || (w >> 21 & 1);
                    // LDRD is encoded with the load bit clear, so the bit alone would take it for
                    // a store.
                    const bool is_ldrd = got == KIV_A32_EXTRA && !load && (w >> 5 & 3) == 2;
                    const bool stores = got == KIV_A32_EXTRA ? !load && !is_ldrd : !load;
                    // A plain store between LDREX and STREX: whether it closes the monitor is
                    // implementation defined (the translator closes it; a table row checks).
                    if (stores && exclusive_open)
                        continue;
                    uint32_t moved = ro.ptr[rn];
                    if (got == KIV_A32_MULTIPLE) {
                        // A load may fill free registers only, so no address is lost. A store
                        // changes no register, so its list can name any of the sixteen. An empty
                        // list is not a usable instruction and is passed over.
                        uint32_t list = r.u32() & 0xFFFF & (load ? ro.free_regs() : 0xFFFF);
                        if (!list)
                            continue;
                        w = (w & ~0xFFFFu) | list;
                        // The earlier decode saw a different list, so the class is checked again
                        // with the final one.
                        if (kiv_a32_decode(w) != KIV_A32_MULTIPLE)
                            continue;
                        const uint32_t nb = 4 * (uint32_t)__builtin_popcount(list),
                                       base = ro.ptr[rn];
                        const uint32_t pp = w >> 24 & 1, u = w >> 23 & 1;
                        // The lowest address of the transfer. With the base at 0x1000 and three
                        // registers (nb = 12), increment-after starts at 0x1000, increment-before
                        // at 0x1004, decrement-before at 0xFF4 and decrement-after at 0xFF8.
                        const uint32_t start =
                            u ? (pp ? base + 4 : base) : base - nb + (pp ? 0 : 4);
                        if (!ro.in_window(start, nb) || !ro.in_window(u ? base + nb : base - nb, 4))
                            continue;
                        moved = u ? base + nb : base - nb;
                    } else {
                        // Loads write only free registers (LDRD two of them).
                        if (is_ldrd && !(ro.free_regs() >> (rt + 1) & 1))
                            continue;
                        if (!a32_single_footprint(ro, w, got))
                            continue;
                        // a32_single_footprint only reports whether the access fits, so the offset
                        // is worked out again here to get the moved base. The two calculations
                        // must stay the same.
                        uint32_t off;
                        if (got == KIV_A32_SINGLE)
                            off = w >> 25 & 1 ? shifted(ro.ptr[w & 15], w >> 5 & 3, w >> 7 & 31)
                                              : w & 0xFFF;
                        else
                            off = w >> 22 & 1 ? (w >> 4 & 0xF0) | (w & 15) : ro.ptr[w & 15];
                        moved = w >> 23 & 1 ? ro.ptr[rn] + off : ro.ptr[rn] - off;
                    }
                    // Writeback depends on the condition passing: only AL keeps the model true.
                    if (wb) {
                        w = (w & 0x0FFFFFFF) | 0xE0000000;
                        ro.ptr[rn] = moved;
                    }
                    found = true;
                }
                if (!found)
                    continue;
            } else if (kind < 9) {
                // LDREX / STREX of one size at a pointer, or LDA / STL.
                static const uint32_t k_sizes[4] = {4, 8, 1, 2};
                const uint32_t sz = r.below(4), rn = pick(r, ro.pointers);
                // Kind 7 always places a load-exclusive. Kind 8 places the store that completes an
                // open one, or a load if none is open.
                if (kind == 7 || !exclusive_open) {
                    const uint32_t rt =
                        sz == 1 ? 2 * pick(r, (ro.free_regs() & (ro.free_regs() >> 1)) & 0x1555)
                                : pick(r, ro.free_regs());
                    // The doubleword form writes rt and the register after it, so both have to be
                    // free.
                    if (sz == 1 && !((ro.free_regs() >> rt & 3) == 3)) {
                        // Stepping k back makes the loop draw this slot again, so the block keeps
                        // its length. At k = 0 the unsigned counter wraps, and the loop's own
                        // increment brings it back to 0.
                        k--;
                        continue;
                    }
                    if (!ro.in_window(ro.ptr[rn], k_sizes[sz])) {
                        k--;
                        continue;
                    }
                    w = 0xE1900F9F | sz << 21 | rn << 16 | rt << 12;
                    // A second LDREX before any STREX simply replaces the recorded base and size.
                    exclusive_open = true;
                    excl_base = rn;
                    excl_size = sz;
                } else {
                    // qemu fails a misaligned STREX without the alignment fault the
                    // architecture gives; the translator faults (a table row checks it).
                    if (ro.ptr[excl_base] % k_sizes[excl_size]) {
                        k--;
                        continue;
                    }
                    const uint32_t status = pick(r, ro.free_regs());
                    uint32_t data = r.below(13);
                    // The doubleword form takes an even register and the one after it.
                    if (excl_size == 1)
                        data &= ~1u;
                    w = 0xE1800F90 | excl_size << 21 | excl_base << 16 | status << 12 | data;
                    // Status, data and base are not drawn with regard to each other, so the
                    // decoder decides whether the combination is a usable exclusive.
                    if (kiv_a32_decode(w) != KIV_A32_EXCLUSIVE) {
                        k--;
                        continue;
                    }
                    // With the monitor closed again, plain stores are allowed once more.
                    exclusive_open = false;
                }
            } else {
                const uint32_t rn = pick(r, ro.pointers), sz = r.below(3);
                // The same size codes as for the exclusives, without the doubleword: 0 is a word,
                // 2 a byte and 3 a halfword.
                static const uint32_t k_bytes[3] = {4, 1, 2}, k_code[3] = {0, 2, 3};
                if (!ro.in_window(ro.ptr[rn], k_bytes[sz])) {
                    k--;
                    continue;
                }
                // STL is a store, so like the plain stores it is held back while an exclusive is
                // open. An LDA is placed instead.
                if (r.chance(50) && !exclusive_open)
                    w = 0xE180FC90 | k_code[sz] << 21 | rn << 16 | r.below(15); // STL
                else
                    w = 0xE1900C9F | k_code[sz] << 21 | rn << 16 | pick(r, ro.free_regs()) << 12;
                if (r.chance(20))
                    w = r.chance(50) ? 0xF57FF01F : 0xF57FF05F; // CLREX, DMB SY
                // CLREX clears the monitor, so a later kind 8 has to begin with a new LDREX.
                if (w == 0xF57FF01F)
                    exclusive_open = false;
            }
            c.code.push_back(w);
        }
        if (c.code.empty())
            c.code.push_back(0xE320F000); // NOP: every candidate was passed over
        out.push_back(c);
    }
    return out;
}

// ---- A32 branches ---------------------------------------------------------------------------

std::vector<ArmCase> a32_branch(Rng &r, size_t count)
{
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = "a32 branch #" + std::to_string(i);
        c.addr = place(r, false);
        fill(&c, r);
        const uint32_t kind = r.below(9);
        // The register carrying the target (or the base), kept by the words before it.
        const uint32_t rm = r.below(13);
        const uint32_t n = r.below(4);
        // r7 is kept because the SVC case passes its number there, and SP is kept as well. The set
        // is the same for every kind of branch, although each uses only part of it.
        for (uint32_t k = 0; k < n; k++)
            c.code.push_back(a32_data_word_keeping(r, 1u << rm | 1u << 7 | 1u << 13));
        // The address of the branch itself, after n words of 4 bytes. The branch offsets below are
        // relative to it.
        const uint32_t pc = c.addr + 4 * n, cc = cond(r) << 28;
        const bool to_thumb = r.chance(50);
        const uint32_t target = target_in(r, to_thumb, c.addr, 4 * n + 4);
        // Branches through a register or a loaded word choose the state from bit 0: set for Thumb,
        // clear for A32.
        const uint32_t value = target | (to_thumb ? 1 : 0);
        switch (kind) {
        case 0:
        case 1: { // B, BL
            const uint32_t t = target_in(r, false, c.addr, 4 * n + 4) & ~3u;
            // The PC reads 8 bytes ahead in A32 state and the offset counts words. A branch at
            // 0x1000 to 0x1100 encodes (0x100 - 8) >> 2 = 0x3E. Backward offsets wrap as unsigned
            // numbers, and the 24-bit mask keeps the right bits. Bit 24 turns B into BL.
            c.code.push_back(cc | 0x0A000000 | (kind & 1) << 24 | (((t - pc - 8) >> 2) & 0xFFFFFF));
            break;
        }
        case 2: { // BLX (immediate)
            const uint32_t t = target_in(r, true, c.addr, 4 * n + 4);
            const uint32_t off = t - pc - 8;
            // A Thumb target may lie on a halfword, which the word offset cannot express, so bit 1
            // of the offset moves to bit 24. This form has no condition field and always switches
            // to Thumb.
            c.code.push_back(0xFA000000 | (off & 2) << 23 | ((off >> 2) & 0xFFFFFF));
            break;
        }
        case 3:
        case 4: // BX, BLX (register)
            c.regs[rm] = value;
            c.code.push_back(cc | 0x012FFF10 | (kind == 4) << 5 | rm);
            break;
        case 5: { // MOV PC, Rm or ADD PC, Rm, #imm
            const uint32_t imm = r.below(256) & ~3u;
            if (r.chance(50)) {
                c.regs[rm] = value;
                c.code.push_back(cc | 0x01A0F000 | rm);
            } else {
                // The register holds the target less the immediate, so the addition gives value
                // again, with the state bit intact.
                c.regs[rm] = value - imm;
                c.code.push_back(cc | 0x028FF000 | rm << 16 | imm);
                c.code.back() = (c.code.back() & ~0x000F0000u) | rm << 16;
            }
            break;
        }
        case 6: { // LDR PC, [Rm, #imm]
            // slot is an offset into the data window. At least 0x800 bytes remain on either side
            // of it, enough for a base up to 1020 bytes lower here and for a list of up to 14
            // words upward in the next case.
            const uint32_t slot = 4 * r.below(DIFF_DATA_SIZE / 4 - 0x400) + 0x800;
            const uint32_t imm = 4 * r.below(256);
            c.regs[rm] = DIFF_DATA + slot - imm;
            // Places the target in the word the load will read. Patches are given as an offset
            // from DIFF_DATA and the word to put there.
            c.patches.push_back({slot, value});
            c.code.push_back(cc | 0x0590F000 | rm << 16 | imm);
            break;
        }
        case 7: { // LDMIA Rm!, {list, PC}
            const uint32_t slot = 4 * r.below(DIFF_DATA_SIZE / 4 - 0x400) + 0x800;
            // The base is removed from the list, since loading it together with writeback has no
            // defined result. Bit 15 adds the PC.
            uint32_t list = (r.u32() & 0x1FFF & ~(1u << rm)) | 0x8000;
            const uint32_t nregs = (uint32_t)__builtin_popcount(list);
            c.regs[rm] = DIFF_DATA + slot;
            // Registers are loaded in ascending order from ascending addresses, so the PC comes
            // from the last word. For {r1, r4, PC} that is slot + 8.
            c.patches.push_back({slot + 4 * (nregs - 1), value});
            c.code.push_back(cc | 0x08B00000 | rm << 16 | list);
            break;
        }
        default: // SVC #0 (conditional too)
            c.regs[7] = k_svc_number;
            c.code.push_back(cc | 0x0F000000);
            break;
        }
        out.push_back(c);
    }
    return out;
}

// ---- Thumb ----------------------------------------------------------------------------------

// Forms the architecture calls UNPREDICTABLE, which qemu makes undefined and the translator
// computes: SP in a 32-bit instruction's register fields, bit fields past bit 31.
bool thumb_unpredictable(const KivThumb &t)
{
    if (t.len != 2)
        return false;
    if (t.shape == TH_A32) {
        const uint32_t w = t.imm;
        // Looks at the places where an A32 word can hold a register number, leaving out bits 4 to
        // 7, which are part of the opcode here. An immediate that happens to contain 13 in one of
        // those places is refused too, which costs no more than another draw.
        for (int sh = 0; sh <= 16; sh += 4)
            if ((w >> sh & 15) == 13 && sh != 4)
                return true;
        return false;
    }
    // For op 0 and 1 the field ends at bit imm + ra, so imm = 28 with ra = 4 would reach bit 32
    // and is refused. For the other ops ra is the last bit itself and must not lie below the
    // first.
    if (t.shape == TH_BITFIELD)
        return t.op <= 1 ? t.imm + t.ra > 31 : t.ra < t.imm;
    return t.rd == 13 || t.rn == 13 || t.rm == 13 || (t.shape == TH_MUL && t.ra == 13);
}

// Accepts instructions that only compute on registers and flags. Memory accesses and branches are
// refused, as each has a generator of its own.
bool thumb_data_shape(const KivThumb &t)
{
    if (thumb_unpredictable(t))
        return false;
    switch (t.shape) {
    case TH_SHIFT_IMM:
    case TH_ADDSUB:
    case TH_IMM8:
    case TH_ALU:
    case TH_ADDR:
    case TH_EXTEND:
    case TH_REV:
    case TH_WIMM:
    case TH_WDATA:
    case TH_BITFIELD:
    case TH_MUL: return true;
    // Writing r15 would be a branch. Op 1 is the compare, which writes no register, so r15 in its
    // rd field does no harm.
    case TH_HI: return t.rd != 15 || t.op == 1;
    case TH_HINT: return t.len == 1 && t.op == 0; // NOP
    case TH_A32:
        // For this shape op holds the A32 class and imm the equivalent A32 word.
        switch (t.op) {
        case KIV_A32_DATA:
        case KIV_A32_MULL:
        case KIV_A32_DIV:
        case KIV_A32_CLZ:
        case KIV_A32_REV:
        case KIV_A32_EXTEND:
        case KIV_A32_PARALLEL:
        case KIV_A32_SATURATE:
        case KIV_A32_PACK:
        case KIV_A32_SELECT:
        case KIV_A32_QARITH:
        case KIV_A32_HALF_MUL:
        case KIV_A32_DUAL_MUL:
        case KIV_A32_ABS_DIFF:
        case KIV_A32_CRC32:
        case KIV_A32_MRS: return true;
        // Bit 17 is required to be zero here just as the MSR rows of k_a32_data fix it to zero.
        case KIV_A32_MSR: return !(t.imm >> 17 & 1);
        default: return false;
        }
    default: return false;
    }
}

// A random Thumb instruction (one or two halfwords) whose record satisfies ok.
template <typename Ok>
std::vector<uint32_t> thumb_draw(Rng &r, Ok ok, KivThumb *rec = nullptr)
{
    for (;;) {
        uint32_t hw1 = r.u32() & 0xFFFF, hw2 = r.u32() & 0xFFFF;
        // First halfwords from 0xE800 up begin a 32-bit instruction. They are only 9% of all
        // values, so half of the draws are moved into that range.
        if (r.chance(50))
            hw1 = 0xE800 + r.below(0x1800);
        KivThumb t;
        const uint32_t len = kiv_thumb_decode(hw1, hw2, &t);
        // A length of 0 means the pair does not decode. IT is refused because it would put a
        // condition on whatever the caller appends next; callers that want one build it with
        // it_word.
        if (!len || t.shape == TH_IT || !ok(t))
            continue;
        if (rec)
            *rec = t;
        // The second halfword is used only when the decoder reports a length of two.
        return len == 1 ? std::vector<uint32_t>{hw1} : std::vector<uint32_t>{hw1, hw2};
    }
}

// The IT instruction for n conditions starting with firstcond: a random mask of that length
// (with AL only the all-then form).
uint32_t it_word(Rng &r, uint32_t firstcond, uint32_t n)
{
    // The lowest set bit of the mask marks the length, and each bit above it selects then or else
    // for one further instruction. For n = 3 the marker is bit 1, and bits 3 and 2 are random. n
    // must be between 1 and 4.
    uint32_t mask = 1u << (4 - n);
    // For AL the bits stay zero, because the opposite of AL is not a condition.
    if (firstcond != 14)
        for (uint32_t k = 1; k < n; k++)
            mask |= r.below(2) << (4 - k);
    return 0xBF00 | firstcond << 4 | mask;
}

void append(std::vector<uint32_t> *code, const std::vector<uint32_t> &insn)
{
    code->insert(code->end(), insn.begin(), insn.end());
}

// Registers a Thumb data record may write.
uint32_t thumb_writes(const KivThumb &t)
{
    if (t.shape == TH_A32) {
        const uint32_t w = t.imm;
        // Depending on the class, the destination is in either field, or in both, so both are
        // reported.
        return 1u << (w >> 12 & 15) | 1u << (w >> 16 & 15);
    }
    if (t.shape == TH_HI && t.op == 1)
        return 0;
    // Compares and tests set flags only. Without these exceptions their rd field would count as a
    // written register.
    if (t.shape == TH_ALU && (t.op == ALU_TST || t.op == ALU_CMP || t.op == ALU_CMN))
        return 0;
    if (t.shape == TH_IMM8 && t.op == I8_CMP)
        return 0;
    return 1u << t.rd;
}

std::vector<ArmCase> thumb_data(Rng &r, size_t count)
{
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = "thumb data #" + std::to_string(i);
        c.thumb = true;
        c.addr = place(r, true) + 2 * r.below(2);
        fill(&c, r);
        // n counts steps, not instructions: an IT block is one step and brings up to four
        // instructions with it.
        const uint32_t n = 1 + r.below(6);
        for (uint32_t k = 0; k < n; k++) {
            if (r.chance(30)) {
                const uint32_t len = 1 + r.below(4), first = r.chance(10) ? 14 : r.below(14);
                c.code.push_back(it_word(r, first, len));
                // IT counts instructions and not halfwords, so len draws fill the block whatever
                // their sizes.
                for (uint32_t j = 0; j < len; j++)
                    append(&c.code, thumb_draw(r, thumb_data_shape));
            } else {
                append(&c.code, thumb_draw(r, thumb_data_shape));
            }
        }
        out.push_back(c);
    }
    return out;
}

// The footprint of a Thumb memory record (the emitter's addressing, from the record) inside
// the window, and the new base on writeback.
bool thumb_footprint(const Roles &ro, const KivThumb &t, uint32_t pc, uint32_t *new_base)
{
    const uint32_t f = t.flags;
    *new_base = ro.ptr[t.rn];
    switch (t.shape) {
    case TH_LOAD:
    case TH_STORE: {
        if (f & (TH_LITERAL) || t.rn == 15) {
            // PC-relative loads read the code window, not the data window. The base is the PC
            // rounded down to a word plus 4, so an instruction at 0x1006 uses 0x1008.
            const uint32_t base = (pc & ~3u) + 4;
            const uint32_t addr = f & TH_U ? base + t.imm : base - t.imm;
            return addr >= DIFF_CODE_T && addr + 4 <= DIFF_CODE_T + DIFF_CODE_SIZE;
        }
        const uint32_t base = f & TH_BASE_SP ? ro.ptr[13] : ro.ptr[t.rn];
        if (!((f & TH_BASE_SP ? 1u << 13 : 1u << t.rn) & ro.pointers))
            return false;
        // The index register is shifted left by imm: 5 with a shift of 2 gives 20. The next check
        // refuses the record unless rm has the offset role, so the value computed here counts only
        // for such a register.
        const uint32_t off = f & TH_REG_OFFSET ? ro.ptr[t.rm] << t.imm : t.imm;
        if ((f & TH_REG_OFFSET) && !(ro.offsets >> t.rm & 1))
            return false;
        const uint32_t oa = f & TH_U ? base + off : base - off;
        // Pre-indexed and register-offset forms access the sum. The remaining post-indexed form
        // accesses the old base.
        const uint32_t addr = f & (TH_P | TH_REG_OFFSET) ? oa : base;
        const uint32_t size = (f & 3) == 1 ? 1 : (f & 3) == 2 ? 2 : 4;
        if (f & TH_W)
            *new_base = oa;
        // As in A32, the address with the offset applied must lie in the window as well, even if
        // it only becomes the next base.
        return ro.in_window(addr, size) && ro.in_window(oa, 4);
    }
    case TH_DUAL: {
        if (t.rn == 15 || !(ro.pointers >> t.rn & 1))
            return false;
        const uint32_t base = ro.ptr[t.rn], oa = f & TH_U ? base + t.imm : base - t.imm;
        const uint32_t addr = f & TH_P ? oa : base;
        if (f & TH_W)
            *new_base = oa;
        return ro.in_window(addr, 8) && ro.in_window(oa, 4);
    }
    case TH_LDMSTM: {
        if (!(ro.pointers >> t.rn & 1))
            return false;
        // This form lists only r0 to r7 and always counts upward from the base.
        const uint32_t nb = 4 * (uint32_t)__builtin_popcount(t.imm & 0xFF);
        if (t.flags & TH_W)
            *new_base = ro.ptr[t.rn] + nb;
        return ro.in_window(ro.ptr[t.rn], nb);
    }
    case TH_PUSHPOP: {
        // ra adds one more register to the list, LR for a push and the PC for a pop.
        const uint32_t nb = 4 * ((uint32_t)__builtin_popcount(t.imm & 0xFF) + (t.ra ? 1 : 0));
        const uint32_t sp = ro.ptr[13];
        *new_base = t.op ? sp + nb : sp - nb;
        // A pop reads upward from SP, while a push writes below it: pushing r0, r1 and LR covers
        // the 12 bytes under SP.
        return ro.in_window(t.op ? sp : sp - nb, nb);
    }
    default: return false;
    }
}

std::vector<ArmCase> thumb_memory(Rng &r, size_t count)
{
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = "thumb memory #" + std::to_string(i);
        c.thumb = true;
        c.addr = place(r, true) + 2 * r.below(2);
        Roles ro;
        // The roles go to r0 to r7, the only registers many 16-bit loads and stores can name.
        roles(r, &c, &ro, 0xFF);
        // SP becomes a fourth pointer, so that SP-relative accesses, PUSH and POP have a valid
        // address. It is added after roles because the candidates did not include it, and it is
        // aligned to a word.
        ro.pointers |= 1u << 13;
        ro.ptr[13] = c.regs[13] = DIFF_DATA + 0x4000 + (r.below(0x8000) & ~3u);
        const uint32_t n = 1 + r.below(6);
        for (uint32_t k = 0; k < n; k++) {
            if (r.chance(20)) {
                append(&c.code, thumb_draw(r, [&](const KivThumb &t) {
                    return thumb_data_shape(t) &&
                           !(thumb_writes(t) & (ro.pointers | ro.offsets | 0x8000));
                }));
                continue;
            }
            if (r.chance(15)) {
                // LDREX{B,H,D} then, often, the STREX of the same size and base; Thumb's
                // doubleword pair is any two registers.
                const uint32_t sz = r.below(4), rn = pick(r, ro.pointers & 0xFF);
                static const uint32_t k_bytes[4] = {4, 1, 2, 8};
                if (!ro.in_window(ro.ptr[rn], k_bytes[sz]))
                    continue;
                // SP and LR are left out, so the exclusives use r0 to r12 only.
                const uint32_t free = ro.free_regs() & 0x1FFF;
                const uint32_t rt = pick(r, free), rt2 = pick(r, free & ~(1u << rt));
                if (sz == 0)
                    append(&c.code, {0xE850 | rn, rt << 12 | 0xF00});
                else if (sz == 3)
                    append(&c.code, {0xE8D0 | rn, rt << 12 | rt2 << 8 | 0x7F});
                else
                    append(&c.code, {0xE8D0 | rn, rt << 12 | 0xF00 | (sz == 1 ? 0x4F : 0x5F)});
                // The STREX directly follows its own LDREX, so unlike a32_memory this generator
                // does not have to remember an open exclusive. An unaligned address gets the load
                // only.
                if (r.chance(70) && ro.ptr[rn] % k_bytes[sz] == 0) {
                    const uint32_t status = pick(r, free), d1 = r.below(13), d2 = r.below(13);
                    // The architecture requires the status register to differ from the data and
                    // base registers. On a clash the LDREX already placed stays without a partner.
                    if (status == d1 || status == d2 || status == rn || d1 == 13 || d2 == 13)
                        continue;
                    if (sz == 0)
                        append(&c.code, {0xE840 | rn, d1 << 12 | status << 8});
                    else if (sz == 3)
                        append(&c.code, {0xE8C0 | rn, d1 << 12 | d2 << 8 | 0x70 | status});
                    else
                        append(&c.code,
                               {0xE8C0 | rn, d1 << 12 | 0xF00 | (sz == 1 ? 0x40 : 0x50) | status});
                }
                continue;
            }
            // Each element of code is one halfword, so this is the address of the next
            // instruction. Literal loads need it.
            const uint32_t pc = c.addr + 2 * (uint32_t)c.code.size();
            if (r.chance(10)) {
                // LDM.W / STM.W (IA or DB, with or without writeback) of registers other than
                // the pointers, SP and PC.
                const uint32_t rn = pick(r, ro.pointers & 0x1FFF), db = r.below(2), wb = r.below(2);
                const uint32_t load = r.below(2);
                // The base is never in the list, and neither are SP (bit 13) and the PC (bit 15).
                // A load is further limited to free registers.
                const uint32_t list =
                    r.u32() & (load ? ro.free_regs() : 0x5FFF) & 0x5FFF & ~(1u << rn);
                // The 32-bit form is not defined for a list of fewer than two registers.
                if (__builtin_popcount(list) < 2)
                    continue;
                const uint32_t nb = 4 * (uint32_t)__builtin_popcount(list), base = ro.ptr[rn];
                const uint32_t start = db ? base - nb : base;
                if (!ro.in_window(start, nb))
                    continue;
                append(&c.code, {(db ? 0xE900u : 0xE880u) | wb << 5 | load << 4 | rn, list});
                // Later footprints must start from the moved base, so the model follows the
                // writeback.
                if (wb)
                    ro.ptr[rn] = db ? base - nb : base + nb;
                continue;
            }
            uint32_t nb = 0;
            KivThumb rec;
            std::vector<uint32_t> insn = thumb_draw(
                r,
                [&](const KivThumb &t) {
                    if (t.shape != TH_LOAD && t.shape != TH_STORE && t.shape != TH_DUAL &&
                        t.shape != TH_LDMSTM && t.shape != TH_PUSHPOP)
                        return false;
                    const bool load = t.shape == TH_LOAD || (t.shape == TH_DUAL && t.op) ||
                                      (t.shape == TH_LDMSTM && t.op) ||
                                      (t.shape == TH_PUSHPOP && t.op);
                    uint32_t writes = 0;
                    if (t.shape == TH_LOAD)
                        writes = 1u << t.rd;
                    else if (t.shape == TH_DUAL && t.op)
                        writes = 1u << t.rd | 1u << t.rm;
                    else if ((t.shape == TH_LDMSTM || t.shape == TH_PUSHPOP) && t.op)
                        writes = (t.imm & 0xFF) | (t.shape == TH_PUSHPOP && t.ra ? 0x8000 : 0);
                    // Loading a pointer or an offset would replace it with a value from memory.
                    // The 0x8000 bit also keeps out a POP that includes the PC, which thumb_branch
                    // covers.
                    if (load && (writes & (ro.pointers | ro.offsets | 0x8000)))
                        return false;
                    // Every candidate checked writes nb, but thumb_draw stops at the first one
                    // accepted, so afterwards nb belongs to the instruction returned.
                    return thumb_footprint(ro, t, pc, &nb);
                },
                &rec);
            if (rec.shape == TH_PUSHPOP)
                ro.ptr[13] = nb;
            else if (rec.shape != TH_LOAD || !(rec.flags & TH_LITERAL))
                ro.ptr[rec.flags & TH_BASE_SP ? 13 : rec.rn] = nb;
            if (rec.shape == TH_LDMSTM && rec.flags & TH_W)
                ro.ptr[rec.rn] = nb;
            // Writeback only under AL; the others sometimes under an IT condition.
            const bool moves = rec.flags & TH_W || rec.shape == TH_PUSHPOP ||
                               (rec.shape == TH_LDMSTM && rec.flags & TH_W);
            if (!moves && r.chance(25))
                c.code.push_back(it_word(r, r.below(14), 1));
            append(&c.code, insn);
        }
        if (c.code.empty())
            c.code.push_back(0xBF00); // every candidate was passed over
        out.push_back(c);
    }
    return out;
}

std::vector<ArmCase> thumb_branch(Rng &r, size_t count)
{
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = "thumb branch #" + std::to_string(i);
        c.thumb = true;
        c.addr = place(r, true) + 2 * r.below(2);
        fill(&c, r);
        uint32_t rm = r.below(12); // any of r0-r12 but r7 (the SVC number, the table index)
        // Steps over r7: draws of 0 to 6 stay as they are, and 7 to 11 become 8 to 12.
        rm += rm >= 7;
        const uint32_t n = r.below(3);
        for (uint32_t k = 0; k < n; k++)
            append(&c.code, thumb_draw(r, [&](const KivThumb &t) {
                return thumb_data_shape(t) &&
                       !(thumb_writes(t) & (1u << rm | 1u << 13 | 1u << 7 | 0x8000));
            }));
        const uint32_t kind = r.below(13);
        // Some branches end an IT block whose condition they take.
        const bool in_it = kind >= 7 && kind <= 11 && r.chance(40);
        if (in_it)
            c.code.push_back(it_word(r, r.below(14), 1));
        const uint32_t pc = c.addr + 2 * (uint32_t)c.code.size();
        // The length so far plus 8, which covers the longest branch of two halfwords and leaves a
        // margin.
        const uint32_t bytes = pc - c.addr + 8;
        const bool to_arm = r.chance(40);
        const uint32_t target = target_in(r, !to_arm, c.addr, bytes);
        const uint32_t value = to_arm ? target & ~3u : target | 1;
        // Encodes the 25-bit offset of B.W, BL and BLX. The two bits below the sign are stored as
        // J = NOT(I XOR S), so for a short branch in either direction, where they equal the sign,
        // both J bits are 1.
        auto wide = [&](uint32_t hw1_base, uint32_t hw2_base, uint32_t off) {
            const uint32_t s = off >> 24 & 1, i1 = off >> 23 & 1, i2 = off >> 22 & 1;
            const uint32_t j1 = !(i1 ^ s), j2 = !(i2 ^ s);
            c.code.push_back(hw1_base | s << 10 | (off >> 12 & 0x3FF));
            c.code.push_back(hw2_base | j1 << 13 | j2 << 11 | (off >> 1 & 0x7FF));
        };
        switch (kind) {
        case 0: { // B<cond> (16-bit), B (16-bit)
            // The offset is 20 to 218 bytes forward, beyond the end of the block and within reach
            // of the 8-bit field, which then holds 10 to 109.
            const uint32_t t = pc + 4 + 2 * (r.below(100) + 10);
            c.code.push_back(r.chance(50) ? 0xD000 | r.below(14) << 8 | ((t - pc - 4) >> 1 & 0xFF)
                                          : 0xE000 | ((t - pc - 4) >> 1 & 0x7FF));
            break;
        }
        case 1: { // B<cond>.W
            const uint32_t t = target_in(r, true, c.addr, bytes), off = t - pc - 4;
            // Unlike in wide, J1 and J2 are plain offset bits here, and J2 is the higher of the
            // two. The condition is drawn below 14, because the last two values encode other
            // instructions.
            const uint32_t s = off >> 20 & 1, j2 = off >> 19 & 1, j1 = off >> 18 & 1;
            c.code.push_back(0xF000 | s << 10 | r.below(14) << 6 | (off >> 12 & 0x3F));
            c.code.push_back(0x8000 | j1 << 13 | j2 << 11 | (off >> 1 & 0x7FF));
            break;
        }
        case 2: { // CBZ, CBNZ
            // CBZ only branches forward, by at most 126 bytes. An offset of 70 is split into 1 for
            // the bit worth 64 and 3 in the five-bit field, as 64 + 2 * 3 = 70.
            const uint32_t off = 2 * (r.below(60) + 4);
            const uint32_t rn = r.below(8);
            if (r.chance(50))
                c.regs[rn] = 0;
            c.code.push_back(0xB100 | (r.below(2) << 11) | (off >> 6 & 1) << 9 |
                             (off >> 1 & 0x1F) << 3 | rn);
            break;
        }
        case 3: { // TBB, TBH
            // The table base and index registers are the ones the words before keep.
            const uint32_t h = r.below(2), rn = rm;
            uint32_t idx = r.below(20);
            const uint32_t slot = DIFF_DATA + 0x1000 + (r.below(0x4000) & ~3u);
            // Table entries count halfwords from the PC, so 40 to 239 jump 80 to 478 bytes
            // forward, past the block.
            const uint32_t entry = 40 + r.below(200);
            const uint32_t at = slot + (h ? 2 * idx : idx);
            // A patch sets a whole word, so it starts from diff_pattern for that word and replaces
            // just the 8 or 16 bits of the entry. A TBH entry at an address ending in 2 goes into
            // the upper half, with sh = 16.
            uint32_t word = diff_pattern((at - DIFF_DATA) / 4);
            const unsigned sh = 8 * (at & 3);
            word =
                h ? (word & ~(0xFFFFu << sh)) | entry << sh : (word & ~(0xFFu << sh)) | entry << sh;
            if (h && (at & 3) == 3)
                break;
            c.patches.push_back({(at - DIFF_DATA) & ~3u, word});
            // rm is never 7, so the table base and the index cannot be the same register.
            const uint32_t rmi = 7;
            c.regs[rn] = slot;
            c.regs[rmi] = idx;
            c.code.push_back(0xE8D0 | rn);
            c.code.push_back(0xF000 | h << 4 | rmi);
            break;
        }
        case 4: { // B.W, BL
            const uint32_t t = target_in(r, true, c.addr, bytes);
            wide(0xF000, r.chance(50) ? 0xD000 : 0x9000, t - pc - 4);
            break;
        }
        case 5: { // BLX (immediate)
            const uint32_t t = target_in(r, false, c.addr, bytes) & ~3u;
            // BLX to A32 counts from the PC rounded down to a word. Both ends are then multiples
            // of 4, so the lowest bit of the second halfword stays 0, as this encoding requires.
            wide(0xF000, 0xC000, t - ((pc & ~3u) + 4));
            break;
        }
        case 6: { // POP {list, PC}
            const uint32_t list = r.u32() & 0xFF;
            const uint32_t sp = DIFF_DATA + 0x1000 + (r.below(0x4000) & ~3u);
            c.regs[13] = sp;
            // The PC is popped last, from the word just above those of the list. The list may be
            // empty, and then the PC comes from the word at SP itself.
            c.patches.push_back({sp - DIFF_DATA + 4 * (uint32_t)__builtin_popcount(list), value});
            c.code.push_back(0xBD00 | list);
            break;
        }
        case 7:
        case 8: // BX, BLX (register)
            c.regs[rm] = value;
            c.code.push_back(0x4700 | (kind == 8) << 7 | rm << 3);
            break;
        case 9: // MOV PC, Rm: no change of state, so a Thumb target
            // Bit 0 is random because this instruction ignores it, unlike BX.
            c.regs[rm] = target_in(r, true, c.addr, bytes) | r.below(2);
            c.code.push_back(0x4687 | rm << 3);
            break;
        case 10: { // LDR PC, [Rm, #imm12]
            const uint32_t slot = DIFF_DATA + 0x1000 + (r.below(0x4000) & ~3u), imm = r.below(1024);
            // The immediate need not be a multiple of 4: the register makes up for it, and the sum
            // is the aligned slot.
            c.regs[rm] = slot - imm;
            c.patches.push_back({slot - DIFF_DATA, value});
            c.code.push_back(0xF8D0 | rm);
            c.code.push_back(0xF000 | imm);
            break;
        }
        case 11: // SVC
            c.regs[7] = k_svc_number;
            // qemu-arm takes SVC #0xAB in Thumb state as a semihosting call.
            c.code.push_back(0xDF00 | r.below(0xAB));
            break;
        default: { // ADD PC, Rm
            // The PC reads as the instruction's address plus 4, so that much is subtracted. For a
            // branch at 0x100 to 0x400 the register holds 0x2FC.
            c.regs[rm] = target_in(r, true, c.addr, bytes) - (pc + 4);
            c.code.push_back(0x4487 | rm << 3);
            break;
        }
        }
        if (c.code.size() == (size_t)(pc - c.addr) / 2) {
            i--; // no branch was placed (a TBH entry across two words): draw again
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// ---- exhaustive edge tables ------------------------------------------------------------------

const uint32_t k_edge_values[] = {0x80000001, 0x7FFFFFFF, 0xFFFFFFFF, 0, 0x40000001, 1};
// Amounts around the register width each have their own result and carry. 257 shows that only the
// low byte counts: it must act as a shift by 1.
const uint32_t k_edge_amounts[] = {0, 1, 31, 32, 33, 255, 256 + 1};

// The loops fix the number of cases at 8496: 7680 shifts, 576 adder pairs and 240 conditions. The
// generator only supplies the block address and the registers the case does not set.
std::vector<ArmCase> a32_edges(Rng &r)
{
    std::vector<ArmCase> out;
    auto add = [&](const char *what, uint32_t word, uint32_t r1, uint32_t r2, uint32_t r3,
                   uint32_t fl) {
        ArmCase c;
        c.name = std::string("a32 edge ") + what + " #" + std::to_string(out.size());
        c.addr = place(r, false);
        // Fills every register first, so that the assignments below are the ones that remain.
        fill(&c, r);
        c.regs[1] = r1;
        c.regs[2] = r2;
        c.regs[3] = r3;
        c.flags = fl;
        c.code = {word};
        out.push_back(c);
    };
    // Every opcode with S, every shift type, immediate amounts 0, 1, 31 and register amounts
    // at the boundaries, with carry in clear and set: OPS r0, r1, r2, <shift>.
    for (uint32_t op = 0; op < 16; op++)
        for (uint32_t type = 0; type < 4; type++)
            for (uint32_t v = 0; v < sizeof k_edge_values / 4; v++)
                for (uint32_t carry = 0; carry < 2; carry++) {
                    // MOV and MVN have no first operand (Rn is 0).
                    const uint32_t rn = op == 13 || op == 15 ? 0 : 1;
                    const uint32_t base = 0xE0100000 | op << 21 | rn << 16 | 2 | type << 5;
                    // r0 is the destination throughout. Compares need zero in this field anyway,
                    // so one value serves all sixteen opcodes.
                    const uint32_t rd = 0;
                    // C follows the loop and V alternates with the operand, so logical operations,
                    // which leave V alone, are run with it set and with it clear.
                    const uint32_t fl = carry << 29 | (v & 1) << 28;
                    for (uint32_t imm : {0u, 1u, 31u})
                        add("shift imm", base | rd << 12 | imm << 7, 0x12345678 + v,
                            k_edge_values[v], 0, fl);
                    for (uint32_t amount : k_edge_amounts)
                        add("shift reg", base | rd << 12 | 3 << 8 | 1 << 4, 0x12345678 + v,
                            k_edge_values[v], amount, fl);
                }
    // Adder carries and overflows: ADDS, SUBS, ADCS, SBCS, RSBS, RSCS, CMP, CMN on the
    // boundary pairs.
    for (uint32_t op : {2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u})
        for (uint32_t x : k_edge_values)
            for (uint32_t y : k_edge_values)
                for (uint32_t carry = 0; carry < 2; carry++)
                    add("adder", 0xE0100002 | op << 21 | 1 << 16, x, y, 0, carry << 29);
    // Every condition code under every NZCV: MOV<c> r0, #1.
    for (uint32_t cond = 0; cond < 15; cond++)
        for (uint32_t nzcv = 0; nzcv < 16; nzcv++)
            add("condition", cond << 28 | 0x03A00001, 0, 0, 0, nzcv << 28);
    return out;
}

std::vector<ArmCase> thumb_edges(Rng &r)
{
    std::vector<ArmCase> out;
    auto add = [&](const char *what, std::vector<uint32_t> code, uint32_t r1, uint32_t r2,
                   uint32_t fl) {
        ArmCase c;
        c.name = std::string("thumb edge ") + what + " #" + std::to_string(out.size());
        c.thumb = true;
        c.addr = place(r, true) + 2 * r.below(2);
        fill(&c, r);
        c.regs[1] = r1;
        c.regs[2] = r2;
        c.flags = fl;
        c.code = std::move(code);
        out.push_back(c);
    };
    // 16-bit shifts by register (LSLS, LSRS, ASRS, RORS r1, r2), outside and inside an IT
    // block, and the 32-bit forms with and without S.
    for (uint32_t op : {2u, 3u, 4u, 7u})
        for (uint32_t v : k_edge_values)
            for (uint32_t amount : k_edge_amounts)
                for (uint32_t carry = 0; carry < 2; carry++) {
                    const uint32_t fl = carry << 29;
                    add("shift reg", {0x4000 | op << 6 | 2 << 3 | 1}, v, amount, fl);
                    // 0xBF08 is IT EQ, and Z is set in the flags, so the condition holds and the
                    // shift really runs inside the block.
                    add("shift reg in IT", {0xBF08, 0x4000 | op << 6 | 2 << 3 | 1}, v, amount,
                        fl | 1u << 30);
                    // The 16-bit opcodes 2, 3 and 4 map to shift types 0, 1 and 2, while ROR has
                    // opcode 7 but type 3.
                    const uint32_t type = op == 7 ? 3 : op - 2;
                    add("wide shift reg", {0xFA11u | type << 5, 0xF102}, v, amount, fl);
                }
    // Immediate shifts: LSLS, LSRS, ASRS r0, r1, #0/1/31 (16-bit) and MOVS.W with every type.
    for (uint32_t op = 0; op < 3; op++)
        for (uint32_t imm : {0u, 1u, 31u})
            for (uint32_t v : k_edge_values)
                add("shift imm", {op << 11 | imm << 6 | 1 << 3}, v, 0, 1u << 29);
    // The wide form splits the amount into three high bits at bit 12 and two low bits at bit 6, so
    // 31 is stored as 7 and 3.
    for (uint32_t type = 0; type < 4; type++)
        for (uint32_t imm : {0u, 1u, 31u})
            for (uint32_t v : k_edge_values)
                for (uint32_t carry = 0; carry < 2; carry++)
                    add("wide shift imm",
                        {0xEA5F, (imm >> 2) << 12 | (imm & 3) << 6 | type << 4 | 1}, v, 0,
                        carry << 29);
    // IT blocks of every condition, length and mask, each covering ADDS r1, r1, #1 (which sets
    // no flags inside), CMP r1, #0 (which always does) and MOVs, under every NZCV.
    for (uint32_t first = 0; first < 15; first++)
        for (uint32_t mask = 1; mask < 16; mask++) {
            // mask & (mask - 1) is nonzero when a bit is set above the length marker. With AL that
            // would ask for its opposite, which does not exist.
            if (first == 14 && (mask & (mask - 1)))
                continue;
            // The reverse of it_word: the position of the lowest set bit gives the length, so mask
            // 4 (binary 0100) covers two instructions.
            const uint32_t n = 4 - (uint32_t)__builtin_ctz(mask);
            static const uint32_t k_body[4] = {0x3101, 0x2900, 0x2205, 0x1c4a};
            // The steps give 0000, 0101, 1010 and 1111. Under these four, every condition except
            // AL passes at least once and fails at least once.
            for (uint32_t nzcv = 0; nzcv < 16; nzcv += 5) {
                std::vector<uint32_t> code = {0xBF00 | first << 4 | mask};
                for (uint32_t k = 0; k < n; k++)
                    code.push_back(k_body[k]);
                // r1 starts at 0, 1 or 2, so the compare in the body can find it equal to zero or
                // greater. Later instructions of the block are then tested against the flags it
                // left.
                add("IT", code, r.below(3), 7, nzcv << 28);
            }
        }
    return out;
}

} // namespace

std::vector<ArmCase> arm_generate(ArmGroup group, uint64_t seed, size_t count)
{
    // Mixing in the group gives each group a different starting state for the same seed.
    Rng r{seed * 0x100000001B3ull + group};
    switch (group) {
    case GROUP_A32_DATA: return a32_data(r, count);
    case GROUP_A32_MEMORY: return a32_memory(r, count);
    case GROUP_A32_BRANCH: return a32_branch(r, count);
    case GROUP_THUMB_DATA: return thumb_data(r, count);
    case GROUP_THUMB_MEMORY: return thumb_memory(r, count);
    // The edge tables are complete by construction, so count is ignored for them.
    case GROUP_A32_EDGES: return a32_edges(r);
    case GROUP_THUMB_EDGES: return thumb_edges(r);
    case GROUP_VFP:
    case GROUP_SIMD:
    case GROUP_CRYPTO:
    // The vector groups receive the plain seed and do their own drawing; r is not used for them.
    case GROUP_VECTOR_MEMORY: return arm_vector_generate(group, seed, count);
    default: return thumb_branch(r, count);
    }
}
