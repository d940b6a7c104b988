// The event step of every main-loop turn (see events.h): SDL's events go, in order, to the
// hotkeys, the menus, the on-screen controls, the touch emulation, the gamepads and the
// window; then, under the pad input lock, the eight players' pad state and the touch
// screen are written for the input service.
//
// Lock order: g_pad_input_lock, then the UI lock. The UI lock is never held while the
// touch emulation or the hotkeys run (F6 takes it itself).
//
// Buttons held while a menu (the overlay or the controls' edit mode) is open are kept in
// the menu-held masks: the game sees nothing while the menu is open, and a button held
// when it closes stays unseen until it is released.
#include "nx/runtime/platform/backend/events.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/runtime/discord.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/input_prompts.h"
#include "nx/runtime/platform/onscreen.h"
#include "nx/runtime/platform/overlay.h"
#include "nx/runtime/platform/pad_players.h"
#include "nx/runtime/platform/touch.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

// Dead bands that make a gamepad the active device, and a trigger that assigns a control.
static constexpr int STICK_ACTIVE = 16000, TRIGGER_ACTIVE = 8193, TRIGGER_ASSIGN = 8001;
// For player 1, write_players takes the low 16 bits from the keyboard and the script, but bits 16
// to 23 from the script alone: a key's stick bits reach the game as the stick values
// input_key_sticks makes of them.
static constexpr uint64_t BUTTONS_MASK = 0xFFFF, STICK_BITS_MASK = 0xFF0000;

// Handed with g_touch to touch_down, touch_move and touch_up, where a contact is named by its
// finger's id or by TOUCH_MOUSE_ID.
uint64_t g_touch_ids[HID_TOUCH_POINTS];
// The text is a strdup copy that goes from null to set once and is then left alone, because the
// process ends after showing it. g_fatal_taken is the main thread's answer to the thread that
// waits in fatal_hand_over.
std::atomic<const char *> g_fatal_left;
std::atomic<int> g_fatal_taken;

// Changed from the events and cleared whole when a menu opens or closes through overlay_do or
// menu_open, or when the window loses focus: a release that happens elsewhere would otherwise
// leave a key down for good.
static uint64_t keys_held; // console bits of the keyboard keys held now
static struct {
    TroqInputFamily family;
    uint32_t id; // the gamepad's id; 0 with TROQ_INPUT_KEYBOARD
} g_input_device;
// Player 1 has two masks, one for the keyboard, script and on-screen controls and one for the
// gamepad, so that letting go of a button on one source does not unhide the same button still held
// on the other.
static uint64_t g_menu_held, g_menu_held_pad0, g_menu_held_extra[HID_PLAYERS - 1];
// SDL gives mouse positions in points while the controls and the overlay work in pixels: with 2560
// pixels over 1280 points the density is 2, and a mouse at x = 100 is handled at 200.
static float s_density = 1; // window pixels per window point
static float s_scale_sent;  // the display scale the overlay has
// Written before s_main_known is set, so a thread that sees the flag also sees a valid id here.
static pthread_t s_main;
static std::atomic<int> s_main_known;

int events_main_thread(void)
{
    // Until the first events_poll this is 0 for every thread, the main one included.
    return s_main_known.load() && pthread_equal(pthread_self(), s_main);
}

// ---- the active device ----

static const char *family_name(TroqInputFamily f)
{
    switch (f) {
    case TROQ_INPUT_XBOX: return "Xbox";
    case TROQ_INPUT_PLAYSTATION: return "PlayStation";
    case TROQ_INPUT_SWITCH: return "Switch";
    case TROQ_INPUT_GENERIC: return "generic controller";
    default: return "keyboard/mouse";
    }
}

static TroqInputFamily family_of(KivPadType t)
{
    switch (t) {
    case KIV_PAD_TYPE_XBOX360:
    case KIV_PAD_TYPE_XBOXONE: return TROQ_INPUT_XBOX;
    case KIV_PAD_TYPE_PS3:
    case KIV_PAD_TYPE_PS4:
    case KIV_PAD_TYPE_PS5: return TROQ_INPUT_PLAYSTATION;
    case KIV_PAD_TYPE_SWITCH_PRO:
    case KIV_PAD_TYPE_JOYCON_LEFT:
    case KIV_PAD_TYPE_JOYCON_RIGHT:
    case KIV_PAD_TYPE_JOYCON_PAIR: return TROQ_INPUT_SWITCH;
    default: return TROQ_INPUT_GENERIC;
    }
}

