// The library's floating-point routines against qemu-aarch64: every routine through the
// instructions that use it, in half, single and double precision, over boundary values
// (signed zeros, subnormal extremes, the smallest and largest normals, infinities, quiet
// and signalling NaNs with payloads, values next to 2^24, 2^31, 2^32, 2^53, 2^63, 2^64)
// and random ones, crossed with the rounding modes, FZ, DN and AHP. Result bits and FPSR
// must agree for every case.
//
// The guest program runs one loop per instruction form over a table of records (FPCR and
// operands in, result and FPSR out); the library runs the same records through the loaded
// module. Forms of the half-precision arithmetic run under -cpu max, the rest under the
// console's cortex-a57.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Runs one table of records twice, once in a generated guest under qemu and once through the
// library, and compares the results. forms() ties each instruction to the library call that should
// match it, records() makes the operands for a form, and program() writes a loop per form over its
// slice of the table. The guest fills res and fpsr in place and sends the whole table back. The
// loops address the fields by fixed offsets, so this layout and the assembly must change together.
// All operands come from one generator with a fixed seed, so changing one form's draws changes the
// cases of later forms.
struct Rec {
    uint64_t fpcr, a, b, c;
    uint64_t res, fpsr;
};
// The guest loads from offsets 0, 8, 16 and 24, stores a pair at 32 and steps by 48.
static_assert(sizeof(Rec) == 48, "record layout of the guest loop");

// Tells program() how to bring the result into x0. The operands are loaded into both d1 to d3 and
// x1 for every kind, so the input side needs no distinction.
enum Kind {
    K_FP,   // FP registers in, d0 out
    K_INT,  // x1 in, d0 out
    K_TOX,  // FP registers in, x0 out
    K_NZCV, // FP registers in, NZCV out
};

using Call = std::function<uint64_t(CPU *, const Rec &)>;

// One instruction under test together with its counterpart in the library. The call must return
// what the guest would hold in x0, with the bits above a narrow result zero.
struct Form {
    std::string insn; // one line of assembly
    Kind kind;
    unsigned width; // width of the FP operands (K_INT: of the integer)
    unsigned nops;  // operands generated
    bool fp16;      // needs -cpu max
    bool conv_half; // a conversion touching half precision: AHP matters
    Call call;
};

using FpBinary = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint64_t, uint32_t, uint32_t);
using FpFma = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint64_t, uint64_t, uint32_t);
using FpMinmax = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t);
using FpUnary = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint32_t, uint32_t);
using FpCompare = uint32_t(KIV_ABI *)(CPU *, uint64_t, uint64_t, uint32_t, uint32_t);
using FpConvert = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint32_t, uint32_t, uint32_t);
using FpRound = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint32_t, uint32_t, uint32_t);
using FpToInt = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t);
using FpFromInt = uint64_t(KIV_ABI *)(CPU *, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t);

// Filled by position in the test, so the order of the fields matters there.
struct Lib {
    FpBinary binary;
    FpFma fma;
    FpMinmax minmax;
    FpUnary unary;
    FpCompare compare;
    FpConvert convert;
    FpRound round;
    FpToInt to_int;
    FpFromInt from_int;
};

char reg(unsigned width)
{
    return width == 16 ? 'h' : width == 32 ? 's' : 'd';
}
uint32_t fpcr_mode(const CPU *c)
{
    // The rounding mode is in bits 22 and 23: 0 is nearest, 1 towards plus infinity, 2 towards
    // minus infinity and 3 towards zero. An FPCR of 0x800000 gives 2.
    return c->fpcr >> 22 & 3;
}

