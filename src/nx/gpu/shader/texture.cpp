// Texture and surface instructions: sampling (TEX, TEXS, TXD), fetches (TLD, TLDS),
// gathers (TLD4, TLD4S), queries (TXQ, TMML) and surface loads, stores and atomics (SULD,
// SUST, SURED, SUATOM).
//
// The admission gave every texture use a slot and every surface use an image slot, and the
// declarations made one descriptor per slot; a handler finds its slot again by the same
// key, reads coordinates, level, offsets and the depth reference from the registers in the
// order the encoding fixes, emits the image instruction and writes the components back.
// A 1D texture is declared 2D: samples read it at y = 0.5, fetches at y = 0. Outside the
// fragment stage every sample takes an explicit level. A depth compare on a slot whose image
// the renderer reports to be a colour format is done here on the texel's red component. A
// member of the indexed table takes its element anew before each instruction, from the index
// its handle's LDC stored, through the table's map.
#include "nx/gpu/shader/handlers.h"
#include "nx/gpu/shader/resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t bits(uint64_t w, int lo, int n = 1)
{
    return sh_bits(w, lo, n);
}

// ---- Types and small values ----

uint32_t vec2f(DirectCtx *c)
{
    // SPIR-V forbids declaring the same non-aggregate type twice, so each vector type's id is kept
    // in the context after its first use, and zero means not declared yet.
    if (!c->vec2_f32_type)
        c->vec2_f32_type = spv_emit_type_vec2(&c->emit, c->f32_type);
    return c->vec2_f32_type;
}
uint32_t vec3f(DirectCtx *c)
{
    if (!c->vec3_f32_type)
        c->vec3_f32_type = spv_emit_type_vec3(&c->emit, c->f32_type);
    return c->vec3_f32_type;
}
uint32_t vec2i(DirectCtx *c)
{
    if (!c->vec2_i32_type)
        c->vec2_i32_type = spv_emit_type_vec2(&c->emit, c->i32_type);
    return c->vec2_i32_type;
}
uint32_t vec3i(DirectCtx *c)
{
    if (!c->vec3_i32_type)
        c->vec3_i32_type = spv_emit_type_vec3(&c->emit, c->i32_type);
    return c->vec3_i32_type;
}
uint32_t vec4i(DirectCtx *c)
{
    if (!c->vec4_i32_type)
        c->vec4_i32_type = spv_emit_type_vec4(&c->emit, c->i32_type);
    return c->vec4_i32_type;
}
uint32_t glsl(DirectCtx *c)
{
    // The extended instruction set is imported on first use and its id shared by later users, so a
    // shader that needs none of it carries no import.
    if (!c->glsl)
        c->glsl = spv_emit_glsl450_import(&c->emit);
    return c->glsl;
}
uint32_t kf(DirectCtx *c, float v)
{
    return spv_emit_constant_f32(&c->emit, c->f32_type, v);
}
uint32_t ki(DirectCtx *c, int32_t v)
{
    // The emitter takes the constant as a bit pattern, so -1 is passed as 0xFFFFFFFF and gets its
    // sign from the i32 type.
    return spv_emit_constant_u32(&c->emit, c->i32_type, static_cast<uint32_t>(v));
}
// Reinterprets the register's bits without converting the number: a register holding 0x3F800000
// reads as 1.0.
uint32_t freg(DirectCtx *c, uint32_t r)
{
    return spv_emit_bitcast(&c->emit, c->f32_type, reg_read(c, r));
}
uint32_t ireg(DirectCtx *c, uint32_t r)
{
    return spv_emit_bitcast(&c->emit, c->i32_type, reg_read(c, r));
}
// `type` is the type v already has, not the one wanted; a value that is already u32 passes through
// without an instruction.
uint32_t as_u32(DirectCtx *c, uint32_t v, uint32_t type)
{
    return type == c->u32_type ? v : spv_emit_bitcast(&c->emit, c->u32_type, v);
}
// Takes two to four components, and a count other than 2 or 3 reads all four entries of v. A 1D
// coordinate reaches it with its filler y, so a count of one does not arise from the coordinate
// readers.
uint32_t fvec(DirectCtx *c, const uint32_t *v, uint32_t n)
{
    SpvEmitter *e = &c->emit;
    if (n == 2)
        return spv_emit_vec2_construct(e, vec2f(c), v[0], v[1]);
    if (n == 3)
        return spv_emit_vec3_construct(e, vec3f(c), v[0], v[1], v[2]);
    return spv_emit_vec4_construct(e, c->vec4_f32_type, v[0], v[1], v[2], v[3]);
}
uint32_t ivec(DirectCtx *c, const uint32_t *v, uint32_t n)
{
    SpvEmitter *e = &c->emit;
    // A single coordinate stays a scalar, because SPIR-V has no one-component vector.
    if (n == 1)
        return v[0];
    if (n == 2)
        return spv_emit_vec2_construct(e, vec2i(c), v[0], v[1]);
    if (n == 3)
        return spv_emit_vec3_construct(e, vec3i(c), v[0], v[1], v[2]);
    return spv_emit_vec4_construct(e, vec4i(c), v[0], v[1], v[2], v[3]);
}

void query_capability(DirectCtx *c)
{
    // Declared once per module. A handler that emits a size, level or lod query has to come
    // through here first, since those instructions need the capability.
    if (!c->tex_query_cap) {
        spv_emit_image_query_capability(&c->emit);
        c->tex_query_cap = true;
    }
}

// ---- Slots ----

struct Slot {
    // Index shared by the admission's `tex` array and the context's `sampler`, `sampled_type`,
    // `tex_index` and `tex_table` arrays.
    int s;
    uint32_t scalar; // f32, i32 or u32
    uint32_t vec4;   // the result vector of that scalar
    bool hw_compare; // declared as a depth image
    bool emulate;    // a depth compare on a colour image, done in the shader
    // Meaningful only when `emulate` is set and `indexed` is not; an indexed slot reads its
    // function from the element's metadata at run time.
    uint32_t func;   // its compare function
    // The type is 0 for 1D, 1 for 2D, 2 for 3D and 3 for cube. `array` is 0 or 1, so it can be
    // added to register numbers and component counts.
    uint32_t type, array;
    bool indexed; // an element of the indexed table, chosen before the instruction
};

// Stops the process when a handler's key and the admission's disagree. Because it does not return,
// callers use the slot index after the check without another test.
[[noreturn]] void lost_slot(const char *what)
{
    fprintf(stderr, "shader translator: no %s slot for an admitted instruction\n", what);
    abort();
}

// ---- The indexed table ----

// Selects the table element of an indexed slot from its index variable, anew before every
// instruction: the index (at most 255) goes through the table's map to the element.
void direct_swap_element(DirectCtx *c, int s)
{
    SpvEmitter *e = &c->emit;
    // The variable was filled by the handle's LDC, which may lie far from this instruction, so the
    // index is loaded here instead of being carried as an id.
    uint32_t index = spv_emit_load(e, c->u32_type, c->tex_index[s]);
    // Each table owns 256 map entries, so the clamp keeps a large index from reading the next
    // table's part. For table 1 and index 300 the index becomes 255 and `flat` 511, which is
    // component 3 of vector 127.
    uint32_t last = k32(c, 255);
    index = sel(c, cmp2(c, OP_U_LESS_THAN, last, index), last, index);
    uint32_t flat = op2(c, OP_I_ADD, k32(c, c->tex_table[s] * 256), index);
    index = spv_emit_uniform_component(e, c->tex_map_pointer, c->tex_map_buffer, c->zero,
                                       op2(c, OP_SHIFT_RIGHT_LOGICAL, flat, k32(c, 2)),
                                       op2(c, OP_BITWISE_AND, flat, k32(c, 3)), c->u32_type);
    // Kept for `element_metadata`, which describes whichever element was selected last.
    c->active_index = index;
    // Replacing the slot's sampler id lets the sampling, fetch and query code treat an indexed
    // slot like any other.
    c->sampler[s] = spv_emit_sampler_array_element(e, c->sampled_type[s], c->texture_array, index);
    // The depth array is indexed by the same element number as the colour array, so both ids refer
    // to one table member.
    if (c->depth_array)
        c->depth_sampler = spv_emit_sampler_array_element(e, c->depth_type, c->depth_array, index);
    // Stored plus one so that zero means no selection yet; `direct_offset_coords` checks it before
    // it relies on `depth_sampler`.
    c->swapped = static_cast<uint32_t>(s) + 1;
}

