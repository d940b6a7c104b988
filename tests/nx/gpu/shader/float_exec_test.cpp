// Translated floating-point programs run on lavapipe as compute shaders. Each invocation
// loads eight words into R0..R7 from global buffer 0, runs the case's instructions and
// stores R8..R15; every case brings its own input rows (signed zeros, denormals, infinities,
// NaNs, values at the conversion limits) and a host model of the instruction rules.
#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/masm.h"
#include "spirv_oracle.h"
#include "vk_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Runs small floating-point programs through the translator and compares the registers they leave
// with a model computed on the host. A case holds instructions, input rows and a reference
// function. check_all hands it to run, which wraps the instructions in the load and store frame,
// translates and validates the module, executes it on lavapipe with one row per invocation and
// collects R8..R15. The reference then works on the same row in an St, and the two are compared
// bit by bit unless the case allows a tolerance. Tests about refusals, execution modes,
// derivatives and random encodings stop at translate and inspect the module or the reason instead.
constexpr uint32_t N = 256;           // invocations, one workgroup: one per row at most
constexpr uint32_t BASE = 0x10000;    // the global buffer's address, in constant buffer 0
constexpr uint32_t BASE_WORD = 0x110; // its byte offset there
// The offset is in bytes while buffers are filled and addressed in words, so the constants start
// at word 0x200 / 4 = 128, clear of the global base at word 0x110 / 4 = 68.
constexpr uint32_t CB = 0x200;        // byte offset of the constants the cases read

using Row = std::array<uint32_t, 8>;

// The model's registers start at zero, as check_all compares all of R8..R15: a register that
// neither the case nor its reference writes is expected to be stored as 0. Predicate 7 starts
// true, matching the cases that name predicate 7 where they want no condition.
struct St {
    uint32_t r[256] = {};
    bool p[8] = {false, false, false, false, false, false, false, true};
    // A second accepted value: Fma may be computed as a rounded product and a rounded sum.
    uint32_t alt[256] = {};
    // Set per register, so a reference may offer a second value for one result and stay strict
    // about the others in the same row.
    bool has_alt[256] = {};
};

// Both values are exact bit patterns. The comparison accepts either one and nothing between them,
// so this widens a check without giving it a tolerance.
void either(St &s, int r, uint32_t fused, uint32_t unfused)
{
    s.r[r] = fused;
    s.alt[r] = unfused;
    s.has_alt[r] = true;
}

using Ref = std::function<void(St &)>;

// Device abilities handed to shader_to_spirv. The defaults describe a device that cannot flush
// 32-bit denormals by execution mode but can preserve denormals, for doubles too, so a case that
// leaves them out gets explicit flushing wherever an instruction asks for it.
struct Flags {
    int can_flush = 0, can_preserve = 1, can_preserve_f64 = 1;
};

// Rows must number between 1 and N: run repeats them modulo their count to fill the workgroup, and
// check_all reads one output record per row. The trailing members are given by position, so a case
// that needs only abs_err must still write the flags and a 0 for ulps before it.
struct Case {
    const char *name;
    std::vector<uint64_t> body;
    std::vector<Row> rows;
    Ref ref;
    Flags flags = {};
    double ulps = 0;         // accepted distance from the model, in units in the last place
    double abs_err = 0;      // or absolutely, when set
    bool exact_nans = false; // the result is an operand's own bits, NaN payloads included
};

// ---- Host model ----

uint32_t fb(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
float bf(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}
uint64_t db(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}
double bd(uint64_t u)
{
    double d;
    memcpy(&d, &u, 8);
    return d;
}
double pair(const St &s, int r)
{
    // Doubles sit in two consecutive registers, low word first. The value 0.5 is
    // 0x3FE0000000000000, so R4 holds 0 and R5 holds 0x3FE00000 when pair(s, 4) returns 0.5.
    return bd(static_cast<uint64_t>(s.r[r + 1]) << 32 | s.r[r]);
}
void put_pair(St &s, int r, double v)
{
    uint64_t u = db(v);
    s.r[r] = static_cast<uint32_t>(u);
    s.r[r + 1] = static_cast<uint32_t>(u >> 32);
}
uint32_t ftz(uint32_t u)
{
    // A zero exponent field means a zero or a denormal, and only the sign is kept: 0x807FFFFF
    // becomes 0x80000000. Infinities and NaNs have a full exponent field and pass unchanged.
    return (u & 0x7F800000) ? u : u & 0x80000000;
}
// Saturation clamps through FMin and FMax, which leave open what a NaN becomes: such a
// result is not compared. A negative zero saturates to +0.0.
constexpr uint32_t ANY = 0x7FBADBAD;
float sat(float v)
{
    // The marker is returned as a float and must come back from fb with the same bits to be
    // recognised, so no arithmetic or conversion may follow sat. Testing v <= 0 instead of v < 0
    // is what turns -0.0 into +0.0.
    return std::isnan(v) ? bf(ANY) : v <= 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}
bool fcmp(uint32_t code, double a, double b)
{
    // Codes 1 to 6 are ordered comparisons and fail on a NaN, 7 asks for two numbers and 8 for at
    // least one NaN. Codes 9 to 14 fall to the default, which accepts a NaN or else repeats the
    // ordered test eight lower: code 12 is "unordered or greater", by way of code 4.
    bool un = std::isnan(a) || std::isnan(b);
    switch (code) {
    case 0: return false;
    case 1: return !un && a < b;
    case 2: return !un && a == b;
    case 3: return !un && a <= b;
    case 4: return !un && a > b;
    case 5: return !un && a != b;
    case 6: return !un && a >= b;
    case 7: return !un;
    case 8: return un;
    case 15: return true;
    default: return un || fcmp(code - 8, a, b);
    }
}
// lavapipe rounds double-precision ties of RoundEven away from the even neighbour (1.5 to
// 1.0), which single precision does not: those results are not compared.
bool tie(double x)
{
    // Measuring from the floor works for negative values too: -1.5 - (-2) is 0.5. For an infinity
    // the difference is a NaN, which compares unequal, so infinite inputs are still checked.
    return std::fabs(x - std::floor(x)) == 0.5;
}

float half_to_float(uint32_t h)
{
    // A zero exponent leaves out the hidden bit and scales by 2^-24, so half denormals keep their
    // value. Otherwise the hidden bit 0x400 is added: 0x3C00 has exponent 15 and mantissa 0, which
    // gives 1024 * 2^(15 - 25) = 1.0.
    uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 31, man = h & 0x3FF;
    float v = exp == 0    ? std::ldexp(static_cast<float>(man), -24)
              : exp == 31 ? (man ? NAN : INFINITY)
                          : std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
    return sign ? -v : v;
}
// Round to nearest even; the cases keep to values where that is the only sensible result.
uint32_t float_to_half(float f)
{
    uint32_t u = fb(f), sign = (u >> 16) & 0x8000;
    if (std::isnan(f))
        return sign | 0x7E00;
    float a = std::fabs(f);
    // 65520 lies halfway between 65504, the largest finite half, and 65536. Ties go to the even
    // neighbour, which here is already infinity, so the limit itself belongs to the overflow side.
    if (a >= 65520.0f)
        return sign | 0x7C00;
    // Below 2^-14 the result is a half denormal counted in steps of 2^-24. If rounding reaches
    // 1024 steps, the word is 0x0400, which is the encoding of the smallest normal half, so no
    // separate carry is needed.
    if (a < std::ldexp(1.0f, -14)) {
        uint32_t m = static_cast<uint32_t>(std::nearbyint(std::ldexp(a, 24)));
        return sign | m;
    }
    int e;
    float m = std::frexp(a, &e); // a = m * 2^e, m in [0.5, 1)
    uint32_t man = static_cast<uint32_t>(std::nearbyint(std::ldexp(m, 11)));
    // Eleven bits of mantissa can round up to 2048, which no longer fits. Halving it and raising
    // the exponent keeps the value: 2047.9 steps at exponent e become 1024 steps at e + 1.
    if (man == 2048) {
        man = 1024;
        e++;
    }
    // frexp gives 1.0 as 0.5 * 2^1, so e + 14 is the biased exponent 15, and the mask removes the
    // hidden bit from 1024. The result is 0x3C00.
    return sign | static_cast<uint32_t>(e + 14) << 10 | (man & 0x3FF);
}
uint32_t pack(float lo, float hi)
{
    // The low half is lane 0 and the high half is lane 1. A NaN argument is rewritten as 0x7E00
    // plus its sign, so the ANY marker does not survive packing and a reference has to store it
    // into the register directly.
    return float_to_half(lo) | float_to_half(hi) << 16;
}
float lo_half(uint32_t v)
{
    return half_to_float(v & 0xFFFF);
}
float hi_half(uint32_t v)
{
    return half_to_float(v >> 16);
}

// ---- The frame ----

MI R(int id)
{
    return I(id);
}
// The 20-bit float immediate: the top 19 bits of the value and its sign.
MI fimm(MI m, float v)
{
    // The low 12 bits of the value are dropped, so only floats with zeros there arrive intact. For
    // -1.5f, 0xBFC00000, the field gets 0x3FC00 and bit 56 gets the sign. A value such as 0.1f
    // would be altered; the cases pass it through the 32-bit immediate forms.
    uint32_t u = fb(v);
    return m.f(20, 19, (u >> 12) & 0x7FFFF).f(56, 1, u >> 31);
}
MI cb(MI m, uint32_t word)
{
    // Word indices refer to k_consts. A double operand takes two words from the index given, so
    // word 4 reads words 4 and 5 as 0x4000000000000000, which is 2.0.
    return m.cbuf(0, CB / 4 + word);
}
// The constants the constant-buffer forms read, words from byte CB.
const uint32_t k_consts[8] = {fb(2.5f),     fb(-0.0f), 0x00000001u,
                              fb(INFINITY), 0,         0x40000000u /*2.0 as a double*/,
                              fb(1.0f),     fb(3.0f)};

// Wraps a case's instructions so that they see their row in R0..R7 and their results leave from
// R8..R15. R30 becomes the buffer's base and R32 the base plus 64 bytes times the invocation
// index. The closing stores address through R32, so a body that is going to be executed must not
// overwrite it.
MProg frame(const std::vector<uint64_t> &body)
{
    MProg p;
    p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
    p.emit(I(O_S2R).d(31).f(20, 8, 33));
    p.emit(I(O_ISCADD_R).d(32).a(31).b(30).f(39, 5, 6));
    // Each access moves four registers, so two loads fetch the eight input words at bytes 0 and 16
    // of the record, and the two stores after the body fill bytes 32 to 63.
    p.emit(I(O_LDG).d(0).a(32).f(48, 3, 6).off(0));
    p.emit(I(O_LDG).d(4).a(32).f(48, 3, 6).off(16));
    for (uint64_t w : body)
        p.emit(w);
    p.emit(I(O_STG).d(8).a(32).f(48, 3, 6).off(32));
    p.emit(I(O_STG).d(12).a(32).f(48, 3, 6).off(48));
    p.emit(I(O_EXIT));
    return p;
}

// An empty word list marks a refusal, and reason then says why. Callers test words first, as
// reason stays empty on success.
struct Translated {
    std::vector<uint32_t> words;
    std::string reason;
};

// Stage 5 is compute, the kind that run executes; the derivative test passes 4 for a fragment
// program. The workgroup is N by 1 by 1, so one group covers all the rows of a case.
Translated translate(const MProg &p, Flags f, int stage = 5)
{
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si{};
    si.cs_local[0] = N;
    si.cs_local[1] = si.cs_local[2] = 1;
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), stage, &si,
                                  &count, f.can_flush, f.can_preserve, f.can_preserve_f64, 1);
    Translated t;
    if (!w) {
        t.reason = si.unsupported ? si.first_unsupported : "no module";
        return t;
    }
    // The translator's array belongs to the caller, so it is copied into the vector and freed
    // here, and later early returns have nothing to release.
    t.words.assign(w, w + count);
    free(w);
    return t;
}

