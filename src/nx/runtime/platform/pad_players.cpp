// The players' pad state written each turn (see pad_players.h). Holds no SDL call: the
// gamepad back end answers for each slot.
#include "nx/runtime/platform/pad_players.h"

#include "nx/hle/services/hid.h"
#include "nx/runtime/platform/backend/gamepad.h"

// The id each slot had at the previous write: a change means another device feeds the
// player. Main thread only.
static uint32_t previous_ids[HID_PLAYERS];

static PadKind kind_of(KivPadType type)
{
    switch (type) {
    case KIV_PAD_TYPE_JOYCON_LEFT: return KIV_PAD_JOY_LEFT;
    case KIV_PAD_TYPE_JOYCON_RIGHT: return KIV_PAD_JOY_RIGHT;
    case KIV_PAD_TYPE_JOYCON_PAIR: return KIV_PAD_JOY_DUAL;
    default: return KIV_PAD_FULL_KEY;
    }
}

uint32_t pad_players_write_nl(void)
{
    uint32_t changed = 0;
    for (int slot = 0; slot < HID_PLAYERS; slot++) {
        PadState *p = player_pad(slot);
        uint32_t id = gamepad_slot_id(slot);
        if (id != previous_ids[slot]) {
            // The rumble the game asked of the previous device is not this one's.
            p->rumble[0] = p->rumble[1] = 0;
            previous_ids[slot] = id;
            changed |= 1u << slot;
        }
        uint64_t buttons;
        int32_t sticks[4];
        gamepad_state_slot(slot, &buttons, sticks);
        gamepad_rumble_slot(slot, p->rumble[0], p->rumble[1]);
        if (slot == 0)
            p->connected = 1;
        else
            p->connected = id ? gamepad_player_seen(slot) : 0;
        p->kind = gamepad_player_kind(slot, kind_of(gamepad_slot_type(slot)));
        p->source_id = id;
        p->buttons = buttons;
        p->lx = sticks[0];
        p->ly = sticks[1];
        p->rx = sticks[2];
        p->ry = sticks[3];
        gamepad_motion(slot, p->motion);
    }
    return changed;
}
