/* A hand-written code module standing in for a recompiled game that uses the filesystem
 * the way a game does: over IPC to "fsp-srv" it opens its RomFS storage, finds the first
 * file of the RomFS root through the image's own tables and reads it, then opens its user
 * save data, creates a file, writes it and commits, and prints what it read and what the
 * service answered through the debug-output call. Built for the Windows x86-64 target. */
#include "nx/runtime/module_abi.h"

#define EXPORT __declspec(dllexport)
#define BASE 0x8000000ull

/* The compiler may turn zero-filled locals into calls to these; the module imports nothing. */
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

static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t get64(const uint8_t *p)
{
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

static void svc(CPU *c, uint32_t imm)
{
    c->rt->svc(c, imm);
}

/* One request: X buffers (address, size), A buffers, B buffers and argument bytes. */
struct Req {
    uint32_t cmd;
    int nx, na, nb;
    uint64_t x[2][2], a[1][2], b[1][2];
    const uint8_t *args;
    uint32_t nargs;
};

static void request(CPU *c, const struct Req *r)
{
    uint8_t *m = c->mem + c->tpidrro;
    for (int i = 0; i < 256; i++)
        m[i] = 0;
    uint32_t p = 8;
    for (int i = 0; i < r->nx; i++, p += 8) {
        uint64_t addr = r->x[i][0], size = r->x[i][1];
        put32(m + p, (uint32_t)(size << 16) | (uint32_t)((addr >> 36) & 7) << 6 |
                         (uint32_t)((addr >> 32) & 15) << 12);
        put32(m + p + 4, (uint32_t)addr);
    }
    for (int k = 0; k < 2; k++) {
        int n = k ? r->nb : r->na;
        for (int i = 0; i < n; i++, p += 12) {
            uint64_t addr = k ? r->b[i][0] : r->a[i][0], size = k ? r->b[i][1] : r->a[i][1];
            put32(m + p, (uint32_t)size);
            put32(m + p + 4, (uint32_t)addr);
            put32(m + p + 8, (uint32_t)((addr >> 36) & 7) << 2 |
                                 (uint32_t)((size >> 32) & 15) << 24 |
                                 (uint32_t)((addr >> 32) & 15) << 28);
        }
    }
    uint32_t args = (r->nargs + 3) & ~3u;
    uint32_t hdr = (p + 15) & ~15u;
    put32(m, 4 | (uint32_t)r->nx << 16 | (uint32_t)r->na << 20 | (uint32_t)r->nb << 24);
    put32(m + 4, (32 + args) / 4);
    put32(m + hdr, 0x49434653);
    put32(m + hdr + 8, r->cmd);
    for (uint32_t i = 0; i < r->nargs; i++)
        m[hdr + 16 + i] = r->args[i];
}

/* Sends on handle h; answers the result, the first moved handle and the reply's
 * arguments. */
static uint32_t send(CPU *c, uint32_t h, uint32_t *moved, const uint8_t **out)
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
    if (out)
        *out = m + p + 16;
    return get32(m + p + 8);
}

static uint32_t call(CPU *c, uint32_t h, const struct Req *r, uint32_t *moved, const uint8_t **out)
{
    request(c, r);
    return send(c, h, moved, out);
}

