// Textures from texture headers on lavapipe under validation. A table of formats (every row
// of the texture format table but ASTC, which has its own test) in block-linear layouts with
// several block heights, levels and layers, and in pitch-linear layouts, is written into
// guest memory, bound through a header, and read back from the image: the bytes match the
// test's own expectation, worked out with its own block-linear layout and its own
// conversions. Shapes (3D, cube, cube array, arrays, a view of part of a chain) are fetched
// texel by texel through the probe shader. Then: refused headers, the cache and its
// freshness checks, render targets read as textures, views and placeholders.
#include "nx/gpu/vk/textures.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "common/log_capture.h"
#include "nx/gpu/texture/etc2_ref.h"
#include "nx/gpu/vk/probe.h"
#include "nx/gpu/vk/samplers.h"
#include "nx/gpu/vk/surf_fixture.h"
#include "probe_fetch_2da_f.h"
#include "probe_fetch_2da_u.h"
#include "probe_fetch_3d_f.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime looks this function up by name, hence the C linkage and the place
// outside the namespace. The line it returns silences race reports with the lavapipe driver in
// their stacks.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libvulkan_lvp.so\n";
}
#endif

namespace {

using namespace surftest;

// Component types of a header's format word.
enum { SNORM = 1, UNORM = 2, SINT = 3, UINT = 4, FLOAT = 7 };

// The four components get the same type, in 3-bit fields from bit 7 up; bits 19 and above stay 0.
// word0(0x08, UNORM) is 0x24908.
uint32_t word0(uint32_t code, uint32_t type)
{
    return code | type << 7 | type << 10 | type << 13 | type << 16;
}

// A texture header from its fields.
struct Hdr {
    // The defaults describe a 1x1 RGBA8 block-linear 2D texture with one level at GVA, so a test
    // sets only the fields it is about.
    uint32_t w0 = word0(0x08, UNORM);
    uint64_t gva = GVA;
    int bl = 1;
    // pitch is in bytes and counts only when bl is 0. bh and bd are powers of two, in GOBs, so bh
    // = 3 means blocks 8 GOBs high.
    uint32_t pitch = 0, bh = 0, bd = 0, levels = 1;
    uint32_t w = 1, h = 1, depth = 1;
    // The tests also use 0 (1D), 2 (3D), 3 (cube), 5 (2D array), 6 (buffer), 7 (2D without mips)
    // and 8 (cube array).
    uint32_t type = 1; // 2D
    uint32_t srgb = 0, base = 0, top = 0;
    // While this is 0 the top level follows from levels, and top is ignored.
    int top_set = 0;

    std::array<uint32_t, 8> words() const
    {
        std::array<uint32_t, 8> t{};
        t[0] = w0;
        t[1] = (uint32_t)gva;
        t[2] = (uint32_t)(gva >> 32) & 0xFFFF;
        // The header version sits at bit 21 and must agree with the type: 0 for a buffer, 2 for
        // pitch-linear, 3 for block-linear.
        t[2] |= (type == 6 ? 0u : bl ? 3u : 2u) << 21;
        // A buffer has no height, so its width less one is spread over two words: 20000 texels
        // store 19999, which is 0 in word 3 and 0x4E1F in word 4.
        if (type == 6) {
            t[3] = (w - 1) >> 16;
            t[4] = (w - 1) & 0xFFFF;
        } else {
            // The low bits mean either the block shape or the pitch in 32-byte units, by layout.
            // bh = 3 with 3 levels gives 0x20000018; a pitch of 128 with one level gives 4.
            t[3] = (bl ? (bh << 3 | bd << 6) : pitch / 32) | (levels - 1) << 28;
            t[4] = (w - 1) & 0xFFFF;
            t[5] = (h - 1) | (depth - 1) << 16;
        }
        // Or-ed in after the branches, since both of them assign word 4 whole.
        t[4] |= srgb << 22 | type << 23;
        t[7] = base | (top_set ? top : levels - 1) << 4;
        return t;
    }
};

// The guest layout the test expects: where level L of layer z starts and how its bytes lie.
struct Guest {
    // bw and bht are the size of a format block in texels and bpp is its size in bytes, so
    // uncompressed formats use 1 x 1.
    uint32_t bw, bht, bpp;
    Hdr h;
    bool is3d;
    // A 3D texture has one layer and d3 slices; for other types d3 is 1 and the slices count as
    // layers.
    uint32_t layers, d3;
    std::vector<BlLayout> lv;
    std::vector<uint64_t> level_off;
    // Bytes from one layer to the next, the whole level chain included.
    uint64_t stride;

