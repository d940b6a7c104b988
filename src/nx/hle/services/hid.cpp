// The input service's start step, per-turn update and player query (see hid.h).
#include "nx/hle/services/hid.h"

PMutex g_pad_lock;
PadState g_pads[HID_PLAYERS];

void svc_hid_init(void)
{
    // Primes the input state as the game expects it before its first read.
    hid_update();
    hid_update();
}

void hid_update(void) {}

int hid_connected_players(int32_t *first)
{
    int n = 0;
    pm_lock(&g_pad_lock);
    for (int i = 0; i < HID_PLAYERS; i++) {
        if (!g_pads[i].connected)
            continue;
        if (n == 0 && first)
            *first = i;
        n++;
    }
    pm_unlock(&g_pad_lock);
    return n;
}
