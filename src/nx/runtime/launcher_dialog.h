// The launcher's main dialog (resource 240) and the entry into the setup dialog.
//
// The main dialog has three tabs (game and settings, mods, Discord) over one set of
// controls: show_tab shows the selected tab's controls and hides the others. Settings take
// effect only through save_controls ("Aplicar", "Instalar actualización..." and "&Jugar"),
// which checks every value first and then writes "TROQ.ini", "mods/active.txt" and
// "TROQ.discord.ini"; closing the dialog any other way discards what was changed.
//
// Everything here runs on the main thread, in the dialogs' loops.
#pragma once

#include <stdint.h>

#include <string>

struct DlgItem;
struct DlgTemplate;
struct DlgWindow;
struct LauncherMods;

typedef int (*ReadPad)(int index, uint16_t *buttons);

// The main dialog's state, the dialog's user data.
struct Launcher {
    std::string ini;  // "TROQ.ini"
    std::string base; // the install folder, with its trailing '/'
    std::string executable;
    int spanish_available = 0;  // the Spanish translation image is present
    int original_available = 0; // the untranslated RomFS image is present
    int spanish = 0;            // the Spanish translation is the current choice
    int ready = 0;              // the prepared game is complete
    ReadPad read_pad = nullptr; // null when no controller can be read
    uint16_t previous[4] = {};  // button words at the last poll
    LauncherMods *mods = nullptr;
    DlgItem *settings_controls[32] = {}; // the controls shown only on the first tab
    unsigned settings_count = 0;
    std::string resolution_text; // a stored resolution none of the fixed entries stands for
};

extern const DlgTemplate g_launcher_dialog;

// The built-in Discord application identifier, used when "TROQ.discord.ini" names none.
extern const char *const TROQ_DISCORD_APPLICATION_ID;

void launcher_proc(DlgWindow *w, int msg, int a, void *user);
void load_controls(DlgWindow *w, Launcher *l);
void show_tab(DlgWindow *w, Launcher *l);
int save_controls(DlgWindow *w, Launcher *l);
void translate_choices(DlgWindow *w, Launcher *l);
void rpc_load(DlgWindow *w, const char *folder);
int rpc_save(DlgWindow *w, Launcher *l);

// The setup dialog behind its per-folder lock: 1 when it ended with success.
int setup_dialog(const char *folder, const char *executable, int update_only);
int launcher_setup(const char *folder, const char *executable);
int launcher_update(const char *folder, const char *executable);
// The lock file that keeps two setups of one install folder apart.
std::string launcher_setup_lock_path(const char *folder);

// The setup dialog itself (resource 242): 1 when the game was prepared.
struct Setup;
int setup_run(Setup *s);