    Guest(const Hdr &hdr, uint32_t bw_, uint32_t bh_, uint32_t bpp_)
        : bw(bw_), bht(bh_), bpp(bpp_), h(hdr)
    {
        is3d = h.type == 2;
        // Cubes ignore the header's depth and have 6 faces. A cube array counts cubes: depth 2
        // makes 12 layers.
        const uint32_t depth = h.type == 3 ? 6 : h.type == 8 ? h.depth * 6 : h.depth;
        layers = is3d ? 1 : depth;
        d3 = is3d ? depth : 1;
        uint64_t at = 0;
        // Levels follow one another, each starting where the last one's size ended. The
        // pitch-linear layout is worked out for one level only, whatever the header says.
        for (uint32_t l = 0; l < (h.bl ? h.levels : 1); l++) {
            // Each level halves the size, rounding down but not below 1: 37 x 45 becomes 18 x 22,
            // then 9 x 11. Only a 3D texture's depth shrinks along with it.
            const uint32_t lw = std::max(1u, h.w >> l), lh = std::max(1u, h.h >> l),
                           ld = std::max(1u, d3 >> l);
            lv.emplace_back(cols(lw) * bpp, rows(lh), ld, h.bh, h.bd);
            level_off.push_back(at);
            at += h.bl ? lv.back().size : (uint64_t)rows(lh) * h.pitch * ld;
        }
        if (h.bl) {
            // A layer starts on a block boundary of level 0, so the chain is rounded up to a whole
            // block of 512-byte GOBs. With blocks 2 GOBs high (1024 bytes) a chain of 2560 bytes
            // takes 3072.
            const uint64_t block = 512ull << (lv[0].bh + lv[0].bd);
            stride = (at + block - 1) / block * block;
        } else {
            stride = at;
        }
    }
    // Format blocks across a level, rounded up: 37 texels in 4-texel blocks need 10 columns.
    // rows() does the same for the height.
    uint32_t cols(uint32_t lw) const { return (lw + bw - 1) / bw; }
    uint32_t rows(uint32_t lh) const { return (lh + bht - 1) / bht; }
    uint64_t bytes() const { return stride * layers; }
    // Tight rows of level l of layer z, from guest memory g (starting at the texture).
    std::vector<uint8_t> tight(const std::vector<uint8_t> &g, uint32_t layer, uint32_t l) const
    {
        const uint32_t lw = std::max(1u, h.w >> l), lh = std::max(1u, h.h >> l),
                       ld = std::max(1u, d3 >> l);
        const uint32_t rowb = cols(lw) * bpp, nrows = rows(lh);
        // Tight means no padding of any kind, the form in which expect() and the image readback
        // can be compared byte by byte.
        std::vector<uint8_t> out((size_t)rowb * nrows * ld);
        const uint64_t base = layer * stride + level_off[l];
        for (uint32_t z = 0; z < ld; z++)
            for (uint32_t y = 0; y < nrows; y++)
                for (uint32_t x = 0; x < rowb; x++) {
                    // x counts bytes here, not texels. Pitch-linear rows lie h.pitch apart, and
                    // the padding at their ends is never copied.
                    const uint64_t at =
                        h.bl ? lv[l].at(x, y, z) : ((uint64_t)z * nrows + y) * h.pitch + x;
                    out[((size_t)z * nrows + y) * rowb + x] = g[base + at];
                }
        return out;
    }
};

using probe::image_bytes;

// Widens 5 bits to 8 by repeating the top bits below, the same as x << 3 | x >> 2: 31 gives 255,
// 16 gives 132, 1 gives 8. The mask lets callers pass a shifted word with other fields still
// above.
uint32_t rep5(uint32_t x)
{
    return (x & 31) * 33 >> 2;
}

// What the image holds for a level of guest texels in tight rows: the host format's bytes
// (colour), or the depth words and stencil bytes.
struct Expect {
    // An empty vector means the image has no such aspect to compare, and check_texture skips it.
    std::vector<uint8_t> color, depth, stencil;
};

// Takes tight guest texels and gives the bytes the host image must hold. host matters only for
// packed 24-bit depth, and type only for EAC; a code without a case of its own is expected
// unchanged.
Expect expect(uint32_t code, uint32_t type, VkFormat host, const std::vector<uint8_t> &g,
              uint32_t lw, uint32_t lh, uint32_t ld)
{
    Expect e;
    const uint64_t n = (uint64_t)lw * lh * ld;
    auto u16 = [&](uint64_t i) { return (uint32_t)g[2 * i] | (uint32_t)g[2 * i + 1] << 8; };
    // Reads the first 4 bytes of a texel of bpp bytes. memcpy avoids an unaligned access through a
    // cast pointer.
    auto u32 = [&](uint64_t i, uint32_t bpp) {
        uint32_t v;
        memcpy(&v, &g[i * bpp], 4);
        return v;
    };
    auto put32 = [](std::vector<uint8_t> &v, uint32_t x) {
        v.insert(v.end(), (uint8_t *)&x, (uint8_t *)&x + 4);
    };
    switch (code) {
    case 0x12: // RGBA4
        // Multiplying a nibble by 0x11 repeats it, so 0 stays 0 and 15 becomes 255. The lowest
        // nibble comes first: 0x4321 gives the bytes 11 22 33 44.
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t v = u16(i);
            for (int c = 0; c < 4; c++)
                e.color.push_back((uint8_t)((v >> (4 * c) & 15) * 0x11));
        }
        return e;
    case 0x13: // A5B5G5R1
        // The single bit is the lowest here, so it makes the first byte and the 5-bit fields start
        // at bit 1: 0x003F gives FF FF 00 00.
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t v = u16(i);
            e.color.push_back(v & 1 ? 255 : 0);
            e.color.push_back((uint8_t)rep5(v >> 1));
            e.color.push_back((uint8_t)rep5(v >> 6));
            e.color.push_back((uint8_t)rep5(v >> 11));
        }
        return e;
    case 0x14: // RGB5A1
        // Here the single bit is the highest and makes the last byte: 0x8000 gives 00 00 00 FF.
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t v = u16(i);
            e.color.push_back((uint8_t)rep5(v));
            e.color.push_back((uint8_t)rep5(v >> 5));
            e.color.push_back((uint8_t)rep5(v >> 10));
            e.color.push_back(v & 0x8000 ? 255 : 0);
        }
        return e;
    case 0x02: // RGB32F
        // The image holds four components, so 12 guest bytes become 16. The added word is 1.0f, an
        // opaque alpha.
        for (uint64_t i = 0; i < n; i++) {
            e.color.insert(e.color.end(), &g[12 * i], &g[12 * i] + 12);
            put32(e.color, 0x3F800000);
        }
        return e;
    case 0x0D:
    case 0x0E:
    case 0x29:
    case 0x2A:
    case 0x2B:
        for (uint64_t i = 0; i < n; i++) {
            const uint32_t v = u32(i, 4);
            // Two packings of the same fields: for the word 0x12345678, codes 0E and 29 give depth
            // 0x123456 and stencil 0x78, while 0D and 2B give depth 0x345678 and stencil 0x12.
            const bool s8d24 = code == 0x0E || code == 0x29;
            const uint32_t z = s8d24 ? v >> 8 : v & 0xFFFFFF;
            // Code 2A has no stencil in the guest word, yet the expectation is a stencil plane of
            // zeros, so stray bits of the unused byte must not show up.
            const uint32_t s = code == 0x2A ? 0 : s8d24 ? v & 0xFF : v >> 24;
            // With a float depth format on the host the 24-bit value is scaled by 2^24 - 1, so
            // 0xFFFFFF becomes exactly 1.0. The division is done in double and rounded to float
            // once.
            if (host == VK_FORMAT_D32_SFLOAT_S8_UINT) {
                const float f = (float)(z / 16777215.0);
                uint32_t b;
                memcpy(&b, &f, 4);
                put32(e.depth, b);
            } else {
                // Otherwise the 24 bits stay an integer in a 32-bit word whose top byte is 0;
                // check_texture clears that byte in the readback to match.
                put32(e.depth, z);
            }
            e.stencil.push_back((uint8_t)s);
        }
        return e;
    case 0x30: // D32F S8
        // A guest texel is 8 bytes: the depth float, then the stencil in byte 4. The last three
        // bytes are not looked at.
        for (uint64_t i = 0; i < n; i++) {
            put32(e.depth, u32(i, 8));
            e.stencil.push_back(g[8 * i + 4]);
        }
        return e;
    case 0x2F:
    case 0x3A: e.depth = g; return e;
    case 0x06:
    case 0x0A:
    case 0x0B:
    case 0x19:
    case 0x1A: {
        // Formats marked two have 16-byte blocks made of two 8-byte halves: alpha then colour for
        // 0B, the first then the second channel for 1A.
        const bool eac = code == 0x19 || code == 0x1A, two = code == 0x0B || code == 0x1A;
        // pb is the decoded texel's size: one 16-bit channel for 19, two for 1A, and RGBA8 for the
        // ETC2 colour formats.
        const uint32_t bb = two ? 16 : 8, bwide = (lw + 3) / 4, pb = code == 0x19 ? 2 : 4;
        e.color.resize(n * pb);
        for (uint32_t z = 0; z < ld; z++)
            for (uint32_t y = 0; y < lh; y++)
                for (uint32_t x = 0; x < lw; x++) {
                    // Finds the block holding the texel. In a level 37 texels wide there are 10
                    // blocks to a row, so texel (5, 9) lies in block 2 * 10 + 1 = 21, at (1, 1)
                    // inside it.
                    const uint8_t *blk =
                        &g[(((size_t)z * ((lh + 3) / 4) + y / 4) * bwide + x / 4) * bb];
                    uint8_t *o = &e.color[(((size_t)z * lh + y) * lw + x) * pb];
                    if (eac) {
                        // Each channel has its own 8-byte block and gives 2 output bytes; the
                        // signed variant differs only in how eac_texel reads the block.
                        for (uint32_t c = 0; c < pb / 2; c++) {
                            const uint16_t v = etc2ref::eac_texel(blk + 8 * c, (int)(x % 4),
                                                                  (int)(y % 4), type == SNORM);
                            memcpy(o + 2 * c, &v, 2);
                        }
                    } else {
                        etc2ref::Rgba c = etc2ref::rgb_texel(two ? blk + 8 : blk, (int)(x % 4),
                                                             (int)(y % 4), code == 0x0A);
                        // The colour half has no alpha of its own in this format, so the value
                        // from the first half replaces what rgb_texel returned.
                        if (two)
                            c.a = etc2ref::alpha_texel(blk, (int)(x % 4), (int)(y % 4));
                        o[0] = (uint8_t)c.r;
                        o[1] = (uint8_t)c.g;
                        o[2] = (uint8_t)c.b;
                        o[3] = (uint8_t)c.a;
                    }
                }
        return e;
    }
    default: e.color = g; return e;
    }
}