static void le64(uint8_t *p, uint64_t v)
{
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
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

/* Reads size bytes at off of the storage on handle h into guest memory at buf. */
static uint32_t storage_read(CPU *c, uint32_t h, uint64_t off, uint64_t size, uint64_t buf)
{
    uint8_t args[16];
    le64(args, off);
    le64(args + 8, size);
    struct Req r = {0, 0, 0, 1, {{0}}, {{0}}, {{buf, size}}, args, 16};
    return call(c, h, &r, 0, 0);
}

static void game_main(CPU *c, uint64_t addr)
{
    (void)addr;
    uint64_t sp = c->x[31] & ~15ull;
    uint64_t name = sp - 0x100, path = sp - 0x200, io = sp - 0x8000, text = sp - 0x4000;
    const char sm[4] = "sm:";
    for (int i = 0; i < 4; i++)
        c->mem[name + i] = (uint8_t)sm[i];
    c->x[1] = name;
    svc(c, 0x1F);
    uint32_t h_sm = (uint32_t)c->x[1], h_fs = 0, h_rom = 0, h_save = 0, h_file = 0;

    uint8_t svc_name[8] = {'f', 's', 'p', '-', 's', 'r', 'v', 0};
    struct Req get = {1, 0, 0, 0, {{0}}, {{0}}, {{0}}, svc_name, 8};
    uint32_t rc_fs = call(c, h_sm, &get, &h_fs, 0);

    /* The RomFS: header, then the root's first file entry, then its data. */
    struct Req open_rom = {200, 0, 0, 0, {{0}}, {{0}}, {{0}}, 0, 0};
    uint32_t rc_rom = call(c, h_fs, &open_rom, &h_rom, 0);
    uint32_t rc_read = storage_read(c, h_rom, 0, 80, io);
    const uint8_t *hd = c->mem + io;
    uint64_t dir_table = get64(hd + 24), file_table = get64(hd + 56), data = get64(hd + 72);
    rc_read |= storage_read(c, h_rom, dir_table, 24, io + 0x100);
    uint32_t first = get32(c->mem + io + 0x100 + 12);
    rc_read |= storage_read(c, h_rom, file_table + first, 32 + 64, io + 0x200);
    const uint8_t *fe = c->mem + io + 0x200;
    uint64_t foff = get64(fe + 8), fsize = get64(fe + 16);
    uint32_t nlen = get32(fe + 28);
    if (fsize > 0x1000)
        fsize = 0x1000;
    rc_read |= storage_read(c, h_rom, data + foff, fsize, io + 0x1000);

    char line[0x2000], *o = line;
    o = put_text(o, "fs-game: fsp-srv ");
    o = put_hex(o, rc_fs);
    o = put_text(o, ", romfs ");
    o = put_hex(o, rc_rom);
    o = put_text(o, ", read ");
    o = put_hex(o, rc_read);
    o = put_text(o, ", ");
    for (uint32_t i = 0; i < nlen && i < 64; i++)
        *o++ = (char)fe[32 + i];
    o = put_text(o, " = [");
    for (uint64_t i = 0; i < fsize; i++)
        *o++ = (char)c->mem[io + 0x1000 + i];
    o = put_text(o, "]\n");
    say(c, line, (uint64_t)(o - line));

    /* The user save data: create a file, write it, commit. */
    uint8_t attr[72] = {0};
    attr[8 + 32] = 1;
    struct Req open_save = {51, 0, 0, 0, {{0}}, {{0}}, {{0}}, attr, 72};
    uint32_t rc_save = call(c, h_fs, &open_save, &h_save, 0);
    const char save_path[] = "/progress.sav";
    const char content[] = "level 7, 42 coins";
    uint64_t clen = sizeof content - 1;
    for (uint64_t i = 0; i < sizeof save_path; i++)
        c->mem[path + i] = (uint8_t)save_path[i];
    for (uint64_t i = 0; i < clen; i++)
        c->mem[text + i] = (uint8_t)content[i];
    uint8_t cargs[16] = {0};
    le64(cargs + 8, clen);
    struct Req create = {0, 1, 0, 0, {{path, 0x100}}, {{0}}, {{0}}, cargs, 16};
    uint32_t rc_create = call(c, h_save, &create, 0, 0);
    uint8_t mode[4] = {3, 0, 0, 0};
    struct Req open_file = {8, 1, 0, 0, {{path, 0x100}}, {{0}}, {{0}}, mode, 4};
    uint32_t rc_open = call(c, h_save, &open_file, &h_file, 0);
    uint8_t wargs[24] = {1};
    le64(wargs + 16, clen);
    struct Req write = {1, 0, 1, 0, {{0}}, {{text, clen}}, {{0}}, wargs, 24};
    uint32_t rc_write = call(c, h_file, &write, 0, 0);
    struct Req commit = {10, 0, 0, 0, {{0}}, {{0}}, {{0}}, 0, 0};
    uint32_t rc_commit = call(c, h_save, &commit, 0, 0);

    o = line;
    o = put_text(o, "fs-game: save ");
    o = put_hex(o, rc_save);
    o = put_text(o, ", create ");
    o = put_hex(o, rc_create);
    o = put_text(o, ", open ");
    o = put_hex(o, rc_open);
    o = put_text(o, ", write ");
    o = put_hex(o, rc_write);
    o = put_text(o, ", commit ");
    o = put_hex(o, rc_commit);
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
    "Filesystem Test Game",
    0x0100E2E000001000ull,
    0x40000,
    44,
    0,
    0,
};

EXPORT const KivModule *kiv_module(void)
{
    return &desc;
}
