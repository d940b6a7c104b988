// The translation driver: `shader_to_spirv` admits or refuses a Maxwell program, collects
// every resource it touches, decides the module's shape and emits it, and returns the
// SPIR-V words with the rebuilt `ShaderInfo`.
//
// A program is translated faithfully or refused with a reason (at most 63 characters in
// `first_unsupported`) before any SPIR-V is made. The translator keeps no state between
// calls apart from the decode table; it reads constant buffers only through
// `g_shader_cb_read` and the device switches below, all set by the renderer.
#pragma once

#include "nx/gpu/shader/shader_info.h"
#include "nx/gpu/shader/spirv.h"

#include <cstdint>

// Device switches, set once when the renderer starts its device (non-zero: available).
extern int g_shader_clock_scopes; // bit 0 subgroup-scope clock, bit 1 device-scope clock
extern int g_shader_output_layer;
extern int g_shader_geometry;
extern int g_shader_tessellation;
extern int g_shader_float16;
extern int g_shader_stage_point_size;
extern int g_shader_texture_arrays;

// The translation context every instruction handler receives; zero-filled per call.
struct DirectCtx {
    SpvEmitter emit;
    uint32_t void_type, u32_type, i32_type, f32_type, f16_type, f64_type, bool_type;
    uint32_t vec4_u32_type, vec4_f32_type, function_type, function;
    uint32_t zero, true_value, false_value;
    uint32_t glsl;
    uint32_t reg[255];
    uint32_t pred[7];
    uint32_t cc_c, cc_o, cc_z, cc_s;
    uint32_t cbuf[18], cbuf_pointer[18];
    uint32_t scale_buffer, scale_pointer;
    uint32_t sampler[64], sampled_type[64];
    uint32_t texture_array, tex_index[64], tex_table[64], tex_map_buffer, tex_map_pointer,
        active_index, tex_func_buffer, tex_func_pointer, depth_array, depth_type, depth_sampler,
        swapped;
    uint32_t image[8], image_type[8];
    uint32_t gbuf[16], gbuf_pointer, smap;
    uint32_t subgroup_lane_input;
    uint32_t local_memory, local_words;
    uint32_t shared_memory, shared_words;

    // The program and what the admission learnt about it.
    const uint64_t *w;
    int64_t n;
    int stage;
    ShaderInfo *si;
    uint32_t *pop_targets; // one per word when the program uses the control stack
    int static_stack;      // every pop resolved to a fixed word index
    const uint8_t *gslot;  // global-buffer slot of each global access, 0xFF elsewhere
    int can_subgroup;      // the device has subgroup operations in this stage
    int uniform_selector;  // the dispatch loop runs one program counter per subgroup turn

    // Control flow (dispatch.cpp): `pc` only in a branching program, the control stack only
    // in dynamic mode, the call stack only with CAL, PRET or RET.
    uint32_t pc, crs_depth, crs[32], call_depth, calls[32];
    bool open; // the current block still takes instructions (no return emitted yet)

    // Stage interface (stage.cpp): 0 where the program has no such variable.
    uint32_t vec2_u32_type, vec3_u32_type, vec2_f32_type, vec4_i32_type, i64_type, u64_type;
    uint32_t local_id_input, group_id_input, invocation_input;
    uint32_t frag_out[8], frag_out_type[8], frag_depth, sample_mask_out, sample_mask_in,
        sample_id_input;
    uint32_t frag_coord, front_facing, point_coord, layer_input, primitive_input;
    uint32_t in_generic[32], in_generic_type[32];
    uint32_t push, push_pointer;
    uint32_t position_out, point_size_out, layer_out, clip_out, clip_count, out_generic[32];
    uint32_t in_vertex[32], in_vertex_type[32], vertex_index_input, instance_index_input;
    uint32_t position_in, primitive_out, input_vertices;
    uint32_t tess_outer, tess_inner, patch_attr[30], tess_coord_input, patch_vertices_input;
    bool depth_fix;         // the vertex depth fix is emitted at the exits or before each vertex
    bool writes_point_size; // an AST stores the point size

    // Floating point (float.cpp): set when the execution mode cannot flush denormals for the
    // whole program, so the flushing instructions flush their operands and results themselves.
    bool emulate_ftz;
    uint32_t vec2_bool_type; // made on first use, as are the two-component types above
    // Memory (memory.cpp): the word of a loop-emulated atomic between the loop's turns.
    uint32_t atomic_temp;
    // Textures (texture.cpp): vector types made on first use.
    uint32_t vec3_f32_type, vec2_i32_type, vec3_i32_type;
    bool tex_query_cap; // the ImageQuery capability has been declared
};

// Compiles one program. Stages: vertex 0, tessellation control 1, tessellation evaluation 2,
// geometry 3, fragment 4, compute 5. Null without a reason for bad arguments or no memory;
// null with `si->unsupported` set and the reason in `si->first_unsupported` for a program
// that cannot be translated. The caller frees the words with free().
uint32_t *shader_to_spirv(const uint8_t *code, uint32_t max_bytes, int stage, ShaderInfo *si,
                          uint32_t *word_count, int can_flush, int can_preserve,
                          int can_preserve_f64, int can_subgroup);

// Part of the handlers' contract with the driver: emits the program's instructions into the
// open entry function, from its first block to its end.
void direct_emit_program(DirectCtx *c);
// The translator has a handler for this encoding in this stage (checked by the admission).
bool direct_translatable(uint64_t w, int id, int stage);

// The SPIR-V atomic opcode of ATOM (reduction 0) or RED (1): -1 for a loop emulation, 0 when
// refused. For ATOMS: the same, -2 for the 64-bit exchange.
int global_atomic_opcode(uint64_t w, int reduction);
int shared_atomic_opcode(uint64_t w);

// Two indexed texture slots belong to the same table.
bool shader_same_indexed_table(const ShTex &a, const ShTex &b);
