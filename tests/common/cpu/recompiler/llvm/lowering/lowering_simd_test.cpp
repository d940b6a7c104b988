// The Advanced SIMD arithmetic families beyond what the random words show: every form
// compiles without a call of the library's kiv_simd (with the host's features and with
// none), each host feature selects its instruction, the paths this CPU cannot run
// (GFNI, AVX-512VL) still compile to the instructions they stand for and the affine
// matrices map every byte as their forms need, the probe never
// selects what the CPU lacks, and the operand values where the architecture's result
// turns (saturation bounds, shifts by the width, the most negative lane) agree with qemu;
// and the forms that replace part of a register store the whole register.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/lowering/harness.h"

namespace {

KivIrFeatures none()
{
    KivIrFeatures f;
    memset(&f, 0, sizeof f);
    return f;
}

KivIrFeatures probed()
{
    char err[256];
    EXPECT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    return kiv_ir_host;
}

std::string body(const std::string &text, size_t k)
{
    std::string head = "@lh_case_" + std::to_string(k) + "(";
    size_t at = text.find("define internal void " + head);
    if (at == std::string::npos)
        return "";
    return text.substr(at, text.find("\n}\n", at) - at);
}

std::vector<LhSource> one_word_cases(const std::vector<std::string> &lines)
{
    std::vector<uint32_t> words;
    std::string why;
    EXPECT_TRUE(lh_assemble(lines, &words, &why)) << why;
    std::vector<LhSource> cases(words.size());
    for (size_t k = 0; k < words.size(); k++) {
        memset(&cases[k].c, 0, sizeof cases[k].c);
        cases[k].c.words[0] = words[k];
        cases[k].c.nwords = 1;
        cases[k].c.in.pc = LH_ARENA + 0x200000 + 0x40 * k;
        cases[k].c.window = LH_ARENA + 0x1000;
        cases[k].what = lines[k];
    }
    return cases;
}

// One form of every family of this system's arithmetic lowering.
const char *const k_native[] = {
    // crypto and polynomial (AES needs the host's instructions, below)
    "sha1c q0, s1, v2.4s",
    "sha1p q3, s4, v5.4s",
    "sha1m q6, s7, v8.4s",
    "sha1su0 v9.4s, v10.4s, v11.4s",
    "sha256h q12, q13, v14.4s",
    "sha256h2 q15, q16, v17.4s",
    "sha256su1 v18.4s, v19.4s, v20.4s",
    "sha1h s21, s22",
    "sha1su1 v23.4s, v24.4s",
    "sha256su0 v25.4s, v26.4s",
    "pmull v0.1q, v1.1d, v2.1d",
    "pmull2 v3.1q, v4.2d, v5.2d",
    "pmull v6.8h, v7.8b, v8.8b",
    "pmul v9.16b, v10.16b, v11.16b",
    // shifts, two-register integer forms, immediates
    "sshl v0.4s, v1.4s, v2.4s",
    "uqrshl d3, d4, d5",
    "ushr v6.16b, v7.16b, #8",
    "srsra v8.8h, v9.8h, #3",
    "sri v10.2d, v11.2d, #64",
    "sli v12.4s, v13.4s, #31",
    "sqshlu b14, b15, #7",
    "uqshl v16.8h, v17.8h, #15",
    "sqrshrun2 v18.16b, v19.8h, #8",
    "uqshrn s20, d21, #32",
    "shrn v22.8b, v23.8h, #1",
    "ushll2 v24.2d, v25.4s, #7",
    "cnt v0.8b, v1.8b",
    "not v2.16b, v3.16b",
    "rbit v4.16b, v5.16b",
    "uadalp v6.2d, v7.4s",
    "suqadd d8, d9",
    "sqxtn2 v10.8h, v11.4s",
    "xtn v12.2s, v13.2d",
    "shll v14.8h, v15.8b, #8",
    "rev32 v16.8h, v17.8h",
    "cls v18.16b, v19.16b",
    "sqneg s20, s21",
    "cmle v22.8b, v23.8b, #0",
    "abs d24, d25",
    "movi v0.2d, #0xff00ff00ff00ff00",
    "mvni v1.4s, #0x12, msl #8",
    "fmov v2.2d, #1.0",
    "orr v3.4s, #0x55, lsl #16",
    // integer arithmetic
    "sqadd v0.4s, v1.4s, v2.4s",
    "uhadd v3.16b, v4.16b, v5.16b",
    "bsl v6.16b, v7.16b, v8.16b",
    "cmhs v9.2d, v10.2d, v11.2d",
    "uaba v12.8h, v13.8h, v14.8h",
    "mls v15.4s, v16.4s, v17.4s",
    "sminp v18.8b, v19.8b, v20.8b",
    "sqrdmulh v21.4s, v22.4s, v23.4s",
    "addp v24.2d, v25.2d, v26.2d",
    "cmtst d27, d28, d29",
    "uaddw2 v0.8h, v1.8h, v2.16b",
    "rsubhn2 v3.16b, v4.8h, v5.8h",
    "sqdmlal2 v6.2d, v7.4s, v8.4s",
    "umull v9.8h, v10.8b, v11.8b",
    "sqdmull d12, s13, s14",
    "mla v15.8h, v16.8h, v7.h[7]",
    "smlsl2 v17.4s, v18.8h, v9.h[1]",
    "sqdmulh s19, s20, v21.s[3]",
    "saddlv h22, v23.16b",
    "uminv s24, v25.4s",
    "addv b26, v27.16b",
    "addp d28, v29.2d",
    // floating point
    "fminnm v0.4s, v1.4s, v2.4s",
    "fmaxp v3.2d, v4.2d, v5.2d",
    "faddp v6.2s, v7.2s, v8.2s",
    "fabd d9, d10, d11",
    "fmulx s12, s13, s14",
    "facge v15.4s, v16.4s, v17.4s",
    "fcmgt d18, d19, d20",
    "frsqrts v21.2d, v22.2d, v23.2d",
    "fabs v24.2d, v25.2d",
    "fneg v26.2s, v27.2s",
    "fcmle v28.4s, v29.4s, #0.0",
    "fcvtpu v0.2d, v1.2d",
    "fcvtzs s2, s3",
    "fcvtas v4.4s, v5.4s",
    "ucvtf v6.2s, v7.2s",
    "frecpe d8, d9",
    "fsqrt v10.2d, v11.2d",
    "fcvtn2 v12.8h, v13.4s",
    "fcvtxn s14, d15",
    "scvtf v16.2d, v17.2d, #52",
    "fcvtzu s18, s19, #8",
    "fmulx v20.4s, v21.4s, v22.s[1]",
    "fmulx d23, d24, v25.d[1]",
    "fmaxnmp s26, v27.2s",
    "faddp d28, v29.2d",
    "fminv s30, v31.4s",
};

TEST(LoweringSimd, FormsCompileWithoutTheLibrary)
{
    std::vector<std::string> lines(std::begin(k_native), std::end(k_native));
    std::vector<LhSource> cases = one_word_cases(lines);
    for (const KivIrFeatures &ft : {probed(), none()}) {
        SCOPED_TRACE(ft.x86 ? "host features" : "feature flags cleared");
        std::string why, text = lh_ir_text(cases, LH_LOWER, ft, &why);
        ASSERT_FALSE(text.empty()) << why;
        for (size_t k = 0; k < cases.size(); k++) {
            std::string b = body(text, k);
            ASSERT_FALSE(b.empty()) << lines[k];
            EXPECT_EQ(b.find("@kiv_simd("), std::string::npos) << lines[k] << " calls kiv_simd";
            EXPECT_EQ(b.find("@kiv_step("), std::string::npos) << lines[k];
        }
    }
}

TEST(LoweringSimd, HostFeaturesSelectTheirInstructions)
{
    KivIrFeatures aes = none(), pclmul = none(), gfni = none(), vl = none();
    aes.x86 = aes.aes = 1;
    pclmul.x86 = pclmul.pclmul = 1;
    gfni.x86 = gfni.gfni = 1;
    vl.x86 = vl.avx512vl = 1;
    struct Row {
        const char *form;
        KivIrFeatures ft;
        const char *present, *absent;
    } rows[] = {
        {"aese v0.16b, v1.16b", aes, "@llvm.x86.aesni.aesenclast", "@kiv_simd("},
        {"aesd v0.16b, v1.16b", aes, "@llvm.x86.aesni.aesdeclast", "@kiv_simd("},
        {"aesmc v0.16b, v1.16b", aes, "@llvm.x86.aesni.aesenc(", "@kiv_simd("},
        {"aesimc v0.16b, v1.16b", aes, "@llvm.x86.aesni.aesimc", "@kiv_simd("},
        {"aese v0.16b, v1.16b", none(), "@kiv_simd(", "aesni"},
        {"pmull2 v0.1q, v1.2d, v2.2d", pclmul, "@llvm.x86.pclmulqdq", "mul i128"},
        {"pmull2 v0.1q, v1.2d, v2.2d", none(), "mul i128", "pclmulqdq"},
        {"rbit v0.8b, v1.8b", gfni, "@llvm.x86.vgf2p8affineqb.128", "bitreverse"},
        {"rbit v0.16b, v1.16b", none(), "@llvm.bitreverse.v16i8", "vgf2p8affineqb"},
        {"ursra v0.16b, v1.16b, #8", gfni, "@llvm.x86.vgf2p8affineqb.128", "lshr <16 x i8>"},
        {"sqshl v0.16b, v1.16b, #3", gfni, "shl <16 x i8>", "vgf2p8affineqb"},
        {"bif v0.16b, v1.16b, v2.16b", vl, "@llvm.x86.avx512.pternlog.q.128", "xor <2 x i64>"},
        {"sqsub v0.4s, v1.4s, v2.4s", vl, "@llvm.x86.avx512.pternlog.d.128", "ssub.sat"},
        {"sqadd v0.2s, v1.2s, v2.2s", vl, "@llvm.sadd.sat.v2i32", "pternlog"},
        {"sqadd v0.2d, v1.2d, v2.2d", none(), "@llvm.sadd.sat.v2i64", "pternlog"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.form);
        std::vector<LhSource> cases = one_word_cases({row.form});
        std::string why, text = lh_ir_text(cases, LH_LOWER, row.ft, &why);
        ASSERT_FALSE(text.empty()) << why;
        std::string b = body(text, 0);
        EXPECT_NE(b.find(row.present), std::string::npos) << row.present << " in\n" << b;
        EXPECT_EQ(b.find(row.absent), std::string::npos) << row.absent << " in\n" << b;
    }
}

std::string run(const std::string &cmd, int *rc)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        *rc = -1;
        return "popen failed";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *rc = pclose(p);
    return out;
}

