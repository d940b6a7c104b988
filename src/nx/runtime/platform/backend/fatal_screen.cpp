// The fatal-error screen's stand-in: the box drawn in the game window is not part of this
// build, so every fatal message falls back to a message box (see events.h).
#include "nx/runtime/platform/backend/events.h"

int fatal_screen(const char *)
{
    return 0;
}
