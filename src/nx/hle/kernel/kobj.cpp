// Kernel object headers, waiter lists, sleeping and waking, and the event and
// shared-memory objects. Reference counts are atomic; everything else here that another
// thread can see (waiter lists, wake flags, event states) is under g_klock.
#include <linux/membarrier.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string.h>

#include "common/utilities/alloc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"

// Supplies reference counting, blocking and waking for kernel objects, and builds events and
// shared memory on top of them. A thread on an object's waiter list blocks in sleep_nl, which
// gives up g_klock while it waits. A signal made under the same lock sets that thread's woken
// flag, so the wake cannot fall between the sleeper's check and its wait. Shared-memory copies
// take the lock too, and choose between host buffer and guest mapping while holding it.
PMutex g_klock;

bool g_kernel_asym;

void kernel_fences_init(void)
{
    // Linux refuses the expedited barrier to a process that has not registered, so this must
    // succeed before kernel_fence_others can do anything.
    g_kernel_asym = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void kernel_fence_others(void)
{
    if (g_kernel_asym)
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

// The process is one static object that is never freed; its one reference is its own.
KObj g_process = {KO_PROCESS, {1}, nullptr, nullptr, nullptr, 0, 0, "process"};

void kobj_ref(KObj *o)
{
    if (o)
        o->refs.fetch_add(1, std::memory_order_relaxed);
}

void kobj_unref(KObj *o)
{
    if (!o)
        return;
    // fetch_sub returns the count before the decrement, so 1 marks the last reference.
    // Acquire-release ordering makes other threads' earlier writes to the object visible before
    // destroy runs.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && o->destroy)
        o->destroy(o);
}

void waiter_add(KObj *o, KThread *t)
{
    if (o->nwait == o->capwait) {
        int cap = o->capwait ? o->capwait * 2 : 4;
        o->waiters = (KThread **)kiv_realloc(o->waiters, sizeof(KThread *) * (size_t)cap);
        o->capwait = cap;
    }
    o->waiters[o->nwait++] = t;
}

void waiter_del(KObj *o, KThread *t)
{
    for (int i = 0; i < o->nwait; i++)
        if (o->waiters[i] == t) {
            // The last entry fills the gap, so removing A from A, B, C leaves C, B. A loop that
            // removes entries while walking the list must allow for this.
            o->waiters[i] = o->waiters[--o->nwait];
            return;
        }
}

void wake(KThread *t, int result)
{
    t->woken = 1;
    t->wait_result = result;
    pc_signal(&t->cv);
}

// Waiters stay on the list; waking does not unlink them.
void kobj_signal_nl(KObj *o)
{
    for (int i = 0; i < o->nwait; i++)
        wake(o->waiters[i], 0);
}

int sleep_nl(KThread *t, int64_t timeout_ns)
{
    // Takes the scheduler lock inside g_klock, as the lock order demands, and lets another guest
    // thread use the core during the wait.
    core_leave(t);
    if (timeout_ns < 0) {
        while (!t->woken)
            pc_wait(&t->cv, &g_klock, -1);
        return 1;
    }
    // A fixed deadline keeps early returns of pc_wait from extending the wait. With a time-out of
    // 0, a thread not yet woken returns 0 without blocking.
    uint64_t deadline = plat_ns() + (uint64_t)timeout_ns;
    while (!t->woken) {
        uint64_t now = plat_ns();
        if (now >= deadline)
            return 0;
        pc_wait(&t->cv, &g_klock, (int64_t)(deadline - now));
    }
    return 1;
}

// ---- events ----

static int kevent_is_signaled(KObj *o)
{
    return ((KEvent *)o)->signaled;
}

static void kevent_destroy(KObj *o)
{
    free(o->waiters);
    free(o);
}

KEvent *kevent_new(const char *name)
{
    // The count starts at 0, so the creator holds no reference yet.
    KEvent *e = (KEvent *)kiv_alloc(sizeof *e);
    memset((void *)e, 0, sizeof *e);
    e->o.type = KO_EVENT;
    e->o.destroy = kevent_destroy;
    e->o.is_signaled = kevent_is_signaled;
    e->o.name = name;
    return e;
}

void kevent_signal(KEvent *e)
{
    pm_lock(&g_klock);
    e->signaled = 1;
    kobj_signal_nl(&e->o);
    pm_unlock(&g_klock);
}

void kevent_clear(KEvent *e)
{
    pm_lock(&g_klock);
    e->signaled = 0;
    pm_unlock(&g_klock);
}

uint32_t new_event(uint32_t *out_handle, const char *name, int signaled)
{
    KEvent *e = kevent_new(name);
    // Needs no lock: no other thread can reach the event before h_new publishes it.
    e->signaled = signaled ? 1 : 0;
    *out_handle = h_new(&e->o);
    return 0;
}

KEvent *owned_event(const char *name)
{
    KEvent *e = kevent_new(name);
    // This reference belongs to the caller and keeps the event alive after the handles to it are
    // closed.
    kobj_ref(&e->o);
    return e;
}

uint32_t ev_handle(KEvent *e)
{
    return h_new(&e->o);
}

// ---- shared memory ----

static void kshmem_destroy(KObj *o)
{
    KShmem *s = (KShmem *)o;
    free(s->host);
    free(o->waiters);
    free(s);
}

KShmem *kshmem_new(uint64_t size, const char *name)
{
    KShmem *s = (KShmem *)kiv_alloc(sizeof *s);
    memset((void *)s, 0, sizeof *s);
    s->o.type = KO_SHMEM;
    s->o.destroy = kshmem_destroy;
    s->o.name = name;
    // Rounds up to whole pages: 0x1001 becomes 0x2000, while 0 stays 0.
    s->size = (size + 0xFFF) & ~0xFFFull;
    s->host = (uint8_t *)kiv_alloc(s->size ? s->size : 1);
    memset(s->host, 0, s->size);
    return s;
}

uint8_t *kshmem_ptr(KShmem *s)
{
    return s->gaddr ? g_mem + s->gaddr : s->host;
}

template <class F>
static int kshmem_access(KShmem *s, uint64_t off, uint64_t n, F copy)
{
    // Subtracting avoids the overflow that off + n could have. For size 0x1000 and off 0xFF8, n =
    // 8 passes and n = 9 fails.
    if (off > s->size || n > s->size - off)
        return -1;
    pm_lock(&g_klock);
    // A null host pointer tells the callback to use the guest address, which means something only
    // while mapped.
    int r = copy(s->gaddr ? nullptr : s->host + off, s->gaddr + off);
    pm_unlock(&g_klock);
    return r;
}

int kshmem_write(KShmem *s, uint64_t off, const void *src, uint64_t n)
{
    return kshmem_access(s, off, n, [&](uint8_t *host, uint64_t guest) {
        if (host)
            memcpy(host, src, n);
        return host || mem_write(guest, src, n) == 0 ? 0 : -1;
    });
}

int kshmem_read(KShmem *s, uint64_t off, void *dst, uint64_t n)
{
    return kshmem_access(s, off, n, [&](uint8_t *host, uint64_t guest) {
        if (host)
            memcpy(dst, host, n);
        return host || mem_read(dst, guest, n) == 0 ? 0 : -1;
    });
}

int kshmem_publish(KShmem *s, uint64_t off, const uint64_t *src, uint64_t n)
{
    // Bounding n first keeps 8 * n from wrapping past the range check.
    if (off & 7 || n > s->size / 8)
        return -1;
    return kshmem_access(s, off, 8 * n, [&](uint8_t *host, uint64_t guest) {
        if (!host)
            return mem_publish64(guest, src, n) == 0 ? 0 : -1;
        uint64_t *w = (uint64_t *)host;
        for (uint64_t i = 0; i < n; i++)
            __atomic_store_n(&w[i], src[i], __ATOMIC_RELEASE);
        return 0;
    });
}

int kshmem_xchg64(KShmem *s, uint64_t off, uint64_t v, uint64_t *old)
{
    if (off & 7)
        return -1;
    uint64_t was = 0;
    int r = kshmem_access(s, off, 8, [&](uint8_t *host, uint64_t guest) {
        if (!host)
            return mem_xchg64(guest, v, &was) == 0 ? 0 : -1;
        was = __atomic_exchange_n((uint64_t *)host, v, __ATOMIC_SEQ_CST);
        return 0;
    });
    if (old)
        *old = was;
    return r;
}
