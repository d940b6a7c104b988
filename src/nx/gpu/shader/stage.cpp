// The stage interface of vertex, compute and fragment programs: the interface variables and
// built-ins a program needs, the system-value and attribute instructions (S2R, CS2R, IPA,
// ALD, AST, PIXLD, AL2P, ISBERD), and the fixed code around the program: the vertex outputs'
// initial values and depth fix, and at a fragment program's exits the outputs from their
// registers, sample mask, depth and the alpha test.
//
// Tessellation and geometry programs read element 0 of their arrayed inputs (the admission
// takes only RZ as the vertex index); a tessellation control program writes its own output
// vertex, by invocation id, and the per-patch levels and attributes; a geometry program emits
// with OUT, and a passthrough one copies its input primitive at the end.
//
// Which variables exist follows from the program's own instructions, scanned once before
// the entry point is written, so the entry point lists exactly what the code reaches.
#include "nx/gpu/shader/stage.h"

#include "nx/gpu/shader/handlers.h"

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

// Built-in numbers as SPIR-V defines them, passed to the builder as they are.
enum : uint32_t {
    BUILTIN_PRIMITIVE_ID = 7,
    BUILTIN_INVOCATION_ID = 8,
    BUILTIN_POINT_COORD = 16,
    BUILTIN_FRONT_FACING = 17,
    BUILTIN_SAMPLE_MASK = 20,
    BUILTIN_SUBGROUP_LOCAL_INVOCATION_ID = 41,
};

bool frag_target_enabled(const DirectCtx *c, int t)
{
    // Word 18 of the header holds four component bits per colour target, so target 2 sits in bits
    // 8 to 11. A target counts as enabled if at least one of its components is written.
    return ((c->si->sph[18] >> (4 * t)) & 15) != 0;
}

// Reads one float of the push block. The block has to be declared by then, so a new use also needs
// its condition added where stage_declare and its helpers create c->push.
uint32_t push_member(DirectCtx *c, uint32_t component)
{
    return spv_emit_push_component_f32(&c->emit, c->push_pointer, c->push, c->zero,
                                       k32(c, component), c->f32_type);
}

// The vector of four of a scalar type, each declared once (SPIR-V allows no duplicates).
uint32_t vec4_of(DirectCtx *c, uint32_t scalar)
{
    if (scalar == c->u32_type)
        return c->vec4_u32_type;
    if (scalar == c->f32_type)
        return c->vec4_f32_type;
    if (!c->vec4_i32_type)
        c->vec4_i32_type = spv_emit_type_vec4(&c->emit, c->i32_type);
    return c->vec4_i32_type;
}

uint32_t fzero(DirectCtx *c)
{
    return spv_emit_constant_f32(&c->emit, c->f32_type, 0.0f);
}

uint32_t load_lane(DirectCtx *c)
{
    return spv_emit_load(&c->emit, c->u32_type, c->subgroup_lane_input);
}

uint32_t vec3_component(DirectCtx *c, uint32_t var, uint32_t index)
{
    uint32_t v = spv_emit_load(&c->emit, c->vec3_u32_type, var);
    return spv_emit_vec4_extract(&c->emit, c->u32_type, v, index);
}

// Gives the 64-bit counter as two words, the low one in component 0. The scope decides which
// invocations share the clock.
uint32_t read_clock(DirectCtx *c, bool subgroup)
{
    uint32_t scope = k32(c, subgroup ? SPV_SCOPE_SUBGROUP : SPV_SCOPE_DEVICE);
    return spv_emit_read_clock(&c->emit, c->vec2_u32_type, scope);
}

// Computes the value of one system register at the point of the read. The inputs loaded here exist
// only if the scan in stage_declare saw the same register numbers, so the two lists must change
// together. Registers without a case read 0.
uint32_t system_value(DirectCtx *c, uint32_t sr)
{
    SpvEmitter *e = &c->emit;
    switch (sr) {
    case 0: return op2(c, OP_BITWISE_AND, load_lane(c), k32(c, 31));
    case 56:
    case 57:
    case 58:
    case 59:
    case 60: {
        // Masks for one lane out of 32. For lane 5, bit is 0x20, below is 0x1F and upto is 0x3F;
        // register 59 then gives 0xFFFFFFC0 and 60 gives 0xFFFFFFE0. Limiting the lane to 31 keeps
        // the shift defined, since SPIR-V leaves shifts of 32 or more undefined.
        uint32_t lane = op2(c, OP_BITWISE_AND, load_lane(c), k32(c, 31));
        uint32_t bit = op2(c, OP_SHIFT_LEFT_LOGICAL, k32(c, 1), lane);
        uint32_t below = op2(c, OP_I_SUB, bit, k32(c, 1));
        uint32_t upto = op2(c, OP_BITWISE_OR, below, bit);
        if (sr == 56)
            return bit;
        if (sr == 57)
            return below;
        if (sr == 58)
            return upto;
        return spv_emit_not_u32(e, c->u32_type, sr == 59 ? upto : below);
    }
    case 17: return spv_emit_load(e, c->u32_type, c->invocation_input);
    // The bit pattern of 1.0f, because registers hold raw words.
    case 18: return k32(c, 0x3F800000);
    case 19:
        // Only fragment programs have helper invocations, so the query is emitted for them alone
        // and other stages get a constant 0.
        if (c->stage == 4)
            return sel(c, spv_emit_is_helper(e, c->bool_type), k32(c, 0xFFFFFFFF), c->zero);
        return c->zero;
    case 29:
        // The vertex count belongs in the bits from 16 up. A geometry program knows it from its
        // input primitive, so triangles give the constant 0x00030000. Tessellation programs learn
        // it only at run time and shift the loaded value.
        if (c->stage == 3)
            return k32(c, c->input_vertices << 16);
        if (c->stage == 1 || c->stage == 2)
            return op2(c, OP_SHIFT_LEFT_LOGICAL,
                       spv_emit_load(e, c->u32_type, c->patch_vertices_input), k32(c, 16));
        return c->stage == 4 ? c->zero : k32(c, 0x00FF0000);
    case 32: {
        // Packs the three local ids into one word: x from bit 0, ten bits of y from bit 16 and six
        // bits of z from bit 26. The id (3, 2, 1) becomes 0x04020003.
        uint32_t x = vec3_component(c, c->local_id_input, 0);
        uint32_t y = vec3_component(c, c->local_id_input, 1);
        uint32_t z = vec3_component(c, c->local_id_input, 2);
        uint32_t v = op2(
            c, OP_BITWISE_OR, x,
            op2(c, OP_SHIFT_LEFT_LOGICAL, op2(c, OP_BITWISE_AND, y, k32(c, 0x3FF)), k32(c, 16)));
        return op2(
            c, OP_BITWISE_OR, v,
            op2(c, OP_SHIFT_LEFT_LOGICAL, op2(c, OP_BITWISE_AND, z, k32(c, 0x3F)), k32(c, 26)));
    }
    case 33:
    case 34:
    case 35: return vec3_component(c, c->local_id_input, sr - 33);
    case 37:
    case 38:
    case 39: return vec3_component(c, c->group_id_input, sr - 37);
    case 80:
    case 81:
    case 82:
    case 83: {
        // 80 and 81 read the subgroup clock, 82 and 83 the device clock, and the odd number of
        // each pair takes the high word. Each S2R makes its own read, so the halves from two
        // instructions can belong to different moments; h_cs2r takes both from a single read.
        uint32_t v = read_clock(c, sr < 82);
        return spv_emit_vec4_extract(e, c->u32_type, v, (sr & 1) ? 1 : 0);
    }
    default: return c->zero;
    }
}

