// The launcher's start-up decision and run (see launcher.h), the launch argument, and the
// entry into the setup dialog with its per-folder lock.
//
// The launcher opens only for a start with no arguments, under the program's own name, with
// a display: every other start is a command-line start. It checks that the game has been
// prepared beside the program (and opens the setup when it has not), loads its languages
// and shows the main dialog; "play" sets TROQ_LANGUAGE and answers 2, after the dialog has
// written the game's settings, the mod list and the Discord file.
#include "nx/runtime/launcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "nx/runtime/launcher_dialog.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/launcher_mods.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/launcher_setup.h"
#include "nx/runtime/platform/backend/pad_reader.h"
#include "nx/runtime/platform/dialogs.h"
#include "nx/runtime/platform/file_lock.h"

namespace {

enum { PATH_CHARS = 32768 };

// The start-up's own state, freed before the answer.
struct LauncherFrame {
    std::string executable;
    std::string legacy; // "TROQ.language.ini", an older launcher's file, only read
    Launcher state;
};

bool regular_file(const std::string &p)
{
    return kiv_is_file(p.c_str()) && !kiv_is_dir(p.c_str());
}

int run_launcher(LauncherFrame *f, const std::string &folder)
{
    Launcher *l = &f->state;
    l->base = folder;
    l->executable = f->executable;
    l->ini = folder + "TROQ.ini";
    l->spanish_available = regular_file(folder + "TROQ_data/translations/es/romfs.bin");
    l->original_available = regular_file(folder + "TROQ_data/romfs.bin");
    l->ready = regular_file(folder + "TROQ_code.dll") &&
               regular_file(folder + "TROQ_data/exefs/main") &&
               (l->spanish_available || l->original_available);

    char language[32];
    launcher_ini_read(l->ini.c_str(), "Launcher", "translation", "", language, sizeof language);
    f->legacy = folder + "TROQ.language.ini";
    if (*language)
        l->spanish = !strcasecmp(language, "es");
    else
        l->spanish = launcher_ini_read_int(f->legacy.c_str(), "Language", "Spanish", 0) != 0;

    l->read_pad = pad_reader_open() ? pad_reader_read : nullptr;

    if (!launcher_lang_init(folder.c_str(), l->ini.c_str())) {
        dlg_message(nullptr, "No se han podido cargar los idiomas del launcher desde langs.",
                    "TROQ", DLG_MB_ERROR);
        pad_reader_close();
        return 0;
    }

    int result;
    if (!l->ready && !launcher_setup(folder.c_str(), (folder + "TROQRecomp").c_str())) {
        result = 0;
    } else {
        l->original_available = regular_file(folder + "TROQ_data/romfs.bin");
        l->ready = 1;
        result = dlg_run(&g_launcher_dialog, nullptr, launcher_proc, l);
    }
    const char *language_value =
        l->spanish && l->spanish_available && !launcher_mods_has_spanish(l->mods) ? "es"
                                                                                  : "original";
    launcher_mods_free(l->mods);
    l->mods = nullptr;
    pad_reader_close();

    if (result == 1)
        return setenv("TROQ_LANGUAGE", language_value, 1) == 0 ? 2 : 0;
    if (result == -1)
        launcher_message(nullptr, "No se ha podido abrir el launcher.", "TROQ", DLG_MB_ERROR);
    return 0;
}

} // namespace

std::string launcher_setup_lock_path(const char *folder)
{
    // Folders are told apart without regard to case, as the setup's users name them.
    char name[64];
    snprintf(name, sizeof name, "TROQ-Setup-%016llx.lock",
             (unsigned long long)launcher_fnv_utf16(folder, 1));
    const char *run = getenv("XDG_RUNTIME_DIR");
    std::string dir = run && *run ? std::string(run) : std::string(folder);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + name;
}

int setup_dialog(const char *folder, const char *executable, int update_only)
{
    std::string lock = launcher_setup_lock_path(folder);
    int fd = plat_lock_file(lock.c_str());
    if (fd < 0) {
        launcher_message(nullptr, "Ya hay una preparación del juego abierta en esta carpeta.",
                         "Preparar TROQ", DLG_MB_INFO);
        return 0;
    }
    Setup *s = new (std::nothrow) Setup{};
    int result = 0;
    if (s) {
        s->base = folder;
        s->executable = executable;
        s->update_only = update_only;
        s->package_mode = 1;
        launcher_setup_sweep(folder);
        result = setup_run(s);
        delete s;
    }
    plat_unlock_file(fd);
    return result;
}

int launcher_setup(const char *folder, const char *executable)
{
    return setup_dialog(folder, executable, 0);
}

int launcher_update(const char *folder, const char *executable)
{
    return setup_dialog(folder, executable, 1);
}

int launcher_start(int argc, const char *executable)
{
    if (argc != 1)
        return 1;
    LauncherFrame *f = new (std::nothrow) LauncherFrame();
    if (!f)
        return 0;
    int answer = 1;
    size_t n = executable ? strlen(executable) : 0;
    const char *slash = n ? strrchr(executable, '/') : nullptr;
    if (n && n < PATH_CHARS && slash && !strcasecmp(slash + 1, "TROQRecomp")) {
        std::string folder(executable, (size_t)(slash - executable) + 1);
        if (folder.size() >= 32668) {
            answer = 0;
        } else if (!dlg_available()) {
            // Nothing to show a window on: this is a command-line start, which the user
            // should be told how to make.
            fprintf(stderr, "TROQRecomp: no display for the launcher; run TROQRecomp "
                            "--game=FOLDER to play a prepared game (TROQRecomp -h lists the "
                            "options)\n");
            answer = 1;
        } else {
            f->executable = executable;
            answer = run_launcher(f, folder);
        }
    }
    delete f;
    return answer;
}

int troq_select_language(int argc)
{
    if (argc != 1)
        return 1;
    char *self = kiv_executable(nullptr);
    int answer = launcher_start(argc, self);
    free(self);
    return answer;
}

char *launcher_game_argument(const char *self_path)
{
    if (!self_path || !*self_path)
        return nullptr;
    char *dir = kiv_dirname(self_path);
    char *game = kiv_path_join(dir, "TROQ");
    char *arg = kiv_format("--game=%s", game);
    free(dir);
    free(game);
    return arg;
}
