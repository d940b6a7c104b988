// Six-axis fusion and touch sampling: what the input service adds to the front end's raw
// samples before they go into the game's shared memory. Every six-axis sample carries an
// orientation (a quaternion kept per player and sensor, corrected toward gravity) and a
// running angle; every touch is reported with a start and an end frame.
//
// Plain functions on state the caller owns: the input service calls them under its own
// lock (motion) or on the main thread (touch).
#pragma once

#include <stdint.h>

#include "nx/hle/services/hid.h"

enum { HID_SIXAXIS_STATE_SIZE = 96, HID_TOUCH_STATE_SIZE = 656 };

// One orientation estimate. All zero is the reset state.
struct HidMotionState {
    float quaternion[4]; // w, x, y, z
    float angle[3];      // running integral of the raw angular velocity
    int was_valid;
};

// The touch points as the game has been told about them.
struct HidFingers {
    uint32_t pressed; // points being reported
    uint32_t start;   // points reported as just started
    uint32_t end;     // points reported as just ended
    uint32_t x[HID_TOUCH_POINTS], y[HID_TOUCH_POINTS];
};

// Advances the estimate over dt_ns with one sample (motion may be null: no sensor) and
// writes the 96-byte six-axis state into out.
void hid_motion_sample(HidMotionState *state, const PadMotion *motion, uint64_t dt_ns,
                       uint64_t sampling_number, uint8_t out[HID_SIXAXIS_STATE_SIZE]);
// 1 when the device is still (or gives no valid sample), else 0.
int hid_motion_at_rest(const PadMotion *motion);
// Advances f from the front end's touch points and writes the 656-byte touch-screen state.
void hid_touch_sample(HidFingers *f, const TouchState *seen, uint64_t sampling,
                      uint8_t out[HID_TOUCH_STATE_SIZE]);
