// The recompile command (-r): an extracted game (an ExeFS folder, a folder holding one, or
// an NRO file) becomes a prepared game folder: the staged data, a first settings file, the
// code module, the runtime's copy "NAME.exe" and, written last, the ABI marker "NAME.abi".
// A folder whose marker does not hold kiv_game_stamp() is never taken for a finished game.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/loader/program.h"

// What the driver hands to its commands.
struct KivPaths {
    const char *repo;       // the data folder
    const char *build;      // the build folder
    const char *executable; // the running program
    const char *source;     // a source checkout, or null
};

// argv holds the command's arguments (the ones after -r), argc of them. Answers 0, 2 for
// the usage without an input, else 1 after one "TROQRecomp: ..." line on standard error.
int kiv_recompile(int argc, char **argv, const KivPaths *paths);

// "%u\n%s\n": the module ABI number and the build's commit; the caller frees it.
char *kiv_game_stamp(void);
uint32_t kiv_game_abi(void);

// The guest addresses of "%s.hints" beside base, in file order; null (count 0) when there
// are none. The caller frees the array.
uint64_t *read_hints(const char *base, int is64, size_t *count);

// Game names; each answer is a new text.
char *kiv_game_title(const char *name, const KivNpdm *npdm, const char *input);
char *kiv_game_shown(const char *name, const KivProgram *program);
char *kiv_game_name(const char *name, const KivNpdm *npdm, const char *input);
