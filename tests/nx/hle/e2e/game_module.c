/* A hand-written code module standing in for a recompiled game: its one guest function
 * talks to the service manager the way a game's start-up code does (connect to "sm:", ask
 * for services by name, send a command), reports what it got through the debug-output
 * call and exits. Built for the Windows x86-64 target, like every code module. */
#include "nx/runtime/module_abi.h"

#define EXPORT __declspec(dllexport)
#define BASE 0x8000000ull

static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void svc(CPU *c, uint32_t imm)
{
    c->rt->svc(c, imm);
}

/* A CMIF request in the thread-local page: no descriptors, 8 argument bytes. */
static void request(CPU *c, uint32_t cmd, const char *arg8)
{
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 256; i++)
        m[i] = 0;
    put32(m, 4);      /* type: request */
    put32(m + 4, 10); /* 16 alignment reserve + 16 header + 8 arguments */
    put32(m + 16, 0x49434653);
    put32(m + 24, cmd);
    for (int i = 0; i < 8 && arg8 && arg8[i]; i++)
        m[32 + i] = (uint8_t)arg8[i];
}

/* Sends the request on handle h; answers the reply's result (or the kernel's, when it
 * refused) and the first moved handle. */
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

static char *put_text(char *o, const char *s)
{
    while (*s)
        *o++ = *s++;
    return o;
}

static char *put_hex(char *o, uint32_t v)
{
    int started = 0;
    for (int i = 7; i >= 0; i--) {
        uint32_t d = (v >> (4 * i)) & 15;
        if (d || started || i == 0) {
            *o++ = (char)(d < 10 ? '0' + d : 'a' + d - 10);
            started = 1;
        }
    }
    return o;
}

static void say(CPU *c, const char *text, uint64_t len)
{
    uint64_t at = (c->x[31] - 0x2000) & ~15ull;
    for (uint64_t i = 0; i < len; i++)
        c->mem[at + i] = (uint8_t)text[i];
    c->x[0] = at;
    c->x[1] = len;
    svc(c, 0x27);
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    uint64_t name = (c->x[31] - 0x100) & ~15ull;
    const char sm[12] = "sm:";
    for (int i = 0; i < 12; i++)
        c->mem[name + i] = (uint8_t)sm[i];
    c->x[1] = name;
    svc(c, 0x1F);
    uint32_t rc_port = (uint32_t)c->x[0], h_sm = (uint32_t)c->x[1];

    uint32_t h_nifm = 0, h_stub = 0, ignored = 0;
    request(c, 1, "nifm:u");
    uint32_t rc_nifm = send(c, h_sm, &h_nifm);
    request(c, 1, "e2e:none");
    uint32_t rc_stub = send(c, h_sm, &h_stub);
    request(c, 1234, 0);
    uint32_t rc_cmd = send(c, h_stub, &ignored);

    char line[200], *o = line;
    o = put_text(o, "e2e: port ");
    o = put_hex(o, rc_port);
    o = put_text(o, ", nifm:u ");
    o = put_hex(o, rc_nifm);
    o = put_text(o, h_nifm ? " with a handle" : " without a handle");
    o = put_text(o, ", e2e:none ");
    o = put_hex(o, rc_stub);
    o = put_text(o, ", its cmd 1234 -> ");
    o = put_hex(o, rc_cmd);
    o = put_text(o, "\n");
    say(c, line, (uint64_t)(o - line));

    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

static void interp(CPU *c, uint64_t addr)
{
    (void)addr;
    c->pc = 0;
}

static const uint64_t entry_addr[] = {BASE};
static const GuestFn entry_fn[] = {game_main};

static const KivModInfo mods[] = {{
    "main",
    BASE,
    0x4000,
    {0xE2, 0xE0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
     0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,
     0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E},
    0,
    0x1000,
    0x1000,
    0x1000,
    0x2000,
    0x1000,
    0x1000,
    0,
}};

static const KivModule desc = {
    KIV_MODULE_ABI,
    1,
    mods,
    1,
    0,
    entry_addr,
    entry_fn,
    interp,
    BASE,
    BASE + 0x1000,
    "Service Test Game",
    0x0100E2E000000000ull,
    0x40000,
    44,
    0,
    0,
};

EXPORT const KivModule *kiv_module(void)
{
    return &desc;
}
