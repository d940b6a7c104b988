// Synchronisation calls: the game's mutexes, condition variables and address waits live
// in its own memory as 32-bit words, and the kernel only arbitrates under contention;
// plus the wait for kernel objects.
//
// Word formats: a mutex word is 0 when free, else the owner's tag with bit 30 set while
// others wait; a condition-variable key is 1 while threads may wait on it.
//
// Every thread waiting for a mutex, condition variable or address is on g_mwait (pushed
// at the head, so the tail holds the longest waiters), under g_klock. The game changes
// the words without the kernel, so they are only touched with atomic operations, and
// another guest thread may unmap them at any moment, so every access goes through the
// guest-memory helpers, which check and access under the memory lock: a word that has gone
// answers KRC_BAD_ADDRESS.
#include <stdio.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"

enum { WK_NONE = 0, WK_OBJECTS = 1, WK_MUTEX = 2, WK_CONDVAR = 3, WK_ADDRESS = 4 };

static const uint32_t MUTEX_WAITERS = 0x40000000u;

// Waiters for mutexes, condition variables and addresses; under g_klock.
static KThread *g_mwait;

// The console does not test a condition-variable key's alignment; a misaligned key is
// written as plain bytes.
static int key_store(uint64_t key, uint32_t v)
{
    return key & 3 ? mem_write(key, &v, 4) : mem_store32(key, v);
}

static void push_nl(KThread *t)
{
    t->next_waiter = g_mwait;
    g_mwait = t;
}

// 1 when t was on the list.
static int remove_nl(KThread *t)
{
    for (KThread **p = &g_mwait; *p; p = &(*p)->next_waiter) {
        if (*p == t) {
            *p = t->next_waiter;
            t->next_waiter = nullptr;
            return 1;
        }
    }
    return 0;
}

// Best priority; among equals the one nearest the tail (waiting longest).
template <class Match>
static KThread *best_nl(Match match)
{
    KThread *b = nullptr;
    for (KThread *w = g_mwait; w; w = w->next_waiter)
        if (match(w) && (!b || w->prio <= b->prio))
            b = w;
    return b;
}

// Recomputes x's priority from its base and its mutex waiters and follows the chain of
// owners it waits for. The bound keeps a cycle of owners (a deadlocked game) finite.
static void inherit_nl(KThread *x)
{
    for (int i = 0; x && i < 64; i++) {
        int p = x->base_prio;
        for (KThread *w = g_mwait; w; w = w->next_waiter)
            if (w->wait_kind == WK_MUTEX && w->lock_owner == x && w->prio < p)
                p = w->prio;
        if (p == x->prio)
            return;
        core_set_prio(x, p);
        x = x->wait_kind == WK_MUTEX ? x->lock_owner : nullptr;
    }
}

void prio_set_base_nl(KThread *t, int prio)
{
    t->base_prio = prio;
    inherit_nl(t);
}

static KThread *owner_thread_nl(uint32_t tag)
{
    KObj *o = h_get_nl(tag & ~MUTEX_WAITERS);
    return o && o->type == KO_THREAD ? (KThread *)o : nullptr;
}

// Hands the mutex at addr to its best waiter, or frees it. The word is written first, so a
// word that has gone (KRC_BAD_ADDRESS) leaves every waiter as it was.
static uint32_t release_nl(uint64_t addr)
{
    KThread *n =
        best_nl([&](KThread *w) { return w->wait_kind == WK_MUTEX && w->wait_addr == addr; });
    if (!n)
        return mem_store32(addr, 0) ? (uint32_t)KRC_BAD_ADDRESS : 0u;
    bool more = false;
    for (KThread *w = g_mwait; w; w = w->next_waiter)
        if (w != n && w->wait_kind == WK_MUTEX && w->wait_addr == addr)
            more = true;
    uint32_t old_word;
    if (mem_xchg32(addr, n->wait_tag | (more ? MUTEX_WAITERS : 0), &old_word))
        return KRC_BAD_ADDRESS;
    remove_nl(n);
    KThread *old = n->lock_owner;
    n->wait_kind = WK_NONE;
    n->lock_owner = nullptr;
    for (KThread *w = g_mwait; w; w = w->next_waiter)
        if (w->wait_kind == WK_MUTEX && w->wait_addr == addr)
            w->lock_owner = n;
    wake(n, 0);
    inherit_nl(old);
    inherit_nl(n);
    return 0;
}

uint32_t svc_arbitrate_lock(KThread *t, uint32_t owner, uint64_t addr, uint32_t tag)
{
    if (addr & 3)
        return KRC_BAD_ADDRESS;
    pm_lock(&g_klock);
    uint32_t cur;
    if (mem_load32(addr, &cur)) {
        pm_unlock(&g_klock);
        return KRC_BAD_ADDRESS;
    }
    if (cur != (owner | MUTEX_WAITERS)) {
        // The owner released it meanwhile; the game retries.
        pm_unlock(&g_klock);
        return 0;
    }
    KThread *o = owner_thread_nl(owner);
    if (!o) {
        pm_unlock(&g_klock);
        return KRC_BAD_HANDLE;
    }
    t->wait_addr = addr;
    t->wait_tag = tag;
    t->woken = 0;
    t->wait_kind = WK_MUTEX;
    t->lock_owner = o;
    push_nl(t);
    inherit_nl(o);
    sleep_nl(t, -1);
    uint32_t r = (uint32_t)t->wait_result;
    pm_unlock(&g_klock);
    return r;
}