void h_s2r(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    reg_write(c, bits(w, 0, 8), system_value(c, bits(w, 20, 8)));
}

void h_cs2r(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    uint32_t d = bits(w, 0, 8), sr = bits(w, 20, 8);
    // Register 255 discards writes. Leaving here also keeps the pair's second half from being
    // addressed as register 256.
    if (d == 255)
        return;
    // SRZ reads zero: the pair is cleared without touching the clock, which the module then
    // does not declare.
    if (sr == 255) {
        reg_write(c, d, c->zero);
        reg_write(c, d + 1, c->zero);
        return;
    }
    uint32_t v = read_clock(c, sr == 80);
    reg_write(c, d, spv_emit_vec4_extract(&c->emit, c->u32_type, v, 0));
    reg_write(c, d + 1, spv_emit_vec4_extract(&c->emit, c->u32_type, v, 1));
}

uint32_t frag_coord(DirectCtx *c, uint32_t component)
{
    SpvEmitter *e = &c->emit;
    uint32_t v = spv_emit_load(e, c->vec4_f32_type, c->frag_coord);
    uint32_t x = spv_emit_vec4_extract(e, c->f32_type, v, component);
    // Only x and y are scaled, by the first float of the scale buffer. Depth and the fourth
    // component must pass unchanged, since h_ipa multiplies by the latter. Without a scale buffer
    // the built-in is used as it is.
    if (component < 2 && c->scale_buffer) {
        uint32_t s = spv_emit_uniform_component(e, c->scale_pointer, c->scale_buffer, c->zero,
                                                c->zero, c->zero, c->f32_type);
        x = spv_emit_fmul(e, c->f32_type, x, s);
    }
    return x;
}

void h_ipa(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    // The byte address of the attribute. The generic ones cover 32 vectors of 16 bytes, and 0x80 +
    // 32 * 16 gives the limit of 0x280.
    uint32_t ad = bits(w, 28, 10);
    uint32_t f = c->f32_type;
    uint32_t v;
    bool generic = ad >= 0x80 && ad < 0x280;
    if (ad == 0x60) {
        // Integer inputs travel through v as float bits and are cast back at the end, so the word
        // reaches the register unchanged unless a multiply or saturate was asked for.
        v = spv_emit_bitcast(e, f, spv_emit_load(e, c->u32_type, c->primitive_input));
    } else if (ad == 0x64) {
        v = spv_emit_bitcast(e, f, spv_emit_load(e, c->u32_type, c->layer_input));
    } else if (ad == 0x2E0 || ad == 0x2E4) {
        uint32_t pc = spv_emit_load(e, c->vec2_f32_type, c->point_coord);
        v = spv_emit_vec4_extract(e, f, pc, ad == 0x2E0 ? 0 : 1);
        if (ad == 0x2E4 && c->push) {
            // Member w of the push block turns the y coordinate upside down at run time: when it
            // is not 0, 0.25 becomes 0.75.
            uint32_t flip = spv_emit_fcompare(e, c->bool_type, 5, push_member(c, 3), fzero(c));
            uint32_t one = spv_emit_constant_f32(e, f, 1.0f);
            uint32_t inv = binary(e, OP_F_SUB, f, one, v);
            v = spv_emit_select(e, f, flip, inv, v);
        }
    } else if (ad == 0x3FC) {
        uint32_t ff = spv_emit_load(e, c->bool_type, c->front_facing);
        // The program expects a mask here, all ones for a front face and 0 for a back face, not a
        // boolean.
        v = spv_emit_bitcast(e, f, sel(c, ff, k32(c, 0xFFFFFFFF), c->zero));
    } else if (ad >= 0x70 && ad < 0x80) {
        v = frag_coord(c, (ad - 0x70) / 4);
    } else {
        // Address 0x94 gives vector (0x94 - 0x80) / 16 = 1 and component (0x94 / 4) & 3 = 1, the y
        // of generic input 1.
        uint32_t i = (ad - 0x80) / 16, comp = (ad / 4) & 3;
        if (c->in_generic[i]) {
            uint32_t vec = spv_emit_load(e, c->vec4_f32_type, c->in_generic[i]);
            v = spv_emit_vec4_extract(e, f, vec, comp);
        } else {
            // An attribute without a variable reads as (0, 0, 0, 1).
            v = spv_emit_constant_f32(e, f, comp == 3 ? 1.0f : 0.0f);
        }
    }
    // A perspective input arrives with the division by w already undone. Multiplying by the
    // fragment coordinate's fourth component, which is 1/w, brings back the value that is linear
    // on screen, as the instruction delivers it before its own optional multiply below. Flat and
    // linear inputs have no such correction to reverse.
    if (generic && c->in_generic[(ad - 0x80) / 16] &&
        ipa_interpolation(c->si->sph, (ad - 0x80) / 16) == 2) {
        v = spv_emit_fmul(e, f, v, frag_coord(c, 3));
        // Keeps this product from being fused with a later add, which would round differently.
        spv_emit_no_contraction(e, v);
    }
    // Mode 1 multiplies by a register, which is how a program that holds w there gets the
    // perspective value back.
    if (bits(w, 54, 2) == 1) {
        v = spv_emit_fmul(e, f, v, spv_emit_bitcast(e, f, reg_read(c, bits(w, 20, 8))));
        spv_emit_no_contraction(e, v);
    }
    if (bits(w, 51)) {
        uint32_t zero = fzero(c), one = spv_emit_constant_f32(e, f, 1.0f);
        // min(max(v, 0), 1) with a NaN becoming 0, as the hardware's saturate does.
        uint32_t gt = spv_emit_fcompare(e, c->bool_type, 4, v, zero);
        v = spv_emit_select(e, f, gt, v, zero);
        uint32_t lt = spv_emit_fcompare(e, c->bool_type, 1, v, one);
        v = spv_emit_select(e, f, lt, v, one);
    }
    reg_write(c, bits(w, 0, 8), spv_emit_bitcast(e, c->u32_type, v));
}

void h_pixld(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t v;
    if (bits(w, 31, 3) == 5) {
        v = spv_emit_load(e, c->u32_type, c->sample_id_input);
    } else {
        // The sample mask built-in is an array in SPIR-V, so even its single word is reached
        // through element 0.
        uint32_t p = spv_emit_interface_scalar_pointer(e, SPV_SC_INPUT, c->u32_type,
                                                       c->sample_mask_in, 0, c->zero);
        v = spv_emit_load(e, c->u32_type, p);
    }
    reg_write(c, bits(w, 0, 8), v);
}

// The physical address is simply the register plus the 11-bit immediate; no translation takes
// place, so logical and physical addresses are the same here.
void h_al2p(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    reg_write(c, bits(w, 0, 8),
              op2(c, OP_I_ADD, reg_read(c, bits(w, 8, 8)), k32(c, bits(w, 20, 11))));
}

// Copies the source register. No lookup is needed, because the attribute reads use element 0
// whatever the vertex handle says.
void h_isberd(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    reg_write(c, bits(w, 0, 8), reg_read(c, bits(w, 8, 8)));
}

// Points at one float of an output that is a plain vector. The outputs of a tessellation control
// program are arrays and need a vertex index too, which h_ast adds.
uint32_t component_pointer(DirectCtx *c, uint32_t var, uint32_t comp)
{
    return spv_emit_interface_scalar_pointer(&c->emit, SPV_SC_OUTPUT, c->f32_type, var, 0,
                                             k32(c, comp));
}

