// Translated fragment and vertex programs drawn on lavapipe into R32G32B32A32_UINT render
// targets: the colour outputs from their registers, the fragment position through IPA, inputs
// without a producer, KIL and the alpha test; a vertex program's position, generic outputs
// and their initial values, vertex and instance index; a geometry program's emitted
// primitive and a passthrough one; a tessellated patch. One triangle covers the whole grid;
// the expected pixels follow from the stage-interface rules for each pixel's position.
#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/masm.h"
#include "spirv_oracle.h"
#include "vk_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>

namespace {

// Assembles small Maxwell programs, translates them to SPIR-V, validates the modules, draws one
// triangle over an 8 by 4 grid and compares the words read back bit for bit. Stages that are not
// under test come from hand-built modules: cover_vertex supplies the triangle, and copy_fragment
// turns the first two generic outputs into pixels. The draw and translate helpers report failure
// as a string that is empty on success, so a test checks it before it uses the pixels. ShaderInfo
// carries settings into a translation and its findings back out.
constexpr uint32_t W = 8, H = 4;
// Differs from the expected colours of drawn pixels, so a pixel that was killed or not reached
// stands out. All four components are cleared to it.
constexpr uint32_t CLEAR = 0xC1EA7;

// A vertex module that covers the viewport with one triangle from the vertex index alone.
std::vector<uint32_t> cover_vertex()
{
    SpvEmitter e;
    spv_emit_init(&e, 0);
    spv_emit_shader_capability(&e);
    uint32_t v = spv_emit_type_void(&e), u = spv_emit_type_u32(&e), f = spv_emit_type_f32(&e);
    uint32_t v4 = spv_emit_type_vec4(&e, f);
    uint32_t fnt = spv_emit_type_function_void(&e, v), fn = spv_emit_id(&e);
    uint32_t index = spv_emit_builtin_input_u32(&e, u, 42); // VertexIndex
    uint32_t pos = spv_emit_position_output(&e, v4);
    const uint32_t iface[2] = {index, pos};
    spv_emit_entry_str(&e, 0, fn, "main", iface, 2);
    spv_emit_function_void(&e, v, fn, fnt);
    spv_emit_label(&e, spv_emit_id(&e));
    uint32_t i = spv_emit_load(&e, u, index);
    // Maps a bit of 0 or 1 to -1 or 3. Index 0 gives (-1, -1), 1 gives (3, -1) and 2 gives (-1,
    // 3); the long edge passes through (1, 1), so the whole clip square lies inside the triangle.
    auto coord = [&](uint32_t bits) {
        uint32_t c = spv_emit_convert_u_to_f(&e, f, bits);
        c = spv_emit_fmul(&e, f, c, spv_emit_constant_f32(&e, f, 4.0f));
        return spv_emit_fadd(&e, f, c, spv_emit_constant_f32(&e, f, -1.0f));
    };
    uint32_t x = coord(spv_emit_bitwise_and_u32(&e, u, i, spv_emit_constant_u32(&e, u, 1)));
    uint32_t y = coord(spv_emit_shift_right_u32(&e, u, i, spv_emit_constant_u32(&e, u, 1)));
    spv_emit_store(&e, pos,
                   spv_emit_vec4_construct(&e, v4, x, y, spv_emit_constant_f32(&e, f, 0.0f),
                                           spv_emit_constant_f32(&e, f, 1.0f)));
    spv_emit_return(&e);
    spv_emit_function_end(&e);
    size_t n = 0;
    uint32_t *w = spv_emit_finish(&e, &n);
    // The words are copied out because the finished array has to be freed here, separately from
    // the emitter.
    std::vector<uint32_t> words(w, w + n);
    free(w);
    spv_emit_destroy(&e);
    return words;
}

uint32_t fbits(float x)
{
    // The targets hold unsigned integers, so floats are compared by exact bit pattern, with no
    // tolerance.
    return std::bit_cast<uint32_t>(x);
}

MI ipa(uint32_t d, uint32_t addr)
{
    // addr is a byte address: 0x70 and 0x74 are position x and y, and 0x80 + 4k is component k of
    // generic input 0. Register 255 is the zero register, so no index or multiplier takes part.
    return I(O_IPA).d(d).a(255).b(255).f(28, 10, addr);
}
MI mov(uint32_t d, uint32_t b)
{
    return I(O_MOV_R).d(d).b(b).f(39, 4, 15);
}
MI movi(uint32_t d, uint32_t v)
{
    // The write mask sits at bit 12 here, not at 39 as in MOV_R, because the immediate fills bits
    // 20 to 51. 15 is the full mask.
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}

// One draw and its expected result. targets has an entry per colour attachment; a false entry
// leaves a hole, so later targets keep their numbers. The alpha cases use push as enable, function
// and reference.
struct Frag {
    const char *name;
    std::function<MProg()> program;
    std::function<void(ShaderInfo &)> setup;
    std::vector<bool> targets;
    float push[4];
    // The expected words of target t at pixel (x, y), component k.
    std::function<uint32_t(uint32_t t, uint32_t x, uint32_t y, uint32_t k)> expect;
};

std::string draw(const Frag &c, std::vector<std::vector<uint32_t>> &pixels)
{
    MProg p = c.program();
    // bytes() pads with zeros to 64 KiB by default, so the size passed on is that of the padded
    // buffer, not of the program.
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si{};
    si.rt_int_mask = 0xFF; // unsigned targets
    // Runs after the default mask, so a case can override it, and before the translation that
    // takes si.
    c.setup(si);
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 4, &si, &count,
                                  0, 1, 1, 1);
    if (!w)
        return std::string("refused: ") + si.first_unsupported;
    std::vector<uint32_t> module(w, w + count);
    free(w);
    std::string val = spv_validate(module.data(), module.size());
    if (!val.empty())
        return "spirv-val: " + val;
    // The bindings depend on what the translation recorded in si, so they are built after it. Each
    // constant buffer in use gets 16384 zero words, 64 KiB, at the binding equal to its bank
    // number.
    std::vector<VkhBuffer> set1;
    for (int b = 0; b < 18; b++)
        if (si.cbuf_mask & (1u << b))
            set1.push_back({static_cast<uint32_t>(b), true, std::vector<uint32_t>(16384, 0)});
    // The scale of 1.0 keeps position in target pixels, which the expected x + 0.5 relies on.
    if (si.uses_position_in)
        set1.push_back({SHADER_BIND_SCALE, true, {fbits(1.0f), 0, 0, 0}});
    return vkh_run_fragment(cover_vertex(), module, c.targets, W, H, set1, c.push, CLEAR, pixels);
}

