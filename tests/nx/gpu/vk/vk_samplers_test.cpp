// Samplers on lavapipe under validation: tables of sampler headers (filters, wrap modes,
// level-of-detail bias and clamps, depth comparison, border colours) sampled through the
// probe shader at chosen coordinates give the values the Vulkan sampling rules work out;
// the create info follows the header where sampling cannot show it (anisotropy, the
// nearest standard border colour); the cache makes one sampler per distinct request and
// serves the first one once the table is full.
#include "nx/gpu/vk/samplers.h"

#include <gtest/gtest.h>

#include <math.h>

#include "common/log_capture.h"
#include "nx/gpu/vk/probe.h"
#include "nx/gpu/vk/surf_fixture.h"
#include "probe_sample.h"
#include "probe_sample_uint.h"
#include "probe_shadow.h"

namespace {

using namespace surftest;
using probe::ftexel;
using probe::Texel;

// A sampler header from its fields.
struct Tsc {
    // The defaults clamp to the edge in all directions, without comparison or anisotropy, so a
    // test sets only the fields it is about.
    uint32_t wrap_u = 2, wrap_v = 2, wrap_w = 2, compare = 0, func = 0, aniso = 0;
    // 1 is nearest and 2 linear for both filters. For mip, 1 means no mips, 2 the nearest level
    // and 3 a blend of two levels.
    uint32_t mag = 1, min = 1, mip = 1;
    int32_t bias = 0; // 1/256
    // Also in 1/256 of a level: 256 is level 1 and 2048 is level 8. Each has 12 bits in the header
    // and words() does not mask them, so values must stay below 4096.
    uint32_t min_lod = 0, max_lod = 0;
    // Raw words: the bits of floats, or integers for an integer texture.
    uint32_t border[4] = {};

    // Packs the fields into the eight words the code under test reads. Word 3 and the unused bits
    // stay zero, so equal fields give equal words, which the cache tests rely on.
    std::array<uint32_t, 8> words() const
    {
        std::array<uint32_t, 8> w{};
        w[0] = wrap_u | wrap_v << 3 | wrap_w << 6 | compare << 9 | func << 10 | aniso << 20;
        // The bias is a 13-bit two's complement number, from -4096 to 4095. The mask drops the
        // upper sign bits, which would otherwise run into bits 25 to 31: -256 becomes 0x1F00.
        w[1] = mag | min << 4 | mip << 6 | ((uint32_t)bias & 0x1FFF) << 12;
        w[2] = min_lod | max_lod << 12;
        memcpy(&w[4], border, 16);
        return w;
    }
};

// The bits of a float as an integer, copied with memcpy because a pointer cast would break the
// aliasing rules; fbits(1) is 0x3F800000.
uint32_t fbits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The renderer starts once for the suite, so the sampler cache keeps its entries from test to
// test. Tests that count samplers therefore compare with the count at their start or use header
// words of their own.
class VkSamplers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_renderer("samplers test"); }
    // Held for the whole test body, so the tests can call the renderer and read g_vk without
    // taking the lock themselves.
    void SetUp() override { vk_lock(); }
    void TearDown() override
    {
        // The order matters: the work is finished while the lock is still held, and the validation
        // messages are checked last, so those caused by finishing count too.
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }

    // raise and integer are part of the request beside the header's words. A null sampler is
    // reported here, so callers need not check for it.
    VkSampler sampler(const Tsc &t, int raise = 0, int integer = 0)
    {
        const std::array<uint32_t, 8> w = t.words();
        VkSampler s = vk_sampler(w.data(), raise, integer);
        EXPECT_NE(s, VK_NULL_HANDLE);
        return s;
    }
};

// Two texels, black then white, opaque; sampled across the middle row.
std::vector<std::vector<uint8_t>> black_white(void)
{
    // The outer list has one entry per mip level, here a single one, and the inner list holds four
    // bytes per texel.
    return {{0, 0, 0, 255, 255, 255, 255, 255}};
}

