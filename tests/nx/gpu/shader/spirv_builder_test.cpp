// The SPIR-V builder: every operation goes into a module that spirv-val accepts for
// Vulkan 1.3, and the layout rules (header, section order, caches, word counts) hold.
#include "nx/gpu/shader/spirv.h"

#include "nx/gpu/shader/spirv_oracle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Holds the finished words of one module as an independent copy, so validation, disassembly and
// word checks can still read them once the emitter is gone. A test gets one either from finish()
// on its own emitter or from Base::end(), which closes the function first.
struct Module {
    std::vector<uint32_t> words;
};

// Ends the emitter's life: the word buffer is handed over as a malloc allocation, copied into the
// vector and freed, and then the emitter's own storage is released. The emitter must not be used
// again after this call unless it is initialised afresh.
Module finish(SpvEmitter *e)
{
    size_t n = 0;
    uint32_t *w = spv_emit_finish(e, &n);
    Module m{std::vector<uint32_t>(w, w + n)};
    free(w);
    spv_emit_destroy(e);
    return m;
}

// The types every test module starts from.
struct Base {
    // Ids are handed out in call order, so the order of the calls in the constructor fixes their
    // numbers. Without the GLSL import, void is %1, bool %2, u32 %3, i32 %4 and f32 %5; with it,
    // each is one higher. A test that searches the disassembly for %5 depends on this.
    SpvEmitter e;
    uint32_t v, b, u, i, f, v4, u4, u2, u3, i2, fn_type, fn, glsl = 0;
    // Global variables the entry point refers to, written out by end(). Since SPIR-V 1.4 this list
    // has to name variables of every storage class, not only Input and Output, so buffers, images,
    // push constants and workgroup variables belong here too. A test fills it before end().
    std::vector<uint32_t> iface;

    explicit Base(bool import_glsl = true)
    {
        spv_emit_init(&e, 256);
        spv_emit_shader_capability(&e);
        // When the import is skipped, glsl stays 0, which is no valid id, so such a test must not
        // emit any GLSL extended instruction.
        if (import_glsl)
            glsl = spv_emit_glsl450_import(&e);
        v = spv_emit_type_void(&e);
        b = spv_emit_type_bool(&e);
        u = spv_emit_type_u32(&e);
        i = spv_emit_type_i32(&e);
        f = spv_emit_type_f32(&e);
        v4 = spv_emit_type_vec4(&e, f);
        u4 = spv_emit_type_vec4(&e, u);
        u2 = spv_emit_type_vec2(&e, u);
        u3 = spv_emit_type_vec3(&e, u);
        i2 = spv_emit_type_vec2(&e, i);
        fn_type = spv_emit_type_function_void(&e, v);
        // The function's id is reserved here, well before OpFunction is written, so that execution
        // modes can name it ahead of begin().
        fn = spv_emit_id(&e);
    }
    // Opens the function and its first block. Types and constants may still be declared
    // afterwards, because they go to a section of their own, but function variables have to come
    // before any other instruction of this block.
    void begin()
    {
        spv_emit_function_void(&e, v, fn, fn_type);
        spv_emit_label(&e, spv_emit_id(&e));
    }
    // Closes the current block and the function, writes the entry point with whatever iface holds
    // by now, and consumes the emitter. The caller must leave an open block without a terminator,
    // since the return is added here. Writing the entry point last is fine because finishing puts
    // the sections in their proper order.
    Module end(int stage)
    {
        spv_emit_return(&e);
        spv_emit_function_end(&e);
        spv_emit_entry_str(&e, stage, fn, "main", iface.data(), iface.size());
        return finish(&e);
    }
    // Every call declares a fresh constant, even for a value used before, so a test that needs the
    // same id twice has to keep it in a variable.
    uint32_t c(uint32_t value) { return spv_emit_constant_u32(&e, u, value); }
};

// The argument is expanded twice, so pass a named module and not a call that builds one. The
// validator's text is compared as a string, so a failure prints its message.
#define EXPECT_VALID(m) EXPECT_EQ(spv_validate((m).words.data(), (m).words.size()), "")

