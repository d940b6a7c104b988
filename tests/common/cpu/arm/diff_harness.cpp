// See diff_harness.h.
#include "common/cpu/arm/diff_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <llvm-c/Analysis.h>
#include <llvm-c/ExecutionEngine.h>
#include <llvm-c/Support.h>
#include <llvm-c/Target.h>

#include "common/cpu/arm/arm_block.h"
#include "common/cpu/arm/arm_exec.h"
#include "common/cpu/arm/arm_fp.h"
#include "nx/runtime/module_abi.h"

// Runs the same guest code cases under qemu and through the translator and reports where the final
// states differ. The qemu side writes all cases into one input file, starts a guest program on it
// and parses the words it prints. The translated side compiles each block with LLVM's MCJIT, runs
// it on a KivArmCPU over a mapped guest image, and compiles further blocks while the pc stays
// inside the case. Both sides fill ArmOutcome records in case order, which arm_differences
// compares one by one.
extern char **environ;

namespace {

// ---- qemu ---------------------------------------------------------------------------------

std::string temp_path(const char *what)
{
    // The process id keeps parallel test processes apart, and the counter keeps the files of one
    // process apart.
    static unsigned serial;
    return std::string(TROQ_BINARY_DIR) + "/arm_diff_" + std::to_string(getpid()) + "_" +
           std::to_string(serial++) + "_" + what;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Runs argv with stdin and stdout redirected; false (with a message) on a start failure, a
// non-zero exit or when the deadline passes (the child is killed).
bool run_with_deadline(const std::vector<std::string> &argv, const std::string &in,
                       const std::string &out, double seconds, std::string *error)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    // posix_spawn wants non-const pointers. They point into argv's strings, which outlive the
    // call.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno. It does not
    // search PATH, so argv[0] has to be a path.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc) {
        *error = "cannot start " + argv[0] + ": " + strerror(rc);
        return false;
    }
    const double end = now() + seconds;
    int status = 0;
    for (;;) {
        // Polls every 2 ms rather than blocking, so that the deadline can be checked between
        // polls.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (now() > end) {
            kill(pid, SIGKILL);
            // The killed child still has to be waited for, or it would stay behind as a zombie.
            waitpid(pid, &status, 0);
            *error = argv[0] + " did not finish within " + std::to_string((int)seconds) + " s";
            return false;
        }
        usleep(2000);
    }
    // A child ended by a signal counts as failed, just like one with a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status)) {
        *error = argv[0] + " failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

void put32(std::vector<uint8_t> *d, uint32_t v)
{
    // Low byte first, whatever the host's byte order.
    for (int i = 0; i < 4; i++)
        d->push_back((uint8_t)(v >> (8 * i)));
}

// The case's code as the words from the word-aligned address at or below the block.
std::vector<uint32_t> code_words(const ArmCase &c)
{
    if (!c.thumb)
        return c.code;
    const size_t lead = c.addr >> 1 & 1; // a fill halfword before a block at 2 mod 4
    // Rounds up to whole words. Two halfwords at an address that is 2 mod 4 have lead 1 and need
    // (1 + 2 + 1) / 2 = 2 words: the code takes the high half of the first and the low half of the
    // second, and the other halves keep the fill.
    std::vector<uint32_t> w((lead + c.code.size() + 1) / 2, DIFF_FILL_T);
    for (size_t i = 0; i < c.code.size(); i++) {
        uint32_t &x = w[(lead + i) / 2];
        const unsigned sh = 16 * ((lead + i) & 1);
        x = (x & ~(0xFFFFu << sh)) | (c.code[i] & 0xFFFF) << sh;
    }
    return w;
}

// ---- the translator -----------------------------------------------------------------------

void llvm_start()
{
    // compile calls this before it starts its worker threads, so the one-time LLVM setup is
    // finished when they begin.
    static bool done;
    if (done)
        return;
    done = true;
    LLVMLinkInMCJIT();
    LLVMInitializeNativeTarget();
    LLVMInitializeNativeAsmPrinter();
    // Translated code calls these helpers by name; registering their addresses lets MCJIT resolve
    // them without looking for exported symbols.
    LLVMAddSymbol("kiv_arm_undefined", (void *)kiv_arm_undefined);
    LLVMAddSymbol("kiv_arm_coproc", (void *)kiv_arm_coproc);
    LLVMAddSymbol("kiv_arm_fp", (void *)kiv_arm_fp);
    LLVMAddSymbol("kiv_arm_crypto", (void *)kiv_arm_crypto);
}

