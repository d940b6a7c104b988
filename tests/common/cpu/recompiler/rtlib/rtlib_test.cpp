// The library's routines called directly in the loaded DLL: system registers, CRC32, the
// 128-bit compare-and-swap, logical-immediate masks, and the C-library functions that a
// module links from it, reached through callers that the compiler lowered to calls.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>

#include "harness.h"

namespace {

class Rtlib : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test looks up a symbol
    // in a library that did not load.
    void SetUp() override
    {
        std::string why;
        ASSERT_NE(rtlib_dll(&why), nullptr) << why;
    }
    // F is the full pointer type, calling convention included. ASSERT cannot be used in a function
    // that returns a value, so a missing export is reported by name and the null goes back to the
    // caller.
    template <typename F>
    F sym(const char *name)
    {
        void *p = rtlib_sym(name);
        EXPECT_NE(p, nullptr) << name;
        return (F)p;
    }
};

// The callback has no argument for test data, so what it saw is kept in globals. A test that
// counts calls must reset the counter first.
int g_fpcr_calls;
CPU *g_fpcr_cpu;
// A constant instead of a clock, so that reads of the counter registers can be compared exactly.
uint64_t KIV_ABI fake_ticks()
{
    return 0x0123456789ABCDEFull;
}
void KIV_ABI note_fpcr(CPU *c)
{
    g_fpcr_calls++;
    g_fpcr_cpu = c;
}
// The entries are positional: the clock is the fourth and the FPCR callback the sixth. Reordering
// RtAPI would put them in the wrong slots, here and in the two other tables.
const RtAPI k_rt = {nullptr,   nullptr, nullptr, fake_ticks, nullptr,
                    note_fpcr, nullptr, nullptr, nullptr};