// This CPU has neither GFNI nor AVX-512: the IR of those paths is compiled for a target
// that has them, and the assembly must hold the instructions they stand for.
TEST(LoweringSimd, PathsThisCpuLacksCompileToTheirInstructions)
{
    KivIrFeatures ft = none();
    ft.x86 = ft.gfni = ft.avx512vl = ft.avx2 = 1;
    std::vector<LhSource> cases =
        one_word_cases({"rbit v0.16b, v1.16b", "sshr v2.16b, v3.16b, #3", "sli v4.8b, v5.8b, #2",
                        "bsl v6.16b, v7.16b, v8.16b", "sqadd v9.2d, v10.2d, v11.2d"});
    std::string why, text = lh_ir_text(cases, LH_LOWER, ft, &why);
    ASSERT_FALSE(text.empty()) << why;
    std::string dir = lh_dir("simd_features");
    std::ofstream(dir + "/unit.ll") << text;
    std::ofstream(dir + "/checks.txt") << "CHECK-LABEL: lh_case_0:\n"
                                          "CHECK: gf2p8affineqb\n"
                                          "CHECK-LABEL: lh_case_1:\n"
                                          "CHECK: gf2p8affineqb\n"
                                          "CHECK-LABEL: lh_case_2:\n"
                                          "CHECK: gf2p8affineqb\n"
                                          "CHECK-LABEL: lh_case_3:\n"
                                          "CHECK: vpternlogq\n"
                                          "CHECK-LABEL: lh_case_4:\n"
                                          "CHECK: vpternlogq\n";
    int rc = 0;
    std::string out =
        run(std::string(TROQ_LLC) + " -O2 -mtriple=x86_64-pc-windows-msvc " +
                "-mattr=+gfni,+avx512vl,+avx512f " + dir + "/unit.ll -o " + dir + "/unit.s",
            &rc);
    ASSERT_EQ(rc, 0) << out;
    out =
        run(std::string(TROQ_FILECHECK) + " " + dir + "/checks.txt --input-file=" + dir + "/unit.s",
            &rc);
    EXPECT_EQ(rc, 0) << out;
}

