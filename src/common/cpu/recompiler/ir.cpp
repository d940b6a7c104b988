// The IR target: LLVM's start and host probe, the KivIr record, and object emission of
// generated modules and of the embedded run-time support library (see ir.h).
//
// Objects are made for the Windows x86-64 triple whatever the host system is, because
// the code module is a PE32+ DLL that our own linker and loader handle; the host check
// still reads LLVM's default triple, so only x86-64 hosts get a working target.
#include "common/cpu/recompiler/ir.h"

#include "common/cpu/recompiler/llvm/ir_prims.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <llvm-c/Analysis.h>
#include <llvm-c/Support.h>
#include <llvm-c/BitReader.h>
#include <llvm-c/Target.h>
#include <llvm-c/Transforms/PassBuilder.h>

KivIrFeatures kiv_ir_host;

namespace {

const char k_module_triple[] = "x86_64-pc-windows-msvc";

void fail(char *error, size_t error_size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void fail(char *error, size_t error_size, const char *fmt, ...)
{
    if (!error || !error_size)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error, error_size, fmt, ap);
    va_end(ap);
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// "+name" as a whole item: a prefix match ("+avx512bwx") does not count.
int has_plus(const char *features, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = features; *p;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == n + 1 && p[0] == '+' && memcmp(p + 1, name, n) == 0)
            return 1;
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

// The triple modules are built for (a malloc'd copy, null when out of memory): the
// Windows triple on an x86-64 host, LLVM's default anywhere else, where the target is then
// missing and reported as such.
char *module_triple()
{
    char *def = LLVMGetDefaultTargetTriple();
    char *triple = strdup(starts_with(def, "x86_64") ? k_module_triple : def);
    LLVMDisposeMessage(def);
    return triple;
}

LLVMValueRef scope_list(KivIr *ir, LLVMMetadataRef domain, const char *name)
{
    LLVMMetadataRef ops[2] = {LLVMMDStringInContext2(ir->ctx, name, strlen(name)), domain};
    LLVMMetadataRef scope = LLVMMDNodeInContext2(ir->ctx, ops, 2);
    return LLVMMetadataAsValue(ir->ctx, LLVMMDNodeInContext2(ir->ctx, &scope, 1));
}

} // namespace

void kiv_ir_parse_features(const char *features, KivIrFeatures *out)
{
    out->sse42 = has_plus(features, "sse4.2");
    out->crc32 = out->sse42 && has_plus(features, "crc32");
    out->pclmul = has_plus(features, "pclmul");
    out->aes = has_plus(features, "aes");
    out->gfni = has_plus(features, "gfni");
    out->fma = has_plus(features, "fma");
    out->avx2 = has_plus(features, "avx2");
    out->avx512bw = has_plus(features, "avx512bw");
    out->avx512vl = has_plus(features, "avx512vl");
    out->avx512bitalg = has_plus(features, "avx512bitalg");
    out->x86 = 1;
}

LLVMCodeGenOptLevel kiv_ir_codegen_level(char opt)
{
    switch (opt) {
    case '0': return LLVMCodeGenLevelNone;
    case '1': return LLVMCodeGenLevelLess;
    case '3': return LLVMCodeGenLevelAggressive;
    default: return LLVMCodeGenLevelDefault;
    }
}

int kiv_ir_init(char *error, size_t error_size)
{
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86AsmPrinter();
    LLVMInitializeX86AsmParser();
    // Some of LLVM's process-wide options, set once (the pipeline's own switch for the SLP
    // vectorizer is not heeded):
    // - No SLP vectorizer: on the lowering's straight runs of flag and register arithmetic
    //   its cost follows no measure of the function's size (one interpreter loop of 2,500
    //   guest instructions took it 130 s, one of four times as many 32 s), and the guest's
    //   own vector instructions are lowered to vector IR already.
    // - The register coalescer stops joining copies into a large interval (over 100 values)
    //   after 64 joins instead of 256: a guest loop whose many paths all carry the same
    //   registers back to its head gives each such register one copy per path, and joining
    //   them all grew with the square of the function (26 s of code generation for a
    //   10,000-instruction interpreter loop, 10 s so bounded). Small functions have no such
    //   intervals.
    // - Code generation's preparation pass treats a function of more than 1,000 blocks as
    //   huge (default 10,000): after its first round over the whole function it goes back
    //   only to the blocks it changed. Going round every block until nothing changes took
    //   four fifths of the code generation of a 10,000-instruction function (3.9 of 4.8 s),
    //   and more than that at twice the size; the generated code is the same up to the
    //   changes a later round would still have found.
    // - The x86 back end keeps a conditional select as a conditional move: a guest CSEL is
    //   its compiler's choice of no branch, and in a loop whose every entry the lowering
    //   made plain, the converter turned a heap sort's child choice back into a branch the
    //   host mispredicts half the time (the sort took twice as long).
    static bool options_set;
    if (!options_set) {
        options_set = true;
        const char *argv[] = {"TROQRecomp", "-vectorize-slp=false",
                              "-large-interval-freq-threshold=64", "-cgpp-huge-func=1000",
                              "-x86-cmov-converter=false"};
        LLVMParseCommandLineOptions(5, argv, nullptr);
    }

    char *triple = LLVMGetDefaultTargetTriple();
    bool x86 = starts_with(triple, "x86_64");
    if (!x86 && !starts_with(triple, "aarch64") && !starts_with(triple, "arm64")) {
        fail(error, error_size, "the LLVM backend targets x86-64 and AArch64 hosts, this one is %s",
             triple);
        LLVMDisposeMessage(triple);
        return -1;
    }
    LLVMDisposeMessage(triple);
    if (x86 && !kiv_ir_host.x86) {
        char *features = LLVMGetHostCPUFeatures();
        kiv_ir_parse_features(features ? features : "", &kiv_ir_host);
        LLVMDisposeMessage(features);
    }
    return 0;
}

KivIr *kiv_ir_new(const char *name, char opt, char *error, size_t error_size)
{
    char *triple = module_triple();
    if (!triple) {
        fail(error, error_size, "out of memory");
        return nullptr;
    }
    LLVMTargetRef target = nullptr;
    char *msg = nullptr;
    if (LLVMGetTargetFromTriple(triple, &target, &msg)) {
        fail(error, error_size, "LLVM target %s: %s", triple, msg && *msg ? msg : "unavailable");
        LLVMDisposeMessage(msg);
        free(triple);
        return nullptr;
    }
    LLVMDisposeMessage(msg);

    KivIr *ir = (KivIr *)calloc(1, sizeof *ir);
    if (!ir) {
        fail(error, error_size, "out of memory");
        free(triple);
        return nullptr;
    }
    char *cpu = LLVMGetHostCPUName();
    char *features = LLVMGetHostCPUFeatures();
    // Without BMI2: LLVM masks each guest address with BZHI, whose bit count it sets with
    // an 8-bit move; that partial write ties every iteration of a loop to the last value
    // held in the register, often a floating-point predicate, and serialises the loop.
    // The BEXTR it uses instead takes a full 32-bit constant.
    size_t flen = strlen(features ? features : "") + sizeof ",-bmi2";
    char *tuned = (char *)malloc(flen);
    if (tuned)
        snprintf(tuned, flen, "%s,-bmi2", features ? features : "");
    ir->tm = tuned ? LLVMCreateTargetMachine(target, triple, cpu, tuned, kiv_ir_codegen_level(opt),
                                             LLVMRelocPIC, LLVMCodeModelDefault)
                   : nullptr;
    free(tuned);
    LLVMDisposeMessage(cpu);
    LLVMDisposeMessage(features);
    if (!ir->tm) {
        fail(error, error_size, "LLVM target %s: %s", triple, "unavailable");
        free(triple);
        free(ir);
        return nullptr;
    }

    ir->windows = strstr(triple, "windows") || strstr(triple, "mingw");
    ir->features = &kiv_ir_host;
    ir->ctx = LLVMContextCreate();
    ir->mod = LLVMModuleCreateWithNameInContext(name, ir->ctx);
    LLVMSetTarget(ir->mod, triple);
    LLVMTargetDataRef layout = LLVMCreateTargetDataLayout(ir->tm);
    LLVMSetModuleDataLayout(ir->mod, layout);
    LLVMDisposeTargetData(layout);
    free(triple);
    ir->b = LLVMCreateBuilderInContext(ir->ctx);

    ir->t_void = LLVMVoidTypeInContext(ir->ctx);
    ir->t_i1 = LLVMInt1TypeInContext(ir->ctx);
    ir->t_i8 = LLVMInt8TypeInContext(ir->ctx);
    ir->t_i16 = LLVMInt16TypeInContext(ir->ctx);
    ir->t_i32 = LLVMInt32TypeInContext(ir->ctx);
    ir->t_i64 = LLVMInt64TypeInContext(ir->ctx);
    ir->t_i128 = LLVMInt128TypeInContext(ir->ctx);
    ir->t_ptr = LLVMPointerTypeInContext(ir->ctx, 0);
    LLVMTypeRef params[2] = {ir->t_ptr, ir->t_i64};
    ir->t_guest = LLVMFunctionType(ir->t_void, params, 2, 0);

    const char *dname = "kiv.domain";
    LLVMMetadataRef dstr = LLVMMDStringInContext2(ir->ctx, dname, strlen(dname));
    LLVMMetadataRef domain = LLVMMDNodeInContext2(ir->ctx, &dstr, 1);
    ir->scope_cpu = scope_list(ir, domain, "kiv.cpu");
    ir->scope_guest = scope_list(ir, domain, "kiv.guest");
    ir->kind_scope = LLVMGetMDKindIDInContext(ir->ctx, "alias.scope", 11);
    ir->kind_noalias = LLVMGetMDKindIDInContext(ir->ctx, "noalias", 7);
    return ir;
}

void kiv_ir_free(KivIr *ir)
{
    if (!ir)
        return;
    if (ir->b)
        LLVMDisposeBuilder(ir->b);
    if (ir->mod)
        LLVMDisposeModule(ir->mod);
    if (ir->ctx)
        LLVMContextDispose(ir->ctx);
    if (ir->tm)
        LLVMDisposeTargetMachine(ir->tm);
    free(ir);
}

int kiv_ir_object(KivIr *ir, char opt, uint8_t **data, size_t *size, char *error, size_t error_size)
{
    *data = nullptr;
    *size = 0;
    char *msg = nullptr;
    if (LLVMVerifyModule(ir->mod, LLVMReturnStatusAction, &msg)) {
        fail(error, error_size, "invalid IR: %.900s", msg ? msg : "");
        LLVMDisposeMessage(msg);
        return -1;
    }
    LLVMDisposeMessage(msg);

    char pipeline[32];
    snprintf(pipeline, sizeof pipeline, "default<O%c>", opt);
    LLVMPassBuilderOptionsRef options = LLVMCreatePassBuilderOptions();
    // The helpers first, so that their flag accesses move with the rest.
    LLVMErrorRef err = LLVMRunPasses(ir->mod, "always-inline", ir->tm, options);
    if (!err)
        ir_promote_registers(ir);
    if (!err)
        err = LLVMRunPasses(ir->mod, pipeline, ir->tm, options);
    if (!err) {
        ir_float_lanes(ir);
        ir_scalar_lanes(ir);
        ir_ixc_tests(ir);
        // What ir_ixc_tests now tests at a loop's entry leaves the loop with what it feeds.
        if (opt != '0')
            err = LLVMRunPasses(ir->mod, "function(loop-mssa(licm))", ir->tm, options);
    }
    LLVMDisposePassBuilderOptions(options);
    if (err) {
        char *text = LLVMGetErrorMessage(err);
        fail(error, error_size, "LLVM passes: %s", text);
        LLVMDisposeErrorMessage(text);
        return -1;
    }

    LLVMMemoryBufferRef buf = nullptr;
    msg = nullptr;
    if (LLVMTargetMachineEmitToMemoryBuffer(ir->tm, ir->mod, LLVMObjectFile, &msg, &buf)) {
        fail(error, error_size, "LLVM code generation: %s", msg ? msg : "");
        LLVMDisposeMessage(msg);
        return -1;
    }
    LLVMDisposeMessage(msg);
    size_t n = LLVMGetBufferSize(buf);
    uint8_t *block = (uint8_t *)malloc(n ? n : 1);
    if (!block) {
        LLVMDisposeMemoryBuffer(buf);
        fail(error, error_size, "out of memory");
        return -1;
    }
    if (n)
        memcpy(block, LLVMGetBufferStart(buf), n);
    else
        block[0] = 0;
    LLVMDisposeMemoryBuffer(buf);
    *data = block;
    *size = n ? n : 1;
    return 0;
}

char *kiv_ir_text(KivIr *ir)
{
    return LLVMPrintModuleToString(ir->mod);
}

int kiv_ir_rtlib_object(char opt, uint8_t **data, size_t *size, char *error, size_t error_size)
{
    *data = nullptr;
    *size = 0;
    KivIr *ir = kiv_ir_new("rtlib", opt, error, error_size);
    if (!ir)
        return -1;
    LLVMMemoryBufferRef buf = LLVMCreateMemoryBufferWithMemoryRangeCopy(
        (const char *)kiv_rtlib_bitcode, kiv_rtlib_bitcode_size, "rtlib");
    LLVMModuleRef lib = nullptr;
    int bad = LLVMParseBitcodeInContext2(ir->ctx, buf, &lib);
    LLVMDisposeMemoryBuffer(buf);
    if (bad || !lib) {
        unsigned major = 0, minor = 0, patch = 0;
        LLVMGetVersion(&major, &minor, &patch);
        fail(error, error_size, "the runtime library's bitcode does not load into LLVM %u.%u.%u",
             major, minor, patch);
        kiv_ir_free(ir);
        return -1;
    }
    // Compile it for this host's CPU and features, like the generated code.
    static const char *const k_drop[] = {"target-cpu", "target-features", "tune-cpu"};
    for (LLVMValueRef f = LLVMGetFirstFunction(lib); f; f = LLVMGetNextFunction(f))
        for (const char *a : k_drop)
            LLVMRemoveStringAttributeAtIndex(f, LLVMAttributeFunctionIndex, a, (unsigned)strlen(a));
    LLVMSetTarget(lib, LLVMGetTarget(ir->mod));
    LLVMSetDataLayout(lib, LLVMGetDataLayoutStr(ir->mod));
    LLVMDisposeModule(ir->mod);
    ir->mod = lib;
    // Optimised when it was compiled; here it is only code-generated at the level of opt.
    int rc = kiv_ir_object(ir, '0', data, size, error, error_size);
    kiv_ir_free(ir);
    return rc;
}