// The metadata word of the current element: its compare function and its depth flag.
uint32_t element_metadata(DirectCtx *c)
{
    // Valid only after `direct_swap_element` has run for the slot in use. The words are packed
    // four to a vector, so element 6 is component 2 of vector 1.
    uint32_t index = c->active_index;
    return spv_emit_uniform_component(&c->emit, c->tex_func_pointer, c->tex_func_buffer, c->zero,
                                      op2(c, OP_SHIFT_RIGHT_LOGICAL, index, k32(c, 2)),
                                      op2(c, OP_BITWISE_AND, index, k32(c, 3)), c->u32_type);
}

// Tests bit 3 of the metadata; the three bits below it hold the compare function. The result is a
// run-time boolean, so callers compute both the colour and the depth result and select between
// them.
uint32_t indexed_is_depth(DirectCtx *c)
{
    uint32_t bit = op2(c, OP_BITWISE_AND, element_metadata(c), k32(c, 8));
    return spv_emit_i_not_equal(&c->emit, c->bool_type, bit, c->zero);
}

// The key the admission used for the texture slot of this instruction.
struct Key {
    // `kind` is 0 for an ordinary use, or the flag for a multisample or raw one. It is part of the
    // key, so the same handle used in two ways gives two different keys.
    uint32_t type, array, shadow, kind;
    bool bindless;
    // Read only when `bindless` is set; 255 stands for no register.
    uint32_t handle_reg;
};

// Decodes type, array, compare and handle fields from the instruction word. The result has to
// equal the key the admission built, or `texture_slot` finds no slot and aborts. The initial
// values suit encodings with the type in bits 29 and 30 and the array flag in bit 28; the cases
// override what differs.
Key key_of(uint64_t w, int id)
{
    Key k{bits(w, 29, 2), bits(w, 28), 0, 0, false, 255};
    switch (id) {
    case O_TEX:
    case O_TLD4: k.shadow = bits(w, 50); break;
    case O_TEX_B:
    case O_TLD4_B:
        k.shadow = bits(w, 50);
        k.bindless = true;
        k.handle_reg = bits(w, 20, 8);
        break;
    // Bit 50 marks a multisample fetch here, while in TEX and TLD4 the same bit marks a depth
    // compare.
    case O_TLD: k.kind = bits(w, 50) ? SHTEX_MS : 0; break;
    case O_TLD_B:
        k.kind = bits(w, 50) ? SHTEX_MS : 0;
        k.bindless = true;
        k.handle_reg = bits(w, 20, 8);
        break;
    case O_TMML_B:
        k.bindless = true;
        k.handle_reg = bits(w, 20, 8);
        break;
    // The handle is in the register that otherwise holds the first coordinate, so `h_txd` starts
    // reading coordinates one register later.
    case O_TXD_B:
        k.bindless = true;
        k.handle_reg = bits(w, 8, 8);
        break;
    // A query names no texture type, so it is keyed as a plain 2D texture. The handle register is
    // filled in for the bound form too, but is ignored there.
    case O_TXQ:
    case O_TXQ_B:
        k.type = 1;
        k.array = 0;
        k.bindless = id == O_TXQ_B;
        k.handle_reg = bits(w, 8, 8);
        break;
    case O_TLD4S:
        k.type = 1;
        k.array = 0;
        k.shadow = bits(w, 50);
        break;
    case O_TEXS: {
        // TEXS packs type, array and compare into one 4-bit encoding. Encoding 9, for instance,
        // gives type 1 with both array and compare set, and 12 gives type 3 with neither.
        static const uint8_t ty[16] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 0, 0};
        uint32_t enc = bits(w, 53, 4);
        k.type = ty[enc];
        k.array = enc >= 7 && enc <= 9;
        k.shadow = (enc >= 4 && enc <= 6) || enc == 9;
        break;
    }
    case O_TLDS: {
        uint32_t enc = bits(w, 53, 4);
        // Encodings 0 and 1 are 1D, 7 is 3D and the rest 2D; 6 is the multisample form and 8 the
        // arrayed one.
        k.type = enc <= 1 ? 0 : enc == 7 ? 2 : 1;
        k.array = enc == 8;
        k.kind = enc == 6 ? SHTEX_MS : 0;
        break;
    }
    // Surface loads with two coordinates are done as texel fetches, so they hold a texture slot;
    // the one-coordinate load takes an image slot instead.
    case O_SULD:
        k.type = 1;
        k.array = 0;
        k.kind = bits(w, 52) ? SHTEX_RAW : 0;
        break;
    default: break;
    }
    return k;
}

// Finds the slot of a texture instruction and works out how its results are typed and compared. A
// bound texture is located by the offset in the instruction, a bindless one by tracing its handle
// register back to the constant buffer it was loaded from. For an indexed slot it also emits the
// element selection, so it must run before the handler uses the slot's sampler.
Slot texture_slot(DirectCtx *c, uint64_t w, int64_t at, int id)
{
    const ShaderInfo &o = *c->si;
    Key key = key_of(w, id);
    uint32_t offset = bits(w, 36, 13), bank = 0, bank2 = 0, off2 = 0, handles = 1;
    uint32_t marker = 0, ldc = 0;
    if (key.bindless) {
        int ix = direct_indexed_handle(c->w, c->n, at, key.handle_reg, c->stage, &ldc);
        if (ix) {
            // A table member: its location is the table's own load.
            marker = static_cast<uint32_t>(ix) & ~3u;
            // `ldc` is the position of the load plus one, which leaves zero free for no load.
            uint64_t l = c->w[ldc - 1];
            bank = bits(l, 36, 5);
            // The load gives a signed byte offset and the key counts 4-byte words, so 0x20 becomes
            // 8.
            offset = static_cast<uint32_t>(sh_sbits(l, 20, 16) / 4);
        } else {
            int got = direct_track_image_handle_pair(c->w, c->n, at, key.handle_reg, &bank, &offset,
                                                     &bank2, &off2, 0);
            // The result is both the success test and the number of handles; that number and the
            // second location become part of the key.
            if (!got)
                lost_slot("bindless texture");
            handles = static_cast<uint32_t>(got);
        }
    }
    // Looking the key up in a copy finds the slot the admission made without adding one.
    ShTex copy[SHADER_MAX_TEX];
    memcpy(copy, o.tex, sizeof(copy));
    int count = o.ntex;
    int s = direct_add_typed_slot(copy, &count, offset, key.type, key.array, key.shadow, key.kind,
                                  key.bindless, bank, handles, bank2, off2, marker, ldc);
    // `count` starts at `ntex`, so an index at or beyond it means the lookup appended a new entry
    // to the copy: the admission had no slot for this key.
    if (s < 0 || s >= o.ntex)
        lost_slot("texture");
    Slot sl{};
    sl.s = s;
    sl.type = key.type;
    sl.array = key.array;
    sl.scalar = c->f32_type;
    sl.vec4 = c->vec4_f32_type;
    // SPIR-V requires the result type of a sample or fetch to match the image's sampled type, so
    // integer textures need integer result vectors.
    if ((o.tex_int_mask >> s) & 1) {
        bool sgn = (o.tex_sint_mask >> s) & 1;
        sl.scalar = sgn ? c->i32_type : c->u32_type;
        sl.vec4 = sgn ? vec4i(c) : c->vec4_u32_type;
    }
    if (o.tex[s].flags & SHTEX_INDEXED) {
        // The table's colour array is declared without compare; a compare is done both in the
        // shader and on the depth array's element, and the element's metadata picks one.
        sl.indexed = true;
        sl.emulate = o.tex[s].shadow != 0;
        direct_swap_element(c, s);
        return sl;
    }
    bool colour = (o.tex_dc_color_mask >> s) & 1;
    // A compare goes one of two ways: by the sampler when the image is a depth format, or in the
    // shader when the renderer reported a colour format.
    sl.hw_compare = o.tex[s].shadow && !colour;
    sl.emulate = o.tex[s].shadow && colour;
    if (sl.emulate) {
        // Ten 3-bit functions fit the word; later colour-compare slots use less or equal.
        uint64_t below = o.tex_dc_color_mask & ((uint64_t{1} << s) - 1);
        // The functions are packed in the order of the colour-compare slots, not by slot number.
        // With mask 0b1010 and slot 3, one such slot lies below, so n is 1 and the function is in
        // bits 3 to 5.
        int n = __builtin_popcountll(below);
        sl.func = n >= 10 ? 3 : (o.tex_dc_color_funcs >> (3 * n)) & 7;
    }
    return sl;
}

