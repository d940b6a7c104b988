// Render-target surfaces on lavapipe (headless renderer, validation with synchronization
// checks): a table of targets (formats, pitch and block-linear layouts with 1 to 32 GOBs
// per block, layers, a volume, scales 1 and 2) is loaded from a pattern in guest memory,
// half cleared on the GPU and written back, and guest memory then holds exactly the bytes
// the test works out with its own block-linear layout; writes of the GPU side make the next
// use reload and nothing else does; a target of another shape at the same address never
// answers with the older one's image; targets beyond the device's limits are refused;
// failed allocations leave a target as it was; old surfaces are freed; barriers follow the
// uses; writes from another thread are never lost to a write-back.
#include "nx/gpu/vk/surfaces.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/vk/surf_fixture.h"

#if defined(__SANITIZE_THREAD__)
// lavapipe is not built with the thread sanitizer: its own threads synchronise through code
// the sanitizer cannot see, so what it reports inside the driver is not ours to judge.
extern "C" const char *__tsan_default_suppressions()
{
    // The sanitizer runtime looks this function up by name, hence the C linkage outside the
    // namespace. The pattern drops only race reports whose stacks touch that library; races within
    // the renderer and the tests are still reported.
    return "race:libvulkan_lvp.so\n";
}
#endif

namespace {

using namespace surftest;

// The renderer starts once for the whole suite, and each test runs from SetUp to TearDown holding
// the renderer lock. A test that gives the lock up midway must hold it again before it returns,
// because TearDown uses the renderer and then unlocks it.
class VkSurfaces : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_renderer("surfaces test"); }
    void SetUp() override
    {
        // Taken before the scale is touched, as g_vk_scale is a global shared with the renderer.
        // The tests that change it may leave any value behind, so both SetUp and TearDown put it
        // back to 1.
        vk_lock();
        g_vk_scale = 1.0f;
    }
    void TearDown() override
    {
        g_vk_scale = 1.0f;
        // Every test starts with no surfaces, which several of them count on: g_rt_first is
        // expected to be null after a refusal, and the same guest addresses are used again and
        // again. vk_finish then waits for the GPU, so that validation messages about the test's
        // last work are in before they are checked.
        forget_surfaces();
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// The first differing byte, or "" when equal.
std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    // Checked first because the loop below indexes both vectors with one counter.
    if (got.size() != want.size())
        return "sizes differ: " + std::to_string(got.size()) + " and " +
               std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != want[i]) {
            char b[96];
            snprintf(b, sizeof b, "byte %zu of %zu is %02x, not %02x", i, got.size(), got[i],
                     want[i]);
            return b;
        }
    }
    return "";
}

// Bit 12 stands for a pitch-linear target. It lies above the two 4-bit fields that bl_tile fills,
// so no block-linear value in the table can equal it.
constexpr uint32_t TILE_PITCH = 0x1000;
// Packs the base-2 logarithms of the block's height and depth in GOBs. bl_tile(1, 2) is 0x210:
// blocks 2 GOBs high and 4 deep. place() takes the fields apart again with the shifts 4 and 8.
constexpr uint32_t bl_tile(uint32_t bh, uint32_t bd = 0)
{
    return bh << 4 | bd << 8;
}
// Gives the word that holds a float, so one uint32_t array can carry float and integer clear
// values alike. f32(1) is 0x3F800000.
constexpr uint32_t f32(float v)
{
    return __builtin_bit_cast(uint32_t, v);
}

// What guest memory is filled with before a target loads it: any bytes at all, or pairs of bytes
// that form ordinary half floats.
enum Pattern { BYTES, HALFS };

// One row of the table: a target's shape, the rectangle cleared on the GPU, and the guest bytes
// that the clear must turn into. The expected bytes are written out by hand instead of being
// computed from the clear value, so a wrong conversion cannot hide in the test as well.
struct Case {
    const char *name;
    uint32_t code;
    int depth;
    uint32_t w, h, bpp;
    uint32_t tile, pitch; // pitch-linear: bytes from row to row, 0 for tight rows
    // For a volume this counts the depth slices. place() then hands it to the layout as the depth
    // instead of repeating a 2D layout once per layer.
    uint32_t layers;
    uint64_t extra_layer; // bytes the caller's layer size adds to the layout's
    int volume;
    float scale;
    // x1 and y1 are exclusive. The values are in guest pixels; the test multiplies them by the
    // scale to get host pixels.
    uint32_t x0, y0, x1, y1;    // cleared guest pixels
    uint32_t clear[4];          // the clear value's words
    std::vector<uint8_t> texel; // guest bytes of a cleared texel; empty: nothing written back
    Pattern pattern;
};

const uint32_t RED[4] = {f32(1), f32(0), f32(0), f32(1)};