TEST(ShaderFragmentExec, OutputsPositionKillAndAlphaTest)
{
    // Pixel centres lie at half coordinates: pixel (2, 1) expects the bits of 2.5 and 1.5.
    auto position = [](uint32_t x, uint32_t y, uint32_t k) {
        return k == 0 ? fbits(x + 0.5f) : k == 1 ? fbits(y + 0.5f) : 0u;
    };
    std::vector<Frag> cases = {
        {"colour components from R0..R3, a clear mask bit gives 0, the position through IPA",
         [] {
             MProg p;
             // Word 18 has four mask bits per target. 0xB is 1011 in binary, so z is off, yet w
             // still comes from R3 and does not move down to R2; 0x2222 must not show up in any
             // pixel.
             p.header(18, 0xB); // x, y and w of target 0
             p.emit(ipa(4, 0x70));
             p.emit(ipa(5, 0x74));
             p.emit(mov(0, 4));
             p.emit(mov(1, 5));
             p.emit(movi(2, 0x2222));
             p.emit(movi(3, 0x3333));
             p.emit(I(O_EXIT));
             return p;
         },
         [](ShaderInfo &) {},
         {true},
         {0, 0, 0, 0},
         [position](uint32_t, uint32_t x, uint32_t y, uint32_t k) {
             return k == 2 ? 0u : k == 3 ? 0x3333u : position(x, y, k);
         }},
        {"targets 0 and 2: target 2 takes R4..R7",
         [] {
             MProg p;
             // Target 1 has no mask bits and takes no registers, so target 2 follows directly
             // after R0..R3. Its component 1 is R5, which holds 0x105.
             p.header(18, 0xF | 0xF << 8);
             for (uint32_t r = 0; r < 8; r++)
                 p.emit(movi(r, 0x100 + r));
             p.emit(I(O_EXIT));
             return p;
         },
         [](ShaderInfo &) {},
         {true, false, true},
         {0, 0, 0, 0},
         [](uint32_t t, uint32_t, uint32_t, uint32_t k) { return 0x100 + (t ? 4 : 0) + k; }},
        {"an input without a producer reads (0, 0, 0, 1)",
         [] {
             MProg p;
             p.header(18, 0xF);
             // Reads 0x80, 0x84, 0x88 and 0x8C, the four components of input 0. The setup marks
             // that input as unfed, as cover_vertex writes only the position.
             for (uint32_t k = 0; k < 4; k++)
                 p.emit(ipa(k, 0x80 + 4 * k));
             p.emit(I(O_EXIT));
             return p;
         },
         [](ShaderInfo &si) { si.in_unfed_mask = 1; },
         {true},
         {0, 0, 0, 0},
         [](uint32_t, uint32_t, uint32_t, uint32_t k) { return k == 3 ? fbits(1.0f) : 0u; }},
        {"KIL demotes the fragment: the pixels left of x = 3 keep the clear colour",
         [] {
             MProg p;
             p.header(18, 0xF);
             p.emit(ipa(4, 0x70));
             // Positive floats compare like their bits: P0 = x < 3.0.
             p.emit(movi(5, fbits(3.0f)));
             // Bit 3 holds the result predicate P0, and bit 0 a second result sent to predicate 7,
             // the constant true one. Comparison 1 is less-than, and the predicate at 39 is true,
             // so it changes nothing. Column 2 has 2.5 and is killed; column 3 has 3.5 and stays.
             p.emit(I(O_ISETP_R).f(3, 3, 0).f(0, 3, 7).a(4).b(5).f(49, 3, 1).f(39, 3, 7));
             // The guard P0 limits the kill to the left columns. It comes before the colour moves,
             // so values written later must not reach the target for killed pixels.
             p.emit(I(O_KIL).p(0));
             for (uint32_t r = 0; r < 4; r++)
                 p.emit(movi(r, 0x11 * (r + 1)));
             p.emit(I(O_EXIT));
             return p;
         },
         [](ShaderInfo &) {},
         {true},
         {0, 0, 0, 0},
         [](uint32_t, uint32_t x, uint32_t, uint32_t k) { return x < 3 ? CLEAR : 0x11 * (k + 1); }},
    };
    // The alpha test compares R3 as a float with the reference by each function.
    for (uint32_t fn = 0; fn < 8; fn++) {
        // cases outlives this loop, so the expect lambda captures fn by value. The push constants
        // are 1.0 to enable the test, the function number as a float, and the reference.
        Frag a{"the alpha test by function, alpha = position x, reference 3.5",
               [] {
                   MProg p;
                   p.header(18, 0xF);
                   // R3 is the alpha of target 0. R1 and R2 are not written by this program and
                   // are expected to read 0.
                   p.emit(ipa(3, 0x70));
                   p.emit(movi(0, 7));
                   p.emit(I(O_EXIT));
                   return p;
               },
               [](ShaderInfo &) {},
               {true},
               {1.0f, static_cast<float>(fn), 3.5f, 0},
               [fn](uint32_t, uint32_t x, uint32_t, uint32_t k) {
                   float alpha = x + 0.5f, ref = 3.5f;
                   // Indexed by function number, from never to always. At x = 3 alpha is exactly
                   // 3.5, so function 2 passes only that column and function 5 fails only there.
                   const bool pass[8] = {false, alpha<ref, alpha == ref, alpha <= ref, alpha> ref,
                                         alpha != ref, alpha >= ref, true};
                   if (!pass[fn])
                       return CLEAR;
                   return k == 0 ? 7u : k == 3 ? fbits(alpha) : 0u;
               }};
        cases.push_back(a);
    }
    for (const Frag &c : cases) {
        std::vector<std::vector<uint32_t>> pixels;
        std::string err = draw(c, pixels);
        // Ends the test on failure, since the loops below index pixels that only a successful draw
        // provides.
        ASSERT_EQ(err, "") << c.name;
        // Limits the report to four mismatches per case. The limit is checked in the innermost
        // loop, so after that the outer loops run on without comparing.
        int bad = 0;
        for (uint32_t t = 0; t < c.targets.size(); t++) {
            if (!c.targets[t])
                continue;
            for (uint32_t y = 0; y < H; y++)
                for (uint32_t x = 0; x < W; x++)
                    for (uint32_t k = 0; k < 4 && bad < 4; k++) {
                        // Rows are W pixels of four words: component 2 of pixel (3, 1) is word (8
                        // + 3) * 4 + 2 = 46.
                        uint32_t got = pixels[t][(y * W + x) * 4 + k];
                        uint32_t want = c.expect(t, x, y, k);
                        if (got != want) {
                            ADD_FAILURE() << c.name << ": target " << t << " pixel " << x << ","
                                          << y << " component " << k << " = 0x" << std::hex << got
                                          << ", expected 0x" << want;
                            bad++;
                        }
                    }
        }
    }
}

