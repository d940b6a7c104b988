/* A hand-written code module that times the runtime's supervisor calls and IPC round trips
 * from a guest thread, the way a game's code reaches them (through RtAPI's svc slot, with the
 * request in the thread-local page). Each measure runs in batches; the median batch, in
 * tenths of a nanosecond per call, is reported through the debug-output call as
 * "bench NAME TENTHS" and the game then exits. Timing uses the runtime's own tick callback
 * (19.2 MHz), called directly. Built for the Windows x86-64 target, like every module. */
#include "../test_module.h"

#define BATCHES 15
#define CALLS 20000

/* A CMIF request in the thread-local page with 8 argument bytes, optionally carrying the
 * process id (the service manager's command 0 wants it). */
static void request(CPU *c, uint32_t cmd, const char *arg8, int pid)
{
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 64; i++)
        m[i] = 0;
    put32(m, 4);
    uint32_t p = 8;
    if (pid) {
        put32(m + 4, 10u | 1u << 31);
        put32(m + 8, 1);
        p = 20;
    } else {
        put32(m + 4, 10);
    }
    p = (p + 15) & ~15u;
    put32(m + p, 0x49434653);
    put32(m + p + 8, cmd);
    for (int i = 0; i < 8 && arg8 && arg8[i]; i++)
        m[p + 16 + i] = (uint8_t)arg8[i];
}

static uint32_t send(CPU *c, uint32_t h, uint32_t *moved)
{
    c->x[0] = h;
    svc(c, 0x21);
    if ((uint32_t)c->x[0] != 0)
        return (uint32_t)c->x[0];
    const uint8_t *m = c->mem + c->tpidrro;
    uint32_t w1 = get32(m + 4), p = 8;
    if (moved)
        *moved = 0;
    if (w1 >> 31) {
        uint32_t sh = get32(m + 8), ncopy = (sh >> 1) & 15, nmove = (sh >> 5) & 15;
        p = 12 + 4 * ncopy;
        if (moved && nmove)
            *moved = get32(m + p);
        p += 4 * nmove;
    }
    p = (p + 15) & ~15u;
    return get32(m + p + 8);
}

static char *put_dec(char *o, uint64_t v)
{
    char t[24];
    int n = 0;
    do {
        t[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *o++ = t[--n];
    return o;
}

struct Ctx {
    CPU *c;
    uint32_t h_sm, h_stub, h_wev, h_rev;
    uint64_t hlist; /* guest address of a one-handle list */
};

typedef void (*Body)(struct Ctx *x);

static void b_tick_direct(struct Ctx *x)
{
    x->c->rt->ticks();
}
static void b_tick(struct Ctx *x)
{
    svc(x->c, 0x1E);
}
static void b_info(struct Ctx *x)
{
    x->c->x[1] = 0; /* the core mask */
    x->c->x[2] = 0xFFFF8001u;
    x->c->x[3] = 0;
    svc(x->c, 0x29);
}
static void b_sm(struct Ctx *x)
{
    request(x->c, 0, 0, 1);
    send(x->c, x->h_sm, 0);
}
static void b_stub(struct Ctx *x)
{
    request(x->c, 7, 0, 0);
    send(x->c, x->h_stub, 0);
}
static void b_event(struct Ctx *x)
{
    x->c->x[0] = x->h_wev;
    svc(x->c, 0x11);
    x->c->x[0] = x->h_rev;
    svc(x->c, 0x12);
}
static void b_wait0(struct Ctx *x)
{
    x->c->x[1] = x->hlist;
    x->c->x[2] = 1;
    x->c->x[3] = 0;
    svc(x->c, 0x18);
}

/* Median ns per call of body, in tenths. */
static uint64_t measure(struct Ctx *x, Body body)
{
    uint64_t t[BATCHES];
    for (int i = 0; i < CALLS / 10; i++)
        body(x); /* warm */
    for (int b = 0; b < BATCHES; b++) {
        uint64_t t0 = x->c->rt->ticks();
        for (int i = 0; i < CALLS; i++)
            body(x);
        uint64_t dt = x->c->rt->ticks() - t0;
        /* ticks of 1/19.2 us: tenths of ns per call = dt * 10000 / 19.2 / CALLS */
        t[b] = dt * 100000 / 192 / CALLS;
    }
    for (int i = 1; i < BATCHES; i++)
        for (int j = i; j > 0 && t[j - 1] > t[j]; j--) {
            uint64_t s = t[j];
            t[j] = t[j - 1];
            t[j - 1] = s;
        }
    return t[BATCHES / 2];
}

static void report(CPU *c, const char *name, uint64_t tenths)
{
    char line[96], *o = line;
    o = put_text(o, "bench ");
    o = put_text(o, name);
    o = put_text(o, " ");
    o = put_dec(o, tenths);
    o = put_text(o, "\n");
    say(c, line, (uint64_t)(o - line));
}

static void bench_main(CPU *c, uint64_t addr)
{
    (void)addr;
    struct Ctx x = {c, 0, 0, 0, 0, 0};
    uint64_t name = (c->x[31] - 0x100) & ~15ull;
    const char sm[12] = "sm:";
    for (int i = 0; i < 12; i++)
        c->mem[name + i] = (uint8_t)sm[i];
    c->x[1] = name;
    svc(c, 0x1F);
    x.h_sm = (uint32_t)c->x[1];
    request(c, 1, "bench:x", 0);
    send(c, x.h_sm, &x.h_stub);
    svc(c, 0x45);
    x.h_wev = (uint32_t)c->x[1];
    x.h_rev = (uint32_t)c->x[2];
    x.hlist = c->tpidrro + 0x200;
    put32(c->mem + x.hlist, x.h_rev);

    report(c, "tick_direct", measure(&x, b_tick_direct));
    report(c, "GetSystemTick", measure(&x, b_tick));
    report(c, "GetInfo", measure(&x, b_info));
    report(c, "ipc_sm", measure(&x, b_sm));
    report(c, "ipc_stub", measure(&x, b_stub));
    report(c, "SignalEvent+ClearEvent", measure(&x, b_event));
    report(c, "WaitSynchronization0", measure(&x, b_wait0));

    c->x[0] = 0;
    svc(c, 0x07);
    c->pc = 0;
}

TEST_MODULE(bench_main, 0xBE, 0x4C, "Supervisor Call Benchmark", 0x0100BE4C00000000ull)