// Returns an empty string on success and otherwise the stage that failed with its message. The
// module is validated before it reaches the driver, so a malformed one is reported by spirv-val
// and not as a wrong result or a crash in lavapipe.
std::string run(const Case &c, std::vector<uint32_t> &out)
{
    Translated t = translate(frame(c.body), c.flags);
    if (t.words.empty())
        return "refused: " + t.reason;
    std::string val = spv_validate(t.words.data(), t.words.size());
    if (!val.empty())
        return "spirv-val: " + val;
    std::vector<uint32_t> cbuf(16384, 0);
    cbuf[BASE_WORD / 4] = BASE;
    for (int i = 0; i < 8; i++)
        cbuf[CB / 4 + i] = k_consts[i];
    // A record is 16 words: eight inputs and then eight results that start at 0. Invocation 3, for
    // example, reads words 48 to 55 and writes words 56 to 63.
    std::vector<uint32_t> mem(N * 16, 0);
    for (uint32_t i = 0; i < N; i++)
        std::copy_n(c.rows[i % c.rows.size()].begin(), 8, &mem[i * 16]);
    // The position in this list matters, since the results are taken from bufs[1] after the run.
    // The first members, 0 and 18, are the bindings of constant buffer 0 and global buffer 0.
    std::vector<VkhBuffer> bufs = {{0, true, cbuf}, {18, false, mem}};
    std::string err = vkh_run_compute(t.words, bufs);
    if (!err.empty())
        return err;
    out.assign(N * 8, 0);
    for (uint32_t i = 0; i < N; i++)
        std::copy_n(&bufs[1].data[i * 16 + 8], 8, &out[i * 8]);
    return "";
}

bool is_nan_bits(uint32_t u)
{
    // Works on the bits alone, so the value is never loaded as a float, where a signalling NaN
    // could change.
    return (u & 0x7F800000) == 0x7F800000 && (u & 0x7FFFFF);
}

// Identical bits pass at once, and a case without a tolerance stops there, which makes +0.0 and
// -0.0 different results. With tolerances, meeting either the absolute or the relative one is
// enough.
bool close_enough(const Case &c, int k, uint32_t got, uint32_t want)
{
    if (got == want)
        return true;
    (void)k;
    if (!c.ulps && !c.abs_err)
        return false;
    float g = bf(got), w = bf(want);
    // A distance means nothing for these values: a NaN must answer a NaN, and an infinity must
    // answer an infinity of the same sign.
    if (std::isnan(g) || std::isnan(w) || std::isinf(g) || std::isinf(w))
        return std::isnan(g) == std::isnan(w) && (std::isnan(g) || g == w);
    if (c.abs_err && std::fabs(static_cast<double>(g) - w) <= c.abs_err)
        return true;
    // One unit is the spacing of floats at the expected value. For 2^20 that is 2^(20 - 23) =
    // 0.125, so a limit of 43 units allows 5.375. A zero has no exponent of its own and borrows
    // that of FLT_MIN, which gives 2^-149.
    double ulp = std::ldexp(1.0, std::ilogb(w == 0.0f ? FLT_MIN : w) - 23);
    return c.ulps && std::fabs(static_cast<double>(g) - w) <= c.ulps * ulp;
}

// Runs the cases one after another and goes on after a failure, so one refused program does not
// hide the rest. A case stops at the first row that begins with four or more mismatches already
// reported, which keeps a systematic error from flooding the log.
void check_all(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        std::vector<uint32_t> out;
        std::string err = run(c, out);
        EXPECT_EQ(err, "") << c.name;
        if (!err.empty())
            continue;
        int bad = 0;
        for (uint32_t i = 0; i < c.rows.size() && bad < 4; i++) {
            // A fresh state per row keeps predicates, alternatives and results of the previous row
            // out of this one. The reference reads its inputs from the same registers as the
            // translated program.
            St s;
            std::copy_n(c.rows[i].begin(), 8, s.r);
            c.ref(s);
            for (int k = 0; k < 8; k++) {
                uint32_t got = out[i * 8 + k], want = s.r[8 + k];
                // These two exits come before any numeric check: a result the rules leave open is
                // accepted whatever it is, and an alternative value must match bit for bit.
                if (want == ANY || (s.has_alt[8 + k] && got == s.alt[8 + k]))
                    continue;
                // NaNs compare by kind, not by payload.
                if (!c.exact_nans && is_nan_bits(got) && is_nan_bits(want))
                    continue;
                if (!close_enough(c, k, got, want)) {
                    ADD_FAILURE() << c.name << ": row " << i << " R" << 8 + k << " = 0x" << std::hex
                                  << got << ", the rules give 0x" << want << " (inputs 0x"
                                  << c.rows[i][0] << " 0x" << c.rows[i][1] << " 0x" << c.rows[i][2]
                                  << " 0x" << c.rows[i][3] << ")";
                    bad++;
                }
            }
        }
    }
}

// Rows of every pair of values in R0 and R1 (R2, R3 take the pair reversed).
std::vector<Row> pairs(const std::vector<uint32_t> &v)
{
    std::vector<Row> rows;
    // Rows number the square of the list's length, and the pair (i, j) is row i * size + j, which
    // helps to find the inputs of a reported row. Sixteen special values give 256 rows, exactly N,
    // so k_specials cannot grow unless N does.
    for (uint32_t a : v)
        for (uint32_t b : v)
            rows.push_back({a, b, b, a, 0, 0, 0, 0});
    return rows;
}

// DEN is the smallest positive denormal and NDEN the negative one of largest magnitude, so
// flushing is tried at both ends of the denormal range and with both signs.
const uint32_t PZ = 0, NZ = 0x80000000, DEN = 0x00000001, NDEN = 0x807FFFFF, PINF = 0x7F800000,
               NINF = 0xFF800000, QNAN = 0x7FC00000;

const std::vector<uint32_t> k_specials = {
    PZ,        NZ,       DEN,      NDEN,      PINF,        NINF,        QNAN,        fb(1.0f),
    fb(-2.5f), fb(3.0f), fb(0.5f), fb(1e30f), fb(-1e-30f), fb(FLT_MAX), fb(FLT_MIN), fb(-7.25f)};
// Two NaNs that differ in sign and payload, to tell which operand came out.
const std::vector<uint32_t> k_minmax = {PZ,   NZ,          DEN,      PINF,      NINF,
                                        QNAN, 0xFFC00001u, fb(3.0f), fb(-2.5f), fb(FLT_MAX)};

// ---- Single precision ----

