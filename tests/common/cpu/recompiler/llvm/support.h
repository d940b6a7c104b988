// Test support for discovery and code generation: guest programs built from our own C and
// assembly, their images as discovery sees them, qemu-aarch64's trace of the pcs they
// execute, and the compiled module run on the runtime's guest thread loop.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "common/cpu/recompiler/discovery.h"
#include "common/cpu/recompiler/ir.h"

// A static AArch64 program linked at 0x8000000, as one flat image.
struct GuestElf {
    std::string path;
    std::vector<uint8_t> image; // every loadable segment, bss included
    uint64_t base = 0, entry = 0, text_off = 0, text_size = 0;
    std::vector<uint64_t> functions;         // symbol-table functions, offsets from base
    std::vector<KivFde> fde;                 // unwind ranges, as the program reader gives them
    std::map<std::string, uint64_t> symbols; // function name to guest address

    KivCodeImage view() const;
};

// Compiles and links sources (paths below tests/common/cpu/recompiler/llvm/guest/) with
// the extra flags into a file of this process named after NAME (the caller removes it);
// false with the tools' output in *log.
bool guest_build(const std::string &name, const std::vector<std::string> &sources,
                 const std::string &flags, std::string *elf, std::string *log);
bool guest_load(const std::string &elf, GuestElf *g, std::string *why);

// Runs the program under qemu-aarch64 one instruction per block: the pcs it executed, what
// it wrote and its exit status.
bool qemu_trace(const std::string &elf, std::vector<uint64_t> *pcs, std::string *out, int *status);

// A new unit of IR for the host, LLVM started first; null with the reason in *why.
KivIr *new_unit(const char *name, char opt, std::string *why);
// Compiles ir's module (freed here), links it with the run-time library exporting the
// names, and loads it; null with the reason in *why.
void *link_unit(KivIr *ir, const std::vector<std::string> &exports, const std::string &tag,
                std::string *why);
// Compiles every discovered function into one unit, links it with the run-time library and
// loads it; null with the reason in *why. *fallbacks: interpreter-step calls.
void *module_build(const KivCodegen *cg, const std::string &tag, unsigned *fallbacks,
                   std::string *why);
// The textual IR of one unit holding every function of cg (before optimisation), after the
// LLVM verifier has accepted it; empty with the reason in *why otherwise.
std::string module_text(const KivCodegen *cg, std::string *why);
// Runs text through FileCheck-22 with the check file (below .../llvm/checks/), the prefix
// and "NAME=VALUE" pattern variables; "" when it passes, else FileCheck's report.
std::string file_check(const std::string &text, const std::string &checks,
                       const std::string &prefix, const std::vector<std::string> &defines = {});

struct ThreadRun {
    std::string out;
    int status = -1;
    std::string error;
    std::vector<uint64_t> svc_pcs;    // pc as each supervisor call saw it
    std::vector<uint64_t> interp_pcs; // where the interpreter was entered
};

// Loads the program into guest memory, fills the runtime's dispatch table from the module's
// entries and runs one guest thread from entry through the kernel's own thread body, with
// callbacks that answer write and exit as Linux does.
ThreadRun run_on_thread(const GuestElf &g, const KivCodegen *cg, void *dll, uint64_t entry);
