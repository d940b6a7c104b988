// SPIR-V declarations: types, constants, global and function variables, and the decorations
// that bind them to descriptors and to the stage interface.
//
// Four things are cached per module (pointer types, image and sampled-image types,
// storage-image types and the NonUniform decoration); everything else is declared anew on
// every call, and callers keep the ids they need. Decorations have their own section, so a
// variable may be decorated before the instruction that declares it is written.
#include "nx/gpu/shader/spirv.h"

#include "nx/gpu/shader/spirv_check.h"

#include <cstring>
#include <initializer_list>

// An initializer list keeps its words in call order, so each caller spells the operands exactly as
// the instruction lays them out, result type and result id included.
static void put(SpvWords *s, uint32_t opcode, std::initializer_list<uint32_t> ops)
{
    spv_write(s, opcode, ops.begin(), ops.size());
}

static void decorate(SpvEmitter *e, uint32_t id, uint32_t decoration)
{
    put(&e->decorations, OP_DECORATE, {id, decoration});
}

// For decorations that carry one literal, such as Location, Binding or ArrayStride. The value goes
// in as a plain number, not as the id of a constant.
static void decorate1(SpvEmitter *e, uint32_t id, uint32_t decoration, uint32_t value)
{
    put(&e->decorations, OP_DECORATE, {id, decoration, value});
}

// The set and binding pair is what the pipeline layout matches a resource by, so a descriptor
// variable needs both. The id only has to be allocated at this point.
static void bind(SpvEmitter *e, uint32_t id, uint32_t set, uint32_t binding)
{
    decorate1(e, id, SPV_DEC_DESCRIPTOR_SET, set);
    decorate1(e, id, SPV_DEC_BINDING, binding);
}

// A result-less type instruction with its fresh id first.
static uint32_t type0(SpvEmitter *e, uint32_t opcode, std::initializer_list<uint32_t> rest)
{
    // The id takes one slot and leaves seven for the rest. OpTypeImage passes exactly seven, so an
    // instruction with more operands needs a larger array.
    uint32_t ops[8];
    uint32_t id = spv_emit_id(e);
    ops[0] = id;
    size_t n = 1;
    for (uint32_t v : rest)
        ops[n++] = v;
    spv_write(&e->types, opcode, ops, n);
    return id;
}

// The caller allocates the id first so that it can decorate the variable. The pointer type is
// fetched before OpVariable is written, because within the types section an id must be declared
// before it is used.
static uint32_t global_variable(SpvEmitter *e, uint32_t storage, uint32_t pointee, uint32_t id)
{
    uint32_t ptr = type_pointer(e, storage, pointee);
    put(&e->types, OP_VARIABLE, {ptr, id, storage});
    return id;
}

uint32_t spv_emit_type_void(SpvEmitter *e)
{
    return type0(e, OP_TYPE_VOID, {});
}
uint32_t spv_emit_type_bool(SpvEmitter *e)
{
    return type0(e, OP_TYPE_BOOL, {});
}
uint32_t spv_emit_type_u32(SpvEmitter *e)
{
    return type0(e, OP_TYPE_INT, {32, 0});
}
uint32_t spv_emit_type_i32(SpvEmitter *e)
{
    return type0(e, OP_TYPE_INT, {32, 1});
}

// The second operand is SPIR-V's signedness flag. Any nonzero is_signed is folded to 1, since only
// 0 and 1 are legal there.
uint32_t spv_emit_type_int64(SpvEmitter *e, int is_signed)
{
    return type0(e, OP_TYPE_INT, {64, is_signed ? 1u : 0u});
}

uint32_t spv_emit_type_f16(SpvEmitter *e)
{
    return type0(e, OP_TYPE_FLOAT, {16});
}
uint32_t spv_emit_type_f32(SpvEmitter *e)
{
    return type0(e, OP_TYPE_FLOAT, {32});
}
uint32_t spv_emit_type_f64(SpvEmitter *e)
{
    return type0(e, OP_TYPE_FLOAT, {64});
}

// The argument c is the id of the component type, so the same function serves float, integer and
// bool vectors.
uint32_t spv_emit_type_vec2(SpvEmitter *e, uint32_t c)
{
    return type0(e, OP_TYPE_VECTOR, {c, 2});
}
uint32_t spv_emit_type_vec3(SpvEmitter *e, uint32_t c)
{
    return type0(e, OP_TYPE_VECTOR, {c, 3});
}
uint32_t spv_emit_type_vec4(SpvEmitter *e, uint32_t c)
{
    return type0(e, OP_TYPE_VECTOR, {c, 4});
}

// The length of an OpTypeArray is the id of a constant, not a literal, so the constant is written
// first. No ArrayStride is attached, which suits function and workgroup memory but not a buffer
// block with an explicit layout.
uint32_t spv_emit_type_array_u32(SpvEmitter *e, uint32_t u32_type, uint32_t length)
{
    // SPIR-V requires an array length of at least one.
    SPV_CHECK(length);
    uint32_t len = spv_emit_constant_u32(e, u32_type, length);
    return type0(e, OP_TYPE_ARRAY, {u32_type, len});
}

// The stride is in bytes and decorates the array type itself, for example 4 for tightly packed
// 32-bit words. A runtime array has no length and may only be the last member of a block, so the
// result is normally passed to spv_emit_type_struct_one.
uint32_t spv_emit_type_runtime_array(SpvEmitter *e, uint32_t element_type, uint32_t stride)
{
    uint32_t id = spv_emit_id(e);
    decorate1(e, id, SPV_DEC_ARRAY_STRIDE, stride);
    put(&e->types, OP_TYPE_RUNTIME_ARRAY, {id, element_type});
    return id;
}

// Builds a one-member struct marked Block, with member 0 at the given byte offset. Shaders still
// reach the data through member index 0, whatever the offset is.
static uint32_t struct_at(SpvEmitter *e, uint32_t member_type, uint32_t offset)
{
    uint32_t id = spv_emit_id(e);
    decorate(e, id, SPV_DEC_BLOCK);
    put(&e->decorations, OP_MEMBER_DECORATE, {id, 0, SPV_DEC_OFFSET, offset});
    put(&e->types, OP_TYPE_STRUCT, {id, member_type});
    return id;
}

// Each call makes a distinct struct type, even for the same member type, so keep the id that the
// variable was declared with.
uint32_t spv_emit_type_struct_one(SpvEmitter *e, uint32_t member_type)
{
    return struct_at(e, member_type, 0);
}

// The only operand is the return type, so this describes a function without parameters, the shape
// an entry point must have.
uint32_t spv_emit_type_function_void(SpvEmitter *e, uint32_t void_type)
{
    return type0(e, OP_TYPE_FUNCTION, {void_type});
}

// Two OpTypePointer ids with equal operands still count as different types, so handing out one id
// per storage class and pointee keeps variables, access chains and loads in agreement. The search
// is linear over the pointers made so far.
uint32_t type_pointer(SpvEmitter *e, uint32_t storage, uint32_t pointee)
{
    for (size_t k = 0; k < e->pointer_count; k++)
        if (e->pointer_types[k].storage == storage && e->pointer_types[k].pointee == pointee)
            return e->pointer_types[k].id;
    if (e->pointer_count == e->pointer_capacity) {
        // The table starts at 16 entries and doubles when full: 16, 32, 64 and so on.
        size_t cap = e->pointer_capacity ? e->pointer_capacity * 2 : 16;
        auto *p =
            static_cast<SpvPointerType *>(realloc(e->pointer_types, cap * sizeof(SpvPointerType)));
        // The result of realloc is held in p until it is known to be good. Running out of memory
        // ends the process, so callers never see a failed type.
        if (!p)
            abort();
        e->pointer_types = p;
        e->pointer_capacity = cap;
    }
    uint32_t id = spv_emit_id(e);
    // The entry is stored in the same step that allocates the id, so a later request for this pair
    // finds it and writes no second instruction.
    e->pointer_types[e->pointer_count++] = {storage, pointee, id};
    put(&e->types, OP_TYPE_POINTER, {id, storage, pointee});
    return id;
}

// The class StorageBuffer suits blocks made by spv_emit_storage_buffer. A pointer type's class has
// to match that of the variable it points into.
uint32_t spv_emit_type_storage_pointer(SpvEmitter *e, uint32_t pointee)
{
    return type_pointer(e, SPV_SC_STORAGE_BUFFER, pointee);
}

uint32_t spv_emit_type_function_pointer(SpvEmitter *e, uint32_t pointee)
{
    return type_pointer(e, SPV_SC_FUNCTION, pointee);
}

uint32_t spv_emit_type_workgroup_pointer(SpvEmitter *e, uint32_t pointee)
{
    return type_pointer(e, SPV_SC_WORKGROUP, pointee);
}

// The value is stored as one raw 32-bit word and the type id decides how it is read, which lets
// spv_emit_constant_f32 reuse this function.
uint32_t spv_emit_constant_u32(SpvEmitter *e, uint32_t type, uint32_t value)
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, OP_CONSTANT, {type, id, value});
    return id;
}

// Passes the float's bit pattern on unchanged, so 1.0f becomes the word 0x3F800000. Copying the
// bytes also keeps negative zero and NaN payloads as they are.
uint32_t spv_emit_constant_f32(SpvEmitter *e, uint32_t type, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return spv_emit_constant_u32(e, type, bits);
}

// SPIR-V stores wide literals with the low word first: 0x0000000100000002 is written as 2, then 1.
// The type may be any 64-bit one; for a double the caller passes its bit pattern.
uint32_t spv_emit_constant64(SpvEmitter *e, uint32_t type, uint64_t value)
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, OP_CONSTANT,
        {type, id, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)});
    return id;
}

// Booleans have no literal form in SPIR-V, so the value selects the opcode and any nonzero value
// means true.
uint32_t spv_emit_constant_bool(SpvEmitter *e, uint32_t type, int value)
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, value ? OP_CONSTANT_TRUE : OP_CONSTANT_FALSE, {type, id});
    return id;
}

// x and y are ids of constants that are already declared, not numbers. The same holds for the
// three and four component versions below.
uint32_t spv_emit_constant_vec2(SpvEmitter *e, uint32_t type, uint32_t x, uint32_t y)
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, OP_CONSTANT_COMPOSITE, {type, id, x, y});
    return id;
}

uint32_t spv_emit_constant_vec3(SpvEmitter *e, uint32_t type, uint32_t x, uint32_t y, uint32_t z)
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, OP_CONSTANT_COMPOSITE, {type, id, x, y, z});
    return id;
}

// Reads four constant ids from c, in x, y, z, w order.
uint32_t spv_emit_constant_vec4(SpvEmitter *e, uint32_t type, const uint32_t c[4])
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, OP_CONSTANT_COMPOSITE, {type, id, c[0], c[1], c[2], c[3]});
    return id;
}

// struct_type has to be a Block struct such as the one from spv_emit_type_struct_one. The
// variable's type is a pointer to it, while the returned id is the variable itself.
uint32_t spv_emit_storage_buffer(SpvEmitter *e, uint32_t struct_type, uint32_t set,
                                 uint32_t binding)
{
    uint32_t id = spv_emit_id(e);
    bind(e, id, set, binding);
    return global_variable(e, SPV_SC_STORAGE_BUFFER, struct_type, id);
}

// Declares a uniform block whose only member is an array of vec4. It also hands back the pointer
// type of a single component, which spv_emit_uniform_component needs to index block member,
// element and component in one access chain.
uint32_t spv_emit_uniform_vec4_array(SpvEmitter *e, uint32_t vec4_type, uint32_t component_type,
                                     uint32_t u32_type, uint32_t set, uint32_t binding,
                                     uint32_t elements, uint32_t *component_pointer_type)
{
    SPV_CHECK(elements && component_pointer_type);
    // The order of declarations matters here: length, array, struct, variable. Each one names the
    // id before it.
    uint32_t len = spv_emit_constant_u32(e, u32_type, elements);
    uint32_t array = spv_emit_id(e);
    // A vec4 of 32-bit components takes 16 bytes, so element 3 starts at byte 48.
    decorate1(e, array, SPV_DEC_ARRAY_STRIDE, 16);
    put(&e->types, OP_TYPE_ARRAY, {array, vec4_type, len});
    uint32_t block = struct_at(e, array, 0);
    uint32_t id = spv_emit_id(e);
    bind(e, id, set, binding);
    global_variable(e, SPV_SC_UNIFORM, block, id);
    *component_pointer_type = type_pointer(e, SPV_SC_UNIFORM, component_type);
    return id;
}

// The block holds one vec4 at the given byte offset in push-constant memory. It gets no set or
// binding, because push constants are not descriptors.
uint32_t spv_emit_push_vec4(SpvEmitter *e, uint32_t vec4_type, uint32_t f32_type, uint32_t offset,
                            uint32_t *component_pointer_type)
{
    // The low four bits must be clear, as a vec4 is aligned to 16 bytes: offset 32 passes, while
    // 20 leaves 4 and stops the process.
    SPV_CHECK(component_pointer_type && !(offset & 15));
    uint32_t block = struct_at(e, vec4_type, offset);
    uint32_t id = spv_emit_id(e);
    global_variable(e, SPV_SC_PUSH_CONSTANT, block, id);
    *component_pointer_type = type_pointer(e, SPV_SC_PUSH_CONSTANT, f32_type);
    return id;
}

// Returns the sampled-image type for a shape and scalar type, making the image type beneath it on
// first use. Both ids are stored under one key so that spv_image_of_sampled can go back from one
// to the other.
uint32_t sampled_image_type(SpvEmitter *e, uint32_t scalar_type, uint32_t type, uint32_t array,
                            uint32_t shadow, uint32_t multisample)
{
    SPV_CHECK(type <= 3 && (array == 0 || array == 1) && (shadow == 0 || shadow == 1));
    uint32_t kind = 0;
    // Each scalar type gets a slot in order of first use. The loop stops at the slot that already
    // holds this type or at the first empty one, so float, signed and unsigned images can share a
    // module but a fourth scalar type cannot.
    while (kind < 3 && e->sampled_image_pointee[kind] &&
           e->sampled_image_pointee[kind] != scalar_type)
        kind++;
    SPV_CHECK(kind < 3);
    e->sampled_image_pointee[kind] = scalar_type;
    // The parts of the key do not overlap: shadow is worth 1, array 2, type 4 to 12, multisample
    // 16 and the slot 32 or 64. Type 1 with array set in slot 0 gives 6, and the largest key is
    // 95.
    uint32_t key = type * 4 + array * 2 + shadow + (multisample ? 16 : 0) + kind * 32;
    if (e->sampled_image_types[key])
        return e->sampled_image_types[key];
    // The instruction wants depth before arrayed, the reverse of this function's parameters. The
    // trailing 1 and 0 mean an image used with a sampler and an unknown format.
    uint32_t image =
        type0(e, OP_TYPE_IMAGE, {scalar_type, type, shadow, array, multisample ? 1u : 0u, 1, 0});
    e->image_types[key] = image;
    uint32_t sampled = type0(e, OP_TYPE_SAMPLED_IMAGE, {image});
    e->sampled_image_types[key] = sampled;
    return sampled;
}

// Searches the whole table for the sampled type and returns the image type stored at the same
// index. An id that did not come from sampled_image_type stops the process, since there is no
// image type to name.
uint32_t spv_image_of_sampled(const SpvEmitter *e, uint32_t sampled_type)
{
    uint32_t image_type = 0;
    for (int k = 0; k < 96; k++)
        if (e->sampled_image_types[k] == sampled_type)
            image_type = e->image_types[k];
    SPV_CHECK(image_type);
    return image_type;
}

// Declares one combined image and sampler. The type written to sampled_type must be kept, as the
// sampling functions need it to load the variable.
uint32_t spv_emit_sampler_image(SpvEmitter *e, uint32_t scalar_type, uint32_t set, uint32_t binding,
                                uint32_t type, uint32_t array, uint32_t shadow,
                                uint32_t multisample, uint32_t *sampled_type)
{
    SPV_CHECK(sampled_type);
    *sampled_type = sampled_image_type(e, scalar_type, type, array, shadow, multisample);
    uint32_t id = spv_emit_id(e);
    bind(e, id, set, binding);
    return global_variable(e, SPV_SC_UNIFORM_CONSTANT, *sampled_type, id);
}

uint32_t spv_emit_sampler2d(SpvEmitter *e, uint32_t f32_type, uint32_t set, uint32_t binding,
                            uint32_t shadow, uint32_t *sampled_type)
{
    return spv_emit_sampler_image(e, f32_type, set, binding, SPV_DIM_2D, 0, shadow, 0,
                                  sampled_type);
}

// The variable is an array of count descriptors at one binding. Its elements are reached through
// spv_emit_sampler_array_element, while sampled_type receives the type of a single element.
// Multisampled images are not offered here.
uint32_t spv_emit_sampler_image_array(SpvEmitter *e, uint32_t scalar_type, uint32_t u32_type,
                                      uint32_t set, uint32_t binding, uint32_t type, uint32_t array,
                                      uint32_t shadow, uint32_t count, uint32_t *sampled_type)
{
    SPV_CHECK(sampled_type);
    *sampled_type = sampled_image_type(e, scalar_type, type, array, shadow, 0);
    // The flag makes the module request the two capabilities once, however many arrays it
    // declares.
    if (!e->texture_arrays) {
        spv_emit_capability(e, 5301); // ShaderNonUniform
        spv_emit_capability(e, 5307); // SampledImageArrayNonUniformIndexing
        e->texture_arrays = 1;
    }
    SPV_CHECK(count);
    uint32_t len = spv_emit_constant_u32(e, u32_type, count);
    uint32_t arr = type0(e, OP_TYPE_ARRAY, {*sampled_type, len});
    uint32_t id = spv_emit_id(e);
    bind(e, id, set, binding);
    return global_variable(e, SPV_SC_UNIFORM_CONSTANT, arr, id);
}

// Storage images are loaded without a sampler, so the type written to image_type is a plain image
// type, the one spv_emit_image_read and spv_emit_image_write expect.
uint32_t spv_emit_storage_image(SpvEmitter *e, uint32_t scalar_type, uint32_t set, uint32_t binding,
                                uint32_t type, uint32_t array, uint32_t format,
                                uint32_t *image_type)
{
    // Allows 1D, 2D, 3D and buffer images; cube, which is 3, is rejected.
    SPV_CHECK(image_type && (type <= 2 || type == 5) && (array == 0 || array == 1));
    const uint32_t key[4] = {scalar_type, type, array, format};
    uint32_t image = 0;
    // The key is four 32-bit words without padding, so comparing bytes is the same as comparing
    // the fields.
    for (uint32_t k = 0; k < e->storage_image_count; k++)
        if (!memcmp(e->storage_image_keys[k], key, sizeof(key)))
            image = e->storage_image_types[k];
    if (!image) {
        // The capabilities are tied to making the type, so finding it in the cache requests
        // nothing more.
        if (format == SPV_FORMAT_UNKNOWN)
            spv_emit_capability(e, 56); // StorageImageWriteWithoutFormat
        if (type == SPV_DIM_BUFFER)
            spv_emit_capability(e, 47); // ImageBuffer
        // The 2 before the format marks an image that is used without a sampler, where the sampled
        // images above have 1.
        image = type0(e, OP_TYPE_IMAGE, {scalar_type, type, 0, array, 0, 2, format});
        if (e->storage_image_count < 16) {
            memcpy(e->storage_image_keys[e->storage_image_count], key, sizeof(key));
            e->storage_image_types[e->storage_image_count++] = image;
        }
    }
    *image_type = image;
    uint32_t id = spv_emit_id(e);
    bind(e, id, set, binding);
    return global_variable(e, SPV_SC_UNIFORM_CONSTANT, image, id);
}

// Takes a pointer type, as made by spv_emit_type_workgroup_pointer, rather than the pointee. There
// is no initializer, so the shader has to write the memory before reading it.
uint32_t spv_emit_workgroup_variable(SpvEmitter *e, uint32_t pointer_type)
{
    uint32_t id = spv_emit_id(e);
    put(&e->types, OP_VARIABLE, {pointer_type, id, SPV_SC_WORKGROUP});
    return id;
}

// Common path of the stage inputs and outputs: each gets one decoration with a value, either a
// Location or a BuiltIn, which says what the variable is connected to.
static uint32_t io_variable(SpvEmitter *e, uint32_t storage, uint32_t type, uint32_t decoration,
                            uint32_t value)
{
    uint32_t id = spv_emit_id(e);
    decorate1(e, id, decoration, value);
    return global_variable(e, storage, type, id);
}

// Works for any type despite its name; the scalar and array outputs below go through it as well.
uint32_t output_vec4(SpvEmitter *e, uint32_t type, uint32_t decoration, uint32_t value)
{
    return io_variable(e, SPV_SC_OUTPUT, type, decoration, value);
}

uint32_t spv_emit_output_vec4(SpvEmitter *e, uint32_t vec4_type, uint32_t location)
{
    return output_vec4(e, vec4_type, SPV_DEC_LOCATION, location);
}

// Invariant makes shaders that compute the position in the same way produce identical results,
// which multi-pass rendering with an equal depth test relies on.
uint32_t spv_emit_position_output(SpvEmitter *e, uint32_t vec4_type)
{
    uint32_t id = output_vec4(e, vec4_type, SPV_DEC_BUILTIN, SPV_BUILTIN_POSITION);
    decorate(e, id, SPV_DEC_INVARIANT);
    return id;
}

uint32_t spv_emit_point_size_output(SpvEmitter *e, uint32_t f32_type)
{
    return output_vec4(e, f32_type, SPV_DEC_BUILTIN, SPV_BUILTIN_POINT_SIZE);
}

uint32_t spv_emit_layer_output(SpvEmitter *e, uint32_t i32_type)
{
    return output_vec4(e, i32_type, SPV_DEC_BUILTIN, SPV_BUILTIN_LAYER);
}

// Vulkan also wants the DepthReplacing execution mode on an entry point that writes this variable;
// it is not added here.
uint32_t spv_emit_frag_depth_output(SpvEmitter *e, uint32_t f32_type)
{
    return output_vec4(e, f32_type, SPV_DEC_BUILTIN, SPV_BUILTIN_FRAG_DEPTH);
}

// ClipDistance has to be an array of floats even for a single plane, so length 1 still yields an
// array. Elements are addressed with spv_emit_output_element_pointer.
uint32_t spv_emit_clip_distance_output(SpvEmitter *e, uint32_t f32_type, uint32_t u32_type,
                                       uint32_t length)
{
    SPV_CHECK(length);
    uint32_t len = spv_emit_constant_u32(e, u32_type, length);
    uint32_t arr = type0(e, OP_TYPE_ARRAY, {f32_type, len});
    return output_vec4(e, arr, SPV_DEC_BUILTIN, SPV_BUILTIN_CLIP_DISTANCE);
}

uint32_t input_vec4(SpvEmitter *e, uint32_t type, uint32_t decoration, uint32_t value)
{
    return io_variable(e, SPV_SC_INPUT, type, decoration, value);
}

// Interpolation 0 leaves the default, perspective-correct; 1 is flat and 2 is linear in screen
// space. Integer inputs of a fragment shader need 1.
uint32_t spv_emit_input_vec4(SpvEmitter *e, uint32_t vec4_type, uint32_t location,
                             int interpolation)
{
    SPV_CHECK(interpolation >= 0 && interpolation <= 2);
    uint32_t id = input_vec4(e, vec4_type, SPV_DEC_LOCATION, location);
    if (interpolation == 1)
        decorate(e, id, SPV_DEC_FLAT);
    else if (interpolation == 2)
        decorate(e, id, SPV_DEC_NO_PERSPECTIVE);
    return id;
}

uint32_t spv_emit_fragcoord_input(SpvEmitter *e, uint32_t vec4_type)
{
    return input_vec4(e, vec4_type, SPV_DEC_BUILTIN, SPV_BUILTIN_FRAG_COORD);
}

// The caller picks the built-in, which must be one whose type is a three-component vector, such as
// a compute shader's invocation ids.
uint32_t spv_emit_builtin_input_vec3(SpvEmitter *e, uint32_t vec3_type, uint32_t builtin)
{
    return input_vec4(e, vec3_type, SPV_DEC_BUILTIN, builtin);
}

uint32_t spv_emit_builtin_input_u32(SpvEmitter *e, uint32_t u32_type, uint32_t builtin)
{
    uint32_t id = input_vec4(e, u32_type, SPV_DEC_BUILTIN, builtin);
    // Integer fragment inputs must be flat; these two are the ones a fragment reads.
    if (builtin == SPV_BUILTIN_SAMPLE_ID || builtin == SPV_BUILTIN_LAYER)
        decorate(e, id, SPV_DEC_FLAT);
    return id;
}

// General form for stages whose inputs or outputs are arrays over vertices. A nonzero count wraps
// the type in an array of that length, and zero declares the bare type.
uint32_t spv_emit_interface_variable(SpvEmitter *e, uint32_t storage, uint32_t type,
                                     uint32_t u32_type, uint32_t count, uint32_t builtin,
                                     uint32_t location, int patch)
{
    // The numbers are SPIR-V's storage classes: 1 is Input and 3 is Output.
    SPV_CHECK(storage == 1 || storage == 3);
    uint32_t var_type = type;
    if (count) {
        uint32_t len = spv_emit_constant_u32(e, u32_type, count);
        var_type = type0(e, OP_TYPE_ARRAY, {type, len});
    }
    uint32_t id = spv_emit_id(e);
    // All bits set means that there is no built-in. Zero could not serve as the marker because it
    // is the number of Position. When a built-in is given, location is ignored.
    if (builtin != 0xFFFFFFFFu)
        decorate1(e, id, SPV_DEC_BUILTIN, builtin);
    else
        decorate1(e, id, SPV_DEC_LOCATION, location);
    // Patch marks tessellation data that exists once per patch instead of once per control point.
    if (patch)
        decorate(e, id, SPV_DEC_PATCH);
    return global_variable(e, storage, var_type, id);
}

// For variables whose declaring function has no interpolation argument, such as
// spv_emit_interface_variable.
void spv_emit_flat(SpvEmitter *e, uint32_t variable)
{
    decorate(e, variable, SPV_DEC_FLAT);
}

// Goes into the function body, not the types section. SPIR-V wants these variables at the start of
// a function's first block, so call this right after that block's label and before any other
// instruction.
uint32_t spv_emit_function_variable(SpvEmitter *e, uint32_t pointer_type)
{
    uint32_t id = spv_emit_id(e);
    put(&e->functions, OP_VARIABLE, {pointer_type, id, SPV_SC_FUNCTION});
    return id;
}

// initial_value has to be the id of a constant or a module-level variable, as a value computed in
// the body is not allowed there. The placement rule is the same as for the plain version.
uint32_t spv_emit_function_variable_init(SpvEmitter *e, uint32_t pointer_type,
                                         uint32_t initial_value)
{
    uint32_t id = spv_emit_id(e);
    put(&e->functions, OP_VARIABLE, {pointer_type, id, SPV_SC_FUNCTION, initial_value});
    return id;
}

// Stops the driver from fusing this operation with another, for example a multiply and an add into
// one fused step that rounds once and gives different low bits.
void spv_emit_no_contraction(SpvEmitter *e, uint32_t result)
{
    decorate(e, result, SPV_DEC_NO_CONTRACTION);
}

bool spv_is_nonuniform(const SpvEmitter *e, uint32_t id)
{
    for (size_t k = 0; k < e->nonuniform_count; k++)
        if (e->nonuniform[k] == id)
            return true;
    return false;
}

// Marks an id whose value may differ between invocations that run together. The list backs
// spv_is_nonuniform, so later loads can pass the mark on, and it also keeps an id from being
// decorated twice.
void nonuniform(SpvEmitter *e, uint32_t id)
{
    if (spv_is_nonuniform(e, id))
        return;
    if (e->nonuniform_count == e->nonuniform_capacity) {
        // Starts at 32 ids and doubles from there.
        size_t cap = e->nonuniform_capacity ? e->nonuniform_capacity * 2 : 32;
        auto *p = static_cast<uint32_t *>(realloc(e->nonuniform, cap * sizeof(uint32_t)));
        if (!p)
            abort();
        e->nonuniform = p;
        e->nonuniform_capacity = cap;
    }
    e->nonuniform[e->nonuniform_count++] = id;
    decorate(e, id, SPV_DEC_NON_UNIFORM);
}
