// Which side of a floating-point fast path runs, where the end state alone cannot tell (both
// sides give the same bits by design): the words are linked against a stand-in library
// whose every floating-point routine marks the record (FPSR.QC, which no scalar
// instruction sets) and returns a value no row expects. A row that wants the native side
// must see its exact result and flags without the mark; a row that wants the library must
// see the mark. Then the builders on vectors, framed by the test itself, against qemu.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/cpu/recompiler/llvm/fp_fast.h"
#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/lowering/harness.h"

namespace {

// The routines are linked in by name in place of the real library, so their names and parameters
// must match the calls the lowering emits. 796 is the byte offset of the FPSR word in the CPU
// record and is a bare literal because this text includes no header: it must follow a change of
// the record's layout. The volatile access keeps the mark a real read and write of memory.
const char k_stub[] = R"(
typedef unsigned long long u64;
typedef unsigned u32;
#define MARK(c) (*(volatile u32 *)((char *)(c) + 796) |= 1u << 27)
u64 kiv_fp_binary(void *c, u64 a, u64 b, u32 w, u32 op) { MARK(c); return 0x5A5A; }
u64 kiv_fp_fma(void *c, u64 s, u64 a, u64 b, u32 w) { MARK(c); return 0x5A5A; }
u64 kiv_fp_minmax(void *c, u64 a, u64 b, u32 w, u32 m, u32 n) { MARK(c); return 0x5A5A; }
u64 kiv_fp_unary(void *c, u64 x, u32 w, u32 op) { MARK(c); return 0x5A5A; }
u32 kiv_fp_compare(void *c, u64 a, u64 b, u32 w, u32 s) { MARK(c); return 0xF; }
u64 kiv_fp_convert(void *c, u64 x, u32 f, u32 t, u32 m) { MARK(c); return 0x5A5A; }
u64 kiv_fp_round(void *c, u64 x, u32 w, u32 m, u32 e) { MARK(c); return 0x5A5A; }
u64 kiv_fp_to_int(void *c, u64 x, u32 f, u32 i, u32 u, u32 b, u32 m) { MARK(c); return 0x5A5A; }
u64 kiv_fp_from_int(void *c, u64 x, u32 i, u32 f, u32 u, u32 b) { MARK(c); return 0x5A5A; }
)";

