// Guest threads: creation, the host thread body that runs guest code, thread exit, the
// kernel's start step, the game's main thread and the end of the process.
//
// A guest thread leaves by longjmp back to its own entry frame: the code module's frames
// carry no unwind information this host can use, so neither a C++ exception nor
// pthread_exit may cross them.
#include <setjmp.h>
#include <string.h>
#include <xmmintrin.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/callbacks.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/runtime.h"

KThread *g_threads[MAX_DUMP_THREADS];
int g_nthreads;
uint64_t g_next_tid = 80;
KThread *g_main;
int g_default_core;
const KivArmRt *g_arm_rt;
void (*g_arm_thread_run)(KThread *t);

static thread_local KThread *t_cur;
static thread_local jmp_buf *t_exit_frame;

KThread *kthread_cur(void)
{
    return t_cur;
}

static int kthread_is_signaled(KObj *o)
{
    return ((KThread *)o)->state == 2;
}

KThread *kthread_create(uint64_t entry, uint64_t arg, uint64_t stack_top, int prio, int core)
{
    KThread *t = new KThread();
    t->o.type = KO_THREAD;
    t->o.is_signaled = kthread_is_signaled;
    t->o.name = "thread"; // threads are never freed: dumps and stale handles stay safe
    t->entry = entry;
    t->arg = arg;
    t->stack_top = stack_top;
    t->prio = t->base_prio = prio;
    if (core < 0)
        core = 0;
    t->core = t->ideal_core = core;
    t->on_core = -1;
    t->lent = -1;
    t->affinity = core < 64 ? 1ull << core : 0;
    t->tls = kmem_alloc(0x1000, MS_TLS, PERM_RW);

    static int warned;
    pm_lock(&g_klock);
    t->id = g_next_tid++;
    if (g_nthreads < MAX_DUMP_THREADS) {
        g_threads[g_nthreads++] = t;
    } else {
        int i = 0;
        while (i < g_nthreads && g_threads[i]->state != 2)
            i++;
        if (i < g_nthreads)
            g_threads[i] = t;
        else if (!warned++)
            logf_(0, "kernel: more than 256 live threads, the dumps leave the newest out\n");
    }
    pm_unlock(&g_klock);

    CPU *c = &t->cpu;
    // The base that generated code adds to every guest address; the host reads nothing here.
    c->mem = g_mem;
    c->disp = g_disp;
    c->code_lo = g_code_lo;
    c->code_hi = g_code_hi;
    c->rt = &g_rtapi;
    c->thread = t;
    c->tpidrro = t->tls;
    c->x[0] = arg;
    c->x[31] = stack_top;
    c->pc = entry;

    if (g_arm_mod) {
        KivArmCPU *a = &t->arm;
        a->mem = g_mem;
        a->mem_size = 0x100000000ull;
        a->rt = g_arm_rt;
        a->tpidruro = (uint32_t)t->tls;
        a->r[0] = (uint32_t)arg;
        a->r[13] = (uint32_t)stack_top;
        a->r[15] = (uint32_t)entry & ~1u;
        a->cpsr = 0x10 | (uint32_t)(entry & 1) << 5;
    }
    return t;
}

static void thread_body(void *arg)
{
    KThread *t = (KThread *)arg;
    jmp_buf frame;
    t_cur = t;
    t_exit_frame = &frame;
    if (setjmp(frame))
        return; // svc_exit_thread came back here
    core_enter(t);
    if (g_arm_mod) {
        if (!g_arm_thread_run)
            fatal("This build cannot run 32-bit game code");
        g_arm_thread_run(t);
    }
    CPU *c = &t->cpu;
    logf_(2, "[thread %llu] starts at %llx\n", (unsigned long long)t->id,
          (unsigned long long)c->pc);
    // Compiled fast paths assume round-to-nearest without flush-to-zero and no sticky
    // flags, whatever the creating thread had set; set last, since host floating point
    // (the log line's time stamp) raises flags.
    _mm_setcsr(0x1F80);
    kiv_fpcr_apply(c);
    while (c->pc) {
        uint64_t pc = c->pc;
        GuestFn f = nullptr;
        if (!(pc & 3) && pc >= c->code_lo && pc < c->code_hi)
            f = c->disp[(pc - c->code_lo) / 4];
        if (!f)
            f = kiv_interp_entry;
        f(c, pc);
    }
    svc_exit_thread(t);
}

int kthread_start(KThread *t)
{
    pm_lock(&g_klock);
    t->state = 1;
    pm_unlock(&g_klock);
    if (plat_thread(thread_body, t, 0x4000000) != 0)
        fatal("could not create a system thread");
    return 0;
}

int kthread_live_count(void)
{
    pm_lock(&g_klock);
    int n = 0;
    for (int i = 0; i < g_nthreads; i++)
        n += g_threads[i]->state != 2;
    pm_unlock(&g_klock);
    return n;
}

void svc_exit_thread(KThread *t)
{
    core_leave(t);
    pm_lock(&g_klock);
    t->state = 2;
    kobj_signal_nl(&t->o);
    pm_unlock(&g_klock);
    logf_(2, "[thread %llu] exits\n", (unsigned long long)t->id);
    if (t == t_cur && t_exit_frame)
        longjmp(*t_exit_frame, 1);
    plat_thread_exit(); // not a guest thread: no module frames to cross
}

void kernel_init(void)
{
    svc_fences_init();
    pm_init(&g_klock);
    pm_init(&g_core_lk);
    for (int k = 0; k < CORES; k++) {
        pc_init(&g_core_cv[k]);
        g_core_best[k] = 64;
    }
}

void process_exit(int code)
{
    save_hints();
    if (g_renderer && g_renderer->save)
        g_renderer->save();
    logf_(1, "The game exited (code %d)\n", code);
    plat_exit_now(code);
}
