// The run-time block cache and the helpers translated code calls by name.
#include "common/cpu/arm/arm_exec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <llvm-c/ExecutionEngine.h>
#include <llvm-c/Support.h>
#include <llvm-c/Target.h>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/arm_fp.h"
#include "common/utilities/log.h"

namespace {

constexpr size_t k_max_units = 0x10000;

struct CachedBlock {
    // Holds the guest address and the instruction set together, because the same pc decodes
    // differently in A32 and Thumb and may be cached once for each.
    uint64_t key; // (pc << 1) | thumb
    KivArmBlock fn;
    uint32_t bytes; // guest code the block covers, for invalidation
};

} // namespace

struct KivArmExec {
    LLVMContextRef ctx;
    LLVMExecutionEngineRef jit;
    CachedBlock *blocks;
    size_t count;
    size_t capacity;
    // Bumped by every invalidation that drops a block, so a recompiled block gets a name the
    // engine has not seen (the old code stays in the engine for threads still running it).
    uint32_t generation;
    std::mutex lock;
};

// LLVM's symbol table is process-wide, and generated code is linked against these names, so they
// must be registered before the first block is compiled.
void kiv_arm_exec_symbols(void)
{
    LLVMAddSymbol("kiv_arm_fp", (void *)kiv_arm_fp);
    LLVMAddSymbol("kiv_arm_crypto", (void *)kiv_arm_crypto);
    LLVMAddSymbol("kiv_arm_undefined", (void *)kiv_arm_undefined);
    LLVMAddSymbol("kiv_arm_coproc", (void *)kiv_arm_coproc);
}

KivArmExec *kiv_arm_exec_new(char *error, size_t error_size)
{
    if (error_size)
        error[0] = 0;
    static std::once_flag once;
    // Target setup is global to the process, so it runs once however many caches are created or
    // threads race here.
    std::call_once(once, [] {
        LLVMInitializeX86TargetInfo();
        LLVMInitializeX86Target();
        LLVMInitializeX86TargetMC();
        LLVMInitializeX86AsmPrinter();
        LLVMLinkInMCJIT();
        kiv_arm_exec_symbols();
    });
    // The braces zero the plain fields: blocks starts null with count and capacity 0, which
    // realloc and free both accept.
    KivArmExec *e = new (std::nothrow) KivArmExec{};
    if (!e) {
        if (error_size)
            snprintf(error, error_size, "out of memory");
        return nullptr;
    }
    e->ctx = LLVMContextCreate();
    // MCJIT needs a module at creation and takes ownership of it. This one stays empty; each block
    // later brings its own.
    LLVMModuleRef mod = LLVMModuleCreateWithNameInContext("a32exec", e->ctx);
    LLVMMCJITCompilerOptions opt;
    LLVMInitializeMCJITCompilerOptions(&opt, sizeof opt);
    char *msg = nullptr;
    if (LLVMCreateMCJITCompilerForModule(&e->jit, mod, &opt, sizeof opt, &msg)) {
        if (error_size)
            snprintf(error, error_size, "cannot create ARM code cache: %s", msg ? msg : "");
        LLVMDisposeMessage(msg);
        LLVMContextDispose(e->ctx);
        delete e;
        return nullptr;
    }
    return e;
}

// Linear scan on the combined key; the caller must hold the lock.
static KivArmBlock find(KivArmExec *e, uint64_t key)
{
    for (size_t i = 0; i < e->count; i++)
        if (e->blocks[i].key == key)
            return e->blocks[i].fn;
    return nullptr;
}

KivArmBlock kiv_arm_exec_block(KivArmExec *e, const KivArmExecRange *ranges, size_t nranges,
                               uint32_t pc, int thumb, const unsigned char *base)
{
    // Any non-zero value becomes 1, since thumb forms the low bit of the key and part of the
    // symbol name.
    thumb = thumb ? 1 : 0;
    const uint64_t key = (uint64_t)pc << 1 | (uint64_t)thumb;
    // Held through compilation as well as lookup, because all blocks share one LLVM context and
    // engine.
    std::lock_guard<std::mutex> hold(e->lock);
    if (KivArmBlock fn = find(e, key))
        return fn;
    const KivArmExecRange *r = nullptr;
    for (size_t i = 0; i < nranges && !r; i++)
        if (ranges[i].address <= pc && pc - ranges[i].address < ranges[i].size)
            r = &ranges[i];
    if (!r)
        return nullptr;
    // Whole instruction units left in the range: with address 0x1000, size 0x10 and pc 0x100A, 6
    // bytes remain, giving 3 Thumb halfwords or 1 A32 word. A tail shorter than one unit gives 0
    // and no block.
    size_t units = (size_t)(r->address + r->size - pc) >> (thumb ? 1 : 2);
    if (!units)
        return nullptr;
    if (units > k_max_units)
        units = k_max_units;

    char name[40];
    if (e->generation)
        snprintf(name, sizeof name, "a32_%08x_%d_%u", pc, thumb, e->generation);
    else
        snprintf(name, sizeof name, "a32_%08x_%d", pc, thumb);
    LLVMModuleRef mod = LLVMModuleCreateWithNameInContext(name, e->ctx);
    size_t used = 0;
    LLVMValueRef f =
        thumb ? kiv_thumb_llvm_block(mod, name, (const uint16_t *)(base + pc), units, pc, &used)
              : kiv_arm_llvm_block(mod, name, (const uint32_t *)(base + pc), units, pc, &used);
    if (!f) {
        LLVMDisposeModule(mod);
        return nullptr;
    }
    // The engine owns the module from here on, so only the refusal path above disposes of it.
    // Asking for the address is what makes MCJIT generate the code.
    LLVMAddModule(e->jit, mod);
    KivArmBlock fn = (KivArmBlock)LLVMGetFunctionAddress(e->jit, name);
    if (!fn)
        return nullptr;
    if (e->count == e->capacity) {
        const size_t cap = e->capacity ? e->capacity * 2 : 64;
        CachedBlock *grown = (CachedBlock *)realloc(e->blocks, cap * sizeof *grown);
        if (!grown)
            fatal("Out of memory growing the ARM code cache to %zu blocks", cap);
        e->blocks = grown;
        e->capacity = cap;
    }
    // The used units are converted to bytes, so 3 Thumb halfwords are stored as 6. Invalidation
    // compares this length with byte addresses.
    e->blocks[e->count++] = {key, fn, (uint32_t)(used << (thumb ? 1 : 2))};
    return fn;
}

