// The launcher's INI files ("TROQ.ini", "TROQ.discord.ini", "mod.ini"), read and changed
// key by key as a private-profile file is: sections and keys match without regard to case,
// a value is the text after '=' with its outer blanks (and one pair of enclosing quotes)
// removed, a changed key keeps its line and place, a new key goes at the end of its
// section and a new section at the end of the file. Every other line stays byte for byte.
//
// A file that starts with the UTF-16LE byte-order mark (FF FE) is read as UTF-16LE and
// written back in that form; any other file is 8-bit text (UTF-8 here), with a UTF-8
// byte-order mark kept when it had one.
#pragma once

#include <stddef.h>

struct LauncherIni;

// The file's content, or an empty file when it does not exist. Null when it exists but
// cannot be read (not a regular file, larger than 16 MiB, unreadable, or UTF-16 text that
// does not convert).
LauncherIni *launcher_ini_open(const char *path);
// An empty file in UTF-16LE form (for files rewritten whole).
LauncherIni *launcher_ini_new_utf16(void);
void launcher_ini_free(LauncherIni *ini);

// The value into out (cut to size - 1 bytes on a character boundary), or def when the key
// is missing; answers the length written.
size_t launcher_ini_get(const LauncherIni *ini, const char *section, const char *key,
                        const char *def, char *out, size_t size);
// The value's leading decimal number (0 when it has none), or def when the key is missing.
long long launcher_ini_get_int(const LauncherIni *ini, const char *section, const char *key,
                               long long def);
// 1 when the key is present.
int launcher_ini_has(const LauncherIni *ini, const char *section, const char *key);
// Sets a key (a value with a line break is refused: 0).
int launcher_ini_set(LauncherIni *ini, const char *section, const char *key, const char *value);
// Writes the whole file to path through a temporary beside it and one rename: 1, or 0 with
// the previous content left.
int launcher_ini_save(const LauncherIni *ini, const char *path);

// One-shot read of a key from a file (def when the file or key is missing).
size_t launcher_ini_read(const char *path, const char *section, const char *key, const char *def,
                         char *out, size_t size);
long long launcher_ini_read_int(const char *path, const char *section, const char *key,
                                long long def);
// One-shot change of a key in a file (created when missing): 1 on success.
int launcher_ini_write(const char *path, const char *section, const char *key, const char *value);