// The one-coordinate SULD and the atomics ask with `u32_use` set, SUST without it. The surface
// type in bits 33 to 35 takes part in the lookup as well.
int image_slot(DirectCtx *c, uint64_t w, bool u32_use)
{
    int s = direct_image_slot(c->si, bits(w, 36, 13), 0, 0, u32_use ? 1 : 0, bits(w, 33, 3));
    if (s >= c->si->nimg)
        lost_slot("image");
    return s;
}

// ---- Components ----

uint32_t texture_component(DirectCtx *c, uint32_t v, uint32_t scalar, uint32_t i)
{
    // `scalar` must be the component type of v; the result is the raw bits, ready for a register.
    return as_u32(c, spv_emit_vec4_extract(&c->emit, scalar, v, i), scalar);
}

// A component (as u32 bits) as float: unchanged for float textures, converted otherwise.
uint32_t texture_float_component(DirectCtx *c, uint32_t bits32, uint32_t scalar)
{
    // This is a numeric conversion without normalising: the bits 0xFFFFFFFF give -1.0 from a
    // signed texture and about 4294967296.0 from an unsigned one.
    SpvEmitter *e = &c->emit;
    if (scalar == c->f32_type)
        return spv_emit_bitcast(e, c->f32_type, bits32);
    if (scalar == c->i32_type)
        return spv_emit_convert_s_to_f(e, c->f32_type, spv_emit_bitcast(e, c->i32_type, bits32));
    return spv_emit_convert_u_to_f(e, c->f32_type, bits32);
}

// Two floats become one register of half floats, the first in the low 16 bits: 1.0 and 0.5 give
// 0x38003C00.
uint32_t pack_texture_halves(DirectCtx *c, uint32_t first, uint32_t second)
{
    uint32_t v = spv_emit_vec2_construct(&c->emit, vec2f(c), first, second);
    return spv_emit_glsl_unary(&c->emit, c->u32_type, glsl(c), SPV_GLSL_PACK_HALF2X16, v);
}

// Components R, G, B, A by the mask into Rd, Rd+1, ...: once the next register would be RZ
// the rest are dropped.
void write_mask(DirectCtx *c, uint32_t rd, uint32_t mask, const uint32_t comp[4])
{
    // The chosen components are packed without gaps: mask 0b1010 with Rd = 4 puts G in R4 and A in
    // R5.
    uint32_t r = rd;
    for (uint32_t i = 0; i < 4; i++) {
        if (!((mask >> i) & 1))
            continue;
        if (r >= 255)
            break;
        reg_write(c, r++, comp[i]);
    }
}

// A compare result as the four components: R, G and B the result, A 1.0.
void compare_components(DirectCtx *c, uint32_t result_f32, uint32_t out[4])
{
    uint32_t r = spv_emit_bitcast(&c->emit, c->u32_type, result_f32);
    out[0] = out[1] = out[2] = r;
    // 0x3F800000 is the bit pattern of 1.0.
    out[3] = k32(c, 0x3F800000);
}

// Emits `reference` func `texel` and turns the boolean into 1.0 or 0.0. The operand order matters:
// function 3 passes when the reference is less than or equal to the texel.
uint32_t dc_compare(DirectCtx *c, uint32_t func, uint32_t reference, uint32_t texel)
{
    // Functions 0 to 6 keep their number as condition codes; 7 maps to 15, because the condition
    // numbering is wider than three bits.
    static const uint32_t condition[8] = {0, 1, 2, 3, 4, 5, 6, 15};
    SpvEmitter *e = &c->emit;
    uint32_t t = spv_emit_fcompare(e, c->bool_type, condition[func & 7], reference, texel);
    return spv_emit_select(e, c->f32_type, t, kf(c, 1.0f), kf(c, 0.0f));
}

// The compare of an indexed element by its metadata's function; 3 (less or equal) is the
// default the other functions replace.
uint32_t dc_compare_indexed(DirectCtx *c, uint32_t reference, uint32_t texel)
{
    SpvEmitter *e = &c->emit;
    uint32_t func = op2(c, OP_BITWISE_AND, element_metadata(c), k32(c, 7));
    uint32_t r = dc_compare(c, 3, reference, texel);
    // The function is known only at run time, so every compare is emitted and a chain of selects
    // keeps the matching one. When the function is 3 no select matches and the initial result
    // remains.
    for (uint32_t f : {0u, 1u, 2u, 4u, 5u, 6u, 7u})
        r = spv_emit_select(e, c->f32_type, spv_emit_i_equal(e, c->bool_type, func, k32(c, f)),
                            dc_compare(c, f, reference, texel), r);
    return r;
}

uint32_t emulated_compare(DirectCtx *c, const Slot &sl, uint32_t reference, uint32_t texel)
{
    return sl.indexed ? dc_compare_indexed(c, reference, texel)
                      : dc_compare(c, sl.func, reference, texel);
}

// ---- Coordinates ----

struct Coords {
    uint32_t v[4]; // components (float or signed integer)
    // After `read_coords` this is at least 2, since a 1D coordinate gets a filler y, and at most
    // 4, for a cube with a layer.
    uint32_t n;
    uint32_t next; // the register after the ones read
};

// The number of coordinate registers a type takes, without the layer; a cube takes three for its
// direction.
uint32_t dims(uint32_t type)
{
    return type == 0 ? 1 : type == 1 ? 2 : 3;
}

// From register r on: the layer first when arrayed, then x, y, z; the layer goes last.
Coords read_coords(DirectCtx *c, uint32_t r, uint32_t type, uint32_t array, bool fetch)
{
    SpvEmitter *e = &c->emit;
    Coords co{};
    uint32_t layer = 0;
    if (array) {
        // Only the low 16 bits hold the layer; TXD, for one, keeps offsets in the upper half of
        // the same register. For a 2D array read from R4, the layer comes from R4, x from R5 and y
        // from R6, and v ends up as x, y, layer.
        uint32_t raw = op2(c, OP_BITWISE_AND, reg_read(c, r), k32(c, 0xFFFF));
        layer = fetch ? spv_emit_bitcast(e, c->i32_type, raw)
                      : spv_emit_convert_u_to_f(e, c->f32_type, raw);
        r++;
    }
    for (uint32_t i = 0; i < dims(type); i++)
        co.v[co.n++] = fetch ? ireg(c, r + i) : freg(c, r + i);
    r += dims(type);
    // The filler y goes in before the layer because SPIR-V expects the layer as the last
    // component. 0.5 is the centre of the only row, and a fetch counts texels from 0.
    if (type == 0)
        co.v[co.n++] = fetch ? ki(c, 0) : kf(c, 0.5f);
    if (array)
        co.v[co.n++] = layer;
    co.next = r;
    return co;
}