// The texel bytes are little-endian guest memory. 0.25 as a float is 0x3E800000, stored 00 00 80
// 3E; the half floats 1 and 0.5 are 0x3C00 and 0x3800; magenta in 5-6-5 bits is 0xF81F, stored 1F
// F8. Most rows clear only part of the target, so the remaining pixels show that the load from
// guest memory worked too. Rows with an empty texel expect memory to stay as it was despite the
// clear.
const Case CASES[] = {
    {"rgba8 pitch with gaps between rows",
     0xD5,
     0,
     37,
     19,
     4,
     TILE_PITCH,
     37 * 4 + 20,
     1,
     0,
     0,
     1,
     0,
     0,
     18,
     19,
     {f32(1), f32(0), f32(1), f32(1)},
     {0xFF, 0x00, 0xFF, 0xFF},
     BYTES},
    {"rgba8 block-linear, 1 GOB",
     0xD5,
     0,
     37,
     19,
     4,
     bl_tile(0),
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     37,
     9,
     {f32(1), f32(0), f32(1), f32(1)},
     {0xFF, 0x00, 0xFF, 0xFF},
     BYTES},
    {"bgra8, 32 GOBs asked for 3 GOB rows",
     0xCF,
     0,
     70,
     21,
     4,
     bl_tile(5),
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     35,
     21,
     {RED[0], RED[1], RED[2], RED[3]},
     {0x00, 0x00, 0xFF, 0xFF},
     BYTES},
    {"r32f, 4 GOBs, 2 layers",
     0xE5,
     0,
     50,
     33,
     4,
     bl_tile(2),
     0,
     2,
     0,
     0,
     1,
     0,
     0,
     25,
     33,
     {f32(0.25f)},
     {0x00, 0x00, 0x80, 0x3E},
     BYTES},
    {"rgba16f, 8 GOBs, scale 2",
     0xCA,
     0,
     29,
     40,
     8,
     bl_tile(3),
     0,
     1,
     0,
     0,
     2,
     0,
     0,
     14,
     40,
     {f32(1), f32(0.5f), f32(0), f32(1)},
     {0x00, 0x3C, 0x00, 0x38, 0x00, 0x00, 0x00, 0x3C},
     HALFS},
    {"rg16ui, 16 GOBs",
     0xDD,
     0,
     40,
     130,
     4,
     bl_tile(4),
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     40,
     65,
     {0x1234, 0xBEEF},
     {0x34, 0x12, 0xEF, 0xBE},
     BYTES},
    {"rgba32ui, 32 GOBs, 3 layers a page apart",
     0xC2,
     0,
     16,
     260,
     16,
     bl_tile(5),
     0,
     3,
     4096,
     0,
     1,
     0,
     0,
     8,
     260,
     {1, 2, 3, 0xFFFFFFFF},
     {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     BYTES},
    {"r8, 32 GOBs, scale 2",
     0xF3,
     0,
     61,
     300,
     1,
     bl_tile(5),
     0,
     1,
     0,
     0,
     2,
     0,
     0,
     30,
     300,
     {f32(1)},
     {0xFF},
     BYTES},
    {"rgb565 pitch, scale 2",
     0xE8,
     0,
     33,
     17,
     2,
     TILE_PITCH,
     80,
     1,
     0,
     0,
     2,
     0,
     0,
     16,
     17,
     {f32(1), f32(0), f32(1), f32(1)},
     {0x1F, 0xF8},
     BYTES},
    {"srgb8, 2 GOBs, scale 2",
     0xD6,
     0,
     24,
     24,
     4,
     bl_tile(1),
     0,
     1,
     0,
     0,
     2,
     0,
     0,
     24,
     12,
     {f32(1), f32(0), f32(1), f32(1)},
     {0xFF, 0x00, 0xFF, 0xFF},
     BYTES},
    {"rgba8 volume of 4 slices, 2 x 4 GOBs",
     0xD5,
     0,
     20,
     12,
     4,
     bl_tile(1, 2),
     0,
     4,
     0,
     1,
     1,
     0,
     0,
     10,
     12,
     {f32(1), f32(0), f32(1), f32(1)},
     {0xFF, 0x00, 0xFF, 0xFF},
     BYTES},
    {"rgba8, 16 GOBs, 2 layers, scale 2",
     0xD5,
     0,
     100,
     70,
     4,
     bl_tile(4),
     0,
     2,
     0,
     0,
     2,
     0,
     0,
     50,
     70,
     {f32(0), f32(1), f32(0), f32(1)},
     {0x00, 0xFF, 0x00, 0xFF},
     BYTES},
    {"d32f depth, 2 GOBs",
     0x0A,
     1,
     30,
     17,
     4,
     bl_tile(1),
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     30,
     17,
     {f32(0.5f)},
     {0x00, 0x00, 0x00, 0x3F},
     BYTES},
    {"d16 depth pitch",
     0x13,
     1,
     30,
     17,
     2,
     TILE_PITCH,
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     30,
     17,
     {f32(1)},
     {0xFF, 0xFF},
     BYTES},
    {"d24s8 depth is never written back",
     0x14,
     1,
     16,
     16,
     4,
     bl_tile(1),
     0,
     1,
     0,
     0,
     1,
     0,
     0,
     16,
     16,
     {f32(0.5f)},
     {},
     BYTES},
    {"a2r10g10b10 cannot be scaled on this device",
     0xDF,
     0,
     16,
     16,
     4,
     bl_tile(1),
     0,
     1,
     0,
     0,
     2,
     0,
     0,
     8,
     16,
     {RED[0], RED[1], RED[2], RED[3]},
     {},
     BYTES},
};

// Finite, normal half floats: blits may quieten other values.
std::vector<uint8_t> halfs(uint64_t n, uint32_t seed)
{
    // Starts from plain noise and replaces only each value's exponent, so sign and mantissa stay
    // random. The loop takes whole pairs; with an odd n the last byte stays noise.
    std::vector<uint8_t> v = noise(n, seed);
    for (uint64_t i = 0; i + 1 < n; i += 2) {
        uint16_t h = (uint16_t)(v[i] | v[i + 1] << 8);
        // Maps the 5-bit exponent into 1 to 30. 0 would give zeros and denormals and 31 infinities
        // and NaNs: 0 becomes 1, 29 becomes 30, 30 becomes 1 and 31 becomes 2.
        uint16_t e = (uint16_t)(((h >> 10) & 0x1F) % 30 + 1);
        // 0x83FF keeps the sign bit and the ten mantissa bits, and the new exponent goes into the
        // gap between them.
        h = (uint16_t)((h & 0x83FF) | e << 10);
        v[i] = (uint8_t)h;
        v[i + 1] = (uint8_t)(h >> 8);
    }
    return v;
}

// Where the test puts a case's layout: each texel byte's offset and the bytes covered.
struct Placement {
    // The index counts bytes without any gaps, while the value is the offset from the target's
    // start. Padding in guest memory has no entry here, so the test expects it to keep its old
    // content.
    std::vector<uint64_t> byte_at; // by ((layer * h + y) * row + x)
    uint64_t bytes = 0, layer_size = 0;
};

// Works out the expected layout from the case alone, without asking the renderer, so the two can
// be compared. The result gives the guest memory to fill, the layer size to pass on and the offset
// of each texel byte.
Placement place(const Case &c)
{
    Placement p;
    const uint32_t row = c.w * c.bpp;
    const bool bl = c.tile != TILE_PITCH;
    p.byte_at.resize((uint64_t)c.layers * c.h * row);
    // The slices of a volume share blocks, so a single layout covers them all and no distance
    // between layers exists. layer_size stays 0, and make() passes that on.
    if (bl && c.volume) {
        BlLayout lay(row, c.h, c.layers, c.tile >> 4 & 15, c.tile >> 8 & 15);
        for (uint32_t z = 0; z < c.layers; z++)
            for (uint32_t y = 0; y < c.h; y++)
                for (uint32_t x = 0; x < row; x++)
                    p.byte_at[((uint64_t)z * c.h + y) * row + x] = lay.at(x, y, z);
        p.bytes = lay.size;
        return p;
    }
    // A pitch of 0 means tight rows of w * bpp bytes, as in the d16 case with 30 * 2 = 60.
    const uint32_t pitch = c.pitch ? c.pitch : row;
    BlLayout lay(row, c.h, 1, c.tile >> 4 & 15, 0);
    // The distance from one layer to the next, including whatever the case adds. In the case with
    // 3 layers it is the layout's size plus 4096, so a renderer that ignored the caller's layer
    // size would read and write the wrong places.
    p.layer_size = (bl ? lay.size : (uint64_t)c.h * pitch) + c.extra_layer;
    for (uint32_t l = 0; l < c.layers; l++)
        for (uint32_t y = 0; y < c.h; y++)
            for (uint32_t x = 0; x < row; x++)
                p.byte_at[((uint64_t)l * c.h + y) * row + x] =
                    l * p.layer_size + (bl ? lay.at(x, y) : (uint64_t)y * pitch + x);
    // The last layer ends with its last byte of content: the extra bytes and the padding after the
    // last row do not count. The first case has rows of 148 bytes at a pitch of 168 and 19 rows,
    // which gives 18 * 168 + 148 = 3172 bytes, not 19 * 168 = 3192.
    p.bytes = (c.layers - 1) * p.layer_size + (bl ? lay.size : (uint64_t)(c.h - 1) * pitch + row);
    return p;
}

// Asks the renderer for the case's target through the depth or the colour entry point. The depth
// one is given no pitch, so the pitch-linear depth case relies on tight rows.
Surf *make(const Case &c, uint64_t gva, const Placement &p)
{
    // With a single layer the distance means nothing and is passed as 0.
    const uint64_t ls = c.layers > 1 ? p.layer_size : 0;
    if (c.depth)
        return vk_zt_array(gva, c.w, c.h, c.code, c.tile, c.layers, ls);
    return vk_rt_array(gva, c.w, c.h, c.code, c.tile, c.pitch, c.layers, ls, c.volume);
}

// Each case runs the full round: fill guest memory, make the target, which loads it, clear a
// rectangle on the GPU, write back, and compare all of memory. A mistake in loading, scaling,
// swizzling or the covered size shows up as a first differing byte.
TEST_F(VkSurfaces, TargetsLoadTheirMemoryAndWriteBackExactlyWhatWasDrawn)
{
    const uint64_t gva = GVA + 0x400000;
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        g_vk_scale = c.scale;
        const Placement p = place(c);
        // One page past the target is filled and compared too, so a write-back that runs over the
        // end is caught.
        const uint64_t guard = 4096;
        std::vector<uint8_t> pattern =
            c.pattern == HALFS ? halfs(p.bytes + guard, c.code) : noise(p.bytes + guard, c.code);
        set_guest(gva, pattern);
        Surf *s = make(c, gva, p);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->sw, (uint32_t)(c.w * c.scale));
        EXPECT_EQ(s->sh, (uint32_t)(c.h * c.scale));
        EXPECT_EQ(rt_bytes(s), p.bytes);
        EXPECT_EQ(vk_surf_guest_size(s), p.bytes);
        // The scales in the table are 1 and 2, so the cast loses nothing and the cleared rectangle
        // ends on a guest pixel boundary. At scale 2 the guest columns 0 to 14 become the host
        // columns 0 to 28.
        const uint32_t sc = (uint32_t)c.scale;
        gpu_clear(s, c.x0 * sc, c.y0 * sc, c.x1 * sc, c.y1 * sc, c.clear);
        vk_rt_flush(gva);
        // Starts from the old content and changes only the cleared texels. Gaps between rows,
        // block padding, uncleared pixels and the guard page must therefore all come back
        // untouched.
        std::vector<uint8_t> want = pattern;
        if (!c.texel.empty()) {
            const uint32_t row = c.w * c.bpp;
            for (uint32_t l = 0; l < c.layers; l++)
                for (uint32_t y = c.y0; y < c.y1; y++)
                    for (uint32_t x = c.x0; x < c.x1; x++)
                        for (uint32_t k = 0; k < c.bpp; k++)
                            want[p.byte_at[((uint64_t)l * c.h + y) * row + x * c.bpp + k]] =
                                c.texel[k];
            // Equal counters mean that memory holds all of the image's drawing. This is checked
            // only where a write-back is expected.
            EXPECT_EQ(s->mem_wgen, s->wgen);
        }
        EXPECT_EQ(first_difference(guest(gva, want.size()), want), "");
        forget_surfaces();
    }
}