std::vector<Form> forms(const Lib &l)
{
    // The lambdas below capture by value, which copies l and the loop variables, so a form stays
    // usable after this function returns.
    std::vector<Form> f;
    for (unsigned w : {32u, 64u, 16u}) {
        char r = reg(w);
        bool h = w == 16;
        auto name3 = [&](const char *op) {
            return std::string(op) + " " + r + "0, " + r + "1, " + r + "2";
        };
        auto name2 = [&](const char *op) { return std::string(op) + " " + r + "0, " + r + "1"; };
        // The position of a name is the operation code passed to kiv_fp_binary; reordering the
        // list would compare different operations.
        static const char *const bin[] = {"fadd",  "fsub", "fmul",   "fdiv",
                                          "fmulx", "fabd", "frecps", "frsqrts"};
        for (uint32_t op = 0; op < 8; op++)
            f.push_back({name3(bin[op]), K_FP, w, 2, h, false,
                         [=](CPU *c, const Rec &x) { return l.binary(c, x.a, x.b, w, op); }});
        static const char *const mm[] = {"fmax", "fmin", "fmaxnm", "fminnm"};
        for (uint32_t k = 0; k < 4; k++)
            f.push_back({name3(mm[k]), K_FP, w, 2, h, false, [=](CPU *c, const Rec &x) {
                             // Bit 0 of k selects the minimum and bit 1 the variant that prefers a
                             // number to a quiet NaN, so fminnm, k = 3, passes 1 and 1.
                             return l.minmax(c, x.a, x.b, w, k & 1, k >> 1);
                         }});
        // FMADD adds its last operand, d3, to the product of d1 and d2, and the library takes the
        // addend first; hence the order c, a, b.
        f.push_back({name3("fmadd") + ", " + r + "3", K_FP, w, 3, h, false,
                     [=](CPU *c, const Rec &x) { return l.fma(c, x.c, x.a, x.b, w); }});
        static const char *const un[] = {"fsqrt", "frecpe", "frsqrte"};
        for (uint32_t op = 0; op < 3; op++)
            f.push_back({name2(un[op]), K_FP, w, 1, h, false,
                         [=](CPU *c, const Rec &x) { return l.unary(c, x.a, w, op); }});
        for (uint32_t sig = 0; sig < 2; sig++)
            f.push_back({std::string(sig ? "fcmpe " : "fcmp ") + r + "1, " + r + "2", K_NZCV, w, 2,
                         h, false, [=](CPU *c, const Rec &x) {
                             // The library returns the four flags as a small number and MRS reads
                             // them at bits 31 to 28. A "less" result of 8 becomes 0x80000000.
                             return (uint64_t)l.compare(c, x.a, x.b, w, sig) << 28;
                         }});
        static const char *const rnd[] = {"frintn", "frintp", "frintm", "frintz",
                                          "frinta", "frintx", "frinti"};
        for (uint32_t k = 0; k < 7; k++)
            f.push_back({name2(rnd[k]), K_FP, w, 1, h, false, [=](CPU *c, const Rec &x) {
                             // The first five instructions name their own mode, with 4 for ties
                             // away from zero. FRINTX and FRINTI take the mode from FPCR, and of
                             // the seven only FRINTX asks for the inexact flag.
                             uint32_t mode = k < 5 ? k : fpcr_mode(c);
                             return l.round(c, x.a, w, mode, k == 5);
                         }});
        static const char *const cvt[] = {"fcvtns", "fcvtps", "fcvtms", "fcvtzs", "fcvtas"};
        for (uint32_t k = 0; k < 5; k++)
            for (uint32_t u = 0; u < 2; u++)
                for (uint32_t iw : {32u, 64u}) {
                    std::string op = cvt[k];
                    // The sixth letter carries the signedness: fcvtns becomes fcvtnu.
                    op[5] = u ? 'u' : 's';
                    f.push_back(
                        {op + (iw == 32 ? " w0, " : " x0, ") + r + "1", K_TOX, w, 1, h, false,
                         [=](CPU *c, const Rec &x) { return l.to_int(c, x.a, w, iw, u, 0, k); }});
                }
        for (uint32_t u = 0; u < 2; u++)
            for (uint32_t iw : {32u, 64u})
                for (uint32_t fb : {1u, 17u, 32u}) {
                    // Fixed-point forms with 1, 17 and 32 fraction bits; 32 is the most that a
                    // 32-bit register allows. The 3 passed as the mode below is rounding towards
                    // zero.
                    std::string dst = iw == 32 ? " w0, " : " x0, ";
                    f.push_back({std::string(u ? "fcvtzu" : "fcvtzs") + dst + r + "1, #" +
                                     std::to_string(fb),
                                 K_TOX, w, 1, h, false, [=](CPU *c, const Rec &x) {
                                     return l.to_int(c, x.a, w, iw, u, fb, 3);
                                 }});
                    std::string src = iw == 32 ? "w1" : "x1";
                    for (uint32_t fbits : {0u, fb}) {
                        std::string line = std::string(u ? "ucvtf " : "scvtf ") + r + "0, " + src;
                        if (fbits)
                            line += ", #" + std::to_string(fbits);
                        // The inner loop offers 0 fraction bits next to each fb, so without this
                        // the plain conversion would be listed three times. What remains is 0, 1,
                        // 17 and 32.
                        if (fbits == 0 && fb != 1)
                            continue; // the plain form once per source
                        // For these forms the width is that of the integer source, since it
                        // governs the operands that records() makes; the floating-point width goes
                        // to the library alone.
                        f.push_back({line, K_INT, iw, 1, h, false, [=](CPU *c, const Rec &x) {
                                         return l.from_int(c, x.a, iw, w, u, fbits);
                                     }});
                    }
                }
    }
    // Conversions between the widths: the v8.0 forms, AHP included.
    for (unsigned from : {16u, 32u, 64u})
        for (unsigned to : {16u, 32u, 64u}) {
            // FCVT has no form with equal widths, which leaves six pairs.
            if (from == to)
                continue;
            std::string line = std::string("fcvt ") + reg(to) + "0, " + reg(from) + "1";
            f.push_back(
                {line, K_FP, from, 1, false, from == 16 || to == 16,
                 [=](CPU *c, const Rec &x) { return l.convert(c, x.a, from, to, fpcr_mode(c)); }});
        }
    // FCVTXN rounds to odd whatever FPCR says; the library has that as mode 5.
    f.push_back({"fcvtxn s0, d1", K_FP, 64, 1, false, false,
                 [=](CPU *c, const Rec &x) { return l.convert(c, x.a, 64, 32, 5); }});
    return f;
}

