// The UI lock: serialises what the front end's screens draw (overlay, on-screen controls,
// input guide, gamepad names and labels) against the main thread's event handling that
// changes it.
//
// Lock order: the pad input lock, when held, is taken before the UI lock.
#pragma once

void ui_lock(void);
void ui_unlock(void);
