// Controller buttons for the launcher's dialogs through SDL's game-controller interface
// (see pad_reader.h). Controllers are numbered in the order SDL lists them; the first four
// count.
#include "nx/runtime/platform/backend/pad_reader.h"

#include <string>

#include <SDL.h>

static int s_open;
static SDL_GameController *s_pads[4];

int pad_reader_open(void)
{
    if (s_open)
        return 1;
    // Positions, not labels: A is the bottom button on every controller.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    // SDL would turn SIGINT and SIGTERM into quit events nobody reads here, and the launcher
    // could then not be stopped; the hint is put back for the game's own start of SDL.
    const char *prev = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    std::string keep = prev ? prev : "";
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    int rc = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    if (prev)
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, keep.c_str());
    else
        SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    if (rc != 0)
        return 0;
    s_open = 1;
    return 1;
}

int pad_reader_read(int index, uint16_t *buttons)
{
    *buttons = 0;
    if (!s_open || index < 0 || index > 3)
        return 0;
    SDL_GameControllerUpdate();
    // The index-th game controller among the joysticks SDL knows now.
    int seen = 0, device = -1;
    for (int i = 0; i < SDL_NumJoysticks(); i++)
        if (SDL_IsGameController(i) && seen++ == index) {
            device = i;
            break;
        }
    if (device < 0) {
        if (s_pads[index]) {
            SDL_GameControllerClose(s_pads[index]);
            s_pads[index] = nullptr;
        }
        return 0;
    }
    SDL_JoystickID want = SDL_JoystickGetDeviceInstanceID(device);
    SDL_GameController *c = s_pads[index];
    if (!c || SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) != want) {
        if (c)
            SDL_GameControllerClose(c);
        c = s_pads[index] = SDL_GameControllerOpen(device);
        if (!c)
            return 0;
    }
    static const struct {
        SDL_GameControllerButton b;
        uint16_t bit;
    } map[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x0001},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x0002},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x0004},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x0008},
        {SDL_CONTROLLER_BUTTON_START, 0x0010},
        {SDL_CONTROLLER_BUTTON_BACK, 0x0020},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0x0040},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0x0080},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0100},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0200},
        {SDL_CONTROLLER_BUTTON_A, 0x1000},
        {SDL_CONTROLLER_BUTTON_B, 0x2000},
        {SDL_CONTROLLER_BUTTON_X, 0x4000},
        {SDL_CONTROLLER_BUTTON_Y, 0x8000},
    };
    uint16_t word = 0;
    for (const auto &m : map)
        if (SDL_GameControllerGetButton(c, m.b))
            word |= m.bit;
    *buttons = word;
    return 1;
}

void pad_reader_close(void)
{
    if (!s_open)
        return;
    for (auto &p : s_pads)
        if (p) {
            SDL_GameControllerClose(p);
            p = nullptr;
        }
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    s_open = 0;
}
