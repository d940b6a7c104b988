// The sampling profiler (see profiler.h).
#include "nx/runtime/platform/profiler.h"

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/log.h"
#include "nx/hle/kernel/gsym.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

// Samples where threads are executing and turns the counts into a text report. plat_prof_start
// builds the attribution tables, installs the handler and starts sampler; from then on prof_pass
// and on_sample pass one value per slot through the atomics in g_pth, so a sample requested in one
// pass is counted in a later one. prof_count credits it to a game function or, through
// count_module, to a loaded module. The histograms have no lock: prof_tables must finish before
// the sampler thread starts, and the periodic report is written on that same thread.
extern "C" char __executable_start[];

enum { PROF_THREADS = 256, PROF_EXE_SLOTS = 4096, PROF_MODS = 32 };
// Entries carry no length, so a pc above the last one is credited to it only within this many
// bytes; further away it becomes a module sample.
static constexpr uintptr_t PAST_LAST = 0x4000;
static constexpr uint64_t WRITE_EVERY_NS = 9999000000ull; // more than 9,999 ms
static constexpr int SAMPLE_SIG = SIGPROF;

struct ProfThread {
    std::atomic<int> tid;      // 0: free
    std::atomic<int> ended;    // set by the thread as it ends
    std::atomic<uintptr_t> pc; // the last sample, 0 when collected
};
static ProfThread g_pth[PROF_THREADS];
static std::atomic<int> g_pth_n; // slots in use are below this

namespace {
struct ProfEntry {
    uintptr_t host;
    uint64_t guest;
};
struct ProfExe {
    uint32_t off; // offset in the program, a multiple of 64; 0xFFFFFFFF free
    uint64_t count;
};
struct ProfMod {
    uintptr_t base;
    char name[64];
    uint64_t count;
};
} // namespace

// Owned by the sampler thread once it runs.
static std::vector<ProfEntry> g_pe;
// Runs parallel to g_pe: g_pcnt[i] holds the samples of g_pe[i], so the report sorts indexes and
// leaves both vectors in address order.
static std::vector<uint64_t> g_pcnt;
// Lowest and highest host address in g_pe, a cheap range test before the binary search.
static uintptr_t g_plo, g_phi;
static ProfExe g_pexe[PROF_EXE_SLOTS];
static ProfMod g_pmod[PROF_MODS];
static int g_npmod;
static uint64_t g_ptot, g_pgame;
static std::atomic<int> g_prof_running;

// ---- registration ----

namespace {
// Marks the thread's slot ended when the thread goes, however it leaves.
struct ProfLeave {
    int slot = -1;
    ~ProfLeave()
    {
        if (slot >= 0)
            g_pth[slot].ended.store(1, std::memory_order_release);
    }
};
} // namespace
static thread_local ProfLeave tls_prof;

void plat_prof_add_thread(void)
{
    if (tls_prof.slot >= 0)
        return;
    int tid = (int)syscall(SYS_gettid);
    for (int i = 0; i < PROF_THREADS; i++) {
        int free_tid = 0;
        // The exchange succeeds for one thread per free slot. Its acquire side pairs with the
        // release in prof_pass, so the new owner finds ended and pc already cleared.
        if (!g_pth[i].tid.compare_exchange_strong(free_tid, tid, std::memory_order_acq_rel))
            continue;
        tls_prof.slot = i;
        int n = g_pth_n.load();
        // Raises the count and never lowers it: taking slot 4 lifts 3 to 5, but a 7 set meanwhile
        // by another thread stays. A failed exchange reloads n, and the condition is then judged
        // afresh.
        while (n < i + 1 && !g_pth_n.compare_exchange_weak(n, i + 1)) {
        }
        return;
    }
}

// A thread that has ended still counts until a sampler pass frees its slot.
int prof_threads(void)
{
    int n = 0;
    for (int i = 0; i < g_pth_n.load(); i++)
        n += g_pth[i].tid.load() != 0;
    return n;
}

// ---- sampling ----