TEST(SpirvBuilder, ComputeModuleWithArithmeticMemoryAtomicsAndImages)
{
    // The shader is validated but never run, so its values need not make sense. What matters is
    // that operand types agree, that results are defined before use and that every helper is
    // called in a legal place.
    Base t;
    SpvEmitter *e = &t.e;
    spv_emit_capability(e, SPV_CAP_INT64);
    spv_emit_float16_capability(e);
    spv_emit_float64_capability(e);
    spv_emit_subgroup_capabilities(e);
    spv_emit_subgroup_arithmetic_capability(e);
    spv_emit_image_gather_extended_capability(e);
    spv_emit_image_query_capability(e);
    spv_emit_shader_clock_extension(e);
    spv_emit_draw_parameters_capability(e);
    uint32_t u64 = spv_emit_type_int64(e, 0);
    uint32_t i64 = spv_emit_type_int64(e, 1);
    uint32_t f16 = spv_emit_type_f16(e);
    uint32_t f64 = spv_emit_type_f64(e);
    uint32_t f2 = spv_emit_type_vec2(e, t.f);
    uint32_t f3 = spv_emit_type_vec3(e, t.f);

    // A runtime array may only be the last member of a struct, so it is wrapped in a one-member
    // block. Reaching a word therefore takes two indices: member 0, then the element.
    uint32_t rt = spv_emit_type_runtime_array(e, t.u, 4);
    uint32_t sb_struct = spv_emit_type_struct_one(e, rt);
    uint32_t sb = spv_emit_storage_buffer(e, sb_struct, 0, 0);
    uint32_t sb_ptr = spv_emit_type_storage_pointer(e, t.u);
    uint32_t ub_ptr = 0;
    uint32_t ub = spv_emit_uniform_vec4_array(e, t.u4, t.u, t.u, 0, 1, 16, &ub_ptr);
    uint32_t pc_ptr = 0;
    uint32_t pc = spv_emit_push_vec4(e, t.v4, t.f, 0, &pc_ptr);
    // Each of these receives the type id that belongs to the variable declared with it. The
    // sampling, fetch and query calls below need that pair together, so a type must not be mixed
    // with another image's variable.
    uint32_t s2d_t, s3d_t, sh_t, arr_t, ms_t, cube_t;
    uint32_t s2d = spv_emit_sampler_image(e, t.f, 0, 2, SPV_DIM_2D, 0, 0, 0, &s2d_t);
    uint32_t s3d = spv_emit_sampler_image(e, t.f, 0, 3, SPV_DIM_3D, 0, 0, 0, &s3d_t);
    // The flags after the dimension are arrayed, depth and multisampled. This one is a depth
    // texture array, so its coordinate needs three components: x, y and the layer.
    uint32_t sh = spv_emit_sampler_image(e, t.f, 0, 4, SPV_DIM_2D, 1, 1, 0, &sh_t);
    uint32_t arr = spv_emit_sampler_image_array(e, t.u, t.u, 0, 5, SPV_DIM_2D, 0, 0, 8, &arr_t);
    uint32_t ms = spv_emit_sampler_image(e, t.i, 0, 6, SPV_DIM_2D, 0, 0, 1, &ms_t);
    uint32_t cube = spv_emit_sampler_image(e, t.f, 0, 7, SPV_DIM_CUBE, 0, 0, 0, &cube_t);
    uint32_t simg_t, bimg_t;
    // A declared single-channel 32-bit format is needed here because the image is later the target
    // of an atomic through a texel pointer, which Vulkan does not allow on an image of unknown
    // format.
    uint32_t simg = spv_emit_storage_image(e, t.u, 0, 8, SPV_DIM_2D, 0, SPV_FORMAT_R32UI, &simg_t);
    uint32_t bimg =
        spv_emit_storage_image(e, t.f, 0, 9, SPV_DIM_BUFFER, 0, SPV_FORMAT_UNKNOWN, &bimg_t);
    uint32_t shared_arr = spv_emit_type_array_u32(e, t.u, 64);
    uint32_t shared =
        spv_emit_workgroup_variable(e, spv_emit_type_workgroup_pointer(e, shared_arr));
    uint32_t shared_elem = spv_emit_type_workgroup_pointer(e, t.u);
    uint32_t gid = spv_emit_builtin_input_vec3(e, t.u3, SPV_BUILTIN_GLOBAL_INVOCATION_ID);
    // All thirteen globals are listed, including the storage buffer and the workgroup array.
    // Leaving out one that the body uses makes the module invalid at version 1.6.
    t.iface = {sb, ub, pc, s2d, s3d, sh, arr, ms, cube, simg, bimg, shared, gid};
    spv_emit_local_size(e, t.fn, 4, 1, 1);
    spv_emit_float_controls(e, t.fn, 1, 1, 1);

    t.begin();
    uint32_t fptr = spv_emit_type_function_pointer(e, t.u);
    // All function variables are declared before the first load, because SPIR-V wants them at the
    // start of the function's first block. The types and constants made in between do not disturb
    // this, as they are written to another section.
    uint32_t local = spv_emit_function_variable(e, fptr);
    uint32_t local2 = spv_emit_function_variable_init(e, fptr, t.c(7));
    uint32_t larr_t = spv_emit_type_array_u32(e, t.u, 4);
    uint32_t larr = spv_emit_function_variable(e, spv_emit_type_function_pointer(e, larr_t));
    uint32_t zero = t.c(0), one = t.c(1), two = t.c(2);

    uint32_t g = spv_emit_load(e, t.u3, gid);
    // Despite its name, the extract helper works on vectors of any size: here on a three-component
    // one, further down on two-component ones. Its index is a plain number, not the id of a
    // constant.
    uint32_t x = spv_emit_vec4_extract(e, t.u, g, 0);
    uint32_t a = spv_emit_load(e, t.u, local2);
    // With x = 0 and a = 7 the chain gives (0 + 7 - 1) * 2 = 12, then 12 / 3 = 4, the shifts give
    // 8, 4 and 2, and the and, or and xor give 2, 2 and 3. Inverting yields 0xFFFFFFFC, reversing
    // 0x3FFFFFFF, and the bit count is 30.
    uint32_t r = spv_emit_iadd_u32(e, t.u, x, a);
    r = spv_emit_isub_u32(e, t.u, r, one);
    r = spv_emit_imul_u32(e, t.u, r, two);
    uint32_t si = spv_emit_bitcast(e, t.i, r);
    // The constant takes its type from the type argument, not from the helper's name, so this is a
    // signed 3. The integer add works the same way and is used with 64-bit types below.
    si = spv_emit_sdiv_i32(e, t.i, si, spv_emit_constant_u32(e, t.i, 3));
    r = spv_emit_bitcast(e, t.u, si);
    r = spv_emit_shift_left_u32(e, t.u, r, one);
    r = spv_emit_shift_right_u32(e, t.u, r, one);
    r = spv_emit_shift_right_s32(e, t.u, r, one);
    r = spv_emit_bitwise_and_u32(e, t.u, r, t.c(0xFF));
    r = spv_emit_bitwise_or_u32(e, t.u, r, two);
    r = spv_emit_bitwise_xor_u32(e, t.u, r, one);
    r = spv_emit_not_u32(e, t.u, r);
    r = spv_emit_bit_reverse_u32(e, t.u, r);
    r = spv_emit_bit_count(e, t.u, r);
    r = spv_emit_bitfield_insert(e, t.u, r, one, two, one);
    r = spv_emit_bitfield_uextract(e, t.u, r, zero, two);
    uint32_t sx = spv_emit_bitfield_sextract(e, t.i, si, zero, two);
    // Two high multiplies in one module make the emitter declare two identical result structs.
    // SPIR-V forbids duplicate scalar and vector types but permits duplicate structs, and this
    // pair checks that the validator agrees.
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_umul_high_u32(e, t.u, r, x));
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_umul_high_u32(e, t.u, r, a));

    uint32_t fl = spv_emit_convert_u_to_f(e, t.f, r);
    fl = spv_emit_fadd(e, t.f, fl, spv_emit_convert_s_to_f(e, t.f, sx));
    fl = spv_emit_fmul(e, t.f, fl, spv_emit_constant_f32(e, t.f, 0.5f));
    // The decoration applies to one result id, so it has to be requested while fl still names the
    // product. After the next line fl is the quotient.
    spv_emit_no_contraction(e, fl);
    fl = spv_emit_fdiv(e, t.f, fl, spv_emit_constant_f32(e, t.f, 3.0f));
    fl = spv_emit_fnegate(e, t.f, fl);
    fl = spv_emit_glsl_unary(e, t.f, t.glsl, SPV_GLSL_FABS, fl);
    fl = spv_emit_glsl_binary(e, t.f, t.glsl, SPV_GLSL_FMAX, fl, spv_emit_constant_f32(e, t.f, 1));
    fl = spv_emit_glsl_ternary(e, t.f, t.glsl, SPV_GLSL_FMA, fl, fl, fl);
    uint32_t packed =
        spv_emit_glsl_unary(e, t.u, t.glsl, SPV_GLSL_PACK_HALF2X16,
                            spv_emit_vec2_construct(e, f2, fl, spv_emit_constant_f32(e, t.f, 2)));
    uint32_t d = spv_emit_fconvert(e, f64, fl);
    uint32_t h = spv_emit_convert_f_to_f(e, f16, fl);
    // Both round trips return to 32 bits before converting to an integer: the double is narrowed
    // here and the half is widened on the next line.
    uint32_t fs = spv_emit_convert_f_to_s(e, t.i, spv_emit_fconvert(e, t.f, d));
    uint32_t fu = spv_emit_convert_f_to_u(e, t.u, spv_emit_fconvert(e, t.f, h));
    uint32_t wide = spv_emit_int_convert(e, u64, fu, 0);
    uint32_t swide = spv_emit_int_convert(e, i64, fs, 1);
    // The constant is 2 to the power 32, the first value that does not fit in 32 bits, so the high
    // word of the literal has to be written correctly too: low word 0, high word 1.
    wide = spv_emit_iadd_u32(e, u64, wide, spv_emit_constant64(e, u64, 0x100000000ull));
    wide = spv_emit_iadd_u32(e, u64, wide, spv_emit_bitcast(e, u64, swide));
    uint32_t narrow = spv_emit_int_convert(e, t.u, wide, 0);

    uint32_t nan = spv_emit_isnan(e, t.b, fl);
    uint32_t cond = spv_emit_bool_not(e, t.b, nan);
    for (int op = 0; op < 3; op++)
        cond = spv_emit_bool_binary(e, t.b, op, cond, spv_emit_i_equal(e, t.b, r, x));
    cond = spv_emit_bool_binary(e, t.b, 0, cond, spv_emit_i_not_equal(e, t.b, r, a));
    cond = spv_emit_bool_binary(e, t.b, 1, cond, spv_emit_u_less(e, t.b, r, a));
    cond = spv_emit_bool_binary(e, t.b, 1, cond, spv_emit_s_greater(e, t.b, si, sx));
    // Runs through all sixteen comparison codes. Codes 0 and 15 come back as constants instead of
    // comparisons, and those must be just as usable as boolean operands.
    for (uint32_t code = 0; code < 16; code++)
        cond = spv_emit_bool_binary(e, t.b, 2, cond, spv_emit_fcompare(e, t.b, code, fl, fl));
    r = spv_emit_select(e, t.u, cond, r, narrow);
    r = spv_emit_iadd_u32(e, t.u, r, packed);

    uint32_t cv2 = spv_emit_constant_vec2(e, t.u2, one, two);
    uint32_t cv3 = spv_emit_constant_vec3(e, t.u3, one, two, zero);
    const uint32_t comps[4] = {zero, one, two, zero};
    uint32_t cv4 = spv_emit_constant_vec4(e, t.u4, comps);
    uint32_t v4 = spv_emit_vec4_construct(e, t.u4, r, x, a, r);
    // Element 1 of the constant vector, which is 1, replaces element 2 of v4. Reading element 2
    // back two lines below therefore yields that 1 and not a.
    v4 = spv_emit_vec4_insert(e, t.u4, v4, spv_emit_vec4_extract(e, t.u, cv4, 1), 2);
    uint32_t v3 = spv_emit_vec3_construct(e, t.u3, r, x, a);
    r = spv_emit_iadd_u32(e, t.u, spv_emit_vec4_extract(e, t.u, v4, 2),
                          spv_emit_vec4_extract(e, t.u, v3, 1));
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_vec4_extract(e, t.u, cv2, 0));
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_vec4_extract(e, t.u, cv3, 2));

    // Access indices are ids, unlike the literal indices of extract and insert. The first selects
    // the struct member and must be a constant; the second selects the array element and may be
    // computed at run time.
    uint32_t el = spv_emit_storage_access_u32(e, sb_ptr, sb, zero, x);
    spv_emit_store_u32(e, el, r);
    r = spv_emit_iadd_u32(e, t.u, r,
                          spv_emit_uniform_component(e, ub_ptr, ub, zero, one, two, t.u));
    fl = spv_emit_fadd(e, t.f, fl, spv_emit_push_component_f32(e, pc_ptr, pc, zero, one, t.f));
    uint32_t lel = spv_emit_function_element_pointer(e, fptr, larr, one);
    spv_emit_store(e, lel, r);
    spv_emit_store(e, local, spv_emit_load(e, t.u, lel));

    const uint32_t rmw[9] = {OP_ATOMIC_EXCHANGE, OP_ATOMIC_IADD, OP_ATOMIC_SMIN,
                             OP_ATOMIC_UMIN,     OP_ATOMIC_SMAX, OP_ATOMIC_UMAX,
                             OP_ATOMIC_AND,      OP_ATOMIC_OR,   OP_ATOMIC_XOR};
    // The same element helper served the function-local array above. The pointer type passed in
    // decides the storage class, so it has to match that of the variable being indexed.
    uint32_t sel = spv_emit_function_element_pointer(e, shared_elem, shared, x);
    // Each of the nine operations is emitted twice, on the buffer element and on the workgroup
    // element, giving eighteen atomics. Feeding each result into the next keeps the operands
    // defined.
    for (uint32_t op : rmw) {
        r = spv_emit_atomic_u32(e, t.u, op, el, r);
        r = spv_emit_atomic_shared_u32(e, t.u, op, sel, r);
    }
    r = spv_emit_atomic_load_u32(e, t.u, el);
    r = spv_emit_atomic_load_shared_u32(e, t.u, sel);
    r = spv_emit_atomic_compare_exchange_u32(e, t.u, el, r, x);
    r = spv_emit_atomic_compare_exchange_shared_u32(e, t.u, sel, r, x);
    spv_emit_control_barrier(e, t.u);
    spv_emit_memory_barrier(e, t.u, SPV_SCOPE_DEVICE, 0x48);

    uint32_t ballot = spv_emit_subgroup_ballot(e, t.u4, t.u, cond);
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_vec4_extract(e, t.u, ballot, 0));
    r = spv_emit_subgroup_umin_u32(e, t.u, r);
    r = spv_emit_subgroup_shuffle_u32(e, t.u, r, zero);
    // The scope is passed as the id of a constant, and the clock comes back as two 32-bit words
    // instead of one 64-bit integer, so its halves are extracted like vector components.
    uint32_t clock = spv_emit_read_clock(e, t.u2, t.c(SPV_SCOPE_SUBGROUP));
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_vec4_extract(e, t.u, clock, 0));

    // Images: explicit-level forms only, as compute has no implicit derivatives.
    uint32_t fz = spv_emit_constant_f32(e, t.f, 0);
    uint32_t uv = spv_emit_vec2_construct(e, f2, fl, fl);
    uint32_t uvw = spv_emit_vec3_construct(e, f3, fl, fl, fl);
    // The offset is (1, -1), as 0xFFFFFFFF read as a signed 32-bit integer is -1. It is built from
    // constants because a sample's ConstOffset operand accepts nothing else.
    uint32_t ioff = spv_emit_constant_vec2(e, t.i2, spv_emit_constant_u32(e, t.i, 1),
                                           spv_emit_constant_u32(e, t.i, 0xFFFFFFFF));
    uint32_t s = spv_emit_sample2d_lod(e, t.v4, s2d_t, s2d, uv, 0, fz);
    s = spv_emit_fadd(e, t.v4, s,
                      spv_emit_sample_image(e, t.v4, s2d_t, s2d, uv, 0, 1, fz, ioff, 0));
    // Repeats the sample with the run-time offset flag set. The emitter still writes ConstOffset,
    // since Vulkan restricts the Offset operand to gathers, so the offset handed to a sample must
    // be a constant in either case.
    s = spv_emit_fadd(e, t.v4, s,
                      spv_emit_sample_image(e, t.v4, s2d_t, s2d, uv, 0, 1, fz, ioff, 1));
    s = spv_emit_fadd(e, t.v4, s, spv_emit_sample_grad(e, t.v4, s3d_t, s3d, uvw, uvw, uvw, 0));
    s = spv_emit_fadd(e, t.v4, s, spv_emit_sample_grad(e, t.v4, s2d_t, s2d, uv, uv, uv, ioff));
    s = spv_emit_fadd(e, t.v4, s, spv_emit_sample2d_lod(e, t.v4, cube_t, cube, uvw, 0, fz));
    // A sample with a reference returns a single float, not a vector, hence the scalar result
    // type. The three coordinates are x, y and layer, and the reference fl is passed separately.
    uint32_t dref = spv_emit_sample2d_lod(e, t.f, sh_t, sh, uvw, fl, fz);
    s = spv_emit_fadd(e, t.v4, s, spv_emit_image_gather_ex(e, t.v4, s2d_t, s2d, uv, one, 0, 0));
    // Built from the run-time value r, so this offset is not a constant. Gathers may take such an
    // offset, given the extended gather capability declared at the top.
    uint32_t dynoff = spv_emit_bitcast(e, t.i2, spv_emit_vec2_construct(e, t.u2, r, r));
    s = spv_emit_fadd(e, t.v4, s,
                      spv_emit_image_gather_ex(e, t.v4, s2d_t, s2d, uv, zero, 0, dynoff));
    // The component number 5 would be out of range for a colour gather. It has no effect here
    // because a reference is given, and a depth gather has no component operand.
    s = spv_emit_fadd(e, t.v4, s, spv_emit_image_gather_ex(e, t.v4, sh_t, sh, uvw, 5, fl, 0));
    uint32_t ic = spv_emit_bitcast(e, t.i2, cv2);
    s = spv_emit_fadd(e, t.v4, s, spv_emit_image_fetch(e, t.v4, s2d_t, s2d, ic, zero));
    // The image was declared with a signed scalar type, so the fetch must return a signed vector,
    // and the results are bitcast before they join the unsigned sum. A multisampled fetch takes a
    // sample index where the others take a level.
    uint32_t msv = spv_emit_image_fetch_sample(e, spv_emit_type_vec4(e, t.i), ms_t, ms, ic, one);
    uint32_t size = spv_emit_image_query_size_lod(e, t.i2, s2d_t, s2d, zero);
    uint32_t levels = spv_emit_image_query_levels(e, t.u, s2d_t, s2d);
    // Selects one descriptor of the array with a run-time index. The size query and the fetch that
    // follow take this element pointer in place of a variable.
    uint32_t element = spv_emit_sampler_array_element(e, arr_t, arr, r);
    uint32_t asize = spv_emit_image_query_size_lod(e, t.i2, arr_t, element, zero);
    uint32_t afetch = spv_emit_image_fetch(e, t.u4, arr_t, element, ic, zero);
    r = spv_emit_iadd_u32(e, t.u, r,
                          spv_emit_bitcast(e, t.u, spv_emit_vec4_extract(e, t.i, msv, 0)));
    r = spv_emit_iadd_u32(e, t.u, r,
                          spv_emit_bitcast(e, t.u, spv_emit_vec4_extract(e, t.i, size, 0)));
    r = spv_emit_iadd_u32(e, t.u, r,
                          spv_emit_bitcast(e, t.u, spv_emit_vec4_extract(e, t.i, asize, 1)));
    r = spv_emit_iadd_u32(e, t.u, r, spv_emit_vec4_extract(e, t.u, afetch, 0));
    r = spv_emit_iadd_u32(e, t.u, r, levels);
    uint32_t texel = spv_emit_image_read(e, t.u4, simg_t, simg, ic);
    spv_emit_image_write(e, simg_t, simg, ic, texel);
    // Yields a pointer to one texel, so the atomic helper used on the buffer works on the image
    // unchanged. The final zero is the sample index, which has to be 0 for an image that is not
    // multisampled.
    uint32_t tp = spv_emit_image_texel_pointer(e, t.u, simg, ic, zero);
    r = spv_emit_atomic_u32(e, t.u, OP_ATOMIC_IADD, tp, r);
    spv_emit_image_write(
        e, bimg_t, bimg, spv_emit_bitcast(e, t.i, r),
        spv_emit_fadd(e, t.v4, s, spv_emit_vec4_construct(e, t.v4, dref, dref, dref, dref)));

    // Structured control flow: a selection, a loop and a switch.
    uint32_t yes = spv_emit_id(e), merge = spv_emit_id(e);
    // The merge instruction must directly precede the branch that ends the block, with nothing in
    // between. The false edge goes straight to the merge block, so this is an if without an else.
    spv_emit_selection_merge(e, merge);
    spv_emit_branch_conditional(e, cond, yes, merge);
    spv_emit_label(e, yes);
    spv_emit_store(e, local, r);
    spv_emit_branch(e, merge);
    spv_emit_label(e, merge);
    uint32_t head = spv_emit_id(e), body = spv_emit_id(e), cont = spv_emit_id(e),
             done = spv_emit_id(e);
    // Entering the loop needs an explicit branch, as a block never falls through to the next. The
    // header holds only the merge declaration and a jump; the test is in the body and the
    // increment in the continue block, whose back edge returns to the header.
    spv_emit_branch(e, head);
    spv_emit_label(e, head);
    spv_emit_loop_merge(e, done, cont);
    spv_emit_branch(e, body);
    spv_emit_label(e, body);
    uint32_t cnt = spv_emit_load(e, t.u, local);
    spv_emit_branch_conditional(e, spv_emit_u_less(e, t.b, cnt, t.c(4)), cont, done);
    spv_emit_label(e, cont);
    // cnt was loaded in the body, which every path to this block passes through, so it may be used
    // here. Starting from 2, the loop stores 3 and then 4, fails the test and leaves with 4.
    spv_emit_store(e, local, spv_emit_iadd_u32(e, t.u, cnt, one));
    spv_emit_branch(e, head);
    spv_emit_label(e, done);
    uint32_t c0 = spv_emit_id(e), c1 = spv_emit_id(e), sw_merge = spv_emit_id(e);
    const uint32_t lits[2] = {0, 5};
    const uint32_t labels[2] = {c0, c1};
    uint32_t selector = spv_emit_load(e, t.u, local);
    spv_emit_selection_merge(e, sw_merge);
    // The merge block doubles as the default target. A selector of 5 goes to c1, while 4 matches
    // no literal and jumps directly to sw_merge.
    spv_emit_switch_u32(e, selector, sw_merge, lits, labels, 2);
    spv_emit_label(e, c0);
    spv_emit_branch(e, sw_merge);
    spv_emit_label(e, c1);
    spv_emit_branch(e, sw_merge);
    spv_emit_label(e, sw_merge);
    Module m = t.end(SPV_STAGE_COMPUTE);
    EXPECT_VALID(m);
}

