// Guest-function discovery: which guest addresses are functions, which instructions belong
// to each and which of them start a block that something may jump to or enter. The code
// images of a program become one KivCodegen, its functions sorted by entry address, each
// with its instruction addresses and one leader flag per instruction. Discovery is static:
// it decodes words and follows direct control flow, it never runs guest code.
//
// The services the builders and the code generator use on that result live here too:
// instruction fetch, function lookups, the module's entry table, the label of a compile
// unit and the progress line of a compiled unit.
//
// Invariants:
// - After kiv_codegen_analyze, functions are sorted by start and starts are unique; an
//   explored function's addresses are sorted and unique, and its entry need not be the
//   lowest of them (code reached by a backward branch can lie below it).
// - Addresses outside every image's text are never fetched, explored or made functions.
// - Once analysed the record is only read, from any number of threads; the one field that
//   lookups write, last_module, is read and written with relaxed atomics, and every lookup
//   re-checks the range of the image it gets from it.
// - The images' bytes are read in place and must outlive the record.
// - Leaders say how their block may be reached besides the function's own direct branches:
//   an entry leader (the start, return points, loop heads, what follows an undefined
//   instruction or a breakpoint, code addresses the program materialises, hints) may be
//   entered through the module's entry table; a jump leader (materialised addresses, hints,
//   the targets of the function's jump tables) through one of its own register branches.
//   Only entry leaders are in the entry table, so that a function entered through it can
//   always find the address among its own entries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/loader/program.h"

// A read-only view of one guest executable; discovery copies the views, not the bytes.
struct KivCodeImage {
    const uint8_t *image; // the executable's bytes as loaded (not owned)
    uint64_t image_size;
    uint64_t base;     // guest address of image[0]
    uint64_t text_off; // the text segment, as a byte range of image
    uint64_t text_size;
    const uint64_t *functions; // symbol-table entry points, offsets from base
    size_t function_count;
    const uint64_t *relptrs; // targets of relative pointers, offsets from base
    size_t relptr_count;
    const KivFde *fde; // unwind ranges, starts as offsets from base
    size_t fde_count;
};

// What a leader byte says about its instruction (bits; 0 for an instruction inside a block).
enum : uint8_t {
    KIV_LEADER = 1,       // starts a block that needs a label
    KIV_LEADER_ENTRY = 2, // may be entered from outside: through the module's entry table
    KIV_LEADER_JUMP = 4,  // may be the target of one of the function's own register branches
};

struct KivFunction {
    uint64_t start;      // entry address
    uint64_t end;        // exclusive end of a function taken from an unwind range, else 0
    uint64_t *addresses; // explored: sorted, unique (owned); null for an unwind range
    uint64_t count;      // instructions
    uint8_t *leaders;    // one byte per instruction, KIV_LEADER bits (owned)
    uint64_t leader_count;
};

// One entry of the module's entry table: a guest address and the index of its function.
struct KivModuleEntry {
    uint64_t address;
    uint64_t function;
};

// Start zeroed; owned by the caller and released with kiv_codegen_free.
struct KivCodegen {
    KivCodeImage *modules; // copied views
    size_t module_count;
    KivFunction *functions;
    size_t function_count;
    size_t function_capacity;
    uint64_t instruction_count;
    const KivCodeImage *last_module; // lookup cache; relaxed atomic accesses only
};

// One view per module of the program, in module order, then kiv_codegen_analyze.
int kiv_nx_codegen_analyze(KivCodegen *codegen, const KivProgram *program, const uint64_t *hints,
                           size_t hint_count, int quiet);
// Clears codegen, copies the views, discovers; prints "Functions: %lu  instructions: %lu\n"
// unless quiet. Malformed input only yields fewer functions: the result is always 0.
int kiv_codegen_analyze(KivCodegen *codegen, const KivCodeImage *images, size_t image_count,
                        const uint64_t *hints, size_t hint_count, int quiet);
void kiv_codegen_free(KivCodegen *codegen);

// 1 with the little-endian word at address, 0 when no image's text holds an aligned word
// there.
int kiv_codegen_word(const KivCodegen *codegen, uint64_t address, uint32_t *word);
// The function whose start is address, or null.
const KivFunction *kiv_codegen_function(const KivCodegen *codegen, uint64_t address);
// The address of the index-th instruction.
uint64_t kiv_function_address(const KivFunction *function, uint64_t index);
// Whether address is one of the function's instructions.
int kiv_function_contains(const KivFunction *function, uint64_t address);
// The position of address among the function's instructions, or -1 when it is none.
int64_t kiv_function_index(const KivFunction *function, uint64_t address);

// Every entry leader (KIV_LEADER_ENTRY) of every function, sorted by address, one entry per
// address (the function with the lowest start keeps it). A malloc'd array with room for at least one entry; the
// caller frees it.
KivModuleEntry *kiv_module_entries(const KivCodegen *codegen, size_t *count);
// What functions [first, last) of a unit hold, as a malloc'd text the caller frees.
char *kiv_chunk_label(const KivCodegen *codegen, size_t first, size_t last);
// "  compiled block %lu/%lu: %s, %s (%.1f s)\n" on standard output, flushed at once.
void kiv_report_unit(size_t done, size_t count, const char *name, const char *label,
                     double seconds);
