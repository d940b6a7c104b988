// ASTC textures on lavapipe under validation: pictures of our own encoded by astcenc at
// every block size the texture formats name, LDR and sRGB, are bound through texture
// headers; the decoded image matches astcenc's own decompression bit for bit. A texture
// taller than one pass of the decoder decodes the same across bands.
#include "nx/gpu/vk/astc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/log_capture.h"
#include "common/png_file.h"
#include "common/tmp_dir.h"
#include "common/utilities/run.h"
#include "nx/gpu/vk/probe.h"
#include "nx/gpu/vk/surf_fixture.h"
#include "nx/gpu/vk/textures.h"

#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libvulkan_lvp.so\n";
}
#endif

namespace {

using namespace surftest;

class VkAstc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_renderer("astc test"); }
    void SetUp() override { vk_lock(); }
    void TearDown() override
    {
        forget_surfaces();
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// A picture with smooth regions, edges, alpha and noise, so the encoder uses many modes.
PngPicture picture(uint32_t w, uint32_t h, uint32_t seed)
{
    std::mt19937 rng(seed);
    PngPicture p;
    p.w = w;
    p.h = h;
    p.rgba.resize((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *t = &p.rgba[((size_t)y * w + x) * 4];
            const uint32_t region = (x * 4 / w) + 4 * (y * 3 / h);
            switch (region % 6) {
            case 0: // gradient
                t[0] = (uint8_t)(x * 255 / w);
                t[1] = (uint8_t)(y * 255 / h);
                t[2] = 128;
                t[3] = 255;
                break;
            case 1: // noise
                for (int c = 0; c < 4; c++)
                    t[c] = (uint8_t)rng();
                break;
            case 2: // grey with alpha ramp
                t[0] = t[1] = t[2] = (uint8_t)((x + y) * 3);
                t[3] = (uint8_t)(x * 7);
                break;
            case 3: // hard edges
                t[0] = (x / 3 + y / 2) % 2 ? 250 : 10;
                t[1] = (x / 5) % 2 ? 200 : 30;
                t[2] = (y / 4) % 2 ? 180 : 60;
                t[3] = 255;
                break;
            case 4: // a constant patch (void-extent blocks)
                t[0] = 40;
                t[1] = 90;
                t[2] = 200;
                t[3] = 255;
                break;
            default: // mild noise over a colour
                t[0] = (uint8_t)(100 + rng() % 20);
                t[1] = (uint8_t)(150 + rng() % 30);
                t[2] = (uint8_t)(50 + rng() % 10);
                t[3] = (uint8_t)(200 + rng() % 56);
                break;
            }
        }
    return p;
}

struct Encoded {
    uint32_t bw = 0, bh = 0, w = 0, h = 0;
    std::vector<uint8_t> blocks;
    PngPicture want;
};

// astcenc's encoding of the picture and its own decompression of it.
Encoded encode(const TmpDir &dir, const PngPicture &p, uint32_t bw, uint32_t bh, bool srgb)
{
    Encoded e;
    const std::string png = dir / "in.png", astc = dir / "out.astc", back = dir / "back.png";
    EXPECT_TRUE(png_write_rgba(png, p));
    const std::string dims = std::to_string(bw) + "x" + std::to_string(bh);
    const char *enc[] = {"astcenc",    srgb ? "-cs" : "-cl",
                         png.c_str(),  astc.c_str(),
                         dims.c_str(), "-fast",
                         "-silent",    nullptr};
    char *out = nullptr;
    EXPECT_EQ(kiv_run(enc, nullptr, nullptr, &out), 0) << (out ? out : "");
    free(out);
    const char *dec[] = {"astcenc", srgb ? "-ds" : "-dl", astc.c_str(), back.c_str(), "-silent",
                         nullptr};
    out = nullptr;
    EXPECT_EQ(kiv_run(dec, nullptr, nullptr, &out), 0) << (out ? out : "");
    free(out);
    const std::vector<uint8_t> f = get_bytes(astc);
    if (f.size() < 16 || f[0] != 0x13 || f[1] != 0xAB || f[2] != 0xA1 || f[3] != 0x5C) {
        ADD_FAILURE() << "not an ASTC file";
        return e;
    }
    e.bw = f[4];
    e.bh = f[5];
    e.w = f[7] | f[8] << 8 | f[9] << 16;
    e.h = f[10] | f[11] << 8 | f[12] << 16;
    e.blocks.assign(f.begin() + 16, f.end());
    e.want = png_read_rgba(back);
    return e;
}

// The texture format code of a block size.
uint32_t astc_code(uint32_t bw, uint32_t bh)
{
    const struct {
        uint32_t bw, bh, code;
    } t[] = {{4, 4, 0x40},   {5, 5, 0x41}, {6, 6, 0x42},  {8, 8, 0x44}, {10, 10, 0x45},
             {12, 12, 0x46}, {5, 4, 0x50}, {6, 5, 0x51},  {8, 6, 0x52}, {10, 8, 0x53},
             {12, 10, 0x54}, {8, 5, 0x55}, {10, 5, 0x56}, {10, 6, 0x57}};
    for (const auto &r : t)
        if (r.bw == bw && r.bh == bh)
            return r.code;
    return 0;
}

std::array<uint32_t, 8> header(const Encoded &e, bool srgb, uint32_t pitch);

// Binds the blocks through a pitch-linear header: the texture, or null.
Surf *decode_or_null(const Encoded &e, bool srgb = false)
{
    const uint32_t nx = (e.w + e.bw - 1) / e.bw, ny = (e.h + e.bh - 1) / e.bh;
    const uint32_t pitch = (nx * 16 + 31) / 32 * 32;
    std::vector<uint8_t> mem((size_t)pitch * ny);
    for (uint32_t y = 0; y < ny; y++)
        memcpy(&mem[(size_t)y * pitch], &e.blocks[(size_t)y * nx * 16], (size_t)nx * 16);
    set_guest(GVA, mem);
    const std::array<uint32_t, 8> tic = header(e, srgb, pitch);
    return vk_tex_from_tic(tic.data());
}

std::array<uint32_t, 8> header(const Encoded &e, bool srgb, uint32_t pitch)
{
    std::array<uint32_t, 8> tic{};
    tic[0] = astc_code(e.bw, e.bh) | 2 << 7 | 2 << 10 | 2 << 13 | 2 << 16;
    tic[1] = (uint32_t)GVA;
    tic[2] = (uint32_t)(GVA >> 32) | 2u << 21;
    tic[3] = pitch / 32;
    tic[4] = (e.w - 1) | (srgb ? 1u : 0u) << 22 | 1u << 23;
    tic[5] = e.h - 1;
    return tic;
}

// The same, and the decoded image read back.
std::vector<uint8_t> decode(const Encoded &e, bool srgb)
{
    Surf *t = decode_or_null(e, srgb);
    EXPECT_NE(t, nullptr);
    if (!t)
        return {};
    EXPECT_EQ(t->f.vk, srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM);
    return probe::image_bytes(t, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, (uint64_t)e.w * e.h * 4);
}

std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                             uint32_t w)
{
    if (got.size() != want.size())
        return "sizes differ: " + std::to_string(got.size()) + " and " +
               std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            const size_t t = i / 4;
            return "texel (" + std::to_string(t % w) + ", " + std::to_string(t / w) + ") channel " +
                   std::to_string(i % 4) + ": " + std::to_string(got[i]) + ", expected " +
                   std::to_string(want[i]);
        }
    return "";
}