// Boundary values of one width, as bit patterns.
std::vector<uint64_t> boundaries(unsigned w)
{
    // F is the number of fraction bits and E the number of exponent bits.
    unsigned F = w == 16 ? 10 : w == 32 ? 23 : 52, E = w == 16 ? 5 : w == 32 ? 8 : 11;
    uint64_t sign = 1ull << (w - 1), bias = (1ull << (E - 1)) - 1, inf = ((1ull << E) - 1) << F;
    // Gives the pattern of 2^k for a normal exponent, from 1 - bias to bias. In half precision the
    // bias is 15, so pow2(0) is 15 << 10 = 0x3C00.
    auto pow2 = [&](int k) { return (uint64_t)(k + (int64_t)bias) << F; };
    // few() picks from this list by index, so a value inserted near the front would silently
    // change its selection.
    std::vector<uint64_t> v = {
        0,
        1,                                       // smallest subnormal
        (1ull << F) - 1,                         // largest subnormal
        1ull << F,                               // smallest normal
        (1ull << F) | 1,                         //
        inf - 1,                                 // largest normal
        inf,                                     //
        inf | 1ull << (F - 1),                   // default NaN
        inf | 1ull << (F - 1) | 0x15,            // quiet NaN with a payload
        inf | 1,                                 // signalling NaN
        inf | 1ull << (F - 2) | 0x2A,            // signalling NaN with a payload
        pow2(0),                                 // 1.0
        pow2(0) | 1,                             // next above 1
        pow2(-1) | ((1ull << F) - 1),            // next below 1
        pow2(-1),                                // 0.5
        pow2(0) | 1ull << (F - 1),               // 1.5
        pow2(1) | 1ull << (F - 2),               // 2.5
        pow2(1) | 1ull << (F - 1),               // 3
        pow2(2) | 3ull << (F - 3),               // 5.5 + ...: a tie with an odd integer part
        pow2((int)F),                            // the first exponent without fraction bits
        pow2((int)F - 1) | 1,                    // a half-integer at the top of the fraction
        pow2(-(int)bias + 1) | ((1ull << F) - 1) // the largest number below twice the smallest
    };
    // The exponents around which integers stop being exact or integer types overflow. Half
    // precision has a largest exponent of 15 and gets none of them.
    for (int k : {24, 31, 32, 53, 63, 64})
        if (k <= (int)bias) {
            v.push_back(pow2(k));
            // Patterns next to each other are neighbouring numbers, so one less and one more give
            // the closest values on either side.
            v.push_back(pow2(k) - 1);
            v.push_back(pow2(k) + 1);
        }
    // The size is taken before the loop because the loop grows the vector. Entry n + i ends up as
    // the negative of entry i, which few() relies on.
    size_t n = v.size();
    for (size_t i = 0; i < n; i++)
        v.push_back(v[i] | sign);
    return v;
}

