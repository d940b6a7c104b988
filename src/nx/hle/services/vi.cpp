// Display-service start step and vsync tick (see vi.h).
#include "nx/hle/services/vi.h"

void svc_vi_init(void) {}

void vi_vsync_tick(void) {}
