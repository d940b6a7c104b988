// See harness.h. Guest programs use two Linux system calls, write (64) and exit (93, 94);
// anything else ends the run with a message. A runaway program is stopped by a jump
// budget counted through the poll callback.
#include "harness.h"

#include <elf.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/cpu/recompiler/ir.h"
#include "common/cpu/recompiler/link.h"
#include "nx/runtime/platform/platform.h"

namespace {

// Builds the library once per process and runs guest programs on it. load_library links the
// run-time object with the compiled callers, writes the DLL and loads it; rtlib_dll and rtlib_sym
// hand out the result. rt_run_guest maps guest memory, loads the ELF file and enters run_body,
// which calls the library's interpreter, and the interpreter calls back through k_rt. A run ends
// with a longjmp from one of these callbacks or from run_body itself, back to rt_run_guest. The
// callbacks find the current run through g_run, so two runs must not overlap.
const char *const k_exports[] = {"kiv_step",         "kiv_interp",
                                 "kiv_interp_entry", "kiv_mrs",
                                 "kiv_msr",          "kiv_crc32",
                                 "kiv_cas128",       "kiv_decode_bitmask",
                                 "urecpe32",         "ursqrte32",
                                 "kiv_simd",         "v_expand_imm",
                                 "kiv_fp_binary",    "kiv_fp_fma",
                                 "kiv_fp_minmax",    "kiv_fp_unary",
                                 "kiv_fp_compare",   "kiv_fp_convert",
                                 "kiv_fp_round",     "kiv_fp_to_int",
                                 "kiv_fp_from_int",  "memcpy",
                                 "memmove",          "memset",
                                 "memcmp",           "DllMainCRTStartup",
                                 "call_udivmod",     "call_floor",
                                 "call_floorf",      "call_ceil",
                                 "call_ceilf",       "call_trunc",
                                 "call_truncf",      "call_rint",
                                 "call_rintf",       "call_nearbyint",
                                 "call_nearbyintf",  "call_round",
                                 "call_roundf",      "call_roundeven",
                                 "call_roundevenf",  "call_fma",
                                 "call_fmaf",        "call_memcpy",
                                 "call_memmove",     "call_memset",
                                 "call_memcmp"};

// Set by load_library and kept for the life of the process; g_lib_error says why when g_lib stays
// null.
void *g_lib;
std::string g_lib_error;

bool read_file(const std::string &path, std::vector<uint8_t> *data)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // Appends to *data without clearing it, so the caller passes an empty vector.
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data->insert(data->end(), buf, buf + n);
    fclose(f);
    return true;
}

void load_library()
{
    char err[512] = "";
    if (kiv_ir_init(err, sizeof err)) {
        g_lib_error = err;
        return;
    }
    // The object is ours to free, when the callers fail to compile as well as after the link.
    uint8_t *rt = nullptr;
    size_t rt_size = 0;
    if (kiv_ir_rtlib_object('2', &rt, &rt_size, err, sizeof err)) {
        g_lib_error = err;
        return;
    }
    // Named per process: CTest runs the cases of one program side by side.
    std::string dir = rt_dir("rtlib_harness"), tag = std::to_string(getpid());
    std::string obj = dir + "/callers_" + tag + ".obj", out;
    std::string cmd =
        std::string(TROQ_CLANG) +
        " --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -O1 -c " +
        TROQ_SOURCE_DIR + "/tests/common/cpu/recompiler/rtlib/fixtures/callers.c -o " + obj;
    std::vector<uint8_t> callers;
    if (rt_shell(cmd, &out) || !read_file(obj, &callers)) {
        g_lib_error = "callers: " + out;
        free(rt);
        return;
    }
    KivLinkInput in[2] = {{rt, rt_size, "rtlib"}, {callers.data(), callers.size(), "callers"}};
    KivLinkOutput dll = {nullptr, 0};
    int rc = kiv_link(in, 2, k_exports, sizeof k_exports / sizeof *k_exports, "rtlib_code.dll",
                      &dll, err, sizeof err);
    free(rt);
    if (rc) {
        g_lib_error = std::string("link: ") + err;
        return;
    }
    std::string path = dir + "/rtlib_code_" + tag + ".dll";
    FILE *f = fopen(path.c_str(), "wb");
    // The close counts too, because buffered data may fail to reach the disk only then.
    bool ok = f && fwrite(dll.data, 1, dll.size, f) == dll.size;
    if (f && fclose(f))
        ok = false;
    free(dll.data);
    if (!ok) {
        g_lib_error = "cannot write " + path;
        return;
    }
    g_lib = plat_dl_open(path.c_str());
    if (!g_lib)
        g_lib_error = std::string("load: ") + plat_dl_error();
    // Both files go whether or not the load worked; their names carry the process id, so nothing
    // would overwrite them later.
    remove(path.c_str());
    remove(obj.c_str());
}

