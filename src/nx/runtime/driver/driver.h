// The command-line driver: preparation commands, the driver's own options and the dump
// pipeline, which runs its stages (Extraction, Recompilation and the prepared game's own
// copy of the program) as child processes of their own process group, ended on every
// exit path.
#pragma once

#include <stddef.h>

#include "nx/runtime/driver/recompile.h"

// Driver flags.
enum {
    KIV_EXTRACT = 1,
    KIV_RECOMP = 2,
    KIV_HEADLESS = 4,
    KIV_GDB = 8,   // nothing sets it
    KIV_STOP = 16, // nothing sets it
    KIV_FULLSCREEN = 32,
    KIV_WINDOWED = 64,
};

// The exit status (>= 0) of a driver command, or a negative value when the command line
// is not for the driver and the runtime takes it unchanged.
int kiv_driver(int argc, char **argv);

// 1 when input is a prepared game folder, or a file in one named after it (a final ".exe"
// ignored); folder and name are then new texts the caller frees.
int prepared_game(const char *input, char **folder, char **name);

// Takes a dump, an NRO or a prepared game through the stages it still needs and plays it.
// backend may be null; outdir and out are null unless given.
int play_dump(const char *input, const KivPaths *paths, int flags, const char *backend,
              const char *outdir, const char *out, size_t nsettings, const char *const *settings,
              size_t ngame, const char *const *game_args);

// Runs one child stage (argv[0] is the program, argv ends with null) in workdir (null:
// ours) and answers its exit status: 128 + the signal when a signal ended it, 130 when we
// were interrupted (the stage's process group is then ended), 1 when it could not be
// started. Every failure prints one line naming the stage.
int kiv_run_stage(const char *const *argv, const char *workdir, const char *stage);
int kiv_run_debug_stage(const char *const *argv, const char *workdir, const char *stage);

// Container extraction is not part of this build: prints why and answers 1.
int kiv_extract(int argc, char **argv);