TEST(SpirvBuilder, FragmentModuleWithImplicitSamplingDemoteAndKill)
{
    Base t;
    SpvEmitter *e = &t.e;
    spv_emit_capability(e, SPV_CAP_DEMOTE_TO_HELPER_INVOCATION);
    spv_emit_demote_extension(e);
    // Reading the SampleId built-in requires this capability.
    spv_emit_capability(e, SPV_CAP_SAMPLE_RATE_SHADING);
    spv_emit_image_query_capability(e);
    uint32_t f2 = spv_emit_type_vec2(e, t.f);
    uint32_t s_t, sh_t;
    uint32_t s = spv_emit_sampler2d(e, t.f, 1, 34, 0, &s_t);
    uint32_t sh = spv_emit_sampler2d(e, t.f, 1, 35, 1, &sh_t);
    uint32_t coord = spv_emit_fragcoord_input(e, t.v4);
    uint32_t in0 = spv_emit_input_vec4(e, t.v4, 0, 0);
    uint32_t in1 = spv_emit_input_vec4(e, t.v4, 1, 1);
    uint32_t in2 = spv_emit_input_vec4(e, t.v4, 2, 2);
    uint32_t sid = spv_emit_builtin_input_u32(e, t.u, SPV_BUILTIN_SAMPLE_ID);
    uint32_t out = spv_emit_output_vec4(e, t.v4, 0);
    uint32_t depth = spv_emit_frag_depth_output(e, t.f);
    uint32_t pc_ptr;
    uint32_t pc = spv_emit_push_vec4(e, t.v4, t.f, 16, &pc_ptr);
    t.iface = {s, sh, coord, in0, in1, in2, sid, out, depth, pc};
    spv_emit_fragment_origin_upper_left(e, t.fn);
    // Vulkan requires this mode whenever the shader writes FragDepth, as the store to depth below
    // does. The origin mode on the line above is mandatory for every fragment entry point.
    spv_emit_fragment_depth_replacing(e, t.fn);
    t.begin();
    uint32_t zero = t.c(0);
    uint32_t fc = spv_emit_load(e, t.v4, coord);
    uint32_t x = spv_emit_vec4_extract(e, t.f, fc, 0);
    uint32_t y = spv_emit_vec4_extract(e, t.f, spv_emit_load(e, t.v4, in1), 1);
    x = spv_emit_fadd(e, t.f, x, spv_emit_derivative(e, t.f, y, 0));
    x = spv_emit_fadd(e, t.f, x, spv_emit_derivative(e, t.f, y, 1));
    x = spv_emit_fadd(e, t.f, x, spv_emit_vec4_extract(e, t.f, spv_emit_load(e, t.v4, in0), 2));
    x = spv_emit_fadd(e, t.f, x, spv_emit_vec4_extract(e, t.f, spv_emit_load(e, t.v4, in2), 3));
    x = spv_emit_fadd(e, t.f, x, spv_emit_push_component_f32(e, pc_ptr, pc, zero, t.c(2), t.f));
    x = spv_emit_fadd(e, t.f, x, spv_emit_convert_u_to_f(e, t.f, spv_emit_load(e, t.u, sid)));
    uint32_t uv = spv_emit_vec2_construct(e, f2, x, y);
    // Has one component more than a plain 2D depth texture needs. SPIR-V allows surplus coordinate
    // components at the end and ignores them; the reference value is still passed on its own.
    uint32_t uvz = spv_emit_vec3_construct(e, spv_emit_type_vec3(e, t.f), x, y, x);
    uint32_t off = spv_emit_constant_vec2(e, t.i2, zero, spv_emit_constant_u32(e, t.i, 1));
    uint32_t c = spv_emit_sample2d(e, t.v4, s_t, s, uv, 0);
    // The number after the reference selects the form: 0 is a plain implicit sample, 1 an explicit
    // level and 2 a bias. The next line uses 2, with x as the bias.
    c = spv_emit_fadd(e, t.v4, c, spv_emit_sample_image(e, t.v4, s_t, s, uv, 0, 0, 0, 0, 0));
    c = spv_emit_fadd(e, t.v4, c, spv_emit_sample_image(e, t.v4, s_t, s, uv, 0, 2, x, off, 0));
    uint32_t dr = spv_emit_sample2d(e, t.f, sh_t, sh, uvz, y);
    dr = spv_emit_fadd(e, t.f, dr, spv_emit_sample_image(e, t.f, sh_t, sh, uvz, y, 0, 0, off, 0));
    uint32_t lod = spv_emit_image_query_lod(e, f2, s_t, s, uv);
    dr = spv_emit_fadd(e, t.f, dr, spv_emit_vec4_extract(e, t.f, lod, 0));
    spv_emit_store(e, out, c);
    spv_emit_store(e, depth, dr);
    uint32_t helper = spv_emit_is_helper(e, t.b);
    uint32_t kill = spv_emit_id(e), demote = spv_emit_id(e), merge = spv_emit_id(e);
    spv_emit_selection_merge(e, merge);
    // The two arms end differently. A kill terminates its block, so no branch may follow it; a
    // demote is an ordinary instruction, after which the invocation carries on, so that block
    // still has to branch to the merge.
    spv_emit_branch_conditional(e, helper, kill, demote);
    spv_emit_label(e, kill);
    spv_emit_kill(e);
    spv_emit_label(e, demote);
    spv_emit_demote(e);
    spv_emit_branch(e, merge);
    spv_emit_label(e, merge);
    Module m = t.end(SPV_STAGE_FRAGMENT);
    EXPECT_VALID(m);
}

