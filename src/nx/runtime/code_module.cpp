// Code-module loading, user folders, the dispatch table, the NPDM values and the service
// families' start order. See code_module.h for the invariants.
#include "nx/runtime/code_module.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/filesystem/files.h"
#include "common/filesystem/user_dirs.h"
#include "common/utilities/bytes.h"
#include "common/utilities/titles.h"
#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/hle/services/font.h"
#include "nx/hle/services/hid.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/hle/services/service.h"
#include "nx/hle/services/vi.h"
#include "nx/runtime/arm_run.h"
#include "nx/runtime/platform/pe_image.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

GuestFn *g_disp;
uint64_t g_code_lo, g_code_hi;
GuestFn kiv_interp_entry;

uint64_t g_sysres_size = 0;
uint64_t g_core_mask = 0xF;
uint64_t g_prio_mask = 0xFFFFFFFFFFFFFFF0ull;

// What a module whose descriptor could not be taken leaves in g_mod: abi 0 is refused by
// the start-up version check.
static const KivModule k_empty_module = {};

// Why the descriptor cannot be used, or null when every table and text it names lies in
// the image with its alignment and a bounded count, and every function is code. A damaged
// module must end the run with its reason, not with a wild read or call.
static const char *descriptor_fault(void *lib, const KivModule *d)
{
    if (!plat_dl_inside(lib, d, sizeof *d, alignof(KivModule)))
        return "the descriptor lies outside the module or is misaligned";
    // Another ABI's layout is not ours to read; start-up refuses it by its number.
    if (d->abi != KIV_MODULE_ABI)
        return nullptr;
    // A table is inside the image when its whole extent is; the image is below 4 GiB, so
    // counts that pass cannot overflow the products below.
    if (d->mods) {
        if (!plat_dl_inside(lib, d->mods, (uint64_t)d->nmods * sizeof(KivModInfo),
                            alignof(KivModInfo)))
            return "the executable table lies outside the module or is misaligned";
        for (uint32_t i = 0; i < d->nmods; i++)
            if (!d->mods[i].name || !plat_dl_text(lib, d->mods[i].name, 255))
                return "an executable's name is not a text inside the module";
    }
    if (d->nentries) {
        uint64_t n = d->nentries;
        if (!d->entry_addr || !plat_dl_inside(lib, d->entry_addr, n * 8, 8) || !d->entry_fn ||
            !plat_dl_inside(lib, d->entry_fn, n * sizeof(GuestFn), alignof(GuestFn)))
            return "the function table lies outside the module or is misaligned";
        for (uint64_t i = 0; i < n; i++)
            if (d->entry_fn[i] && !plat_dl_code(lib, (const void *)d->entry_fn[i]))
                return "a compiled function lies outside the module's code";
    }
    if (!d->interp || !plat_dl_code(lib, (const void *)d->interp))
        return "the interpreter entry lies outside the module's code";
    if (d->title && !plat_dl_text(lib, d->title, 255))
        return "the title is not a text inside the module";
    return nullptr;
}

int load_code(void)
{
    char path[1200];
    int len = snprintf(path, sizeof path, "%s%s_code.dll", g_exedir, g_exename);
    if (len <= 0 || (size_t)len >= sizeof path || !kiv_path_exists(path)) {
        logf_(0, "Cannot find the recompiled code: %s\n", path);
        logf_(0, "The runtime runs the game it is named after, from the game's folder: a copy "
                 "named Game next to Game_code.so runs that game. Or name the game with "
                 "--game=PATH, for example --game=games/Game.\n");
        return -1;
    }
    void *lib = plat_dl_open(path);
    if (!lib) {
        logf_(0, "Cannot load the recompiled code: %s\n%s\n", path, plat_dl_error());
        return -1;
    }
    const char *name = plat_dl_sym(lib, "kiv_module")       ? "kiv_module"
                       : plat_dl_sym(lib, "kiv_module_arm") ? "kiv_module_arm"
                                                            : nullptr;
    if (!name) {
        logf_(0, "%s is not a TROQRecomp module\n", path);
        return -1;
    }
    void *fn = plat_dl_func(lib, name);
    if (!fn) {
        logf_(0, "Cannot load the recompiled code: %s\n%s\n", path, plat_dl_error());
        return -1;
    }
    if (strcmp(name, "kiv_module_arm") == 0) {
        const KivArmModule *a = ((KivArmModuleFn)fn)();
        if (const char *why = arm_module_fault(lib, a)) {
            logf_(0, "Cannot load the recompiled code: %s\n%s\n", path, why);
            return -1;
        }
        // Another version's descriptor becomes the empty one, which start-up refuses.
        const KivModule *d = arm_module(a);
        g_mod = d ? d : &k_empty_module;
        return 0;
    }
    const KivModule *d = ((KivModuleFn)fn)();
    if (!d)
        return -1;
    if (const char *why = descriptor_fault(lib, d)) {
        logf_(0, "Cannot load the recompiled code: %s\n%s\n", path, why);
        return -1;
    }
    g_mod = d;
    return 0;
}

void user_folder(char out[1024], const char *games, int kind)
{
    snprintf(out, 1024, "%s", g_exedir);
    char *p = kiv_user_path(games, kind);
    if (!p)
        return;
    if (strcmp(p, games) != 0) {
        if (kiv_mkdirs(p) == 0) {
            if (strlen(p) + 2 <= 1024)
                snprintf(out, 1024, "%s/", p);
        } else {
            logf_(0, "cannot create %s, so the game's files of that kind stay beside it\n", p);
        }
    }
    free(p);
}