// A few of them for the full cross with every FPCR setting.
std::vector<uint64_t> few(unsigned w)
{
    std::vector<uint64_t> b = boundaries(w), r;
    // Zero, the smallest subnormal, the smallest and largest normals, infinity, a signalling NaN,
    // 1 and the number just below 1.
    for (size_t i : {0, 1, 3, 5, 6, 9, 11, 13})
        r.push_back(b[i]);
    size_t half = b.size() / 2;
    // From the negative half: minus zero, the largest subnormal, infinity and 2.5, each with the
    // sign set. With the eight above this makes 12 values.
    for (size_t i : {0, 2, 6, 16})
        r.push_back(b[half + i]);
    return r;
}

std::vector<uint64_t> int_boundaries(unsigned w)
{
    std::vector<uint64_t> v = {0, 1, ~0ull, 2, ~1ull};
    // 11, 24 and 53 are the significand widths of half, single and double precision. 2^24 + 1, for
    // example, is the first integer that single precision has to round.
    for (int k : {11, 24, 31, 32, 53, 63})
        for (int64_t d : {-1, 0, 1}) {
            v.push_back((1ull << k) + d);
            // Subtracting from an unsigned zero gives the two's complement negative without signed
            // overflow.
            v.push_back(0 - ((1ull << k) + d));
        }
    v.push_back(0x7FFFFFFFFFFFFFFFull);
    v.push_back(0xFFFFFFFFull);
    v.push_back(0x7FFFFFFFull);
    v.push_back(0x80000000ull);
    // Truncation can make duplicates, such as 2^53 turning into 0; they only repeat a case.
    if (w == 32)
        for (uint64_t &x : v)
            x &= 0xFFFFFFFFull;
    return v;
}

uint64_t random_value(std::mt19937_64 &rng, unsigned w)
{
    // A width of 64 is handled apart because shifting a 64-bit value by 64 is undefined.
    uint64_t mask = w == 64 ? ~0ull : (1ull << w) - 1;
    uint64_t x = rng();
    // Half of the values are plain random patterns, which reach NaNs, infinities and subnormals as
    // well.
    if (rng() % 2 == 0)
        return x & mask;
    // Moderate exponents, where most arithmetic is exact enough to round interestingly.
    unsigned F = w == 16 ? 10 : w == 32 ? 23 : 52, E = w == 16 ? 5 : w == 32 ? 8 : 11;
    uint64_t bias = (1ull << (E - 1)) - 1;
    int span = w == 16 ? 12 : 70;
    // The exponent lies from span below the bias to span - 1 above it. For half precision that is
    // 3 to 26, clear of both 0 and 31, so these values are always normal numbers.
    uint64_t e = bias + (uint64_t)((int)(rng() % (2 * span)) - span);
    return ((x >> 63) << (w - 1)) | e << F | (x & ((1ull << F) - 1));
}

// FPCR settings: the four rounding modes, FZ and DN; AHP where it matters; FZ16 for the
// half-precision arithmetic.
std::vector<uint64_t> fpcr_cross(const Form &f)
{
    // Gives 16 settings for most forms and 32 where AHP or FZ16 joins in. No form sets both flags,
    // so 64 does not occur.
    std::vector<uint64_t> v;
    for (uint64_t mode = 0; mode < 4; mode++)
        for (uint64_t fz = 0; fz < 2; fz++)
            for (uint64_t dn = 0; dn < 2; dn++)
                for (uint64_t ahp = 0; ahp < (f.conv_half ? 2u : 1u); ahp++)
                    for (uint64_t fz16 = 0; fz16 < (f.fp16 ? 2u : 1u); fz16++)
                        v.push_back(mode << 22 | fz << 24 | dn << 25 | ahp << 26 | fz16 << 19);
    return v;
}

