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
#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"

// Guards every field listed in thread.h as the scheduler's. Taken after g_klock; the
// scheduler never takes g_klock itself.
PMutex g_core_lk;
KThread *g_core_owner[CORES];
KThread *g_core_wait[CORES];
int g_core_best[CORES] = {64, 64, 64, 64};
PCond g_core_cv[CORES];
uint64_t g_core_ticket;

static void set_poll(KThread *t, int on)
{
    __atomic_store_n(&t->cpu.poll, on ? 1u : 0u, __ATOMIC_RELAXED);
}

static void set_head(int k, KThread *t)
{
    __atomic_store_n(&g_core_wait[k], t, __ATOMIC_RELAXED);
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
    w->on_core = k;
    refresh_nl(k);
}

static void core_wait_nl(KThread *t, int migrate)
{
    int k = t->core;
    KThread *o = g_core_owner[k];
    if (o && (migrate == 2 || (migrate == 1 && t->prio >= o->prio))) {
        for (int c = 0; c < CORES; c++)
            if (c != k && (t->affinity >> c & 1) && !g_core_owner[c] && !g_core_wait[c]) {
                t->core = c;
                k = c;
                break;
            }
    }
    t->core_ticket = g_core_ticket++;
    t->on_core = -2;
    t->core_next = g_core_wait[k];
    set_head(k, t);
    refresh_nl(k);
    if (!g_core_owner[k]) {
        KThread *b = best_nl(k);
        unlink_nl(k, b);
        give_nl(k, b);
        pc_broadcast(&g_core_cv[k]);
    }
    while (t->on_core < 0)
        pc_wait(&g_core_cv[k], &g_core_lk, -1);
}

static void core_release_nl(KThread *t)
{
    int k = t->on_core;
    g_core_owner[k] = nullptr;
    t->on_core = -1;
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
        KThread *o = g_core_owner[i];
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
    if (!t || t->on_core >= 0)
        return;
    pm_lock(&g_core_lk);
    if (t->on_core < 0)
        core_wait_nl(t, 1);
    pm_unlock(&g_core_lk);
}

void core_leave(KThread *t)
{
    if (!t || t->on_core < 0)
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