// The renderer starts once for the suite, and each test runs with the Vulkan lock held from SetUp
// to TearDown. Surfaces are forgotten between tests because they share the same guest addresses.
class VkTextures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_renderer("textures test"); }
    void SetUp() override { vk_lock(); }
    void TearDown() override
    {
        forget_surfaces();
        vk_tex_shutdown();
        vk_finish();
        vk_unlock();
        // Checked last, so that messages raised by the cleanup and the final wait count against
        // the test too.
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// One row of the table; code and type make the header's first word, and the block size drives the
// Guest layout.
struct Format {
    const char *name;
    uint32_t code, type;
    uint32_t bw, bh, bpp; // guest block
};

// The order matters: FORMATS[7] is picked by index further down and must stay a plain 4-byte
// format, and a row's place sets its noise seed and block height in the format test.
const Format FORMATS[] = {
    {"RGBA32F", 0x01, FLOAT, 1, 1, 16},     {"RGBA32UI", 0x01, UINT, 1, 1, 16},
    {"RGB32F", 0x02, FLOAT, 1, 1, 12},      {"RGBA16 unorm", 0x03, UNORM, 1, 1, 8},
    {"RGBA16F", 0x03, FLOAT, 1, 1, 8},      {"RG32 sint", 0x04, SINT, 1, 1, 8},
    {"ETC2 RGB", 0x06, UNORM, 4, 4, 8},     {"RGBA8 (07)", 0x07, UNORM, 1, 1, 4},
    {"RGBA8 snorm", 0x08, SNORM, 1, 1, 4},  {"RGBA8 uint", 0x08, UINT, 1, 1, 4},
    {"A2B10G10R10", 0x09, UNORM, 1, 1, 4},  {"ETC2 RGB A1", 0x0A, UNORM, 4, 4, 8},
    {"ETC2 RGBA", 0x0B, UNORM, 4, 4, 16},   {"RG16 float", 0x0C, FLOAT, 1, 1, 4},
    {"D24S8 (0D)", 0x0D, UNORM, 1, 1, 4},   {"S8D24 (0E)", 0x0E, UNORM, 1, 1, 4},
    {"R32F", 0x0F, FLOAT, 1, 1, 4},         {"R32 sint", 0x0F, SINT, 1, 1, 4},
    {"BC6H signed", 0x10, FLOAT, 4, 4, 16}, {"BC6H", 0x11, FLOAT, 4, 4, 16},
    {"RGBA4", 0x12, UNORM, 1, 1, 2},        {"A5B5G5R1", 0x13, UNORM, 1, 1, 2},
    {"RGB5A1", 0x14, UNORM, 1, 1, 2},       {"B5G6R5", 0x15, UNORM, 1, 1, 2},
    {"BC7", 0x17, UNORM, 4, 4, 16},         {"RG8 snorm", 0x18, SNORM, 1, 1, 2},
    {"EAC R11", 0x19, UNORM, 4, 4, 8},      {"EAC R11 signed", 0x19, SNORM, 4, 4, 8},
    {"EAC RG11", 0x1A, UNORM, 4, 4, 16},    {"EAC RG11 signed", 0x1A, SNORM, 4, 4, 16},
    {"R16 uint", 0x1B, UINT, 1, 1, 2},      {"R16F", 0x1B, FLOAT, 1, 1, 2},
    {"R8 (1C)", 0x1C, UNORM, 1, 1, 1},      {"R8 sint (1D)", 0x1D, SINT, 1, 1, 1},
    {"E5B9G9R9", 0x20, FLOAT, 1, 1, 4},     {"B10G11R11F", 0x21, FLOAT, 1, 1, 4},
    {"BC1", 0x24, UNORM, 4, 4, 8},          {"BC2", 0x25, UNORM, 4, 4, 16},
    {"BC3", 0x26, UNORM, 4, 4, 16},         {"BC4", 0x27, UNORM, 4, 4, 8},
    {"BC4 signed", 0x27, SNORM, 4, 4, 8},   {"BC5", 0x28, UNORM, 4, 4, 16},
    {"S8D24 (29)", 0x29, UNORM, 1, 1, 4},   {"D24X8", 0x2A, UNORM, 1, 1, 4},
    {"D24S8 (2B)", 0x2B, UNORM, 1, 1, 4},   {"D32F", 0x2F, FLOAT, 1, 1, 4},
    {"D32F S8", 0x30, FLOAT, 1, 1, 8},      {"D16", 0x3A, UNORM, 1, 1, 2},
};

// Writes noise over the texture's guest bytes, binds the header, and checks every level and
// layer of the image against the expectation. "" when all match.
std::string check_texture(const Format &f, const Hdr &h, uint32_t seed)
{
    // The layout comes first because it tells how much guest memory to fill. The noise must be in
    // place before the lookup, which reads it for the upload.
    Guest g(h, f.bw, f.bh, f.bpp);
    std::vector<uint8_t> mem = noise(g.bytes(), seed);
    set_guest(h.gva, mem);
    const std::array<uint32_t, 8> w = h.words();
    const VkFmt vf = vk_tic_format(w[0], 0);
    Surf *t = vk_tex_from_tic(w.data());
    // A format the device cannot sample must be refused, so no texture is then the right answer
    // and nothing is left to compare.
    if (!(vk_format_features(vf.vk) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
        return t ? "a format the device cannot sample was answered" : "";
    if (!t)
        return "no texture";
    // The shape is compared before the contents, since the readback below uses the texture's own
    // level count and would compare the wrong bytes if it differed.
    if (t->layers != g.layers || t->depth3d != g.d3 || t->levels != g.lv.size() ||
        t->layer_size != g.stride)
        return "shape: layers " + std::to_string(t->layers) + " levels " +
               std::to_string(t->levels) + " stride " + std::to_string(t->layer_size) +
               ", expected " + std::to_string(g.layers) + ", " + std::to_string(g.lv.size()) +
               ", " + std::to_string(g.stride);
    for (uint32_t layer = 0; layer < g.layers; layer++)
        for (uint32_t l = 0; l < t->levels; l++) {
            const uint32_t lw = std::max(1u, h.w >> l), lh = std::max(1u, h.h >> l),
                           ld = std::max(1u, g.d3 >> l);
            // The host format is taken from the texture itself, because a packed depth format may
            // end up as D24 or as D32F on different devices.
            const Expect e = expect(f.code, f.type, t->f.vk, g.tight(mem, layer, l), lw, lh, ld);
            const std::string where =
                "layer " + std::to_string(layer) + " level " + std::to_string(l);
            if (!e.color.empty() &&
                image_bytes(t, l, layer, VK_IMAGE_ASPECT_COLOR_BIT, e.color.size()) != e.color)
                return where + ": colour bytes differ";
            if (!e.depth.empty()) {
                std::vector<uint8_t> d =
                    image_bytes(t, l, layer, VK_IMAGE_ASPECT_DEPTH_BIT, e.depth.size());
                // Each depth texel comes back as 4 bytes with the value in the low three, so bytes
                // 3, 7, 11 and so on are zeroed.
                if (t->f.vk == VK_FORMAT_D24_UNORM_S8_UINT)
                    for (size_t i = 3; i < d.size(); i += 4)
                        d[i] = 0; // the copy leaves the top byte undefined
                if (d != e.depth)
                    return where + ": depth differs";
            }
            if (!e.stencil.empty() && image_bytes(t, l, layer, VK_IMAGE_ASPECT_STENCIL_BIT,
                                                  e.stencil.size()) != e.stencil)
                return where + ": stencil differs";
        }
    return "";
}

TEST_F(VkTextures, EveryFormatInBlockLinearAndPitchLayoutsUploadsExactly)
{
    uint32_t seed = 1;
    for (const Format &f : FORMATS) {
        // Depth formats are tried as a single-layer 2D texture, the others as a 2-layer array
        // (type 5).
        const bool depth = f.code == 0x0D || f.code == 0x0E || (f.code >= 0x29 && f.code <= 0x30) ||
                           f.code == 0x3A;
        // Block-linear: odd size, 3 levels, 2 layers, a block height that comes round.
        Hdr bl;
        bl.w0 = word0(f.code, f.type);
        bl.w = 37;
        bl.h = 45;
        bl.levels = 3;
        bl.type = depth ? 1 : 5;
        bl.depth = depth ? 1 : 2;
        // Follows the seed, so successive formats get 1, 2, 3, 4, 5, 0 and then start over.
        bl.bh = seed % 6;
        EXPECT_EQ(check_texture(f, bl, seed), "") << f.name << ", block-linear";
        // The next lookup uses the same address, so the cached surface is dropped first.
        forget_surfaces();
        // Pitch-linear: one level, rows padded to a 32-byte multiple.
        Hdr pl = bl;
        pl.bl = 0;
        pl.levels = 1;
        pl.type = 1;
        pl.depth = 1;
        // Adding 63 instead of 31 leaves at least 32 bytes of padding on each row, so an upload
        // that took rows as tight would fail. For RGBA8, 37 * 4 = 148 bytes give a pitch of 192,
        // where 160 would do.
        pl.pitch = ((37 + f.bw - 1) / f.bw * f.bpp + 63) / 32 * 32;
        EXPECT_EQ(check_texture(f, pl, seed + 100), "") << f.name << ", pitch-linear";
        forget_surfaces();
        seed++;
    }
}

TEST_F(VkTextures, BlockHeightsShapesAndPartialChainsUploadExactly)
{
    // Only the block size and the plain byte copy in expect() are used from this row; the header
    // built below has code 08, which has the same texel layout.
    const Format rgba8 = FORMATS[7];
    struct Row {
        const char *name;
        uint32_t type, w, h, depth, levels, bh, bd;
    };
    // bh and bd are powers of two. The sizes reach over block edges, as 257 rows do with blocks of
    // 32 GOBs (256 rows), or stay far below one block, as 20 rows do.
    const Row rows[] = {
        {"1 GOB", 1, 70, 9, 1, 1, 0, 0},
        {"2 GOBs", 1, 70, 20, 1, 2, 1, 0},
        {"4 GOBs", 1, 70, 40, 1, 3, 2, 0},
        {"8 GOBs", 1, 130, 70, 1, 3, 3, 0},
        {"16 GOBs", 1, 64, 130, 1, 3, 4, 0},
        {"32 GOBs", 1, 33, 257, 1, 3, 5, 0},
        {"32 GOBs, small", 1, 20, 20, 1, 3, 5, 0},
        {"2D array", 5, 40, 24, 3, 3, 2, 0},
        {"3D", 2, 24, 20, 4, 3, 1, 1},
        {"cube", 3, 16, 16, 1, 3, 1, 0},
        {"cube array", 8, 8, 8, 2, 2, 0, 0},
        {"2D without mips", 7, 30, 30, 1, 1, 1, 0},
        {"1D", 0, 100, 1, 1, 1, 0, 0},
    };
    uint32_t seed = 500;
    for (const Row &r : rows) {
        Hdr h;
        h.w0 = word0(0x08, UNORM);
        h.type = r.type;
        h.w = r.w;
        h.h = r.h;
        h.depth = r.depth;
        h.levels = r.levels;
        h.bh = r.bh;
        h.bd = r.bd;
        // A fresh seed for each shape, so leftovers of the row before cannot pass for the right
        // texels.
        EXPECT_EQ(check_texture(rgba8, h, seed++), "") << r.name;
        forget_surfaces();
    }
}

// The probe fetches every texel of every level and layer through the texture's own view.
TEST_F(VkTextures, ShadersFetchEveryTexelOfTheShapes)
{
    // Three shaders: a float fetch from a 2D array, a float fetch from a 3D texture, and an
    // integer fetch for raw words.
    probe::Probe p2 = PROBE_MAKE(probe_fetch_2da_f), p3 = PROBE_MAKE(probe_fetch_3d_f),
                 pu = PROBE_MAKE(probe_fetch_2da_u);
    uint32_t tsc[8] = {2 | 2 << 3 | 2 << 6, 1 | 1 << 4 | 2 << 6, 15 << 12};
    VkSampler smp = vk_sampler(tsc, 0, 0);
    struct Row {
        const char *name;
        uint32_t type, w, h, depth, levels, bh, raw;
    };
    const Row rows[] = {
        {"2D, 3 levels", 1, 21, 13, 1, 3, 1, 0}, {"2D array", 5, 9, 7, 3, 2, 0, 0},
        {"cube", 3, 8, 8, 1, 2, 0, 0},           {"3D", 2, 6, 5, 4, 2, 0, 0},
        {"raw words", 1, 11, 6, 1, 1, 0, 1},
    };
    for (const Row &r : rows) {
        Hdr h;
        h.w0 = word0(0x08, UNORM);
        h.type = r.type;
        h.w = r.w;
        h.h = r.h;
        h.depth = r.depth;
        h.levels = r.levels;
        h.bh = r.bh;
        Guest g(h, 1, 1, 4);
        std::vector<uint8_t> mem = noise(g.bytes(), 77 + r.type);
        set_guest(h.gva, mem);
        const std::array<uint32_t, 8> w = h.words();
        // The raw lookup gives a texture whose texel is one 32-bit integer, so the shader returns
        // the four guest bytes as a single word.
        Surf *t = r.raw ? vk_tex_from_tic_raw(w.data()) : vk_tex_from_tic(w.data());
        ASSERT_NE(t, nullptr) << r.name;
        const bool is3d = r.type == 2;
        // All but 3D textures are viewed as 2D arrays, so one shader serves them and a cube's
        // faces are fetched as layers 0 to 5.
        const uint32_t vt = is3d ? VK_IMAGE_VIEW_TYPE_3D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        VkImageView v = vk_tex_view(t, vt, 0, 0, 0);
        ASSERT_NE(v, VK_NULL_HANDLE) << r.name;
        std::vector<probe::Texel> at;
        std::vector<uint32_t> want;
        for (uint32_t layer = 0; layer < g.layers; layer++)
            for (uint32_t l = 0; l < t->levels; l++) {
                const std::vector<uint8_t> tight = g.tight(mem, layer, l);
                const uint32_t lw = std::max(1u, r.w >> l), lh = std::max(1u, r.h >> l),
                               ld = std::max(1u, g.d3 >> l);
                for (uint32_t z = 0; z < ld; z++)
                    for (uint32_t y = 0; y < lh; y++)
                        for (uint32_t x = 0; x < lw; x++) {
                            // The third coordinate is the slice of a 3D texture or the array layer
                            // of the others. at and want are filled in step, so index i means the
                            // same texel in both.
                            at.push_back({x, y, is3d ? z : layer, l});
                            uint32_t texel;
                            memcpy(&texel, &tight[(((size_t)z * lh + y) * lw + x) * 4], 4);
                            want.push_back(texel);
                        }
            }
        // The upload leaves the image in a layout of its own choosing; this moves it to the one
        // named to probe::run and makes the upload visible to the compute shader.
        vk_surf_use(vk_cmd(), t, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        const std::vector<probe::Texel> got =
            probe::run(r.raw  ? pu
                       : is3d ? p3
                              : p2,
                       v, smp, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, at);
        ASSERT_EQ(got.size(), at.size());
        int bad = 0;
        // Stops after five wrong texels per shape, which keeps a wholly wrong image from flooding
        // the log.
        for (size_t i = 0; i < at.size() && bad < 5; i++) {
            uint32_t texel = 0;
            if (r.raw) {
                texel = got[i][0];
            } else {
                const std::array<float, 4> c = probe::as_float(got[i]);
                // Turns the normalised floats back into bytes: 200 is fetched as about 0.7843, and
                // rounding 0.7843 * 255 gives 200 again. Component k goes to byte k, as in guest
                // memory.
                for (int k = 0; k < 4; k++)
                    texel |= (uint32_t)lroundf(c[k] * 255.0f) << (8 * k);
            }
            if (texel != want[i]) {
                ADD_FAILURE() << r.name << ": texel " << at[i][0] << "," << at[i][1] << ","
                              << at[i][2] << " level " << at[i][3] << " is " << std::hex << texel
                              << ", expected " << want[i];
                bad++;
            }
        }
        forget_surfaces();
    }
    probe::destroy(p2);
    probe::destroy(p3);
    probe::destroy(pu);
}

} // namespace

namespace {

// A header for one level of block-linear RGBA8 at GVA, with blocks one GOB high.
Hdr rgba8(uint32_t w, uint32_t h)
{
    Hdr x;
    x.w = w;
    x.h = h;
    return x;
}

TEST_F(VkTextures, HeadersThatCannotBeMadeAreRefusedWithOneLine)
{
    // Valid memory lies behind the headers that use GVA itself, so their refusal comes from the
    // header's fields and not from an unmapped address.
    set_guest(GVA, noise(0x10000, 3));
    struct Row {
        const char *name;
        Hdr h;
        const char *line; // the start of the line logged, or "" for none
    };
    std::vector<Row> rows;
    {
        Hdr h = rgba8(16, 16);
        h.gva = 0;
        rows.push_back({"address 0", h, ""});
        h = rgba8(16, 16);
        h.w0 = word0(0x7E, UNORM);
        rows.push_back({"unknown format", h, "vulkan: unsupported texture format 7e"});
        h = rgba8(20000, 4);
        rows.push_back({"too wide", h, ""});
        h = rgba8(4, 4);
        h.type = 5;
        h.depth = 3000;
        rows.push_back({"too many layers", h, ""});
        // A row needs 40 * 4 = 160 bytes, more than the pitch of 128.
        h = rgba8(40, 4);
        h.bl = 0;
        h.pitch = 128;
        rows.push_back({"pitch shorter than a row", h,
                        "vulkan: a pitch-linear texture's pitch (128 bytes) is shorter"});
        h = rgba8(20000, 1);
        h.type = 6;
        rows.push_back({"long buffer texture", h, "vulkan: a buffer texture of 20000 texels"});
        // The texture takes 256 * 256 * 4 = 0x40000 bytes but starts 0x10000 before the end of the
        // mapping.
        h = rgba8(256, 256);
        h.gva = GVA + SIZE - 0x10000;
        rows.push_back({"past the mapping", h, "vulkan: the texture at"});
        // The address leaves 16 MiB below the 48-bit limit, and the texture needs 512 MiB.
        h = rgba8(16384, 8192);
        h.gva = 0xFFFFFF000000ull;
        rows.push_back({"past the address space", h, ""});
        h = rgba8(1024, 1024);
        h.bh = 5;
        h.levels = 11;
        h.gva = GVA + SIZE - 0x100000;
        rows.push_back({"levels past the mapping", h, ""});
    }
    for (const Row &r : rows) {
        LogCapture log;
        std::array<uint32_t, 8> w = r.h.words();
        // Looked up twice, because a header that is bound again must be refused again without
        // logging its line a second time.
        EXPECT_EQ(vk_tex_from_tic(w.data()), nullptr) << r.name;
        EXPECT_EQ(vk_tex_from_tic(w.data()), nullptr) << r.name;
        const std::string text = log.text();
        if (*r.line) {
            // rfind from position 0 finds the text only at the very start, so this tests a prefix;
            // the newline count then proves there was a single line.
            EXPECT_EQ(text.rfind(r.line, 0), 0u) << r.name << ": " << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << r.name << ": " << text;
        }
    }
    // Header versions and types must agree: version 0 is a buffer, and only it.
    Hdr h = rgba8(16, 16);
    std::array<uint32_t, 8> w = h.words();
    // Clears the version field, leaving a 2D type under the version that belongs to buffers.
    w[2] &= ~(7u << 21);
    EXPECT_EQ(vk_tex_from_tic(w.data()), nullptr) << "version 0, 2D";
    h.type = 6;
    w = h.words();
    w[2] |= 3u << 21;
    EXPECT_EQ(vk_tex_from_tic(w.data()), nullptr) << "version 3, buffer";
    // A raw read needs an RGBA8 texture.
    h = rgba8(16, 16);
    // R32F also has 4 bytes per texel, so this shows that the raw lookup goes by the format and
    // not by the texel size.
    h.w0 = word0(0x0F, FLOAT);
    w = h.words();
    EXPECT_EQ(vk_tex_from_tic_raw(w.data()), nullptr);
}

TEST_F(VkTextures, HeaderFieldsGiveTheShape)
{
    set_guest(GVA, noise(0x200000, 4));
    Hdr cube = rgba8(16, 16);
    cube.type = 3;
    cube.depth = 3; // ignored: a cube has 6 faces
    std::array<uint32_t, 8> w = cube.words();
    Surf *t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->layers, 6u);
    EXPECT_EQ(t->type, VK_IMAGE_VIEW_TYPE_CUBE);
    Hdr ca = rgba8(16, 16);
    ca.type = 8;
    ca.depth = 2;
    w = ca.words();
    t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->layers, 12u);
    // Base level 2 of a 5-level chain: past levels 0 and 1, the chain's layer stride kept.
    Hdr chain = rgba8(64, 64);
    chain.gva = GVA + 0x100000;
    chain.levels = 5;
    chain.bh = 3;
    chain.type = 5;
    chain.depth = 2;
    chain.base = 2;
    chain.top = 4;
    chain.top_set = 1;
    Guest g(chain, 1, 1, 4);
    w = chain.words();
    t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->gva, chain.gva + g.level_off[2]);
    EXPECT_EQ(t->w, 16u);
    EXPECT_EQ(t->levels, 3u);
    EXPECT_EQ(t->layer_size, g.stride);
    // The levels never exceed what the size has.
    Hdr many = rgba8(8, 4);
    // An 8 x 4 texture has the levels 8 x 4, 4 x 2, 2 x 1 and 1 x 1, so the nine asked for become
    // four.
    many.levels = 9;
    w = many.words();
    t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->levels, 4u);
}

