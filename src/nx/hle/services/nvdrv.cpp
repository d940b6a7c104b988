// GPU driver service start step (see nvdrv.h).
#include "nx/hle/services/nvdrv.h"

void nv_init(void) {}
