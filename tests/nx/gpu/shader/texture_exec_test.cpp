// Texture and surface instructions translated and run on lavapipe as compute programs, over
// small images the tests upload with known texels: every filter and wrap mode on samples,
// levels of detail, 1D, arrayed, 3D and cube textures, offsets, depth compares in hardware
// and on colour images, the TEXS and TLDS encodings, fetches, gathers, size queries,
// explicit gradients, and surface loads, stores and atomics. The expected values come from
// a small model of the sampler written from Vulkan's filtering rules.
#include "exec_frame.h"

#include <cmath>

namespace {

// ---- Images and the sampler model ----

constexpr uint32_t RGBA32F = 109, R32F = 100, RGBA32UI = 107, R32UI = 98, D32 = 126;
constexpr uint32_t VIEW_2D = 1, VIEW_3D = 2, VIEW_CUBE = 3, VIEW_2D_ARRAY = 5;
enum Wrap : uint32_t { REPEAT = 0, MIRROR = 1, EDGE = 2, BORDER = 3 };

// The RGBA texel of a small float image: distinct in every channel.
std::vector<float> texel_of(uint32_t x, uint32_t y, uint32_t layer, uint32_t level)
{
    return {static_cast<float>(x) + 10.0f * y, 100.0f * layer + 1000.0f * level,
            static_cast<float>(x * y) + 0.5f, 1.0f + layer + y};
}

VkhImage float_image(uint32_t binding, uint32_t w, uint32_t h, uint32_t layers, uint32_t levels,
                     uint32_t view)
{
    VkhImage m{};
    m.binding = binding;
    m.format = RGBA32F;
    m.view_type = view;
    m.width = w;
    m.height = h;
    m.layers = layers;
    m.levels = levels;
    for (uint32_t layer = 0; layer < layers; layer++)
        for (uint32_t level = 0; level < levels; level++)
            for (uint32_t y = 0; y < std::max(1u, h >> level); y++)
                for (uint32_t x = 0; x < std::max(1u, w >> level); x++)
                    for (float f : texel_of(x, y, layer, level))
                        m.texels.push_back(fbits(f));
    return m;
}

int wrap(int i, int n, Wrap mode)
{
    switch (mode) {
    case REPEAT: return ((i % n) + n) % n;
    case MIRROR: {
        int t = ((i % (2 * n)) + 2 * n) % (2 * n);
        return t < n ? t : 2 * n - 1 - t;
    }
    case EDGE: return std::clamp(i, 0, n - 1);
    default: return i < 0 || i >= n ? -1 : i;
    }
}

// A 2D sample of level `level` of a texel_of image at (u, v).
std::vector<float> model_sample(float u, float v, uint32_t w, uint32_t h, uint32_t layer,
                                uint32_t level, bool linear, Wrap mode)
{
    auto at = [&](int x, int y) {
        int wx = wrap(x, static_cast<int>(w), mode), wy = wrap(y, static_cast<int>(h), mode);
        if (wx < 0 || wy < 0)
            return std::vector<float>{0, 0, 0, 1}; // opaque black border
        return texel_of(static_cast<uint32_t>(wx), static_cast<uint32_t>(wy), layer, level);
    };
    if (!linear)
        return at(static_cast<int>(std::floor(u * w)), static_cast<int>(std::floor(v * h)));
    float x = u * w - 0.5f, y = v * h - 0.5f;
    int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    float a = x - x0, b = y - y0;
    std::vector<float> r(4);
    auto t00 = at(x0, y0), t10 = at(x0 + 1, y0), t01 = at(x0, y0 + 1), t11 = at(x0 + 1, y0 + 1);
    for (int c = 0; c < 4; c++)
        r[c] = (1 - a) * (1 - b) * t00[c] + a * (1 - b) * t10[c] + (1 - a) * b * t01[c] +
               a * b * t11[c];
    return r;
}

// ---- Instructions ----

MI tex(uint32_t d, uint32_t a, uint32_t b, uint32_t dim, uint32_t array, uint32_t mask,
       uint32_t handle, uint32_t lod)
{
    return I(O_TEX)
        .d(d)
        .a(a)
        .b(b)
        .f(28, 1, array)
        .f(29, 2, dim)
        .f(31, 4, mask)
        .f(36, 13, handle)
        .f(51, 3, 7)
        .f(55, 3, lod);
}
MI tld(uint32_t d, uint32_t a, uint32_t b, uint32_t dim, uint32_t array, uint32_t mask,
       uint32_t handle, bool lod, bool offset)
{
    return I(O_TLD)
        .d(d)
        .a(a)
        .b(b)
        .f(28, 1, array)
        .f(29, 2, dim)
        .f(31, 4, mask)
        .f(35, 1, offset)
        .f(36, 13, handle)
        .f(51, 3, 7)
        .f(55, 1, lod);
}
MI texs(uint32_t enc, uint32_t d, uint32_t d2, uint32_t a, uint32_t b, uint32_t sel, bool fp32,
        uint32_t handle)
{
    return I(O_TEXS)
        .d(d)
        .a(a)
        .b(b)
        .f(28, 8, d2)
        .f(36, 13, handle)
        .f(50, 3, sel)
        .f(53, 4, enc)
        .f(59, 1, fp32);
}
MI tlds(uint32_t enc, uint32_t d, uint32_t d2, uint32_t a, uint32_t b, uint32_t sel,
        uint32_t handle)
{
    return I(O_TLDS)
        .d(d)
        .a(a)
        .b(b)
        .f(28, 8, d2)
        .f(36, 13, handle)
        .f(50, 3, sel)
        .f(53, 4, enc)
        .f(59, 1, 1);
}
MI tld4(uint32_t d, uint32_t a, uint32_t b, uint32_t mask, uint32_t handle, uint32_t comp,
        uint32_t offsets, bool dc)
{
    return I(O_TLD4)
        .d(d)
        .a(a)
        .b(b)
        .f(29, 2, 1)
        .f(31, 4, mask)
        .f(36, 13, handle)
        .f(50, 1, dc)
        .f(51, 3, 7)
        .f(54, 2, offsets)
        .f(56, 2, comp);
}

// The frame's registers R0..R7 hold floats unless a case says otherwise.
std::function<uint32_t(uint32_t, int)> floats(std::function<float(uint32_t, int)> f)
{
    return [f](uint32_t i, int k) { return fbits(f(i, k)); };
}

// A coordinate at a quarter-texel position, from below 0 to above 1 (texel units k / 4).
float quarter(int k, uint32_t size)
{
    return (k * 0.25f + 0.5f) / static_cast<float>(size);
}

// ---- Samples ----

TEST(ShaderTextureExec, EveryFilterAndWrapMode)
{
    for (uint32_t linear = 0; linear < 2; linear++)
        for (Wrap mode : {REPEAT, MIRROR, EDGE, BORDER}) {
            Machine s;
            VkhImage m = float_image(34, 4, 4, 1, 1, VIEW_2D);
            m.filter = linear;
            m.wrap = mode;
            s.images = {m};
            s.input = floats([](uint32_t i, int k) {
                // Odd quarters: never on a texel edge, where nearest sampling under a mirror
                // may round either way.
                return k == 0   ? quarter(static_cast<int>(i % 8) * 4 - 15, 4)
                       : k == 1 ? quarter(static_cast<int>(i / 8) * 4 - 13, 4)
                                : 0.0f;
            });
            // TEX.LZ of every component; then R and A alone, into R12 and R13.
            // Into R254 the same mask writes R only: the next register would be RZ.
            std::vector<uint64_t> body = {tex(8, 0, 255, 1, 0, 15, 8, 1),
                                          tex(12, 0, 255, 1, 0, 9, 8, 1),
                                          tex(254, 0, 255, 1, 0, 9, 8, 1), movr(14, 254)};
            Outcome o;
            ASSERT_EQ(run(frame(body), s, o), "") << "filter " << linear << " wrap " << mode;
            char name[64];
            snprintf(name, sizeof(name), "TEX filter %u wrap %u", linear, mode);
            expect_rows(
                name, o, s.invocations,
                [&](uint32_t, const uint32_t *in, uint32_t *r) {
                    auto t = model_sample(fval(in[0]), fval(in[1]), 4, 4, 0, 0, linear, mode);
                    for (int c = 0; c < 4; c++)
                        r[8 + c] = fbits(t[c]);
                    r[12] = fbits(t[0]);
                    r[13] = fbits(t[3]);
                    r[14] = fbits(t[0]);
                    r[15] = 0;
                },
                0.02f);
        }
}

TEST(ShaderTextureExec, LevelsOfDetailAndSizeQueries)
{
    Machine s;
    VkhImage m = float_image(34, 4, 4, 1, 3, VIEW_2D);
    m.mipmap = 1; // linear between levels, nearest inside each
    s.images = {m};
    static const float lods[8] = {0, 1, 2, 0.5f, 1.5f, 0.25f, 3, 1};
    s.input = [](uint32_t i, int k) {
        if (k < 2)
            return fbits(0.3f);
        if (k == 2)
            return fbits(lods[i % 8]);
        return i % 3; // the level TXQ asks about
    };
    // TEX.LL (explicit level from Rb) of G, whose value follows the level; TEX.LB in compute
    // takes the bias as the level; TXQ of width, height, 1 and the level count.
    std::vector<uint64_t> body = {tex(8, 0, 2, 1, 0, 2, 8, 3), tex(9, 0, 2, 1, 0, 2, 8, 2),
                                  I(O_TXQ).d(10).a(3).f(22, 6, 1).f(31, 4, 15).f(36, 13, 8)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows(
        "TEX with explicit levels, TXQ", o, s.invocations,
        [](uint32_t i, const uint32_t *in, uint32_t *r) {
            float lod = std::min(lods[i % 8], 2.0f);
            float lo = std::floor(lod), f = lod - lo;
            r[8] = r[9] = fbits(1000.0f * lo + f * 1000.0f);
            uint32_t level = in[3];
            r[10] = 4 >> level;
            r[11] = 4 >> level;
            r[12] = 1;
            r[13] = 3;
            r[14] = r[15] = 0;
        },
        0.5f);
}

TEST(ShaderTextureExec, OneDimensionalArrayedVolumeAndCubeTextures)
{
    Machine s;
    VkhImage line = float_image(34, 8, 1, 1, 1, VIEW_2D);
    VkhImage layers = float_image(35, 2, 2, 3, 1, VIEW_2D_ARRAY);
    VkhImage volume = float_image(36, 2, 2, 1, 1, VIEW_3D);
    volume.depth = 2;
    volume.texels.clear();
    for (uint32_t z = 0; z < 2; z++)
        for (uint32_t y = 0; y < 2; y++)
            for (uint32_t x = 0; x < 2; x++)
                for (uint32_t c = 0; c < 4; c++)
                    volume.texels.push_back(fbits(static_cast<float>(x + 2 * y + 4 * z + 8 * c)));
    VkhImage cube = float_image(37, 1, 1, 6, 1, VIEW_CUBE);
    s.images = {line, layers, volume, cube};
    // R0 the 1D coordinate; R1 a layer with high bits set; R2, R3 2D coordinates; R4..R6 a
    // cube direction along one axis; R7 a 3D depth.
    static const float dirs[6][3] = {{1, 0.1f, 0.2f},  {-1, 0.2f, -0.1f}, {0.1f, 1, 0.2f},
                                     {0.2f, -1, 0.1f}, {-0.1f, 0.2f, 1},  {0.1f, 0.1f, -1}};
    s.input = [](uint32_t i, int k) {
        switch (k) {
        case 0: return fbits((i % 8 + 0.5f) / 8);
        case 1: return 0x50000u | (i % 3);
        case 2: return fbits(i & 1 ? 0.75f : 0.25f);
        case 3: return fbits(i & 2 ? 0.75f : 0.25f);
        case 7: return fbits(i & 4 ? 0.75f : 0.25f);
        default: return fbits(dirs[i % 6][k - 4]);
        }
    };
    std::vector<uint64_t> body = {
        tex(8, 0, 255, 0, 0, 1, 8, 1), // 1D: R
        tex(9, 1, 255, 1, 1, 2, 9, 1), // 2D array (layer R1, x R2, y R3): G
        movr(20, 2),                   // 3D coordinates in R20..R22
        movr(21, 3),
        movr(22, 7),
        tex(10, 20, 255, 2, 0, 1, 10, 1),          // 3D: R
        tex(11, 4, 255, 3, 0, 2, 11, 1),           // cube: G, the face's layer
        movi(25, 5),                               //
        tld(12, 25, 255, 0, 0, 1, 8, false, false) // 1D fetch of texel 5
    };
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("1D, 2D array, 3D and cube", o, s.invocations,
                [](uint32_t i, const uint32_t *in, uint32_t *r) {
                    r[8] = fbits(static_cast<float>(i % 8));
                    uint32_t x = i & 1, y = (i >> 1) & 1, z = (i >> 2) & 1;
                    r[9] = fbits(texel_of(x, y, in[1] & 0xFFFF, 0)[1]);
                    r[10] = fbits(static_cast<float>(x + 2 * y + 4 * z));
                    r[11] = fbits(100.0f * (i % 6));
                    r[12] = fbits(5.0f);
                    r[13] = r[14] = r[15] = 0;
                });
}

TEST(ShaderTextureExec, TexelOffsetsKnownAndComputed)
{
    Machine s;
    s.images = {float_image(34, 4, 4, 1, 1, VIEW_2D)};
    s.input = [](uint32_t i, int k) {
        if (k == 0)
            return fbits((i % 4 + 0.5f) / 4);
        if (k == 1)
            return fbits((i / 4 % 4 + 0.5f) / 4);
        // Offsets x and y as signed 4-bit fields.
        int ox = static_cast<int>(i % 5) - 2, oy = 1 - static_cast<int>(i % 3);
        return static_cast<uint32_t>((ox & 15) | (oy & 15) << 4);
    };
    // AOFFI from a MOV32I (a ConstOffset of (1, -1)) and from R2 (moved coordinates).
    std::vector<uint64_t> body = {movi(3, 0xF1), tex(8, 0, 3, 1, 0, 1, 8, 1).f(54, 1, 1),
                                  tex(9, 0, 2, 1, 0, 1, 8, 1).f(54, 1, 1)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("TEX with AOFFI", o, s.invocations, [](uint32_t i, const uint32_t *, uint32_t *r) {
        auto at = [](int x, int y) {
            return fbits(texel_of(static_cast<uint32_t>(wrap(x, 4, REPEAT)),
                                  static_cast<uint32_t>(wrap(y, 4, REPEAT)), 0, 0)[0]);
        };
        int x = static_cast<int>(i % 4), y = static_cast<int>(i / 4 % 4);
        r[8] = at(x + 1, y - 1);
        r[9] = at(x + static_cast<int>(i % 5) - 2, y + 1 - static_cast<int>(i % 3));
        r[10] = r[11] = r[12] = r[13] = r[14] = r[15] = 0;
    });
}

TEST(ShaderTextureExec, BindlessFormsFindTheirHandleInAConstantBuffer)
{
    // The handle is a word of constant buffer 1, moved between registers before its uses;
    // every form on it shares the one slot.
    Machine s;
    s.cbuf1.assign(16, 0);
    s.images = {float_image(34, 4, 4, 1, 1, VIEW_2D)};
    s.input = [](uint32_t i, int k) {
        if (k == 0)
            return fbits((i % 4 + 0.5f) / 4);
        if (k == 1)
            return fbits((i / 4 % 4 + 0.5f) / 4);
        return k == 2 ? i % 4 : i / 4 % 4;
    };
    std::vector<uint64_t> body = {
        I(O_MOV_C).d(20).cbuf(1, 2).f(39, 4, 15),
        movr(21, 0),
        movr(22, 1),
        movr(27, 20),
        I(O_TEX_B).d(8).a(0).b(20).f(29, 2, 1).f(31, 4, 1).f(37, 3, 1).f(51, 3, 7),
        I(O_TLD_B).d(9).a(2).b(20).f(29, 2, 1).f(31, 4, 2).f(51, 3, 7),
        I(O_TXQ_B).d(10).a(27).f(22, 6, 1).f(31, 4, 3),
        I(O_TXD_B).d(12).a(20).b(23).f(29, 2, 1).f(31, 4, 1).f(51, 3, 7),
        I(O_TLD4_B).d(13).a(0).b(20).f(29, 2, 1).f(31, 4, 1).f(51, 3, 7)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    ASSERT_EQ(o.si.ntex, 1);
    EXPECT_EQ(o.si.tex[0].bindless, 1);
    EXPECT_EQ(o.si.tex[0].bl_cbuf, 1);
    EXPECT_EQ(o.si.tex[0].cbuf_off, 2u);
    expect_rows("bindless forms", o, s.invocations, [](uint32_t i, const uint32_t *, uint32_t *r) {
        uint32_t x = i % 4, y = i / 4 % 4;
        r[8] = fbits(texel_of(x, y, 0, 0)[0]);
        r[9] = fbits(texel_of(x, y, 0, 0)[1]);
        r[10] = r[11] = 4;
        r[12] = fbits(texel_of(x, y, 0, 0)[0]);
        r[13] = fbits(texel_of(x, (y + 1) % 4, 0, 0)[0]);
        r[14] = r[15] = 0;
    });
}

// ---- Depth compares ----

bool compare(uint32_t func, float ref, float texel)
{
    switch (func) {
    case 0: return false;
    case 1: return ref < texel;
    case 2: return ref == texel;
    case 3: return ref <= texel;
    case 4: return ref > texel;
    case 5: return ref != texel;
    case 6: return ref >= texel;
    default: return true;
    }
}

VkhImage depth_image(uint32_t binding, bool colour)
{
    VkhImage m{};
    m.binding = binding;
    m.format = colour ? R32F : D32;
    m.view_type = VIEW_2D;
    m.width = m.height = 2;
    for (float d : {0.25f, 0.5f, 0.75f, 1.0f})
        m.texels.push_back(fbits(d));
    return m;
}

TEST(ShaderTextureExec, DepthComparesInHardwareAndOnColourImages)
{
    for (uint32_t colour = 0; colour < 2; colour++)
        for (uint32_t func = 0; func < 8; func++) {
            Machine s;
            VkhImage m = depth_image(34, colour);
            m.compare = !colour;
            m.compare_op = func;
            VkhImage layers = m; // a one-layer array for TEXS encoding 9
            layers.binding = 35;
            layers.view_type = VIEW_2D_ARRAY;
            s.images = {m, layers};
            if (colour) {
                s.info.tex_dc_color_mask = 3;
                s.info.tex_dc_color_funcs = func | func << 3;
            }
            s.input = [](uint32_t i, int k) {
                static const float refs[4] = {0.25f, 0.5f, 0.6f, 0.9f};
                if (k < 2)
                    return fbits(k == 0 ? (i & 1 ? 0.75f : 0.25f) : (i & 2 ? 0.75f : 0.25f));
                return fbits(refs[(i >> 2) & 3]);
            };
            // TEX.LZ.DC: the reference follows in Rb; R, G, B the result and A 1.0; then
            // TEXS encoding 6 (2D depth, level 0) of R into R12, TLD4.DC of the footprint's
            // first texel, and TEXS encoding 9 (2D array depth: layer R24, x R25, y R22,
            // reference R23) of all four components into R14, R15 and R20, R21; A (1.0)
            // is moved over R15.
            std::vector<uint64_t> body = {tex(8, 0, 2, 1, 0, 15, 8, 1).f(50, 1, 1),
                                          texs(6, 12, 255, 0, 2, 0, true, 8),
                                          tld4(13, 0, 2, 1, 8, 0, 0, true),
                                          movr(25, 0),
                                          movr(22, 1),
                                          movr(23, 2),
                                          texs(9, 14, 20, 24, 22, 4, true, 9),
                                          movr(15, 21)};
            Outcome o;
            ASSERT_EQ(run(frame(body), s, o), "") << "colour " << colour << " func " << func;
            char name[64];
            snprintf(name, sizeof(name), "compare %u on a %s image", func,
                     colour ? "colour" : "depth");
            expect_rows(name, o, s.invocations, [&](uint32_t i, const uint32_t *in, uint32_t *r) {
                static const float d[4] = {0.25f, 0.5f, 0.75f, 1.0f};
                float ref = fval(in[2]);
                auto cmp = [&](uint32_t x, uint32_t y) {
                    return fbits(compare(func, ref, d[(y & 1) * 2 + (x & 1)]) ? 1.0f : 0.0f);
                };
                uint32_t x = i & 1, y = (i >> 1) & 1;
                r[8] = r[9] = r[10] = cmp(x, y);
                r[11] = fbits(1.0f);
                r[12] = cmp(x, y);
                // At a texel centre the gather's footprint is (x, x + 1) by (y, y + 1),
                // wrapped; its first two results are (x, y + 1) and (x + 1, y + 1).
                r[13] = cmp(x, y + 1);
                r[14] = cmp(x, y);
                r[15] = fbits(1.0f);
            });
        }
}

TEST(ShaderTextureExec, TheEleventhColourCompareSlotComparesLessOrEqual)
{
    // Eleven colour images compared in the shader; the ten packed functions say "always", and
    // the eleventh slot, beyond the packed word, compares less or equal.
    Machine s;
    for (uint32_t k = 0; k < 11; k++)
        s.images.push_back(depth_image(34 + k, true));
    s.info.tex_dc_color_mask = 0x7FF;
    s.info.tex_dc_color_funcs = 0x3FFFFFFF;
    s.input = [](uint32_t i, int k) {
        if (k < 2)
            return fbits(0.25f);
        return fbits(i & 1 ? 0.5f : 0.1f);
    };
    std::vector<uint64_t> body;
    for (uint32_t k = 0; k < 10; k++)
        body.push_back(tex(k == 9 ? 9 : 20 + k, 0, 2, 1, 0, 1, 8 + k, 1).f(50, 1, 1));
    body.push_back(tex(8, 0, 2, 1, 0, 1, 18, 1).f(50, 1, 1));
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("the eleventh colour-compare slot", o, s.invocations,
                [](uint32_t i, const uint32_t *, uint32_t *r) {
                    r[8] = fbits(i & 1 ? 0.0f : 1.0f); // ref <= 0.25
                    r[9] = fbits(1.0f);                // always
                    for (int k = 10; k < 16; k++)
                        r[k] = 0;
                });
}

// ---- TEXS, fetches and TLDS ----

TEST(ShaderTextureExec, TexsEncodingsAndComponentTables)
{
    Machine s;
    s.images = {float_image(34, 4, 4, 1, 1, VIEW_2D), float_image(35, 2, 2, 3, 1, VIEW_2D_ARRAY)};
    s.input = [](uint32_t i, int k) {
        if (k == 0)
            return fbits((i % 4 + 0.5f) / 4);
        if (k == 1)
            return fbits((i / 4 % 4 + 0.5f) / 4);
        return i % 3;
    };
    auto t = [](uint32_t i) { return texel_of(i % 4, i / 4 % 4, 0, 0); };
    struct Row {
        const char *name;
        std::vector<uint64_t> body;
        Ref ref;
    };
    const Row rows[] = {
        {"encoding 2, Rd2 = RZ: every selector of one and two components",
         {texs(2, 8, 255, 0, 1, 0, true, 8), texs(2, 9, 255, 0, 1, 3, true, 8),
          texs(2, 10, 255, 0, 1, 5, true, 8), texs(2, 12, 255, 0, 1, 7, true, 8),
          texs(2, 14, 255, 0, 1, 6, true, 8)},
         [&](uint32_t i, const uint32_t *, uint32_t *r) {
             auto v = t(i);
             r[8] = fbits(v[0]);
             r[9] = fbits(v[3]);
             r[10] = fbits(v[0]);
             r[11] = fbits(v[3]);
             r[12] = fbits(v[2]);
             r[13] = fbits(v[3]);
             r[14] = fbits(v[1]);
             r[15] = fbits(v[3]);
         }},
        {"encoding 2 with Rd2: three components by selector, four with bit 52",
         {texs(2, 8, 10, 0, 1, 2, true, 8), texs(2, 12, 14, 0, 1, 4, true, 8)},
         [&](uint32_t i, const uint32_t *, uint32_t *r) {
             auto v = t(i);
             r[8] = fbits(v[0]);
             r[9] = fbits(v[2]);
             r[10] = fbits(v[3]);
             r[11] = 0;
             for (int c = 0; c < 4; c++)
                 r[12 + c] = fbits(v[c]);
         }},
        {"half-precision results: packHalf2x16 of the pairs",
         {texs(2, 8, 255, 0, 1, 5, false, 8), texs(2, 9, 10, 0, 1, 4, false, 8),
          texs(2, 11, 12, 0, 1, 0, false, 8)},
         [&](uint32_t i, const uint32_t *, uint32_t *r) {
             auto v = t(i);
             auto half = [](float f) { // exact for these small values
                 uint32_t u = fbits(f);
                 if (f == 0)
                     return 0u;
                 uint32_t e = ((u >> 23) & 255) - 127 + 15;
                 return (u >> 31) << 15 | e << 10 | ((u >> 13) & 1023);
             };
             r[8] = half(v[0]) | half(v[3]) << 16;
             r[9] = half(v[0]) | half(v[1]) << 16;
             r[10] = half(v[2]) | half(v[3]) << 16;
             r[11] = half(v[0]) | half(v[1]) << 16;
             r[12] = half(v[2]);
             r[13] = r[14] = r[15] = 0;
         }},
        {"encoding 8 (2D array, level 0) and TLDS encodings 2, 4 (offset) and 8 (array)",
         {movi(23, 1), movi(24, 1), movi(25, 0x1F), tlds(2, 9, 255, 23, 23, 4, 8), movr(20, 2),
          movr(21, 0), texs(8, 8, 255, 20, 1, 1, true, 9), tlds(4, 11, 255, 23, 25, 0, 8),
          tlds(8, 12, 255, 2, 23, 1, 9)},
         [&](uint32_t i, const uint32_t *in, uint32_t *r) {
             r[8] = fbits(texel_of(i % 4 >= 2 ? 1 : 0, i / 4 % 4 >= 2 ? 1 : 0, in[2], 0)[1]);
             auto v = texel_of(1, 1, 0, 0);
             r[9] = fbits(v[0]);
             r[10] = fbits(v[1]);
             r[11] = fbits(texel_of(0, 2, 0, 0)[0]); // (1, 1) moved by (-1, +1)
             r[12] = fbits(texel_of(1, 1, in[2], 0)[1]);
             r[13] = r[14] = r[15] = 0;
         }},
    };
    for (const Row &row : rows) {
        Outcome o;
        ASSERT_EQ(run(frame(row.body), s, o), "") << row.name;
        expect_rows(row.name, o, s.invocations, row.ref);
    }
}

TEST(ShaderTextureExec, FetchesWithLevelsAndOffsets)
{
    Machine s;
    s.images = {float_image(34, 4, 4, 1, 2, VIEW_2D), float_image(35, 4, 4, 3, 1, VIEW_2D_ARRAY)};
    auto x_of = [](uint32_t i) { return 1 + i % 2; };
    auto y_of = [](uint32_t i) { return i / 2 % 3; };
    auto level_of = [](uint32_t i) { return i / 6 % 2; };
    s.input = [=](uint32_t i, int k) {
        switch (k) {
        case 0: return x_of(i);
        case 1: return y_of(i);
        case 2: return level_of(i);
        case 3: return ((i % 3 - 1) & 15) | 1u << 4; // offsets (i % 3 - 1, 1)
        case 4: return i % 3;                        // a layer
        case 5: return x_of(i) >> level_of(i);
        case 6: return y_of(i) >> level_of(i);
        default: return 0u;
        }
    };
    // TLD.LL of level R2; TLD with an offset register; TLD of a 2D array layer (R4, R5, R6).
    std::vector<uint64_t> body = {tld(8, 5, 2, 1, 0, 3, 8, true, false),
                                  tld(10, 0, 3, 1, 0, 1, 8, false, true),
                                  tld(11, 4, 255, 1, 1, 4, 9, false, false)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("TLD", o, s.invocations, [&](uint32_t i, const uint32_t *, uint32_t *r) {
        uint32_t l = level_of(i), x = x_of(i), y = y_of(i);
        auto v = texel_of(x >> l, y >> l, 0, l);
        r[8] = fbits(v[0]);
        r[9] = fbits(v[1]);
        r[10] = fbits(texel_of(x + i % 3 - 1, y + 1, 0, 0)[0]);
        r[11] = fbits(texel_of(x >> l, y >> l, i % 3, 0)[2]);
        r[12] = r[13] = r[14] = r[15] = 0;
    });
}

TEST(ShaderTextureExec, MultisampleFetchesTakeTheSampleIndex)
{
    Machine s;
    VkhImage m = float_image(34, 4, 4, 1, 1, VIEW_2D);
    m.samples = 4;
    m.texels.resize(4); // every sample of every texel is texel (0, 0)
    s.images = {m};
    s.input = [](uint32_t i, int k) { return k == 0 ? i % 4 : k == 1 ? i / 4 % 4 : i % 4; };
    // TLD.MS (the sample in Rb) and TLDS encoding 6 (x Ra, y Ra+1, sample Rb).
    std::vector<uint64_t> body = {tld(8, 0, 2, 1, 0, 15, 8, false, false).f(50, 1, 1),
                                  tlds(6, 12, 14, 0, 2, 4, 8)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("multisample fetches", o, s.invocations,
                [](uint32_t, const uint32_t *, uint32_t *r) {
                    auto v = texel_of(0, 0, 0, 0);
                    for (int c = 0; c < 4; c++)
                        r[8 + c] = r[12 + c] = fbits(v[c]);
                });
}

// ---- Gathers ----

TEST(ShaderTextureExec, GathersOfEveryComponentWithOffsets)
{
    Machine s;
    s.images = {float_image(34, 4, 4, 1, 1, VIEW_2D)};
    s.input = [](uint32_t i, int k) {
        if (k == 0)
            return fbits((i % 4 + 1) / 4.0f); // texel corners: the footprint is (x, x + 1)
        if (k == 1)
            return fbits((i / 4 % 4 + 1) / 4.0f);
        if (k == 2)
            return ((i % 3 - 1) & 63) | ((i % 2) & 63) << 8; // one offset (6-bit fields)
        return 0u;
    };
    auto at = [](int x, int y, int c) {
        return fbits(texel_of(static_cast<uint32_t>(wrap(x, 4, REPEAT)),
                              static_cast<uint32_t>(wrap(y, 4, REPEAT)), 0, 0)[c]);
    };
    for (uint32_t comp = 0; comp < 4; comp++) {
        // TLD4 of the component without and with one offset; TLD4S (2D, x Ra, y Rb) of it.
        std::vector<uint64_t> body = {
            tld4(8, 0, 255, 15, 8, comp, 0, false), tld4(12, 0, 2, 3, 8, comp, 1, false),
            I(O_TLD4S).d(14).a(0).b(1).f(28, 8, 255).f(36, 13, 8).f(52, 2, comp)};
        Outcome o;
        ASSERT_EQ(run(frame(body), s, o), "") << "component " << comp;
        expect_rows("TLD4 and TLD4S", o, s.invocations,
                    [&](uint32_t i, const uint32_t *, uint32_t *r) {
                        int x = static_cast<int>(i % 4), y = static_cast<int>(i / 4 % 4);
                        int c = static_cast<int>(comp);
                        r[8] = at(x, y + 1, c);
                        r[9] = at(x + 1, y + 1, c);
                        r[10] = at(x + 1, y, c);
                        r[11] = at(x, y, c);
                        int ox = static_cast<int>(i % 3) - 1, oy = static_cast<int>(i % 2);
                        r[12] = at(x + ox, y + oy + 1, c);
                        r[13] = at(x + ox + 1, y + oy + 1, c);
                        r[14] = at(x, y + 1, c);
                        r[15] = at(x + 1, y + 1, c);
                    });
    }
    // Per-texel offsets: four gathers, one offset per texel from R2 (texels 0, 1) and R3.
    std::vector<uint64_t> body = {movi(2, 0x0001 | 0x0100u << 16), movi(3, 0x3F3F | 0u << 16),
                                  tld4(8, 0, 2, 15, 8, 0, 2, false)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("TLD4 with an offset per texel", o, s.invocations,
                [&](uint32_t i, const uint32_t *, uint32_t *r) {
                    int x = static_cast<int>(i % 4), y = static_cast<int>(i / 4 % 4);
                    // Texel k takes the top-left texel of the footprint moved by its offset.
                    r[8] = at(x + 1, y, 0);
                    r[9] = at(x, y + 1, 0);
                    r[10] = at(x - 1, y - 1, 0);
                    r[11] = at(x, y, 0);
                    r[12] = r[13] = r[14] = r[15] = 0;
                });
}

// ---- Gradients ----

TEST(ShaderTextureExec, ExplicitGradientsChooseTheLevel)
{
    Machine s;
    VkhImage m = float_image(34, 4, 4, 1, 3, VIEW_2D);
    VkhImage line = m; // the 1D slot, declared 2D
    line.binding = 35;
    s.images = {m, line};
    static const float grads[4] = {0.25f, 0.5f, 1.0f, 0.125f};
    s.input = [](uint32_t i, int k) {
        if (k < 2)
            return fbits(0.3f);
        float g = grads[i % 4];
        return fbits(k == 2 ? g : 0.0f); // dx.x; dy.x, dx.y and dy.y are 0
    };
    std::vector<uint64_t> body = {
        I(O_TXD).d(8).a(0).b(2).f(29, 2, 1).f(31, 4, 2).f(36, 13, 8).f(51, 3, 7),
        I(O_TXD).d(9).a(0).b(2).f(29, 2, 0).f(31, 4, 2).f(36, 13, 8).f(51, 3, 7)};
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("TXD", o, s.invocations, [](uint32_t i, const uint32_t *, uint32_t *r) {
        // Texels per pixel: 4 x the larger gradient; the level is its log2, nearest mip.
        float rho = 4 * grads[i % 4];
        float lod = std::clamp(std::log2(rho), 0.0f, 2.0f);
        uint32_t level = static_cast<uint32_t>(std::floor(lod + 0.5f));
        r[8] = r[9] = fbits(1000.0f * level);
        r[10] = r[11] = r[12] = r[13] = r[14] = r[15] = 0;
    });
}

// ---- Surfaces ----

TEST(ShaderTextureExec, SurfaceLoadsStoresAndAtomics)
{
    Machine s;
    s.invocations = 16;
    VkhImage out{};
    out.binding = 98; // 2D image slot 0: float texels
    out.format = RGBA32F;
    out.view_type = VIEW_2D;
    out.kind = VkhImage::STORAGE;
    out.width = out.height = 4;
    VkhImage counters = out; // 2D image slot 1: R32ui, the atomics
    counters.binding = 99;
    counters.format = R32UI;
    counters.texels.assign(16, 100);
    VkhImage words{};
    words.binding = 111; // buffer image slot 2
    words.format = R32UI;
    words.kind = VkhImage::STORAGE_TEXEL_BUFFER;
    words.width = 16;
    for (uint32_t k = 0; k < 16; k++)
        words.texels.push_back(1000 + k);
    VkhImage read = float_image(34, 4, 4, 1, 1, VIEW_2D); // SULD 2D reads a texture slot
    s.images = {out, counters, words, read};
    s.input = [](uint32_t i, int k) {
        switch (k) {
        case 0: return i % 4;
        case 1: return i / 4;
        case 2: return i;
        default: return 0x40000000u + k; // 2.0 and above as floats
        }
    };
    auto sust = [](uint32_t d, uint32_t a, uint32_t mask, uint32_t handle, uint32_t dim) {
        return I(O_SUST).d(d).a(a).f(20, 4, mask).f(33, 3, dim).f(36, 13, handle);
    };
    std::vector<uint64_t> body = {
        movi(20, 0),
        movi(21, 0),
        sust(3, 0, 15, 20, 3),                                                 // (R0, R1) = R3..R6
        I(O_SURED).d(2).a(20).f(24, 3, 0).f(33, 3, 3).f(36, 13, 21),           // (0, 0) += i
        I(O_SUATOM).d(8).a(2).b(2).f(29, 4, 8).f(33, 3, 1).f(36, 13, 22),      // swap word i
        I(O_SULD).d(9).a(2).f(20, 4, 4).f(33, 3, 1).f(52, 1, 1).f(36, 13, 22), // raw buffer
        I(O_SULD).d(10).a(0).f(20, 4, 5).f(33, 3, 3).f(36, 13, 23),            // R and B
    };
    Outcome o;
    ASSERT_EQ(run(frame(body), s, o), "");
    expect_rows("SUATOM, SULD", o, s.invocations, [](uint32_t i, const uint32_t *, uint32_t *r) {
        r[8] = 1000 + i; // the old word
        r[9] = i;        // the exchanged-in value
        auto v = texel_of(i % 4, i / 4, 0, 0);
        r[10] = fbits(v[0]);
        r[11] = fbits(v[2]);
        r[12] = r[13] = r[14] = r[15] = 0;
    });
    ASSERT_EQ(o.images.size(), 4u);
    for (uint32_t i = 0; i < 16; i++)
        for (uint32_t c = 0; c < 4; c++)
            EXPECT_EQ(o.images[0].texels[i * 4 + c], o.a(i, 3 + static_cast<int>(c)))
                << "SUST texel " << i << " component " << c;
    EXPECT_EQ(o.images[1].texels[0], 100u + 120u) << "SURED.ADD of 0..15 at (0, 0)";
    for (uint32_t i = 1; i < 16; i++)
        EXPECT_EQ(o.images[1].texels[i], 100u) << "SURED touched texel " << i;
}

} // namespace

// ---- Implicit levels in the fragment stage ----

namespace {

TEST(ShaderTextureExec, ImplicitLevelsBiasAndTmmlInTheFragmentStage)
{
    constexpr uint32_t W = 8, H = 8;
    // Coordinates = the pixel position times k: 32 k texels per pixel on a 32 x 32 texture,
    // so the level of detail is log2(32 k).
    for (int lod = 0; lod < 4; lod++) {
        float k = std::ldexp(1.0f, lod - 5);
        MProg p;
        p.header(18, 0xF);
        p.emit(movi(20, fbits(k)));
        p.emit(I(O_IPA).d(4).a(255).b(20).f(28, 10, 0x70).f(54, 2, 1));
        p.emit(I(O_IPA).d(5).a(255).b(20).f(28, 10, 0x74).f(54, 2, 1));
        p.emit(movi(21, fbits(1.0f)));
        p.emit(tex(8, 4, 255, 1, 0, 2, 8, 0));                             // implicit level: G
        p.emit(tex(9, 4, 21, 1, 0, 2, 8, 2));                              // bias 1.0: G
        p.emit(I(O_TMML).d(10).a(4).f(29, 2, 1).f(31, 4, 3).f(36, 13, 8)); // 8.8 levels
        for (uint32_t r = 0; r < 4; r++)
            p.emit(movr(r, 8 + r));
        p.emit(I(O_EXIT));
        std::vector<uint8_t> bytes = p.bytes();
        ShaderInfo si{};
        si.rt_int_mask = 0xFF;
        uint32_t count = 0;
        uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 4, &si,
                                      &count, 0, 1, 1, 1);
        ASSERT_TRUE(w) << si.first_unsupported;
        std::vector<uint32_t> module(w, w + count);
        free(w);
        ASSERT_EQ(spv_validate(module.data(), module.size()), "");
        std::vector<VkhBuffer> set1;
        if (si.uses_position_in)
            set1.push_back({SHADER_BIND_SCALE, true, {fbits(1.0f), 0, 0, 0}});
        std::vector<VkhImage> images = {float_image(34, 32, 32, 1, 6, VIEW_2D)};
        std::vector<std::vector<uint32_t>> pixels;
        const float push[4] = {0, 0, 0, 0};
        ASSERT_EQ(vkh_run_fragment_images(cover_vertex(), module, {true}, W, H, set1, push, 0,
                                          pixels, images),
                  "")
            << "level " << lod;
        int bad = 0;
        for (uint32_t px = 0; px < W * H && bad < 4; px++) {
            const uint32_t *got = &pixels[0][px * 4];
            bool ok = got[0] == fbits(1000.0f * lod) && got[1] == fbits(1000.0f * (lod + 1)) &&
                      std::abs(static_cast<int>(got[2]) - 256 * lod) <= 2 &&
                      std::abs(static_cast<int>(got[3]) - 256 * lod) <= 2;
            if (!ok) {
                ADD_FAILURE() << "level " << lod << " pixel " << px << ": " << fval(got[0]) << " "
                              << fval(got[1]) << " " << got[2] << " " << got[3];
                bad++;
            }
        }
    }
}

} // namespace
