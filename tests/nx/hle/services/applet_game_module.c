/* A hand-written code module standing in for a recompiled game that asks the software
 * keyboard for text the way a game does: over IPC to "appletOE", turned into a domain, it
 * opens the application proxy and the library-applet creator, asks for a storage far too
 * large to exist, then pushes the keyboard's two storages into a keyboard accessor, pops
 * the answer and reads it, then drives the inline keyboard with one request and reads every
 * reply it queued, and prints the results, the UTF-16 units of the text and the replies
 * through the debug-output call. Built for the Windows x86-64 target. */
#include "../test_module.h"

/* One request: message type, domain object (0: a plain session), command, the process-id
 * flag, one copied handle, A, B and X buffers (address, size), argument bytes and one
 * in-object. */
struct Req {
    uint32_t type, obj, cmd;
    int pid, ncopy;
    uint32_t copy;
    int na, nb, nx;
    uint64_t a[2], b[2], x[2];
    const uint8_t *args;
    uint32_t nargs;
    int nin;
    uint32_t in;
};

static void desc12(uint8_t *m, uint64_t addr, uint64_t size)
{
    put32(m, (uint32_t)size);
    put32(m + 4, (uint32_t)addr);
    put32(m + 8, (uint32_t)((addr >> 36) & 7) << 2 | (uint32_t)((size >> 32) & 15) << 24 |
                     (uint32_t)((addr >> 32) & 15) << 28);
}

static void request(CPU *c, const struct Req *r)
{
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 256; i++)
        m[i] = 0;
    uint32_t p = 8, special = r->pid || r->ncopy;
    if (special) {
        put32(m + 8, (uint32_t)r->pid | (uint32_t)r->ncopy << 1);
        p = 12 + (r->pid ? 8 : 0);
        if (r->ncopy)
            put32(m + p, r->copy), p += 4;
    }
    if (r->nx) {
        put32(m + p, (uint32_t)(r->x[1] << 16) | (uint32_t)((r->x[0] >> 36) & 7) << 6 |
                         (uint32_t)((r->x[0] >> 32) & 15) << 12);
        put32(m + p + 4, (uint32_t)r->x[0]);
        p += 8;
    }
    if (r->na)
        desc12(m + p, r->a[0], r->a[1]), p += 12;
    if (r->nb)
        desc12(m + p, r->b[0], r->b[1]), p += 12;
    uint32_t hdr = (p + 15) & ~15u, sf = hdr, args = (r->nargs + 3) & ~3u;
    if (r->obj) {
        m[hdr] = 1;
        m[hdr + 1] = (uint8_t)r->nin;
        m[hdr + 2] = (uint8_t)(16 + args);
        m[hdr + 3] = (uint8_t)((16 + args) >> 8);
        put32(m + hdr + 4, r->obj);
        sf = hdr + 16;
    }
    put32(m + sf, 0x49434653);
    put32(m + sf + 8, r->cmd);
    for (uint32_t i = 0; i < r->nargs; i++)
        m[sf + 16 + i] = r->args[i];
    if (r->nin)
        put32(m + sf + 16 + args, r->in);
    uint32_t data = 16 + (r->obj ? 16 : 0) + 16 + args + 4 * (uint32_t)r->nin;
    put32(m, r->type | (uint32_t)r->nx << 16 | (uint32_t)r->na << 20 | (uint32_t)r->nb << 24);
    put32(m + 4, data / 4 | special << 31);
}

/* Sends on handle h; answers the result, the first moved handle or (on a domain) the first
 * out-object of a reply without arguments, and the reply's arguments. */