// The rows cover the rounding and both ends of the range. 0.75 * 3 = 2.25 gives 2 and 1.5 * 1
// gives 2, while 0.25 * 1 would round to 0 and is raised to 1. A zero size, a zero scale and a NaN
// also give 1, and 1e9 * 16384 does not fit 32 bits and stops at UINT32_MAX.
TEST_F(VkSurfaces, HostSizesRoundToWholePixelsOfAtLeastOne)
{
    struct {
        float scale;
        uint32_t v, host;
    } rows[] = {
        {1, 1280, 1280},
        {2, 641, 1282},
        {1.5f, 1, 2},
        {1.49f, 1, 1},
        {0.75f, 3, 2},
        {0.5f, 1, 1},
        {0.25f, 1, 1},
        {2, 0, 1},
        {0, 5, 1},
        {__builtin_nanf(""), 100, 1},
        {1e9f, 16384, UINT32_MAX},
    };
    for (auto &r : rows) {
        g_vk_scale = r.scale;
        EXPECT_EQ(vk_sc(r.v), r.host) << r.v << " at " << r.scale;
    }
    g_vk_scale = 1.5f;
    // The float variant scales without rounding: 10.5 * 1.5 stays 15.75.
    EXPECT_FLOAT_EQ(vk_scf(10.5f), 15.75f);
}

