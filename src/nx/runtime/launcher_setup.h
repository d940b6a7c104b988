// The game's setup: the record the setup dialog and its worker share, the worker's helper
// routines (the process runner, copies that keep what exists, the checks of RomFS images
// and of the main executable, the add-on import) and the update's publishing.
//
// Invariants:
// - Paths are UTF-8 with '/' separators; `base` ends in '/'.
// - `cancel`, `done`, `stage`, `bytes_done` and `bytes_total` are shared between the dialog
//   and the worker and only touched with atomic operations; the rest belongs to whoever
//   runs (the dialog while idle, the worker while it runs).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum { SETUP_DLC_MAX = 64 };

struct Setup {
    std::string base;       // install folder, with trailing '/'
    std::string executable; // the program itself, run for the recompile
    std::string source;     // base package, ExeFS folder, or the extracted ExeFS
    std::string update;     // update package, RomFS folder, or the extracted RomFS image
    std::string dlc_folder; // extracted add-on content, empty for none
    std::string work;       // this run's work folder (no trailing '/')
    std::string log;        // "setup.log" in the work folder
    std::string error;      // the worker's failure message, empty for the general one
    std::string keys;
    std::string title_keys;
    std::string lang; // the launcher language's identifier, for the preparation tool
    std::vector<std::string> dlc_packages;
    uint32_t dlc_count = 0;
    int package_mode = 0;
    int update_only = 0;
    int timing_patch = 0;
    volatile int cancel = 0; // also the RomFS packer's cancel flag
    int done = 0;            // 0 running, 1 success, -1 failure or cancel
    int stage = 0;
    uint64_t bytes_done = 0, bytes_total = 0;
    uint64_t started = 0;
    uint64_t log_offset = 0;
    uint32_t blocks = 0, block_total = 0;
    int thread_started = 0;
    unsigned long thread = 0; // pthread_t of the worker while it runs
};

inline int setup_cancelled(const Setup *s)
{
    return __atomic_load_n(&s->cancel, __ATOMIC_ACQUIRE);
}

// Runs argv[0] with the arguments (a null-terminated list), in `base`, standard input from
// the null device, standard output and error appended to `log`, in a process group of its
// own that is killed on cancel and before returning. 1 when it exited with status 0 and the
// setup was not cancelled; a child ended by a signal is a failure.
int run(Setup *s, const char *const *argv);
// Copies source to target, keeping everything that exists there (an existing file fails the
// copy). 1 when all was copied or the source does not exist.
int preserve_tree(Setup *s, const char *source, const char *target);
// One file, the target created new; progress into bytes_done/bytes_total, cancel honoured.
// A failed copy leaves no target.
int copy_progress(Setup *s, const char *source, const char *target);
void pack_progress(uint64_t done, uint64_t total, void *setup);
int valid_romfs_image(const char *path);
// Installs the add-on content of `dlc_folder` (ID/romfs folders, ID.romfs images) into
// destination as "ID.romfs". 1 when at least one image was installed and every entry was.
int import_extracted_dlcs(Setup *s, const char *destination);
// Checks the main executable (NSO) and writes it unchanged to output (created new): 2 on
// success, 0 on failure.
int launcher_prepare_main(const char *input, const char *output);
// Exchanges the update's parts (exefs, romfs.bin, the code module, add-on archives) with the
// installed ones, the old parts into backup (which must not exist yet). 1 when all were
// exchanged; 0 with everything put back as far as possible.
int launcher_publish_update(const char *base, const char *new_data, const char *new_code,
                            const char *backup);

// Test hook: called before each move of the publishing and of the fresh install's swap;
// a non-zero answer makes that move fail.
extern int (*g_setup_move_hook)(const char *from, const char *to);

// Test hook: when set, the file written out as the preparation tool instead of the one the
// program carries.
extern const char *g_setup_tool_file;

// The setup worker (the dialog starts it on a thread of its own). `lang` is the launcher
// language's identifier, passed to the preparation tool.
void *prepare_thread(void *setup);
// Removes the key-file copies a setup that ended abruptly left in the install folder's
// work folders.
void launcher_setup_sweep(const char *base);

// The preparation tool, carried in the program and written out for each run.
extern const unsigned char g_prepare_tool[];
extern const unsigned long g_prepare_tool_size;
// Where the worker looks for the extraction program, relative to the install folder.
#define SETUP_BACKEND "backend/hactool.exe"