// A fragment module that writes the bits of its flat inputs 0 and 1 to targets 0 and 1.
std::vector<uint32_t> copy_fragment()
{
    SpvEmitter e;
    spv_emit_init(&e, 0);
    spv_emit_shader_capability(&e);
    uint32_t v = spv_emit_type_void(&e), u = spv_emit_type_u32(&e), f = spv_emit_type_f32(&e);
    uint32_t v4f = spv_emit_type_vec4(&e, f), v4u = spv_emit_type_vec4(&e, u);
    uint32_t fnt = spv_emit_type_function_void(&e, v), fn = spv_emit_id(&e);
    uint32_t in[2], out[2];
    for (uint32_t k = 0; k < 2; k++) {
        // The last argument makes the input flat, so the provoking vertex's words arrive
        // unchanged. Interpolation could alter them, and the geometry test sends a plain integer,
        // 3 << 16, through a float input.
        in[k] = spv_emit_input_vec4(&e, v4f, k, 1);
        out[k] = spv_emit_output_vec4(&e, v4u, k);
    }
    const uint32_t iface[4] = {in[0], in[1], out[0], out[1]};
    spv_emit_entry_str(&e, 4, fn, "main", iface, 4);
    spv_emit_fragment_origin_upper_left(&e, fn);
    spv_emit_function_void(&e, v, fn, fnt);
    spv_emit_label(&e, spv_emit_id(&e));
    // A bitcast keeps every bit, where a numeric conversion to unsigned would lose fractions and
    // signs.
    for (uint32_t k = 0; k < 2; k++)
        spv_emit_store(&e, out[k], spv_emit_bitcast(&e, v4u, spv_emit_load(&e, v4f, in[k])));
    spv_emit_return(&e);
    spv_emit_function_end(&e);
    size_t n = 0;
    uint32_t *w = spv_emit_finish(&e, &n);
    std::vector<uint32_t> words(w, w + n);
    free(w);
    spv_emit_destroy(&e);
    return words;
}