static void select_device(TroqInputFamily family, uint32_t id)
{
    // Input events arrive in a steady stream; leaving early here keeps the log to one line per
    // real change.
    if (g_input_device.family == family && g_input_device.id == id)
        return;
    g_input_device.family = family;
    g_input_device.id = id;
    logf_(1, "input: active controls %s\n", family_name(family));
}

// The slot of a gamepad by SDL instance id, or -1 when it sits in none.
static int slot_of_instance(SDL_JoystickID which)
{
    if (which < 0)
        return -1;
    // Slot ids are the SDL instance id plus 1, which leaves 0 free to mean no gamepad: instance 0
    // is looked for as id 1.
    for (int s = 0; s < HID_PLAYERS; s++)
        if (gamepad_slot_id(s) == (uint32_t)which + 1)
            return s;
    return -1;
}

static void select_gamepad(SDL_JoystickID which)
{
    int s = slot_of_instance(which);
    // A gamepad that sits in no slot cannot become the active device.
    if (s >= 0)
        select_device(family_of(gamepad_slot_type(s)), gamepad_slot_id(s));
}

static void track_device(const SDL_Event *e)
{
    switch (e->type) {
    case SDL_KEYDOWN:
        if (!e->key.repeat && keymap(e->key.keysym.scancode))
            select_device(TROQ_INPUT_KEYBOARD, 0);
        break;
    case SDL_MOUSEBUTTONDOWN:
        // Mouse events that SDL makes from touches are passed over, or a finger on the screen
        // would switch the input guide to the keyboard.
        if (e->button.which != SDL_TOUCH_MOUSEID)
            select_device(TROQ_INPUT_KEYBOARD, 0);
        break;
    case SDL_MOUSEMOTION:
        if (e->motion.which != SDL_TOUCH_MOUSEID && (e->motion.xrel || e->motion.yrel))
            select_device(TROQ_INPUT_KEYBOARD, 0);
        break;
    case SDL_CONTROLLERBUTTONDOWN: select_gamepad(e->cbutton.which); break;
    case SDL_CONTROLLERAXISMOTION: {
        int a = e->caxis.axis, v = e->caxis.value;
        bool trigger =
            a == SDL_CONTROLLER_AXIS_TRIGGERLEFT || a == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
        // A trigger moves only from 0 upwards, so one bound is enough, while a stick is tested on
        // both sides of its centre: a value of 9000 counts for a trigger but not for a stick, and
        // -20000 counts for a stick.
        if (trigger ? v >= TRIGGER_ACTIVE : (v > STICK_ACTIVE || v < -STICK_ACTIVE))
            select_gamepad(e->caxis.which);
        break;
    }
    case SDL_CONTROLLERDEVICEREMOVED:
        // Falls back to the keyboard when the active gamepad is unplugged, so the guide does not
        // go on asking a missing device for its buttons.
        if (e->cdevice.which >= 0 && (uint32_t)e->cdevice.which + 1 == g_input_device.id &&
            g_input_device.family != TROQ_INPUT_KEYBOARD)
            select_device(TROQ_INPUT_KEYBOARD, 0);
        break;
    }
}

// ---- menus ----

static int menu_now(void)
{
    return overlay_shown() || vpad_editing();
}

// Opens the overlay (open = 1) or toggles it (open = 0); either way the fingers on the
// controls and the held keys are let go. UI lock held.
static void menu_open(int open)
{
    if (!open || !overlay_shown())
        overlay_toggle();
    vpad_release();
    keys_held = 0;
    overlay_pointers_reset();
}

// Carries out what the overlay answers to a key, a pointer or the pads. The calls here are made
// with the UI lock held, and an action not listed changes nothing. Closing and editing both let go
// of the held keys and fingers first, so nothing pressed in the menu carries over.
void overlay_do(int action)
{
    switch (action) {
    case OVERLAY_CLOSE:
    case OVERLAY_EDIT:
        if (overlay_shown())
            overlay_toggle();
        vpad_release();
        keys_held = 0;
        overlay_pointers_reset();
        if (action == OVERLAY_EDIT)
            vpad_edit(1);
        break;
    case OVERLAY_EXIT: g_quit = 1; break;
    }
}

