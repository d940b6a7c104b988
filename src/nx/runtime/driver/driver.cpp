// The command-line driver (see driver.h). Its commands are not built yet, so every
// command line goes to the runtime.
#include "nx/runtime/driver/driver.h"

int kiv_driver(int, char **)
{
    return -1;
}