// Explicit coordinates and levels make each result computable by hand. The first part varies the
// wrap mode with nearest filtering, the second the filters at one point inside the texture.
TEST_F(VkSamplers, WrapModesAndFiltersSampleAsTheHeaderSays)
{
    probe::Probe p = PROBE_MAKE(probe_sample);
    probe::Image im =
        probe::image(VK_FORMAT_R8G8B8A8_UNORM, 2, 1, 4, black_white(), VK_IMAGE_ASPECT_COLOR_BIT);
    // Red at u = 1.25, -0.25, 2.25 (texel indices 2, -1, 4 of a 2-texel row), nearest.
    const bool mc = g_vk.has_mirror_clamp;
    // Index 2 of a two-texel row repeats to 0 (black), mirrors to 1 (white) and clamps to 1. Index
    // 4 separates mirror once from mirrored repeat: the first stays at the edge, texel 1, while
    // the second has turned back to texel 0. That is why the last value depends on the device's
    // support.
    const struct {
        uint32_t wrap;
        float r[3];
    } wraps[] = {
        {0, {0, 1, 0}},                // repeat
        {1, {1, 0, 0}},                // mirrored repeat
        {2, {1, 0, 1}},                // clamp to edge
        {4, {1, 0, 1}},                // clamp to edge
        {5, {1, 0, mc ? 1.0f : 0.0f}}, // mirror once, else mirrored repeat
        {7, {1, 0, mc ? 1.0f : 0.0f}},
    };
    for (const auto &c : wraps) {
        Tsc t;
        t.wrap_u = c.wrap;
        const std::vector<Texel> got = probe::run(
            p, im.view, sampler(t), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            {ftexel(1.25f, 0.5f, 0, 0), ftexel(-0.25f, 0.5f, 0, 0), ftexel(2.25f, 0.5f, 0, 0)});
        // Stops the test on a short result, as the loop below indexes three entries.
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(probe::as_float(got[i])[0], c.r[i]) << "wrap " << c.wrap << " point " << i;
    }

    // Magnification (lod 0) and minification (lod 1, past the one level) filters, at u =
    // 0.4: linear weighs the texel centres 0.25 and 0.75 as 0.7 and 0.3.
    const struct {
        // Lod 1 still reaches the minification filter although the default mip setting allows no
        // mips: the maximum lod is then 0.25 and not 0, and a level of detail above 0 counts as
        // minification. With a maximum of 0 both points would use the magnification filter.
        uint32_t mag, min;
        float lod0, lod1;
    } filters[] = {{1, 1, 0, 0}, {2, 1, 0.3f, 0}, {1, 2, 0, 0.3f}, {2, 2, 0.3f, 0.3f}};
    for (const auto &c : filters) {
        Tsc t;
        t.mag = c.mag;
        t.min = c.min;
        const std::vector<Texel> got =
            probe::run(p, im.view, sampler(t), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       {ftexel(0.4f, 0.5f, 0, 0), ftexel(0.4f, 0.5f, 1, 0)});
        ASSERT_EQ(got.size(), 2u);
        // A tolerance is needed because devices compute filter weights with limited precision.
        EXPECT_NEAR(probe::as_float(got[0])[0], c.lod0, 0.01) << "mag " << c.mag;
        EXPECT_NEAR(probe::as_float(got[1])[0], c.lod1, 0.01) << "min " << c.min;
    }
    probe::destroy(im);
    probe::destroy(p);
}

