// Runs a static 32-bit ARM Linux program (our benchmark kernels) through the block
// translator: blocks are translated from guest memory the first time the run reaches them,
// optimised with LLVM's O2 pipeline and compiled with MCJIT, then called from a plain run
// loop with a per-address table; SVCs serve write and exit. Prints the guest's output on
// standard output and "RUN_SECONDS COMPILE_SECONDS BLOCKS" on standard error (run time
// without translation and compilation).
#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <llvm-c/ExecutionEngine.h>
#include <llvm-c/Support.h>
#include <llvm-c/Target.h>
#include <llvm-c/TargetMachine.h>
#include <llvm-c/Transforms/PassBuilder.h>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/arm_exec.h"
#include "common/cpu/arm/arm_fp.h"
#include "nx/runtime/module_abi.h"

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// _exit skips the stdio flush, so guest output still buffered in stdout is dropped.
[[noreturn]] void die(const std::string &m)
{
    fprintf(stderr, "arm_kernel_bench: %s\n", m.c_str());
    _exit(1);
}

using Block = void(KIV_ABI *)(KivArmCPU *);

// The code runs from lo up to but not including hi; hi stays 0 until a code segment is found. Each
// instruction set has its own table because the same address decodes differently in A32 and Thumb.
struct Text {
    uint32_t lo = 0, hi = 0;
    std::vector<Block> a32, thumb; // by (pc - lo) / 2
};

LLVMTargetMachineRef g_tm;
// An engine owns the machine code of its block, so it has to live as long as the block may be
// called.
std::vector<LLVMExecutionEngineRef> g_engines;
unsigned g_blocks;
double g_compile;

