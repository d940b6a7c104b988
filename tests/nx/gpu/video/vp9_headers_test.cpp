// The VP9 header rebuilder on its own: frames composed from picture setups of the tests'
// making and read back by the tests' VP9 reader (vp9_parse.h, from the bitstream
// definition): the range coder and the probability deltas, every probability of the frame
// context surviving the trip, the setups that are refused, and the header fields the
// rebuilder decides (reference slots, loop-filter deltas, segmentation, hidden frames).
#include <gtest/gtest.h>

#include <random>

#include "nx/gpu/video/vp9.h"
#include "nx/gpu/video/vp9_submitter.h"

namespace vidtest {
namespace {

using namespace vp9t;

TEST(Vp9Headers, RangeCoderAndDeltasReadBackThroughTheDecoder)
{
    // Every update from any probability to any other.
    std::vector<uint8_t> out;
    VpxRangeEncoder e;
    vpx_range_start(&e, &out);
    for (int o = 1; o < 256; o++)
        for (int n = 1; n < 256; n++)
            vp9_prob_update(&e, n, o);
    vpx_range_end(&e);
    BoolDecoder d(out.data(), out.size());
    EXPECT_EQ(d.b(128), 0) << "marker";
    for (int o = 1; o < 256; o++)
        for (int n = 1; n < 256; n++) {
            uint8_t p = (uint8_t)o;
            diff_update(d, p);
            ASSERT_EQ(p, n) << "from " << o;
        }
    EXPECT_NE(vp9_delta_index(129, 128), vp9_delta_index(127, 128));
    EXPECT_LT(vp9_delta_index(129, 128), 32u);
    EXPECT_LT(vp9_delta_index(127, 128), 32u);

    // Random bits at random probabilities, carries included.
    std::mt19937 rng(7);
    for (int run = 0; run < 200; run++) {
        std::vector<std::pair<int, int>> bits;
        for (int i = 0; i < 300; i++) {
            int p = (int)(rng() % 255) + 1;
            bits.push_back({(int)(rng() % 256) >= p, p}); // biased like real data
        }
        out.clear();
        vpx_range_start(&e, &out);
        for (auto [b, p] : bits)
            vpx_range_write(&e, b, p);
        vpx_range_end(&e);
        BoolDecoder r(out.data(), out.size());
        ASSERT_EQ(r.b(128), 0);
        for (size_t i = 0; i < bits.size(); i++)
            ASSERT_EQ(r.b(bits[i].second), bits[i].first) << "run " << run << " bit " << i;
    }
}

// A picture setup of w x h; probabilities from ctx.
struct Job {
    std::vector<uint8_t> pi = std::vector<uint8_t>(256, 0), probs;
    std::vector<uint8_t> body = std::vector<uint8_t>(64, 0x5A);
    uint32_t regs[1024] = {};
    Job(int w, int h, uint32_t flags, const Ctx &c = default_ctx())
    {
        size(96, w, h);
        for (int r = 0; r < 3; r++)
            size(72 + 8 * r, w, h);
        set32(pi, 104, flags);
        set32(pi, 48, (uint32_t)body.size());
        pi[114] = 60;
        pi[119] = 4;
        pi[121] = 4;
        probs = Vp9Submitter::entropy_of(c);
        out(0x100000);
    }
    void size(size_t off, int w, int h, int py = -1, int pc = -1)
    {
        int16_t d[4] = {(int16_t)w, (int16_t)h, (int16_t)(py < 0 ? w : py),
                        (int16_t)(pc < 0 ? w : pc)};
        memcpy(&pi[off], d, 8);
    }
    void out(uint32_t luma) { regs[271] = luma, regs[288] = luma + 0x1000; }
    void refs(uint32_t last, uint32_t golden, uint32_t alt)
    {
        regs[268] = last, regs[269] = golden, regs[270] = alt;
    }
};

struct Back {
    bool ok = false;
    KivVp9Frame f = {};
    Parsed p;
    Parsed hidden;
};

// Composes the job and reads the frame (and the hidden frame before it) back.
Back compose(KivVp9Builder *b, Job &j, Reader &r)
{
    Back k;
    k.ok = kiv_vp9_compose(b, j.pi.data(), j.probs.data(), j.body.data(), (uint32_t)j.body.size(),
                           j.regs, &k.f) == 1;
    if (!k.ok)
        return k;
    if (k.f.hidden_size)
        k.hidden = r.frame(k.f.hidden_data, k.f.hidden_size);
    k.p = r.frame(k.f.data, k.f.size);
    EXPECT_FALSE(k.p.h.bad);
    EXPECT_EQ(k.f.size - k.p.body, j.body.size()) << "the body follows the headers";
    return k;
}

TEST(Vp9Headers, SetupsOutsideTheLimitsAreRefused)
{
    struct Row {
        const char *name;
        std::function<void(Job &)> change;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"4096 x 2160", [](Job &j) { j.size(96, 4096, 2160); }, true},
        {"4097 wide", [](Job &j) { j.size(96, 4097, 64); }, false},
        {"4097 high", [](Job &j) { j.size(96, 64, 4097); }, false},
        {"no width", [](Job &j) { j.size(96, 0, 64); }, false},
        {"negative height", [](Job &j) { j.size(96, 64, -8); }, false},
        {"luma pitch below the width", [](Job &j) { j.size(96, 64, 64, 63, 64); }, false},
        {"chroma pitch below the width", [](Job &j) { j.size(96, 64, 64, 64, 32); }, false},
        {"body size not the setup's", [](Job &j) { set32(j.pi, 48, 65); }, false},
        {"no body", [](Job &j) { j.body.clear(), set32(j.pi, 48, 0); }, false},
        {"tile columns above the maximum", [](Job &j) { j.pi[126] = 1; }, false},
        {"tile rows 3", [](Job &j) { j.pi[127] = 3; }, false},
        {"transform mode 5", [](Job &j) { j.pi[119] = 5; }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        KivVp9Builder *b = kiv_vp9_new();
        Job j(64, 64, VP9F_KEY | VP9F_LAST_SHOWN);
        row.change(j);
        Reader r;
        Back k = compose(b, j, r);
        EXPECT_EQ(k.ok, row.ok);
        if (k.ok) {
            EXPECT_EQ(k.p.h.w, 4096);
            EXPECT_EQ(k.p.h.h, 2160);
        }
        kiv_vp9_free(b);
    }
}

// Probabilities of every member, different from the defaults (mv ones odd: they are sent
// in 7 bits).
Ctx random_ctx(uint32_t seed)
{
    std::mt19937 rng(seed);
    Ctx c = default_ctx();
    uint8_t *p = (uint8_t *)&c;
    for (size_t i = 0; i < sizeof c; i++)
        if (rng() % 3 == 0)
            p[i] = (uint8_t)(rng() % 255 + 1);
    for (MvComp &m : c.mv)
        for (uint8_t *q = (uint8_t *)&m; q < (uint8_t *)(&m + 1); q++)
            *q |= 1;
    for (uint8_t &x : c.mv_joint)
        x |= 1;
    return c;
}

// The members the frame's header codes; the others stay at the defaults.
void expect_probs(const Ctx &got, const Ctx &want, const Parsed &p)
{
    Ctx d = default_ctx();
    const Hdr &h = p.h;
    int tx = p.ch.tx_mode;
    EXPECT_EQ(0, memcmp(got.tx8, tx == 4 ? want.tx8 : d.tx8, 12)) << "transform sizes";
    for (int t = 0; t < 4; t++) {
        bool coded = t <= std::min(tx, 3);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                for (int k = 0; k < 6; k++)
                    for (int l = 0; l < (k ? 6 : 3); l++)
                        EXPECT_EQ(
                            0, memcmp(got.coef[t][i][j][k][l],
                                      coded ? want.coef[t][i][j][k][l] : d.coef[t][i][j][k][l], 3))
                            << "coefficients " << t << i << j << k << l;
    }
    EXPECT_EQ(0, memcmp(got.skip, want.skip, 3));
    const Ctx &inter = h.intra() ? d : want;
    EXPECT_EQ(0, memcmp(got.inter_mode, inter.inter_mode, 21));
    EXPECT_EQ(0, memcmp(got.interp, h.interp == 4 ? inter.interp : d.interp, 8));
    EXPECT_EQ(0, memcmp(got.is_inter, inter.is_inter, 4));
    EXPECT_EQ(0, memcmp(got.comp_mode, p.ch.ref_mode == 2 ? inter.comp_mode : d.comp_mode, 5));
    EXPECT_EQ(0, memcmp(got.single_ref, p.ch.ref_mode != 1 ? inter.single_ref : d.single_ref, 10));
    EXPECT_EQ(0, memcmp(got.comp_ref, p.ch.ref_mode != 0 ? inter.comp_ref : d.comp_ref, 5));
    EXPECT_EQ(0, memcmp(got.y_mode, inter.y_mode, 36));
    EXPECT_EQ(0, memcmp(got.partition, inter.partition, 48));
    EXPECT_EQ(0, memcmp(got.mv_joint, inter.mv_joint, 3));
    for (int c = 0; c < 2; c++) {
        MvComp g = got.mv[c], w = inter.mv[c];
        if (!h.hp || h.intra())
            g.class0_hp = w.class0_hp = g.hp = w.hp = 0;
        EXPECT_EQ(0, memcmp(&g, &w, sizeof g)) << "motion vector component " << c;
    }
}

TEST(Vp9Headers, EveryFramesProbabilitiesSurviveTheRebuild)
{
    struct Row {
        const char *name;
        uint32_t flags;
        int tx, interp, hp, ref_mode, bias;
    };
    const std::vector<Row> rows = {
        {"key frame, per-block transforms", VP9F_KEY, 4, 4, 0, 0, 0},
        {"inter, switchable filter, high precision", VP9F_LAST_SHOWN, 4, 4, 1, 0, 0},
        {"inter, fixed filter, 16x16 transforms", VP9F_LAST_SHOWN, 2, 1, 0, 0, 0},
        {"inter, 8x8 transforms", VP9F_LAST_SHOWN, 1, 0, 1, 0, 0},
        {"inter, compound only", VP9F_LAST_SHOWN, 3, 4, 1, 1, 1},
        {"inter, reference mode per block", VP9F_LAST_SHOWN, 4, 2, 0, 2, 1},
        {"inter, compound asked without sign bias", VP9F_LAST_SHOWN, 4, 4, 0, 2, 0},
        {"lossless", VP9F_LAST_SHOWN, 0, 4, 0, 0, 0},
        // Last: it takes the oldest slot, which holds the key frame's surface.
        {"intra only", VP9F_INTRA_ONLY | VP9F_LAST_SHOWN, 3, 4, 0, 0, 0},
    };
    KivVp9Builder *b = kiv_vp9_new();
    Reader r;
    Job key(64, 64, VP9F_KEY);
    ASSERT_TRUE(compose(b, key, r).ok);
    uint32_t seed = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Ctx want = random_ctx(seed++);
        Job j(64, 64, row.flags, want);
        j.pi[119] = (uint8_t)row.tx;
        j.pi[121] = (uint8_t)row.interp;
        j.pi[120] = (uint8_t)row.hp;
        j.pi[122] = (uint8_t)row.ref_mode;
        j.pi[111] = (uint8_t)row.bias; // the alternate reference's sign bias
        if (std::string(row.name) == "lossless")
            j.pi[114] = 0;
        j.refs(0x100000, 0x100000, 0x100000); // the key frame's surface
        j.out(row.flags & VP9F_KEY ? 0x100000 : 0x2000 + 0x1000 * seed);
        Back k = compose(b, j, r);
        ASSERT_TRUE(k.ok);
        EXPECT_EQ(k.p.h.refresh_ctx, 0) << "the saved contexts stay the defaults";
        EXPECT_EQ(k.p.ch.tx_mode, std::string(row.name) == "lossless" ? 0 : row.tx);
        if (row.tx == 2 && std::string(row.name) != "lossless") {
            EXPECT_EQ(k.p.ch.coef_groups, 3) << "4x4, 8x8 and 16x16 only";
        }
        EXPECT_EQ(k.p.ch.ref_mode, row.bias ? row.ref_mode : 0);
        expect_probs(k.p.probs, want, k.p);
    }
    kiv_vp9_free(b);
}

TEST(Vp9Headers, SlotsDeltasSegmentationAndHiddenFrames)
{
    KivVp9Builder *b = kiv_vp9_new();
    Reader r;
    Job key(64, 64, VP9F_KEY);
    key.out(0x1000);
    key.pi[228] = 1; // deltas enabled, the defaults: nothing to send
    int8_t dflt[6] = {1, 0, -1, -1, 0, 0};
    memcpy(&key.pi[229], dflt, 6);
    Back k = compose(b, key, r);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.f.data[0], 0x82) << "key frame, shown";
    EXPECT_EQ(k.p.h.lf_delta_update, 0);