// The float at a per-patch address (levels 0..23, attributes from 32), 0 without a variable.
uint32_t patch_pointer(DirectCtx *c, uint32_t storage, uint32_t ad)
{
    SpvEmitter *e = &c->emit;
    // Levels are consecutive floats: address 8 is outer level 2 and address 20 is inner level 1.
    // The returned id is 0 if the variable was not declared.
    if (ad < 16 && c->tess_outer)
        return spv_emit_interface_scalar_pointer(e, storage, c->f32_type, c->tess_outer, 0,
                                                 k32(c, ad / 4));
    if (ad >= 16 && ad < 24 && c->tess_inner)
        return spv_emit_interface_scalar_pointer(e, storage, c->f32_type, c->tess_inner, 0,
                                                 k32(c, (ad - 16) / 4));
    // The limit of 30 must be tested before the index is used, as it is the size of the table.
    // Address 52 gives attribute (52 - 32) / 16 = 1 and component 13 & 3 = 1.
    if (ad >= 32 && (ad - 32) / 16 < 30 && c->patch_attr[(ad - 32) / 16])
        return spv_emit_interface_scalar_pointer(
            e, storage, c->f32_type, c->patch_attr[(ad - 32) / 16], 0, k32(c, (ad / 4) & 3));
    return 0;
}

// One attribute word of a tessellation program's inputs (or, in a tessellation control
// program reading back, its outputs): element 0 of the arrays, per patch when asked.
uint32_t tess_attribute(DirectCtx *c, uint32_t ad, bool patch, bool outputs)
{
    SpvEmitter *e = &c->emit;
    // Per-patch values are outputs of a control program even when it reads them, so the pointer
    // must use the output storage class there. An evaluation program sees the same values as
    // inputs.
    uint32_t storage = outputs || (patch && c->stage == 1) ? SPV_SC_OUTPUT : SPV_SC_INPUT;
    uint32_t p = 0;
    if (patch) {
        p = patch_pointer(c, storage, ad);
    } else if (ad == 0x60) {
        // Already an integer, so it leaves before the float load and cast at the end.
        return spv_emit_load(e, c->u32_type, c->primitive_input);
    } else if ((ad == 0x2F0 || ad == 0x2F4) && c->tess_coord_input) {
        p = spv_emit_interface_scalar_pointer(e, SPV_SC_INPUT, c->f32_type, c->tess_coord_input, 0,
                                              k32(c, (ad - 0x2F0) / 4));
    } else {
        uint32_t var = 0;
        if (ad >= 0x70 && ad < 0x80)
            var = outputs ? c->position_out : c->position_in;
        else if (ad >= 0x80 && ad < 0x280)
            var = outputs ? c->out_generic[(ad - 0x80) / 16] : c->in_vertex[(ad - 0x80) / 16];
        if (var)
            p = spv_emit_interface_scalar_pointer(e, storage, c->f32_type, var, c->zero,
                                                  k32(c, (ad / 4) & 3));
    }
    // No variable stands behind this address, so the word reads 0.
    if (!p)
        return c->zero;
    return spv_emit_bitcast(e, c->u32_type, spv_emit_load(e, c->f32_type, p));
}

// One attribute word of a vertex program's inputs.
uint32_t vertex_attribute(DirectCtx *c, uint32_t ad)
{
    SpvEmitter *e = &c->emit;
    if (ad == 0x2F8) {
        // InstanceIndex counts from the draw's first instance, while the program expects a count
        // from 0. Push member x carries the base as integer bits inside a float block, hence the
        // cast and not a conversion. With base 10, index 12 becomes 2.
        uint32_t base = spv_emit_bitcast(e, c->u32_type, push_member(c, 0));
        return op2(c, OP_I_SUB, spv_emit_load(e, c->u32_type, c->instance_index_input), base);
    }
    if (ad == 0x2FC)
        return spv_emit_load(e, c->u32_type, c->vertex_index_input);
    if (c->stage == 3) {
        // Element 0 of the arrayed inputs: the admission takes no other vertex index.
        uint32_t var = 0;
        if (ad == 0x60)
            return spv_emit_load(e, c->u32_type, c->primitive_input);
        if (ad >= 0x70 && ad < 0x80)
            var = c->position_in;
        else if (ad >= 0x80 && ad < 0x280)
            var = c->in_vertex[(ad - 0x80) / 16];
        if (!var)
            return c->zero;
        uint32_t p = spv_emit_interface_scalar_pointer(e, SPV_SC_INPUT, c->f32_type, var, c->zero,
                                                       k32(c, (ad / 4) & 3));
        return spv_emit_bitcast(e, c->u32_type, spv_emit_load(e, c->f32_type, p));
    }
    if (ad >= 0x80 && ad < 0x280) {
        uint32_t i = (ad - 0x80) / 16;
        // A missing attribute reads as (0, 0, 0, 1): byte offset 12 within the vector is w and
        // gives the bits of 1.0f.
        if (!c->in_vertex[i])
            return (ad & 15) == 12 ? k32(c, 0x3F800000) : c->zero;
        // The load must use the type the variable was declared with. Registers hold unsigned
        // words, so float and signed components are cast by bits, with no numeric conversion.
        uint32_t scalar = c->in_vertex_type[i];
        uint32_t vec = spv_emit_load(e, vec4_of(c, scalar), c->in_vertex[i]);
        uint32_t v = spv_emit_vec4_extract(e, scalar, vec, (ad / 4) & 3);
        return scalar == c->u32_type ? v : spv_emit_bitcast(e, c->u32_type, v);
    }
    return c->zero;
}

void h_ald(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    uint32_t ad = bits(w, 20, 10), count = bits(w, 47, 2) + 1, d = bits(w, 0, 8);
    bool tess = c->stage == 1 || c->stage == 2;
    // Bit 31 selects per-patch data. Bits 31 and 32 read together as 2 mean bit 32 alone is set,
    // which in a control program reads back its own outputs.
    bool patch = bits(w, 31), outputs = c->stage == 1 && bits(w, 31, 2) == 2;
    // Fills consecutive registers from consecutive words: d = 4, address 0x80 and count 3 put
    // 0x80, 0x84 and 0x88 into registers 4, 5 and 6. Words that would land on register 255 or
    // beyond are not loaded at all.
    for (uint32_t k = 0; k < count; k++)
        if (d + k < 255)
            reg_write(c, d + k,
                      tess ? tess_attribute(c, ad + 4 * k, patch, outputs)
                           : vertex_attribute(c, ad + 4 * k));
}

void h_ast(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    uint32_t ad = bits(w, 20, 10), count = bits(w, 47, 2) + 1, src = bits(w, 0, 8);
    // A tessellation control program writes the output vertex of its invocation.
    uint32_t vertex = c->stage == 1 ? spv_emit_load(e, c->u32_type, c->invocation_input) : 0;
    auto out = [&](uint32_t var, uint32_t comp) {
        // Ids start at 1, so 0 can mean that the outputs are not arrays of vertices.
        if (!vertex)
            return component_pointer(c, var, comp);
        return spv_emit_interface_scalar_pointer(e, SPV_SC_OUTPUT, c->f32_type, var, vertex,
                                                 k32(c, comp));
    };
    for (uint32_t k = 0; k < count; k++) {
        uint32_t at = ad + 4 * k;
        // The zero register stays the zero register for each word, so a vector can be cleared with
        // one instruction instead of running past 255.
        uint32_t v = reg_read(c, src == 255 ? 255 : src + k);
        uint32_t f = spv_emit_bitcast(e, c->f32_type, v);
        if (bits(w, 31)) {
            // A per-patch address without a variable gives 0, and the store is dropped.
            uint32_t p = patch_pointer(c, SPV_SC_OUTPUT, at);
            if (p)
                spv_emit_store(e, p, f);
        } else if (at >= 0x70 && at < 0x80) {
            spv_emit_store(e, out(c->position_out, (at - 0x70) / 4), f);
        } else if (at >= 0x80 && at < 0x280) {
            uint32_t i = (at - 0x80) / 16;
            spv_emit_store(e, out(c->out_generic[i], (at / 4) & 3), f);
        } else if (at == 0x6C) {
            if (c->point_size_out)
                spv_emit_store(e, c->point_size_out, f);
        } else if (at == 0x64 && c->layer_out) {
            // The layer is an integer output, so the raw word is stored and not its float cast.
            spv_emit_store(e, c->layer_out, v);
        } else if (at >= 0x2C0 && at < 0x2E0 &&
                   ((c->si->uses_clip_mask >> ((at - 0x2C0) / 4)) & 1)) {
            uint32_t ptr = spv_emit_output_element_pointer(e, c->f32_type, c->clip_out,
                                                           k32(c, (at - 0x2C0) / 4));
            spv_emit_store(e, ptr, f);
        }
    }
}