// The signed 4-bit offset fields of a register (x bits 0-3, y 4-7, z 8-11), at run time.
void offset_fields(DirectCtx *c, uint32_t value_i32, uint32_t shift, uint32_t n, uint32_t out[3])
{
    // `shift` is the position of the x field: TEX and TLD keep it at bit 0, TXD at bit 16. A field
    // of 0xF extracts as -1.
    for (uint32_t i = 0; i < n; i++)
        out[i] = spv_emit_bitfield_sextract(&c->emit, c->i32_type, value_i32, ki(c, shift + 4 * i),
                                            ki(c, 4));
}

// Shifting left by 28 drops all but the low four bits, so callers pass a shifted value without
// masking it: 0xF gives -1, and 0x17 gives 7.
int32_t sext4(uint32_t v)
{
    return static_cast<int32_t>(v << 28) >> 28;
}

// A ConstOffset of the offset fields of a known register value.
uint32_t const_offset(DirectCtx *c, uint32_t value, uint32_t shift, uint32_t type)
{
    SpvEmitter *e = &c->emit;
    // A ConstOffset operand must be built from constants, hence constant composites instead of
    // constructed vectors. A value of 0x1F at shift 0 gives x = -1 and y = 1; a 1D texture,
    // declared 2D, gets y = 0.
    uint32_t x = ki(c, sext4(value >> shift)),
             y = ki(c, type == 0 ? 0 : sext4(value >> (shift + 4)));
    if (type == 2)
        return spv_emit_constant_vec3(e, vec3i(c), x, y, ki(c, sext4(value >> (shift + 8))));
    return spv_emit_constant_vec2(e, vec2i(c), x, y);
}

// Moves float coordinates by offset / size of the level, for offsets known only at run time
// (a sample cannot take a dynamic Offset).
void direct_offset_coords(DirectCtx *c, Coords &co, const uint32_t *offsets, uint32_t count,
                          const Slot &sl, uint32_t level_i32)
{
    SpvEmitter *e = &c->emit;
    query_capability(c);
    // The size query of an arrayed image returns the layer count as an extra last component, so
    // the result type has to be one wider.
    uint32_t size_n = (sl.type == 2 ? 3 : 2) + sl.array;
    uint32_t size_type = size_n == 2 ? vec2i(c) : vec3i(c);
    uint32_t size = spv_emit_image_query_size_lod(e, size_type, c->sampled_type[sl.s],
                                                  c->sampler[sl.s], level_i32);
    // The colour and depth elements can differ in size, so the size comes from the one the
    // metadata flag names. The `swapped` test makes sure `depth_sampler` belongs to this slot's
    // selection.
    if (sl.indexed && c->depth_array && c->swapped == static_cast<uint32_t>(sl.s) + 1) {
        uint32_t depth =
            spv_emit_image_query_size_lod(e, size_type, c->depth_type, c->depth_sampler, level_i32);
        size = spv_emit_select(e, size_type, indexed_is_depth(c), depth, size);
    }
    // `count` leaves out the layer and the filler y of a 1D texture, so neither is moved. An
    // offset of 2 on a width of 256 adds 0.0078125 to x.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t extent =
            spv_emit_convert_s_to_f(e, c->f32_type, spv_emit_vec4_extract(e, c->i32_type, size, i));
        uint32_t moved = spv_emit_fdiv(e, c->f32_type,
                                       spv_emit_convert_s_to_f(e, c->f32_type, offsets[i]), extent);
        co.v[i] = spv_emit_fadd(e, c->f32_type, co.v[i], moved);
    }
}

// ---- Sampling ----

// A sample with an optional depth reference; four u32 components (a compare gives the
// result three times and 1.0).
void sample_dref(DirectCtx *c, const Slot &sl, uint32_t coords, uint32_t dref, int mode,
                 uint32_t level, uint32_t offset, uint32_t out[4])
{
    SpvEmitter *e = &c->emit;
    // No valid SPIR-V id is 0, so a zero `dref` can mean that there is no reference. Modes are 0
    // for an implicit level, 1 for an explicit level and 2 for a bias.
    if (dref && sl.hw_compare) {
        uint32_t v = spv_emit_sample_image(e, c->f32_type, c->sampled_type[sl.s], c->sampler[sl.s],
                                           coords, dref, mode, level, offset, 0);
        compare_components(c, v, out);
        return;
    }
    uint32_t v = spv_emit_sample_image(e, sl.vec4, c->sampled_type[sl.s], c->sampler[sl.s], coords,
                                       0, mode, level, offset, 0);
    if (dref) {
        uint32_t texel =
            texture_float_component(c, texture_component(c, v, sl.scalar, 0), sl.scalar);
        uint32_t r = emulated_compare(c, sl, dref, texel);
        // The depth array is sampled as well, with the same operands, and the element's flag
        // selects between its compare and the emulated one; both are computed whichever is kept.
        if (sl.indexed) {
            uint32_t hw = spv_emit_sample_image(e, c->f32_type, c->depth_type, c->depth_sampler,
                                                coords, dref, mode, level, offset, 0);
            r = spv_emit_select(e, c->f32_type, indexed_is_depth(c), hw, r);
        }
        compare_components(c, r, out);
        return;
    }
    for (uint32_t i = 0; i < 4; i++)
        out[i] = texture_component(c, v, sl.scalar, i);
}

// Explicit level outside the fragment stage: the given level, the bias as the level, or 0.
void stage_lod(DirectCtx *c, int &mode, uint32_t &level)
{
    // Stage 4 is the fragment stage, where derivatives exist and implicit levels and biases work.
    // Elsewhere mode 0 becomes level 0, a bias is used as the level itself, and an explicit level
    // stays as it is.
    if (c->stage == 4)
        return;
    if (mode == 0)
        level = kf(c, 0.0f);
    mode = 1;
}

// Samples with full operands. From Rb on the registers come in a fixed order: handle (bindless
// form only), level or bias, offsets, depth reference. Each is present only when its field asks
// for it, so every read advances `rb` and the reads must stay in this order.
void h_tex(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    bool b = op->id == O_TEX_B;
    Slot sl = texture_slot(c, w, k, op->id);
    uint32_t rb = bits(w, 20, 8) + (b ? 1 : 0);
    uint32_t lod_mode = b ? bits(w, 37, 3) : bits(w, 55, 3);
    bool aoffi = b ? bits(w, 36) : bits(w, 54);
    Coords co = read_coords(c, bits(w, 8, 8), sl.type, sl.array, false);
    int mode = 0;
    uint32_t level = 0;
    // Mode 1 means level zero and takes no register. From 2 on a register follows, which holds a
    // bias for modes 2 and 6 and a level for the others.
    if (lod_mode == 1) {
        mode = 1;
        level = kf(c, 0.0f);
    } else if (lod_mode >= 2) {
        level = freg(c, rb++);
        mode = lod_mode == 2 || lod_mode == 6 ? 2 : 1;
    }
    stage_lod(c, mode, level);
    uint32_t offset = 0;
    if (aoffi) {
        uint32_t r = rb++, value = 0;
        uint32_t n = sl.type == 2 ? 3 : 2;
        // An offset whose register is traced to a constant becomes a ConstOffset. Otherwise the
        // coordinates themselves are moved and `offset` stays 0, so the offset is not applied
        // twice.
        if (direct_track_const(c->w, c->n, k, r, &value, 0)) {
            offset = const_offset(c, value, 0, sl.type);
        } else {
            uint32_t offs[3];
            offset_fields(c, ireg(c, r), 0, n, offs);
            uint32_t lvl = ki(c, 0);
            // The size query needs a whole, non-negative level, so the level is clamped at 0 and
            // truncated: 2.7 queries level 2. With an implicit level or a bias the size of level 0
            // is used.
            if (mode == 1) {
                uint32_t clamped = spv_emit_glsl_binary(e, c->f32_type, glsl(c), SPV_GLSL_FMAX,
                                                        level, kf(c, 0.0f));
                lvl = spv_emit_convert_f_to_s(e, c->i32_type, clamped);
            }
            direct_offset_coords(c, co, offs, sl.type == 0 ? 1 : n, sl, lvl);
        }
    }
    // The reference is the last operand, so this read has to follow the level and offset reads
    // that advance `rb`.
    uint32_t dref = bits(w, 50) ? freg(c, rb++) : 0;
    uint32_t out[4];
    sample_dref(c, sl, fvec(c, co.v, co.n), dref, mode, level, offset, out);
    write_mask(c, bits(w, 0, 8), bits(w, 31, 4), out);
}