// One module of compiled blocks; the engine owns the module and the code.
struct Jit {
    LLVMContextRef ctx = nullptr;
    LLVMModuleRef mod = nullptr;
    LLVMExecutionEngineRef ee = nullptr;
    ~Jit()
    {
        // Once there is an engine the module goes with it, so just one of the two is disposed. The
        // context comes last because the module lives inside it.
        if (ee)
            LLVMDisposeExecutionEngine(ee);
        else if (mod)
            LLVMDisposeModule(mod);
        if (ctx)
            LLVMContextDispose(ctx);
    }
};

using Block = void(KIV_ABI *)(KivArmCPU *);

struct Request {
    bool thumb;
    uint32_t pc;
    // Borrowed, not copied: the caller's code array must stay alive until the request is compiled.
    // Thumb requests are translated from halfwords instead.
    const uint32_t *words; // A32
    std::vector<uint16_t> halfwords;
    size_t count;
};

// Translates and compiles one batch of requests into *j; blocks[i] for each.
bool compile_batch(std::vector<Request> &req, size_t first, size_t last, Jit *j, Block *blocks,
                   std::string *error)
{
    // An LLVM context must not be used by several threads at once, so each batch creates its own.
    j->ctx = LLVMContextCreate();
    j->mod = LLVMModuleCreateWithNameInContext("arm_diff", j->ctx);
    std::vector<std::string> names;
    for (size_t i = first; i < last; i++) {
        Request &r = req[i];
        // Names use the index over all requests, while the names vector counts from the start of
        // the batch.
        std::string name = "b" + std::to_string(i);
        size_t used = 0;
        LLVMValueRef fn =
            r.thumb ? kiv_thumb_llvm_block(j->mod, name.c_str(), r.halfwords.data(), r.count, r.pc,
                                           &used)
                    : kiv_arm_llvm_block(j->mod, name.c_str(), r.words, r.count, r.pc, &used);
        // An empty name marks a refused block. It is no error for the batch: its entry in blocks
        // just stays null.
        names.push_back(fn ? name : "");
    }
    char *msg = nullptr;
    if (LLVMVerifyModule(j->mod, LLVMReturnStatusAction, &msg)) {
        *error = std::string("the translated module does not verify: ") + msg;
        LLVMDisposeMessage(msg);
        return false;
    }
    LLVMDisposeMessage(msg);
    LLVMMCJITCompilerOptions opt;
    LLVMInitializeMCJITCompilerOptions(&opt, sizeof opt);
    opt.OptLevel = 0;
    if (LLVMCreateMCJITCompilerForModule(&j->ee, j->mod, &opt, sizeof opt, &msg)) {
        *error = std::string("MCJIT: ") + (msg ? msg : "");
        LLVMDisposeMessage(msg);
        j->ee = nullptr;
        return false;
    }
    // The first address request makes MCJIT generate the module's code, so this work also runs on
    // the worker's thread.
    for (size_t i = first; i < last; i++)
        if (!names[i - first].empty())
            blocks[i] = (Block)LLVMGetFunctionAddress(j->ee, names[i - first].c_str());
    return true;
}

// Translates and compiles the requests, batches of them on a few threads (each batch its
// own context); blocks[i] is null where the translator refused.
bool compile(std::vector<Request> &req, std::vector<std::unique_ptr<Jit>> *jits,
             std::vector<Block> *blocks, std::string *error)
{
    llvm_start();
    constexpr size_t k_batch = 250, k_threads = 3;
    // The vector gets its full size before the threads start, so workers write to separate
    // elements and nothing is reallocated under them.
    blocks->assign(req.size(), nullptr);
    // Rounds up: 250 requests make one batch, 251 make two, and none make no batch.
    const size_t batches = (req.size() + k_batch - 1) / k_batch;
    std::vector<std::unique_ptr<Jit>> made(batches);
    std::vector<std::string> errors(batches);
    // Chars rather than bools, because vector<bool> packs its elements into shared bytes that
    // threads could not write independently.
    std::vector<char> ok(batches, 0);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic increment hands each batch number to one thread; a thread stops when it draws
        // a number past the end.
        for (size_t b; (b = next++) < batches;) {
            made[b] = std::make_unique<Jit>();
            ok[b] = compile_batch(req, b * k_batch, std::min(req.size(), (b + 1) * k_batch),
                                  made[b].get(), blocks->data(), &errors[b]);
        }
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too. A single batch therefore starts
    // no extra thread.
    for (size_t t = 1; t < std::min(k_threads, batches); t++)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    // Only read after the joins. The error reported is that of the lowest failing batch. The Jit
    // objects move to the caller, who must keep them as long as it calls the blocks, since they
    // hold the machine code.
    for (size_t b = 0; b < batches; b++) {
        if (!ok[b]) {
            *error = errors[b];
            return false;
        }
        jits->push_back(std::move(made[b]));
    }
    return true;
}