    // The first inter frame on the key frame's surface refreshes the oldest slot nobody
    // references; its references take the newest slot holding their surface.
    Job a(64, 64, VP9F_LAST_SHOWN | VP9F_LAST_KEY);
    a.refs(0x1000, 0x1000, 0x1000);
    a.out(0x2000);
    a.pi[115] = (uint8_t)-3;
    a.pi[228] = 1;
    int8_t d1[6] = {2, 0, -1, -3, 1, 0};
    memcpy(&a.pi[229], d1, 6);
    k = compose(b, a, r);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.f.hidden_size, 0u);
    EXPECT_EQ(k.p.h.refresh, 1u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(k.p.h.ref_idx[i], 7);
    EXPECT_EQ(k.p.h.found_ref, 0) << "the size from the last reference";
    EXPECT_EQ(k.p.h.dq[0], -3);
    EXPECT_EQ(k.p.h.lf_delta_update, 1);
    EXPECT_EQ(k.p.ref_delta[0], 2);
    EXPECT_EQ(k.p.ref_delta[3], -3);
    EXPECT_EQ(k.p.mode_delta[0], 1);
    EXPECT_FALSE(k.p.h.ref_upd[1]) << "an unchanged delta is not sent";

    // The same deltas again: no update. A new last reference: the slot that holds it.
    Job c(64, 64, VP9F_LAST_SHOWN);
    c.refs(0x2000, 0x1000, 0x1000);
    c.out(0x3000);
    c.pi = a.pi;
    k = compose(b, c, r);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.p.h.lf_delta_update, 0);
    EXPECT_EQ(k.p.h.ref_idx[0], 0);
    EXPECT_EQ(k.p.h.ref_idx[1], 7);
    EXPECT_EQ(k.p.h.refresh, 2u);

    // Segmentation with map updates: the probabilities the job doesn't carry are "not
    // coded"; the same features twice are sent once.
    Job s(64, 64, VP9F_LAST_SHOWN);
    s.refs(0x3000, 0x2000, 0x1000);
    s.out(0x4000);
    s.pi[128] = s.pi[129] = s.pi[130] = 1;
    s.pi[132 + 4 * 2] = 1;
    int16_t q = -20;
    memcpy(&s.pi[164 + 8 * 2], &q, 2);
    k = compose(b, s, r);
    ASSERT_TRUE(k.ok);
    EXPECT_TRUE(k.p.h.seg_update_map && k.p.h.seg_temporal && k.p.h.seg_update_data);
    for (int p : k.p.h.tree_prob)
        EXPECT_EQ(p, 255);
    for (int p : k.p.h.pred_prob)
        EXPECT_EQ(p, 255);
    EXPECT_EQ(k.p.feat_val[2][0], -20);
    s.out(0x5000);
    k = compose(b, s, r);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.p.h.seg_update_data, 0);
    EXPECT_EQ(k.p.feat_val[2][0], -20) << "kept by the decoder";

    // An intra-only frame is hidden; the frame after it comes with a hidden skip frame
    // that refreshes nothing.
    Job io(64, 64, VP9F_INTRA_ONLY | VP9F_LAST_SHOWN);
    io.out(0x6000);
    k = compose(b, io, r);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.f.data[0] & 2, 0) << "show_frame";
    EXPECT_TRUE(k.p.h.intra_only);
    Job n(64, 64, 0); // the previous frame was not shown
    n.refs(0x6000, 0x5000, 0x4000);
    n.out(0x7000);
    k = compose(b, n, r);
    ASSERT_TRUE(k.ok);
    ASSERT_GT(k.f.hidden_size, 0u);
    EXPECT_FALSE(k.hidden.h.bad);
    EXPECT_EQ(k.hidden.h.show, 0);
    EXPECT_EQ(k.hidden.h.refresh, 0u);
    EXPECT_EQ(k.hidden.h.refresh_ctx, 0);
    EXPECT_EQ(k.hidden.h.lf_delta_enabled, 0);
    EXPECT_EQ(k.hidden.h.seg_enabled, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(k.hidden.h.ref_idx[i], k.p.h.ref_idx[i]) << "the frame's own references";
    EXPECT_EQ(k.f.previous_visible, 0);
    kiv_vp9_free(b);
}

} // namespace
} // namespace vidtest