static bool first_press(const SDL_Event *e)
{
    return e->type == SDL_KEYDOWN && !e->key.repeat;
}

// Shift is left out of the refused modifiers, so Shift with a hotkey still counts as a plain
// press.
static bool plain_press(const SDL_Event *e)
{
    return first_press(e) && !(e->key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI));
}

static void safe_area(int safe[4])
{
    backend_window_safe(&safe[0], &safe[1], &safe[2], &safe[3]);
}

static void window_pixels(int *w, int *h)
{
    backend_window_size(w, h);
}

// Events the overlay takes while it is shown; 1 when it took this one. UI lock held.
static int overlay_event(const SDL_Event *e)
{
    int safe[4];
    safe_area(safe);
    int sw, sh;
    window_pixels(&sw, &sh);
    switch (e->type) {
    case SDL_CONTROLLERBUTTONDOWN: overlay_press(kiv_pad_of_button(e->cbutton.button)); return 1;
    case SDL_CONTROLLERAXISMOTION:
        // Triggers matter to the overlay only while it waits for a control to assign. All other
        // axis motion answers 0 and goes on to gamepad_event, so the sticks stay up to date and
        // can steer the menu through write_players.
        if (overlay_listening() && e->caxis.value >= TRIGGER_ASSIGN) {
            if (e->caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
                overlay_press(KIV_PAD_LT);
                return 1;
            }
            if (e->caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
                overlay_press(KIV_PAD_RT);
                return 1;
            }
        }
        return 0;
    case SDL_KEYDOWN:
        switch (e->key.keysym.sym) {
        case SDLK_BACKSPACE:
        case SDLK_ESCAPE:
            if (!e->key.repeat)
                overlay_do(overlay_back());
            break;
        case SDLK_RETURN:
        case SDLK_SPACE:
            if (!e->key.repeat)
                overlay_do(overlay_select());
            break;
        case SDLK_RIGHT: overlay_side(+1); break;
        case SDLK_LEFT: overlay_side(-1); break;
        case SDLK_DOWN: overlay_move(+1); break;
        case SDLK_UP: overlay_move(-1); break;
        }
        return 1;
    case SDL_MOUSEMOTION:
        if (e->motion.which != SDL_TOUCH_MOUSEID)
            overlay_pointer_move(TOUCH_MOUSE_ID, e->motion.x * s_density, e->motion.y * s_density,
                                 safe);
        return 1;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (e->button.which == SDL_TOUCH_MOUSEID || e->button.button != SDL_BUTTON_LEFT)
            return 1;
        float x = e->button.x * s_density, y = e->button.y * s_density;
        if (e->type == SDL_MOUSEBUTTONDOWN)
            overlay_pointer_down(TOUCH_MOUSE_ID, x, y, safe);
        else
            overlay_do(overlay_pointer_up(TOUCH_MOUSE_ID, x, y, sw, sh));
        return 1;
    }
    // SDL counts a wheel turned away from the user as positive, hence the sign change.
    case SDL_MOUSEWHEEL: overlay_scroll(-e->wheel.y); return 1;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
        uint64_t id = (uint64_t)e->tfinger.fingerId |
                      (e->tfinger.touchId == SDL_MOUSE_TOUCHID ? 1ull << 63 : 0);
        // Finger positions are fractions of the window, not points, so they are scaled by its
        // pixel size and not by s_density: 0.5 in a window 1920 pixels wide is 960.
        float x = e->tfinger.x * (float)sw, y = e->tfinger.y * (float)sh;
        if (e->type == SDL_FINGERDOWN)
            overlay_pointer_down(id, x, y, safe);
        else if (e->type == SDL_FINGERMOTION)
            overlay_pointer_move(id, x, y, safe);
        else
            overlay_do(overlay_pointer_up(id, x, y, sw, sh));
        return 1;
    }
    }
    // Key and gamepad button releases end up here and go on to their usual handlers even while the
    // overlay is shown; otherwise a button pressed before the menu opened would stay down.
    return 0;
}

