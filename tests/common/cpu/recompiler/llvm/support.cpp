// See support.h. The runs share one process's guest memory and kernel, one at a time; the
// run's results are written on the guest thread and read after its exit has been seen
// under the kernel lock.
#include "common/cpu/recompiler/llvm/support.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <llvm-c/Analysis.h>

#include "common/cpu/recompiler/ir.h"
#include "common/cpu/recompiler/link.h"
#include "common/cpu/recompiler/llvm/codegen.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/loader/dynamic.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/platform/platform.h"
#include "common/cpu/recompiler/rtlib/harness.h"

namespace {

// Ends in a slash because guest_build appends each source's file name straight to it.
const std::string k_guest_dir =
    std::string(TROQ_SOURCE_DIR) + "/tests/common/cpu/recompiler/llvm/guest/";

// True only says that the file could be opened. An empty file gives true with no data, so
// rtlib_object tests for an empty result and guest_load for a size below that of an ELF header.
bool read_all(const std::string &path, std::vector<uint8_t> *data)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    data->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data->insert(data->end(), buf, buf + n);
    fclose(f);
    return true;
}

bool write_all(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // The close comes first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may fail to reach the disk only then.
    return fclose(f) == 0 && ok;
}

// The symbol of a translated function, its start address in upper-case hex without padding:
// 0x8001000 gives F_8001000. module_build exports these names and run_on_thread looks them up, so
// both must form them here.
std::string guest_name(uint64_t a)
{
    char b[32];
    snprintf(b, sizeof b, "F_%llX", (unsigned long long)a);
    return b;
}

// The run-time library's object. CTest runs every case in a process of its own, so the
// object is kept in the build tree under the hash of the embedded bitcode (written under a
// temporary name and renamed, as cases run side by side).
const std::vector<uint8_t> *rtlib_object(std::string *why)
{
    // One attempt per process: a failure is remembered, and later calls return null with the same
    // reason. The pointer handed out is to this static vector, so it stays good until the process
    // exits.
    static std::vector<uint8_t> obj;
    static std::string error;
    static bool tried;
    if (!tried) {
        tried = true;
        // FNV-1a over the bitcode, so that a changed library gets another file name and an older
        // object is not picked up.
        uint64_t h = 0xCBF29CE484222325ull;
        for (size_t i = 0; i < kiv_rtlib_bitcode_size; i++)
            h = (h ^ kiv_rtlib_bitcode[i]) * 0x100000001B3ull;
        char name[40];
        snprintf(name, sizeof name, "/rtlib_%016llx.obj", (unsigned long long)h);
        std::string cached = rt_dir("codegen_rtlib") + name;
        char err[512] = "";
        if (kiv_ir_init(err, sizeof err)) {
            error = err;
        } else if (!read_all(cached, &obj) || obj.empty()) {
            uint8_t *data = nullptr;
            size_t size = 0;
            if (kiv_ir_rtlib_object('1', &data, &size, err, sizeof err)) {
                error = err;
            } else {
                obj.assign(data, data + size);
                std::string tmp = cached + "." + std::to_string(getpid());
                if (write_all(tmp, data, size))
                    rename(tmp.c_str(), cached.c_str());
                // After a successful rename nothing is left under this name and the call does
                // nothing. It matters when the write or the rename failed; the object in memory is
                // used either way.
                remove(tmp.c_str());
            }
            free(data);
        }
    }
    if (obj.empty())
        *why = error;
    return obj.empty() ? nullptr : &obj;
}

// What the thread loop's run reports.
ThreadRun *g_run;
// Polls left to the current run, set by run_on_thread before the thread starts.
uint64_t g_budget;

// Handlers record their result in g_run first, since nothing after this call runs. The cases in
// t_svc rely on that too: they have no break.
[[noreturn]] void end_thread(CPU *c)
{
    svc_exit_thread((KThread *)c->thread);
}

