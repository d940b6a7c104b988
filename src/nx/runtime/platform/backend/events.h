// The front end's event step, for the back end's other files: the per-turn poll that
// drains SDL's queue and writes the players' pad state, the hotkeys and the keyboard map,
// what the overlay's answers do, and the hand-over of fatal messages raised on other
// threads to the main thread, which shows them from its poll.
//
// Everything here runs on the main thread, except fatal_hand_over.
#pragma once

#include <stdint.h>

#include <atomic>

#include "nx/hle/services/hid.h"

struct SDL_Window;

// Once per main-loop turn (video_poll): a fatal message left by another thread, every
// pending SDL event in order (none in headless mode), then the players' pad state.
void events_poll(void);
// Once per turn after the services (frontend_frame): the screenshot asked for, the timed
// test run's shots and its end.
void events_frame(void);

// Console button bits of a key by its position (SDL scancode); bits 40-47 are the
// keyboard's stick directions. 0 for keys without a console meaning.
uint64_t keymap(int scancode);
// The hotkey of an SDL key code, on a first press without Ctrl, Alt or the system key.
void hotkey(int key);
// Carries out an overlay answer (OVERLAY_CLOSE, OVERLAY_EXIT, OVERLAY_EDIT). UI lock held.
void overlay_do(int action);
// Full screen on (1) or off (0); 1 on success, else logged.
int set_fullscreen(int on);

extern uint8_t g_shot_req;                     // F3 or the on-screen Capture button
extern uint64_t g_touch_ids[HID_TOUCH_POINTS]; // finger ids of g_touch's points
extern std::atomic<const char *> g_fatal_left; // first message handed over, or null
extern std::atomic<int> g_fatal_taken;         // the main thread shows a fatal message

// 1 on the thread that runs the event poll.
int events_main_thread(void);
// Another thread's fatal message: when the main thread takes it within the wait this never
// returns (the main thread ends the process); 0 when nobody took it.
int fatal_hand_over(const char *msg);
// Shows a fatal message in the game window: 1 when shown and closed, 0 when it cannot be.
int fatal_screen(const char *msg);
// 1 when someone can answer a message box (not headless, unattended, CI or scripted).
int backend_user_can_answer(void);
// SDL's error box titled "TROQRecomp" (malformed UTF-8 replaced), only where someone can
// answer it.
void fatal_message_box(const char *msg, SDL_Window *over);
// Called first on every way into the fatal display: a second entry on one thread (a fatal
// error raised while the first is being shown) ends the process with status 1 at once.
void fatal_enter(void);
