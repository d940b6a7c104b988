// The front end's window, input and presentation, as the runtime and the settings engine
// call them. This build has no window yet: video is headless and presents nothing; the
// unattended-run clock, buttons and exit are still driven from here, so timed runs work.
#pragma once

// Opens the window and renderer (none yet) and starts the unattended-run clock.
// Installs win_fatal_box as the fatal-message hook.
void video_init(const char *title);
// Once per main-loop turn: window events and pad state (unattended presses merged in).
void video_poll(void);
// Once per main-loop turn after the services: screenshots and the end of unattended runs.
void frontend_frame(void);
// Apply function of the front end's settings and fallback for keys no section holds:
// non-zero when the key was known (its value then applied), else 0.
int backend_ini(const char *key, const char *value);
// Shows a fatal message to the user; never blocks a headless, unattended or CI run.
void win_fatal_box(const char *msg);
