// The input service's start step, per-turn update and player query, and the pad and touch
// state it shares with the front end (see hid.h).
#include "nx/hle/services/hid.h"

PMutex g_pad_input_lock;
PMutex g_style_lock;
PadState g_pad;
PadState g_pad_extra[7];
TouchState g_touch;

void svc_hid_init(void)
{
    // Player 1 exists before the first front-end turn: the keyboard drives it.
    pm_lock(&g_pad_input_lock);
    g_pad.connected = 1;
    g_pad.kind = KIV_PAD_FULL_KEY;
    pm_unlock(&g_pad_input_lock);
    // Primes the input state as the game expects it before its first read.
    hid_update();
    hid_update();
}

void hid_update(void) {}

int hid_connected_players(int32_t *first)
{
    int n = 0;
    input_style_lock();
    for (int i = 0; i < HID_PLAYERS; i++) {
        if (!player_pad(i)->connected)
            continue;
        if (n == 0 && first)
            *first = i;
        n++;
    }
    input_style_unlock();
    return n;
}
