// The gamepad back end over SDL's game-controller interface (see gamepad.h): device
// arrival and removal, the player slots, buttons through the button maps, sticks with the
// dead zone, motion samples and rumble.
//
// SDL runs with SDL_GAMECONTROLLER_USE_BUTTON_LABELS=0, so its A, B, X and Y are the face
// buttons by position (south, east, west, north) on every make, as the button maps need.
// SDL2's device-added events carry a device index and its removals an instance id; both
// are turned into this back end's ids (instance id + 1) before anything else sees them.
//
// Invariants:
// - A slot's id is non-zero exactly while its pad is open.
// - A slot whose device is gone (unplugged, not yet closed) reads as empty, so a removed
//   controller never leaves buttons held.
// - Map entries outside 0-15 send nothing: only console buttons come out of a map.
#include "nx/runtime/platform/backend/gamepad.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <SDL.h>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "common/utilities/user_dirs.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"

static_assert(KIV_PAD_TYPE_JOYCON_PAIR == (int)SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR);
static_assert(KIV_PAD_TYPE_PS5 == (int)SDL_CONTROLLER_TYPE_PS5);
static_assert(KIV_SENSOR_GYRO_R + 1 == (int)SDL_SENSOR_GYRO_R);

enum { GUID_TEXT = 33 };

struct GamepadSlot {
    SDL_GameController *pad;
    uint32_t id;          // instance id + 1; 0 while empty
    char guid[GUID_TEXT]; // the device's GUID as text
    int type;             // SDL's gamepad type
};

static GamepadSlot g_pads[HID_PLAYERS];
// Written under the UI lock: the overlay and the input guide read them while drawing.
static char g_names[HID_PLAYERS][64];
static uint8_t g_labels[HID_PLAYERS][4];
static int g_symmetric[HID_PLAYERS];
static uint32_t g_held_mask;

GamepadSensorFeed g_gamepad_sensor_feed;

static bool valid_slot(int slot)
{
    return slot >= 0 && slot < HID_PLAYERS;
}

// An open pad whose device is still there.
static SDL_GameController *live_pad(int slot)
{
    if (!valid_slot(slot) || !g_pads[slot].pad)
        return nullptr;
    return SDL_GameControllerGetAttached(g_pads[slot].pad) ? g_pads[slot].pad : nullptr;
}

static uint32_t id_of_index(int index)
{
    SDL_JoystickID inst = SDL_JoystickGetDeviceInstanceID(index);
    return inst < 0 ? 0 : (uint32_t)inst + 1;
}

static int index_of(uint32_t id)
{
    int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++)
        if (id_of_index(i) == id)
            return i;
    return -1;
}

static const char *type_text(int type)
{
    static const char *const TEXT[] = {
        "unknown",      "xbox360",    "xboxone",     "ps3",        "ps4",
        "switchpro",    "virtual",    "ps5",         "amazonluna", "googlestadia",
        "nvidiashield", "joyconleft", "joyconright", "joyconpair",
    };
    return type >= 0 && type < (int)(sizeof TEXT / sizeof TEXT[0]) ? TEXT[type] : "unknown";
}

// Mapping file and start.

static void load_mappings(void)
{
    const char *named = SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG_FILE);
    if (named && *named) {
        logf_(1, "input: SDL mappings from %s\n", named);
        return;
    }
    char *config = kiv_menu_dir(g_exedir[0] ? g_exedir : nullptr, 1);
    char *path = kiv_path_join(config ? config : g_exedir, "gamecontrollerdb.txt");
    free(config);
    if (kiv_is_file(path)) {
        // A user file: read it here (regular files only, bounded) rather than let SDL open
        // whatever stands at the path.
        size_t size = 0;
        char *text = kiv_read_user_file(path, 16ull << 20, &size);
        int n = -1;
        const char *why;
        if (!text) {
            why = plat_open_refusal(errno);
        } else {
            n = SDL_GameControllerAddMappingsFromRW(SDL_RWFromConstMem(text, (int)size), 1);
            why = SDL_GetError();
            free(text);
        }
        if (n >= 0)
            logf_(1, "input: loaded %d SDL mappings from %s\n", n, path);
        else
            logf_(0, "input: cannot read SDL mappings from %s: %s\n", path, why);
    }
    free(path);
}

