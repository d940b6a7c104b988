// The input guide as the event loop feeds it: which kind of controls the player used last
// and which console button each control of that gamepad sends.
//
// The guide itself is not part of this build: this stand-in keeps nothing and draws nothing.
//
// Runs on the main thread under the UI lock.
#pragma once

#include <stdint.h>

#include "common/utilities/button_map.h"

// The family of the device used last.
enum TroqInputFamily {
    TROQ_INPUT_KEYBOARD = 0,
    TROQ_INPUT_XBOX = 1,
    TROQ_INPUT_PLAYSTATION = 2,
    TROQ_INPUT_SWITCH = 3,
    TROQ_INPUT_GENERIC = 4,
};

// map: for each control the console button (0-15) it sends, -1 when unknown; discord: the
// Discord activity is on (the guide shows its key by it).
void input_prompts_update(TroqInputFamily family, const KivPadMap *map, int discord);
