/* What the hand-written code modules standing in for recompiled games share. Each is one C
 * file built for the Windows x86-64 target, like every code module, with no C library:
 * the memory routines the compiler may call, little-endian words, the supervisor call,
 * a line of text through the debug-output call, and the descriptor of a game whose one
 * module has one guest function at BASE. */
#pragma once

#include "nx/runtime/module_abi.h"

#define EXPORT __declspec(dllexport)
#define BASE 0x8000000ull

/* The compiler may turn zero-filled locals into calls to these; a module imports nothing. */
void *memset(void *d, int v, unsigned long long n)
{
    uint8_t *p = (uint8_t *)d;
    while (n--)
        *p++ = (uint8_t)v;
    return d;
}

void *memcpy(void *d, const void *s, unsigned long long n)
{
    uint8_t *p = (uint8_t *)d;
    const uint8_t *q = (const uint8_t *)s;
    while (n--)
        *p++ = *q++;
    return d;
}

static inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static inline uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint64_t get64(const uint8_t *p)
{
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

static inline void le64(uint8_t *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

static inline void svc(CPU *c, uint32_t imm)
{
    c->rt->svc(c, imm);
}

static inline char *put_text(char *o, const char *s)
{
    while (*s)
        *o++ = *s++;
    return o;
}

static inline char *put_hex(char *o, uint32_t v)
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

/* The text through the debug-output call, from a buffer below the stack pointer. */
static inline void say(CPU *c, const char *text, uint64_t len)
{
    uint64_t at = (c->x[31] - 0x2000) & ~15ull;
    for (uint64_t i = 0; i < len; i++)
        c->mem[at + i] = (uint8_t)text[i];
    c->x[0] = at;
    c->x[1] = len;
    svc(c, 0x27);
}

/* The descriptor and its export: one module "main" of 16 KiB at BASE (a page each of code,
 * read-only data, data and bss) with one guest function, fn, at BASE; the build id starts
 * with id0 and id1; the main thread gets 256 KiB of stack at priority 44 on core 0. The
 * interpreter fallback is never used: it stops the thread. */
#define TEST_MODULE(fn, id0, id1, title_text, id)                                                  \
    static void interp(CPU *c, uint64_t addr)                                                      \
    {                                                                                              \
        (void)addr;                                                                                \
        c->pc = 0;                                                                                 \
    }                                                                                              \
    static const uint64_t entry_addr[] = {BASE};                                                   \
    static const GuestFn entry_fn[] = {fn};                                                        \
    static const KivModInfo mods[] = {{                                                            \
        .name = "main",                                                                            \
        .base = BASE,                                                                              \
        .size = 0x4000,                                                                            \
        .build_id = {id0,  id1,  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,             \
                     0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14,             \
                     0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E},                  \
        .text_off = 0,                                                                             \
        .text_size = 0x1000,                                                                       \
        .ro_off = 0x1000,                                                                          \
        .ro_size = 0x1000,                                                                         \
        .data_off = 0x2000,                                                                        \
        .data_size = 0x1000,                                                                       \
        .bss_size = 0x1000,                                                                        \
        .is_nro = 0,                                                                               \
    }};                                                                                            \
    static const KivModule desc = {                                                                \
        .abi = KIV_MODULE_ABI,                                                                     \
        .nmods = 1,                                                                                \
        .mods = mods,                                                                              \
        .nentries = 1,                                                                             \
        .entry_addr = entry_addr,                                                                  \
        .entry_fn = entry_fn,                                                                      \
        .interp = interp,                                                                          \
        .code_lo = BASE,                                                                           \
        .code_hi = BASE + 0x1000,                                                                  \
        .title = title_text,                                                                       \
        .title_id = id,                                                                            \
        .main_stack = 0x40000,                                                                     \
        .main_prio = 44,                                                                           \
        .main_core = 0,                                                                            \
    };                                                                                             \
    EXPORT const KivModule *kiv_module(void)                                                       \
    {                                                                                              \
        return &desc;                                                                              \
    }

/* ---- service requests ---- */

/* One CMIF request on a plain session: command, process-id flag, copied handles, X, A and B
 * buffers (address, size) and argument bytes. */
struct TmReq {
    uint32_t cmd;
    int pid, ncopy, nx, na, nb;
    uint32_t copy[2];
    uint64_t x[2][2], a[2][2], b[2][2];
    const uint8_t *args;
    uint32_t nargs;
};

/* What came back: the result (the kernel's, when it refused the request), the first copied
 * and the first moved handle, and the reply's arguments in the message buffer. */
struct TmReply {
    uint32_t rc, copied, moved;
    const uint8_t *args;
};

static inline void tm_desc12(uint8_t *m, uint64_t addr, uint64_t size)
{
    put32(m, (uint32_t)size);
    put32(m + 4, (uint32_t)addr);
    put32(m + 8, (uint32_t)((addr >> 36) & 7) << 2 | (uint32_t)((size >> 32) & 15) << 24 |
                     (uint32_t)((addr >> 32) & 15) << 28);
}

static inline struct TmReply tm_call(CPU *c, uint32_t h, const struct TmReq *r)
{
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 256; i++)
        m[i] = 0;
    uint32_t p = 8, special = r->pid || r->ncopy;
    if (special) {
        put32(m + 8, (uint32_t)r->pid | (uint32_t)r->ncopy << 1);
        p = 12 + (r->pid ? 8 : 0);
        for (int i = 0; i < r->ncopy; i++, p += 4)
            put32(m + p, r->copy[i]);
    }
    for (int i = 0; i < r->nx; i++, p += 8) {
        uint64_t addr = r->x[i][0], size = r->x[i][1];
        put32(m + p, (uint32_t)(size << 16) | (uint32_t)((addr >> 36) & 7) << 6 |
                         (uint32_t)((addr >> 32) & 15) << 12);
        put32(m + p + 4, (uint32_t)addr);
    }
    for (int i = 0; i < r->na; i++, p += 12)
        tm_desc12(m + p, r->a[i][0], r->a[i][1]);
    for (int i = 0; i < r->nb; i++, p += 12)
        tm_desc12(m + p, r->b[i][0], r->b[i][1]);
    uint32_t hdr = (p + 15) & ~15u, args = (r->nargs + 3) & ~3u;
    put32(m + hdr, 0x49434653);
    put32(m + hdr + 8, r->cmd);
    for (uint32_t i = 0; i < r->nargs; i++)
        m[hdr + 16 + i] = r->args[i];
    put32(m, 4 | (uint32_t)r->nx << 16 | (uint32_t)r->na << 20 | (uint32_t)r->nb << 24);
    put32(m + 4, (32 + args) / 4 | special << 31);

    struct TmReply rep = {0, 0, 0, 0};
    c->x[0] = h;
    svc(c, 0x21);
    if ((uint32_t)c->x[0] != 0) {
        rep.rc = (uint32_t)c->x[0];
        return rep;
    }
    uint32_t w1 = get32(m + 4);
    p = 8;
    if (w1 >> 31) {
        uint32_t sh = get32(m + 8), ncopy = (sh >> 1) & 15, nmove = (sh >> 5) & 15;
        p = 12 + ((sh & 1) ? 8 : 0);
        if (ncopy)
            rep.copied = get32(m + p);
        p += 4 * ncopy;
        if (nmove)
            rep.moved = get32(m + p);
        p += 4 * nmove;
    }
    p = (p + 15) & ~15u;
    rep.rc = get32(m + p + 8);
    rep.args = m + p + 16;
    return rep;
}

/* The session of a named service through "sm:" (0 when it cannot be had). */
static inline uint32_t tm_service(CPU *c, uint32_t h_sm, const char *name)
{
    uint8_t n[8] = {0};
    for (int i = 0; i < 8 && name[i]; i++)
        n[i] = (uint8_t)name[i];
    struct TmReq r = {1};
    r.args = n;
    r.nargs = 8;
    struct TmReply rep = tm_call(c, h_sm, &r);
    return rep.rc ? 0 : rep.moved;
}

/* "sm:" itself, with its name written below the stack pointer. */
static inline uint32_t tm_sm(CPU *c)
{
    uint64_t name = (c->x[31] & ~15ull) - 0x100;
    const char sm[4] = "sm:";
    for (int i = 0; i < 4; i++)
        c->mem[name + i] = (uint8_t)sm[i];
    c->x[1] = name;
    svc(c, 0x1F);
    return (uint32_t)c->x[1];
}

/* ---- requests with every kind of buffer, and GPU driver control codes ---- */

/* One guest buffer named by a request. */
struct TmBuf {
    uint64_t addr, size;
};

/* A CMIF request with up to four buffers of each kind (X pointer, A send, B receive, C
 * receive-list entries): command, argument bytes, copied handles, the process-id flag. */
struct TmIpcReq {
    uint32_t cmd;
    const void *args;
    uint32_t nargs;
    int pid;
    uint32_t ncopy, copy[4];
    uint32_t nx, na, nb, nc;
    struct TmBuf x[4], a[4], b[4], c[4];
};

/* Lays the request out in the thread-local page and sends it on handle h. */
static inline struct TmReply tm_ipc(CPU *c, uint32_t h, const struct TmIpcReq *r)
{
    struct TmReply rep = {0, 0, 0, 0};
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 256; i++)
        m[i] = 0;
    int special = r->pid || r->ncopy;
    uint32_t p = 8;
    if (special) {
        put32(m + 8, (r->pid ? 1u : 0u) | r->ncopy << 1);
        p = 12 + (r->pid ? 8 : 0);
        for (uint32_t i = 0; i < r->ncopy; i++, p += 4)
            put32(m + p, r->copy[i]);
    }
    for (uint32_t i = 0; i < r->nx; i++, p += 8) {
        uint64_t a = r->x[i].addr;
        put32(m + p, (uint32_t)(r->x[i].size << 16) | (uint32_t)((a >> 36) & 7) << 6 |
                         (uint32_t)((a >> 32) & 15) << 12 | i);
        put32(m + p + 4, (uint32_t)a);
    }
    const struct TmBuf *lists[2] = {r->a, r->b};
    uint32_t counts[2] = {r->na, r->nb};
    for (int k = 0; k < 2; k++) {
        for (uint32_t i = 0; i < counts[k]; i++, p += 12) {
            uint64_t a = lists[k][i].addr, s = lists[k][i].size;
            put32(m + p, (uint32_t)s);
            put32(m + p + 4, (uint32_t)a);
            put32(m + p + 8, (uint32_t)((a >> 36) & 7) << 2 | (uint32_t)((s >> 32) & 15) << 24 |
                                 (uint32_t)((a >> 32) & 15) << 28);
        }
    }
    /* The data: 16 bytes of alignment reserve, the header at the next 16-byte boundary. */
    uint32_t data = p, pay = (p + 15) & ~15u, padded = (r->nargs + 3) & ~3u;
    put32(m + pay, 0x49434653);
    put32(m + pay + 8, r->cmd);
    for (uint32_t i = 0; i < r->nargs; i++)
        m[pay + 16 + i] = ((const uint8_t *)r->args)[i];
    uint32_t words = (16 + 16 + padded) / 4, recv = data + 4 * words;
    for (uint32_t i = 0; i < r->nc; i++, recv += 8) {
        uint64_t a = r->c[i].addr;
        put32(m + recv, (uint32_t)a);
        put32(m + recv + 4, (uint32_t)((a >> 32) & 0xFFFF) | (uint32_t)(r->c[i].size << 16));
    }
    uint32_t cmode = r->nc == 0 ? 0 : r->nc == 1 ? 2 : 2 + r->nc;
    put32(m, 4 | r->nx << 16 | r->na << 20 | r->nb << 24);
    put32(m + 4, words | cmode << 10 | (special ? 1u << 31 : 0));

    c->x[0] = h;
    svc(c, 0x21);
    if ((uint32_t)c->x[0] != 0) {
        rep.rc = (uint32_t)c->x[0];
        return rep;
    }
    uint32_t w1 = get32(m + 4);
    p = 8;
    if (w1 >> 31) {
        uint32_t sh = get32(m + 8), ncopy = (sh >> 1) & 15, nmove = (sh >> 5) & 15;
        p = 12 + ((sh & 1) ? 8 : 0);
        if (ncopy)
            rep.copied = get32(m + p);
        p += 4 * ncopy;
        if (nmove)
            rep.moved = get32(m + p);
        p += 4 * nmove;
    }
    p = (p + 15) & ~15u;
    rep.rc = get32(m + p + 8);
    rep.args = m + p + 16;
    return rep;
}

