// Render targets and clears on lavapipe (headless renderer, validation with synchronization
// checks): the 3D engine's target registers are set on a channel record, the clear method
// runs, the target is written back, and guest memory holds the cleared colour exactly where
// the scissor, the window origin and the layer put it, and the old bytes elsewhere. The
// viewport, depth clamp and front face are worked out from register tables.
#include "nx/gpu/vk/render.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/vk/surf_fixture.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime looks this function up by its plain C name, hence extern "C", and
// reads the returned text as its suppression list. The entry drops race reports whose stacks pass
// through the lavapipe library; other reports still appear.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libvulkan_lvp.so\n";
}
#endif

namespace {

using namespace surftest;

// Registers are raw 32-bit words, so a float goes in as its bit pattern: 1.0f becomes 0x3F800000,
// not 1. memcpy does this without breaking the aliasing rules.
uint32_t fb(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The channel comes from calloc, so it has to go back through free; the default deleter would call
// delete on it.
struct ChannelFree {
    void operator()(GpuChannel *c) const { free(c); }
};
using Channel = std::unique_ptr<GpuChannel, ChannelFree>;
Channel new_channel()
{
    // Zeroed memory means each register a test does not set reads as 0, and a fresh channel per
    // case keeps one case's registers out of the next.
    return Channel((GpuChannel *)calloc(1, sizeof(GpuChannel)));
}

constexpr uint32_t W = 16, H = 8, BPP = 4;
constexpr uint64_t RT = GVA + 0x10000, ZT = GVA + 0x40000;

// Colour slot 0 from register block 0: four bytes per pixel, pitch-linear (the width register is then the
// byte pitch).
void set_colour_target(GpuChannel *ch, uint64_t gva, uint32_t w, uint32_t h, uint32_t layers,
                       uint32_t format = 0xD5)
{
    uint32_t *r = ch->r3d;
    // The low bits hold the number of slots, here one. The three-bit field from bit 4 picks the
    // register block for slot 0, and 0 is block 0.
    r[0x487] = 1;
    r[0x200] = (uint32_t)(gva >> 32);
    r[0x201] = (uint32_t)gva;
    // A pitch in bytes, not a width in pixels: 16 pixels give 64.
    r[0x202] = w * BPP;
    r[0x203] = h;
    r[0x204] = format;
    // Bit 12 selects the pitch-linear layout, which is what makes the width register above a byte
    // pitch.
    r[0x205] = 1u << 12;
    r[0x206] = layers;
    // The distance between layers, in 32-bit words: 16 * 8 * 4 / 4 = 128 words, so layer 1 starts
    // 512 bytes after layer 0. The expected images in the tests rely on layers being packed like
    // this.
    r[0x207] = w * h * BPP / 4;
}

// A 32-bit float depth target, block-linear with one-GOB blocks.
void set_depth_target(GpuChannel *ch, uint64_t gva, uint32_t w, uint32_t h)
{
    uint32_t *r = ch->r3d;
    r[0x54E] = 1;
    r[0x3F8] = (uint32_t)(gva >> 32);
    r[0x3F9] = (uint32_t)gva;
    r[0x3FA] = 0x0A;
    r[0x3FB] = 0;
    // Unlike the colour target's, this width is in pixels. At 16 by 8 with four bytes per pixel
    // the target is 64 bytes by 8 rows, exactly one GOB of 512 bytes.
    r[0x48A] = w;
    r[0x48B] = h;
    r[0x48C] = 1;
}

// Each test body runs with the renderer lock held, taken in SetUp and given back in TearDown, so
// the tests call the render functions directly and take no lock themselves.
class VkRender : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_renderer("render test"); }
    void SetUp() override
    {
        vk_lock();
        g_vk_scale = 1.0f;
    }
    void TearDown() override
    {
        // The open scope is ended before the surfaces it renders into are forgotten. Validation
        // messages are checked last, so those raised while finishing count against this test too.
        vk_render_end();
        g_vk_scale = 1.0f;
        forget_surfaces();
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// Clears of the colour target: the cleared rectangle of one layer takes the colour, every
// other byte keeps what guest memory held.
TEST_F(VkRender, ColourClearsLandWhereScissorOriginAndLayerPutThem)
{
    // The scissor fields are raw register values, while the expected rectangle is in rows and
    // columns of guest memory, with x1 and y1 exclusive.
    struct Case {
        const char *name;
        uint32_t layers, layer;
        bool clip, scissor_on, lower_left;
        uint32_t sx0, sx1, sy0, sy1; // scissor registers
        uint32_t x0, x1, y0, y1;     // expected rectangle; x1 == 0: nothing cleared
    };
    // The lower-left row shows the flip: rows 0..2 counted from the bottom of a target 8 high
    // become 8 - 2 = 6 up to 8 - 0 = 8. A scissor reaching 40 by 30 is cut to the target's 16 by
    // 8. The scissor takes effect on a clear just when both the clip flag and the scissor enable
    // are set.
    const Case cases[] = {
        {"whole target", 1, 0, false, false, false, 0, 0, 0, 0, 0, W, 0, H},
        {"clipped to the scissor", 1, 0, true, true, false, 4, 10, 2, 5, 4, 10, 2, 5},
        {"scissor on, clip flag off", 1, 0, false, true, false, 4, 10, 2, 5, 0, W, 0, H},
        {"clip flag on, scissor off", 1, 0, true, false, false, 4, 10, 2, 5, 0, W, 0, H},
        {"scissor past the target", 1, 0, true, true, false, 12, 40, 6, 30, 12, W, 6, H},
        {"lower-left origin flips the scissor", 1, 0, true, true, true, 0, W, 0, 2, 0, W, 6, H},
        {"empty scissor", 1, 0, true, true, false, 5, 5, 0, H, 0, 0, 0, 0},
        {"second of two layers", 2, 1, false, false, false, 0, 0, 0, 0, 0, W, 0, H},
        {"layer beyond the target", 2, 3, false, false, false, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    // The clear colour as 8-bit unorm: 1.0 gives 0xFF, 0.0 gives 0x00 and 0.2 * 255 = 51 gives
    // 0x33.
    const uint8_t texel[4] = {0xFF, 0x00, 0x33, 0xFF};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch = new_channel();
        uint32_t *r = ch->r3d;
        set_colour_target(ch.get(), RT, W, H, c.layers);
        r[0x360] = fb(1.0f);
        r[0x361] = fb(0.0f);
        r[0x362] = fb(0.2f);
        r[0x363] = fb(1.0f);
        r[0x43E] = c.clip ? 1u << 8 : 0;
        r[0x380] = c.scissor_on;
        // Start in the low half and exclusive end in the high half: 4 | 10 << 16 covers columns 4
        // to 9.
        r[0x381] = c.sx0 | c.sx1 << 16;
        r[0x382] = c.sy0 | c.sy1 << 16;
        r[0x4EB] = c.lower_left;
        // The height in the upper half is what a lower-left origin is flipped against.
        r[0x3FE] = H << 16;
        const uint64_t bytes = (uint64_t)W * H * BPP * c.layers;
        // Noise rather than zeros, so that a stray write outside the rectangle shows up in the
        // comparison.
        const std::vector<uint8_t> before = noise(bytes, 7);
        set_guest(RT, before);

        // Bits 2 to 5 ask for the four colour components and the layer starts at bit 10, so layer
        // 1 gives 0x43C. Bits 0 and 1, depth and stencil, stay clear.
        vk_render_clear(ch.get(), 0x3C | c.layer << 10);
        vk_rt_flush(RT);

        std::vector<uint8_t> want = before;
        // For the cases that clear nothing y1 is 0 and the loop does not run, so the old bytes are
        // expected. That also keeps layer 3 of a two-layer target from indexing past the end of
        // the vector.
        for (uint32_t y = c.y0; y < c.y1; y++)
            for (uint32_t x = c.x0; x < c.x1; x++)
                memcpy(&want[((uint64_t)c.layer * H + y) * W * BPP + x * BPP], texel, 4);
        EXPECT_TRUE(guest(RT, bytes) == want);
        // The next case puts new bytes and perhaps another layer count at the same address, so it
        // must not find this case's surface.
        forget_surfaces();
    }
}

// Clears of some components write those and keep the others, in float, unsigned and
// signed targets, inside the scissor and on the asked layer only.
TEST_F(VkRender, ClearsOfSomeComponentsKeepTheOthers)
{
    // The words go into the colour registers unconverted: float bits for unorm formats, plain
    // integers for the integer ones. Texel bytes of components outside the mask are not looked at,
    // so they may be left out.
    struct Case {
        const char *name;
        uint32_t format, mask, layers, layer;
        uint32_t words[4];
        uint8_t texel[4];
        bool clip;
    };
    // Mask bit 0 is red and bit 3 is alpha, so 3 is red and green and 12 is blue and alpha. The
    // signed -3 is stored as the byte 0xFD.
    const Case cases[] = {
        {"unorm red and green", 0xD5, 3, 1, 0, {fb(1.0f), fb(0.2f), fb(1), fb(1)}, {0xFF, 0x33}},
        {"uint red and green", 0xD9, 3, 1, 0, {7, 200, 9, 9}, {7, 200}},
        {"sint blue and alpha", 0xD8, 12, 1, 0, {1, 1, (uint32_t)-3, 100}, {0, 0, 0xFD, 100}},
        {"unorm green, layer 1, clipped", 0xD5, 2, 2, 1, {0, fb(1.0f), 0, 0}, {0, 0xFF}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch = new_channel();
        uint32_t *r = ch->r3d;
        set_colour_target(ch.get(), RT, W, H, c.layers, c.format);
        memcpy(&r[0x360], c.words, 16);
        r[0x43E] = c.clip ? 1u << 8 : 0;
        r[0x380] = c.clip;
        // These bounds are set for each case but matter just for the clipped one: columns 3 to 8
        // and rows 1 to 3.
        r[0x381] = 3 | 9u << 16;
        r[0x382] = 1 | 4u << 16;
        const uint64_t bytes = (uint64_t)W * H * BPP * c.layers;
        const std::vector<uint8_t> before = noise(bytes, 11);
        set_guest(RT, before);

        // The component mask moves up past the depth and stencil bits: green on layer 1 is 2 << 2
        // | 1 << 10 = 0x408.
        vk_render_clear(ch.get(), c.mask << 2 | c.layer << 10);
        vk_rt_flush(RT);

        std::vector<uint8_t> want = before;
        const uint32_t x0 = c.clip ? 3 : 0, x1 = c.clip ? 9 : W;
        const uint32_t y0 = c.clip ? 1 : 0, y1 = c.clip ? 4 : H;
        for (uint32_t y = y0; y < y1; y++)
            for (uint32_t x = x0; x < x1; x++)
                for (uint32_t k = 0; k < 4; k++)
                    if (c.mask >> k & 1)
                        want[((uint64_t)c.layer * H + y) * W * BPP + x * BPP + k] = c.texel[k];
        EXPECT_TRUE(guest(RT, bytes) == want);
        forget_surfaces();
    }
}

// Depth clears take the clamped clear depth; a stencil-only clear of a format without
// stencil and a clear without a depth target write nothing.
TEST_F(VkRender, DepthClearsTakeTheClampedDepth)
{
    // Here v is the whole clear word: bit 0 asks for depth and bit 1 for stencil.
    struct Case {
        const char *name;
        uint32_t v;
        float depth;
        bool cleared;
        float want;
    };
    const Case cases[] = {
        {"depth", 1, 0.25f, true, 0.25f},
        {"depth above one", 1, 3.0f, true, 1.0f},
        {"depth below zero", 1, -2.0f, true, 0.0f},
        {"depth and stencil on a depth-only format", 3, 0.5f, true, 0.5f},
        {"stencil only on a depth-only format", 2, 0.5f, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch = new_channel();
        set_depth_target(ch.get(), ZT, W, H);
        ch->r3d[0x364] = fb(c.depth);
        const std::vector<uint8_t> before = noise(W * H * 4, 3);
        set_guest(ZT, before);
        vk_render_clear(ch.get(), c.v);
        vk_rt_flush(ZT);
        std::vector<uint8_t> want = before;
        // One value fills the whole target, so the order of texels inside the GOB does not affect
        // the comparison.
        if (c.cleared)
            for (uint32_t i = 0; i < W * H; i++)
                memcpy(&want[i * 4], &c.want, 4);
        EXPECT_TRUE(guest(ZT, W * H * 4) == want);
        forget_surfaces();
    }
}

// One scope serves clears into the same attachments; its area is the least size of them;
// other attachments or another sRGB choice begin a new one; nothing to render into begins
// none.
TEST_F(VkRender, ScopesFollowTheirAttachments)
{
    Channel ch = new_channel();
    set_colour_target(ch.get(), RT, W, H, 1);
    // Twice the colour target's size each way, so the 16 by 8 area expected below can come just
    // from taking the smaller of the two.
    set_depth_target(ch.get(), ZT, 2 * W, 2 * H);
    Surf *rt[8], *zt;
    uint32_t n;
    read_targets(ch.get(), rt, &zt, &n);
    ASSERT_EQ(n, 1u);
    ASSERT_NE(rt[0], nullptr);
    ASSERT_NE(zt, nullptr);
    ASSERT_EQ(render_begin(rt, zt, n, 0, 0), 1);
    EXPECT_EQ(g_rp.ext.width, W);
    EXPECT_EQ(g_rp.ext.height, H);
    EXPECT_EQ(g_rp.open, 1);
    EXPECT_EQ(render_begin(rt, zt, n, 0, 0), 1);
    EXPECT_EQ(g_rp.srgb_write, 0);
    // The attachments are the same as before; the last argument alone changes, and the scope must
    // take on the new sRGB choice.
    EXPECT_EQ(render_begin(rt, zt, n, 0, 1), 1);
    EXPECT_EQ(g_rp.srgb_write, 1);
    // Read-only depth is asked for with no depth target, and the request has to be dropped.
    EXPECT_EQ(render_begin(rt, nullptr, n, 1, 1), 1);
    EXPECT_EQ(g_rp.zt, nullptr);
    EXPECT_EQ(g_rp.zt_ro, 0) << "read-only depth without a depth target";
    vk_render_end();
    EXPECT_EQ(g_rp.open, 0);

    Surf *none[8] = {};
    EXPECT_EQ(render_begin(none, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(g_rp.open, 0);

    // A slot map that skips a block, and targets with missing registers.
    ch->r3d[0x487] = 2 | 1u << 7; // slot 1 from block 1, which is empty
    // The register now announces two slots, but block 1 is still all zero from calloc. The empty
    // slot at the end is not counted, so n stays 1.
    read_targets(ch.get(), rt, &zt, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(rt[1], nullptr);
    // The depth address and size stay set; clearing the enable register alone must be enough to
    // lose the target.
    ch->r3d[0x54E] = 0;
    read_targets(ch.get(), rt, &zt, &n);
    EXPECT_EQ(zt, nullptr);
}

// A clear of a slot the slot map does not send to itself is reported once and still
// clears.
TEST_F(VkRender, ClearOfAnUnmappedSlotIsReportedOnce)
{
    Channel ch = new_channel();
    set_colour_target(ch.get(), RT, W, H, 1);
    ch->r3d[0x360] = fb(1.0f);
    LogCapture log;
    // Bits 6 and up choose the slot, here 2, while the slot map covers slot 0 alone.
    vk_render_clear(ch.get(), 0x3C | 2u << 6);
    vk_render_clear(ch.get(), 0x3C | 2u << 6);
    const std::string text = log.text();
    EXPECT_NE(text.find("vulkan: a clear of color slot 2 under RT_CONTROL 00000001"),
              std::string::npos)
        << text;
    // Searches again from just past the first match; finding nothing shows the second clear added
    // no message.
    EXPECT_EQ(text.find("slot 2", text.find("slot 2") + 1), std::string::npos) << text;
}

TEST_F(VkRender, ViewportFromTheTransformRegisters)
{
    struct Case {
        const char *name;
        float sx, sy, sz, tx, ty, tz;
        uint32_t rect_x, rect_y; // x | width << 16, y | height << 16
        uint32_t origin, swizzle, depth_mode, enable;
        float scale;
        VkViewport want;
    };
    // The plain row gives x = tx - sx = 0, width = 2 * sx = 64, and depth from tz - sz = 0 to tz +
    // sz = 1. With sy = -16, y becomes 16 + 16 = 32 and the height -32. A lower-left origin
    // mirrors against the height 100: y = 100 - 0 = 100 with height -32. Adding the negative y
    // swizzle first turns y into 32 and the height into -32, and mirroring then gives 100 - 32 =
    // 68 and +32.
    const Case cases[] = {
        {"transform", 32, 16, 0.5f, 32, 16, 0.5f, 0, 0, 0, 0, 0, 1, 1, {0, 0, 64, 32, 0, 1}},
        {"negative y scale",
         32,
         -16,
         0.5f,
         32,
         16,
         0.5f,
         0,
         0,
         0,
         0,
         0,
         1,
         1,
         {0, 32, 64, -32, 0, 1}},
        {"lower-left origin flips",
         32,
         16,
         0.5f,
         32,
         16,
         0.5f,
         0,
         0,
         1,
         0,
         0,
         1,
         1,
         {0, 100, 64, -32, 0, 1}},
        {"negative y swizzle flips back",
         32,
         16,
         0.5f,
         32,
         16,
         0.5f,
         0,
         0,
         1,
         3 << 4,
         0,
         1,
         1,
         {0, 68, 64, 32, 0, 1}},
        {"small scale uses the rectangle",
         0.25f,
         0.25f,
         0,
         0,
         0,
         0,
         5 | 20 << 16,
         6 | 10 << 16,
         0,
         0,
         0,
         1,
         1,
         {5, 6, 20, 10, 0.25f, 0.75f}},
        {"zero-to-one depth",
         32,
         16,
         0.5f,
         32,
         16,
         0.25f,
         0,
         0,
         0,
         0,
         1,
         1,
         1,
         {0, 0, 64, 32, 0.25f, 0.75f}},
        {"depth clamped", 32, 16, 2, 32, 16, 0.5f, 0, 0, 0, 0, 0, 1, 1, {0, 0, 64, 32, 0, 1}},
        {"scaled twice", 32, 16, 0.5f, 32, 16, 0.5f, 0, 0, 0, 0, 0, 1, 2, {0, 0, 128, 64, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch = new_channel();
        uint32_t *r = ch->r3d;
        r[0x280] = fb(c.sx);
        r[0x281] = fb(c.sy);
        r[0x282] = fb(c.sz);
        r[0x283] = fb(c.tx);
        r[0x284] = fb(c.ty);
        r[0x285] = fb(c.tz);
        r[0x286] = c.swizzle;
        r[0x300] = c.rect_x;
        r[0x301] = c.rect_y;
        // The depth range that goes with the rectangle. It shows up just in the small-scale row;
        // the others derive depth from sz and tz.
        r[0x302] = fb(0.25f);
        r[0x303] = fb(0.75f);
        r[0x4EB] = c.origin;
        r[0x3FE] = 100u << 16;
        // With 1 the near depth is tz itself instead of tz - sz: tz = 0.25 and sz = 0.5 give 0.25
        // to 0.75.
        r[0x35F] = c.depth_mode;
        r[0x64B] = c.enable;
        // The scale is a global, not a register. Twice the scale doubles position and size but
        // leaves the depth range alone; TearDown puts it back to 1.
        g_vk_scale = c.scale;
        const VkViewport v = vk_render_viewport(r);
        EXPECT_FLOAT_EQ(v.x, c.want.x);
        EXPECT_FLOAT_EQ(v.y, c.want.y);
        EXPECT_FLOAT_EQ(v.width, c.want.width);
        EXPECT_FLOAT_EQ(v.height, c.want.height);
        EXPECT_FLOAT_EQ(v.minDepth, c.want.minDepth);
        EXPECT_FLOAT_EQ(v.maxDepth, c.want.maxDepth);
    }
}

TEST_F(VkRender, DepthClampAndFrontFace)
{
    Channel ch = new_channel();
    uint32_t *r = ch->r3d;
    // The rows differ in bits 11 to 13. Read as a number, that field clamps for 0, 2 and 7 and
    // does not for 1, 3 and 5.
    const struct {
        uint32_t clip;
        int clamp;
    } clamps[] = {{0, 1}, {0x2800, 0}, {0x3800, 1}, {0x800, 0}, {0x1800, 0}, {0x1000, 1}};
    for (const auto &c : clamps) {
        r[0x64F] = c.clip;
        EXPECT_EQ(vk_render_depth_clamp(r), c.clamp) << std::hex << c.clip;
    }
    r[0x280] = fb(32);
    r[0x283] = fb(32);
    r[0x284] = fb(16);
    r[0x64B] = 1;
    // 0x900 and 0x901 are the OpenGL values for clockwise and counter-clockwise. Bit 4 of the
    // origin register reverses the winding and a negative y scale reverses it again, so in the
    // last row the two cancel and 0x901 is counter-clockwise once more.
    const struct {
        float sy;
        uint32_t origin, face;
        VkFrontFace want;
    } faces[] = {
        {16, 0, 0x901, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {16, 0, 0x900, VK_FRONT_FACE_CLOCKWISE},
        {16, 0x10, 0x901, VK_FRONT_FACE_CLOCKWISE},
        {16, 0x10, 0x900, VK_FRONT_FACE_COUNTER_CLOCKWISE},
        {-16, 0x10, 0x901, VK_FRONT_FACE_COUNTER_CLOCKWISE},
    };
    for (const auto &f : faces) {
        r[0x281] = fb(f.sy);
        r[0x4EB] = f.origin;
        r[0x647] = f.face;
        EXPECT_EQ(vk_render_front_face(r), f.want) << f.sy << " " << f.origin << " " << f.face;
    }
}

} // namespace