// The guest address space of the translated runs: code windows and the data window at the
// qemu addresses, everything below readable zeros, nothing above (mem_size ends there).
struct Image {
    // Stays null when the mapping fails, which the user of the image has to check.
    uint8_t *mem = nullptr;
    Image()
    {
        void *p =
            mmap(nullptr, DIFF_END, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        mem = (uint8_t *)p;
        uint32_t *a = (uint32_t *)(mem + DIFF_CODE_A), *t = (uint32_t *)(mem + DIFF_CODE_T);
        for (uint32_t i = 0; i < DIFF_CODE_SIZE / 4; i++) {
            a[i] = DIFF_FILL_A;
            t[i] = DIFF_FILL_T;
        }
        uint32_t *d = data();
        // The pattern depends only on the word's index, so a changed word can be found and
        // restored later without a second copy of the window.
        for (uint32_t i = 0; i < DIFF_DATA_SIZE / 4; i++)
            d[i] = diff_pattern(i);
    }
    ~Image()
    {
        if (mem)
            munmap(mem, DIFF_END);
    }
    uint32_t *data() { return (uint32_t *)(mem + DIFF_DATA); }
};

} // namespace

ArmBlockFn arm_jit(bool thumb, uint32_t pc, const uint32_t *units, size_t count, size_t *consumed)
{
    // Being static, this keeps every compiled block until the program ends, so returned function
    // pointers stay valid after the call.
    static std::vector<std::unique_ptr<Jit>> kept;
    std::vector<Request> req(1);
    req[0] = {thumb, pc, units, {}, count};
    if (thumb)
        req[0].halfwords.assign(units, units + count);
    std::vector<Block> blocks;
    std::string error;
    if (!compile(req, &kept, &blocks, &error))
        return nullptr;
    // compile drops the number of units used, so the block is translated once more, into a
    // throwaway module, just to count them.
    if (consumed) {
        LLVMContextRef ctx = LLVMContextCreate();
        LLVMModuleRef m = LLVMModuleCreateWithNameInContext("count", ctx);
        *consumed = 0;
        if (thumb)
            kiv_thumb_llvm_block(m, "b", req[0].halfwords.data(), count, pc, consumed);
        else
            kiv_arm_llvm_block(m, "b", units, count, pc, consumed);
        LLVMDisposeModule(m);
        LLVMContextDispose(ctx);
    }
    // Null when the translator refused the block.
    return blocks[0];
}

uint32_t arm_initial_cpsr(const ArmCase &c)
{
    // The mask has no bits in the low half, so a case cannot select the instruction set through
    // its flags; c.thumb alone decides the T bit.
    return (c.flags & 0xF80F0000) | 0x10 | (c.thumb ? DIFF_CPSR_T : 0);
}

