// Definitions of the runtime's process-wide state (see runtime.h).
#include "nx/runtime/runtime.h"

char g_exename[256];
char g_exedir[1024];
char g_datadir[1024];
char g_confdir[1024];
char g_statedir[1024];
char g_cachedir[1024];

const KivModule *g_mod;
const KivArmModule *g_arm_mod;
uint64_t g_title_id;

int g_opt_headless;
int g_cli_fullscreen = -1;
int g_opt_gdb, g_opt_gdb_stop;

volatile int g_quit;
std::atomic<uint32_t> g_frames;
