/* A hand-written code module standing in for a recompiled game that makes sound the way a
 * game does, from the one file of its RomFS root (written by the test):
 * - audio out: opens "audout:u", sets the file's volume, appends the file's stereo sweep in
 *   several tagged buffers, starts, and until every tag is back waits on the buffer event
 *   and collects the released tags, noting when each came back;
 * - Opus: for each case of the file opens a "hwopus" decoder (multistream past two
 *   channels), decodes every packet and compares the output, from the case's delay on, with
 *   the case's reference PCM (opusdec's decoding), then feeds one decoder malformed
 *   packets, each followed by a good one;
 * and prints what it found through the debug-output call. Built for the Windows x86-64
 * target. */
#include "../test_module.h"

#define HEAP_SIZE 0x800000ull

/* ---- audio out ---- */

static void audio_out(CPU *c, uint32_t h_sm, const uint8_t *file, uint64_t work, struct TmText *t)
{
    uint32_t gain = get32(file + 4), frames = get32(file + 8), nbuf = get32(file + 12);
    uint64_t sweep = (uint64_t)(file - c->mem) + get32(file + 16);
    uint32_t h_out = tm_service(c, h_sm, "audout:u");
    uint8_t param[16] = {0x80, 0xBB, 0, 0, 2, 0};
    struct TmReq open = {1};
    open.pid = 1;
    open.ncopy = 1;
    open.copy[0] = 0xFFFF8001;
    open.na = open.nb = 1;
    open.a[0][0] = work;
    open.a[0][1] = 16;
    open.b[0][0] = work + 0x100;
    open.b[0][1] = 0x100;
    open.args = param;
    open.nargs = 16;
    struct TmReply o = tm_call(c, h_out, &open);
    tm_put(t, "audio-game: audout open ");
    tm_hex(t, o.rc);
    tm_put(t, o.rc ? "" : (const char *)c->mem + work + 0x100);
    tm_put(t, "\n");
    tm_say(c, t);
    uint32_t h = o.moved;
    if (o.rc || !h)
        return;

    uint8_t vol[4];
    put32(vol, gain);
    struct TmReq set_vol = {12};
    set_vol.args = vol;
    set_vol.nargs = 4;
    tm_call(c, h, &set_vol);
    struct TmReq get_event = {4};
    uint32_t ev = tm_call(c, h, &get_event).copied;

    /* The buffers: equal parts of the sweep, the last one takes the rest. */
    uint64_t ends_us[16];
    uint32_t per = frames / nbuf, at = 0;
    for (uint32_t k = 0; k < nbuf && k < 16; k++) {
        uint32_t n = k + 1 == nbuf ? frames - at : per;
        uint64_t rec = work + 0x400 + 64 * k;
        le64(c->mem + rec, 0);
        le64(c->mem + rec + 8, sweep + 4ull * at);
        le64(c->mem + rec + 16, 4ull * n);
        le64(c->mem + rec + 24, 4ull * n);
        le64(c->mem + rec + 32, 0);
        uint8_t tag[8];
        le64(tag, 0x1000 + k);
        struct TmReq app = {3};
        app.na = 1;
        app.a[0][0] = rec;
        app.a[0][1] = 40;
        app.args = tag;
        app.nargs = 8;
        uint32_t rc = tm_call(c, h, &app).rc;
        at += n;
        ends_us[k] = (uint64_t)at * 1000000 / 48000;
        if (rc) {
            tm_put(t, "audio-game: append ");
            tm_hex(t, rc);
            tm_put(t, "\n");
            tm_say(c, t);
        }
    }
    struct TmReq start = {1};
    tm_call(c, h, &start);
    uint64_t t0 = tm_ticks(c);

    uint32_t got = 0;
    uint64_t tags[16], when[16];
    while (got < nbuf && tm_us_since(c, t0) < 10000000) {
        uint64_t handles = work + 0x200;
        put32(c->mem + handles, ev);
        c->x[1] = handles;
        c->x[2] = 1;
        c->x[3] = 1000000000;
        svc(c, 0x18);
        c->x[0] = ev;
        svc(c, 0x17); /* ResetSignal */
        struct TmReq rel = {5};
        rel.nb = 1;
        rel.b[0][0] = work + 0x800;
        rel.b[0][1] = 0x80;
        struct TmReply r = tm_call(c, h, &rel);
        uint32_t n = r.rc ? 0 : get32(r.args);
        uint64_t now = tm_us_since(c, t0);
        for (uint32_t i = 0; i < n && got < 16; i++, got++) {
            tags[got] = get64(c->mem + work + 0x800 + 8 * i);
            when[got] = now;
        }
    }
    for (uint32_t i = 0; i < got; i++) {
        tm_put(t, "audio-game: tag ");
        tm_hex(t, (uint32_t)tags[i]);
        tm_put(t, " back at ");
        tm_dec(t, when[i]);
        tm_put(t, " us, ends at ");
        tm_dec(t, tags[i] >= 0x1000 && tags[i] - 0x1000 < nbuf ? ends_us[tags[i] - 0x1000] : 0);
        tm_put(t, " us\n");
        tm_say(c, t);
    }
    struct TmReq played = {10}, count = {9};
    struct TmReply p = tm_call(c, h, &played);
    uint64_t frames_played = p.rc ? 0 : get64(p.args);
    uint32_t left = get32(tm_call(c, h, &count).args);
    tm_put(t, "audio-game: played ");
    tm_dec(t, frames_played);
    tm_put(t, " frames, ");
    tm_dec(t, left);
    tm_put(t, " buffers left\n");
    tm_say(c, t);
    /* Let the host device play out what it holds, then close: the stream's end closes it. */
    c->x[0] = 300000000;
    svc(c, 0x0B);
    c->x[0] = h;
    svc(c, 0x16);
}