TEST_F(VkTextures, TheCacheUploadsAgainOnlyWhenMemoryChanged)
{
    Hdr h = rgba8(64, 64);
    Guest g(h, 1, 1, 4);
    std::vector<uint8_t> a = noise(g.bytes(), 10), b = noise(g.bytes(), 11);
    set_guest(GVA, a);
    const std::array<uint32_t, 8> w = h.words();
    Surf *t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    // Taken after the first lookup, which has already uploaded, so the counts below are relative
    // to a filled cache entry.
    const uint64_t up = g_vk_tex_uploads;
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up);
    // Reads the image behind t. The lookups must keep returning the same surface, with new content
    // uploaded into it in place.
    auto content = [&] { return image_bytes(t, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 64 * 64 * 4); };
    // A CPU write is found at an invalidation, or at the next due check.
    set_guest(GVA, b);
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up) << "checked already this present";
    vk_tex_invalidate_all();
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up + 1);
    EXPECT_EQ(content(), g.tight(b, 0, 0));
    set_guest(GVA, a);
    // Moving the present counter on makes the entry due for a check without presenting anything.
    g_vk_present += 30;
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up + 2);
    EXPECT_EQ(content(), g.tight(a, 0, 0));
    // An unchanged check uploads nothing.
    g_vk_present += 30;
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up + 2);
    // A write of the GPU side is seen in the same present.
    gmem_write(GVA, b.data(), b.size());
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up + 3);
    EXPECT_EQ(content(), g.tight(b, 0, 0));
}