// Each colour is sampled through a border on either axis. Float and integer colours need separate
// images, shaders and samplers, since Vulkan ties the kind of border colour to the kind of format.
TEST_F(VkSamplers, BorderColoursAreTheStandardOnesOrTheHeadersOwn)
{
    probe::Probe pf = PROBE_MAKE(probe_sample);
    probe::Probe pu = PROBE_MAKE(probe_sample_uint);
    probe::Image imf =
        probe::image(VK_FORMAT_R8G8B8A8_UNORM, 2, 1, 4, black_white(), VK_IMAGE_ASPECT_COLOR_BIT);
    probe::Image imu =
        probe::image(VK_FORMAT_R8G8B8A8_UINT, 2, 1, 4, black_white(), VK_IMAGE_ASPECT_COLOR_BIT);
    // Both are needed: the feature, and room for at least one custom colour. Without them the
    // expected values below change to a standard colour.
    const bool custom = g_vk.has_border_color && g_vk.border_color_max > 0;
    // On a device without custom colours, the float colour with alpha 0.125 becomes transparent
    // black and the integers 5, 6, 7, 8 become opaque white, whose channels are 1 in an integer
    // format.
    const struct {
        const char *name;
        int integer;
        uint32_t words[4];
        uint32_t want[4]; // float bits, or integers
    } rows[] = {
        {"transparent black", 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"opaque black", 0, {0, 0, 0, fbits(1)}, {0, 0, 0, fbits(1)}},
        {"opaque white",
         0,
         {fbits(1), fbits(1), fbits(1), fbits(1)},
         {fbits(1), fbits(1), fbits(1), fbits(1)}},
        {"a colour of its own",
         0,
         {fbits(0.25f), fbits(0.5f), fbits(0.75f), fbits(0.125f)},
         {custom ? fbits(0.25f) : 0, custom ? fbits(0.5f) : 0, custom ? fbits(0.75f) : 0,
          custom ? fbits(0.125f) : 0}},
        {"integer opaque black", 1, {0, 0, 0, 1}, {0, 0, 0, 1}},
        {"integer opaque white", 1, {1, 1, 1, 1}, {1, 1, 1, 1}},
        {"integer colour of its own",
         1,
         {5, 6, 7, 8},
         {custom ? 5u : 1, custom ? 6u : 1, custom ? 7u : 1, custom ? 8u : 1}},
    };
    for (const auto &r : rows) {
        Tsc t;
        // Modes 3 and 6 both have to end at the border colour. The first point leaves the texture
        // in u only and the second in v only, so each mode is tested by itself.
        t.wrap_u = 3;
        t.wrap_v = 6;
        memcpy(t.border, r.words, 16);
        const std::vector<Texel> got =
            probe::run(r.integer ? pu : pf, r.integer ? imu.view : imf.view,
                       sampler(t, 0, r.integer), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       {ftexel(1.25f, 0.5f, 0, 0), ftexel(0.25f, -1.5f, 0, 0)});
        ASSERT_EQ(got.size(), 2u);
        // Compares raw bits, so float colours have to arrive exactly and the same loop serves the
        // integer rows.
        for (int i = 0; i < 2; i++)
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(got[i][c], r.want[c]) << r.name << ", point " << i << ", channel " << c;
    }
    probe::destroy(imf);
    probe::destroy(imu);
    probe::destroy(pf);
    probe::destroy(pu);
}