TEST(ShaderFloatExec, AdditionsAndMultiplications)
{
    std::vector<Case> cases;
    std::vector<Row> sp = pairs(k_specials);
    cases.push_back(
        {"FADD with each operand modifier, signed zeros, infinities and NaNs",
         {R(O_FADD_R).d(8).a(0).b(1), R(O_FADD_R).d(9).a(0).b(1).f(46, 1, 1),
          R(O_FADD_R).d(10).a(0).b(1).f(48, 1, 1), R(O_FADD_R).d(11).a(0).b(1).f(49, 1, 1),
          R(O_FADD_R).d(12).a(0).b(1).f(45, 1, 1), R(O_FADD_R).d(13).a(0).b(1).f(50, 1, 1)},
         sp,
         [](St &s) {
             float a = bf(s.r[0]), b = bf(s.r[1]);
             // Denormal results depend on the device's default mode: only the
             // rows without denormals are compared for the plain forms.
             s.r[8] = fb(a + b);
             // One result per modifier bit: 46 takes the absolute value of A, 48 negates A, 49
             // takes the absolute value of B, 45 negates B and 50 saturates the sum.
             s.r[9] = fb(std::fabs(a) + b);
             s.r[10] = fb(-a + b);
             s.r[11] = fb(a + std::fabs(b));
             s.r[12] = fb(a + -b);
             s.r[13] = fb(sat(a + b));
         }});
    // Keep the plain-form rows denormal-free.
    std::erase_if(cases.back().rows, [](const Row &r) {
        // Counts only nonzero denormals: the zeros stay in the rows, because their signs are part
        // of what the case checks.
        auto den = [](uint32_t u) { return !(u & 0x7F800000) && (u & 0x7FFFFF); };
        // Three sums cover all six results. a - b is the negation of -a + b, a + |b| equals one of
        // a + b and a - b, and saturation starts from a + b. The filter edits the case's own copy,
        // so sp still has its denormals for the flushing cases below.
        return den(r[0]) || den(r[1]) || den(fb(bf(r[0]) + bf(r[1]))) ||
               den(fb(std::fabs(bf(r[0])) + bf(r[1]))) || den(fb(-bf(r[0]) + bf(r[1])));
    });
    // The same rows and the same expected values are used with and without a device flush mode.
    // The plain FADD in the program adds two zero registers, so its own result does not depend on
    // how denormals are treated.
    for (int can_flush = 0; can_flush < 2; can_flush++)
        cases.push_back(
            {can_flush ? "FADD.FTZ and FMUL.FTZ with a plain FADD beside them flush themselves"
                       : "FADD.FTZ, FADD32I.FTZ and FMUL.FTZ flush operands and results",
             {R(O_FADD_R).d(8).a(0).b(1).f(44, 1, 1), R(O_FADD32I).d(9).a(0).imm32(NZ).f(55, 1, 1),
              R(O_FMUL_R).d(10).a(0).b(1).f(44, 1, 1),
              R(O_FMUL32I).d(11).a(0).imm32(fb(0.5f)).f(53, 1, 1),
              R(O_FFMA_R).d(12).a(0).b(1).c(2).f(53, 1, 1), R(O_FADD_R).d(13).a(255).b(255)},
             sp,
             [](St &s) {
                 // Operands are flushed before the arithmetic and results after it. Both steps are
                 // needed: two normal operands can give a denormal product, and a denormal operand
                 // can give a normal one, as with a tiny value times 1e30.
                 float a = bf(ftz(s.r[0])), b = bf(ftz(s.r[1])), c = bf(ftz(s.r[2]));
                 s.r[8] = ftz(fb(a + b));
                 // Adding -0.0 returns a flushed operand unchanged, whichever sign its zero has,
                 // so this result shows the flushing on its own.
                 s.r[9] = ftz(fb(a + -0.0f));
                 s.r[10] = ftz(fb(a * b));
                 s.r[11] = ftz(fb(a * 0.5f));
                 either(s, 12, ftz(fb(std::fma(a, b, c))), ftz(fb(a * b + c)));
                 s.r[13] = 0;
             },
             {can_flush, 1, 1}});
    cases.push_back({"FADD constant, immediate and 32-bit immediate forms",
                     {cb(R(O_FADD_C).d(8).a(0), 0), fimm(R(O_FADD_I).d(9).a(0), -1.5f),
                      R(O_FADD32I).d(10).a(0).imm32(fb(0.1f)).f(54, 1, 1).f(57, 1, 1).f(53, 1, 1),
                      R(O_FADD32I).d(11).a(0).imm32(fb(3.0f)).f(56, 1, 1)},
                     pairs({fb(1.0f), fb(-4.0f), PZ, NZ, PINF, fb(1e-3f)}),
                     [](St &s) {
                         float a = bf(s.r[0]);
                         s.r[8] = fb(a + 2.5f);
                         s.r[9] = fb(a + -1.5f);
                         s.r[10] = fb(std::fabs(a) + -0.1f);
                         s.r[11] = fb(-a + 3.0f);
                     }});
    cases.push_back(
        {"FMUL scale, negation, multiply-by-zero and saturation",
         {R(O_FMUL_R).d(8).a(0).b(1).f(41, 3, 4).f(50, 1, 1).f(44, 1, 1),
          R(O_FMUL_R).d(9).a(0).b(1).f(41, 3, 1).f(48, 1, 1),
          R(O_FMUL_R).d(10).a(0).b(1).f(44, 2, 2), cb(R(O_FMUL_C).d(11).a(0), 3).f(44, 2, 2),
          fimm(R(O_FMUL_I).d(12).a(0), 4.0f).f(41, 3, 6),
          R(O_FMUL32I).d(13).a(0).imm32(fb(INFINITY)).f(53, 2, 2).f(55, 1, 1)},
         pairs({PZ, NZ, PINF, NINF, QNAN, fb(0.0625f), fb(-3.0f), fb(0.1f), DEN, fb(1e-20f)}),
         [](St &s) {
             float a = bf(s.r[0]), b = bf(s.r[1]);
             // With this mode a zero factor wins over everything, so zero times infinity or a NaN
             // is +0.0, where the plain product would be a NaN. The sign of the zero is dropped
             // too.
             auto fmz = [](float x, float y) { return (x == 0.0f || y == 0.0f) ? 0.0f : x * y; };
             // Flushed operands and product, then the scale, then saturation.
             s.r[8] = fb(sat(bf(ftz(fb(bf(ftz(s.r[0])) * bf(ftz(s.r[1]))))) * 8.0f));
             // The scale field is not an exponent: 1 halves the product, 4 in the line above
             // multiplies it by eight, and 6 further down doubles it.
             s.r[9] = fb((a * -b) * 0.5f);
             s.r[10] = fb(fmz(a, b));
             s.r[11] = fb(fmz(a, INFINITY));
             s.r[12] = fb((a * 4.0f) * 2.0f);
             s.r[13] = fb(sat(fmz(a, INFINITY)));
         }});
    cases.push_back({"FFMA in all five forms, negations and multiply-by-zero",
                     {R(O_FFMA_R).d(8).a(0).b(1).c(2).f(48, 1, 1),
                      cb(R(O_FFMA_RC).d(9).a(0).c(1), 0).f(49, 1, 1),
                      cb(R(O_FFMA_CR).d(10).a(0).c(1), 7).f(50, 1, 1),
                      fimm(R(O_FFMA_I).d(11).a(0).c(1), 0.5f), R(O_MOV_R).d(12).b(1).f(39, 4, 15),
                      R(O_FFMA32I).d(12).a(0).imm32(fb(-2.0f)).f(56, 1, 1).f(57, 1, 1),
                      R(O_FFMA_R).d(13).a(0).b(1).c(2).f(53, 2, 2)},
                     pairs({PZ, NZ, PINF, QNAN, fb(1.5f), fb(-3.0f), fb(1e20f), fb(1e-20f)}),
                     [](St &s) {
                         float a = bf(s.r[0]), b = bf(s.r[1]), c = bf(s.r[2]);
                         either(s, 8, fb(std::fma(a, -b, c)), fb(a * -b + c));
                         either(s, 9, fb(std::fma(a, b, -2.5f)), fb(a * b + -2.5f));
                         either(s, 10, fb(sat(std::fma(a, 3.0f, b))), fb(sat(a * 3.0f + b)));
                         either(s, 11, fb(std::fma(a, 0.5f, b)), fb(a * 0.5f + b));
                         // The 32-bit immediate form has no room for a third register and adds its
                         // destination's old value, which is why the body moves R1 into R12 just
                         // before it. Without that move the addend would be 0.
                         either(s, 12, fb(std::fma(-a, -2.0f, -b)), fb(-a * -2.0f + -b));
                         // A zero factor passes the addend through with its own bits. With a =
                         // -3.0 and b = c = -0.0 the result is -0.0, while ordinary arithmetic
                         // would add +0.0 and -0.0 and give +0.0.
                         if (a == 0.0f || b == 0.0f)
                             s.r[13] = s.r[2];
                         else
                             either(s, 13, fb(std::fma(a, b, c)), fb(a * b + c));
                     }});
    check_all(cases);
}

