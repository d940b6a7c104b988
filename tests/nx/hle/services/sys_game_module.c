/* A hand-written code module standing in for a recompiled game that uses the system
 * services the way a game does, reporting through the debug-output call:
 * - fonts: from "pl:u" the font block's handle, mapped into the alias region, and for
 *   each of the six fonts the offset and size the service names, checked in the mapped
 *   block: the entry header in front and a TrueType font (sfnt version, a table directory
 *   inside the font, a 'head' table with its magic) at the offset;
 * - time: the system clock and the steady clock of "time:u";
 * - then, until a settings reload turns `auto_stub_ipc` off (a stub command starts to
 *   fail), every 100 ms a stub command, and once it fails both clocks again.
 * Built for the Windows x86-64 target. */
#include "../test_module.h"

#define FONT_BLOCK 0x1100000ull

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The reply of one request: result, first copied and first moved handle, arguments. */
struct Reply {
    uint32_t rc, copied, moved;
    const uint8_t *args;
};

/* A CMIF request with no buffers and nargs argument bytes, sent on handle h. */
static struct Reply call(CPU *c, uint32_t h, uint32_t cmd, const uint8_t *args, uint32_t nargs)
{
    struct Reply r = {0, 0, 0, 0};
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 256; i++)
        m[i] = 0;
    uint32_t padded = (nargs + 3) & ~3u;
    put32(m, 4);
    put32(m + 4, (32 + padded) / 4);
    put32(m + 16, 0x49434653);
    put32(m + 24, cmd);
    for (uint32_t i = 0; i < nargs; i++)
        m[32 + i] = args[i];
    c->x[0] = h;
    svc(c, 0x21);
    if ((uint32_t)c->x[0] != 0) {
        r.rc = (uint32_t)c->x[0];
        return r;
    }
    uint32_t w1 = get32(m + 4), p = 8;
    if (w1 >> 31) {
        uint32_t sh = get32(m + 8), ncopy = (sh >> 1) & 15, nmove = (sh >> 5) & 15;
        p = 12;
        if (ncopy)
            r.copied = get32(m + p);
        p += 4 * ncopy;
        if (nmove)
            r.moved = get32(m + p);
        p += 4 * nmove;
    }
    p = (p + 15) & ~15u;
    r.rc = get32(m + p + 8);
    r.args = m + p + 16;
    return r;
}

static uint32_t open_service(CPU *c, uint32_t h_sm, const char *name)
{
    uint8_t n[8] = {0};
    for (int i = 0; i < 8 && name[i]; i++)
        n[i] = (uint8_t)name[i];
    struct Reply r = call(c, h_sm, 1, n, 8);
    return r.rc ? 0 : r.moved;
}

struct Text {
    char buf[0x1000];
    char *o;
};

static void text_put(struct Text *t, const char *s)
{
    while (*s)
        *t->o++ = *s++;
}