TEST_F(VkTextures, StableLargeTexturesAreCheckedBySampling)
{
    Hdr h = rgba8(512, 512); // 1 MiB
    Guest g(h, 1, 1, 4);
    set_guest(GVA, noise(g.bytes(), 12));
    const std::array<uint32_t, 8> w = h.words();
    Surf *t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    // Each due check of unchanged memory rehashes it in full until 40 have found nothing.
    for (int i = 0; i < 200 && t->stable < 40; i++) {
        g_vk_present += 21;
        ASSERT_EQ(vk_tex_from_tic(w.data()), t);
    }
    ASSERT_GE(t->stable, 40u);
    const uint64_t full = g_vk_tex_rehashes;
    g_vk_present += 30;
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    // The unchanged rehash count alone could mean that no check took place; t->checked being the
    // current present shows that one did.
    EXPECT_EQ(g_vk_tex_rehashes, full) << "the next check samples";
    EXPECT_EQ(t->checked, g_vk_present);
    // A change the samples see is uploaded.
    std::vector<uint8_t> b = noise(g.bytes(), 13);
    set_guest(GVA, b);
    const uint64_t up = g_vk_tex_uploads;
    g_vk_present += 30;
    EXPECT_EQ(vk_tex_from_tic(w.data()), t);
    EXPECT_EQ(g_vk_tex_uploads, up + 1);
    EXPECT_EQ(t->stable, 0u);
}

