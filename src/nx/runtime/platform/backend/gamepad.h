// The gamepad back end: host controllers through SDL's game-controller interface, each
// given one of eight player slots (slot i is player i + 1) chosen by the device's GUID and
// the player settings, read as console npad buttons, sticks with the dead zone and motion
// samples in the console's axes, and driven with the game's rumble scaled by the
// vibration settings. Also the settings of section Controllers and the per-slot names and
// face labels that the overlay and the input guide show.
//
// Ids: a gamepad's id is SDL's joystick instance id plus one, so that 0 always means "no
// device" (SDL2 numbers its first joystick 0).
//
// Everything runs on the main thread; names and labels are written under the UI lock.
// Slot indexes from any caller outside 0-7 are refused, never used as an index.
#pragma once

#include <stdint.h>

#include "common/utilities/button_map.h"
#include "nx/hle/services/hid.h"
#include "nx/runtime/settings.h"

struct _SDL_GameController;
union SDL_Event;

// Settings of all players.
struct KivGamepadConfig {
    int swap_ab;     // 1: A and B swapped
    int deadzone;    // percent of the sticks' travel
    int rumble;      // percent
    int background;  // 1: controllers play while the window is not focused
    int joycon_pair; // 1: a left and a right Joy-Con are one device
    KivPadMap own;   // gamepad_map
};

// Settings of one player.
struct KivPlayerConfig {
    char device[48]; // the GUID text this player wants ("/2" for the second alike), "" any
    int connected;   // players 2-8: 1 when the game sees them
    int type;        // 0 as the device is, 1 Pro Controller, 2 two Joy-Cons, 3 left, 4 right
    int swap_ab;     // -1 as KivGamepadConfig's
    int rumble;      // negative: as KivGamepadConfig's
    int has_map;     // 1: own applies, else gamepad_map's
    KivPadMap own;
};

// SDL's gamepad types, in SDL's numbering.
enum KivPadType {
    KIV_PAD_TYPE_UNKNOWN,
    KIV_PAD_TYPE_XBOX360,
    KIV_PAD_TYPE_XBOXONE,
    KIV_PAD_TYPE_PS3,
    KIV_PAD_TYPE_PS4,
    KIV_PAD_TYPE_SWITCH_PRO,
    KIV_PAD_TYPE_VIRTUAL,
    KIV_PAD_TYPE_PS5,
    KIV_PAD_TYPE_AMAZON_LUNA,
    KIV_PAD_TYPE_GOOGLE_STADIA,
    KIV_PAD_TYPE_NVIDIA_SHIELD,
    KIV_PAD_TYPE_JOYCON_LEFT,
    KIV_PAD_TYPE_JOYCON_RIGHT,
    KIV_PAD_TYPE_JOYCON_PAIR,
};

extern KivGamepadConfig g_cfg;
extern KivPlayerConfig g_players[HID_PLAYERS];
// The tables of section Controllers: the controller settings, the button map (page
// "Button map") and the players' settings (page "Player").
extern const IniOpt g_gamepad_ini[], g_gamepad_map_ini[], g_gamepad_player_ini[];

// Settings.
int gamepad_ini(const char *key, const char *value); // 1 when the key is one of these
KivGamepadConfig *gamepad_config(void);
KivPlayerConfig *gamepad_player(int player); // null outside 0-7
// Records a changed field of g_cfg or g_players (a pointer to it) with ini_set and runs its
// option's setter.
void gamepad_store(const void *setting);
void gamepad_store_map(void);
void gamepad_store_player_map(int player);

// Devices. gamepad_scan starts SDL's gamepad subsystem, reads the mapping file and opens
// what is present; gamepad_event takes SDL's device arrivals and removals (1 when the event
// was one of SDL's joystick or gamepad events); gamepad_pump drains those events from
// SDL's queue, leaving every other event where it is.
void gamepad_scan(void);
void gamepad_detect(uint32_t id);
void gamepad_open(uint32_t id);
void gamepad_close(uint32_t id);
int gamepad_event(const SDL_Event *event);
void gamepad_pump(void);

// One slot.
KivPadType gamepad_slot_type(int slot); // unknown for an empty slot
int gamepad_slot_connected(int slot);   // 1 while a device is open and attached there
uint32_t gamepad_slot_id(int slot);     // 0 for an empty slot
int gamepad_player_seen(int slot);
PadKind gamepad_player_kind(int slot, PadKind kind);
// buttons as npad bits; sticks lx, ly, rx, ry with the dead zone applied.
void gamepad_state_slot(int slot, uint64_t *buttons, int32_t sticks[4]);
void gamepad_motion(int slot, PadMotion out[2]);
void gamepad_rumble_slot(int slot, uint32_t left, uint32_t right);

// All slots: merged state for menu navigation, rumble on every pad.
void gamepad_state(uint64_t *buttons, int32_t sticks[4]);
uint32_t gamepad_held(void); // bit c: control c held on some pad at the last gamepad_state
void gamepad_rumble(uint32_t left, uint32_t right);
// The npad bits that one SDL button of a device sends.
uint64_t gamepad_button(uint32_t id, int button);
// The npad bits that a trigger (KIV_PAD_LT or KIV_PAD_RT) of a device sends: triggers are
// axes, which gamepad_button cannot name. 0 for a single Joy-Con, whose table has buttons
// only.
uint64_t gamepad_trigger(uint32_t id, int control);
// The i-th open gamepad counting occupied slots from slot 0: its face labels and
// symmetric flag (answers 0 when there is none), its name (null when none; read under the
// UI lock).
int gamepad_layout(int i, uint8_t labels[4], int *symmetric);
const char *gamepad_name(int i);

// Reading a device by control (see button_map.h).
int kiv_pad_held(_SDL_GameController *pad, int control);
void kiv_pad_labels(_SDL_GameController *pad, uint8_t labels[4]);
int kiv_pad_symmetric(_SDL_GameController *pad);

// Motion sensors, in the order the back end enables them.
enum {
    KIV_SENSOR_ACCEL,
    KIV_SENSOR_GYRO,
    KIV_SENSOR_ACCEL_L,
    KIV_SENSOR_GYRO_L,
    KIV_SENSOR_ACCEL_R,
    KIV_SENSOR_GYRO_R,
};
// Where sensor readings come from: null reads the device through SDL. A feed answers 1
// with a reading in SDL's units (m/s^2, rad/s) when that sensor of the slot's device is on
// and has one. SDL's virtual joysticks carry no sensors, so tests feed them here.
typedef int (*GamepadSensorFeed)(int slot, int sensor, float xyz[3]);
extern GamepadSensorFeed g_gamepad_sensor_feed;
