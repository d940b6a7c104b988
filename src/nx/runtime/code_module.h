// The start-up steps that connect the runtime to a prepared game: opening the code module
// and taking its descriptor, choosing the user folders, building the dispatch table that
// guest threads enter compiled code through, the NPDM values the kernel checks threads
// against, and the service families' start steps in their fixed order.
//
// Everything here runs on the main thread during start-up, before any guest thread exists;
// the globals are read without locks afterwards.
#pragma once

#include <stdint.h>

#include "nx/runtime/module_abi.h"

// Dispatch table: one slot per 4 bytes of [g_code_lo, g_code_hi), at least one slot,
// allocated once and never freed. A slot holds the compiled function of guest address
// g_code_lo + 4 * index, or null. g_code_hi is never below g_code_lo and the table always
// has a slot for every 4-byte aligned address of the range. The kernel copies these three
// and kiv_interp_entry into every thread's CPU record.
extern GuestFn *g_disp;
extern uint64_t g_code_lo, g_code_hi;
extern GuestFn kiv_interp_entry; // the module's interpreter, for addresses without a slot

// NPDM values (defaults when the game has no usable NPDM).
extern uint64_t g_sysres_size; // system resource size in bytes, 0
extern uint64_t g_core_mask;   // usable cores, 0xF
extern uint64_t g_prio_mask;   // usable thread priorities, 0xFFFFFFFFFFFFFFF0

// Opens "<g_exedir><g_exename>_code.dll" and sets g_mod from its export. 0, or -1 after
// logging why. The library is never unloaded.
int load_code(void);

// Sets g_confdir, g_statedir and g_cachedir from the game folder.
void user_folders(void);
// The folder (ending in '/') for files of one kind (1 config, 2 state, 3 cache) of the
// game in the absolute folder games; g_exedir when they stay beside the game.
void user_folder(char out[1024], const char *games, int kind);

// Builds the dispatch table from g_mod; fails only through fatal.
void build_dispatch(void);

// Reads "exefs/main.npdm" of the data folder into the NPDM values; never fails.
void read_npdm(void);

// The service families' start steps, in their fixed order.
void services_init(void);