TEST(ShaderFloatExec, MinMaxComparisonsAndMoves)
{
    std::vector<Case> cases;
    std::vector<Row> mm = pairs(k_minmax);
    // ISETP compares R4 with 1, so P0 is true when R1 has an odd bit pattern, as 0x00000001,
    // 0xFFC00001 and FLT_MAX have. The rows therefore reach the minimum as well as the maximum of
    // the same instruction.
    for (Row &r : mm)
        r[4] = r[1] & 1; // P0 source for the min/max choice
    std::vector<Row> sp = pairs(k_specials);
    cases.push_back({"FMNMX: one NaN gives the other operand, two give B",
                     {R(O_ISETP_I).f(3, 3, 0).f(0, 3, 7).a(4).f(49, 3, 2).f(39, 3, 7).f(20, 19, 1),
                      R(O_FMNMX_R).d(8).a(0).b(1).f(39, 3, 0),
                      R(O_FMNMX_R).d(9).a(0).b(1).f(39, 3, 7).f(42, 1, 1),
                      R(O_FMNMX_R).d(10).a(0).b(1).f(39, 3, 7).f(46, 1, 1).f(45, 1, 1)},
                     mm,
                     [](St &s) {
                         // Takes and returns bit patterns so that a NaN operand comes out with its
                         // own sign and payload. That is what the case's exact_nans asks for, and
                         // the two NaNs in k_minmax show which operand was returned. A true
                         // predicate chooses the minimum.
                         auto mn = [](uint32_t a, uint32_t b, bool min) {
                             float x = bf(a), y = bf(b);
                             if (std::isnan(x))
                                 return b;
                             if (std::isnan(y))
                                 return a;
                             if (x == 0 && y == 0) // either zero may come out of FMin/FMax
                                 return min ? (a | b) : (a & b);
                             return fb(min ? std::fmin(x, y) : std::fmax(x, y));
                         };
                         bool p0 = s.r[4] == 1;
                         s.r[8] = mn(s.r[0], s.r[1], p0);
                         s.r[9] = mn(s.r[0], s.r[1], false);
                         s.r[10] = mn(s.r[0] & 0x7FFFFFFF, s.r[1] ^ 0x80000000, true);
                     },
                     {},
                     0,
                     0,
                     true});
    // Signed zeros are unordered between FMin and FMax implementations; keep them out.
    std::erase_if(cases.back().rows, [](const Row &r) {
        return (r[0] & 0x7FFFFFFF) == 0 && (r[1] & 0x7FFFFFFF) == 0;
    });
    for (uint32_t code = 0; code < 16; code++)
        cases.push_back(
            {"FSETP, FSET and FCMP over every comparison code",
             {R(O_FSETP_R).f(3, 3, 0).f(0, 3, 1).a(0).b(1).f(48, 4, code).f(39, 3, 7).f(45, 2, 0),
              R(O_FSETP_R)
                  .f(3, 3, 2)
                  .f(0, 3, 3)
                  .a(0)
                  .b(1)
                  .f(48, 4, code)
                  .f(39, 3, 0)
                  .f(45, 2, 2)
                  .f(7, 1, 1),
              R(O_P2R_I).d(8).a(255).f(20, 19, 0xF),
              R(O_FSET_R).d(9).a(0).b(1).f(48, 4, code).f(39, 3, 7).f(52, 1, 1),
              R(O_FSET_R).d(10).a(0).b(1).f(48, 4, code).f(39, 3, 7).f(53, 1, 1).f(54, 1, 1),
              R(O_FCMP_R).d(11).a(2).b(3).c(0).f(48, 4, code),
              cb(R(O_FCMP_RC).d(12).a(2).c(1), 1).f(48, 4, code)},
             sp,
             [code](St &s) {
                 float a = bf(s.r[0]), b = bf(s.r[1]);
                 bool c1 = fcmp(code, a, b);
                 s.p[0] = c1;
                 s.p[1] = !c1;
                 bool c2 = fcmp(code, std::fabs(a), b);
                 // The second FSETP combines its comparison with P0 by exclusive or, so it depends
                 // on what the first one wrote. Both of its outputs are combined: P3 is the
                 // inverted comparison xor P0, not simply the inverse of an uncombined P2.
                 s.p[2] = c2 != s.p[0];
                 s.p[3] = !c2 != s.p[0];
                 s.r[8] = s.p[0] | s.p[1] << 1 | s.p[2] << 2 | s.p[3] << 3;
                 // Bit 52 makes FSET write 1.0f for true; without it, as in the next result, true
                 // is all ones.
                 s.r[9] = c1 ? 0x3F800000 : 0;
                 s.r[10] = fcmp(code, std::fabs(a), -b) ? 0xFFFFFFFF : 0;
                 // FCMP compares its third operand with zero and picks the first operand if that
                 // holds, else the second. In the next result the tested value is the constant
                 // -0.0, which equals zero, so "equal" codes choose R2 and "less" chooses R1.
                 s.r[11] = fcmp(code, a, 0.0) ? s.r[2] : s.r[3];
                 s.r[12] = fcmp(code, -0.0, 0.0) ? s.r[2] : s.r[1];
             }});
    cases.push_back({"FSET .CC sets the flags; RRO passes B with its modifiers; FCHK sets its "
                     "predicate",
                     {R(O_FSET_R).d(8).a(0).b(1).f(48, 4, 1).f(39, 3, 7).f(47, 1, 1),
                      R(O_P2R_I).d(9).a(255).f(40, 1, 1).f(20, 19, 0xF),
                      R(O_RRO_R).d(10).b(0).f(49, 1, 1).f(45, 1, 1), fimm(R(O_RRO_I).d(11), -6.5f),
                      R(O_FCHK_R).f(3, 3, 5).a(0).b(1), R(O_P2R_I).d(12).a(255).f(20, 19, 0x7F)},
                     pairs({PZ, NZ, QNAN, fb(1.0f), fb(-2.0f)}),
                     [](St &s) {
                         bool lt = fcmp(1, bf(s.r[0]), bf(s.r[1]));
                         s.r[8] = lt ? 0xFFFFFFFF : 0;
                         // The flags describe the stored word as an integer: 0 sets Z in bit 0,
                         // and 0xFFFFFFFF is negative and sets S in bit 1. The expected value is
                         // thus 1 or 2.
                         s.r[9] = (s.r[8] == 0) | (lt << 1); // Z, S
                         s.r[10] = fb(-std::fabs(bf(s.r[0])));
                         s.r[11] = fb(-6.5f);
                         // FCHK is expected to set its predicate, P5, for every row, zeros and
                         // NaNs included. The mask 0x7F reads P0 to P6, so this also shows that no
                         // other predicate was touched.
                         s.r[12] = 1u << 5;
                     }});
    check_all(cases);
}

TEST(ShaderFloatExec, MultiFunctionsWithinTheirTolerances)
{
    std::vector<Row> trig, pos, any;
    // 33 angles from -pi to pi in steps of pi / 16. Sine and cosine pass near zero there, where a
    // limit in units of the last place would be far too strict, so those cases give an absolute
    // error of 2^-11.
    for (int i = -16; i <= 16; i++)
        trig.push_back({fb(static_cast<float>(i) * 3.14159265f / 16), 0, 0, 0, 0, 0, 0, 0});
    // Positive values only, since this list also feeds the logarithm, the square root and the
    // reciprocal square root.
    for (float v : {1e-30f, 0.001f, 0.25f, 0.5f, 1.0f, 1.5f, 2.0f, 10.0f, 1000.0f, 3e20f})
        pos.push_back({fb(v), 0, 0, 0, 0, 0, 0, 0});
    // The largest magnitude here sets the limit for ex2: the allowance is 3 + 2 * |x| units, so
    // 20.0 gives 43. A larger input would need a larger limit.
    for (float v : {-10.0f, -1.0f, -0.5f, 0.0f, 0.3f, 1.0f, 4.5f, 20.0f})
        any.push_back({fb(v), 0, 0, 0, 0, 0, 0, 0});
    auto mufu = [](uint32_t fn) { return R(O_MUFU).d(8).a(0).f(20, 4, fn); };
    std::vector<Case> cases = {
        {"MUFU cos",
         {mufu(0)},
         trig,
         [](St &s) { s.r[8] = fb(std::cos(bf(s.r[0]))); },
         {},
         0,
         std::ldexp(1.0, -11)},
        {"MUFU sin",
         {mufu(1)},
         trig,
         [](St &s) { s.r[8] = fb(std::sin(bf(s.r[0]))); },
         {},
         0,
         std::ldexp(1.0, -11)},
        {"MUFU ex2",
         {mufu(2)},
         any,
         [](St &s) { s.r[8] = fb(std::exp2(bf(s.r[0]))); },
         {},
         3 + 2 * 20},
        {"MUFU lg2",
         {mufu(3)},
         pos,
         [](St &s) { s.r[8] = fb(std::log2(bf(s.r[0]))); },
         {},
         3,
         std::ldexp(1.0, -21)},
        {"MUFU rcp", {mufu(4)}, pos, [](St &s) { s.r[8] = fb(1.0f / bf(s.r[0])); }, {}, 2.5},
        {"MUFU rsq",
         {mufu(5)},
         pos,
         [](St &s) { s.r[8] = fb(static_cast<float>(1.0 / std::sqrt(bf(s.r[0])))); },
         {},
         2},
        {"MUFU sqrt", {mufu(8)}, pos, [](St &s) { s.r[8] = fb(std::sqrt(bf(s.r[0]))); }, {}, 3},
        {"MUFU rcp with abs, negate and saturate",
         {mufu(4).f(46, 1, 1).f(48, 1, 1), R(O_MUFU).d(9).a(0).f(20, 4, 8).f(50, 1, 1)},
         pos,
         [](St &s) {
             // The absolute value is applied before the negation, so the operand is -|a| and the
             // reciprocal is negative for either sign of the input.
             s.r[8] = fb(-1.0f / std::fabs(bf(s.r[0])));
             s.r[9] = fb(sat(std::sqrt(bf(s.r[0]))));
         },
         {},
         2.5},
        {"MUFU rcp64h and rsq64h: high words of the double results",
         {R(O_MUFU).d(9).a(0).f(20, 4, 6), R(O_MUFU).d(10).a(0).f(20, 4, 7),
          R(O_MUFU).d(11).a(0).f(20, 4, 6).f(48, 1, 1)},
         {{0x40000000, 0, 0, 0, 0, 0, 0, 0},
          {0x40100000, 0, 0, 0, 0, 0, 0, 0},
          {0x3FF00000, 0, 0, 0, 0, 0, 0, 0}},
         [](St &s) {
             // The operand is the high word of a double whose low word counts as zero. 0x40000000
             // stands for 2.0, its reciprocal 0.5 is 0x3FE0000000000000, and the expected result
             // is the high word 0x3FE00000.
             double v = bd(static_cast<uint64_t>(s.r[0]) << 32);
             s.r[9] = static_cast<uint32_t>(db(1.0 / v) >> 32);
             s.r[10] = static_cast<uint32_t>(db(1.0 / std::sqrt(v)) >> 32);
             s.r[11] = static_cast<uint32_t>(db(-1.0 / v) >> 32);
         }},
    };
    check_all(cases);
}

// ---- Double precision ----