// The TEXS and TLDS component tables: which components go to which destination.
struct TexsPlan {
    uint32_t comp[4]; // component indices in order
    uint32_t n;
};

TexsPlan texs_plan(uint64_t w)
{
    // Indexed by the selector in bits 50 to 52 when there is a single destination field; 9 marks
    // an unused second entry. Selector 5 gives R and A, selector 2 only B.
    static const uint8_t one[8][2] = {{0, 9}, {1, 9}, {2, 9}, {3, 9},
                                      {0, 1}, {0, 3}, {1, 3}, {2, 3}};
    static const uint8_t three[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    TexsPlan p{};
    // A second destination of 255 (RZ) means one or two components. Otherwise bit 52 asks for all
    // four, and without it bits 50 and 51 choose three: selector 2 gives R, B and A.
    if (bits(w, 28, 8) == 255) {
        uint32_t s = bits(w, 50, 3);
        for (uint32_t i = 0; i < 2; i++)
            if (one[s][i] < 4)
                p.comp[p.n++] = one[s][i];
    } else if (bits(w, 52)) {
        for (uint32_t i = 0; i < 4; i++)
            p.comp[p.n++] = i;
    } else {
        for (uint32_t i = 0; i < 3; i++)
            p.comp[p.n++] = three[bits(w, 50, 2)][i];
    }
    return p;
}

// Writes the planned components either as whole registers (bit 59) or as pairs of half floats.
// `scalar` must describe the bits in `comp`, because the half form converts integers to float
// before packing.
void texs_store(DirectCtx *c, uint64_t w, const uint32_t comp[4], uint32_t scalar)
{
    TexsPlan p = texs_plan(w);
    uint32_t rd = bits(w, 0, 8), rd2 = bits(w, 28, 8);
    if (bits(w, 59)) {
        // The first two components go to Rd and Rd+1, the others to Rd2 and Rd2+1; 255 marks a
        // destination to drop. With Rd = 4 and Rd2 = 8 they land in R4, R5, R8 and R9.
        uint32_t dest[4] = {rd, rd < 254 ? rd + 1 : 255, rd2, rd2 < 254 ? rd2 + 1 : 255};
        for (uint32_t i = 0; i < p.n; i++)
            if (dest[i] < 255)
                reg_write(c, dest[i], comp[p.comp[i]]);
        return;
    }
    uint32_t f[4];
    // Missing components are filled with 0.0, so a single component leaves the upper half of its
    // register zero.
    for (uint32_t i = 0; i < 4; i++)
        f[i] = i < p.n ? texture_float_component(c, comp[p.comp[i]], scalar) : kf(c, 0.0f);
    if (rd < 255)
        reg_write(c, rd, pack_texture_halves(c, f[0], f[1]));
    if (p.n > 2 && rd2 < 255)
        reg_write(c, rd2, pack_texture_halves(c, f[2], f[3]));
}

// Samples with the compact encoding, in which one 4-bit field fixes the texture type, the level
// mode and the place of each operand. The switch only gathers operands; the sample and the store
// are the same for all encodings.
void h_texs(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    Slot sl = texture_slot(c, w, k, op->id);
    uint32_t enc = bits(w, 53, 4), ra = bits(w, 8, 8), rb = bits(w, 20, 8);
    // Level 0 with mode 1 is the starting point, so the level-zero encodings change nothing and
    // the implicit ones only set the mode to 0.
    uint32_t v[4] = {}, n = 0, dref = 0, level = kf(c, 0.0f);
    int mode = 1;
    auto xy_pair = [&] {
        v[n++] = freg(c, ra);
        v[n++] = freg(c, ra + 1);
    };
    switch (enc) {
    case 0:
        v[n++] = freg(c, ra);
        v[n++] = kf(c, 0.5f);
        break;
    case 1:
    case 2:
        v[n++] = freg(c, ra);
        v[n++] = freg(c, rb);
        mode = enc == 1 ? 0 : 1;
        break;
    case 3:
        xy_pair();
        level = freg(c, rb);
        break;
    case 4:
    case 6:
        xy_pair();
        dref = freg(c, rb);
        mode = enc == 4 ? 0 : 1;
        break;
    case 5:
        xy_pair();
        // This form needs both a level and a reference: the level is in Rb and the reference in
        // Rb+1.
        level = freg(c, rb);
        dref = freg(c, rb + 1);
        break;
    case 7:
    case 8:
    case 9: {
        // The arrayed forms take the layer from Ra, x from Ra+1 and y from Rb; a reference follows
        // in Rb+1.
        uint32_t layer = spv_emit_convert_u_to_f(
            &c->emit, c->f32_type, op2(c, OP_BITWISE_AND, reg_read(c, ra), k32(c, 0xFFFF)));
        v[n++] = freg(c, ra + 1);
        v[n++] = freg(c, rb);
        v[n++] = layer;
        mode = enc == 7 ? 0 : 1;
        if (enc == 9)
            dref = freg(c, rb + 1);
        break;
    }
    default: // 10 to 13: 3D and cube
        xy_pair();
        v[n++] = freg(c, rb);
        mode = enc == 10 || enc == 12 ? 0 : 1;
        if (enc == 13)
            level = freg(c, rb + 1);
        break;
    }
    // Has to follow the switch, which may have chosen an implicit level that only the fragment
    // stage can use.
    stage_lod(c, mode, level);
    uint32_t out[4];
    sample_dref(c, sl, fvec(c, v, n), dref, mode, level, 0, out);
    // A compare result is already a float.
    texs_store(c, w, out, dref ? c->f32_type : sl.scalar);
}

// ---- Fetches ----

uint32_t fetch(DirectCtx *c, const Slot &sl, uint32_t coords, uint32_t lod, uint32_t sample)
{
    SpvEmitter *e = &c->emit;
    // Multisample images have no mip levels, so the level is ignored when there is a sample
    // operand. Sample number 0 is still passed as a nonzero id and takes this path.
    if (sample)
        return spv_emit_image_fetch_sample(e, sl.vec4, c->sampled_type[sl.s], c->sampler[sl.s],
                                           coords, sample);
    return spv_emit_image_fetch(e, sl.vec4, c->sampled_type[sl.s], c->sampler[sl.s], coords, lod);
}

// Fetch coordinates are whole texels, so offsets are added directly, without the division by size
// that sampling needs. `count` must not include the layer.
void add_offsets(DirectCtx *c, Coords &co, uint32_t reg, uint32_t count)
{
    uint32_t offs[3];
    offset_fields(c, ireg(c, reg), 0, count, offs);
    for (uint32_t i = 0; i < count; i++)
        co.v[i] = binary(&c->emit, OP_I_ADD, c->i32_type, co.v[i], offs[i]);
}

// From Rb on the order is handle (bindless form only), level, offsets, sample number, each present
// only when its bit is set. Without a level register the fetch reads level 0.
void h_tld(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    Slot sl = texture_slot(c, w, k, op->id);
    uint32_t rb = bits(w, 20, 8) + (op->id == O_TLD_B ? 1 : 0);
    Coords co = read_coords(c, bits(w, 8, 8), sl.type, sl.array, true);
    uint32_t lod = bits(w, 55) ? ireg(c, rb++) : ki(c, 0);
    if (bits(w, 35))
        add_offsets(c, co, rb++, dims(sl.type));
    uint32_t sample = bits(w, 50) ? ireg(c, rb++) : 0;
    uint32_t v = fetch(c, sl, ivec(c, co.v, co.n), lod, sample);
    uint32_t out[4];
    for (uint32_t i = 0; i < 4; i++)
        out[i] = texture_component(c, v, sl.scalar, i);
    write_mask(c, bits(w, 0, 8), bits(w, 31, 4), out);
}

void h_tlds(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    Slot sl = texture_slot(c, w, k, op->id);
    uint32_t enc = bits(w, 53, 4), ra = bits(w, 8, 8), rb = bits(w, 20, 8);
    Coords co{};
    // 255 in `offset_reg` means no offsets. If the encoding itself names RZ for them the step is
    // skipped too, which matches adding zero.
    uint32_t lod = ki(c, 0), sample = 0, offset_reg = 255;
    switch (enc) {
    case 0:
    case 1:
        co.v[co.n++] = ireg(c, ra);
        co.v[co.n++] = ki(c, 0);
        if (enc == 1)
            lod = ireg(c, rb);
        break;
    case 2:
        co.v[co.n++] = ireg(c, ra);
        co.v[co.n++] = ireg(c, rb);
        break;
    // Unlike the arrayed TEXS forms, x and y are both in the Rb pair here, and Ra holds only the
    // layer.
    case 8: {
        uint32_t layer = spv_emit_bitcast(&c->emit, c->i32_type,
                                          op2(c, OP_BITWISE_AND, reg_read(c, ra), k32(c, 0xFFFF)));
        co.v[co.n++] = ireg(c, rb);
        co.v[co.n++] = ireg(c, rb + 1);
        co.v[co.n++] = layer;
        break;
    }
    default: // 4, 5, 6, 7, 12: x Ra, y Ra+1
        co.v[co.n++] = ireg(c, ra);
        co.v[co.n++] = ireg(c, ra + 1);
        if (enc == 4)
            offset_reg = rb;
        else if (enc == 5 || enc == 12)
            lod = ireg(c, rb);
        else if (enc == 6)
            sample = ireg(c, rb);
        else if (enc == 7)
            co.v[co.n++] = ireg(c, rb);
        // Encoding 12 has both operands: the level in Rb and the offsets in Rb+1.
        if (enc == 12)
            offset_reg = rb + 1;
        break;
    }
    if (offset_reg != 255)
        add_offsets(c, co, offset_reg, 2);
    uint32_t v = fetch(c, sl, ivec(c, co.v, co.n), lod, sample);
    uint32_t out[4];
    for (uint32_t i = 0; i < 4; i++)
        out[i] = texture_component(c, v, sl.scalar, i);
    texs_store(c, w, out, sl.scalar);
}

// ---- Gathers ----

// A two-component offset from a register: signed 6-bit fields at `shift` and `shift` + 8.
uint32_t direct_gather_offset(DirectCtx *c, uint32_t raw_i32, uint32_t shift, bool zero_y)
{
    SpvEmitter *e = &c->emit;
    // Six signed bits give offsets from -32 to 31, so 0x3F is -1; this is wider than the 4-bit
    // fields of the sampling instructions.
    uint32_t x = spv_emit_bitfield_sextract(e, c->i32_type, raw_i32, ki(c, shift), ki(c, 6));
    uint32_t y =
        zero_y ? ki(c, 0)
               : spv_emit_bitfield_sextract(e, c->i32_type, raw_i32, ki(c, shift + 8), ki(c, 6));
    return spv_emit_vec2_construct(e, vec2i(c), x, y);
}

// One gather; with a reference, four compare results (hardware or emulated on red).
uint32_t gather(DirectCtx *c, const Slot &sl, uint32_t coords, uint32_t component, uint32_t dref,
                uint32_t offset)
{
    SpvEmitter *e = &c->emit;
    if (dref && sl.hw_compare)
        return spv_emit_image_gather_ex(e, c->vec4_f32_type, c->sampled_type[sl.s],
                                        c->sampler[sl.s], coords, 0, dref, offset);
    // A compare on a colour image always gathers red, whatever component the caller passed.
    uint32_t comp = k32(c, dref ? 0 : component);
    uint32_t v = spv_emit_image_gather_ex(e, sl.vec4, c->sampled_type[sl.s], c->sampler[sl.s],
                                          coords, comp, 0, offset);
    if (!dref)
        return v;
    uint32_t r[4];
    // Each of the four gathered texels is compared on its own, so the result is a float vector
    // even when the texture is an integer one.
    for (uint32_t i = 0; i < 4; i++)
        r[i] = emulated_compare(
            c, sl, dref,
            texture_float_component(c, texture_component(c, v, sl.scalar, i), sl.scalar));
    uint32_t result = spv_emit_vec4_construct(e, c->vec4_f32_type, r[0], r[1], r[2], r[3]);
    if (sl.indexed) {
        uint32_t hw = spv_emit_image_gather_ex(e, c->vec4_f32_type, c->depth_type, c->depth_sampler,
                                               coords, 0, dref, offset);
        result = spv_emit_select(e, c->vec4_f32_type, indexed_is_depth(c), hw, result);
    }
    return result;
}

// Gathers one component of four texels, with no offset, one offset for all, or one per texel. The
// compact form has its own operand and result layout; the others read coordinates like TEX. With a
// compare, the results are floats whatever the texture's type.
void h_tld4(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    int id = op->id;
    Slot sl = texture_slot(c, w, k, id);
    bool small = id == O_TLD4S;
    uint32_t ra = bits(w, 8, 8), rb = bits(w, 20, 8);
    uint32_t mode, component;
    bool dc = bits(w, 50);
    Coords co{};
    if (small) {
        mode = bits(w, 51);
        component = bits(w, 52, 2);
        co.v[co.n++] = freg(c, ra);
        // In the compact form Rb holds y only when neither offsets nor a reference need it;
        // otherwise y moves to Ra+1.
        co.v[co.n++] = freg(c, mode || dc ? ra + 1 : rb);
    } else {
        mode = id == O_TLD4 ? bits(w, 54, 2) : bits(w, 36, 2);
        component = id == O_TLD4 ? bits(w, 56, 2) : bits(w, 38, 2);
        if (id == O_TLD4_B)
            rb++;
        co = read_coords(c, ra, sl.type, sl.array, false);
    }
    uint32_t first_offset = rb;
    // The mode is also the number of offset registers, 0, 1 or 2, so adding it brings `rb` to the
    // reference.
    rb += mode;
    uint32_t dref = dc ? freg(c, rb) : 0;
    uint32_t coords = fvec(c, co.v, co.n);
    uint32_t scalar = dc ? c->f32_type : sl.scalar;
    uint32_t result;
    if (mode == 2) {
        uint32_t texel[4];
        for (uint32_t t = 0; t < 4; t++) {
            // Each register holds two offsets, in its low and high halves: texels 0 and 1 use the
            // first register at shifts 0 and 16, texels 2 and 3 the second.
            uint32_t off = direct_gather_offset(c, ireg(c, first_offset + t / 2), t & 1 ? 16 : 0,
                                                sl.type == 0);
            uint32_t g = gather(c, sl, coords, component, dref, off);
            // Component 3 of a gather is the texel at the lower corner of the footprint, which is
            // the one the offset addresses; the other three are discarded.
            texel[t] = spv_emit_vec4_extract(e, scalar, g, 3);
        }
        uint32_t vt = dc ? c->vec4_f32_type : sl.vec4;
        result = spv_emit_vec4_construct(e, vt, texel[0], texel[1], texel[2], texel[3]);
    } else {
        uint32_t off = mode ? direct_gather_offset(c, ireg(c, first_offset), 0, sl.type == 0) : 0;
        result = gather(c, sl, coords, component, dref, off);
    }
    uint32_t out[4];
    for (uint32_t i = 0; i < 4; i++)
        out[i] = texture_component(c, result, scalar, i);
    if (!small) {
        write_mask(c, bits(w, 0, 8), bits(w, 31, 4), out);
        return;
    }
    uint32_t rd = bits(w, 0, 8), rd2 = bits(w, 28, 8);
    if (bits(w, 55)) {
        uint32_t f[4];
        for (uint32_t i = 0; i < 4; i++)
            f[i] = texture_float_component(c, out[i], scalar);
        if (rd < 255)
            reg_write(c, rd, pack_texture_halves(c, f[0], f[1]));
        if (rd2 < 255)
            reg_write(c, rd2, pack_texture_halves(c, f[2], f[3]));
        return;
    }
    // The full-register form writes all four texels, two from Rd on and two from Rd2 on, and skips
    // destinations that are RZ.
    const uint32_t dest[4] = {rd, rd < 254 ? rd + 1 : 255, rd2, rd2 < 254 ? rd2 + 1 : 255};
    for (uint32_t i = 0; i < 4; i++)
        if (dest[i] < 255)
            reg_write(c, dest[i], out[i]);
}

// ---- Queries ----

void h_txq(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    query_capability(c);
    Slot sl = texture_slot(c, w, k, op->id);
    // In the bindless form the handle comes first, so the level is one register later.
    uint32_t lod = ireg(c, bits(w, 8, 8) + (op->id == O_TXQ_B ? 1 : 0));
    uint32_t size =
        spv_emit_image_query_size_lod(e, vec2i(c), c->sampled_type[sl.s], c->sampler[sl.s], lod);
    // The components are width, height, a constant 1 for the depth, and the number of levels,
    // which does not depend on the level asked for.
    uint32_t out[4] = {
        as_u32(c, spv_emit_vec4_extract(e, c->i32_type, size, 0), c->i32_type),
        as_u32(c, spv_emit_vec4_extract(e, c->i32_type, size, 1), c->i32_type), k32(c, 1),
        spv_emit_image_query_levels(e, c->u32_type, c->sampled_type[sl.s], c->sampler[sl.s])};
    write_mask(c, bits(w, 0, 8), bits(w, 31, 4), out);
}

void h_tmml(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    query_capability(c);
    Slot sl = texture_slot(c, w, k, op->id);
    // The coordinates of TEX without the layer, which comes first in an arrayed form.
    Coords co = read_coords(c, bits(w, 8, 8) + sl.array, sl.type, 0, false);
    uint32_t lod = spv_emit_image_query_lod(e, vec2f(c), c->sampled_type[sl.s], c->sampler[sl.s],
                                            fvec(c, co.v, co.n));
    // The result is fixed point with eight fraction bits: a lod of 2.5 is written as 640.
    auto fixed = [&](uint32_t i) {
        uint32_t x = spv_emit_fmul(e, c->f32_type, spv_emit_vec4_extract(e, c->f32_type, lod, i),
                                   kf(c, 256.0f));
        return as_u32(c, spv_emit_convert_f_to_s(e, c->i32_type, x), c->i32_type);
    };
    // The query returns the accessed mip level first and the computed lod second; the destination
    // wants them the other way round, with the rest zero.
    uint32_t out[4] = {fixed(1), fixed(0), c->zero, c->zero};
    write_mask(c, bits(w, 0, 8), bits(w, 31, 4), out);
}

// ---- Explicit gradients ----

void h_txd(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    Slot sl = texture_slot(c, w, k, op->id);
    // From Ra on: handle (bindless form only), x, y for a 2D texture, then one register shared by
    // layer and offsets.
    uint32_t r = bits(w, 8, 8) + (op->id == O_TXD_B ? 1 : 0), rb = bits(w, 20, 8);
    Coords co{};
    co.v[co.n++] = freg(c, r++);
    co.v[co.n++] = sl.type == 1 ? freg(c, r++) : kf(c, 0.5f);
    bool offsets = bits(w, 35);
    // The layer takes the low 16 bits of this register and the offsets start at bit 16, which is
    // why the mask below is 0xFFFF and the offset shift 16.
    uint32_t extra = r;
    if (sl.array)
        co.v[co.n++] = spv_emit_convert_u_to_f(
            e, c->f32_type, op2(c, OP_BITWISE_AND, reg_read(c, extra), k32(c, 0xFFFF)));
    uint32_t zero = kf(c, 0.0f);
    // The gradients are interleaved by axis: Rb and Rb+1 are the two derivatives of x, Rb+2 and
    // Rb+3 those of y. For a 1D texture y is constant, so its derivatives are zero.
    uint32_t dx =
        spv_emit_vec2_construct(e, vec2f(c), freg(c, rb), sl.type == 1 ? freg(c, rb + 2) : zero);
    uint32_t dy = spv_emit_vec2_construct(e, vec2f(c), freg(c, rb + 1),
                                          sl.type == 1 ? freg(c, rb + 3) : zero);
    uint32_t offset = 0;
    if (offsets) {
        uint32_t value = 0;
        if (direct_track_const(c->w, c->n, k, extra, &value, 0)) {
            offset = const_offset(c, value, 16, sl.type);
        } else {
            uint32_t offs[3];
            offset_fields(c, ireg(c, extra), 16, 2, offs);
            direct_offset_coords(c, co, offs, sl.type == 1 ? 2 : 1, sl, ki(c, 0));
        }
    }
    // Explicit gradients need no implicit derivatives, so this works in every stage without
    // `stage_lod`.
    uint32_t v = spv_emit_sample_grad(e, sl.vec4, c->sampled_type[sl.s], c->sampler[sl.s],
                                      fvec(c, co.v, co.n), dx, dy, offset);
    uint32_t out[4];
    for (uint32_t i = 0; i < 4; i++)
        out[i] = texture_component(c, v, sl.scalar, i);
    write_mask(c, bits(w, 0, 8), bits(w, 31, 4), out);
}

// ---- Surfaces ----

uint32_t surface_coords(DirectCtx *c, uint64_t w)
{
    uint32_t ra = bits(w, 8, 8);
    // Surface type 1 has a single coordinate; the others handled here read x and y from Ra and
    // Ra+1.
    if (bits(w, 33, 3) == 1)
        return ireg(c, ra);
    uint32_t v[2] = {ireg(c, ra), ireg(c, ra + 1)};
    return ivec(c, v, 2);
}

void h_suld(DirectCtx *c, uint64_t w, const Op *op, int64_t k)
{
    SpvEmitter *e = &c->emit;
    uint32_t rd = bits(w, 0, 8);
    // The one-coordinate form reads a u32 storage image and writes a single register; the
    // component mask is not used.
    if (bits(w, 33, 3) == 1) {
        int s = image_slot(c, w, true);
        uint32_t v = spv_emit_image_read(e, c->vec4_u32_type, c->image_type[s], c->image[s],
                                         surface_coords(c, w));
        reg_write(c, rd, spv_emit_vec4_extract(e, c->u32_type, v, 0));
        return;
    }
    Slot sl = texture_slot(c, w, k, op->id);
    uint32_t v = fetch(c, sl, surface_coords(c, w), ki(c, 0), 0);
    uint32_t out[4];
    for (uint32_t i = 0; i < 4; i++)
        out[i] = texture_component(c, v, sl.scalar, i);
    // A raw load (bit 52) returns only the first component; otherwise the mask is in bits 20 to
    // 23.
    write_mask(c, rd, bits(w, 52) ? 1 : bits(w, 20, 4), out);
}

void h_sust(DirectCtx *c, uint64_t w, const Op *, int64_t)
{
    SpvEmitter *e = &c->emit;
    int s = image_slot(c, w, false);
    bool uint_texel = c->si->img[s].kind == SHIMG_UINT_STORE;
    uint32_t mask = bits(w, 20, 4), r = bits(w, 0, 8), comp[4];
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t v;
        // Source registers are consumed only for components in the mask: 0b0101 with Rd = 4 takes
        // R from R4 and B from R5. Missing colour components become 0 and a missing alpha becomes
        // 1 in the image's own type.
        if ((mask >> i) & 1)
            v = reg_read(c, r++);
        else
            v = i == 3 ? (uint_texel ? k32(c, 1) : k32(c, 0x3F800000)) : c->zero;
        comp[i] = uint_texel ? v : spv_emit_bitcast(e, c->f32_type, v);
    }
    uint32_t texel = spv_emit_vec4_construct(e, uint_texel ? c->vec4_u32_type : c->vec4_f32_type,
                                             comp[0], comp[1], comp[2], comp[3]);
    spv_emit_image_write(e, c->image_type[s], c->image[s], surface_coords(c, w), texel);
}