TEST_F(VkTextures, DrawnRenderTargetsAreReadDirectly)
{
    // The clear colour is passed as float bits: 0x3F800000 is 1.0, so this is opaque red.
    const uint32_t red[4] = {0x3F800000, 0, 0, 0x3F800000};
    struct Row {
        const char *name;
        uint32_t rt_code;
        bool itself;
        uint8_t first[4]; // the texture's first texel
    };
    const Row rows[] = {
        {"RGBA8 target", 0xD5, true, {255, 0, 0, 255}},
        // The texture reads the target's bytes as they lie in memory: blue first.
        {"BGRA8 target", 0xCF, false, {0, 0, 255, 255}},
    };
    for (const Row &r : rows) {
        Surf *rt = vk_rt(GVA, 32, 16, r.rt_code, 0x1000, 0, 32 * 4);
        ASSERT_NE(rt, nullptr) << r.name;
        // The colour is drawn by the GPU and not written to guest memory by the test, so the
        // texture below has to get it from the render target.
        gpu_clear(rt, 0, 0, 32, 16, red);
        Hdr h = rgba8(32, 16);
        // Describes the same bytes as the target: 32 texels of 4 bytes make the 128-byte pitch.
        h.bl = 0;
        h.pitch = 128;
        const std::array<uint32_t, 8> w = h.words();
        Surf *t = vk_tex_from_tic(w.data());
        ASSERT_NE(t, nullptr) << r.name;
        // When the formats agree the target itself is returned; when the byte order differs, a
        // separate surface with the target's bytes is.
        EXPECT_EQ(t == rt, r.itself) << r.name;
        EXPECT_EQ(t->f.vk, VK_FORMAT_R8G8B8A8_UNORM) << r.name;
        const std::vector<uint8_t> px =
            image_bytes(t, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 32 * 16 * 4);
        EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 4),
                  std::vector<uint8_t>(r.first, r.first + 4))
            << r.name;
        // A snapshot keeps the content that later drawing replaces.
        Surf *snap = vk_rt_snapshot(rt);
        ASSERT_NE(snap, nullptr);
        EXPECT_NE(snap, rt);
        const uint32_t zero[4] = {};
        gpu_clear(rt, 0, 0, 32, 16, zero);
        // Byte 3 is alpha in both byte orders. It is 255 from the red clear, while the second
        // clear would have left 0.
        EXPECT_EQ(image_bytes(snap, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 32 * 16 * 4)[3], 255)
            << r.name;
        forget_surfaces();
    }
    EXPECT_EQ(vk_rt_snapshot(nullptr), nullptr);
}