// The affine transform as the host instruction defines it (zero constant): bit i of the
// result is the parity of row 7 - i of the matrix AND the byte.
uint8_t affine(uint8_t x, uint64_t matrix)
{
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; i++)
        r |= (uint8_t)((__builtin_popcount((unsigned)(matrix >> (8 * (7 - i)) & x) & 0xFF) & 1)
                       << i);
    return r;
}

// The matrices of every affine call in a case body, in order: the constant operand, a
// splat of the 64-bit matrix (or zero).
std::vector<uint64_t> matrices(const std::string &b)
{
    std::vector<uint64_t> out;
    const std::string call = "@llvm.x86.vgf2p8affineqb.128(";
    for (size_t at = b.find(call); at != std::string::npos; at = b.find(call, at + 1)) {
        std::string args = b.substr(at, b.find('\n', at) - at);
        size_t sp = args.find("splat (i64 ");
        out.push_back(
            sp == std::string::npos ? 0 : (uint64_t)strtoll(args.c_str() + sp + 11, nullptr, 10));
        EXPECT_TRUE(sp != std::string::npos || args.find("zeroinitializer") != std::string::npos)
            << args;
    }
    return out;
}

// This CPU cannot run the affine paths: the matrices in their IR are checked against the
// byte map each form needs, through a model of the instruction.
TEST(LoweringSimd, AffineMatricesMapEveryByte)
{
    KivIrFeatures ft = none();
    ft.x86 = ft.gfni = 1;
    using Map = uint8_t (*)(uint8_t);
    struct Row {
        const char *form;
        std::vector<Map> maps; // one per affine call
    } rows[] = {
        {"rbit v0.16b, v1.16b", {[](uint8_t x) {
             uint8_t r = 0;
             for (unsigned i = 0; i < 8; i++)
                 r |= (uint8_t)(((x >> i) & 1) << (7 - i));
             return r;
         }}},
        {"ushr v0.16b, v1.16b, #3", {[](uint8_t x) { return (uint8_t)(x >> 3); }}},
        {"ushr v0.16b, v1.16b, #8", {[](uint8_t) { return (uint8_t)0; }}},
        {"sshr v0.8b, v1.8b, #5", {[](uint8_t x) { return (uint8_t)((int8_t)x >> 5); }}},
        {"sshr v0.16b, v1.16b, #8", {[](uint8_t x) { return (uint8_t)((int8_t)x >> 7); }}},
        {"srshr v0.16b, v1.16b, #2",
         {[](uint8_t x) { return (uint8_t)((int8_t)x >> 2); },
          [](uint8_t x) { return (uint8_t)((x >> 1) & 1); }}},
        {"ursra v0.16b, v1.16b, #8",
         {[](uint8_t) { return (uint8_t)0; }, [](uint8_t x) { return (uint8_t)(x >> 7); }}},
        {"sri v0.16b, v1.16b, #6", {[](uint8_t x) { return (uint8_t)(x >> 6); }}},
        {"shl v0.16b, v1.16b, #7", {[](uint8_t x) { return (uint8_t)(x << 7); }}},
        {"sli v0.8b, v1.8b, #1", {[](uint8_t x) { return (uint8_t)(x << 1); }}},
    };
    std::vector<std::string> lines;
    for (const Row &r : rows)
        lines.push_back(r.form);
    std::vector<LhSource> cases = one_word_cases(lines);
    std::string why, text = lh_ir_text(cases, LH_LOWER, ft, &why);
    ASSERT_FALSE(text.empty()) << why;
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(rows[k].form);
        std::vector<uint64_t> m = matrices(body(text, k));
        ASSERT_EQ(m.size(), rows[k].maps.size());
        for (size_t c = 0; c < m.size(); c++)
            for (unsigned x = 0; x < 256; x++)
                ASSERT_EQ(affine((uint8_t)x, m[c]), rows[k].maps[c]((uint8_t)x))
                    << "matrix " << c << " of byte " << x;
    }
}