// position.z := (z + w) / 2 when push member y is not 0.
void vertex_depth_fix(DirectCtx *c)
{
    SpvEmitter *e = &c->emit;
    // Turns a depth range of -w to w into 0 to w: with w = 1, z = -1 becomes 0 and z = 1 stays 1.
    // The choice is made at run time by a select, so one module serves both conventions. It must
    // run once per written position, after the program's last store to it, because a second pass
    // would halve the range again.
    uint32_t on = spv_emit_fcompare(e, c->bool_type, 5, push_member(c, 1), fzero(c));
    uint32_t pz = component_pointer(c, c->position_out, 2);
    uint32_t z = spv_emit_load(e, c->f32_type, pz);
    uint32_t wv = spv_emit_load(e, c->f32_type, component_pointer(c, c->position_out, 3));
    uint32_t sum = spv_emit_fadd(e, c->f32_type, z, wv);
    // The add and the multiply must each round on their own, so that equal positions give equal
    // depths in different programs.
    spv_emit_no_contraction(e, sum);
    uint32_t half = spv_emit_fmul(e, c->f32_type, sum, spv_emit_constant_f32(e, c->f32_type, 0.5f));
    spv_emit_no_contraction(e, half);
    spv_emit_store(e, pz, spv_emit_select(e, c->f32_type, on, half, z));
}

// One vertex of a geometry program: the depth fix, the primitive id, the emission.
void emit_vertex(DirectCtx *c)
{
    SpvEmitter *e = &c->emit;
    // The emission captures the outputs as they stand, so the depth fix and the primitive id have
    // to be stored before it. SPIR-V leaves output values undefined after an emission, so both are
    // done again for each vertex.
    if (c->depth_fix)
        vertex_depth_fix(c);
    spv_emit_store(e, c->primitive_out, spv_emit_load(e, c->u32_type, c->primitive_input));
    spv_emit_emit_vertex(e);
}

void h_out(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    // The immediate form names its stream in the instruction. For a stream other than 0 nothing is
    // emitted, and only the result register is written.
    if (op->id != O_OUT_I || !bits(w, 20, 2)) {
        uint32_t merge = 0;
        if (op->id != O_OUT_I) {
            // The register and constant buffer forms know the stream only at run time, so the
            // emission goes into a branch taken when the low two bits are 0.
            uint32_t b = op->id == O_OUT_R ? reg_read(c, bits(w, 20, 8)) : cbuf_word(c, w);
            uint32_t stream0 =
                spv_emit_i_equal(e, c->bool_type, op2(c, OP_BITWISE_AND, b, k32(c, 3)), c->zero);
            uint32_t body = spv_emit_id(e);
            merge = spv_emit_id(e);
            spv_emit_selection_merge(e, merge);
            spv_emit_branch_conditional(e, stream0, body, merge);
            spv_emit_label(e, body);
        }
        // Bit 39 emits and bit 40 ends the strip. With both set the emission must come first, so
        // that the vertex belongs to the strip being ended.
        if (bits(w, 39)) {
            emit_vertex(c);
            // The emission leaves the point size undefined, so the default of 1 is stored again
            // for the next vertex. A program that writes the size itself is left to do so.
            if (!c->writes_point_size && c->point_size_out)
                spv_emit_store(e, c->point_size_out, spv_emit_constant_f32(e, c->f32_type, 1.0f));
        }
        if (bits(w, 40))
            spv_emit_end_primitive(e);
        if (merge) {
            spv_emit_branch(e, merge);
            spv_emit_label(e, merge);
        }
    }
    // Placed after the merge label so that the register gets its 0 on both paths, whether or not
    // the vertex was emitted.
    reg_write(c, bits(w, 0, 8), c->zero);
}

// The passthrough primitive: each input vertex with the components the skip mask does not
// keep taken from that vertex, the others from what the program left in its outputs.
void geometry_passthrough(DirectCtx *c)
{
    SpvEmitter *e = &c->emit;
    const ShaderInfo &o = *c->si;
    uint32_t f = c->f32_type;
    auto out_ptr = [&](uint32_t var, uint32_t comp) { return component_pointer(c, var, comp); };
    // Captured outputs: position, generic outputs, then the scalars.
    uint32_t pos_kept[4], gen_kept[32][4] = {};
    for (uint32_t k = 0; k < 4; k++)
        pos_kept[k] = spv_emit_load(e, f, out_ptr(c->position_out, k));
    for (uint32_t i = 0; i < 32; i++)
        if (c->out_generic[i])
            for (uint32_t k = 0; k < 4; k++)
                gen_kept[i][k] = spv_emit_load(e, f, out_ptr(c->out_generic[i], k));
    // Id 0 records that there is no such output, and the restoring stores below are then left out.
    uint32_t psize = c->point_size_out ? spv_emit_load(e, f, c->point_size_out) : 0;
    uint32_t layer = c->layer_out ? spv_emit_load(e, c->u32_type, c->layer_out) : 0;
    std::vector<uint32_t> clips;
    for (uint32_t j = 0; j < c->clip_count; j++)
        clips.push_back(
            spv_emit_load(e, f, spv_emit_output_element_pointer(e, f, c->clip_out, k32(c, j))));
    // Which input vertices to send, by primitive code. Code 4 has four input vertices and sends
    // the middle two; code 6 has six and sends 0, 2 and 4, leaving out the adjacent ones. The rows
    // must agree with the vertices table in vertex_declare.
    static const uint32_t order[7][3] = {{0}, {0}, {0, 1}, {0, 1, 2}, {1, 2}, {0, 1, 2}, {0, 2, 4}};
    static const uint32_t count[7] = {0, 1, 2, 3, 2, 3, 3};
    // The mask has one bit per 4-byte output word, numbered by address / 4. Position at 0x70
    // starts at bit 28 and generic outputs at bit 32, so generic 1 component z is 32 + 4 + 2 = 38,
    // found in word 1, bit 6.
    auto skipped = [&](uint32_t word) { return (o.gp_skip_mask[word / 32] >> (word % 32)) & 1; };
    // In a geometry program this field holds the input primitive code, 0 to 6. In a fragment
    // program the same field is a bit mask of integer targets.
    uint32_t prim = o.rt_int_mask;
    for (uint32_t n = 0; n < count[prim]; n++) {
        uint32_t v = k32(c, order[prim][n]);
        for (uint32_t k = 0; k < 4; k++) {
            uint32_t val = pos_kept[k];
            if (!skipped(28 + k))
                val = spv_emit_load(e, f,
                                    spv_emit_interface_scalar_pointer(
                                        e, SPV_SC_INPUT, f, c->position_in, v, k32(c, k)));
            // The position is written afresh for each vertex even where it was kept, because
            // emit_vertex may change z with the depth fix. Starting from the captured value keeps
            // the fix from being applied twice.
            spv_emit_store(e, out_ptr(c->position_out, k), val);
        }
        for (uint32_t i = 0; i < 32; i++) {
            if (!c->out_generic[i])
                continue;
            for (uint32_t k = 0; k < 4; k++) {
                uint32_t val = gen_kept[i][k];
                // A component is copied only if it is not marked as kept and the input was
                // declared; otherwise the captured value is sent.
                if (!skipped(32 + 4 * i + k) && c->in_vertex[i])
                    val = spv_emit_load(e, f,
                                        spv_emit_interface_scalar_pointer(
                                            e, SPV_SC_INPUT, f, c->in_vertex[i], v, k32(c, k)));
                spv_emit_store(e, out_ptr(c->out_generic[i], k), val);
            }
        }
        if (psize)
            spv_emit_store(e, c->point_size_out, psize);
        if (layer)
            spv_emit_store(e, c->layer_out, layer);
        for (uint32_t j = 0; j < clips.size(); j++)
            spv_emit_store(e, spv_emit_output_element_pointer(e, f, c->clip_out, k32(c, j)),
                           clips[j]);
        emit_vertex(c);
    }
    spv_emit_end_primitive(e);
}