MI ald(uint32_t d, uint32_t addr, uint32_t count = 1)
{
    // The size field stores count - 1, so count must be 1 to 4; consecutive registers from d are
    // loaded. The field at bit 39, the third source register, stays 0 and so names R0.
    return I(O_ALD).d(d).a(255).f(20, 10, addr).f(47, 2, count - 1);
}
MI ast(uint32_t src, uint32_t addr, uint32_t count = 1)
{
    // A store has no destination, so the field at bit 0 names the first of the count source
    // registers instead.
    return I(O_AST).d(src).a(255).f(20, 10, addr).f(47, 2, count - 1);
}

TEST(ShaderVertexExec, PositionGenericOutputsAndSystemValues)
{
    MProg p;
    // 0x2FC is the vertex index and 0x2F8, loaded next, the instance index.
    p.emit(ald(0, 0x2FC));
    p.emit(ald(1, 0x2F8));
    p.emit(movi(2, 1));
    p.emit(movi(3, 2));
    // Comparison 2 is equality: P0 is set for vertex 1 and, in the next instruction, P1 for vertex
    // 2.
    p.emit(I(O_ISETP_R).f(3, 3, 0).f(0, 3, 7).a(0).b(2).f(49, 3, 2).f(39, 3, 7));
    p.emit(I(O_ISETP_R).f(3, 3, 1).f(0, 3, 7).a(0).b(3).f(49, 3, 2).f(39, 3, 7));
    p.emit(movi(12, fbits(3.0f)));
    p.emit(movi(13, fbits(-1.0f)));
    // x is 3 only for vertex 1 and y only for vertex 2, otherwise -1. That gives the same covering
    // triangle as cover_vertex.
    p.emit(I(O_SEL_R).d(4).a(12).b(13).f(39, 3, 0));
    p.emit(I(O_SEL_R).d(5).a(12).b(13).f(39, 3, 1));
    p.emit(movi(6, 0));
    p.emit(movi(7, fbits(1.0f)));
    p.emit(ast(4, 0x70, 4));
    // The provoking vertex is vertex 0: its index and instance go out as float bits.
    p.emit(movi(8, fbits(3.25f)));
    // Adds an index to the bits of a float. Instance 0 leaves exactly 1.0 and vertex 0 exactly
    // 2.0; an index of 1 would give the next larger float and fail the exact comparison.
    p.emit(I(O_IADD32I).d(9).a(1).imm32(fbits(1.0f)));
    p.emit(I(O_IADD32I).d(10).a(0).imm32(fbits(2.0f)));
    p.emit(movi(11, fbits(-4.0f)));
    p.emit(ast(8, 0x80, 4));
    p.emit(ast(8, 0x90)); // only x of output 1: y, z and w keep (0, 0, 1)
    p.emit(I(O_EXIT));
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si{};
    si.clip_enable = 1u << 31; // no depth fix
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, &si, &count,
                                  0, 1, 1, 1);
    ASSERT_NE(w, nullptr) << si.first_unsupported;
    std::vector<uint32_t> module(w, w + count);
    free(w);
    ASSERT_EQ(spv_validate(module.data(), module.size()), "");
    // Bits 0 and 1 stand for generic outputs 0 and 1; output 1 counts although only its x is
    // stored.
    EXPECT_EQ(si.out_mask, 3u);
    std::vector<VkhBuffer> none;
    const float frag_push[4] = {}, vertex_push[4] = {};
    std::vector<std::vector<uint32_t>> pixels;
    ASSERT_EQ(vkh_run_fragment(module, copy_fragment(), {true, true}, W, H, none, frag_push, CLEAR,
                               pixels, vertex_push),
              "");
    const uint32_t want[2][4] = {{fbits(3.25f), fbits(1.0f), fbits(2.0f), fbits(-4.0f)},
                                 {fbits(3.25f), 0, 0, fbits(1.0f)}};
    for (uint32_t t = 0; t < 2; t++)
        for (uint32_t px = 0; px < W * H; px++)
            for (uint32_t k = 0; k < 4; k++)
                ASSERT_EQ(pixels[t][px * 4 + k], want[t][k])
                    << "target " << t << " pixel " << px << " component " << k;
}

