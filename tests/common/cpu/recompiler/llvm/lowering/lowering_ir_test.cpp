// The shape of the lowered IR where the result alone cannot tell: which CRC strategy the
// feature record selects (and that the table is made once per module), that selects stay
// branch-free while conditional compares build their three blocks, and that words without
// effect emit nothing.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/cpu/recompiler/llvm/lowering/harness.h"

namespace {

// Checks generated code by searching its printed text rather than running it. Both tests assemble
// instruction strings into words, wrap each word in its own one-word case, and have lh_ir_text
// print the module that the lowering builds from those cases for a chosen feature record. Case k
// becomes function lh_case_k, so the position of a word in the vector is what ties it to its
// function. The helpers cut one function out of the text and count substrings, which makes the
// tests depend on the exact spelling of the printed IR.
KivIrFeatures features(bool sse42, bool pclmul)
{
    KivIrFeatures f;
    // Clears the flags not named below too, so a new field in the record starts as off instead of
    // indeterminate.
    memset(&f, 0, sizeof f);
    // Either argument implies x86: features(false, true) gives x86 and pclmul set with sse42 and
    // crc32 clear, while features(false, false) leaves the whole record zero.
    f.x86 = sse42 || pclmul;
    f.sse42 = f.crc32 = sse42;
    f.pclmul = pclmul;
    return f;
}

// The body of case function k in the unit's text.
std::string body(const std::string &text, size_t k)
{
    // The parenthesis ends the number, so looking for case 1 does not stop at @lh_case_10.
    std::string head = "@lh_case_" + std::to_string(k) + "(";
    // Matching the define text skips mere references to the function. A change of linkage or
    // return type in the printed IR makes this return an empty string, which the callers must test
    // for.
    size_t at = text.find("define internal void " + head);
    if (at == std::string::npos)
        return "";
    // The function ends at the first closing brace alone on its line; braces inside a line do not
    // match.
    return text.substr(at, text.find("\n}\n", at) - at);
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // Advancing by one character rather than by the length of the match counts overlapping hits as
    // well: "aa" occurs twice in "aaa".
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Each row gets a module of its own, so the counts of one row are not affected by the words of
// another.
TEST(LoweringIr, ShapesFollowTheWordAndTheFeatures)
{
    struct Row {
        const char *name;
        std::vector<std::string> lines; // one case per line
        KivIrFeatures ft;
        std::vector<std::string> present, absent;              // in the first case's body
        // Counted over the whole text, declarations included: the 2 for crc32.64.64( in the first
        // row is one declare plus the one call made for crc32cx. The table rows match the
        // definition itself, so two CRC32 words sharing a table still give 1.
        std::vector<std::pair<std::string, size_t>> in_module; // text and how often
    } rows[] = {
        {"CRC32C with SSE4.2",
         {"crc32cb w0, w1, w2", "crc32cx w3, w4, x5"},
         features(true, true),
         {"@llvm.x86.sse42.crc32.32.8"},
         {"pclmulqdq", "kiv_crc32c_table"},
         {{"@llvm.x86.sse42.crc32.64.64(", 2}}},
        {"CRC32 with SSE4.2 uses the carry-less multiply",
         {"crc32w w0, w1, w2"},
         features(true, true),
         {"@llvm.x86.pclmulqdq"},
         {"sse42", "kiv_crc32_table"},
         {}},
        {"CRC32C with the carry-less multiply only",
         {"crc32ch w0, w1, w2"},
         features(false, true),
         {"@llvm.x86.pclmulqdq"},
         {"sse42", "kiv_crc32c_table"},
         {}},
        {"CRC32 without features: one table per module",
         {"crc32b w0, w1, w2", "crc32x w3, w4, x5", "crc32cb w6, w7, w8"},
         features(false, false),
         {"@kiv_crc32_table"},
         {"pclmulqdq", "sse42"},
         {{"@kiv_crc32_table = internal constant [256 x i32]", 1},
          {"@kiv_crc32c_table = internal constant [256 x i32]", 1}}},
        {"CSEL is a select without branches",
         {"csneg x0, x1, x2, lt"},
         features(false, false),
         {"select i1"},
         {"br i1", "br label"},
         {}},
        {"CCMP builds its three blocks",
         {"ccmp x0, x1, #4, ne"},
         features(false, false),
         {"ccmp:", "nzcv:", "done:"},
         {},
         {}},
        {"PRFM, WFI and MSR to a PSTATE field emit nothing",
         {"prfm pldl1keep, [x0]", "wfi", "msr daifset, #2"},
         features(false, false),
         {},
         {"load volatile", "call"},
         {}},
        {"a register shift is taken modulo the width",
         {"lslv w0, w1, w2"},
         features(false, false),
         {"and i32 %", ", 31"},
         {},
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint32_t> words;
        std::string why;
        ASSERT_TRUE(lh_assemble(row.lines, &words, &why)) << why;
        std::vector<LhSource> cases(words.size());
        for (size_t k = 0; k < words.size(); k++) {
            // Clears just the case inside the source, leaving the other members as constructed.
            memset(&cases[k].c, 0, sizeof cases[k].c);
            cases[k].c.words[0] = words[k];
            cases[k].c.nwords = 1;
            // The cases can share one pc because the test looks at their text and does not execute
            // them.
            cases[k].c.in.pc = LH_ARENA + 0x200000;
        }
        std::string text = lh_ir_text(cases, LH_LOWER, row.ft, &why);
        ASSERT_FALSE(text.empty()) << why;
        std::string b = body(text, 0);
        // Without this check an empty body would satisfy every absent pattern.
        ASSERT_FALSE(b.empty());
        for (const std::string &p : row.present)
            EXPECT_NE(b.find(p), std::string::npos) << p << " in\n" << b;
        for (const std::string &a : row.absent)
            EXPECT_EQ(b.find(a), std::string::npos) << a << " in\n" << b;
        for (const auto &[what, n] : row.in_module)
            EXPECT_EQ(count(text, what), n) << what;
        // Searches the whole module, so it also covers the second and later words, whose bodies
        // are not examined above.
        EXPECT_EQ(text.find("@kiv_step("), std::string::npos) << "a word fell back";
    }
}

// The Advanced SIMD forms the lowering takes natively compile to no call of the library's
// executor kiv_simd, with the host's features and without them; the ones it leaves (here a
// half-precision form and a reserved size) still do.
TEST(LoweringIr, NativeSimdFormsCallNoExecutor)
{
    const std::vector<std::string> native = {
        "add v0.16b, v1.16b, v2.16b",
        "sub v3.2d, v4.2d, v5.2d",
        "orr v6.8b, v7.8b, v7.8b",
        "eor v8.16b, v9.16b, v10.16b",
        "bic v11.8b, v12.8b, v13.8b",
        "fadd v14.4s, v15.4s, v16.4s",
        "fdiv v17.2d, v18.2d, v19.2d",
        "fmls v20.2s, v21.2s, v22.2s",
        "fmla v23.4s, v24.4s, v25.s[3]",
        "fmul d26, d27, v28.d[1]",
        "umov w0, v1.h[7]",
        "mov x2, v3.d[1]",
        "mov v4.s[1], w5",
        "mov v6.b[15], v7.b[0]",
        "dup v8.8h, w9",
        "dup v10.2d, v11.d[1]",
        "movi v12.2d, #0",
        "movi d13, #0",
        "ld1 {v0.16b, v1.16b}, [x0], #32",
        "ld2 {v0.8b, v1.8b}, [x1]",
        "st4 {v2.4s, v3.4s, v4.4s, v5.4s}, [x2], x3",
        "ld3 {v6.h, v7.h, v8.h}[5], [x4]",
        "ld4r {v9.8b, v10.8b, v11.8b, v12.8b}, [sp], #4",
        "st1 {v13.d}[1], [x5]",
        "zip1 v0.4s, v1.4s, v2.4s",
        "uzp2 v3.16b, v4.16b, v5.16b",
        "trn1 v6.4h, v7.4h, v8.4h",
        "ext v9.16b, v10.16b, v11.16b, #7",
        "tbl v12.16b, {v13.16b, v14.16b}, v15.16b",
        "tbx v16.8b, {v31.16b, v0.16b, v1.16b, v2.16b}, v17.8b",
        "smov x18, v19.h[3]",
        "dup s20, v21.s[3]"};
    // Given as encodings and kept apart from the list above, since these are expected to call the
    // executor.
    const std::vector<uint32_t> left = {0x4E401400u /* fadd v0.8h */, 0x0EE08400u /* add .1d */};
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(lh_assemble(native, &words, &why)) << why;
    // The order matters: indexes below native.size() must be native forms and the rest executor
    // calls, which is how the loop below tells them apart.
    words.insert(words.end(), left.begin(), left.end());
    std::vector<LhSource> cases(words.size());
    for (size_t k = 0; k < words.size(); k++) {
        memset(&cases[k].c, 0, sizeof cases[k].c);
        cases[k].c.words[0] = words[k];
        cases[k].c.nwords = 1;
        cases[k].c.in.pc = LH_ARENA + 0x200000;
    }
    for (bool with : {true, false}) {
        SCOPED_TRACE(with ? "host features" : "feature flags cleared");
        char err[256];
        // The probe comes before the read of kiv_ir_host, here and in the last check of the loop.
        ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
        KivIrFeatures ft = with ? kiv_ir_host : features(false, false);
        std::string text = lh_ir_text(cases, LH_LOWER, ft, &why);
        ASSERT_FALSE(text.empty()) << why;
        for (size_t k = 0; k < words.size(); k++) {
            std::string b = body(text, k);
            bool calls = b.find("@kiv_simd(") != std::string::npos;
            // Checked in both directions: with 32 native forms, cases 0 to 31 must not call the
            // executor and cases 32 and 33 must. Lowering one of the latter natively therefore
            // fails here until its word is moved to the native list.
            EXPECT_EQ(calls, k >= native.size())
                << (k < native.size() ? native[k] : "a word left to the executor");
        }
        // The byte shuffle serves the table lookups only with SSE4.2.
        EXPECT_EQ(text.find("@llvm.x86.ssse3.pshuf.b.128(") != std::string::npos,
                  with && kiv_ir_host.sse42);
    }
}

} // namespace