// The run in progress (the tests run guests one at a time, on one thread).
struct Run {
    // The caller's result, filled in by the callbacks while the guest runs.
    GuestRun *result;
    uint8_t *mem;
    uint64_t mem_size;
    // Jumps left before rt_poll ends the run.
    uint64_t budget;
    jmp_buf stop;
};

// The run's body, apart from the frame that holds the jump buffer.
[[noreturn]] void run_body(CPU *c, uint64_t entry, int step);
// Points into the frame of rt_run_guest while a guest runs and is null otherwise.
Run *g_run;

[[noreturn]] void stop(const std::string &why)
{
    // The message has to be stored before the jump, which goes straight back to the setjmp in
    // rt_run_guest.
    g_run->result->error = why;
    longjmp(g_run->stop, 1);
}

void KIV_ABI rt_svc(CPU *c, uint32_t imm)
{
    (void)imm;
    switch (c->x[8]) {
    case 64: {
        uint64_t p = c->x[1], n = c->x[2];
        // Testing p first keeps the subtraction from wrapping, which p + n could do. With p eight
        // bytes below the end, n = 16 is refused because only 8 are left.
        if (p > g_run->mem_size || n > g_run->mem_size - p)
            stop("write outside guest memory");
        if (c->x[0] == 1)
            g_run->result->out.append((const char *)g_run->mem + p, n);
        // The full length is reported for every descriptor, though only data for descriptor 1 is
        // kept, so a guest that loops over partial writes finishes after one call.
        c->x[0] = n;
        return;
    }
    case 93:
    // The error text stays empty here, which tells a normal exit from a stopped run.
    case 94: g_run->result->status = (int)(c->x[0] & 0xFF); longjmp(g_run->stop, 1);
    default: {
        char m[64];
        snprintf(m, sizeof m, "system call %llu", (unsigned long long)c->x[8]);
        stop(m);
    }
    }
}
void KIV_ABI rt_undef(CPU *c, uint64_t pc, uint32_t w)
{
    (void)c;
    char m[80];
    snprintf(m, sizeof m, "undefined instruction %08x at %llx", w, (unsigned long long)pc);
    stop(m);
}
void KIV_ABI rt_brk(CPU *c, uint64_t pc, uint32_t imm)
{
    (void)c;
    char m[80];
    snprintf(m, sizeof m, "brk #%u at %llx", imm, (unsigned long long)pc);
    stop(m);
}
uint64_t KIV_ABI rt_ticks()
{
    // A constant keeps the output of a run independent of the host's clock.
    return 0;
}
void KIV_ABI rt_sev() {}
void KIV_ABI rt_wfe(CPU *c)
{
    (void)c;
}
void KIV_ABI rt_poll(CPU *c)
{
    (void)c;
    // The test looks at the value before the decrement: a budget of 2 lets two polls pass and
    // stops at the third.
    if (!g_run->budget--)
        stop("jump budget spent");
}
// Entries are matched by position, so their order must follow the fields of RtAPI; two slots are
// left null.
const RtAPI k_rt = {rt_svc, rt_undef, nullptr, rt_ticks, rt_brk, nullptr, rt_sev, rt_wfe, rt_poll};

// Guest addresses are offsets into this 64 MiB block, so a segment linked above it is refused by
// load_elf.
constexpr uint64_t k_guest_size = 64ull << 20;

// Copies the loadable segments into guest memory; false with a message when the file is
// not a static AArch64 program that fits.
bool load_elf(const std::vector<uint8_t> &f, uint8_t *mem, uint64_t *entry, std::string *why)
{
    if (f.size() < sizeof(Elf64_Ehdr) || memcmp(f.data(), ELFMAG, SELFMAG))
        return *why = "not ELF", false;
    Elf64_Ehdr eh;
    memcpy(&eh, f.data(), sizeof eh);
    if (eh.e_machine != EM_AARCH64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return *why = "not AArch64", false;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        uint64_t off = eh.e_phoff + (uint64_t)i * sizeof(Elf64_Phdr);
        if (off > f.size() || f.size() - off < sizeof(Elf64_Phdr))
            return *why = "program headers", false;
        Elf64_Phdr ph;
        // Copied out rather than cast, since a header offset in the file need not be aligned.
        memcpy(&ph, f.data() + off, sizeof ph);
        if (ph.p_type != PT_LOAD)
            continue;
        // Each sum is checked as a subtraction after its first term has passed, so huge values in
        // the header cannot wrap around and slip through.
        if (ph.p_filesz > ph.p_memsz || ph.p_vaddr > k_guest_size ||
            ph.p_memsz > k_guest_size - ph.p_vaddr || ph.p_offset > f.size() ||
            ph.p_filesz > f.size() - ph.p_offset)
            return *why = "segment outside guest memory", false;
        // Only the file's bytes are copied. The rest of the segment up to p_memsz must read as
        // zero, and it does because the mapping is fresh anonymous memory.
        memcpy(mem + ph.p_vaddr, f.data() + ph.p_offset, ph.p_filesz);
    }
    *entry = eh.e_entry;
    return true;
}