std::vector<Row> double_rows()
{
    const double v[] = {0.0, -0.0, 1.5, -3.25, 1e300, -1e-300, HUGE_VAL, std::nan(""), 4.9e-324};
    std::vector<Row> rows;
    for (double a : v)
        for (double b : v) {
            uint64_t x = db(a), y = db(b);
            // Layout of a double row: the first operand in R0 and R1, the second in R2 and R3, 0.5
            // in R4 and R5, and in R6 the lowest bit of the first operand, which serves as the
            // predicate source for DMNMX. Nine values give 81 rows.
            rows.push_back({static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32),
                            static_cast<uint32_t>(y), static_cast<uint32_t>(y >> 32),
                            static_cast<uint32_t>(db(0.5)), static_cast<uint32_t>(db(0.5) >> 32),
                            static_cast<uint32_t>(x) & 1, 0});
        }
    return rows;
}

TEST(ShaderFloatExec, DoublePrecision)
{
    std::vector<Case> cases;
    cases.push_back(
        {"DADD, DMUL and DFMA with modifiers",
         {R(O_DADD_R).d(8).a(0).b(2).f(46, 1, 1).f(45, 1, 1),
          R(O_DMUL_R).d(10).a(0).b(2).f(48, 1, 1), R(O_DFMA_R).d(12).a(0).b(2).c(4).f(49, 1, 1),
          R(O_DADD_I).d(14).a(0).f(20, 19, 0x3FF00000u >> 12)},
         double_rows(),
         [](St &s) {
             double a = pair(s, 0), b = pair(s, 2), c = pair(s, 4);
             put_pair(s, 8, std::fabs(a) + -b);
             put_pair(s, 10, -a * b);
             put_pair(s, 12, std::fma(a, b, -c));
             // DFMA may be computed fused or as a rounded product and sum. Because the result
             // fills two registers, both words get an alternative.
             uint64_t u = db(a * b - c);
             s.alt[12] = static_cast<uint32_t>(u);
             s.alt[13] = static_cast<uint32_t>(u >> 32);
             s.has_alt[12] = s.has_alt[13] = true;
             put_pair(s, 14, a + 1.0);
         }});
    // Denormal doubles: keep rows whose plain results are not denormal (device default).
    std::erase_if(cases.back().rows, [](const Row &r) {
        St s;
        std::copy_n(r.begin(), 8, s.r);
        double a = pair(s, 0), b = pair(s, 2);
        // Zeros are not counted, and a NaN fails both comparisons, so rows with either stay in.
        // Only inputs or results that a device might flush are removed.
        auto den = [](double d) { return d != 0 && std::fabs(d) < DBL_MIN; };
        return den(a) || den(b) || den(a * b) || den(std::fabs(a) - b);
    });
    cases.push_back({"DMNMX, DSETP and DSET",
                     {R(O_ISETP_I).f(3, 3, 0).f(0, 3, 7).a(6).f(49, 3, 2).f(39, 3, 7).f(20, 19, 1),
                      R(O_DMNMX_R).d(8).a(0).b(2).f(39, 3, 0),
                      R(O_DSETP_R).f(3, 3, 1).f(0, 3, 2).a(0).b(2).f(48, 4, 3).f(39, 3, 7),
                      R(O_P2R_I).d(10).a(255).f(20, 19, 0x6),
                      R(O_DSET_R).d(11).a(0).b(2).f(48, 4, 12).f(39, 3, 7).f(52, 1, 1),
                      R(O_DSET_R).d(12).a(0).b(2).f(48, 4, 2).f(39, 3, 7).f(54, 1, 1).f(53, 1, 1)},
                     double_rows(),
                     [](St &s) {
                         double a = pair(s, 0), b = pair(s, 2);
                         bool p0 = s.r[6] == 1;
                         double r;
                         // One NaN gives the other operand. For two NaNs the model returns the
                         // first, but this case compares NaNs by kind, so the choice between them
                         // is not tested.
                         if (std::isnan(a) || std::isnan(b))
                             r = std::isnan(b) ? a : b;
                         else
                             r = p0 ? std::fmin(a, b) : std::fmax(a, b);
                         put_pair(s, 8, r);
                         bool le = fcmp(3, a, b);
                         // P1 and P2 are written as a complementary pair and read back with mask
                         // 6, so the value is 2 when a <= b and 4 otherwise, NaNs included.
                         s.r[10] = le << 1 | !le << 2;
                         s.r[11] = fcmp(12, a, b) ? 0x3F800000 : 0;
                         s.r[12] = fcmp(2, std::fabs(a), -b) ? 0xFFFFFFFF : 0;
                     }});
    // Either zero may come out of FMin and FMax for a pair of zeros of unlike signs.
    std::erase_if(cases.back().rows, [](const Row &r) {
        return !r[0] && !r[2] && !(r[1] & 0x7FFFFFFF) && !(r[3] & 0x7FFFFFFF) && r[1] != r[3];
    });
    check_all(cases);
}

TEST(ShaderFloatExec, DoublesNeedTheirFloatControls)
{
    // With preserving of double denormals switched off, both double arithmetic and a conversion
    // that only reads a double must be refused, and with this exact reason.
    MProg p = frame({R(O_DADD_R).d(8).a(0).b(2)});
    EXPECT_EQ(translate(p, {0, 1, 0}).reason, "FP64 float controls unavailable");
    MProg q = frame({R(O_F2F_R).d(8).b(0).f(8, 2, 2).f(10, 2, 3)});
    EXPECT_EQ(translate(q, {0, 1, 0}).reason, "FP64 float controls unavailable");
}

// ---- Paired half precision ----

std::vector<Row> half_rows()
{
    const float v[] = {0.0f, -0.0f, 1.0f, -2.5f, 0.5f, 65504.0f, INFINITY, 3.0f};
    std::vector<Row> rows;
    // The 64 rows pair every value with every other across the halves, and R3 carries 0x12345678
    // so that a merge which should keep one half shows which one it kept. The extra row puts a NaN
    // in the low half of R0 and the high half of R1.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            rows.push_back({pack(v[i], v[j]), pack(v[j], v[(i + 3) % 8]),
                            pack(v[(i + j) % 8], v[i]), 0x12345678, 0, 0, 0, 0});
    rows.push_back({pack(NAN, 1.0f), pack(2.0f, NAN), pack(1.0f, 1.0f), 0xABCD0000, 0, 0, 0, 0});
    return rows;
}