const RtAPI k_rt_quiet = {nullptr, nullptr, nullptr, fake_ticks, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

using Mrs = uint64_t(KIV_ABI *)(CPU *, uint32_t);
using Msr = void(KIV_ABI *)(CPU *, uint32_t, uint64_t);

TEST_F(Rtlib, SystemRegisterReads)
{
    auto mrs = sym<Mrs>("kiv_mrs");
    CPU c = {};
    c.rt = &k_rt;
    c.tpidr = 0x1111;
    c.tpidrro = 0x2222;
    // N, Z, C and V are 1, 0, 1 and 1, which read back from bit 31 down as 1011, hence the
    // 0xB0000000 expected for NZCV.
    c.n = 1, c.z = 0, c.cf = 1, c.vf = 1;
    c.fpcr = 0x03400000;
    c.fpsr = 0x8000001F;
    // reg is the 15-bit register field of the MRS and MSR instructions: the low bit of op0, then
    // op1, CRn, CRm and op2. TPIDR_EL0 is 3, 3, 13, 0, 2, so 0x4000 + 0x1800 + 0x680 + 0 + 2 =
    // 0x5E82. Registers that the library does not know read as zero.
    struct Row {
        const char *name;
        uint32_t reg;
        uint64_t want;
    } rows[] = {
        {"TPIDR_EL0", 0x5E82, 0x1111},
        {"TPIDRRO_EL0", 0x5E83, 0x2222},
        {"NZCV", 0x5A10, 0xB0000000},
        {"FPCR", 0x5A20, 0x03400000},
        {"FPSR", 0x5A21, 0x8000001F},
        {"CNTFRQ_EL0", 0x5F00, 19200000},
        {"CNTPCT_EL0", 0x5F01, 0x0123456789ABCDEFull},
        {"CNTVCT_EL0", 0x5F02, 0x0123456789ABCDEFull},
        {"DCZID_EL0", 0x5807, 4},
        {"CTR_EL0", 0x5801, 0x8444C004},
        {"MIDR_EL1", 0x4000, 0x411FD071},
        {"MPIDR_EL1", 0x4005, 0x80000000},
        {"not in the table", 0x5E84, 0},
        {"zero", 0, 0},
        {"all bits", 0x7FFF, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(mrs(&c, r.reg), r.want) << r.name;
}

TEST_F(Rtlib, SystemRegisterWrites)
{
    auto mrs = sym<Mrs>("kiv_mrs");
    auto msr = sym<Msr>("kiv_msr");
    CPU c = {};
    c.rt = &k_rt;
    g_fpcr_calls = 0;
    // Writing all ones shows which bits are kept. The callback must run once for the write, with
    // the same CPU, and the read that follows must not trigger it.
    msr(&c, 0x5A20, 0xFFFFFFFF);
    EXPECT_EQ(c.fpcr, 0x07C00000u);
    EXPECT_EQ(mrs(&c, 0x5A20), 0x07C00000u);
    EXPECT_EQ(g_fpcr_calls, 1);
    EXPECT_EQ(g_fpcr_cpu, &c);
    msr(&c, 0x5A21, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(c.fpsr, 0xF800009Fu);
    msr(&c, 0x5E82, 0xFEDCBA9876543210ull);
    EXPECT_EQ(c.tpidr, 0xFEDCBA9876543210ull);
    // The top digit 5 is 0101, which sets z and vf only; the ones below bit 28 must be dropped, as
    // the read back shows.
    msr(&c, 0x5A10, 0x5FFFFFFF);
    EXPECT_EQ(c.n + 2 * c.z + 4 * c.cf + 8 * c.vf, 2u + 8u);
    EXPECT_EQ(mrs(&c, 0x5A10), 0x50000000u);

    // Without the callback the write still happens.
    c.rt = &k_rt_quiet;
    msr(&c, 0x5A20, 0x00400000);
    EXPECT_EQ(c.fpcr, 0x00400000u);
    EXPECT_EQ(g_fpcr_calls, 1);

    // Read-only and unknown registers leave the whole record as it was.
    c.tpidrro = 0x77;
    CPU before = c;
    // The value differs from what each field holds, so a write that got through would show in the
    // comparison of the whole CPU.
    for (uint32_t reg : {0x5E83u, 0x5F00u, 0x5F01u, 0x4000u, 0x1234u})
        msr(&c, reg, 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(memcmp(&before, &c, sizeof c), 0);
}

using Crc = uint32_t(KIV_ABI *)(uint32_t, uint64_t, uint32_t, uint32_t);

TEST_F(Rtlib, Crc32)
{
    auto crc = sym<Crc>("kiv_crc32");
    // A zero accumulator and zero data give zero, which would fail if the routine inverted its
    // input or output by itself.
    for (uint32_t bytes : {1u, 2u, 4u, 8u})
        for (uint32_t cast : {0u, 1u})
            EXPECT_EQ(crc(0, 0, bytes, cast), 0u) << bytes << " " << cast;
    // The standard check values: initial and final inversion are the caller's.
    const char *check = "123456789";
    // cast 0 selects the CRC-32 polynomial and cast 1 CRC-32C. Both start from all ones and are
    // inverted at the end, as the two check values require.
    uint32_t a = ~0u, b = ~0u;
    for (const char *p = check; *p; p++) {
        a = crc(a, (uint8_t)*p, 1, 0);
        b = crc(b, (uint8_t)*p, 1, 1);
    }
    EXPECT_EQ(~a, 0xCBF43926u);
    EXPECT_EQ(~b, 0xE3069283u);
    // Wider steps equal byte steps, least significant byte first; bits above the count are
    // ignored.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; i++) {
        uint64_t v = rng();
        uint32_t acc = (uint32_t)rng();
        for (uint32_t cast : {0u, 1u})
            for (uint32_t bytes : {1u, 2u, 4u, 8u}) {
                // Feeds the result of each byte back in as the next accumulator. For bytes below 8
                // the wide call still gets all of v, so stray upper bits would change its result.
                uint32_t bytewise = acc;
                for (uint32_t k = 0; k < bytes; k++)
                    bytewise = crc(bytewise, (v >> (8 * k)) & 0xFF, 1, cast);
                EXPECT_EQ(crc(acc, v, bytes, cast), bytewise) << bytes;
            }
    }
}

using Cas = uint32_t(KIV_ABI *)(uint8_t *, uint64_t, uint64_t, uint64_t, uint64_t);

TEST_F(Rtlib, CompareAndSwap128)
{
    auto cas = sym<Cas>("kiv_cas128");
    // Aligned to 16 bytes, since 128-bit atomic instructions generally demand it.
    alignas(16) uint64_t mem[2] = {0x1111, 0x2222};
    // lo and hi are the expected contents, and the call returns 1 only if both match. "halves
    // swapped" catches a routine that compares the right numbers in the wrong order.
    struct Row {
        const char *name;
        uint64_t lo, hi;
        uint32_t want;
    } rows[] = {
        {"stale low", 0x1112, 0x2222, 0},
        {"stale high", 0x1111, 0x2223, 0},
        {"halves swapped", 0x2222, 0x1111, 0},
        {"current", 0x1111, 0x2222, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Restored for each row, so that no row depends on what an earlier one stored.
        mem[0] = 0x1111, mem[1] = 0x2222;
        EXPECT_EQ(cas((uint8_t *)mem, r.lo, r.hi, 0xAAAA, 0xBBBB), r.want);
        EXPECT_EQ(mem[0], r.want ? 0xAAAAu : 0x1111u);
        EXPECT_EQ(mem[1], r.want ? 0xBBBBu : 0x2222u);
    }
}

using Bitmask = uint64_t(KIV_ABI *)(uint32_t, uint32_t, uint32_t, uint32_t);

TEST_F(Rtlib, LogicalImmediateMasks)
{
    auto mask = sym<Bitmask>("kiv_decode_bitmask");
    // The highest set bit of n followed by the inverted imms gives the element's size. For 0,
    // 0x31, 1 the inverse is 001110, so elements have 8 bits; the low three bits of imms are 1, so
    // two ones (0x03) rotate right by one to 0x81, repeated over 64 bits. With size 32 the upper
    // half of the result is zero.
    struct Row {
        uint32_t n, imms, immr, size;
        uint64_t want;
    } rows[] = {
        {1, 0, 0, 64, 1},
        {1, 0, 1, 64, 0x8000000000000000ull},
        {1, 62, 0, 64, 0x7FFFFFFFFFFFFFFFull},
        {1, 62, 63, 64, 0xFFFFFFFFFFFFFFFEull},
        {0, 0x3C, 0, 64, 0x5555555555555555ull},
        {0, 0x3C, 0, 32, 0x55555555},
        {0, 0x07, 4, 32, 0xF000000F},
        {0, 0x31, 1, 64, 0x8181818181818181ull},
        {0, 0x1E, 8, 64, 0xFF7FFFFFFF7FFFFFull},
        {0, 0x27, 3, 32, 0xE01FE01F},
    };
    for (const Row &r : rows)
        EXPECT_EQ(mask(r.n, r.imms, r.immr, r.size), r.want)
            << r.n << " " << r.imms << " " << r.immr << " " << r.size;
}

TEST_F(Rtlib, MemoryFunctions)
{
    auto cpy = sym<void(KIV_ABI *)(void *, const void *, size_t)>("call_memcpy");
    auto mov = sym<void(KIV_ABI *)(void *, const void *, size_t)>("call_memmove");
    auto set = sym<void(KIV_ABI *)(void *, int, size_t)>("call_memset");
    auto cmp = sym<int(KIV_ABI *)(const void *, const void *, size_t)>("call_memcmp");
    uint8_t src[96], dst[96], want[96];
    for (int i = 0; i < 96; i++)
        src[i] = (uint8_t)(i * 7 + 3);
    // Each result is compared with the host's own function over all 96 bytes, so a write outside
    // the range shows too. The furthest byte touched is below 16 + 8 + 64 = 88.
    for (size_t off : {0, 1, 3, 8})
        for (size_t n : {0, 1, 7, 8, 9, 31, 64}) {
            SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(n));
            memset(dst, 0xEE, sizeof dst);
            memcpy(want, dst, sizeof want);
            // The source starts at 2, an alignment that none of the destination offsets share.
            cpy(dst + off, src + 2, n);
            memcpy(want + off, src + 2, n);
            EXPECT_EQ(memcmp(dst, want, sizeof dst), 0);

            // Overlapping moves in both directions.
            for (int dir : {-1, 1}) {
                // With dir -1 the destination lies below the source and the copy has to run
                // upwards; with 1 it lies above and has to run downwards. An offset of 0 moves a
                // block onto itself.
                memcpy(dst, src, sizeof dst), memcpy(want, src, sizeof want);
                mov(dst + 16 + dir * (int)off, dst + 16, n);
                memmove(want + 16 + dir * (int)off, want + 16, n);
                EXPECT_EQ(memcmp(dst, want, sizeof dst), 0) << dir;
            }
            memcpy(dst, src, sizeof dst), memcpy(want, src, sizeof want);
            set(dst + off, 0x1A5, n); // only the low byte counts
            memset(want + off, 0xA5, n);
            EXPECT_EQ(memcmp(dst, want, sizeof dst), 0);
        }
    uint8_t a[4] = {1, 2, 3, 0x80}, b[4] = {1, 2, 3, 0x7F};
    EXPECT_GT(cmp(a, b, 4), 0); // bytes compare unsigned
    EXPECT_LT(cmp(b, a, 4), 0);
    // The first three bytes are equal, so a count that stops before the differing byte, or a count
    // of zero, must give 0.
    EXPECT_EQ(cmp(a, b, 3), 0);
    EXPECT_EQ(cmp(a, b, 0), 0);
    // Called by hand with reason 1, process attach. Windows treats a zero return there as a failed
    // load.
    auto entry = sym<int(KIV_ABI *)(void *, uint32_t, void *)>("DllMainCRTStartup");
    EXPECT_EQ(entry(nullptr, 1, nullptr), 1);
}

using u128 = unsigned __int128;

TEST_F(Rtlib, Division128)
{
    auto divmod = sym<void(KIV_ABI *)(const u128 *, const u128 *, u128 *, u128 *)>("call_udivmod");
    const u128 big = ~(u128)0;
    // Chosen for the edges: quotients of zero, equal operands, a divisor with only the top bit,
    // and operands on both sides of 64 bits. The largest value divided by 2^64 + 1 is exactly 2^64
    // - 1 with no remainder.
    std::vector<std::pair<u128, u128>> rows = {
        {100, 7},
        {(u128)1 << 64, 3},
        {big, 1},
        {big, big},
        {big - 1, big},
        {big, (u128)1 << 127},
        {big, ((u128)1 << 64) + 1},
        {(u128)0x123456789ABCDEFull << 64 | 0xFEDCBA9876543210ull, 0xFFFFFFFFFFFFFFFFull},
        {5, (u128)1 << 100},
    };
    std::mt19937_64 rng(3);
    for (int i = 0; i < 500; i++) {
        u128 a = (u128)rng() << 64 | rng(), b = (u128)rng() << 64 | rng();
        // The shift is 0 to 126, and setting the lowest bit afterwards rules out a zero divisor.
        b >>= rng() % 127; // divisors of every length
        rows.push_back({a, b | 1});
    }
    for (auto &r : rows) {
        u128 q = 0, m = 0;
        divmod(&r.first, &r.second, &q, &m);
        EXPECT_TRUE(q == r.first / r.second && m == r.first % r.second)
            << std::hex << (uint64_t)(r.first >> 64) << ":" << (uint64_t)r.first << " / "
            << (uint64_t)(r.second >> 64) << ":" << (uint64_t)r.second;
    }
}

uint64_t bits_of(double d)
{
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}
uint32_t bits_of(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
template <typename T>
bool same(T a, T b)
{
    // Any NaN equals any other, because the payload may differ. Everything else is compared by its
    // bits, which tells -0.0 from 0.0 where == would not.
    return isnan(a) ? (bool)isnan(b) : bits_of(a) == bits_of(b);
}

TEST_F(Rtlib, RoundingFunctionsMatchTheHost)
{
    // name also forms the export's name: "floor" leads to call_floor for double and call_floorf
    // for float.
    struct Fn {
        const char *name;
        double (*host)(double);
        float (*hostf)(float);
    } fns[] = {{"floor", floor, floorf},
               {"ceil", ceil, ceilf},
               {"trunc", trunc, truncf},
               {"rint", rint, rintf},
               {"nearbyint", nearbyint, nearbyintf},
               {"round", round, roundf},
               {"roundeven", roundeven, roundevenf}};
    // Halves separate the tie rules: 2.5 becomes 3 with round but 2 with roundeven.
    // 0.49999999999999994 catches rounding by adding 0.5, as that sum is already 1.0. From 2^52
    // (4503599627370496) on, doubles have no fraction left.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.4,
                                  -0.4,
                                  0.5,
                                  -0.5,
                                  0.5000001,
                                  1.0,
                                  1.5,
                                  -1.5,
                                  2.5,
                                  -2.5,
                                  3.5,
                                  2.4999999,
                                  1e300,
                                  -1e-310,
                                  4503599627370495.5,
                                  4503599627370496.0,
                                  9007199254740993.0,
                                  0.49999999999999994,
                                  INFINITY,
                                  -INFINITY,
                                  NAN,
                                  123456.75,
                                  -98765.25};
    std::mt19937_64 rng(11);
    // Eighths from -1250 to 1249.875, so exact ties are frequent. The subtraction wraps as
    // unsigned and the cast to int64_t makes it negative again.
    for (int i = 0; i < 300; i++)
        values.push_back((double)(int64_t)(rng() % 20000 - 10000) / 8.0);
    for (const Fn &f : fns) {
        SCOPED_TRACE(f.name);
        auto d = sym<double(KIV_ABI *)(double)>((std::string("call_") + f.name).c_str());
        auto s = sym<float(KIV_ABI *)(float)>((std::string("call_") + f.name + "f").c_str());
        for (double v : values) {
            EXPECT_TRUE(same(d(v), f.host(v))) << v << " gives " << d(v);
            // The conversion makes new cases: 0.49999999999999994 becomes exactly 0.5f and 1e300
            // becomes infinity.
            float fv = (float)v;
            EXPECT_TRUE(same(s(fv), f.hostf(fv))) << fv << " gives " << s(fv);
        }
    }
}

TEST_F(Rtlib, FusedMultiplyAddMatchesTheHost)
{
    auto fma_d = sym<double(KIV_ABI *)(double, double, double)>("call_fma");
    auto fma_s = sym<float(KIV_ABI *)(float, float, float)>("call_fmaf");
    std::mt19937_64 rng(5);
    // Random signs and fractions with exponents chosen so that products meet the addend:
    // cancellation, subnormal and overflowing results included.
    auto rd = [&](int lo, int hi) {
        // A biased exponent from lo to hi, both included; 0 gives subnormals and 2046 is the
        // largest finite one.
        uint64_t e = (uint64_t)(lo + (int)(rng() % (uint64_t)(hi - lo + 1)));
        uint64_t b = (rng() & 0x800FFFFFFFFFFFFFull) | e << 52;
        double d;
        memcpy(&d, &b, 8);
        return d;
    };
    auto rs = [&](int lo, int hi) {
        uint32_t e = (uint32_t)(lo + (int)(rng() % (uint64_t)(hi - lo + 1)));
        uint32_t b = ((uint32_t)rng() & 0x807FFFFFu) | e << 23;
        float f;
        memcpy(&f, &b, 4);
        return f;
    };
    const double dspecial[] = {0.0,       -0.0, 1.0,    -1.0,  INFINITY,
                               -INFINITY, NAN,  1e-310, 1e308, 5e-324};
    for (double x : dspecial)
        for (double y : dspecial)
            for (double z : dspecial)
                EXPECT_TRUE(same(fma_d(x, y, z), fma(x, y, z))) << x << " " << y << " " << z;
    for (int i = 0; i < 20000; i++) {
        // Band 0 takes any normal numbers, band 1 magnitudes near one, band 2 products that mostly
        // underflow and band 3 products that may overflow.
        int band = i % 4;
        double x = band == 0   ? rd(1, 2046)
                   : band == 1 ? rd(900, 1100)
                   : band == 2 ? rd(0, 520)
                               : rd(1500, 2046);
        double y = band == 0   ? rd(1, 2046)
                   : band == 1 ? rd(900, 1100)
                   : band == 2 ? rd(0, 520)
                               : rd(1000, 1100);
        // For odd i the addend is the negated rounded product, off by at most a few units in the
        // last place. What is left is mainly the product's rounding error, which a multiply
        // followed by an add would lose.
        double z = (i & 1) ? -x * y * (1 + (double)(rng() % 3) * 0x1p-52) : rd(0, 2046);
        EXPECT_TRUE(same(fma_d(x, y, z), fma(x, y, z)))
            << std::hexfloat << x << " " << y << " " << z;
        // The float exponents follow the same plan: band 2 makes a tiny, so products can be
        // subnormal, and band 3 makes b so large that they can overflow.
        float a = band == 2 ? rs(0, 70) : rs(60, 190), b = band == 3 ? rs(200, 254) : rs(60, 190);
        float c = (i & 1) ? -a * b : rs(0, 254);
        EXPECT_TRUE(same(fma_s(a, b, c), fmaf(a, b, c)))
            << std::hexfloat << a << " " << b << " " << c;
    }
}

// The interpreter's hand-over to compiled code: a dispatch table covering [0x2000,
// 0x4000) with two host functions, guest words written at 0x1000.
struct Handover {
    std::vector<uint64_t> calls; // entry addresses the compiled functions saw
    std::vector<uint64_t> polls; // pc stored at each poll
    std::vector<uint64_t> hints; // entries of the interpreter
    // Makes compiled_call leave a pc other than the return address, which has to end the
    // interpreter's run.
    bool return_elsewhere = false;
};
// The callbacks have no argument for the test's own data, so they reach the current row's record
// through this pointer.
Handover *g_handover;

// Stands for a compiled function that returns normally: it leaves pc at x30, which the interpreted
// bl has set. The 10 it adds to x0 shows in the row's expected sum.
void KIV_ABI compiled_call(CPU *c, uint64_t pc)
{
    g_handover->calls.push_back(pc);
    c->x[0] += 10;
    c->pc = g_handover->return_elsewhere ? 0x1234 : c->x[30];
}
void KIV_ABI compiled_end(CPU *c, uint64_t pc)
{
    g_handover->calls.push_back(pc);
    c->pc = 0;
}
void KIV_ABI handover_hint(uint64_t a)
{
    g_handover->hints.push_back(a);
}
void KIV_ABI handover_poll(CPU *c)
{
    g_handover->polls.push_back(c->pc);
}
const RtAPI k_rt_handover = {nullptr, nullptr, handover_hint, fake_ticks,   nullptr,
                             nullptr, nullptr, nullptr,       handover_poll};

// op is the opcode with an empty offset field, 0x14000000 for b and 0x94000000 for bl. From 0x1004
// to 0x2000 is 0xFFC bytes or 0x3FF words, giving 0x940003FF for bl. The mask also makes a
// negative distance come out right.
uint32_t b_to(uint32_t op, uint64_t from, uint64_t to)
{
    return op | (uint32_t)(((to - from) / 4) & 0x3FFFFFF);
}
// imm must fit in 16 bits, and in 12 bits for add_imm; a larger one would run into the
// neighbouring fields.
uint32_t movz(unsigned rd, uint32_t imm)
{
    return 0xD2800000u | imm << 5 | rd;
}
uint32_t add_imm(unsigned rd, uint32_t imm)
{
    return 0x91000000u | imm << 10 | rd << 5 | rd;
}

TEST_F(Rtlib, InterpreterHandsOverToCompiledCode)
{
    auto interp = sym<GuestFn>("kiv_interp");
    auto entry = sym<GuestFn *>("kiv_interp_entry");
    *entry = interp;
    std::vector<uint8_t> mem(0x10000);
    // One entry for each 4-byte guest instruction from code_lo to code_hi, so 0x3000 has index
    // 0x400. The entries left null mean that no compiled function starts there.
    std::vector<GuestFn> disp(0x2000 / 4);
    disp[0] = compiled_call;                    // 0x2000
    disp[(0x3000 - 0x2000) / 4] = compiled_end; // 0x3000
    auto put = [&](uint64_t a, uint32_t w) { memcpy(&mem[a], &w, 4); };
    // 0x1000: x0 = 1; bl 0x2000 (compiled); x0 += 2; br to 0x1FFC, just below the table,
    // where a b 0x3000 leads to the second compiled function.
    // 0x1800: x0 = 1; bl 0x2400 (in the table's range but without a function, so the
    // interpreter runs it in a nested call); x0 += 3; ret.
    put(0x1000, movz(0, 1));
    put(0x1004, b_to(0x94000000u, 0x1004, 0x2000));
    put(0x1008, add_imm(0, 2));
    put(0x100C, movz(1, 0x1FFC));
    put(0x1010, 0xD61F0020u); // br x1
    put(0x1FFC, b_to(0x14000000u, 0x1FFC, 0x3000));
    put(0x1800, movz(0, 1));
    put(0x1804, b_to(0x94000000u, 0x1804, 0x2400)); // 0x2400 has no function: interpreted
    put(0x1808, add_imm(0, 3));
    put(0x180C, 0xD65F03C0u); // ret
    put(0x2400, add_imm(0, 100));
    put(0x2404, 0xD65F03C0u); // ret
    // The first row's x0 is 1 + 10 + 2 = 13 and the third's is 1 + 100 + 3 = 104. The third ends
    // with pc at 0x1808 because its bl left that in x30 and nothing restored it before the last
    // ret, which must still end the run. Only the b and br jumps are expected to poll, not bl or
    // ret.
    struct Row {
        const char *name;
        uint64_t start;
        bool return_elsewhere;
        uint64_t x0, pc;
        std::vector<uint64_t> calls, polls, hints;
    } rows[] = {
        {"call returns, then a jump below the table and one into it",
         0x1000,
         false,
         13,
         0,
         {0x2000, 0x3000},
         {0x1FFC, 0x3000},
         {0x1000}},
        {"call comes back elsewhere", 0x1000, true, 11, 0x1234, {0x2000}, {}, {0x1000}},
        {"call without a compiled function, then ret",
         0x1800,
         false,
         104,
         0x1808,
         {},
         {},
         {0x1800, 0x2400}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handover h;
        h.return_elsewhere = r.return_elsewhere;
        g_handover = &h;
        CPU c = {};
        c.mem = mem.data();
        c.disp = disp.data();
        c.code_lo = 0x2000;
        c.code_hi = 0x4000;
        c.rt = &k_rt_handover;
        c.poll = 1;
        // A value that no row expects, so a bl that failed to set x30 would show in pc.
        c.x[30] = 0x7777;
        interp(&c, r.start);
        EXPECT_EQ(h.hints, r.hints);
        EXPECT_EQ(c.x[0], r.x0);
        EXPECT_EQ(c.pc, r.pc);
        EXPECT_EQ(h.calls, r.calls);
        EXPECT_EQ(h.polls, r.polls);
    }
    // h has gone out of scope with the last row, so the pointer must not outlive the loop.
    g_handover = nullptr;
}

} // namespace
