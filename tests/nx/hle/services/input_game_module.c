/* A hand-written code module standing in for a recompiled game that reads its controllers
 * the way a game does: it opens "hid", declares the five styles it supports and the npad
 * ids 0-3 and the handheld id, maps the input shared memory from the applet resource and,
 * step by step as the test says (the go word of its mailbox), reads the newest entry of
 * each lifo it cares about through the sequence protocol and prints what it saw through
 * the debug-output call:
 *
 *   input-game: step S NAME samp N buttons B lx X ly Y rx X ry Y attr A index I count C style T
 *   input-game: step S six samp N acc X Y Z angle Z m M0 M1 M3 M4 M8   (f32 bits)
 *   input-game: step S touch samp N count C attr A id I x X y Y
 *
 * all numbers in hexadecimal. It answers each step in the ack word and exits when the test
 * writes the done word. Built for the Windows x86-64 target, like every code module. */
#include "../test_module.h"

#define MAILBOX (BASE + 0x3000) /* bss: u64 go (the test's), u64 ack (ours) */
#define IDS (BASE + 0x3100)
#define DONE 0xFFFFFFFFull
#define SHM_SIZE 0x40000

static volatile uint64_t *word(CPU *c, uint64_t a)
{
    return (volatile uint64_t *)(c->mem + a);
}

struct Text {
    char buf[400], *o;
};

static void t_put(struct Text *t, const char *s)
{
    t->o = put_text(t->o, s);
}

static void t_hex(struct Text *t, uint32_t v)
{
    t->o = put_hex(t->o, v);
}

static void t_field(struct Text *t, const char *name, uint32_t v)
{
    t_put(t, " ");
    t_put(t, name);
    t_put(t, " ");
    t_hex(t, v);
}

static void t_say(CPU *c, struct Text *t)
{
    t_put(t, "\n");
    say(c, t->buf, (uint64_t)(t->o - t->buf));
    t->o = t->buf;
}

static void t_step(struct Text *t, uint32_t step, const char *name)
{
    t_put(t, "input-game: step ");
    t_hex(t, step);
    t_put(t, " ");
    t_put(t, name);
}

/* The newest entry of the lifo at shm + lifo (entries of size bytes), copied out whole: the
 * sequence word is read before and after the state and must be the same even value. */
static int newest(CPU *c, uint64_t shm, uint64_t lifo, uint64_t size, uint8_t *out, uint32_t *index,
                  uint32_t *count)
{
    for (int tries = 0; tries < 1000; tries++) {
        uint64_t k = *word(c, shm + lifo + 16);
        *index = (uint32_t)k;
        *count = (uint32_t)*word(c, shm + lifo + 24);
        if (k >= 17)
            return 0;
        uint64_t e = shm + lifo + 0x20 + k * size;
        uint64_t s1 = *word(c, e);
        for (uint64_t i = 0; i < size - 8; i += 8)
            le64(out + i, *word(c, e + 8 + i));
        uint64_t s2 = *word(c, e);
        if (!(s1 & 1) && s1 == s2)
            return 1;
    }
    return 0;
}

static uint64_t npad(int entry, uint64_t off)
{
    return 0x9A00 + (uint64_t)entry * 0x5000 + off;
}

static void buttons(CPU *c, uint64_t shm, uint32_t step, const char *name, int entry, uint64_t lifo)
{
    uint8_t st[0x28];
    uint32_t index = 0, count = 0;
    int whole = newest(c, shm, npad(entry, lifo), 0x30, st, &index, &count);
    struct Text t;
    t.o = t.buf;
    t_step(&t, step, whole ? name : "torn");
    t_field(&t, "samp", (uint32_t)get64(st));
    t_field(&t, "buttons", (uint32_t)get64(st + 8));
    t_field(&t, "lx", get32(st + 16));
    t_field(&t, "ly", get32(st + 20));
    t_field(&t, "rx", get32(st + 24));
    t_field(&t, "ry", get32(st + 28));
    t_field(&t, "attr", get32(st + 32));
    t_field(&t, "index", index);
    t_field(&t, "count", count);
    t_field(&t, "style", get32(c->mem + shm + npad(entry, 0)));
    t_say(c, &t);
}

