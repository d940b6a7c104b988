// See harness.h. The qemu side: the runner is built once per process from runner/runner.c,
// the cases go to it in one file and its results come back in another. Our side: the
// window of each case is mapped into a reservation of 1 GiB whose other pages are
// inaccessible, the CPU record gets the case's state, and the case's function runs under
// a fault catcher, so a host fault or trap is a reported outcome rather than the end of
// the test.
#include "common/cpu/recompiler/llvm/lowering/harness.h"

#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/cpu/recompiler/link.h"
#include "nx/runtime/platform/platform.h"

namespace {

// Returns the exit status, -1 if the command could not be started, or 128 plus the signal: 137 for
// signal 9. out receives both output streams.
int shell(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // The pipe is read to its end before pclose() waits, or a command with much output would block
    // on a full pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

bool write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // fclose() runs even after a short write, and its result counts because buffered data may fail
    // only there.
    return fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::vector<uint8_t> *data)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    data->clear();
    // The end of the data and a read error look the same here, so true only means that the file
    // was opened; lh_qemu() checks the size.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data->insert(data->end(), buf, buf + n);
    fclose(f);
    return true;
}

// Per process: CTest runs the tests of one program side by side.
std::string tag()
{
    return std::to_string(getpid());
}

const std::string &runner(std::string *error)
{
    static std::string path, why;
    static bool tried;
    // A failed build is remembered as well: later calls return the empty path and the same message
    // without compiling again.
    if (!tried) {
        tried = true;
        std::string dir = lh_dir("runner"), out;
        std::string src = std::string(TROQ_SOURCE_DIR) +
                          "/tests/common/cpu/recompiler/llvm/lowering/runner/runner.c";
        std::string elf = dir + "/runner_" + tag();
        // The program is static and has no C library. With general registers only, the compiled
        // code does not use the vector registers for itself.
        std::string cmd = std::string(TROQ_CLANG) +
                          " --target=aarch64-linux-gnu -O1 -ffreestanding -fno-builtin -nostdlib"
                          " -static -fno-pic -fno-stack-protector -mgeneral-regs-only"
                          " -fuse-ld=lld -Wl,--build-id=none -Wall -Wextra -Werror -I" +
                          TROQ_SOURCE_DIR + " " + src + " -o " + elf;
        if (shell(cmd, &out))
            why = "cannot build the runner: " + out;
        else
            path = elf;
    }
    // An empty path is the failure sign that lh_qemu() tests; error is written only in that case.
    if (path.empty())
        *error = why;
    return path;
}

} // namespace

const std::vector<uint8_t> &lh_rtlib_object(std::string *error)
{
    static std::vector<uint8_t> obj;
    static std::string why;
    static bool tried;
    if (!tried) {
        tried = true;
        char err[512] = "";
        uint8_t *data = nullptr;
        size_t size = 0;
        // A nonzero result means failure. If the first call fails, the second is skipped and data
        // stays null, which free() accepts.
        if (kiv_ir_init(err, sizeof err) || kiv_ir_rtlib_object('2', &data, &size, err, sizeof err))
            why = std::string("run-time library: ") + err;
        else
            obj.assign(data, data + size);
        free(data);
    }
    // An empty object marks the failure. The reference is to static storage, so a caller can keep
    // it for the life of the process.
    if (obj.empty())
        *error = why;
    return obj;
}