uint32_t svc_arbitrate_unlock(uint64_t addr)
{
    if (addr & 3)
        return KRC_BAD_ADDRESS;
    pm_lock(&g_klock);
    uint32_t r = release_nl(addr);
    pm_unlock(&g_klock);
    return r;
}

static bool cv_waiters_nl(uint64_t key)
{
    for (KThread *w = g_mwait; w; w = w->next_waiter)
        if (w->wait_kind == WK_CONDVAR && w->wait_key == key)
            return true;
    return false;
}

uint32_t svc_wait_cv(KThread *t, uint64_t maddr, uint64_t key, uint32_t tag, int64_t timeout)
{
    if (maddr & 3)
        return KRC_BAD_ADDRESS;
    pm_lock(&g_klock);
    if (key_store(key, 1) || release_nl(maddr)) {
        pm_unlock(&g_klock);
        return KRC_BAD_ADDRESS;
    }
    if (timeout == 0) {
        pm_unlock(&g_klock);
        return KRC_TIMED_OUT;
    }
    t->wait_kind = WK_CONDVAR;
    t->wait_key = key;
    t->wait_addr = maddr;
    t->wait_tag = tag;
    t->woken = 0;
    push_nl(t);
    uint32_t r;
    if (sleep_nl(t, timeout)) {
        r = (uint32_t)t->wait_result;
    } else {
        // A signal may already have made it a waiter of the mutex's holder: that holder
        // must not keep the priority it inherited from us.
        KThread *holder = t->wait_kind == WK_MUTEX ? t->lock_owner : nullptr;
        remove_nl(t);
        t->wait_kind = WK_NONE;
        t->lock_owner = nullptr;
        inherit_nl(holder);
        if (!cv_waiters_nl(key))
            key_store(key, 0); // a key that has gone needs no reset
        r = KRC_TIMED_OUT;
    }
    pm_unlock(&g_klock);
    return r;
}

// Gives w the mutex it waited with, or queues it behind the mutex's holder.
static void acquire_for_nl(KThread *w)
{
    uint64_t a = w->wait_addr;
    uint32_t v;
    int m = mem_load32(a, &v);
    for (; m == 0;) {
        if (v == 0) {
            m = mem_cas32(a, &v, w->wait_tag);
            if (m == 1) {
                w->wait_kind = WK_NONE;
                wake(w, 0);
                return;
            }
            continue;
        }
        m = mem_cas32(a, &v, v | MUTEX_WAITERS);
        if (m == 1)
            break;
    }
    if (m < 0) {
        w->wait_kind = WK_NONE;
        wake(w, (int)KRC_BAD_ADDRESS);
        return;
    }
    KThread *o = owner_thread_nl(v);
    if (!o) {
        w->wait_kind = WK_NONE;
        wake(w, (int)KRC_BAD_STATE);
        return;
    }
    w->wait_kind = WK_MUTEX;
    w->lock_owner = o;
    push_nl(w);
    inherit_nl(o);
}

uint32_t svc_signal_cv(uint64_t key, int32_t count)
{
    pm_lock(&g_klock);
    for (int done = 0; count <= 0 || done < count; done++) {
        KThread *w =
            best_nl([&](KThread *x) { return x->wait_kind == WK_CONDVAR && x->wait_key == key; });
        if (!w)
            break;
        remove_nl(w);
        acquire_for_nl(w);
    }
    if (!cv_waiters_nl(key))
        key_store(key, 0); // a key that has gone needs no reset
    pm_unlock(&g_klock);
    return 0;
}

uint32_t svc_wait_addr(KThread *t, uint64_t addr, uint32_t type, int32_t value, int64_t timeout)
{
    if (addr & 3)
        return KRC_BAD_ADDRESS;
    if (type > 2)
        return KRC_BAD_ENUM;
    pm_lock(&g_klock);
    uint32_t cur;
    int m = mem_load32(addr, &cur);
    bool ok = false;
    if (m == 0 && type == 0) {
        ok = (int32_t)cur < value;
    } else if (m == 0 && type == 1) {
        while (m >= 0 && (int32_t)cur < value) {
            m = mem_cas32(addr, &cur, cur - 1);
            if (m == 1) {
                ok = true;
                break;
            }
        }
    } else if (m == 0) {
        ok = (int32_t)cur == value;
    }
    if (m < 0) {
        pm_unlock(&g_klock);
        return KRC_BAD_ADDRESS;
    }
    if (!ok) {
        pm_unlock(&g_klock);
        return KRC_BAD_STATE;
    }
    if (timeout == 0) {
        pm_unlock(&g_klock);
        return KRC_TIMED_OUT;
    }
    t->wait_kind = WK_ADDRESS;
    t->wait_addr = addr;
    t->woken = 0;
    push_nl(t);
    uint32_t r;
    if (sleep_nl(t, timeout)) {
        r = (uint32_t)t->wait_result;
    } else {
        remove_nl(t);
        r = KRC_TIMED_OUT;
    }
    t->wait_kind = WK_NONE;
    pm_unlock(&g_klock);
    return r;
}