// Menu keys, the controls' edit mode and the overlay, in that order; 1 when one of them
// took the event. UI lock held.
static int menu_event(const SDL_Event *e)
{
    bool guide =
        e->type == SDL_CONTROLLERBUTTONDOWN && e->cbutton.button == SDL_CONTROLLER_BUTTON_GUIDE;
    bool key =
        first_press(e) && (e->key.keysym.sym == SDLK_F2 || e->key.keysym.sym == SDLK_AC_HOME);
    if (guide || key) {
        // In edit mode the menu key only leaves that mode; the overlay is not toggled by the same
        // press.
        if (vpad_editing())
            vpad_edit(0);
        else
            menu_open(0);
        return 1;
    }
    // Must come before the ordinary key handling, where Escape sets g_quit and would end the game
    // instead of the editing.
    if (vpad_editing() && e->type == SDL_KEYDOWN && e->key.keysym.sym == SDLK_ESCAPE) {
        vpad_edit(0);
        return 1;
    }
    return overlay_shown() && overlay_event(e);
}

// ---- events by kind ----

static void touch_pic(TouchPicture *p)
{
    int safe[4];
    safe_area(safe);
    touch_picture(safe[0], safe[1], safe[2], safe[3], p);
}

static void note_density(void)
{
    if (!g_win)
        return;
    int px, py, ww, wh;
    window_pixels(&px, &py);
    SDL_GetWindowSize(g_win, &ww, &wh);
    // A window with no size gives 1 rather than a division by zero or a density of 0, which would
    // put all mouse positions at the origin.
    s_density = ww > 0 && px > 0 ? (float)px / (float)ww : 1.0f;
    // s_scale_sent starts at 0, which no density equals, so the first call always reaches the
    // overlay; later ones do so only on a change.
    if (s_density != s_scale_sent) {
        s_scale_sent = s_density;
        ui_lock();
        overlay_set_display_scale(s_density);
        ui_unlock();
    }
}

static void window_kind(const SDL_Event *e)
{
    window_event(e);
    // window_event has already seen the event, SDL_QUIT included; what follows concerns the game's
    // own window alone.
    if (e->type != SDL_WINDOWEVENT || !g_win || e->window.windowID != SDL_GetWindowID(g_win))
        return;
    switch (e->window.event) {
    case SDL_WINDOWEVENT_EXPOSED: g_minimized = 0; break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: note_density(); break;
    // The releases may go to another window from now on, so the keys, the on-screen controls and
    // the mouse's touch are let go here. Touches by real fingers are left to their own release
    // events.
    case SDL_WINDOWEVENT_FOCUS_LOST:
        keys_held = 0;
        ui_lock();
        vpad_release();
        overlay_pointers_reset();
        ui_unlock();
        touch_up(&g_touch, g_touch_ids, TOUCH_MOUSE_ID);
        break;
    }
}

static void key_kind(const SDL_Event *e)
{
    uint64_t bits = keymap(e->key.keysym.scancode);
    // Releases come before all the other tests, so a key's bits are cleared whatever modifiers are
    // held by then. An unmapped key has no bits and changes nothing.
    if (e->type == SDL_KEYUP) {
        keys_held &= ~bits;
        return;
    }
    if (e->key.repeat)
        return;
    SDL_Keycode sym = e->key.keysym.sym;
    // Alt+Enter and Escape return before keys_held is touched, so the game never sees these
    // presses.
    if (sym == SDLK_RETURN && (e->key.keysym.mod & KMOD_ALT)) {
        set_fullscreen(!g_fullscreen);
        return;
    }
    if (sym == SDLK_ESCAPE) {
        g_quit = 1;
        return;
    }
    // A hotkey does not use up the press: a key that is also mapped still sends its console bits
    // below.
    if (plain_press(e))
        hotkey(sym);
    keys_held |= bits;
}

