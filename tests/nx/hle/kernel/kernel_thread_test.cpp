// Guest threads end to end: creation, the host thread body that enters compiled code
// through the dispatch table (or the interpreter entry), thread exit by jumping back
// over the module's frames, the dump list's limit, and the end of the process.
#include <gtest/gtest.h>

#include <string.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nx/gpu/gpu.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/kernel/thread_exit.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"

namespace {

// Stand-ins for compiled guest functions, Win64 code like the module's.
std::atomic<int> g_steps;
std::atomic<uint64_t> g_interp_pc;
std::atomic<int> g_owned_core;

KIV_ABI void f_step(CPU *c, uint64_t pc)
{
    KThread *t = kthread_cur();
    g_owned_core = (t == c->thread && pc == 0x1000) ? t->on_core : -9;
    c->x[0] += 1;
    g_steps++;
    c->pc = 0x1004;
}

// Ends the thread from inside "module" code: the exit must come back over this frame.
KIV_ABI void f_exit(CPU *c, uint64_t)
{
    c->x[2] = 0x5EED;
    svc_exit_thread((KThread *)c->thread);
}

KIV_ABI void f_interp(CPU *c, uint64_t pc)
{
    g_interp_pc = pc;
    c->pc = 0;
}

GuestFn g_table[4] = {f_step, f_exit, nullptr, nullptr};

class Threads : public ::testing::Test {
  protected:
    void SetUp() override
    {
        mem_init();
        kernel_init();
        g_disp = g_table;
        g_code_lo = 0x1000;
        g_code_hi = 0x1010;
        kiv_interp_entry = f_interp;
    }
};

TEST_F(Threads, CreateSetsUpTheThreadAndItsCpuRecord)
{
    KThread *t = kthread_create(0x1000, 0xA1, 0x7000, 44, 2);
    EXPECT_EQ(t->o.type, KO_THREAD);
    EXPECT_GE(t->id, 80u);
    EXPECT_EQ(t->state, 0);
    EXPECT_EQ(t->prio, 44);
    EXPECT_EQ(t->base_prio, 44);
    EXPECT_EQ(t->core, 2);
    EXPECT_EQ(t->ideal_core, 2);
    EXPECT_EQ(t->affinity, 4u);
    EXPECT_EQ(t->on_core, -1);
    EXPECT_EQ(t->name[0], 0);
    EXPECT_EQ(t->cpu.x[0], 0xA1u);
    EXPECT_EQ(t->cpu.x[31], 0x7000u);
    EXPECT_EQ(t->cpu.pc, 0x1000u);
    EXPECT_EQ(t->cpu.thread, t);
    EXPECT_EQ(t->cpu.mem, g_mem);
    EXPECT_EQ(t->cpu.disp, g_table);
    EXPECT_EQ(t->cpu.tpidrro, t->tls);
    MemBlock b;
    mem_query(t->tls, &b);
    EXPECT_EQ(b.state, (uint32_t)MS_TLS);
    EXPECT_EQ(b.perm, (uint32_t)PERM_RW);
    EXPECT_EQ(g_mem[t->tls + 0xFFF], 0);
    EXPECT_EQ(t->o.is_signaled(&t->o), 0);

    KThread *n = kthread_create(0, 0, 0, 0, -2); // a negative core becomes 0
    EXPECT_EQ(n->core, 0);
    EXPECT_EQ(n->id, t->id + 1);
}

TEST_F(Threads, TheBodyRunsCompiledCodeAndExitsOverModuleFrames)
{
    struct Case {
        const char *name;
        uint64_t entry;
        int steps;
        uint64_t interp_pc;
        uint64_t x2;
    } cases[] = {
        {"compiled step, then an exit call", 0x1000, 1, 0, 0x5EED},
        {"outside the table: the interpreter", 0x2000, 0, 0x2000, 0},
        {"in the table without code: the interpreter", 0x1008, 0, 0x1008, 0},
        {"misaligned: the interpreter", 0x1002, 0, 0x1002, 0},
        {"entry 0 exits at once", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        g_steps = 0;
        g_interp_pc = 0;
        g_owned_core = -1;
        KThread *t = kthread_create(c.entry, 0, 0, 30, 1);
        // Someone waits for the thread: the exit wakes it with result 0.
        KThread *w = kthread_create(0, 0, 0, 30, 0);
        pm_lock(&g_klock);
        w->woken = 0;
        w->wait_result = -1;
        waiter_add(&t->o, w);
        pm_unlock(&g_klock);

        EXPECT_EQ(kthread_start(t), 0);
        ASSERT_TRUE(exits(t)) << c.name;
        EXPECT_EQ(g_steps.load(), c.steps) << c.name;
        EXPECT_EQ(g_interp_pc.load(), c.interp_pc) << c.name;
        if (c.steps) {
            EXPECT_EQ(g_owned_core.load(), 1) << c.name; // it ran owning its core
        }
        pm_lock(&g_klock);
        EXPECT_EQ(w->woken, 1) << c.name;
        EXPECT_EQ(w->wait_result, 0) << c.name;
        EXPECT_EQ(t->cpu.x[2], c.x2) << c.name;
        waiter_del(&t->o, w);
        EXPECT_EQ(t->o.is_signaled(&t->o), 1) << c.name;
        pm_unlock(&g_klock);
        // The core is free again once the thread has gone.
        pm_lock(&g_core_lk);
        EXPECT_EQ(t->on_core, -1) << c.name;
        pm_unlock(&g_core_lk);
        EXPECT_EQ(core_owner(1), nullptr) << c.name;
    }
}

TEST_F(Threads, TheDumpListHolds256AndReusesExitedEntries)
{
    // Fill the list with live threads (earlier cases may have left exited ones in it).
    std::vector<KThread *> made;
    while (kthread_live_count() < MAX_DUMP_THREADS)
        made.push_back(kthread_create(0, 0, 0, 30, 0));
    ::testing::internal::CaptureStderr();
    KThread *extra = kthread_create(0, 0, 0, 30, 0);
    KThread *extra2 = kthread_create(0, 0, 0, 30, 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    size_t first = err.find("kernel: more than 256 live threads, the dumps leave the newest out");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("more than 256", first + 20), std::string::npos) << "warned twice";

    pm_lock(&g_klock);
    EXPECT_EQ(g_nthreads, MAX_DUMP_THREADS);
    bool listed = false;
    for (int i = 0; i < g_nthreads; i++)
        listed |= g_threads[i] == extra || g_threads[i] == extra2;
    EXPECT_FALSE(listed);
    pm_unlock(&g_klock);

    // The thread left out still runs.
    kthread_start(extra);
    ASSERT_TRUE(exits(extra));
    EXPECT_EQ(kthread_live_count(), MAX_DUMP_THREADS);

    // An exited thread's entry goes to the next new thread.
    KThread *gone = made.empty() ? nullptr : made[made.size() / 2];
    ASSERT_NE(gone, nullptr);
    pm_lock(&g_klock);
    gone->state = 2;
    pm_unlock(&g_klock);
    KThread *next = kthread_create(0, 0, 0, 30, 0);
    pm_lock(&g_klock);
    int at = -1;
    for (int i = 0; i < g_nthreads; i++)
        if (g_threads[i] == next)
            at = i;
    pm_unlock(&g_klock);
    EXPECT_GE(at, 0);
}

std::atomic<uint32_t> g_csr;

KIV_ABI void f_csr(CPU *c, uint64_t)
{
    g_csr = _mm_getcsr();
    c->pc = 0;
}

TEST_F(Threads, StartWithTheDefaultFloatingPointState)
{
    GuestFn table[1] = {f_csr};
    g_disp = table;
    g_code_lo = 0x3000;
    g_code_hi = 0x3004;
    uint32_t mine = _mm_getcsr();
    _mm_setcsr(0x9FC0); // flush-to-zero, denormals-are-zero, all masked
    KThread *t = kthread_create(0x3000, 0, 0, 30, 0);
    kthread_start(t);
    _mm_setcsr(mine);
    ASSERT_TRUE(exits(t));
    EXPECT_EQ(g_csr.load() & ~0x3Fu, 0x1F80u); // control bits; the flags may have been raised since
    g_disp = g_table;
    g_code_lo = 0x1000;
    g_code_hi = 0x1010;
}

void save_renderer(void)
{
    fprintf(stderr, "renderer saved\n");
}

TEST(ProcessExit, SavesAndEndsWithTheGamesCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Renderer r = [] {
        Renderer t = {};
        t.name = "test";
        t.save = save_renderer;
        return t;
    }();
    EXPECT_EXIT(
        {
            g_renderer = &r;
            process_exit(3);
        },
        ::testing::ExitedWithCode(3), "renderer saved(.|\n)*The game exited \\(code 3\\)");
}

} // namespace
