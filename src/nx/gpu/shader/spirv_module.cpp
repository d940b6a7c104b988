// The SPIR-V builder's state: sections, result ids, instruction and string encoding,
// capabilities, extensions, entry points, execution modes and the joined module.
//
// The nine sections are joined in SPIR-V's logical layout order behind the header and the
// memory model, so the order in which callers emit into different sections never matters.
#include "nx/gpu/shader/spirv.h"

#include "nx/gpu/shader/spirv_check.h"

#include <cstring>

// Makes room for more further words, so that the append calls after it cannot run out. The
// capacity starts at 64 and doubles until it fits: with 60 words stored and 10 wanted, 64 is too
// small and 128 is taken. A failed allocation aborts, so callers have no error to handle. The
// buffer may move, so a pointer into words does not survive this call.
static void reserve(SpvWords *s, size_t more)
{
    if (s->count + more <= s->capacity)
        return;
    size_t cap = s->capacity ? s->capacity : 64;
    while (cap < s->count + more)
        cap *= 2;
    auto *p = static_cast<uint32_t *>(realloc(s->words, cap * sizeof(uint32_t)));
    if (!p)
        abort();
    s->words = p;
    s->capacity = cap;
}

// Does not grow the buffer: the caller must have reserved the whole instruction first.
static void append(SpvWords *s, uint32_t w)
{
    SPV_CHECK(s->count < s->capacity);
    s->words[s->count++] = w;
}

// The first word of an instruction holds its length in the upper 16 bits, counting that word
// itself, and the opcode in the lower 16. One capability operand therefore gives a length of 2 and
// a first word of 0x00020011. Both halves are checked, because a larger value would spill into the
// other or be cut off.
void spv_write(SpvWords *s, uint32_t opcode, const uint32_t *operands, size_t count)
{
    size_t n = count + 1;
    SPV_CHECK(opcode <= 0xFFFF && n <= 0xFFFF);
    reserve(s, n);
    append(s, static_cast<uint32_t>(n << 16) | opcode);
    for (size_t k = 0; k < count; k++)
        append(s, operands[k]);
}

// Words of a string operand: the bytes and the terminating zero, four to a word.
static size_t string_words(const char *text)
{
    // The added one leaves room for the terminator even when the text fills its last word: "abc"
    // takes 1 word, "main" takes 2, the second being all zero.
    return strlen(text) / 4 + 1;
}

static void append_string(SpvWords *s, const char *text)
{
    size_t len = strlen(text);
    size_t nw = len / 4 + 1;
    for (size_t k = 0; k < nw; k++) {
        uint32_t w = 0;
        for (size_t b = 0; b < 4; b++) {
            size_t at = k * 4 + b;
            // Bytes past the end stay zero, which gives both the terminator and the padding. The
            // first character goes into the lowest byte. The cast through unsigned char keeps
            // bytes from 0x80 up from sign-extending over their neighbours.
            if (at < len)
                w |= static_cast<uint32_t>(static_cast<unsigned char>(text[at])) << (8 * b);
        }
        append(s, w);
    }
}

// An instruction made of leading ids, one string and trailing ids.
static void write_with_string(SpvWords *s, uint32_t opcode, const uint32_t *head, size_t nhead,
                              const char *text, const uint32_t *tail, size_t ntail)
{
    // The length goes into the first word, so the string is measured before anything is written.
    // The count must agree with what append_string emits.
    size_t n = 1 + nhead + string_words(text) + ntail;
    SPV_CHECK(opcode <= 0xFFFF && n <= 0xFFFF);
    reserve(s, n);
    append(s, static_cast<uint32_t>(n << 16) | opcode);
    for (size_t k = 0; k < nhead; k++)
        append(s, head[k]);
    append_string(s, text);
    for (size_t k = 0; k < ntail; k++)
        append(s, tail[k]);
}

