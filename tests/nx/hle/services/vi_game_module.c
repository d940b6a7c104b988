/* A hand-written code module standing in for a recompiled game that shows pictures the way
 * a game's graphics library does: it opens the display service and a layer, gets the binder,
 * allocates two frame buffers through the GPU driver's memory handles and address space,
 * registers them with the buffer queue, and for three frames dequeues a buffer, draws the
 * frame's pattern into it with the CPU (pitch-linear or block-linear, in the case's pixel
 * format), and queues it with the case's crop and transform behind a fence of its GPU
 * channel: a command list that waits for a syncpoint the game increments only after the
 * queue. Then it sends the buffer queue requests that must be refused, and idles until the
 * test ends it. The case comes from the first file of its RomFS.
 *
 * The pattern is the one tests/common/frame_view.h works out. Built for the Windows x86-64
 * target. */
#include "../test_module.h"

#define CODE(dir, size, type, nr)                                                                  \
    ((uint32_t)(dir) << 30 | (uint32_t)(size) << 16 | (type) << 8 | (nr))
#define RW 3
#define W 1

enum { F_NVMAP = 1, F_AS, F_CTRL, F_GPU };

/* The heap's layout. */
#define HEAP_SIZE 0x1000000ull
#define PARCEL 0x0000u
#define REPLY 0x2000u
#define IN 0x4000u
#define OUT 0x5000u
#define WINDOW 0x6000u
#define CASE 0x7000u
#define LISTS 0x10000u /* one 64 KiB memory handle, mapped for the GPU */
#define FRAME0 0x200000u
#define FRAME1 0x800000u
#define FRAME_MAX 0x600000u
#define BAD_AT 0xE00000u /* a memory handle too small for the frame described */

#define SYNC_GATE 100u /* the syncpoint each command list waits for */

/* The case: size, layout, block height, Android format, crop, transform. */
struct Case {
    uint32_t magic, w, h, layout, bhl, fmt;
    int32_t crop[4];
    uint32_t transform;
};

struct Text {
    char buf[0x400];
    char *o;
};

static void t_put(struct Text *t, const char *s)
{
    while (*s && t->o < t->buf + sizeof t->buf - 16)
        *t->o++ = *s++;
}

static void t_hex(struct Text *t, uint32_t v)
{
    t->o = put_hex(t->o, v);
}

static void t_say(CPU *c, struct Text *t)
{
    say(c, t->buf, (uint64_t)(t->o - t->buf));
    t->o = t->buf;
}

struct Game {
    CPU *c;
    uint64_t heap;
    uint32_t nv, binder;
    struct Text t;
};

static uint32_t ioctl_words(struct Game *g, uint32_t fd, uint32_t code, const uint32_t *in,
                            uint32_t n, uint32_t *res)
{
    for (uint32_t i = 0; i < n; i++)
        put32(g->c->mem + g->heap + IN + 4 * i, in[i]);
    struct TmBuf bi = {g->heap + IN, 4 * n}, bo = {g->heap + OUT, 4 * n}, none = {0, 0};
    return tm_nv_ioctl(g->c, g->nv, 1, fd, code, bi, bo, none, res);
}

static uint32_t out_word(struct Game *g, uint32_t i)
{
    return get32(g->c->mem + g->heap + OUT + 4 * i);
}

/* A memory handle of `size` bytes at heap offset `at`, mapped into the GPU's address space;
 * answers its id (0 on failure) and the GPU address in *va. */
static uint32_t buffer(struct Game *g, uint32_t size, uint32_t at, uint64_t *va)
{
    uint32_t res, in[10];
    in[0] = size;
    in[1] = 0;
    if (ioctl_words(g, F_NVMAP, CODE(RW, 8, 1, 1), in, 2, &res) || res)
        return 0;
    uint32_t h = out_word(g, 1);
    uint64_t addr = g->heap + at;
    uint32_t alloc[8] = {h, 1, 0, 0x1000, 0, 0, (uint32_t)addr, (uint32_t)(addr >> 32)};
    if (ioctl_words(g, F_NVMAP, CODE(RW, 32, 1, 4), alloc, 8, &res) || res)
        return 0;
    uint32_t map[10] = {0, 0, h, 0x10000, 0, 0, 0, 0, 0, 0};
    if (ioctl_words(g, F_AS, CODE(RW, 40, 0x41, 6), map, 10, &res) || res)
        return 0;
    *va = (uint64_t)out_word(g, 8) | (uint64_t)out_word(g, 9) << 32;
    uint32_t id[2] = {0, h};
    if (ioctl_words(g, F_NVMAP, CODE(RW, 8, 1, 14), id, 2, &res) || res)
        return 0;
    return out_word(g, 0);
}

