// The settings services "set" and "set:sys": the system language from the runtime setting
// `language`, the language list, the device nickname and the firmware version. The
// language-code table is shared with the applet manager.
#pragma once

#include <stdint.h>

struct SvcObj;

constexpr int SET_LANGUAGE_COUNT = 18;

// Indexed by the value of `language`.
extern const char *const g_lang_codes[SET_LANGUAGE_COUNT];

// The 8-byte LanguageCode of index (zero-filled); an index outside the table gives "en-US".
void set_language_code(int64_t index, uint8_t out[8]);
int set_language_count(void);

SvcObj *new_set(void);
SvcObj *new_setsys(void);