void spv_emit_init(SpvEmitter *e, size_t estimated_function_words)
{
    // Zeroing leaves each section with a null buffer and no capacity, which reserve treats as a
    // first allocation. An emitter that still holds buffers has to go through spv_emit_destroy
    // first, or they are lost.
    memset(e, 0, sizeof(*e));
    // SPIR-V reserves id 0, so the code can use 0 for "no such id".
    e->next_id = 1;
    if (estimated_function_words)
        reserve(&e->functions, estimated_function_words);
}

uint32_t spv_emit_id(SpvEmitter *e)
{
    // Stops before the counter wraps to 0, and also trips on an emitter that was zeroed but not
    // initialised.
    SPV_CHECK(e->next_id && e->next_id < UINT32_MAX);
    return e->next_id++;
}

// Lets the size sum and the cleanup walk the sections by index, with k from 0 to 8. A new section
// needs an entry here, a larger bound in both loops and a copy in spv_emit_finish.
static SpvWords *sections(SpvEmitter *e, int k)
{
    SpvWords *all[] = {&e->capabilities, &e->extensions,      &e->imports,
                       &e->entry_points, &e->execution_modes, &e->debug,
                       &e->decorations,  &e->types,           &e->functions};
    return all[k];
}

uint32_t *spv_emit_finish(SpvEmitter *e, size_t *word_count)
{
    // Five header words and three for the memory model instruction.
    size_t n = 5 + 3;
    for (int k = 0; k < 9; k++) {
        SPV_CHECK(n + sections(e, k)->count >= n);
        n += sections(e, k)->count;
    }
    auto *out = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
    if (!out)
        abort();
    size_t p = 0;
    // The fourth word is the id bound, which must exceed every id in use. next_id is exactly that,
    // so all ids must be allocated before this point.
    const uint32_t header[5] = {0x07230203u, 0x00010600u, 0, e->next_id, 0};
    memcpy(out, header, sizeof(header));
    p = 5;
    auto copy = [&](const SpvWords *s) {
        // An empty section may have a null buffer, which memcpy must not be given even for zero
        // bytes.
        if (s->count)
            memcpy(out + p, s->words, s->count * sizeof(uint32_t));
        p += s->count;
    };
    copy(&e->capabilities);
    copy(&e->extensions);
    copy(&e->imports);
    out[p++] = 0x0003000Eu; // OpMemoryModel Logical GLSL450
    out[p++] = 0;
    out[p++] = 1;
    copy(&e->entry_points);
    copy(&e->execution_modes);
    copy(&e->debug);
    copy(&e->decorations);
    copy(&e->types);
    copy(&e->functions);
    // Fails if the copies above and the section list used for the sum ever disagree.
    SPV_CHECK(p == n);
    *word_count = n;
    // The caller owns this buffer and releases it with free. The emitter keeps its own sections
    // until spv_emit_destroy.
    return out;
}

void spv_emit_destroy(SpvEmitter *e)
{
    for (int k = 0; k < 9; k++)
        free(sections(e, k)->words);
    free(e->pointer_types);
    free(e->nonuniform);
    // Clears the freed pointers, so a second call frees only nulls. next_id becomes 0, so
    // spv_emit_id fails its check until the emitter is initialised again.
    memset(e, 0, sizeof(*e));
}

void spv_emit_capability(SpvEmitter *e, uint32_t capability)
{
    spv_write(&e->capabilities, OP_CAPABILITY, &capability, 1);
}

static void extension(SpvEmitter *e, const char *name)
{
    write_with_string(&e->extensions, OP_EXTENSION, nullptr, 0, name, nullptr, 0);
}

void spv_emit_shader_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 1);
}
void spv_emit_float16_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 9);
}
void spv_emit_float64_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 10);
}
void spv_emit_layer_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 69);
}
void spv_emit_clip_distance_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 32);
}
void spv_emit_image_query_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 50);
}
void spv_emit_image_gather_extended_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 25);
}

void spv_emit_subgroup_capabilities(SpvEmitter *e)
{
    spv_emit_capability(e, 61);
    spv_emit_capability(e, 64);
    spv_emit_capability(e, 65);
}