bool passthrough(const DirectCtx *c)
{
    return c->stage == 3 && ((c->si->sph[0] >> 24) & 1);
}

// alpha compared with the reference by the function in push member y.
void alpha_test(DirectCtx *c, uint32_t alpha)
{
    SpvEmitter *e = &c->emit;
    // Push member x switches the test on, y is the function and z the reference. The function
    // number is stored as a float value, so it is converted here, not cast by bits.
    uint32_t on = spv_emit_fcompare(e, c->bool_type, 5, push_member(c, 0), fzero(c));
    uint32_t fn = spv_emit_convert_f_to_u(e, c->u32_type, push_member(c, 1));
    uint32_t ref = push_member(c, 2);
    // Function 7 passes everything. The loop adds one term for each of 1 to 6, of which at most
    // the selected one can hold: with function 4, alpha 0.7 and reference 0.5, only the
    // greater-than term is true. Function 0 matches no term, so it rejects each fragment while the
    // test is on.
    uint32_t pass = spv_emit_i_equal(e, c->bool_type, fn, k32(c, 7));
    for (uint32_t f = 1; f <= 6; f++) {
        uint32_t is_f = spv_emit_i_equal(e, c->bool_type, fn, k32(c, f));
        pass = lor(c, pass, land(c, is_f, spv_emit_fcompare(e, c->bool_type, f, alpha, ref)));
    }
    uint32_t kill = land(c, on, lnot(c, pass));
    uint32_t yes = spv_emit_id(e), merge = spv_emit_id(e);
    spv_emit_selection_merge(e, merge);
    spv_emit_branch_conditional(e, kill, yes, merge);
    spv_emit_label(e, yes);
    // The kill ends its block, so no branch to the merge label follows it.
    spv_emit_kill(e);
    spv_emit_label(e, merge);
}

void fragment_exit(DirectCtx *c)
{
    SpvEmitter *e = &c->emit;
    const ShaderInfo &o = *c->si;
    // The next register to store from. Each enabled target takes four registers, even if it writes
    // fewer components, and disabled targets take none. With targets 0 and 2 enabled, they use
    // registers 0 to 3 and 4 to 7; the sample mask then comes from 8 and the depth from 9, or from
    // 8 if there is no sample mask.
    uint32_t r = 0;
    uint32_t alpha = 0;
    for (int t = 0; t < 8; t++) {
        uint32_t mask = (o.sph[18] >> (4 * t)) & 15;
        if (!mask)
            continue;
        uint32_t scalar = c->frag_out_type[t];
        uint32_t comps[4];
        for (uint32_t k = 0; k < 4; k++) {
            // Components outside the mask are stored as 0 without reading their register, but the
            // register is still counted.
            uint32_t v = (mask >> k) & 1 ? reg_read(c, r + k) : c->zero;
            comps[k] = scalar == c->u32_type ? v : spv_emit_bitcast(e, scalar, v);
        }
        uint32_t vec_type = vec4_of(c, scalar);
        spv_emit_store(
            e, c->frag_out[t],
            spv_emit_vec4_construct(e, vec_type, comps[0], comps[1], comps[2], comps[3]));
        // Target 0 is first in line, so its alpha is in register 3. If it does not write alpha,
        // the test sees 0. If the target is disabled, alpha stays at id 0 and no test is emitted.
        if (t == 0)
            alpha = (mask & 8) ? spv_emit_bitcast(e, c->f32_type, reg_read(c, 3)) : fzero(c);
        r += 4;
    }
    if (o.sph[19] & 1) {
        uint32_t p = spv_emit_interface_scalar_pointer(e, SPV_SC_OUTPUT, c->u32_type,
                                                       c->sample_mask_out, 0, c->zero);
        spv_emit_store(e, p, reg_read(c, r++));
    }
    if (o.sph[19] & 2)
        spv_emit_store(e, c->frag_depth, spv_emit_bitcast(e, c->f32_type, reg_read(c, r++)));
    // The test may kill, and the stores above then have no effect because a killed fragment writes
    // nothing.
    if (alpha && c->push)
        alpha_test(c, alpha);
}