static void mouse_kind(const SDL_Event *e)
{
    int safe[4];
    safe_area(safe);
    TouchPicture pic;
    touch_pic(&pic);
    if (e->type == SDL_MOUSEMOTION) {
        // The touch arrives as a finger event as well and is handled in finger_kind; taking it
        // here too would count it twice.
        if (e->motion.which == SDL_TOUCH_MOUSEID)
            return;
        float x = e->motion.x * s_density, y = e->motion.y * s_density;
        ui_lock();
        vpad_move(TOUCH_MOUSE_ID, x, y, safe);
        ui_unlock();
        if (g_touch_mode == 2 && (e->motion.state & SDL_BUTTON_LMASK))
            touch_move(&g_touch, g_touch_ids, TOUCH_MOUSE_ID, &pic, x, y);
        return;
    }
    if (e->button.which == SDL_TOUCH_MOUSEID || e->button.button != SDL_BUTTON_LEFT)
        return;
    float x = e->button.x * s_density, y = e->button.y * s_density;
    ui_lock();
    int taken = e->type == SDL_MOUSEBUTTONDOWN ? vpad_down(TOUCH_MOUSE_ID, x, y, safe)
                                               : vpad_up(TOUCH_MOUSE_ID);
    ui_unlock();
    // A click or release that belongs to an on-screen control stops here, so the game's touch
    // screen does not get it as well.
    if (taken || g_touch_mode != 2)
        return;
    if (e->type == SDL_MOUSEBUTTONDOWN)
        touch_down(&g_touch, g_touch_ids, TOUCH_MOUSE_ID, &pic, x, y);
    else
        touch_up(&g_touch, g_touch_ids, TOUCH_MOUSE_ID);
}

static void finger_kind(const SDL_Event *e)
{
    int safe[4], sw, sh;
    safe_area(safe);
    window_pixels(&sw, &sh);
    // SDL's fingers made from the mouse are told apart from real ones by bit 63.
    uint64_t id =
        (uint64_t)e->tfinger.fingerId | (e->tfinger.touchId == SDL_MOUSE_TOUCHID ? 1ull << 63 : 0);
    float x = e->tfinger.x * (float)sw, y = e->tfinger.y * (float)sh;
    ui_lock();
    // A finger put down on a control, or lifted from one, is not passed on; motion always is. The
    // press decides: one that a control took never calls touch_down.
    int pass = 1;
    if (e->type == SDL_FINGERDOWN)
        pass = !vpad_down(id, x, y, safe);
    else if (e->type == SDL_FINGERMOTION)
        vpad_move(id, x, y, safe);
    else
        pass = !vpad_up(id);
    ui_unlock();
    if (!pass || g_touch_mode == 0)
        return;
    TouchPicture pic;
    touch_pic(&pic);
    if (e->type == SDL_FINGERDOWN)
        touch_down(&g_touch, g_touch_ids, id, &pic, x, y);
    else if (e->type == SDL_FINGERMOTION)
        touch_move(&g_touch, g_touch_ids, id, &pic, x, y);
    else
        touch_up(&g_touch, g_touch_ids, id);
}

static void handle_event(const SDL_Event *e)
{
    // Comes before any handler can take the event, so the active device also follows input given
    // inside the menus.
    track_device(e);
    // Handled ahead of menu_event, which lets both keys work while a menu is open, and before the
    // UI lock is taken.
    if (plain_press(e) && (e->key.keysym.sym == SDLK_F6 || e->key.keysym.sym == SDLK_F7)) {
        hotkey(e->key.keysym.sym);
        return;
    }
    ui_lock();
    int taken = menu_event(e);
    ui_unlock();
    if (taken)
        return;
    switch (e->type) {
    case SDL_QUIT:
    case SDL_WINDOWEVENT: window_kind(e); break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: key_kind(e); break;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: mouse_kind(e); break;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: finger_kind(e); break;
    default: gamepad_event(e); break;
    }
}

// ---- a fatal message from another thread ----

static void take_fatal(void)
{
    const char *left = g_fatal_left.load();
    if (!left)
        return;
    fatal_enter();
    // Set before the message is shown: the other thread waits 3 seconds at most for this flag and
    // would then put up a box of its own while the first was still being read.
    g_fatal_taken = 1;
    if (!fatal_screen(left))
        fatal_message_box(left, g_win);
    plat_exit_now(1);
}