void gamepad_scan(void)
{
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER) && SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        logf_(0, "input: SDL could not start its gamepads: %s\n", SDL_GetError());
        return;
    }
    load_mappings();
    int n = SDL_NumJoysticks();
    if (n <= 0) {
        logf_(1, "input: no SDL joysticks detected\n");
        return;
    }
    for (int i = 0; i < n; i++)
        gamepad_detect(id_of_index(i));
}

// Arrival and removal.

void gamepad_detect(uint32_t id)
{
    int index = index_of(id);
    if (index < 0)
        return;
    if (SDL_IsGameController(index)) {
        gamepad_open(id);
        return;
    }
    char guid[GUID_TEXT];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
    const char *name = SDL_JoystickNameForIndex(index);
    logf_(0,
          "input: joystick %s (id %lu, GUID %s) has no SDL gamepad mapping; add one to "
          "gamecontrollerdb.txt\n",
          name && *name ? name : "Unknown", (unsigned long)id, guid);
}

static void enable_sensors(SDL_GameController *pad, const char *name)
{
    static const char *const WORD[6] = {
        "accelerometer",  "gyroscope",           "left accelerometer",
        "left gyroscope", "right accelerometer", "right gyroscope",
    };
    static const SDL_SensorType TYPE[6] = {
        SDL_SENSOR_ACCEL,  SDL_SENSOR_GYRO,    SDL_SENSOR_ACCEL_L,
        SDL_SENSOR_GYRO_L, SDL_SENSOR_ACCEL_R, SDL_SENSOR_GYRO_R,
    };
    for (int s = 0; s < 6; s++) {
        if (!SDL_GameControllerHasSensor(pad, TYPE[s]))
            continue;
        if (SDL_GameControllerSetSensorEnabled(pad, TYPE[s], SDL_TRUE) == 0)
            logf_(1, "input: enabled %s sensor on %s\n", WORD[s], name);
        else
            logf_(0, "input: cannot enable %s sensor on %s: %s\n", WORD[s], name, SDL_GetError());
    }
    if (!SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL) &&
        !SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL_L) &&
        !SDL_GameControllerHasSensor(pad, SDL_SENSOR_ACCEL_R))
        logf_(1, "input: %s exposes no motion sensors through SDL\n", name);
}

void gamepad_open(uint32_t id)
{
    if (!id)
        return;
    for (const GamepadSlot &s : g_pads)
        if (s.id == id)
            return;
    int index = index_of(id);
    if (index < 0)
        return;

    char guid[GUID_TEXT], key[sizeof g_players[0].device];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof guid);
    int alike = 0;
    for (const GamepadSlot &s : g_pads)
        if (s.id && !strcasecmp(s.guid, guid))
            alike++;
    if (alike)
        snprintf(key, sizeof key, "%s/%d", guid, alike + 1);
    else
        snprintf(key, sizeof key, "%s", guid);

    const char *index_name = SDL_GameControllerNameForIndex(index);
    const char *shown = index_name && *index_name ? index_name : "Gamepad";
    int slot = -1;
    for (int i = 0; i < HID_PLAYERS && slot < 0; i++)
        if (!g_pads[i].id && !strcasecmp(g_players[i].device, key))
            slot = i;
    for (int i = 0; i < HID_PLAYERS && slot < 0; i++)
        if (!g_pads[i].id && !g_players[i].device[0])
            slot = i;
    if (slot < 0) {
        logf_(0, "input: %s takes no player: every free one names another controller\n", shown);
        return;
    }

    SDL_GameController *pad = SDL_GameControllerOpen(index);
    if (!pad) {
        logf_(0, "input: cannot open SDL gamepad %s (id %lu): %s\n", shown, (unsigned long)id,
              SDL_GetError());
        return;
    }
    GamepadSlot &s = g_pads[slot];
    s.pad = pad;
    s.id = id;
    snprintf(s.guid, sizeof s.guid, "%s", guid);
    s.type = SDL_GameControllerGetType(pad);

    const char *name = SDL_GameControllerName(pad);
    if (!name || !*name)
        name = "Gamepad";
    SDL_Joystick *joy = SDL_GameControllerGetJoystick(pad);
    const char *path = SDL_GameControllerPath(pad);
    char *mapping = SDL_GameControllerMapping(pad);
    logf_(1, "input: gamepad %s (id %lu, GUID %s, %s)\n", name, (unsigned long)id, guid,
          type_text(s.type));
    logf_(1, "input: device path %s, %d axes, %d buttons, mapping %s\n", path ? path : "unknown",
          SDL_JoystickNumAxes(joy), SDL_JoystickNumButtons(joy), mapping ? mapping : "unavailable");
    SDL_free(mapping);
    enable_sensors(pad, name);

    ui_lock();
    snprintf(g_names[slot], sizeof g_names[slot], "%s", name);
    kiv_pad_labels(pad, g_labels[slot]);
    g_symmetric[slot] = kiv_pad_symmetric(pad);
    ui_unlock();
}