// Writes k_stub to a file, compiles it and appends the object's bytes to *obj, which the caller
// passes empty. The process id in both file names keeps test processes that run side by side from
// overwriting each other's files.
bool stub_object(std::vector<uint8_t> *obj, std::string *error)
{
    std::string dir = lh_dir("fp_stub"), src = dir + "/stub_" + std::to_string(getpid()) + ".c";
    std::string out = dir + "/stub_" + std::to_string(getpid()) + ".obj";
    FILE *f = fopen(src.c_str(), "w");
    // The test order matters: a null f stops before fputs uses it. fclose belongs to the check
    // because buffered text may reach the disk only then, so a full disk can show up at the close
    // and not at fputs.
    if (!f || fputs(k_stub, f) < 0 || fclose(f)) {
        *error = "cannot write " + src;
        return false;
    }
    // The target gives a COFF object with the Windows calling convention, as the DLL link needs.
    // The other flags keep the compiler from adding references to C run-time helpers (stack
    // cookie, stack probe, memory functions), which nothing in this two-object link would provide.
    // The compiler's messages go to the test's standard output.
    std::string cmd = std::string(TROQ_CLANG) +
                      " --target=x86_64-pc-windows-msvc -O1 -ffreestanding -fno-builtin"
                      " -fno-stack-protector -mno-stack-arg-probe -c " +
                      src + " -o " + out + " 2>&1";
    int st = system(cmd.c_str());
    // system returns a wait status, not an exit code, so a compiler that was killed by a signal or
    // never started has to be refused before the exit code is looked at.
    if (!WIFEXITED(st) || WEXITSTATUS(st)) {
        *error = "cannot compile the stand-in library: " + cmd;
        return false;
    }
    f = fopen(out.c_str(), "rb");
    if (!f) {
        *error = "cannot read " + out;
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        obj->insert(obj->end(), buf, buf + n);
    fclose(f);
    // Both files go away only after success. When the compiler fails, the source stays in place,
    // so the command in *error can be run again by hand.
    remove(src.c_str());
    remove(out.c_str());
    return true;
}

// The lowered words of the cases linked with the stand-in library.
bool build(const std::vector<LhSource> &cases, const KivIrFeatures &features,
           const std::vector<uint8_t> &stub, LhModule *m, std::string *error)
{
    KivIrFeatures ft = features;
    // The IR text is built first just to be searched; the object further down is then made from
    // the same cases and the same features, so what the search finds holds for the linked code
    // too.
    std::string text = lh_ir_text(cases, LH_LOWER, ft, error);
    if (text.empty())
        return false;
    if (text.find("@kiv_step(") != std::string::npos) {
        *error = "a word fell back to kiv_step";
        return false;
    }
    std::vector<uint8_t> object;
    if (!lh_object(cases, LH_LOWER, ft, &object, nullptr, error))
        return false;
    // The stub takes the place that lh_rtlib_object has in an ordinary build. The link has to come
    // before lh_table, which finds the case functions through the loaded module and its lh_cases
    // export.
    if (!lh_link({&stub, &object}, {"lh_cases"}, &m->dll, error))
        return false;
    return lh_table(m, cases.size(), error);
}

const uint32_t QC = 1u << 27, IXC = 1u << 4;
// FPCR bits: bit 22 alone in the two-bit rounding field selects rounding toward plus infinity, and
// bit 24 flushes subnormals to zero.
const uint32_t RP = 1u << 22, FZ = 1u << 24;

enum Side { FAST, SLOW };

// Two expected sides, because some fast paths need a host feature. FNMUL of 2 and 3 with IXC clear
// is FAST with the host's features and SLOW without them, while an FMUL with IXC set is FAST in
// both. SLOW rows leave result and fpsr_after at 0, and those fields are not read for them.
struct Row {
    const char *name, *form;
    uint64_t n, m, a;    // V1, V2, V3 low bits (X1 for the integer sources)
    uint32_t fpcr, fpsr; // before
    Side side;           // with the host's features
    Side side_cleared;   // with every feature flag clear
    uint64_t result;     // V0 low bits (X0 for the integer results), when FAST
    uint32_t fpsr_after; // when FAST
};

// Two single-precision lanes, low and high, as the low half of a vector register.
constexpr uint64_t lanes(uint32_t lo, uint32_t hi)
{
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
    // lanes(0x3F800000, 1) gives 0x000000013F800000: 1.0f in lane 0 and the smallest subnormal in
    // lane 1.
    return lo | (uint64_t)hi << 32;
}

// Each row becomes a one-word case, and the same cases are built and run twice, with the host's
// features and with none. No qemu is involved: the table itself holds the expected bits, and the
// QC mark tells which side ran.
TEST(LoweringFp, FastSideOnlyWhereExact)
{
    char err[256];
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    // 2^-30 lies far below half a unit in the last place of 1.0f (2^-24), so the sum rounds back
    // to 1 and is inexact. Rounding toward plus infinity would give 0x3F800001 instead, so the
    // native nearest result would be wrong there and that row is SLOW.
    const uint64_t one_f = 0x3F800000, two30 = 0x30800000; // 1.0f, 2^-30
    // Many rows come in pairs around one limit. 2^-119 times 2^-2 is exactly 2^-121 (0x03000000),
    // yet it is SLOW with IXC clear and FAST with IXC set. For fixed point, 1.5 with four fraction
    // bits is 1.5 * 16 = 24 and FAST, while 2^27 * 16 = 2^31 no longer fits a signed word and is
    // SLOW. The smallest subnormal 2^-149 times 2^100 is 2^-49 (0x27000000), FAST until FZ would
    // flush the operand.
    const Row rows[] = {
        {"1 + 2^-30 rounds to 1 and sets IXC", "fadd s0, s1, s2", one_f, two30, 0, 0, 0, FAST, FAST,
         one_f, IXC},
        {"the same rounding toward plus infinity", "fadd s0, s1, s2", one_f, two30, 0, RP, 0, SLOW,
         SLOW, 0, 0},
        {"FNMUL of 2 and 3", "fnmul d0, d1, d2", 0x4000000000000000, 0x4008000000000000, 0, 0, 0,
         FAST, SLOW, 0xC018000000000000, 0},
        {"an exact product in the low binades", "fmul s0, s1, s2", 0x04000000, 0x3E800000, 0, 0, 0,
         SLOW, SLOW, 0, 0},
        {"the same with IXC set", "fmul s0, s1, s2", 0x04000000, 0x3E800000, 0, 0, IXC, FAST, FAST,
         0x03000000, IXC},
        {"an inexact product with IXC set", "fmul d0, d1, d2", 0x3FF0000000000001,
         0x3FF0000000000001, 0, 0, IXC, FAST, FAST, 0x3FF0000000000002, IXC},
        {"a quotient that underflows to zero", "fdiv s0, s1, s2", 0x00800000, 0x7F000000, 0, 0, IXC,
         SLOW, SLOW, 0, 0},
        {"a zero dividend", "fdiv s0, s1, s2", 0x80000000, 0x40000000, 0, 0, 0, FAST, SLOW,
         0x80000000, 0},
        {"a division by zero", "fdiv d0, d1, d2", 0x3FF0000000000000, 0, 0, 0, IXC, SLOW, SLOW, 0,
         0},
        {"the root of 4", "fsqrt s0, s1", 0x40800000, 0, 0, 0, 0, FAST, SLOW, 0x40000000, 0},
        {"the root of -0", "fsqrt d0, d1", 0x8000000000000000, 0, 0, 0, 0, FAST, SLOW,
         0x8000000000000000, 0},
        {"the root of -1", "fsqrt s0, s1", 0xBF800000, 0, 0, 0, IXC, SLOW, SLOW, 0, 0},
        {"FMADD with non-zero multiplicands", "fmadd s0, s1, s2, s3", one_f, one_f, one_f, 0, 0,
         SLOW, SLOW, 0, 0},
        {"FMADD with a zero multiplicand", "fmadd s0, s1, s2, s3", 0, one_f, 0x40000000, 0, 0, FAST,
         SLOW, 0x40000000, 0},
        {"FMADD with IXC set", "fmadd d0, d1, d2, d3", 0x4000000000000000, 0x4000000000000000,
         0x3FF0000000000000, 0, IXC, FAST, SLOW, 0x4014000000000000, IXC},
        // Operands that are infinite, NaN or subnormal, each where the result alone would
        // look harmless or is refused only by the result test.
        {"an infinite factor", "fmul s0, s1, s2", 0x7F800000, one_f, 0, 0, IXC, SLOW, SLOW, 0, 0},
        {"an infinite addend", "fadd d0, d1, d2", 0x7FF0000000000000, 0x3FF0000000000000, 0, 0, IXC,
         SLOW, SLOW, 0, 0},
        {"a NaN dividend", "fdiv s0, s1, s2", 0x7FC00000, 0x40000000, 0, 0, IXC, SLOW, SLOW, 0, 0},
        {"zero divided by infinity", "fdiv s0, s1, s2", 0, 0x7F800000, 0, 0, IXC, SLOW, SLOW, 0, 0},
        {"the root of infinity", "fsqrt d0, d1", 0x7FF0000000000000, 0, 0, 0, IXC, SLOW, SLOW, 0,
         0},
        {"FMADD with an infinite addend", "fmadd d0, d1, d2, d3", 0x3FF0000000000000,
         0x3FF0000000000000, 0x7FF0000000000000, 0, IXC, SLOW, SLOW, 0, 0},
        // With FZ clear a subnormal operand computes natively (the host's IEEE result is
        // the library's); under FZ it is flushed, which only the library does.
        {"a subnormal factor of a normal product", "fmul s0, s1, s2", 1, 0x71800000, 0, 0, IXC,
         FAST, FAST, 0x27000000, IXC},
        {"the same with FZ", "fmul s0, s1, s2", 1, 0x71800000, 0, FZ, IXC, SLOW, SLOW, 0, 0},
        {"an exact zero sum", "fadd s0, s1, s2", one_f, 0xBF800000, 0, 0, 0, FAST, FAST, 0, 0},
        {"a zero factor", "fmul s0, s1, s2", 0, 0x40000000, 0, 0, 0, FAST, SLOW, 0, 0},
        // The ends of the operand and result tests taken together.
        {"a zero addend", "fadd d0, d1, d2", 0, 0x3FF0000000000000, 0, 0, 0, FAST, FAST,
         0x3FF0000000000000, 0},
        {"a subnormal addend", "fadd s0, s1, s2", 0x007FFFFF, one_f, 0, 0, IXC, FAST, FAST, one_f,
         IXC},
        {"a subnormal addend with FZ", "fadd s0, s1, s2", 0x007FFFFF, one_f, 0, FZ, IXC, SLOW, SLOW,
         0, 0},
        {"the smallest normal factor", "fmul d0, d1, d2", 0x0010000000000000, 0x43B0000000000000, 0,
         0, 0, FAST, SLOW, 0x03D0000000000000, 0},
        {"the largest subnormal factor", "fmul d0, d1, d2", 0x000FFFFFFFFFFFFF, 0x43B0000000000000,
         0, 0, IXC, FAST, FAST, 0x03CFFFFFFFFFFFFE, IXC},
        {"a square", "fmul d0, d1, d1", 0x4008000000000000, 0, 0, 0, 0, FAST, SLOW,
         0x4022000000000000, 0},
        {"the square of a subnormal", "fmul d0, d1, d1", 0x000FFFFFFFFFFFFF, 0, 0, 0, IXC, SLOW,
         SLOW, 0, 0},
        {"the smallest normal divisor", "fdiv s0, s1, s2", one_f, 0x00800000, 0, 0, 0, FAST, SLOW,
         0x7E800000, 0},
        {"the largest subnormal divisor", "fdiv s0, s1, s2", one_f, 0x007FFFFF, 0, 0, IXC, FAST,
         FAST, 0x7E800001, IXC},
        {"the same with FZ", "fdiv s0, s1, s2", one_f, 0x007FFFFF, 0, FZ, IXC, SLOW, SLOW, 0, 0},
        {"a normal quotient with FZ and IXC set", "fdiv s0, s1, s2", one_f, 0x40400000, 0, FZ, IXC,
         FAST, FAST, 0x3EAAAAAB, IXC},
        {"min(+0, -0)", "fmin s0, s1, s2", 0, 0x80000000, 0, 0, 0, FAST, FAST, 0x80000000, 0},
        {"max(+0, -0)", "fmax d0, d1, d2", 0, 0x8000000000000000, 0, 0, 0, FAST, FAST, 0, 0},
        {"a subnormal minimum operand with FZ", "fminnm s0, s1, s2", 1, one_f, 0, FZ, 0, SLOW, SLOW,
         0, 0},
        {"a subnormal minimum operand without FZ", "fminnm s0, s1, s2", 1, one_f, 0, 0, 0, FAST,
         FAST, 1, 0},
        {"FCMP of a quiet NaN", "fcmp s1, s2", 0x7FC00000, one_f, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVT Dd, Sn of a subnormal", "fcvt d0, s1", 1, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVT Dd, Sn of -0", "fcvt d0, s1", 0x80000000, 0, 0, 0, 0, FAST, FAST, 0x8000000000000000,
         0},
        {"FCVT Sd, Dn of 1e300", "fcvt s0, d1", 0x7E37E43C8800759C, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVT Sd, Dn of 1 + 2^-40", "fcvt s0, d1", 0x3FF0000000001000, 0, 0, 0, 0, FAST, FAST,
         one_f, IXC},
        {"SCVTF of 2^24 + 1", "scvtf s0, x1", (1u << 24) + 1, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"SCVTF of 2^24", "scvtf s0, x1", 1u << 24, 0, 0, 0, 0, FAST, FAST, 0x4B800000, 0},
        {"UCVTF with IXC set rounds natively", "ucvtf s0, x1", (1u << 24) + 1, 0, 0, 0, IXC, FAST,
         FAST, 0x4B800000, IXC},
        {"FCVTZS of 2^31 saturates", "fcvtzs w0, s1", 0x4F000000, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVTZS of -2^31", "fcvtzs w0, s1", 0xCF000000, 0, 0, 0, 0, FAST, FAST, 0x80000000, 0},
        {"FCVTZU of a negative number", "fcvtzu x0, d1", 0xBFE0000000000000, 0, 0, 0, 0, SLOW, SLOW,
         0, 0},
        {"FCVTNS needs native rounding", "fcvtns x0, d1", 0x4004000000000000, 0, 0, 0, 0, FAST,
         SLOW, 2, IXC},
        {"FCVTZS fixed point", "fcvtzs w0, s1, #4", 0x3FC00000, 0, 0, 0, 0, FAST, FAST, 24, 0},
        // The ends of the conversions' range and flush tests.
        {"FCVTZS of +infinity", "fcvtzs w0, s1", 0x7F800000, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVTZS of -infinity", "fcvtzs x0, d1", 0xFFF0000000000000, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVTZS of a NaN", "fcvtzs w0, s1", 0x7FC00000, 0, 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCVTZS fixed point scaled to 2^31", "fcvtzs w0, s1, #4", 0x4D000000, 0, 0, 0, 0, SLOW,
         SLOW, 0, 0},
        {"FCVTZS fixed point scaled past the float range", "fcvtzs x0, s1, #64", 0x7F7FFFFF, 0, 0,
         0, IXC, SLOW, SLOW, 0, 0},
        {"FCVTZS of a subnormal", "fcvtzs w0, s1", 1, 0, 0, 0, 0, FAST, FAST, 0, IXC},
        {"FCVTZS of a subnormal with FZ", "fcvtzs w0, s1", 1, 0, 0, FZ, 0, SLOW, SLOW, 0, 0},
        {"FCVTZS of a normal number with FZ", "fcvtzs w0, s1", 0xC0400000, 0, 0, FZ, 0, FAST, FAST,
         0xFFFFFFFD, 0},
        {"SCVTF of 2^24 toward plus infinity", "scvtf s0, x1", 1u << 24, 0, 0, RP, 0, SLOW, SLOW, 0,
         0},
        {"SCVTF with IXC set toward plus infinity", "scvtf s0, x1", (1u << 24) + 1, 0, 0, RP, IXC,
         SLOW, SLOW, 0, 0},
        {"SCVTF of -2^24", "scvtf s0, x1", (uint64_t) - (1ll << 24), 0, 0, 0, 0, FAST, FAST,
         0xCB800000, 0},
        {"SCVTF of -2^24 - 1", "scvtf s0, x1", (uint64_t) - (1ll << 24) - 1, 0, 0, 0, 0, SLOW, SLOW,
         0, 0},
        {"FMIN with FZ and normal operands", "fmin s0, s1, s2", one_f, 0xC0000000, 0, FZ, 0, FAST,
         FAST, 0xC0000000, 0},
        {"FMAX of a NaN without FZ", "fmax s0, s1, s2", 0x7FC00000, one_f, 0, 0, 0, SLOW, SLOW, 0,
         0},
        // Vectors, two lanes (low, high) in the low half; a .4s form repeats them in the high
        // half. Every lane must pass: the edge value sits in one lane only.
        {"products at the lowest exact exponent", "fmul v0.2s, v1.2s, v2.2s",
         lanes(0x0D000000, 0x8D000000), lanes(one_f, one_f), 0, 0, 0, FAST, SLOW,
         lanes(0x0D000000, 0x8D000000), 0},
        {"a product one binade lower", "fmul v0.2s, v1.2s, v2.2s", lanes(one_f, 0x0C800000),
         lanes(one_f, one_f), 0, 0, 0, SLOW, SLOW, 0, 0},
        {"products at the highest exact exponent", "fmul v0.4s, v1.4s, v2.4s",
         lanes(0xFE800000, 0x7E800000), lanes(one_f, one_f), 0, 0, 0, FAST, SLOW,
         lanes(0xFE800000, 0x7E800000), 0},
        {"a product one binade higher", "fmul v0.4s, v1.4s, v2.4s", lanes(0x7F000000, one_f),
         lanes(one_f, one_f), 0, 0, 0, SLOW, SLOW, 0, 0},
        {"the smallest normal addends", "fadd v0.4s, v1.4s, v2.4s", lanes(0x00800000, 0x80800000),
         lanes(one_f, one_f), 0, 0, 0, FAST, FAST, lanes(one_f, one_f), IXC},
        {"the largest subnormal addend", "fadd v0.4s, v1.4s, v2.4s", lanes(one_f, 0x807FFFFF),
         lanes(one_f, one_f), 0, 0, IXC, FAST, FAST, lanes(0x40000000, one_f), IXC},
        {"the largest subnormal addend with FZ", "fadd v0.4s, v1.4s, v2.4s",
         lanes(one_f, 0x807FFFFF), lanes(one_f, one_f), 0, FZ, IXC, SLOW, SLOW, 0, 0},
        {"normal addends with FZ", "fadd v0.4s, v1.4s, v2.4s", lanes(one_f, 0x40000000),
         lanes(one_f, one_f), 0, FZ, 0, FAST, FAST, lanes(0x40000000, 0x40400000), 0},
        {"sums at the top exponent", "fadd v0.2s, v1.2s, v2.2s", lanes(0x7E800000, 0xFE800000),
         lanes(0x7E800000, 0xFE800000), 0, 0, 0, FAST, FAST, lanes(0x7F000000, 0xFF000000), 0},
        {"a sum that overflows", "fadd v0.2s, v1.2s, v2.2s", lanes(one_f, 0x7F000000),
         lanes(one_f, 0x7F000000), 0, 0, IXC, SLOW, SLOW, 0, 0},
        {"differences at exponent 2", "fsub v0.2s, v1.2s, v2.2s", lanes(0x01800000, 0x81800000),
         lanes(0x01000000, 0x81000000), 0, 0, 0, FAST, FAST, lanes(0x01000000, 0x81000000), 0},
        {"a difference at exponent 1", "fsub v0.2s, v1.2s, v2.2s", lanes(one_f, 0x01000000),
         lanes(0, 0x00800000), 0, 0, 0, SLOW, SLOW, 0, 0},
        {"FCMGT of a subnormal lane", "fcmgt v0.4s, v1.4s, v2.4s", lanes(one_f, 1), 0, 0, 0, 0,
         FAST, FAST, ~0ull, 0},
        {"FCMGT of a subnormal lane with FZ", "fcmgt v0.4s, v1.4s, v2.4s", lanes(one_f, 1), 0, 0,
         FZ, 0, SLOW, SLOW, 0, 0},
        {"FCMGT of a NaN lane", "fcmgt v0.4s, v1.4s, v2.4s", lanes(one_f, 0xFFC00000), 0, 0, 0, 0,
         SLOW, SLOW, 0, 0},
        {"FCMGE of zeros of either sign", "fcmge v0.4s, v1.4s, v2.4s", lanes(0x80000000, 0),
         lanes(0, 0xBF800000), 0, 0, 0, FAST, FAST, ~0ull, 0},
        {"FCMGE of a smaller lane", "fcmge v0.4s, v1.4s, v2.4s", lanes(0xBF800000, one_f),
         lanes(0, one_f), 0, 0, 0, FAST, FAST, lanes(0, ~0u), 0},
        {"FCMEQ of zeros of either sign", "fcmeq v0.4s, v1.4s, v2.4s", lanes(0x80000000, one_f),
         lanes(0, 0x40000000), 0, 0, 0, FAST, FAST, lanes(~0u, 0), 0},
        {"FCVTZS of -2^31 and the largest float below 2^31", "fcvtzs v0.4s, v1.4s",
         lanes(0xCF000000, 0x4EFFFFFF), 0, 0, 0, 0, FAST, FAST, lanes(0x80000000, 0x7FFFFF80), 0},
        {"FCVTZS of an infinite lane", "fcvtzs v0.4s, v1.4s", lanes(one_f, 0xFF800000), 0, 0, 0, 0,
         SLOW, SLOW, 0, 0},
        {"FCVTZS of a NaN lane", "fcvtzs v0.4s, v1.4s", lanes(0x7FC00001, one_f), 0, 0, 0, IXC,
         SLOW, SLOW, 0, 0},
        {"FCVTZS of a subnormal lane with FZ", "fcvtzs v0.4s, v1.4s", lanes(one_f, 0x80000001), 0,
         0, FZ, IXC, SLOW, SLOW, 0, 0},
        {"SCVTF of lanes of magnitude 2^24", "scvtf v0.4s, v1.4s",
         lanes(1u << 24, (uint32_t) - (1 << 24)), 0, 0, 0, 0, FAST, FAST,
         lanes(0x4B800000, 0xCB800000), 0},
        {"SCVTF of a lane of 2^24 + 1", "scvtf v0.4s, v1.4s", lanes(1, (1u << 24) + 1), 0, 0, 0, 0,
         SLOW, SLOW, 0, 0},
        {"SCVTF of a lane of 2^24 + 1 with IXC set", "scvtf v0.4s, v1.4s", lanes(1, (1u << 24) + 1),
         0, 0, 0, IXC, FAST, FAST, lanes(one_f, 0x4B800000), IXC},
    };
    // All forms are assembled in one call, one word per line, so words[k], cases[k] and rows[k]
    // stay paired by index through the rest of the test.
    std::vector<std::string> lines;
    for (const Row &r : rows)
        lines.push_back(r.form);
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(lh_assemble(lines, &words, &why)) << why;
    std::vector<LhSource> cases(std::size(rows));
    for (size_t k = 0; k < cases.size(); k++) {
        LhCase &c = cases[k].c;
        // Clearing the whole case gives every register the row does not set a known zero, V0
        // included. The check of V0's upper half at the end relies on its start value being
        // defined.
        memset(&c, 0, sizeof c);
        c.words[0] = words[k];
        c.nwords = 1;
        c.window = LH_ARENA + 0x1000;
        c.in.pc = LH_ARENA + 0x200000 + 0x40 * k;
        // The first operand goes to V1 and X1 alike, so a row need not say whether its form reads
        // a vector or a general register.
        c.in.v[1][0] = c.in.x[1] = rows[k].n;
        c.in.v[2][0] = rows[k].m;
        c.in.v[3][0] = rows[k].a;
        // A .4s form reads all 128 bits, so the two lanes are repeated in the upper half;
        // otherwise lanes 2 and 3 would be zeros and could change which side runs. The .2s and
        // scalar forms keep a zero upper half.
        if (strstr(rows[k].form, ".4s"))
            for (unsigned r = 1; r < 4; r++)
                c.in.v[r][1] = c.in.v[r][0];
        c.in.fpcr = rows[k].fpcr;
        c.in.fpsr = rows[k].fpsr;
    }
    std::vector<uint8_t> stub;
    ASSERT_TRUE(stub_object(&stub, &why)) << why;
    KivIrFeatures cleared;
    memset(&cleared, 0, sizeof cleared);
    // One stub object serves both passes, but each pass links its own module, since the features
    // decide which code is generated.
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host features" : "feature flags cleared");
        KivIrFeatures ft = host ? kiv_ir_host : cleared;
        // The side column assumes a host with both FMA and SSE4.2. On a host lacking either, this
        // pass is skipped with a message, and the pass with cleared flags still runs.
        if (host && !(ft.fma && ft.sse42)) {
            printf("the host has no FMA or SSE4.2: its own features are not checked\n");
            continue;
        }
        LhModule m;
        ASSERT_TRUE(build(cases, ft, stub, &m, &why)) << why;
        for (size_t k = 0; k < cases.size(); k++) {
            const Row &row = rows[k];
            SCOPED_TRACE(row.name);
            LhResult r = lh_run(m, k, cases[k].c, nullptr);
            // A case that did not finish has no end state worth comparing, so this ends the test
            // instead of letting the checks below report misleading differences.
            ASSERT_EQ(r.outcome, (uint32_t)LH_DONE);
            Side want = host ? row.side : row.side_cleared;
            if (want == SLOW) {
                EXPECT_TRUE(r.out.fpsr & QC) << "the library was not called";
                continue;
            }
            // No row has QC in fpsr_after, so this equality also proves that the library was not
            // called on a FAST row.
            EXPECT_EQ(r.out.fpsr, row.fpsr_after);
            // The leading space and the comma make the match hit a destination only: "fcvtzs w0,
            // s1" matches, while "scvtf s0, x1" does not, although it names a general register as
            // its source.
            bool to_x = strstr(row.form, " w0,") || strstr(row.form, " x0,");
            bool q = strstr(row.form, ".4s");
            uint64_t got = to_x ? r.out.x[0] : r.out.v[0][0];
            EXPECT_EQ(got, row.result) << std::hex << got << " want " << row.result;
            // Writing a scalar or a .2s result clears the upper 64 bits of V0. A .4s result
            // repeats the low half because the sources were repeated: lanes 2.0 and 3.0 give
            // 0x4040000040000000 in both halves. An integer result goes to X0 and must leave V0 as
            // it was.
            uint64_t upper = to_x ? cases[k].c.in.v[0][1] : q ? row.result : 0u;
            EXPECT_EQ(r.out.v[0][1], upper) << "the upper half";
        }
    }
}

} // namespace

