// The settings of section Controllers: the controller table, the button-map table and the
// players' table, the records they fill, their setters and the store functions the
// overlay's controller pages use.
//
// Map texts come from the user's settings file: each word that is not control:button, or
// that names a control a second time, is left out with one log line and the rest of the
// map applies.
#include <stdio.h>
#include <string.h>

#include <SDL.h>

#include "common/utilities/log.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"

// The records start as the defaults say, for code that runs before the settings are read.
static constexpr KivPadMap ALL_UNSET = {
    {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2}};
static constexpr KivPlayerConfig PLAYER_DEFAULT = {"", 1, 0, -1, -10, 0, ALL_UNSET};

KivGamepadConfig g_cfg = {0, 20, 100, 0, 1, ALL_UNSET};
KivPlayerConfig g_players[HID_PLAYERS] = {PLAYER_DEFAULT, PLAYER_DEFAULT, PLAYER_DEFAULT,
                                          PLAYER_DEFAULT, PLAYER_DEFAULT, PLAYER_DEFAULT,
                                          PLAYER_DEFAULT, PLAYER_DEFAULT};

// A refused word is shown cut to this, so a runaway text gives a readable line.
static constexpr int WORD_SHOWN = 32;
// Refused words logged one by one per text; the rest are counted in one line.
static constexpr int WORDS_LOGGED = 4;

struct MapRead {
    const char *key;
    int refused;
};

static void map_word_refused(void *ctx, int why, const char *word, size_t len)
{
    MapRead *r = (MapRead *)ctx;
    if (++r->refused > WORDS_LOGGED)
        return;
    int shown = len > (size_t)WORD_SHOWN ? WORD_SHOWN : (int)len;
    if (why == KIV_PAD_WORD_TWICE)
        logf_(0, "settings: %s's \"%.*s\" names a control a second time, so it is left out\n",
              r->key, shown, word);
    else
        logf_(0,
              "settings: %s's \"%.*s\" is not a control and the button it sends (south:B), so "
              "it is left out\n",
              r->key, shown, word);
}

// Reads a map setting over an all-unset map.
static void read_map(const char *key, const char *value, KivPadMap *out)
{
    KivPadMap m;
    kiv_pad_map_unset(&m);
    MapRead r = {key, 0};
    kiv_pad_map_read_each(&m, value, map_word_refused, &r);
    if (r.refused > WORDS_LOGGED)
        logf_(0, "settings: %s leaves out %d more words that are not controls and buttons\n", key,
              r.refused - WORDS_LOGGED);
    *out = m;
}

// The player of a per-player key ("gamepad_pN_...").
static int player_of(const IniOpt *opt)
{
    return opt->key[9] - '1';
}

static void background_set(const IniOpt *, const char *)
{
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, g_cfg.background ? "1" : "0");
}

static void joycon_pair_set(const IniOpt *, const char *)
{
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_COMBINE_JOY_CONS, g_cfg.joycon_pair ? "1" : "0");
}

static void map_set(const IniOpt *, const char *value)
{
    read_map("gamepad_map", value, &g_cfg.own);
}

static void device_set(const IniOpt *opt, const char *value)
{
    snprintf(g_players[player_of(opt)].device, sizeof g_players[0].device, "%s", value);
}

static void player_map_set(const IniOpt *opt, const char *value)
{
    KivPlayerConfig *p = &g_players[player_of(opt)];
    if (!value[0]) {
        p->has_map = 0;
        return;
    }
    read_map(opt->key, value, &p->own);
    p->has_map = 1;
}

// clang-format off
#define OPT(key, def, help, type, var, lo, hi, set, name, words, step) \
    { key, def, help, type, 0, var, lo, hi, set, name, words, step, 0 }
#define END { nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 0 }
// clang-format on

const IniOpt g_gamepad_ini[] = {
    OPT("gamepad_swap_ab", "0",
        "1 = a controller's A and B swapped: 0 = where the console's are (A right, B bottom)",
        INI_INT, &g_cfg.swap_ab, 0, 1, nullptr, "Swap A/B", "Off|On", 0),
    OPT("gamepad_deadzone", "20", "The sticks' dead zone, in percent of their travel", INI_INT,
        &g_cfg.deadzone, 0, 90, nullptr, "Stick dead zone", "#%", 5),
    OPT("gamepad_rumble", "100",
        "How strongly the controllers vibrate when the game asks, in percent: 0 = never", INI_INT,
        &g_cfg.rumble, 0, 100, nullptr, "Vibration", "Off|#%", 10),
    OPT("gamepad_background", "0",
        "1 = the controllers still play the game while its window is not focused", INI_INT,
        &g_cfg.background, 0, 1, background_set, "Background input", "Off|On", 0),
    OPT("gamepad_joycon_pair", "1",
        "1 = a left and right Joy-Con play together; restart the game after changing this", INI_INT,
        &g_cfg.joycon_pair, 0, 1, joycon_pair_set, "Pair Joy-Cons", "Separate|Together", 0),
    END,
};