namespace {

// The run in progress on our side (one at a time: the harness runs on one thread).
struct Active {
    // Set by lh_run(); the run-time callbacks and the signal handler jump back through it.
    sigjmp_buf jmp;
    LhResult *result;
    LhSeen *seen;
    // The host address of the fault, stored by the handler because siglongjmp() can pass only an
    // int.
    uint64_t fault;
};
// Null between cases, which is how on_fault() tells a fault of a case from one of the harness
// itself.
Active *g_active;

void KIV_ABI rt_svc(CPU *c, uint32_t imm)
{
    (void)c;
    // Results are stored before the jump, since nothing after it runs. This callback gets no pc,
    // so the record keeps the one it has.
    g_active->seen->svc_imm = imm;
    g_active->result->outcome = LH_TRAP;
    g_active->result->sig = 0;
    siglongjmp(g_active->jmp, 1);
}
void KIV_ABI rt_undef(CPU *c, uint64_t pc, uint32_t w)
{
    (void)w;
    // The pc arrives as an argument, so it is put into the record for lh_run() to copy out.
    c->pc = pc;
    g_active->result->outcome = LH_UNDEF;
    g_active->result->sig = SIGILL;
    // Leaves the generated function without returning into it. The value 1 says that the outcome
    // is already filled in.
    siglongjmp(g_active->jmp, 1);
}
void KIV_ABI rt_brk(CPU *c, uint64_t pc, uint32_t imm)
{
    g_active->seen->brk_imm = imm;
    c->pc = pc;
    g_active->result->outcome = LH_TRAP;
    g_active->result->sig = SIGTRAP;
    siglongjmp(g_active->jmp, 1);
}
uint64_t KIV_ABI rt_ticks()
{
    // A constant, so that a case that reads the counter gives the same result each time.
    return 0;
}
void KIV_ABI rt_sev()
{
    // Only counted: unlike the trapping callbacks this one returns, and the case goes on.
    g_active->seen->sev++;
}
void KIV_ABI rt_wfe(CPU *c)
{
    (void)c;
    g_active->seen->wfe++;
}
void KIV_ABI rt_poll(CPU *c)
{
    (void)c;
}
// Filled by position, so the order must follow the declaration of RtAPI; the two null slots have
// no handler here.
const RtAPI k_rt = {rt_svc, rt_undef, nullptr, rt_ticks, rt_brk, nullptr, rt_sev, rt_wfe, rt_poll};

// A host fault or trap while a case runs ends the case; anywhere else it is fatal as usual.
void on_fault(int sig, siginfo_t *si, void *uc)
{
    (void)uc;
    // With the default action back in place, raising the signal again ends the process in the
    // usual way.
    if (!g_active) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_active->fault = (uint64_t)si->si_addr;
    // The offset keeps signals apart from the callbacks' value 1: signal 11 arrives in lh_run() as
    // 111.
    siglongjmp(g_active->jmp, 100 + sig);
}

void catch_faults()
{
    static bool done;
    if (done)
        return;
    done = true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    // The handler is left by a jump rather than a return, so the signal is not blocked while it
    // runs.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP})
        sigaction(s, &sa, nullptr);
}

// The reservation our side's windows live in: 1 GiB, two pages in the middle accessible.
constexpr uint64_t k_reserve = 1ull << 30, k_middle = k_reserve / 2, k_page = 4096;
uint8_t *reservation()
{
    static uint8_t *base;
    if (!base) {
        // Reserves addresses only: without access rights and with no swap set aside, the 1 GiB
        // takes no memory until pages are opened.
        void *p =
            mmap(nullptr, k_reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        base = (uint8_t *)p;
        // Two pages, so that a window can start near the end of the first one and run into the
        // second.
        if (mprotect(base + k_middle, 2 * k_page, PROT_READ | PROT_WRITE))
            return nullptr;
    }
    return base;
}
constexpr uint8_t k_guard_fill = 0xA5;

void state_to_cpu(const LhState &s, CPU *c)
{
    memcpy(c->x, s.x, sizeof s.x);
    // Slot 31 of the register array holds the stack pointer.
    c->x[31] = s.sp;
    c->pc = s.pc;
    // The four flags are separate fields in the record: 0x60000000 sets z and cf and clears the
    // other two.
    c->n = s.nzcv >> 31 & 1;
    c->z = s.nzcv >> 30 & 1;
    c->cf = s.nzcv >> 29 & 1;
    c->vf = s.nzcv >> 28 & 1;
    c->fpcr = s.fpcr;
    c->fpsr = s.fpsr;
    c->tpidr = s.tpidr;
    memcpy(c->v, s.v, sizeof s.v);
}

void cpu_to_state(const CPU &c, LhState *s)
{
    memcpy(s->x, c.x, sizeof s->x);
    s->sp = c.x[31];
    s->pc = c.pc;
    s->nzcv = (c.n & 1) << 31 | (c.z & 1) << 30 | (c.cf & 1) << 29 | (c.vf & 1) << 28;
    s->fpcr = c.fpcr;
    s->fpsr = c.fpsr;
    // Cleared so that the bytes of the struct do not depend on what was there before.
    s->pad = 0;
    s->tpidr = c.tpidr;
    memcpy(s->v, c.v, sizeof s->v);
}

} // namespace

std::string lh_dir(const char *name)
{
    std::string base = std::string(TROQ_BINARY_DIR) + "/lowering_harness";
    // The parent comes first, since mkdir() makes one level. An existing directory is the normal
    // case, so the results are ignored and a real failure shows when a file is written.
    mkdir(base.c_str(), 0755);
    std::string d = base + "/" + name;
    mkdir(d.c_str(), 0755);
    return d;
}

bool lh_qemu(const std::vector<LhSource> &cases, std::vector<LhResult> *results, std::string *error)
{
    const std::string &elf = runner(error);
    if (elf.empty())
        return false;
    std::string dir = lh_dir("qemu"), in = dir + "/cases_" + tag(), out = dir + "/results_" + tag();
    // Header and cases lie back to back in one buffer; the results come back in the same shape,
    // with LhResult in place of LhCase.
    std::vector<uint8_t> file(sizeof(LhHeader) + cases.size() * sizeof(LhCase));
    LhHeader h = {LH_MAGIC, (uint32_t)cases.size(), LH_WINDOW, sizeof(LhCase)};
    memcpy(file.data(), &h, sizeof h);
    for (size_t k = 0; k < cases.size(); k++)
        memcpy(file.data() + sizeof h + k * sizeof(LhCase), &cases[k].c, sizeof(LhCase));
    if (!write_file(in, file.data(), file.size())) {
        *error = "cannot write " + in;
        return false;
    }
    std::string log;
    // A deadline, so that a case that never stops fails the test instead of hanging it.
    int rc = shell("timeout -k 5 300 " + std::string(TROQ_QEMU_AARCH64) + " -cpu cortex-a57 " +
                       elf + " " + in + " " + out,
                   &log);
    // Removed before the status is looked at, so a failed run leaves no input file behind.
    remove(in.c_str());
    std::vector<uint8_t> got;
    // The results are read only after status 0. When the deadline passes, timeout reports 124, or
    // 137 if it had to kill.
    if (rc || !read_file(out, &got)) {
        *error = "qemu-aarch64 ended with status " + std::to_string(rc) + ": " + log;
        return false;
    }
    remove(out.c_str());
    LhHeader rh;
    // Checked before anything is copied out, so a truncated file cannot cause a read past the
    // buffer.
    if (got.size() != sizeof rh + cases.size() * sizeof(LhResult)) {
        *error = "the runner's results file " + out + " has the wrong size";
        return false;
    }
    memcpy(&rh, got.data(), sizeof rh);
    // case_size must be that of a result here, which catches a runner and a harness that disagree
    // on the layout.
    if (rh.magic != LH_MAGIC || rh.count != cases.size() || rh.case_size != sizeof(LhResult)) {
        *error = "the runner's results file " + out + " has a bad header";
        return false;
    }
    results->resize(cases.size());
    memcpy(results->data(), got.data() + sizeof rh, cases.size() * sizeof(LhResult));
    return true;
}

bool lh_link(const std::vector<const std::vector<uint8_t> *> &objects,
             const std::vector<const char *> &exports, void **dll, std::string *error)
{
    std::vector<KivLinkInput> in;
    // The first object is labelled as the run-time library, so callers must put it first.
    for (const std::vector<uint8_t> *o : objects)
        in.push_back({o->data(), o->size(), in.empty() ? "rtlib" : "cases"});
    KivLinkOutput out = {nullptr, 0};
    char err[512] = "";
    if (kiv_link(in.data(), in.size(), exports.data(), exports.size(), "lowering_code.dll", &out,
                 err, sizeof err)) {
        *error = std::string("link: ") + err;
        return false;
    }
    std::string path = lh_dir("dll") + "/cases_" + tag() + ".dll";
    bool ok = write_file(path, out.data, out.size);
    // The image belongs to this function and is not needed once written, so it is freed before the
    // write is judged.
    free(out.data);
    if (!ok) {
        *error = "cannot write " + path;
        return false;
    }
    *dll = plat_dl_open(path.c_str());
    // The file is removed whether or not the load worked; on success the caller is left with the
    // handle alone.
    remove(path.c_str());
    if (!*dll) {
        *error = std::string("load: ") + plat_dl_error();
        return false;
    }
    return true;
}

LhResult lh_run(const LhModule &module, size_t k, const LhCase &c, LhSeen *seen)
{
    LhResult r;
    // Clears padding as well, so that results hold no stray bytes.
    memset(&r, 0, sizeof r);
    uint8_t *res = reservation();
    if (!res) {
        // 100, 101 and 200 are outcomes of this side only: a host fault, a store outside the
        // window and a missing reservation.
        r.outcome = 200;
        return r;
    }
    catch_faults();
    uint8_t *pages = res + k_middle;
    // Both pages are refilled for each case, so nothing from the last one can look like a stray
    // store.
    memset(pages, k_guard_fill, 2 * k_page);
    // Keeps the offset within the page, so alignment and page crossings stay as in the guest: a
    // window at 0x12345FF0 starts at byte 0xFF0 and soon enters the second page.
    uint8_t *win = pages + (c.window & (k_page - 1));
    memcpy(win, c.mem, LH_WINDOW);

    static CPU cpu; // static: it must stay put across the long jumps
    memset(&cpu, 0, sizeof cpu);
    state_to_cpu(c.in, &cpu);
    // Biased so that mem plus a guest address is the host address: c.window itself lands on win. A
    // guest address that leaves the two pages but stays in the reservation faults.
    cpu.mem = win - c.window;
    cpu.rt = &k_rt;

    LhSeen local;
    Active act;
    act.result = &r;
    act.seen = seen ? seen : &local;
    act.fault = 0;
    // Must be set before the case runs, because the callbacks and the handler use it without a
    // further check or treat null as fatal.
    g_active = &act;
    // Returns 0 at first, 1 from a callback and 100 plus the signal from the handler. The second
    // argument saves the signal mask, which the jump then restores.
    int why = sigsetjmp(act.jmp, 1);
    if (!why) {
        // Set ahead of the call, so that a callback can overwrite it; a plain return leaves it as
        // it is.
        r.outcome = LH_DONE;
        module.fns[k](&cpu, c.in.pc);
    } else if (why >= 100) {
        r.outcome = 100; // a host fault: never what qemu answers
        r.sig = (uint32_t)(why - 100);
        r.fault_addr = act.fault;
    }
    // Cleared before the results are copied, so that a fault in the harness is not taken for one
    // of the case.
    g_active = nullptr;
    // Done for every way out, so a trap or fault also reports the state it left.
    cpu_to_state(cpu, &r.out);
    memcpy(r.mem, win, LH_WINDOW);
    // A store outside the window would have gone into the guard bytes around it.
    size_t before = (size_t)(win - pages), after = before + LH_WINDOW;
    for (size_t i = 0; i < 2 * k_page; i++)
        if ((i < before || i >= after) && pages[i] != k_guard_fill) {
            // Replaces whatever outcome was there. The address is turned back into a guest one:
            // with 8 guard bytes before the window, a change at i = 4 is reported as c.window - 4.
            r.outcome = 101;
            r.fault_addr = c.window - before + i;
            break;
        }
    return r;
}

// Returns an empty string when both results agree, otherwise a list of the differences, each with
// the wanted value.
std::string lh_diff(const LhCase &c, const LhResult &want, const LhResult &got)
{
    std::string d;
    char b[256];
    auto hex = [](uint64_t v) { return (unsigned long long)v; };
    // These two outcomes come first because the expected result never has them, and the registers
    // would only add noise.
    if (got.outcome == 100) {
        snprintf(b, sizeof b, " host signal %u at address %llx;", got.sig, hex(got.fault_addr));
        return b;
    }
    if (got.outcome == 101) {
        snprintf(b, sizeof b, " stored outside the window at %llx;", hex(got.fault_addr));
        return b;
    }
    // A fault on the fetch at the new pc is qemu's way of saying that control got there.
    LhResult arrived;
    // The copy changes only the outcome, so the registers and memory are still compared. The
    // second call cannot come here again, since its outcome is no longer a fault.
    if (want.outcome == LH_FAULT && want.fault_addr == want.out.pc) {
        arrived = want;
        arrived.outcome = LH_DONE;
        return lh_diff(c, arrived, got);
    }
    // Indexed by outcome, so the order must follow the LH_ constants; larger values print as a
    // question mark.
    static const char *const k_outcome[] = {"done", "undefined", "fault", "trap"};
    auto name = [](uint32_t o) { return o < 4 ? k_outcome[o] : "?"; };
    // Signals must agree only for traps. When the outcomes match, the comparison goes on to the
    // state, also after a trap or fault.
    if (want.outcome != got.outcome || (want.outcome == LH_TRAP && want.sig != got.sig)) {
        snprintf(b, sizeof b, " outcome %s (signal %u) want %s (signal %u at %llx, address %llx);",
                 name(got.outcome), got.sig, name(want.outcome), want.sig, hex(want.out.pc),
                 hex(want.fault_addr));
        d += b;
        return d;
    }
    const LhState &w = want.out, &g = got.out;
    if (w.pc != g.pc) {
        snprintf(b, sizeof b, " pc %llx want %llx;", hex(g.pc), hex(w.pc));
        d += b;
    }
    for (int i = 0; i < 31; i++)
        if (w.x[i] != g.x[i]) {
            snprintf(b, sizeof b, " x%d %llx want %llx (was %llx);", i, hex(g.x[i]), hex(w.x[i]),
                     hex(c.in.x[i]));
            d += b;
        }
    if (w.sp != g.sp) {
        snprintf(b, sizeof b, " sp %llx want %llx;", hex(g.sp), hex(w.sp));
        d += b;
    }
    if (w.nzcv != g.nzcv) {
        // Shifted down to one hex digit, with N as 8, Z as 4, C as 2 and V as 1, so Z and C
        // together print as 6.
        snprintf(b, sizeof b, " nzcv %x want %x (was %x);", g.nzcv >> 28, w.nzcv >> 28,
                 c.in.nzcv >> 28);
        d += b;
    }
    if (w.fpsr != g.fpsr) {
        snprintf(b, sizeof b, " fpsr %x want %x;", g.fpsr, w.fpsr);
        d += b;
    }
    if (w.fpcr != g.fpcr) {
        snprintf(b, sizeof b, " fpcr %x want %x;", g.fpcr, w.fpcr);
        d += b;
    }
    if (w.tpidr != g.tpidr) {
        snprintf(b, sizeof b, " tpidr %llx want %llx;", hex(g.tpidr), hex(w.tpidr));
        d += b;
    }
    for (int i = 0; i < 32; i++)
        if (memcmp(w.v[i], g.v[i], 16)) {
            snprintf(b, sizeof b, " v%d %016llx:%016llx want %016llx:%016llx;", i, hex(g.v[i][1]),
                     hex(g.v[i][0]), hex(w.v[i][1]), hex(w.v[i][0]));
            d += b;
        }
    // Only the first differing byte is reported, which keeps the message short after a wide store.
    for (unsigned i = 0; i < LH_WINDOW; i++)
        if (want.mem[i] != got.mem[i]) {
            snprintf(b, sizeof b, " memory at %llx: %02x want %02x (was %02x);", hex(c.window + i),
                     got.mem[i], want.mem[i], c.mem[i]);
            d += b;
            break;
        }
    return d;
}

bool lh_assemble(const std::vector<std::string> &lines, std::vector<uint32_t> *words,
                 std::string *error)
{
    std::string dir = lh_dir("asm"), src = dir + "/forms_" + tag() + ".s", text;
    // Each line must be exactly one instruction, because the words are matched to the lines by
    // position.
    for (const std::string &l : lines)
        text += "\t" + l + "\n";
    if (!write_file(src, text.data(), text.size())) {
        *error = "cannot write " + src;
        return false;
    }
    std::string out;
    int rc = shell(std::string(TROQ_LLVM_MC) +
                       " -triple=aarch64 -mattr=+crc,+aes,+sha2 -show-encoding " + src,
                   &out);
    remove(src.c_str());
    if (rc) {
        *error = "llvm-mc: " + out.substr(0, 2000);
        return false;
    }
    words->clear();
    // Starts one character further on, so that the same match is not found again.
    for (size_t at = out.find("encoding: ["); at != std::string::npos;
         at = out.find("encoding: [", at + 1)) {
        unsigned b[4];
        // Needs four plain hex bytes; an encoding with unresolved bits, as for an undefined label,
        // does not match and ends in the error.
        if (sscanf(out.c_str() + at, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2],
                   &b[3]) != 4) {
            *error = "llvm-mc: an encoding that is not one word: " + out.substr(at, 60);
            return false;
        }
        // The lowest byte is printed first: 0x1f,0x20,0x03,0xd5 becomes 0xd503201f.
        words->push_back(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
    }
    // A line that gives no word or several would shift all later pairs, so the counts must agree.
    if (words->size() != lines.size()) {
        *error = "llvm-mc gave " + std::to_string(words->size()) + " words for " +
                 std::to_string(lines.size()) + " lines";
        return false;
    }
    return true;
}
