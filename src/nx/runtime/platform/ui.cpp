// The UI lock and the atlas hand-off between the front end and the renderer (see ui.h).
// The CPU copy of the atlas lives only until the renderer's first upload.
#include "nx/runtime/platform/ui.h"

#include <stdlib.h>
#include <string.h>

#include "nx/runtime/platform/platform.h"

// The UI lock: the draw list, the atlas below and everything the UI draws from; after
// g_pad_input_lock in the lock order.
static PMutex g_lock;
static uint8_t *g_atlas; // the finished atlas waiting for upload, or null
static int g_version;    // incremented with every new atlas

void ui_lock(void)
{
    pm_lock(&g_lock);
}

void ui_unlock(void)
{
    pm_unlock(&g_lock);
}

void ui_atlas_set(const uint8_t *pixels, int w, int h)
{
    if (!pixels || w != UI_ATLAS_W || h != UI_ATLAS_H)
        return;
    const size_t bytes = (size_t)UI_ATLAS_W * UI_ATLAS_H * 4;
    uint8_t *a = (uint8_t *)malloc(bytes);
    if (!a)
        return;
    memcpy(a, pixels, bytes);
    ui_lock();
    free(g_atlas);
    g_atlas = a;
    g_version++;
    ui_unlock();
}

const uint8_t *ui_atlas(int *w, int *h, int *version)
{
    *w = UI_ATLAS_W;
    *h = UI_ATLAS_H;
    *version = g_version;
    return g_atlas;
}

void ui_atlas_done(void)
{
    free(g_atlas);
    g_atlas = nullptr;
}
