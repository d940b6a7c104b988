// The translator's own SPIR-V module builder: one growable word array per module section,
// result ids, and the operations that declare types, constants and variables and write the
// instructions of function bodies.
//
// Every operation appends whole instructions to one section; nothing is removed, reordered
// or patched, so a caller may declare types or constants in the middle of a function body
// and they still land ahead of every function when `spv_emit_finish` joins the sections.
// Broken preconditions are programming errors: the process stops with an assertion message.
#pragma once

#include <cstddef>
#include <cstdint>

// One section's storage: `count` words are in use out of `capacity` allocated, so `count` must not
// exceed `capacity`. An append may have to grow the array, so keep an index rather than a pointer
// into `words` across emits.
struct SpvWords {
    // Whole instructions back to back. The first word of each holds its length in words in the
    // upper half and the opcode in the lower half: an integer add has 5 words, so it starts with
    // 0x00050080.
    uint32_t *words;
    size_t count;
    size_t capacity;
};

// One remembered pointer type. SPIR-V treats two type ids as two different types even when their
// operands are equal, so a repeated (storage, pointee) pair should resolve to the same `id`.
struct SpvPointerType {
    uint32_t storage;
    uint32_t pointee;
    uint32_t id;
};

// The sections stand in the order SPIR-V demands in a module. The memory model instruction has no
// array here; its place is between the imports and the entry points.
struct SpvEmitter {
    SpvWords capabilities;
    SpvWords extensions;
    SpvWords imports;
    SpvWords entry_points;
    SpvWords execution_modes;
    SpvWords debug;
    SpvWords decorations;
    // Constants and module-scope variables belong here as well as types, because SPIR-V puts all
    // three in one section where an id must be declared before it is used.
    SpvWords types;
    SpvWords functions;
    // Source of result ids. Id 0 is invalid in SPIR-V, and the module header must state a bound
    // greater than any id used, so an id made up elsewhere could collide or exceed the bound.
    uint32_t next_id;
    SpvPointerType *pointer_types;
    size_t pointer_count, pointer_capacity;
    // Cache of sampled-image types, needed because SPIR-V rejects a second declaration of an
    // identical non-aggregate type. 96 entries have room for 3 scalar types times 32 shapes: 4
    // dimensions, with array, shadow and multisample each on or off.
    uint32_t sampled_image_types[96];
    // The bare image types, in a table of the same size. Fetches and size queries work on an image
    // without its sampler, so they need this type beside the sampled one.
    uint32_t image_types[96];
    uint32_t sampled_image_pointee[3];
    // Storage-image types already declared, each with a key of four words. Set and binding
    // decorate the variable and not the type, so two images of the same shape at different
    // bindings can share one type.
    uint32_t storage_image_keys[16][4];
    uint32_t storage_image_types[16];
    // Entries in use in the two arrays above; they hold 16 at most.
    uint32_t storage_image_count;
    // Growable list of the ids marked by `nonuniform`, which `spv_is_nonuniform` can be asked
    // about later.
    uint32_t *nonuniform;
    size_t nonuniform_count, nonuniform_capacity;
    int texture_arrays;
};

// The values equal SPIR-V's execution models and are also the stage numbers `shader_vk_set`
// switches on. They are not descriptor set numbers: fragment is stage 4 but uses set 1.
enum SpvShaderStage : int {
    SPV_STAGE_VERTEX = 0,
    SPV_STAGE_TESS_CONTROL = 1,
    SPV_STAGE_TESS_EVALUATION = 2,
    SPV_STAGE_GEOMETRY = 3,
    SPV_STAGE_FRAGMENT = 4,
    SPV_STAGE_COMPUTE = 5,
};

// Instruction numbers inside the GLSL.std.450 extended set, not opcodes, so they overlap the enum
// below: 43 is a clamp here and `OP_CONSTANT` there. They are the `op` argument of the
// `spv_emit_glsl_*` functions.
enum SpvGlsl450Op : uint32_t {
    SPV_GLSL_ROUND_EVEN = 2,
    SPV_GLSL_TRUNC = 3,
    SPV_GLSL_FABS = 4,
    SPV_GLSL_FLOOR = 8,
    SPV_GLSL_CEIL = 9,
    SPV_GLSL_SIN = 13,
    SPV_GLSL_COS = 14,
    SPV_GLSL_EXP2 = 29,
    SPV_GLSL_LOG2 = 30,
    SPV_GLSL_SQRT = 31,
    SPV_GLSL_INVERSE_SQRT = 32,
    // With one NaN operand, the set leaves it undefined which operand FMin and FMax return, so a
    // caller that needs a fixed NaN result must test for it separately.
    SPV_GLSL_FMIN = 37,
    SPV_GLSL_FMAX = 40,
    // The result is undefined when the lower bound is greater than the upper one.
    SPV_GLSL_FCLAMP = 43,
    SPV_GLSL_FMA = 50,
    SPV_GLSL_PACK_HALF2X16 = 58,
    SPV_GLSL_UNPACK_HALF2X16 = 62,
};