static void text_dec(struct Text *t, uint64_t v)
{
    char d[24];
    int n = 0;
    do {
        d[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *t->o++ = d[--n];
}

static void text_hex(struct Text *t, uint32_t v)
{
    int started = 0;
    for (int i = 7; i >= 0; i--) {
        uint32_t d = (v >> (4 * i)) & 15;
        if (d || started || i == 0) {
            *t->o++ = (char)(d < 10 ? '0' + d : 'a' + d - 10);
            started = 1;
        }
    }
}

static void text_say(CPU *c, struct Text *t)
{
    uint64_t len = (uint64_t)(t->o - t->buf);
    uint64_t at = (c->x[31] - 0x4000) & ~15ull;
    for (uint64_t i = 0; i < len; i++)
        c->mem[at + i] = (uint8_t)t->buf[i];
    c->x[0] = at;
    c->x[1] = len;
    svc(c, 0x27);
    t->o = t->buf;
}

/* A font as any font reader checks one. */
static int truetype(const uint8_t *p, uint64_t n)
{
    if (n < 12 || (be32(p) != 0x00010000 && be32(p) != 0x74727565))
        return 0;
    uint64_t tables = (uint64_t)p[4] << 8 | p[5];
    if (12 + 16 * tables > n)
        return 0;
    for (uint64_t i = 0; i < tables; i++) {
        const uint8_t *e = p + 12 + 16 * i;
        uint64_t off = be32(e + 8), len = be32(e + 12);
        if (off + len > n)
            return 0;
        if (be32(e) == 0x68656164)
            return len >= 16 && be32(p + off + 12) == 0x5F0F3CF5;
    }
    return 0;
}

static void fonts(CPU *c, uint32_t h_sm, struct Text *t)
{
    uint32_t h_pl = open_service(c, h_sm, "pl:u");
    struct Reply r = call(c, h_pl, 4, 0, 0);
    uint32_t h_shm = r.copied;
    c->x[1] = 2; /* the alias region's address */
    c->x[2] = 0xFFFF8001;
    c->x[3] = 0;
    svc(c, 0x29);
    uint64_t at = c->x[1];
    c->x[0] = h_shm;
    c->x[1] = at;
    c->x[2] = FONT_BLOCK;
    c->x[3] = 1;
    svc(c, 0x13);
    uint32_t rc_map = (uint32_t)c->x[0];
    text_put(t, "sys-game: font block ");
    text_hex(t, r.rc);
    text_put(t, ", mapped ");
    text_hex(t, rc_map);
    text_put(t, "\n");
    text_say(c, t);
    if (r.rc || rc_map)
        return;
    const uint8_t *block = c->mem + at;
    for (uint32_t type = 0; type < 6; type++) {
        uint8_t arg[4] = {(uint8_t)type, 0, 0, 0};
        uint32_t off = get32(call(c, h_pl, 3, arg, 4).args);
        uint32_t size = get32(call(c, h_pl, 2, arg, 4).args);
        int entry =
            off >= 8 && off + (uint64_t)size <= FONT_BLOCK && get32(block + off - 8) == 0x18029A7F;
        int ttf = entry && truetype(block + off, size);
        text_put(t, "sys-game: font ");
        text_dec(t, type);
        text_put(t, " at ");
        text_dec(t, off);
        text_put(t, " size ");
        text_dec(t, size);
        text_put(t, entry ? ": entry ok" : ": no entry");
        text_put(t, ttf ? ", truetype ok\n" : ", not truetype\n");
        text_say(c, t);
    }
}

/* The system clock's seconds and the steady clock's, through "time:u". */
static void clocks(CPU *c, uint32_t h_sm, const char *when, struct Text *t)
{
    uint32_t h_time = open_service(c, h_sm, "time:u");
    uint32_t h_sys = call(c, h_time, 0, 0, 0).moved;
    uint32_t h_steady = call(c, h_time, 2, 0, 0).moved;
    struct Reply now = call(c, h_sys, 0, 0, 0);
    uint64_t clock = now.rc ? 0 : get64(now.args);
    struct Reply point = call(c, h_steady, 0, 0, 0);
    uint64_t steady = point.rc ? 0 : get64(point.args);
    text_put(t, "sys-game: ");
    text_put(t, when);
    text_put(t, " clock ");
    text_dec(t, clock);
    text_put(t, " steady ");
    text_dec(t, steady);
    text_put(t, "\n");
    text_say(c, t);
    uint32_t handles[3] = {h_steady, h_sys, h_time};
    for (int i = 0; i < 3; i++) {
        c->x[0] = handles[i];
        svc(c, 0x16);
    }
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    uint64_t name = (c->x[31] & ~15ull) - 0x100;
    const char sm[4] = "sm:";
    for (int i = 0; i < 4; i++)
        c->mem[name + i] = (uint8_t)sm[i];
    c->x[1] = name;
    svc(c, 0x1F);
    uint32_t h_sm = (uint32_t)c->x[1];
    struct Text t;
    t.o = t.buf;

    fonts(c, h_sm, &t);
    clocks(c, h_sm, "start", &t);

    uint32_t h_stub = open_service(c, h_sm, "zz:stub");
    uint32_t polls = 0, rc = 0;
    while (polls < 600 && (rc = call(c, h_stub, 7, 0, 0).rc) == 0) {
        c->x[0] = 100000000;
        svc(c, 0x0B);
        polls++;
    }
    text_put(&t, "sys-game: stub command ");
    text_hex(&t, rc);
    text_put(&t, " after ");
    text_dec(&t, polls);
    text_put(&t, " polls\n");
    text_say(c, &t);
    clocks(c, h_sm, "reloaded", &t);

    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE2, 0xE0, "System Services Test Game", 0x0100E2E000002000ull)