// The builders on vectors, which the Advanced SIMD lowering uses: each row's word is
// emitted by the test itself, the way that lowering frames a vector operation (the whole
// vector natively when the builder's predicate holds, else the library lane by lane), and
// the result is judged by qemu like every other word.
namespace vec {

// The kind picks both the builder for the native side and the library call for a lane in emit, so
// a new kind needs a case in both switches there.
enum Kind { ARITH, MINMAX, COMPARE, TO_INT, FROM_INT, ESTIMATE, STEP, NARROW };

// width and lanes describe the source. NARROW writes lanes of half that width: "fcvtn v0.4h,
// v1.4s" is entered as four lanes of 32 bits and yields four of 16.
struct Form {
    const char *text;
    Kind kind;
    unsigned width, lanes;
    unsigned op; // ARITH: the builder's operation; COMPARE: the comparison; MINMAX: minimum
    unsigned u, fbits, mode; // conversions; NARROW: mode 5 is round to odd; MINMAX: u numeric
};

// The order ties this table to g_words: entry k describes the word assembled from line k. For
// ARITH, op counts add, subtract, multiply, divide, square root, fused multiply-add from 0 to 5.
// In the conversions, mode 0 is to nearest even, 3 toward zero and 4 to nearest with ties away, as
// fcvtnu, fcvtzs and fcvtas show.
const Form k_forms[] = {
    {"fadd v0.4s, v1.4s, v2.4s", ARITH, 32, 4, 0, 0, 0, 0},
    {"fsub v0.2d, v1.2d, v2.2d", ARITH, 64, 2, 1, 0, 0, 0},
    {"fmul v0.4s, v1.4s, v2.4s", ARITH, 32, 4, 2, 0, 0, 0},
    {"fdiv v0.2d, v1.2d, v2.2d", ARITH, 64, 2, 3, 0, 0, 0},
    {"fsqrt v0.4s, v1.4s", ARITH, 32, 4, 4, 0, 0, 0},
    {"fmla v0.2d, v1.2d, v2.2d", ARITH, 64, 2, 5, 0, 0, 0},
    {"fmin v0.4s, v1.4s, v2.4s", MINMAX, 32, 4, 1, 0, 0, 0},
    {"fmaxnm v0.2d, v1.2d, v2.2d", MINMAX, 64, 2, 0, 1, 0, 0},
    {"fcmeq v0.4s, v1.4s, v2.4s", COMPARE, 32, 4, 0, 0, 0, 0},
    {"fcmge v0.2d, v1.2d, v2.2d", COMPARE, 64, 2, 1, 0, 0, 0},
    {"fcmgt v0.4s, v1.4s, v2.4s", COMPARE, 32, 4, 2, 0, 0, 0},
    {"fcvtzs v0.4s, v1.4s", TO_INT, 32, 4, 0, 0, 0, 3},
    {"fcvtnu v0.2d, v1.2d", TO_INT, 64, 2, 0, 1, 0, 0},
    {"fcvtzu v0.4s, v1.4s, #3", TO_INT, 32, 4, 0, 1, 3, 3},
    {"fcvtas v0.2d, v1.2d", TO_INT, 64, 2, 0, 0, 0, 4},
    {"scvtf v0.4s, v1.4s", FROM_INT, 32, 4, 0, 0, 0, 0},
    {"ucvtf v0.2d, v1.2d, #5", FROM_INT, 64, 2, 0, 1, 5, 0},
    {"frecpe v0.4s, v1.4s", ESTIMATE, 32, 4, 0, 0, 0, 0},
    {"frsqrte v0.2d, v1.2d", ESTIMATE, 64, 2, 1, 0, 0, 0},
    {"frecps v0.2d, v1.2d, v2.2d", STEP, 64, 2, 0, 0, 0, 0},
    {"frsqrts v0.4s, v1.4s, v2.4s", STEP, 32, 4, 1, 0, 0, 0},
    {"fcvtn v0.2s, v1.2d", NARROW, 64, 2, 0, 0, 0, 0},
    {"fcvtxn v0.2s, v1.2d", NARROW, 64, 2, 0, 0, 0, 5},
    {"fcvtn v0.4h, v1.4s", NARROW, 32, 4, 0, 0, 0, 0},
};

// A global because LhEmit is a plain function pointer with no room for a context argument. The
// test fills it before it installs emit as the hook.
std::vector<uint32_t> g_words;

// Lanes are integers holding the raw bits, also for floating-point operands. Bits that pass
// through integer lanes keep a NaN's payload and signalling bit unchanged.
LLVMTypeRef lanes_type(KivIr *ir, unsigned width, unsigned lanes)
{
    return LLVMVectorType(LLVMIntTypeInContext(ir->ctx, width), lanes);
}
// Vector registers sit 8 bytes off a 16-byte boundary in the record: 8-byte alignment.
LLVMValueRef load_v(KivIr *ir, unsigned n, const Form &f)
{
    LLVMValueRef v =
        LLVMBuildLoad2(ir->b, lanes_type(ir, f.width, f.lanes), ir_cpu(ir, ir_off_v(n)), "");
    // Without this the load would carry the vector type's natural 16-byte alignment, and the x86
    // code could use an aligned move that faults on these addresses.
    LLVMSetAlignment(v, 8);
    ir_tag_cpu(ir, v);
    return v;
}
void store_v0(KivIr *ir, LLVMValueRef v, const Form &f)
{
    // A narrowed result is 64 bits wide (2 x 32 or 4 x 16), so it is stored as the low half and
    // the upper half is written as zero, which is what FCVTN and FCVTXN without the "2" suffix do.
    // The other kinds fill the whole register.
    if (f.kind == NARROW) {
        ir_set_vd(ir, 0, 0, LLVMBuildBitCast(ir->b, v, ir->t_i64, ""));
        ir_set_vd(ir, 0, 1, ir_i64(ir, 0));
    } else {
        LLVMValueRef st = LLVMBuildStore(ir->b, v, ir_cpu(ir, ir_off_v(0)));
        LLVMSetAlignment(st, 8);
        ir_tag_cpu(ir, st);
    }
}

// Called for a word during lowering. It emits both sides of the operation behind a run-time test:
// the builder's value when fast.ok holds, else one library call per lane. False for a word outside
// the table, which leaves it to the ordinary lowering.
bool emit(KivIr *ir, uint32_t w)
{
    size_t k = 0;
    // The full encoding, registers included, is compared, so a word matches only the exact line in
    // k_forms. The index found here then selects the form.
    while (k < g_words.size() && g_words[k] != w)
        k++;
    if (k == g_words.size())
        return false;
    const Form &f = k_forms[k];
    // The old V0 is loaded as well because fmla adds to its destination. All three loads come
    // before the branch and before any store to V0, so both sides see the same inputs; forms with
    // fewer operands just ignore the extra values.
    LLVMValueRef a = load_v(ir, 1, f), b = load_v(ir, 2, f), c = load_v(ir, 0, f);
    KivFpFast fast;
    switch (f.kind) {
    case ARITH: ir_fp_fast(ir, f.op, f.width, f.lanes, a, b, c, &fast); break;
    case MINMAX: ir_fp_minmax_fast(ir, f.width, f.lanes, a, b, f.op, &fast); break;
    case COMPARE: ir_fp_compare_fast(ir, f.op, f.width, f.lanes, a, b, &fast); break;
    case TO_INT:
        // The builder may decline a conversion. A constant false for ok then sends every run to
        // the library side, and the undefined value is stored only in a block that is never
        // entered.
        if (!ir_fp_to_int_fast(ir, f.width, f.lanes, a, f.width, f.u, f.mode, f.fbits, &fast))
            fast = {LLVMGetUndef(LLVMTypeOf(a)), LLVMConstInt(ir->t_i1, 0, 0),
                    LLVMConstInt(ir->t_i1, 0, 0)};
        break;
    case FROM_INT: ir_fp_from_int_fast(ir, f.width, f.lanes, a, f.u, f.fbits, &fast); break;
    case ESTIMATE: ir_fp_estimate_fast(ir, f.op, f.width, f.lanes, a, &fast); break;
    case STEP: ir_fp_step_fast(ir, f.op, f.width, f.lanes, a, b, &fast); break;
    case NARROW: ir_fp_narrow_fast(ir, f.width, f.lanes, a, f.mode == 5, &fast); break;
    }
    // The order is fixed: after ir_fp_branch code lands on the native side, ir_fp_else ends that
    // side with its inexact condition and moves to the slow block, and ir_fp_join brings both
    // together. A store placed outside its own section would run on the wrong side.
    LLVMBasicBlockRef slow, join = ir_fp_branch(ir, fast.ok, &slow);
    store_v0(ir, fast.value, f);
    ir_fp_else(ir, join, slow, fast.inexact);
    unsigned ow = f.kind == NARROW ? f.width / 2 : f.width;
    // Starting from an undefined vector is fine because the loop inserts a value into every lane
    // before the vector is stored.
    LLVMValueRef r = LLVMGetUndef(lanes_type(ir, ow, f.lanes));
    LLVMTypeRef et = LLVMIntTypeInContext(ir->ctx, ow);
    for (unsigned i = 0; i < f.lanes; i++) {
        LLVMValueRef li = ir_i32(ir, i);
        LLVMValueRef x = LLVMBuildExtractElement(ir->b, a, li, "");
        LLVMValueRef y = LLVMBuildExtractElement(ir->b, b, li, "");
        LLVMValueRef z = LLVMBuildExtractElement(ir->b, c, li, "");
        LLVMValueRef v = nullptr;
        switch (f.kind) {
        case ARITH:
            // Square root is unary operation 0 of the library and the fused form takes the
            // accumulator z first, then the two factors. The remaining numbers 0 to 3 mean the
            // same operation to the builder and to ir_fp_binary.
            v = f.op == 4   ? ir_fp_unary(ir, x, f.width, 0)
                : f.op == 5 ? ir_fp_fma_call(ir, z, x, y, f.width)
                            : ir_fp_binary(ir, x, y, f.width, f.op);
            break;
        case MINMAX: v = ir_fp_minmax(ir, x, y, f.width, f.op, f.u); break;
        case COMPARE: v = ir_fp_compare_mask(ir, f.op, x, y, f.width); break;
        case TO_INT: v = ir_fp_to_int(ir, x, f.width, f.width, f.u, f.fbits, f.mode); break;
        case FROM_INT: v = ir_fp_from_int(ir, x, f.width, f.width, f.u, f.fbits); break;
        // Unary 0 is taken by the square root, so the estimates follow it: frecpe (op 0) calls 1
        // and frsqrte (op 1) calls 2.
        case ESTIMATE: v = ir_fp_unary(ir, x, f.width, 1 + f.op); break;
        // The step operations are binary numbers 6 and 7 in the library: frecps with op 0 and
        // frsqrts with op 1.
        case STEP: v = ir_fp_binary(ir, x, y, f.width, 6 + f.op); break;
        case NARROW: v = ir_fp_narrow(ir, x, f.width, f.mode == 5); break;
        }
        // An insert needs a value of exactly the element type, so the library's result is first
        // brought to the lane's width, 16 bits for the half-precision narrowing.
        r = LLVMBuildInsertElement(ir->b, r, ir_cast(ir, v, et, 0), li, "");
    }
    store_v0(ir, r, f);
    ir_fp_join(ir, join);
    return true;
}

// A lane's bits: a boundary value now and then, else a moderate number.
uint64_t lane(std::mt19937_64 &rng, unsigned width, bool integer)
{
    uint64_t x = rng();
    // Half of the integers are random bits shifted right by 0 to 63 places, which spreads their
    // magnitudes evenly over the bit lengths. The others are small values from -32 to 31,
    // sign-extended to 64 bits: a remainder of 0 gives -32.
    if (integer)
        return rng() % 2 ? x >> (rng() % 64) : (uint64_t)(int64_t)(int32_t)(x % 64 - 32);
    // F and E are the fraction and exponent widths. Single precision gives a bias of 127 and an
    // all-ones exponent of 255, double precision 1023 and 2047.
    unsigned F = width == 32 ? 23 : 52, E = width == 32 ? 8 : 11;
    uint64_t bias = (1ull << (E - 1)) - 1, emax = (1ull << E) - 1;
    // In order: zero, the smallest subnormal, infinity, a signalling and a quiet NaN, the smallest
    // normal, two values near the top of the range, one with exponent field F + 3, and 1.0. For
    // single precision F + 3 is 26, so that value is 0x0D000000, the same lowest exact product the
    // table of the first test checks.
    const uint64_t k_special[] = {0,
                                  1,
                                  emax << F,
                                  (emax << F) | 1,
                                  (emax << F) | 1ull << (F - 1),
                                  1ull << F,
                                  (emax - 1) << F,
                                  (emax - 2) << F | 3,
                                  (uint64_t)(F + 3) << F,
                                  bias << F};
    uint64_t sign = (x >> 63) << (width - 1);
    if (rng() % 4 == 0)
        return sign | k_special[rng() % std::size(k_special)];
    // The exponent runs from bias - 30 to bias + 29, so moderate lanes lie between 2^-30 and 2^30
    // and a single product or quotient of them neither overflows nor underflows. A negative offset
    // wraps as an unsigned number and wraps back in the sum: for single precision 127 - 30 = 97.
    uint64_t e = bias + (uint64_t)((int)(rng() % 60) - 30);
    return sign | e << F | (x & ((1ull << F) - 1));
}

// Every case's end state equals qemu's (the first 20 differences reported).
void expect_qemu_results(const LhModule &m, const std::vector<LhSource> &cases,
                         const std::vector<LhResult> &want)
{
    unsigned bad = 0;
    for (size_t k = 0; k < cases.size(); k++) {
        std::string d = lh_diff(cases[k].c, want[k], lh_run(m, k, cases[k].c, nullptr));
        // bad goes up for every difference, but only the first 20 are printed in full; the check
        // after the loop still reports the total.
        if (!d.empty() && bad++ < 20)
            ADD_FAILURE() << cases[k].what << std::hex << " (fpcr " << cases[k].c.in.fpcr
                          << " fpsr " << cases[k].c.in.fpsr << "):" << d;
    }
    EXPECT_EQ(bad, 0u);
}

} // namespace vec

