// The ETC2/EAC decoder against two oracles: Debian's etc1tool (Android's ETC1 encoder and
// decoder) on pictures of our own, for the individual and differential modes; and the
// test's own decoder written from the format's definition, over hand-made blocks of every
// mode and a sweep of random blocks of every kind.
#include "nx/gpu/texture/etc2.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/png_file.h"
#include "common/tmp_dir.h"
#include "common/utilities/run.h"
#include "etc2_ref.h"

namespace {

// A whole image decoded by the reference, in the product's output layout.
std::vector<uint8_t> ref_image(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, int kind)
{
    const uint32_t pb = etc2_pixel_bytes(kind), bb = etc2_block_bytes(kind), bw = (w + 3) / 4;
    std::vector<uint8_t> out((size_t)w * h * pb);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t *blk = src.data() + ((y / 4) * bw + x / 4) * bb;
            const int bx = (int)(x % 4), by = (int)(y % 4);
            uint8_t *o = out.data() + ((size_t)y * w + x) * pb;
            if (kind <= ETC2_RGBA) {
                const uint8_t *rgb = kind == ETC2_RGBA ? blk + 8 : blk;
                etc2ref::Rgba c = etc2ref::rgb_texel(rgb, bx, by, kind == ETC2_RGB_PTA);
                if (kind == ETC2_RGBA)
                    c.a = etc2ref::alpha_texel(blk, bx, by);
                o[0] = (uint8_t)c.r;
                o[1] = (uint8_t)c.g;
                o[2] = (uint8_t)c.b;
                o[3] = (uint8_t)c.a;
            } else {
                const bool sgn = kind == EAC_R_SNORM || kind == EAC_RG_SNORM;
                const int n = pb / 2;
                for (int c = 0; c < n; c++) {
                    uint16_t v = etc2ref::eac_texel(blk + 8 * c, bx, by, sgn);
                    memcpy(o + 2 * c, &v, 2);
                }
            }
        }
    return out;
}

std::vector<uint8_t> decode(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, int kind)
{
    std::vector<uint8_t> out((size_t)w * h * etc2_pixel_bytes(kind), 0xCD);
    etc2_decode_image(src.data(), w, h, kind, out.data());
    return out;
}

std::vector<uint8_t> be(uint64_t v)
{
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; i++)
        b[i] = (uint8_t)(v >> (56 - 8 * i));
    return b;
}

// The first texel whose bytes differ, as text ("" when none).
std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                             uint32_t w, uint32_t pb)
{
    if (got.size() != want.size())
        return "sizes differ";
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            const size_t t = i / pb;
            char s[160];
            snprintf(s, sizeof(s), "texel (%zu, %zu) byte %zu: %u, expected %u", t % w, t / w,
                     i % pb, got[i], want[i]);
            return s;
        }
    return "";
}

// Which mode the definition puts a colour block in (for counting the sweep's coverage).
enum Mode { INDIVIDUAL, DIFFERENTIAL, T, H, PLANAR };
Mode mode_of(const uint8_t *b, bool pta)
{
    etc2ref::Bits bits{b};
    if (!pta && !bits.bit(33))
        return INDIVIDUAL;
    auto over = [&](int hi) {
        int c = bits.field(hi, hi - 4), d = bits.field(hi - 5, hi - 7);
        d = d >= 4 ? d - 8 : d;
        return c + d < 0 || c + d > 31;
    };
    return over(63) ? T : over(55) ? H : over(47) ? PLANAR : DIFFERENTIAL;
}

TEST(Etc2, SizesOfEveryKind)
{
    const struct {
        int kind;
        uint32_t block, pixel;
    } rows[] = {{ETC2_RGB, 8, 4},    {ETC2_RGB_PTA, 8, 4}, {ETC2_RGBA, 16, 4},    {EAC_R, 8, 2},
                {EAC_R_SNORM, 8, 2}, {EAC_RG, 16, 4},      {EAC_RG_SNORM, 16, 4}, {7, 8, 4}};
    for (const auto &r : rows) {
        EXPECT_EQ(etc2_block_bytes(r.kind), r.block) << r.kind;
        EXPECT_EQ(etc2_pixel_bytes(r.kind), r.pixel) << r.kind;
    }
}

