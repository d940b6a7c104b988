// The AArch64 code-module builder: a loaded 64-bit program becomes the code module, a
// PE32+ DLL holding one host function per discovered guest function, the descriptor whose
// export kiv_module the runtime calls, and the run-time support library.
//
// Invariants:
// - Code units hold whole functions in discovery order and are compiled on worker threads,
//   each in its own LLVM context; the module's bytes do not depend on the number of jobs
//   (units are linked in unit order, whatever order they finish in).
// - The DLL is written through "%s.tmp" beside the output and one rename, so a failed
//   build leaves the previous module (or none) at the output path.
// - Every failure prints one line through kiv_error and answers non-zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/loader/program.h"

struct KivCodegenOptions {
    const char *title;     // shown for the game; null: "Game"
    size_t chunk_instrs;   // instructions per code unit; 0: KIV_DEFAULT_CHUNK
    int interp_only;       // no discovery, no compiled guest function
    int quiet;             // no progress output
    const uint64_t *hints; // extra guest addresses for discovery
    size_t hint_count;
    uint32_t abi; // stored in the descriptor's abi field
};

struct KivLlvmBuild {
    const char *output;  // the DLL to write
    char opt;            // '0', '1', '2', '3', 's' or 'z'
    unsigned jobs;       // upper bound of parallel compiles
    int quiet;           // no progress output
    const char *keep_ir; // folder for each unit's IR text, or null
    // Folder of the unit cache (see unit_cache.h), or null: compiled units are kept there
    // until the module is in place, so that a build run again after an interruption takes
    // up where it stopped. Not used with keep_ir.
    const char *cache;
};

enum { KIV_BACKEND_LLVM = 0, KIV_BACKEND_GCC = 1 };

// Small enough that a program of a few tens of thousands of instructions is several units
// for the workers, large enough that neighbouring functions (callers and their callees,
// mostly) stay in one unit for LLVM to see through.
enum : size_t { KIV_DEFAULT_CHUNK = 5000 };

int kiv_build_module_llvm(const KivProgram *program, const KivCodegenOptions *options,
                          const KivLlvmBuild *build);
// Always refuses: this recompiler is built without libgccjit.
int kiv_build_module_gccjit(const KivProgram *program, const KivCodegenOptions *options,
                            const KivLlvmBuild *build);

// 0 with *backend set for "llvm" or "gcc", -1 for any other name.
int kiv_backend_parse(const char *name, int *backend);
const char *kiv_backend_name(int backend);
// The ABI number of the modules this build writes (the descriptor's abi, the ABI marker).
uint32_t kiv_module_abi(void);

// The half-open function ranges of the code units: functions are taken in order and a
// unit closes after the function that brings its instruction count to chunk or more; a
// function of more than half a chunk is a unit by itself.
// counts[i] is function i's instruction count. Answers the number of units written into
// first/last (each with room for count entries).
size_t kiv_cut_units(const size_t *counts, size_t count, size_t chunk, size_t *first, size_t *last);

// The work of compiling functions of these instruction counts in one unit, in units of one
// instruction of small functions: a function's register allocation grows faster than its
// size (its registers live across all of its blocks), so one function of a few thousand
// instructions weighs several times as much as as many instructions of small ones.
uint64_t kiv_unit_work(const size_t *counts, size_t count);
