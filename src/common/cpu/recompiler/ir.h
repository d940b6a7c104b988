// The IR target: LLVM started once per process with a probe of the host CPU's optional
// instruction-set features, one KivIr per compile unit (its own context, module, builder
// and target machine, cached types and alias-scope metadata), and the compilation of a
// finished module, or of the embedded run-time support library, into a COFF object held
// in memory.
//
// Invariants:
// - kiv_ir_init runs on the building thread before any worker starts; kiv_ir_host is only
//   read afterwards, and its x86 flag also says the probe has run.
// - A KivIr is used by one thread only; its types, metadata and helper slots belong to its
//   own context and are never mixed with another record's.
// - Modules are built for the Windows x86-64 triple on an x86-64 host, so every object is
//   COFF for our module linker and PE loader.
// - Every failure writes one message into the caller's buffer (cut to its size) and
//   returns -1 or null; nothing is retried.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <llvm-c/Core.h>
#include <llvm-c/TargetMachine.h>

// Which host instructions the lowering may emit directly; each 0 or 1.
struct KivIrFeatures {
    int32_t x86; // also: the probe has run
    int32_t sse42;
    int32_t crc32;
    int32_t pclmul;
    int32_t aes;
    int32_t gfni;
    int32_t fma;
    int32_t avx2;
    int32_t avx512bw;
    int32_t avx512vl;
    int32_t avx512bitalg;
};

extern KivIrFeatures kiv_ir_host;

struct KivFpRun;

// One helper slot per inline IR helper function.
#define KIV_IR_HELPER_SLOTS 41

struct KivIr {
    LLVMContextRef ctx;
    LLVMModuleRef mod;
    LLVMBuilderRef b;
    LLVMTargetMachineRef tm;
    int windows; // the triple names Windows or MinGW
    const KivIrFeatures *features;
    LLVMTypeRef t_void, t_i1, t_i8, t_i16, t_i32, t_i64, t_i128, t_ptr;
    LLVMTypeRef t_guest; // void (ptr, i64): every recompiled guest function
    LLVMValueRef fn;     // the function being built
    LLVMValueRef c;      // its CPU record pointer
    LLVMValueRef M;      // its host base of guest memory
    LLVMValueRef helpers[KIV_IR_HELPER_SLOTS];
    unsigned kind_scope, kind_noalias;
    LLVMValueRef scope_cpu, scope_guest; // one-element scope lists, as metadata values
    unsigned fallbacks;                  // instructions handed to the interpreter step
    // While a speculative run of floating-point words is lowered (fp_run.cpp): the run, and
    // the stack copy of V0-V31 that its accesses of vector registers go to.
    KivFpRun *fp_run;
    LLVMValueRef v_shadow;
};

// The embedded AArch64 run-time support library (LLVM bitcode).
extern const unsigned char kiv_rtlib_bitcode[];
extern const size_t kiv_rtlib_bitcode_size;

int kiv_ir_init(char *error, size_t error_size);
KivIr *kiv_ir_new(const char *name, char opt, char *error, size_t error_size);
void kiv_ir_free(KivIr *ir);
// The object is a malloc'd block of at least one byte; the caller frees it.
int kiv_ir_object(KivIr *ir, char opt, uint8_t **data, size_t *size, char *error,
                  size_t error_size);
// Release with LLVMDisposeMessage.
char *kiv_ir_text(KivIr *ir);
int kiv_ir_rtlib_object(char opt, uint8_t **data, size_t *size, char *error, size_t error_size);

// The probe's reading of one host feature string ("+name,-name,..."), split out so that
// it can be checked on any host; sets x86 too.
void kiv_ir_parse_features(const char *features, KivIrFeatures *out);
// The code-generation level of an optimisation character: its digit for '0' to '3',
// the default level otherwise.
LLVMCodeGenOptLevel kiv_ir_codegen_level(char opt);
