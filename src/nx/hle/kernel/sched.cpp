// The four emulated cores. A guest thread runs guest code only while it owns a core;
// every core has a wait queue (a list pushed at the head, searched for the best entry:
// lowest priority number, then the earliest ticket) and a condition variable that all
// of its waiters sleep on. Every hand-over wakes all of them; each re-checks its own
// on_core, which the hand-over set under g_core_lk.
//
// The poll word of an owner's CPU record is read by generated code without a lock, and
// the yield fast path peeks at a queue head and at its own core without it. Poll words
// and queue heads are written here with atomic stores; a running thread's core is
// changed only by the set-core-mask call, also atomically. So those peeks are defined.
#include <atomic>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"

// Guards every field listed in thread.h as the scheduler's. Taken after g_klock; the
// scheduler never takes g_klock itself.
PMutex g_core_lk;
KThread *g_core_owner[CORES];
// A core whose owner stepped off it for a service request while nobody waited: the owner
// stays recorded and takes the core back without the lock unless someone took it first.
// Taking one is a compare-and-swap to null, done by its owner (without the lock) or by
// anyone else under g_core_lk, so exactly one of them gets it.
static std::atomic<KThread *> g_core_vacant[CORES];
KThread *g_core_wait[CORES];
int g_core_best[CORES] = {64, 64, 64, 64};
PCond g_core_cv[CORES];
uint64_t g_core_ticket;

static void set_poll(KThread *t, int on)
{
    __atomic_store_n(&t->cpu.poll, on ? 1u : 0u, __ATOMIC_RELAXED);
}

// Sequentially consistent: a thread lending its core checks the queues after publishing
// the vacancy, and a queued thread checks for a vacancy after this store.
static void set_head(int k, KThread *t)
{
    __atomic_store_n(&g_core_wait[k], t, __ATOMIC_SEQ_CST);
}

static int on_core_of(KThread *t)
{
    return __atomic_load_n(&t->on_core, __ATOMIC_RELAXED);
}

static void set_on_core(KThread *t, int k)
{
    __atomic_store_n(&t->on_core, k, __ATOMIC_RELAXED);
}

// Takes core k's vacancy back from its lender, with g_core_lk held: the core is free then.
static bool take_vacant_nl(int k)
{
    KThread *v = g_core_vacant[k].load(std::memory_order_seq_cst);
    if (!v || !g_core_vacant[k].compare_exchange_strong(v, nullptr))
        return false;
    g_core_owner[k] = nullptr;
    set_poll(v, 0);
    return true;
}

// The owner that holds core k, or null when it is free or lent out.
static KThread *holder_nl(int k)
{
    KThread *o = g_core_owner[k];
    return o && g_core_vacant[k].load(std::memory_order_seq_cst) != o ? o : nullptr;
}

// Whether core k can be given away now; a lent core is taken from its lender.
static bool free_nl(int k)
{
    return !g_core_owner[k] || take_vacant_nl(k);
}

KThread *core_owner(int k)
{
    pm_lock(&g_core_lk);
    KThread *o = holder_nl(k);
    pm_unlock(&g_core_lk);
    return o;
}

// The best waiting thread of queue k, or null.
static KThread *best_nl(int k)
{
    KThread *b = nullptr;
    for (KThread *w = g_core_wait[k]; w; w = w->core_next)
        if (!b || w->prio < b->prio || (w->prio == b->prio && w->core_ticket < b->core_ticket))
            b = w;
    return b;
}

static void unlink_nl(int k, KThread *t)
{
    KThread **p = &g_core_wait[k];
    while (*p && *p != t)
        p = &(*p)->core_next;
    if (*p) {
        if (p == &g_core_wait[k])
            set_head(k, t->core_next);
        else
            *p = t->core_next;
    }
    t->core_next = nullptr;
}

// Recomputes core k's best waiting priority and its owner's preemption flag.
static void refresh_nl(int k)
{
    KThread *b = best_nl(k);
    g_core_best[k] = b ? b->prio : 64;
    if (g_core_owner[k])
        set_poll(g_core_owner[k], g_core_best[k] < g_core_owner[k]->prio);
}

// Makes w, already out of every queue, the owner of the free core k.
static void give_nl(int k, KThread *w)
{
    g_core_owner[k] = w;
    set_on_core(w, k);
    refresh_nl(k);
}

static void core_wait_nl(KThread *t, int migrate)
{
    int k = t->core;
    KThread *o = holder_nl(k);
    if (o && (migrate == 2 || (migrate == 1 && t->prio >= o->prio))) {
        for (int c = 0; c < CORES; c++)
            if (c != k && (t->affinity >> c & 1) && !g_core_wait[c] && free_nl(c)) {
                t->core = c;
                k = c;
                break;
            }
    }
    t->core_ticket = g_core_ticket++;
    set_on_core(t, -2);
    t->core_next = g_core_wait[k];
    set_head(k, t);
    refresh_nl(k);
    if (free_nl(k)) {
        KThread *b = best_nl(k);
        unlink_nl(k, b);
        give_nl(k, b);
        pc_broadcast(&g_core_cv[k]);
    }
    while (on_core_of(t) < 0)
        pc_wait(&g_core_cv[k], &g_core_lk, -1);
}