static void on_sample(int, siginfo_t *info, void *uctx)
{
    // Only our own queued samples: anything else sending this signal is ignored.
    if (!info || info->si_code != SI_QUEUE || info->si_pid != getpid() || !uctx)
        return;
    int slot = info->si_value.sival_int;
    if (slot < 0 || slot >= PROF_THREADS)
        return;
    uintptr_t pc = (uintptr_t)((ucontext_t *)uctx)->uc_mcontext.gregs[REG_RIP];
    // 0 means that no sample is waiting, so a thread caught at address 0 is recorded as 1. A plain
    // atomic store is fit for a signal handler; it overwrites a sample not yet collected.
    g_pth[slot].pc.store(pc ? pc : 1, std::memory_order_relaxed);
}

// Answers 0, or -1 with errno set by the system call. The signal has to reach exactly this thread,
// since the handler reads the pc of whichever thread it runs on. si_code, si_pid and the slot
// number are what on_sample checks.
static int send_sample(int tid, int slot)
{
    siginfo_t si{};
    si.si_signo = SAMPLE_SIG;
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_uid = getuid();
    si.si_value.sival_int = slot;
    return (int)syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, SAMPLE_SIG, &si);
}

void prof_tables(const uintptr_t *host, const uint64_t *guest, size_t n)
{
    g_pe.clear();
    // Entries with no host function are left out; an address of 0 would pull the low bound down
    // and claim samples from unrelated code.
    for (size_t i = 0; i < n; i++)
        if (host[i])
            g_pe.push_back(ProfEntry{host[i], guest[i]});
    std::sort(g_pe.begin(), g_pe.end(),
              [](const ProfEntry &a, const ProfEntry &b) { return a.host < b.host; });
    g_pcnt.assign(g_pe.size(), 0);
    g_plo = g_pe.empty() ? 0 : g_pe.front().host;
    g_phi = g_pe.empty() ? 0 : g_pe.back().host;
    for (ProfExe &e : g_pexe)
        e = ProfExe{0xFFFFFFFFu, 0};
    g_npmod = 0;
    g_ptot = g_pgame = 0;
}

// Counts by 64-byte block in an open-addressed table: offset 0x1234 falls in block 0x1200. The
// free mark 0xFFFFFFFF is no multiple of 64, so it cannot clash with a real block.
static void count_exe(uintptr_t off)
{
    uint32_t o = (uint32_t)(off & ~(uintptr_t)63);
    // The top 12 bits of the 32-bit product give a start between 0 and 4095. Probing two slots a
    // step for 2048 steps visits the whole table once; if it is full of other blocks, the sample
    // is dropped here.
    uint32_t slot = ((uint32_t)(o * 0x9E3779B1u) >> 20) & (PROF_EXE_SLOTS - 1);
    for (int step = 0; step < 2048; step++) {
        for (uint32_t k = 0; k < 2; k++) {
            ProfExe &e = g_pexe[(slot + k) & (PROF_EXE_SLOTS - 1)];
            if (e.off == o || e.off == 0xFFFFFFFFu) {
                e.off = o;
                e.count++;
                return;
            }
        }
        slot = (slot + 2) & (PROF_EXE_SLOTS - 1);
    }
}

static void count_module(uintptr_t pc)
{
    Dl_info info{};
    uintptr_t base = 0;
    const char *name = "(no module: generated/JIT code)";
    if (dladdr((void *)pc, &info) && info.dli_fbase) {
        base = (uintptr_t)info.dli_fbase;
        if (info.dli_fname && *info.dli_fname) {
            const char *slash = strrchr(info.dli_fname, '/');
            name = slash ? slash + 1 : info.dli_fname;
        }
    }
    // The program's own samples go into both tables: by offset here and as a module below.
    // Subtracting the load address keeps offsets equal from run to run.
    if (base && base == (uintptr_t)__executable_start)
        count_exe(pc - base);
    for (int i = 0; i < g_npmod; i++)
        if (g_pmod[i].base == base) {
            g_pmod[i].count++;
            return;
        }
    // With the table full, samples of a further module are missing from the module list but remain
    // in g_ptot.
    if (g_npmod < PROF_MODS) {
        ProfMod &m = g_pmod[g_npmod++];
        m.base = base;
        snprintf(m.name, sizeof m.name, "%s", name);
        m.count = 1;
    }
}

