// Library applets: the creator the application proxy hands out and the accessor objects
// through which a game opens a system dialog (software keyboard, controller support, user
// selection, ...). No applet UI exists here: an accessor keeps what the game pushes in and
// answers at once with a result that lets the game go on, and the inline software keyboard
// gets a full request/reply exchange. Keyboard text comes from KIV_SWKBD_TEXT, else from
// the host text-entry dialog (plat_text_input).
#pragma once

#include <stdint.h>

struct SvcObj;

SvcObj *new_lib_applet_creator(void);

// Decodes zero-terminated UTF-8 into UTF-16 units at record + 4, at most min(max, 1001)
// units, each invalid byte one U+FFFD; answers the unit count.
uint32_t swkbd_text(uint8_t *record, const char *text, uint32_t max);
// Encodes UTF-16 units (up to a zero unit, at most 501) as zero-terminated UTF-8; a lone
// surrogate becomes U+FFFD. out must hold 1504 bytes.
void swkbd_utf8(char *out, const uint16_t *in);
