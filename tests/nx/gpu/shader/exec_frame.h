// The frame of the execution tests that run translated compute programs on lavapipe:
// every invocation loads eight input words from global buffer 0 into R0..R7, runs a row's
// instructions and stores R8..R15 back; a pool of words after the per-invocation records
// holds what the invocations share. Images, when a row has them, are bound beside.
#pragma once

#include "nx/gpu/shader/translate.h"

#include "nx/gpu/shader/masm.h"
#include "spirv_oracle.h"
#include "vk_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

inline constexpr uint32_t BASE = 0x10000;    // the global buffer's address, in constant buffer 0
inline constexpr uint32_t BASE_WORD = 0x110; // its byte offset there
inline constexpr uint32_t POOL_WORDS = 256;

// ---- Assembler shorthands ----

inline MI movi(uint32_t d, uint32_t v)
{
    return I(O_MOV32I).d(d).imm32(v).f(12, 4, 15);
}
inline MI addi(uint32_t d, uint32_t a, uint32_t v)
{
    return I(O_IADD32I).d(d).a(a).imm32(v);
}
inline MI shli(uint32_t d, uint32_t a, uint32_t n)
{
    return I(O_SHL_I).d(d).a(a).f(20, 19, n);
}
inline MI movr(uint32_t d, uint32_t b)
{
    return I(O_MOV_R).d(d).b(b).f(39, 4, 15);
}
inline MI ldc(uint32_t d, uint32_t a, uint32_t bank, int32_t off, uint32_t size)
{
    return I(O_LDC).d(d).a(a).f(36, 5, bank).f(20, 16, static_cast<uint32_t>(off)).f(48, 3, size);
}
inline MI mem(int id, uint32_t d, uint32_t a, int64_t off, uint32_t size)
{
    return I(id).d(d).a(a).off(off).f(48, 3, size);
}
inline MI atom(uint32_t op, uint32_t size, uint32_t d, uint32_t a, uint32_t b, int32_t off)
{
    return I(O_ATOM)
        .d(d)
        .a(a)
        .b(b)
        .f(28, 20, static_cast<uint32_t>(off))
        .f(49, 3, size)
        .f(52, 4, op);
}
inline MI red(uint32_t op, uint32_t size, uint32_t value, uint32_t a, int32_t off)
{
    return I(O_RED).d(value).a(a).f(28, 20, static_cast<uint32_t>(off)).f(20, 3, size).f(23, 3, op);
}
inline MI atoms(uint32_t op, uint32_t size, uint32_t d, uint32_t a, uint32_t b, uint32_t word)
{
    return I(O_ATOMS).d(d).a(a).b(b).f(28, 2, size).f(30, 22, word).f(52, 4, op);
}
inline MI bar()
{
    MI m = I(O_BAR);
    m.w = (m.w & ~0x189BFFF0FF00ull) | 0x188000000000ull; // BAR.SYNC 0
    return m;
}

// R30 = the global base, R31 = the invocation, R32 = its record; R0..R7 from the record.
inline void prologue(MProg &p)
{
    p.emit(I(O_MOV_C).d(30).cbuf(0, BASE_WORD / 4).f(39, 4, 15));
    p.emit(I(O_S2R).d(31).f(20, 8, 33));
    p.emit(I(O_ISCADD_R).d(32).a(31).b(30).f(39, 5, 6));
    p.emit(mem(O_LDG, 0, 32, 0, 6));
    p.emit(mem(O_LDG, 4, 32, 16, 6));
}

inline MProg frame(const std::vector<uint64_t> &body)
{
    MProg p;
    prologue(p);
    for (uint64_t w : body)
        p.emit(w);
    p.emit(mem(O_STG, 8, 32, 32, 6));
    p.emit(mem(O_STG, 12, 32, 48, 6));
    p.emit(I(O_EXIT));
    return p;
}

// ---- The run ----

struct Machine {
    uint32_t invocations = 64;
    ShaderInfo info{};            // the renderer's in members (texture kinds, compares)
    std::vector<VkhImage> images; // bound beside the buffers
    uint32_t shared_bytes = 0;
    uint32_t local_bytes = 0;
    std::vector<uint32_t> cbuf1;
    std::function<uint32_t(uint32_t, int)> input; // invocation, register 0..7
    std::vector<uint32_t> pool;                   // starting pool words
};

struct Outcome {
    std::vector<uint32_t> in, out, pool; // 8 words per invocation; the pool after the run
    std::vector<VkhImage> images;        // storage images and texel buffers read back
    ShaderInfo si{};                     // the translator's description
    uint32_t r(uint32_t i, int k) const { return out[i * 8 + k - 8]; }
    uint32_t a(uint32_t i, int k) const { return in[i * 8 + k]; }
};