const IniOpt g_gamepad_map_ini[] = {
    OPT("gamepad_map", "",
        "The console button each control sends, as words control:button (south:B east:A ...).\n"
        ";   Controls by position: south east west north lb rb lt rt ls rs back start up down "
        "left right.\n"
        ";   Buttons: A B X Y L3 R3 L R ZL ZR Plus Minus Left Up Right Down, or None. Controls "
        "not named\n"
        ";   send the button at their place on the console's controller (south B, east A)",
        INI_TEXT, nullptr, 0, 0, map_set, "Button map", nullptr, 0),
    END,
};

// Help only above player 1's keys: the others read the same.
#define HELP(n, text) ((n) == 1 ? (text) : nullptr)
#define PLAYER(n)                                                                                  \
    OPT("gamepad_p" #n "_device", "",                                                              \
        HELP(n,                                                                                    \
             "Player N's controller (N from 1 to 8): empty = the next to connect, else its "       \
             "SDL GUID, as the log\n;   names it, and /2 after it for the second of two alike"),   \
        INI_TEXT, nullptr, 0, 0, device_set, "Controller", nullptr, 0),                            \
        OPT("gamepad_p" #n "_connected", "1",                                                      \
            HELP(n, "1 = the game sees player N (player 1 it always does: the keyboard drives "    \
                    "it)"),                                                                        \
            INI_INT, &g_players[n - 1].connected, 0, 1, nullptr, "Connected", "Off|On", 0),        \
        OPT("gamepad_p" #n "_type", "0",                                                           \
            HELP(n, "0 = the controller as it is; 1 Pro Controller, 2 two Joy-Cons, 3 a left "     \
                    "Joy-Con, 4 a right one"),                                                     \
            INI_INT, &g_players[n - 1].type, 0, 4, nullptr, "Type",                                \
            "As it is|Pro Controller|Two Joy-Cons|Left Joy-Con|Right Joy-Con", 0),                 \
        OPT("gamepad_p" #n "_swap_ab", "-1",                                                       \
            HELP(n, "-1 = as gamepad_swap_ab says; 0 or 1: player N's own"), INI_INT,              \
            &g_players[n - 1].swap_ab, -1, 1, nullptr, "Swap A/B", "As All|Off|On", 0),            \
        OPT("gamepad_p" #n "_rumble", "-10",                                                       \
            HELP(n, "-10 = as gamepad_rumble says; 0 to 100: its own"), INI_INT,                   \
            &g_players[n - 1].rumble, -10, 100, nullptr, "Vibration", "As All|Off|#%", 10),        \
        OPT("gamepad_p" #n "_map", "",                                                             \
            HELP(n, "Player N's map, as gamepad_map; empty = gamepad_map's"), INI_TEXT, nullptr,   \
            0, 0, player_map_set, "Button map", nullptr, 0)

const IniOpt g_gamepad_player_ini[] = {
    PLAYER(1), PLAYER(2), PLAYER(3), PLAYER(4), PLAYER(5), PLAYER(6), PLAYER(7), PLAYER(8), END,
};

static const IniOpt *const TABLES[] = {g_gamepad_ini, g_gamepad_map_ini, g_gamepad_player_ini};

// Section Controllers holds these tables from program start, before the settings are first
// read or listed. This file is in every program that has the front end (its settings reach
// the gamepads through backend_ini), and only there.
static const bool g_controllers_section = [] {
    IniTable *t = INI_SECS[INI_SEC_CONTROLLERS].tables;
    t[0] = {g_gamepad_ini, backend_ini, nullptr};
    t[1] = {g_gamepad_map_ini, backend_ini, "Button map"};
    t[2] = {g_gamepad_player_ini, backend_ini, "Player"};
    return true;
}();

int gamepad_ini(const char *key, const char *value)
{
    for (const IniOpt *t : TABLES) {
        if (const IniOpt *o = ini_find(t, key)) {
            ini_read(o, value);
            return 1;
        }
    }
    return 0;
}

KivGamepadConfig *gamepad_config(void)
{
    return &g_cfg;
}

KivPlayerConfig *gamepad_player(int player)
{
    return player >= 0 && player < HID_PLAYERS ? &g_players[player] : nullptr;
}

void gamepad_store(const void *setting)
{
    // A player's device text is the one text field; maps have store functions of their own.
    for (int i = 0; i < HID_PLAYERS; i++) {
        if (setting == g_players[i].device) {
            char key[32];
            snprintf(key, sizeof key, "gamepad_p%d_device", i + 1);
            ini_set(key, g_players[i].device);
            return;
        }
    }
    for (const IniOpt *t : TABLES) {
        for (const IniOpt *o = t; o->key; o++) {
            if (!o->var || o->var != setting)
                continue;
            char text[32];
            ini_format(o, text, sizeof text);
            ini_set(o->key, text);
            if (o->set)
                o->set(o, text);
            return;
        }
    }
}

void gamepad_store_map(void)
{
    char text[KIV_PAD_MAP_TEXT_MAX + 1];
    kiv_pad_map_write(&g_cfg.own, text, sizeof text);
    ini_set("gamepad_map", text);
}

void gamepad_store_player_map(int player)
{
    KivPlayerConfig *p = gamepad_player(player);
    if (!p)
        return;
    char key[32], text[KIV_PAD_MAP_TEXT_MAX + 1] = "";
    snprintf(key, sizeof key, "gamepad_p%d_map", player + 1);
    if (p->has_map)
        kiv_pad_map_write(&p->own, text, sizeof text);
    ini_set(key, text);
}