// Called on a thread other than the main one. Answers 0 when the main thread cannot take the
// message, because there is no window or no poll has run yet, or when it does not take it in time;
// win_fatal_box then shows the box itself. Once the message is taken the call never returns.
int fatal_hand_over(const char *msg)
{
    if (!g_win || !s_main_known.load())
        return 0;
    g_given_up = 1;
    if (g_renderer_up && g_renderer && g_renderer->release_window)
        g_renderer->release_window();
    char *copy = strdup(msg ? msg : "");
    const char *none = nullptr;
    if (!copy || !g_fatal_left.compare_exchange_strong(none, copy))
        free(copy);                 // the first message is the one shown
    for (int i = 0; i < 300; i++) { // 3 s
        // Returning would let the caller carry on with its fatal path while the user is still
        // reading, so the thread sleeps here until the process ends.
        if (g_fatal_taken.load())
            for (;;)
                plat_sleep_ns(1000000000); // the main thread shows it and ends the process
        plat_sleep_ns(10000000);
    }
    return 0;
}

// ---- the players' pad state ----

static void menu_held_forget(uint32_t changed)
{
    // Bit k stands for player k: with changed = 5, player 1's gamepad mask and
    // g_menu_held_extra[1] are cleared. g_menu_held stays, since it belongs to the keyboard, the
    // script and the on-screen controls and not to a gamepad.
    if (changed & 1)
        g_menu_held_pad0 = 0;
    for (int k = 1; k < HID_PLAYERS; k++)
        if (changed >> k & 1)
            g_menu_held_extra[k - 1] = 0;
}

static bool off_centre(const int32_t *s)
{
    return s[0] != 0 || s[1] != 0;
}

// The console buttons each control of the active gamepad sends, for the input guide.
static void guide_map(KivPadMap *map)
{
    for (int8_t &b : map->bit)
        b = -1;
    // With the keyboard active each entry keeps its -1, meaning that the control names no button.
    if (g_input_device.family == TROQ_INPUT_KEYBOARD || !g_input_device.id)
        return;
    for (int button = 0; button < 26; button++) {
        int control = kiv_pad_of_button(button);
        if (control < 0 || control >= KIV_PAD_CONTROLS)
            continue;
        uint64_t bits = gamepad_button(g_input_device.id, button);
        // Only a control that sends exactly one console button can be named. 0x8 & 0x7 is 0, so
        // 0x8 gives bit 3; 0x18 & 0x17 is 0x10, so a control sending two buttons stays at -1. The
        // mask refuses stick directions.
        if (bits && !(bits & (bits - 1)) && (bits & BUTTONS_MASK))
            map->bit[control] = (int8_t)__builtin_ctzll(bits);
    }
    // The triggers are axes, not buttons: without them ZL and ZR would never be named.
    for (int control : {KIV_PAD_LT, KIV_PAD_RT}) {
        uint64_t bits = gamepad_trigger(g_input_device.id, control);
        if (bits && !(bits & (bits - 1)) && (bits & BUTTONS_MASK))
            map->bit[control] = (int8_t)__builtin_ctzll(bits);
    }
}

