/* A hand-written code module standing in for a recompiled game that drives the GPU driver
 * service the way a game's graphics library does: it opens every device file, runs a table
 * of control codes through the IPC layer with the library's buffer forms and compares each
 * reply byte for byte with the table (memory handles, the address space, syncpoints and
 * their events, what it is told about the GPU, channel submissions and their fences, and
 * requests the service must refuse), waits on a syncpoint event, and reports through the
 * debug-output call. Built for the Windows x86-64 target. */
#include "../test_module.h"

#define CODE(dir, size, type, nr)                                                                  \
    ((uint32_t)(dir) << 30 | (uint32_t)(size) << 16 | (type) << 8 | (nr))
#define RW 3
#define R 2
#define W 1

/* Words that stand for addresses known only at run time: the low and high word of the
 * heap block plus the marker's low 16 bits in pages. */
#define HEAP_LO(page) (0xAAAA0000u | (page))
#define HEAP_HI 0xAAAB0000u

enum { F_NVMAP = 1, F_AS, F_CTRL, F_CTRLGPU, F_GPU, F_NVDEC, F_VIC, F_OTHER, F_BAD = 200 };

static const char *const k_paths[] = {
    "/dev/nvmap",      "/dev/nvhost-as-gpu", "/dev/nvhost-ctrl", "/dev/nvhost-ctrl-gpu",
    "/dev/nvhost-gpu", "/dev/nvhost-nvdec",  "/dev/nvhost-vic",  "/dev/nvhost-ctrl-gpux",
};

/* Command lists in the heap, which the address-space steps map at GPU 0x400100000: a
 * no-op word, five increments of the channel's syncpoint (20), and a semaphore release at
 * GPU 0x400109000 followed by one increment. As GPFIFO entries: low word, high word. */
#define LIST_AT 0x8000u
#define LIST_NOP 0x00108000u, 0x404u
#define LIST_FIVE 0x00108010u, 0x1804u
#define LIST_RELEASE 0x00108040u, 0x1C04u
static const uint32_t k_lists[] = {
    0, 0, 0, 0, 0x6005001D, 0x1401, 0x1401,     0x1401, 0x1401,     0x1401,     0,      0,
    0, 0, 0, 0, 0x20040004, 4,      0x00109000, 0x1234, 0x01000002, 0x2001001D, 0x1401,
};
#define SEM_AT 0x9000u

struct Step {
    const char *name;
    uint32_t fd, cmd, code;
    uint32_t nin;
    uint32_t in[16];
    uint32_t res;
    uint32_t nout; /* output words compared (the output buffer is nin words) */
    uint32_t out[44];
    uint32_t nextra; /* cmd 11: extra input words; cmd 12: extra output words compared */
    uint32_t extra[40];
};

/* The characteristics record the game is told. */
#define CHARS                                                                                      \
    0x120, 0xB, 0xA1, 1, 0x40000, 0, 0, 0, 2, 0x20, 0x20000, 0x20000, 0x1B, 0x30000, 1, 0x503,     \
        0x503, 0x80, 40, 0, 0x55, 0, 0x902D, 0xB197, 0xB1C0, 0xB06F, 0xA140, 0xB0B5, 1, 0, 2, 1,   \
        0, 1, 0x21D70, 0, 0x30326D67, 0x62, 0, 0

