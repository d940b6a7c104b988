// The supervisor-call dispatcher: decodes the call number, takes the arguments from the
// guest registers, runs the kernel operation, writes the results back, records the call
// in the ring and, on the way out, takes the thread's core back and honours pauses.
//
// A thread is paused only at a call's entry or exit (park_nl): in_svc is 1 from the entry
// until the exit has taken a core back, so a thread blocked in the kernel already counts
// as stopped. suspended, in_svc and pause_at are read by other threads and so are only
// accessed atomically; their changes that others wait on happen under g_klock.
//
// Marking in_svc and then reading suspended (the call) against setting suspended and then
// reading in_svc (the pause) needs a full fence on both sides. The calling side, on every
// call, uses only a compiler fence; the pausing side, which is rare, makes every thread of
// the process run a full fence with an expedited membarrier before it reads in_svc. Where
// the host refuses membarrier, both sides use sequentially consistent operations.
#include <stdio.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

SvcRec g_svc_ring[SVC_RING];
std::atomic<uint32_t> g_svc_ring_n;

static const uint8_t NONE = 255;

// clang-format off
#define R(x_, lo_) {x_, lo_, NONE}
#define R2(x_, lo_, hi_) {x_, lo_, hi_}
// clang-format on
const Svc32 g_svc32[SVC32_ROWS] = {
    {0x08, 5, 2, {R(1, 1), R(2, 2), R(3, 3), R(4, 0), R(5, 4)}, {R(0, 0), R(1, 1)}},
    {0x0B, 1, 0, {R2(0, 0, 1)}, {}},
    {0x0E, 1, 3, {R(2, 2)}, {R(0, 0), R(1, 1), R2(2, 2, 3)}},
    {0x0F, 3, 1, {R(0, 0), R(1, 1), R2(2, 2, 3)}, {R(0, 0)}},
    {0x18, 3, 2, {R(1, 1), R(2, 2), R2(3, 0, 3)}, {R(0, 0), R(1, 1)}},
    {0x1C, 4, 1, {R(0, 0), R(1, 1), R(2, 2), R2(3, 3, 4)}, {R(0, 0)}},
    {0x1E, 0, 1, {}, {R2(0, 0, 1)}},
    {0x24, 1, 2, {R(1, 1)}, {R(0, 0), R2(1, 1, 2)}},
    {0x25, 1, 2, {R(1, 1)}, {R(0, 0), R2(1, 1, 2)}},
    {0x29, 3, 2, {R(1, 1), R(2, 2), R2(3, 0, 3)}, {R(0, 0), R2(1, 1, 2)}},
    {0x30, 2, 2, {R(1, 1), R(2, 2)}, {R(0, 0), R2(1, 1, 2)}},
    {0x31, 2, 2, {R(1, 1), R(2, 2)}, {R(0, 0), R2(1, 1, 2)}},
    {0x34, 4, 1, {R(0, 0), R(1, 1), R(2, 2), R2(3, 3, 4)}, {R(0, 0)}},
    {0x37, 2, 2, {R(1, 1), R(2, 2)}, {R(0, 0), R2(1, 1, 2)}},
    {0x43, 4, 2, {R(1, 1), R(2, 2), R(3, 3), R2(4, 0, 4)}, {R(0, 0), R(1, 1)}},
    {0x44, 6, 2, {R(1, 1), R(2, 2), R(3, 3), R(4, 0), R(5, 4), R2(6, 5, 6)}, {R(0, 0), R(1, 1)}},
    {0x5D, 3, 1, {R(0, 0), R2(1, 2, 3), R2(2, 1, 4)}, {R(0, 0)}},
    {0x5E, 3, 1, {R(0, 0), R2(1, 2, 3), R2(2, 1, 4)}, {R(0, 0)}},
    {0x5F, 3, 1, {R(0, 0), R2(1, 2, 3), R2(2, 1, 4)}, {R(0, 0)}},
    {0x6F, 3, 2, {R(1, 1), R(2, 2), R2(3, 0, 3)}, {R(0, 0), R2(1, 1, 2)}},
};
#undef R
#undef R2