// Both instructions perform one atomic on a u32 texel. SURED takes its operand from the register
// at bit 0 and drops the old value; SUATOM takes it from bit 20 and writes the old value to the
// register at bit 0.
void h_suatom(DirectCtx *c, uint64_t w, const Op *op, int64_t)
{
    SpvEmitter *e = &c->emit;
    int s = image_slot(c, w, true);
    bool red = op->id == O_SURED;
    uint32_t opcode;
    if (red) {
        static const uint32_t ops[3] = {OP_ATOMIC_IADD, OP_ATOMIC_UMIN, OP_ATOMIC_UMAX};
        opcode = ops[bits(w, 24, 3)];
    } else {
        bool sgn = bits(w, 51, 3) == 1;
        static const uint32_t ops[9] = {
            OP_ATOMIC_IADD, OP_ATOMIC_UMIN, OP_ATOMIC_UMAX,    0, 0, OP_ATOMIC_AND,
            OP_ATOMIC_OR,   OP_ATOMIC_XOR,  OP_ATOMIC_EXCHANGE};
        uint32_t o = bits(w, 29, 4);
        opcode = ops[o];
        // Only minimum and maximum depend on the sign; the other operations give the same bits
        // either way.
        if (sgn && o == 1)
            opcode = OP_ATOMIC_SMIN;
        if (sgn && o == 2)
            opcode = OP_ATOMIC_SMAX;
    }
    // An atomic needs a pointer to the texel, so the image variable is used directly instead of a
    // loaded image. The sample operand must be 0 for a single-sampled image.
    uint32_t p =
        spv_emit_image_texel_pointer(e, c->u32_type, c->image[s], surface_coords(c, w), c->zero);
    uint32_t value = reg_read(c, red ? bits(w, 0, 8) : bits(w, 20, 8));
    uint32_t old = spv_emit_atomic_u32(e, c->u32_type, opcode, p, value);
    if (!red)
        reg_write(c, bits(w, 0, 8), old);
}

} // namespace