// Random cases for every entry of k_forms run once under qemu, then twice on our side with emit in
// charge of the words. Since emit contains both sides, the random values exercise the predicate,
// the native value and the library loop together.
TEST(LoweringFp, VectorBuildersMatchQemu)
{
    using namespace vec;
    std::vector<std::string> lines;
    for (const Form &f : k_forms)
        lines.push_back(f.text);
    std::string why;
    ASSERT_TRUE(lh_assemble(lines, &g_words, &why)) << why;
    // A fixed seed makes the cases the same in each run, so a failure can be repeated. Adding a
    // form or a draw shifts the random values of all cases after it.
    std::mt19937_64 rng(0x5EED);
    std::vector<LhSource> cases;
    for (size_t k = 0; k < std::size(k_forms); k++) {
        const Form &f = k_forms[k];
        for (int i = 0; i < 600; i++) {
            LhSource s;
            memset(&s.c, 0, sizeof s.c);
            s.c.words[0] = g_words[k];
            s.c.nwords = 1;
            s.c.window = LH_ARENA + 0x1000;
            s.c.in.pc = LH_ARENA + 0x200000 + 0x40 * k;
            // The mask keeps FPCR bits 22 to 26: the rounding mode, FZ, DN and the alternative
            // half-precision format. The other control bits stay zero.
            s.c.in.fpcr = (uint32_t)rng() & 0x07C00000u;
            // Odd cases are forced to nearest, and a quarter of the even ones get it by chance,
            // about five cases in eight in total. FZ, DN and the half-precision bit stay as drawn.
            if (i % 2)
                s.c.in.fpcr &= ~0xC00000u; // mostly round to nearest, where fast paths run
            // Two cases in three start with IXC set or clear at random and no other flag. The
            // third draws from 0x9F, the cumulative exception flags (bits 0 to 4 and 7), so the
            // merging of new flags into old ones is compared too.
            s.c.in.fpsr = i % 3 ? 0x10u & (uint32_t)rng() : (uint32_t)rng() & 0x9Fu;
            for (unsigned r = 0; r < 3; r++)
                for (unsigned l = 0; l < f.lanes; l++) {
                    // V0 gets values as well because it is the accumulator of fmla. Integer lanes
                    // go only to V1 of the integer-to-float forms, the one place where they are
                    // read as integers.
                    uint64_t v = lane(rng, f.width, f.kind == FROM_INT && r == 1);
                    if (i % 5 == 0 && r == 2)
                        v = f.kind == FROM_INT ? v : lane(rng, f.width, false); // fresh draw
                    if (f.width == 64)
                        s.c.in.v[r][l] = v;
                    else
                        s.c.in.v[r][l / 2] |= v << (32 * (l % 2));
                }
            s.what = f.text;
            cases.push_back(s);
        }
    }
    std::vector<LhResult> want;
    // The expected results do not depend on our feature flags, so one run under qemu serves both
    // passes.
    ASSERT_TRUE(lh_qemu(cases, &want, &why)) << why;
    char err[256];
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    KivIrFeatures cleared;
    memset(&cleared, 0, sizeof cleared);
    lh_emit_hook = emit;
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host features" : "feature flags cleared");
        LhModule m;
        ASSERT_TRUE(lh_build(cases, LH_LOWER, host ? kiv_ir_host : cleared, &m, &why)) << why;
        // A word that ended up in kiv_step could still agree with qemu, and the builders would
        // then pass without having been run.
        EXPECT_EQ(m.fallbacks, 0u);
        vec::expect_qemu_results(m, cases, want);
    }
    // The hook is global to the process and has to be cleared, or a later test's modules would
    // have these words emitted by the test instead of the lowering.
    lh_emit_hook = nullptr;
}