MI out_emit(bool cut)
{
    // Bit 39 requests the emit and bit 40 the cut that ends the strip, so this always emits and
    // cuts only on request.
    return I(O_OUT_I).d(30).a(255).f(20, 19, 0).f(39, 1, 1).f(40, 1, cut ? 1 : 0);
}

std::string draw_geometry(const MProg &p, uint32_t skip_word1,
                          std::vector<std::vector<uint32_t>> &px)
{
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si{};
    // The meaning of this field depends on the stage: draw uses it to mark integer targets, while
    // here it holds the input primitive.
    si.rt_int_mask = 3; // triangles in
    si.clip_enable = 1u << 31;
    si.gp_skip_mask[1] = skip_word1;
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 3, &si, &count,
                                  0, 1, 1, 1);
    if (!w)
        return std::string("refused: ") + si.first_unsupported;
    std::vector<uint32_t> module(w, w + count);
    free(w);
    std::string val = spv_validate(module.data(), module.size());
    if (!val.empty())
        return "spirv-val: " + val;
    std::vector<VkhBuffer> none;
    const float push[4] = {};
    return vkh_run_fragment(cover_vertex(), copy_fragment(), {true, true}, W, H, none, push, CLEAR,
                            px, push, &module);
}

TEST(ShaderGeometryExec, EmittedAndPassthroughPrimitives)
{
    // Three vertices of a covering triangle, each with the vertex count, the primitive id and
    // the first input vertex's x in output 0; output 1 keeps its initial (0, 0, 0, 1) but x.
    MProg p;
    p.header(2, 1u << 24); // one invocation
    p.header(3, 7u << 24); // triangle strip output
    p.header(4, 3);        // three output vertices
    // System register 29 holds the input vertex count from bit 16 up, so a triangle reads 3 << 16,
    // the first expected word.
    p.emit(I(O_S2R).d(8).f(20, 8, 29));
    p.emit(ald(9, 0x60));
    // Reads -1, the x that cover_vertex gives to index 0.
    p.emit(ald(10, 0x70));
    p.emit(movi(11, fbits(0.75f)));
    p.emit(movi(6, 0));
    p.emit(movi(7, fbits(1.0f)));
    const float xy[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    // Every vertex stores its outputs again, because their values are undefined after an emit.
    // Only the third emit also cuts.
    for (int v = 0; v < 3; v++) {
        p.emit(movi(4, fbits(xy[v][0])));
        p.emit(movi(5, fbits(xy[v][1])));
        p.emit(ast(4, 0x70, 4));
        p.emit(ast(8, 0x80, 4));
        // Stores R11, which is also component 3 of output 0, so 0.75 is expected in both targets.
        p.emit(ast(11, 0x90));
        p.emit(out_emit(v == 2));
    }
    p.emit(I(O_EXIT));
    std::vector<std::vector<uint32_t>> px;
    ASSERT_EQ(draw_geometry(p, 0, px), "");
    const uint32_t want[2][4] = {{3u << 16, 0, fbits(-1.0f), fbits(0.75f)},
                                 {fbits(0.75f), 0, 0, fbits(1.0f)}};
    for (uint32_t t = 0; t < 2; t++)
        for (uint32_t i = 0; i < W * H; i++)
            for (uint32_t k = 0; k < 4; k++)
                ASSERT_EQ(px[t][i * 4 + k], want[t][k])
                    << "emitted: target " << t << " pixel " << i << " component " << k;

    // Passthrough: the input triangle comes through; outputs 0 and 1, whose words are all
    // in the skip mask, keep what the program stored.
    MProg q;
    // Bit 24 of word 0 selects passthrough. The program then stores its outputs once and has no
    // emit instructions.
    q.header(0, 1u << 24);
    q.emit(movi(8, fbits(5.0f)));
    q.emit(movi(9, fbits(6.0f)));
    q.emit(movi(10, fbits(7.0f)));
    q.emit(movi(11, fbits(8.0f)));
    q.emit(ast(8, 0x80, 4));
    q.emit(ast(8, 0x90, 4));
    q.emit(I(O_EXIT));
    // 0xFF sets eight bits, one for each of the four words of outputs 0 and 1.
    ASSERT_EQ(draw_geometry(q, 0xFF, px), "");
    for (uint32_t t = 0; t < 2; t++)
        for (uint32_t i = 0; i < W * H; i++)
            for (uint32_t k = 0; k < 4; k++)
                ASSERT_EQ(px[t][i * 4 + k], fbits(5.0f + k))
                    << "passthrough: target " << t << " pixel " << i << " component " << k;
}

std::vector<uint32_t> translate_stage(const MProg &p, int stage, ShaderInfo si, std::string &err)
{
    // si is a copy, so what the translation writes to it does not reach the caller; the refusal
    // text must therefore be taken here. err ends up empty only if both translation and validation
    // succeed.
    std::vector<uint8_t> bytes = p.bytes();
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), stage, &si,
                                  &count, 0, 1, 1, 1);
    if (!w) {
        err = std::string("refused: ") + si.first_unsupported;
        return {};
    }
    std::vector<uint32_t> module(w, w + count);
    free(w);
    err = spv_validate(module.data(), module.size());
    return module;
}