static int ld(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

void svc_fences_init(void)
{
    kernel_fences_init();
}

// The calling side of the pause handshake: mark in_svc, then read suspended.
[[gnu::always_inline]] static inline int mark_in_svc(KThread *t, int v)
{
    if (kernel_asym_fence()) {
        // Release: a pauser that sees in_svc set reads the registers written before it.
        __atomic_store_n(&t->in_svc, v, __ATOMIC_RELEASE);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        return __atomic_load_n(&t->suspended, __ATOMIC_RELAXED);
    }
    __atomic_exchange_n(&t->in_svc, v, __ATOMIC_SEQ_CST);
    return ld(&t->suspended);
}

// The pausing side: after suspended was set, before in_svc is read. Every thread of the
// process runs a full fence, so the target has either published in_svc or will see
// suspended at its next check.
static void fence_others(void)
{
    kernel_fence_others();
}

static void st(int *p, int v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

// ---- pausing ----

// Wakes the threads waiting for t to stop, so that they check again.
static void wake_pausers_nl(KThread *t)
{
    KObj *o = &t->o;
    for (int i = 0; i < o->nwait; i++)
        if (o->waiters[i]->wait_kind == 5)
            wake(o->waiters[i], 0);
}

void park_nl(KThread *t, int at)
{
    if (!ld(&t->suspended))
        return;
    st(&t->pause_at, at);
    wake_pausers_nl(t);
    core_leave(t);
    while (ld(&t->suspended))
        pc_wait(&t->cv, &g_klock, -1);
    st(&t->pause_at, 0);
}

void wait_stopped_nl(KThread *self, KThread *target)
{
    fence_others();
    while (ld(&target->suspended) && target->state != 2 && !ld(&target->in_svc)) {
        self->woken = 0;
        self->wait_kind = 5;
        self->wait_name = "a thread to pause";
        self->wait_tid = target->id;
        self->wait_timeout = -1;
        waiter_add(&target->o, self);
        sleep_nl(self, -1);
        waiter_del(&target->o, self);
        self->wait_kind = 0;
    }
}

static void put64(uint8_t *out, uint32_t off, uint64_t v)
{
    memcpy(out + off, &v, 8);
}

static void put32(uint8_t *out, uint32_t off, uint32_t v)
{
    memcpy(out + off, &v, 4);
}

void thread_context_nl(KThread *target, uint8_t *out)
{
    memset(out, 0, THREAD_CONTEXT_SIZE);
    if (target->state == 2)
        return;
    int at = ld(&target->pause_at);
    bool parked = at != 0;
    if (g_arm_mod) {
        const KivArmCPU &a = target->arm;
        for (int r = parked ? 0 : 4; r <= (parked ? 14 : 11); r++)
            put64(out, 8 * r, a.r[r]);
        put64(out, 8 * 13, a.r[13]);
        put64(out, 8 * 14, a.r[14]);
        put64(out, 0xF0, a.r[14]);
        put64(out, 0xF8, a.r[13]);
        uint32_t back = at == 2 ? 0 : (a.cpsr & 0x20) ? 2 : 4;
        put64(out, 0x100, (uint32_t)(a.r[15] - back));
        put32(out, 0x108, a.cpsr);
        for (int d = parked ? 0 : 8; d < (parked ? 32 : 16); d++)
            put64(out, 0x110 + 8 * d, a.d[d]);
        put32(out, 0x310, a.fpscr & 0x07FF9F00u);
        put32(out, 0x314, a.fpscr & 0xF800009Fu);
        put64(out, 0x318, a.tpidrurw);
        return;
    }
    const CPU &c = target->cpu;
    // Stopped inside a call, only the registers a call preserves are meaningful.
    for (int r = parked ? 0 : 19; r <= 28; r++)
        put64(out, 8 * r, c.x[r]);
    for (int v = parked ? 0 : 8; v < (parked ? 32 : 16); v++)
        memcpy(out + 0x110 + 16 * v, &c.v[v], 16);
    put64(out, 0xE8, c.x[29]);
    put64(out, 0xF0, c.x[30]);
    put64(out, 0xF8, c.x[31]);
    put64(out, 0x100, at == 2 ? c.pc : c.pc - 4);
    put32(out, 0x108, (c.n << 31) | (c.z << 30) | (c.cf << 29) | (c.vf << 28));
    put32(out, 0x310, c.fpcr);
    put32(out, 0x314, c.fpsr);
    put64(out, 0x318, c.tpidr);
}

// ---- helpers of the calls ----

static KThread *thread_of(uint32_t h)
{
    return (KThread *)h_get_type(h, KO_THREAD);
}

static bool prio_ok(uint32_t p)
{
    return p <= 63 && ((g_prio_mask >> p) & 1);
}

static uint32_t create_thread(CPU *c)
{
    int core = (int)(uint32_t)c->x[5];
    uint32_t prio = (uint32_t)c->x[4];
    if (core == -2)
        core = g_default_core;
    uint64_t entry = c->x[1];
    uint32_t r = 0, h = 0;
    if ((uint32_t)core > 63 || !((g_core_mask >> core) & 1))
        r = KRC_BAD_CORE;
    else if (!prio_ok(prio))
        r = KRC_BAD_PRIORITY;
    else {
        KThread *n = kthread_create(c->x[1], c->x[2], c->x[3], (int)prio, core);
        h = h_new(&n->o);
        c->x[1] = h;
    }
    if (g_verbose >= 2)
        logf_(2, "CreateThread entry=%llx stack=%llx prio=%d core=%d -> %x\n",
              (unsigned long long)entry, (unsigned long long)c->x[3], (int)prio, core, r ? r : h);
    return r;
}

static uint32_t set_core_mask(KThread *self, CPU *c)
{
    KThread *t = thread_of((uint32_t)c->x[0]);
    if (!t)
        return KRC_BAD_HANDLE;
    int core = (int)(uint32_t)c->x[1];
    uint64_t mask = c->x[2];
    if (core == -2) {
        core = g_default_core;
        mask = 1ull << core;
    } else {
        if (mask & ~g_core_mask)
            return KRC_BAD_CORE;
        if (mask == 0)
            return KRC_BAD_COMBINATION;
        if (core < -3 || core > 3)
            return KRC_BAD_CORE;
    }
    pm_lock(&g_klock);
    if (core == -3)
        core = t->ideal_core;
    pm_lock(&g_core_lk);
    uint32_t r = 0;
    // t->core is stored atomically: the target's yield fast path reads it without a lock.
    if (core < 0) {
        t->ideal_core = core;
        t->affinity = mask;
        if (!((mask >> t->core) & 1))
            __atomic_store_n(&t->core, 63 - __builtin_clzll(mask), __ATOMIC_RELAXED);
    } else if (!((mask >> core) & 1)) {
        r = KRC_BAD_COMBINATION;
    } else {
        t->ideal_core = core;
        __atomic_store_n(&t->core, core, __ATOMIC_RELAXED);
        t->affinity = mask;
    }
    // The caller moves at the call's exit, where it queues for its new core.
    bool leave = r == 0 && t == self && self->on_core >= 0 && self->on_core != self->core;
    pm_unlock(&g_core_lk);
    pm_unlock(&g_klock);
    if (leave)
        core_leave(self);
    return r;
}

static uint32_t set_activity(KThread *self, CPU *c)
{
    uint32_t act = (uint32_t)c->x[1];
    if (act > 1)
        return KRC_BAD_ENUM;
    KThread *t = thread_of((uint32_t)c->x[0]);
    if (!t)
        return KRC_BAD_HANDLE;
    if (t == self)
        return KRC_BUSY;
    pm_lock(&g_klock);
    uint32_t r = 0;
    if (t->state != 1 || ld(&t->suspended) == (int)act) {
        r = KRC_BAD_STATE;
    } else {
        st(&t->suspended, (int)act);
        if (act) {
            wait_stopped_nl(self, t);
        } else {
            pc_signal(&t->cv);
            // A pause request still waiting for t to stop would otherwise wait forever.
            wake_pausers_nl(t);
        }
    }
    pm_unlock(&g_klock);
    return r;
}

static uint32_t get_context(KThread *self, CPU *c)
{
    KThread *t = thread_of((uint32_t)c->x[1]);
    if (!t)
        return KRC_BAD_HANDLE;
    if (t == self)
        return KRC_BUSY;
    // Checked now for the result order, and again by the copy: the wait for the target
    // gives other threads time to unmap the answer's memory.
    if (!svc_guest_ok(c->x[0], THREAD_CONTEXT_SIZE))
        return KRC_BAD_ADDRESS;
    uint8_t ctx[THREAD_CONTEXT_SIZE];
    uint32_t r = KRC_BAD_STATE;
    pm_lock(&g_klock);
    if (ld(&t->suspended)) {
        wait_stopped_nl(self, t);
        if (ld(&t->suspended)) {
            thread_context_nl(t, ctx);
            r = 0;
        }
    }
    pm_unlock(&g_klock);
    if (r == 0 && mem_write(c->x[0], ctx, sizeof ctx))
        r = KRC_BAD_ADDRESS;
    return r;
}

static uint32_t connect_port(CPU *c)
{
    char name[13];
    if (mem_read(name, c->x[1], 12))
        return KRC_BAD_ADDRESS;
    name[12] = 0;
    if (memcmp(name, "sm:", 4) == 0) {
        SvcObj *o = svc_open("sm:");
        if (o) {
            c->x[1] = session_new(o);
            return 0;
        }
    }
    logf_(0, "ConnectToNamedPort(%s) unknown\n", name);
    return KRC_NOT_FOUND;
}

static void sleep_thread(KThread *t, CPU *c)
{
    int64_t ns = (int64_t)c->x[0];
    if (t) {
        t->sleep_lr = c->x[30];
        t->sleep_n++;
        memcpy(t->sleep_x, c->x, sizeof t->sleep_x);
    }
    if (!t) {
        plat_sleep_ns(ns > 0 ? ns : 0);
        return;
    }
    if (ns < 1) {
        core_yield(t, ns == 0 ? 0 : 2);
        return;
    }
    core_leave(t);
    plat_sleep_ns(ns);
}

static uint32_t debug_string(CPU *c)
{
    uint64_t n = c->x[1] < 4096 ? c->x[1] : 4096;
    char buf[4097];
    if (mem_read(buf, c->x[0], n))
        return KRC_BAD_ADDRESS;
    buf[n] = 0;
    size_t len = strlen(buf);
    logf_(1, "[game] %s%s", buf, len && buf[len - 1] == '\n' ? "" : "\n");
    return 0;
}

static void dump_regs(const CPU *c)
{
    for (int i = 0; i < 32; i += 4)
        logf_(0, "  x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx\n", i,
              (unsigned long long)c->x[i], i + 1, (unsigned long long)c->x[i + 1], i + 2,
              (unsigned long long)c->x[i + 2], i + 3, (unsigned long long)c->x[i + 3]);
    logf_(0, "  pc=%llx lr=%llx sp=%llx fp=%llx\n", (unsigned long long)c->pc,
          (unsigned long long)c->x[30], (unsigned long long)c->x[31], (unsigned long long)c->x[29]);
}

[[noreturn]] static void svc_break(CPU *c)
{
    logf_(0, "\n*** The game called svcBreak (reason=%x, info=%llx size=%llx) ***\n",
          (uint32_t)c->x[0], (unsigned long long)c->x[1], (unsigned long long)c->x[2]);
    uint64_t info = c->x[1], size = c->x[2];
    if (info && size >= 4 && size <= 4095) {
        uint64_t n = size < 64 ? size : 64;
        uint8_t data[64];
        if (mem_read(data, info, n) == 0) {
            char line[3 * 64 + 16] = "  data: ";
            size_t p = strlen(line);
            for (uint64_t i = 0; i < n; i++)
                p += (size_t)snprintf(line + p, sizeof line - p, "%02x", data[i]);
            logf_(0, "%s\n", line);
        }
    }
    dump_regs(c);
    for (int r = 0; r <= 30; r++) {
        uint64_t v = c->x[r];
        if (v < 0x10000 || v >= GUEST_SPACE - 256)
            continue;
        MemBlock b;
        mem_query(v, &b);
        if (b.state == MS_FREE || b.state == MS_INACCESSIBLE || v < b.addr || v - b.addr >= b.size)
            continue;
        uint64_t room = b.addr + b.size - v, limit = room < 200 ? room : 200, k = 0;
        // One byte past the limit when the block has it, to see the terminator.
        char text[201];
        uint64_t got = room > limit ? limit + 1 : limit;
        if (mem_read(text, v, got))
            continue;
        while (k < limit && text[k] >= 0x20 && text[k] <= 0x7E)
            k++;
        if (k >= 4 && (k == limit || text[k] == 0))
            logf_(0, "  x%d -> \"%.*s\"\n", r, (int)k, text);
    }
    fatal("The game stopped (svcBreak). See the .log for details.");
}

static uint32_t limit_value(uint32_t res)
{
    switch (res) {
    case 0: return 0;
    case 1: return 96;
    case 2: return 800;
    case 3: return 256;
    default: return 64;
    }
}

static uint64_t system_info(uint32_t kind, uint64_t sub)
{
    switch (kind) {
    case 0:
        return sub == 0 ? mem_total() : sub == 1 ? 0x1FB00000 : sub == 2 ? 0x29D00000 : 0x6000000;
    case 1: return sub == 0 ? used_memory() : 0x1000000;
    case 2: return sub == 0 ? 1 : 80;
    default: return 0;
    }
}

static uint32_t create_event(CPU *c)
{
    KEvent *ev = kevent_new("user event");
    KWEvent *w = new KWEvent();
    w->o.type = KO_WEVENT;
    w->o.name = "user event (writable)";
    w->o.destroy = [](KObj *o) {
        KWEvent *we = (KWEvent *)o;
        kobj_unref(&we->ev->o);
        delete we;
    };
    w->ev = ev;
    kobj_ref(&ev->o);
    c->x[1] = h_new(&w->o);
    c->x[2] = h_new(&ev->o);
    return 0;
}

// The readable event behind an event or a writable event, with a reference the caller
// drops; the type is checked and the reference taken under the lock, so a concurrent
// close cannot free it meanwhile.
static KEvent *readable_ref(uint32_t h, bool writable_only)
{
    pm_lock(&g_klock);
    KObj *o = h_get_nl(h);
    KEvent *e = nullptr;
    if (o && o->type == KO_EVENT && !writable_only)
        e = (KEvent *)o;
    else if (o && o->type == KO_WEVENT)
        e = ((KWEvent *)o)->ev;
    if (e)
        kobj_ref(&e->o);
    pm_unlock(&g_klock);
    return e;
}

// ---- the dispatcher ----

// Calls that block or act on the caller itself; a host thread without a guest thread
// cannot make them.
static bool needs_thread(uint32_t imm)
{
    switch (imm) {
    case 0x0A:
    case 0x18:
    case 0x1A:
    case 0x1C:
    case 0x21:
    case 0x22:
    case 0x32:
    case 0x33:
    case 0x34: return true;
    default: return false;
    }
}

static void dispatch(KThread *t, CPU *c, uint32_t imm)
{
    uint64_t *x = c->x;
    auto w = [&](int i) { return (uint32_t)x[i]; };
    uint32_t r = 0;
    if (!t && needs_thread(imm)) {
        x[0] = KRC_BAD_STATE;
        return;
    }
    switch (imm) {
    case 0x01:
        r = svc_set_heap_size(x[1]);
        if (r == 0)
            x[1] = g_layout.heap;
        break;
    case 0x02:
        r = mem_set_state(x[0], x[1], 0xFFFFFFFFu, w(2)) ? (uint32_t)KRC_BAD_MEMORY : 0u;
        break;
    case 0x03: r = mem_set_attr(x[0], x[1], w(2), w(3)) ? (uint32_t)KRC_BAD_MEMORY : 0u; break;
    case 0x04: r = svc_map_memory(x[0], x[1], x[2]); break;
    case 0x05: r = svc_unmap_memory(x[0], x[1], x[2]); break;
    case 0x06:
        r = svc_query(x[0], x[2]);
        x[1] = 0;
        break;
    case 0x07: process_exit(0);
    case 0x08: r = create_thread(c); break;
    case 0x09: {
        KThread *o = thread_of(w(0));
        if (!o) {
            r = KRC_BAD_HANDLE;
            break;
        }
        // Claimed under the lock, so two callers cannot both start it.
        pm_lock(&g_klock);
        int state = o->state;
        if (state == 0)
            o->state = 1;
        pm_unlock(&g_klock);
        if (state == 0)
            kthread_start(o);
        break;
    }
    case 0x0A: svc_exit_thread(t);
    case 0x0B: sleep_thread(t, c); return;
    case 0x0C: {
        KThread *o = thread_of(w(1));
        if (!o) {
            r = KRC_BAD_HANDLE;
            break;
        }
        pm_lock(&g_klock);
        x[1] = (uint64_t)o->prio;
        pm_unlock(&g_klock);
        break;
    }
    case 0x0D: {
        if (!prio_ok(w(1))) {
            r = KRC_BAD_PRIORITY;
            break;
        }
        KThread *o = thread_of(w(0));
        if (!o) {
            r = KRC_BAD_HANDLE;
            break;
        }
        pm_lock(&g_klock);
        prio_set_base_nl(o, (int)w(1));
        pm_unlock(&g_klock);
        break;
    }
    case 0x0E: {
        KThread *o = thread_of(w(2));
        if (!o) {
            r = KRC_BAD_HANDLE;
            break;
        }
        pm_lock(&g_klock);
        x[1] = (uint64_t)(int64_t)o->ideal_core;
        x[2] = o->affinity;
        pm_unlock(&g_klock);
        break;
    }
    case 0x0F: r = set_core_mask(t, c); break;
    case 0x10:
        if (!t)
            r = 0;
        else if (t->on_core >= 0)
            r = (uint32_t)t->on_core;
        else {
            pm_lock(&g_core_lk);
            r = (uint32_t)t->core;
            pm_unlock(&g_core_lk);
        }
        break;
    case 0x11:
    case 0x12: {
        KEvent *e = readable_ref(w(0), imm == 0x11);
        if (!e) {
            r = KRC_BAD_HANDLE;
            break;
        }
        if (imm == 0x11)
            kevent_signal(e);
        else
            kevent_clear(e);
        kobj_unref(&e->o);
        break;
    }
    case 0x13: r = svc_map_shm(w(0), x[1], x[2], w(3)); break;
    case 0x14: r = svc_unmap_shm(w(0), x[1], x[2]); break;
    case 0x15: {
        uint32_t h;
        r = svc_create_tmem(x[1], x[2], w(3), &h);
        if (r == 0)
            x[1] = h;
        break;
    }
    case 0x16: r = h_close(w(0)); break;
    case 0x17: {
        KEvent *e = (KEvent *)h_get_ref(w(0), KO_EVENT);
        if (!e) {
            r = KRC_BAD_HANDLE;
            break;
        }
        pm_lock(&g_klock);
        r = e->signaled ? 0u : (uint32_t)KRC_BAD_STATE;
        e->signaled = 0;
        pm_unlock(&g_klock);
        kobj_unref(&e->o);
        break;
    }
    case 0x18: {
        uint32_t idx = 0;
        r = svc_wait_sync(t, x[1], w(2), (int64_t)x[3], &idx);
        x[1] = idx;
        break;
    }
    case 0x19: {
        KThread *o = thread_of(w(0));
        if (!o) {
            r = KRC_BAD_HANDLE;
            break;
        }
        pm_lock(&g_klock);
        if (o->wait_kind == 1)
            wake(o, (int)KRC_CANCELLED);
        o->cancel = 1;
        pm_unlock(&g_klock);
        break;
    }
    case 0x1A: r = svc_arbitrate_lock(t, w(0), x[1], w(2)); break;
    case 0x1B: r = svc_arbitrate_unlock(x[0]); break;
    case 0x1C: r = svc_wait_cv(t, x[0], x[1], w(2), (int64_t)x[3]); break;
    case 0x1D: r = svc_signal_cv(x[0], (int32_t)w(1)); break;
    case 0x1E: x[0] = c->rt && c->rt->ticks ? c->rt->ticks() : guest_ticks(); return;
    case 0x1F: r = connect_port(c); break;
    case 0x21:
        core_lend(t);
        ipc_handle(t, w(0), t->tls, 256);
        return;
    case 0x22:
        r = ipc_user_buffer(x[0], x[1]);
        if (r)
            break;
        core_lend(t);
        ipc_handle(t, w(2), x[0], x[1]);
        return;
    case 0x24: x[1] = 0x51; break;
    case 0x25: {
        KThread *o = thread_of(w(1));
        if (o)
            x[1] = o->id;
        else
            r = KRC_BAD_HANDLE;
        break;
    }
    case 0x26:
        if (w(0) & 0x80000000u) {
            if (g_verbose >= 2)
                logf_(2, "svcBreak (notice) %x\n", w(0));
            break;
        }
        svc_break(c);
    case 0x27: r = debug_string(c); break;
    case 0x29: {
        uint64_t v;
        r = svc_get_info(w(1), w(2), x[3], &v);
        x[1] = v;
        break;
    }
    case 0x2A:
    case 0x2B:
    case 0x36:
    case 0x5D:
    case 0x5E:
    case 0x5F: break;
    case 0x2C: r = svc_map_physical(x[0], x[1]); break;
    case 0x2D: r = svc_unmap_physical(x[0], x[1]); break;
    case 0x2E:
    case 0x2F: r = KRC_NOT_FOUND; break;
    case 0x30:
    case 0x37: x[1] = w(2) == 0 ? mem_total() : limit_value(w(2)); break;
    case 0x31:
        x[1] = w(2) == 0 ? used_memory() : w(2) == 1 ? (uint64_t)kthread_live_count() : 16;
        break;
    case 0x32: r = set_activity(t, c); break;
    case 0x33: r = get_context(t, c); break;
    case 0x34: r = svc_wait_addr(t, x[0], w(1), (int32_t)w(2), (int64_t)x[3]); break;
    case 0x35: r = svc_signal_addr(x[0], w(1), (int32_t)w(2), (int32_t)w(3)); break;
    case 0x45: r = create_event(c); break;
    case 0x4B: r = KRC_NOT_IMPLEMENTED; break;
    case 0x6F: x[1] = system_info(w(1), x[3]); break;
    default:
        logf_(0, "SVC 0x%x not implemented (pc=%llx)\n", imm, (unsigned long long)c->pc);
        r = KRC_NOT_IMPLEMENTED;
        break;
    }
    x[0] = r;
}

// Every call but the plain tick read. Kept out of kiv_svc: a module-ABI function that calls
// host-ABI code saves ten vector registers on entry, which the tick read does not need.
static KIV_ABI __attribute__((noinline)) void svc_call(CPU *c, uint32_t imm)
{
    KThread *t = (KThread *)c->thread;
    uint64_t a[4] = {c->x[0], c->x[1], c->x[2], c->x[3]};
    if (t) {
        if (mark_in_svc(t, 1)) {
            pm_lock(&g_klock);
            park_nl(t, 1);
            pm_unlock(&g_klock);
        }
    }

    dispatch(t, c, imm);

    bool frequent = imm == 0x0B || imm == 0x10 || imm == 0x1E;
    if (!frequent) {
        // Relaxed stores: a slot may be rewritten by another thread after 64 more calls.
        SvcRec &rec =
            g_svc_ring[g_svc_ring_n.fetch_add(1, std::memory_order_relaxed) & (SVC_RING - 1)];
        __atomic_store_n(&rec.imm, imm, __ATOMIC_RELAXED);
        __atomic_store_n(&rec.res, (uint32_t)c->x[0], __ATOMIC_RELAXED);
        __atomic_store_n(&rec.lr, c->x[30], __ATOMIC_RELAXED);
        for (int i = 0; i < 4; i++)
            __atomic_store_n(&rec.a[i], a[i], __ATOMIC_RELAXED);
        __atomic_store_n(&rec.o1, c->x[1], __ATOMIC_RELAXED);
    }
    if ((uint32_t)c->x[0] == KRC_BAD_HANDLE && !frequent && imm != 0x16) {
        static std::atomic<uint64_t> bad;
        uint64_t k = bad.fetch_add(1, std::memory_order_relaxed) + 1;
        if (k <= 20 || k % 65536 == 0)
            logf_(0, "SVC 0x%x with invalid handle (args %llx %llx %llx) pc=%llx\n", imm,
                  (unsigned long long)a[0], (unsigned long long)a[1], (unsigned long long)a[2],
                  (unsigned long long)c->pc);
    }

    if (!t)
        return;
    core_enter(t);
    core_preempt(t);
    while (mark_in_svc(t, 0)) {
        pm_lock(&g_klock);
        st(&t->in_svc, 1);
        park_nl(t, 2);
        pm_unlock(&g_klock);
        core_enter(t);
        core_preempt(t);
    }
}

KIV_ABI void kiv_svc(CPU *c, uint32_t imm)
{
    KThread *t = (KThread *)c->thread;
    // The system tick is read many times a frame. It neither blocks nor leaves the core and
    // is not recorded, so unless a pause or a better thread waits (then the full protocol
    // runs), there is nothing to do around it: a pause request that arrives meanwhile is
    // seen at the next call, as if it had come a moment later.
    if (imm == 0x1E && t && c->rt && c->rt->ticks &&
        !__atomic_load_n(&t->suspended, __ATOMIC_RELAXED) &&
        !__atomic_load_n(&c->poll, __ATOMIC_RELAXED)) {
        c->x[0] = c->rt->ticks();
        return;
    }
    svc_call(c, imm);
}

void kiv_svc32(KivArmCPU *a, uint32_t imm)
{
    KThread *t = kthread_cur();
    CPU local{};
    CPU *c = t ? &t->cpu : &local;
    const Svc32 *row = nullptr;
    for (const Svc32 &s : g_svc32)
        if (s.imm == imm)
            row = &s;
    if (row) {
        for (int i = 0; i < row->nin; i++) {
            const Reg32 &g = row->in[i];
            c->x[g.x] = a->r[g.lo] | (g.hi == NONE ? 0 : (uint64_t)a->r[g.hi] << 32);
        }
    } else {
        for (int i = 0; i < 8; i++)
            c->x[i] = a->r[i];
    }
    c->x[30] = a->r[14];
    c->pc = a->r[15];
    kiv_svc(c, imm);
    if (row) {
        for (int i = 0; i < row->nout; i++) {
            const Reg32 &g = row->out[i];
            a->r[g.lo] = (uint32_t)c->x[g.x];
            if (g.hi != NONE)
                a->r[g.hi] = (uint32_t)(c->x[g.x] >> 32);
        }
    } else {
        for (int i = 0; i < 8; i++)
            a->r[i] = (uint32_t)c->x[i];
    }
}
