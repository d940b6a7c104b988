// Guest threads and the four-core scheduler. Every guest thread is a host thread of its
// own that must own one of four emulated cores to run guest code; it gives the core up
// whenever it blocks in the kernel and queues for one again afterwards. Ownership changes
// only at supervisor calls, poll points and blocking waits; nothing preempts on a timer.
//
// Invariants:
// - g_core_lk guards every scheduler field (g_core_*, on_core, core, core_next,
//   core_ticket, the poll flag's writes). The scheduler never takes g_klock; g_klock may
//   be held when g_core_lk is taken.
// - on_core is the owned core, -1 none, -2 queued. A thread owns a core whenever it runs
//   guest code. A core lent out for a service request (core_lend) keeps its lender in
//   g_core_owner while vacant; core_owner() tells who really holds a core.
// - cpu.poll of a core's owner is 1 exactly when a numerically lower priority waits on
//   that core.
#pragma once

#include <stdint.h>

#include "nx/hle/kernel/kernel.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/platform.h"

struct KThread {
    KObj o;
    CPU cpu;
    KivArmCPU arm; // 32-bit games only
    uint64_t id;
    int prio;       // effective, 0 highest .. 63, raised by inheritance
    int base_prio;  // what the game set
    int core;       // the core it runs on or queues for
    int ideal_core; // -1 none
    uint32_t yields;
    int on_core; // owned core, -1 none, -2 queued
    int lent;    // the core lent out for a request (core_lend), -1 none; its own thread only
    KThread *core_next;
    uint64_t core_ticket;
    uint64_t affinity; // allowed cores
    uint64_t tls;      // guest address of the 4 KiB thread-local page
    uint64_t entry, arg, stack_top;
    int state; // 0 created, 1 started, 2 exited; under g_klock
    PCond cv;  // waited on with g_klock
    int woken, cancel, suspended, in_svc, pause_at;
    int wait_kind; // 0 none, 1 objects, 2 mutex, 3 condvar, 4 address, 5 pause
    uint64_t wait_addr, wait_key;
    uint32_t wait_tag;
    KThread *lock_owner;
    int wait_result;
    KThread *next_waiter;
    char name[32];
    const char *wait_name;
    uint64_t wait_tid;
    int64_t wait_timeout;
    uint64_t sleep_lr, sleep_n;
    uint64_t sleep_x[31];
};

enum { CORES = 4, MAX_DUMP_THREADS = 256 };

// Scheduler state, all under g_core_lk.
extern PMutex g_core_lk;
extern KThread *g_core_owner[CORES];
extern KThread *g_core_wait[CORES];
extern int g_core_best[CORES]; // best waiting priority, 64 when empty
extern PCond g_core_cv[CORES];
extern uint64_t g_core_ticket;

// The thread list for dumps, under g_klock.
extern KThread *g_threads[MAX_DUMP_THREADS];
extern int g_nthreads;
extern uint64_t g_next_tid;
extern KThread *g_main;
extern int g_default_core; // the core used when the game names -2

// Set by the AArch32 adapter for 32-bit games: its callbacks and its run loop, which
// never returns (it ends through svc_exit_thread).
extern const KivArmRt *g_arm_rt;
extern void (*g_arm_thread_run)(KThread *t);

KThread *kthread_cur(void);
KThread *kthread_create(uint64_t entry, uint64_t arg, uint64_t stack_top, int prio, int core);
int kthread_start(KThread *t);
int kthread_live_count(void);

void core_enter(KThread *t);
void core_leave(KThread *t);
// Leaves the core for a service request: without the lock when nobody waits for any core,
// so that core_enter takes it back without the lock unless someone took it meanwhile.
void core_lend(KThread *t);
// The thread running on core k (null when free or lent out), read under the lock.
KThread *core_owner(int k);
void core_preempt(KThread *t);
void core_poll(KThread *t);
void core_yield(KThread *t, int migrate);
void core_set_prio(KThread *t, int prio);

[[noreturn]] void svc_exit_thread(KThread *t);
void kernel_init(void);
void kernel_run_main(uint64_t entry, uint64_t stack_size, int prio, int core);
[[noreturn]] void process_exit(int code);