// Hand-made blocks with their texels worked out from the definition by hand.
TEST(Etc2, HandMadeBlocksOfEveryMode)
{
    struct Row {
        const char *name;
        uint64_t block;
        int punch;
        uint32_t texel; // index (y * 4 + x) of the texel checked
        uint32_t rgba;  // its R | G << 8 | B << 16 | A << 24
    };
    const Row rows[] = {
        // Individual: left base R 0xA -> 0xAA, table 0; texel (0,0) index 00 -> +2.
        {"individual, left half", 0xA0A0A00000000000ull, 0, 0, 0xFFACACAC},
        // Right half base 0x5 -> 0x55 (both halves' nibbles), table 1 (second codeword);
        // texel (3, 0) (pixel letter 12) with msb 1, lsb 1 -> -17.
        {"individual, right half", 0x0505050400000000ull | 1ull << (16 + 12) | 1ull << 12, 0, 3,
         0xFF444444},
        // Differential: R = G = B = 16 (0x84), delta +1 (17 -> 0x8C); flipped, so the bottom
        // half (texel (0, 2), letter 2) takes the second colour; index 01 -> +8 of table 0.
        {"differential, flipped", 0x8181810300000000ull | 1ull << 2, 0, 8, 0xFF949494},
        // T: R overflows (R 31, dR +1 written as 0b11111 001 -> 0xF9). c1 R from bits 60-59,
        // 57-56: 11, 01 -> 0xD -> 0xDD; G1 = 0xF, B1 = 0x0 (byte 1 = 0xF0); c2 = (0x1, 0x2,
        // 0x3) from bytes 2-3 (0x12, 0x3x); distance 3 (bits 35-34, 32 = 0, 0). Index 01 ->
        // c2 + d = (0x11 + 3, 0x22 + 3, 0x33 + 3).
        {"T mode, c2 + d", 0xF9F0123000000000ull | 1ull << 0 | 0x0000000200000000ull, 0, 0,
         0xFF362514},
        // H: G overflows (byte 1 = 0b11111 001). c1 = (0x7, 0x1, 0xA) from bits 62-59,
        // 58-56 and 52, 51 and 49-47; c2 = 0; c1 >= c2 gives distance 1 (6). Index 00 ->
        // c1 + d.
        {"H mode", 0x38F9000200000000ull, 0, 0, 0xFFB0177D},
        // Planar: B overflows (byte 2 = 0b11111 001), which leaves BO = 0b011010 (105) and
        // everything else 0: blue at (1, 1) = (422 - 2 * 105) >> 2 = 53.
        {"planar", 0x0000F90200000000ull, 0, 5, 0xFF350000},
        // Punch-through, opaque bit 0: differential base 0x84, index 10 is transparent.
        {"punch-through transparent", 0x8080800000000000ull | 1ull << (16 + 0), 1, 0, 0x00000000},
        // Punch-through, opaque bit 0, index 00: the base colour without its modifier.
        {"punch-through base", 0x8080800000000000ull, 1, 0, 0xFF848484},
        // Punch-through, opaque bit 1: as the opaque differential mode (+2).
        {"punch-through opaque", 0x8080800200000000ull, 1, 0, 0xFF868686},
    };
    for (const Row &r : rows) {
        const std::vector<uint8_t> b = be(r.block);
        uint8_t out[64];
        etc2_rgb_block(r.block, r.punch, out);
        const int x = (int)(r.texel % 4), y = (int)(r.texel / 4);
        const etc2ref::Rgba c = etc2ref::rgb_texel(b.data(), x, y, r.punch);
        const uint32_t ref =
            (uint32_t)c.r | (uint32_t)c.g << 8 | (uint32_t)c.b << 16 | (uint32_t)c.a << 24;
        uint32_t got;
        memcpy(&got, out + r.texel * 4, 4);
        EXPECT_EQ(ref, r.rgba) << r.name << ": the reference";
        EXPECT_EQ(got, ref) << r.name;
        for (int t = 0; t < 16; t++) {
            const etc2ref::Rgba e = etc2ref::rgb_texel(b.data(), t % 4, t / 4, r.punch);
            const uint8_t want[4] = {(uint8_t)e.r, (uint8_t)e.g, (uint8_t)e.b, (uint8_t)e.a};
            EXPECT_EQ(memcmp(out + t * 4, want, 4), 0) << r.name << " texel " << t;
        }
    }
    // The modes the rows were made for.
    EXPECT_EQ(mode_of(be(0xF9F0123200000001ull).data(), false), T);
    EXPECT_EQ(mode_of(be(0x38F9000200000000ull).data(), false), H);
    EXPECT_EQ(mode_of(be(0x0000F90200000000ull).data(), false), PLANAR);
}