size_t kiv_arm_exec_invalidate(KivArmExec *e, uint64_t lo, uint64_t hi)
{
    std::lock_guard<std::mutex> hold(e->lock);
    size_t kept = 0;
    for (size_t i = 0; i < e->count; i++) {
        const uint64_t pc = e->blocks[i].key >> 1, end = pc + e->blocks[i].bytes;
        // Half-open overlap test: a block at 0x1000 of 8 bytes survives an invalidation starting
        // at 0x1008 but not one starting at 0x1007. Survivors are packed down in place.
        if (pc < hi && lo < end)
            continue;
        e->blocks[kept++] = e->blocks[i];
    }
    const size_t dropped = e->count - kept;
    e->count = kept;
    if (dropped)
        e->generation++;
    return dropped;
}

size_t kiv_arm_exec_count(KivArmExec *e)
{
    std::lock_guard<std::mutex> hold(e->lock);
    return e->count;
}

void kiv_arm_exec_free(KivArmExec *e)
{
    if (!e)
        return;
    // The engine goes first because its modules live in the context. This also releases the
    // generated code, so no function handed out by this cache may be running or called afterwards.
    LLVMDisposeExecutionEngine(e->jit);
    LLVMContextDispose(e->ctx);
    free(e->blocks);
    delete e;
}

int kiv_arm_exec_run(KivArmExec *e, KivArmCPU *cpu, const KivArmExecRange *ranges,
                     size_t range_count, KivArmSyscallFn syscall, void *ctx)
{
    const unsigned char *base = range_count ? cpu->mem : nullptr;
    // exit is not cleared on entry, so a CPU that already carries an exit code returns at once
    // without running a block.
    while (!cpu->exit) {
        // The state is reread from r15 and CPSR bit 5 (Thumb) on each pass, so a block can branch
        // or switch instruction set simply by updating the CPU.
        KivArmBlock fn =
            kiv_arm_exec_block(e, ranges, range_count, cpu->r[15], cpu->cpsr >> 5 & 1, base);
        if (!fn) {
            cpu->exit = KIV_ARM_BAD_ENTRY;
            return KIV_ARM_BAD_ENTRY;
        }
        fn(cpu);
        if (syscall && cpu->exit == KIV_ARM_SVC) {
            // Cleared before the callback, so a code the callback stores in exit survives and ends
            // the loop. Without a callback, KIV_ARM_SVC stays set and is returned.
            cpu->exit = 0;
            uint64_t args[6];
            for (int i = 0; i < 6; i++)
                args[i] = cpu->r[i];
            if (syscall(ctx, cpu->syndrome, cpu->r[7], args))
                return (int)cpu->exit;
        }
    }
    return (int)cpu->exit;
}

KIV_ABI void kiv_arm_undefined(KivArmCPU *cpu, uint32_t word, uint32_t reason)
{
    if (cpu->rt && cpu->rt->undefined) {
        cpu->rt->undefined(cpu, word, reason);
        return;
    }
    // Only records the stop; kiv_arm_exec_run sees it once the block has returned.
    cpu->exit = reason;
    cpu->syndrome = word;
}

KIV_ABI void kiv_arm_coproc(KivArmCPU *cpu, uint32_t word)
{
    if (cpu->rt && cpu->rt->coproc) {
        cpu->rt->coproc(cpu, word);
        return;
    }
    kiv_arm_coproc_user(cpu, word);
}

KIV_ABI void kiv_arm_coproc_user(KivArmCPU *cpu, uint32_t word)
{
    // The condition field is the block's business, so Thumb-2 words in A32 form pass too.
    const uint32_t rt = word >> 12 & 15, opc2 = word >> 5 & 7, read = word >> 20 & 1;
    // The mask leaves out the condition, the read bit, rt and opc2, and fixes everything else to
    // coprocessor 15, c13, c0. For example 0xEE1D0F70 masks to 0x0E0D0F10, with rt 0, opc2 3 and
    // read 1, so r0 receives tpidruro. A write with opc2 3, or rt 15, falls through to the
    // undefined exit.
    if ((word & 0x0FEF0F1F) == 0x0E0D0F10 && rt != 15) {
        if (opc2 == 2) {
            if (read)
                cpu->r[rt] = cpu->tpidrurw;
            else
                cpu->tpidrurw = cpu->r[rt];
            return;
        }
        if (opc2 == 3 && read) {
            cpu->r[rt] = cpu->tpidruro;
            return;
        }
    }
    cpu->exit = KIV_ARM_UNDEFINED;
    cpu->syndrome = word;
}