void prof_count(uintptr_t pc)
{
    g_ptot++;
    if (!g_pe.empty() && pc >= g_plo && pc <= g_phi + PAST_LAST) {
        // Finds the first entry above pc; the one before it owns the sample. With entries at
        // 0x1000 and 0x1400, pc 0x13F0 yields index 1 and counts for entry 0. The test against
        // g_plo guarantees that there is an entry before it.
        auto it = std::upper_bound(g_pe.begin(), g_pe.end(), pc,
                                   [](uintptr_t v, const ProfEntry &e) { return v < e.host; });
        g_pcnt[(size_t)(it - g_pe.begin()) - 1]++;
        g_pgame++;
        return;
    }
    count_module(pc);
}

void prof_pass(void)
{
    int self = (int)syscall(SYS_gettid);
    int n = g_pth_n.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        ProfThread &t = g_pth[i];
        int tid = t.tid.load(std::memory_order_acquire);
        if (!tid || tid == self)
            continue;
        // Swapping in 0 keeps a sample from being counted twice when the thread has not run its
        // handler since the last pass.
        uintptr_t pc = t.pc.exchange(0, std::memory_order_relaxed);
        if (pc)
            prof_count(pc);
        // An ended thread is not signalled at all. ESRCH catches one that is gone without the
        // mark; after any other error the slot stays and is tried again next pass.
        if (t.ended.load(std::memory_order_acquire) ||
            (send_sample(tid, i) != 0 && errno == ESRCH)) {
            // tid goes last: once it is 0 another thread may claim the slot, and clearing
            // afterwards could wipe the newcomer's state.
            t.ended.store(0, std::memory_order_relaxed);
            t.pc.store(0, std::memory_order_relaxed);
            t.tid.store(0, std::memory_order_release);
        }
    }
}

// ---- the report ----

static bool is_wait_module(const char *name)
{
    // Where this host's threads block: the C library's system-call wrappers.
    static const char *const waits[] = {"libc.so.6"};
    // The whole module counts as waiting, whichever of its functions was hit.
    for (const char *w : waits)
        if (!strcasecmp(name, w))
            return true;
    return false;
}

void prof_write(FILE *f)
{
    uint64_t waits = 0;
    for (int i = 0; i < g_npmod; i++)
        if (is_wait_module(g_pmod[i].name))
            waits += g_pmod[i].count;
    int64_t act = (int64_t)g_ptot - (int64_t)waits;
    // At least 1, because the percentages below divide by it.
    uint64_t active = act > 0 ? (uint64_t)act : 1;
    fprintf(
        f, "TROQRecomp profile: %llu samples, %llu active (excluding waits). %% of active time\n\n",
        (unsigned long long)g_ptot, (unsigned long long)active);
    fprintf(f, "modules:\n");
    for (int i = 0; i < g_npmod; i++) {
        if (is_wait_module(g_pmod[i].name))
            fprintf(f, "   (waits) %s: %llu samples\n", g_pmod[i].name,
                    (unsigned long long)g_pmod[i].count);
        else
            fprintf(f, "  %6.2f%%  %s\n", 100.0 * (double)g_pmod[i].count / (double)active,
                    g_pmod[i].name);
    }
    fprintf(f, "  %6.2f%%  game code (functions below)\n",
            100.0 * (double)g_pgame / (double)active);

    fprintf(f, "\ngame functions (guest address):\n");
    std::vector<size_t> order(g_pe.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [](size_t a, size_t b) { return g_pcnt[a] > g_pcnt[b]; });
    std::vector<uint64_t> hottest;
    for (size_t k = 0; k < order.size() && k < 60; k++) {
        uint64_t c = g_pcnt[order[k]];
        // Ends the sorted list below 0.05%: with 100000 active samples, 50 are still printed and
        // 49 are not.
        if (c * 2000 < active || c == 0)
            break;
        fprintf(f, "  %6.2f%%  %llx\n", 100.0 * (double)c / (double)active,
                (unsigned long long)g_pe[order[k]].guest);
        if (hottest.size() < 6)
            hottest.push_back(g_pe[order[k]].guest);
    }

    fprintf(f, "\ncode of the hottest game functions (first 96 instructions):\n");
    for (uint64_t a : hottest) {
        fprintf(f, "  %llx:", (unsigned long long)a);
        for (int i = 0; i < 96; i++) {
            uint32_t w;
            if (!gmem_read(&w, a + 4 * (uint64_t)i, 4))
                break;
            if (i % 16 == 0)
                fprintf(f, "\n   ");
            fprintf(f, " %08x", w);
        }
        fprintf(f, "\n");
    }

    fprintf(f, "\nruntime (offset in the exe):\n");
    std::vector<const ProfExe *> exe;
    for (const ProfExe &e : g_pexe)
        if (e.off != 0xFFFFFFFFu && e.count)
            exe.push_back(&e);
    std::stable_sort(exe.begin(), exe.end(),
                     [](const ProfExe *a, const ProfExe *b) { return a->count > b->count; });
    for (size_t k = 0; k < exe.size() && k < 40; k++) {
        if (exe[k]->count * 2000 < active)
            break;
        fprintf(f, "  %6.2f%%  +%x\n", 100.0 * (double)exe[k]->count / (double)active, exe[k]->off);
    }
}