TEST(LoweringSimd, ProbeSelectsOnlyWhatTheCpuHas)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string f; words >> f;)
                flags.insert(f);
            break;
        }
    ASSERT_FALSE(flags.empty());
    KivIrFeatures ft = probed();
    EXPECT_EQ(ft.gfni != 0, flags.count("gfni") != 0);
    EXPECT_EQ(ft.avx512vl != 0, flags.count("avx512vl") != 0);
    EXPECT_EQ(ft.aes != 0, flags.count("aes") != 0);
    EXPECT_EQ(ft.pclmul != 0, flags.count("pclmulqdq") != 0);
}

// Operand values where the result turns, run from fixed vector states under qemu and on
// our side (host features and none).
TEST(LoweringSimd, EdgeOperandsMatchQemu)
{
    const uint64_t b70 = 0x7070707070707070ull, b20 = 0x2020202020202020ull;
    struct Row {
        const char *form;
        uint64_t v1[2], v2[2], v0[2]; // Rn, Rm, Rd
    } rows[] = {
        {"sqadd v0.16b, v1.16b, v2.16b", {b70, b70}, {b20, b20}, {}},
        {"uqsub v0.16b, v1.16b, v2.16b", {0x1010101010101010ull, 0}, {b20, b20}, {}},
        {"sqadd v0.4s, v1.4s, v2.4s",
         {0x7FFFFFFF7FFFFFFFull, 0x8000000080000000ull},
         {0x0000000100000001ull, 0xFFFFFFFFFFFFFFFFull},
         {}},
        {"srhadd v0.16b, v1.16b, v2.16b",
         {0x8080808080808080ull, 0xFFFF},
         {0x8181818181818181ull, 0xFFFF},
         {}},
        {"shadd v0.16b, v1.16b, v2.16b",
         {0x8080808080808080ull, 0xFF},
         {0x8181818181818181ull, 0x7F},
         {}},
        {"urhadd v0.16b, v1.16b, v2.16b", {~0ull, ~0ull}, {~0ull, 1}, {}},
        {"sqdmulh v0.8h, v1.8h, v2.8h",
         {0x8000800040004000ull, 0x8000},
         {0x8000800040004000ull, 0x8000},
         {}},
        {"sqrdmulh v0.8h, v1.8h, v2.8h",
         {0x4000400040004000ull, 0x8000},
         {0x4000400040004000ull, 0x8000},
         {}},
        {"sqdmull v0.4s, v1.4h, v2.4h", {0x8000800080008000ull, 0}, {0x8000800000018000ull, 0}, {}},
        {"addhn2 v0.16b, v1.8h, v2.8h",
         {0x1234567890ABCDEFull, 1},
         {0xFFFFFFFFFFFFFFFFull, 2},
         {5, 6}},
        {"addhn v0.8b, v1.8h, v2.8h",
         {0x1234567890ABCDEFull, 1},
         {0xFFFFFFFFFFFFFFFFull, 2},
         {5, 6}},
        {"addp v0.4s, v1.4s, v2.4s",
         {0x0000000200000001ull, 0x0000000400000003ull},
         {0x0000000600000005ull, 0x0000000800000007ull},
         {}},
        {"uaddlv h0, v1.16b", {~0ull, ~0ull}, {}, {7, 7}},
        {"bsl v0.8b, v1.8b, v2.8b",
         {0xF0F0F0F0F0F0F0F0ull, 1},
         {0x0F0F0F0F0F0F0F0Full, 2},
         {~0ull, ~0ull}},
        {"cmhi v0.16b, v1.16b, v2.16b", {0x8080808080808080ull, 0}, {0x7F7F7F7F7F7F7F7Full, 0}, {}},
        {"cmgt v0.16b, v1.16b, v2.16b", {0x8080808080808080ull, 0}, {0x7F7F7F7F7F7F7F7Full, 0}, {}},
        {"sshl v0.4s, v1.4s, v2.4s",
         {0x80000000FFFFFFFFull, 0x7FFFFFFF00000001ull},
         {0x0000008000000080ull, 0x0000008000000080ull},
         {}},
        {"ushl v0.16b, v1.16b, v2.16b",
         {0x8080808080808080ull, 0xFF},
         {0xFFFFFFFFFFFFFFFFull, 0x0808},
         {}},
        {"sqshl v0.16b, v1.16b, v2.16b",
         {0x4040404000000000ull, 0},
         {0x0101010164646464ull, 0},
         {}},
        {"uqrshl v0.16b, v1.16b, v2.16b", {~0ull, ~0ull}, {~0ull, 0x80}, {}},
        {"urshr v0.8b, v1.8b, #8", {0x8080808080808080ull, 5}, {}, {1, 1}},
        {"srshr v0.16b, v1.16b, #8", {0x807F01FF80FF0102ull, 9}, {}, {}},
        {"sshr v0.16b, v1.16b, #8", {0x807F01FF80FF0102ull, 9}, {}, {}},
        {"sri v0.16b, v1.16b, #8", {~0ull, ~0ull}, {}, {0x1234, 0x5678}},
        {"sli v0.8h, v1.8h, #4", {~0ull, ~0ull}, {}, {0x123456789ABCDEF0ull, 0x5678}},
        {"sqshlu v0.4s, v1.4s, #1", {0x80000000FFFFFFFFull, 0x3FFFFFFF40000000ull}, {}, {}},
        {"sqxtn2 v0.8h, v1.4s", {0x0001000000008000ull, 0xFFFF7FFF00000005ull}, {}, {3, 4}},
        {"sqxtun v0.4h, v1.4s", {0xFFFFFFFB00010000ull, 0x7FFF}, {}, {3, 4}},
        {"cls v0.16b, v1.16b", {0, 0xFF80}, {}, {}},
        {"clz v0.16b, v1.16b", {0, 0x0180}, {}, {}},
        {"sqabs v0.16b, v1.16b", {0x8081FF7F00000080ull, 0}, {}, {}},
        {"abs v0.16b, v1.16b", {0x8081FF7F00000080ull, 0}, {}, {}},
        {"rev32 v0.16b, v1.16b", {0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull}, {}, {}},
        {"pmul v0.16b, v1.16b, v2.16b", {0xFF, 0}, {0xFF, 0}, {}},
        {"pmull v0.8h, v1.8b, v2.8b", {0xFF, 0}, {0xFF, 0}, {}},
        {"pmull2 v0.1q, v1.2d, v2.2d", {0, 0x8000000000000000ull}, {0, 2}, {}},
        {"aese v0.16b, v1.16b", {0x1234, 0x5678}, {}, {0x1234, 0x5678}},
        {"aesmc v0.16b, v1.16b", {0x01010101, 0}, {}, {}},
        {"sha1h s0, s1", {1, 9}, {}, {~0ull, ~0ull}},
        {"suqadd v0.2d, v1.2d", {~0ull, 1}, {}, {0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull}},
        {"usqadd v0.2d, v1.2d", {0x8000000000000000ull, 1}, {}, {0x7FFFFFFFFFFFFFFFull, ~0ull}},
    };
    std::vector<std::string> lines;
    for (const Row &r : rows)
        lines.push_back(r.form);
    std::vector<LhSource> cases = one_word_cases(lines);
    ASSERT_EQ(cases.size(), std::size(rows));
    for (size_t k = 0; k < cases.size(); k++) {
        LhState &st = cases[k].c.in;
        for (unsigned i = 0; i < 32; i++)
            st.v[i][0] = 0x0123456789ABCDEFull * (i + 1), st.v[i][1] = ~st.v[i][0];
        memcpy(st.v[1], rows[k].v1, 16);
        memcpy(st.v[2], rows[k].v2, 16);
        memcpy(st.v[0], rows[k].v0, 16);
        st.fpsr = k % 3 ? 0 : 0x08000000; // QC already set stays set
    }
    std::vector<LhResult> want;
    std::string why;
    ASSERT_TRUE(lh_qemu(cases, &want, &why)) << why;
    for (const KivIrFeatures &ft : {probed(), none()}) {
        SCOPED_TRACE(ft.x86 ? "host features" : "feature flags cleared");
        LhModule module;
        ASSERT_TRUE(lh_build(cases, LH_LOWER, ft, &module, &why)) << why;
        for (size_t k = 0; k < cases.size(); k++) {
            LhResult got = lh_run(module, k, cases[k].c, nullptr);
            EXPECT_EQ(lh_diff(cases[k].c, want[k], got), "") << lines[k];
        }
    }
}