std::vector<Rec> records(const Form &f, std::mt19937_64 &rng)
{
    std::vector<Rec> out;
    std::vector<uint64_t> cross = fpcr_cross(f);
    // Picks one setting at random where the full cross would make the table too large.
    auto any_fpcr = [&]() { return cross[rng() % cross.size()]; };
    auto add = [&](uint64_t fpcr, uint64_t a, uint64_t b, uint64_t c) {
        out.push_back({fpcr, a, b, c, 0, 0});
    };
    if (f.kind == K_INT) {
        std::vector<uint64_t> b = int_boundaries(f.width);
        for (uint64_t x : b)
            for (uint64_t fpcr : cross)
                add(fpcr, x, 0, 0);
        for (int i = 0; i < 300; i++) {
            // The random shift spreads the values over all magnitudes; unshifted draws would
            // nearly all be close to 2^63.
            uint64_t x = rng() >> (rng() % 64);
            add(any_fpcr(), f.width == 32 ? (uint32_t)x : x, 0, 0);
        }
        return out;
    }
    std::vector<uint64_t> b = boundaries(f.width), s = few(f.width);
    unsigned w = f.width;
    if (f.nops == 1) {
        // One operand is cheap enough for the full cross: 80 boundary values in single or double
        // precision and 16 settings make 1280 records.
        for (uint64_t x : b)
            for (uint64_t fpcr : cross)
                add(fpcr, x, 0, 0);
        for (int i = 0; i < 600; i++)
            add(any_fpcr(), random_value(rng, w), 0, 0);
    } else if (f.nops == 2) {
        // All pairs of boundary values get one random setting each, 6400 records for 80 values.
        // The short list then takes every setting, 12 * 12 * 16 = 2304.
        for (uint64_t x : b)
            for (uint64_t y : b)
                add(any_fpcr(), x, y, 0);
        for (uint64_t x : s)
            for (uint64_t y : s)
                for (uint64_t fpcr : cross)
                    add(fpcr, x, y, 0);
        for (int i = 0; i < 800; i++)
            add(any_fpcr(), random_value(rng, w), random_value(rng, w), 0);
        // Operands close to each other: cancellation and equal magnitudes.
        for (int i = 0; i < 200; i++) {
            uint64_t x = random_value(rng, w);
            // Changes at most the two lowest bits and flips the sign half of the time, so both a
            // sum and a difference can cancel almost entirely.
            add(any_fpcr(), x, (x ^ (rng() % 4)) ^ (rng() % 2 ? 1ull << (w - 1) : 0), 0);
        }
    } else {
        // Three operands from the short list already make 12^3 = 1728 records, so each gets one
        // setting.
        for (uint64_t x : s)
            for (uint64_t y : s)
                for (uint64_t z : s)
                    add(any_fpcr(), x, y, z);
        for (uint64_t x : b)
            for (uint64_t y : s)
                add(any_fpcr(), x, y, b[rng() % b.size()]);
        for (int i = 0; i < 1500; i++)
            add(any_fpcr(), random_value(rng, w), random_value(rng, w), random_value(rng, w));
        // An addend that nearly cancels the product.
        for (int i = 0; i < 300; i++) {
            uint64_t x = random_value(rng, w), y = random_value(rng, w);
            add(any_fpcr(), x, y, random_value(rng, w) ^ (rng() % 2 ? 1ull << (w - 1) : 0));
        }
    }
    return out;
}