static int32_t transact(struct Game *g, uint32_t code, const uint8_t *payload, uint32_t n)
{
    uint32_t size = tm_parcel(g->c, g->heap + PARCEL, payload, n);
    if (tm_transact(g->c, g->binder, code, g->heap + PARCEL, size, g->heap + REPLY))
        return 0x7FFFFFFE;
    return tm_reply_status(g->c, g->heap + REPLY);
}

static uint32_t reply_word(struct Game *g, uint32_t i)
{
    uint32_t n;
    return get32(tm_reply_data(g->c, g->heap + REPLY, &n) + 4 * i);
}

static uint32_t bytes_per_pixel(uint32_t fmt)
{
    return fmt == 4 ? 2 : fmt == 3 ? 3 : 4;
}

/* The registered buffer description (GraphicBuffer) of a frame in the memory handle id. */
static void describe(uint8_t *d, const struct Case *k, uint32_t id, uint32_t h)
{
    for (uint32_t i = 0; i < 0x170; i++)
        d[i] = 0;
    uint32_t pitch = k->w * bytes_per_pixel(k->fmt);
    put32(d + 4 * 4, k->fmt);
    put32(d + 4 * 11, id);
    put32(d + 4 * 19, k->w);
    put32(d + 4 * 23, k->w);
    put32(d + 4 * 24, h);
    put32(d + 4 * 25, 0xD5);
    put32(d + 4 * 27, k->layout);
    put32(d + 4 * 28, pitch);
    put32(d + 4 * 32, k->bhl);
}

static int32_t set_buffer(struct Game *g, int32_t slot, const struct Case *k, uint32_t id,
                          uint32_t h)
{
    uint8_t p[16 + 0x170];
    put32(p, (uint32_t)slot);
    put32(p + 4, 1);
    put32(p + 8, 0x170);
    put32(p + 12, 0);
    describe(p + 16, k, id, h);
    return transact(g, 14, p, sizeof p);
}

/* The pattern of frame n at (x, y) as 0xRRGGBB. */
static uint32_t pattern(uint32_t x, uint32_t y, uint32_t n)
{
    uint32_t r = (x * 3 + n * 50) & 255, gr = (y * 5 + n * 80) & 255, b = ((x ^ y) + n * 20) & 255;
    return r << 16 | gr << 8 | b;
}

/* Byte (xb, y) of a block-linear surface: 64-byte x 8-row GOBs, 2^bh GOBs to a block. */
static uint64_t gob_offset(uint32_t xb, uint32_t y, uint32_t width_bytes, uint32_t bh)
{
    uint32_t gobs_wide = (width_bytes + 63) / 64, rows = 8u << bh;
    uint64_t block = (uint64_t)(y / rows) * gobs_wide + xb / 64;
    uint32_t x = xb % 64, r = y % 8;
    uint32_t in_gob = (x / 32) * 256 + (r / 2) * 64 + ((x / 16) % 2) * 32 + (r % 2) * 16 + x % 16;
    return block * (512ull << bh) + (y % rows) / 8 * 512 + in_gob;
}

static void draw(struct Game *g, uint32_t at, const struct Case *k, uint32_t n)
{
    uint8_t *base = g->c->mem + g->heap + at;
    uint32_t bpp = bytes_per_pixel(k->fmt), pitch = k->w * bpp;
    for (uint32_t y = 0; y < k->h; y++)
        for (uint32_t x = 0; x < k->w; x++) {
            uint32_t col = pattern(x, y, n), r = col >> 16, gr = col >> 8 & 255, b = col & 255;
            uint8_t px[4] = {(uint8_t)r, (uint8_t)gr, (uint8_t)b, 255};
            if (k->fmt == 5) {
                px[0] = (uint8_t)b;
                px[2] = (uint8_t)r;
            } else if (k->fmt == 4) {
                uint32_t v = (r >> 3) << 11 | (gr >> 2) << 5 | b >> 3;
                px[0] = (uint8_t)v;
                px[1] = (uint8_t)(v >> 8);
            }
            for (uint32_t i = 0; i < bpp; i++) {
                uint32_t xb = x * bpp + i;
                uint64_t o =
                    k->layout == 3 ? gob_offset(xb, y, pitch, k->bhl) : (uint64_t)y * pitch + xb;
                base[o] = px[i];
            }
        }
}