bool arm_run_qemu(const std::vector<ArmCase> &cases, std::vector<ArmOutcome> *out,
                  std::string *error)
{
    std::vector<uint8_t> in;
    put32(&in, DIFF_MAGIC);
    put32(&in, (uint32_t)cases.size());
    for (const ArmCase &c : cases) {
        const std::vector<uint32_t> w = code_words(c);
        put32(&in, (uint32_t)w.size());
        put32(&in, (uint32_t)c.patches.size());
        // The words load at the aligned address that code_words starts from. The start address,
        // written after r0..r14, keeps its low bits and has bit 0 set for Thumb: a Thumb block at
        // 0x1002 loads at 0x1000 and starts as 0x1003.
        put32(&in, c.addr & ~3u);
        put32(&in, c.flags);
        for (int i = 0; i < 15; i++)
            put32(&in, c.regs[i]);
        put32(&in, c.addr | (c.thumb ? 1 : 0));
        put32(&in, c.fpscr);
        for (int i = 0; i < 32; i++) {
            put32(&in, (uint32_t)c.d[i]);
            put32(&in, (uint32_t)(c.d[i] >> 32));
        }
        for (auto &p : c.patches) {
            put32(&in, p.first);
            put32(&in, p.second);
        }
        for (uint32_t x : w)
            put32(&in, x);
    }
    const std::string in_path = temp_path("in"), out_path = temp_path("out");
    FILE *f = fopen(in_path.c_str(), "wb");
    if (!f || fwrite(in.data(), 1, in.size(), f) != in.size()) {
        if (f)
            fclose(f);
        *error = "cannot write " + in_path;
        return false;
    }
    fclose(f);
    bool ok = run_with_deadline({TROQ_QEMU_ARM, "-cpu", "max", TROQ_ARM_DIFF_GUEST}, in_path,
                                out_path, 240, error);
    std::vector<uint32_t> words;
    if (ok) {
        FILE *g = fopen(out_path.c_str(), "rb");
        uint32_t v;
        while (g && fread(&v, 4, 1, g) == 1)
            words.push_back(v);
        if (g)
            fclose(g);
    }
    // The output goes in either case, but the input is kept after a failed run and named in the
    // message, so that the run can be repeated by hand.
    remove(out_path.c_str());
    if (!ok) {
        *error += " (its input stays in " + in_path + ")";
        return false;
    }
    remove(in_path.c_str());
    out->clear();
    size_t k = 0;
    for (const ArmCase &c : cases) {
        // The fixed part of a record is 85 words: signal, address, 16 registers, cpsr, 64 halves
        // of D registers, fpscr and the number of memory differences.
        if (k + 85 > words.size()) {
            *error = "qemu's output ends early";
            return false;
        }
        ArmOutcome o;
        const uint32_t signo = words[k++], addr = words[k++];
        for (int i = 0; i < 16; i++)
            o.regs[i] = words[k++];
        o.cpsr = words[k++];
        for (int i = 0; i < 32; i++, k += 2)
            o.d[i] = words[k] | (uint64_t)words[k + 1] << 32;
        o.fpscr = words[k++];
        const uint32_t n = words[k++];
        // The count comes from the file, so it is checked before the pairs are read; the size_t
        // cast keeps the doubling from wrapping at 32 bits.
        if (k + 2 * (size_t)n > words.size()) {
            *error = "qemu's output ends early";
            return false;
        }
        for (uint32_t i = 0; i < n; i++, k += 2)
            o.diffs.push_back({words[k], words[k + 1]});
        // The signal that stopped the guest is turned into the translator's exit codes. SIGILL
        // stands for a normal end, and the fault address is kept only for the two memory faults.
        switch (signo) {
        case SIGILL: o.exit = KIV_ARM_OK; break;
        case SIGSEGV:
            o.exit = KIV_ARM_DATA_ABORT;
            o.syndrome = addr;
            break;
        case SIGBUS:
            o.exit = KIV_ARM_ALIGNMENT;
            o.syndrome = addr;
            break;
        case SIGTRAP:
            o.exit = KIV_ARM_BREAKPOINT;
            // The reported pc is moved past the breakpoint instruction, 2 bytes in Thumb state and
            // 4 in A32, before it is compared with the translated run's.
            o.regs[15] += o.cpsr & DIFF_CPSR_T ? 2 : 4;
            break;
        default:
            *error = c.name + ": the guest stopped with signal " + std::to_string(signo);
            return false;
        }
        out->push_back(o);
    }
    return true;
}