// Runs of two to four scalar words (which the lowering computes natively with one test of
// all their predicates at the end, and again word by word when it fails), chained through
// few registers and mixing widths now and then, over boundary values, rounding modes, FZ,
// DN and IXC set or clear.
TEST(LoweringFp, RunsOfWordsMatchQemu)
{
    static const char *const k_ops[] = {
        "fadd {d}, {n}, {m}",
        "fsub {d}, {n}, {m}",
        "fmul {d}, {n}, {m}",
        "fdiv {d}, {n}, {m}",
        "fnmul {d}, {n}, {m}",
        "fsqrt {d}, {n}",
        "fabs {d}, {n}",
        "fneg {d}, {n}",
        "fmov {d}, {n}",
        "fmadd {d}, {n}, {m}, {a}",
        "fmsub {d}, {n}, {m}, {a}",
        "fnmadd {d}, {n}, {m}, {a}",
        "fnmsub {d}, {n}, {m}, {a}",
    };
    // Vector forms ({t} the arrangement, {e} an element of it), mixed into the same runs.
    static const char *const k_vector_ops[] = {
        "fadd {d}.{t}, {n}.{t}, {m}.{t}",
        "fsub {d}.{t}, {n}.{t}, {m}.{t}",
        "fmul {d}.{t}, {n}.{t}, {m}.{t}",
        "fdiv {d}.{t}, {n}.{t}, {m}.{t}",
        "fmla {d}.{t}, {n}.{t}, {m}.{t}",
        "fmls {d}.{t}, {n}.{t}, {m}.{t}",
        "fmul {d}.{t}, {n}.{t}, {m}.{e}",
        "fmla {d}.{t}, {n}.{t}, {m}.{e}",
        "fmls {d}.{t}, {n}.{t}, {m}.{e}",
        "fcmgt {d}.{t}, {n}.{t}, {m}.{t}",
        "fcmge {d}.{t}, {n}.{t}, {m}.{t}",
        "fcmeq {d}.{t}, {n}.{t}, {m}.{t}",
        "fabd {d}.{t}, {n}.{t}, {m}.{t}",
        "fmax {d}.{t}, {n}.{t}, {m}.{t}",
        "fminnm {d}.{t}, {n}.{t}, {m}.{t}",
        "fcmlt {d}.{t}, {n}.{t}, #0.0",
        "fcmge {d}.{t}, {n}.{t}, #0.0",
        "fneg {d}.{t}, {n}.{t}",
        "scvtf {d}.{t}, {n}.{t}",
        "ucvtf {d}.{t}, {n}.{t}",
        "fcvtzs {d}.{t}, {n}.{t}",
        "fcvtnu {d}.{t}, {n}.{t}",
        "fcvtzs {d}.{t}, {n}.{t}, #{f}",
        "scvtf {d}.{t}, {n}.{t}, #{f}",
        "bit {d}.{b}, {n}.{b}, {m}.{b}",
        "bsl {d}.{b}, {n}.{b}, {m}.{b}",
        "eor {d}.{b}, {n}.{b}, {m}.{b}",
        "dup {d}.{t}, {n}.{e}",
        "mov {d}.{e}, {n}.{e}",
        "movi {d}.2d, #0",
        "fmin {d}.{t}, {n}.{t}, {m}.{t}",
        "fmaxnm {d}.{t}, {n}.{t}, {m}.{t}",
        "fcmgt {d}.{t}, {n}.{t}, #0.0",
        "fcmeq {d}.{t}, {n}.{t}, #0.0",
        "fcmle {d}.{t}, {n}.{t}, #0.0",
        "fabs {d}.{t}, {n}.{t}",
        "fcvtzu {d}.{t}, {n}.{t}",
        "fcvtps {d}.{t}, {n}.{t}",
        "fcvtms {d}.{t}, {n}.{t}",
        "fcvtas {d}.{t}, {n}.{t}",
        "fcvtns {d}.{t}, {n}.{t}",
        "ucvtf {d}.{t}, {n}.{t}, #{f}",
        "fcvtzu {d}.{t}, {n}.{t}, #{f}",
        "orr {d}.{b}, {n}.{b}, {m}.{b}",
        "and {d}.{b}, {n}.{b}, {m}.{b}",
        "bic {d}.{b}, {n}.{b}, {m}.{b}",
        "orn {d}.{b}, {n}.{b}, {m}.{b}",
        "bif {d}.{b}, {n}.{b}, {m}.{b}",
        "mov {d}.{e}, {g}1",
        "dup {d}.{t}, {g}1",
    };
    std::mt19937_64 rng(0xF00D);
    // Four registers for all operands make it likely that a word reads what an earlier word of its
    // run wrote, or overwrites one of its own sources.
    auto reg = [&](char w) { return std::string(1, w) + std::to_string(rng() % 4); };
    std::vector<std::string> lines;
    std::vector<unsigned> length;
    for (int k = 0; k < 320; k++) {
        unsigned n = 2 + (unsigned)(rng() % 3);
        char w = rng() % 2 ? 'd' : 's';
        bool vectors = k >= 240; // the last runs mix in vector words
        for (unsigned i = 0; i < n; i++) {
            // One word in eight changes width, so a register written as single is now and then
            // read as double and the reverse, which a run has to carry correctly between its
            // words.
            char ww = rng() % 8 ? w : (w == 'd' ? 's' : 'd');
            std::string t;
            if (vectors && rng() % 4) {
                // Arrangement, element, bytes, the largest fraction-bit count and the
                // general register's width.
                static const char *const k_shape[][5] = {{"4s", "s[3]", "16b", "32", "w"},
                                                         {"2s", "s[1]", "8b", "32", "w"},
                                                         {"2d", "d[1]", "16b", "64", "x"}};
                const char *const *shape = k_shape[rng() % 3];
                // The count lies between 1 and the element width, the range these conversions can
                // encode: up to 32 for s lanes and 64 for d lanes.
                std::string fbits = std::to_string(1 + rng() % std::stoul(shape[3]));
                t = k_vector_ops[rng() % std::size(k_vector_ops)];
                for (const char *field : {"{t}", "{e}", "{b}", "{f}", "{g}"}) {
                    std::string with = field[1] == 'f'   ? fbits
                                       : field[1] == 't' ? shape[0]
                                       : field[1] == 'e' ? shape[1]
                                       : field[1] == 'b' ? shape[2]
                                                         : shape[4];
                    // A field may occur several times, so the search repeats until none is left;
                    // it ends because no replacement contains a brace. With the 4s shape, "fmul
                    // {d}.{t}, {n}.{t}, {m}.{e}" becomes "fmul {d}.4s, {n}.4s, {m}.s[3]".
                    for (size_t at; (at = t.find(field)) != std::string::npos;)
                        t.replace(at, 3, with);
                }
                ww = 'v';
            } else {
                t = k_ops[rng() % std::size(k_ops)];
            }
            // Each of these fields occurs at most once in a template, so one search is enough.
            // Every field draws its own register, so the destination may equal a source, and a
            // field the template lacks draws nothing.
            for (const char *field : {"{d}", "{n}", "{m}", "{a}"})
                if (size_t at = t.find(field); at != std::string::npos)
                    t.replace(at, 3, reg(ww));
            lines.push_back(t);
        }
        // lines is one flat list for the single assembler call; the lengths are what later cuts it
        // back into runs.
        length.push_back(n);
    }
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(lh_assemble(lines, &words, &why)) << why;
    std::vector<LhSource> cases;
    // Index of run k's first word in words and lines. It moves on by the run's length only after
    // all 40 cases of that run are made.
    size_t first = 0;
    for (size_t k = 0; k < length.size(); k++) {
        for (int i = 0; i < 40; i++) {
            LhSource s;
            memset(&s.c, 0, sizeof s.c);
            for (unsigned j = 0; j < length[k]; j++)
                s.c.words[j] = words[first + j];
            s.c.nwords = length[k];
            s.c.window = LH_ARENA + 0x1000;
            s.c.in.pc = LH_ARENA + 0x200000 + 0x40 * k;
            s.c.in.fpcr = (uint32_t)rng() & 0x07C00000u;
            if (i % 3)
                s.c.in.fpcr &= ~0xC00000u; // mostly round to nearest, where runs go fast
            // Three cases in four start with IXC set and nothing else, the state in which inexact
            // results need not leave the fast path. The rest start with random exception flags.
            s.c.in.fpsr = i % 4 ? 0x10u : (uint32_t)rng() & 0x9Fu;
            for (unsigned r = 0; r < 4; r++) {
                // The width is drawn without regard to the words of the run, so a single-precision
                // word also meets the low half of a double and the reverse.
                unsigned width = rng() % 2 ? 64 : 32;
                s.c.in.v[r][0] = vec::lane(rng, width, false);
                // Random upper halves make a scalar word that fails to clear the upper half of its
                // destination visible in the comparison.
                s.c.in.v[r][1] = rng();
                // In the runs with vector words, each half becomes either one double or two
                // singles, so that upper lanes hold boundary values as well and not just random
                // bits.
                if (k >= 240) // both halves floating-point lanes, of either width
                    for (uint64_t &half : s.c.in.v[r])
                        half = rng() % 2
                                   ? vec::lane(rng, 64, false)
                                   : vec::lane(rng, 32, false) | vec::lane(rng, 32, false) << 32;
            }
            // The templates that end in {g}1 read W1 or X1, so this is the one general register
            // that needs a value.
            s.c.in.x[1] = vec::lane(rng, 64, false);
            s.what.clear();
            for (unsigned j = 0; j < length[k]; j++)
                s.what += (j ? "; " : "") + lines[first + j];
            cases.push_back(s);
        }
        first += length[k];
    }
    std::vector<LhResult> want;
    ASSERT_TRUE(lh_qemu(cases, &want, &why)) << why;
    char err[256];
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    KivIrFeatures cleared;
    memset(&cleared, 0, sizeof cleared);
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host features" : "feature flags cleared");
        // The runs must form: without them this compares only the word-by-word lowering.
        std::string text = lh_ir_text(cases, LH_LOWER, host ? kiv_ir_host : cleared, &why);
        // The name %fp_run in the IR text is the only sign of a run, so renaming it in the
        // lowering breaks this check. The text covers the whole module: it proves that at least
        // one run formed, not that each of the 320 did.
        ASSERT_NE(text.find("%fp_run"), std::string::npos) << why;
        LhModule m;
        ASSERT_TRUE(lh_build(cases, LH_LOWER, host ? kiv_ir_host : cleared, &m, &why)) << why;
        EXPECT_EQ(m.fallbacks, 0u);
        vec::expect_qemu_results(m, cases, want);
    }
}