static void core_release_nl(KThread *t)
{
    int k = t->on_core;
    g_core_owner[k] = nullptr;
    set_on_core(t, -1);
    set_poll(t, 0);
    if (g_core_wait[k]) {
        KThread *w = best_nl(k);
        unlink_nl(k, w);
        give_nl(k, w);
        pc_broadcast(&g_core_cv[k]);
        return;
    }
    g_core_best[k] = 64;
    // An idle core takes over a thread queued elsewhere, unless that thread is about to
    // preempt its own core's owner anyway.
    KThread *best = nullptr;
    int from = -1;
    for (int i = 0; i < CORES; i++) {
        if (i == k)
            continue;
        KThread *o = holder_nl(i);
        for (KThread *w = g_core_wait[i]; w; w = w->core_next) {
            if (!(w->affinity >> k & 1) || (o && w->prio < o->prio))
                continue;
            if (!best || w->prio < best->prio ||
                (w->prio == best->prio && w->core_ticket < best->core_ticket)) {
                best = w;
                from = i;
            }
        }
    }
    if (!best)
        return;
    unlink_nl(from, best);
    refresh_nl(from);
    best->core = k;
    give_nl(k, best);
    pc_broadcast(&g_core_cv[from]);
}

void core_enter(KThread *t)
{
    if (!t || on_core_of(t) >= 0)
        return;
    int k = t->lent;
    if (k >= 0) {
        t->lent = -1;
        KThread *self = t;
        if (g_core_vacant[k].compare_exchange_strong(self, nullptr)) {
            set_on_core(t, k); // nobody took it: the core did not change hands
            if (k == __atomic_load_n(&t->core, __ATOMIC_RELAXED))
                return;
            core_leave(t); // its core was moved meanwhile: go there the long way
        }
    }
    pm_lock(&g_core_lk);
    if (t->on_core < 0)
        core_wait_nl(t, 1);
    pm_unlock(&g_core_lk);
}

void core_lend(KThread *t)
{
    if (!t || on_core_of(t) < 0)
        return;
    int k = t->on_core;
    auto queued = [] {
        for (int c = 0; c < CORES; c++)
            if (__atomic_load_n(&g_core_wait[c], __ATOMIC_SEQ_CST))
                return true;
        return false;
    };
    // Someone waits (here, or elsewhere for a core this one could serve): hand it over.
    if (queued()) {
        core_leave(t);
        return;
    }
    t->lent = k;
    set_on_core(t, -1);
    g_core_vacant[k].store(t, std::memory_order_seq_cst);
    // A thread that queued meanwhile either saw the vacancy (and takes the core) or is seen
    // here: then take the core back, if still ours, and hand it over properly.
    if (queued()) {
        KThread *self = t;
        if (g_core_vacant[k].compare_exchange_strong(self, nullptr)) {
            t->lent = -1;
            set_on_core(t, k);
            core_leave(t);
        }
    }
}

void core_leave(KThread *t)
{
    if (!t || on_core_of(t) < 0)
        return;
    pm_lock(&g_core_lk);
    if (t->on_core >= 0)
        core_release_nl(t);
    pm_unlock(&g_core_lk);
}

void core_preempt(KThread *t)
{
    if (!__atomic_load_n(&t->cpu.poll, __ATOMIC_RELAXED))
        return;
    pm_lock(&g_core_lk);
    int k = t->on_core;
    if (k >= 0 && g_core_best[k] < t->prio) {
        core_release_nl(t);
        core_wait_nl(t, 1);
    }
    pm_unlock(&g_core_lk);
}

void core_poll(KThread *t)
{
    if (t)
        core_preempt(t);
}

void core_yield(KThread *t, int migrate)
{
    if (!t || t->on_core < 0)
        return;
    if ((t->yields++ & 63) == 63)
        plat_yield();
    int k = t->on_core;
    if (k == __atomic_load_n(&t->core, __ATOMIC_RELAXED) &&
        !__atomic_load_n(&g_core_wait[k], __ATOMIC_RELAXED))
        return;
    pm_lock(&g_core_lk);
    k = t->on_core;
    if (g_core_wait[k] || k != t->core) {
        core_release_nl(t);
        core_wait_nl(t, migrate);
    }
    pm_unlock(&g_core_lk);
}

void core_set_prio(KThread *t, int prio)
{
    pm_lock(&g_core_lk);
    t->prio = prio;
    for (int k = 0; k < CORES; k++)
        refresh_nl(k);
    pm_unlock(&g_core_lk);
}