TEST(SpirvBuilder, VertexGeometryAndTessellationInterfaces)
{
    {
        Base t(false);
        SpvEmitter *e = &t.e;
        spv_emit_clip_distance_capability(e);
        spv_emit_layer_capability(e);
        uint32_t pos = spv_emit_position_output(e, t.v4);
        uint32_t psize = spv_emit_point_size_output(e, t.f);
        // Declares an array of two floats, so index 1, written below, is the last valid element.
        uint32_t clip = spv_emit_clip_distance_output(e, t.f, t.u, 2);
        uint32_t layer = spv_emit_layer_output(e, t.i);
        uint32_t gen = spv_emit_output_vec4(e, t.v4, 0);
        spv_emit_flat(e, gen);
        // The arguments after the index type are the array size, the built-in, the location and
        // the patch flag. A size of 0 means no array, and 0xFFFFFFFF means no built-in, so this is
        // a plain vec4 at location 1.
        uint32_t gen2 =
            spv_emit_interface_variable(e, SPV_SC_OUTPUT, t.v4, t.u, 0, 0xFFFFFFFF, 1, 0);
        uint32_t attr = spv_emit_input_vec4(e, t.v4, 0, 0);
        uint32_t vid = spv_emit_builtin_input_u32(e, t.i, 42); // VertexIndex
        t.iface = {pos, psize, clip, layer, gen, gen2, attr, vid};
        spv_emit_name_str(e, pos, "position");
        t.begin();
        uint32_t a = spv_emit_load(e, t.v4, attr);
        spv_emit_store(e, pos, a);
        spv_emit_store(e, gen, a);
        spv_emit_store(e, psize, spv_emit_constant_f32(e, t.f, 1));
        spv_emit_store(e, spv_emit_output_element_pointer(e, t.f, clip, t.c(1)),
                       spv_emit_vec4_extract(e, t.f, a, 0));
        spv_emit_store(e, layer, spv_emit_load(e, t.i, vid));
        // The 0 stands for no vertex index, since gen2 is not an array. The component, by
        // contrast, is the id of a constant.
        uint32_t comp = spv_emit_interface_scalar_pointer(e, SPV_SC_OUTPUT, t.f, gen2, 0, t.c(3));
        spv_emit_store(e, comp, spv_emit_vec4_extract(e, t.f, a, 1));
        Module m = t.end(SPV_STAGE_VERTEX);
        EXPECT_VALID(m);
    }
    {
        Base t(false);
        SpvEmitter *e = &t.e;
        spv_emit_capability(e, SPV_CAP_GEOMETRY);
        // The array size of 1 has to agree with the input primitive chosen below: a point supplies
        // one vertex.
        uint32_t in = spv_emit_interface_variable(e, SPV_SC_INPUT, t.v4, t.u, 1, 0xFFFFFFFF, 0, 0);
        uint32_t out = spv_emit_position_output(e, t.v4);
        t.iface = {in, out};
        // The last two arguments tell whether a literal follows and what it is, so modes without
        // one pass 0, 0.
        spv_emit_execution_mode(e, t.fn, 19, 0, 0); // InputPoints
        spv_emit_execution_mode(e, t.fn, 0, 1, 1);  // Invocations
        spv_emit_execution_mode(e, t.fn, 26, 1, 1); // OutputVertices
        spv_emit_execution_mode(e, t.fn, 27, 0, 0); // OutputPoints
        t.begin();
        uint32_t x = spv_emit_load(
            e, t.f, spv_emit_interface_scalar_pointer(e, SPV_SC_INPUT, t.f, in, t.c(0), t.c(0)));
        // Outputs must be written before the vertex is emitted, because emitting captures their
        // current values and leaves them undefined afterwards.
        spv_emit_store(e, out, spv_emit_vec4_construct(e, t.v4, x, x, x, x));
        spv_emit_emit_vertex(e);
        spv_emit_end_primitive(e);
        Module m = t.end(SPV_STAGE_GEOMETRY);
        EXPECT_VALID(m);
    }
    {
        Base t(false);
        SpvEmitter *e = &t.e;
        spv_emit_capability(e, SPV_CAP_TESSELLATION);
        uint32_t out =
            spv_emit_interface_variable(e, SPV_SC_OUTPUT, t.v4, t.u, 1, 0xFFFFFFFF, 0, 0);
        uint32_t patch =
            spv_emit_interface_variable(e, SPV_SC_OUTPUT, t.v4, t.u, 0, 0xFFFFFFFF, 1, 1);
        uint32_t id = spv_emit_builtin_input_u32(e, t.i, 8); // InvocationId
        t.iface = {out, patch, id};
        spv_emit_execution_mode(e, t.fn, 26, 1, 1); // OutputVertices
        t.begin();
        uint32_t one = spv_emit_constant_f32(e, t.f, 1);
        // A control shader may only write the per-vertex output of its own invocation, so the
        // array is indexed with InvocationId. The patch output below belongs to the whole patch
        // and has no such index.
        spv_emit_store(e,
                       spv_emit_interface_scalar_pointer(e, SPV_SC_OUTPUT, t.f, out,
                                                         spv_emit_load(e, t.i, id), t.c(0)),
                       one);
        spv_emit_patch_barrier(e, t.u);
        spv_emit_store(e, patch, spv_emit_vec4_construct(e, t.v4, one, one, one, one));
        Module m = t.end(SPV_STAGE_TESS_CONTROL);
        EXPECT_VALID(m);
    }
}

