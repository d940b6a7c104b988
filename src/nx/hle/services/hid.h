// The input service as the runtime and the front end see it: its start step, the copy of
// the pad state into the game's shared memory once per main-loop turn, the connected-player
// query, and the pad state the front end writes.
//
// The shared memory, its events and the service registration come with the input service
// itself; until then the copy has nowhere to go and no name is registered.
#pragma once

#include <stdint.h>

#include "nx/runtime/platform/platform.h"

enum { HID_PLAYERS = 8 };

// One player's input as the front end wrote it this turn. Buttons use the console's 64-bit
// layout; bits 40-47 are stick directions pressed as buttons (40-43 left stick left, up,
// right, down; 44-47 right stick left, up, right, down).
struct PadState {
    uint64_t buttons;
    int connected;
};

// Pad input lock: guards g_pads. Taken before the input service's own lock.
extern PMutex g_pad_lock;
extern PadState g_pads[HID_PLAYERS];

void svc_hid_init(void);
void hid_update(void);
// Counts connected players; with `first` given and someone connected, writes the first
// connected slot (0-7) there. Answers 0-8.
int hid_connected_players(int32_t *first);