/* ---- Opus ---- */

/* Frames the packet behind its header at in; answers the input's size. */
static uint64_t put_packet(CPU *c, uint64_t in, const uint8_t *p, uint32_t n)
{
    uint8_t *m = c->mem + in;
    m[0] = (uint8_t)(n >> 24);
    m[1] = (uint8_t)(n >> 16);
    m[2] = (uint8_t)(n >> 8);
    m[3] = (uint8_t)n;
    put32(m + 4, 0);
    for (uint32_t i = 0; i < n; i++)
        m[8 + i] = p[i];
    return 8 + (uint64_t)n;
}

static struct TmReply decode(CPU *c, uint32_t h, uint64_t in, uint64_t in_size, uint64_t out,
                             uint64_t out_size)
{
    struct TmReq r = {0};
    r.na = r.nb = 1;
    r.a[0][0] = in;
    r.a[0][1] = in_size;
    r.b[0][0] = out;
    r.b[0][1] = out_size;
    return tm_call(c, h, &r);
}

static uint32_t open_decoder(CPU *c, uint32_t h_op, const uint8_t *cs, uint64_t work)
{
    uint32_t rate = get32(cs), channels = get32(cs + 4), streams = get32(cs + 8);
    if (channels <= 2 && streams == 1) {
        uint8_t args[12] = {0};
        put32(args, rate);
        put32(args + 4, channels);
        struct TmReq r = {0};
        r.ncopy = 1;
        r.copy[0] = 0xFFFF8001;
        r.args = args;
        r.nargs = 12;
        return tm_call(c, h_op, &r).moved;
    }
    uint8_t *b = c->mem + work;
    for (int i = 0; i < 272; i++)
        b[i] = 0;
    for (int i = 0; i < 16; i++)
        b[i] = cs[i];
    for (uint32_t i = 0; i < channels && i < 8; i++)
        b[16 + i] = cs[16 + i];
    uint8_t zero[4] = {0};
    struct TmReq r = {2};
    r.nx = 1;
    r.x[0][0] = work;
    r.x[0][1] = 272;
    r.ncopy = 1;
    r.copy[0] = 0xFFFF8001;
    r.args = zero;
    r.nargs = 4;
    return tm_call(c, h_op, &r).moved;
}

/* A case: rate, channels, streams, coupled, map[8], packets offset, packet count, reference
 * offset, reference frames, delay, skip (all u32 but the map). */
