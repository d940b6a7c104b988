// Guest threads without a code module, for the supervisor-call tests: each thread's body
// is a host function that the thread body reaches through the interpreter entry (there
// are no compiled functions), and that calls the dispatcher on the thread's own CPU
// record, exactly as generated code would.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"

namespace svct {

using Body = std::function<void(CPU *)>;

// Scratch memory for pointers the calls read and write.
inline constexpr uint64_t SCRATCH = 0x10000000;
inline constexpr uint64_t SCRATCH_SIZE = 0x100000;
// Mapped nowhere.
inline constexpr uint64_t UNMAPPED = 0x20000000;

inline KIV_ABI void run_body(CPU *c, uint64_t)
{
    KThread *t = (KThread *)c->thread;
    (*(Body *)t->arg)(c);
    c->pc = 0; // leave through the thread body's exit
}

inline void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    mem_init();
    kernel_init();
    svc_core_init();
    kiv_interp_entry = run_body;
    g_default_core = 0;
    ASSERT_EQ(mem_map(SCRATCH, SCRATCH_SIZE, MS_NORMAL, PERM_RW), 0);
}

// Created and started; the handle names the thread for the calls that take one.
struct Guest {
    KThread *t;
    uint32_t h;
};

inline Guest spawn(Body body, int prio = 44, int core = 0)
{
    KThread *t = kthread_create(0x1000, (uint64_t)(new Body(std::move(body))), 0, prio, core);
    uint32_t h = h_new(&t->o);
    kthread_start(t);
    return {t, h};
}

// Waits for the thread's end; a thread still running after 60 s fails the test, which
// then ends the process (the thread's body refers to the test's stack).
inline void join(const Guest &g)
{
    uint64_t deadline = plat_ns() + 60000000000ull;
    while (plat_ns() < deadline) {
        pm_lock(&g_klock);
        int state = g.t->state;
        pm_unlock(&g_klock);
        if (state == 2)
            return;
        plat_sleep_ns(1000000);
    }
    ADD_FAILURE() << "guest thread " << g.t->id << " did not end within 60 s";
    fprintf(stderr, "a guest thread hangs: ending the test program\n");
    fflush(stderr);
    _exit(1);
}

// Runs body on a fresh guest thread and waits for it to end.
inline void run_guest(Body body, int prio = 44, int core = 0)
{
    join(spawn(std::move(body), prio, core));
}

// One call with the given argument registers; answers w0.
inline uint32_t call(CPU *c, uint32_t imm, std::initializer_list<uint64_t> args = {})
{
    int i = 0;
    for (uint64_t a : args)
        c->x[i++] = a;
    kiv_svc(c, imm);
    return (uint32_t)c->x[0];
}

inline uint32_t rd32(uint64_t a)
{
    return __atomic_load_n((uint32_t *)(g_mem + a), __ATOMIC_SEQ_CST);
}

inline void wr32(uint64_t a, uint32_t v)
{
    __atomic_store_n((uint32_t *)(g_mem + a), v, __ATOMIC_SEQ_CST);
}

inline MemBlock query(uint64_t a)
{
    MemBlock b;
    mem_query(a, &b);
    return b;
}

} // namespace svct
