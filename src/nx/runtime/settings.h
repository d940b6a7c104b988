// The settings engine and the runtime's own settings.
//
// Each game has one settings file that the user edits while the game runs. Owners declare
// their settings as tables of IniOpt records; the engine collects them in the fixed section
// list INI_SECS and knows nothing of what they mean: it reads the file, lays one-run
// command-line overrides over it, fills in defaults, rewrites the file in a canonical form
// with a help comment above every key, polls it once a second and saves changes made in the
// game.
//
// Invariants:
// - All engine state is used from the main thread only. Option variables are plain
//   variables that other threads read without locks.
// - Once g_ini_started is set, start-only options keep their values until the next start.
// - A rewrite never loses a key that the file held: keys no table knows, sections the
//   engine does not own (the launcher's) and deprecated keys are written back.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum { INI_INT = 0, INI_FLOAT = 1, INI_TEXT = 2 };

// IniOpt.flags
enum {
    INI_START = 1,  // applies only at start; later changes wait for the next start
    INI_HIDDEN = 2, // not in the --settings listing
};

struct IniOpt;
typedef void (*IniSetFn)(const IniOpt *opt, const char *value);
typedef int (*IniApplyFn)(const char *key, const char *value);

// One setting. A record with no key ends a table.
struct IniOpt {
    const char *key;
    const char *def;   // default as text; null: written only once it has a value
    const char *help;  // comment above the key; continuation lines begin ";   "
    int type;          // INI_INT, INI_FLOAT or INI_TEXT
    int flags;         // INI_START, INI_HIDDEN
    void *var;         // int32_t for INI_INT, float for INI_FLOAT, null for INI_TEXT
    double lo, hi;     // numeric values are clamped into [lo, hi]
    IniSetFn set;      // after a numeric value is stored; for INI_TEXT it does all the work
    const char *name;  // label in the in-game menu
    const char *words; // '|'-separated value words for the menu (see ini_word)
    int step;          // menu step; below 2 means 1
    int shift;         // added to the value where a '#' word shows it
};

struct IniTable {
    const IniOpt *opts; // null: an empty slot
    IniApplyFn apply;   // takes assignment over from ini_read when set
    const char *page;   // sub-page name shown in the listing after "title/"
};

enum { INI_TABLES = 3, INI_NSECS = 7 };

struct IniSec {
    const char *title;
    IniTable tables[INI_TABLES];
};

// The sections in file order: Display, Graphics, Performance, On-screen controls,
// Controllers, Network, Debug. The front end puts its tables into the slots of
// On-screen controls (3) and Controllers (4) before the settings are read or listed;
// the runtime's slots are filled here.
enum {
    INI_SEC_DISPLAY,
    INI_SEC_GRAPHICS,
    INI_SEC_PERFORMANCE,
    INI_SEC_CONTROLS,
    INI_SEC_CONTROLLERS,
    INI_SEC_NETWORK,
    INI_SEC_DEBUG,
};
extern IniSec INI_SECS[INI_NSECS];

// Capacities of the engine's state.
enum {
    INI_PATH_MAX = 1400, // path of up to 1,399 characters
    INI_KEYS = 128,      // file store
    INI_KEY_MAX = 64,    // keys of up to 63 bytes
    INI_VAL_MAX = 2048,  // file-store values of up to 2,047 bytes
    INI_OVERRIDES = 64,
    INI_CHANGES = 64, // in-game changes; values of up to 63 bytes
};
// The largest settings file read: far beyond any hand-edited file (100,000 keys take a few
// MB), small enough that a runaway file cannot stall start-up or the poll.
#define INI_FILE_MAX (16ull << 20)

extern char g_ini_path[INI_PATH_MAX];
extern uint64_t g_ini_hash; // FNV-1a 64 of the file as last read or written
extern int g_ini_started;   // start-up reading done: start-only options are frozen

// Line reader over a text buffer that it changes in place.
struct KivIni {
    char *p;          // next unread byte
    char section[32]; // the current section name, empty before the first
};
void kiv_ini_start(KivIni *r, char *text);
// 1 with the next key=value pair (pointing into the text), 0 at the end.
int kiv_ini_next(KivIni *r, char **key, char **value);

// The engine.
void ini_override(const char *key, const char *value); // value must outlive the run
void ini_open(const char *path);
int ini_load(const char *path); // 0, or -1 (errno tells why)
void ini_defaults(void);
int ini_apply(const char *key, const char *value);
void ini_store(const char *key, const char *value);
int ini_set(const char *key, const char *value);
int ini_write(void);
void ini_poll(int final);
void ini_list(void);
int kiv_setting_known(const char *key);
// Back to the state before start-up: no path, no stored keys, overrides or changes.
// Option variables keep their values.
void ini_reset(void);

// Operations on one option.
const IniOpt *ini_find(const IniOpt *table, const char *key);
void ini_read(const IniOpt *opt, const char *value);
void ini_format(const IniOpt *opt, char *out, size_t size);
void ini_word(const IniOpt *opt, int value, char *out, size_t size);
int ini_step(const IniOpt *opt, int value, int direction);

// Keys an older version used.
const char *ini_deprecated(const char *key); // its note, or null
void ini_deprecated_head(FILE *f);
void ini_deprecated_key(FILE *f, const char *key, const char *value);
int ini_deprecated_note(char *out, size_t size, const char *path, const char *const *keys,
                        int count);

// FNV-1a 64 of a byte range, continuing from h (start with INI_FNV_BASIS).
#define INI_FNV_BASIS 0xCBF29CE484222325ull
uint64_t ini_fnv(uint64_t h, const void *data, size_t size);

// The runtime's own settings (their tables fill the Display, Graphics, Performance,
// Network and Debug sections). The variables are read by the subsystems named beside them.
extern int g_opt_docked;           // input, display, applet, performance services
extern int g_opt_fullscreen;       // front end: start in full screen
extern int g_opt_lang;             // settings and applet services
extern int g_gpu_force_visible;    // renderer: occlusion results
extern int g_opt_backface_culling; // renderer
extern float g_opt_resf;           // renderer: internal resolution scale
extern int g_opt_shadows;          // renderer
extern int g_opt_vsync;            // renderer
extern int g_opt_aniso;            // renderer: least anisotropic filtering
extern int g_opt_fps;              // front end pacing: -1 the game's pace, 0 unlimited, else FPS
extern int g_opt_mem_gb;           // guest memory size and memory reports
extern uint64_t g_heap_max;        // heap cap in bytes, 0 = none
extern int g_opt_network;          // network services: 1 host networking, 0 offline
extern int g_opt_auto_stub_ipc;    // IPC layer: unknown commands answer success
extern int g_opt_diag;             // GPU and renderer captures
extern int g_opt_gpu_sync_trace;   // renderer synchronisation tracing
extern int g_opt_prof;             // sampling profiler
// g_verbose (setting `log`) is the logger's, in common/utilities/log.h.

extern const IniOpt g_ini_display[], g_ini_graphics[], g_ini_performance[], g_ini_network[],
    g_ini_debug[];

// Number of console languages the `language` setting may name (0 .. count - 1).
enum { KIV_LANGUAGE_COUNT = 18 };
// The heap region of the 64-bit guest address space, the most heap_max_mb can ask for.
#define KIV_HEAP_REGION_SIZE 0x200000000ull

void language_set(const IniOpt *opt, const char *value);
void fps_limit_set(const IniOpt *opt, const char *value);
void fps_limit_text(int fps, char *out, size_t size);
void heap_max_set(const IniOpt *opt, const char *value);