// The outputs and inputs of vertex and geometry programs.
void vertex_declare(DirectCtx *c, std::vector<uint32_t> &iface)
{
    SpvEmitter *e = &c->emit;
    const ShaderInfo &o = *c->si;
    int st = c->stage;
    bool position = false, layer = false, instance = false, vertex = false;
    bool position_read = false;
    // Collects which built-ins the program touches. Each word of a vector access is looked at on
    // its own, so a two-word store at 0x6C marks both the point size and the position at 0x70.
    for (int64_t k = 11; k < c->n; k++) {
        if (shader_is_sched(k))
            continue;
        uint64_t w = c->w[k];
        int id = decode(w)->id;
        uint32_t ad = bits(w, 20, 10), count = bits(w, 47, 2) + 1;
        for (uint32_t j = 0; j < count; j++) {
            uint32_t at = ad + 4 * j;
            if (id == O_AST) {
                position |= at >= 0x70 && at < 0x80;
                layer |= at == 0x64;
                c->writes_point_size |= at == 0x6C;
            } else if (id == O_ALD) {
                instance |= at == 0x2F8;
                vertex |= at == 0x2FC;
                position_read |= at >= 0x70 && at < 0x80;
            }
        }
    }
    // Declared even if the program does not write it, as stage_init_outputs stores to it in any
    // case.
    c->position_out = spv_emit_position_output(e, c->vec4_f32_type);
    iface.push_back(c->position_out);
    if (st == 0 || g_shader_stage_point_size) {
        if (st == 3)
            spv_emit_capability(e, SPV_CAP_GEOMETRY_POINT_SIZE);
        c->point_size_out = spv_emit_point_size_output(e, c->f32_type);
        iface.push_back(c->point_size_out);
    }
    // Needs the global switch as well as a write by the program. With the switch off layer_out
    // stays 0, which makes h_ast drop the store.
    if (layer && g_shader_output_layer) {
        spv_emit_capability(e, 69); // ShaderLayer
        c->layer_out = spv_emit_layer_output(e, c->u32_type);
        iface.push_back(c->layer_out);
    }
    if (o.uses_clip_mask) {
        // The array must reach the highest distance in use. A mask of 0b101 has 29 leading zeros
        // and gives 3 elements; distance 1 is then declared too and keeps its initial 0. The test
        // above also keeps a zero mask away from the count, whose result would be undefined.
        c->clip_count =
            32 - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(o.uses_clip_mask)));
        spv_emit_capability(e, 32); // ClipDistance
        c->clip_out = spv_emit_clip_distance_output(e, c->f32_type, c->u32_type, c->clip_count);
        iface.push_back(c->clip_out);
    }
    for (uint32_t i = 0; i < 32; i++)
        if ((o.out_mask >> i) & 1) {
            c->out_generic[i] = spv_emit_output_vec4(e, c->vec4_f32_type, i);
            iface.push_back(c->out_generic[i]);
        }
    if (st == 3) {
        static const uint32_t vertices[7] = {0, 1, 2, 3, 4, 3, 6};
        // Vertices per input primitive, by primitive code. The number sizes the input arrays and
        // is what S2R 29 reports.
        c->input_vertices = vertices[o.rt_int_mask];
        bool pass = passthrough(c);
        if (position_read || pass) {
            c->position_in =
                spv_emit_interface_variable(e, SPV_SC_INPUT, c->vec4_f32_type, c->u32_type,
                                            c->input_vertices, SPV_BUILTIN_POSITION, 0, 0);
            iface.push_back(c->position_in);
        }
        for (uint32_t i = 0; i < 32; i++) {
            // A passthrough program reads the inputs of the outputs it does not keep.
            bool copied = pass && ((o.out_mask >> i) & 1) &&
                          ((o.gp_skip_mask[(32 + 4 * i) / 32] >> ((32 + 4 * i) % 32)) & 15) != 15;
            if (!((o.in_mask >> i) & 1) && !copied)
                continue;
            c->in_vertex_type[i] = c->f32_type;
            c->in_vertex[i] =
                spv_emit_interface_variable(e, SPV_SC_INPUT, c->vec4_f32_type, c->u32_type,
                                            c->input_vertices, 0xFFFFFFFFu, i, 0);
            iface.push_back(c->in_vertex[i]);
        }
        c->primitive_input = spv_emit_builtin_input_u32(e, c->u32_type, BUILTIN_PRIMITIVE_ID);
        // A geometry program does not hand the primitive id on by itself, so an output is declared
        // for emit_vertex to store it.
        c->primitive_out = spv_emit_interface_variable(e, SPV_SC_OUTPUT, c->u32_type, c->u32_type,
                                                       0, BUILTIN_PRIMITIVE_ID, 0, 0);
        iface.push_back(c->primitive_input);
        iface.push_back(c->primitive_out);
    }
    for (uint32_t i = 0; i < 32 && st == 0; i++) {
        if (!((o.in_mask >> i) & 1))
            continue;
        uint32_t scalar = c->f32_type;
        // The component type of the variable has to match the numeric class of the attribute:
        // float by default, or signed or unsigned integer by the two masks. vertex_attribute uses
        // the recorded type for its load.
        if ((o.attr_int_mask >> i) & 1)
            scalar = (o.attr_sint_mask >> i) & 1 ? c->i32_type : c->u32_type;
        c->in_vertex_type[i] = scalar;
        c->in_vertex[i] = spv_emit_input_vec4(e, vec4_of(c, scalar), i, 0);
        iface.push_back(c->in_vertex[i]);
    }
    if (vertex) {
        c->vertex_index_input = spv_emit_builtin_input_u32(e, c->u32_type, 42); // VertexIndex
        iface.push_back(c->vertex_index_input);
    }
    if (instance) {
        c->instance_index_input = spv_emit_builtin_input_u32(e, c->u32_type, 43); // InstanceIndex
        iface.push_back(c->instance_index_input);
    }
    // Only a program that writes a position needs the fix, and a set top bit of clip_enable turns
    // it off. The flag must be settled before the push block below, which carries the run-time
    // switch in y.
    c->depth_fix = position && !(o.clip_enable >> 31);
    // The instance base and the depth switch share one block, so either of them is enough to
    // declare it.
    if (instance || c->depth_fix) {
        c->push = spv_emit_push_vec4(e, c->vec4_f32_type, c->f32_type, SHADER_PUSH_OFFSET,
                                     &c->push_pointer);
        iface.push_back(c->push);
    }
}

