// The hints set and file: every guest address that was entered without compiled code, kept
// in the order first reached so that the next recompile compiles those addresses too.
//
// The file "<g_exedir><g_exename>.hints" lies beside the code module: one lower-case
// hexadecimal address per line, no prefix, in first-added order (loaded ones first).
// All state below is guarded by g_hint_lock; any guest thread may add at any time.
#pragma once

#include <stdint.h>

#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/platform.h"

// Guards g_hints. A leaf lock: nothing else is taken while it is held.
extern PMutex g_hint_lock;

// The largest hints file read: a few million addresses, far more than a game reaches.
#define HINTS_FILE_MAX (64ull << 20)

struct HintSet {
    char path[1200];
    uint64_t *slots; // open addressing, linear probing; 0 marks an empty slot
    uint32_t cap;    // power of two, 0 until the first add
    uint32_t count;
    uint64_t *list; // the same addresses in first-added order
    uint32_t list_cap;
    int dirty; // an address was added after the last successful save
};
extern HintSet g_hints;

// Builds the path and initialises the lock (start-up).
void hints_init(void);
// Reads the file when it exists (start-up, before guest threads); does not set dirty.
void load_hints(void);
// Writes the file when dirty; a failed write keeps the set dirty for the next save.
void save_hints(void);
// 1 when pc was new, 0 when already present (or 0). Called with g_hint_lock held, or
// before guest threads exist.
int hset_add(uint64_t pc);
// The note_hint callback of generated code: records pc (0 is ignored) and marks the set
// dirty when it is new. Any thread, at any time.
KIV_ABI void rt_note_hint(uint64_t pc);