void user_folders(void)
{
    char *games = kiv_absolute(g_exedir[0] ? g_exedir : ".");
    if (!games) {
        // Nothing to map from: everything stays beside the game.
        snprintf(g_confdir, sizeof g_confdir, "%s", g_exedir);
        snprintf(g_statedir, sizeof g_statedir, "%s", g_exedir);
        snprintf(g_cachedir, sizeof g_cachedir, "%s", g_exedir);
        return;
    }
    // kiv_absolute may keep a trailing separator of the folder; compare names without it.
    size_t n = strlen(games);
    while (n > 1 && kiv_is_sep(games[n - 1]))
        games[--n] = 0;
    user_folder(g_confdir, games, 1);
    user_folder(g_statedir, games, 2);
    user_folder(g_cachedir, games, 3);

    const char *last = games;
    for (const char *s = games; *s; s++)
        if (kiv_is_sep(*s))
            last = s + 1;
    if (strcmp(last, g_exename) != 0) {
        char title[32];
        const char *shown = g_mod && kiv_title_text(g_mod->title_id, title) ? title : g_exename;
        logf_(0,
              "%s/%s and its files were left by an older version: this one keeps them in "
              "%s/%s/ (docs/DEPRECATIONS.md)\n",
              games, g_exename, games, shown);
    }
    free(games);
}

void build_dispatch(void)
{
    uint64_t lo = g_mod->code_lo, hi = g_mod->code_hi;
    // A reversed range would make every address look covered to the unsigned range test
    // of generated code; treat it as empty.
    if (hi < lo)
        hi = lo;
    // Round up so that every aligned address below hi has a slot even when the range's
    // length is not a multiple of 4.
    uint64_t n = (hi - lo) / 4 + ((hi - lo) % 4 != 0);
    if (n == 0)
        n = 1;
    GuestFn *t = n <= SIZE_MAX / sizeof(GuestFn) ? (GuestFn *)calloc(n, sizeof(GuestFn)) : nullptr;
    if (!t)
        fatal("Out of memory for the table of the game's functions");
    for (uint32_t i = 0; i < g_mod->nentries; i++) {
        uint64_t a = g_mod->entry_addr[i];
        if (a >= lo && a < hi)
            t[(a - lo) / 4] = g_mod->entry_fn[i];
    }
    g_disp = t;
    g_code_lo = lo;
    g_code_hi = hi;
    kiv_interp_entry = g_mod->interp;
}

constexpr auto rd32 = kiv_rd32;

// Bits lo..hi (inclusive, hi <= 63) of a 64-bit mask.
static uint64_t bit_range(unsigned lo, unsigned hi)
{
    uint64_t upto = hi >= 63 ? ~0ull : (1ull << (hi + 1)) - 1;
    return upto & ~((1ull << lo) - 1);
}

// The NPDM's values from its first bytes (at most 0x4000).
static void npdm_values(const uint8_t *d, uint64_t n)
{
    if (n < 0x80 || memcmp(d, "META", 4) != 0)
        return;
    g_sysres_size = rd32(d + 0x14);
    uint64_t aci = rd32(d + 0x70), aci_size = rd32(d + 0x74);
    uint64_t cap_off = 0, cap_size = 0;
    if (aci_size >= 0x38 && aci <= n && aci_size <= n - aci && memcmp(d + aci, "ACI0", 4) == 0) {
        cap_off = rd32(d + aci + 0x30);
        cap_size = rd32(d + aci + 0x34);
    }
    if (cap_size == 0 || cap_size > aci_size || cap_off > aci_size - cap_size)
        return;
    const uint8_t *caps = d + aci + cap_off;
    for (uint64_t i = 0; i + 4 <= cap_size; i += 4) {
        uint32_t w = rd32(caps + i);
        if ((w & 0xF) != 0x7)
            continue;
        unsigned lowest_prio = (w >> 4) & 0x3F, highest_prio = (w >> 10) & 0x3F;
        unsigned lowest_core = (w >> 16) & 0xFF, highest_core = w >> 24;
        if (highest_prio > lowest_prio)
            return;
        if (lowest_core <= highest_core && w < 0x04000000) {
            g_core_mask = bit_range(lowest_core, highest_core);
            g_prio_mask = bit_range(highest_prio, lowest_prio);
        }
        return;
    }
}

void read_npdm(void)
{
    g_sysres_size = 0;
    g_core_mask = 0xF;
    g_prio_mask = 0xFFFFFFFFFFFFFFF0ull;
    // Read straight from the data folder: the NPDM is only read here, once.
    char path[1200];
    snprintf(path, sizeof path, "%sexefs/main.npdm", g_datadir);
    if (FILE *f = kiv_fopen_user(path, UINT64_MAX)) {
        static uint8_t buf[0x4000];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        npdm_values(buf, n);
    } else if (errno != ENOENT) {
        logf_(0, "npdm: %s %s, so it is not read\n", path, plat_open_refusal(errno));
    }
    logf_(1, "npdm: system resource %.1f MB, cores %llx, priorities %llx\n",
          (double)g_sysres_size / (1024.0 * 1024.0), (unsigned long long)g_core_mask,
          (unsigned long long)g_prio_mask);
}

void services_init(void)
{
    // Fixed order: core services, input, filesystem, display, GPU driver, fonts.
    svc_core_init();
    svc_hid_init();
    svc_fs_init();
    svc_vi_init();
    nv_init();
    svc_pl_init();
}