inline uint32_t pool_byte(uint32_t n, uint32_t word) // byte address of pool word `word`
{
    return n * 64 + word * 4;
}

inline std::string run(MProg p, const Machine &s, Outcome &o)
{
    uint32_t n = s.invocations;
    p.header(1, s.local_bytes);
    std::vector<uint8_t> bytes = p.bytes();
    ShaderInfo si = s.info;
    si.cs_local[0] = n;
    si.cs_local[1] = si.cs_local[2] = 1;
    si.shared_size = s.shared_bytes;
    uint32_t count = 0;
    uint32_t *w = shader_to_spirv(bytes.data(), static_cast<uint32_t>(bytes.size()), 5, &si, &count,
                                  0, 1, 1, 1);
    if (!w)
        return std::string("refused: ") + (si.unsupported ? si.first_unsupported : "no module");
    std::vector<uint32_t> words(w, w + count);
    free(w);
    std::string val = spv_validate(words.data(), words.size());
    if (!val.empty())
        return "spirv-val: " + val;
    std::vector<uint32_t> cbuf(16384, 0);
    cbuf[BASE_WORD / 4] = BASE;
    std::vector<uint32_t> memory(n * 16 + POOL_WORDS, 0);
    o.in.assign(n * 8, 0);
    for (uint32_t i = 0; i < n; i++)
        for (int k = 0; k < 8; k++)
            memory[i * 16 + k] = o.in[i * 8 + k] = s.input ? s.input(i, k) : i * 8 + k;
    std::copy(s.pool.begin(), s.pool.end(), memory.begin() + n * 16);
    std::vector<VkhBuffer> bufs = {{0, true, cbuf}, {18, false, memory}};
    if (!s.cbuf1.empty()) {
        std::vector<uint32_t> c1(16384, 0);
        std::copy(s.cbuf1.begin(), s.cbuf1.end(), c1.begin());
        bufs.push_back({1, true, c1});
    }
    o.si = si;
    o.images = s.images;
    std::string err = o.images.empty() ? vkh_run_compute(words, bufs)
                                       : vkh_run_compute_images(words, bufs, o.images);
    if (!err.empty())
        return err;
    o.out.assign(n * 8, 0);
    for (uint32_t i = 0; i < n; i++)
        std::copy_n(&bufs[1].data[i * 16 + 8], 8, &o.out[i * 8]);
    o.pool.assign(bufs[1].data.begin() + n * 16, bufs[1].data.end());
    return "";
}

inline uint32_t fbits(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}
inline float fval(uint32_t u)
{
    float x;
    memcpy(&x, &u, 4);
    return x;
}
inline bool near(uint32_t a, uint32_t b, float tolerance)
{
    float x = fval(a), y = fval(b);
    return x == x && y == y && (x - y <= tolerance && y - x <= tolerance);
}

// A deterministic row: the reference gives R8..R15 of each invocation from its inputs.
using Ref = std::function<void(uint32_t i, const uint32_t *in, uint32_t *r)>;

// Rows compare exactly, or as floats within `tolerance` when it is not 0.
inline void expect_rows(const char *name, const Outcome &o, uint32_t n, const Ref &ref,
                        float tolerance = 0)
{
    int bad = 0;
    for (uint32_t i = 0; i < n && bad < 4; i++) {
        uint32_t r[16] = {};
        std::copy_n(&o.in[i * 8], 8, r);
        ref(i, &o.in[i * 8], r);
        for (int k = 8; k < 16; k++)
            if (o.r(i, k) != r[k] && !(tolerance && near(o.r(i, k), r[k], tolerance))) {
                ADD_FAILURE() << name << ": invocation " << i << " R" << k << " = 0x" << std::hex
                              << o.r(i, k) << ", expected 0x" << r[k];
                bad++;
            }
    }
}

inline uint32_t field(uint32_t v, uint32_t byte, uint32_t size) // size 0..3 as in the access field
{
    uint32_t width = size < 2 ? 8 : 16;
    uint32_t x = (v >> (8 * byte)) & ((1u << width) - 1);
    if ((size & 1) && (x >> (width - 1)))
        x |= ~((1u << width) - 1);
    return x;
}

// A vertex module that covers the viewport with one triangle from the vertex index alone.
inline std::vector<uint32_t> cover_vertex()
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
    std::vector<uint32_t> words(w, w + n);
    free(w);
    spv_emit_destroy(&e);
    return words;
}