void gamepad_close(uint32_t id)
{
    if (!id)
        return;
    for (int i = 0; i < HID_PLAYERS; i++) {
        if (g_pads[i].id != id)
            continue;
        SDL_GameControllerClose(g_pads[i].pad);
        g_pads[i] = {};
        ui_lock();
        g_names[i][0] = 0;
        memset(g_labels[i], 0, sizeof g_labels[i]);
        g_symmetric[i] = 0;
        ui_unlock();
    }
    // A gamepad that found no free player before may take the one just freed.
    int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++)
        if (SDL_IsGameController(i))
            gamepad_open(id_of_index(i));
}

int gamepad_event(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_JOYDEVICEADDED: gamepad_detect(id_of_index(e->jdevice.which)); return 1;
    case SDL_CONTROLLERDEVICEADDED: gamepad_open(id_of_index(e->cdevice.which)); return 1;
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_JOYDEVICEREMOVED:
        // Removals carry the instance id (SDL2 sends both kinds for a gamepad).
        if (e->jdevice.which >= 0)
            gamepad_close((uint32_t)e->jdevice.which + 1);
        return 1;
    default: return e->type >= SDL_JOYAXISMOTION && e->type <= SDL_CONTROLLERSENSORUPDATE;
    }
}

void gamepad_pump(void)
{
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER))
        return;
    SDL_PumpEvents();
    SDL_Event ev[64];
    int n;
    while ((n = SDL_PeepEvents(ev, 64, SDL_GETEVENT, SDL_JOYAXISMOTION,
                               SDL_CONTROLLERSENSORUPDATE)) > 0)
        for (int i = 0; i < n; i++)
            gamepad_event(&ev[i]);
}

// One slot.

KivPadType gamepad_slot_type(int slot)
{
    return live_pad(slot) ? (KivPadType)g_pads[slot].type : KIV_PAD_TYPE_UNKNOWN;
}

int gamepad_slot_connected(int slot)
{
    return live_pad(slot) != nullptr;
}

uint32_t gamepad_slot_id(int slot)
{
    return live_pad(slot) ? g_pads[slot].id : 0;
}

int gamepad_player_seen(int slot)
{
    if (slot == 0)
        return 1;
    return valid_slot(slot) ? g_players[slot].connected != 0 : 0;
}

PadKind gamepad_player_kind(int slot, PadKind kind)
{
    if (valid_slot(slot) && g_players[slot].type >= 1 && g_players[slot].type <= 4)
        return (PadKind)(g_players[slot].type - 1);
    return kind;
}