// Answers the guest's system calls by the number in x8, as on AArch64 Linux: 64 is write, 93 and
// 94 are the exits. The descriptor in x0 is not looked at, so all written bytes land in one output
// string.
void KIV_ABI t_svc(CPU *c, uint32_t imm)
{
    (void)imm;
    g_run->svc_pcs.push_back(c->pc);
    switch (c->x[8]) {
    case 64: {
        uint64_t p = c->x[1], n = c->x[2];
        // The test of p comes first so that GUEST_SPACE - p cannot wrap, and p + n is never formed
        // because it could. With p 16 bytes below the end and n = 32, 32 > 16 refuses the write.
        if (p >= GUEST_SPACE || n > GUEST_SPACE - p || !mem_range_mapped(p, n)) {
            g_run->error = "write outside guest memory";
            end_thread(c);
        }
        g_run->out.append((const char *)g_mem + p, n);
        c->x[0] = n;
        return;
    }
    case 93:
    // Keeps the low eight bits, as a shell's $? does, so the status can be compared with the one
    // qemu_trace reads: an exit with 256 reports 0.
    case 94: g_run->status = (int)(c->x[0] & 0xFF); end_thread(c);
    default: g_run->error = "system call " + std::to_string(c->x[8]); end_thread(c);
    }
}
void KIV_ABI t_undef(CPU *c, uint64_t pc, uint32_t w)
{
    char m[80];
    snprintf(m, sizeof m, "undefined instruction %08x at %llx", w, (unsigned long long)pc);
    g_run->error = m;
    end_thread(c);
}
void KIV_ABI t_brk(CPU *c, uint64_t pc, uint32_t imm)
{
    char m[80];
    snprintf(m, sizeof m, "brk #%u at %llx", imm, (unsigned long long)pc);
    g_run->error = m;
    end_thread(c);
}
// A constant clock, so that what a guest program computes cannot depend on the time of the run.
uint64_t KIV_ABI t_ticks()
{
    return 0;
}
void KIV_ABI t_sev() {}
void KIV_ABI t_wfe(CPU *) {}
void KIV_ABI t_poll(CPU *c)
{
    // The test sees the value before the decrement: a budget of 2 lets two polls pass and ends the
    // thread at the third. This stops a guest loop that would otherwise run until exited gives up.
    if (!g_budget--) {
        g_run->error = "poll budget spent";
        end_thread(c);
    }
}
// The module's interpreter, entered through this recorder.
GuestFn g_interp;
// Notes where translated code fell back to the interpreter, then carries on there. g_interp must
// be set before this is installed.
void KIV_ABI t_interp(CPU *c, uint64_t pc)
{
    g_run->interp_pcs.push_back(pc);
    g_interp(c, pc);
}

// Filled by position, so the order must follow the members of RtAPI. Two slots have no handler and
// stay null.
const RtAPI k_rt = {t_svc, t_undef, nullptr, t_ticks, t_brk, nullptr, t_sev, t_wfe, t_poll};