bool arm_run_translated(const std::vector<ArmCase> &cases, std::vector<ArmOutcome> *out,
                        std::string *error)
{
    // One image serves all cases in turn, so each case has to leave the code and data windows as
    // it found them.
    Image image;
    if (!image.mem) {
        *error = "cannot map the guest image";
        return false;
    }
    std::vector<Request> req(cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const ArmCase &c = cases[i];
        // A non-zero units limits translation to that many instruction units; zero means all of
        // the case's code.
        req[i] = {c.thumb, c.addr, c.code.data(), {}, c.units ? c.units : c.code.size()};
        if (c.thumb)
            req[i].halfwords.assign(c.code.begin(), c.code.begin() + (long)req[i].count);
    }
    std::vector<std::unique_ptr<Jit>> jits;
    std::vector<Block> blocks;
    if (!compile(req, &jits, &blocks, error))
        return false;
    out->clear();
    for (size_t i = 0; i < cases.size(); i++) {
        const ArmCase &c = cases[i];
        const std::vector<uint32_t> w = code_words(c);
        uint8_t *window = image.mem + (c.addr & ~3u);
        memcpy(window, w.data(), 4 * w.size());
        uint32_t *data = image.data();
        // Patch offsets are in bytes, the window is indexed in words.
        for (auto &p : c.patches)
            data[p.first / 4] = p.second;
        KivArmCPU cpu;
        memset(&cpu, 0, sizeof cpu);
        memcpy(cpu.r, c.regs, sizeof c.regs);
        // Set after the register copy. Unlike in the qemu input, the address carries no Thumb bit;
        // the state is in the cpsr.
        cpu.r[15] = c.addr;
        cpu.cpsr = arm_initial_cpsr(c);
        cpu.fpscr = c.fpscr;
        memcpy(cpu.d, c.d, sizeof c.d);
        cpu.mem = image.mem;
        cpu.mem_size = DIFF_END;
        const size_t units = c.units ? c.units : c.code.size();
        const uint32_t unit = c.thumb ? 2 : 4, end = c.addr + unit * (uint32_t)units;
        Block fn = blocks[i];
        int round = 0;
        // Each round runs one block. The loop breaks on an exit other than a supervisor call or
        // when the pc leaves the case's code, and eight rounds without either are treated as an
        // endless loop.
        for (; fn && round < 8; round++) {
            fn(&cpu);
            // No system call is made: r0 gets a fixed result, the exit is cleared and the run goes
            // on behind the call.
            if (cpu.exit == KIV_ARM_SVC) {
                cpu.r[0] = k_svc_result;
                cpu.exit = 0;
            } else if (cpu.exit) {
                break;
            }
            // A block that stopped inside the case's code: the rest runs as a block of its own.
            if (cpu.r[15] < c.addr || cpu.r[15] >= end)
                break;
            const bool thumb = cpu.cpsr & DIFF_CPSR_T;
            std::vector<Request> more(1);
            // The units already passed: a Thumb pc 4 bytes past the start skips 2 and leaves units
            // - 2 to translate.
            const size_t skip = (cpu.r[15] - c.addr) / unit;
            more[0] = {thumb, cpu.r[15], c.code.data() + skip, {}, units - skip};
            if (thumb)
                more[0].halfwords.assign(c.code.begin() + (long)skip, c.code.begin() + (long)units);
            std::vector<Block> b;
            // The new code is added to jits, which keeps it alive for the rest of the run.
            if (!compile(more, &jits, &b, error))
                return false;
            fn = b[0];
        }
        // Reached with a null fn when either the first block or a later one was refused.
        if (!fn) {
            *error = c.name + ": the translator refused the block";
            return false;
        }
        if (round == 8) {
            *error = c.name + ": still inside its code after 8 blocks";
            return false;
        }
        ArmOutcome o;
        o.exit = cpu.exit;
        o.syndrome = cpu.syndrome;
        memcpy(o.regs, cpu.r, sizeof o.regs);
        o.cpsr = cpu.cpsr;
        o.fpscr = cpu.fpscr;
        memcpy(o.d, cpu.d, sizeof o.d);
        // Records each data word that no longer fits the pattern, by byte offset in rising order,
        // and restores it for the next case. A word changed by a patch is listed too, even if the
        // code never wrote it.
        for (uint32_t k = 0; k < DIFF_DATA_SIZE / 4; k++)
            if (data[k] != diff_pattern(k)) {
                o.diffs.push_back({4 * k, data[k]});
                data[k] = diff_pattern(k);
            }
        // Puts the fill back over this case's code, so that a shorter case at the same place is
        // not followed by leftovers.
        for (size_t k = 0; k < w.size(); k++)
            ((uint32_t *)window)[k] = c.thumb ? DIFF_FILL_T : DIFF_FILL_A;
        out->push_back(o);
    }
    return true;
}

