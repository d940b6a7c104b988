// Three small services of the launcher: the antivirus help (dialog 243, opened from the
// setup dialog), the launch argument with which the program runs the game after the
// launcher answered "play", and the window icon of the launcher's dialogs.
//
// The antivirus help names the antivirus products the system reports, because such
// products sometimes block the preparation tool or the recompiler. This host has no system
// register of installed antivirus products, so the list is never available: the dialog says
// that it could not ask, and still copies the install folder's path (for an exclusion) and
// opens a guide. It checks nothing and blocks nothing.
//
// Everything here runs on the main thread.
#pragma once

#include <stdint.h>

struct DlgWindow;

// The first add-on content id of the target game (its title id with bit 12 set); add-on
// archives are numbered from this base plus 1 to the base plus 0x7FF.
constexpr uint64_t TROQ_TARGET_ADDON_BASE = 0x0100F2C0115B7000ull;

void launcher_security_help(DlgWindow *owner, const char *folder);
void launcher_security_status(DlgWindow *w, int id);
// The product list as last asked for (tests): detected, products.
int launcher_security_detected(void);

// 1 when the install folder holds an add-on archive of the target game that is not empty.
int launcher_icon_has_dlc(const char *folder);
void launcher_icon_apply(DlgWindow *w, int has_dlc);
