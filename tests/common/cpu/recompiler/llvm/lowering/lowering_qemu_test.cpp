// The lowering checked word by word against qemu-aarch64: every case of a group runs under
// qemu through the one-word runner and on our side through a module built from the same
// words, once with the host's features as probed and once with every feature flag clear
// (the generic paths), floating point also without FMA and SSE4.2 alone, and the end states
// must agree. The run-time library's kiv_step goes through the same comparison, which also
// proves the harness itself.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/llvm/lowering/harness.h"
#include "common/cpu/recompiler/llvm/lowering/sources.h"

namespace {

// Words whose effect reaches the runtime rather than the state: how often each callback
// must have run.
void expect_callbacks(const LhSource &s, const LhSeen &seen, unsigned *bad)
{
    int wfe = 0, sev = 0;
    for (uint32_t i = 0; i < s.c.nwords; i++) {
        uint32_t w = s.c.words[i];
        if ((w & 0xFFFFF01Fu) != 0xD503201Fu)
            continue;
        unsigned hint = (w >> 5) & 0x7F;
        wfe += hint == 2;
        sev += hint == 4 || hint == 5;
    }
    if (seen.wfe != wfe || seen.sev != sev) {
        if ((*bad)++ < 10)
            ADD_FAILURE() << s.what << " word " << std::hex << s.c.words[0] << std::dec << ": wfe "
                          << seen.wfe << " want " << wfe << ", sev " << seen.sev << " want " << sev;
    }
}

struct Config {
    const char *name;
    LhMode mode;
    KivIrFeatures features;
};

// Runs the cases under qemu, then under each configuration, and reports every case that
// differs (at most a few per case form, so one fault does not bury the others). qemu runs
// the cases in slices, so that the floating-point groups' many states never all sit in
// memory as case and result files at once.
void compare(const std::vector<LhSource> &cases, const std::vector<Config> &configs,
             std::vector<unsigned> *fallbacks)
{
    const size_t k_slice = 16384;
    std::string why;
    printf("%zu cases\n", cases.size());
    std::vector<LhModule> modules(configs.size());
    for (size_t i = 0; i < configs.size(); i++) {
        ASSERT_TRUE(lh_build(cases, configs[i].mode, configs[i].features, &modules[i], &why))
            << configs[i].name << ": " << why;
        if (fallbacks)
            fallbacks->push_back(modules[i].fallbacks);
    }
    std::vector<unsigned> mismatches(configs.size()), shown(configs.size()),
        bad_callbacks(configs.size());
    std::vector<std::set<std::string>> reported(configs.size());
    for (size_t first = 0; first < cases.size(); first += k_slice) {
        size_t n = std::min(k_slice, cases.size() - first);
        std::vector<LhSource> slice(cases.begin() + first, cases.begin() + first + n);
        std::vector<LhResult> want;
        ASSERT_TRUE(lh_qemu(slice, &want, &why)) << why;
        for (size_t i = 0; i < configs.size(); i++) {
            SCOPED_TRACE(configs[i].name);
            for (size_t j = 0; j < n; j++) {
                size_t k = first + j;
                LhSeen seen;
                LhResult got = lh_run(modules[i], k, cases[k].c, &seen);
                std::string d = lh_diff(cases[k].c, want[j], got);
                if (d.empty()) {
                    expect_callbacks(cases[k], seen, &bad_callbacks[i]);
                    continue;
                }
                mismatches[i]++;
                if (shown[i] < 60 && reported[i].insert(cases[k].what).second) {
                    shown[i]++;
                    std::string words;
                    char b[16];
                    for (uint32_t w = 0; w < cases[k].c.nwords; w++) {
                        snprintf(b, sizeof b, " %08x", cases[k].c.words[w]);
                        words += b;
                    }
                    char st[64];
                    snprintf(st, sizeof st, " (fpcr %x fpsr %x)", cases[k].c.in.fpcr,
                             cases[k].c.in.fpsr);
                    ADD_FAILURE() << cases[k].what << ", words" << words << st << ":" << d;
                }
            }
        }
    }
    for (size_t i = 0; i < configs.size(); i++)
        EXPECT_EQ(mismatches[i], 0u) << configs[i].name << ": of " << cases.size() << " cases";
}

Config probed(LhMode mode)
{
    char err[256];
    EXPECT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    return {"host features", mode, kiv_ir_host};
}
Config cleared(LhMode mode)
{
    Config c = {"feature flags cleared", mode, {}};
    memset(&c.features, 0, sizeof c.features);
    return c;
}

std::vector<LhSource> group_cases(const char *group)
{
    std::vector<LhSource> cases;
    std::string why;
    EXPECT_TRUE(lh_group_cases(group, &cases, &why)) << why;
    return cases;
}

TEST(LoweringQemu, StepMatchesQemu)
{
    std::vector<LhSource> all;
    for (const char *g : lh_groups()) {
        std::vector<LhSource> cases = group_cases(g);
        // The floating-point groups run each word from thousands of states; a sample of
        // them is enough here (the library's own tests sweep its routines).
        size_t step = strncmp(g, "fp_", 3) ? 1 : 32;
        for (size_t k = 0; k < cases.size(); k += step)
            all.push_back(cases[k]);
    }
    ASSERT_GT(all.size(), 5000u);
    compare(all, {cleared(LH_STEP)}, nullptr);
}

class LoweringGroup : public ::testing::TestWithParam<const char *> {};

TEST_P(LoweringGroup, MatchesQemu)
{
    std::vector<LhSource> cases = group_cases(GetParam());
    ASSERT_FALSE(cases.empty());
    std::vector<unsigned> fallbacks;
    std::vector<Config> configs = {probed(LH_LOWER), cleared(LH_LOWER)};
    if (!strcmp(GetParam(), "integer") && configs[0].features.pclmul) {
        // CRC32C has a third strategy between the SSE4.2 instruction and the table (only a
        // host with the carry-less multiply can run it).
        Config c = cleared(LH_LOWER);
        c.name = "carry-less multiply only";
        c.features.x86 = c.features.pclmul = 1;
        configs.push_back(c);
    }
    if ((!strncmp(GetParam(), "fp_", 3) || !strcmp(GetParam(), "simd_fast") ||
         !strcmp(GetParam(), "simd_fp")) &&
        configs[0].features.x86) {
        // The fast paths without a fused multiply-add and without native rounding.
        Config c = probed(LH_LOWER);
        c.name = "FMA and SSE4.2 cleared";
        c.features.fma = c.features.sse42 = c.features.crc32 = 0;
        configs.push_back(c);
    }
    compare(cases, configs, &fallbacks);
    // Every integer, system, memory and scalar floating-point word is lowered natively.
    for (unsigned n : fallbacks)
        EXPECT_EQ(n, 0u) << "words compiled as kiv_step calls";
}

INSTANTIATE_TEST_SUITE_P(Groups, LoweringGroup, ::testing::ValuesIn(lh_groups()),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// Forms whose result the architecture leaves open (or that qemu models differently by
// design), with the result this system defines for them.
TEST(LoweringDefined, FormsQemuDoesNotDecide)
{
    const uint64_t win = LH_ARENA + 0x1000;
    // llvm-mc refuses the unpredictable forms and SB without +sb: those rows give the
    // encoding after the form, checked with llvm-mc --disassemble.
    struct Row {
        const char *form;
        void (*setup)(LhCase &c);
        void (*check)(const LhCase &c, const LhResult &r, const LhSeen &seen);
    } rows[] = {
        {"ldr x0, [x0], #8=0xF8408400", [](LhCase &c) { c.in.x[0] = c.window + 64; },
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.out.x[0], c.window + 72) << "the write-back follows the load";
         }},
        {"ldr x1, [x1, #8]!=0xF8408C21", [](LhCase &c) { c.in.x[1] = c.window + 64; },
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.out.x[1], c.window + 72);
         }},
        {"str x2, [x2], #16=0xF8010442", [](LhCase &c) { c.in.x[2] = c.window + 64; },
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             uint64_t stored;
             memcpy(&stored, r.mem + 64, 8);
             EXPECT_EQ(stored, c.window + 64) << "the old base is stored";
             EXPECT_EQ(r.out.x[2], c.window + 80);
         }},
        {"ldp x0, x0, [x1]=0xA9400020", [](LhCase &c) { c.in.x[1] = c.window + 64; },
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             uint64_t second;
             memcpy(&second, c.mem + 72, 8);
             EXPECT_EQ(r.out.x[0], second) << "the second element wins";
         }},
        {"mrs x0, cntfrq_el0", [](LhCase &) {},
         [](const LhCase &, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.out.x[0], 19200000u);
         }},
        {"mrs x0, midr_el1", [](LhCase &) {},
         [](const LhCase &, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.out.x[0], 0x411FD071u);
         }},
        {"mrs x0, s3_3_c15_c0_0", [](LhCase &) {},
         [](const LhCase &, const LhResult &r, const LhSeen &) { EXPECT_EQ(r.out.x[0], 0u); }},
        {"msr s3_3_c15_c0_0, x1", [](LhCase &) {},
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(memcmp(r.out.x, c.in.x, sizeof r.out.x), 0);
             EXPECT_EQ(r.out.sp, c.in.sp);
             EXPECT_EQ(r.out.nzcv, c.in.nzcv);
             EXPECT_EQ(r.out.fpcr, c.in.fpcr);
             EXPECT_EQ(r.out.fpsr, c.in.fpsr);
             EXPECT_EQ(r.out.tpidr, c.in.tpidr);
         }},
        {"msr tpidrro_el0, x1", [](LhCase &) {},
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.out.tpidr, c.in.tpidr);
         }},
        {"msr fpcr, x1", [](LhCase &c) { c.in.x[1] = ~0ull; },
         [](const LhCase &, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.out.fpcr, 0x07C00000u) << "AHP, DN, FZ and RMode only";
         }},
        {"svc #0x1234", [](LhCase &) {},
         [](const LhCase &, const LhResult &, const LhSeen &seen) {
             EXPECT_EQ(seen.svc_imm, 0x1234u);
         }},
        {"brk #0xfedc", [](LhCase &) {},
         [](const LhCase &c, const LhResult &r, const LhSeen &seen) {
             EXPECT_EQ(seen.brk_imm, 0xFEDCu);
             EXPECT_EQ(r.out.pc, c.in.pc);
         }},
        {"sb=0xD50330FF", [](LhCase &) {},
         [](const LhCase &c, const LhResult &r, const LhSeen &) {
             EXPECT_EQ(r.outcome, (uint32_t)LH_DONE);
             EXPECT_EQ(r.out.pc, c.in.pc + 4);
         }},
    };
    std::vector<std::string> lines;
    for (const Row &row : rows)
        if (!strchr(row.form, '='))
            lines.push_back(row.form);
    std::vector<uint32_t> assembled, words;
    std::string why;
    ASSERT_TRUE(lh_assemble(lines, &assembled, &why)) << why;
    for (size_t k = 0, next = 0; k < std::size(rows); k++) {
        const char *eq = strchr(rows[k].form, '=');
        words.push_back(eq ? (uint32_t)strtoul(eq + 1, nullptr, 16) : assembled[next++]);
    }
    std::vector<LhSource> cases(std::size(rows));
    for (size_t k = 0; k < cases.size(); k++) {
        LhCase &c = cases[k].c;
        memset(&c, 0, sizeof c);
        c.words[0] = words[k];
        c.nwords = 1;
        c.window = win + 0x1000 * k;
        c.in.pc = LH_ARENA + 0x200000 + 0x100 * k;
        for (unsigned i = 0; i < 31; i++)
            c.in.x[i] = 0x1111111111111111ull * (i % 15 + 1);
        c.in.tpidr = 0x5555;
        for (unsigned i = 0; i < LH_WINDOW; i++)
            c.mem[i] = (uint8_t)(i * 7 + 3);
        rows[k].setup(c);
    }
    for (const Config &cfg : {probed(LH_LOWER), cleared(LH_LOWER)}) {
        SCOPED_TRACE(cfg.name);
        LhModule module;
        ASSERT_TRUE(lh_build(cases, cfg.mode, cfg.features, &module, &why)) << why;
        EXPECT_EQ(module.fallbacks, 0u);
        for (size_t k = 0; k < cases.size(); k++) {
            SCOPED_TRACE(rows[k].form);
            LhSeen seen;
            LhResult r = lh_run(module, k, cases[k].c, &seen);
            EXPECT_LT(r.outcome, 100u) << lh_diff(cases[k].c, r, r);
            rows[k].check(cases[k].c, r, seen);
        }
    }
}

