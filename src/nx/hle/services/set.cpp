// "nn::settings::ISettingsServer" (set) and "nn::settings::ISystemSettingsServer"
// (set:sys). Stateless: every answer comes from the tables below and the current value of
// `language`, which applies only at start (the settings table freezes it then).
#include "nx/hle/services/set.h"

#include <string.h>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/settings.h"

static_assert(SET_LANGUAGE_COUNT == (int)KIV_LANGUAGE_COUNT,
              "the `language` setting validates against this table");

const char *const g_lang_codes[SET_LANGUAGE_COUNT] = {
    "ja", "en-US", "fr",    "de",    "it",    "es",     "zh-CN",   "ko",      "nl",
    "pt", "ru",    "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR",
};

// The oldest interface's list stops before the codes added later.
constexpr int SET_LANGUAGE_COUNT_V1 = 15;

static const char s_nickname[] = "TROQRecomp";

void set_language_code(int64_t index, uint8_t out[8])
{
    memset(out, 0, 8);
    const char *code = index >= 0 && index < SET_LANGUAGE_COUNT ? g_lang_codes[index] : "en-US";
    memcpy(out, code, strlen(code));
}

int set_language_count(void)
{
    return SET_LANGUAGE_COUNT;
}

static int plain(IpcCtx *c, int nb, uint32_t raw)
{
    return ipc_counts(c, 0, 0, nb, 0, 0, raw, raw);
}

static void out_bytes(IpcCtx *c, const void *p, uint32_t n)
{
    ipc_out(c, 0, p, n);
    c->out_size = n;
}

// The first n codes (n = what fits, at most max) into a buffer; answers n.
static uint32_t language_list(IpcCtx *c, IpcBuf b, uint64_t max)
{
    uint64_t n = b.addr ? b.size / 8 : 0;
    if (n > max)
        n = max;
    uint8_t codes[SET_LANGUAGE_COUNT][8];
    for (uint64_t i = 0; i < n; i++)
        set_language_code((int64_t)i, codes[i]);
    if (!guest_write(b.addr, codes, n * 8))
        return GUEST_RC_UNMAPPED;
    out32(c, (uint32_t)n);
    return 0;
}

static uint32_t nickname(IpcBuf b)
{
    uint64_t zero = b.size < 128 ? b.size : 128;
    uint64_t n = b.size <= 10 ? (b.size ? b.size - 1 : 0) : sizeof s_nickname;
    if (!guest_zero(b.addr, zero) || !guest_write(b.addr, s_nickname, n))
        return GUEST_RC_UNMAPPED;
    return 0;
}

static uint32_t set_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    uint8_t code[8];
    switch (c->cmd) {
    case 0: // GetLanguageCode
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        set_language_code(g_opt_lang, code);
        out_bytes(c, code, 8);
        return 0;
    case 1: // GetAvailableLanguageCodes
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        return language_list(c, ipc_buf(c->c, c->nc, 0), SET_LANGUAGE_COUNT_V1);
    case 2: { // MakeLanguageCode
        if (!plain(c, 0, 4))
            return ipc_bad_request(o, c);
        uint32_t index;
        ipc_in(c, 0, &index, 4);
        memset(code, 0, sizeof code);
        if (index < (uint32_t)SET_LANGUAGE_COUNT)
            set_language_code(index, code);
        out_bytes(c, code, 8);
        return 0;
    }
    case 3:
    case 4:
    case 6:
    case 8:
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, c->cmd == 3   ? SET_LANGUAGE_COUNT_V1
                 : c->cmd == 4 ? 1
                 : c->cmd == 6 ? SET_LANGUAGE_COUNT
                               : 0);
        return 0;
    case 5: // GetAvailableLanguageCodes2
        if (!plain(c, 1, 0))
            return ipc_bad_request(o, c);
        return language_list(c, ipc_buf(c->b, c->nb, 0), SET_LANGUAGE_COUNT);
    case 7:
    case 9: { // GetKeyCodeMap
        if (!plain(c, 1, 0))
            return ipc_bad_request(o, c);
        IpcBuf b = ipc_buf(c->b, c->nb, 0);
        return guest_zero(b.addr, b.size < 4096 ? b.size : 4096) ? 0 : GUEST_RC_UNMAPPED;
    }
    case 11: // GetDeviceNickName
        if (!plain(c, 1, 0))
            return ipc_bad_request(o, c);
        return nickname(ipc_buf(c->b, c->nb, 0));
    default: return stub_ok(o, c);
    }
}

// The firmware the runtime reports (256 bytes, unlisted bytes zero).
static void firmware_version(uint8_t out[256])
{
    memset(out, 0, 256);
    out[0] = 12; // major
    out[1] = 1;  // minor
    out[2] = 0;  // micro
    out[4] = 1;  // revision
    memcpy(out + 8, "NX", 2);
    memcpy(out + 0x68, "12.1.0", 6);
    static const char title[] = "NintendoSDK Firmware for NX 12.1.0-1.0";
    memcpy(out + 0x80, title, sizeof title - 1);
}

static uint32_t setsys_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 3:
    case 4: { // GetFirmwareVersion, GetFirmwareVersion2
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        uint8_t fw[256];
        firmware_version(fw);
        IpcBuf b = ipc_buf(c->c, c->nc, 0);
        return guest_write(b.addr, fw, b.size < 256 ? b.size : 256) ? 0 : GUEST_RC_UNMAPPED;
    }
    case 23:
    case 62:
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, 0);
        return 0;
    case 37:
        if (!ipc_counts(c, 0, 0, 0, 2, 0, 0, 0))
            return ipc_bad_request(o, c);
        c->out_size = 8;
        return 0;
    case 38: { // GetSettingsItemValue
        if (!ipc_counts(c, 0, 0, 1, 2, 0, 0, 0))
            return ipc_bad_request(o, c);
        IpcBuf b = ipc_buf(c->b, c->nb, 0);
        if (!guest_zero(b.addr, b.size))
            return GUEST_RC_UNMAPPED;
        c->out_size = 8;
        return 0;
    }
    case 90:
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        c->out_size = 16;
        return 0;
    case 91:
        if (!plain(c, 0, 8))
            return ipc_bad_request(o, c);
        return 0;
    default: return stub_ok(o, c);
    }
}

SvcObj *new_set(void)
{
    return svcobj_new("nn::settings::ISettingsServer", set_dispatch, 0);
}

SvcObj *new_setsys(void)
{
    return svcobj_new("nn::settings::ISystemSettingsServer", setsys_dispatch, 0);
}