// One 64 x 32 RGBA8 target of 4 GOBs per block.
struct Target {
    uint64_t gva = GVA + 0x800000;
    uint32_t w = 64, h = 32;
    // A row is 64 * 4 = 256 bytes, and 4 GOBs of 8 rows make blocks 32 rows high, so the target is
    // exactly one block high. The 2 is the logarithm of those 4 GOBs, the same value that get()
    // passes to bl_tile.
    BlLayout lay{64 * 4, 32, 1, 2, 0};
    // Looks the target up as a draw would: the first call creates and loads it, and later calls
    // return the same record, reloading it only if its memory was written since.
    Surf *get() { return vk_rt(gva, w, h, 0xD5, bl_tile(2), 0, 0); }
    // The byte offset of a pixel from the target's start; the layout counts x in bytes, hence the
    // factor 4.
    uint64_t at(uint32_t x, uint32_t y) const { return lay.at(x * 4, y); }
};

// Follows the reload and write-back counters through a series of uses and writes. The counters are
// global and keep growing from test to test, so every check is relative to the values read at the
// start.
TEST_F(VkSurfaces, GpuSideWritesMakeTheNextUseReloadAndNothingElseDoes)
{
    Target t;
    std::vector<uint8_t> pattern = noise(t.lay.size, 5);
    set_guest(t.gva, pattern);
    const uint64_t reloads = g_vk_rt_reloads, flushes = g_vk_rt_flushes;
    Surf *s = t.get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 1) << "a new target loads its memory";
    gpu_clear(s, 0, 0, 32, 32, RED);

    EXPECT_EQ(t.get(), s);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 1) << "reloaded though nothing was written";
    const uint8_t elsewhere[16] = {1, 2, 3};
    // The two writes end right before the target's first byte and start right after its last, so
    // an overlap check that is off by one would be noticed here.
    gmem_write(t.gva + t.lay.size, elsewhere, 16);
    gmem_write(t.gva - 16, elsewhere, 16);
    EXPECT_EQ(t.get(), s);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 1) << "a write beside the target reloaded it";
    EXPECT_EQ(g_vk_rt_flushes, flushes) << "a write beside the target wrote it back";

    // A write into the target: first its drawing reaches memory, then the write lands.
    const uint8_t word[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Pixel 40 starts at byte 160 of its row, a multiple of 16, so these four pixels lie in one
    // 16-byte run of the GOB and a plain 16-byte write covers them. They are outside the cleared
    // left half, so the drawing and the write can both be found afterwards.
    gmem_write(t.gva + t.at(40, 5), word, 16);
    EXPECT_EQ(g_vk_rt_flushes, flushes + 1);
    std::vector<uint8_t> want = pattern;
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 32; x++)
            memcpy(&want[t.at(x, y)], "\xFF\x00\x00\xFF", 4);
    memcpy(&want[t.at(40, 5)], word, 16);
    EXPECT_EQ(first_difference(guest(t.gva, t.lay.size), want), "");

    // The write left the image behind memory, so this use loads once more. The following one finds
    // nothing new and the count stays at two above the start.
    EXPECT_EQ(t.get(), s);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 2) << "the write did not make the next use reload";
    EXPECT_EQ(t.get(), s);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 2);
    // The image now holds the drawing and the write: guest memory gets both back.
    set_guest(t.gva, std::vector<uint8_t>(t.lay.size, 0));
    // Guest memory was just zeroed, so whatever the flush puts there must come from the image.
    // Raising wgen by hand marks the image as newer than memory; without it the flush would see
    // nothing to write.
    s->wgen++;
    g_renderer->rt_flush(t.gva);
    EXPECT_EQ(first_difference(guest(t.gva, t.lay.size), want), "");

    // The operations table's reload loads whatever memory holds now.
    set_guest(t.gva, pattern);
    g_renderer->rt_reload(t.gva);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 3);
    // After a reload image and memory agree, so the two counters are equal and a flush would do
    // nothing. That is why wgen is raised again below before the content is checked.
    EXPECT_EQ(s->mem_wgen, s->wgen);
    set_guest(t.gva, std::vector<uint8_t>(t.lay.size, 0));
    s->wgen++;
    vk_rt_flush(t.gva);
    EXPECT_EQ(first_difference(guest(t.gva, t.lay.size), pattern), "");
    // Flushed already: nothing to write, no wait for the GPU.
    const uint64_t finishes = g_vk_finishes;
    vk_rt_flush(t.gva);
    EXPECT_EQ(g_vk_finishes, finishes);
}

// Looks targets up by CPU address, as presentation does. The fixture maps the GPU range onto the
// CPU range in one piece, so the same distance from the base leads to the same memory.
TEST_F(VkSurfaces, PresentationFindsTheTargetOfAGuestAddress)
{
    Target t;
    set_guest(t.gva, noise(t.lay.size, 6));
    const uint64_t cpu = surftest::CPU + (t.gva - GVA);
    EXPECT_EQ(vk_rt_for_cpu(cpu, 64, 32), nullptr);
    Surf *s = t.get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vk_rt_for_cpu(cpu, 64, 32), s);
    // The size only helps to choose; a single target at the address is returned even when the size
    // does not match.
    EXPECT_EQ(vk_rt_for_cpu(cpu, 1280, 720), s) << "the only target there";
    // 0x1000 is still inside the 64 * 32 * 4 = 0x2000 bytes of pixels, so only the start address
    // of a target counts as a match.
    EXPECT_EQ(vk_rt_for_cpu(cpu + 0x1000, 64, 32), nullptr);
    // Another shape at the address parks the first, which is then never shown.
    Surf *small = vk_rt(t.gva, 32, 16, 0xD5, bl_tile(2), 0, 0);
    ASSERT_NE(small, nullptr);
    // The parked target has exactly the size asked for and still loses to the live one of another
    // size.
    EXPECT_EQ(vk_rt_for_cpu(cpu, 64, 32), small) << "a parked target was shown";
    EXPECT_EQ(vk_rt_for_cpu(cpu, 32, 16), small);
    // Of two targets there, the one of the size asked for.
    Surf *other = vk_rt(t.gva + 0x40000, 64, 32, 0xD5, bl_tile(2), 0, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(vk_rt_for_cpu(cpu + 0x40000, 64, 32), other);
    // A depth target is never a picture.
    Surf *z = vk_rt(t.gva + 0x100000, 64, 32, 0x0A, bl_tile(2), 1, 0);
    ASSERT_NE(z, nullptr);
    const uint32_t one[4] = {f32(1)};
    gpu_clear(z, 0, 0, 64, 32, one);
    EXPECT_EQ(vk_rt_for_cpu(cpu + 0x100000, 64, 32), nullptr);
}