static uint32_t call(CPU *c, uint32_t h, const struct Req *r, uint32_t *got, const uint8_t **out)
{
    request(c, r);
    c->x[0] = h;
    svc(c, 0x21);
    if ((uint32_t)c->x[0] != 0)
        return (uint32_t)c->x[0];
    const uint8_t *m = c->mem + c->tpidrro;
    uint32_t w1 = get32(m + 4), p = 8, moved = 0;
    if (w1 >> 31) {
        uint32_t sh = get32(m + 8), ncopy = (sh >> 1) & 15, nmove = (sh >> 5) & 15;
        p = 12 + 4 * ncopy;
        if (nmove)
            moved = get32(m + p);
        p += 4 * nmove;
    }
    p = (p + 15) & ~15u;
    uint32_t nobj = 0;
    if (r->obj && r->type == 4) {
        nobj = get32(m + p);
        p += 16;
    }
    if (got)
        *got = r->obj && r->type == 4 ? (nobj ? get32(m + p + 16) : 0) : moved;
    if (out)
        *out = m + p + 16;
    return get32(m + p + 8);
}

/* A domain request to object obj with arguments only. */
static uint32_t dcall(CPU *c, uint32_t h, uint32_t obj, uint32_t cmd, const uint8_t *args,
                      uint32_t nargs, uint32_t *got, const uint8_t **out)
{
    struct Req r = {4, obj, cmd};
    r.args = args;
    r.nargs = nargs;
    return call(c, h, &r, got, out);
}

