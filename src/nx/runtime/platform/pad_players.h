// The players' pad state as the front end writes it once per turn: every player slot's
// gamepad state, device, kind and motion go into g_pad and g_pad_extra, and the rumble the
// input service asked for goes back to the slot's gamepad.
#pragma once

#include <stdint.h>

// Called on the main thread with g_pad_input_lock held. Player 1 is always connected (the
// keyboard drives it); a slot whose device changed since the previous turn starts with no
// rumble. Player 1's buttons and sticks are its gamepad's alone: the caller adds the
// keyboard and the other inputs that drive player 1. Answers the slots whose device
// changed since the previous turn (bit i for slot i).
uint32_t pad_players_write_nl(void);