// Picks one of three float constants by which of two float-bit registers holds 1.0.
void select3(MProg &p, uint32_t d, uint32_t first, uint32_t second, const float v[3])
{
    // Overwrites R20 to R23 and P0 and P1. d must not be 20, as the first select would replace
    // v[0] before the second reads it.
    p.emit(movi(20, fbits(v[0])));
    p.emit(movi(21, fbits(v[1])));
    p.emit(movi(22, fbits(v[2])));
    p.emit(movi(23, fbits(1.0f)));
    p.emit(I(O_ISETP_R).f(3, 3, 0).f(0, 3, 7).a(first).b(23).f(49, 3, 2).f(39, 3, 7));
    p.emit(I(O_ISETP_R).f(3, 3, 1).f(0, 3, 7).a(second).b(23).f(49, 3, 2).f(39, 3, 7));
    // Works from the last choice back: d becomes v[1] or v[2] by P1, then v[0] replaces it if P0
    // is set. With neither register at 1.0 the result is v[2].
    p.emit(I(O_SEL_R).d(d).a(21).b(22).f(39, 3, 1));
    p.emit(I(O_SEL_R).d(d).a(20).b(d).f(39, 3, 0));
}

TEST(ShaderTessellationExec, ControlLevelsAndPatchAttributesReachTheEvaluation)
{
    // Control: each invocation writes its output vertex (the position is not read later),
    // levels of 1 and patch attribute 0.
    MProg tc;
    // Three invocations, one for each vertex of the output patch.
    tc.header(2, 3u << 24);
    tc.emit(I(O_S2R).d(0).f(20, 8, 17));
    tc.emit(movi(4, 0));
    tc.emit(movi(5, 0));
    tc.emit(movi(6, 0));
    tc.emit(movi(7, fbits(1.0f)));
    tc.emit(ast(4, 0x70, 4));
    for (uint32_t r = 8; r < 12; r++)
        tc.emit(movi(r, fbits(1.0f)));
    // Bit 31 marks a patch access, which ast does not set, so these stores are spelled out.
    // Address 0 with size field 3 takes the four outer levels, and address 16 with size field 1
    // the two inner ones.
    tc.emit(I(O_AST).d(8).a(255).f(20, 10, 0).f(47, 2, 3).f(31, 1, 1));
    tc.emit(I(O_AST).d(8).a(255).f(20, 10, 16).f(47, 2, 1).f(31, 1, 1));
    // R12 to R15 get 22.0, 23.0, 24.0 and 25.0, the words expected in target 0.
    for (uint32_t r = 12; r < 16; r++)
        tc.emit(movi(r, fbits(10.0f + r)));
    tc.emit(I(O_AST).d(12).a(255).f(20, 10, 32).f(47, 2, 3).f(31, 1, 1));
    tc.emit(I(O_EXIT));
    // Evaluation: the position by which barycentric coordinate is 1 (the corners of the
    // covering triangle), output 0 the patch attribute, output 1 the outer level and u.
    MProg te;
    // Loads u into R0 and v into R1. With all levels at 1 the patch stays a single triangle, so at
    // each corner one barycentric coordinate is exactly 1.0 and select3 can compare bits.
    te.emit(I(O_ALD).d(0).a(255).f(20, 10, 0x2F0).f(47, 2, 1));
    const float xs[3] = {-1, 3, -1}, ys[3] = {-1, -1, 3};
    // u = 1 selects (-1, -1), v = 1 selects (3, -1), and the remaining corner gets (-1, 3).
    select3(te, 4, 0, 1, xs);
    select3(te, 5, 0, 1, ys);
    te.emit(movi(6, 0));
    te.emit(movi(7, fbits(1.0f)));
    te.emit(ast(4, 0x70, 4));
    te.emit(I(O_ALD).d(8).a(255).f(20, 10, 32).f(47, 2, 3).f(31, 1, 1));
    te.emit(ast(8, 0x80, 4));
    // Loads only the first outer level, 1.0, into R12. The constants 2, 3 and 4 fill the rest of
    // output 1.
    te.emit(I(O_ALD).d(12).a(255).f(20, 10, 0).f(31, 1, 1));
    te.emit(movi(13, fbits(2.0f)));
    te.emit(movi(14, fbits(3.0f)));
    te.emit(movi(15, fbits(4.0f)));
    te.emit(ast(12, 0x90, 4));
    te.emit(I(O_EXIT));
    std::string err;
    ShaderInfo si{};
    std::vector<uint32_t> control = translate_stage(tc, 1, si, err);
    ASSERT_EQ(err, "");
    // Set after the control program is translated, so that these values apply to the evaluation
    // stage alone.
    si.rt_int_mask = 0x201; // triangles, equal spacing, clockwise
    si.clip_enable = 1u << 31;
    std::vector<uint32_t> evaluation = translate_stage(te, 2, si, err);
    ASSERT_EQ(err, "");
    std::vector<VkhBuffer> none;
    const float push[4] = {};
    std::vector<std::vector<uint32_t>> px;
    ASSERT_EQ(vkh_run_fragment(cover_vertex(), copy_fragment(), {true, true}, W, H, none, push,
                               CLEAR, px, push, nullptr, &control, &evaluation),
              "");
    const uint32_t want[2][4] = {{fbits(22.0f), fbits(23.0f), fbits(24.0f), fbits(25.0f)},
                                 {fbits(1.0f), fbits(2.0f), fbits(3.0f), fbits(4.0f)}};
    for (uint32_t t = 0; t < 2; t++)
        for (uint32_t i = 0; i < W * H; i++)
            for (uint32_t k = 0; k < 4; k++)
                ASSERT_EQ(px[t][i * 4 + k], want[t][k])
                    << "target " << t << " pixel " << i << " component " << k;
}

} // namespace