static uint32_t push(CPU *c, uint32_t h, uint32_t acc, uint32_t cmd, uint32_t storage)
{
    struct Req r = {4, acc, cmd};
    r.nin = 1;
    r.in = storage;
    return call(c, h, &r, 0, 0);
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    uint64_t sp = c->x[31] & ~15ull;
    uint64_t name = sp - 0x100, io = sp - 0x8000;
    const char sm[4] = "sm:";
    for (int i = 0; i < 4; i++)
        c->mem[name + i] = (uint8_t)sm[i];
    c->x[1] = name;
    svc(c, 0x1F);
    uint32_t h_sm = (uint32_t)c->x[1], h = 0;

    uint8_t oe[8] = {'a', 'p', 'p', 'l', 'e', 't', 'O', 'E'};
    struct Req get = {4, 0, 1};
    get.args = oe;
    get.nargs = 8;
    uint32_t rc = call(c, h_sm, &get, &h, 0);

    /* The session becomes a domain whose object 1 is the proxy service. */
    struct Req conv = {5, 0, 0};
    rc |= call(c, h, &conv, 0, 0);

    uint8_t zero8[8] = {0};
    struct Req open = {4, 1, 0};
    open.pid = 1;
    open.ncopy = 1;
    open.copy = 0xFFFF8001u;
    open.args = zero8;
    open.nargs = 8;
    uint32_t proxy = 0, creator = 0;
    rc |= call(c, h, &open, &proxy, 0);
    rc |= dcall(c, h, proxy, 11, 0, 0, &creator, 0);

    /* A storage of 2^40 bytes cannot exist. */
    uint8_t size[8];
    le64(size, 1ull << 40);
    uint32_t huge = 0;
    uint32_t rc_huge = dcall(c, h, creator, 10, size, 8, &huge, 0);

    /* The keyboard's common arguments and its configuration (minimum length 1). */
    uint32_t common = 0, config = 0, config_acc = 0;
    le64(size, 0x20);
    rc |= dcall(c, h, creator, 10, size, 8, &common, 0);
    le64(size, 958);
    rc |= dcall(c, h, creator, 10, size, 8, &config, 0);
    rc |= dcall(c, h, config, 0, 0, 0, &config_acc, 0);
    for (int i = 0; i < 958; i++)
        c->mem[io + i] = 0;
    put32(c->mem + io + 944, 1);
    struct Req write = {4, config_acc, 10};
    write.na = 1;
    write.a[0] = io;
    write.a[1] = 958;
    write.nx = 1;
    write.args = zero8;
    write.nargs = 8;
    rc |= call(c, h, &write, 0, 0);

    uint8_t kbd_args[8] = {17, 0, 0, 0, 0, 0, 0, 0};
    uint32_t kbd = 0, answer = 0, answer_acc = 0;
    rc |= dcall(c, h, creator, 0, kbd_args, 8, &kbd, 0);
    rc |= push(c, h, kbd, 100, common);
    rc |= push(c, h, kbd, 100, config);
    rc |= dcall(c, h, kbd, 10, 0, 0, 0, 0);
    uint32_t rc_pop = dcall(c, h, kbd, 101, 0, 0, &answer, 0);
    const uint8_t *out = 0;
    rc |= dcall(c, h, answer, 0, 0, 0, &answer_acc, 0);
    rc |= dcall(c, h, answer_acc, 0, 0, 0, 0, &out);
    uint32_t answer_size = get32(out);
    struct Req read = {4, answer_acc, 11};
    read.nb = 1;
    read.b[0] = io;
    read.b[1] = 2008;
    read.args = zero8;
    read.nargs = 8;
    rc |= call(c, h, &read, 0, 0);

    char line[0x1000], *o = line;
    o = put_text(o, "applet-game: requests ");
    o = put_hex(o, rc);
    o = put_text(o, ", huge storage ");
    o = put_hex(o, rc_huge);
    o = put_text(o, huge ? " with an object" : " without an object");
    o = put_text(o, ", keyboard ");
    o = put_hex(o, rc_pop);
    o = put_text(o, ", ");
    o = put_hex(o, answer_size);
    o = put_text(o, " bytes, result ");
    o = put_hex(o, get32(c->mem + io));
    o = put_text(o, ", text");
    for (int i = 0; i < 1002; i++) {
        const uint8_t *u = c->mem + io + 4 + 2 * i;
        uint32_t unit = (uint32_t)u[0] | (uint32_t)u[1] << 8;
        if (!unit)
            break;
        o = put_text(o, " ");
        o = put_hex(o, unit);
    }
    o = put_text(o, "\n");
    say(c, line, (uint64_t)(o - line));

    /* The inline keyboard: one Calc request that initialises it and asks for text, then
     * every reply it queued: state.type:size. */
    uint8_t inline_args[8] = {17, 0, 0, 0, 1, 0, 0, 0};
    uint32_t ikbd = 0, calc = 0, calc_acc = 0;
    rc = dcall(c, h, creator, 0, inline_args, 8, &ikbd, 0);
    le64(size, 1260);
    rc |= dcall(c, h, creator, 10, size, 8, &calc, 0);
    rc |= dcall(c, h, calc, 0, 0, 0, &calc_acc, 0);
    for (int i = 0; i < 1260; i++)
        c->mem[io + i] = 0;
    put32(c->mem + io, 10);
    put32(c->mem + io + 12, 0x01 | 0x04);
    write.obj = calc_acc;
    write.a[1] = 1260;
    rc |= call(c, h, &write, 0, 0);
    rc |= push(c, h, ikbd, 103, calc);
    o = line;
    o = put_text(o, "applet-game: inline requests ");
    o = put_hex(o, rc);
    o = put_text(o, ", replies");
    for (int n = 0; n < 10; n++) {
        uint32_t reply = 0, reply_acc = 0;
        if (dcall(c, h, ikbd, 104, 0, 0, &reply, 0) != 0)
            break;
        dcall(c, h, reply, 0, 0, 0, &reply_acc, 0);
        dcall(c, h, reply_acc, 0, 0, 0, 0, &out);
        uint32_t reply_size = get32(out);
        read.obj = reply_acc;
        read.b[1] = 8;
        call(c, h, &read, 0, 0);
        o = put_text(o, " ");
        o = put_hex(o, get32(c->mem + io));
        o = put_text(o, ".");
        o = put_hex(o, get32(c->mem + io + 4));
        o = put_text(o, ":");
        o = put_hex(o, reply_size);
    }
    o = put_text(o, "\n");
    say(c, line, (uint64_t)(o - line));

    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE2, 0xE0, "Applet Test Game", 0x0100E2E000002000ull)
