// The UI lock (see ui.h).
#include "nx/runtime/platform/ui.h"

#include "nx/runtime/platform/platform.h"

// Guards everything the UI draws from; after g_pad_input_lock in the lock order.
static PMutex g_lock;

void ui_lock(void)
{
    pm_lock(&g_lock);
}

void ui_unlock(void)
{
    pm_unlock(&g_lock);
}