/* Requests the queue must refuse, each answered with the bad-value status (-22), or, without
 * a parcel, with the display's result. Answers how many were answered otherwise. */
static uint32_t refusals(struct Game *g, uint32_t id)
{
    struct Text *t = &g->t;
    uint32_t wrong = 0, rows = 0;
    const int32_t BAD = -22;
    uint8_t p[0x200];
    struct {
        const char *name;
        uint32_t code;
        int32_t slot;
    } slots[] = {
        {"request buffer, slot -1", 1, -1}, {"request buffer, slot 64", 1, 64},
        {"queue, slot -1", 7, -1},          {"queue, slot 64", 7, 64},
        {"cancel, slot -7", 8, -7},         {"cancel, slot 64", 8, 64},
        {"set buffer, slot -1", 14, -1},    {"set buffer, slot 0x7fffffff", 14, 0x7FFFFFFF},
    };
    struct Case k = {0, 64, 64, 1, 0, 1, {0, 0, 0, 0}, 0};
    for (uint32_t i = 0; i < sizeof slots / sizeof slots[0]; i++, rows++) {
        for (uint32_t b = 0; b < sizeof p; b++)
            p[b] = 0;
        put32(p, (uint32_t)slots[i].slot);
        uint32_t n = 4;
        if (slots[i].code == 7) {
            put32(p + 4, 0x54);
            n = 12 + 84;
        } else if (slots[i].code == 14) {
            put32(p + 4, 1);
            put32(p + 8, 0x170);
            describe(p + 16, &k, id, 64);
            n = 16 + 0x170;
        }
        int32_t st = transact(g, slots[i].code, p, n);
        if (st != BAD) {
            t_put(t, "vi-game: ");
            t_put(t, slots[i].name);
            t_put(t, " answered ");
            t_hex(t, (uint32_t)st);
            t_put(t, "\n");
            t_say(g->c, t);
            wrong++;
        }
    }
    /* Parcels whose own fields point outside them. */
    struct {
        const char *name;
        uint32_t at, value;
    } fields[] = {
        {"data offset past the parcel", 4, 0x10000},
        {"data size past the parcel", 0, 0x10000},
        {"token running backwards", 20, (uint32_t)-9},
        {"token past the data", 20, 0x7FFFFFFF},
    };
    for (uint32_t i = 0; i < sizeof fields / sizeof fields[0]; i++, rows++) {
        uint8_t slot0[4] = {0, 0, 0, 0};
        uint32_t size = tm_parcel(g->c, g->heap + PARCEL, slot0, 4);
        put32(g->c->mem + g->heap + PARCEL + fields[i].at, fields[i].value);
        int32_t st = 0x7FFFFFFE;
        if (!tm_transact(g->c, g->binder, 1, g->heap + PARCEL, size, g->heap + REPLY))
            st = tm_reply_status(g->c, g->heap + REPLY);
        if (st != BAD) {
            t_put(t, "vi-game: ");
            t_put(t, fields[i].name);
            t_put(t, " answered ");
            t_hex(t, (uint32_t)st);
            t_put(t, "\n");
            t_say(g->c, t);
            wrong++;
        }
    }
    /* No parcel at all: the display's own result. */
    rows++;
    if (tm_transact(g->c, g->binder, 1, g->heap + PARCEL, 12, g->heap + REPLY) != 626) {
        t_put(t, "vi-game: a transaction without a parcel was not refused\n");
        t_say(g->c, t);
        wrong++;
    }
    t_put(t, "vi-game: ");
    t_hex(t, rows);
    t_put(t, " refusals, ");
    t_hex(t, wrong);
    t_put(t, " wrong\n");
    t_say(g->c, t);
    return wrong;
}