// Moves one piece of memory through RGBA8, R32F, RGBA8 and a third format. At each change the
// drawing of the current target has to reach memory before the next one loads it. The flush
// counter goes up by one for each change with a pending drawing and for each flush called here.
TEST_F(VkSurfaces, AnotherShapeAtTheSameAddressNeverAnswersWithTheOlderImage)
{
    Target t;
    set_guest(t.gva, noise(t.lay.size, 7));
    Surf *a = t.get();
    ASSERT_NE(a, nullptr);
    gpu_clear(a, 0, 0, 64, 32, RED);
    const uint64_t flushes = g_vk_rt_flushes;
    // R32F over the same memory: the RGBA8 drawing is written back first and loaded.
    Surf *b = vk_rt(t.gva, 64, 32, 0xE5, bl_tile(2), 0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->f.vk, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(g_vk_rt_flushes, flushes + 1) << "the older target's drawing was not written back";
    // Parking sets a flag in the stored address, so the record no longer matches a search for the
    // plain address but is kept for the time its shape is asked for again.
    EXPECT_EQ(a->gva, t.gva | VK_SURF_PARKED);
    EXPECT_EQ(vk_rt_find(t.gva), b);
    std::vector<uint8_t> red(t.lay.size);
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 64; x++)
            memcpy(&red[t.at(x, y)], "\xFF\x00\x00\xFF", 4);
    set_guest(t.gva, std::vector<uint8_t>(t.lay.size, 0));
    // Memory was cleared above, so the bytes compared next can only come from the R32F image. The
    // red texel read as a float is 0xFF0000FF, a finite number, so it passes through the float
    // format unchanged.
    b->wgen++;
    vk_rt_flush(t.gva);
    EXPECT_EQ(first_difference(guest(t.gva, t.lay.size), red), "") << "R32F did not load it";

    // Drawn in R32F, then RGBA8 again: the first record comes back with the R32F drawing.
    const uint32_t quarter[4] = {f32(0.25f)};
    gpu_clear(b, 0, 0, 64, 32, quarter);
    const uint64_t reloads = g_vk_rt_reloads;
    // The very same record comes back, not a new one with the same shape.
    EXPECT_EQ(t.get(), a);
    EXPECT_EQ(b->gva, t.gva | VK_SURF_PARKED);
    // One flush when R32F replaced RGBA8, one called by hand, and one now for the drawing in
    // quarters.
    EXPECT_EQ(g_vk_rt_flushes, flushes + 3);
    EXPECT_EQ(g_vk_rt_reloads, reloads + 1);
    std::vector<uint8_t> quarters(t.lay.size);
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 64; x++)
            memcpy(&quarters[t.at(x, y)], "\x00\x00\x80\x3E", 4);
    set_guest(t.gva, std::vector<uint8_t>(t.lay.size, 0));
    a->wgen++;
    vk_rt_flush(t.gva);
    EXPECT_EQ(first_difference(guest(t.gva, t.lay.size), quarters), "");

    // Nothing new in the older one: a third shape costs no write-back.
    Surf *c = vk_rt(t.gva, 64, 32, 0xDD, bl_tile(2), 0, 0);
    ASSERT_NE(c, nullptr);
    // The fourth flush is the one called just above. It left the RGBA8 target in step with memory,
    // so parking it writes nothing.
    EXPECT_EQ(g_vk_rt_flushes, flushes + 4);
    EXPECT_EQ(vk_rt_find(t.gva), c);
}

