// Process-wide state of the runtime, set during start-up on the main thread before any
// other thread exists and read without locks afterwards (g_quit and g_frames excepted:
// other threads write them while the main loop reads them).
#pragma once

#include <atomic>
#include <stdint.h>

#include "nx/runtime/module_abi.h"

extern char g_exename[256];  // the game's short name
extern char g_exedir[1024];  // the game's folder, ending in a separator; empty: current folder
extern char g_datadir[1024]; // "%s%s_data/" from g_exedir and g_exename
extern char g_confdir[1024]; // user folders, each ending in a separator
extern char g_statedir[1024];
extern char g_cachedir[1024];

extern const KivModule *g_mod;        // the active code-module descriptor
extern const KivArmModule *g_arm_mod; // set only for a 32-bit code module
extern uint64_t g_title_id;

extern int g_opt_headless;   // --headless / -H
extern int g_cli_fullscreen; // -1 none, 0 off, 1 on
extern int g_opt_gdb, g_opt_gdb_stop;

extern volatile int g_quit;            // non-zero ends the main loop
extern std::atomic<uint32_t> g_frames; // images presented so far