// The interface of tessellation control (1) and evaluation (2) programs.
void tess_declare(DirectCtx *c, std::vector<uint32_t> &iface)
{
    SpvEmitter *e = &c->emit;
    const ShaderInfo &o = *c->si;
    int st = c->stage;
    bool position = false, outer = false, inner = false, coord = false, prim = false;
    bool layer = false;
    bool patch_attr[30] = {};
    for (int64_t k = 11; k < c->n; k++) {
        if (shader_is_sched(k))
            continue;
        uint64_t w = c->w[k];
        int id = decode(w)->id;
        if (id != O_ALD && id != O_AST)
            continue;
        uint32_t ad = bits(w, 20, 10), count = bits(w, 47, 2) + 1;
        for (uint32_t j = 0; j < count; j++) {
            uint32_t at = ad + 4 * j;
            // Bit 31 puts the address in the per-patch space, where small numbers mean levels and
            // attributes. It must be tested first, since the same numbers mean other things per
            // vertex.
            if (bits(w, 31)) {
                outer |= at < 16;
                inner |= at >= 16 && at < 24;
                if (at >= 32 && (at - 32) / 16 < 30)
                    patch_attr[(at - 32) / 16] = true;
            } else if (id == O_AST) {
                layer |= at == 0x64;
            } else {
                position |= at >= 0x70 && at < 0x80;
                coord |= at == 0x2F0 || at == 0x2F4;
                prim |= at == 0x60;
            }
        }
    }
    // Taken from the top byte of header word 2. A count of 0, as in evaluation programs, makes the
    // outputs plain variables that component_pointer can address.
    uint32_t out_vertices = st == 1 ? o.sph[2] >> 24 : 0; // arrays in control programs
    c->position_out = spv_emit_interface_variable(e, SPV_SC_OUTPUT, c->vec4_f32_type, c->u32_type,
                                                  out_vertices, SPV_BUILTIN_POSITION, 0, 0);
    iface.push_back(c->position_out);
    // Of the two tessellation stages, only the evaluation program produces vertices that go on to
    // be drawn, so point size, layer and clip distances are declared for it alone.
    if (st == 2 && g_shader_stage_point_size) {
        spv_emit_capability(e, SPV_CAP_TESSELLATION_POINT_SIZE);
        c->point_size_out = spv_emit_point_size_output(e, c->f32_type);
        iface.push_back(c->point_size_out);
    }
    if (st == 2 && layer && g_shader_output_layer) {
        spv_emit_capability(e, 69); // ShaderLayer
        c->layer_out = spv_emit_layer_output(e, c->u32_type);
        iface.push_back(c->layer_out);
    }
    if (st == 2 && o.uses_clip_mask) {
        c->clip_count =
            32 - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(o.uses_clip_mask)));
        spv_emit_capability(e, 32); // ClipDistance
        c->clip_out = spv_emit_clip_distance_output(e, c->f32_type, c->u32_type, c->clip_count);
        iface.push_back(c->clip_out);
    }
    for (uint32_t i = 0; i < 32; i++)
        if ((o.out_mask >> i) & 1) {
            c->out_generic[i] = spv_emit_interface_variable(
                e, SPV_SC_OUTPUT, c->vec4_f32_type, c->u32_type, out_vertices, 0xFFFFFFFFu, i, 0);
            iface.push_back(c->out_generic[i]);
        }
    // Per-patch values: written by control programs, read by evaluation programs.
    uint32_t patch_storage = st == 1 ? SPV_SC_OUTPUT : SPV_SC_INPUT;
    if (outer) {
        c->tess_outer = spv_emit_interface_variable(e, patch_storage, c->f32_type, c->u32_type, 4,
                                                    11, 0, 1); // TessLevelOuter
        iface.push_back(c->tess_outer);
    }
    if (inner) {
        c->tess_inner = spv_emit_interface_variable(e, patch_storage, c->f32_type, c->u32_type, 2,
                                                    12, 0, 1); // TessLevelInner
        iface.push_back(c->tess_inner);
    }
    for (uint32_t p = 0; p < 30; p++)
        if (patch_attr[p]) {
            c->patch_attr[p] = spv_emit_interface_variable(e, patch_storage, c->vec4_f32_type,
                                                           c->u32_type, 0, 0xFFFFFFFFu, p, 1);
            iface.push_back(c->patch_attr[p]);
        }
    // Inputs are arrays over the patch's vertices in both stages, and tess_attribute reads element
    // 0 of them.
    if (position) {
        c->position_in = spv_emit_interface_variable(e, SPV_SC_INPUT, c->vec4_f32_type, c->u32_type,
                                                     32, SPV_BUILTIN_POSITION, 0, 0);
        iface.push_back(c->position_in);
    }
    for (uint32_t i = 0; i < 32; i++)
        if ((o.in_mask >> i) & 1) {
            c->in_vertex_type[i] = c->f32_type;
            c->in_vertex[i] = spv_emit_interface_variable(e, SPV_SC_INPUT, c->vec4_f32_type,
                                                          c->u32_type, 32, 0xFFFFFFFFu, i, 0);
            iface.push_back(c->in_vertex[i]);
        }
    // Declared without looking for a use: the scan above does not cover S2R, and system register
    // 29 loads this input in both stages.
    c->patch_vertices_input = spv_emit_builtin_input_u32(e, c->u32_type, 14); // PatchVertices
    iface.push_back(c->patch_vertices_input);
    // h_ast indexes the outputs by invocation in each control program, so the input is needed even
    // if the program does not ask for it. stage_declare may already have made it for S2R 17, and a
    // second one must not be added.
    if (st == 1 && !c->invocation_input) {
        c->invocation_input = spv_emit_builtin_input_u32(e, c->u32_type, BUILTIN_INVOCATION_ID);
        iface.push_back(c->invocation_input);
    }
    if (prim) {
        c->primitive_input = spv_emit_builtin_input_u32(e, c->u32_type, BUILTIN_PRIMITIVE_ID);
        iface.push_back(c->primitive_input);
    }
    if (st == 2 && coord) {
        c->tess_coord_input =
            spv_emit_builtin_input_vec3(e, spv_emit_type_vec3(e, c->f32_type), 13); // TessCoord
        iface.push_back(c->tess_coord_input);
    }
    bool writes_position = false;
    for (int64_t k = 11; k < c->n && st == 2; k++)
        if (!shader_is_sched(k) && decode(c->w[k])->id == O_AST && !bits(c->w[k], 31)) {
            uint32_t ad = bits(c->w[k], 20, 10), count = bits(c->w[k], 47, 2) + 1;
            // True if the stored range overlaps the position at 0x70 to 0x7F. Two words from 0x6C
            // end at 0x74 and do so; one word from 0x6C ends at 0x70 and does not.
            writes_position |= ad < 0x80 && ad + 4 * count > 0x70;
        }
    c->depth_fix = st == 2 && writes_position && !(o.clip_enable >> 31);
    if (c->depth_fix) {
        c->push = spv_emit_push_vec4(e, c->vec4_f32_type, c->f32_type, SHADER_PUSH_OFFSET,
                                     &c->push_pointer);
        iface.push_back(c->push);
    }
}

} // namespace

// Header words from 6 on hold one byte per attribute and two bits per component; attribute 5 is in
// word 7, bits 8 to 15. The first component with a mode decides for the whole vector, because one
// variable takes one interpolation. With no mode at all the answer is 2, perspective.
int ipa_interpolation(const uint32_t *sph, uint32_t i)
{
    uint32_t group = (sph[6 + i / 4] >> (8 * (i & 3))) & 0xFF;
    for (int k = 0; k < 4; k++) {
        uint32_t m = (group >> (2 * k)) & 3;
        if (m)
            return static_cast<int>(m);
    }
    return 2;
}