// The guest program: one loop per form over its records, then the records written out.
std::string program(const std::vector<const Form *> &fs, const std::vector<size_t> &first,
                    const std::vector<size_t> &count)
{
    std::string a = "\t.text\n\t.globl _start\n_start:\n";
    for (size_t k = 0; k < fs.size(); k++) {
        const Form &f = *fs[k];
        char buf[512];
        // x19 walks this form's slice of the table, which starts first[k] * 48 bytes in, and x20
        // counts it down. The count must be at least 1, since it is tested only after the first
        // pass. x1 carries FPCR first and is then reloaded with the integer operand.
        snprintf(buf, sizeof buf,
                 "\tadrp x19, data_begin\n\tadd x19, x19, :lo12:data_begin\n"
                 "\tldr x21, =%zu\n\tadd x19, x19, x21\n\tldr x20, =%zu\n"
                 "1:\tldr x1, [x19]\n\tmsr fpcr, x1\n\tmsr fpsr, xzr\n"
                 "\tldr d1, [x19, #8]\n\tldr d2, [x19, #16]\n\tldr d3, [x19, #24]\n"
                 "\tldr x1, [x19, #8]\n\t%s\n",
                 first[k] * sizeof(Rec), count[k], f.insn.c_str());
        a += buf;
        // A scalar write clears the rest of the vector register, so the full 64-bit move gives a
        // zero-extended result for narrow widths as well. K_TOX needs nothing, its instruction
        // having written x0 itself.
        if (f.kind == K_FP || f.kind == K_INT)
            a += "\tfmov x0, d0\n";
        else if (f.kind == K_NZCV)
            a += "\tmrs x0, nzcv\n";
        // The branch jumps over the literal pool, which would otherwise be executed. Emitting a
        // pool after each loop keeps the constants within reach of their loads.
        a += "\tmrs x2, fpsr\n\tstp x0, x2, [x19, #32]\n\tadd x19, x19, #48\n"
             "\tsubs x20, x20, #1\n\tb.ne 1b\n\tb 3f\n\t.ltorg\n3:\n";
    }
    // The write is repeated until the table is out, as one call may take only part of it. The exit
    // status is 0 even when a write fails, so the reader has to check the length.
    a += "\tadrp x1, data_begin\n\tadd x1, x1, :lo12:data_begin\n\tldr x2, =data_end - "
         "data_begin\n1:\tmov x0, #1\n\tmov x8, #64\n\tsvc #0\n\tcmp x0, #0\n\tb.le 2f\n"
         "\tadd x1, x1, x0\n\tsubs x2, x2, x0\n\tb.gt 1b\n2:\tmov x0, #0\n\tmov x8, #93\n"
         "\tsvc #0\n\t.ltorg\n"
         "\t.data\n\t.balign 16\ndata_begin:\n\t.incbin \"records.bin\"\ndata_end:\n";
    return a;
}

bool write_file(const std::string &path, const void *data, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(data, 1, n, f) == n;
    if (f && fclose(f))
        ok = false;
    return ok;
}

// Builds and runs one guest program over the records; the records come back filled in.
bool run_under_qemu(const std::string &dir, const char *cpu, const std::vector<const Form *> &fs,
                    std::vector<Rec> *recs, const std::vector<size_t> &first,
                    const std::vector<size_t> &count, std::string *why)
{
    std::string src = program(fs, first, count);
    // The records must be on disk before the assembler runs, because the source includes them with
    // .incbin.
    if (!write_file(dir + "/records.bin", recs->data(), recs->size() * sizeof(Rec)) ||
        !write_file(dir + "/fp.S", src.data(), src.size())) {
        *why = "cannot write into " + dir;
        return false;
    }
    std::string log;
    // The change of folder lets the relative name records.bin in the source resolve.
    std::string cmd = "cd " + dir + " && " + TROQ_CLANG +
                      " --target=aarch64-none-elf -march=armv8.2-a+fp16 -c fp.S -o fp.o && " +
                      TROQ_LLD + " -Ttext=0x400000 -Tdata=0x10000000 -e _start -o fp.elf fp.o";
    if (rt_shell(cmd, &log)) {
        *why = log.substr(0, 2000);
        return false;
    }
    std::string out;
    int rc = rt_shell(std::string(TROQ_QEMU_AARCH64) + " -cpu " + cpu + " " + dir + "/fp.elf > " +
                          dir + "/out.bin",
                      &log);
    FILE *f = fopen((dir + "/out.bin").c_str(), "rb");
    // Reads over the caller's records, inputs included, so on failure their contents are no longer
    // usable.
    size_t n = f ? fread(recs->data(), 1, recs->size() * sizeof(Rec), f) : 0;
    if (f)
        fclose(f);
    if (rc || n != recs->size() * sizeof(Rec)) {
        *why = std::string("qemu ") + cpu + " failed: " + log;
        return false;
    }
    return true;
}