// Waits up to 30 s for the thread's exit, read under the kernel lock.
bool exited(KThread *t)
{
    for (int i = 0; i < 30000; i++) {
        pm_lock(&g_klock);
        int s = t->state;
        pm_unlock(&g_klock);
        if (s == 2)
            return true;
        // Sleeps with the lock released, so that other threads can take it between looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

// The view borrows: its pointers go into this object's vectors, so it is valid only while the
// object lives and the vectors are not resized.
KivCodeImage GuestElf::view() const
{
    KivCodeImage v = {};
    v.image = image.data();
    v.image_size = image.size();
    v.base = base;
    v.text_off = text_off;
    v.text_size = text_size;
    v.functions = functions.data();
    v.function_count = functions.size();
    v.fde = fde.data();
    v.fde_count = fde.size();
    return v;
}

bool guest_build(const std::string &name, const std::vector<std::string> &sources,
                 const std::string &flags, std::string *elf, std::string *log)
{
    // Per process: the test programs build the same programs side by side.
    *elf = rt_dir("codegen_guest") + "/" + name + "_" + std::to_string(getpid()) + ".elf";
    // guest_load depends on some of these flags: --eh-frame-hdr makes the PT_GNU_EH_FRAME segment
    // it looks for, and the asynchronous tables give the functions their unwind ranges. The flags
    // are pasted in unquoted, so one string may hold several.
    std::string cmd = std::string(TROQ_CLANG) +
                      " --target=aarch64-none-elf -ffreestanding -fno-builtin -nostdlib -static"
                      " -fasynchronous-unwind-tables -fuse-ld=lld -Wl,--eh-frame-hdr"
                      " -Wl,--image-base=0x8000000 -Wl,--build-id=none -Wall -Werror " +
                      flags;
    for (const std::string &s : sources)
        cmd += " " + k_guest_dir + s;
    cmd += " -o " + *elf;
    return rt_shell(cmd, log) == 0;
}

// Reads the program headers twice, first for the extent of the image and then to copy the
// segments, and takes symbols and unwind ranges after that. Function offsets are appended, so g
// should be fresh; on failure it may be partly filled.
bool guest_load(const std::string &path, GuestElf *g, std::string *why)
{
    std::vector<uint8_t> f;
    if (!read_all(path, &f))
        return *why = "cannot read " + path, false;
    Elf64_Ehdr eh;
    if (f.size() < sizeof eh)
        return *why = "short file", false;
    memcpy(&eh, f.data(), sizeof eh);
    auto phdr = [&](unsigned i, Elf64_Phdr *ph) {
        uint64_t off = eh.e_phoff + (uint64_t)i * sizeof *ph;
        // Comparing off with the size first keeps the subtraction from wrapping. The header is
        // copied out because its place in the file need not be aligned.
        if (off > f.size() || f.size() - off < sizeof *ph)
            return false;
        memcpy(ph, f.data() + off, sizeof *ph);
        return true;
    };
    // Start values that any loadable segment replaces; with none, lo stays above hi and the test
    // after the loop refuses the file.
    uint64_t lo = ~0ull, hi = 0, eh_lo = 0, eh_hi = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (!phdr(i, &ph))
            return *why = "program headers", false;
        if (ph.p_type == PT_LOAD && ph.p_memsz) {
            lo = std::min(lo, ph.p_vaddr);
            hi = std::max(hi, ph.p_vaddr + ph.p_memsz);
        }
        if (ph.p_type == PT_GNU_EH_FRAME)
            eh_lo = ph.p_vaddr, eh_hi = ph.p_vaddr + ph.p_memsz;
    }
    // The span is also capped at 64 MiB, before the image is allocated from it.
    if (lo >= hi || hi - lo > (64u << 20))
        return *why = "no loadable segments", false;
    g->path = path;
    g->base = lo;
    g->entry = eh.e_entry;
    // The zeros serve as the segments' uninitialised data: with p_filesz 0x100 and p_memsz 0x180,
    // the last 0x80 bytes are never copied over.
    g->image.assign((size_t)(hi - lo), 0);
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        // The result needs no test, as the first pass has read every one of these headers.
        phdr(i, &ph);
        if (ph.p_type != PT_LOAD || !ph.p_memsz)
            continue;
        if (ph.p_offset > f.size() || ph.p_filesz > f.size() - ph.p_offset)
            return *why = "segment outside the file", false;
        memcpy(g->image.data() + (ph.p_vaddr - lo), f.data() + ph.p_offset, ph.p_filesz);
        // There is one text range, so with several executable segments the last would count.
        if (ph.p_flags & PF_X) {
            g->text_off = ph.p_vaddr - lo;
            g->text_size = ph.p_memsz;
        }
    }
    // Function symbols from the section table.
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        uint64_t off = eh.e_shoff + (uint64_t)i * sizeof sh;
        if (off > f.size() || f.size() - off < sizeof sh)
            return *why = "section headers", false;
        memcpy(&sh, f.data() + off, sizeof sh);
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        Elf64_Shdr strs;
        memcpy(&strs, f.data() + eh.e_shoff + (uint64_t)sh.sh_link * sizeof strs, sizeof strs);
        for (uint64_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); k++) {
            Elf64_Sym s;
            memcpy(&s, f.data() + sh.sh_offset + k * sizeof s, sizeof s);
            // Symbols below the image, such as those with value 0, would make the offset wrap.
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value < lo)
                continue;
            // The two tables differ in kind: functions holds offsets from the base, in symbol
            // table order, while symbols maps names to full guest addresses.
            g->functions.push_back(s.st_value - lo);
            g->symbols[(const char *)f.data() + strs.sh_offset + s.st_name] = s.st_value;
        }
    }
    // Unwind ranges through the program reader's own parser.
    if (eh_lo) {
        KivModuleImage m = {};
        m.image = g->image.data();
        m.image_size = g->image.size();
        // The parser is given the image as a module that starts at 0, so the segment's addresses
        // become offsets.
        m.mod0.ehf_start = eh_lo - lo;
        m.mod0.ehf_end = eh_hi - lo;
        char err[256] = "";
        Parser p = {};
        p.m = &m;
        p.error = err;
        p.error_size = sizeof err;
        int rc = parse_eh_records(&p);
        // Copied and freed before rc is looked at, so that a failed parse does not leak the table.
        g->fde.assign(m.fde, m.fde + m.fde_count);
        free(m.fde);
        if (rc)
            return *why = std::string("unwind table: ") + err, false;
    }
    return true;
}

