// Program entry helpers and the runtime's start-up: the start-up switches, the choice of
// the game from the command line, and kiv_main, which takes the game from its command line
// to the first turn of the main loop in a fixed order (later steps read what earlier ones
// set: the game's name and folders, the code module's descriptor, the settings, guest
// memory).
//
// Everything here runs on the main thread before any other thread exists.
#pragma once

// The title id of the one game this build is made for: it gets Discord presence and the
// program's own window title.
constexpr unsigned long long TROQ_TARGET_TITLE_ID = 0x0100F2C0115B6000ull;

// 2 for a start-up switch it does not know, 0 after --settings; otherwise it does not
// return (the main loop's exit path or fatal ends the process).
int kiv_main(int argc, char **argv);
// kiv_main up to the main loop: the same early answers, or -1 once the main guest thread
// runs (the caller then drives the turns).
int kiv_start(int argc, char **argv);
// 0, or 2 after "TROQRecomp: unknown startup option: ..." on standard error. Sets
// g_opt_headless, g_cli_fullscreen, g_opt_gdb and g_opt_gdb_stop.
int kiv_startup_options(int argc, char **argv);
// 1 when the path names a console dump or executable file by its extension.
int is_dump(const char *path);
// The debugger stub: not on this host. Answers 1 after a message.
int kiv_gdb_start(int stop, int port);

// The path that names the game: the last non-empty --game=PATH, else the AppImage when
// the program runs from inside one, else the program itself. *dump gets the last dump
// file named on the command line (a --game path included), or null.
const char *kiv_game_path(int argc, char **argv, const char *self, const char **dump);
// Sets g_exename and g_exedir from the game's path. A folder names the game after itself
// and is the game's folder.
void kiv_set_game(const char *path);
// One-run override named by one argument: 1 with the key (in a buffer of at least 64
// bytes) and the value (pointing into the argument, or a constant), else 0.
int kiv_override_arg(const char *arg, char *key, const char **value);
// The unattended-run overrides (--frames, --seconds, ...) of the command line, applied at
// once so that no message box waits in such a run, whatever fails before the settings.
void kiv_unattended_overrides(int argc, char **argv);