uint32_t svc_signal_addr(uint64_t addr, uint32_t type, int32_t value, int32_t count)
{
    if (addr & 3)
        return KRC_BAD_ADDRESS;
    if (type <= 2) {
        static std::atomic<int> seen[3];
        if (!seen[type].exchange(1))
            logf_(1, "kernel: SignalToAddress type %u in use\n", type);
    } else {
        return KRC_BAD_ENUM;
    }
    auto waits_here = [&](KThread *w) {
        return w->wait_kind == WK_ADDRESS && w->wait_addr == addr;
    };
    pm_lock(&g_klock);
    if (type == 1) {
        uint32_t v = (uint32_t)value;
        int m = mem_cas32(addr, &v, (uint32_t)value + 1);
        if (m != 1) {
            pm_unlock(&g_klock);
            return m < 0 ? (uint32_t)KRC_BAD_ADDRESS : (uint32_t)KRC_BAD_STATE;
        }
    } else if (type == 2) {
        int32_t w = 0;
        for (KThread *x = g_mwait; x; x = x->next_waiter)
            if (waits_here(x))
                w++;
        bool change = true;
        uint32_t nv = 0;
        if (w == 0)
            nv = (uint32_t)value + 1;
        else if (count > 0 && count < w)
            change = false;
        else
            nv = (uint32_t)value - 1;
        uint32_t v = (uint32_t)value, cur = 0;
        int m = change ? mem_cas32(addr, &v, nv) : mem_load32(addr, &cur);
        if (m < 0 || (change ? m != 1 : cur != v)) {
            pm_unlock(&g_klock);
            return m < 0 ? (uint32_t)KRC_BAD_ADDRESS : (uint32_t)KRC_BAD_STATE;
        }
    }
    for (int done = 0; count <= 0 || done < count; done++) {
        KThread *w = best_nl(waits_here);
        if (!w)
            break;
        remove_nl(w);
        w->wait_kind = WK_NONE;
        wake(w, 0);
    }
    pm_unlock(&g_klock);
    return 0;
}

uint32_t svc_wait_sync(KThread *t, uint64_t hptr, uint32_t n, int64_t timeout, uint32_t *out_idx)
{
    *out_idx = 0;
    if (n > 64)
        return KRC_TOO_MANY;
    uint32_t hs[64];
    if (mem_read(hs, hptr, 4ull * n))
        return KRC_BAD_ADDRESS;

    KObj *objs[64];
    uint32_t nref = 0;
    uint32_t r = 0;
    pm_lock(&g_klock);
    for (uint32_t i = 0; i < n; i++) {
        KObj *o = h_get_nl(hs[i]);
        if (!o) {
            static std::atomic<uint64_t> bad;
            uint64_t k = bad.fetch_add(1) + 1;
            if (k <= 20 || k % 65536 == 0)
                logf_(0, "WaitSynchronization: invalid handle %x (%u times)\n", hs[i], (unsigned)k);
            r = KRC_BAD_HANDLE;
            break;
        }
        if (!o->is_signaled) {
            r = KRC_BAD_HANDLE;
            break;
        }
        kobj_ref(o);
        objs[nref++] = o;
    }
    uint64_t deadline = timeout > 0 ? plat_ns() + (uint64_t)timeout : 0;
    while (r == 0) {
        uint32_t i = 0;
        while (i < n && !objs[i]->is_signaled(objs[i]))
            i++;
        if (i < n) {
            *out_idx = i;
            break;
        }
        if (timeout == 0) {
            r = KRC_TIMED_OUT;
            break;
        }
        if (t->cancel) {
            t->cancel = 0;
            r = KRC_CANCELLED;
            break;
        }
        int64_t left = -1;
        if (timeout > 0) {
            uint64_t now = plat_ns();
            if (now >= deadline) {
                r = KRC_TIMED_OUT;
                break;
            }
            left = (int64_t)(deadline - now);
        }
        t->woken = 0;
        t->wait_kind = WK_OBJECTS;
        t->wait_name = n ? objs[0]->name : "no handles";
        t->wait_tid = n && objs[0]->type == KO_THREAD ? ((KThread *)objs[0])->id : 0;
        t->wait_timeout = timeout;
        for (uint32_t k = 0; k < n; k++)
            waiter_add(objs[k], t);
        sleep_nl(t, left);
        for (uint32_t k = 0; k < n; k++)
            waiter_del(objs[k], t);
        t->wait_kind = WK_NONE;
        if (t->cancel) {
            t->cancel = 0;
            r = KRC_CANCELLED;
        }
    }
    pm_unlock(&g_klock);
    // Dropping a reference may destroy the object, which never happens under g_klock.
    for (uint32_t i = 0; i < nref; i++)
        kobj_unref(objs[i]);
    return r;
}