static void opus_case(CPU *c, uint32_t h_op, const uint8_t *file, const uint8_t *cs, uint64_t work,
                      uint64_t out, struct TmText *t)
{
    uint32_t rate = get32(cs), channels = get32(cs + 4);
    const uint8_t *pk = file + get32(cs + 24);
    uint32_t npk = get32(cs + 28);
    const uint8_t *ref = file + get32(cs + 32);
    uint32_t ref_frames = get32(cs + 36), delay = get32(cs + 40), skip = get32(cs + 44);
    uint32_t h = open_decoder(c, h_op, cs, work);
    uint64_t frames = 0, in = work + 0x1000;
    uint32_t rc = h ? 0 : 1;
    for (uint32_t i = 0; i < npk && !rc; i++) {
        uint32_t n = get32(pk);
        uint64_t size = put_packet(c, in, pk + 4, n);
        pk += 4 + n;
        struct TmReply r = decode(c, h, in, size, out + frames * channels * 2, 0x10000);
        rc = r.rc;
        if (!rc && get32(r.args) != size)
            rc = 2;
        if (!rc)
            frames += get32(r.args + 4);
    }
    /* Sums of squares over the compared samples, each at most 2^30 apart. */
    uint64_t sig = 0, err = 0, compared = 0;
    const int16_t *got = (const int16_t *)(c->mem + out);
    for (uint64_t f = skip; f < ref_frames && f + delay < frames; f++)
        for (uint32_t ch = 0; ch < channels; ch++) {
            int64_t w =
                (int16_t)(ref[2 * (f * channels + ch)] | ref[2 * (f * channels + ch) + 1] << 8);
            int64_t g = got[(f + delay) * channels + ch];
            sig += (uint64_t)(w * w);
            err += (uint64_t)((g - w) * (g - w));
            compared++;
        }
    tm_put(t, "audio-game: opus ");
    tm_dec(t, channels);
    tm_put(t, " channels at ");
    tm_dec(t, rate);
    tm_put(t, " Hz: rc ");
    tm_hex(t, rc);
    tm_put(t, ", ");
    tm_dec(t, frames);
    tm_put(t, " frames, compared ");
    tm_dec(t, compared);
    tm_put(t, ", signal ");
    tm_dec(t, sig);
    tm_put(t, ", error ");
    tm_dec(t, err);
    tm_put(t, "\n");
    tm_say(c, t);
    if (h) {
        c->x[0] = h;
        svc(c, 0x16);
    }
}

/* Malformed packets on a decoder of the first case, each followed by a good packet. */
static void malformed(CPU *c, uint32_t h_op, const uint8_t *file, const uint8_t *cs, uint64_t work,
                      uint64_t out, struct TmText *t)
{
    uint32_t h = open_decoder(c, h_op, cs, work);
    const uint8_t *pk = file + get32(cs + 24);
    uint32_t n = get32(pk);
    uint64_t in = work + 0x1000;
    static const char *names[] = {"zero length", "truncated", "length past the buffer",
                                  "garbage toc"};
    for (int k = 0; k < 4; k++) {
        uint64_t size = put_packet(c, in, pk + 4, n);
        uint8_t *m = c->mem + in;
        if (k == 0)
            put32(m, 0);
        if (k == 1)
            size -= 3;
        if (k == 2)
            m[2] = (uint8_t)(m[2] + 1); /* 256 bytes more than given */
        if (k == 3) {
            m[8] = 0xFB; /* code 3 ... */
            m[9] = 0x00; /* ... with no frames */
        }
        uint32_t bad = decode(c, h, in, size, out, 0x10000).rc;
        uint32_t good = decode(c, h, in, put_packet(c, in, pk + 4, n), out, 0x10000).rc;
        tm_put(t, "audio-game: malformed ");
        tm_put(t, names[k]);
        tm_put(t, " ");
        tm_hex(t, bad);
        tm_put(t, ", then ");
        tm_hex(t, good);
        tm_put(t, "\n");
        tm_say(c, t);
    }
    c->x[0] = h;
    svc(c, 0x16);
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
    tm_put(&t, "audio-game: data ");
    tm_dec(&t, size);
    tm_put(&t, " bytes\n");
    tm_say(c, &t);
    if (size >= 28 && get32(file) == 0x54445541) { /* "AUDT" */
        uint64_t work = heap + ((size + 0xFFFF) & ~0xFFFFull), out = work + 0x20000;
        audio_out(c, h_sm, file, work, &t);
        uint32_t h_op = tm_service(c, h_sm, "hwopus");
        uint32_t ncases = get32(file + 20);
        const uint8_t *cases = file + get32(file + 24);
        for (uint32_t i = 0; i < ncases; i++)
            opus_case(c, h_op, file, cases + 48 * i, work, out, &t);
        if (ncases)
            malformed(c, h_op, file, cases, work, out, &t);
    }
    tm_put(&t, "audio-game: done\n");
    tm_say(c, &t);
    c->x[0] = 0;
    svc(c, 0x07); /* does not come back */
    c->pc = 0;
}

TEST_MODULE(game_main, 0xE2, 0xE3, "Audio Test Game", 0x0100E2E000003000ull)