// A pair store-exclusive of 16 bytes at an address that is not a multiple of 16 (an
// alignment fault on the console) must not fault the host, whose 16-byte compare-and-swap
// needs alignment: it stores the pair when the monitor matches.
TEST(LoweringDefined, UnalignedExclusivePairLeavesTheHostStanding)
{
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(lh_assemble({"ldxp x0, x1, [x2]", "stxp w3, x4, x5, [x2]"}, &words, &why)) << why;
    std::vector<LhSource> cases(1);
    LhCase &c = cases[0].c;
    memset(&c, 0, sizeof c);
    c.words[0] = words[0];
    c.words[1] = words[1];
    c.nwords = 2;
    c.window = LH_ARENA + 0x1000;
    c.in.pc = LH_ARENA + 0x200000;
    c.in.x[2] = c.window + 8;
    c.in.x[3] = 7;
    c.in.x[4] = 0x0123456789ABCDEFull;
    c.in.x[5] = 0xFEDCBA9876543210ull;
    for (const Config &cfg : {probed(LH_LOWER), cleared(LH_STEP)}) {
        SCOPED_TRACE(cfg.name);
        LhModule module;
        ASSERT_TRUE(lh_build(cases, cfg.mode, cfg.features, &module, &why)) << why;
        LhResult r = lh_run(module, 0, c, nullptr);
        ASSERT_EQ(r.outcome, (uint32_t)LH_DONE) << lh_diff(c, r, r);
        EXPECT_EQ(r.out.x[3], 0u) << "the store succeeded";
        uint64_t stored[2];
        memcpy(stored, r.mem + 8, 16);
        EXPECT_EQ(stored[0], c.in.x[4]);
        EXPECT_EQ(stored[1], c.in.x[5]);
    }
}

