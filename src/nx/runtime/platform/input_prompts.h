// The input guide: a small panel at the bottom of the safe area that shows, for the ten main
// console buttons, which key or controller button sends it, in the words of the device
// family used last (keyboard, Xbox, PlayStation, Switch or generic). The event loop hands it
// the family and the active map each turn; the renderer's UI pass draws it. F6 and the
// setting `input_prompts` switch it on and off.
//
// Everything runs under the UI lock: updates on the main thread, drawing in the UI pass.
#pragma once

#include <stdint.h>

#include "common/utilities/button_map.h"
#include "nx/runtime/platform/ui.h"

// The family of the device used last (an int underneath: other values read as generic).
enum TroqInputFamily : int {
    TROQ_INPUT_KEYBOARD = 0,
    TROQ_INPUT_XBOX = 1,
    TROQ_INPUT_PLAYSTATION = 2,
    TROQ_INPUT_SWITCH = 3,
    TROQ_INPUT_GENERIC = 4,
};

// map: for each control the console button (0-15) it sends, -1 when none (null: no map);
// discord: below 0 presence is not offered, else whether it is on (the F7 hint).
void input_prompts_update(TroqInputFamily family, const KivPadMap *map, int discord);
// The label of console button `button` for the family and map: the keyboard's key, or the
// name of the first control that sends it; "" when none does or without a map.
const char *input_prompt_label(TroqInputFamily family, const KivPadMap *map, int button);
// Appends the panel for the safe area (x, y, w, h in window pixels); nothing while the guide
// is off or the area is too small.
void input_prompts_draw(KivUiList *list, const int safe[4]);