bool qemu_trace(const std::string &elf, std::vector<uint64_t> *pcs, std::string *out, int *status)
{
    std::string log = elf + "." + std::to_string(getpid()) + ".trace";
    // A deadline for a program that would not end; the CPU model the guest code targets
    // (DC ZVA clears 64 bytes on it).
    std::string cmd = "timeout 120 " + std::string(TROQ_QEMU_AARCH64) +
                      " -cpu cortex-a57 -singlestep -d in_asm,nochain -D " + log + " " + elf +
                      "; echo \"status=$?\"";
    if (rt_shell(cmd, out) != 0)
        return false;
    // The echo makes the shell succeed whatever the program returned, so the status travels in the
    // text. The search runs from the end because the program may print the same word: "hi",
    // newline, "status=3" gives status 3 and leaves "hi" and its newline.
    size_t at = out->rfind("status=");
    if (at == std::string::npos)
        return false;
    *status = atoi(out->c_str() + at + 7);
    out->erase(at);
    FILE *f = fopen(log.c_str(), "r");
    if (!f)
        return false;
    char line[512];
    // qemu logs in_asm when it translates, not at each execution, so the passes of a loop need not
    // show up as repeats. strtoull stops at the colon after the address.
    pcs->clear();
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "0x", 2))
            pcs->push_back(strtoull(line, nullptr, 16));
    fclose(f);
    remove(log.c_str());
    // A shell reports 126 and 127 for a command it could not run and 128 upwards for death by a
    // signal, so guest programs must keep their own statuses below 126.
    return *status < 126;
}

KivIr *new_unit(const char *name, char opt, std::string *why)
{
    char err[512] = "";
    KivIr *ir = kiv_ir_init(err, sizeof err) ? nullptr : kiv_ir_new(name, opt, err, sizeof err);
    if (!ir)
        *why = err;
    return ir;
}

// A module with every function of cg lowered into it. The caller owns it: module_text frees it,
// module_build passes it to link_unit.
static KivIr *unit(const KivCodegen *cg, std::string *why)
{
    KivIr *ir = new_unit("unit", '1', why);
    if (!ir)
        return nullptr;
    for (size_t i = 0; i < cg->function_count; i++)
        kiv_ir_emit(ir, cg, &cg->functions[i]);
    return ir;
}