TEST(SpirvBuilder, TypesDeclaredInsideAFunctionBodyLandBeforeIt)
{
    Base t(false);
    SpvEmitter *e = &t.e;
    spv_emit_local_size(e, t.fn, 1, 1, 1);
    t.begin();
    // Remembers the size of the type section after the function was opened, so the later
    // comparison shows that the declarations went there and not into the body.
    size_t before = e->types.count;
    // A type, a pointer, a constant and a function variable declared mid-body.
    uint32_t f3 = spv_emit_type_vec3(e, t.f);
    uint32_t var = spv_emit_function_variable(e, spv_emit_type_function_pointer(e, f3));
    uint32_t k = spv_emit_constant_f32(e, t.f, 2.5f);
    spv_emit_store(e, var, spv_emit_vec3_construct(e, f3, k, k, k));
    EXPECT_GT(e->types.count, before);
    Module m = t.end(SPV_STAGE_COMPUTE);
    EXPECT_VALID(m);
    std::string dis = spv_disassemble(m.words.data(), m.words.size());
    // %5 is f32 in a Base without the GLSL import, so this looks for the vec3 declared mid-body.
    // If it were missing, find would return the largest possible position and the comparison would
    // fail. The trailing space keeps OpFunctionEnd from matching.
    EXPECT_LT(dis.find("= OpTypeVector %5 3"), dis.find("OpFunction "));
}