// A run is built only where two words or more have a test to share: moves and sign or
// logical operations alone would be lowered twice for nothing.
TEST(LoweringFp, RunsFormOnlyWhereTestsAreShared)
{
    struct Row {
        std::vector<std::string> lines;
        bool run;
    };
    // The third and fourth rows show the limit: fadd then fmov has one word with a test and forms
    // no run, and a following fmul brings a second test and so a run. In the last row fcmgt and
    // fadd supply the two tests, and bit may stand in front of them.
    const Row rows[] = {
        {{"fmov d0, d1", "fabs d2, d3", "fneg s1, s2"}, false},
        {{"eor v0.16b, v1.16b, v2.16b", "dup v3.4s, v1.s[1]", "movi v2.2d, #0"}, false},
        {{"fadd d0, d1, d2", "fmov d3, d0"}, false},
        {{"fadd d0, d1, d2", "fmov d3, d0", "fmul d1, d3, d2"}, true},
        {{"bit v0.16b, v1.16b, v2.16b", "fcmgt v3.4s, v0.4s, v1.4s", "fadd v1.4s, v3.4s, v2.4s"},
         true},
    };
    char err[256];
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    for (const Row &row : rows) {
        // The label takes the first two lines, so a row needs at least two.
        SCOPED_TRACE(row.lines[0] + "; " + row.lines[1]);
        std::vector<uint32_t> words;
        std::string why;
        ASSERT_TRUE(lh_assemble(row.lines, &words, &why)) << why;
        LhSource s;
        memset(&s.c, 0, sizeof s.c);
        for (size_t j = 0; j < words.size(); j++)
            s.c.words[j] = words[j];
        s.c.nwords = (unsigned)words.size();
        s.c.window = LH_ARENA + 0x1000;
        s.c.in.pc = LH_ARENA + 0x200000;
        // Nothing is executed here. The words of a row form one case, and the text is taken before
        // optimisation, so the names the lowering gave are still there to be found.
        std::string text = lh_ir_text({s}, LH_LOWER, kiv_ir_host, &why);
        // Has to come before the search: an empty text contains no run either, so a failed build
        // would satisfy the rows that expect none.
        ASSERT_FALSE(text.empty()) << why;
        EXPECT_EQ(text.find("%fp_run") != std::string::npos, row.run);
    }
}
