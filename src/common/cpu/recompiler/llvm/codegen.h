// Per-function code generation: one discovered guest function becomes one host function
// of the unit's module, and the contract that every recompiled function, the runtime's
// dispatch table and the library's interpreter share.
//
// The contract: a guest function is "F_" and its entry address in upper-case hexadecimal,
// of type void (CPU *, u64 entry), hidden, nounwind, uwtable(async), noalias CPU and, on
// Windows targets, "no-stack-arg-probe". It is entered with the address at which guest
// execution starts (its start, one of its entry leaders, or anything else, which it
// dispatches on). It returns when the guest returns (pc holds the return target), after a breakpoint
// or undefined-instruction callback, and when a call it made comes back with pc other than
// the expected return address. pc is meaningful at every return and every callback only.
//
// The builder (kiv_ir_emit over each function of a unit, in the sorted order) owns the
// KivIr; the lowering of ordinary instructions and of branch operands is reached through
// kiv_ir_plain and kiv_ir_flow_operand.
#pragma once

#include <stdint.h>

#include "common/cpu/aarch64/aarch64.h"
#include "common/cpu/recompiler/discovery.h"
#include "common/cpu/recompiler/ir.h"

// The module's function for a guest address: the existing one or a new declaration.
LLVMValueRef kiv_ir_guest_function(KivIr *ir, uint64_t address);
// Builds the body of one discovered function of codegen in ir's module: all its pieces.
void kiv_ir_emit(KivIr *ir, const KivCodegen *codegen, const KivFunction *function);

// A function of more than kiv_ir_piece_max instructions is built as pieces (runs of its
// instructions cut at leaders), each its own host function; the one holding the start is
// the function above, the others are "F_" and the start, "." and the piece number. Pieces
// may be built in different modules. The bound is 5,000 instructions; tests lower it to
// build small programs in pieces.
extern uint64_t kiv_ir_piece_max;
unsigned kiv_ir_piece_count(const KivFunction *function);
uint64_t kiv_ir_piece_size(const KivFunction *function, unsigned piece); // instructions
LLVMValueRef kiv_ir_piece_function(KivIr *ir, const KivFunction *function, unsigned piece);
void kiv_ir_emit_piece(KivIr *ir, const KivCodegen *codegen, const KivFunction *function,
                       unsigned piece);

// The instruction lowering. kiv_ir_plain emits an ordinary instruction at the builder's
// position and answers 1, or answers 0 (emitting nothing) when the caller must fall back
// to the library's one-instruction step. kiv_ir_flow_operand gives the operand of a
// control-flow instruction: the i1 taken condition of KIV_FLOW_BC, the i64 target register
// of BR, BLR and RET, the 16-bit immediate as an i32 of SVC and BRK.
int kiv_ir_plain(KivIr *ir, uint32_t word, uint64_t pc, const KivA64Case *cs);
LLVMValueRef kiv_ir_flow_operand(KivIr *ir, uint32_t word, uint64_t pc, const KivA64Case *cs);
// Lowers the longest prefix of words (consecutive, the first at pc, none of them a branch
// target but the first) that a speculative run of floating-point words takes, when it has
// at least two words, and answers its length; else emits nothing and answers 0. The run's
// words compute natively with one test of all their fast-path predicates at the end; when
// it fails they run again one by one, each with its own test.
unsigned kiv_ir_fp_run(KivIr *ir, const uint32_t *words, unsigned count, uint64_t pc);