// EAC channels at their extremes, and the alpha block of ETC2 RGBA.
TEST(Etc2, EacExtremes)
{
    struct Row {
        const char *name;
        int kind;
        uint8_t base, mul_table;
        uint64_t indices; // 48 bits
        uint16_t texel0;  // the first texel's value
    };
    const Row rows[] = {
        // 255 * 8 + 4 + 14 * 120 clamps to 2047 -> 0xFFFF.
        {"unsigned top", EAC_R, 255, 0xF0, 0x7ull << 45, 0xFFFF},
        // 0 * 8 + 4 - 15 * 120 clamps to 0.
        {"unsigned bottom", EAC_R, 0, 0xF0, 0x3ull << 45, 0x0000},
        // Multiplier 0 takes 1: 100 * 8 + 4 - 3 = 801 -> 801 << 5 | 801 >> 6 = 0x642C.
        {"unsigned multiplier 0", EAC_R, 100, 0x00, 0, 0x642C},
        // 127 * 8 + 14 * 120 clamps to 1023 -> 0x7FFF.
        {"signed top", EAC_R_SNORM, 127, 0xF0, 0x7ull << 45, 0x7FFF},
        // Base 0x80 reads as -127: -1016 - 15 * 120 clamps to -1023 -> -0x7FFF.
        {"signed -128 as -127", EAC_R_SNORM, 0x80, 0xF0, 0x3ull << 45, 0x8001},
        // -127 * 8 with modifier +2 (index 4, multiplier 1 -> 8): -1016 + 16 = -1000 ->
        // -(1000 << 5 | 1000 >> 5) = -32031.
        {"signed -128, multiplier 1", EAC_R_SNORM, 0x80, 0x10, 0x4ull << 45, 0x82E1},
        // Signed zero stays zero.
        // Base 0, multiplier 0 (1), modifier -3 -> -(3 << 5) = -96.
        {"signed near zero", EAC_R_SNORM, 0, 0x00, 0x0ull, 0xFFA0},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> blk(8);
        blk[0] = r.base;
        blk[1] = r.mul_table;
        for (int i = 0; i < 6; i++)
            blk[2 + i] = (uint8_t)(r.indices >> (40 - 8 * i));
        const std::vector<uint8_t> got = decode(blk, 4, 4, r.kind);
        uint16_t v;
        memcpy(&v, got.data(), 2);
        EXPECT_EQ(v, r.texel0) << r.name;
        EXPECT_EQ(got, ref_image(blk, 4, 4, r.kind)) << r.name;
    }
    // RG: the R block first, then the G block; alpha of ETC2 RGBA clamps to 0..255.
    std::vector<uint8_t> rg = {255, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0,   0xF0, 0x6D, 0xB6, 0xDB, 0x6D, 0xB6, 0xDB};
    const std::vector<uint8_t> got = decode(rg, 4, 4, EAC_RG);
    EXPECT_EQ(got[0] | got[1] << 8, 0xFFFF);
    EXPECT_EQ(got[2] | got[3] << 8, 0x0000);
    EXPECT_EQ(got, ref_image(rg, 4, 4, EAC_RG));
    std::vector<uint8_t> rgba(16, 0);
    rgba[0] = 250;
    rgba[1] = 0xFE; // multiplier 15, table 14 (+8 at index 7)
    for (int i = 2; i < 8; i++)
        rgba[i] = 0xFF;
    const std::vector<uint8_t> a = decode(rgba, 4, 4, ETC2_RGBA);
    for (int t = 0; t < 16; t++)
        EXPECT_EQ(a[t * 4 + 3], 255) << "alpha of texel " << t;
    EXPECT_EQ(a, ref_image(rgba, 4, 4, ETC2_RGBA));
}

// Random blocks of every kind, in images whose sizes cut the edge blocks.
TEST(Etc2, RandomBlocksMatchTheReference)
{
    std::mt19937_64 rng(53);
    int modes[2][5] = {};
    for (int kind = ETC2_RGB; kind <= EAC_RG_SNORM; kind++) {
        const uint32_t w = 61, h = 45, bb = etc2_block_bytes(kind);
        std::vector<uint8_t> src((size_t)((w + 3) / 4) * ((h + 3) / 4) * bb);
        for (uint8_t &b : src)
            b = (uint8_t)rng();
        if (kind <= ETC2_RGB_PTA)
            for (size_t i = 0; i < src.size(); i += 8)
                modes[kind][mode_of(&src[i], kind == ETC2_RGB_PTA)]++;
        const std::vector<uint8_t> got = decode(src, w, h, kind), want = ref_image(src, w, h, kind);
        EXPECT_EQ(first_difference(got, want, w, etc2_pixel_bytes(kind)), "") << "kind " << kind;
    }
    for (int m = 0; m < 5; m++) {
        EXPECT_GT(modes[0][m], 0) << "no opaque block in mode " << m;
        if (m != INDIVIDUAL) {
            EXPECT_GT(modes[1][m], 0) << "no punch-through block in mode " << m;
        }
    }
}