// Opcodes, with the numbers SPIR-V gives them.
enum : uint32_t {
    OP_NAME = 5,
    OP_EXTENSION = 10,
    OP_EXT_INST_IMPORT = 11,
    OP_EXT_INST = 12,
    OP_MEMORY_MODEL = 14,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_TYPE_VOID = 19,
    OP_TYPE_BOOL = 20,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_IMAGE = 25,
    OP_TYPE_SAMPLED_IMAGE = 27,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_RUNTIME_ARRAY = 29,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_TYPE_FUNCTION = 33,
    OP_CONSTANT_TRUE = 41,
    OP_CONSTANT_FALSE = 42,
    OP_CONSTANT = 43,
    OP_CONSTANT_COMPOSITE = 44,
    OP_FUNCTION = 54,
    OP_FUNCTION_END = 56,
    OP_VARIABLE = 59,
    // Yields a pointer to a single texel, which is usable by atomic instructions but not by an
    // ordinary load or store.
    OP_IMAGE_TEXEL_POINTER = 60,
    OP_LOAD = 61,
    OP_STORE = 62,
    OP_ACCESS_CHAIN = 65,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    OP_COMPOSITE_CONSTRUCT = 80,
    OP_COMPOSITE_EXTRACT = 81,
    OP_COMPOSITE_INSERT = 82,
    // The implicit-LOD forms take the level from screen-space derivatives, which core SPIR-V
    // provides in fragment shaders; other stages need the explicit forms.
    OP_IMAGE_SAMPLE_IMPLICIT_LOD = 87,
    OP_IMAGE_SAMPLE_EXPLICIT_LOD = 88,
    OP_IMAGE_SAMPLE_DREF_IMPLICIT_LOD = 89,
    OP_IMAGE_SAMPLE_DREF_EXPLICIT_LOD = 90,
    OP_IMAGE_FETCH = 95,
    OP_IMAGE_GATHER = 96,
    OP_IMAGE_DREF_GATHER = 97,
    OP_IMAGE_READ = 98,
    OP_IMAGE_WRITE = 99,
    OP_IMAGE = 100,
    OP_IMAGE_QUERY_SIZE_LOD = 103,
    OP_IMAGE_QUERY_LOD = 105,
    OP_IMAGE_QUERY_LEVELS = 106,
    OP_CONVERT_F_TO_U = 109,
    OP_CONVERT_F_TO_S = 110,
    OP_CONVERT_S_TO_F = 111,
    OP_CONVERT_U_TO_F = 112,
    OP_U_CONVERT = 113,
    OP_S_CONVERT = 114,
    OP_F_CONVERT = 115,
    OP_BITCAST = 124,
    OP_F_NEGATE = 127,
    OP_I_ADD = 128,
    OP_F_ADD = 129,
    OP_I_SUB = 130,
    OP_I_MUL = 132,
    OP_F_MUL = 133,
    OP_S_DIV = 135,
    OP_F_DIV = 136,
    // Returns a struct of two members, the low word first and the high word second, so a composite
    // extract has to follow.
    OP_U_MUL_EXTENDED = 151,
    OP_IS_NAN = 156,
    OP_LOGICAL_NOT_EQUAL = 165,
    OP_LOGICAL_OR = 166,
    OP_LOGICAL_AND = 167,
    OP_LOGICAL_NOT = 168,
    OP_SELECT = 169,
    OP_I_EQUAL = 170,
    OP_I_NOT_EQUAL = 171,
    OP_S_GREATER_THAN = 173,
    OP_U_LESS_THAN = 176,
    // Ordered comparisons are false when either operand is NaN, and unordered ones are true.
    // Negating a comparison therefore swaps the family: the opposite of ordered less-than is
    // unordered greater-or-equal.
    OP_F_ORD_EQUAL = 180,
    OP_F_UNORD_EQUAL = 181,
    OP_F_ORD_NOT_EQUAL = 182,
    OP_F_UNORD_NOT_EQUAL = 183,
    OP_F_ORD_LESS_THAN = 184,
    OP_F_UNORD_LESS_THAN = 185,
    OP_F_ORD_GREATER_THAN = 186,
    OP_F_UNORD_GREATER_THAN = 187,
    OP_F_ORD_LESS_THAN_EQUAL = 188,
    OP_F_UNORD_LESS_THAN_EQUAL = 189,
    OP_F_ORD_GREATER_THAN_EQUAL = 190,
    OP_F_UNORD_GREATER_THAN_EQUAL = 191,
    OP_SHIFT_RIGHT_LOGICAL = 194,
    OP_SHIFT_RIGHT_ARITHMETIC = 195,
    OP_SHIFT_LEFT_LOGICAL = 196,
    OP_BITWISE_OR = 197,
    OP_BITWISE_XOR = 198,
    OP_BITWISE_AND = 199,
    OP_NOT = 200,
    OP_BIT_FIELD_INSERT = 201,
    OP_BIT_FIELD_S_EXTRACT = 202,
    OP_BIT_FIELD_U_EXTRACT = 203,
    OP_BIT_REVERSE = 204,
    OP_BIT_COUNT = 205,
    OP_DPDX = 207,
    OP_DPDY = 208,
    OP_EMIT_VERTEX = 218,
    OP_END_PRIMITIVE = 219,
    OP_CONTROL_BARRIER = 224,
    OP_MEMORY_BARRIER = 225,
    OP_ATOMIC_LOAD = 227,
    OP_ATOMIC_EXCHANGE = 229,
    OP_ATOMIC_COMPARE_EXCHANGE = 230,
    OP_ATOMIC_IADD = 234,
    OP_ATOMIC_SMIN = 236,
    OP_ATOMIC_UMIN = 237,
    OP_ATOMIC_SMAX = 238,
    OP_ATOMIC_UMAX = 239,
    OP_ATOMIC_AND = 240,
    OP_ATOMIC_OR = 241,
    OP_ATOMIC_XOR = 242,
    OP_LOOP_MERGE = 246,
    OP_SELECTION_MERGE = 247,
    OP_LABEL = 248,
    OP_BRANCH = 249,
    OP_BRANCH_CONDITIONAL = 250,
    OP_SWITCH = 251,
    OP_KILL = 252,
    OP_RETURN = 253,
    OP_GROUP_NON_UNIFORM_BALLOT = 339,
    OP_GROUP_NON_UNIFORM_SHUFFLE = 345,
    OP_GROUP_NON_UNIFORM_UMIN = 354,
    // From here on the opcodes belong to extensions, so a module using them must also declare the
    // matching extension or capability.
    OP_READ_CLOCK_KHR = 5056,
    OP_DEMOTE_TO_HELPER_INVOCATION = 5380,
    OP_IS_HELPER_INVOCATION_EXT = 5381,
};

