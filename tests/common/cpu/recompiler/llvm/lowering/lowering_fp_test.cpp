// Which side of a floating-point fast path runs, where the end state alone cannot tell (both
// sides give the same bits by design): the words are linked against a stand-in library
// whose every floating-point routine marks the record (FPSR.QC, which no scalar
// instruction sets) and returns a value no row expects. A row that wants the native side
// must see its exact result and flags without the mark; a row that wants the library must
// see the mark.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "common/cpu/recompiler/llvm/lowering/harness.h"

namespace {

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

bool stub_object(std::vector<uint8_t> *obj, std::string *error)
{
    std::string dir = lh_dir("fp_stub"), src = dir + "/stub_" + std::to_string(getpid()) + ".c";
    std::string out = dir + "/stub_" + std::to_string(getpid()) + ".obj";
    FILE *f = fopen(src.c_str(), "w");
    if (!f || fputs(k_stub, f) < 0 || fclose(f)) {
        *error = "cannot write " + src;
        return false;
    }
    std::string cmd = std::string(TROQ_CLANG) +
                      " --target=x86_64-pc-windows-msvc -O1 -ffreestanding -fno-builtin"
                      " -fno-stack-protector -mno-stack-arg-probe -c " +
                      src + " -o " + out + " 2>&1";
    int st = system(cmd.c_str());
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
    remove(src.c_str());
    remove(out.c_str());
    return true;
}

// The lowered words of the cases linked with the stand-in library.
bool build(const std::vector<LhSource> &cases, const KivIrFeatures &features,
           const std::vector<uint8_t> &stub, LhModule *m, std::string *error)
{
    KivIrFeatures ft = features;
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
    if (!lh_link({&stub, &object}, {"lh_cases"}, &m->dll, error))
        return false;
    return lh_table(m, cases.size(), error);
}

const uint32_t QC = 1u << 27, IXC = 1u << 4;
const uint32_t RP = 1u << 22, FZ = 1u << 24;

enum Side { FAST, SLOW };

struct Row {
    const char *name, *form;
    uint64_t n, m, a;    // V1, V2, V3 low bits (X1 for the integer sources)
    uint32_t fpcr, fpsr; // before
    Side side;           // with the host's features
    Side side_cleared;   // with every feature flag clear
    uint64_t result;     // V0 low bits (X0 for the integer results), when FAST
    uint32_t fpsr_after; // when FAST
};

TEST(LoweringFp, FastSideOnlyWhereExact)
{
    char err[256];
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    const uint64_t one_f = 0x3F800000, two30 = 0x30800000; // 1.0f, 2^-30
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
    };
    std::vector<std::string> lines;
    for (const Row &r : rows)
        lines.push_back(r.form);
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(lh_assemble(lines, &words, &why)) << why;
    std::vector<LhSource> cases(std::size(rows));
    for (size_t k = 0; k < cases.size(); k++) {
        LhCase &c = cases[k].c;
        memset(&c, 0, sizeof c);
        c.words[0] = words[k];
        c.nwords = 1;
        c.window = LH_ARENA + 0x1000;
        c.in.pc = LH_ARENA + 0x200000 + 0x40 * k;
        c.in.v[1][0] = c.in.x[1] = rows[k].n;
        c.in.v[2][0] = rows[k].m;
        c.in.v[3][0] = rows[k].a;
        c.in.fpcr = rows[k].fpcr;
        c.in.fpsr = rows[k].fpsr;
    }
    std::vector<uint8_t> stub;
    ASSERT_TRUE(stub_object(&stub, &why)) << why;
    KivIrFeatures cleared;
    memset(&cleared, 0, sizeof cleared);
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host features" : "feature flags cleared");
        KivIrFeatures ft = host ? kiv_ir_host : cleared;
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
            ASSERT_EQ(r.outcome, (uint32_t)LH_DONE);
            Side want = host ? row.side : row.side_cleared;
            if (want == SLOW) {
                EXPECT_TRUE(r.out.fpsr & QC) << "the library was not called";
                continue;
            }
            EXPECT_EQ(r.out.fpsr, row.fpsr_after);
            bool to_x = row.form[0] == 'f' && row.form[4] == 'z'; // FCVTZS, FCVTZU
            to_x |= !strncmp(row.form, "fcvtns", 6);
            uint64_t got = to_x ? r.out.x[0] : r.out.v[0][0];
            EXPECT_EQ(got, row.result) << std::hex << got << " want " << row.result;
            EXPECT_EQ(r.out.v[0][1], to_x ? cases[k].c.in.v[0][1] : 0u) << "the upper half";
        }
    }
}

} // namespace
