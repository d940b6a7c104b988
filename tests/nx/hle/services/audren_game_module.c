/* A hand-written code module standing in for a recompiled game that plays its sound
 * through the audio renderer, the way a game does. It asks the audio device what it is,
 * then plays each case of the one file of its RomFS root (written by the test from its
 * table of graphs): the case's memory goes into a pool region of the heap, a work buffer
 * is lent as transfer memory, the renderer is opened, the initial update sent, and then,
 * frame by frame on the renderer's event, the renderer is stopped, the due updates (or a
 * poll) are sent, the aux send ring is copied into the return ring a fixed number of
 * frames later, and the renderer is started again. Stopping first makes each update land
 * before a known frame, which the status's frame count tells. At the end it prints what
 * the test needs to check the case against its model: the results, the frames the
 * updates landed before, the late aux frames, the voice's status and digests of the
 * circular-buffer sink's buffer and the capture ring. Built for the Windows x86-64
 * target. */
#include "../test_module.h"

#define HEAP_SIZE 0x1000000ull
#define WINDOW 0x310000ull /* the pool region: the pool and the stray address past it */
#define STRAY 0x300000ull

static uint64_t fnv(const uint8_t *p, uint64_t n, uint64_t h)
{
    for (uint64_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

static void copy(uint8_t *d, const uint8_t *s, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        d[i] = s[i];
}

static uint32_t plain(CPU *c, uint32_t h, uint32_t cmd)
{
    struct TmReq r = {cmd};
    return tm_call(c, h, &r).rc;
}

/* An update from the file: copied to in with the base added to its address words. */
static uint64_t place(CPU *c, const uint8_t *file, const uint8_t *rec, uint64_t in, uint64_t base)
{
    uint32_t off = get32(rec), size = get32(rec + 4), rel = get32(rec + 8), nrel = get32(rec + 12);
    uint8_t *m = c->mem + in;
    copy(m, file + off, size);
    for (uint32_t i = 0; i < nrel; i++) {
        uint32_t at = get32(file + rel + 4 * i);
        le64(m + at, get64(m + at) + base);
    }
    return size;
}

static uint32_t update(CPU *c, uint32_t h, uint64_t in, uint64_t in_size, uint64_t out,
                       uint32_t out_size)
{
    struct TmIpcReq r = {.cmd = 4, .na = 1, .nb = 2};
    r.a[0].addr = in;
    r.a[0].size = in_size;
    r.b[0].addr = out;
    r.b[0].size = out_size;
    r.b[1].addr = out + 0x8000;
    r.b[1].size = 0x100;
    return tm_ipc(c, h, &r).rc;
}

static void wait_event(CPU *c, uint32_t ev, uint64_t handles)
{
    put32(c->mem + handles, ev);
    c->x[1] = handles;
    c->x[2] = 1;
    c->x[3] = 100000000;
    svc(c, 0x18);
    c->x[0] = ev;
    svc(c, 0x17);
}

/* A case record (128 bytes of u32): 0 name, 4 parameters, 8 image, 12 image size, 16 the
 * initial update (offset, size, relocation table, count), 32 the poll update, 48 steps,
 * 52 step count, 56 frames, 60 circular buffer, 64 its bytes compared, 72 aux send, 76
 * aux return, 80 aux ring length, 84 aux channels, 88 aux latency, 92 capture ring, 96 its
 * length, 100 voice 0's status in the status buffer, 104 the status size, 108 samples a
 * frame, 112 device case. A step (40 bytes): at, update (offset, size, relocations,
 * count), bytes sent, the poll update from then on (offset, size, relocations, count). */
static void play(CPU *c, uint32_t h_ar, const uint8_t *file, const uint8_t *cr, uint32_t index,
                 uint64_t work, struct TmText *t)
{
    const uint8_t *params = file + get32(cr + 4);
    uint64_t base = work + 0x40000, in = work, out = work + 0x20000;
    uint64_t wbuf = base + WINDOW;
    uint8_t *w = c->mem + base;
    for (uint64_t i = 0; i < WINDOW; i++)
        w[i] = 0;
    copy(w, file + get32(cr + 8), get32(cr + 12));
    for (uint64_t i = STRAY; i < WINDOW; i += 2)
        w[i] = 0x30, w[i + 1] = 0x75; /* 30000: a renderer reading it could not hide it */

    struct TmReq size_req = {1};
    size_req.args = params;
    size_req.nargs = 52;
    uint64_t wsize = get64(tm_call(c, h_ar, &size_req).args);
    c->x[1] = wbuf;
    c->x[2] = wsize;
    c->x[3] = 0;
    svc(c, 0x15); /* CreateTransferMemory */
    uint32_t tmem = (uint32_t)c->x[0] ? 0 : (uint32_t)c->x[1];

    uint8_t args[72] = {0};
    copy(args, params, 52);
    le64(args + 56, wsize);
    struct TmReq open = {0};
    open.pid = 1;
    open.ncopy = 2;
    open.copy[0] = tmem;
    open.copy[1] = 0xFFFF8001;
    open.args = args;
    open.nargs = 72;
    struct TmReply o = tm_call(c, h_ar, &open);
    uint32_t h = o.moved;
    tm_put(t, "audren-game: case ");
    tm_dec(t, index);
    if (o.rc || !h) {
        tm_put(t, " open ");
        tm_hex(t, o.rc);
        tm_put(t, "\n");
        tm_say(c, t);
        return;
    }
    struct TmReq get_event = {7};
    uint32_t ev = tm_call(c, h, &get_event).copied;
    uint32_t status_size = get32(cr + 104);
    uint32_t rc0 = update(c, h, in, place(c, file, cr + 16, in, base), out, status_size);
    const uint8_t *poll = cr + 32;
    const uint8_t *steps = file + get32(cr + 48);
    uint32_t nsteps = get32(cr + 52), frames = get32(cr + 56), next = 0;
    uint32_t step_rc[8], landed[8];
    uint64_t F = 0;
    uint32_t aux_len = get32(cr + 80), aux_ch = get32(cr + 84), lat = get32(cr + 88);
    uint32_t chf = aux_ch * get32(cr + 108), copied = 0, late = 0, late_at[16];
    plain(c, h, 5);
    uint64_t t0 = tm_ticks(c);
    while (F < frames && tm_us_since(c, t0) < 20000000) {
        wait_event(c, ev, work + 0x3F000);
        plain(c, h, 6);
        int sent = 0;
        while (next < nsteps && get32(steps + 40 * next) <= F && next < 8) {
            const uint8_t *s = steps + 40 * next;
            uint64_t n = place(c, file, s + 4, in, base);
            uint32_t send = get32(s + 20);
            step_rc[next] = update(c, h, in, send ? send : n, out, status_size);
            if (step_rc[next] == 0)
                F = get64(c->mem + out + status_size - 16);
            landed[next] = (uint32_t)F;
            if (get32(s + 28))
                poll = s + 24;
            next++;
            sent = 1;
        }
        if (!sent && update(c, h, in, place(c, file, poll, in, base), out, status_size) == 0)
            F = get64(c->mem + out + status_size - 16);
        /* The aux: each new send frame goes into the return ring lat frames later. */
        for (; lat && copied < F && (uint64_t)(copied + lat + 1) * chf <= aux_len; copied++) {
            const uint8_t *from = w + get32(cr + 72) + 128 + 4ull * copied * chf;
            uint8_t *to = w + get32(cr + 76) + 128 + 4ull * (copied + lat) * chf;
            copy(to, from, 4ull * chf);
            if (copied + lat < F && late < 16)
                late_at[late++] = copied + lat;
        }
        plain(c, h, 5);
    }
    plain(c, h, 6);
    update(c, h, in, place(c, file, poll, in, base), out, status_size);
    uint64_t vs = out + get32(cr + 100);
    uint64_t played = get64(c->mem + vs);
    uint32_t consumed = get32(c->mem + vs + 8);
    uint64_t circ = fnv(w + get32(cr + 60), get32(cr + 64), 0xcbf29ce484222325ull);
    uint64_t cap = 0xcbf29ce484222325ull;
    if (get32(cr + 92)) {
        cap = fnv(w + get32(cr + 92) + 128, 4ull * get32(cr + 96), cap);
        cap = fnv(w + get32(cr + 92) + 64, 16, cap);
    }
    tm_put(t, " rc ");
    tm_hex(t, rc0);
    tm_put(t, " steps");
    for (uint32_t i = 0; i < next; i++) {
        tm_put(t, " ");
        tm_hex(t, step_rc[i]);
        tm_put(t, "@");
        tm_dec(t, landed[i]);
    }
    tm_put(t, " frames ");
    tm_dec(t, F);
    tm_put(t, " late");
    for (uint32_t i = 0; i < late; i++) {
        tm_put(t, " ");
        tm_dec(t, late_at[i]);
    }
    tm_put(t, " played ");
    tm_dec(t, played);
    tm_put(t, " consumed ");
    tm_dec(t, consumed);
    tm_put(t, " circ ");
    tm_hex64(t, circ);
    tm_put(t, " capture ");
    tm_hex64(t, cap);
    tm_put(t, "\n");
    tm_say(c, t);
    if (get32(cr + 112)) {
        /* Let the host stream play out what it holds before the renderer closes it. */
        c->x[0] = 400000000;
        svc(c, 0x0B);
    }
    c->x[0] = h;
    svc(c, 0x16);
    c->x[0] = ev;
    svc(c, 0x16);
    if (tmem) {
        c->x[0] = tmem;
        svc(c, 0x16);
    }
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    struct TmText t;
    t.o = t.buf;
    uint32_t h_sm = tm_sm(c);
    c->x[1] = HEAP_SIZE;
    svc(c, 0x01);
    uint64_t heap = c->x[1];
    uint64_t size = tm_romfs_file(c, h_sm, heap);
    const uint8_t *file = c->mem + heap;
    tm_put(&t, "audren-game: data ");
    tm_dec(&t, size);
    tm_put(&t, " bytes\n");
    tm_say(c, &t);
    uint32_t h_ar = tm_service(c, h_sm, "audren:u");
    if (size >= 16 && get32(file) == 0x53545241 && h_ar) { /* "ARTS" */
        uint64_t work = heap + ((size + 0xFFFF) & ~0xFFFFull);
        /* The audio device: its name and channels. */
        uint8_t aruid[8] = {0};
        struct TmReq dev = {2};
        dev.args = aruid;
        dev.nargs = 8;
        uint32_t h_dev = tm_call(c, h_ar, &dev).moved;
        struct TmReq names = {0};
        names.nb = 1;
        names.b[0][0] = work;
        names.b[0][1] = 0x100;
        uint32_t n = get32(tm_call(c, h_dev, &names).args);
        struct TmReq chans = {5};
        uint32_t ch = get32(tm_call(c, h_dev, &chans).args);
        tm_put(&t, "audren-game: device ");
        tm_dec(&t, n);
        tm_put(&t, " ");
        tm_put(&t, n ? (const char *)c->mem + work : "none");
        tm_put(&t, ", ");
        tm_dec(&t, ch);
        tm_put(&t, " channels\n");
        tm_say(c, &t);
        uint32_t ncases = get32(file + 4);
        const uint8_t *table = file + get32(file + 8);
        for (uint32_t i = 0; i < ncases; i++)
            play(c, h_ar, file, table + 128 * i, i, work, &t);
    }
    tm_put(&t, "audren-game: done\n");
    tm_say(c, &t);
    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE4, 0xE5, "Audio Renderer Test Game", 0x0100E4E000004000ull)