// Scans the program for what it reads, then declares those variables and adds each to iface for
// the entry point. It must run before stage_init_outputs and the instruction handlers, which take
// the ids it leaves in c. A fragment program that writes depth also needs c->function to be set
// already.
void stage_declare(DirectCtx *c, std::vector<uint32_t> &iface)
{
    SpvEmitter *e = &c->emit;
    const ShaderInfo &o = *c->si;
    int st = c->stage;
    bool lane = false, local_id = false, group_id = false, invocation = false, clock = false;
    bool coord = false, facing = false, point = false, layer = false, prim = false;
    bool sample_id = false, sample_mask = false, flip = false;
    for (int64_t k = 11; k < c->n; k++) {
        if (shader_is_sched(k))
            continue;
        uint64_t w = c->w[k];
        const Op *op = decode(w);
        switch (op->id) {
        case O_S2R: {
            uint32_t sr = bits(w, 20, 8);
            // These ranges mirror the cases of system_value; a register missing here would make it
            // load an input that was not declared.
            lane |= sr == 0 || (sr >= 56 && sr <= 60);
            local_id |= sr >= 32 && sr <= 35;
            group_id |= sr >= 37 && sr <= 39;
            invocation |= sr == 17;
            clock |= sr >= 80 && sr <= 83;
            break;
        }
        // Register 255 is only a clear in h_cs2r, so it does not call for the clock's types.
        case O_CS2R: clock |= bits(w, 20, 8) != 255; break;
        case O_VOTE:
        case O_SHFL: lane = true; break;
        case O_IPA: {
            uint32_t ad = bits(w, 28, 10);
            coord |= ad >= 0x70 && ad < 0x80;
            facing |= ad == 0x3FC;
            point |= ad == 0x2E0 || ad == 0x2E4;
            flip |= ad == 0x2E4;
            layer |= ad == 0x64;
            prim |= ad == 0x60;
            // h_ipa multiplies perspective attributes by the fourth component of the fragment
            // coordinate, so it is needed even if the program does not read its position.
            if (ad >= 0x80 && ad < 0x280 && ipa_interpolation(o.sph, (ad - 0x80) / 16) == 2)
                coord = true;
            break;
        }
        case O_PIXLD:
            sample_id |= bits(w, 31, 3) == 5;
            sample_mask |= bits(w, 31, 3) == 1;
            break;
        default: break;
        }
    }
    if (clock)
        c->vec2_u32_type = spv_emit_type_vec2(e, c->u32_type);
    if (local_id || group_id)
        c->vec3_u32_type = spv_emit_type_vec3(e, c->u32_type);
    if (lane) {
        c->subgroup_lane_input =
            spv_emit_builtin_input_u32(e, c->u32_type, BUILTIN_SUBGROUP_LOCAL_INVOCATION_ID);
        // Integer inputs of a fragment program cannot be interpolated and must be marked flat.
        if (st == 4)
            spv_emit_flat(e, c->subgroup_lane_input);
        iface.push_back(c->subgroup_lane_input);
    }
    if (local_id && st == 5) {
        c->local_id_input =
            spv_emit_builtin_input_vec3(e, c->vec3_u32_type, SPV_BUILTIN_LOCAL_INVOCATION_ID);
        iface.push_back(c->local_id_input);
    }
    if (group_id && st == 5) {
        c->group_id_input =
            spv_emit_builtin_input_vec3(e, c->vec3_u32_type, SPV_BUILTIN_WORKGROUP_ID);
        iface.push_back(c->group_id_input);
    }
    if (invocation && (st == 1 || st == 3)) {
        c->invocation_input = spv_emit_builtin_input_u32(e, c->u32_type, BUILTIN_INVOCATION_ID);
        iface.push_back(c->invocation_input);
    }
    if (st == 0 || st == 3)
        vertex_declare(c, iface);
    if (st == 1 || st == 2)
        tess_declare(c, iface);
    // The rest concerns fragment programs only.
    if (st != 4)
        return;

    for (int t = 0; t < 8; t++) {
        if (!frag_target_enabled(c, t))
            continue;
        uint32_t scalar = c->f32_type;
        // The shader's output type must agree with the numeric class of the target, so integer
        // targets get signed or unsigned vectors. The type is recorded because fragment_exit casts
        // the registers to it.
        if ((o.rt_int_mask >> t) & 1)
            scalar = (o.rt_sint_mask >> t) & 1 ? c->i32_type : c->u32_type;
        c->frag_out_type[t] = scalar;
        c->frag_out[t] = spv_emit_output_vec4(e, vec4_of(c, scalar), t);
        iface.push_back(c->frag_out[t]);
    }
    if (o.sph[19] & 2) {
        c->frag_depth = spv_emit_frag_depth_output(e, c->f32_type);
        // SPIR-V requires this execution mode in a program that writes the fragment depth.
        spv_emit_fragment_depth_replacing(e, c->function);
        iface.push_back(c->frag_depth);
    }
    if (o.sph[19] & 1) {
        c->sample_mask_out = spv_emit_interface_variable(e, SPV_SC_OUTPUT, c->u32_type, c->u32_type,
                                                         1, BUILTIN_SAMPLE_MASK, 0, 0);
        iface.push_back(c->sample_mask_out);
    }
    for (uint32_t i = 0; i < 32; i++) {
        // Inputs marked in in_unfed_mask get no variable, even if the program reads them; h_ipa
        // then supplies the constants.
        if (!((o.in_mask >> i) & 1) || ((o.in_unfed_mask >> i) & 1))
            continue;
        // The header numbers the modes 1 flat, 2 perspective, 3 linear; the builder takes
        // 0 perspective, 1 flat, 2 linear.
        int mode = ipa_interpolation(o.sph, i);
        int builder_mode = mode == 1 ? 1 : mode == 3 ? 2 : 0;
        c->in_generic[i] = spv_emit_input_vec4(e, c->vec4_f32_type, i, builder_mode);
        iface.push_back(c->in_generic[i]);
    }
    if (coord) {
        c->frag_coord = spv_emit_fragcoord_input(e, c->vec4_f32_type);
        iface.push_back(c->frag_coord);
    }
    if (facing) {
        c->front_facing = spv_emit_interface_variable(e, SPV_SC_INPUT, c->bool_type, c->u32_type, 0,
                                                      BUILTIN_FRONT_FACING, 0, 0);
        iface.push_back(c->front_facing);
    }
    if (point) {
        c->vec2_f32_type = spv_emit_type_vec2(e, c->f32_type);
        c->point_coord = spv_emit_interface_variable(e, SPV_SC_INPUT, c->vec2_f32_type, c->u32_type,
                                                     0, BUILTIN_POINT_COORD, 0, 0);
        iface.push_back(c->point_coord);
    }
    if (layer) {
        c->layer_input = spv_emit_builtin_input_u32(e, c->u32_type, SPV_BUILTIN_LAYER);
        iface.push_back(c->layer_input);
    }
    if (prim) {
        c->primitive_input = spv_emit_builtin_input_u32(e, c->u32_type, BUILTIN_PRIMITIVE_ID);
        spv_emit_flat(e, c->primitive_input);
        iface.push_back(c->primitive_input);
    }
    if (sample_id) {
        // SPIR-V ties the sample id input to this capability, so it is declared only when the
        // input is.
        spv_emit_capability(e, SPV_CAP_SAMPLE_RATE_SHADING);
        c->sample_id_input = spv_emit_builtin_input_u32(e, c->u32_type, SPV_BUILTIN_SAMPLE_ID);
        iface.push_back(c->sample_id_input);
    }
    if (sample_mask) {
        c->sample_mask_in = spv_emit_interface_variable(e, SPV_SC_INPUT, c->u32_type, c->u32_type,
                                                        1, BUILTIN_SAMPLE_MASK, 0, 0);
        spv_emit_flat(e, c->sample_mask_in);
        iface.push_back(c->sample_mask_in);
    }
    // The push block holds the alpha test (x, y, z) and the point-coordinate flip (w).
    if (frag_target_enabled(c, 0) || flip) {
        c->push = spv_emit_push_vec4(e, c->vec4_f32_type, c->f32_type, SHADER_PUSH_OFFSET_FRAGMENT,
                                     &c->push_pointer);
        iface.push_back(c->push);
    }
}

void stage_init_outputs(DirectCtx *c)
{
    // Control programs are left out because their outputs are arrays, which these plain stores do
    // not fit.
    if (c->stage != 0 && c->stage != 2 && c->stage != 3)
        return;
    SpvEmitter *e = &c->emit;
    uint32_t zero = fzero(c), one = spv_emit_constant_f32(e, c->f32_type, 1.0f);
    // The default (0, 0, 0, 1) must be stored before the program's own code, so that components it
    // does not write still have a defined value.
    uint32_t initial = spv_emit_vec4_construct(e, c->vec4_f32_type, zero, zero, zero, one);
    spv_emit_store(e, c->position_out, initial);
    for (uint32_t out : c->out_generic)
        if (out)
            spv_emit_store(e, out, initial);
    if (c->point_size_out)
        spv_emit_store(e, c->point_size_out, one);
    // Covers the whole array, including elements the program does not write. A distance of 0 does
    // not clip.
    for (uint32_t j = 0; j < c->clip_count; j++)
        spv_emit_store(e, spv_emit_output_element_pointer(e, c->f32_type, c->clip_out, k32(c, j)),
                       zero);
}

// Adds the fixed code for one exit of the program, at the point where its registers and outputs
// are final. A geometry program that is not passthrough needs nothing here, since each of its
// vertices was fixed when it was emitted.
void stage_exit(DirectCtx *c)
{
    if (c->stage == 4)
        fragment_exit(c);
    if (passthrough(c))
        geometry_passthrough(c);
    if ((c->stage == 0 || c->stage == 2) && c->depth_fix)
        vertex_depth_fix(c);
}

// A program that leaves the dispatch loop without EXIT (a return with an empty call stack,
// a branch to no block) still ends its primitive and fixes its depth; a fragment program
// stores no outputs on that path.
void stage_after_loop(DirectCtx *c)
{
    if (passthrough(c))
        geometry_passthrough(c);
    if ((c->stage == 0 || c->stage == 2) && c->depth_fix)
        vertex_depth_fix(c);
}

// Accepts every form it is asked about, without looking at the arguments.
bool stage_form_built(uint64_t, int, int)
{
    return true;
}

// Fills in the handlers of this stage code and leaves other entries of the table untouched. The
// three OUT forms share h_out, which tells them apart by the id in the Op it receives.
void stage_handlers(DirectHandler *t)
{
    t[O_S2R] = h_s2r;
    t[O_CS2R] = h_cs2r;
    t[O_IPA] = h_ipa;
    t[O_ALD] = h_ald;
    for (int id : {O_OUT_R, O_OUT_C, O_OUT_I})
        t[id] = h_out;
    t[O_AST] = h_ast;
    t[O_PIXLD] = h_pixld;
    t[O_AL2P] = h_al2p;
    t[O_ISBERD] = h_isberd;
}
