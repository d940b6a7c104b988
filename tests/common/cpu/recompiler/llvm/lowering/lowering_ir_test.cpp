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

KivIrFeatures features(bool sse42, bool pclmul)
{
    KivIrFeatures f;
    memset(&f, 0, sizeof f);
    f.x86 = sse42 || pclmul;
    f.sse42 = f.crc32 = sse42;
    f.pclmul = pclmul;
    return f;
}

// The body of case function k in the unit's text.
std::string body(const std::string &text, size_t k)
{
    std::string head = "@lh_case_" + std::to_string(k) + "(";
    size_t at = text.find("define internal void " + head);
    if (at == std::string::npos)
        return "";
    return text.substr(at, text.find("\n}\n", at) - at);
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST(LoweringIr, ShapesFollowTheWordAndTheFeatures)
{
    struct Row {
        const char *name;
        std::vector<std::string> lines; // one case per line
        KivIrFeatures ft;
        std::vector<std::string> present, absent;              // in the first case's body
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
            memset(&cases[k].c, 0, sizeof cases[k].c);
            cases[k].c.words[0] = words[k];
            cases[k].c.nwords = 1;
            cases[k].c.in.pc = LH_ARENA + 0x200000;
        }
        std::string text = lh_ir_text(cases, LH_LOWER, row.ft, &why);
        ASSERT_FALSE(text.empty()) << why;
        std::string b = body(text, 0);
        ASSERT_FALSE(b.empty());
        for (const std::string &p : row.present)
            EXPECT_NE(b.find(p), std::string::npos) << p << " in\n" << b;
        for (const std::string &a : row.absent)
            EXPECT_EQ(b.find(a), std::string::npos) << a << " in\n" << b;
        for (const auto &[what, n] : row.in_module)
            EXPECT_EQ(count(text, what), n) << what;
        EXPECT_EQ(text.find("@kiv_step("), std::string::npos) << "a word fell back";
    }
}

} // namespace
