// Launcher languages: every text of the launcher is written in Spanish, and that Spanish
// source text is the key under which a language file in `langs` (beside the program) gives
// its translation. The three built-in files (es, en, ja) are written there once; users may
// edit them or add languages. The chosen language is [Launcher] ui_language in "TROQ.ini".
//
// Language files are user data: a file or an entry that is not what it should be is
// skipped (one log line each), and a translation used as a format is taken only when its
// conversions are the source text's, so no language file can make the launcher misbehave.
//
// Everything here runs on the main thread.
#pragma once

#include <stddef.h>

struct DlgWindow;

enum {
    LANG_MAX = 32,            // languages loaded at most
    LANG_FILE_MAX = 0x100000, // the largest language file read (1 MiB)
    LANG_TEXT_MAX = 4096,     // the longest source text or translation taken, in bytes
};

// Writes the built-in files that are missing, loads `langs`, picks the saved language and
// builds the dictionary. 1 when at least one language was loaded.
int launcher_lang_init(const char *folder, const char *ini_path);
// The current language's identifier, or "auto" with no language loaded.
const char *launcher_lang_id(void);
int launcher_lang_count(void);
int launcher_lang_current(void);
const char *launcher_lang_name(int index);
// Makes a language current and rebuilds the dictionary (0 for an index out of range).
int launcher_lang_set(int index);
// The translation of a source text, or the source itself when the dictionary has none
// (null for null). Valid until the dictionary is rebuilt.
const char *launcher_text(const char *source);
// launcher_text for a source with exactly one "%ls", with the argument put in its place;
// a new string.
char *launcher_text_arg(const char *source, const char *arg);

// Dialog side.
void launcher_lang_combo(DlgWindow *w, int id);
void launcher_lang_apply(DlgWindow *w);
// Takes the selection of the dialog's combo box 1020; 1 when the language changed.
int launcher_lang_choose(DlgWindow *w);
// Writes [Launcher] ui_language into an INI file: 1 on success.
int launcher_lang_save(const char *ini_path);
struct LauncherIni;
int launcher_lang_save_to(LauncherIni *ini);
// Sets a control's text through the dictionary and remembers its source for later changes
// of language.
void launcher_set_control_text(DlgWindow *w, int id, const char *source);
// A message box with the text and the caption looked up in the dictionary.
int launcher_message(DlgWindow *owner, const char *text, const char *caption, int style);

// The conversions of a printf format, in order ("%%" is none): 1 when both texts have the
// same ones, so one may stand for the other.
int launcher_same_conversions(const char *a, const char *b);

// The built-in files (generated from src/nx/runtime/langs at build time).
struct LauncherBuiltin {
    const char *id;
    const unsigned char *data;
    size_t size;
};
extern const LauncherBuiltin g_launcher_builtin[3];

// Back to no languages (tests).
void launcher_lang_reset(void);