static const struct Step k_steps[] = {
    /* Memory handles: create, allocate in the heap, look up, two references, free. */
    {"nvmap create", F_NVMAP, 1, CODE(RW, 8, 1, 1), 2, {0x10000, 0}, 0, 2, {0x10000, 1}},
    {"nvmap alloc",
     F_NVMAP,
     1,
     CODE(RW, 32, 1, 4),
     8,
     {1, 1, 0, 0x1000, 0, 0, HEAP_LO(0), HEAP_HI},
     0,
     8,
     {1, 1, 0, 0x1000, 0, 0, HEAP_LO(0), HEAP_HI}},
    {"nvmap get id", F_NVMAP, 1, CODE(RW, 8, 1, 14), 2, {0, 1}, 0, 2, {1, 1}},
    {"nvmap from id", F_NVMAP, 1, CODE(RW, 8, 1, 3), 2, {1, 0}, 0, 2, {1, 1}},
    {"nvmap param size", F_NVMAP, 1, CODE(RW, 12, 1, 9), 3, {1, 1, 0}, 0, 3, {1, 1, 0x10000}},
    {"nvmap param address", F_NVMAP, 1, CODE(RW, 12, 1, 9), 3, {1, 3, 0}, 0, 3, {1, 3, HEAP_LO(0)}},
    {"nvmap free, one reference left",
     F_NVMAP,
     1,
     CODE(RW, 24, 1, 5),
     6,
     {1, 0, 0, 0, 0, 0},
     0,
     6,
     {1, 0, HEAP_LO(0), HEAP_HI, 0x10000, 0}},
    {"nvmap create a second", F_NVMAP, 1, CODE(RW, 8, 1, 1), 2, {0x1000, 0}, 0, 2, {0x1000, 2}},
    {"nvmap free it",
     F_NVMAP,
     1,
     CODE(RW, 24, 1, 5),
     6,
     {2, 0, 0, 0, 0, 0},
     0,
     6,
     {2, 0, 0, 0, 0x1000, 0}},
    {"nvmap free it again",
     F_NVMAP,
     1,
     CODE(RW, 24, 1, 5),
     6,
     {2, 0, 0, 0, 0, 0},
     1,
     6,
     {2, 0, 0, 0, 0, 0}},
    /* The address space: 128 KiB big pages, the regions, a reservation and mappings. */
    {"as init", F_AS, 1, CODE(W, 16, 0x41, 9), 4, {0, 0, 0x20000, 0}, 0, 0, {0}},
    {"as regions",
     F_AS,
     12,
     CODE(RW, 64, 0x41, 8),
     16,
     {0},
     0,
     16,
     {0, 0, 48, 0, 0x4000000, 0, 4096, 0, 0x3FFBFFF, 0, 0, 4, 0x20000, 0, 0x1BFFF, 0},
     12,
     {0x4000000, 0, 4096, 0, 0x3FFBFFF, 0, 0, 4, 0x20000, 0, 0x1BFFF, 0}},
    {"as reserve 1 MiB",
     F_AS,
     1,
     CODE(RW, 24, 0x41, 2),
     6,
     {16, 0x10000, 0, 0, 0, 0},
     0,
     6,
     {16, 0x10000, 0, 0, 0, 4}},
    {"as map fixed into it",
     F_AS,
     1,
     CODE(RW, 40, 0x41, 6),
     10,
     {1, 0, 1, 0x1000, 0, 0, 0x3000, 0, 0x10000, 4},
     0,
     10,
     {1, 0, 1, 0x1000, 0, 0, 0x3000, 0, 0x10000, 4}},
    {"as map in space of its own",
     F_AS,
     1,
     CODE(RW, 40, 0x41, 6),
     10,
     {0, 0, 1, 0x10000, 0, 0, 0, 0, 0, 0},
     0,
     10,
     {0, 0, 1, 0x10000, 0, 0, 0, 0, 0x100000, 4}},
    {"as unmap it", F_AS, 1, CODE(RW, 8, 0x41, 5), 2, {0x100000, 4}, 0, 2, {0x100000, 4}},
    {"as map again where it was",
     F_AS,
     1,
     CODE(RW, 40, 0x41, 6),
     10,
     {0, 0, 1, 0x10000, 0, 0, 0, 0, 0, 0},
     0,
     10,
     {0, 0, 1, 0x10000, 0, 0, 0, 0, 0x100000, 4}},
    {"as remap one big page, and one past the space",
     F_AS,
     1,
     CODE(RW, 40, 0x41, 20),
     10,
     {0, 1, 0, 0x20001, 1, 0, 1, 0, 0xFFFFFFFF, 2},
     0,
     0,
     {0}},
    {"as map fixed past the space",
     F_AS,
     1,
     CODE(RW, 40, 0x41, 6),
     10,
     {1, 0, 1, 0x1000, 0, 0, 0x2000, 0, 0xFFFFF000, 0xFF},
     4,
     0,
     {0}},
    {"as reserve more than the space",
     F_AS,
     1,
     CODE(RW, 24, 0x41, 2),
     6,
     {0xFFFFFFFF, 0x20000, 0, 0, 0, 0},
     4,
     0,
     {0}},
    /* Syncpoints: read, increment, a timed-out wait, an event, the maximum. */
    {"ctrl read", F_CTRL, 1, CODE(RW, 8, 0, 20), 2, {25, 0}, 0, 2, {25, 0}},
    {"ctrl increment", F_CTRL, 1, CODE(RW, 4, 0, 21), 1, {25}, 0, 1, {25}},
    {"ctrl read again", F_CTRL, 1, CODE(RW, 8, 0, 20), 2, {25, 0}, 0, 2, {25, 1}},
    {"ctrl wait 10 ms", F_CTRL, 1, CODE(RW, 16, 0, 22), 4, {25, 5, 10, 0}, 5, 4, {25, 5, 10, 1}},
    {"ctrl register event 3", F_CTRL, 1, CODE(W, 4, 0, 31), 1, {3}, 0, 0, {0}},
    {"ctrl arm event 3",
     F_CTRL,
     1,
     CODE(RW, 16, 0, 30),
     4,
     {25, 2, 0, 3},
     5,
     4,
     {25, 2, 0, 0x10190003}},
    {"ctrl increment to signal it", F_CTRL, 1, CODE(RW, 4, 0, 21), 1, {25}, 0, 1, {25}},
    {"ctrl read maximum", F_CTRL, 1, CODE(RW, 8, 0, 26), 2, {25, 0}, 0, 2, {25, 2}},
    {"ctrl event wait, reached",
     F_CTRL,
     1,
     CODE(RW, 16, 0, 29),
     4,
     {25, 2, 0, 0},
     0,
     4,
     {25, 2, 0, 2}},
    {"ctrl event wait 10 ms",
     F_CTRL,
     1,
     CODE(RW, 16, 0, 29),
     4,
     {25, 9, 10, 0},
     5,
     4,
     {25, 9, 10, 2}},
    {"ctrl syncpoint 300", F_CTRL, 1, CODE(RW, 8, 0, 20), 2, {300, 0}, 4, 2, {300, 0}},
    {"ctrl unknown code", F_CTRL, 1, CODE(RW, 4, 0, 0x77), 1, {7}, 0, 1, {7}},
    /* What the game is told about the GPU. */
    {"ctrl-gpu zcull size", F_CTRLGPU, 1, CODE(R, 4, 0x47, 1), 1, {0}, 0, 1, {0x28000}},
    {"ctrl-gpu zcull info",
     F_CTRLGPU,
     1,
     CODE(R, 40, 0x47, 2),
     10,
     {0},
     0,
     10,
     {32, 32, 1024, 2048, 32, 32, 192, 32, 64, 16}},
    {"ctrl-gpu characteristics",
     F_CTRLGPU,
     12,
     CODE(RW, 176, 0x47, 5),
     44,
     {0},
     0,
     44,
     {160, 0, 0, 0, CHARS},
     40,
     {CHARS}},
    /* A channel: its syncpoint, submissions and their fences. */
    {"gpu channel syncpoint", F_GPU, 1, CODE(RW, 24, 0x48, 26), 6, {0}, 0, 6, {0, 0, 0, 20, 0, 0}},
    {"gpu submit, two increments",
     F_GPU,
     1,
     CODE(RW, 32, 0x48, 8),
     8,
     {0, 0, 1, 2, 0, 0, LIST_NOP},
     0,
     8,
     {0, 0, 1, 2, 20, 2, LIST_NOP}},
    {"gpu submit, five of its own and two",
     F_GPU,
     1,
     CODE(RW, 32, 0x48, 8),
     8,
     {0, 0, 1, 0x102, 0, 5, LIST_FIVE},
     0,
     8,
     {0, 0, 1, 0x102, 20, 9, LIST_FIVE}},
    {"gpu submit behind a fence",
     F_GPU,
     1,
     CODE(RW, 32, 0x48, 8),
     8,
     {0, 0, 1, 1, 20, 9, LIST_NOP},
     0,
     8,
     {0, 0, 1, 1, 20, 9, LIST_NOP}},
    {"gpu submit from the extra buffer",
     F_GPU,
     11,
     CODE(RW, 24, 0x48, 27),
     6,
     {0, 0, 2, 2, 0, 0},
     0,
     6,
     {0, 0, 2, 2, 20, 11},
     4,
     {LIST_NOP, LIST_NOP}},
    {"gpu submission shorter than its header",
     F_GPU,
     1,
     CODE(RW, 16, 0x48, 8),
     4,
     {0, 0, 1, 2},
     4,
     4,
     {0, 0, 1, 2}},
    /* Files the service must refuse or ignore. */
    {"a descriptor that is not open", F_BAD, 1, CODE(RW, 8, 0, 20), 2, {25, 0}, 8, 0, {0}},
    {"a file of no known device", F_OTHER, 1, CODE(RW, 4, 0x12, 1), 1, {5}, 0, 1, {5}},
    {"a video device", F_VIC, 1, CODE(RW, 8, 0, 3), 2, {0, 5}, 0, 2, {0, 0}},
};

