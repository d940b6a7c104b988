// The format tables on lavapipe, against what vulkaninfo (an independent reader of the same
// driver) says the device supports: every guest format becomes a Vulkan format the device
// can use for it, or the named fallback; every colour render-target format carries a 7 x 5
// image (odd on purpose) from guest memory into its image and back bit for bit; a format
// the device is made to lack falls back without taking the guest's bytes for its own; the
// packed depth/stencil conversion keeps the 24-bit depth; the sRGB pairs and view lists.
#include "nx/gpu/vk/formats.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/vulkaninfo.h"
#include "nx/gpu/vk/surf_fixture.h"

namespace {

using namespace surftest;

// Filled once when the suite starts. The cases ask it by format name and feature bit through
// optimal(), so what they expect of the device does not come from the tables under test.
VulkanInfo g_info;

// The renderer is started once and shared by the cases, so each case holds its lock from SetUp to
// TearDown and has to leave no surfaces behind for the next one.
class VkFormats : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        start_renderer("formats test");
        std::string why;
        // The reason for a failed read goes into the message. The cases take their expectations
        // from g_info, so they would mean nothing without it.
        ASSERT_TRUE(g_info.read(g_env->dir.path, why)) << why;
    }
    void SetUp() override
    {
        vk_lock();
        vk_formats_reset(); // each case sees its own first warnings
    }
    void TearDown() override
    {
        // The order matters: surfaces are dropped and the GPU work is finished while the lock is
        // still held. The validation check comes last, so that messages raised by this cleanup
        // count against the case that caused them.
        forget_surfaces();
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// Bytes per texel of an uncompressed format, read from its name: the sum of the component
// widths ("R16G16" 4, "A2B10G10R10" 4), or the packed size ("_PACK16" 2).
uint32_t texel_size(const char *name)
{
    // The prefix is skipped without a test, so the name must start with VK_FORMAT_.
    std::string n = name + strlen("VK_FORMAT_");
    if (n.find("_PACK16") != std::string::npos)
        return 2;
    if (n.find("_PACK32") != std::string::npos)
        return 4;
    uint32_t bits = 0;
    // The scan ends at the first underscore and counts a number only at its first digit.
    // "R16G16_UNORM" adds 16 at the first 1, passes over the 6, adds 16 again and gives 32 bits, 4
    // bytes. Anything after the underscore is missed: "D32_SFLOAT_S8_UINT" gives 4, without the
    // stencil. A block format such as "BC7_UNORM_BLOCK" reads as 7 bits and gives 0, so callers
    // must not ask for those.
    for (size_t i = 0; i < n.size() && n[i] != '_'; i++)
        if (isdigit((unsigned char)n[i]) && (i == 0 || !isdigit((unsigned char)n[i - 1])))
            bits += (uint32_t)atoi(n.c_str() + i);
    return bits / 8;
}

// Expands to two initialisers, the enum value and its spelling: F(R8_UNORM) becomes
// VK_FORMAT_R8_UNORM, "VK_FORMAT_R8_UNORM". The structs filled with it must therefore keep the
// name directly after the format.
#define F(x) VK_FORMAT_##x, "VK_FORMAT_" #x

// One guest colour target code with what the lookup must return for it when the device can render
// to the format. The lookup case and the round trip case both walk these rows.
struct RtCase {
    uint32_t code;
    VkFormat vk;
    const char *name;
    // Bytes of one guest texel. The lookup case also holds it against the size read from the
    // Vulkan name and against gpu_color_bpp().
    uint8_t bpp;
    const char *flags; // i integer, s signed, b blue first
};

// Several codes share one Vulkan format, for example 0xC0 and 0xC3, or 0xCF and 0xE6. The codes
// 0xE1, 0xE2 and 0xF7 are left out here because the next but one case expects them to be unknown.
const RtCase RT_CASES[] = {
    {0xC0, F(R32G32B32A32_SFLOAT), 16, ""},
    {0xC1, F(R32G32B32A32_SINT), 16, "is"},
    {0xC2, F(R32G32B32A32_UINT), 16, "i"},
    {0xC3, F(R32G32B32A32_SFLOAT), 16, ""},
    {0xC4, F(R32G32B32A32_SINT), 16, "is"},
    {0xC5, F(R32G32B32A32_UINT), 16, "i"},
    {0xC6, F(R16G16B16A16_UNORM), 8, ""},
    {0xC7, F(R16G16B16A16_SNORM), 8, ""},
    {0xC8, F(R16G16B16A16_SINT), 8, "is"},
    {0xC9, F(R16G16B16A16_UINT), 8, "i"},
    {0xCA, F(R16G16B16A16_SFLOAT), 8, ""},
    {0xCB, F(R32G32_SFLOAT), 8, ""},
    {0xCC, F(R32G32_SINT), 8, "is"},
    {0xCD, F(R32G32_UINT), 8, "i"},
    {0xCE, F(R16G16B16A16_SFLOAT), 8, ""},
    {0xCF, F(B8G8R8A8_UNORM), 4, "b"},
    {0xD0, F(B8G8R8A8_SRGB), 4, "b"},
    {0xD1, F(A2B10G10R10_UNORM_PACK32), 4, ""},
    {0xD2, F(A2B10G10R10_UINT_PACK32), 4, "i"},
    {0xD5, F(R8G8B8A8_UNORM), 4, ""},
    {0xD6, F(R8G8B8A8_SRGB), 4, ""},
    {0xD7, F(R8G8B8A8_SNORM), 4, ""},
    {0xD8, F(R8G8B8A8_SINT), 4, "is"},
    {0xD9, F(R8G8B8A8_UINT), 4, "i"},
    {0xDA, F(R16G16_UNORM), 4, ""},
    {0xDB, F(R16G16_SNORM), 4, ""},
    {0xDC, F(R16G16_SINT), 4, "is"},
    {0xDD, F(R16G16_UINT), 4, "i"},
    {0xDE, F(R16G16_SFLOAT), 4, ""},
    {0xDF, F(A2R10G10B10_UNORM_PACK32), 4, "b"},
    {0xE0, F(B10G11R11_UFLOAT_PACK32), 4, ""},
    {0xE3, F(R32_SINT), 4, "is"},
    {0xE4, F(R32_UINT), 4, "i"},
    {0xE5, F(R32_SFLOAT), 4, ""},
    {0xE6, F(B8G8R8A8_UNORM), 4, "b"},
    {0xE7, F(B8G8R8A8_SRGB), 4, "b"},
    {0xE8, F(R5G6B5_UNORM_PACK16), 2, ""},
    {0xE9, F(A1R5G5B5_UNORM_PACK16), 2, ""},
    {0xEA, F(R8G8_UNORM), 2, ""},
    {0xEB, F(R8G8_SNORM), 2, ""},
    {0xEC, F(R8G8_SINT), 2, "is"},
    {0xED, F(R8G8_UINT), 2, "i"},
    {0xEE, F(R16_UNORM), 2, ""},
    {0xEF, F(R16_SNORM), 2, ""},
    {0xF0, F(R16_SINT), 2, "is"},
    {0xF1, F(R16_UINT), 2, "i"},
    {0xF2, F(R16_SFLOAT), 2, ""},
    {0xF3, F(R8_UNORM), 1, ""},
    {0xF4, F(R8_SNORM), 1, ""},
    {0xF5, F(R8_SINT), 1, "is"},
    {0xF6, F(R8_UINT), 1, "i"},
    {0xF8, F(A1R5G5B5_UNORM_PACK16), 2, ""},
    {0xF9, F(R8G8B8A8_UNORM), 4, ""},
    {0xFA, F(R8G8B8A8_SRGB), 4, ""},
};

bool has(const char *flags, char c)
{
    // strchr also finds the terminating zero, so c must be a real letter. The result is compared
    // with the one-byte fields of VkFmt by equality, which means those fields have to hold exactly
    // 0 or 1.
    return strchr(flags, c) != nullptr;
}

std::string hex(uint32_t v)
{
    char b[16];
    // Lower case without prefix or leading zeros, since the results are also matched against log
    // lines: 0xC6 must read "c6". Eight digits and the terminator fit the buffer.
    snprintf(b, sizeof b, "%x", v);
    return b;
}

TEST_F(VkFormats, ColourTargetsTakeTheirFormatWhereTheDeviceRendersToIt)
{
    for (const RtCase &c : RT_CASES) {
        SCOPED_TRACE("target format " + hex(c.code) + " " + c.name);
        // Has to exist before the lookup, because the warning is written during that call.
        LogCapture log;
        const VkFmt f = vk_rt_format(c.code);
        // The device decides which half of the case runs for a row: the exact format with a silent
        // log, or the RGBA8 fallback with a warning.
        if (g_info.optimal(c.name, "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT")) {
            EXPECT_EQ(f.vk, c.vk);
            EXPECT_EQ(f.bpp, c.bpp);
            EXPECT_EQ(texel_size(c.name), c.bpp) << "host texels differ from the guest's";
            EXPECT_EQ(gpu_color_bpp(c.code), c.bpp) << "the GPU side sizes the target otherwise";
            // raw says that guest texels and image texels have the same bytes, so they can be
            // copied unchanged. It goes with the size checks above: a raw format whose host texel
            // had another size would shift each texel after the first.
            EXPECT_EQ(f.raw, 1);
            EXPECT_EQ(f.is_int, has(c.flags, 'i'));
            EXPECT_EQ(f.sint, has(c.flags, 's'));
            EXPECT_EQ(f.bgra, has(c.flags, 'b'));
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(f.vk, VK_FORMAT_R8G8B8A8_UNORM);
            // The fallback's texels do not mean what the guest's bytes mean, so it must not be
            // marked as copyable.
            EXPECT_EQ(f.raw, 0);
            // The message gives the refused Vulkan format in decimal and the guest code in hex,
            // which is why the two numbers are built differently.
            EXPECT_NE(log.text().find("the GPU can't render to format " + std::to_string(c.vk) +
                                      " (target format " + hex(c.code) + "), drawn as RGBA8"),
                      std::string::npos)
                << log.text();
        }
        // These hold in both branches: a colour target has one texel per block, no depth or
        // stencil and no conversion step.
        EXPECT_EQ(f.bw, 1);
        EXPECT_EQ(f.bh, 1);
        EXPECT_EQ(f.depth | f.stencil | f.conv, 0);
    }
}

TEST_F(VkFormats, UnknownColourTargetsAreRgba8WithOneWarningEachForEightCodes)
{
    // The order counts, because the warnings are limited by number: 0x100 is the ninth code and
    // must stay silent. It also lies above one byte, so a lookup that cut the code down to 8 bits
    // would take it for 0x00.
    const uint32_t unknown[] = {0x00, 0xE1, 0xE2, 0xF7, 0xFB, 0xFC, 0xBF, 0xFF, 0x100};
    for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; i++) {
        // The second round asks for the same code again and must get the same format without
        // another line.
        for (int again = 0; again < 2; again++) {
            LogCapture log;
            const VkFmt f = vk_rt_format(unknown[i]);
            EXPECT_EQ(f.vk, VK_FORMAT_R8G8B8A8_UNORM);
            EXPECT_EQ(f.bpp, 4);
            EXPECT_EQ(f.raw | f.is_int | f.sint | f.bgra, 0);
            // One line for each of the first eight codes, none for a ninth or a repeat.
            if (i < 8 && !again)
                EXPECT_NE(log.text().find("vulkan: unsupported render target format " +
                                          hex(unknown[i]) + ", drawn as RGBA8\n"),
                          std::string::npos)
                    << "code " << hex(unknown[i]) << ": " << log.text();
            else
                EXPECT_EQ(log.text(), "") << "code " << hex(unknown[i]) << (again ? " again" : "");
        }
    }
    // Two known codes with the same format, looked up after the warnings for unknown codes have
    // run out.
    EXPECT_EQ(vk_rt_format(0xF9).vk, vk_rt_format(0xD5).vk);
}

