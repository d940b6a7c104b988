/* A hand-written code module standing in for a recompiled game that uses the filesystem
 * the way a game does: over IPC to "fsp-srv" it opens its RomFS storage, finds the first
 * file of the RomFS root through the image's own tables and reads it, then opens its user
 * save data, creates a file, writes it and commits, and prints what it read and what the
 * service answered through the debug-output call. Built for the Windows x86-64 target. */
#include "../test_module.h"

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

TEST_MODULE(game_main, 0xE2, 0xE0, "Filesystem Test Game", 0x0100E2E000001000ull)
