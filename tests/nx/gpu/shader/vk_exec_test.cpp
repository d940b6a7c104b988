// Builder output run on lavapipe: each row is a compute module made with the builder, the
// words of its input buffer (binding 0) and the words expected in its output buffer
// (binding 1).
#include "nx/gpu/shader/spirv.h"

#include "spirv_oracle.h"
#include "vk_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

namespace {

// What a row's body sees: the types and the two buffers.
struct Kernel {
    SpvEmitter *e;
    // These are SPIR-V ids, zero until build_kernel fills them in, which it does before it calls
    // the body.
    uint32_t u, i, f, b, elem_ptr, in, out, glsl;
    // The helpers return result ids, not values: k is fixed while the module is built, and the
    // word itself is known only when the shader runs.
    uint32_t c(uint32_t v) { return spv_emit_constant_u32(e, u, v); }
    uint32_t load(uint32_t k)
    {
        return spv_emit_load(e, u, spv_emit_storage_access_u32(e, elem_ptr, in, c(0), c(k)));
    }
    // A bitcast keeps the 32 bits as they are, so a NaN or a negative float given through fbits
    // arrives unchanged.
    uint32_t loadf(uint32_t k) { return spv_emit_bitcast(e, f, load(k)); }
    void store(uint32_t k, uint32_t value)
    {
        spv_emit_store_u32(e, spv_emit_storage_access_u32(e, elem_ptr, out, c(0), c(k)), value);
    }
    // A SPIR-V bool has no defined bit pattern in a buffer, so a condition is turned into the word
    // 1 or 0 before it is stored.
    uint32_t flag(uint32_t cond) { return spv_emit_select(e, u, cond, c(1), c(0)); }
};

std::vector<uint32_t> build_kernel(const std::function<void(Kernel &)> &body)
{
    SpvEmitter e;
    spv_emit_init(&e, 0);
    spv_emit_shader_capability(&e);
    Kernel k{&e};
    k.glsl = spv_emit_glsl450_import(&e);
    uint32_t v = spv_emit_type_void(&e);
    k.b = spv_emit_type_bool(&e);
    k.u = spv_emit_type_u32(&e);
    k.i = spv_emit_type_i32(&e);
    k.f = spv_emit_type_f32(&e);
    uint32_t fnt = spv_emit_type_function_void(&e, v);
    uint32_t fn = spv_emit_id(&e);
    uint32_t block = spv_emit_type_struct_one(&e, spv_emit_type_runtime_array(&e, k.u, 4));
    k.in = spv_emit_storage_buffer(&e, block, 0, 0);
    k.out = spv_emit_storage_buffer(&e, block, 0, 1);
    k.elem_ptr = spv_emit_type_storage_pointer(&e, k.u);
    spv_emit_local_size(&e, fn, 1, 1, 1);
    spv_emit_function_void(&e, v, fn, fnt);
    spv_emit_label(&e, spv_emit_id(&e));
    body(k);
    spv_emit_return(&e);
    spv_emit_function_end(&e);
    const uint32_t iface[2] = {k.in, k.out};
    spv_emit_compute_entry_str(&e, fn, "main", iface, 2);
    size_t n = 0;
    // The word array belongs to this function: it is copied into the vector and then released with
    // free.
    uint32_t *w = spv_emit_finish(&e, &n);
    std::vector<uint32_t> words(w, w + n);
    free(w);
    spv_emit_destroy(&e);
    return words;
}

uint32_t fbits(float x)
{
    return std::bit_cast<uint32_t>(x);
}

struct Case {
    const char *name;
    std::function<void(Kernel &)> body;
    std::vector<uint32_t> in;
    std::vector<uint32_t> want;
};

TEST(ShaderExecution, BuilderModulesRunOnLavapipe)
{
    const uint32_t nan = fbits(std::nanf(""));
    // As an example of a row, 0xFFFFFFFF * 0x10 is 0xFFFFFFFF0, whose upper 32 bits are 0xF; a
    // plain 32-bit multiply would give 0xFFFFFFF0 instead.
    const Case cases[] = {
        {"a known value", [](Kernel &k) { k.store(0, k.c(0xC0FFEE)); }, {0}, {0xC0FFEE}},
        {"a sum of two inputs",
         [](Kernel &k) { k.store(0, spv_emit_iadd_u32(k.e, k.u, k.load(0), k.load(1))); },
         {40, 2},
         {42}},
        {"ordered and unordered comparisons",
         [](Kernel &k) {
             // Pair p reads words 2p and 2p+1 and writes its two flags to the same places. For 1.5
             // and -2.0 the row wants 1, 0; with a NaN as second operand it wants 0, 1.
             for (uint32_t p = 0; p < 2; p++) {
                 uint32_t a = k.loadf(2 * p), b = k.loadf(2 * p + 1);
                 k.store(2 * p, k.flag(spv_emit_fcompare(k.e, k.b, 7, a, b)));
                 k.store(2 * p + 1, k.flag(spv_emit_fcompare(k.e, k.b, 8, a, b)));
             }
         },
         {fbits(1.5f), fbits(-2.0f), fbits(1.0f), nan},
         {1, 0, 0, 1}},
        {"less-than, ordered and unordered, on a NaN",
         [](Kernel &k) {
             uint32_t a = k.loadf(0), b = k.loadf(1);
             k.store(0, k.flag(spv_emit_fcompare(k.e, k.b, 1, a, b)));
             k.store(1, k.flag(spv_emit_fcompare(k.e, k.b, 9, a, b)));
         },
         {nan, fbits(1.0f)},
         {0, 1}},
        {"the high half of an unsigned product",
         [](Kernel &k) { k.store(0, spv_emit_umul_high_u32(k.e, k.u, k.load(0), k.load(1))); },
         {0xFFFFFFFF, 0x10},
         {0xF}},
        {"a signed bit-field extract",
         [](Kernel &k) {
             // Bits 4 to 7 of 0xF0 are 1111. The top bit of the field is its sign, so the result
             // is -1, or 0xFFFFFFFF as a word; an unsigned extract would give 0xF.
             uint32_t v = spv_emit_bitcast(k.e, k.i, k.load(0));
             uint32_t s = spv_emit_bitfield_sextract(k.e, k.i, v, k.c(4), k.c(4));
             k.store(0, spv_emit_bitcast(k.e, k.u, s));
         },
         {0x000000F0},
         {0xFFFFFFFF}},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> module = build_kernel(c.body);
        ASSERT_EQ(spv_validate(module.data(), module.size()), "") << c.name;
        // The output buffer gets its size from the expected words, since the run reads back as
        // many words as the vector holds.
        std::vector<VkhBuffer> buffers = {{0, false, c.in},
                                          {1, false, std::vector<uint32_t>(c.want.size(), 0)}};
        std::string err = vkh_run_compute(module, buffers);
        ASSERT_EQ(err, "") << c.name;
        EXPECT_EQ(buffers[1].data, c.want) << c.name;
    }
}

} // namespace

namespace {

// The harness must report what validation finds, or a broken module would pass.
TEST(ShaderExecution, ValidationErrorsFailTheRun)
{
    std::vector<uint32_t> module = build_kernel([](Kernel &k) { k.store(0, k.c(1)); });
    // The kernel stores to binding 1, but the pipeline layout is made from this list and has
    // binding 0 alone, which the validation layer reports when the pipeline is created.
    std::vector<VkhBuffer> only_input = {{0, false, {0}}};
    EXPECT_NE(vkh_run_compute(module, only_input), "");
}

} // namespace