TEST_F(VkFormats, DepthTargetsTakeAFormatTheDeviceRendersDepthTo)
{
    const bool d24 = g_info.optimal("VK_FORMAT_D24_UNORM_S8_UINT",
                                    "VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT");
    struct Row {
        uint32_t code;
        VkFormat vk;
        const char *name;
        uint8_t bpp, stencil;
    } rows[] = {
        {0x0A, F(D32_SFLOAT), 4, 0},
        {0x13, F(D16_UNORM), 2, 0},
        {0x19, F(D32_SFLOAT_S8_UINT), 8, 1},
    };
    std::vector<Row> all(rows, rows + 3);
    for (uint32_t c = 0x14; c <= 0x18; c++)
        all.push_back(d24 ? Row{c, F(D24_UNORM_S8_UINT), 4, 1}
                          : Row{c, F(D32_SFLOAT_S8_UINT), 8, 1});
    for (const Row &r : all) {
        SCOPED_TRACE("depth format " + hex(r.code));
        const VkFmt f = vk_zt_format(r.code);
        EXPECT_EQ(f.vk, r.vk);
        EXPECT_EQ(f.bpp, r.bpp);
        EXPECT_EQ(f.stencil, r.stencil);
        EXPECT_EQ(f.depth, 1);
        // Depth rows are never raw, not even the plain D32F and D16 ones, so none of them may be
        // copied as guest bytes the way colour targets are.
        EXPECT_EQ(f.raw, 0);
        EXPECT_TRUE(g_info.optimal(r.name, "VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT"));
    }
    // The capture starts after the known codes were looked up, so the text searched below can only
    // come from the unknown code 0x11. That code must still give a usable target: D32F with four
    // bytes and no stencil.
    LogCapture log;
    const VkFmt f = vk_zt_format(0x11);
    EXPECT_EQ(f.vk, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(f.bpp, 4);
    EXPECT_EQ(f.stencil, 0);
    EXPECT_NE(log.text().find("vulkan: unsupported depth format 11, using D32F\n"),
              std::string::npos);
}

// Texture header word 0 of a format code with the first component's type.
constexpr uint32_t tic(uint32_t code, uint32_t type)
{
    // The code takes bits 0 to 6 and the type bits 7 to 9, so code must stay below 0x80 and type
    // below 8 or they would run into each other. tic(0x0F, FLOAT) is 0x0F | 0x380 = 0x38F. The
    // loop over the cases sets the bits above these ten to show that they are ignored.
    return code | type << 7;
}
// The numbers are the values of the type field and must not be renumbered. Zero has no name here,
// but one row uses it and expects the UNORM format.
enum { SNORM = 1, UNORM = 2, SINT = 3, UINT = 4, SNORM16 = 5, UNORM16 = 6, FLOAT = 7 };

// One texture header word and sRGB bit with the whole description the lookup must return.
struct TicCase {
    uint32_t w0;
    int srgb;
    VkFormat vk;
    const char *name;
    // bpp counts guest bytes per block of bw x bh texels, not the size of a host texel. The RGB32F
    // row has 12 guest bytes although its image format takes 16, and an ASTC 5x5 block has 16
    // bytes for 25 texels.
    uint8_t bpp, bw, bh, conv;
    const char *flags; // r raw, d depth, s stencil, i integer, n signed integer
};

TEST_F(VkFormats, TextureFormatsFollowTheirCodeTypeAndSrgbBit)
{
    const bool d24 = g_info.optimal("VK_FORMAT_D24_UNORM_S8_UINT",
                                    "VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT");
    // The packed depth/stencil rows depend on what the device offers, so format and name are
    // picked at run time; F() can only spell a fixed one. Both picks must test the same flag, as
    // the name is what vulkaninfo is asked about.
    const VkFormat ds = d24 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT;
    const char *ds_name = d24 ? "VK_FORMAT_D24_UNORM_S8_UINT" : "VK_FORMAT_D32_SFLOAT_S8_UINT";
    // Some rows look odd but are rules. The sRGB bit works on normalized types only: code 0x07
    // with FLOAT stays R8G8B8A8_UNORM, with UNORM or UNORM16 it becomes the SRGB format. Vulkan
    // has no normalized 32-bit formats, so 0x01 with UNORM and 0x0F with SNORM become SINT.
    // Converted formats are not raw, since their guest bytes differ from what the image holds.
    const std::vector<TicCase> cases = {
        {tic(0x01, UNORM), 0, F(R32G32B32A32_SINT), 16, 1, 1, VKC_NONE, "rin"},
        {tic(0x01, UINT), 0, F(R32G32B32A32_UINT), 16, 1, 1, VKC_NONE, "ri"},
        {tic(0x01, FLOAT), 0, F(R32G32B32A32_SFLOAT), 16, 1, 1, VKC_NONE, "r"},
        {tic(0x02, FLOAT), 0, F(R32G32B32A32_SFLOAT), 12, 1, 1, VKC_RGB32F, ""},
        {tic(0x03, SNORM), 0, F(R16G16B16A16_SNORM), 8, 1, 1, VKC_NONE, "r"},
        {tic(0x03, 0), 0, F(R16G16B16A16_UNORM), 8, 1, 1, VKC_NONE, "r"},
        {tic(0x04, SINT), 0, F(R32G32_SINT), 8, 1, 1, VKC_NONE, "rin"},
        {tic(0x06, UNORM), 1, F(R8G8B8A8_SRGB), 8, 4, 4, VKC_ETC2, ""},
        {tic(0x07, FLOAT), 1, F(R8G8B8A8_UNORM), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x07, UNORM), 1, F(R8G8B8A8_SRGB), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x07, UNORM16), 1, F(R8G8B8A8_SRGB), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x08, SNORM), 1, F(R8G8B8A8_SNORM), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x08, UINT), 0, F(R8G8B8A8_UINT), 4, 1, 1, VKC_NONE, "ri"},
        {tic(0x09, UINT), 0, F(A2B10G10R10_UINT_PACK32), 4, 1, 1, VKC_NONE, "ri"},
        {tic(0x0A, UNORM), 0, F(R8G8B8A8_UNORM), 8, 4, 4, VKC_ETC2_PTA, ""},
        {tic(0x0B, UNORM), 1, F(R8G8B8A8_SRGB), 16, 4, 4, VKC_ETC2_RGBA, ""},
        {tic(0x0C, FLOAT), 0, F(R16G16_SFLOAT), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x0D, UNORM), 0, ds, ds_name, 4, 1, 1, VKC_D24S8, "ds"},
        {tic(0x0E, UNORM), 0, ds, ds_name, 4, 1, 1, VKC_S8D24, "ds"},
        {tic(0x0F, FLOAT), 0, F(R32_SFLOAT), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x0F, SNORM), 0, F(R32_SINT), 4, 1, 1, VKC_NONE, "rin"},
        {tic(0x10, FLOAT), 0, F(BC6H_SFLOAT_BLOCK), 16, 4, 4, VKC_NONE, "r"},
        {tic(0x11, FLOAT), 0, F(BC6H_UFLOAT_BLOCK), 16, 4, 4, VKC_NONE, "r"},
        {tic(0x12, UNORM), 0, F(R8G8B8A8_UNORM), 2, 1, 1, VKC_RGBA4, ""},
        {tic(0x13, UNORM), 0, F(R8G8B8A8_UNORM), 2, 1, 1, VKC_A5B5G5R1, ""},
        {tic(0x14, UNORM), 0, F(R8G8B8A8_UNORM), 2, 1, 1, VKC_RGB5A1, ""},
        {tic(0x15, UNORM), 0, F(B5G6R5_UNORM_PACK16), 2, 1, 1, VKC_NONE, "r"},
        {tic(0x17, UNORM), 1, F(BC7_SRGB_BLOCK), 16, 4, 4, VKC_NONE, "r"},
        {tic(0x18, SINT), 0, F(R8G8_SINT), 2, 1, 1, VKC_NONE, "rin"},
        {tic(0x19, SNORM), 0, F(R16_SNORM), 8, 4, 4, VKC_EAC_R_SNORM, ""},
        {tic(0x19, UNORM), 0, F(R16_UNORM), 8, 4, 4, VKC_EAC_R, ""},
        {tic(0x1A, SNORM), 0, F(R16G16_SNORM), 16, 4, 4, VKC_EAC_RG_SNORM, ""},
        {tic(0x1A, UNORM), 0, F(R16G16_UNORM), 16, 4, 4, VKC_EAC_RG, ""},
        {tic(0x1B, UINT), 0, F(R16_UINT), 2, 1, 1, VKC_NONE, "ri"},
        {tic(0x1C, SNORM), 0, F(R8_SNORM), 1, 1, 1, VKC_NONE, "r"},
        {tic(0x1D, UNORM), 0, F(R8_UNORM), 1, 1, 1, VKC_NONE, "r"},
        {tic(0x20, FLOAT), 0, F(E5B9G9R9_UFLOAT_PACK32), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x21, FLOAT), 0, F(B10G11R11_UFLOAT_PACK32), 4, 1, 1, VKC_NONE, "r"},
        {tic(0x24, UNORM), 1, F(BC1_RGBA_SRGB_BLOCK), 8, 4, 4, VKC_NONE, "r"},
        {tic(0x25, UNORM), 0, F(BC2_UNORM_BLOCK), 16, 4, 4, VKC_NONE, "r"},
        {tic(0x26, UNORM), 1, F(BC3_SRGB_BLOCK), 16, 4, 4, VKC_NONE, "r"},
        {tic(0x27, SNORM), 0, F(BC4_SNORM_BLOCK), 8, 4, 4, VKC_NONE, "r"},
        {tic(0x28, UNORM), 0, F(BC5_UNORM_BLOCK), 16, 4, 4, VKC_NONE, "r"},
        {tic(0x29, UNORM), 0, ds, ds_name, 4, 1, 1, VKC_S8D24, "ds"},
        {tic(0x2A, UNORM), 0, ds, ds_name, 4, 1, 1, VKC_D24X8, "ds"},
        {tic(0x2B, UNORM), 0, ds, ds_name, 4, 1, 1, VKC_D24S8, "ds"},
        {tic(0x2F, FLOAT), 0, F(D32_SFLOAT), 4, 1, 1, VKC_NONE, "d"},
        {tic(0x30, FLOAT), 0, F(D32_SFLOAT_S8_UINT), 8, 1, 1, VKC_D32S8, "ds"},
        {tic(0x3A, UNORM), 0, F(D16_UNORM), 2, 1, 1, VKC_NONE, "d"},
        {tic(0x40, UNORM), 1, F(R8G8B8A8_SRGB), 16, 4, 4, VKC_ASTC, ""},
        {tic(0x41, UNORM), 0, F(R8G8B8A8_UNORM), 16, 5, 5, VKC_ASTC, ""},
        {tic(0x42, UNORM), 0, F(R8G8B8A8_UNORM), 16, 6, 6, VKC_ASTC, ""},
        {tic(0x44, UNORM), 0, F(R8G8B8A8_UNORM), 16, 8, 8, VKC_ASTC, ""},
        {tic(0x45, UNORM), 0, F(R8G8B8A8_UNORM), 16, 10, 10, VKC_ASTC, ""},
        {tic(0x46, UNORM), 0, F(R8G8B8A8_UNORM), 16, 12, 12, VKC_ASTC, ""},
        {tic(0x50, UNORM), 0, F(R8G8B8A8_UNORM), 16, 5, 4, VKC_ASTC, ""},
        {tic(0x51, UNORM), 0, F(R8G8B8A8_UNORM), 16, 6, 5, VKC_ASTC, ""},
        {tic(0x52, UNORM), 0, F(R8G8B8A8_UNORM), 16, 8, 6, VKC_ASTC, ""},
        {tic(0x53, UNORM), 0, F(R8G8B8A8_UNORM), 16, 10, 8, VKC_ASTC, ""},
        {tic(0x54, UNORM), 0, F(R8G8B8A8_UNORM), 16, 12, 10, VKC_ASTC, ""},
        {tic(0x55, UNORM), 0, F(R8G8B8A8_UNORM), 16, 8, 5, VKC_ASTC, ""},
        {tic(0x56, UNORM), 0, F(R8G8B8A8_UNORM), 16, 10, 5, VKC_ASTC, ""},
        {tic(0x57, UNORM), 1, F(R8G8B8A8_SRGB), 16, 10, 6, VKC_ASTC, ""},
    };
    for (const TicCase &c : cases) {
        SCOPED_TRACE("header word 0 " + hex(c.w0) + (c.srgb ? " sRGB" : "") + " " + c.name);
        // Bits above the format and the first component's type are not the format's.
        const VkFmt f = vk_tic_format(c.w0 | 0xFFFFFC00u, c.srgb);
        EXPECT_EQ(f.vk, c.vk);
        EXPECT_EQ(f.bpp, c.bpp);
        EXPECT_EQ(f.bw, c.bw);
        EXPECT_EQ(f.bh, c.bh);
        EXPECT_EQ(f.conv, c.conv);
        EXPECT_EQ(f.raw, has(c.flags, 'r'));
        EXPECT_EQ(f.depth, has(c.flags, 'd'));
        EXPECT_EQ(f.stencil, has(c.flags, 's'));
        EXPECT_EQ(f.is_int, has(c.flags, 'i'));
        EXPECT_EQ(f.sint, has(c.flags, 'n'));
        // Asked for converted formats too: their name is that of the image the decoded texels go
        // into, and that image is what gets sampled.
        EXPECT_TRUE(g_info.optimal(c.name, "VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT"))
            << "the device cannot sample it";
        // Sizes can be compared only where one guest texel is copied as one host texel. Converted
        // formats change size on the way, and the names of block formats carry no component
        // widths.
        if (f.raw && c.bw == 1) {
            EXPECT_EQ(texel_size(c.name), c.bpp);
        }
    }
    // The codes fall into gaps between the known ones. 0x12300 leaves the low seven bits alone, so
    // the warning must show the bare code next to the full word: code 0x05 gives "5, header word 0
    // 00012305".
    for (uint32_t code : {0x05u, 0x16u, 0x1Eu, 0x22u, 0x2Cu, 0x31u, 0x3Bu, 0x43u, 0x58u}) {
        LogCapture log;
        const VkFmt f = vk_tic_format(code | 0x12300, 0);
        // An undefined format with zero bytes per texel is how the lookup reports a texture that
        // cannot be drawn; unlike for render targets there is no substitute.
        EXPECT_EQ(f.vk, VK_FORMAT_UNDEFINED);
        EXPECT_EQ(f.bpp, 0);
        char want[96];
        snprintf(want, sizeof want,
                 "vulkan: unsupported texture format %x, header word 0 %08x (not drawn)\n", code,
                 code | 0x12300);
        if (code != 0x58) // the ninth code gets no line
            EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

TEST_F(VkFormats, StencilReadsSrgbPairsAndViewLists)
{
    // Whether stencil is read depends on the field at bit 19 together with the code. For 0x0E the
    // value 2 selects stencil and 3 does not, for 0x0D it is the other way round. 0x2B with 3 does
    // not select it although its texels are converted like those of 0x0D.
    struct {
        uint32_t w0;
        int stencil;
    } reads[] = {
        {0x0E | 2u << 19, 1}, {0x0D | 3u << 19, 1}, {0x0E | 3u << 19, 0},
        {0x0D | 2u << 19, 0}, {0x2B | 3u << 19, 0}, {0x0E, 0},
    };
    for (auto &r : reads) {
        // The function takes a whole header; the seven words that are not given are zero.
        const uint32_t t[8] = {r.w0};
        EXPECT_EQ(vk_tic_reads_stencil(t), r.stencil) << hex(r.w0);
    }
    // f is the format asked about, lin and srgb what it must turn into with the bit off and on.
    // The last two rows have no sRGB partner and must come back unchanged both ways.
    struct {
        VkFormat f, lin, srgb;
    } pairs[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
        {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
        {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
         VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
        {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
        {VK_FORMAT_BC3_SRGB_BLOCK, VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK},
        {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
        {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
         VK_FORMAT_R16G16B16A16_SFLOAT},
        {VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_SNORM},
    };
    for (auto &p : pairs) {
        EXPECT_EQ(vk_srgb_as(p.f, 0), p.lin) << p.f;
        // 7 instead of 1 shows that the argument counts as set when it is not zero.
        EXPECT_EQ(vk_srgb_as(p.f, 7), p.srgb) << p.f;
        // Only the address of this int matters: it stands for a pNext chain the caller already
        // had. It is no Vulkan structure, so the call may link to it but must not read through it.
        int chained = 0;
        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &chained};
        ii.format = p.f;
        VkViewFormats vf;
        // For a format with a partner, ii then points into vf, so vf has to live until the create
        // info has been used.
        vk_view_formats(&ii, &vf);
        // Without a partner there is nothing to view the image as, so the create info must stay as
        // it was, flags included.
        if (p.lin == p.srgb) {
            EXPECT_EQ(ii.pNext, &chained) << p.f;
            EXPECT_EQ(ii.flags, 0u);
        } else {
            // Fatal on purpose: the list is read below only if it was really hooked in. Its own
            // pNext must carry on with the caller's chain, or the structures already there would
            // be lost.
            ASSERT_EQ(ii.pNext, &vf.list) << p.f;
            EXPECT_EQ(vf.list.sType, VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
            EXPECT_EQ(vf.list.pNext, &chained);
            ASSERT_EQ(vf.list.viewFormatCount, 2u);
            EXPECT_EQ(vf.list.pViewFormats[0], p.lin);
            EXPECT_EQ(vf.list.pViewFormats[1], p.srgb);
            // Vulkan allows a view in a format other than the image's own only on images created
            // with this flag; the list alone is not enough.
            EXPECT_EQ(ii.flags, (VkImageCreateFlags)VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
        }
    }
}

// Packed depth/stencil texels keep their stencil byte and a depth that gives back the
// guest's 24 bits: as they are on a D24 image, as a float within half a step of 1/2^24-1 on
// a D32F image.
TEST_F(VkFormats, PackedDepthStencilUnpacksWithoutLosingTheDepth)
{
    // word is the guest texel, z and s what must come out. D24S8 has the stencil in the top byte:
    // 0xAB800000 gives depth 0x800000 and stencil 0xAB. S8D24 has it in the low byte: 0x12345678
    // gives 0x123456 and 0x78. D24X8 is laid out like D24S8 but its top byte is dropped and the
    // stencil is 0.
    struct Row {
        uint32_t conv;
        uint32_t word;
        uint32_t z, s;
    } rows[] = {
        {VKC_D24S8, 0xAB800000, 0x800000, 0xAB}, {VKC_D24S8, 0x00FFFFFF, 0xFFFFFF, 0x00},
        {VKC_D24S8, 0xFF000000, 0x000000, 0xFF}, {VKC_S8D24, 0x800000AB, 0x800000, 0xAB},
        {VKC_S8D24, 0x12345678, 0x123456, 0x78}, {VKC_D24X8, 0xAB800001, 0x800001, 0x00},
        {VKC_D24S8, 0x5A000001, 0x000001, 0x5A},
    };
    // The description is filled by hand and the unpacking works on plain memory, so both host
    // formats are tested whatever the device supports.
    for (VkFormat host : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(hex(r.word) + " conv " + std::to_string(r.conv) + " on format " +
                         std::to_string(host));
            VkFmt f{};
            f.vk = host;
            f.bpp = 4;
            f.conv = (uint8_t)r.conv;
            uint8_t src[4];
            memcpy(src, &r.word, 4);
            // Four bytes per texel in both cases: an integer for the D24 host, the bits of a float
            // for the D32F host.
            uint32_t depth;
            uint8_t stencil;
            vk_depth_unpack(&f, src, 1, (uint8_t *)&depth, &stencil);
            EXPECT_EQ(stencil, r.s);
            if (host == VK_FORMAT_D24_UNORM_S8_UINT) {
                EXPECT_EQ(depth, r.z);
            } else {
                float d;
                memcpy(&d, &depth, 4);
                EXPECT_GE(d, 0.0f);
                EXPECT_LE(d, 1.0f);
                // Worked out in double, because a float has only 24 significant bits and would add
                // its own rounding to the product. Being less than half a step away means that
                // rounding gives back the guest's integer.
                EXPECT_NEAR((double)d * 16777215.0, (double)r.z, 0.5);
            }
        }
    }
    // D32S8: the float's bits as they are and the stencil byte after them, texel by texel.
    VkFmt f{};
    f.vk = VK_FORMAT_D32_SFLOAT_S8_UINT;
    f.bpp = 8;
    f.conv = VKC_D32S8;
    // Two eight-byte texels, little endian: 00 00 80 3F is 0x3F800000, which is 1.0, and DB 0F 49
    // 40 is 0x40490FDB, a value above 1 that must pass without being clamped. The 9s are filler;
    // they would show up in the results if the step from texel to texel or the stencil's offset
    // were wrong.
    const uint8_t src[16] = {0x00, 0x00, 0x80, 0x3F, 0x42, 9, 9, 9,
                             0xDB, 0x0F, 0x49, 0x40, 0x07, 9, 9, 9};
    uint32_t depth[2];
    uint8_t stencil[2];
    vk_depth_unpack(&f, src, 2, (uint8_t *)depth, stencil);
    EXPECT_EQ(depth[0], 0x3F800000u);
    EXPECT_EQ(depth[1], 0x40490FDBu);
    EXPECT_EQ(stencil[0], 0x42);
    EXPECT_EQ(stencil[1], 0x07);
}

// Guest bytes expected after a round trip: the image's bytes where the layout puts them,
// `rest` everywhere else.
std::vector<uint8_t> laid_out(const std::vector<uint8_t> &image_source, std::vector<uint8_t> rest,
                              uint32_t row, uint32_t h, bool bl)
{
    // The layout is made in bytes, not texels: row is the width times the bytes per texel, and x
    // below counts bytes. The arguments must match those the round trip uses to size its buffer,
    // or the offsets would run outside it.
    BlLayout lay(row, h, 1, 0, 0);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < row; x++) {
            const uint64_t o = bl ? lay.at(x, y) : (uint64_t)y * row + x;
            rest[o] = image_source[o];
        }
    return rest;
}

TEST_F(VkFormats, EveryColourFormatRoundTripsASevenByFiveImageBitForBit)
{
    // An address range of its own, apart from the one the fallback case uses.
    const uint64_t gva = GVA + 0x100000;
    for (const RtCase &c : RT_CASES) {
        if (!g_info.optimal(c.name, "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT"))
            continue; // a fallback: never loaded (below)
        for (bool bl : {false, true}) {
            SCOPED_TRACE("target format " + hex(c.code) + (bl ? " block-linear" : " pitch"));
            const uint32_t row = 7u * c.bpp;
            // Pitch needs just the rows, 5 * 28 = 140 bytes for four-byte texels. Block-linear
            // takes the size from the layout, which can include padding around the picture.
            const uint64_t bytes = bl ? BlLayout(row, 5, 1, 0, 0).size : 5ull * row;
            // The 64 extra bytes lie behind the target and reveal a write past its end. The seed
            // differs for each code and layout, so data left over from an earlier round cannot
            // pass for this one's.
            std::vector<uint8_t> pattern = noise(bytes + 64, c.code * 2 + bl);
            set_guest(gva, pattern);
            Surf *s = vk_rt(gva, 7, 5, c.code, bl ? 0 : 0x1000, 0, 0);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(rt_bytes(s), bytes);
            // Checked before guest memory is wiped: by now the image must hold the only copy of
            // the picture.
            EXPECT_NE(s->layout, VK_IMAGE_LAYOUT_UNDEFINED) << "not loaded";
            // Guest memory forgets the picture (as the CPU would overwrite it); the image
            // must bring it back.
            set_guest(gva, std::vector<uint8_t>(bytes, 0));
            // The write count is raised by hand, since nothing is drawn between the load and the
            // flush.
            s->wgen++;
            vk_rt_flush(gva);
            // Only bytes that belong to texels may come back. Padding inside a block-linear target
            // was zeroed above and must still be zero, so a flush that copied the padding too
            // would fail here.
            std::vector<uint8_t> want =
                laid_out(pattern, std::vector<uint8_t>(bytes, 0), row, 5, bl);
            want.insert(want.end(), pattern.begin() + bytes, pattern.end()); // past the target
            EXPECT_EQ(guest(gva, bytes + 64), want);
            // The next round puts a target of another layout or format at the same address and
            // must not find this one.
            forget_surfaces();
        }
    }
}

// The driver's format properties with some features hidden, as a device without them.
PFN_vkGetPhysicalDeviceFormatProperties g_real_props;
// The format that loses the features in g_hide; queries for others pass through unchanged.
VkFormat g_hide_format;
VkFormatFeatureFlags g_hide;

VKAPI_ATTR void VKAPI_CALL hiding_props(VkPhysicalDevice phys, VkFormat f, VkFormatProperties *p)
{
    // The driver fills the whole structure, so the bits can be taken out only after this call.
    // Just the optimal tiling features are changed, the ones an image with that tiling depends on.
    g_real_props(phys, f, p);
    if (f == g_hide_format)
        p->optimalTilingFeatures &= ~g_hide;
}

// Hides the features for as long as the object lives. Only one may exist at a time: a second would
// save hiding_props as the driver's function, and the hook would then call itself without end.
struct Hidden {
    Hidden(VkFormat f, VkFormatFeatureFlags features)
    {
        g_real_props = vkGetPhysicalDeviceFormatProperties;
        g_hide_format = f;
        g_hide = features;
        vkGetPhysicalDeviceFormatProperties = hiding_props;
        // Needed after the hook is in place, so that nothing the tables learned from the real
        // driver is used while the features are hidden.
        vk_formats_reset();
    }
    ~Hidden()
    {
        // The driver's function goes back first and the reset follows, so later cases start from
        // the device's real features.
        vkGetPhysicalDeviceFormatProperties = g_real_props;
        vk_formats_reset();
    }
};

TEST_F(VkFormats, AFallbackNeverTakesTheGuestBytesForItsOwn)
{
    const uint64_t gva = GVA + 0x200000;
    {
        Hidden h(VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT);
        LogCapture log;
        // The guest's texels have eight bytes here, so the target covers 7 * 8 * 5 = 280 bytes,
        // although the fallback image has four bytes per texel.
        std::vector<uint8_t> pattern = noise(7 * 8 * 5, 77);
        set_guest(gva, pattern);
        Surf *s = vk_rt(gva, 7, 5, 0xC6, 0x1000, 0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->f.vk, VK_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(s->f.raw, 0);
        EXPECT_NE(log.text().find("vulkan: the GPU can't render to format " +
                                  std::to_string(VK_FORMAT_R16G16B16A16_UNORM) +
                                  " (target format c6), drawn as RGBA8\n"),
                  std::string::npos)
            << log.text();
        // Its pixels mean something else: it starts without content and never writes
        // guest memory, drawn or not.
        EXPECT_EQ(s->layout, VK_IMAGE_LAYOUT_UNDEFINED);
        // The bits of 1.0 for each of the four channels.
        const uint32_t white[4] = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
        // Drawing into it is what makes the flush below a real test: the target now has content
        // that a raw format would write back.
        gpu_clear(s, 0, 0, s->sw, s->sh, white);
        vk_rt_flush(gva);
        EXPECT_EQ(guest(gva, pattern.size()), pattern);
        forget_surfaces();
    }
    {
        // The first block's surface was forgotten and its Hidden is gone, so only the D24 format
        // is missing from here on and the same address can be used again.
        Hidden h(VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
        const VkFmt zt = vk_zt_format(0x16);
        EXPECT_EQ(zt.vk, VK_FORMAT_D32_SFLOAT_S8_UINT);
        EXPECT_EQ(zt.bpp, 4) << "the guest texel stays four bytes";
        const VkFmt tex = vk_tic_format(0x0D, 0);
        EXPECT_EQ(tex.vk, VK_FORMAT_D32_SFLOAT_S8_UINT);
        EXPECT_EQ(tex.bpp, 4) << "the guest texel stays four bytes";
        EXPECT_EQ(tex.stencil, 1);
        EXPECT_EQ(tex.conv, VKC_D24S8);
        // A depth target in the substitute covers the guest memory of four-byte texels, is
        // drawn into like any other and never written back.
        std::vector<uint8_t> pattern = noise(7 * 4 * 5 + 64, 78);
        set_guest(gva, pattern);
        Surf *s = vk_zt_array(gva, 7, 5, 0x16, 0x1000, 1, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->f.vk, VK_FORMAT_D32_SFLOAT_S8_UINT);
        // The pitch must follow the guest's four-byte texel, 28 bytes a row. With the eight bytes
        // of the D32S8 format the target would claim 56 a row and cover memory that is not its
        // own.
        EXPECT_EQ(s->pitch, 7u * 4);
        EXPECT_EQ(rt_bytes(s), 7u * 4 * 5);
        // 0x3F000000 is 0.5 as a float; the other words are zero.
        const uint32_t half[4] = {0x3F000000};
        gpu_clear(s, 0, 0, s->sw, s->sh, half);
        vk_rt_flush(gva);
        // The comparison includes the 64 bytes after the target, so neither the target's memory
        // nor what follows it may change.
        EXPECT_EQ(guest(gva, pattern.size()), pattern);
    }
}

} // namespace
