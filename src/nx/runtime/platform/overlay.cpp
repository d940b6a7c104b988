// The overlay menu's stand-in (see overlay.h): closed for good, so it takes no input and
// answers no action.
#include "nx/runtime/platform/overlay.h"

int overlay_shown(void)
{
    return 0;
}

void overlay_toggle(void) {}

int overlay_listening(void)
{
    return 0;
}

void overlay_set_display_scale(float) {}
void overlay_press(int) {}

int overlay_select(void)
{
    return OVERLAY_NONE;
}

int overlay_back(void)
{
    return OVERLAY_NONE;
}

void overlay_move(int) {}
void overlay_side(int) {}
void overlay_scroll(int) {}

int overlay_controls(uint64_t, const int32_t *, uint32_t)
{
    return OVERLAY_NONE;
}

void overlay_pointer_down(uint64_t, float, float, const int *) {}
void overlay_pointer_move(uint64_t, float, float, const int *) {}

int overlay_pointer_up(uint64_t, float, float, int, int)
{
    return OVERLAY_NONE;
}

void overlay_pointer_cancel(uint64_t) {}
void overlay_pointers_reset(void) {}
