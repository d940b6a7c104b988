// On-screen controls: seventeen console controls drawn over the game for touch screens
// (shoulders and triggers, Minus, Plus, Capture, Home, the stick presses, a d-pad, two
// sticks and the face buttons), turning fingers on them into player 1's buttons, stick
// positions and two actions (open the menu, take a screenshot). An edit mode moves and
// resizes them; their places, sizes and visibility are saved in the settings file
// (section "On-screen controls").
//
// Every function runs under the UI lock: touches and settings on the main thread, drawing
// in the renderer's UI pass. Nothing here locks by itself. `safe` is the part of the
// window where controls may lie, in pixels: x, y, w, h.
#pragma once

#include <stdint.h>

#include "nx/runtime/settings.h"
#include "nx/runtime/platform/ui.h"

enum {
    KIV_VPAD_L,
    KIV_VPAD_R,
    KIV_VPAD_ZL,
    KIV_VPAD_ZR,
    KIV_VPAD_MINUS,
    KIV_VPAD_PLUS,
    KIV_VPAD_CAPTURE,
    KIV_VPAD_HOME,
    KIV_VPAD_L3,
    KIV_VPAD_R3,
    KIV_VPAD_DPAD,
    KIV_VPAD_STICK_L,
    KIV_VPAD_STICK_R,
    KIV_VPAD_A,
    KIV_VPAD_B,
    KIV_VPAD_X,
    KIV_VPAD_Y,
    KIV_VPAD_COUNT,
};

// Action bits of vpad_actions.
enum { KIV_VPAD_ACTION_MENU = 1, KIV_VPAD_ACTION_SHOT = 2, KIV_VPAD_ACTION_BUZZ = 4 };

// One control's place: its middle as a fraction of the safe area (y from the top), its
// size in percent (50-200), and whether it is shown (a hidden control is neither drawn nor
// touchable, in edit mode too).
struct KivVpadPlace {
    float x, y;
    int size;
    int shown;
};

struct KivVpadConfig {
    int on, scale, opacity, snap, rel_center, dpad_slide, haptics; // the settings
    KivVpadPlace at[KIV_VPAD_COUNT];
};

// The settings of section On-screen controls that belong to the controls.
extern const IniOpt g_vpad_ini[];

KivVpadConfig *vpad_config(void);
void vpad_defaults(KivVpadConfig *config);
// Every place back to its default, each recorded (place, then shown) in control order.
void vpad_reset_layout(void);
// 1 when the key is one of the controls' settings (its value then applied), else 0.
int vpad_ini(const char *key, const char *value);
// Where changed settings are recorded (the settings engine's ini_set); null records nothing.
void vpad_set_store(int (*store)(const char *key, const char *value));
// Records one of the seven int fields of the config (a pointer to it); anything else: nothing.
void vpad_store(const int *setting);
void vpad_store_control(int control);
void vpad_store_shown(int control);

// Fingers, in window pixels. vpad_down answers 1 when the controls took the finger (else
// it passes on to the touch emulation); vpad_up 1 when it was tracked.
int vpad_down(uint64_t id, float x, float y, const int safe[4]);
void vpad_move(uint64_t id, float x, float y, const int safe[4]);
int vpad_up(uint64_t id);
void vpad_release(void);

// Player 1's buttons (npad bits) and sticks (lx, ly, rx, ry) from the controls; buttons
// tapped since the last call are included once, then forgotten.
void vpad_state(uint64_t *buttons, int32_t sticks[4]);
// The action bits raised since the last call.
uint32_t vpad_actions(void);

void vpad_edit(int on);
int vpad_editing(void);
int vpad_shown(void); // editing, or the controls are on
void vpad_draw(KivUiList *list, const int safe[4]);