// Merges this turn's sources into the players' pads. menu_before tells whether a menu was open
// before the events ran; together with the state read below it covers a menu that opened or closed
// within the turn, so the press that did so does not reach the game.
static void write_players(int menu_before)
{
    uint64_t scripted = unattended_buttons();
    uint64_t nonpad = keys_held | scripted;
    int32_t key_sticks[4];
    input_key_sticks(nonpad, key_sticks);

    // Held until the pads are final: a reader that takes this lock never sees the raw buttons
    // before the menu has blanked or masked them.
    pm_lock(&g_pad_input_lock);
    uint32_t changed = pad_players_write_nl();
    menu_held_forget(changed);
    uint64_t merged;
    int32_t merged_sticks[4];
    gamepad_state(&merged, merged_sticks);
    KivPadMap map;
    guide_map(&map);

    ui_lock();
    int menu = menu_now();
    discord_presence_update(menu, g_frames.load() > 0);
    input_prompts_update(g_input_device.family, &map, discord_presence_enabled());
    uint64_t screen;
    int32_t screen_sticks[4];
    vpad_state(&screen, screen_sticks);
    uint32_t actions = vpad_actions();
    if (actions & KIV_VPAD_ACTION_MENU)
        menu_open(1);
    // The menu's first stick is the on-screen one when it is off centre, else the gamepads'; the
    // second always comes from the gamepads.
    const int32_t *nav = off_centre(screen_sticks) ? screen_sticks : merged_sticks;
    int32_t nav_sticks[4] = {nav[0], nav[1], merged_sticks[2], merged_sticks[3]};
    overlay_do(overlay_controls(merged | screen, nav_sticks, SDL_GetTicks()));
    // Read again because the menu action or overlay_controls may have changed it; a menu open at
    // either moment counts for the whole turn.
    menu = menu || menu_now();
    ui_unlock();
    if (actions & KIV_VPAD_ACTION_SHOT)
        g_shot_req = 1;

    // Each of player 1's sticks from the controls, else the keyboard, else the gamepad.
    int32_t sticks[4];
    for (int k = 0; k < 2; k++) {
        const int32_t gp[2] = {k ? g_pad.rx : g_pad.lx, k ? g_pad.ry : g_pad.ly};
        // Both axes come from one source and are never mixed. With the on-screen stick at 0, 0 and
        // the keys giving 0, 32767, the keys win even if the gamepad's stick is pushed sideways.
        const int32_t *from = off_centre(&screen_sticks[2 * k]) ? &screen_sticks[2 * k]
                              : off_centre(&key_sticks[2 * k])  ? &key_sticks[2 * k]
                                                                : gp;
        int x = from[0], y = from[1];
        input_stick_clamp(&x, &y);
        sticks[2 * k] = x;
        sticks[2 * k + 1] = y;
    }
    uint64_t own = (nonpad & BUTTONS_MASK) | (scripted & STICK_BITS_MASK) | screen;

    if (menu_before || menu) {
        // The masks are replaced on each menu turn, not added to, so when the menu closes they
        // hold just what was down on its last turn.
        g_menu_held = own;
        g_menu_held_pad0 = g_pad.buttons;
        for (int k = 1; k < HID_PLAYERS; k++)
            g_menu_held_extra[k - 1] = g_pad_extra[k - 1].buttons;
        for (int k = 0; k < HID_PLAYERS; k++) {
            PadState *p = player_pad(k);
            p->buttons = 0;
            p->lx = p->ly = p->rx = p->ry = 0;
            p->motion[0] = p->motion[1] = PadMotion{};
        }
        g_touch.down = 0;
    } else {
        // Each mask can only shrink. A button 0x1 held at closing stays hidden while the mask is
        // 0x1; its release makes the mask 0, and the next press is seen. The gamepad's mask has to
        // be narrowed before g_pad.buttons is overwritten with the merged value, or buttons from
        // other sources would keep it alive.
        g_menu_held &= own;
        g_menu_held_pad0 &= g_pad.buttons;
        g_pad.buttons = (own & ~g_menu_held) | (g_pad.buttons & ~g_menu_held_pad0);
        // Sticks are not masked: one held while the menu closes acts again at once.
        g_pad.lx = sticks[0], g_pad.ly = sticks[1], g_pad.rx = sticks[2], g_pad.ry = sticks[3];
        for (int k = 1; k < HID_PLAYERS; k++) {
            PadState *p = &g_pad_extra[k - 1];
            g_menu_held_extra[k - 1] &= p->buttons;
            p->buttons &= ~g_menu_held_extra[k - 1];
        }
    }
    pm_unlock(&g_pad_input_lock);
}

void events_poll(void)
{
    // The thread that makes the first call is the main thread from then on.
    if (!s_main_known.load()) {
        s_main = pthread_self();
        s_main_known = 1;
        // Changes made in the game (the controls' layout) go to the settings file.
        ui_lock();
        vpad_set_store(ini_set);
        ui_unlock();
    }
    // Comes first, so a waiting message is shown before any more events are handled; if there is
    // one, the call does not return.
    take_fatal();
    ui_lock();
    // Has to be read before the events, since one of them may close the menu.
    int menu_before = menu_now();
    ui_unlock();
    if (!g_opt_headless && SDL_WasInit(SDL_INIT_EVENTS)) {
        SDL_Event e;
        while (SDL_PollEvent(&e))
            handle_event(&e);
    }
    // Runs without a window too, so unattended presses reach the pads in headless mode.
    write_players(menu_before);
}
