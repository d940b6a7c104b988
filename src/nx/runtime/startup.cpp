// The start-up switches, the game's name and folder, and kiv_main (see startup.h).
#include "nx/runtime/startup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utilities/alloc.h"
#include "common/utilities/bytes.h"
#include "common/utilities/log.h"
#include "common/filesystem/files.h"
#include "nx/gpu/gpu.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/hle/kernel/gsym.h"
#include "nx/hle/kernel/thread.h"
#include "nx/memory/memory.h"
#include "nx/runtime/arm_run.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/discord.h"
#include "nx/runtime/exe_loader.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/main_loop.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/crash_report.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/platform/profiler.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"
#include "nx/runtime/unattended.h"

static constexpr uint32_t DEFAULT_MAIN_STACK = 0x100000;
static constexpr int GDB_PORT = 1234;

int kiv_startup_options(int argc, char **argv)
{
    int fullscreen = -1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--"))
            break;
        if (!strcmp(a, "--extract") || !strcmp(a, "-x") || !strcmp(a, "--recomp") ||
            !strcmp(a, "-r") || !strcmp(a, "-v"))
            continue;
        if (!strcmp(a, "--headless") || !strcmp(a, "-H")) {
            g_opt_headless = 1;
            continue;
        }
        if (!strcmp(a, "--fullscreen") || !strcmp(a, "--fullscreen=1") || !strcmp(a, "-f")) {
            fullscreen = 1;
            continue;
        }
        if (!strcmp(a, "--fullscreen=0")) {
            fullscreen = 0;
            continue;
        }
        int bad;
        if (!strncmp(a, "--headless=", 11) || !strncmp(a, "--fullscreen=", 13))
            bad = 1;
        else if (!strncmp(a, "--", 2) || a[0] != '-')
            bad = 0;
        else
            bad = 1; // "-" alone, an unknown letter, or a group of letters such as -fv
        if (bad) {
            fprintf(stderr, "TROQRecomp: unknown startup option: %s\n", a);
            return 2;
        }
    }
    g_cli_fullscreen = fullscreen;
    return 0;
}

int is_dump(const char *path)
{
    static const char *const exts[] = {"xci", "xcz", "nsp", "nsz", "nca", "nro", "nso"};
    const char *dot = strrchr(path, '.');
    if (!dot || strchr(dot, '/') || strchr(dot, '\\'))
        return 0;
    for (const char *e : exts)
        if (!strcasecmp(dot + 1, e))
            return 1;
    return 0;
}

int kiv_gdb_start(int, int)
{
    fputs("TROQRecomp: the GDB stub is UNIX only\n", stderr);
    return 1;
}

const char *kiv_game_path(int argc, char **argv, const char *self, const char **dump)
{
    const char *game = nullptr;
    *dump = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--"))
            break;
        if (!strncmp(a, "--game=", 7)) {
            if (!a[7])
                continue;
            game = a + 7;
            if (is_dump(game))
                *dump = game;
        } else if (a[0] != '-' && is_dump(a)) {
            *dump = a;
        }
    }
    if (game && !*dump)
        return game;
    const char *image = getenv("APPIMAGE"), *appdir = getenv("APPDIR");
    if (image && *image && appdir && *appdir && self && !strncmp(self, appdir, strlen(appdir)))
        return image;
    return self ? self : "";
}

static int cut_suffix(char *s, const char *suffix, size_t min_len)
{
    size_t n = strlen(s), k = strlen(suffix);
    if (n < min_len || n < k || strcmp(s + n - k, suffix))
        return 0;
    s[n - k] = 0;
    return 1;
}

void kiv_set_game(const char *path)
{
    char p[1024];
    snprintf(p, sizeof p, "%s", path);
    size_t n = strlen(p);
    while (n > 1 && kiv_is_sep(p[n - 1]))
        p[--n] = 0;
    const char *name = p;
    for (const char *c = p; *c; c++)
        if (kiv_is_sep(*c))
            name = c + 1;
    size_t name_len = strlen(name);
    // A game folder stands for the game inside it, named after the folder.
    if (name_len && plat_is_dir(p) && n + 1 + name_len <= sizeof p - 1) {
        char folder_name[1024];
        memcpy(folder_name, name, name_len + 1);
        p[n] = '/';
        memcpy(p + n + 1, folder_name, name_len + 1);
        n += 1 + name_len;
        name = p + n - name_len;
    }
    size_t keep = strnlen(name, sizeof g_exename - 1);
    memcpy(g_exename, name, keep);
    g_exename[keep] = 0;
    char *dot = strrchr(g_exename, '.');
    if (dot && (!strcmp(dot, ".exe") || !strcmp(dot, ".EXE") || !strcmp(dot, ".AppImage")))
        *dot = 0;
    // The code module itself names its game too (Game_code.dll is Game's).
    cut_suffix(g_exename, "_code.so", 9);
    cut_suffix(g_exename, "_code.dll", 10);
    size_t dir = (size_t)(name - p);
    memcpy(g_exedir, p, dir);
    g_exedir[dir] = 0;
}