TEST(ShaderFloatExec, PairedHalfPrecision)
{
    std::vector<Case> cases;
    cases.push_back(
        {"HADD2 forms, swizzles, modifiers and merges",
         {R(O_HADD2_R).d(8).a(0).b(1),
          R(O_HADD2_R).d(9).a(0).b(1).f(47, 2, 2).f(28, 2, 3).f(31, 1, 1).f(44, 1, 1),
          R(O_MOV_R).d(10).b(3).f(39, 4, 15), R(O_HADD2_R).d(10).a(0).b(1).f(49, 2, 2),
          R(O_MOV_R).d(11).b(3).f(39, 4, 15), R(O_HADD2_R).d(11).a(0).b(1).f(49, 2, 3).f(32, 1, 1),
          R(O_HADD2_R).d(12).a(0).b(1).f(49, 2, 1),
          // Bits 49..50 lie inside the immediate here (already set in 512.0's half).
          R(O_HADD2_32I).d(13).a(0).imm32(pack(1.0f, 512.0f)).f(49, 2, 3).f(56, 1, 1)},
         half_rows(),
         [](St &s) {
             uint32_t a = s.r[0], b = s.r[1];
             s.r[8] = pack(lo_half(a) + lo_half(b), hi_half(a) + hi_half(b));
             // The swizzle fields select one half for both lanes: 2 at bit 47 takes the low half
             // of A and 3 at bit 28 the high half of B. Both lanes of R9 are therefore equal.
             float bh = -hi_half(b);
             s.r[9] = pack(std::fabs(lo_half(a)) + bh, std::fabs(lo_half(a)) + bh);
             // Merge mode 2 writes the low half and keeps the destination's high half; mode 3 does
             // the reverse. R10 and R11 are loaded from R3 first, so the kept parts are 0x1234 and
             // 0x5678. Mode 1, in R12, writes the low lane's sum as a single-precision value.
             s.r[10] = (s.r[3] & 0xFFFF0000) | (pack(lo_half(a) + lo_half(b), 0) & 0xFFFF);
             s.r[11] = (s.r[3] & 0xFFFF) | (pack(0, sat(hi_half(a) + hi_half(b))) & 0xFFFF0000);
             s.r[12] = fb(lo_half(a) + lo_half(b));
             // 512.0 is 0x6000 as a half. Its bits 13 and 14, in the upper half of an immediate
             // that starts at bit 20, land on bits 49 and 50, so the merge field of the other
             // forms has no meaning here and both lanes are written.
             s.r[13] = pack(-lo_half(a) + 1.0f, -hi_half(a) + 512.0f);
             // pack would have turned the marker into an ordinary half NaN, so the whole register
             // is marked open here, including its kept low half.
             if (std::isnan(hi_half(a) + hi_half(b)))
                 s.r[11] = ANY;
         }});
    cases.push_back(
        {"HMUL2 and HFMA2: multiply-by-zero, the register-D addend and saturation",
         {R(O_HMUL2_R).d(8).a(0).b(1).f(39, 2, 2),
          R(O_HFMA2_R).d(9).a(0).b(1).c(2).f(37, 2, 2).f(30, 1, 1),
          R(O_MOV_R).d(10).b(2).f(39, 4, 15), R(O_HFMA2_32I).d(10).a(0).imm32(pack(2.0f, 0.5f)),
          R(O_HFMA2_R).d(11).a(0).b(1).c(2).f(32, 1, 1),
          cb(R(O_HMUL2_C).d(12).a(0), 6).f(43, 1, 1)},
         half_rows(),
         [](St &s) {
             uint32_t a = s.r[0], b = s.r[1], c = s.r[2];
             auto fmz = [](float x, float y) { return (x == 0.0f || y == 0.0f) ? 0.0f : x * y; };
             s.r[8] = pack(fmz(lo_half(a), lo_half(b)), fmz(hi_half(a), hi_half(b)));
             auto fmz2 = [](float x, float y, float z) {
                 return (x == 0.0f || y == 0.0f) ? z : std::fma(x, y, z);
             };
             s.r[9] = pack(fmz2(lo_half(a), lo_half(b), -lo_half(c)),
                           fmz2(hi_half(a), hi_half(b), -hi_half(c)));
             // This form also adds its destination's old value, so the body copies R2 into R10
             // first and the model uses c.
             s.r[10] = pack(std::fma(lo_half(a), 2.0f, lo_half(c)),
                            std::fma(hi_half(a), 0.5f, hi_half(c)));
             s.r[11] = pack(sat(std::fma(lo_half(a), lo_half(b), lo_half(c))),
                            sat(std::fma(hi_half(a), hi_half(b), hi_half(c))));
             float one = 1.0f; // the constant word 1.0f used for both halves
             s.r[12] = pack(-lo_half(a) * one, -hi_half(a) * one);
         }});
    // Products that overflow in half precision, and NaNs, whose sign a packed half need not
    // keep, are left out.
    std::erase_if(cases.back().rows, [](const Row &r) {
        // Written as a negated <= so that a NaN, which fails every comparison, is dropped by the
        // same test as 65504 and infinity. The values that remain have products and sums exact in
        // half precision, so fused and separate rounding agree.
        for (uint32_t x : {r[0], r[1], r[2]})
            if (!(std::fabs(lo_half(x)) <= 1000) || !(std::fabs(hi_half(x)) <= 1000))
                return true;
        return false;
    });
    // The field takes the values 0 and 3. The condition is the true predicate in both cases, so
    // the expected results are the same for each.
    for (uint32_t op = 0; op < 4; op += 3)
        cases.push_back(
            {"HSET2 and HSETP2 per half, with and without the conjunction",
             {R(O_HSET2_R).d(8).a(0).b(1).f(35, 4, 1).f(39, 3, 7).f(45, 2, op),
              R(O_HSET2_R).d(9).a(0).b(1).f(35, 4, 10).f(39, 3, 7).f(45, 2, op).f(49, 1, 1),
              R(O_HSETP2_R).f(3, 3, 0).f(0, 3, 1).a(0).b(1).f(35, 4, 2).f(39, 3, 7).f(45, 2, op),
              R(O_HSETP2_R)
                  .f(3, 3, 2)
                  .f(0, 3, 3)
                  .a(0)
                  .b(1)
                  .f(35, 4, 2)
                  .f(39, 3, 7)
                  .f(45, 2, op)
                  .f(49, 1, 1),
              R(O_P2R_I).d(10).a(255).f(20, 19, 0xF)},
             half_rows(),
             [](St &s) {
                 uint32_t a = s.r[0], b = s.r[1];
                 bool l1 = fcmp(1, lo_half(a), lo_half(b)), h1 = fcmp(1, hi_half(a), hi_half(b));
                 s.r[8] = (l1 ? 0xFFFF : 0) | (h1 ? 0xFFFF0000 : 0);
                 bool l2 = fcmp(10, lo_half(a), lo_half(b)), h2 = fcmp(10, hi_half(a), hi_half(b));
                 // Bit 49 makes each lane write 1.0 as a half, 0x3C00, in place of 0xFFFF. Code 10
                 // is "unordered or equal", so a NaN lane counts as true.
                 s.r[9] = (l2 ? 0x3C00 : 0) | (h2 ? 0x3C000000 : 0);
                 bool le = fcmp(2, lo_half(a), lo_half(b)), he = fcmp(2, hi_half(a), hi_half(b));
                 // Without bit 49 HSETP2 writes one predicate per lane, P0 for the low and P1 for
                 // the high. With it the lanes are joined by "and", and P2 and P3 receive that
                 // answer and its inverse.
                 s.r[10] = le | he << 1 | (le && he) << 2 | !(le && he) << 3;
             }});
    check_all(cases);
}

// ---- Conversions ----

TEST(ShaderFloatExec, FloatToFloat)
{
    std::vector<Row> rows;
    for (float v :
         {0.0f, -0.0f, 1.5f, -2.5f, 0.5f, 65504.0f, 1e10f, -1e-10f, INFINITY, NAN, 2.75f, -3.5f})
        rows.push_back({fb(v), pack(v, -v), static_cast<uint32_t>(db(v)),
                        static_cast<uint32_t>(db(v) >> 32), 0xDEAD0000, 0, 0, 0});
    auto f2f = [](uint32_t d, uint32_t dst, uint32_t src) {
        // Sizes are coded 1 for half, 2 for single and 3 for double, with the destination at bit 8
        // and the source at bit 10.
        return R(O_F2F_R).d(d).f(8, 2, dst).f(10, 2, src);
    };
    std::vector<Case> cases = {
        {"F2F between half, single and double",
         {f2f(8, 1, 2).b(0), f2f(9, 2, 1).b(1).f(41, 1, 1), f2f(10, 2, 3).b(2), f2f(11, 1, 3).b(2),
          f2f(12, 3, 2).b(0), f2f(14, 2, 2).b(0).f(50, 1, 1).f(45, 1, 1)},
         rows,
         [](St &s) {
             float v = bf(s.r[0]);
             s.r[8] = pack(v, 0.0f);
             s.r[9] = fb(hi_half(s.r[1]));
             s.r[10] = fb(static_cast<float>(pair(s, 2)));
             s.r[11] = pack(static_cast<float>(pair(s, 2)), 0.0f);
             put_pair(s, 12, v);
             // Negation comes before saturation: -2.5 gives 1.0 and 1.5 gives 0.0. Saturating
             // first would leave only zeros and negative values.
             s.r[14] = fb(sat(-v));
         }},
    };
    for (uint32_t rnd = 0; rnd < 4; rnd++)
        cases.push_back({"F2F rounding to an integer in single and double precision",
                         {f2f(8, 2, 2).b(0).f(42, 1, 1).f(39, 2, rnd),
                          f2f(10, 3, 3).b(2).f(42, 1, 1).f(39, 2, rnd).f(49, 1, 1),
                          f2f(12, 2, 2).b(0).f(39, 2, rnd)},
                         rows,
                         [rnd](St &s) {
                             auto r = [rnd](double x) {
                                 // Rounding codes are 0 to nearest even, 1 down, 2 up and 3 toward
                                 // zero. For -2.5 they give -2, -3, -2 and -2.
                                 return rnd == 0   ? std::nearbyint(x)
                                        : rnd == 1 ? std::floor(x)
                                        : rnd == 2 ? std::ceil(x)
                                                   : std::trunc(x);
                             };
                             s.r[8] = fb(static_cast<float>(r(bf(s.r[0]))));
                             put_pair(s, 10, r(std::fabs(pair(s, 2))));
                             if (rnd == 0 && tie(pair(s, 2)))
                                 s.r[10] = s.r[11] = ANY;
                             // The rounding field alone changes nothing in a conversion of equal
                             // sizes: only bit 42 asks for an integer, so the source must come
                             // through with its bits unchanged.
                             s.r[12] = s.r[0];
                         }});
    check_all(cases);
}