std::string arm_describe(const ArmCase &c, const ArmOutcome &q, const ArmOutcome &t)
{
    char buf[256];
    std::string s =
        c.name + (c.thumb ? " (Thumb)" : " (A32)") + " at " + std::to_string(c.addr) + "\n  code:";
    for (uint32_t x : c.code) {
        snprintf(buf, sizeof buf, c.thumb ? " %04x" : " %08x", x);
        s += buf;
    }
    s += "\n  start:";
    for (int i = 0; i < 15; i++) {
        snprintf(buf, sizeof buf, " r%d=%08x", i, c.regs[i]);
        s += buf;
    }
    snprintf(buf, sizeof buf, " cpsr=%08x fpscr=%08x\n", arm_initial_cpsr(c), c.fpscr);
    s += buf;
    for (int i = 0; i < 32; i++) {
        snprintf(buf, sizeof buf, "%sd%d=%016llx", i % 4 ? " " : "  ", i,
                 (unsigned long long)c.d[i]);
        s += buf;
        if (i % 4 == 3)
            s += "\n";
    }
    for (auto &p : c.patches) {
        snprintf(buf, sizeof buf, "  memory +%04x = %08x\n", p.first, p.second);
        s += buf;
    }
    // Prints one side's final state. A D register appears only if the two sides disagree on it,
    // which is why the lambda looks at q and t as well as at its own outcome.
    auto one = [&](const char *who, const ArmOutcome &o) {
        snprintf(buf, sizeof buf, "  %s: exit %u syndrome %08x cpsr %08x\n   ", who, o.exit,
                 o.syndrome, o.cpsr);
        s += buf;
        for (int i = 0; i < 16; i++) {
            snprintf(buf, sizeof buf, " r%d=%08x", i, o.regs[i]);
            s += buf;
        }
        snprintf(buf, sizeof buf, " fpscr=%08x", o.fpscr);
        s += buf;
        for (int i = 0; i < 32; i++)
            if (q.d[i] != t.d[i]) {
                snprintf(buf, sizeof buf, " d%d=%016llx", i, (unsigned long long)o.d[i]);
                s += buf;
            }
        s += "\n   ";
        for (auto &d : o.diffs) {
            snprintf(buf, sizeof buf, " [+%04x]=%08x", d.first, d.second);
            s += buf;
        }
        s += "\n";
    };
    one("qemu", q);
    one("translated", t);
    return s;
}

std::string arm_differences(const std::vector<ArmCase> &cases, size_t max_reports)
{
    std::vector<ArmOutcome> q, t;
    std::string qemu_error, error;
    bool qemu_ok = false;
    // qemu runs in its own process meanwhile.
    std::thread qemu([&] { qemu_ok = arm_run_qemu(cases, &q, &qemu_error); });
    const bool ok = arm_run_translated(cases, &t, &error);
    // The thread writes q, qemu_ok and qemu_error, so none of them may be read before this join.
    qemu.join();
    if (!qemu_ok)
        return "qemu: " + qemu_error;
    if (!ok)
        return "translator: " + error;
    std::string report;
    size_t bad = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        const ArmOutcome &a = q[i], &b = t[i];
        bool same = a.exit == b.exit && a.cpsr == b.cpsr && a.diffs == b.diffs &&
                    !memcmp(a.regs, b.regs, sizeof a.regs) && a.fpscr == b.fpscr &&
                    !memcmp(a.d, b.d, sizeof a.d);
        // The syndrome is compared only for the two memory faults, because the qemu side fills it
        // in for no other exit.
        if (same && (a.exit == KIV_ARM_DATA_ABORT || a.exit == KIV_ARM_ALIGNMENT))
            same = a.syndrome == b.syndrome;
        if (same)
            continue;
        // Every difference is counted, but only the first max_reports are described in full.
        if (bad++ < max_reports)
            report += arm_describe(cases[i], a, b);
    }
    if (bad)
        report = std::to_string(bad) + " of " + std::to_string(cases.size()) + " cases differ\n" +
                 report;
    // Empty when all cases agree, which is what callers test for.
    return report;
}