// Storage classes.
enum : uint32_t {
    // Class of image and sampled-image variables, which are opaque handles and not memory.
    SPV_SC_UNIFORM_CONSTANT = 0,
    SPV_SC_INPUT = 1,
    SPV_SC_UNIFORM = 2,
    SPV_SC_OUTPUT = 3,
    SPV_SC_WORKGROUP = 4,
    SPV_SC_FUNCTION = 7,
    SPV_SC_PUSH_CONSTANT = 9,
    // Class of the pointers that `OP_IMAGE_TEXEL_POINTER` produces; variables are not declared in
    // it here.
    SPV_SC_IMAGE = 11,
    SPV_SC_STORAGE_BUFFER = 12,
};

// Decorations.
enum : uint32_t {
    // Marks the struct behind a uniform, storage or push-constant variable as an interface block,
    // which Vulkan requires.
    SPV_DEC_BLOCK = 2,
    // Byte distance between array elements. Uniform arrays under Vulkan's standard layout need a
    // multiple of 16, which is why constant buffers are declared as arrays of four-component
    // vectors.
    SPV_DEC_ARRAY_STRIDE = 6,
    SPV_DEC_BUILTIN = 11,
    SPV_DEC_NO_PERSPECTIVE = 13,
    SPV_DEC_FLAT = 14,
    SPV_DEC_PATCH = 15,
    SPV_DEC_INVARIANT = 18,
    SPV_DEC_LOCATION = 30,
    SPV_DEC_BINDING = 33,
    SPV_DEC_DESCRIPTOR_SET = 34,
    SPV_DEC_OFFSET = 35,
    // Forbids fusing a multiply with a following add, which would skip the intermediate rounding
    // and change the last bits.
    SPV_DEC_NO_CONTRACTION = 42,
    // Needed where a descriptor index may differ between invocations; without it a driver may
    // assume one index for the whole group.
    SPV_DEC_NON_UNIFORM = 5300,
};

// Built-ins, image dimensions, formats and the capability numbers callers pass.
enum : uint32_t {
    // Several separate number spaces share this enum, so the compiler can't catch a mix-up:
    // position, the 1D dimension and the unknown format are all 0.
    SPV_BUILTIN_POSITION = 0,
    SPV_BUILTIN_POINT_SIZE = 1,
    SPV_BUILTIN_CLIP_DISTANCE = 3,
    SPV_BUILTIN_LAYER = 9,
    SPV_BUILTIN_FRAG_COORD = 15,
    SPV_BUILTIN_SAMPLE_ID = 18,
    SPV_BUILTIN_FRAG_DEPTH = 22,
    SPV_BUILTIN_GLOBAL_INVOCATION_ID = 28,
    SPV_BUILTIN_LOCAL_INVOCATION_ID = 27,
    SPV_BUILTIN_WORKGROUP_ID = 26,
    // The first four dimensions have the same numbers as `ShTex::type`, so the instruction's
    // encoding can serve as the SPIR-V dimension without a table.
    SPV_DIM_1D = 0,
    SPV_DIM_2D = 1,
    SPV_DIM_3D = 2,
    SPV_DIM_CUBE = 3,
    SPV_DIM_BUFFER = 5,
    SPV_FORMAT_UNKNOWN = 0,
    // Vulkan needs a declared format for image atomics; this is the one named for `SHIMG_UINT32`
    // slots.
    SPV_FORMAT_R32UI = 33,
    SPV_CAP_GEOMETRY = 2,
    SPV_CAP_TESSELLATION = 3,
    SPV_CAP_INT64 = 11,
    SPV_CAP_TESSELLATION_POINT_SIZE = 23,
    SPV_CAP_GEOMETRY_POINT_SIZE = 24,
    SPV_CAP_SAMPLE_RATE_SHADING = 35,
    SPV_CAP_DEMOTE_TO_HELPER_INVOCATION = 5379,
    // SPIR-V takes a scope as the id of a constant, not as a literal, so these values must be
    // declared as constants before an instruction can use them.
    SPV_SCOPE_DEVICE = 1,
    SPV_SCOPE_WORKGROUP = 2,
    SPV_SCOPE_SUBGROUP = 3,
    SPV_SCOPE_INVOCATION = 4,
};

// Life cycle, ids and module-level instructions.
void spv_emit_init(SpvEmitter *e, size_t estimated_function_words);
// Reserves an id without writing an instruction. Labels and functions take their id as an
// argument, so a forward branch can name a block that is emitted later.
uint32_t spv_emit_id(SpvEmitter *e);
// Call it after the last emit: the header carries the id bound, and the joined words can't include
// anything appended later. The word count is returned through `word_count`.
uint32_t *spv_emit_finish(SpvEmitter *e, size_t *word_count);
void spv_emit_destroy(SpvEmitter *e);