void run_body(CPU *c, uint64_t entry, int step)
{
    auto interp = (GuestFn)rtlib_sym("kiv_interp");
    auto entry_ptr = (GuestFn *)rtlib_sym("kiv_interp_entry");
    auto step_fn = (uint64_t(KIV_ABI *)(CPU *, uint32_t, uint64_t))rtlib_sym("kiv_step");
    *entry_ptr = interp; // what the module descriptor does when the runtime asks for it
    if (step) {
        uint64_t pc = entry;
        for (uint64_t n = 0;; n++) {
            // Checked before the fetch: the last valid pc is the size less 4, so the whole word
            // lies inside guest memory.
            if (pc > k_guest_size - 4 || (pc & 3))
                stop("pc outside guest memory");
            // Counts words rather than jumps, so the loop ends even if nothing is reported to
            // rt_poll.
            if (n > 200000000)
                stop("step budget spent");
            uint32_t w;
            memcpy(&w, g_run->mem + pc, 4);
            pc = step_fn(c, w, pc);
        }
    }
    // As a guest thread's body does: enter again wherever the interpreter left off.
    for (uint64_t pc = entry; pc; pc = c->pc)
        interp(c, pc);
    stop("the thread ended at pc 0");
}

} // namespace

int rt_shell(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    // The pipe is read to its end first; a child with much output would otherwise block while we
    // wait for it.
    int st = pclose(p);
    // A death by signal is reported as the shell does it, 128 plus the number: signal 11 gives
    // 139.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

std::string rt_dir(const char *name)
{
    std::string d = std::string(TROQ_BINARY_DIR) + "/" + name;
    // The result is ignored because the folder usually exists already; if it cannot be made, the
    // later writes into it fail.
    mkdir(d.c_str(), 0755);
    return d;
}

void *rtlib_dll(std::string *error)
{
    static bool tried;
    if (!tried) {
        // Set before the attempt, so a failed build is not repeated and later callers get the same
        // stored reason.
        tried = true;
        load_library();
    }
    if (!g_lib && error)
        *error = g_lib_error;
    return g_lib;
}

void *rtlib_sym(const char *name)
{
    void *lib = rtlib_dll(nullptr);
    return lib ? plat_dl_sym(lib, name) : nullptr;
}

GuestRun rt_run_guest(const std::string &elf, int step)
{
    GuestRun result;
    std::string why;
    if (!rtlib_dll(&why)) {
        result.error = why;
        return result;
    }
    std::vector<uint8_t> file;
    if (!read_file(elf, &file)) {
        result.error = "cannot read " + elf;
        return result;
    }
    void *mem = mmap(nullptr, k_guest_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
        result.error = "no guest memory";
        return result;
    }
    uint64_t entry = 0;
    if (!load_elf(file, (uint8_t *)mem, &entry, &why)) {
        munmap(mem, k_guest_size);
        result.error = elf + ": " + why;
        return result;
    }
    static CPU c; // static: it must stay put across the longjmp
    // The static object still holds the registers and flags of the previous run.
    memset(&c, 0, sizeof c);
    c.mem = (uint8_t *)mem;
    c.rt = &k_rt;
    c.poll = 1; // every jump reports to rt_poll, which keeps the budget
    Run run = {&result, (uint8_t *)mem, k_guest_size, 20000000, {}};
    // Must be in place before the guest starts, because the callbacks dereference it without a
    // check.
    g_run = &run;
    // The first return is 0 and starts the guest; a longjmp comes back with 1 and skips to the
    // clean-up, so exits and stops share one way out.
    if (!setjmp(run.stop))
        run_body(&c, entry, step);
    g_run = nullptr;
    munmap(mem, k_guest_size);
    return result;
}
