// The input service's own state and the game's input shared memory: the layout of every
// ring ("lifo") in the 0x40000-byte block, the per-controller headers kept in step with
// the controllers and with what the game declared it supports, and the effective state of
// each player as the game is to see it (Joy-Con halves split, merged or turned).
//
// Every offset here is part of the contract with the game.
//
// Locking: g_hid is guarded by g_style_lock, taken after g_pad_input_lock (the pair
// input_style_lock / input_style_unlock of hid.h); functions ending in _locked need both.
// samp, last_motion_ns, fingers and the lifo positions are the main thread's alone
// (hid_update and the start step).
#pragma once

#include <stdint.h>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/hid.h"
#include "nx/hle/services/hid_motion.h"

// Npad style bits.
enum : uint32_t {
    HID_STYLE_FULL_KEY = 1,
    HID_STYLE_HANDHELD = 2,
    HID_STYLE_JOY_DUAL = 4,
    HID_STYLE_JOY_LEFT = 8,
    HID_STYLE_JOY_RIGHT = 16,
};

enum {
    HID_SHM_SIZE = 0x40000,
    HID_SMALL_SHM_SIZE = 0x1000,
    HID_NPAD_ENTRIES = 10, // 0-7 players, 8 the handheld controller, 9 unused
    HID_HANDHELD_ENTRY = 8,
    HID_HANDHELD_ID = 0x20,
    HID_LIFO_ENTRIES = 17, // capacity of every lifo
    HID_LIFO_COUNT_MAX = 16,
};

// Byte offsets in the shared memory.
enum : uint64_t {
    HID_DEBUG_PAD_LIFO = 0x0000, // entries of 0x28 bytes
    HID_TOUCH_LIFO = 0x0400,     // 0x298
    HID_MOUSE_LIFO = 0x3400,     // 0x30
    HID_KEYBOARD_LIFO = 0x3800,  // 0x38
    HID_NPAD_BASE = 0x9A00,
    HID_NPAD_SIZE = 0x5000,
    HID_LIFO_HEADER = 0x20,
};

// Byte offsets inside one npad entry.
enum : uint64_t {
    NPAD_STYLE = 0x0000,
    NPAD_ASSIGNMENT = 0x0004,
    NPAD_FULL_KEY_COLOURS = 0x0008,
    NPAD_JOY_COLOURS = 0x0014,
    NPAD_LIFO_FULL_KEY = 0x0028, // button lifos: 0x350 bytes, entries of 0x30
    NPAD_LIFO_HANDHELD = 0x0378,
    NPAD_LIFO_JOY_DUAL = 0x06C8,
    NPAD_LIFO_JOY_LEFT = 0x0A18,
    NPAD_LIFO_JOY_RIGHT = 0x0D68,
    NPAD_SIX_FULL_KEY = 0x1758, // six-axis lifos: 0x708 bytes, entries of 0x68
    NPAD_SIX_HANDHELD = 0x1E60,
    NPAD_SIX_JOY_DUAL_LEFT = 0x2568,
    NPAD_SIX_JOY_DUAL_RIGHT = 0x2C70,
    NPAD_SIX_JOY_LEFT = 0x3378,
    NPAD_SIX_JOY_RIGHT = 0x3A80,
    NPAD_DEVICE_TYPE = 0x4188,
    NPAD_PROPERTIES = 0x4190,
    NPAD_BATTERIES = 0x419C,
    NPAD_FOOTER = 0x41AC,
};

// Entry sizes (sequence word included).
enum : uint64_t {
    HID_DEBUG_PAD_ENTRY = 0x28,
    HID_TOUCH_ENTRY = 0x298,
    HID_MOUSE_ENTRY = 0x30,
    HID_KEYBOARD_ENTRY = 0x38,
    HID_BUTTON_ENTRY = 0x30,
    HID_SIXAXIS_ENTRY = 0x68,
};

struct HidService {
    KShmem *shm; // the game's 0x40000 bytes; null until the service starts
    uint64_t samp;
    uint64_t last_motion_ns;
    HidMotionState motion_state[HID_PLAYERS][2]; // [0] left (or only) sensor, [1] right
    uint64_t motion_source[HID_PLAYERS][2];      // what fed each state
    HidFingers fingers;
    uint32_t style_supported;
    uint32_t id_supported; // bit i: id i (0-7); bit 8: the handheld id 0x20
    uint32_t visible_style[HID_NPAD_ENTRIES];
    uint64_t visible_hold_type;
    uint8_t joy_assignment[HID_PLAYERS]; // 0 dual, 1 single left half, 2 single right half
    int8_t split_parent[HID_PLAYERS];    // the player whose other half this one shows, -1
    int8_t split_dest[HID_PLAYERS];      // the player that shows this one's other half, -1
    uint32_t split_source[HID_PLAYERS];
    int8_t paired[HID_PLAYERS]; // -1 none; >= 0 first of a merged pair (the partner); -2 absorbed
    uint32_t paired_source[HID_PLAYERS];
    KEvent *style_ev[HID_NPAD_ENTRIES];
    KShmem *xpad_shm, *six_shm, *joysix_shm; // handed out, never written
    uint64_t hold_type;                      // 0 vertical, else horizontal
    uint64_t comm_mode, handheld_mode;       // stored and returned unchanged
};

extern HidService g_hid;

// Brings every npad header in step with the controllers and the declared support.
void npad_refresh_locked(void);
// The state of player i (0-7) as the game is to see it, rumble words zeroed.
void npad_input(int i, PadState *out);
// The service's values before the game declared anything: all styles and ids, nothing
// split or merged, the hold type vertical.
void hid_defaults_locked(void);
// The lifo positions and fusion states as at start, the shared memory zeroed.
void hid_shm_clear(void);