static void fail(struct Game *g, const char *what, uint32_t v)
{
    t_put(&g->t, "vi-game: ");
    t_put(&g->t, what);
    t_put(&g->t, " ");
    t_hex(&g->t, v);
    t_put(&g->t, "\n");
    t_say(g->c, &g->t);
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    struct Game game, *g = &game;
    g->c = c;
    g->t.o = g->t.buf;
    c->x[1] = HEAP_SIZE;
    svc(c, 0x01);
    g->heap = c->x[1];
    uint8_t *h = c->mem + g->heap;

    uint32_t sm = tm_sm(c);
    struct Case k;
    if (tm_romfs_file(c, sm, g->heap + CASE) < sizeof k) {
        fail(g, "no case in the RomFS", 0);
        goto end;
    }
    for (uint32_t i = 0; i < sizeof k; i++)
        ((uint8_t *)&k)[i] = h[CASE + i];

    /* The display, a layer and the binder. */
    uint32_t vi = tm_service(c, sm, "vi:m");
    uint8_t zero[16] = {0};
    struct TmReq open_disp = {2};
    open_disp.args = zero;
    open_disp.nargs = 4;
    uint32_t disp = tm_call(c, vi, &open_disp).moved;
    struct TmReq get_binder = {100};
    g->binder = tm_call(c, disp, &get_binder).moved;
    uint8_t name[64] = "Default";
    struct TmReq open_display = {1010};
    open_display.args = name;
    open_display.nargs = 64;
    struct TmReply rd = tm_call(c, disp, &open_display);
    uint64_t display = rd.rc ? 0 : get64(rd.args);
    uint8_t layer_args[16] = {0};
    le64(layer_args + 8, display);
    struct TmReq layer = {2030};
    layer.args = layer_args;
    layer.nargs = 16;
    layer.nb = 1;
    layer.b[0][0] = g->heap + WINDOW;
    layer.b[0][1] = 0x100;
    struct TmReply rl = tm_call(c, disp, &layer);
    if (!disp || !g->binder || display != 1 || rl.rc || get64(rl.args + 8) != 60 ||
        get32(h + WINDOW + 40) != 0x70736964 /* "disp" */) {
        fail(g, "the display service did not answer as expected", rl.rc);
        goto end;
    }

    /* The GPU driver: files, the address space, the channel and two frame buffers. */
    g->nv = tm_service(c, sm, "nvdrv");
    static const char *const paths[] = {"/dev/nvmap", "/dev/nvhost-as-gpu", "/dev/nvhost-ctrl",
                                        "/dev/nvhost-gpu"};
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t n = 0;
        while (paths[i][n]) {
            h[IN + n] = (uint8_t)paths[i][n];
            n++;
        }
        struct TmIpcReq r = {.cmd = 0, .na = 1};
        r.a[0] = (struct TmBuf){g->heap + IN, n};
        struct TmReply rep = tm_ipc(c, g->nv, &r);
        if (rep.rc || get32(rep.args) != i + 1) {
            fail(g, "a device file did not open", i);
            goto end;
        }
    }
    uint32_t res, init[4] = {0, 0, 0x20000, 0};
    ioctl_words(g, F_AS, CODE(W, 16, 0x41, 9), init, 4, &res);
    uint32_t chan[6] = {0};
    ioctl_words(g, F_GPU, CODE(RW, 24, 0x48, 26), chan, 6, &res);
    uint32_t ch = out_word(g, 3);
    uint64_t lists_va, va0, va1, va_bad;
    uint32_t lists = buffer(g, 0x10000, LISTS, &lists_va);
    uint32_t size =
        k.layout == 3 ? FRAME_MAX : (k.w * k.h * bytes_per_pixel(k.fmt) + 0xFFFF) & ~0xFFFFu;
    uint32_t id0 = buffer(g, size, FRAME0, &va0), id1 = buffer(g, size, FRAME1, &va1);
    uint32_t id_bad = buffer(g, 0x1000, BAD_AT, &va_bad);
    if (!lists || !id0 || !id1 || !id_bad || !ch || size > FRAME_MAX) {
        fail(g, "the buffers could not be made", size);
        goto end;
    }

    /* The buffer queue: connect, register both buffers. */
    uint8_t connect[12] = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    if (transact(g, 10, connect, 12) != 0) {
        fail(g, "connect failed", 0);
        goto end;
    }
    const uint32_t ids[2] = {id0, id1}, frames[2] = {FRAME0, FRAME1};
    for (int32_t s = 0; s < 2; s++)
        if (set_buffer(g, s, &k, ids[s], k.h) != 0) {
            fail(g, "a buffer was not registered", (uint32_t)s);
            goto end;
        }

    /* Three frames, each behind a fence its channel meets only once the game increments the
     * gate syncpoint, which it does after queueing: until then the frame is not shown (the
     * buffer event stays clear), and once it is, the event comes. */
    uint8_t type[8] = {1, 0, 0, 0, 0x0F, 0, 0, 0};
    struct TmReq get_event = {2};
    get_event.args = type;
    get_event.nargs = 8;
    uint32_t shown_ev = tm_call(c, g->binder, &get_event).copied;
    uint64_t handles = (c->x[31] & ~15ull) - 0x300;
    put32(c->mem + handles, shown_ev);
    uint32_t held = 0;
    for (uint32_t n = 1; n <= 3; n++) {
        if (transact(g, 3, 0, 0) != 0) {
            fail(g, "dequeue failed for frame", n);
            goto end;
        }
        int32_t slot = (int32_t)reply_word(g, 0);
        if (slot < 0 || slot > 1) {
            fail(g, "dequeue answered slot", (uint32_t)slot);
            goto end;
        }
        draw(g, frames[slot], &k, n);

        uint32_t list = LISTS + 0x40 * n;
        const uint32_t words[5] = {0x2002001C, n, SYNC_GATE << 8, 0x2001001D, ch << 8 | 1};
        for (uint32_t i = 0; i < 5; i++)
            put32(h + list + 4 * i, words[i]);
        uint64_t lva = lists_va + 0x40 * n;
        uint32_t submit[8] = {
            0, 0, 1, 0x100, 0, 1, (uint32_t)lva, (uint32_t)(lva >> 32) | 5u << 10};
        if (ioctl_words(g, F_GPU, CODE(RW, 32, 0x48, 8), submit, 8, &res) || res) {
            fail(g, "the command list was not submitted", res);
            goto end;
        }
        uint32_t fence_id = out_word(g, 4), fence_value = out_word(g, 5);

        uint8_t q[12 + 84];
        for (uint32_t i = 0; i < sizeof q; i++)
            q[i] = 0;
        put32(q, (uint32_t)slot);
        put32(q + 4, 0x54);
        uint8_t *in = q + 12;
        for (int i = 0; i < 4; i++)
            put32(in + 4 * (3 + i), (uint32_t)k.crop[i]);
        put32(in + 4 * 8, k.transform);
        put32(in + 4 * 11, 1);
        put32(in + 4 * 12, 1);
        put32(in + 4 * 13, fence_id);
        put32(in + 4 * 14, fence_value);
        for (int i = 1; i < 4; i++)
            put32(in + 4 * (13 + 2 * i), 0xFFFFFFFF);
        c->x[0] = shown_ev;
        svc(c, 0x12);
        if (transact(g, 7, q, sizeof q) != 0) {
            fail(g, "queue failed for frame", n);
            goto end;
        }
        c->x[1] = handles;
        c->x[2] = 1;
        c->x[3] = 20000000;
        svc(c, 0x18);
        if ((uint32_t)c->x[0] == 0)
            fail(g, "shown before its fence: frame", n);
        else
            held++;
        uint32_t gate[1] = {SYNC_GATE};
        ioctl_words(g, F_CTRL, CODE(RW, 4, 0, 21), gate, 1, &res);
        c->x[1] = handles;
        c->x[2] = 1;
        c->x[3] = 2000000000;
        svc(c, 0x18);
        if ((uint32_t)c->x[0] != 0)
            fail(g, "not shown after its fence: frame", n);
    }
    t_put(&g->t, "vi-game: ");
    t_hex(&g->t, held);
    t_put(&g->t, " frames held behind their fences\n");
    t_say(c, &g->t);
    /* The other buffer is free at once; the last frame's only once it was shown. */
    for (int i = 0; i < 2; i++)
        if (transact(g, 3, 0, 0) != 0) {
            fail(g, "a dequeue after the frames failed", (uint32_t)i);
            goto end;
        }
    t_put(&g->t, "vi-game: 3 frames shown\n");
    t_say(c, &g->t);

    /* A frame described larger than its memory is not shown. */
    if (set_buffer(g, 2, &k, id_bad, k.h) != 0 || transact(g, 3, 0, 0) != 0 ||
        reply_word(g, 0) != 2) {
        fail(g, "the third buffer was not dequeued", 0);
        goto end;
    }
    {
        uint8_t q[12 + 84] = {2, 0, 0, 0, 0x54};
        transact(g, 7, q, sizeof q);
        transact(g, 3, 0, 0); /* back once it was handled */
    }
    refusals(g, id0);
    t_put(&g->t, "vi-game: idle\n");
    t_say(c, &g->t);
    /* The test ends the run; this only bounds it. */
    for (int i = 0; i < 3000; i++) {
        c->x[0] = 10000000;
        svc(c, 0x0B);
    }
end:
    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE2, 0xE5, "Display Test Game", 0x0100E2E500005100ull)