static void write_profile(void)
{
    char *path = kiv_format("%sprofile.txt", g_exedir);
    KivNewFile nf;
    if (kiv_new_file(&nf, path) == 0) {
        prof_write(nf.f);
        if (kiv_new_file_commit(&nf) != 0)
            logf_(0, "profile: could not write %s\n", path);
    } else {
        logf_(0, "profile: could not write %s\n", path);
    }
    free(path);
}

static uint64_t start_delay_ns(void)
{
    const char *v = getenv("KIV_PROFILE_DELAY_SECONDS");
    if (!v || !*v)
        return 0;
    char *end;
    unsigned long long s = strtoull(v, &end, 10);
    // Trailing text such as "5s" means no delay. strtoull accepts a minus sign and wraps the
    // value, hence the separate test.
    if (*end || v[0] == '-')
        return 0;
    if (s > 3600)
        s = 3600;
    return s * 1000000000ull;
}

static void sampler(void *)
{
    // A refusal is ignored; sampling then runs at normal priority.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -20); // when the host allows it
    uint64_t begin = plat_ns() + start_delay_ns();
    while (plat_ns() < begin)
        plat_sleep_ns(10000000);
    uint64_t last_write = plat_ns();
    for (;;) {
        plat_sleep_ns(1000000);
        prof_pass();
        uint64_t now = plat_ns();
        if (now - last_write > WRITE_EVERY_NS) {
            // Taken before writing, so the time the write takes counts towards the next interval.
            last_write = now;
            write_profile();
        }
    }
}

int plat_prof_running(void)
{
    return g_prof_running.load();
}

void plat_prof_start(void)
{
    if (g_prof_running.load())
        return;
    std::vector<uintptr_t> host;
    std::vector<uint64_t> guest;
    if (g_arm_mod) {
        for (uint32_t i = 0;
             g_arm_mod->entry_fn && g_arm_mod->entry_addr && i < g_arm_mod->nentries; i++) {
            host.push_back((uintptr_t)g_arm_mod->entry_fn[i]);
            // Clears the low bit, so 0x8001 is listed as 0x8000 and the report reads its code from
            // an even address.
            guest.push_back(g_arm_mod->entry_addr[i] & ~1u);
        }
    } else if (g_mod && g_mod->entry_fn && g_mod->entry_addr) {
        for (uint32_t i = 0; i < g_mod->nentries; i++) {
            host.push_back((uintptr_t)g_mod->entry_fn[i]);
            guest.push_back(g_mod->entry_addr[i]);
        }
    }
    prof_tables(host.data(), guest.data(), host.size());
    if (g_pe.empty())
        return;
    struct sigaction sa {};
    sa.sa_sigaction = on_sample;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Must precede the sampler: the default action of SIGPROF ends the process.
    if (sigaction(SAMPLE_SIG, &sa, nullptr) != 0) {
        logf_(0, "profile: could not install the sampling signal (error %d)\n", errno);
        return;
    }
    plat_prof_add_thread();
    if (plat_thread(sampler, nullptr, 256 * 1024) != 0) {
        logf_(0, "profile: could not start the sampler thread\n");
        return;
    }
    // Set last, so a start that failed above can be tried again.
    g_prof_running.store(1);
}