TEST(SpirvBuilder, DisassemblyOfASmallModuleIsPinned)
{
    // Builds on a bare emitter instead of Base, so that no unused type shows up in the pinned
    // text. The expected ids follow the order of calls, so adding or moving a call renumbers those
    // after it.
    SpvEmitter e;
    spv_emit_init(&e, 0);
    spv_emit_shader_capability(&e);
    uint32_t glsl = spv_emit_glsl450_import(&e);
    (void)glsl;
    uint32_t v = spv_emit_type_void(&e);
    uint32_t u = spv_emit_type_u32(&e);
    uint32_t fnt = spv_emit_type_function_void(&e, v);
    uint32_t fn = spv_emit_id(&e);
    uint32_t rt = spv_emit_type_runtime_array(&e, u, 4);
    uint32_t st = spv_emit_type_struct_one(&e, rt);
    // The variable takes its id before its pointer type does, which is why the text shows %8
    // declared with type %9.
    uint32_t buf = spv_emit_storage_buffer(&e, st, 0, 18);
    uint32_t ptr = spv_emit_type_storage_pointer(&e, u);
    EXPECT_EQ(spv_emit_type_storage_pointer(&e, u), ptr); // cached: one OpTypePointer
    spv_emit_local_size(&e, fn, 1, 1, 1);
    spv_emit_function_void(&e, v, fn, fnt);
    spv_emit_label(&e, spv_emit_id(&e));
    uint32_t zero = spv_emit_constant_u32(&e, u, 0);
    uint32_t zero2 = spv_emit_constant_u32(&e, u, 0); // constants are not shared
    EXPECT_NE(zero, zero2);
    spv_emit_store_u32(&e, spv_emit_storage_access_u32(&e, ptr, buf, zero, zero2),
                       spv_emit_constant_u32(&e, u, 42));
    spv_emit_return(&e);
    spv_emit_function_end(&e);
    spv_emit_compute_entry_str(&e, fn, "main", &buf, 1);
    Module m = finish(&e);
    EXPECT_VALID(m);
    // The bound of 16 is one more than the highest id, %15.
    EXPECT_EQ(spv_disassemble(m.words.data(), m.words.size()),
              "; SPIR-V\n"
              "; Version: 1.6\n"
              "; Generator: Khronos; 0\n"
              "; Bound: 16\n"
              "; Schema: 0\n"
              "               OpCapability Shader\n"
              "          %1 = OpExtInstImport \"GLSL.std.450\"\n"
              "               OpMemoryModel Logical GLSL450\n"
              "               OpEntryPoint GLCompute %5 \"main\" %8\n"
              "               OpExecutionMode %5 LocalSize 1 1 1\n"
              "               OpDecorate %6 ArrayStride 4\n"
              "               OpDecorate %7 Block\n"
              "               OpMemberDecorate %7 0 Offset 0\n"
              "               OpDecorate %8 DescriptorSet 0\n"
              "               OpDecorate %8 Binding 18\n"
              "          %2 = OpTypeVoid\n"
              "          %3 = OpTypeInt 32 0\n"
              "          %4 = OpTypeFunction %2\n"
              "          %6 = OpTypeRuntimeArray %3\n"
              "          %7 = OpTypeStruct %6\n"
              "          %9 = OpTypePointer StorageBuffer %7\n"
              "          %8 = OpVariable %9 StorageBuffer\n"
              "         %10 = OpTypePointer StorageBuffer %3\n"
              "         %12 = OpConstant %3 0\n"
              "         %13 = OpConstant %3 0\n"
              "         %14 = OpConstant %3 42\n"
              "          %5 = OpFunction %2 None %4\n"
              "         %11 = OpLabel\n"
              "         %15 = OpAccessChain %10 %8 %12 %13\n"
              "               OpStore %15 %14\n"
              "               OpReturn\n"
              "               OpFunctionEnd\n");
}