void spv_emit_shader_capability(SpvEmitter *e);
void spv_emit_capability(SpvEmitter *e, uint32_t capability);
// Must accompany use of `spv_emit_type_f16`; SPIR-V rejects a 16-bit float type without its
// capability.
void spv_emit_float16_capability(SpvEmitter *e);
// The same pairing for `spv_emit_type_f64`.
void spv_emit_float64_capability(SpvEmitter *e);
void spv_emit_layer_capability(SpvEmitter *e);
void spv_emit_clip_distance_capability(SpvEmitter *e);
void spv_emit_image_query_capability(SpvEmitter *e);
void spv_emit_image_gather_extended_capability(SpvEmitter *e);
// Ballots and shuffles depend on these; the minimum across a subgroup needs the arithmetic
// capability below as well.
void spv_emit_subgroup_capabilities(SpvEmitter *e);
void spv_emit_subgroup_arithmetic_capability(SpvEmitter *e);
void spv_emit_draw_parameters_capability(SpvEmitter *e);
void spv_emit_shader_clock_extension(SpvEmitter *e);
void spv_emit_demote_extension(SpvEmitter *e);

// Keep the returned id: it is the `glsl` argument of the extended-instruction functions.
uint32_t spv_emit_glsl450_import(SpvEmitter *e);
// `interfaces` must list the input and output variables the entry point uses, so those are
// declared first. SPIR-V strings are packed four bytes to a word with a terminating zero: "main"
// is 5 bytes and takes 2 words.
void spv_emit_entry_str(SpvEmitter *e, int stage, uint32_t function, const char *name,
                        const uint32_t *interfaces, size_t interface_count);
void spv_emit_compute_entry_str(SpvEmitter *e, uint32_t function, const char *name,
                                const uint32_t *interfaces, size_t interface_count);
// `has_operand` separates a mode with no operand from one whose operand is 0; the two differ in
// instruction length.
void spv_emit_execution_mode(SpvEmitter *e, uint32_t function, uint32_t mode, int has_operand,
                             uint32_t operand);
// Vulkan requires this mode on fragment entry points.
void spv_emit_fragment_origin_upper_left(SpvEmitter *e, uint32_t function);
// Required when the shader writes the output from `spv_emit_frag_depth_output`.
void spv_emit_fragment_depth_replacing(SpvEmitter *e, uint32_t function);
// Each size must be at least 1. Their product is the number of invocations in a workgroup: 8, 8
// and 1 give 64.
void spv_emit_local_size(SpvEmitter *e, uint32_t function, uint32_t x, uint32_t y, uint32_t z);
void spv_emit_float_controls(SpvEmitter *e, uint32_t function, int flush_denorms,
                             int preserve_infnan, int preserve_infnan64);
// Debug information with no effect on what the shader does.
void spv_emit_name_str(SpvEmitter *e, uint32_t id, const char *name);

// Low-level writer shared by the three builder files: one whole instruction into a section.
void spv_write(SpvWords *s, uint32_t opcode, const uint32_t *operands, size_t count);

// Types.
uint32_t spv_emit_type_void(SpvEmitter *e);
// SPIR-V booleans have no defined bit pattern and can't live in externally visible buffers; turn
// them into 0 or 1 with a select before storing.
uint32_t spv_emit_type_bool(SpvEmitter *e);
// `SpvEmitter` has no field that remembers scalar or vector types, and SPIR-V forbids declaring
// the same one twice. Call each of these once per module and reuse the id.
uint32_t spv_emit_type_u32(SpvEmitter *e);
uint32_t spv_emit_type_i32(SpvEmitter *e);
// Needs `SPV_CAP_INT64`. Signed and unsigned forms are distinct types, so each gets its own id.
uint32_t spv_emit_type_int64(SpvEmitter *e, int is_signed);
uint32_t spv_emit_type_f16(SpvEmitter *e);
uint32_t spv_emit_type_f32(SpvEmitter *e);
uint32_t spv_emit_type_f64(SpvEmitter *e);
uint32_t spv_emit_type_vec2(SpvEmitter *e, uint32_t component_type);
uint32_t spv_emit_type_vec3(SpvEmitter *e, uint32_t component_type);
uint32_t spv_emit_type_vec4(SpvEmitter *e, uint32_t component_type);
// SPIR-V takes an array length as the id of a constant, which is why the 32-bit unsigned type is
// passed along with the plain number.
uint32_t spv_emit_type_array_u32(SpvEmitter *e, uint32_t u32_type, uint32_t length);
// The length is known only at run time, from the size of the bound buffer. `stride` is in bytes: 4
// for an array of 32-bit words.
uint32_t spv_emit_type_runtime_array(SpvEmitter *e, uint32_t element_type, uint32_t stride);
// Vulkan wants buffer contents wrapped in a struct, so even a lone array needs this step, and
// accesses go through member 0.
uint32_t spv_emit_type_struct_one(SpvEmitter *e, uint32_t member_type);
uint32_t spv_emit_type_function_void(SpvEmitter *e, uint32_t void_type);
// The general form over the `pointer_types` cache; the three functions below name the storage
// class themselves.
uint32_t type_pointer(SpvEmitter *e, uint32_t storage, uint32_t pointee);
uint32_t spv_emit_type_storage_pointer(SpvEmitter *e, uint32_t pointee);
uint32_t spv_emit_type_function_pointer(SpvEmitter *e, uint32_t pointee);
uint32_t spv_emit_type_workgroup_pointer(SpvEmitter *e, uint32_t pointee);

