// The instruction handlers' shared vocabulary: the register, predicate and condition-code
// model, operand readers, flag writers and the handler table the dispatcher walks.
//
// A handler is called inside the guard the dispatcher opened and emits straight-line code
// into the current block (selections of its own only where a rule needs one). Every value
// is a 32-bit unsigned integer; register 255 reads zero and predicate 7 reads true, and
// writes to either are dropped.
#pragma once

#include "nx/gpu/shader/analysis.h"
#include "nx/gpu/shader/decode.h"
#include "nx/gpu/shader/translate.h"

#include <cstdint>
#include <initializer_list>

// Opcodes the builder's header does not name.
enum : uint32_t {
    OP_F_SUB = 131,
    OP_S_LESS_THAN = 177,
};

using DirectHandler = void (*)(DirectCtx *c, uint64_t w, const Op *op, int64_t k);

// The handler of an operation, null when the translator has none.
DirectHandler direct_handler(int id);
void integer_handlers(DirectHandler *table);
void predicate_handlers(DirectHandler *table);
void video_handlers(DirectHandler *table);
void stage_handlers(DirectHandler *table);
void memory_handlers(DirectHandler *table);
bool memory_form_built(uint64_t w, int id);
bool stage_form_built(uint64_t w, int id, int stage);

// Small emitters over the context's types.
uint32_t k32(DirectCtx *c, uint32_t v);
uint32_t op2(DirectCtx *c, uint32_t opcode, uint32_t a, uint32_t b);  // u32 result
uint32_t cmp2(DirectCtx *c, uint32_t opcode, uint32_t a, uint32_t b); // bool result
uint32_t sel(DirectCtx *c, uint32_t cond, uint32_t yes, uint32_t no);
uint32_t lnot(DirectCtx *c, uint32_t v);
uint32_t land(DirectCtx *c, uint32_t a, uint32_t b);
uint32_t lor(DirectCtx *c, uint32_t a, uint32_t b);
uint32_t lxor(DirectCtx *c, uint32_t a, uint32_t b);
uint32_t bit31(DirectCtx *c, uint32_t v); // bool: bit 31 set

// The register model.
uint32_t reg_read(DirectCtx *c, uint32_t r);
void reg_write(DirectCtx *c, uint32_t r, uint32_t value);
uint32_t pred_read(DirectCtx *c, uint32_t p, uint32_t negate);
void pred_write(DirectCtx *c, uint32_t p, uint32_t value);
uint32_t cc_test(DirectCtx *c, uint32_t code);
// value op p for the 2-bit combination field (0 AND, 1 OR, 2 XOR; 3 no combination).
uint32_t pred_combine(DirectCtx *c, uint32_t op, uint32_t value, uint32_t p);

// Operands.
uint32_t integer_right(DirectCtx *c, uint64_t w, int kind);
uint32_t cbuf_word(DirectCtx *c, uint64_t w);
uint32_t cbuf_read(DirectCtx *c, uint64_t w);
uint32_t imm20(DirectCtx *c, uint64_t w);
uint32_t imm32(DirectCtx *c, uint64_t w);

// Flags.
void flags_logic(DirectCtx *c, uint32_t value);
void flags_logic_extended(DirectCtx *c, uint32_t value, bool extended);
uint32_t integer_add(DirectCtx *c, uint32_t left, uint32_t right, uint32_t avg, bool extended,
                     bool write_cc);

// The stage's fixed code (stage.cpp): outputs set before the program, the exit sequence.
void stage_init_outputs(DirectCtx *c);
void stage_exit(DirectCtx *c);
void stage_after_loop(DirectCtx *c);

// Floating point (float.cpp): the handlers, and what the module must declare for them.
void float_handlers(DirectHandler *table);
bool float_uses_double(uint64_t w, int id); // a double-precision value is computed
bool float_uses_int64(uint64_t w, int id);  // a 64-bit integer is converted
// Marks the second registers of the register pairs the instruction reads.
void float_mark_pairs(uint64_t w, int id, uint8_t *reg_used);
// Memory and texture instructions (memory.cpp, texture.cpp): the registers they name beyond
// the fields the admission marks for every instruction.
void memory_mark_regs(uint64_t w, int id, uint8_t *used);
bool memory_uses_atomic_loop(const uint64_t *w, int64_t n);
void texture_mark_regs(uint64_t w, int id, uint8_t *used);
void texture_handlers(DirectHandler *table);
void texture_declare_indexed(DirectCtx *c);
void texture_feed_index(DirectCtx *c, int64_t k, uint32_t a);