TEST(Etc2, EdgeBlocksWriteOnlyTheImage)
{
    std::vector<uint8_t> src(4 * 8, 0x5A);
    std::vector<uint8_t> out(8 * 8 * 4, 0xCD); // a 6 x 6 image in the top-left of 8 x 8
    // Decoding into a 6-wide image: rows of 24 bytes; the buffer past 6 x 6 stays.
    etc2_decode_image(src.data(), 6, 6, ETC2_RGB, out.data());
    for (size_t i = 6 * 6 * 4; i < out.size(); i++)
        ASSERT_EQ(out[i], 0xCD) << "byte " << i << " written";
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 144), ref_image(src, 6, 6, ETC2_RGB));
    std::vector<uint8_t> none(4, 0xCD);
    etc2_decode_image(src.data(), 0, 5, ETC2_RGB, none.data());
    etc2_decode_image(src.data(), 5, 0, ETC2_RGB, none.data());
    EXPECT_EQ(none, std::vector<uint8_t>(4, 0xCD));
}

// Pictures of our own encoded by etc1tool; its decoded PNG, the reference and the product
// agree bit for bit.
TEST(Etc2, Etc1ToolFixtures)
{
    TmpDir dir("etc1");
    const struct {
        const char *name;
        uint32_t w, h;
    } rows[] = {{"gradient", 64, 32}, {"noise", 20, 12}, {"odd size", 13, 7}};
    std::mt19937 rng(1);
    for (const auto &r : rows) {
        PngPicture p;
        p.w = r.w;
        p.h = r.h;
        p.rgba.resize((size_t)r.w * r.h * 4);
        for (uint32_t y = 0; y < r.h; y++)
            for (uint32_t x = 0; x < r.w; x++) {
                uint8_t *t = &p.rgba[((size_t)y * r.w + x) * 4];
                const bool noise = !strcmp(r.name, "noise");
                t[0] = noise ? (uint8_t)rng() : (uint8_t)(x * 4);
                t[1] = noise ? (uint8_t)rng() : (uint8_t)(y * 8);
                t[2] = noise ? (uint8_t)rng() : (uint8_t)((x + y) * 2);
                t[3] = 255;
            }
        const std::string png = dir / (std::string("in-") + std::to_string(r.w) + ".png"),
                          pkm = dir / "out.pkm", back = dir / "back.png";
        ASSERT_TRUE(png_write_rgba(png, p));
        const char *enc[] = {"etc1tool", png.c_str(), "--encode", "-o", pkm.c_str(), nullptr};
        char *out = nullptr;
        ASSERT_EQ(kiv_run(enc, nullptr, nullptr, &out), 0) << out;
        free(out);
        const char *dec[] = {"etc1tool", pkm.c_str(), "--decode", "-o", back.c_str(), nullptr};
        ASSERT_EQ(kiv_run(dec, nullptr, nullptr, &out), 0) << out;
        free(out);
        const std::vector<uint8_t> file = get_bytes(pkm);
        ASSERT_GT(file.size(), 16u);
        ASSERT_EQ(std::string(file.begin(), file.begin() + 4), "PKM ");
        const uint32_t ew = file[8] << 8 | file[9], eh = file[10] << 8 | file[11];
        ASSERT_EQ(ew, (r.w + 3) / 4 * 4);
        ASSERT_EQ(eh, (r.h + 3) / 4 * 4);
        const std::vector<uint8_t> blocks(file.begin() + 16, file.end());
        ASSERT_EQ(blocks.size(), (size_t)ew / 4 * eh / 4 * 8);
        const PngPicture want = png_read_rgba(back);
        ASSERT_EQ(want.w, r.w);
        ASSERT_EQ(want.h, r.h);
        const std::vector<uint8_t> got = decode(blocks, r.w, r.h, ETC2_RGB);
        EXPECT_EQ(first_difference(got, want.rgba, r.w, 4), "") << r.name;
        EXPECT_EQ(got, ref_image(blocks, r.w, r.h, ETC2_RGB)) << r.name;
        int diff = 0;
        for (size_t i = 0; i < blocks.size(); i += 8)
            diff += mode_of(&blocks[i], false) == DIFFERENTIAL;
        if (!strcmp(r.name, "gradient")) {
            EXPECT_GT(diff, 0) << "the gradient has differential blocks";
        }
    }
}

} // namespace