void spv_emit_subgroup_arithmetic_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 63);
}
void spv_emit_draw_parameters_capability(SpvEmitter *e)
{
    spv_emit_capability(e, 4427);
}

void spv_emit_shader_clock_extension(SpvEmitter *e)
{
    extension(e, "SPV_KHR_shader_clock");
    spv_emit_capability(e, 5055);
}

void spv_emit_demote_extension(SpvEmitter *e)
{
    extension(e, "SPV_EXT_demote_to_helper_invocation");
}

uint32_t spv_emit_glsl450_import(SpvEmitter *e)
{
    uint32_t id = spv_emit_id(e);
    write_with_string(&e->imports, OP_EXT_INST_IMPORT, &id, 1, "GLSL.std.450", nullptr, 0);
    return id;
}

void spv_emit_entry_str(SpvEmitter *e, int stage, uint32_t function, const char *name,
                        const uint32_t *interfaces, size_t interface_count)
{
    SPV_CHECK(stage >= SPV_STAGE_VERTEX && stage <= SPV_STAGE_COMPUTE);
    // The stage number is written unchanged as the execution model operand, hence the range check
    // before it.
    const uint32_t head[2] = {static_cast<uint32_t>(stage), function};
    write_with_string(&e->entry_points, OP_ENTRY_POINT, head, 2, name, interfaces, interface_count);
}

void spv_emit_compute_entry_str(SpvEmitter *e, uint32_t function, const char *name,
                                const uint32_t *interfaces, size_t interface_count)
{
    spv_emit_entry_str(e, SPV_STAGE_COMPUTE, function, name, interfaces, interface_count);
}

void spv_emit_execution_mode(SpvEmitter *e, uint32_t function, uint32_t mode, int has_operand,
                             uint32_t operand)
{
    // The third slot is filled in either case, but it is written only when has_operand makes the
    // count 3.
    const uint32_t ops[3] = {function, mode, operand};
    spv_write(&e->execution_modes, OP_EXECUTION_MODE, ops, has_operand ? 3 : 2);
}

void spv_emit_fragment_origin_upper_left(SpvEmitter *e, uint32_t function)
{
    spv_emit_execution_mode(e, function, 7, 0, 0);
}

void spv_emit_fragment_depth_replacing(SpvEmitter *e, uint32_t function)
{
    spv_emit_execution_mode(e, function, 12, 0, 0);
}

void spv_emit_local_size(SpvEmitter *e, uint32_t function, uint32_t x, uint32_t y, uint32_t z)
{
    SPV_CHECK(x && y && z);
    const uint32_t ops[5] = {function, 17, x, y, z};
    spv_write(&e->execution_modes, OP_EXECUTION_MODE, ops, 5);
}

void spv_emit_float_controls(SpvEmitter *e, uint32_t function, int flush_denorms,
                             int preserve_infnan, int preserve_infnan64)
{
    // With no control requested, the module does not name the extension at all.
    if (!flush_denorms && !preserve_infnan && !preserve_infnan64)
        return;
    extension(e, "SPV_KHR_float_controls");
    if (flush_denorms) {
        spv_emit_capability(e, 4465);
        spv_emit_execution_mode(e, function, 4460, 1, 32);
    }
    if (preserve_infnan) {
        spv_emit_capability(e, 4466);
        spv_emit_execution_mode(e, function, 4461, 1, 32);
    }
    if (preserve_infnan64) {
        // Both float widths share one capability, so it is added here only if the 32-bit case has
        // not already added it. The mode itself is written once per width.
        if (!preserve_infnan)
            spv_emit_capability(e, 4466);
        spv_emit_execution_mode(e, function, 4461, 1, 64);
    }
}

void spv_emit_name_str(SpvEmitter *e, uint32_t id, const char *name)
{
    write_with_string(&e->debug, OP_NAME, &id, 1, name, nullptr, 0);
}
