// The Advanced SIMD lane helpers that no family of this branch reaches through a word of
// its own: the saturating narrows (saturate_narrow, set_qc, write_lanes and half stores)
// stand in for SQXTN, UQXTN and SQXTUN through the harness's hook, and qemu-aarch64 judges
// every lane and FPSR with its sticky QC.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/cpu/recompiler/llvm/ir_prims.h"
#include "common/cpu/recompiler/llvm/lowering/harness.h"
#include "common/cpu/recompiler/llvm/simd.h"

namespace {

// SQXTN, SQXTUN and UQXTN (and their second-half forms) by the lane helpers.
bool narrow_by_helpers(KivIr *ir, uint32_t w)
{
    int from_signed, to_signed;
    switch (w & 0xBF3FFC00) {
    case 0x0E214800: from_signed = 1, to_signed = 1; break; // SQXTN
    case 0x2E212800: from_signed = 1, to_signed = 0; break; // SQXTUN
    case 0x2E214800: from_signed = 0, to_signed = 0; break; // UQXTN
    default: return false;
    }
    unsigned q = w >> 30 & 1, size = w >> 22 & 3, rn = w >> 5 & 31, rd = w & 31;
    if (size == 3)
        return false;
    LLVMValueRef x = vlanes(ir, vreg(ir, rn), size + 1, 8u >> size);
    LLVMValueRef r = saturate_narrow(ir, x, from_signed, to_signed);
    if (q) // the second half keeps the first
        ir_set_vd(ir, rd, 1, LLVMBuildBitCast(ir->b, r, ir->t_i64, ""));
    else
        write_lanes(ir, rd, r, 0);
    return true;
}

// Lanes near the bounds of every width: small values of both signs, the bounds and one past
// them, and random bits.
uint64_t near_bounds(std::mt19937_64 &rng, unsigned lane_bits)
{
    unsigned half = lane_bits / 2;
    int64_t bounds[] = {0,
                        1,
                        -1,
                        (1ll << (half - 1)) - 1,
                        1ll << (half - 1),
                        -(1ll << (half - 1)),
                        -(1ll << (half - 1)) - 1,
                        (1ll << half) - 1,
                        1ll << half};
    uint64_t v;
    switch (rng() % 3) {
    case 0: v = (uint64_t)bounds[rng() % 9]; break;
    case 1: v = (uint64_t)((int64_t)(rng() % (4ull << half)) - (int64_t)(2ull << half)); break;
    default: v = rng(); break;
    }
    return lane_bits == 64 ? v : v & ((1ull << lane_bits) - 1);
}

TEST(SimdLanes, SaturatingNarrowsMatchQemu)
{
    const std::vector<std::string> forms = {
        "sqxtn v0.8b, v1.8h",    "sqxtn2 v2.16b, v3.8h", "sqxtn v4.4h, v5.4s",
        "sqxtn2 v6.4s, v7.2d",   "sqxtun v8.8b, v9.8h",  "sqxtun2 v10.8h, v11.4s",
        "sqxtun v12.2s, v13.2d", "uqxtn v14.8b, v15.8h", "uqxtn2 v16.8h, v17.4s",
        "uqxtn v18.2s, v19.2d",  "sqxtn v20.8b, v20.8h", "sqxtn v0.8b, v1.8h; uqxtn v2.8b, v3.8h"};
    std::vector<std::string> lines;
    for (const std::string &f : forms)
        for (size_t at = 0;;) {
            size_t semi = f.find("; ", at);
            lines.push_back(f.substr(at, semi == std::string::npos ? semi : semi - at));
            if (semi == std::string::npos)
                break;
            at = semi + 2;
        }
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(lh_assemble(lines, &words, &why)) << why;
    std::mt19937_64 rng(27);
    std::vector<LhSource> cases;
    for (size_t f = 0, next = 0; f < forms.size(); f++) {
        unsigned n = forms[f].find(';') == std::string::npos ? 1 : 2;
        for (unsigned state = 0; state < 200; state++) {
            LhSource s;
            memset(&s.c, 0, sizeof s.c);
            s.what = forms[f];
            s.c.nwords = n;
            for (unsigned i = 0; i < n; i++)
                s.c.words[i] = words[next + i];
            s.c.window = LH_ARENA + 0x1000;
            s.c.in.pc = LH_ARENA + 0x200000 + 0x40 * (cases.size() % 1024);
            s.c.in.fpsr = rng() % 2 ? 0 : 0x08000000u; // QC set before, or clear
            for (auto &v : s.c.in.v) {
                unsigned lane_bits = 16u << (rng() % 3);
                for (unsigned h = 0; h < 2; h++) {
                    v[h] = 0;
                    for (unsigned at = 0; at < 64; at += lane_bits)
                        v[h] |= near_bounds(rng, lane_bits) << at;
                }
            }
            cases.push_back(s);
        }
        next += n;
    }
    std::vector<LhResult> want;
    ASSERT_TRUE(lh_qemu(cases, &want, &why)) << why;
    char err[256];
    ASSERT_EQ(kiv_ir_init(err, sizeof err), 0) << err;
    lh_emit_hook = narrow_by_helpers;
    LhModule module;
    bool built = lh_build(cases, LH_LOWER, kiv_ir_host, &module, &why);
    lh_emit_hook = nullptr;
    ASSERT_TRUE(built) << why;
    unsigned bad = 0, saturated = 0;
    for (size_t k = 0; k < cases.size(); k++) {
        LhResult got = lh_run(module, k, cases[k].c, nullptr);
        std::string d = lh_diff(cases[k].c, want[k], got);
        saturated += !(cases[k].c.in.fpsr >> 27 & 1) && (want[k].out.fpsr >> 27 & 1);
        if (!d.empty() && bad++ < 20)
            ADD_FAILURE() << cases[k].what << ":" << d;
    }
    EXPECT_EQ(bad, 0u) << "of " << cases.size() << " cases";
    // The states reach both sides of the bounds.
    EXPECT_GT(saturated, cases.size() / 8);
    EXPECT_LT(saturated, cases.size() / 2);
}

} // namespace