// The register shifts (SSHL to UQRSHL) by every amount: the low byte of each Rm lane takes all 256 values over the
// cases of a form (the widths and the amounts past them, both ways), each against the
// most negative lane, the largest, one and a negative mixed pattern; the bits above the
// low byte are noise that must play no part.
TEST(LoweringSimd, PlainRegisterShiftsTakeEveryAmount)
{
    struct Form {
        const char *form;
        unsigned size, lanes;
    } forms[] = {
        {"sshl v0.16b, v1.16b, v2.16b", 0, 16},
        {"ushl v0.16b, v1.16b, v2.16b", 0, 16},
        {"sshl v0.8h, v1.8h, v2.8h", 1, 8},
        {"ushl v0.4h, v1.4h, v2.4h", 1, 4},
        {"sshl v0.4s, v1.4s, v2.4s", 2, 4},
        {"ushl v0.2s, v1.2s, v2.2s", 2, 2},
        {"sshl v0.2d, v1.2d, v2.2d", 3, 2},
        {"ushl d0, d1, d2", 3, 1},
        {"srshl v0.16b, v1.16b, v2.16b", 0, 16},
        {"urshl v0.8b, v1.8b, v2.8b", 0, 8},
        {"urshl v0.8h, v1.8h, v2.8h", 1, 8},
        {"srshl v0.4h, v1.4h, v2.4h", 1, 4},
        {"srshl v0.4s, v1.4s, v2.4s", 2, 4},
        {"urshl v0.4s, v1.4s, v2.4s", 2, 4},
        {"urshl v0.2d, v1.2d, v2.2d", 3, 2},
        {"srshl v0.2d, v1.2d, v2.2d", 3, 2},
        {"sqshl v0.16b, v1.16b, v2.16b", 0, 16},
        {"uqshl v0.8h, v1.8h, v2.8h", 1, 8},
        {"sqshl v0.4s, v1.4s, v2.4s", 2, 4},
        {"uqshl v0.2d, v1.2d, v2.2d", 3, 2},
        {"sqrshl v0.8b, v1.8b, v2.8b", 0, 8},
        {"uqrshl v0.4h, v1.4h, v2.4h", 1, 4},
        {"sqrshl v0.2s, v1.2s, v2.2s", 2, 2},
        {"uqrshl v0.2d, v1.2d, v2.2d", 3, 2},
        {"sqshl b0, b1, b2", 0, 1},
    };
    struct Case {
        const Form *f;
        unsigned amount0, kind0; // the first lane's amount and value kind
    };
    std::vector<Case> plan;
    std::vector<std::string> lines;
    for (const Form &f : forms)
        for (unsigned kind = 0; kind < 4; kind++)
            for (unsigned a = 0; a < 256; a += f.lanes)
                plan.push_back({&f, a, kind}), lines.push_back(f.form);
    std::vector<LhSource> cases = one_word_cases(lines);
    ASSERT_EQ(cases.size(), plan.size());
    for (size_t k = 0; k < cases.size(); k++) {
        const Case &c = plan[k];
        unsigned bits = 8u << c.f->size, bytes = bits / 8;
        uint64_t high = 1ull << (bits - 1);
        // Negative at every width: the top byte of each width's low part is 0xA5.
        const uint64_t kinds[4] = {high, high - 1, 1, 0xA55AA55AA55AA5A5ull};
        uint8_t v1[16] = {}, v2[16] = {};
        for (unsigned i = 0; i < c.f->lanes; i++) {
            uint64_t x = kinds[(c.kind0 + i) & 3];
            uint64_t amount = 0xC3C3C3C3C3C3C300ull | (uint8_t)(c.amount0 + i);
            memcpy(v1 + i * bytes, &x, bytes);
            memcpy(v2 + i * bytes, &amount, bytes);
        }
        memcpy(cases[k].c.in.v[1], v1, 16);
        memcpy(cases[k].c.in.v[2], v2, 16);
    }
    std::vector<LhResult> want;
    std::string why;
    ASSERT_TRUE(lh_qemu(cases, &want, &why)) << why;
    LhModule module;
    ASSERT_TRUE(lh_build(cases, LH_LOWER, probed(), &module, &why)) << why;
    EXPECT_EQ(module.fallbacks, 0u);
    for (size_t k = 0; k < cases.size(); k++) {
        LhResult got = lh_run(module, k, cases[k].c, nullptr);
        EXPECT_EQ(lh_diff(cases[k].c, want[k], got), "")
            << lines[k] << ", amount " << plan[k].amount0 << ", kind " << plan[k].kind0;
    }
}

// The stores a function body makes into bytes [lo, lo + 16) of the CPU record, by the type
// stored: the record's pointers are the getelementptrs off the first argument.
std::vector<std::string> slot_stores(const std::string &body, unsigned lo)
{
    std::map<std::string, unsigned> offset; // value name -> byte offset in the record
    std::vector<std::string> types;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        char name[64], ptr[64];
        unsigned off;
        if (sscanf(line.c_str(), " %63s = getelementptr inbounds i8, ptr %%0, i64 %u", name,
                   &off) == 2) {
            offset[name] = off;
        } else if (line.find(" store ") != std::string::npos) {
            // "store <2 x i64> %v, ptr %p, ...": the type may hold spaces, the pointer not.
            size_t at = line.find("store ") + 6, comma = line.find(", ptr ");
            if (comma == std::string::npos)
                continue;
            std::string head = line.substr(at, comma - at);
            size_t space = head.rfind(' ');
            if (sscanf(line.c_str() + comma + 6, "%63[^,]", ptr) != 1)
                continue;
            auto it = offset.find(ptr);
            if (it != offset.end() && it->second >= lo && it->second < lo + 16)
                types.push_back(head.substr(0, space));
        }
    }
    return types;
}

// Forms that replace part of a register, and the whole-register forms that work on its
// halves, store the 16-byte slot once, the part merged into the register's value: a later
// 16-byte read of the register in the function (the next instruction's operand, a store of
// it to memory) then takes the merged value instead of reloading it over narrower stores,
// which stalls store forwarding.
TEST(LoweringSimd, PartialWritesStoreTheWholeRegister)
{
    struct Row {
        const char *form;
        unsigned rd;
        const char *whole; // the type of the one store into the slot
    } rows[] = {
        {"sqxtn2 v0.8h, v1.4s", 0, "<2 x i64>"},
        {"sqshrn2 v2.8h, v3.4s, #4", 2, "<2 x i64>"},
        {"xtn2 v4.16b, v5.8h", 4, "<2 x i64>"},
        {"addhn2 v6.16b, v7.8h, v8.8h", 6, "<2 x i64>"},
        {"fcvtn2 v9.4s, v10.2d", 9, "<2 x i64>"}, // on both sides of the fast-path branch
        {"mov v11.s[1], w12", 11, "<4 x i32>"},
        {"mov v13.b[3], v14.b[9]", 13, "<16 x i8>"},
        {"mov v15.d[1], xzr", 15, "<2 x i64>"},
        {"ld1 {v16.h}[5], [x1]", 16, "<8 x i16>"},
        {"ld2 {v30.s, v31.s}[3], [x2]", 30, "<4 x i32>"},
        {"orr v17.8b, v18.8b, v19.8b", 17, "<16 x i8>"},
        {"mov v20.16b, v21.16b", 20, "<16 x i8>"},
        {"movi v22.2d, #0", 22, "<16 x i8>"},
        {"fneg v23.2s, v24.2s", 23, "<16 x i8>"},
        {"bic v25.4s, #1, lsl #8", 25, "<16 x i8>"},
        {"movi v26.4h, #7", 26, "<16 x i8>"},
        {"pmull2 v27.1q, v28.2d, v29.2d", 27, "<16 x i8>"}, // without the carry-less multiply
    };
    std::vector<std::string> lines;
    for (const Row &row : rows)
        lines.push_back(row.form);
    std::vector<LhSource> cases = one_word_cases(lines);
    std::string why, text = lh_ir_text(cases, LH_LOWER, none(), &why);
    ASSERT_FALSE(text.empty()) << why;
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(rows[k].form);
        std::string b = body(text, k);
        std::vector<std::string> types = slot_stores(b, ir_off_v(rows[k].rd));
        EXPECT_FALSE(types.empty()) << b;
        for (const std::string &t : types)
            EXPECT_EQ(t, rows[k].whole) << b;
    }
}

} // namespace