TEST(SpirvBuilder, LayoutRules)
{
    // The smallest module: 5 header words, the capability, the memory model, the entry.
    SpvEmitter e;
    spv_emit_init(&e, 0);
    spv_emit_shader_capability(&e);
    spv_emit_shader_capability(&e); // repeats are written
    uint32_t spare = spv_emit_id(&e);
    spv_emit_entry_str(&e, SPV_STAGE_VERTEX, spare, "main", nullptr, 0);
    // Each OpCapability is two words, and the repeated one is kept, so two calls give four.
    EXPECT_EQ(e.capabilities.count, 4u);
    EXPECT_EQ(e.entry_points.count, 5u); // "main" takes two words
    size_t n = 0;
    uint32_t *w = spv_emit_finish(&e, &n);
    // Five header words and three for the memory model make the 8; the two capabilities add 4 and
    // the entry point 5, for 17 in all. The id spare names no function, so this module is only
    // measured and not validated.
    EXPECT_EQ(n, 8u + 4 + 5);
    EXPECT_EQ(w[0], 0x07230203u);
    EXPECT_EQ(w[1], 0x00010600u);
    EXPECT_EQ(w[3], spare + 1); // bound counts ids handed out, defined or not
    // The memory model starts at word 9, after five header words and four of capabilities. Its
    // first word holds the length 3 in the upper half and the opcode 14 in the lower.
    EXPECT_EQ(w[9], 0x0003000Eu);
    free(w);
    spv_emit_destroy(&e);

    // Sizes are in words: a capability takes two and an execution mode with one literal four. With
    // all three controls on, that is two capabilities and three modes, so 4 and 12. The extension
    // is declared once, and only if some control is on.
    struct Controls {
        int flush, keep, keep64;
        size_t caps, modes;
    } fc[] = {{0, 0, 0, 0, 0}, {0, 0, 1, 2, 4}, {0, 1, 1, 2, 8}, {1, 1, 1, 4, 12}};
    for (const Controls &c : fc) {
        spv_emit_init(&e, 0);
        spv_emit_float_controls(&e, 1, c.flush, c.keep, c.keep64);
        EXPECT_EQ(e.capabilities.count, c.caps);
        EXPECT_EQ(e.execution_modes.count, c.modes);
        EXPECT_EQ(e.extensions.count, c.caps ? 7u : 0u);
        spv_emit_destroy(&e);
    }
}

TEST(SpirvBuilder, InstructionShapes)
{
    // The function is never opened and the module never finished, because only the raw words are
    // examined. That is why integer constants can serve as coordinates and references here.
    Base t(false);
    SpvEmitter *e = &t.e;
    uint32_t st;
    uint32_t s = spv_emit_sampler_image(e, t.f, 1, 34, SPV_DIM_2D, 0, 1, 0, &st);
    uint32_t uv = t.c(0), lod = t.c(1), off = t.c(2), dref = t.c(3);
    struct Case {
        const char *name;
        std::function<void()> emit;
        // Length of the last instruction in words. A bare sample has 5: opcode, type, result,
        // image and coordinate. A reference adds one, the operand mask another, and each operand
        // one more, so the explicit compare with a level and an offset comes to 9.
        size_t last_words;
        uint32_t opcode;
    } cases[] = {
        {"implicit sample without operands",
         [&] { spv_emit_sample_image(e, t.v4, st, s, uv, 0, 0, 0, 0, 0); }, 5,
         OP_IMAGE_SAMPLE_IMPLICIT_LOD},
        {"explicit compare with a constant offset",
         [&] { spv_emit_sample_image(e, t.f, st, s, uv, dref, 1, lod, off, 0); }, 9,
         OP_IMAGE_SAMPLE_DREF_EXPLICIT_LOD},
        {"a run-time offset flag still gives ConstOffset",
         [&] { spv_emit_sample_image(e, t.f, st, s, uv, 0, 2, lod, off, 1); }, 8,
         OP_IMAGE_SAMPLE_IMPLICIT_LOD},
        {"switch without cases", [&] { spv_emit_switch_u32(e, uv, lod, nullptr, nullptr, 0); }, 3,
         OP_SWITCH},
        {"gather with a reference ignores the component",
         [&] { spv_emit_image_gather_ex(e, t.v4, st, s, uv, 9, dref, 0); }, 6,
         OP_IMAGE_DREF_GATHER},
    };
    for (const Case &c : cases) {
        size_t at = e->functions.count;
        c.emit();
        // The instruction of interest is the last one written.
        size_t p = at, last = at;
        // A helper may write other instructions before the one under test, so this steps through
        // everything the call added. The upper half of an instruction's first word is its length,
        // and that leads to the next.
        while (p < e->functions.count) {
            last = p;
            p += e->functions.words[p] >> 16;
        }
        EXPECT_EQ(e->functions.words[last] >> 16, c.last_words) << c.name;
        EXPECT_EQ(e->functions.words[last] & 0xFFFF, c.opcode) << c.name;
    }
    // The mask words of the samples with a ConstOffset.
    for (size_t p = 0; p < e->functions.count;) {
        uint32_t op = e->functions.words[p] & 0xFFFF;
        if (op == OP_IMAGE_SAMPLE_DREF_EXPLICIT_LOD) {
            // Word 6 is the mask, after the opcode, type, result, image, coordinate and reference.
            // 0xA is Lod (2) plus ConstOffset (8); the level follows in word 7 and the offset in
            // word 8.
            EXPECT_EQ(e->functions.words[p + 6], 0xAu);
            EXPECT_EQ(e->functions.words[p + 8], off);
        }
        // The length of 8 picks out the biased sample, as the bare one has the same opcode but
        // only 5 words. Without a reference the mask moves up to word 5, and 0x9 is Bias (1) plus
        // ConstOffset (8).
        if (op == OP_IMAGE_SAMPLE_IMPLICIT_LOD && (e->functions.words[p] >> 16) == 8) {
            EXPECT_EQ(e->functions.words[p + 5], 0x9u);
        }
        p += e->functions.words[p] >> 16;
    }
    // Comparison codes 0 and 15 are constants: nothing in the function body.
    size_t body = e->functions.count, types = e->types.count;
    spv_emit_fcompare(e, t.b, 0, uv, uv);
    spv_emit_fcompare(e, t.b, 15, uv, uv);
    EXPECT_EQ(e->functions.count, body);
    // Two boolean constants of three words each.
    EXPECT_EQ(e->types.count, types + 6);
    // Two high multiplies declare two struct types.
    types = e->types.count;
    spv_emit_umul_high_u32(e, t.u, uv, lod);
    spv_emit_umul_high_u32(e, t.u, uv, lod);
    // Each struct declaration is four words: opcode, result and two members. A cached struct would
    // have added only four in total.
    EXPECT_EQ(e->types.count, types + 8);
    spv_emit_destroy(e);
}