// Fills the dispatch table by instruction id. Bound and bindless forms share a handler, which
// tells them apart by `op->id` because their operands sit in different places.
void texture_handlers(DirectHandler *t)
{
    t[O_TEX] = h_tex;
    t[O_TEX_B] = h_tex;
    t[O_TEXS] = h_texs;
    t[O_TLD] = h_tld;
    t[O_TLD_B] = h_tld;
    t[O_TLDS] = h_tlds;
    t[O_TLD4] = h_tld4;
    t[O_TLD4_B] = h_tld4;
    t[O_TLD4S] = h_tld4;
    t[O_TXQ] = h_txq;
    t[O_TXQ_B] = h_txq;
    t[O_TMML] = h_tmml;
    t[O_TMML_B] = h_tmml;
    t[O_TXD] = h_txd;
    t[O_TXD_B] = h_txd;
    t[O_SULD] = h_suld;
    t[O_SUST] = h_sust;
    t[O_SURED] = h_suatom;
    t[O_SUATOM] = h_suatom;
}

// Every register a texture or surface instruction may read or write, generously: an unused
// register costs one variable.
void texture_mark_regs(uint64_t w, int id, uint8_t *used)
{
    // Relies on the texture ids, and likewise the surface ids, being consecutive; an instruction
    // added outside these ranges would have no registers marked.
    if (!((id >= O_TEX && id <= O_TXD_B) || (id >= O_SULD && id <= O_SUATOM)))
        return;
    const uint32_t starts[4] = {sh_bits(w, 0, 8), sh_bits(w, 8, 8), sh_bits(w, 20, 8),
                                sh_bits(w, 28, 8)};
    for (uint32_t s : starts)
        for (uint32_t r = s; r < 255 && r < s + 4; r++)
            used[r] = 1;
}

