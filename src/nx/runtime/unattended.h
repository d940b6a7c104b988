// Unattended runs: a run that drives and ends itself, for timed tests and regression checks.
//
// The controls are settings that no section shows, normally given as one-run --KEY=VALUE
// overrides; they reach unattended_ini through the front end's settings fallback. A run
// stops after a number of frames or seconds, presses controller buttons at given times or
// frames, takes numbered screenshots every so many frames, and at the end prints the frame
// count and the hash of a final screenshot on standard error and exits.
//
// Everything here runs on the main thread; g_frames is read atomically.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/runtime/settings.h"

// One scripted press.
struct ScriptPress {
    uint64_t t;     // milliseconds after the start, or a frame number
    uint64_t mask;  // buttons, in the pad state's 64-bit layout
    int frames;     // 1: t is a frame number
    uint64_t began; // frame press: 0 until it starts, then its start in ms plus one
};

extern int g_seconds;    // 0 = no time limit
extern int g_maxframes;  // -1 = no frame limit
extern char *g_shot;     // final screenshot base path, or null
extern int g_shot_every; // 0 = no periodic screenshots
extern uint64_t g_press; // one button mask to press
extern int g_press_at;   // ms after the start
extern int g_press_len;  // ms every press lasts
extern ScriptPress *g_script;
extern int g_script_n;
extern char *g_script_text;            // the text g_script was parsed from
extern uint64_t g_unattended_start_ns; // host time the window (or headless renderer) came up

extern const IniOpt g_unattended_opts[];

int unattended_ini(const char *key, const char *value);
int unattended_known(const char *key);
void unattended_start(void);
int unattended_active(void);
uint64_t unattended_buttons(void);
const char *unattended_shot(void);
int unattended_periodic_shot(char *out, size_t size);
int unattended_done(void);
[[noreturn]] void unattended_exit(uint64_t hash, int width, int height);

void shot_set(const IniOpt *opt, const char *value);
void press_set(const IniOpt *opt, const char *value);
void script_set(const IniOpt *opt, const char *value);

// Four stick values (left X, left Y, right X, right Y) from the direction bits 40-47.
void input_key_sticks(uint64_t buttons, int32_t sticks[4]);
// Keeps a stick inside the unit circle.
void input_stick_clamp(int *x, int *y);