// A single Joy-Con held sideways has its own fixed buttons, by SDL button number (face
// south, east, west, north; back; guide; start; stick presses; shoulders (SL, SR); d-pad;
// misc; paddles: right first, left first, right second, left second).
static const int8_t JOY_LEFT[SDL_CONTROLLER_BUTTON_MAX] = {
    12, 15, 13, 14, -1, -1, 11, 4, 4, 24, 25, -1, -1, -1, -1, -1, -1, 6, -1, 8, -1,
};
static const int8_t JOY_RIGHT[SDL_CONTROLLER_BUTTON_MAX] = {
    0, 2, 1, 3, -1, -1, 10, 5, 5, 26, 27, -1, -1, -1, -1, -1, 7, -1, 9, -1, -1,
};

static const int8_t *joycon_table(int type)
{
    if (type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT)
        return JOY_LEFT;
    if (type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT)
        return JOY_RIGHT;
    return nullptr;
}

// The map a slot's player plays with (any index outside 0-7: the settings of all).
static KivPadMap slot_map(int slot)
{
    const KivPlayerConfig *p = valid_slot(slot) ? &g_players[slot] : nullptr;
    KivPadMap m = p && p->has_map ? p->own : g_cfg.own, position;
    kiv_pad_map_position(&position);
    kiv_pad_map_fill(&m, &position);
    int swap = p && p->swap_ab >= 0 ? p->swap_ab : g_cfg.swap_ab;
    if (swap == 1)
        kiv_pad_map_swap_ab(&m);
    return m;
}

static uint64_t entry_bit(int entry)
{
    return entry >= 0 && entry < 16 ? 1ull << entry : 0;
}

// Truncates toward zero; a result within rounding of a whole number is that number, so
// that a stick the dead zone does not touch keeps its exact value.
static int32_t truncated(double v)
{
    double r = nearbyint(v);
    return (int32_t)(fabs(v - r) < 1e-6 ? r : v);
}

// x right, y up; the dead zone is a circle, and what lies beyond it is stretched back to
// the full travel.
static void stick(SDL_GameController *pad, SDL_GameControllerAxis ax, SDL_GameControllerAxis ay,
                  int32_t *out_x, int32_t *out_y)
{
    int32_t x = SDL_GameControllerGetAxis(pad, ax);
    int32_t y = -(int32_t)SDL_GameControllerGetAxis(pad, ay);
    if (y > 32767)
        y = 32767;
    int dz = g_cfg.deadzone < 0 ? 0 : g_cfg.deadzone > 99 ? 99 : g_cfg.deadzone;
    double d = dz * 32767 / 100;
    double m = sqrt((double)x * x + (double)y * y);
    if (m <= d) {
        *out_x = *out_y = 0;
        return;
    }
    double scale = ((m < 32767 ? m : 32767) - d) * 32767 / ((32767 - d) * m);
    *out_x = truncated(x * scale);
    *out_y = truncated(y * scale);
}

void gamepad_state_slot(int slot, uint64_t *buttons, int32_t sticks[4])
{
    *buttons = 0;
    sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0;
    SDL_GameController *pad = live_pad(slot);
    if (!pad)
        return;
    if (const int8_t *table = joycon_table(g_pads[slot].type)) {
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++)
            if (table[b] >= 0 && SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)b))
                *buttons |= 1ull << table[b];
        // Its one stick is the console's left stick on a left Joy-Con, right on a right one.
        int at = table == JOY_LEFT ? 0 : 2;
        stick(pad, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, &sticks[at],
              &sticks[at + 1]);
        return;
    }
    KivPadMap m = slot_map(slot);
    for (int c = 0; c < KIV_PAD_CONTROLS; c++)
        if (kiv_pad_held(pad, c))
            *buttons |= entry_bit(m.bit[c]);
    stick(pad, SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, &sticks[0], &sticks[1]);
    stick(pad, SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY, &sticks[2], &sticks[3]);
}

static int read_sensor(int slot, int sensor, float xyz[3])
{
    if (g_gamepad_sensor_feed)
        return g_gamepad_sensor_feed(slot, sensor, xyz);
    SDL_GameController *pad = g_pads[slot].pad;
    SDL_SensorType type = (SDL_SensorType)(sensor + 1);
    return SDL_GameControllerIsSensorEnabled(pad, type) &&
           SDL_GameControllerGetSensorData(pad, type, xyz, 3) == 0;
}