TEST(ShaderFloatExec, FloatToIntegerAtTheLimits)
{
    std::vector<Row> rows;
    // The values surround the limits of the 16, 32 and 64-bit targets. Single precision cannot
    // hold 2147483647 and rounds it to 2147483648, so in that row the float source saturates while
    // the double source still fits.
    for (double v : {0.0,
                     -0.0,
                     1.5,
                     -1.5,
                     2.5,
                     -2.5,
                     3e9,
                     -3e9,
                     2147483647.0,
                     2147483648.0,
                     -2147483648.0,
                     -2147483904.0,
                     4294967295.0,
                     4294967296.0,
                     65535.5,
                     -32768.5,
                     -1e6,
                     1e6,
                     9.3e18,
                     -9.3e18,
                     1.8e19,
                     1.9e19,
                     1e30,
                     double(INFINITY),
                     -double(INFINITY),
                     double(NAN)})
        rows.push_back({fb(static_cast<float>(v)), static_cast<uint32_t>(db(v)),
                        static_cast<uint32_t>(db(v) >> 32), pack(static_cast<float>(v), 0), 0, 0, 0,
                        0});
    auto sat_int = [](double x, bool sgn, int bits, bool dbl) -> uint64_t {
        // The result for a NaN depends on the widths: 64-bit results give the top bit alone,
        // 32-bit results give 0x80000000 from a double and 0 from a narrower source.
        if (std::isnan(x))
            return bits == 64 ? 0x8000000000000000ull : dbl ? 0x80000000ull : 0;
        double lo = sgn ? -std::ldexp(1.0, bits - 1) : 0;
        double lim = std::ldexp(1.0, sgn ? bits - 1 : bits);
        // The range is checked before the cast, since converting an out-of-range double to an
        // integer is undefined in C++. The limit is exclusive: 9.3e18 is past 2^63 and saturates
        // as signed, 1.8e19 still fits unsigned, and 1.9e19 is past 2^64.
        if (x >= lim)
            return sgn ? (bits == 64 ? 0x7FFFFFFFFFFFFFFFull : 0x7FFFFFFFull)
                       : (bits == 64 ? ~0ull : 0xFFFFFFFFull);
        if (x < lo)
            x = lo;
        return sgn ? static_cast<uint64_t>(static_cast<int64_t>(x)) : static_cast<uint64_t>(x);
    };
    auto f2i = [](uint32_t d, uint32_t dst, uint32_t src, bool sgn, uint32_t rnd) {
        return R(O_F2I_R).d(d).f(8, 2, dst).f(10, 2, src).f(12, 1, sgn).f(39, 2, rnd);
    };
    std::vector<Case> cases;
    for (int sgn = 0; sgn < 2; sgn++)
        cases.push_back(
            {sgn ? "F2I to signed 16, 32 and 64 bits" : "F2I to unsigned 16, 32 and 64 bits",
             {f2i(8, 2, 2, sgn, 3).b(0), f2i(9, 2, 3, sgn, 0).b(1), f2i(10, 1, 2, sgn, 1).b(0),
              f2i(11, 1, 3, sgn, 2).b(1), f2i(12, 3, 2, sgn, 3).b(0), f2i(14, 3, 3, sgn, 3).b(1),
              f2i(13, 2, 1, sgn, 3).b(3)},
             rows,
             [sgn, sat_int](St &s) {
                 float f = bf(s.r[0]);
                 double d = pair(s, 1);
                 s.r[8] = static_cast<uint32_t>(sat_int(std::trunc(f), sgn, 32, false));
                 s.r[9] = static_cast<uint32_t>(sat_int(std::nearbyint(d), sgn, 32, true));
                 if (tie(d))
                     s.r[9] = ANY;
                 // 16-bit results are clamped from the saturated 32-bit ones and fill the whole
                 // register, sign-extended if signed. -32768.5 rounded down is -32769 and becomes
                 // 0xFFFF8000. For unsigned results a double NaN arrives as 0x80000000, which
                 // would clamp to 0xFFFF, so it is passed as a flag and gives 0x8000.
                 auto narrow = [sgn](uint32_t v, bool nan_double) -> uint32_t {
                     if (sgn) {
                         int32_t x = static_cast<int32_t>(v);
                         return static_cast<uint32_t>(x < -0x8000  ? -0x8000
                                                      : x > 0x7FFF ? 0x7FFF
                                                                   : x);
                     }
                     return nan_double ? 0x8000 : v > 0xFFFF ? 0xFFFF : v;
                 };
                 s.r[10] =
                     narrow(static_cast<uint32_t>(sat_int(std::floor(f), sgn, 32, false)), false);
                 s.r[11] = narrow(static_cast<uint32_t>(sat_int(std::ceil(d), sgn, 32, true)),
                                  std::isnan(d));
                 uint64_t w = sat_int(std::trunc(f), sgn, 64, false);
                 s.r[12] = static_cast<uint32_t>(w);
                 s.r[13] = static_cast<uint32_t>(w >> 32);
                 // R13 is then overwritten by the half-source conversion.
                 s.r[13] =
                     static_cast<uint32_t>(sat_int(std::trunc(lo_half(s.r[3])), sgn, 32, false));
                 w = sat_int(std::trunc(d), sgn, 64, true);
                 s.r[14] = static_cast<uint32_t>(w);
                 s.r[15] = static_cast<uint32_t>(w >> 32);
             }});
    check_all(cases);
}

TEST(ShaderFloatExec, IntegerToFloat)
{
    std::vector<Row> rows;
    // 16777217 is 2^24 + 1, the first integer a float cannot hold, and must round to 16777216. R3
    // is the same in every row: its byte 1 is 0x80 and its upper half is 0x00FF.
    for (uint32_t v : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x80u, 0xFF80u, 0x8000u,
                       0x12345678u, 0xFFFF8000u, 16777217u})
        rows.push_back({v, v, 0x80000000u, 0x00FF8000u, 0, 0, 0, 0});
    auto i2f = [](uint32_t d, uint32_t dst, uint32_t src, bool sgn) {
        return R(O_I2F_R).d(d).f(8, 2, dst).f(10, 2, src).f(13, 1, sgn);
    };
    std::vector<Case> cases = {
        {"I2F from words, bytes and halves, with abs and negate",
         {i2f(8, 2, 2, true).b(0).f(45, 1, 1), i2f(9, 2, 2, false).b(0),
          i2f(10, 2, 0, true).b(3).f(41, 2, 1).f(49, 1, 1), i2f(11, 2, 1, true).b(3).f(41, 2, 2),
          i2f(12, 1, 2, true).b(0).f(49, 1, 1), i2f(13, 2, 2, true).b(0).f(49, 1, 1).f(45, 1, 1),
          i2f(14, 3, 2, false).b(0).f(45, 1, 1)},
         rows,
         [](St &s) {
             int32_t x = static_cast<int32_t>(s.r[0]);
             float f = static_cast<float>(x);
             // The most negative integer has no positive counterpart, so negating it is expected
             // to leave -2147483648.0. Zero negates to -0.0, and the exact comparison sees that
             // sign.
             s.r[8] = fb(x == INT32_MIN ? f : -f);
             s.r[9] = fb(static_cast<float>(s.r[0]));
             int32_t b = static_cast<int8_t>(s.r[3] >> 8);
             // The absolute value is taken at the width of the source, where -128 has no
             // counterpart either, so the expected result stays -128.0. std::abs on the widened
             // int would give 128.
             s.r[10] = fb(static_cast<float>(b == -128 ? b : std::abs(b)));
             s.r[11] = fb(static_cast<float>(static_cast<int16_t>(s.r[3] >> 16)));
             float ax = x == INT32_MIN ? f : static_cast<float>(std::abs(x));
             s.r[12] = pack(ax, 0.0f);
             // Absolute value and negation together: for the most negative word the first step
             // leaves it negative, and the minus sign then gives +2147483648.0. Any other word
             // ends up negative, or -0.0.
             s.r[13] = fb(-ax);
             put_pair(s, 14, -static_cast<double>(s.r[0]));
         }},
        {"I2F from double words: the register pair and the immediate",
         {i2f(8, 2, 3, true).b(0).f(45, 1, 1), i2f(9, 2, 3, false).b(0),
          i2f(10, 3, 3, true).b(0).f(49, 1, 1),
          R(O_I2F_I).d(12).f(8, 2, 2).f(10, 2, 3).f(13, 1, 1).f(20, 19, 0x7FFFF).f(56, 1, 1)},
         rows,
         [](St &s) {
             uint64_t v = static_cast<uint64_t>(s.r[1]) << 32 | s.r[0];
             int64_t sv = static_cast<int64_t>(v);
             float f = static_cast<float>(sv);
             s.r[8] = fb(sv == INT64_MIN ? f : -f);
             s.r[9] = fb(static_cast<float>(v));
             // The subtraction is done on the unsigned value, where wrapping is defined, so no
             // input can overflow a signed integer here.
             put_pair(s, 10, static_cast<double>(sv < 0 ? static_cast<int64_t>(0 - v) : sv));
             // The immediate has 19 bits set and its sign in bit 56, which extends to an integer
             // of all ones: -1 as a signed 64-bit source.
             s.r[12] = fb(-1.0f);
         }},
    };
    check_all(cases);
}

// The half-precision immediate: bits 6..15 of the low half in bits 20..29, bits 6..14 of the
// high half in bits 30..38 and its sign in bit 56.
MI himm(MI m, uint32_t pair_bits)
{
    // The low six bits of each half are lost, so only values with zeros there can be encoded. For
    // pack(1.0, -0.5) the halves are 0x3C00 and 0xB800: bits 20..29 get 0xF0, bits 30..38 get
    // 0xE0, and bit 56 gets the sign. The low half's sign needs no bit elsewhere, as it is the top
    // of its ten.
    uint32_t lo = pair_bits & 0xFFFF, hi = pair_bits >> 16;
    return m.f(20, 10, lo >> 6).f(30, 9, (hi >> 6) & 0x1FF).f(56, 1, hi >> 15);
}

TEST(ShaderFloatExec, ConstantAndImmediateForms)
{
    std::vector<Row> rows = double_rows();
    for (Row &r : rows)
        r[7] = pack(bf(r[0] | 0x3F800000) - 1.0f, -2.0f); // a finite half pair
    auto f2 = [](MI m, uint32_t dst, uint32_t src) { return m.f(8, 2, dst).f(10, 2, src); };
    std::vector<Case> cases = {
        {"double constant and immediate operands",
         {cb(R(O_DMUL_C).d(8).a(0), 4), cb(R(O_DFMA_CR).d(10).a(0).c(2), 4),
          cb(R(O_DFMA_RC).d(12).a(0).c(2), 4).f(48, 1, 1),
          cb(R(O_DSETP_C).f(3, 3, 0).f(0, 3, 1).a(0), 4).f(48, 4, 1).f(39, 3, 7),
          R(O_P2R_I).d(14).a(255).f(20, 19, 3),
          cb(R(O_DSET_C).d(15).a(0), 4).f(48, 4, 4).f(39, 3, 7)},
         rows,
         [](St &s) {
             double a = pair(s, 0), c = pair(s, 2);
             put_pair(s, 8, a * 2.0);
             // Doubling a is exact here, so the fused and the separate computation agree and one
             // value is enough. The next result has an inexact product and needs the alternative.
             put_pair(s, 10, std::fma(a, 2.0, c));
             put_pair(s, 12, std::fma(a, -c, 2.0));
             uint64_t u = db(a * -c + 2.0);
             s.alt[12] = static_cast<uint32_t>(u);
             s.alt[13] = static_cast<uint32_t>(u >> 32);
             s.has_alt[12] = s.has_alt[13] = true;
             bool lt = fcmp(1, a, 2.0);
             s.r[14] = lt | !lt << 1;
             s.r[15] = fcmp(4, a, 2.0) ? 0xFFFFFFFF : 0;
         }},
        {"conversions from constants and immediates",
         {f2(cb(R(O_F2F_C).d(8), 0), 3, 2),
          f2(fimm(R(O_F2I_I).d(10), -7.5f), 2, 2).f(12, 1, 1).f(39, 2, 3),
          f2(cb(R(O_I2F_C).d(11), 7), 2, 2), f2(cb(R(O_I2F_C).d(12), 4), 2, 3),
          f2(cb(R(O_F2F_C).d(13), 4), 3, 3).f(45, 1, 1)},
         rows,
         [](St &s) {
             put_pair(s, 8, 2.5);
             // Truncation turns -7.5 into -7, stored as 0xFFFFFFF9. The two results after it read
             // constants as integers: word 7 is the bit pattern of 3.0f, 0x40400000, and words 4
             // and 5 together are 2^62.
             s.r[10] = static_cast<uint32_t>(-7);
             s.r[11] = fb(static_cast<float>(fb(3.0f)));
             s.r[12] = fb(static_cast<float>(0x4000000000000000ull));
             put_pair(s, 13, -2.0);
         }},
        {"half constant and immediate operands",
         {himm(R(O_HADD2_I).d(8).a(7), pack(1.0f, -0.5f)),
          himm(R(O_HFMA2_I).d(9).a(7).c(7), pack(2.0f, 4.0f)).f(51, 1, 1),
          cb(R(O_HFMA2_RC).d(10).a(7).c(7), 6),
          cb(R(O_HSET2_C).d(11).a(7), 6).f(49, 4, 3).f(39, 3, 7).f(53, 1, 1),
          himm(R(O_HSETP2_I).f(3, 3, 0).f(0, 3, 1).a(7), pack(0.25f, -2.0f))
              .f(49, 4, 2)
              .f(39, 3, 7),
          R(O_P2R_I).d(12).a(255).f(20, 19, 3)},
         rows,
         [](St &s) {
             float lo = lo_half(s.r[7]), hi = hi_half(s.r[7]);
             s.r[8] = pack(lo + 1.0f, hi - 0.5f);
             s.r[9] = pack(std::fma(lo, 2.0f, -lo), std::fma(hi, 4.0f, -hi));
             // The constant-buffer form takes one single-precision word for both lanes, so word 6
             // adds 1.0 to each, unlike the immediate form, which carries a value per lane.
             s.r[10] = pack(std::fma(lo, lo, 1.0f), std::fma(hi, hi, 1.0f));
             s.r[11] = (lo <= 1.0f ? 0x3C00 : 0) | (hi <= 1.0f ? 0x3C000000 : 0);
             s.r[12] = (lo == 0.25f) | (hi == -2.0f) << 1;
         }},
    };
    check_all(cases);
}