/* A GPU driver control code on descriptor fd as the game's library sends it: each buffer
 * in the automatic form (a mapped descriptor and a pointer one, the unused one empty;
 * here the pointer form), with cmd 11 or 12 adding the extra buffer. Answers the IPC
 * result; the NvResult goes to *res. */
static inline uint32_t tm_nv_ioctl(CPU *c, uint32_t nv, uint32_t cmd, uint32_t fd, uint32_t code,
                                   struct TmBuf in, struct TmBuf out, struct TmBuf extra,
                                   uint32_t *res)
{
    uint8_t args[8];
    put32(args, fd);
    put32(args + 4, code);
    struct TmBuf none = {0, 0};
    struct TmIpcReq r = {.cmd = cmd, .args = args, .nargs = 8, .nx = 1, .na = 1, .nb = 1, .nc = 1};
    r.x[0] = in;
    r.a[0] = none;
    r.c[0] = out;
    r.b[0] = none;
    if (cmd == 11) {
        r.nx = r.na = 2;
        r.x[1] = extra;
        r.a[1] = none;
    } else if (cmd == 12) {
        r.nb = 2;
        r.nc = 2;
        r.c[1] = extra;
        r.b[1] = none;
    }
    struct TmReply rep = tm_ipc(c, nv, &r);
    *res = rep.rc ? 0xFFFFFFFF : get32(rep.args);
    return rep.rc;
}

