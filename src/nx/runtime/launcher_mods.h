// The mod list of the main dialog's "Mods" tab: one folder per mod in `mods` beside the
// program, the enable flags and order kept in "TROQ.ini" [Mods], and the enabled mods
// published in "mods/active.txt" (folder names, highest priority first), which the game's
// virtual RomFS reads at start.
//
// This file holds the list itself, its rows in the list control 1012, the tab's buttons
// (folder and ZIP imports, the catalogue, the Spanish translation dialog), the rescan of
// folders and archives copied into `mods` by hand, the [Mods] keys and the publishing.
// `busy` is set around everything that shows dialogs of its own, so neither the 2-second
// rescan nor another button runs inside them.
//
// Everything here runs on the main thread.
#pragma once

#include <stdint.h>

#include <string>

struct DlgWindow;
struct LauncherIni;

enum { MODS_MAX = 128 };

struct Mod {
    std::string id;   // the folder name in `mods`
    std::string key;  // mod_key of the folder name, 16 lower-case hexadecimal digits
    std::string name; // display name
    int translation;
    int enabled;
    int spanish;
};

struct LauncherMods {
    std::string root; // the mods folder
    Mod items[MODS_MAX];
    int count;
    int busy;
    std::string ini;
};

// FNV-1a over the text's UTF-16 code units, each lower-cased first when fold is set, with
// the launcher's offset basis (0x14650FB0739D0383) and the usual prime.
uint64_t launcher_fnv_utf16(const char *text, int fold);
// A text from outside (the network, file names) made fit for "mod.ini", list rows and
// messages: control characters and bytes that are not UTF-8 removed, at most max_chars
// characters kept.
std::string launcher_clean_text(const char *text, size_t max_chars);
// A mod folder name the launcher accepts.
int launcher_mod_valid_id(const char *id);

LauncherMods *launcher_mods_load(DlgWindow *w, const char *folder, const char *ini_path);
void launcher_mods_free(LauncherMods *m);
int launcher_mods_command(DlgWindow *w, LauncherMods *m, int id);
void launcher_mods_retranslate(DlgWindow *w, LauncherMods *m);
void launcher_mods_rescan(DlgWindow *w, LauncherMods *m);
// Imports one ZIP archive as a new mod at the bottom of the list: 1 when it was added.
// name and source (may be null) are cleaned of control characters and cut first.
int launcher_mods_import_zip(DlgWindow *w, LauncherMods *m, const char *archive, const char *name,
                             int translation, const char *source);
int launcher_mods_write_ini(DlgWindow *w, LauncherMods *m, LauncherIni *ini);
int launcher_mods_publish(LauncherMods *m);
int launcher_mods_has_spanish(const LauncherMods *m);
void launcher_mods_select_spanish(DlgWindow *w, LauncherMods *m, int enable);
void launcher_mods_spanish(DlgWindow *w, LauncherMods *m);