// The IR as the lowering emitted it, since kiv_ir_object, which leaves the module optimised, is
// not run here. An empty string means failure, with the reason in why.
std::string module_text(const KivCodegen *cg, std::string *why)
{
    KivIr *ir = unit(cg, why);
    if (!ir)
        return "";
    char *msg = nullptr;
    std::string text;
    if (LLVMVerifyModule(ir->mod, LLVMReturnStatusAction, &msg)) {
        *why = std::string("invalid IR: ") + (msg ? msg : "");
    } else {
        char *t = kiv_ir_text(ir);
        text = t;
        LLVMDisposeMessage(t);
    }
    // LLVM hands back a message even when the module is valid, so it is disposed of on both paths.
    LLVMDisposeMessage(msg);
    kiv_ir_free(ir);
    return text;
}

// Returns an empty string when the checks pass. Each define is written as NAME=value, to which -D
// is added.
std::string file_check(const std::string &text, const std::string &checks,
                       const std::string &prefix, const std::vector<std::string> &defines)
{
    std::string in =
        rt_dir("codegen_check") + "/" + prefix + "_" + std::to_string(getpid()) + ".ll";
    if (!write_all(in, text.data(), text.size()))
        return "cannot write " + in;
    std::string out;
    std::string cmd = "FileCheck-22 --check-prefix=" + prefix;
    for (const std::string &d : defines)
        cmd += " -D" + d;
    cmd += std::string(" ") + TROQ_SOURCE_DIR + "/tests/common/cpu/recompiler/llvm/checks/" +
           checks + " --input-file=" + in;
    int rc = rt_shell(cmd, &out);
    remove(in.c_str());
    // A failure that printed nothing still needs some text, or it would read as a pass.
    return rc ? (out.empty() ? "FileCheck failed" : out) : "";
}

// Takes over ir and frees it on every path, so callers must not touch it afterwards. The library
// returned stays loaded; nothing here closes it.
void *link_unit(KivIr *ir, const std::vector<std::string> &names, const std::string &tag,
                std::string *why)
{
    const std::vector<uint8_t> *rt = rtlib_object(why);
    if (!rt) {
        kiv_ir_free(ir);
        return nullptr;
    }
    uint8_t *obj = nullptr;
    size_t obj_size = 0;
    char err[1024] = "";
    int rc = kiv_ir_object(ir, '2', &obj, &obj_size, err, sizeof err);
    kiv_ir_free(ir);
    if (rc)
        return *why = err, nullptr;
    std::vector<const char *> exports;
    for (const std::string &n : names)
        exports.push_back(n.c_str());
    KivLinkInput in[2] = {{rt->data(), rt->size(), "rtlib"}, {obj, obj_size, "unit"}};
    KivLinkOutput dll = {nullptr, 0};
    rc = kiv_link(in, 2, exports.data(), exports.size(), "test_code.dll", &dll, err, sizeof err);
    // The linker's input points into obj, so it can go only once the link is done.
    free(obj);
    if (rc)
        return *why = std::string("link: ") + err, nullptr;
    std::string path =
        rt_dir("codegen_modules") + "/" + tag + "_" + std::to_string(getpid()) + "_code.dll";
    bool ok = write_all(path, dll.data, dll.size);
    free(dll.data);
    if (!ok)
        return *why = "cannot write " + path, nullptr;
    void *lib = plat_dl_open(path.c_str());
    remove(path.c_str());
    if (!lib)
        *why = std::string("load: ") + plat_dl_error();
    return lib;
}