// Without colours of its own (or past the device's count of them), a border colour takes
// the nearest standard one.
TEST_F(VkSamplers, BorderColoursBeyondTheDeviceTakeTheNearestStandardOne)
{
    // The rows change this global flag to imitate other devices, so its real value is kept for
    // putting back.
    const int had = g_vk.has_border_color;
    // Alpha decides first: the second colour is nearly white, but its alpha of 0.4 gives
    // transparent black. At 0.5, as in the third row, the colour counts as opaque and its
    // brightness picks white.
    const struct {
        float c[4];
        int integer;
        VkBorderColor want;
    } rows[] = {
        {{0.2f, 0.2f, 0.2f, 1.0f}, 0, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
        {{0.8f, 0.8f, 0.8f, 0.4f}, 0, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
        {{0.9f, 0.6f, 0.3f, 0.5f}, 0, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
        // The same words read as integers are large.
        {{0.2f, 0.2f, 0.2f, 1.0f}, 1, VK_BORDER_COLOR_INT_OPAQUE_WHITE},
    };
    // Pass 0 turns the feature off. Pass 1 turns it on but says that as many custom colours as the
    // device allows are already in use. Both must give the same standard colour.
    for (int limit = 0; limit < 2; limit++)
        for (const auto &r : rows) {
            Tsc t;
            memcpy(t.border, r.c, 16);
            const std::array<uint32_t, 8> w = t.words();
            VkSamplerCreateInfo ci;
            VkSamplerCustomBorderColorCreateInfoEXT b;
            // Starts at 1, so the call has to clear it.
            int custom = 1;
            g_vk.has_border_color = limit;
            LogCapture log;
            vk_sampler_info(w.data(), 0, r.integer, limit ? g_vk.border_color_max : 0, &ci, &b,
                            &custom);
            // Put back before the checks, so the flag is wrong only during the call.
            g_vk.has_border_color = had;
            EXPECT_EQ(ci.borderColor, r.want) << r.c[0] << " " << r.c[3] << " limit " << limit;
            EXPECT_EQ(custom, 0);
        }
    // The count of colours of their own is checked against the device's limit.
    if (had) {
        Tsc t;
        t.border[0] = fbits(0.5f);
        const std::array<uint32_t, 8> w = t.words();
        VkSamplerCreateInfo ci;
        VkSamplerCustomBorderColorCreateInfoEXT b;
        int custom = 0;
        // One below the limit, so exactly one more custom colour fits. Together with pass 1 above
        // this fixes the boundary: max - 1 in use is accepted and max in use is not.
        vk_sampler_info(w.data(), 0, 0, g_vk.border_color_max - 1, &ci, &b, &custom);
        EXPECT_EQ(custom, 1);
        EXPECT_EQ(ci.borderColor, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT);
        // The header does not tell the texture's format, so the colour is given without one; the
        // words themselves go through bit for bit.
        EXPECT_EQ(b.format, VK_FORMAT_UNDEFINED);
        EXPECT_EQ(b.customBorderColor.uint32[0], fbits(0.5f));
    }
}

// The two levels have different colours, so the red channel shows which level was read: 1 is level
// 0, 0 is level 1, and a value between them is a blend.
TEST_F(VkSamplers, LevelsOfDetailFollowBiasAndClamps)
{
    probe::Probe p = PROBE_MAKE(probe_sample);
    // Level 0 red, level 1 green.
    probe::Image im = probe::image(
        VK_FORMAT_R8G8B8A8_UNORM, 2, 2, 4,
        {{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}, {0, 255, 0, 255}},
        VK_IMAGE_ASPECT_COLOR_BIT);
    const float R = 1, G = 0; // the red channel tells the level
    // The clamps and the bias are in 1/256 of a level. Lod 5 with a maximum of 128 is cut to 0.5,
    // which rounds down to level 0. Without mips the maximum is 0.25, which also gives level 0.
    // With minimum 256 above maximum 128, the minimum wins and level 1 is read.
    const struct {
        const char *name;
        uint32_t mip, min_lod, max_lod;
        int32_t bias;
        float lod, want;
    } rows[] = {
        {"nearest level, lod 0", 2, 0, 2048, 0, 0, R},
        {"nearest level, lod 1", 2, 0, 2048, 0, 1, G},
        {"nearest level, lod 5", 2, 0, 2048, 0, 5, G},
        {"minimum lod 1", 2, 256, 2048, 0, 0, G},
        {"maximum lod 0.5 rounds to level 0", 2, 0, 128, 0, 5, R},
        {"no mips: maximum is minimum + 0.25", 1, 0, 2048, 0, 5, R},
        {"minimum above maximum: maximum = minimum", 2, 256, 128, 0, 0, G},
        {"bias +1", 2, 0, 2048, 256, 0, G},
        {"bias -1", 2, 0, 2048, -256, 1, R},
        {"linear between the levels", 3, 0, 2048, 0, 0.5f, 0.5f},
    };
    for (const auto &r : rows) {
        Tsc t;
        t.mip = r.mip;
        t.min_lod = r.min_lod;
        t.max_lod = r.max_lod;
        t.bias = r.bias;
        // The point lies between the texels, which does no harm because each level has a single
        // colour.
        const std::vector<Texel> got =
            probe::run(p, im.view, sampler(t), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       {ftexel(0.5f, 0.5f, r.lod, 0)});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NEAR(probe::as_float(got[0])[0], r.want, 0.01) << r.name;
    }
    probe::destroy(im);
    probe::destroy(p);
}

// The fourth argument of ftexel is the reference depth here. The texel and the references are
// exact in binary, so the equal case is reliable and the results can be compared without a
// tolerance.
TEST_F(VkSamplers, DepthComparisonUsesTheHeadersFunction)
{
    probe::Probe p = PROBE_MAKE(probe_shadow);
    const float half = 0.5f;
    // The bytes of one 32-bit float texel.
    std::vector<uint8_t> d(4);
    memcpy(d.data(), &half, 4);
    probe::Image im = probe::image(VK_FORMAT_D32_SFLOAT, 1, 1, 4, {d}, VK_IMAGE_ASPECT_DEPTH_BIT);
    // The result is (reference op texel) for the texel 0.5.
    const struct {
        uint32_t func;
        float below, equal, above; // references 0.25, 0.5, 0.75
    } rows[] = {
        {0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {3, 1, 1, 0},
        {4, 0, 0, 1}, {5, 1, 0, 1}, {6, 0, 1, 1}, {7, 1, 1, 1},
    };
    for (const auto &r : rows) {
        Tsc t;
        t.compare = 1;
        t.func = r.func;
        const std::vector<Texel> got =
            probe::run(p, im.view, sampler(t), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                       {ftexel(0.5f, 0.5f, 0, 0.25f), ftexel(0.5f, 0.5f, 0, 0.5f),
                        ftexel(0.5f, 0.5f, 0, 0.75f)});
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(probe::as_float(got[0])[0], r.below) << "function " << r.func;
        EXPECT_EQ(probe::as_float(got[1])[0], r.equal) << "function " << r.func;
        EXPECT_EQ(probe::as_float(got[2])[0], r.above) << "function " << r.func;
    }
    probe::destroy(im);
    probe::destroy(p);
}

// Checks the create info, since the sampled values would not show the ratio. The user's setting
// can only raise the header's ratio, and only for samplers with linear filters, mips and no depth
// comparison.
TEST_F(VkSamplers, AnisotropyFollowsTheHeaderAndTheSetting)
{
    const float dev_max = g_vk.props.limits.maxSamplerAnisotropy;
    const bool on = g_vk.feat.samplerAnisotropy;
    // The setting is global and outlives the test, so it is saved here and put back at the end.
    const int setting = g_vk_anisotropy;
    g_vk_anisotropy = 8;
    // Index 0 gives a ratio of 1, 3 gives 6 and 7 gives 16. With the setting at 8, a raised index
    // 0 becomes 8 while index 7 keeps 16. Each of the last three rows breaks one condition for
    // raising and stays at 1.
    const struct {
        const char *name;
        uint32_t aniso, mag, min, mip, compare;
        int raise;
        float want;
    } rows[] = {
        {"index 7", 7, 1, 1, 1, 0, 0, 16},
        {"index 3", 3, 1, 1, 1, 0, 0, 6},
        {"index 0", 0, 2, 2, 3, 0, 0, 1},
        {"raised to the setting", 0, 2, 2, 2, 0, 1, 8},
        {"not lowered by the setting", 7, 2, 2, 3, 0, 1, 16},
        {"not raised with depth compare", 0, 2, 2, 2, 1, 1, 1},
        {"not raised without mips", 0, 2, 2, 1, 0, 1, 1},
        {"not raised with nearest filtering", 0, 1, 2, 2, 0, 1, 1},
    };
    for (const auto &r : rows) {
        Tsc t;
        t.aniso = r.aniso;
        t.mag = r.mag;
        t.min = r.min;
        t.mip = r.mip;
        t.compare = r.compare;
        const std::array<uint32_t, 8> w = t.words();
        VkSamplerCreateInfo ci;
        VkSamplerCustomBorderColorCreateInfoEXT b;
        int custom;
        vk_sampler_info(w.data(), r.raise, 0, 0, &ci, &b, &custom);
        // The device's own limit comes last, so a row's 16 is expected as less on a device that
        // allows less.
        const float want = fminf(r.want, dev_max);
        EXPECT_EQ(ci.anisotropyEnable, on && r.want > 1) << r.name;
        // Vulkan ignores the ratio while anisotropy is off, so it is compared only when on.
        if (ci.anisotropyEnable) {
            EXPECT_EQ(ci.maxAnisotropy, want) << r.name;
        }
        // A real sampler of it is accepted by the device.
        EXPECT_NE(vk_sampler(w.data(), r.raise, 0), VK_NULL_HANDLE) << r.name;
    }
    g_vk_anisotropy = setting;
}

TEST_F(VkSamplers, OneSamplerPerDistinctRequest)
{
    Tsc a, b;
    a.bias = b.bias = -1234; // words no other case asks for
    b.mag = 2;
    // Earlier tests have already filled part of the cache, so only the growth from here can be
    // checked.
    const uint32_t n0 = vk_sampler_stats().n;
    VkSampler sa = sampler(a), sb = sampler(b);
    EXPECT_NE(sa, sb);
    EXPECT_EQ(sampler(a), sa);
    EXPECT_EQ(sampler(b), sb);
    // The same words for an integer texture, or raised, are other samplers.
    VkSampler si = sampler(a, 0, 1), sr = sampler(a, 1, 0);
    EXPECT_NE(si, sa);
    EXPECT_NE(sr, sa);
    EXPECT_NE(si, sr);
    EXPECT_EQ(sampler(a, 0, 1), si);
    EXPECT_EQ(sampler(a, 5, 7), sampler(a, 1, 1)); // flags are flags
    // Five new entries: a, b, a for integers, a raised, and a with both flags. The repeated
    // requests add none.
    EXPECT_EQ(vk_sampler_stats().n, n0 + 5);
}

// Fills the cache to its limit and leaves it full for the rest of the process, so it stands last:
// a test after it would get the first sampler for each new request.
TEST_F(VkSamplers, PastTheLastSamplerTheFirstOneServes)
{
    Tsc t;
    t.bias = 4000;
    t.mip = 2;
    // Kept with both clamps at 0, a combination the loop does not make, to be asked for again once
    // the table is full.
    Tsc kept = t;
    VkSampler own = sampler(kept);
    // Splits i over the two 12-bit clamps, so each step asks for different words: 5000 would give
    // 904 and 1. Starting at 1 avoids the words of kept. The second condition ends the loop even
    // if the count stops growing.
    for (uint32_t i = 1; vk_sampler_stats().n < VK_SAMPLER_MAX && i < 2 * VK_SAMPLER_MAX; i++) {
        t.min_lod = i & 0xFFF;
        t.max_lod = i >> 12;
        ASSERT_NE(sampler(t), VK_NULL_HANDLE);
    }
    ASSERT_EQ(vk_sampler_stats().n, (uint32_t)VK_SAMPLER_MAX);
    const VkSampler first = vk_sampler_stats().first;
    ASSERT_NE(first, VK_NULL_HANDLE);
    // Starts after the filling, so the log has to come from the requests past the limit.
    LogCapture log;
    // The loop does not reach a maximum of 3000, so these words are new to the cache. Two
    // different new requests follow, and the log must still hold a single line: the warning is
    // given once.
    t.min_lod = 1;
    t.max_lod = 3000;
    EXPECT_EQ(sampler(t), first);
    t.mag = 2;
    EXPECT_EQ(sampler(t), first);
    EXPECT_EQ(log.text(), "vulkan: more than 3072 sampler states: the others use the first one\n");
    EXPECT_EQ(vk_sampler_stats().n, (uint32_t)VK_SAMPLER_MAX);
    // Requests made before still find their own.
    EXPECT_EQ(sampler(kept), own);
}

} // namespace