// Constants (never shared: every call declares a new one).
uint32_t spv_emit_constant_u32(SpvEmitter *e, uint32_t type, uint32_t value);
// Equal values with different bits stay distinct as constants: 0.0 is 0x00000000 and -0.0 is
// 0x80000000.
uint32_t spv_emit_constant_f32(SpvEmitter *e, uint32_t type, float value);
// SPIR-V stores the low word first. The double 1.0, 0x3FF0000000000000, becomes the words 0 and
// 0x3FF00000.
uint32_t spv_emit_constant64(SpvEmitter *e, uint32_t type, uint64_t value);
// True and false have separate opcodes in SPIR-V, and neither carries a value word.
uint32_t spv_emit_constant_bool(SpvEmitter *e, uint32_t type, int value);
uint32_t spv_emit_constant_vec2(SpvEmitter *e, uint32_t type, uint32_t x, uint32_t y);
uint32_t spv_emit_constant_vec3(SpvEmitter *e, uint32_t type, uint32_t x, uint32_t y, uint32_t z);
uint32_t spv_emit_constant_vec4(SpvEmitter *e, uint32_t type, const uint32_t components[4]);

// Resource variables and other globals.
uint32_t spv_emit_storage_buffer(SpvEmitter *e, uint32_t struct_type, uint32_t set,
                                 uint32_t binding);
// `elements` counts 16-byte vectors, not bytes: a full 0x10000-byte constant buffer has 4096. The
// pointer type handed back is the one `spv_emit_uniform_component` needs.
uint32_t spv_emit_uniform_vec4_array(SpvEmitter *e, uint32_t vec4_type, uint32_t component_type,
                                     uint32_t u32_type, uint32_t set, uint32_t binding,
                                     uint32_t elements, uint32_t *component_pointer_type);
// `offset` is in bytes from the start of the push-constant range. With 0 and 16, two stages read
// bytes 0 to 15 and 16 to 31 without overlapping.
uint32_t spv_emit_push_vec4(SpvEmitter *e, uint32_t vec4_type, uint32_t f32_type, uint32_t offset,
                            uint32_t *component_pointer_type);
uint32_t sampled_image_type(SpvEmitter *e, uint32_t scalar_type, uint32_t type, uint32_t array,
                            uint32_t shadow, uint32_t multisample);
// Returns the variable and hands back its sampled-image type, which the sampling functions need as
// well. Texture slot 3 would be declared at binding 34 + 3 = 37.
uint32_t spv_emit_sampler_image(SpvEmitter *e, uint32_t scalar_type, uint32_t set, uint32_t binding,
                                uint32_t type, uint32_t array, uint32_t shadow,
                                uint32_t multisample, uint32_t *sampled_type);
uint32_t spv_emit_sampler2d(SpvEmitter *e, uint32_t f32_type, uint32_t set, uint32_t binding,
                            uint32_t shadow, uint32_t *sampled_type);
// Declares `count` descriptors at one binding, so the slot can be chosen at run time with
// `spv_emit_sampler_array_element`.
uint32_t spv_emit_sampler_image_array(SpvEmitter *e, uint32_t scalar_type, uint32_t u32_type,
                                      uint32_t set, uint32_t binding, uint32_t type, uint32_t array,
                                      uint32_t shadow, uint32_t count, uint32_t *sampled_type);
// `format` is fixed in the image type. Reading or writing with an unknown format needs extra
// device capabilities. Keep `image_type` for the read and write functions.
uint32_t spv_emit_storage_image(SpvEmitter *e, uint32_t scalar_type, uint32_t set, uint32_t binding,
                                uint32_t type, uint32_t array, uint32_t format,
                                uint32_t *image_type);
uint32_t spv_emit_workgroup_variable(SpvEmitter *e, uint32_t pointer_type);
// `decoration` and `value` go together: `SPV_DEC_LOCATION` with 2 means location 2, and
// `SPV_DEC_BUILTIN` with 0 means the position.
uint32_t output_vec4(SpvEmitter *e, uint32_t type, uint32_t decoration, uint32_t value);
uint32_t spv_emit_output_vec4(SpvEmitter *e, uint32_t vec4_type, uint32_t location);
uint32_t spv_emit_position_output(SpvEmitter *e, uint32_t vec4_type);
uint32_t spv_emit_point_size_output(SpvEmitter *e, uint32_t f32_type);
uint32_t spv_emit_layer_output(SpvEmitter *e, uint32_t i32_type);
uint32_t spv_emit_frag_depth_output(SpvEmitter *e, uint32_t f32_type);
// The output is an array of `length` floats, so single distances are written through
// `spv_emit_output_element_pointer`.
uint32_t spv_emit_clip_distance_output(SpvEmitter *e, uint32_t f32_type, uint32_t u32_type,
                                       uint32_t length);
uint32_t input_vec4(SpvEmitter *e, uint32_t type, uint32_t decoration, uint32_t value);
uint32_t spv_emit_input_vec4(SpvEmitter *e, uint32_t vec4_type, uint32_t location,
                             int interpolation);
uint32_t spv_emit_fragcoord_input(SpvEmitter *e, uint32_t vec4_type);
uint32_t spv_emit_builtin_input_vec3(SpvEmitter *e, uint32_t vec3_type, uint32_t builtin);
uint32_t spv_emit_builtin_input_u32(SpvEmitter *e, uint32_t u32_type, uint32_t builtin);
uint32_t spv_emit_interface_variable(SpvEmitter *e, uint32_t storage, uint32_t type,
                                     uint32_t u32_type, uint32_t count, uint32_t builtin,
                                     uint32_t location, int patch);