static void sixaxis(CPU *c, uint64_t shm, uint32_t step)
{
    uint8_t st[0x60];
    uint32_t index = 0, count = 0;
    int whole = newest(c, shm, npad(0, 0x1758), 0x68, st, &index, &count);
    struct Text t;
    t.o = t.buf;
    t_step(&t, step, whole ? "six" : "torn");
    t_field(&t, "samp", (uint32_t)get64(st + 8));
    t_field(&t, "acc", get32(st + 16));
    t_put(&t, " ");
    t_hex(&t, get32(st + 20));
    t_put(&t, " ");
    t_hex(&t, get32(st + 24));
    t_field(&t, "angle", get32(st + 48));
    static const int m[5] = {0, 1, 3, 4, 8};
    t_put(&t, " m");
    for (int i = 0; i < 5; i++) {
        t_put(&t, " ");
        t_hex(&t, get32(st + 52 + 4 * m[i]));
    }
    t_say(c, &t);
}

static void touch(CPU *c, uint64_t shm, uint32_t step)
{
    uint8_t st[0x290];
    uint32_t index = 0, count = 0;
    int whole = newest(c, shm, 0x400, 0x298, st, &index, &count);
    struct Text t;
    t.o = t.buf;
    t_step(&t, step, whole ? "touch" : "torn");
    t_field(&t, "samp", (uint32_t)get64(st));
    t_field(&t, "count", (uint32_t)get64(st + 8));
    t_field(&t, "attr", get32(st + 16 + 8));
    t_field(&t, "id", get32(st + 16 + 12));
    t_field(&t, "x", get32(st + 16 + 16));
    t_field(&t, "y", get32(st + 16 + 20));
    t_say(c, &t);
}

static void sleep_1ms(CPU *c)
{
    c->x[0] = 1000000;
    svc(c, 0x0B);
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    uint32_t h_sm = tm_sm(c);
    uint32_t h_hid = tm_service(c, h_sm, "hid");

    /* Full key, handheld, joy dual, left and right; players 1-4 and the handheld id. */
    uint8_t styles[16] = {0x1F};
    struct TmReq r = {100, 1};
    r.args = styles;
    r.nargs = 16;
    uint32_t rc_styles = tm_call(c, h_hid, &r).rc;
    const uint32_t ids[5] = {0, 1, 2, 3, 0x20};
    for (int i = 0; i < 5; i++)
        put32(c->mem + IDS + 4 * i, ids[i]);
    uint8_t aruid[8] = {0};
    struct TmReq q = {102, 1};
    q.nx = 1;
    q.x[0][0] = IDS;
    q.x[0][1] = 20;
    q.args = aruid;
    q.nargs = 8;
    uint32_t rc_ids = tm_call(c, h_hid, &q).rc;
    struct TmReq make = {0, 1};
    make.args = aruid;
    make.nargs = 8;
    struct TmReply res = tm_call(c, h_hid, &make);
    struct TmReq get = {0};
    struct TmReply mem = tm_call(c, res.moved, &get);
    uint64_t shm = 0;
    uint32_t rc_map = tm_map_alias(c, mem.copied, SHM_SIZE, &shm);

    struct Text t;
    t.o = t.buf;
    t_put(&t, "input-game: styles ");
    t_hex(&t, rc_styles);
    t_put(&t, ", ids ");
    t_hex(&t, rc_ids);
    t_put(&t, ", applet resource ");
    t_hex(&t, res.rc);
    t_put(&t, ", memory ");
    t_hex(&t, mem.rc);
    t_put(&t, ", mapped ");
    t_hex(&t, rc_map);
    t_say(c, &t);

    *word(c, MAILBOX + 8) = 1; /* ready */
    for (uint32_t step = 1; rc_map == 0; step++) {
        uint64_t go;
        while ((go = *word(c, MAILBOX)) < step)
            sleep_1ms(c);
        if (go == DONE)
            break;
        buttons(c, shm, step, "full", 0, 0x28);
        buttons(c, shm, step, "handheld", 8, 0x378);
        buttons(c, shm, step, "dual", 1, 0x6C8);
        buttons(c, shm, step, "left", 2, 0xA18);
        buttons(c, shm, step, "right", 3, 0xD68);
        sixaxis(c, shm, step);
        touch(c, shm, step);
        *word(c, MAILBOX + 8) = step + 1;
    }
    t_put(&t, "input-game: done");
    t_say(c, &t);
    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE2, 0xE5, "Input Test Game", 0x0100E2E500000000ull)
