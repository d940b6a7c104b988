// The input service as the runtime and the front end see it: its start step, the copy of
// the pad state into the game's shared memory once per main-loop turn, the connected-player
// query, and the pad and touch state that the front end writes and the service reads.
//
// The front end (main thread) writes every player's state and the touch screen once per
// turn; the input service reads it when it fills the game's shared memory and when a guest
// thread asks about a controller, and writes back the game's rumble requests.
//
// Lock order: g_pad_input_lock, then the input service's g_style_lock. The front end takes
// the pad input lock only; every input-service path that touches pad state takes both
// (input_style_lock) and releases them in the reverse order (input_style_unlock).
// g_touch is written and read on the main thread only, so it needs no lock.
//
// The shared memory, its events and the service registration come with the input service
// itself; until then the copy has nowhere to go and no name is registered.
#pragma once

#include <stdint.h>

#include "nx/runtime/platform/platform.h"

enum { HID_PLAYERS = 8, HID_TOUCH_POINTS = 16 };

// One motion sensor sample in the console's axes.
struct PadMotion {
    float acceleration[3];     // in standard gravity (1.0 = 9.80665 m/s^2)
    float angular_velocity[3]; // radians per second
    int valid;                 // 1 when a real sensor gave it this turn
};

// What the host device is, as the input service needs to know it.
enum PadKind {
    KIV_PAD_FULL_KEY = 0,  // one controller with both halves, or the keyboard
    KIV_PAD_JOY_DUAL = 1,  // a left and a right Joy-Con reported as one device
    KIV_PAD_JOY_LEFT = 2,  // a single left Joy-Con
    KIV_PAD_JOY_RIGHT = 3, // a single right Joy-Con
};

// Console npad button bits.
enum : uint64_t {
    NPAD_A = 1ull << 0,
    NPAD_B = 1ull << 1,
    NPAD_X = 1ull << 2,
    NPAD_Y = 1ull << 3,
    NPAD_L3 = 1ull << 4,
    NPAD_R3 = 1ull << 5,
    NPAD_L = 1ull << 6,
    NPAD_R = 1ull << 7,
    NPAD_ZL = 1ull << 8,
    NPAD_ZR = 1ull << 9,
    NPAD_PLUS = 1ull << 10,
    NPAD_MINUS = 1ull << 11,
    NPAD_LEFT = 1ull << 12,
    NPAD_UP = 1ull << 13,
    NPAD_RIGHT = 1ull << 14,
    NPAD_DOWN = 1ull << 15,
    // 16-19 left stick pushed left, up, right, down; 20-23 the same for the right stick.
    NPAD_LEFT_SL = 1ull << 24,
    NPAD_LEFT_SR = 1ull << 25,
    NPAD_RIGHT_SL = 1ull << 26,
    NPAD_RIGHT_SR = 1ull << 27,
    // The buttons that sit on each half of a two-Joy-Con device.
    NPAD_JOY_LEFT_MASK = 0x030FF950,
    NPAD_JOY_RIGHT_MASK = 0x0CF006AF,
};

// One player.
struct PadState {
    uint64_t buttons;       // held buttons as npad bits
    int32_t lx, ly, rx, ry; // -32768..32767, x right and y up positive, dead zone applied
    int connected;          // 1 when the game is to see this player's controller
    PadKind kind;
    uint32_t source_id;  // the host device's id, 0 for none; a change means another device
    PadMotion motion[2]; // [0] the only or left sensor, [1] the right sensor of a pair
    // Written by the input service: [0] the left (or only) motor, [1] the right; low-band
    // amplitude in the low 16 bits, high-band in the high 16 bits.
    uint32_t rumble[2];
};

// The touch screen as the front end sees it, in console screen pixels (1280 x 720).
struct TouchState {
    uint32_t down; // bit i: point i is held now
    uint32_t x[HID_TOUCH_POINTS];
    uint32_t y[HID_TOUCH_POINTS];
};

// Pad input lock: guards g_pad and g_pad_extra. Taken before g_style_lock and before the
// front end's UI lock.
extern PMutex g_pad_input_lock;
// The input service's own lock (its styles, npad ids and motion state); taken after
// g_pad_input_lock, never alone on a path that touches pad state.
extern PMutex g_style_lock;
extern PadState g_pad;          // player 1; also the source of the handheld controller
extern PadState g_pad_extra[7]; // players 2 to 8: entry k is player index k + 1
extern TouchState g_touch;      // main thread only

// The pad of player index i (0-7), or null for any other index.
inline PadState *player_pad(int i)
{
    if (i == 0)
        return &g_pad;
    if (i > 0 && i < HID_PLAYERS)
        return &g_pad_extra[i - 1];
    return nullptr;
}

// Both locks in the one order every input-service path uses.
inline void input_style_lock(void)
{
    pm_lock(&g_pad_input_lock);
    pm_lock(&g_style_lock);
}
inline void input_style_unlock(void)
{
    pm_unlock(&g_style_lock);
    pm_unlock(&g_pad_input_lock);
}

void svc_hid_init(void);
void hid_update(void);
// Counts connected players; with `first` given and someone connected, writes the first
// connected player index (0-7) there. Answers 0-8.
int hid_connected_players(int32_t *first);
