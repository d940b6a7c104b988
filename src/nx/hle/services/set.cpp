// The console's language codes, indexed by the `language` setting (see set.h).
#include "nx/hle/services/set.h"

#include <string.h>

const char *const g_lang_codes[18] = {
    "ja", "en-US", "fr",    "de",    "it",    "es",     "zh-CN",   "ko",      "nl",
    "pt", "ru",    "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR",
};

void set_language_code(int index, uint8_t out[8])
{
    memset(out, 0, 8);
    const char *code = index >= 0 && index < 18 ? g_lang_codes[index] : "en-US";
    memcpy(out, code, strlen(code));
}

int set_language_count(void)
{
    return 18;
}
