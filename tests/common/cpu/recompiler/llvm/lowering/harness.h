// The word-level differential harness: cases (instruction words, a register state and a
// window of guest memory) run once under qemu-aarch64 through the one-word runner and once
// on our side on a CPU record over the same window, and the two end states are compared.
//
// Our side is a code module like the recompiler's own: every case becomes one function of
// one LLVM module (the words lowered by kiv_ir_plain and kiv_ir_flow_operand, or handed to
// the library's kiv_step), linked with the run-time support library by our linker into a
// DLL and mapped by our PE loader. The window sits inside a large inaccessible reservation,
// so an access our side computes wrongly faults (and is reported) instead of landing in
// the test's own memory.
#pragma once

#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/cpu/recompiler/ir.h"
#include "nx/runtime/module_abi.h"
#include "common/cpu/recompiler/llvm/lowering/runner/cases.h"

// A case and where it came from ("LDST_IMM9 case 41", "llvm-mc: ldr x0, [x1], #8").
struct LhSource {
    LhCase c;
    std::string what;
};

// Runs every case under qemu-aarch64 -cpu cortex-a57; false with the reason in *error.
bool lh_qemu(const std::vector<LhSource> &cases, std::vector<LhResult> *results,
             std::string *error);

// How our side executes the words of a case.
enum LhMode {
    LH_STEP,  // every word through the library's kiv_step
    LH_LOWER, // every word through the lowering (kiv_step only where it declines)
};

// One loaded module with a function per case.
struct LhModule {
    void *dll = nullptr;
    std::vector<GuestFn> fns; // fns[k] runs case k
    unsigned fallbacks = 0;   // words compiled as kiv_step calls
};

// A lowering a test supplies for words that kiv_ir_plain would otherwise get (LH_LOWER
// only): true when it emitted the word. Null (the default): none.
using LhEmit = bool (*)(KivIr *ir, uint32_t w);
extern LhEmit lh_emit_hook;

// Builds the module for the cases with the given host features (the record is copied into
// the IR state, so the caller may pass one with flags cleared); false with the reason.
bool lh_build(const std::vector<LhSource> &cases, LhMode mode, const KivIrFeatures &features,
              LhModule *module, std::string *error);

// The pieces lh_build is made of: the run-time library's object (compiled once per
// process) and a link of objects into a loaded DLL exporting the given names.
const std::vector<uint8_t> &lh_rtlib_object(std::string *error);
bool lh_link(const std::vector<const std::vector<uint8_t> *> &objects,
             const std::vector<const char *> &exports, void **dll, std::string *error);

// The steps of lh_build for a caller that links other objects: the cases' object (with the
// count of words compiled as kiv_step calls), and the case table of a loaded module.
bool lh_object(const std::vector<LhSource> &cases, LhMode mode, const KivIrFeatures &features,
               std::vector<uint8_t> *object, unsigned *fallbacks, std::string *error);
bool lh_table(LhModule *module, size_t count, std::string *error);

// The unit's IR text before optimisation (empty with the reason when it cannot be built).
std::string lh_ir_text(const std::vector<LhSource> &cases, LhMode mode,
                       const KivIrFeatures &features, std::string *error);

// What our side saw besides the state: callbacks the words made.
struct LhSeen {
    int wfe = 0, sev = 0;
    uint32_t svc_imm = ~0u, brk_imm = ~0u; // the last immediate each callback got
};

// Runs case k of the module on a fresh CPU record; the result has the runner's layout.
LhResult lh_run(const LhModule &module, size_t k, const LhCase &c, LhSeen *seen);

// The differences between qemu's result and ours, empty when they agree.
std::string lh_diff(const LhCase &c, const LhResult &want, const LhResult &got);

// llvm-mc-22's encodings of assembly lines, one word per line; false with the reason.
bool lh_assemble(const std::vector<std::string> &lines, std::vector<uint32_t> *words,
                 std::string *error);

// The folder for one test's files under the build tree.
std::string lh_dir(const char *name);