TEST(RtlibFp, RoutinesMatchQemu)
{
    std::string why;
    ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    // The order follows the fields of Lib. The casts accept any address, so a wrong name or place
    // would only show when the routine is called.
    Lib l = {(FpBinary)rtlib_sym("kiv_fp_binary"),   (FpFma)rtlib_sym("kiv_fp_fma"),
             (FpMinmax)rtlib_sym("kiv_fp_minmax"),   (FpUnary)rtlib_sym("kiv_fp_unary"),
             (FpCompare)rtlib_sym("kiv_fp_compare"), (FpConvert)rtlib_sym("kiv_fp_convert"),
             (FpRound)rtlib_sym("kiv_fp_round"),     (FpToInt)rtlib_sym("kiv_fp_to_int"),
             (FpFromInt)rtlib_sym("kiv_fp_from_int")};
    // A missing export yields null, which would otherwise crash in the middle of the comparison.
    ASSERT_TRUE(l.binary && l.fma && l.minmax && l.unary && l.compare && l.convert && l.round &&
                l.to_int && l.from_int);
    // fs below keeps pointers into this vector, so it must not grow from here on.
    std::vector<Form> all = forms(l);
    std::mt19937_64 rng(2114);
    size_t total = 0;
    // The first pass takes the forms that run on cortex-a57, the second the half-precision
    // arithmetic, which needs the other CPU model.
    for (int fp16 = 0; fp16 < 2; fp16++) {
        const char *cpu = fp16 ? "max" : "cortex-a57";
        SCOPED_TRACE(cpu);
        std::vector<const Form *> fs;
        std::vector<size_t> first, count;
        std::vector<Rec> recs;
        for (const Form &f : all) {
            if (f.fp16 != (fp16 != 0))
                continue;
            std::vector<Rec> r = records(f, rng);
            fs.push_back(&f);
            // Taken before the records are appended, so it is the index of the form's first
            // record.
            first.push_back(recs.size());
            count.push_back(r.size());
            recs.insert(recs.end(), r.begin(), r.end());
        }
        // A copy for qemu to fill in; recs keeps the original inputs for the library and the
        // messages.
        std::vector<Rec> want = recs;
        std::string dir = rt_dir(fp16 ? "rtlib_fp_max" : "rtlib_fp_a57");
        ASSERT_TRUE(run_under_qemu(dir, cpu, fs, &want, first, count, &why)) << why;
        for (size_t k = 0; k < fs.size(); k++) {
            unsigned shown = 0, failed = 0;
            for (size_t i = first[k]; i < first[k] + count[k]; i++) {
                const Rec &in = recs[i], &q = want[i];
                // A fresh state for every record, as the guest clears FPSR each time; flags left
                // over from one case would spoil the next.
                CPU c;
                memset(&c, 0, sizeof c);
                c.fpcr = (uint32_t)in.fpcr;
                uint64_t r = fs[k]->call(&c, in);
                // Results are compared as bits, so a NaN with another payload or a zero with the
                // wrong sign counts as a failure.
                if (r == q.res && c.fpsr == (uint32_t)q.fpsr)
                    continue;
                failed++;
                // Prints at most six cases per form, while failed goes on counting for the summary
                // below.
                if (shown++ < 6)
                    ADD_FAILURE() << fs[k]->insn << std::hex << " fpcr " << in.fpcr << " a " << in.a
                                  << " b " << in.b << " c " << in.c << ": result " << r << " fpsr "
                                  << c.fpsr << ", qemu " << q.res << " fpsr " << q.fpsr;
            }
            EXPECT_EQ(failed, 0u) << fs[k]->insn << " of " << count[k];
        }
        total += recs.size();
    }
    // Guards against a table that shrinks unnoticed, since with few or no records the comparisons
    // would pass without testing much.
    EXPECT_GT(total, 100000u);
}

} // namespace