struct Text {
    char buf[0x800];
    char *o;
};

static void text_put(struct Text *t, const char *s)
{
    while (*s && t->o < t->buf + sizeof t->buf - 16)
        *t->o++ = *s++;
}

static void text_hex(struct Text *t, uint32_t v)
{
    t->o = put_hex(t->o, v);
}

static void text_say(CPU *c, struct Text *t)
{
    say(c, t->buf, (uint64_t)(t->o - t->buf));
    t->o = t->buf;
}

static uint32_t resolve(uint32_t w, uint64_t heap)
{
    if ((w & 0xFFFF0000u) == 0xAAAA0000u)
        return (uint32_t)(heap + ((uint64_t)(w & 0xFFFF) << 12));
    if (w == HEAP_HI)
        return (uint32_t)(heap >> 32);
    return w;
}

/* Compares n words at p with the expected ones; reports the first that differs. */
static int same(CPU *c, struct Text *t, const char *name, const char *what, const uint8_t *p,
                const uint32_t *want, uint32_t n, uint64_t heap)
{
    for (uint32_t i = 0; i < n; i++) {
        uint32_t got = get32(p + 4 * i), w = resolve(want[i], heap);
        if (got != w) {
            text_put(t, "nvdrv-game: ");
            text_put(t, name);
            text_put(t, ": ");
            text_put(t, what);
            text_put(t, " word ");
            text_hex(t, i);
            text_put(t, " is ");
            text_hex(t, got);
            text_put(t, ", not ");
            text_hex(t, w);
            text_put(t, "\n");
            text_say(c, t);
            return 0;
        }
    }
    return 1;
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    struct Text t;
    t.o = t.buf;
    c->x[1] = 0x200000;
    svc(c, 0x01); /* the heap: guest memory of the game's own for handles and buffers */
    uint64_t heap = c->x[1];
    struct TmBuf in = {heap + 0x100000, 0}, out = {heap + 0x104000, 0},
                 extra = {heap + 0x108000, 0}, path = {heap + 0x10C000, 0};
    for (uint32_t i = 0; i < sizeof k_lists / 4; i++)
        put32(c->mem + heap + LIST_AT + 4 * i, k_lists[i]);
    put32(c->mem + heap + SEM_AT, 0);
    uint32_t sm = tm_sm(c), nv = tm_service(c, sm, "nvdrv");
    uint32_t wrong = 0, steps = 0;

    for (uint32_t i = 0; i < sizeof k_paths / sizeof k_paths[0]; i++, steps++) {
        const char *p = k_paths[i];
        uint32_t n = 0;
        while (p[n]) {
            c->mem[path.addr + n] = (uint8_t)p[n];
            n++;
        }
        struct TmIpcReq r = {.cmd = 0, .na = 1};
        r.a[0] = (struct TmBuf){path.addr, n};
        struct TmReply rep = tm_ipc(c, nv, &r);
        uint32_t want[2] = {i + 1, 0};
        if (rep.rc || !same(c, &t, p, "open", rep.args, want, 2, heap))
            wrong++;
    }

    uint32_t h_event = 0;
    for (uint32_t k = 0; k < sizeof k_steps / sizeof k_steps[0]; k++, steps++) {
        const struct Step *s = &k_steps[k];
        for (uint32_t i = 0; i < 44; i++)
            put32(c->mem + in.addr + 4 * i, i < s->nin ? resolve(s->in[i], heap) : 0);
        for (uint32_t i = 0; i < 48; i++) {
            put32(c->mem + out.addr + 4 * i, 0xEEEEEEEE);
            put32(c->mem + extra.addr + 4 * i,
                  s->cmd == 11 && i < s->nextra ? s->extra[i] : 0xEEEEEEEE);
        }
        in.size = out.size = 4 * s->nin;
        extra.size = 4 * s->nextra;
        uint32_t res = 0;
        uint32_t rc = tm_nv_ioctl(c, nv, s->cmd, s->fd, s->code, in, out, extra, &res);
        int ok = rc == 0;
        if (ok && res != s->res) {
            uint32_t got = res;
            ok = same(c, &t, s->name, "result", (const uint8_t *)&got, &s->res, 1, heap);
        }
        ok = ok && same(c, &t, s->name, "output", c->mem + out.addr, s->out, s->nout, heap);
        ok = ok && same(c, &t, s->name, "past the output", c->mem + out.addr + 4 * s->nin,
                        (const uint32_t[]){0xEEEEEEEE}, 1, heap);
        if (s->cmd == 12)
            ok = ok && same(c, &t, s->name, "extra output", c->mem + extra.addr, s->extra,
                            s->nextra, heap);
        if (!ok)
            wrong++;

        if (s->code == CODE(W, 4, 0, 31)) {
            /* The registered slot's event, as the game asks for it. */
            uint8_t args[8];
            put32(args, F_CTRL);
            put32(args + 4, 0x10000003);
            struct TmIpcReq r = {.cmd = 4, .args = args, .nargs = 8};
            struct TmReply rep = tm_ipc(c, nv, &r);
            h_event = rep.copied;
            if (rep.rc || get32(rep.args) != 0 || !h_event)
                wrong++;
            steps++;
        }
        if (k > 0 && k_steps[k - 1].code == CODE(RW, 16, 0, 30)) {
            /* The increment just made reached the armed threshold: the event is signalled. */
            uint64_t hs = (c->x[31] & ~15ull) - 0x200;
            put32(c->mem + hs, h_event);
            c->x[1] = hs;
            c->x[2] = 1;
            c->x[3] = 100000000;
            svc(c, 0x18);
            if ((uint32_t)c->x[0] != 0) {
                text_put(&t, "nvdrv-game: the syncpoint event was not signalled: ");
                text_hex(&t, (uint32_t)c->x[0]);
                text_put(&t, "\n");
                text_say(c, &t);
                wrong++;
            }
            steps++;
        }
    }

    /* A command list that releases a semaphore and increments the channel's syncpoint; its
     * fence comes back reached within the wait. */
    {
        uint8_t *a = c->mem + in.addr;
        uint32_t sub[8] = {0, 0, 1, 0x100, 0, 1, LIST_RELEASE};
        for (uint32_t i = 0; i < 8; i++)
            put32(a + 4 * i, sub[i]);
        in.size = out.size = 32;
        uint32_t res = 0, rc = tm_nv_ioctl(c, nv, 1, F_GPU, CODE(RW, 32, 0x48, 8), in, out,
                                           (struct TmBuf){0, 0}, &res);
        uint32_t id = get32(c->mem + out.addr + 16), value = get32(c->mem + out.addr + 20);
        uint32_t wait[4] = {id, value, 2000, 0};
        for (uint32_t i = 0; i < 4; i++)
            put32(a + 4 * i, wait[i]);
        in.size = out.size = 16;
        c->x[0] = 0;
        svc(c, 0x1E); /* the system tick, 19.2 MHz */
        uint64_t t0 = c->x[0];
        uint32_t wres = 0, wrc = tm_nv_ioctl(c, nv, 1, F_CTRL, CODE(RW, 16, 0, 22), in, out,
                                             (struct TmBuf){0, 0}, &wres);
        svc(c, 0x1E);
        uint64_t ms = (c->x[0] - t0) / 19200;
        text_put(&t, "nvdrv-game: gpu fence ");
        text_hex(&t, id);
        text_put(&t, ":");
        text_hex(&t, value);
        text_put(&t, " submitted ");
        text_hex(&t, rc | res);
        text_put(&t, ", waited ");
        text_hex(&t, wrc | wres);
        text_put(&t, ms < 1000 ? " in time" : " too long");
        text_put(&t, ", semaphore ");
        text_hex(&t, get32(c->mem + heap + SEM_AT));
        text_put(&t, "\n");
        text_say(c, &t);
        steps++;
    }

    for (uint32_t fd = 1; fd <= 8; fd++, steps++) {
        uint8_t args[4];
        put32(args, fd);
        struct TmIpcReq r = {.cmd = 2, .args = args, .nargs = 4};
        struct TmReply rep = tm_ipc(c, nv, &r);
        if (rep.rc || get32(rep.args) != 0)
            wrong++;
    }
    uint8_t args[4];
    put32(args, 1);
    struct TmIpcReq again = {.cmd = 2, .args = args, .nargs = 4};
    struct TmReply rep = tm_ipc(c, nv, &again);
    if (rep.rc || get32(rep.args) != 8)
        wrong++;
    steps++;

    text_put(&t, "nvdrv-game: ");
    text_hex(&t, steps);
    text_put(&t, " steps, ");
    text_hex(&t, wrong);
    text_put(&t, " wrong\n");
    text_say(c, &t);

    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE2, 0xE0, "GPU Driver Test Game", 0x0100E2E000004600ull)
