// The vector groups of the differential harness: VFP, Advanced SIMD, crypto, and vector
// loads and stores, as A32 words and as their Thumb forms.
//
// Words are drawn from each space's encoding patterns and kept when the vector decoder
// accepts them. Register contents come from boundary classes per lane width: signed zeros,
// denormals, the smallest and largest normals, infinities, quiet and signalling NaNs with
// random payloads, halfway values of every rounding, values at the integer conversion
// limits and at the format conversion limits, and the integer saturation boundaries.
// FPSCR gets random NZCV, QC, AHP, DN, FZ, rounding mode and cumulative flags (only bits a
// VMSR keeps, so qemu and the translator start alike).
#include <string.h>

#include <string>

#include "common/cpu/arm/arm_decode.h"
#include "common/cpu/arm/arm_gen.h"

namespace {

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
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

template <size_t N>
uint64_t one_of(Rng &r, const uint64_t (&table)[N])
{
    return table[r.below(N)];
}

uint32_t f32_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

uint64_t f64_bits(double f)
{
    uint64_t u;
    memcpy(&u, &f, 8);
    return u;
}

uint32_t half_value(Rng &r)
{
    static const uint64_t k[] = {0x0000, 0x8000, 0x0001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x7C00,
                                 0xFC00, 0x7E00, 0x7C01, 0xFE01, 0x3C00, 0xBC00, 0x3800, 0x3E00};
    switch (r.below(4)) {
    case 0:
    case 1: return (uint32_t)one_of(r, k);
    case 2: return (r.u32() & 0x83FF) | (r.chance(50) ? 0x7C00 : 0); // NaNs and denormals
    default: return r.u32() & 0xFFFF;
    }
}

uint32_t single_value(Rng &r)
{
    static const uint64_t k[] = {
        0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x007FFFFF, 0x00800000, 0x80800000,
        0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001,
        0x7FBFFFFF, 0x3F800000, 0xBF800000, 0x3F000000, 0xBF000000, 0x3FC00000, 0x40200000,
        0xC0200000, 0xBF333333, 0x4F000000, 0xCF000000, 0x4EFFFFFF, 0x4F800000, 0x4F7FFFFF,
        0xCF000001, 0x47000000, 0x46FFFE00, 0xC7000000, 0xC7000100, 0x47800000, 0x477FE000,
        0x477FF000, 0x477FEFFF, 0x33800000, 0x33000000, 0x33000001, 0x387FC000, 0x38800000,
        0x3F801000, 0x3F803000, 0x7E800000, 0x00400000, 0x40000000, 0x40400000, 0x40800000};
    switch (r.below(8)) {
    case 0:
    case 1:
    case 2: return (uint32_t)one_of(r, k);
    case 3: { // an integer plus one half: the ties of every rounding
        const uint32_t n = r.below(1u << (r.below(22) + 1));
        float f = (float)n + 0.5f;
        return f32_bits(r.chance(50) ? -f : f);
    }
    case 4: return (r.u32() & 0x807FFFFF) | (r.chance(50) ? 0x7F800000 : 0); // NaNs, denormals
    case 5: return (r.u32() & 0x807FFFFF) | (100 + r.below(60)) << 23;       // near one
    case 6: return (r.u32() & 0x807FFFFF) | (r.below(3) + (r.chance(50) ? 1 : 252)) << 23;
    default: return r.u32();
    }
}

uint64_t double_value(Rng &r)
{
    static const uint64_t k[] = {
        0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x000FFFFFFFFFFFFF,
        0x0010000000000000, 0x7FEFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000,
        0x7FF8000000000000, 0x7FF0000000000001, 0xFFF4000000000000, 0x3FF0000000000000,
        0xBFF0000000000000, 0x3FE0000000000000, 0x3FF8000000000000, 0x4004000000000000,
        0x41E0000000000000, 0xC1E0000000000000, 0x41DFFFFFFFC00000, 0x41DFFFFFFFE00000,
        0xC1E0000000100000, 0x41F0000000000000, 0x41EFFFFFFFE00000, 0x47EFFFFFE0000000,
        0x47EFFFFFF0000000, 0x47EFFFFFEFFFFFFF, 0x3690000000000000, 0x36A0000000000000,
        0x3690000000000001, 0x380FFFFFC0000000, 0x3810000000000000, 0x3FF0000010000000,
        0x3FF0000030000000, 0x40E0000000000000, 0x40DFFFC000000000, 0x40EFFFE000000000};
    switch (r.below(8)) {
    case 0:
    case 1:
    case 2: return one_of(r, k);
    case 3: {
        const uint64_t n = r.next() % (1ull << (r.below(51) + 1));
        double f = (double)n + 0.5;
        return f64_bits(r.chance(50) ? -f : f);
    }
    case 4: return (r.next() & 0x800FFFFFFFFFFFFF) | (r.chance(50) ? 0x7FF0000000000000ull : 0);
    case 5: return (r.next() & 0x800FFFFFFFFFFFFF) | (uint64_t)(990 + r.below(80)) << 52;
    case 6: // around the single-precision range, for conversions
        return (r.next() & 0x800FFFFFFFFFFFFF) |
               (uint64_t)(r.chance(50) ? 1023 + 126 + r.below(4) : 1023 - 152 + r.below(30)) << 52;
    default: return r.next();
    }
}

uint32_t int_value(Rng &r)
{
    static const uint64_t k[] = {0,          1,          0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                 0x7FFF,     0x8000,     0xFFFF,     0xFFFF8000, 0x00010000,
                                 0x7F7F7F7F, 0x80808080, 0x00FF00FF, 0x7FFF8000, 0x80007FFF,
                                 0x01000000, 0x00800000, 0xFF7FFFFF, 0x0000FFFE, 0xFFFFFF80};
    return r.chance(50) ? (uint32_t)one_of(r, k) : r.u32();
}

uint64_t dreg_value(Rng &r)
{
    uint64_t v = 0;
    switch (r.below(8)) {
    case 0:
    case 1: return single_value(r) | (uint64_t)single_value(r) << 32;
    case 2:
    case 3: return double_value(r);
    case 4:
        for (int i = 0; i < 4; i++)
            v |= (uint64_t)half_value(r) << (16 * i);
        return v;
    case 5: {
        static const uint64_t k[] = {0, 1, 2, 0x7F, 0x80, 0x81, 0xFF, 0xFE, 0x40, 0x08, 0xF8};
        for (int i = 0; i < 8; i++)
            v |= (r.chance(70) ? one_of(r, k) : r.below(256)) << (8 * i);
        return v;
    }
    case 6: return int_value(r) | (uint64_t)int_value(r) << 32;
    default: return r.next();
    }
}

uint32_t fpscr_value(Rng &r)
{
    uint32_t v = r.u32() & 0xF0000000;
    if (r.chance(25))
        v |= 1u << 27; // QC
    if (r.chance(20))
        v |= 1u << 26; // AHP
    if (r.chance(35))
        v |= 1u << 25; // DN
    if (r.chance(35))
        v |= 1u << 24; // FZ
    v |= r.below(4) << 22;
    if (r.chance(25))
        v |= r.u32() & 0x9F;
    return v;
}

struct Pattern {
    uint32_t mask, value;
};

// Two Thumb halfwords for an A32 vector word.
void thumb_form(uint32_t w, std::vector<uint32_t> *code)
{
    uint32_t hw1;
    if ((w >> 25) == 0x79) // data processing: 1111 001U -> 111U 1111
        hw1 = 0xEF00 | (w >> 24 & 1) << 12 | (w >> 16 & 0xFF);
    else if ((w >> 24) == 0xF4) // element and structure loads and stores
        hw1 = 0xF900 | (w >> 16 & 0xFF);
    else
        hw1 = (w >> 16 & 0x0FFF) | 0xE000;
    code->push_back(hw1);
    code->push_back(w & 0xFFFF);
}

// Operations whose register combinations the architecture leaves open, where qemu and the
// translator may differ; they are covered by the stated-answer rows.
bool open_combination(const KivArmVector &v)
{
    switch (v.op) {
    case AV_TRN:
    case AV_ZIP:
    case AV_UZP:
    case AV_SWP: return v.d == v.m;
    default: return false;
    }
}

bool arithmetic_ok(const KivArmVector &v)
{
    if (v.op == AV_MEM || v.op == AV_STRUCT || open_combination(v))
        return false;
    // VMSR with a random value would set bits the two sides keep differently.
    if (v.op == AV_STATUS && !(v.flags & AV_LOAD))
        return false;
    return true;
}

bool crypto_ok(const KivArmVector &v)
{
    return v.op == AV_CRYPTO;
}

bool memory_ok(const KivArmVector &v)
{
    if (v.op == AV_MEM)
        return v.n != 15 || ((v.flags & AV_LOAD) && !(v.flags & AV_WB));
    return v.op == AV_STRUCT && v.n != 15;
}

void fill(ArmCase *c, Rng &r)
{
    for (int i = 0; i < 15; i++)
        c->regs[i] = int_value(r);
    c->flags = (r.u32() & 0xF8000000u) | (r.u32() & 0x000F0000u);
    c->fpscr = fpscr_value(r);
    for (int i = 0; i < 32; i++)
        c->d[i] = dreg_value(r);
}

uint32_t place(Rng &r, bool thumb)
{
    return (thumb ? DIFF_CODE_T : DIFF_CODE_A) + 0x4000 + 4 * r.below(0x2000);
}

const Pattern k_vfp[] = {
    {0x0F000E10, 0x0E000A00}, // data processing
    {0x0F000E10, 0x0E000A00}, // (twice as likely)
    {0x0F000E10, 0x0E000A10}, // transfers to and from core registers, VMRS
    {0x0FE00ED0, 0x0C400A10}, // two core registers
    {0xFF000E10, 0xFE000A00}, // VSEL, VMAXNM, VRINT, VCVT with a rounding mode
};
const Pattern k_simd[] = {
    {0xFE000000, 0xF2000000}, {0xFE800010, 0xF2800010}, // shifts and immediates
    {0xFFB00810, 0xF3B00000},                           // two registers, miscellaneous
    {0xFFB00010, 0xF3B00000},                           // table lookups, VDUP, miscellaneous
    {0xFE800050, 0xF2800000},                           // long, wide, narrow
    {0xFE800050, 0xF2800040},                           // by scalar
};
const Pattern k_crypto[] = {
    {0xFFBF0F10, 0xF3B00300},
    {0xFFBF0FD0, 0xF3B902C0},
    {0xFFBF0F90, 0xF3BA0380},
    {0xFE800F50, 0xF2000C40},
};
const Pattern k_memory[] = {
    {0x0E000E00, 0x0C000A00}, // VLDR, VSTR, VLDM, VSTM
    {0xFF100000, 0xF4000000}, // VLDn, VSTn
    {0xFF100000, 0xF4000000},
};

// A base register for the transfer that keeps it inside the data window, sometimes
// misaligned for the alignment it asks for.
void memory_roles(Rng &r, ArmCase *c, const KivArmVector &v)
{
    if (v.op == AV_MEM) {
        if (v.n != 15)
            c->regs[v.n] =
                DIFF_DATA + 0x4000 + 4 * r.below(0x1000) + (r.chance(10) ? 1 + r.below(3) : 0);
        return;
    }
    // qemu-arm does not check the alignment the structure forms ask for (the stated-answer
    // rows do): only forms without one get odd addresses.
    uint32_t base = DIFF_DATA + 0x8000 + 32 * r.below(0x200);
    if (v.alignment <= 1 && r.chance(30))
        base += 1 + r.below(31);
    c->regs[v.n] = base;
    if (v.m != 13 && v.m != 15) {
        if (v.m == v.n)
            c->regs[v.n] = base & ~0xFFu; // index and base alike: stays inside
        else
            c->regs[v.m] = r.chance(50) ? r.below(256) : (uint32_t) - (int32_t)r.below(256);
    }
}

std::vector<ArmCase> vector_cases(Rng &r, size_t count, const char *name, bool memory,
                                  bool (*ok)(const KivArmVector &), const Pattern *p, size_t np)
{
    std::vector<ArmCase> out;
    for (size_t i = 0; i < count; i++) {
        ArmCase c;
        c.name = std::string(name) + " " + std::to_string(i);
        c.thumb = r.chance(30);
        c.addr = place(r, c.thumb);
        fill(&c, r);
        const unsigned n = memory ? 1 : 1 + r.below(3);
        for (unsigned k = 0; k < n; k++) {
            KivArmVector v;
            uint32_t w;
            for (;;) {
                const Pattern &pt = p[r.below((uint32_t)np)];
                w = (r.u32() & ~pt.mask) | pt.value;
                if ((w >> 28) != 0xF) {
                    const uint32_t cond = !c.thumb && r.chance(25) ? r.below(14) : 14;
                    w = (w & 0x0FFFFFFF) | cond << 28;
                }
                if (!kiv_arm_vector_decode(w, &v) || kiv_a32_decode(w) != KIV_A32_VECTOR || !ok(v))
                    continue;
                if (c.thumb) {
                    std::vector<uint32_t> hw;
                    thumb_form(w, &hw);
                    KivThumb t;
                    if (kiv_thumb_decode(hw[0], hw[1], &t) != 2 || t.shape != TH_A32 || t.imm != w)
                        continue;
                }
                break;
            }
            if (memory)
                memory_roles(r, &c, v);
            // A VFP instruction may sit in an IT block, conditional on the random flags
            // (Advanced SIMD ones may not: they are always unconditional in Thumb).
            if (c.thumb && (w >> 28) != 0xF && r.chance(30))
                c.code.push_back(0xBF08 | r.below(15) << 4);
            if (c.thumb)
                thumb_form(w, &c.code);
            else
                c.code.push_back(w);
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

std::vector<ArmCase> arm_vector_generate(ArmGroup group, uint64_t seed, size_t count)
{
    Rng r{seed * 0x100000001B3ull + group};
    switch (group) {
    case GROUP_VFP:
        return vector_cases(r, count, "vfp", false, arithmetic_ok, k_vfp, std::size(k_vfp));
    case GROUP_SIMD:
        return vector_cases(r, count, "simd", false, arithmetic_ok, k_simd, std::size(k_simd));
    case GROUP_CRYPTO:
        return vector_cases(r, count, "crypto", false, crypto_ok, k_crypto, std::size(k_crypto));
    default:
        return vector_cases(r, count, "vector memory", true, memory_ok, k_memory,
                            std::size(k_memory));
    }
}
