// Diagnostic dumps (see dumps.h). The thread list is not walked yet: a dump shows only its
// frame, so a stall report and threads.txt still say when they were taken.
#include "nx/hle/kernel/dumps.h"

#include <stdio.h>

#include "common/utilities/log.h"

void kernel_dump_threads(void)
{
    logf_(1, "---- game thread state ----\n");
    logf_(1, "---------------------------------------\n");
    fflush(nullptr);
}