// What the fixtures' blocks use, so the comparison is known to reach those paths.
struct Coverage {
    int single = 0, multi = 0, dual = 0, void_extent = 0;
    void add(const std::vector<uint8_t> &blocks)
    {
        for (size_t i = 0; i + 16 <= blocks.size(); i += 16) {
            const uint32_t w = blocks[i] | blocks[i + 1] << 8 | blocks[i + 2] << 16;
            const uint32_t mode = w & 0x7FF;
            if ((mode & 0x1FF) == 0x1FC) {
                void_extent++;
                continue;
            }
            const bool dual_plane =
                (mode >> 10) & 1 && !((mode & 3) == 0 && ((mode >> 7) & 3) == 2);
            dual += dual_plane;
            (((w >> 11) & 3) ? multi : single)++;
        }
    }
};

TEST_F(VkAstc, EveryBlockSizeMatchesTheEncodersOwnDecoding)
{
    Coverage cov;
    TmpDir dir("astc");
    const uint32_t sizes[][2] = {{4, 4}, {5, 5}, {6, 6},  {8, 8},   {10, 10}, {12, 12}, {5, 4},
                                 {6, 5}, {8, 6}, {10, 8}, {12, 10}, {8, 5},   {10, 5},  {10, 6}};
    uint32_t seed = 1;
    for (const auto &s : sizes)
        for (int srgb = 0; srgb < 2; srgb++) {
            // Sizes that cut the edge blocks.
            const PngPicture p = picture(61, 43, seed++);
            const Encoded e = encode(dir, p, s[0], s[1], srgb);
            ASSERT_EQ(e.bw, s[0]);
            ASSERT_EQ(e.want.w, 61u);
            cov.add(e.blocks);
            const std::vector<uint8_t> got = decode(e, srgb);
            EXPECT_EQ(first_difference(got, e.want.rgba, e.w), "")
                << s[0] << "x" << s[1] << (srgb ? " sRGB" : " LDR");
            forget_surfaces();
        }
    EXPECT_GT(cov.single, 0);
    EXPECT_GT(cov.multi, 0);
    EXPECT_GT(cov.dual, 0);
    EXPECT_GT(cov.void_extent, 0);
}

TEST_F(VkAstc, ATextureTallerThanOnePassDecodesAcrossBands)
{
    TmpDir dir("astc");
    const PngPicture p = picture(96, 200, 99);
    const Encoded e = encode(dir, p, 8, 8, false);
    // Room for three block rows of 96 texels per pass: 25 rows take nine passes.
    vk_astc_limit(3 * 8 * 96 * 4);
    const uint64_t passes = g_vk_astc_passes;
    const std::vector<uint8_t> got = decode(e, false);
    EXPECT_EQ(g_vk_astc_passes - passes, 9u);
    EXPECT_EQ(first_difference(got, e.want.rgba, e.w), "");
    vk_astc_limit(8u << 20);
}

// A level no pass can hold is left out with one line; the game goes on.
TEST_F(VkAstc, ALevelBeyondEveryPassIsLeftOutNotFatal)
{
    TmpDir dir("astc");
    const Encoded e = encode(dir, picture(64, 16, 7), 4, 4, false);
    vk_astc_limit(1);
    LogCapture log;
    EXPECT_EQ(decode_or_null(e), nullptr);
    EXPECT_EQ(decode_or_null(e), nullptr);
    EXPECT_EQ(log.text(),
              "vulkan: a 64x16 ASTC texture level is wider than the GPU can decode (not drawn)\n");
    vk_astc_limit(8u << 20);
    g_vk_present++; // the failed upload is retried at the next present
    EXPECT_EQ(first_difference(decode(e, false), e.want.rgba, e.w), "");
}

} // namespace