/* ---- lines of text, the clock, the RomFS file ---- */

/* A line being written, said through the debug-output call. */
struct TmText {
    char buf[512];
    char *o;
};

static inline void tm_put(struct TmText *t, const char *s)
{
    while (*s && t->o < t->buf + sizeof t->buf - 24)
        *t->o++ = *s++;
}

static inline void tm_dec(struct TmText *t, uint64_t v)
{
    char d[24];
    int n = 0;
    do {
        d[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n && t->o < t->buf + sizeof t->buf - 1)
        *t->o++ = d[--n];
}

static inline void tm_hex(struct TmText *t, uint32_t v)
{
    t->o = put_hex(t->o, v);
}

/* Sixteen hexadecimal digits. */
static inline void tm_hex64(struct TmText *t, uint64_t v)
{
    for (int i = 15; i >= 0; i--) {
        uint32_t d = (uint32_t)(v >> (4 * i)) & 15;
        *t->o++ = (char)(d < 10 ? '0' + d : 'a' + d - 10);
    }
}

static inline void tm_say(CPU *c, struct TmText *t)
{
    say(c, t->buf, (uint64_t)(t->o - t->buf));
    t->o = t->buf;
}

/* The system tick (19.2 MHz). */
static inline uint64_t tm_ticks(CPU *c)
{
    svc(c, 0x1E);
    return c->x[0];
}

static inline uint64_t tm_us_since(CPU *c, uint64_t t0)
{
    return (tm_ticks(c) - t0) * 10 / 192;
}

static inline uint32_t tm_storage_read(CPU *c, uint32_t h, uint64_t off, uint64_t size,
                                       uint64_t buf)
{
    uint8_t args[16];
    le64(args, off);
    le64(args + 8, size);
    struct TmReq r = {0};
    r.nb = 1;
    r.b[0][0] = buf;
    r.b[0][1] = size;
    r.args = args;
    r.nargs = 16;
    return tm_call(c, h, &r).rc;
}

/* Reads the first file of the RomFS root to guest address at; answers its size, 0 when
 * it could not be read. */
static inline uint64_t tm_romfs_file(CPU *c, uint32_t h_sm, uint64_t at)
{
    uint32_t h_fs = tm_service(c, h_sm, "fsp-srv");
    struct TmReq open_rom = {200};
    uint32_t h_rom = tm_call(c, h_fs, &open_rom).moved;
    if (!h_rom || tm_storage_read(c, h_rom, 0, 80, at))
        return 0;
    uint64_t dir_table = get64(c->mem + at + 24), file_table = get64(c->mem + at + 56),
             data = get64(c->mem + at + 72);
    if (tm_storage_read(c, h_rom, dir_table, 24, at) != 0)
        return 0;
    uint32_t first = get32(c->mem + at + 12);
    if (tm_storage_read(c, h_rom, file_table + first, 32, at) != 0)
        return 0;
    uint64_t off = get64(c->mem + at + 8), size = get64(c->mem + at + 16);
    for (uint64_t done = 0; done < size; done += 0x10000) {
        uint64_t n = size - done < 0x10000 ? size - done : 0x10000;
        if (tm_storage_read(c, h_rom, data + off + done, n, at + done) != 0)
            return 0;
    }
    return size;
}

/* ---- shared memory ---- */

/* Maps the shared memory behind handle h (size bytes, read-only) at the start of the alias
 * region; answers the map call's result and the address in *at. */
static inline uint32_t tm_map_alias(CPU *c, uint32_t h, uint64_t size, uint64_t *at)
{
    c->x[1] = 2; /* the alias region's address */
    c->x[2] = 0xFFFF8001;
    c->x[3] = 0;
    svc(c, 0x29);
    *at = c->x[1];
    c->x[0] = h;
    c->x[1] = *at;
    c->x[2] = size;
    c->x[3] = 1;
    svc(c, 0x13);
    return (uint32_t)c->x[0];
}

/* ---- the display's binder parcels ---- */

/* A binder request parcel at guest address p as the game's graphics library writes it: the
 * 16-byte header, the interface token ("android.gui.IGraphicBufferProducer" in UTF-16) and
 * the payload's n bytes. Answers the parcel's size. */
static inline uint32_t tm_parcel(CPU *c, uint64_t p, const uint8_t *payload, uint32_t n)
{
    static const char name[] = "android.gui.IGraphicBufferProducer";
    const uint32_t chars = sizeof name - 1, text = chars / 2 * 4 + 4;
    uint8_t *d = c->mem + p + 16;
    put32(d, 0x100);
    put32(d + 4, chars);
    for (uint32_t i = 0; i < text; i++)
        d[8 + i] = 0;
    for (uint32_t i = 0; i < chars; i++)
        d[8 + 2 * i] = (uint8_t)name[i];
    for (uint32_t i = 0; i < n; i++)
        d[8 + text + i] = payload[i];
    uint32_t size = 8 + text + n;
    put32(c->mem + p, size);
    put32(c->mem + p + 4, 16);
    put32(c->mem + p + 8, 0);
    put32(c->mem + p + 12, 16 + size);
    return 16 + size;
}

/* One transaction on the binder driver (its command 0): the parcel at p of `size` bytes,
 * the reply into `reply` (0x1000 bytes). Answers the IPC result. */
static inline uint32_t tm_transact(CPU *c, uint32_t binder, uint32_t code, uint64_t p,
                                   uint32_t size, uint64_t reply)
{
    uint8_t args[12];
    put32(args, 1);
    put32(args + 4, code);
    put32(args + 8, 0);
    struct TmReq r = {0};
    r.na = r.nb = 1;
    r.a[0][0] = p;
    r.a[0][1] = size;
    r.b[0][0] = reply;
    r.b[0][1] = 0x1000;
    r.args = args;
    r.nargs = 12;
    return tm_call(c, binder, &r).rc;
}

/* The reply parcel's data and its status (its last word); 0x7FFFFFFF without a reply. */
static inline const uint8_t *tm_reply_data(CPU *c, uint64_t reply, uint32_t *size)
{
    *size = get32(c->mem + reply);
    return c->mem + reply + get32(c->mem + reply + 4);
}

static inline int32_t tm_reply_status(CPU *c, uint64_t reply)
{
    uint32_t n;
    const uint8_t *d = tm_reply_data(c, reply, &n);
    if (n < 4 || n > 0x800 || get32(c->mem + reply + 4) != 16)
        return 0x7FFFFFFF;
    return (int32_t)get32(d + n - 4);
}