TEST(SpirvBuilder, Caches)
{
    Base t(false);
    SpvEmitter *e = &t.e;
    EXPECT_EQ(type_pointer(e, SPV_SC_UNIFORM, t.f), type_pointer(e, SPV_SC_UNIFORM, t.f));
    uint32_t a, b, c, d, arr;
    spv_emit_sampler_image(e, t.f, 0, 34, SPV_DIM_2D, 0, 0, 0, &a);
    spv_emit_sampler_image(e, t.f, 0, 35, SPV_DIM_2D, 0, 0, 0, &b);
    spv_emit_sampler_image(e, t.u, 0, 36, SPV_DIM_2D, 0, 0, 0, &c);
    spv_emit_sampler_image(e, t.f, 0, 37, SPV_DIM_2D, 0, 1, 0, &d);
    // The binding plays no part in the type, so two colour textures that differ only there share
    // one type id.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c); // a second scalar type is a second group
    EXPECT_EQ(e->sampled_image_pointee[1], t.u);
    size_t caps = e->capabilities.count;
    spv_emit_sampler_image_array(e, t.f, t.u, 0, 119, SPV_DIM_2D, 0, 1, 256, &arr);
    EXPECT_EQ(arr, d); // an array of depth textures shares the single texture's type
    // The first descriptor array adds two capabilities of two words each. The second array, below,
    // must add none, as these are written once, unlike repeated calls to
    // spv_emit_shader_capability.
    EXPECT_EQ(e->capabilities.count, caps + 4);
    spv_emit_sampler_image_array(e, t.f, t.u, 0, 117, SPV_DIM_2D, 0, 0, 256, &arr);
    EXPECT_EQ(e->capabilities.count, caps + 4);

    uint32_t i1, i2, i3, i4;
    caps = e->capabilities.count;
    spv_emit_storage_image(e, t.u, 0, 98, SPV_DIM_2D, 0, SPV_FORMAT_R32UI, &i1);
    // The expected counts in this group all build on the same starting value: a known format adds
    // nothing, the first unknown format adds one capability, the second unknown adds none, and the
    // buffer image adds one more, for 4 words in total.
    EXPECT_EQ(e->capabilities.count, caps);
    spv_emit_storage_image(e, t.u, 0, 99, SPV_DIM_2D, 0, SPV_FORMAT_UNKNOWN, &i2);
    EXPECT_EQ(e->capabilities.count, caps + 2);
    spv_emit_storage_image(e, t.u, 0, 100, SPV_DIM_2D, 0, SPV_FORMAT_UNKNOWN, &i3);
    EXPECT_EQ(e->capabilities.count, caps + 2);
    EXPECT_EQ(i2, i3);
    EXPECT_NE(i1, i2);
    spv_emit_storage_image(e, t.f, 0, 109, SPV_DIM_BUFFER, 0, SPV_FORMAT_R32UI, &i4);
    EXPECT_EQ(e->capabilities.count, caps + 4);

    // Interface arrays: Location without a built-in, BuiltIn alone with one.
    size_t dec = e->decorations.count;
    spv_emit_interface_variable(e, SPV_SC_OUTPUT, t.v4, t.u, 3, 0xFFFFFFFF, 2, 0);
    // A decoration with one literal is four words: opcode, target, decoration and value. Word 2
    // therefore names the decoration, and for the next variable it is found at 4 + 2 = 6.
    EXPECT_EQ(e->decorations.words[dec + 2], SPV_DEC_LOCATION);
    EXPECT_EQ(e->decorations.count, dec + 4);
    spv_emit_interface_variable(e, SPV_SC_OUTPUT, t.v4, t.u, 0, 0, 0, 0);
    EXPECT_EQ(e->decorations.words[dec + 6], SPV_DEC_BUILTIN);
    EXPECT_EQ(e->decorations.count, dec + 8);

    // NonUniform follows a dynamically chosen descriptor to the values loaded from it.
    t.begin();
    uint32_t idx = t.c(3);
    // The variable id 0 is only a placeholder, since this module is never validated. Choosing an
    // element marks both the index and the resulting pointer, even though the index here is a
    // constant: the call decides, not the value.
    uint32_t el = spv_emit_sampler_array_element(e, arr, 0, idx);
    EXPECT_TRUE(spv_is_nonuniform(e, idx));
    EXPECT_TRUE(spv_is_nonuniform(e, el));
    uint32_t l1 = spv_emit_load(e, arr, el);
    // A second load from the same pointer shows that the mark stays on the pointer and is not used
    // up by the first.
    uint32_t l2 = spv_emit_load(e, arr, el);
    EXPECT_TRUE(spv_is_nonuniform(e, l1));
    EXPECT_TRUE(spv_is_nonuniform(e, l2));
    size_t before = e->nonuniform_count;
    nonuniform(e, l1);
    // Marking an id that is already marked must not add another entry.
    EXPECT_EQ(e->nonuniform_count, before);
    spv_emit_destroy(e);
}

} // namespace
