// The lowering checked word by word against qemu-aarch64: every case of a group runs under
// qemu through the one-word runner and on our side through a module built from the same
// words, once with the host's features as probed and once with every feature flag clear
// (the generic paths), and the end states must agree. The run-time library's kiv_step
// goes through the same comparison, which also proves the harness itself.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/lowering/harness.h"
#include "common/cpu/recompiler/lowering/sources.h"

namespace {

const char *const k_groups[] = {"integer", "system", "memory", "flow"};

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
// differs (at most a few per case form, so one fault does not bury the others).
void compare(const std::vector<LhSource> &cases, const std::vector<Config> &configs,
             std::vector<unsigned> *fallbacks)
{
    std::vector<LhResult> want;
    std::string why;
    printf("%zu cases\n", cases.size());
    ASSERT_TRUE(lh_qemu(cases, &want, &why)) << why;
    for (const Config &cfg : configs) {
        SCOPED_TRACE(cfg.name);
        LhModule module;
        ASSERT_TRUE(lh_build(cases, cfg.mode, cfg.features, &module, &why)) << why;
        if (fallbacks)
            fallbacks->push_back(module.fallbacks);
        unsigned mismatches = 0, shown = 0, bad_callbacks = 0;
        std::set<std::string> reported;
        for (size_t k = 0; k < cases.size(); k++) {
            LhSeen seen;
            LhResult got = lh_run(module, k, cases[k].c, &seen);
            std::string d = lh_diff(cases[k].c, want[k], got);
            if (d.empty()) {
                expect_callbacks(cases[k], seen, &bad_callbacks);
                continue;
            }
            mismatches++;
            if (shown < 60 && reported.insert(cases[k].what).second) {
                shown++;
                std::string words;
                char b[16];
                for (uint32_t i = 0; i < cases[k].c.nwords; i++) {
                    snprintf(b, sizeof b, " %08x", cases[k].c.words[i]);
                    words += b;
                }
                ADD_FAILURE() << cases[k].what << ", words" << words << ":" << d;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "of " << cases.size() << " cases";
    }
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
    for (const char *g : k_groups) {
        std::vector<LhSource> cases = group_cases(g);
        all.insert(all.end(), cases.begin(), cases.end());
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
    compare(cases, {probed(LH_LOWER), cleared(LH_LOWER)}, &fallbacks);
    // Every integer, system and memory word is lowered natively.
    for (unsigned n : fallbacks)
        EXPECT_EQ(n, 0u) << "words compiled as kiv_step calls";
}

INSTANTIATE_TEST_SUITE_P(Groups, LoweringGroup, ::testing::ValuesIn(k_groups),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace
