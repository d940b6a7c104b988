// SPIR-V instructions of function bodies: arithmetic, conversions, composites, memory
// access, atomics, barriers, subgroup and image operations, and structured control flow.
//
// The operations are thin: each picks the opcode, the operand order, the image-operand mask
// and the scope and semantics constants, and appends one instruction to `functions`. The
// constants they make themselves (scopes, semantics) are new OpConstants every time.
#include "nx/gpu/shader/spirv.h"

#include "nx/gpu/shader/spirv_check.h"

#include <initializer_list>

// Every instruction without a result id that uses this helper lands at the end of the function
// section, so the order of calls is the order of execution within a block.
static void put(SpvEmitter *e, uint32_t opcode, std::initializer_list<uint32_t> ops)
{
    spv_write(&e->functions, opcode, ops.begin(), ops.size());
}

// An instruction with a result type and a fresh result id.
static uint32_t result(SpvEmitter *e, uint32_t opcode, uint32_t type,
                       std::initializer_list<uint32_t> rest)
{
    // Type and id take two of the sixteen slots, leaving fourteen. The longest use here, the
    // compare-exchange, passes six.
    uint32_t ops[16];
    uint32_t id = spv_emit_id(e);
    ops[0] = type;
    ops[1] = id;
    size_t n = 2;
    for (uint32_t v : rest)
        ops[n++] = v;
    spv_write(&e->functions, opcode, ops, n);
    return id;
}

// The constant goes to the types section, so it can be created in the middle of a function body
// without disturbing the instructions around it.
static uint32_t konst(SpvEmitter *e, uint32_t u32_type, uint32_t v)
{
    return spv_emit_constant_u32(e, u32_type, v);
}

// The operands keep their order, which matters for subtraction, division, shifts and the ordered
// comparisons.
uint32_t binary(SpvEmitter *e, uint32_t opcode, uint32_t result_type, uint32_t left, uint32_t right)
{
    return result(e, opcode, result_type, {left, right});
}

// Appends the same words that binary would for OP_I_ADD.
uint32_t spv_emit_iadd_u32(SpvEmitter *e, uint32_t type, uint32_t left, uint32_t right)
{
    uint32_t id = spv_emit_id(e);
    const uint32_t ops[4] = {type, id, left, right};
    spv_write(&e->functions, OP_I_ADD, ops, 4);
    return id;
}

// Each use defines one function that forwards to binary with a fixed opcode. The type argument is
// the type of the result, so the comparisons need the bool type there and not the type of their
// operands.
#define BINARY(fn, opcode)                                                                         \
    uint32_t fn(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b)                              \
    {                                                                                              \
        return binary(e, opcode, type, a, b);                                                      \
    }
BINARY(spv_emit_isub_u32, OP_I_SUB)
BINARY(spv_emit_imul_u32, OP_I_MUL)
BINARY(spv_emit_sdiv_i32, OP_S_DIV)
BINARY(spv_emit_fadd, OP_F_ADD)
BINARY(spv_emit_fmul, OP_F_MUL)
BINARY(spv_emit_fdiv, OP_F_DIV)
BINARY(spv_emit_shift_left_u32, OP_SHIFT_LEFT_LOGICAL)
BINARY(spv_emit_shift_right_u32, OP_SHIFT_RIGHT_LOGICAL)
BINARY(spv_emit_shift_right_s32, OP_SHIFT_RIGHT_ARITHMETIC)
BINARY(spv_emit_bitwise_and_u32, OP_BITWISE_AND)
BINARY(spv_emit_bitwise_or_u32, OP_BITWISE_OR)
BINARY(spv_emit_bitwise_xor_u32, OP_BITWISE_XOR)
BINARY(spv_emit_i_equal, OP_I_EQUAL)
BINARY(spv_emit_i_not_equal, OP_I_NOT_EQUAL)
BINARY(spv_emit_u_less, OP_U_LESS_THAN)
BINARY(spv_emit_s_greater, OP_S_GREATER_THAN)
#undef BINARY

#define UNARY(fn, opcode)                                                                          \
    uint32_t fn(SpvEmitter *e, uint32_t type, uint32_t value)                                      \
    {                                                                                              \
        return result(e, opcode, type, {value});                                                   \
    }
UNARY(spv_emit_not_u32, OP_NOT)
UNARY(spv_emit_bit_reverse_u32, OP_BIT_REVERSE)
UNARY(spv_emit_bit_count, OP_BIT_COUNT)
UNARY(spv_emit_fnegate, OP_F_NEGATE)
UNARY(spv_emit_isnan, OP_IS_NAN)
UNARY(spv_emit_bool_not, OP_LOGICAL_NOT)
UNARY(spv_emit_bitcast, OP_BITCAST)
UNARY(spv_emit_convert_f_to_s, OP_CONVERT_F_TO_S)
UNARY(spv_emit_convert_f_to_u, OP_CONVERT_F_TO_U)
UNARY(spv_emit_convert_s_to_f, OP_CONVERT_S_TO_F)
UNARY(spv_emit_convert_u_to_f, OP_CONVERT_U_TO_F)
UNARY(spv_emit_fconvert, OP_F_CONVERT)
UNARY(spv_emit_convert_f_to_f, OP_F_CONVERT)
#undef UNARY

uint32_t spv_emit_derivative(SpvEmitter *e, uint32_t f32_type, uint32_t value, int y_axis)
{
    // Any nonzero y_axis selects the derivative along screen y. Derivatives compare neighbouring
    // fragments, so they belong in fragment shaders and in control flow that the whole quad
    // follows.
    return result(e, y_axis ? OP_DPDY : OP_DPDX, f32_type, {value});
}

// Signedness matters when widening: 0xFFFFFFFF becomes 64 one bits with is_signed and
// 0x00000000FFFFFFFF without it. Narrowing drops the high bits either way.
uint32_t spv_emit_int_convert(SpvEmitter *e, uint32_t type, uint32_t value, int is_signed)
{
    return result(e, is_signed ? OP_S_CONVERT : OP_U_CONVERT, type, {value});
}

// Replaces count bits of base, starting at offset, with the low bits of insert. Base 0xFFFF with
// insert 0, offset 4 and count 8 gives 0xF00F. The result is undefined if offset plus count
// exceeds the width.
uint32_t spv_emit_bitfield_insert(SpvEmitter *e, uint32_t u32_type, uint32_t base, uint32_t insert,
                                  uint32_t offset, uint32_t count)
{
    return result(e, OP_BIT_FIELD_INSERT, u32_type, {base, insert, offset, count});
}

// Takes count bits from offset upwards and fills the rest with zeros: 0xABCD with offset 4 and
// count 8 gives 0xBC.
uint32_t spv_emit_bitfield_uextract(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t offset,
                                    uint32_t count)
{
    return result(e, OP_BIT_FIELD_U_EXTRACT, type, {value, offset, count});
}

// As the unsigned version, but the top bit of the field is copied upwards: 0xABCD with offset 4
// and count 8 gives 0xFFFFFFBC, because 0xBC has its high bit set.
uint32_t spv_emit_bitfield_sextract(SpvEmitter *e, uint32_t type, uint32_t value, uint32_t offset,
                                    uint32_t count)
{
    return result(e, OP_BIT_FIELD_S_EXTRACT, type, {value, offset, count});
}

// OpUMulExtended returns the low and high halves of the 64-bit product as a struct of two members.
// Member 1 is the high half: 0x80000000 times 4 is 0x200000000, so the result is 2.
uint32_t spv_emit_umul_high_u32(SpvEmitter *e, uint32_t u32_type, uint32_t left, uint32_t right)
{
    uint32_t pair = spv_emit_id(e);
    const uint32_t st[3] = {pair, u32_type, u32_type};
    // The struct type goes to the types section on every call. Repeating it is legal, since SPIR-V
    // allows identical aggregate types with different ids.
    spv_write(&e->types, OP_TYPE_STRUCT, st, 3);
    uint32_t both = result(e, OP_U_MUL_EXTENDED, pair, {left, right});
    return result(e, OP_COMPOSITE_EXTRACT, u32_type, {both, 1});
}

// Both values have been computed by the time this runs; it chooses between results and does not
// skip any work. Use branches where one side must not execute.
uint32_t spv_emit_select(SpvEmitter *e, uint32_t result_type, uint32_t condition, uint32_t yes,
                         uint32_t no)
{
    return result(e, OP_SELECT, result_type, {condition, yes, no});
}

// Op 0 is and, 1 is or, 2 is exclusive or. Two booleans differ exactly when their exclusive or is
// true, hence the not-equal opcode. Both sides are already evaluated, so there is no short
// circuit.
uint32_t spv_emit_bool_binary(SpvEmitter *e, uint32_t bool_type, int op, uint32_t left,
                              uint32_t right)
{
    SPV_CHECK(op < 3);
    static const uint32_t opcodes[3] = {OP_LOGICAL_AND, OP_LOGICAL_OR, OP_LOGICAL_NOT_EQUAL};
    return binary(e, opcodes[op], bool_type, left, right);
}

// The condition is a four-bit set of accepted outcomes: 1 for less, 2 for equal, 4 for greater and
// 8 for unordered, meaning that an operand is NaN. Condition 3 is an ordered less-or-equal, and 11
// is the same test that is also true for NaN.
uint32_t spv_emit_fcompare(SpvEmitter *e, uint32_t bool_type, uint32_t condition, uint32_t left,
                           uint32_t right)
{
    SPV_CHECK(condition < 16);
    // The zeros at 0, 7, 8 and 15 have no opcode of their own. The branches below return for those
    // four values before the table is read.
    static const uint32_t opcodes[16] = {0,
                                         OP_F_ORD_LESS_THAN,
                                         OP_F_ORD_EQUAL,
                                         OP_F_ORD_LESS_THAN_EQUAL,
                                         OP_F_ORD_GREATER_THAN,
                                         OP_F_ORD_NOT_EQUAL,
                                         OP_F_ORD_GREATER_THAN_EQUAL,
                                         0,
                                         0,
                                         OP_F_UNORD_LESS_THAN,
                                         OP_F_UNORD_EQUAL,
                                         OP_F_UNORD_LESS_THAN_EQUAL,
                                         OP_F_UNORD_GREATER_THAN,
                                         OP_F_UNORD_NOT_EQUAL,
                                         OP_F_UNORD_GREATER_THAN_EQUAL,
                                         0};
    // The empty set is always false and the full set always true, so the operands are not looked
    // at and a constant is returned.
    if (condition == 0 || condition == 15)
        return spv_emit_constant_bool(e, bool_type, condition == 15);
    // Condition 7 accepts every ordered outcome and 8 only the unordered one. OpOrdered and
    // OpUnordered need the Kernel capability, so the test is built from two NaN checks joined by
    // or, and negated for 7.
    if (condition == 7 || condition == 8) {
        uint32_t a = spv_emit_isnan(e, bool_type, left);
        uint32_t b = spv_emit_isnan(e, bool_type, right);
        uint32_t either = binary(e, OP_LOGICAL_OR, bool_type, a, b);
        return condition == 7 ? spv_emit_bool_not(e, bool_type, either) : either;
    }
    return binary(e, opcodes[condition], bool_type, left, right);
}

// glsl is the id of the imported extended instruction set, while op is the literal number of an
// instruction in it.
uint32_t spv_emit_glsl_unary(SpvEmitter *e, uint32_t result_type, uint32_t glsl, uint32_t op,
                             uint32_t a)
{
    return result(e, OP_EXT_INST, result_type, {glsl, op, a});
}

uint32_t spv_emit_glsl_binary(SpvEmitter *e, uint32_t result_type, uint32_t glsl, uint32_t op,
                              uint32_t a, uint32_t b)
{
    return result(e, OP_EXT_INST, result_type, {glsl, op, a, b});
}

// The operands follow the order of the chosen instruction; FClamp, for example, takes the value,
// then the minimum, then the maximum.
uint32_t spv_emit_glsl_ternary(SpvEmitter *e, uint32_t result_type, uint32_t glsl, uint32_t op,
                               uint32_t a, uint32_t b, uint32_t c)
{
    return result(e, OP_EXT_INST, result_type, {glsl, op, a, b, c});
}

// component is a literal index that becomes part of the instruction, not an id, so it has to be
// known while translating. An index chosen at run time needs a pointer or another opcode.
uint32_t spv_emit_vec4_extract(SpvEmitter *e, uint32_t component_type, uint32_t vector,
                               uint32_t component)
{
    SPV_CHECK(component < 4);
    return result(e, OP_COMPOSITE_EXTRACT, component_type, {vector, component});
}

// The new component comes before the vector in the instruction, unlike in this function's
// parameters. The result is a new vector under a new id, and the old id keeps its value.
uint32_t spv_emit_vec4_insert(SpvEmitter *e, uint32_t vec4_type, uint32_t vector,
                              uint32_t component_value, uint32_t component)
{
    SPV_CHECK(component < 4);
    return result(e, OP_COMPOSITE_INSERT, vec4_type, {component_value, vector, component});
}

// The parts are ids, and their number and types have to match the vector type, as with the longer
// versions below.
uint32_t spv_emit_vec2_construct(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b)
{
    return result(e, OP_COMPOSITE_CONSTRUCT, type, {a, b});
}

uint32_t spv_emit_vec3_construct(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b, uint32_t c)
{
    return result(e, OP_COMPOSITE_CONSTRUCT, type, {a, b, c});
}

uint32_t spv_emit_vec4_construct(SpvEmitter *e, uint32_t type, uint32_t a, uint32_t b, uint32_t c,
                                 uint32_t d)
{
    return result(e, OP_COMPOSITE_CONSTRUCT, type, {a, b, c, d});
}

// A load through a NonUniform pointer yields a value that is NonUniform too, and the instruction
// consuming the value needs the decoration. The pointer must therefore be marked before it is
// loaded.
uint32_t spv_emit_load(SpvEmitter *e, uint32_t result_type, uint32_t pointer)
{
    uint32_t id = result(e, OP_LOAD, result_type, {pointer});
    if (spv_is_nonuniform(e, pointer))
        nonuniform(e, id);
    return id;
}

// Stores have no result id. The type of the value has to be exactly the pointee type of the
// pointer.
void spv_emit_store(SpvEmitter *e, uint32_t pointer, uint32_t value)
{
    put(e, OP_STORE, {pointer, value});
}

void spv_emit_store_u32(SpvEmitter *e, uint32_t pointer, uint32_t value)
{
    spv_emit_store(e, pointer, value);
}

// index is the id of an integer value, which may be computed at run time. pointer_type must point
// to the element type in the storage class of the array.
uint32_t spv_emit_function_element_pointer(SpvEmitter *e, uint32_t pointer_type, uint32_t array,
                                           uint32_t index)
{
    return result(e, OP_ACCESS_CHAIN, pointer_type, {array, index});
}

// Looks up the pointer type itself, so callers only pass the element type. A pointer type made
// here for the first time goes to the types section, even in the middle of a body.
uint32_t spv_emit_output_element_pointer(SpvEmitter *e, uint32_t f32_type, uint32_t array,
                                         uint32_t index)
{
    uint32_t ptr = type_pointer(e, SPV_SC_OUTPUT, f32_type);
    return result(e, OP_ACCESS_CHAIN, ptr, {array, index});
}

// Two steps: the member of the block, then the element of the array inside it. Both are ids, and
// the member index must be a constant because it selects from a struct.
uint32_t spv_emit_storage_access_u32(SpvEmitter *e, uint32_t pointer_type, uint32_t buffer,
                                     uint32_t member_index, uint32_t element_index)
{
    return result(e, OP_ACCESS_CHAIN, pointer_type, {buffer, member_index, element_index});
}

// Three steps, namely block member, array element and vector component, followed by the load.
// pointer_type is the one that spv_emit_uniform_vec4_array returned, and it has to agree with
// component_type.
uint32_t spv_emit_uniform_component(SpvEmitter *e, uint32_t pointer_type, uint32_t buffer,
                                    uint32_t member, uint32_t element, uint32_t component,
                                    uint32_t component_type)
{
    uint32_t ptr = result(e, OP_ACCESS_CHAIN, pointer_type, {buffer, member, element, component});
    return spv_emit_load(e, component_type, ptr);
}

// One step fewer than the uniform version, because the push block holds a single vec4 and no
// array.
uint32_t spv_emit_push_component_f32(SpvEmitter *e, uint32_t pointer_type, uint32_t block,
                                     uint32_t member, uint32_t component, uint32_t f32_type)
{
    uint32_t ptr = result(e, OP_ACCESS_CHAIN, pointer_type, {block, member, component});
    return spv_emit_load(e, f32_type, ptr);
}

uint32_t spv_emit_interface_scalar_pointer(SpvEmitter *e, uint32_t storage, uint32_t scalar_type,
                                           uint32_t variable, uint32_t element, uint32_t component)
{
    uint32_t ptr = type_pointer(e, storage, scalar_type);
    // SPIR-V ids are never zero, so zero can mean that the variable is no array. To reach element
    // 0 of an array, pass the id of a constant 0.
    if (element)
        return result(e, OP_ACCESS_CHAIN, ptr, {variable, element, component});
    return result(e, OP_ACCESS_CHAIN, ptr, {variable, component});
}

// Selects one texture of an array made by spv_emit_sampler_image_array. The returned pointer is
// used like a single sampler variable in the sampling functions.
uint32_t spv_emit_sampler_array_element(SpvEmitter *e, uint32_t sampled_type,
                                        uint32_t array_variable, uint32_t index)
{
    uint32_t ptr = type_pointer(e, SPV_SC_UNIFORM_CONSTANT, sampled_type);
    uint32_t id = result(e, OP_ACCESS_CHAIN, ptr, {array_variable, index});
    // Both the index and the pointer are marked. spv_emit_load sees the mark on the pointer and
    // carries it to the sampled image, where the driver needs it if invocations pick different
    // textures.
    nonuniform(e, index);
    nonuniform(e, id);
    return id;
}

// Gives a pointer to one texel, for use with the atomic functions. image_variable is the variable
// itself, not a loaded image, and sample must be the id of a constant 0 for an image that is not
// multisampled.
uint32_t spv_emit_image_texel_pointer(SpvEmitter *e, uint32_t scalar_type, uint32_t image_variable,
                                      uint32_t coordinates, uint32_t sample)
{
    uint32_t ptr = type_pointer(e, SPV_SC_IMAGE, scalar_type);
    return result(e, OP_IMAGE_TEXEL_POINTER, ptr, {image_variable, coordinates, sample});
}

// The listed operations share one operand layout: pointer, scope, semantics, value. Load and
// compare-exchange are built differently and have their own functions.
static bool atomic_allowed(uint32_t opcode)
{
    switch (opcode) {
    case OP_ATOMIC_EXCHANGE:
    case OP_ATOMIC_IADD:
    case OP_ATOMIC_SMIN:
    case OP_ATOMIC_UMIN:
    case OP_ATOMIC_SMAX:
    case OP_ATOMIC_UMAX:
    case OP_ATOMIC_AND:
    case OP_ATOMIC_OR:
    case OP_ATOMIC_XOR: return true;
    default: return false;
    }
}

// The result is the value that was in memory before the operation. Scope and semantics arrive as
// plain numbers and become constants here, because SPIR-V takes them as ids.
static uint32_t atomic_rmw(SpvEmitter *e, uint32_t u32_type, uint32_t opcode, uint32_t pointer,
                           uint32_t value, uint32_t scope, uint32_t semantics)
{
    SPV_CHECK(atomic_allowed(opcode));
    uint32_t sc = konst(e, u32_type, scope);
    uint32_t se = konst(e, u32_type, semantics);
    return result(e, opcode, u32_type, {pointer, sc, se, value});
}

// Device scope makes the operation atomic across workgroups. Semantics 0 is relaxed, so it puts no
// order on other memory accesses.
uint32_t spv_emit_atomic_u32(SpvEmitter *e, uint32_t u32_type, uint32_t opcode, uint32_t pointer,
                             uint32_t value)
{
    return atomic_rmw(e, u32_type, opcode, pointer, value, SPV_SCOPE_DEVICE, 0);
}

// 0x108 combines AcquireRelease, 0x8, with WorkgroupMemory, 0x100, so accesses to shared memory
// around the atomic are ordered with it.
uint32_t spv_emit_atomic_shared_u32(SpvEmitter *e, uint32_t u32_type, uint32_t opcode,
                                    uint32_t pointer, uint32_t value)
{
    return atomic_rmw(e, u32_type, opcode, pointer, value, SPV_SCOPE_WORKGROUP, 0x108);
}

static uint32_t atomic_load(SpvEmitter *e, uint32_t u32_type, uint32_t pointer, uint32_t scope,
                            uint32_t semantics)
{
    uint32_t sc = konst(e, u32_type, scope);
    uint32_t se = konst(e, u32_type, semantics);
    return result(e, OP_ATOMIC_LOAD, u32_type, {pointer, sc, se});
}

uint32_t spv_emit_atomic_load_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer)
{
    return atomic_load(e, u32_type, pointer, SPV_SCOPE_DEVICE, 0);
}

// 0x102 is Acquire with WorkgroupMemory. A load cannot release anything, so AcquireRelease is not
// allowed here.
uint32_t spv_emit_atomic_load_shared_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer)
{
    return atomic_load(e, u32_type, pointer, SPV_SCOPE_WORKGROUP, 0x102);
}

// Returns the value found in memory; the exchange took place exactly when that equals expected.
// The caller compares the two, since the instruction gives no success flag.
static uint32_t atomic_cas(SpvEmitter *e, uint32_t u32_type, uint32_t pointer, uint32_t desired,
                           uint32_t expected, uint32_t scope, uint32_t equal, uint32_t unequal)
{
    uint32_t sc = konst(e, u32_type, scope);
    uint32_t eq = konst(e, u32_type, equal);
    uint32_t ne = konst(e, u32_type, unequal);
    // The new value precedes the comparator in the instruction. Swapping the two would still be a
    // valid module but would store the wrong value.
    return result(e, OP_ATOMIC_COMPARE_EXCHANGE, u32_type,
                  {pointer, sc, eq, ne, desired, expected});
}

uint32_t spv_emit_atomic_compare_exchange_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer,
                                              uint32_t desired, uint32_t expected)
{
    return atomic_cas(e, u32_type, pointer, desired, expected, SPV_SCOPE_DEVICE, 0, 0);
}

uint32_t spv_emit_atomic_compare_exchange_shared_u32(SpvEmitter *e, uint32_t u32_type,
                                                     uint32_t pointer, uint32_t desired,
                                                     uint32_t expected)
{
    // A successful exchange both reads and writes, so it may acquire and release. A failed one
    // only reads, and for it SPIR-V permits no release, which leaves 0x102.
    return atomic_cas(e, u32_type, pointer, desired, expected, SPV_SCOPE_WORKGROUP, 0x108, 0x102);
}

// Every invocation of the workgroup waits here, and shared-memory writes made before the barrier
// are visible after it. Because all of them must arrive, it may not sit in a branch that only some
// take.
void spv_emit_control_barrier(SpvEmitter *e, uint32_t u32_type)
{
    uint32_t ex = konst(e, u32_type, SPV_SCOPE_WORKGROUP);
    uint32_t mem = konst(e, u32_type, SPV_SCOPE_WORKGROUP);
    // AcquireRelease with WorkgroupMemory covers shared variables only; ordering for buffers or
    // images needs spv_emit_memory_barrier as well.
    uint32_t se = konst(e, u32_type, 0x108);
    put(e, OP_CONTROL_BARRIER, {ex, mem, se});
}

// For tessellation control shaders, where the workgroup scope means the invocations of one patch.
// It only waits: memory scope Invocation and semantics 0 request no ordering of buffer or shared
// memory.
void spv_emit_patch_barrier(SpvEmitter *e, uint32_t u32_type)
{
    uint32_t ex = konst(e, u32_type, SPV_SCOPE_WORKGROUP);
    uint32_t mem = konst(e, u32_type, SPV_SCOPE_INVOCATION);
    uint32_t se = konst(e, u32_type, 0);
    put(e, OP_CONTROL_BARRIER, {ex, mem, se});
}

// Orders memory accesses without making invocations wait for each other. Scope and semantics are
// SPIR-V values, not ids.
void spv_emit_memory_barrier(SpvEmitter *e, uint32_t u32_type, uint32_t scope, uint32_t semantics)
{
    uint32_t sc = konst(e, u32_type, scope);
    uint32_t se = konst(e, u32_type, semantics);
    put(e, OP_MEMORY_BARRIER, {sc, se});
}

// Geometry shaders only. The output variables are undefined after a vertex is emitted, so all of
// them have to be written again for the next one.
void spv_emit_emit_vertex(SpvEmitter *e)
{
    put(e, OP_EMIT_VERTEX, {});
}
void spv_emit_end_primitive(SpvEmitter *e)
{
    put(e, OP_END_PRIMITIVE, {});
}

// The result is a bit mask of four 32-bit words with one bit per invocation, set where the
// predicate holds. Invocation 35 is bit 3 of the second word, and inactive invocations read as
// zero.
uint32_t spv_emit_subgroup_ballot(SpvEmitter *e, uint32_t vec4_type, uint32_t u32_type,
                                  uint32_t predicate)
{
    uint32_t sc = konst(e, u32_type, SPV_SCOPE_SUBGROUP);
    return result(e, OP_GROUP_NON_UNIFORM_BALLOT, vec4_type, {sc, predicate});
}

// Every active invocation receives the smallest value among them: 7, 3 and 9 give 3 to all three.
uint32_t spv_emit_subgroup_umin_u32(SpvEmitter *e, uint32_t u32_type, uint32_t value)
{
    uint32_t sc = konst(e, u32_type, SPV_SCOPE_SUBGROUP);
    return result(e, OP_GROUP_NON_UNIFORM_UMIN, u32_type, {sc, 0 /* Reduce */, value});
}

// Each invocation reads the value held by the invocation numbered lane, which is an id and may
// differ between them. The result is undefined if that invocation is inactive or out of range.
uint32_t spv_emit_subgroup_shuffle_u32(SpvEmitter *e, uint32_t u32_type, uint32_t value,
                                       uint32_t lane)
{
    uint32_t sc = konst(e, u32_type, SPV_SCOPE_SUBGROUP);
    return result(e, OP_GROUP_NON_UNIFORM_SHUFFLE, u32_type, {sc, value, lane});
}

// Image operands in SPIR-V's order of the mask bits.
struct ImageOperands {
    // Eight words are ample, as the longest tail here is three: two gradients and an offset.
    // Callers must add operands from the lowest mask bit to the highest, because the instruction
    // does not name them.
    uint32_t words[8];
    size_t n = 0;
    void add(uint32_t w) { words[n++] = w; }
};

// Shared layout of the sampling and gather instructions: sampled image, coordinates, optional
// reference, optional mask, then the mask's operands. A zero dref or mask means that the word is
// left out.
static uint32_t sample(SpvEmitter *e, uint32_t opcode, uint32_t result_type, uint32_t sampled,
                       uint32_t coordinates, uint32_t dref, uint32_t mask,
                       const ImageOperands &tail)
{
    // At most six fixed words and eight from the tail, so fourteen of the sixteen slots can be
    // used.
    uint32_t ops[16];
    uint32_t id = spv_emit_id(e);
    size_t n = 0;
    ops[n++] = result_type;
    ops[n++] = id;
    ops[n++] = sampled;
    ops[n++] = coordinates;
    if (dref)
        ops[n++] = dref;
    if (mask)
        ops[n++] = mask;
    for (size_t k = 0; k < tail.n; k++)
        ops[n++] = tail.words[k];
    spv_write(&e->functions, opcode, ops, n);
    return id;
}

// The level of detail comes from implicit derivatives, so this form is for fragment shaders. With
// a depth reference the result is a single comparison value, and result_type has to be scalar.
uint32_t spv_emit_sample2d(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                           uint32_t sampler, uint32_t coordinates, uint32_t depth_reference)
{
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    uint32_t op =
        depth_reference ? OP_IMAGE_SAMPLE_DREF_IMPLICIT_LOD : OP_IMAGE_SAMPLE_IMPLICIT_LOD;
    return sample(e, op, result_type, si, coordinates, depth_reference, 0, {});
}

// Names the level of detail, so it needs no derivatives and works in every stage. The mask 0x2 is
// the Lod bit.
uint32_t spv_emit_sample2d_lod(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                               uint32_t sampler, uint32_t coordinates, uint32_t depth_reference,
                               uint32_t lod)
{
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    uint32_t op =
        depth_reference ? OP_IMAGE_SAMPLE_DREF_EXPLICIT_LOD : OP_IMAGE_SAMPLE_EXPLICIT_LOD;
    ImageOperands t;
    t.add(lod);
    return sample(e, op, result_type, si, coordinates, depth_reference, 0x2, t);
}

// Vulkan allows a run-time Offset operand only on gathers, so a sample always takes its offset
// as ConstOffset; a caller whose offset is not a constant moves the coordinates instead, and
// `dynamic_offset` no longer changes the instruction.
uint32_t spv_emit_sample_image(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                               uint32_t sampler, uint32_t coordinates, uint32_t depth_reference,
                               int mode, uint32_t level, uint32_t offset, int dynamic_offset)
{
    (void)dynamic_offset;
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    // Mode 1 passes level as an exact level of detail, bit 0x2; mode 2 passes it as a bias, bit
    // 0x1; any other mode ignores level.
    uint32_t mask = mode == 1 ? 0x2u : mode == 2 ? 0x1u : 0u;
    ImageOperands t;
    if (mode == 1 || mode == 2)
        t.add(level);
    // ConstOffset, 0x8, lies above the Bias and Lod bits, so the offset has to follow level. Mode
    // 2 with an offset gives mask 0x9 and the tail level, offset.
    if (offset) {
        mask |= 0x8;
        t.add(offset);
    }
    uint32_t op;
    // Only an exact level uses the explicit opcodes. A bias is added to the level computed from
    // derivatives, so it is legal only with the implicit ones.
    if (mode == 1)
        op = depth_reference ? OP_IMAGE_SAMPLE_DREF_EXPLICIT_LOD : OP_IMAGE_SAMPLE_EXPLICIT_LOD;
    else
        op = depth_reference ? OP_IMAGE_SAMPLE_DREF_IMPLICIT_LOD : OP_IMAGE_SAMPLE_IMPLICIT_LOD;
    return sample(e, op, result_type, si, coordinates, depth_reference, mask, t);
}

// The caller supplies the derivatives, so the filter footprint does not depend on neighbouring
// fragments. There is no depth comparison in this form.
uint32_t spv_emit_sample_grad(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                              uint32_t sampler, uint32_t coordinates, uint32_t dx, uint32_t dy,
                              uint32_t offset)
{
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    ImageOperands t;
    t.add(dx);
    t.add(dy);
    // The single Grad bit, 0x4, stands for two operands, dx and then dy. With an offset the mask
    // becomes 0xC and the tail dx, dy, offset.
    uint32_t mask = 0x4;
    if (offset) {
        mask |= 0x8;
        t.add(offset);
    }
    return sample(e, OP_IMAGE_SAMPLE_EXPLICIT_LOD, result_type, si, coordinates, 0, mask, t);
}

// Returns four texels, one from each position of the filter footprint: the chosen component of
// each, or four comparison results when dref is given. The offset goes in as the Offset operand,
// 0x10, which may be computed at run time.
uint32_t spv_emit_image_gather_ex(SpvEmitter *e, uint32_t vec4_type, uint32_t sampled_type,
                                  uint32_t sampler, uint32_t coordinates, uint32_t component,
                                  uint32_t dref, uint32_t offset)
{
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    ImageOperands t;
    if (offset)
        t.add(offset);
    uint32_t op = dref ? OP_IMAGE_DREF_GATHER : OP_IMAGE_GATHER;
    // Component and depth reference occupy the same position in their instructions, so either one
    // is passed through the dref parameter of sample. Component is the id of a constant, not a
    // number, and so is never zero.
    return sample(e, op, vec4_type, si, coordinates, dref ? dref : component, offset ? 0x10 : 0, t);
}

// The bare image of a loaded sampled image, NonUniform when the sampled image is.
static uint32_t bare_image(SpvEmitter *e, uint32_t sampled_type, uint32_t sampler)
{
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    // OpImage must name the exact image type inside the sampled image, so sampled_type has to be
    // one that sampled_image_type made.
    uint32_t image_type = spv_image_of_sampled(e, sampled_type);
    uint32_t img = result(e, OP_IMAGE, image_type, {si});
    // OpImage produces a new id that does not inherit decorations. Without the mark, fetches and
    // queries on an image picked by a varying index would be taken as uniform.
    if (spv_is_nonuniform(e, si))
        nonuniform(e, img);
    return img;
}

// Reads one texel by integer coordinates without filtering, which is why the sampler part is
// stripped first. The 0x2 is the Lod bit, and lod is an integer id.
uint32_t spv_emit_image_fetch(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                              uint32_t sampler, uint32_t coordinates, uint32_t lod)
{
    uint32_t img = bare_image(e, sampled_type, sampler);
    return result(e, OP_IMAGE_FETCH, result_type, {img, coordinates, 0x2, lod});
}

// For multisampled images, which have no mip levels: the mask bit 0x40 is Sample, and its operand
// selects the sample.
uint32_t spv_emit_image_fetch_sample(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                                     uint32_t sampler, uint32_t coordinates, uint32_t sample_id)
{
    uint32_t img = bare_image(e, sampled_type, sampler);
    return result(e, OP_IMAGE_FETCH, result_type, {img, coordinates, 0x40, sample_id});
}

// Gives the size in texels at the given level, plus the layer count for arrays. result_type
// therefore needs one integer component per dimension and one more for an array.
uint32_t spv_emit_image_query_size_lod(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                                       uint32_t sampler, uint32_t lod)
{
    uint32_t img = bare_image(e, sampled_type, sampler);
    return result(e, OP_IMAGE_QUERY_SIZE_LOD, result_type, {img, lod});
}

uint32_t spv_emit_image_query_levels(SpvEmitter *e, uint32_t u32_type, uint32_t sampled_type,
                                     uint32_t sampler)
{
    uint32_t img = bare_image(e, sampled_type, sampler);
    return result(e, OP_IMAGE_QUERY_LEVELS, u32_type, {img});
}

// Takes the sampled image, not the bare one, since the answer depends on the sampler's settings.
// The result has two floats: the mip level that would be accessed and the computed level of
// detail.
uint32_t spv_emit_image_query_lod(SpvEmitter *e, uint32_t result_type, uint32_t sampled_type,
                                  uint32_t sampler, uint32_t coordinates)
{
    uint32_t si = spv_emit_load(e, sampled_type, sampler);
    return result(e, OP_IMAGE_QUERY_LOD, result_type, {si, coordinates});
}

// image_type must be the one that spv_emit_storage_image returned for this variable. No image
// operands are passed, so there is no sample index and the coordinates are integers.
uint32_t spv_emit_image_read(SpvEmitter *e, uint32_t result_type, uint32_t image_type,
                             uint32_t image_variable, uint32_t coordinates)
{
    uint32_t img = spv_emit_load(e, image_type, image_variable);
    return result(e, OP_IMAGE_READ, result_type, {img, coordinates});
}

void spv_emit_image_write(SpvEmitter *e, uint32_t image_type, uint32_t image_variable,
                          uint32_t coordinates, uint32_t texel)
{
    uint32_t img = spv_emit_load(e, image_type, image_variable);
    put(e, OP_IMAGE_WRITE, {img, coordinates, texel});
}

// The caller allocates the function id, so an entry point can name it before the body exists. The
// 0 is an empty function control mask. Labels and instructions follow, up to
// spv_emit_function_end.
void spv_emit_function_void(SpvEmitter *e, uint32_t void_type, uint32_t function,
                            uint32_t function_type)
{
    put(e, OP_FUNCTION, {void_type, function, 0, function_type});
}