TEST(ShaderFloatExec, FlushingByExecutionMode)
{
    // Every float instruction flushes and the device can flush: the execution mode does it,
    // and no instruction flushes explicitly. lavapipe offers no 32-bit flush-to-zero mode, so
    // the module is checked by spirv-val only; the explicit flushing is what runs above.
    MProg p = frame({R(O_FADD_R).d(8).a(0).b(1).f(44, 1, 1), R(O_FMUL_R).d(9).a(0).b(1).f(44, 1, 1),
                     R(O_FFMA_R).d(10).a(0).b(1).c(2).f(53, 1, 1)});
    Translated t = translate(p, {1, 1, 1});
    ASSERT_FALSE(t.words.empty()) << t.reason;
    EXPECT_EQ(spv_validate(t.words.data(), t.words.size()), "");
    std::string dis = spv_disassemble(t.words.data(), t.words.size());
    EXPECT_NE(dis.find("DenormFlushToZero 32"), std::string::npos);
    // The disassembly prints integer constants in decimal, so the mask is searched for as
    // 2139095040. Its absence shows that no flush was written out beside the execution mode.
    EXPECT_EQ(dis.find("2139095040"), std::string::npos) << "an explicit flush (0x7F800000 mask)";
    // Without the device's flushing the same program flushes itself.
    Translated own = translate(p, {0, 1, 1});
    std::string dis_own = spv_disassemble(own.words.data(), own.words.size());
    EXPECT_EQ(dis_own.find("DenormFlushToZero"), std::string::npos);
    EXPECT_NE(dis_own.find("2139095040"), std::string::npos);
}

TEST(ShaderFloatExec, ScreenSpaceDerivativesInFragmentPrograms)
{
    // The patterns come in complementary pairs, 0x99 with 0x66 and 0xA5 with 0x5A. The first pair
    // must become a horizontal derivative and the second a vertical one, and the second member of
    // each pair is the same derivative negated.
    const uint32_t swizzles[] = {0x99, 0x66, 0xA5, 0x5A};
    for (uint32_t swz : swizzles) {
        MProg p;
        p.emit(R(O_FSWZADD).d(0).a(1).b(2).f(28, 8, swz));
        p.emit(R(O_EXIT));
        Translated t = translate(p, {}, 4);
        ASSERT_FALSE(t.words.empty()) << t.reason;
        EXPECT_EQ(spv_validate(t.words.data(), t.words.size()), "");
        std::string dis = spv_disassemble(t.words.data(), t.words.size());
        EXPECT_NE(dis.find(swz == 0x99 || swz == 0x66 ? "OpDPdx" : "OpDPdy"), std::string::npos);
        // Compares two truths, so a missing negation and an unwanted one both fail.
        EXPECT_EQ(dis.find("OpFNegate") != std::string::npos, swz == 0x66 || swz == 0x5A);
    }
    MProg other;
    other.emit(R(O_FSWZADD).d(0).a(1).b(2).f(28, 8, 0x12));
    other.emit(R(O_EXIT));
    EXPECT_EQ(translate(other, {}, 4).reason.substr(0, 8), "FSWZADD ");
}

TEST(ShaderFloatExec, RandomEncodingsGiveValidModulesOrRefusals)
{
    // Random fields under every floating-point opcode: each word is translated or refused,
    // and the words that are translated make one module per seed that spirv-val accepts.
    std::vector<int> ids;
    // The loops walk enumerator ranges, so an operation added between these ends joins the sweep
    // without further change, and it then needs a pattern row for masm_row to find.
    for (int id = O_FADD_R; id <= O_I2F_I; id++)
        ids.push_back(id);
    for (int id = O_FCHK_R; id <= O_DMNMX_I; id++)
        ids.push_back(id);
    // A fixed, nonzero start makes each run draw the same words, so a reported failure can be
    // repeated. Zero would stay zero through all three shifts. The state carries over from one
    // seed to the next, which is what makes the rounds differ.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int seed = 0; seed < 12; seed++) {
        std::vector<uint64_t> body;
        int refused = 0;
        for (int id : ids) {
            // The pattern's fixed bits stay; a word that then decodes to another row is drawn
            // again. The constant bank stays below 18.
            const char *pat = patterns[masm_row(id)].pattern;
            // The pattern's 16 characters describe bits 63 down to 48, and those that are not '-'
            // select the opcode. Everything outside this mask may be randomised.
            uint64_t fixed = 0;
            for (int k = 0; k < 16; k++)
                if (pat[k] != '-')
                    fixed |= 1ull << (63 - k);
            MI m = R(id);
            uint64_t base = m.w;
            do {
                m.w = (base & fixed) | (next() & ~fixed);
                m.f(16, 4, 7); // unguarded, so every word runs
                // Applied to every word, whether or not its form reads a constant buffer, where
                // these bits may belong to another field. That only narrows the random choice.
                if (((m.w >> 34) & 31) > 17)
                    m.f(34, 5, 0);
            } while (!decode(m.w) || decode(m.w)->id != id);
            // Each word is first translated alone to sort out refusals, which must give a reason.
            // The accepted ones are joined into one program and must be accepted together as well.
            // Random words may overwrite the frame's address registers, which does no harm as
            // these modules are validated and not run.
            Translated one = translate(frame({m}), {});
            if (one.words.empty()) {
                EXPECT_NE(one.reason, "") << std::hex << m.w;
                refused++;
                continue;
            }
            body.push_back(m);
        }
        Translated t = translate(frame(body), {});
        ASSERT_FALSE(t.words.empty()) << t.reason;
        EXPECT_EQ(spv_validate(t.words.data(), t.words.size()), "") << "seed " << seed;
        // Refusing a word counts as a valid outcome, so without this limit a translator that
        // refused nearly everything would still pass.
        EXPECT_LT(refused, static_cast<int>(ids.size()) / 2) << "seed " << seed;
    }
}

TEST(ShaderFloatExec, RefusalsNameTheirFields)
{
    struct R2 {
        uint64_t w;
        const char *reason;
    };
    // These messages are compared in full, so the operand kind, the sizes and each listed flag
    // must match the refused word. Kind 0 is the register form and kind 1 the constant one.
    const R2 refused[] = {
        {R(O_F2F_R).d(8).b(0).f(8, 2, 0).f(10, 2, 2),
         "F2F kind 0 dst 0 src 2 rnd 0 int 0 sat 0 cc 0"},
        {cb(R(O_F2I_C).d(8), 1).f(8, 2, 2).f(10, 2, 3),
         "F2I kind 1 dst 2 src 3 rnd 0 signed 0 cc 0"},
        {R(O_I2F_R).d(8).b(0).f(8, 2, 2).f(10, 2, 2).f(41, 2, 1),
         "I2F kind 0 dst 2 src 2 signed 0 sel 1 cc 0"},
    };
    for (const R2 &r : refused)
        EXPECT_EQ(translate(frame({r.w}), {}).reason, r.reason);
    // Generic refusals carry the operation's name.
    EXPECT_EQ(translate(frame({R(O_MUFU).d(8).a(0).f(20, 4, 9)}), {}).reason.substr(0, 5), "MUFU ");
    EXPECT_EQ(translate(frame({R(O_FMUL_R).d(8).a(0).b(1).f(41, 3, 7)}), {}).reason.substr(0, 5),
              "FMUL ");
    // 0x99 is a pattern that translates in a fragment program. Here the frame makes a compute
    // program, so the refusal comes from the stage and not from the swizzle.
    EXPECT_EQ(
        translate(frame({R(O_FSWZADD).d(8).a(0).b(1).f(28, 8, 0x99)}), {}).reason.substr(0, 8),
        "FSWZADD ");
}

} // namespace
