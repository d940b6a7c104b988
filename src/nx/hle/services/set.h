// The settings services' language-code table, shared with the applet manager's
// GetDesiredLanguage and with the settings table's check of `language`.
#pragma once

#include <stdint.h>

extern const char *const g_lang_codes[18];

// The code of language index as the game sees it: ASCII followed by zeros in 8 bytes; an
// index outside the table gives "en-US".
void set_language_code(int index, uint8_t out[8]);
int set_language_count(void);
