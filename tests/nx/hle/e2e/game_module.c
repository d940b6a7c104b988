/* A hand-written code module standing in for a recompiled game: its one guest function
 * talks to the service manager the way a game's start-up code does (connect to "sm:", ask
 * for services by name, send a command), reports what it got through the debug-output
 * call and exits. Built for the Windows x86-64 target, like every code module. */
#include "../test_module.h"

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

TEST_MODULE(game_main, 0xE2, 0xE0, "Service Test Game", 0x0100E2E000000000ull)