// Each limit is tried at the largest size allowed and just past it, at scales 1 and 2, since the
// limit applies to the scaled host size: at scale 2 a width of max / 2 fits and one pixel more
// does not. The last two rows are about addresses: 7 layers of 2^62 bytes go beyond 64 bits, and
// the last target needs 4 MiB where only 1 MiB is left below 2^64.
TEST_F(VkSurfaces, TargetsBeyondTheDevicesLimitsAreRefusedWithOneLine)
{
    const VkPhysicalDeviceLimits &lim = g_vk.props.limits;
    const uint32_t max = lim.maxImageDimension2D;
    struct Row {
        const char *name;
        uint64_t gva;
        uint32_t w, h, layers;
        uint64_t layer_size;
        float scale;
        bool made;
        const char *says;
    } rows[] = {
        {"widest", GVA, max, 1, 1, 0, 1, true, ""},
        {"too wide", GVA, max + 1, 1, 1, 0, 1, false, "is larger than the GPU allows"},
        {"too tall", GVA, 1, max + 1, 1, 0, 1, false, "is larger than the GPU allows"},
        {"widest at scale 2", GVA, max / 2, 1, 1, 0, 2, true, ""},
        {"too wide at scale 2", GVA, max / 2 + 1, 1, 1, 0, 2, false,
         "is larger than the GPU allows"},
        {"too many layers", GVA, 4, 4, lim.maxImageArrayLayers + 1, 0, 1, false,
         "is larger than the GPU allows"},
        {"layers beyond 64 bits", GVA, 4, 4, 8, 1ull << 62, 1, false,
         "reaches past the end of the address space"},
        {"wrapping the address space", 0xFFFFFFFFFFF00000ull, 1024, 1024, 1, 0, 1, false,
         "reaches past the end of the address space"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_vk_scale = r.scale;
        // A new capture for each row, so the count of lines belongs to that row's request alone.
        LogCapture log;
        Surf *s = vk_rt_array(r.gva, r.w, r.h, 0xD5, TILE_PITCH, 0, r.layers, r.layer_size, 0);
        EXPECT_EQ(s != nullptr, r.made);
        const std::string text = log.text();
        if (r.made) {
            EXPECT_EQ(text.find("not drawn"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(r.says), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            // A refused request leaves no half-made record in the list. The list was emptied after
            // the previous row, so any entry would be from this one.
            EXPECT_EQ(g_rt_first, nullptr);
        }
        forget_surfaces();
    }
}

// The driver's entry points, failing on demand.
PFN_vkCreateBuffer g_real_create_buffer;
PFN_vkCreateImage g_real_create_image;
VKAPI_ATTR VkResult VKAPI_CALL no_buffer(VkDevice, const VkBufferCreateInfo *,
                                         const VkAllocationCallbacks *, VkBuffer *)
{
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL no_image(VkDevice, const VkImageCreateInfo *,
                                        const VkAllocationCallbacks *, VkImage *)
{
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
PFN_vkQueueSubmit2 g_real_submit;
// Reports a failure without passing the work on, so nothing that was recorded runs on the GPU.
VKAPI_ATTR VkResult VKAPI_CALL refused(VkQueue, uint32_t, const VkSubmitInfo2 *, VkFence)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

// Three failures, each made to happen for one step and then lifted. Every block checks that the
// failed step changed neither counters nor memory, then repeats the step with the real entry point
// and expects it to succeed, so a failure must leave the target able to try again.
TEST_F(VkSurfaces, FailuresLeaveTheTargetAsItWas)
{
    const uint64_t gva = GVA + 0x1000000;
    {
        // A reload whose staging cannot be had claims no content it never received.
        vk_cmd();
        const uint64_t cap = g_fr[g_cur].stage.cap ? g_fr[g_cur].stage.cap : 16ull << 20;
        // Makes the target one row larger than the staging buffer, so that the upload needs a new
        // buffer, which is then refused. A row is 2048 * 16 = 32768 bytes; with 16 MiB that is 512
        // + 1 = 513 rows, and the height is held to 16384.
        const uint32_t rows = (uint32_t)std::min<uint64_t>(cap / (2048 * 16) + 1, 16384);
        const uint64_t reloads = g_vk_rt_reloads;
        g_real_create_buffer = vkCreateBuffer;
        vkCreateBuffer = no_buffer;
        Surf *s = vk_rt(gva, 2048, rows, 0xC0, TILE_PITCH, 0, 0);
        vkCreateBuffer = g_real_create_buffer;
        ASSERT_NE(s, nullptr);
        // The target itself exists, but it counts as never loaded: both counters are 0 and the
        // layout is still undefined. The reload that succeeds later brings both counters to 1.
        EXPECT_EQ(s->wgen, 0u);
        EXPECT_EQ(s->mem_wgen, 0u);
        EXPECT_EQ(s->layout, VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_EQ(g_vk_rt_reloads, reloads);
        vk_rt_reload(gva);
        EXPECT_EQ(s->wgen, 1u);
        EXPECT_EQ(s->mem_wgen, 1u);
        EXPECT_NE(s->layout, VK_IMAGE_LAYOUT_UNDEFINED);
        forget_surfaces();
    }
    {
        // A scaled target without its guest-size image neither loads nor writes back, and
        // never writes its host image's corner as the whole target.
        g_vk_scale = 2;
        std::vector<uint8_t> pattern = noise(16 * 16 * 4, 8);
        set_guest(gva, pattern);
        g_real_create_image = vkCreateImage;
        Surf *s = vk_rt(gva, 16, 16, 0xD5, TILE_PITCH, 0, 0);
        ASSERT_NE(s, nullptr);
        // Replaced only after the target was made and loaded, so the refusal hits the guest-size
        // image that the reload and the write-back need, not the target's own.
        vkCreateImage = no_image;
        const uint32_t wgen = s->wgen;
        vk_rt_reload(gva);
        EXPECT_EQ(s->wgen, wgen) << "a reload without its image changed the target";
        // 16 guest pixels at scale 2 are 32 host pixels, so this covers the whole target.
        gpu_clear(s, 0, 0, 32, 32, RED);
        const uint64_t flushes = g_vk_rt_flushes;
        vk_rt_flush(gva);
        vkCreateImage = g_real_create_image;
        EXPECT_EQ(g_vk_rt_flushes, flushes);
        // The counters still differ, which is what makes the second flush below write the drawing
        // instead of skipping it.
        EXPECT_NE(s->mem_wgen, s->wgen);
        EXPECT_EQ(guest(gva, pattern.size()), pattern);
        vk_rt_flush(gva);
        EXPECT_EQ(s->mem_wgen, s->wgen);
        std::vector<uint8_t> red(pattern.size());
        for (size_t i = 0; i < red.size(); i += 4)
            memcpy(&red[i], "\xFF\x00\x00\xFF", 4);
        EXPECT_EQ(guest(gva, red.size()), red);
        forget_surfaces();
        g_vk_scale = 1;
    }
    {
        // A write-back whose copy the queue refused writes nothing: the readback buffer
        // holds none of the target.
        std::vector<uint8_t> pattern = noise(16 * 16 * 4, 9);
        set_guest(gva, pattern);
        Surf *s = vk_rt(gva, 16, 16, 0xD5, TILE_PITCH, 0, 0);
        ASSERT_NE(s, nullptr);
        gpu_clear(s, 0, 0, 16, 16, RED);
        vk_finish(); // the clear on its own, accepted
        const uint64_t flushes = g_vk_rt_flushes;
        g_real_submit = vkQueueSubmit2;
        // From here the copy into the readback buffer is recorded but not accepted, so the flush
        // must notice the failed submission before it touches guest memory.
        vkQueueSubmit2 = refused;
        vk_rt_flush(gva);
        vkQueueSubmit2 = g_real_submit;
        EXPECT_EQ(g_vk_rt_flushes, flushes);
        EXPECT_NE(s->mem_wgen, s->wgen);
        EXPECT_EQ(guest(gva, pattern.size()), pattern);
        vk_rt_flush(gva);
        EXPECT_EQ(s->mem_wgen, s->wgen);
        std::vector<uint8_t> red(pattern.size());
        for (size_t i = 0; i < red.size(); i += 4)
            memcpy(&red[i], "\xFF\x00\x00\xFF", 4);
        EXPECT_EQ(guest(gva, red.size()), red);
    }
}

// The driver's image destruction, watched.
PFN_vkDestroyImage g_real_destroy_image;
std::vector<VkImage> g_destroyed;
// Notes the handle and then destroys the image for real, so nothing leaks and validation still
// sees a proper destruction.
VKAPI_ATTR void VKAPI_CALL watched_destroy(VkDevice dev, VkImage img,
                                           const VkAllocationCallbacks *a)
{
    g_destroyed.push_back(img);
    g_real_destroy_image(dev, img, a);
}

// Eviction takes a target out of the list at once but destroys its image only later, when the
// frames that may still use it are done. The test checks both moments, and then the age comparison
// when the present counter wraps.
TEST_F(VkSurfaces, SurfacesUnusedForSixHundredPresentsAreFreedAfterTheirFrame)
{
    const uint64_t a_gva = GVA + 0x1000000, b_gva = GVA + 0x1100000;
    g_vk_present = 1000;
    Surf *a = vk_rt(a_gva, 8, 8, 0xD5, TILE_PITCH, 0, 0);
    Surf *b = vk_rt(b_gva, 8, 8, 0xD5, TILE_PITCH, 0, 0);
    ASSERT_TRUE(a && b);
    const VkImage a_img = a->img;
    g_vk_present = 1601;
    // This use renews b's age. a was last used at present 1000, and the evict limit below is 1601
    // - 600 = 1001, so a is one present too old and b stays.
    EXPECT_EQ(vk_rt(b_gva, 8, 8, 0xD5, TILE_PITCH, 0, 0), b);
    g_real_destroy_image = vkDestroyImage;
    vkDestroyImage = watched_destroy;
    vk_surf_evict(g_vk_present - 600);
    EXPECT_EQ(vk_rt_find(a_gva), nullptr);
    EXPECT_EQ(vk_rt_find(b_gva), b);
    EXPECT_EQ(g_rt_first, b);
    EXPECT_EQ(b->rt_next, nullptr);
    EXPECT_TRUE(std::find(g_destroyed.begin(), g_destroyed.end(), a_img) == g_destroyed.end())
        << "destroyed while its frame may still use it";
    // Two turns bring the renderer back to the frame in which the target was evicted, and its
    // image is destroyed when that frame is taken up again. vk_cmd opens each frame so that there
    // is one to move on from.
    vk_frame_next();
    vk_cmd();
    vk_frame_next();
    vk_cmd();
    vkDestroyImage = g_real_destroy_image;
    EXPECT_TRUE(std::find(g_destroyed.begin(), g_destroyed.end(), a_img) != g_destroyed.end());

    // Ages count across the present counter's wrap.
    g_vk_present = 0xFFFFFFF0u;
    Surf *old = vk_rt(a_gva, 8, 8, 0xD5, TILE_PITCH, 0, 0);
    ASSERT_NE(old, nullptr);
    g_vk_present = 0x20;
    EXPECT_EQ(vk_rt(b_gva, 8, 8, 0xD5, TILE_PITCH, 0, 0), b);
    // The old target's age is taken as a 32-bit difference: 0x10 - 0xFFFFFFF0 wraps to 0x20, so it
    // is 32 presents past the limit and goes. For b it is 0x10 - 0x20, a negative distance, so b
    // stays. Comparing the plain numbers would have kept the old target.
    vk_surf_evict(0x10);
    EXPECT_EQ(vk_rt_find(a_gva), nullptr);
    EXPECT_EQ(vk_rt_find(b_gva), b);
    g_vk_present = 0;
}

// The driver's barrier recording, watched.
PFN_vkCmdPipelineBarrier2 g_real_barrier;
std::vector<VkImageMemoryBarrier2> g_barriers;
// Copies the image barriers, as the caller's array need not outlive the call, and then records
// them for real so that the layouts stay right for validation. Other kinds of barriers are not
// noted.
VKAPI_ATTR void VKAPI_CALL watched_barrier(VkCommandBuffer cb, const VkDependencyInfo *di)
{
    for (uint32_t i = 0; i < di->imageMemoryBarrierCount; i++)
        g_barriers.push_back(di->pImageMemoryBarriers[i]);
    g_real_barrier(cb, di);
}

// Runs one depth target through a chain of uses and checks for each whether a barrier was recorded
// and which stages it waits for. Writes and layout changes need one each time, while a read needs
// one only in a stage that has not yet waited for the last write.
TEST_F(VkSurfaces, UsesRecordABarrierOnlyWhenTheyMustWait)
{
    Surf *s = vk_rt(GVA + 0x1000000, 16, 16, 0x0A, bl_tile(1), 1, 0); // no upload to watch
    ASSERT_NE(s, nullptr);
    const VkPipelineStageFlags2 FRAG = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                CS = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                TESTS = VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
                                        VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    const VkAccessFlags2 WRITE = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                         READ = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    const VkImageLayout ATT = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                        RO = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    struct Step {
        const char *what;
        VkImageLayout layout;
        VkPipelineStageFlags2 stage;
        VkAccessFlags2 access;
        bool barrier;
        // For the read in the compute stage this is the fragment stage that read before it, which
        // itself waited for the depth writes. The copy changes the layout and so waits for both
        // reading stages.
        VkPipelineStageFlags2 waits_for; // the barrier's source stages
    } steps[] = {
        {"first use", ATT, TESTS, WRITE, true, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT},
        {"write after write", ATT, TESTS, WRITE, true, TESTS},
        {"sampled after the writes", RO, FRAG, READ, true, TESTS},
        {"read again in the same stage", RO, FRAG, READ, false, 0},
        {"read in a new stage", RO, CS, READ, true, FRAG},
        {"read in stages already waited for", RO, FRAG | CS, READ, false, 0},
        {"copied", VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
         VK_ACCESS_2_TRANSFER_READ_BIT, true, FRAG | CS},
    };
    VkCommandBuffer cb = vk_cmd();
    g_real_barrier = vkCmdPipelineBarrier2;
    vkCmdPipelineBarrier2 = watched_barrier;
    for (const Step &st : steps) {
        g_barriers.clear();
        vk_surf_use(cb, s, st.layout, st.stage, st.access);
        // Stops the test on a mismatch, because the checks below read the first entry.
        ASSERT_EQ(g_barriers.size(), st.barrier ? 1u : 0u) << st.what;
        if (st.barrier) {
            EXPECT_EQ(g_barriers[0].srcStageMask, st.waits_for) << st.what;
            EXPECT_EQ(g_barriers[0].newLayout, st.layout) << st.what;
            EXPECT_EQ(g_barriers[0].image, s->img);
            EXPECT_EQ(g_barriers[0].subresourceRange.aspectMask,
                      (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT);
        }
        EXPECT_EQ(s->layout, st.layout);
    }
    vkCmdPipelineBarrier2 = g_real_barrier;
    // The layout change starts the record afresh: the stages that read earlier are gone and only
    // the copy is left to wait for.
    EXPECT_EQ(s->stage, (VkPipelineStageFlags2)VK_PIPELINE_STAGE_2_COPY_BIT);
}

// An sRGB target has two attachment views: its own, which encodes what is drawn, and one in the
// matching plain format, which stores values as they are. The second argument chooses between
// them; for a format without sRGB both choices give the same view.
TEST_F(VkSurfaces, SrgbTargetsRenderLinearlyThroughAViewOfTheirTwin)
{
    Surf *srgb = vk_rt(GVA + 0x1000000, 8, 8, 0xD6, TILE_PITCH, 0, 0);
    Surf *unorm = vk_rt(GVA + 0x1100000, 8, 8, 0xD5, TILE_PITCH, 0, 0);
    ASSERT_TRUE(srgb && unorm);
    EXPECT_EQ(vk_rt_attachment(srgb, 1), srgb->att);
    VkImageView lin = vk_rt_attachment(srgb, 0);
    EXPECT_NE(lin, VK_NULL_HANDLE);
    EXPECT_NE(lin, srgb->att);
    // The linear view is made once and kept with the target, so asking again returns the same
    // handle.
    EXPECT_EQ(vk_rt_attachment(srgb, 0), lin) << "made again";
    EXPECT_EQ(vk_rt_attachment(unorm, 0), unorm->att);
    EXPECT_EQ(vk_rt_attachment(unorm, 1), unorm->att);
    // Drawn through the linear view: the bytes written are the values cleared, unencoded.
    const uint32_t grey[4] = {f32(0.2f), f32(0.2f), f32(0.2f), f32(1)};
    VkCommandBuffer cb = vk_cmd();
    vk_surf_use(cb, srgb, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = lin;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear on load is the whole drawing; no draw call is needed between begin and end.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.clearValue = clear_value(grey, false);
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {8, 8}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &a;
    vkCmdBeginRendering(cb, &ri);
    vkCmdEndRendering(cb);
    // Rendering recorded by hand does not tell the target that it was drawn to, so the counter is
    // raised here for the flush to write it back.
    srgb->wgen++;
    vk_rt_flush(srgb->gva);
    const std::vector<uint8_t> got = guest(srgb->gva, 4);
    // 0.2 * 255 = 51 is the plain value; the sRGB curve would turn 0.2 into about 0.485, which is
    // 124. Alpha is not encoded in either case.
    EXPECT_EQ(got[0], 51) << "0.2 was sRGB-encoded (would be 124)";
    EXPECT_EQ(got[3], 255);
}

// One thread writes words into the right half of the target while this one draws into the left
// half and writes back. A write-back covers the whole target, so if it used an image older than a
// write, it would put old bytes over that word.
TEST_F(VkSurfaces, WritesFromAnotherThreadAreNeverLostToAWriteBack)
{
    Target t;
    std::vector<uint8_t> pattern = noise(t.lay.size, 9);
    set_guest(t.gva, pattern);
    ASSERT_NE(t.get(), nullptr);
    vk_unlock(); // the writer's hook needs the renderer lock between the draws
    constexpr uint32_t WORDS = 64;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // One word per pixel of the right half, which the draws never touch. A writer off
        // the GPU worker holds the renderer lock across its write, as the release thread
        // does: between the write's hook and its copy a write-back could otherwise land.
        for (uint32_t i = 0; i < WORDS; i++) {
            // Each word carries its own index, so a lost or misplaced word can be told from the
            // others.
            const uint32_t v = 0xC0DE0000 | i;
            vk_lock();
            // The words fill columns 32 to 63 of row 0 and then of row 7: word 40 goes to x = 40,
            // y = 7.
            gmem_write(t.gva + t.at(32 + i % 32, i / 32 * 7), &v, 4);
            vk_unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
    });
    // A time limit turns a deadlock between the two threads into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t draws = 0;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        vk_lock();
        // Looked up anew on each turn, since this is the step that reloads the image when the
        // writer has touched its memory.
        Surf *s = t.get();
        const uint32_t colour[4] = {f32((float)(draws % 7) / 7), f32(1), f32(0), f32(1)};
        gpu_clear(s, 0, 0, 32, 32, colour);
        // Only every third drawing is written back here, so the writer meets the target both with
        // a drawing still pending and with memory up to date.
        if (draws % 3 == 0)
            vk_rt_flush(t.gva);
        vk_finish();
        vk_unlock();
        draws++;
        std::this_thread::sleep_for(std::chrono::microseconds(100)); // let the writer in
    }
    // Read once, so that joining, detaching and the assertion below all follow the same answer. A
    // thread object that is neither joined nor detached would end the program when destroyed.
    const bool finished = done;
    if (finished)
        writer.join();
    else
        writer.detach();
    // Taken back before the assertion, which may leave the test early, because TearDown expects to
    // find the lock held.
    vk_lock();
    ASSERT_TRUE(finished) << "the writer did not finish within 20 s";
    EXPECT_GT(draws, 0u);
    Surf *s = t.get();
    // Forces a last write-back of the whole image after the final lookup has loaded any pending
    // writes. A word that had reached memory but not the image would be overwritten here and so be
    // noticed.
    s->wgen++;
    vk_rt_flush(t.gva);
    const std::vector<uint8_t> got = guest(t.gva, t.lay.size);
    for (uint32_t i = 0; i < WORDS; i++) {
        uint32_t v;
        memcpy(&v, &got[t.at(32 + i % 32, i / 32 * 7)], 4);
        EXPECT_EQ(v, 0xC0DE0000 | i) << "word " << i << " was lost";
    }
}

} // namespace