// One sample from an accelerometer and a gyroscope, turned into the console's axes.
static void sample(int slot, int accel, int gyro, PadMotion *out)
{
    float a[3], w[3];
    if (!read_sensor(slot, accel, a) || !read_sensor(slot, gyro, w))
        return;
    const float g = 9.80665f;
    out->acceleration[0] = -a[0] / g;
    out->acceleration[1] = a[2] / g;
    out->acceleration[2] = -a[1] / g;
    out->angular_velocity[0] = w[0];
    out->angular_velocity[1] = -w[2];
    out->angular_velocity[2] = w[1];
    out->valid = 1;
}

void gamepad_motion(int slot, PadMotion out[2])
{
    out[0] = {};
    out[1] = {};
    if (!live_pad(slot))
        return;
    sample(slot, KIV_SENSOR_ACCEL_L, KIV_SENSOR_GYRO_L, &out[0]);
    sample(slot, KIV_SENSOR_ACCEL_R, KIV_SENSOR_GYRO_R, &out[1]);
    if (!out[0].valid && !out[1].valid)
        sample(slot, KIV_SENSOR_ACCEL, KIV_SENSOR_GYRO, &out[0]);
}

// amplitude x strength / 100 in 64 bits, within SDL's 16-bit range whatever the strength.
static Uint16 scaled(uint32_t amplitude, int64_t strength)
{
    int64_t v = (int64_t)amplitude * strength / 100;
    return (Uint16)(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

void gamepad_rumble_slot(int slot, uint32_t left, uint32_t right)
{
    SDL_GameController *pad = live_pad(slot);
    if (!pad)
        return;
    int strength = g_players[slot].rumble < 0 ? g_cfg.rumble : g_players[slot].rumble;
    uint32_t low = (left & 0xFFFF) > (right & 0xFFFF) ? left & 0xFFFF : right & 0xFFFF;
    uint32_t high = (left >> 16) > (right >> 16) ? left >> 16 : right >> 16;
    SDL_GameControllerRumble(pad, scaled(low, strength), scaled(high, strength), 100);
}

// All slots.

void gamepad_state(uint64_t *buttons, int32_t sticks[4])
{
    *buttons = 0;
    sticks[0] = sticks[1] = sticks[2] = sticks[3] = 0;
    bool left = false, right = false;
    uint32_t held = 0;
    for (int slot = 0; slot < HID_PLAYERS; slot++) {
        SDL_GameController *pad = live_pad(slot);
        if (!pad)
            continue;
        uint64_t b;
        int32_t s[4];
        gamepad_state_slot(slot, &b, s);
        *buttons |= b;
        if (!left && (s[0] || s[1])) {
            sticks[0] = s[0], sticks[1] = s[1];
            left = true;
        }
        if (!right && (s[2] || s[3])) {
            sticks[2] = s[2], sticks[3] = s[3];
            right = true;
        }
        for (int c = 0; c < KIV_PAD_CONTROLS; c++)
            if (kiv_pad_held(pad, c))
                held |= 1u << c;
    }
    g_held_mask = held;
}

uint32_t gamepad_held(void)
{
    return g_held_mask;
}

void gamepad_rumble(uint32_t left, uint32_t right)
{
    for (int slot = 0; slot < HID_PLAYERS; slot++)
        gamepad_rumble_slot(slot, left, right);
}

uint64_t gamepad_button(uint32_t id, int button)
{
    int slot = -1;
    for (int i = 0; i < HID_PLAYERS && id; i++)
        if (g_pads[i].id == id)
            slot = i;
    if (slot >= 0) {
        if (const int8_t *table = joycon_table(g_pads[slot].type)) {
            if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX || table[button] < 0)
                return 0;
            return 1ull << table[button];
        }
    }
    int control = kiv_pad_of_button(button);
    if (control < 0)
        return 0;
    return entry_bit(slot_map(slot).bit[control]);
}

uint64_t gamepad_trigger(uint32_t id, int control)
{
    if (control != KIV_PAD_LT && control != KIV_PAD_RT)
        return 0;
    int slot = -1;
    for (int i = 0; i < HID_PLAYERS && id; i++)
        if (g_pads[i].id == id)
            slot = i;
    if (slot >= 0 && joycon_table(g_pads[slot].type))
        return 0;
    return entry_bit(slot_map(slot).bit[control]);
}

static int nth_slot(int i)
{
    for (int slot = 0; slot < HID_PLAYERS; slot++)
        if (g_pads[slot].id && i-- == 0)
            return slot;
    return -1;
}

int gamepad_layout(int i, uint8_t labels[4], int *symmetric)
{
    int slot = nth_slot(i);
    if (slot < 0)
        return 0;
    memcpy(labels, g_labels[slot], 4);
    *symmetric = g_symmetric[slot];
    return 1;
}

const char *gamepad_name(int i)
{
    int slot = nth_slot(i);
    return slot < 0 ? nullptr : g_names[slot];
}

// Reading a device by control.

int kiv_pad_held(SDL_GameController *pad, int control)
{
    static const SDL_GameControllerButton BUTTON[KIV_PAD_CONTROLS] = {
        SDL_CONTROLLER_BUTTON_A,
        SDL_CONTROLLER_BUTTON_B,
        SDL_CONTROLLER_BUTTON_X,
        SDL_CONTROLLER_BUTTON_Y,
        SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
        SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
        SDL_CONTROLLER_BUTTON_INVALID,
        SDL_CONTROLLER_BUTTON_INVALID,
        SDL_CONTROLLER_BUTTON_LEFTSTICK,
        SDL_CONTROLLER_BUTTON_RIGHTSTICK,
        SDL_CONTROLLER_BUTTON_BACK,
        SDL_CONTROLLER_BUTTON_START,
        SDL_CONTROLLER_BUTTON_DPAD_UP,
        SDL_CONTROLLER_BUTTON_DPAD_DOWN,
        SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
    };
    if (!pad || control < 0 || control >= KIV_PAD_CONTROLS)
        return 0;
    if (control == KIV_PAD_LT)
        return SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 8000;
    if (control == KIV_PAD_RT)
        return SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 8000;
    return SDL_GameControllerGetButton(pad, BUTTON[control]) != 0;
}

void kiv_pad_labels(SDL_GameController *pad, uint8_t labels[4])
{
    static const uint8_t XBOX[4] = {KIV_PAD_LABEL_A, KIV_PAD_LABEL_B, KIV_PAD_LABEL_X,
                                    KIV_PAD_LABEL_Y};
    static const uint8_t SONY[4] = {KIV_PAD_LABEL_CROSS, KIV_PAD_LABEL_CIRCLE, KIV_PAD_LABEL_SQUARE,
                                    KIV_PAD_LABEL_TRIANGLE};
    // Nintendo's layout: B at the bottom, A on the right.
    static const uint8_t NINTENDO[4] = {KIV_PAD_LABEL_B, KIV_PAD_LABEL_A, KIV_PAD_LABEL_Y,
                                        KIV_PAD_LABEL_X};
    const uint8_t *l = XBOX;
    switch (pad ? SDL_GameControllerGetType(pad) : SDL_CONTROLLER_TYPE_UNKNOWN) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5: l = SONY; break;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: l = NINTENDO; break;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
        // Held sideways, its face buttons have no letters where they sit.
        memset(labels, KIV_PAD_LABEL_NONE, 4);
        return;
    default: break;
    }
    memcpy(labels, l, 4);
}

int kiv_pad_symmetric(SDL_GameController *pad)
{
    switch (pad ? SDL_GameControllerGetType(pad) : SDL_CONTROLLER_TYPE_UNKNOWN) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5: return 1;
    default: return 0;
    }
}
