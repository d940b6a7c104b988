// The platform service "nn::pl::detail::IPlatformServiceManager" and the font block it
// hands out.
//
// The block is filled once, under font_lock, by the first request of the run: each of the
// six types takes the game folder's "fonts/NAME.bfttf" (the console's scrambled container)
// or "fonts/NAME.ttf", else a built-in font; the built-in standard font is stored once for
// every standard type that uses it. Entries start on 16-byte boundaries, each an 8-byte
// header then plain TrueType data. After the build font_off and font_size never change,
// so commands read them without the lock.
#include "nx/hle/services/font.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"

Pl pl;

const char *const g_font_names[PL_FONT_COUNT] = {
    "FontStandard",
    "FontChineseSimplified",
    "FontExtendedChineseSimplified",
    "FontChineseTraditional",
    "FontKorean",
    "FontNintendoExtended",
};

enum { FONT_EXTENDED = 5 };

static uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void store_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Where the next entry starts and whether the standard built-in is already placed.
struct FontFill {
    uint8_t *block;
    uint64_t next;
    int std_type; // type whose entry holds the standard built-in, -1 none
};

// Writes one entry of `len` file bytes at the current offset; 0, or -1 when it does not
// fit. A BFTTF file is unscrambled into the entry; its declared size becomes the size.
static int place(FontFill *f, int type, const uint8_t *data, uint64_t len, bool bfttf)
{
    uint64_t l = (len + 3) & ~3ull, at = f->next;
    if (len > PL_FONT_SHM_SIZE || at + 8 + l > PL_FONT_SHM_SIZE) {
        logf_(0, "pl: font %s does not fit\n", g_font_names[type]);
        return -1;
    }
    uint8_t *e = f->block + at;
    store_le32(e, FONT_ENTRY_MAGIC);
    store_le32(e + 4, __builtin_bswap32((uint32_t)l ^ FONT_SIZE_WORD));
    uint64_t size = len;
    if (bfttf) {
        uint32_t key = load_le32(data) ^ FONT_KEY_WORD;
        size = __builtin_bswap32(load_le32(data + 4) ^ key);
        if (size > len - 8)
            size = len - 8;
        for (uint64_t i = 8; i < len; i += 4) {
            uint8_t w[4] = {0, 0, 0, 0};
            memcpy(w, data + i, len - i < 4 ? len - i : 4);
            store_le32(e + i, __builtin_bswap32(load_le32(w) ^ key));
        }
    } else {
        memcpy(e + 8, data, len);
    }
    pl.font_off[type] = (uint32_t)(at + 8);
    pl.font_size[type] = (uint32_t)size;
    f->next = (at + 8 + l + 15) & ~15ull;
    return 0;
}

static void read_indexed_font(FontFill *f, int type)
{
    const char *name = g_font_names[type];
    char path[64];
    bool bfttf = true;
    uint64_t len = 0;
    snprintf(path, sizeof path, "fonts/%s.bfttf", name);
    uint8_t *file = (uint8_t *)fs_read_file(path, &len);
    if (file && len == 0) {
        free(file);
        file = nullptr;
    }
    if (!file) {
        bfttf = false;
        snprintf(path, sizeof path, "fonts/%s.ttf", name);
        file = (uint8_t *)fs_read_file(path, &len);
        if (file && len == 0) {
            free(file);
            file = nullptr;
        }
    }
    if (file) {
        logf_(1, "pl: %s <- %s\n", name, path);
        if (bfttf && len < 8)
            logf_(0, "pl: %s is not a BFTTF font\n", path);
        else
            place(f, type, file, len, bfttf);
        free(file);
        return;
    }
    if (type == FONT_EXTENDED) {
        place(f, type, kiv_font_extended, kiv_font_extended_size, false);
    } else if (f->std_type >= 0) {
        pl.font_off[type] = pl.font_off[f->std_type];
        pl.font_size[type] = pl.font_size[f->std_type];
    } else if (place(f, type, kiv_font_standard, kiv_font_standard_size, false) == 0) {
        f->std_type = type;
    }
}

static void fonts_fill_nl(void)
{
    KShmem *s = kshmem_new(PL_FONT_SHM_SIZE, "font");
    kobj_ref(&s->o);
    memset(pl.font_off, 0, sizeof pl.font_off);
    memset(pl.font_size, 0, sizeof pl.font_size);
    FontFill f = {kshmem_ptr(s), 0, -1};
    for (int t = 0; t < PL_FONT_COUNT; t++)
        read_indexed_font(&f, t);
    pl.font_shm = s;
}

KShmem *font_shm(void)
{
    pm_lock(&pl.font_lock);
    if (!pl.font_shm)
        fonts_fill_nl();
    KShmem *s = pl.font_shm;
    pm_unlock(&pl.font_lock);
    return s;
}

void pl_reset(void)
{
    pm_lock(&pl.font_lock);
    KShmem *s = pl.font_shm;
    pl.font_shm = nullptr;
    pm_unlock(&pl.font_lock);
    if (s)
        kobj_unref(&s->o);
}

static uint32_t font_index(IpcCtx *c)
{
    uint32_t t;
    ipc_in(c, 0, &t, 4);
    return t < (uint32_t)PL_FONT_COUNT ? t : 0;
}

// Commands 5 and 6: the types, offsets and sizes in type order, each into its own buffer,
// as far as whole entries fit.
static uint32_t font_lists(IpcCtx *c)
{
    uint32_t lists[3][PL_FONT_COUNT];
    for (int t = 0; t < PL_FONT_COUNT; t++) {
        lists[0][t] = (uint32_t)t;
        lists[1][t] = pl.font_off[t];
        lists[2][t] = pl.font_size[t];
    }
    for (int i = 0; i < 3; i++) {
        IpcBuf b = ipc_buf(c->b, c->nb, i);
        uint64_t n = b.size / 4 < (uint64_t)PL_FONT_COUNT ? b.size / 4 : (uint64_t)PL_FONT_COUNT;
        if (b.addr && !guest_write(b.addr, lists[i], n * 4))
            return GUEST_RC_UNMAPPED;
    }
    c->out[0] = 1;
    uint32_t count = PL_FONT_COUNT;
    ipc_out(c, 4, &count, 4);
    c->out_size = 8;
    return 0;
}

static uint32_t pl_dispatch(SvcObj *o, IpcCtx *c)
{
    KShmem *shm = font_shm();
    if (c->cmd > 6)
        return stub_ok(o, c);
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: // RequestLoad
    case 1: // GetLoadState
    case 2: // GetSize
    case 3: // GetSharedMemoryAddressOffset
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 4, 4))
            return ipc_bad_request(o, c);
        if (c->cmd == 1)
            out32(c, 1);
        else if (c->cmd == 2)
            out32(c, pl.font_size[font_index(c)]);
        else if (c->cmd == 3)
            out32(c, pl.font_off[font_index(c)]);
        return 0;
    case 4: // GetSharedMemoryNativeHandle
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_copy_h(c, h_new(&shm->o));
        return 0;
    default: // 5, 6: GetSharedFontInOrderOfPriority and its later form
        if (!ipc_counts(c, 0, 0, 3, 0, 0, 8, 8))
            return ipc_bad_request(o, c);
        return font_lists(c);
    }
}

SvcObj *new_pl(void)
{
    return svcobj_new("nn::pl::detail::IPlatformServiceManager", pl_dispatch, 0);
}

void svc_pl_init(void)
{
    pm_init(&pl.font_lock);
    svc_register("pl:u", new_pl);
    svc_register("pl:s", new_pl);
}