// Builds one block in a context, module and engine of its own. main must have set g_tm, and pc
// must lie inside text.
Block compile(uint8_t *mem, const Text &text, uint32_t pc, bool thumb)
{
    const double t0 = now();
    LLVMContextRef ctx = LLVMContextCreate();
    LLVMModuleRef m = LLVMModuleCreateWithNameInContext("block", ctx);
    char name[40];
    snprintf(name, sizeof name, "a32_%08x_%d", pc, thumb ? 1 : 0);
    // Offers the translator the units left in the segment, at most 4096. With 0x100 bytes left
    // that is 64 A32 words or 128 Thumb halfwords.
    const size_t unit = thumb ? 2 : 4, count = std::min<size_t>((text.hi - pc) / unit, 4096);
    size_t used = 0;
    LLVMValueRef fn =
        thumb ? kiv_thumb_llvm_block(m, name, (const uint16_t *)(mem + pc), count, pc, &used)
              : kiv_arm_llvm_block(m, name, (const uint32_t *)(mem + pc), count, pc, &used);
    if (!fn)
        die("the translator refused the block at " + std::to_string(pc));
    LLVMPassBuilderOptionsRef po = LLVMCreatePassBuilderOptions();
    if (LLVMErrorRef e = LLVMRunPasses(m, "default<O2>", g_tm, po)) {
        char *msg = LLVMGetErrorMessage(e);
        die(std::string("passes: ") + msg);
    }
    LLVMDisposePassBuilderOptions(po);
    LLVMMCJITCompilerOptions opt;
    LLVMInitializeMCJITCompilerOptions(&opt, sizeof opt);
    opt.OptLevel = 2;
    LLVMExecutionEngineRef ee;
    char *msg = nullptr;
    if (LLVMCreateMCJITCompilerForModule(&ee, m, &opt, sizeof opt, &msg))
        die(std::string("MCJIT: ") + (msg ? msg : ""));
    g_engines.push_back(ee);
    // MCJIT generates the code by the time it returns the address, so this call belongs inside the
    // timed interval.
    Block b = (Block)LLVMGetFunctionAddress(ee, name);
    g_blocks++;
    g_compile += now() - t0;
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        die("usage: arm_kernel_bench PROGRAM.elf");
    FILE *f = fopen(argv[1], "rb");
    if (!f)
        die(std::string("cannot open ") + argv[1]);
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        file.insert(file.end(), buf, buf + n);
    fclose(f);
    if (file.size() < sizeof(Elf32_Ehdr))
        die("not an ELF file");
    Elf32_Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_machine != EM_ARM)
        die("not a 32-bit ARM ELF file");

    // Reserving all 4 GiB lets any 32-bit guest address be added to mem and stay inside the
    // mapping; pages not opened below fault when touched.
    const uint64_t span = 0x100000000ull;
    uint8_t *mem = (uint8_t *)mmap(nullptr, span, PROT_NONE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED)
        die("cannot reserve the guest space");
    Text text;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        // 64-bit arithmetic keeps a large offset from wrapping past the size check.
        const uint64_t at = eh.e_phoff + (uint64_t)i * eh.e_phentsize;
        if (at + sizeof ph > file.size())
            die("truncated program headers");
        memcpy(&ph, file.data() + at, sizeof ph);
        if (ph.p_type != PT_LOAD || !ph.p_memsz)
            continue;
        if ((uint64_t)ph.p_offset + ph.p_filesz > file.size() ||
            (uint64_t)ph.p_vaddr + ph.p_memsz > span)
            die("a segment outside the file or the address space");
        // mprotect works on whole pages: p_vaddr 0x10234 with p_memsz 0x1000 opens 0x10000 up to
        // 0x12000.
        const uint64_t lo = ph.p_vaddr & ~0xFFFull,
                       hi = (ph.p_vaddr + ph.p_memsz + 0xFFF) & ~0xFFFull;
        if (mprotect(mem + lo, hi - lo, PROT_READ | PROT_WRITE))
            die("cannot map a segment");
        // Bytes past p_filesz stay zero from the anonymous mapping, as .bss needs. The pages are
        // not executable, since the translator just reads guest code as data.
        memcpy(mem + ph.p_vaddr, file.data() + ph.p_offset, ph.p_filesz);
        if (ph.p_flags & PF_X) {
            text.lo = ph.p_vaddr;
            text.hi = ph.p_vaddr + ph.p_filesz;
        }
    }
    if (!text.hi)
        die("no code segment");
    text.a32.assign((text.hi - text.lo) / 2 + 1, nullptr);
    text.thumb.assign((text.hi - text.lo) / 2 + 1, nullptr);
    const uint32_t stack_top = 0xE0100000;
    if (mprotect(mem + stack_top - 0x100000, 0x100000, PROT_READ | PROT_WRITE))
        die("cannot map the stack");

    LLVMLinkInMCJIT();
    LLVMInitializeNativeTarget();
    LLVMInitializeNativeAsmPrinter();
    // Generated blocks call these helpers by name, and MCJIT has to find the addresses when it
    // links a block.
    LLVMAddSymbol("kiv_arm_undefined", (void *)kiv_arm_undefined);
    LLVMAddSymbol("kiv_arm_coproc", (void *)kiv_arm_coproc);
    LLVMAddSymbol("kiv_arm_fp", (void *)kiv_arm_fp);
    LLVMAddSymbol("kiv_arm_crypto", (void *)kiv_arm_crypto);
    char *triple = LLVMGetDefaultTargetTriple();
    LLVMTargetRef target;
    char *err = nullptr;
    if (LLVMGetTargetFromTriple(triple, &target, &err))
        die(std::string("target: ") + err);
    g_tm = LLVMCreateTargetMachine(target, triple, "", "", LLVMCodeGenLevelDefault,
                                   LLVMRelocDefault, LLVMCodeModelJITDefault);

    KivArmCPU cpu;
    memset(&cpu, 0, sizeof cpu);
    cpu.mem = mem;
    cpu.mem_size = span;
    cpu.r[13] = stack_top;
    // Bit 0 of the entry address selects Thumb: 0x10101 starts at 0x10100 with cpsr 0x30, user
    // mode with the T bit set.
    cpu.r[15] = eh.e_entry & ~1u;
    cpu.cpsr = 0x10 | (eh.e_entry & 1 ? 0x20 : 0);
    const double start = now();
    for (;;) {
        const uint32_t pc = cpu.r[15];
        const bool thumb = cpu.cpsr & 0x20;
        if (pc < text.lo || pc >= text.hi)
            die("a branch out of the code segment, to " + std::to_string(pc));
        // A filled slot is reused for the rest of the run, so guest code must not change once
        // translated. The reference lets the new block be stored in place.
        Block &slot = (thumb ? text.thumb : text.a32)[(pc - text.lo) / 2];
        if (!slot)
            slot = compile(mem, text, pc, thumb);
        slot(&cpu);
        if (!cpu.exit)
            continue;
        if (cpu.exit != KIV_ARM_SVC)
            die("the guest stopped with exit " + std::to_string(cpu.exit) + " at " +
                std::to_string(cpu.r[15]));
        // r15 is already past the SVC. Without this reset the next block's return would be taken
        // for another stop.
        cpu.exit = 0;
        if (cpu.r[7] == 4) {
            const uint32_t p = cpu.r[1], n = cpu.r[2];
            // The descriptor in r0 is not looked at; the bytes go to standard output. The 64-bit
            // sum keeps a range past the top from wrapping.
            if ((uint64_t)p + n > span || fwrite(mem + p, 1, n, stdout) != n)
                die("a bad write");
            cpu.r[0] = n;
        } else if (cpu.r[7] == 1 || cpu.r[7] == 248) {
            break;
        } else {
            // -38 is -ENOSYS, the Linux answer to an unknown system call; the guest carries on.
            cpu.r[0] = (uint32_t)-38;
        }
    }
    // The interval includes the calls to compile, hence the subtraction below; the LLVM setup came
    // before start and is in neither figure.
    const double total = now() - start;
    fflush(stdout);
    fprintf(stderr, "%.6f %.6f %u\n", total - g_compile, g_compile, g_blocks);
    return 0;
}
