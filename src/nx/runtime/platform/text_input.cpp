// Text entry. This host has no modal text window; the software keyboard falls back to
// the answer in KIV_SWKBD_TEXT.
#include "nx/runtime/platform/platform.h"

int plat_text_input(char *, size_t, const char *)
{
    return -1;
}