// Starts a basic block. The id is allocated beforehand, so branches and merge instructions may
// name a label that is written later.
void spv_emit_label(SpvEmitter *e, uint32_t label)
{
    put(e, OP_LABEL, {label});
}
// Must come directly before the conditional branch or switch that ends the block. merge names the
// block where the paths join again.
void spv_emit_selection_merge(SpvEmitter *e, uint32_t merge)
{
    put(e, OP_SELECTION_MERGE, {merge, 0});
}

// Belongs in the loop header, directly before its branch. The back edge to the header has to come
// from the continue part, and leaving the loop goes to the merge label.
void spv_emit_loop_merge(SpvEmitter *e, uint32_t merge_label, uint32_t continue_label)
{
    put(e, OP_LOOP_MERGE, {merge_label, continue_label, 0});
}

// Ends the current block, so the next instruction has to be a label. The same holds for the
// conditional branch and the switch.
void spv_emit_branch(SpvEmitter *e, uint32_t label)
{
    put(e, OP_BRANCH, {label});
}

void spv_emit_branch_conditional(SpvEmitter *e, uint32_t condition, uint32_t yes_label,
                                 uint32_t no_label)
{
    put(e, OP_BRANCH_CONDITIONAL, {condition, yes_label, no_label});
}

// Appends a whole OpSwitch, pairing literals[k] with labels[k]. Literals must not repeat, and
// spv_emit_selection_merge has to come right before it.
void spv_emit_switch_u32(SpvEmitter *e, uint32_t selector, uint32_t default_label,
                         const uint32_t *literals, const uint32_t *labels, size_t count)
{
    // The word count of an instruction is a 16-bit field. The limit works out as 32766 cases,
    // which gives 3 + 65532 = 65535 words, exactly the largest count.
    SPV_CHECK(count <= (UINT16_MAX - 3) / 2);
    SpvWords *s = &e->functions;
    size_t n = 3 + 2 * count;
    // One instruction of variable length: header, selector, default, then the pairs.
    uint32_t head[2] = {selector, default_label};
    // The operands exclude the header word, hence n - 1. With no cases there are still two words,
    // selector and default, so the size is never zero.
    uint32_t *ops = static_cast<uint32_t *>(malloc((n - 1) * sizeof(uint32_t)));
    if (!ops)
        abort();
    ops[0] = head[0];
    ops[1] = head[1];
    // Two cases fill six words: selector, default, literal 0, label 0, literal 1, label 1.
    for (size_t k = 0; k < count; k++) {
        ops[2 + 2 * k] = literals[k];
        ops[3 + 2 * k] = labels[k];
    }
    spv_write(s, OP_SWITCH, ops, n - 1);
    free(ops);
}

void spv_emit_return(SpvEmitter *e)
{
    put(e, OP_RETURN, {});
}
// Ends the block and the fragment's invocation at once, so nothing may follow it in the same
// block.
void spv_emit_kill(SpvEmitter *e)
{
    put(e, OP_KILL, {});
}
// Unlike OP_KILL this does not end the block. The fragment carries on as a helper whose writes are
// dropped, so derivatives in its quad stay defined, and the block still needs a terminator.
void spv_emit_demote(SpvEmitter *e)
{
    put(e, OP_DEMOTE_TO_HELPER_INVOCATION, {});
}

// Asks at the moment of execution, so it becomes true after a demote. The HelperInvocation
// built-in input is not a dependable way to learn that.
uint32_t spv_emit_is_helper(SpvEmitter *e, uint32_t bool_type)
{
    return result(e, OP_IS_HELPER_INVOCATION_EXT, bool_type, {});
}

// scope is passed on as an id, so the caller makes the constant, unlike in the atomic functions
// here. The result holds the low and high halves of a 64-bit counter.
uint32_t spv_emit_read_clock(SpvEmitter *e, uint32_t vec2_u32_type, uint32_t scope)
{
    return result(e, OP_READ_CLOCK_KHR, vec2_u32_type, {scope});
}

// Closes the function opened by spv_emit_function_void. The last block must already have its
// terminator.
void spv_emit_function_end(SpvEmitter *e)
{
    put(e, OP_FUNCTION_END, {});
}

// ---- Relaxed atomics of a chosen scope ----
// The compare-and-swap loops that emulate an atomic need no ordering of other memory: a
// single word's atomics are coherent by themselves, and ordering comes from the program's
// own barriers. Some drivers also turn Workgroup-memory semantics inside a loop into a
// synchronisation point that stalls the rest of the workgroup.

uint32_t spv_emit_atomic_load_relaxed_u32(SpvEmitter *e, uint32_t u32_type, uint32_t pointer,
                                          uint32_t scope)
{
    // Semantics 0 means no ordering. The scope is a SPIR-V scope number, and atomic_load makes the
    // constant for it.
    return atomic_load(e, u32_type, pointer, scope, 0);
}

// Returns the old value like the other compare-exchanges, so a loop retries while the result
// differs from expected, using that result as the next expected value.
uint32_t spv_emit_atomic_compare_exchange_relaxed_u32(SpvEmitter *e, uint32_t u32_type,
                                                      uint32_t pointer, uint32_t desired,
                                                      uint32_t expected, uint32_t scope)
{
    return atomic_cas(e, u32_type, pointer, desired, expected, scope, 0, 0);
}