TEST_F(VkTextures, ViewsAndPlaceholders)
{
    set_guest(GVA, noise(0x10000, 5));
    Hdr h = rgba8(16, 16);
    std::array<uint32_t, 8> w = h.words();
    Surf *t = vk_tex_from_tic(w.data());
    ASSERT_NE(t, nullptr);
    const uint32_t identity = 0;
    VkImageView v2 = vk_tex_view(t, VK_IMAGE_VIEW_TYPE_2D, 0, identity, 0);
    EXPECT_NE(v2, VK_NULL_HANDLE);
    // The same arguments must find the kept view instead of making another; the sRGB flag on the
    // next line is part of what tells views apart.
    EXPECT_EQ(vk_tex_view(t, VK_IMAGE_VIEW_TYPE_2D, 0, identity, 0), v2);
    EXPECT_NE(vk_tex_view(t, VK_IMAGE_VIEW_TYPE_2D, 1, identity, 0), v2) << "the sRGB twin";
    // A 2D image with one layer cannot be seen as 3D or as a cube, and 9 is no view type. These
    // refusals take up none of the six places counted below.
    EXPECT_EQ(vk_tex_view(t, VK_IMAGE_VIEW_TYPE_3D, 0, identity, 0), VK_NULL_HANDLE);
    EXPECT_EQ(vk_tex_view(t, VK_IMAGE_VIEW_TYPE_CUBE, 0, identity, 0), VK_NULL_HANDLE);
    EXPECT_EQ(vk_tex_view(t, 9, 0, identity, 0), VK_NULL_HANDLE);
    // Six views are kept; a seventh puts out the oldest.
    for (uint32_t m = 1; m <= 5; m++)
        EXPECT_NE(vk_tex_view(t, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, m * 0x1111, 0), VK_NULL_HANDLE);
    EXPECT_EQ(t->nsv, 6);
    for (int i = 0; i < t->nsv; i++)
        EXPECT_NE(t->sv[i].v, v2) << "the oldest view was put out";
    // Placeholders read as zeros.
    for (uint32_t type : {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_VIEW_TYPE_CUBE,
                          VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY})
        for (uint32_t kind = 0; kind < 4; kind++)
            EXPECT_NE(vk_null_view(type, kind), VK_NULL_HANDLE) << type << " " << kind;
    // 1D is not offered, 7 is past the last Vulkan view type, and kinds end at 3.
    EXPECT_EQ(vk_null_view(VK_IMAGE_VIEW_TYPE_1D, 0), VK_NULL_HANDLE);
    EXPECT_EQ(vk_null_view(7, 0), VK_NULL_HANDLE);
    EXPECT_EQ(vk_null_view(1, 4), VK_NULL_HANDLE);
    probe::Probe p = PROBE_MAKE(probe_fetch_2da_f);
    uint32_t tsc[8] = {2 | 2 << 3 | 2 << 6, 1 | 1 << 4 | 1 << 6};
    const std::vector<probe::Texel> got =
        probe::run(p, vk_null_view(VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0), vk_sampler(tsc, 0, 0),
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {{0, 0, 3, 0}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (probe::Texel{0, 0, 0, 0}));
    probe::destroy(p);
}

} // namespace