int kiv_override_arg(const char *arg, char *key, const char **value)
{
    if (!strcmp(arg, "-v")) {
        strcpy(key, "log");
        *value = "2";
        return 1;
    }
    if (strncmp(arg, "--", 2))
        return 0;
    const char *eq = strchr(arg, '=');
    // Keys are at most 63 bytes: a longer one cannot be a setting.
    if (!eq || eq == arg + 2 || eq - arg > 65)
        return 0;
    size_t k = (size_t)(eq - arg - 2);
    memcpy(key, arg + 2, k);
    key[k] = 0;
    *value = eq + 1;
    return 1;
}

static void apply_overrides(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--"))
            break;
        char key[64];
        const char *value;
        if (kiv_override_arg(argv[i], key, &value))
            ini_override(key, value);
    }
    if (g_cli_fullscreen == 0 || g_cli_fullscreen == 1)
        ini_override("fullscreen", g_cli_fullscreen ? "1" : "0");
}

void kiv_unattended_overrides(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--"))
            break;
        char key[64];
        const char *value;
        if (kiv_override_arg(argv[i], key, &value) && unattended_known(key))
            unattended_ini(key, value);
    }
}

int kiv_main(int argc, char **argv)
{
    int rc = kiv_start(argc, argv);
    if (rc >= 0)
        return rc;
    main_loop();
}

int kiv_start(int argc, char **argv)
{
    int rc = kiv_startup_options(argc, argv);
    if (rc)
        return rc;
    // An unattended run must never wait on a message box, not even for an error before the
    // settings are read; the settings apply the same values again later.
    kiv_unattended_overrides(argc, argv);
    // Errors before the window exists are shown in a message box too (never in a headless
    // or unattended run).
    g_fatal_box = win_fatal_box;
    if (g_opt_gdb) {
        kiv_gdb_start(g_opt_gdb_stop, GDB_PORT);
        return 2;
    }
    if (argc == 2 && !strcmp(argv[1], "--settings")) {
        ini_list();
        return 0;
    }
    // From here on Ctrl+C and termination end the run through the main loop's exit path.
    plat_install_quit_handler();

    char *self = kiv_executable(argv[0]);
    const char *dump;
    kiv_set_game(kiv_game_path(argc, argv, self, &dump));
    if (dump)
        fatal("%s is a game dump. TROQRecomp does not run dumps: it runs a game recompiled from "
              "one. Open the dump without --game to extract, recompile and play it (TROQRecomp "
              "Game.nsp), or point --game at a game recompiled from it, for example "
              "--game=games/Game.",
              dump);

    // Before the module runs any of its code (its descriptor export), so that a fault in
    // it prints the crash report.
    plat_install_crash_handler();
    g_plat_crash_report = crash_report;
    if (load_code() != 0)
        fatal("Could not load the game's recompiled code.");
    user_folders();
    // Only now is the state folder known; what was logged so far waits in the pending
    // buffer and goes to the top of the file.
    char *log_path = kiv_format("%s%s.log", g_statedir, g_exename);
    log_set_file(log_path);
    free(log_path);
    if (g_mod->abi != KIV_MODULE_ABI)
        fatal("The recompiled code is from another TROQRecomp version.");
    if (g_arm_mod)
        mem_layout32(g_arm_mod->aspace);

    apply_overrides(argc, argv);
    char *ini_path = kiv_format("%s%s.ini", g_confdir, g_exename);
    ini_open(ini_path);
    free(ini_path);
    // Every thread made from here on is sampled when the profiler runs.
    if (g_opt_prof)
        g_plat_thread_hook = plat_prof_add_thread;
    int n = snprintf(g_datadir, sizeof g_datadir, "%s%s_data/", g_exedir, g_exename);
    if (n < 0 || (size_t)n >= sizeof g_datadir)
        fatal("The game's folder path is too long: %s", g_exedir);

    hints_init();
    clock_start();
    const char *title = g_mod->title && *g_mod->title ? g_mod->title : g_exename;
    logf_(1, "TROQRecomp - %s\n", title);
    g_title_id = g_mod->title_id;

    fs_init();
    mem_init();
    kernel_init();
    build_dispatch();
    if (g_arm_mod)
        arm_dispatch_init();
    load_hints();
    // The executables are read from this table and the main thread starts in its first.
    if (g_mod->nmods == 0 || !g_mod->mods)
        fatal("The recompiled code names no game executable to start.");
    if (loader_load() != 0)
        fatal("Could not load the game executables from %sexefs/", g_datadir);

    kernel_load_symbols();
    read_npdm();
    services_init();
    romfs_init();
    gpu_init();

    if (g_title_id == TROQ_TARGET_TITLE_ID) {
        uint32_t addon;
        discord_presence_start(g_exedir, fs_addon_indices(&addon, 1) != 0);
        title = "TROQRecomp";
    }
    video_init(title);
    if (g_opt_prof) {
        plat_prof_start();
        logf_(1, "profile: active (profile.txt every 10 s)\n");
    }

    const KivModInfo *first = &g_mod->mods[0];
    uint32_t stack = g_mod->main_stack ? g_mod->main_stack : DEFAULT_MAIN_STACK;
    kernel_run_main(first->base + first->text_off, stack, (int)g_mod->main_prio,
                    (int)g_mod->main_core);
    free(self);
    return -1;
}