void *module_build(const KivCodegen *cg, const std::string &tag, unsigned *fallbacks,
                   std::string *why)
{
    KivIr *ir = unit(cg, why);
    if (!ir)
        return nullptr;
    *fallbacks = ir->fallbacks;
    // run_on_thread looks up both: the first is the interpreter's function, the second a variable
    // holding the pointer through which it is entered.
    std::vector<std::string> names = {"kiv_interp", "kiv_interp_entry"};
    for (size_t i = 0; i < cg->function_count; i++)
        names.push_back(guest_name(cg->functions[i].start));
    // link_unit frees the unit, which is why the fallback count was read before this call.
    return link_unit(ir, names, tag, why);
}

// Maps the program, builds the table of entries, points the interpreter hooks at the recorder,
// then runs one guest thread to its exit. It works through globals (g_run, g_disp, g_interp and
// others), so runs must not overlap.
ThreadRun run_on_thread(const GuestElf &g, const KivCodegen *cg, void *dll, uint64_t entry)
{
    static bool started;
    if (!started) {
        started = true;
        mem_init();
        kernel_init();
    }
    // The run's record and table outlive a thread that fails to end (it may still use them).
    ThreadRun *run_p = new ThreadRun;
    ThreadRun &run = *run_p;
    // Rounded up to whole 4 KiB pages: an image of 0x1234 bytes maps 0x2000.
    uint64_t size = (g.image.size() + 0xFFF) & ~0xFFFull;
    if (mem_map(g.base, size, MS_CODEDATA, PERM_RW) != 0) {
        run.error = "cannot map the program";
        ThreadRun copy = run;
        delete run_p;
        return copy;
    }
    memcpy(g_mem + g.base, g.image.data(), g.image.size());

    // What the runtime's start-up does with a module's entry table.
    uint64_t lo = g.base + g.text_off, hi = lo + g.text_size;
    // One slot for each four-byte instruction and one to spare: 0x100 bytes of text make 65 slots.
    // Slots that are not entries stay null.
    std::vector<GuestFn> &table = *new std::vector<GuestFn>((size_t)((hi - lo) / 4 + 1), nullptr);
    size_t n = 0;
    KivModuleEntry *entries = kiv_module_entries(cg, &n);
    for (size_t i = 0; i < n; i++) {
        uint64_t a = entries[i].address;
        // An entry need not be its function's start, yet it gets that function's symbol. With lo
        // and the start both 0x8001000, an entry at 0x8001010 puts F_8001000 in slot 4.
        std::string name = guest_name(cg->functions[entries[i].function].start);
        if (a >= lo && a < hi)
            table[(size_t)((a - lo) / 4)] = (GuestFn)plat_dl_sym(dll, name.c_str());
    }
    free(entries);
    g_disp = table.data();
    g_code_lo = lo;
    g_code_hi = hi;
    // Set before the recorder goes in, because t_interp calls through it. The recorder is then
    // stored twice, in this program's variable and in the loaded module's.
    g_interp = (GuestFn)plat_dl_sym(dll, "kiv_interp");
    kiv_interp_entry = t_interp;
    *(GuestFn *)plat_dl_sym(dll, "kiv_interp_entry") = t_interp;

    g_run = &run;
    g_budget = 50000000;
    KThread *t = kthread_create(entry, 0, 0, 44, 0);
    // The handlers and the poll flag must be in place before kthread_start, as guest code may use
    // them at once.
    t->cpu.rt = &k_rt;
    t->cpu.poll = 1; // every poll point reports, which keeps the budget
    kthread_start(t);
    if (!exited(t)) {
        // On this path the mapping and g_disp are left as they are too, since the thread may still
        // be running on them.
        ThreadRun copy = run;
        copy.error = "the guest thread did not end within 30 s";
        return copy;
    }
    g_run = nullptr;
    mem_unmap(g.base, size);
    g_disp = nullptr;
    delete &table;
    // run refers to the heap record, so it is copied before the delete.
    ThreadRun copy = run;
    delete run_p;
    return copy;
}