// The operand values where the architecture's result differs from plain arithmetic
// (division by zero and of the most negative value by -1, shifts by the width or more,
// counts of all-zero and all-one values, sign extension of loads), set on purpose rather
// than left to the random states, and judged by qemu like every other case.
TEST(LoweringQemu, EdgeOperandsMatchQemu)
{
    const uint64_t min64 = 0x8000000000000000ull, ones = ~0ull;
    struct Row {
        const char *form;
        std::vector<std::pair<unsigned, uint64_t>> regs; // 32 is the window's first word
    } rows[] = {
        {"sdiv x0, x1, x2", {{1, min64}, {2, ones}}},
        {"sdiv w0, w1, w2", {{1, 0xFFFFFFFF80000000ull}, {2, 0xFFFFFFFFull}}},
        {"sdiv x0, x1, x2", {{1, 5}, {2, 0}}},
        {"sdiv x0, x1, x2", {{1, min64}, {2, 0}}},
        {"udiv w0, w1, w2", {{1, 7}, {2, 0x100000000ull}}},
        {"udiv x0, x1, xzr", {{1, ones}}},
        {"lslv w0, w1, w2", {{1, 0x80000001u}, {2, 33}}},
        {"lsrv x0, x1, x2", {{1, ones}, {2, 64}}},
        {"asrv x0, x1, x2", {{1, min64}, {2, 127}}},
        {"asrv w0, w1, w2", {{1, 0x80000000u}, {2, 31}}},
        {"rorv x0, x1, x2", {{1, 0x8000000000000001ull}, {2, 64}}},
        {"rorv w0, w1, w2", {{1, 0x80000001u}, {2, 0xFFFFFFE1ull}}},
        {"clz x0, x1", {{1, 0}}},
        {"cls x0, x1", {{1, ones}}},
        {"cls w0, w1", {{1, 0}}},
        {"clz w0, w1", {{1, 0xFFFFFFFF00000000ull}}},
        {"smulh x0, x1, x2", {{1, min64}, {2, min64}}},
        {"umulh x0, x1, x2", {{1, ones}, {2, ones}}},
        {"madd w0, w1, w2, w3", {{1, ones}, {2, ones}, {3, ones}}},
        {"ubfx x0, x1, #63, #1", {{1, min64}}},
        {"sbfx w0, w1, #0, #32", {{1, 0x1FFFFFFFFull}}},
        {"adds x0, x1, x2", {{1, ones}, {2, 1}}},
        {"adcs w0, w1, w2", {{1, 0x7FFFFFFF}, {2, 0}}},
        {"sbcs x0, x1, x2", {{1, 0}, {2, 0}}},
        {"subs w0, w1, #1", {{1, 0x80000000u}}},
        {"crc32b w0, w1, w2", {{1, 0xFFFFFFFFu}, {2, 0}}},
        {"crc32cb w0, w1, w2", {{1, 0xFFFFFFFFu}, {2, 0}}},
        {"crc32cx w0, w1, x2", {{1, 0}, {2, 0}}},
        {"ldrsw x0, [x1]", {{1, 0}, {32, 0x80000000u}}},
        {"ldrsh w0, [x1]", {{1, 0}, {32, 0x8000u}}},
        {"ldrsb x0, [x1]", {{1, 0}, {32, 0x80u}}},
        {"cbz w0, #8", {{0, 0x100000000ull}}},
        {"tbnz x0, #63, #8", {{0, min64}}},
        {"tbz w0, #5, #8", {{0, 0x20}}},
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
        c.window = LH_ARENA + 0x1000 + 0x400 * k;
        c.in.pc = LH_ARENA + 0x200000 + 0x40 * k;
        c.in.sp = LH_ARENA + 0x3F0000;
        c.in.nzcv = 0x20000000; // C set
        for (const auto &[r, v] : rows[k].regs) {
            if (r == 32)
                memcpy(c.mem, &v, 8);
            else
                c.in.x[r] = v;
        }
        if (strstr(rows[k].form, "[x1]"))
            c.in.x[1] = c.window;
        cases[k].what = rows[k].form;
    }
    compare(cases, {probed(LH_LOWER), cleared(LH_LOWER)}, nullptr);
}

} // namespace