// Vulkan requires this on integer fragment inputs, which can't be interpolated.
void spv_emit_flat(SpvEmitter *e, uint32_t variable);
// SPIR-V requires function variables at the start of the function's first block. Because emitted
// words are not reordered, call this right after the first label, before any other instruction.
uint32_t spv_emit_function_variable(SpvEmitter *e, uint32_t pointer_type);
// The initial value must be a constant or a module-scope variable; a value computed in the body
// needs a store instead.
uint32_t spv_emit_function_variable_init(SpvEmitter *e, uint32_t pointer_type,
                                         uint32_t initial_value);
// Decorations have their own section, so this can be called after the arithmetic instruction whose
// result it names.
void spv_emit_no_contraction(SpvEmitter *e, uint32_t result);
void nonuniform(SpvEmitter *e, uint32_t id);
bool spv_is_nonuniform(const SpvEmitter *e, uint32_t id);
// The bare image type of a sampled-image type from the image cache.
uint32_t spv_image_of_sampled(const SpvEmitter *e, uint32_t sampled_type);

// Instructions of function bodies.
uint32_t binary(SpvEmitter *e, uint32_t opcode, uint32_t result_type, uint32_t left,
                uint32_t right);
// Wraps modulo 2^32: 0xFFFFFFFF + 1 gives 0, with no carry reported.
uint32_t spv_emit_iadd_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_isub_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_imul_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
// Rounds toward zero, so -7 / 2 is -3. Division by zero is undefined in SPIR-V, so a caller that
// can meet a zero divisor must handle it first.
uint32_t spv_emit_sdiv_i32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_fadd(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_fmul(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_fdiv(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
// In this and the two right shifts below, an amount of 32 or more gives an undefined result; mask
// or select around it if the source instruction defines one.
uint32_t spv_emit_shift_left_u32(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t shift);
uint32_t spv_emit_shift_right_u32(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t shift);
// Copies the sign bit into the vacated places: 0xFFFFFFF0 shifted by 2 gives 0xFFFFFFFC, where the
// logical shift gives 0x3FFFFFFC.
uint32_t spv_emit_shift_right_s32(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t shift);
uint32_t spv_emit_bitwise_and_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_bitwise_or_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_bitwise_xor_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right);
uint32_t spv_emit_i_equal(SpvEmitter *e, uint32_t bool_type, uint32_t left, uint32_t right);
uint32_t spv_emit_i_not_equal(SpvEmitter *e, uint32_t bool_type, uint32_t left, uint32_t right);
// Unsigned, unlike the signed comparison below: 0xFFFFFFFF is the largest value here and -1 there.
// Swap the operands to get the opposite direction.
uint32_t spv_emit_u_less(SpvEmitter *e, uint32_t bool_type, uint32_t left, uint32_t right);
uint32_t spv_emit_s_greater(SpvEmitter *e, uint32_t bool_type, uint32_t left, uint32_t right);

uint32_t spv_emit_not_u32(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_bit_reverse_u32(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_bit_count(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_fnegate(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_isnan(SpvEmitter *e, uint32_t bool_type, uint32_t value);
uint32_t spv_emit_bool_not(SpvEmitter *e, uint32_t bool_type, uint32_t value);
// Keeps the bits and changes the type: 1.0 as a float becomes the integer 0x3F800000. Source and
// result must have the same total width.
uint32_t spv_emit_bitcast(SpvEmitter *e, uint32_t type, uint32_t value);
// `y_axis` picks the vertical derivative over the horizontal one. Derivatives compare neighbouring
// fragments, so they belong to the fragment stage.
uint32_t spv_emit_derivative(SpvEmitter *e, uint32_t f32_type, uint32_t value, int y_axis);
// Truncates toward zero. A value outside the target range gives an undefined result, so any
// saturation has to be emitted beforehand.
uint32_t spv_emit_convert_f_to_s(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_convert_f_to_u(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_convert_s_to_f(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_convert_u_to_f(SpvEmitter *e, uint32_t type, uint32_t value);
// `is_signed` decides how widening fills the new bits: 0xFFFFFFFF becomes 64 bits of ones when
// signed, or 0x00000000FFFFFFFF when not. Source and result widths must differ.
uint32_t spv_emit_int_convert(SpvEmitter *e, uint32_t type, uint32_t value, int is_signed);
uint32_t spv_emit_fconvert(SpvEmitter *e, uint32_t type, uint32_t value);
uint32_t spv_emit_convert_f_to_f(SpvEmitter *e, uint32_t type, uint32_t value);

// Replaces `count` bits of `base` from bit `offset` up: inserting 0 at offset 8, count 4, into
// 0xFFFFFFFF gives 0xFFFFF0FF. Offset plus count above 32 is undefined.
uint32_t spv_emit_bitfield_insert(SpvEmitter *e, uint32_t u32_type, uint32_t base, uint32_t insert,
                                  uint32_t offset, uint32_t count);
uint32_t spv_emit_bitfield_uextract(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t offset,
                                    uint32_t count);
// The top bit of the field fills the upper bits: offset 4, count 4 of 0xF0 gives 0xFFFFFFFF, where
// the unsigned form gives 0xF.
uint32_t spv_emit_bitfield_sextract(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t offset,
                                    uint32_t count);
// The upper half of the 64-bit product: 0x80000000 times 4 is 0x200000000, so the result is 2.
uint32_t spv_emit_umul_high_u32(SpvEmitter *e, uint32_t u32_type, uint32_t left, uint32_t right);

// Both values are computed before the choice, so this can't guard an instruction with side
// effects; that takes a branch.
uint32_t spv_emit_select(SpvEmitter *e, uint32_t result_type, uint32_t condition, uint32_t yes,
                         uint32_t no);
uint32_t spv_emit_bool_binary(SpvEmitter *e, uint32_t bool_type, int op, uint32_t left,
                              uint32_t right);
uint32_t spv_emit_fcompare(SpvEmitter *e, uint32_t bool_type, uint32_t condition, uint32_t left,
                           uint32_t right);

uint32_t spv_emit_glsl_unary(SpvEmitter *e, uint32_t result_type, uint32_t glsl, uint32_t op,
                             uint32_t a);
uint32_t spv_emit_glsl_binary(SpvEmitter *e, uint32_t result_type, uint32_t glsl, uint32_t op,
                              uint32_t a, uint32_t b);
uint32_t spv_emit_glsl_ternary(SpvEmitter *e, uint32_t result_type, uint32_t glsl, uint32_t op,
                               uint32_t a, uint32_t b, uint32_t c);

// SPIR-V takes `component` as a literal from 0 to 3, not as an id, so it must be known while
// translating.
uint32_t spv_emit_vec4_extract(SpvEmitter *e, uint32_t component_type, uint32_t vector,
                               uint32_t component);
// Returns a new vector and leaves the old id unchanged; later code must use the returned id.
uint32_t spv_emit_vec4_insert(SpvEmitter *e, uint32_t vec4_type, uint32_t vector,
                              uint32_t component_value, uint32_t component);
uint32_t spv_emit_vec2_construct(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b);
uint32_t spv_emit_vec3_construct(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b, uint32_t c);
uint32_t spv_emit_vec4_construct(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b, uint32_t c,
                                 uint32_t d);

// `result_type` must be exactly the type the pointer points to.
uint32_t spv_emit_load(SpvEmitter *e, uint32_t result_type, uint32_t pointer);
void spv_emit_store(SpvEmitter *e, uint32_t pointer, uint32_t value);
void spv_emit_store_u32(SpvEmitter *e, uint32_t pointer, uint32_t value);
uint32_t spv_emit_function_element_pointer(SpvEmitter *e, uint32_t pointer_type, uint32_t array,
                                           uint32_t index);
uint32_t spv_emit_output_element_pointer(SpvEmitter *e, uint32_t f32_type, uint32_t array,
                                         uint32_t index);
// `element_index` counts words, so a byte address has to be divided by 4 first: 0x14 is element 5.
uint32_t spv_emit_storage_access_u32(SpvEmitter *e, uint32_t pointer_type, uint32_t buffer,
                                     uint32_t member_index, uint32_t element_index);
// A constant-buffer byte offset splits into a 16-byte element and a word within it: 0x18 is
// element 1, component 2.
uint32_t spv_emit_uniform_component(SpvEmitter *e, uint32_t pointer_type, uint32_t buffer,
                                    uint32_t member, uint32_t element, uint32_t component,
                                    uint32_t component_type);
uint32_t spv_emit_push_component_f32(SpvEmitter *e, uint32_t pointer_type, uint32_t block,
                                     uint32_t member, uint32_t component, uint32_t f32_type);
uint32_t spv_emit_interface_scalar_pointer(SpvEmitter *e, uint32_t storage, uint32_t scalar_type,
                                           uint32_t variable, uint32_t element, uint32_t component);
uint32_t spv_emit_sampler_array_element(SpvEmitter *e, uint32_t sampled_type,
                                        uint32_t array_variable, uint32_t index);
// For an image that is not multisampled, `sample` must be the id of a constant 0.
uint32_t spv_emit_image_texel_pointer(SpvEmitter *e, uint32_t scalar_type, uint32_t image_variable,
                                      uint32_t coordinates, uint32_t sample);

// Suits the atomics with a single value operand. Load and compare-exchange have other operand
// lists and their own functions below.
uint32_t spv_emit_atomic_u32(SpvEmitter *e, uint32_t u32_type, uint32_t opcode, uint32_t pointer,
                             uint32_t value);
uint32_t spv_emit_atomic_shared_u32(SpvEmitter *e, uint32_t u32_type, uint32_t opcode,
                                    uint32_t pointer, uint32_t value);
uint32_t spv_emit_atomic_load_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer);
uint32_t spv_emit_atomic_load_shared_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer);
// `desired` comes before `expected`, and swapping them still compiles. The result is the old
// value, so the exchange took place when it equals `expected`.
uint32_t spv_emit_atomic_compare_exchange_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer,
                                              uint32_t desired, uint32_t expected);
uint32_t spv_emit_atomic_compare_exchange_shared_u32(SpvEmitter *e, uint32_t u32_type,
                                                     uint32_t pointer, uint32_t desired,
                                                     uint32_t expected);

void spv_emit_control_barrier(SpvEmitter *e, uint32_t u32_type);
void spv_emit_patch_barrier(SpvEmitter *e, uint32_t u32_type);
// `u32_type` is needed because SPIR-V takes scope and semantics as ids of constants.
void spv_emit_memory_barrier(SpvEmitter *e, uint32_t u32_type, uint32_t scope, uint32_t semantics);
// Output variables become undefined after this, so set all the needed ones again before the next
// vertex.
void spv_emit_emit_vertex(SpvEmitter *e);
void spv_emit_end_primitive(SpvEmitter *e);

// The result has one bit per invocation, spread over four words: invocation 37 is bit 5 of the
// second word.
uint32_t spv_emit_subgroup_ballot(SpvEmitter *e, uint32_t vec4_type, uint32_t u32_type,
                                  uint32_t predicate);
uint32_t spv_emit_subgroup_umin_u32(SpvEmitter *e, uint32_t u32_type, uint32_t value);
// The result is undefined if `lane` is inactive or outside the subgroup.
uint32_t spv_emit_subgroup_shuffle_u32(SpvEmitter *e, uint32_t u32_type, uint32_t value,
                                       uint32_t lane);

// A depth comparison yields one scalar instead of four components, so `result_type` must match the
// kind of sample.
uint32_t spv_emit_sample2d(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                           uint32_t sampler, uint32_t coordinates, uint32_t depth_reference);
uint32_t spv_emit_sample2d_lod(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                               uint32_t sampler, uint32_t coordinates, uint32_t depth_reference,
                               uint32_t lod);
// SPIR-V has separate image operands for constant and computed offsets, and the constant one
// accepts nothing but constant ids; `dynamic_offset` tells them apart.
uint32_t spv_emit_sample_image(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                               uint32_t sampler, uint32_t coordinates, uint32_t depth_reference,
                               int mode, uint32_t level, uint32_t offset, int dynamic_offset);
uint32_t spv_emit_sample_grad(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                              uint32_t sampler, uint32_t coordinates, uint32_t dx, uint32_t dy,
                              uint32_t offset);
// A depth gather has no component operand, because it compares the depth value; `component`
// matters for colour gathers alone.
uint32_t spv_emit_image_gather_ex(SpvEmitter *e, uint32_t vec4_type, uint32_t sampled_type,
                                  uint32_t sampler, uint32_t coordinates, uint32_t component,
                                  uint32_t dref, uint32_t offset);
// Coordinates are integer texels, with no filtering or wrapping.
uint32_t spv_emit_image_fetch(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                              uint32_t sampler, uint32_t coordinates, uint32_t lod);
// Multisampled images have a single mip level, so a sample index takes the place of the level.
uint32_t spv_emit_image_fetch_sample(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                                     uint32_t sampler, uint32_t coordinates, uint32_t sample);
// The size of the result depends on the image shape: a 2D array needs three components, width,
// height and layers.
uint32_t spv_emit_image_query_size_lod(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                                       uint32_t sampler, uint32_t lod);
uint32_t spv_emit_image_query_levels(SpvEmitter *e, uint32_t u32_type, uint32_t sampled_type,
                                     uint32_t sampler);
uint32_t spv_emit_image_query_lod(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                                  uint32_t sampler, uint32_t coordinates);
uint32_t spv_emit_image_read(SpvEmitter *e, uint32_t result_type, uint32_t image_type,
                             uint32_t image_variable, uint32_t coordinates);
void spv_emit_image_write(SpvEmitter *e, uint32_t image_type, uint32_t image_variable,
                          uint32_t coordinates, uint32_t texel);

// `function` is an id reserved beforehand, so entry points and execution modes can name it too. A
// label must come next.
void spv_emit_function_void(SpvEmitter *e, uint32_t void_type, uint32_t function,
                            uint32_t function_type);
// Opens a block, which must end in exactly one branch, switch, return or kill before the next
// label.
void spv_emit_label(SpvEmitter *e, uint32_t label);
// Must come directly before the conditional branch or switch it belongs to, with nothing between
// them.
void spv_emit_selection_merge(SpvEmitter *e, uint32_t merge_label);
// Belongs in the loop's header block, directly before its branch; the back edge must come from the
// continue construct.
void spv_emit_loop_merge(SpvEmitter *e, uint32_t merge_label, uint32_t continue_label);
void spv_emit_branch(SpvEmitter *e, uint32_t label);
void spv_emit_branch_conditional(SpvEmitter *e, uint32_t condition, uint32_t yes_label,
                                 uint32_t no_label);
// `literals[i]` goes to `labels[i]`, and both arrays have `count` entries. Literals must not
// repeat.
void spv_emit_switch_u32(SpvEmitter *e, uint32_t selector, uint32_t default_label,
                         const uint32_t *literals, const uint32_t *labels, size_t count);
void spv_emit_return(SpvEmitter *e);
// Ends the block, so a new label must follow before more code.
void spv_emit_kill(SpvEmitter *e);
// Does not end the block: the invocation continues as a helper, which keeps neighbouring
// derivatives valid, and a terminator is still needed.
void spv_emit_demote(SpvEmitter *e);
uint32_t spv_emit_is_helper(SpvEmitter *e, uint32_t bool_type);
// The 64-bit counter comes back as two words, the low one first.
uint32_t spv_emit_read_clock(SpvEmitter *e, uint32_t vec2_u32_type, uint32_t scope);
void spv_emit_function_end(SpvEmitter *e);

// Relaxed atomics of a chosen scope, for compare-and-swap loops.
uint32_t spv_emit_atomic_load_relaxed_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer,
                                          uint32_t scope);
// Returns the value found in memory. A loop retries with it as the new `expected` until the two
// are equal.
uint32_t spv_emit_atomic_compare_exchange_relaxed_u32(SpvEmitter *e, uint32_t u32_type,
                                                      uint32_t pointer, uint32_t desired,
                                                      uint32_t expected, uint32_t scope);