// The index variables of the indexed slots and the number of each slot's table, at the
// start of the entry function.
void texture_declare_indexed(DirectCtx *c)
{
    const ShaderInfo &o = *c->si;
    SpvEmitter *e = &c->emit;
    // Holds the first slot found for each distinct table. Later slots over the same table get the
    // same number and so share its 256 map entries.
    int heads[SHADER_MAX_TEX];
    int tables = 0;
    for (int s = 0; s < o.ntex; s++) {
        if (!(o.tex[s].flags & SHTEX_INDEXED))
            continue;
        int t = 0;
        while (t < tables && !shader_same_indexed_table(o.tex[heads[t]], o.tex[s]))
            t++;
        if (t == tables)
            heads[tables++] = s;
        c->tex_table[s] = static_cast<uint32_t>(t);
        // The zero initial value gives a defined index on paths that reach the instruction without
        // passing the LDC.
        c->tex_index[s] = spv_emit_function_variable_init(
            e, spv_emit_type_function_pointer(e, c->u32_type), c->zero);
    }
}

// An LDC that loads the handle of indexed slots also gives them their index: the LDC's
// register shifted by what the tracking recorded.
void texture_feed_index(DirectCtx *c, int64_t k, uint32_t a)
{
    const ShaderInfo &o = *c->si;
    for (int s = 0; s < o.ntex; s++) {
        const ShTex &t = o.tex[s];
        // `bl2_off` holds the LDC's position plus one, the same form `texture_slot` uses. The loop
        // goes on after a match, since several slots can take their handle from one load.
        if (!(t.flags & SHTEX_INDEXED) || t.bl2_off != static_cast<uint64_t>(k) + 1)
            continue;
        // The shift is stored in the flags from bit 4 up. With a shift of 3, a register value of
        // 40 selects index 5.
        uint32_t shift = (t.flags & ~3u) >> 4;
        spv_emit_store(&c->emit, c->tex_index[s], op2(c, OP_SHIFT_RIGHT_LOGICAL, a, k32(c, shift)));
    }
}
