// The event step on SDL's real event queue: keys pushed by position, mouse and fingers,
// window events and SDL's virtual controllers, under the dummy video driver with a window
// of its own. One front-end turn is one video_poll; what the game would see is the
// players' pad state and the touch screen afterwards.
#include "nx/runtime/platform/backend/events.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "nx/runtime/discord.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/gamepad.h"
#include "nx/runtime/platform/backend/virtual_pad.h"
#include "nx/runtime/platform/backend/window.h"
#include "nx/runtime/platform/onscreen.h"
#include "nx/runtime/platform/overlay.h"
#include "nx/runtime/platform/touch.h"
#include "nx/runtime/platform/ui.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

namespace {

// Button and axis numbers handed to the virtual pads. They match SDL's game controller numbering,
// where the south button is 0, Guide is 5 and the left stick's axes are 0 and 1.
enum { B_SOUTH = 0, B_GUIDE = 5, A_LX = 0, A_LY = 1 };

// Queues one event; nothing reacts to it until a later video_poll. SDL returns 0 for an event that
// a filter dropped and a negative value on error, so both fail here. The assertion leaves only
// this helper, and the calling test goes on.
void push(SDL_Event e)
{
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

// Position and key code are separate arguments so that a test can make them disagree. The
// modifiers travel inside the event; SDL's own modifier state is not touched.
void key(SDL_Scancode sc, SDL_Keycode sym, bool down, Uint16 mod = 0, bool repeat = false)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(g_win);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    push(e);
}

// For a motion event, button means the button held during the move, turned into SDL's mask: the
// left button, 1, gives bit 0. Passing 0 gives a move with nothing held, and the test for it keeps
// SDL_BUTTON from shifting by -1. Positions are window pixels.
void mouse(Uint32 type, int x, int y, Uint32 which = 0, Uint8 button = SDL_BUTTON_LEFT)
{
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.which = which;
        e.motion.x = x, e.motion.y = y;
        e.motion.xrel = 3;
        e.motion.state = button ? SDL_BUTTON(button) : 0;
    } else {
        e.button.which = which;
        e.button.button = button;
        e.button.x = x, e.button.y = y;
    }
    push(e);
}

// Finger positions are fractions of the window from 0 to 1, unlike the mouse's pixels. The default
// device 1 is an ordinary touch device, distinct from SDL_MOUSE_TOUCHID.
void finger(Uint32 type, SDL_FingerID id, float x, float y, SDL_TouchID device = 1)
{
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchId = device;
    e.tfinger.fingerId = id;
    e.tfinger.x = x, e.tfinger.y = y;
    push(e);
}

// Only reports a window event for g_win; the window's real state does not change.
void window(Uint8 event)
{
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(g_win);
    e.window.event = event;
    push(e);
}

// Runs one poll, then copies the player's state under the lock so the caller can check it after
// the lock is gone. Every call is a whole turn: turn(0) followed by turn(1) polls twice, and the
// first of them consumes the events queued so far.
PadState turn(int player = 0)
{
    video_poll();
    pm_lock(&g_pad_input_lock);
    PadState s = *player_pad(player);
    pm_unlock(&g_pad_input_lock);
    return s;
}

// Enters the edit mode through the overlay's own action but leaves it directly, so clean-up does
// not depend on the keys under test. Both calls are made with the UI lock held.
void edit(int on)
{
    ui_lock();
    if (on)
        overlay_do(OVERLAY_EDIT);
    else
        vpad_edit(0);
    ui_unlock();
}

int editing()
{
    ui_lock();
    int e = vpad_editing();
    ui_unlock();
    return e;
}

// The window and SDL's video are shared by the whole suite, and most of the state under test is
// global. SetUp therefore puts back the settings the tests rely on, and TearDown removes what a
// test plugged in or opened.
class Events : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        setenv("CI", "1", 1); // no message box waits for a click
        // SDL picks its video driver inside SDL_Init, so the hint has to be set first.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        g_win = SDL_CreateWindow("events", 0, 0, 1280, 720, 0);
        ASSERT_NE(g_win, nullptr) << SDL_GetError();
        // The dummy driver's window never has the focus.
        ASSERT_TRUE(backend_ini("gamepad_background", "1"));
        gamepad_scan();
    }
    void SetUp() override
    {
        // A real controller could press buttons or become a player's device in the middle of a
        // test. The skip returns from SetUp before anything is reset, but TearDown still runs.
        if (SDL_NumJoysticks() > 0)
            GTEST_SKIP() << "this machine has controllers of its own";
        g_quit = 0;
        g_touch_mode = 2;
        ui_lock();
        vpad_defaults(vpad_config());
        ui_unlock();
        window(SDL_WINDOWEVENT_FOCUS_LOST); // forgets held keys
        // Full screen on the dummy driver's display changes the window's size.
        set_fullscreen(0);
        SDL_SetWindowSize(g_win, 1280, 720);
        // The focus loss above is only queued; this poll carries it out, together with events from
        // the size change, before the test pushes its own.
        turn();
        // Set after the poll, so that this is the last word on the size. The expected touch
        // positions count on it: a finger at 0.25 must land on x 320.
        wsize_set(1280, 720);
    }
    void TearDown() override
    {
        edit(0);
        ui_lock();
        vpad_config()->on = 0;
        ui_unlock();
        a.unplug();
        b.unplug();
        // Lets the front end handle the unplugging now, so that the next test does not start with
        // these pads' removal still in the queue.
        turn();
    }
    // Plugged only by the tests that need them; TearDown unplugs both in any case.
    VirtualPad a, b;
};

TEST_F(Events, KeysByPosition)
{
    // The whole expected state for one held key. Stick values are at full reach with up positive,
    // so W gives ly 32767 and S gives -32767.
    struct Case {
        const char *name;
        SDL_Scancode sc;
        uint64_t buttons;
        int32_t lx, ly, rx, ry;
    } cases[] = {
        {"X", SDL_SCANCODE_X, NPAD_A, 0, 0, 0, 0},
        {"Space", SDL_SCANCODE_SPACE, NPAD_A, 0, 0, 0, 0},
        {"Z", SDL_SCANCODE_Z, NPAD_B, 0, 0, 0, 0},
        {"C", SDL_SCANCODE_C, NPAD_X, 0, 0, 0, 0},
        {"V", SDL_SCANCODE_V, NPAD_Y, 0, 0, 0, 0},
        {"Q", SDL_SCANCODE_Q, NPAD_L, 0, 0, 0, 0},
        {"E", SDL_SCANCODE_E, NPAD_R, 0, 0, 0, 0},
        {"1", SDL_SCANCODE_1, NPAD_ZL, 0, 0, 0, 0},
        {"3", SDL_SCANCODE_3, NPAD_ZR, 0, 0, 0, 0},
        {"Return", SDL_SCANCODE_RETURN, NPAD_PLUS, 0, 0, 0, 0},
        {"Backspace", SDL_SCANCODE_BACKSPACE, NPAD_MINUS, 0, 0, 0, 0},
        {"Left", SDL_SCANCODE_LEFT, NPAD_LEFT, 0, 0, 0, 0},
        {"Up", SDL_SCANCODE_UP, NPAD_UP, 0, 0, 0, 0},
        {"Right", SDL_SCANCODE_RIGHT, NPAD_RIGHT, 0, 0, 0, 0},
        {"Down", SDL_SCANCODE_DOWN, NPAD_DOWN, 0, 0, 0, 0},
        {"A", SDL_SCANCODE_A, 0, -32767, 0, 0, 0},
        {"W", SDL_SCANCODE_W, 0, 0, 32767, 0, 0},
        {"D", SDL_SCANCODE_D, 0, 32767, 0, 0, 0},
        {"S", SDL_SCANCODE_S, 0, 0, -32767, 0, 0},
        {"J", SDL_SCANCODE_J, 0, 0, 0, -32767, 0},
        {"I", SDL_SCANCODE_I, 0, 0, 0, 0, 32767},
        {"L", SDL_SCANCODE_L, 0, 0, 0, 32767, 0},
        {"K", SDL_SCANCODE_K, 0, 0, 0, 0, -32767},
        {"P has no console meaning", SDL_SCANCODE_P, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The key code is what a French layout would give: only the position counts.
        key(c.sc, SDLK_m, true);
        PadState s = turn();
        EXPECT_EQ(s.buttons, c.buttons);
        EXPECT_EQ(s.lx, c.lx);
        EXPECT_EQ(s.ly, c.ly);
        EXPECT_EQ(s.rx, c.rx);
        EXPECT_EQ(s.ry, c.ry);
        EXPECT_EQ(s.connected, 1);
        // The key must be up before the next row, because each row compares the complete button
        // set and all four stick values.
        key(c.sc, SDLK_m, false);
        EXPECT_EQ(turn().buttons, 0u);
    }
    // Two stick keys together are clamped to the stick's reach.
    key(SDL_SCANCODE_W, SDLK_w, true);
    key(SDL_SCANCODE_D, SDLK_d, true);
    PadState s = turn();
    // A diagonal keeps the stick on its circle: 32767 divided by the square root of 2 is 23169.8,
    // cut to 23169 on each axis.
    EXPECT_EQ(s.lx, 23169);
    EXPECT_EQ(s.ly, 23169);
    // These releases wait in the queue and are handled by the same poll that sees the Ctrl press
    // below.
    key(SDL_SCANCODE_W, SDLK_w, false);
    key(SDL_SCANCODE_D, SDLK_d, false);
    // With Ctrl held a key still presses its button.
    key(SDL_SCANCODE_X, SDLK_x, true, KMOD_LCTRL);
    EXPECT_EQ(turn().buttons, NPAD_A);
    key(SDL_SCANCODE_X, SDLK_x, false);
    // A lost focus lets go of every key.
    key(SDL_SCANCODE_Z, SDLK_z, true);
    EXPECT_EQ(turn().buttons, NPAD_B);
    window(SDL_WINDOWEVENT_FOCUS_LOST);
    // No key-up was ever sent for Z: the focus loss alone releases it. SetUp relies on the same
    // behaviour to clear keys between tests.
    EXPECT_EQ(turn().buttons, 0u);
}

// The rows run in order and lean on each other: F4 first turns a limit of 50 into 0, the next F4
// must bring 50 back, and the rows after that expect it to stay 50.
TEST_F(Events, Hotkeys)
{
    TmpDir dir("hotkeys");
    // Screenshots go to a captures folder below this path, so it points into the temporary folder.
    // The path needs its trailing slash.
    snprintf(g_exedir, sizeof g_exedir, "%s/", dir.path.c_str());
    // One key press. The before step runs ahead of the log capture, so what it logs is not part of
    // the text that check receives; check runs after the key has been pressed and released, each
    // with its own poll.
    struct Row {
        const char *name;
        SDL_Keycode sym;
        Uint16 mod;
        bool repeat;
        std::function<void()> before;
        std::function<void(const std::string &log)> check;
    } rows[] = {
        {"F1 logs the help where no one can answer a box", SDLK_F1, 0, false, [] {},
         [](const std::string &log) {
             EXPECT_NE(log.find("Keyboard (keys by position, as on a US layout):\n  Arrows = "
                                "D-Pad"),
                       std::string::npos);
             EXPECT_NE(log.find("F11 / Alt+Enter = fullscreen   Esc = quit\n"), std::string::npos);
         }},
        {"F3 asks for a screenshot", SDLK_F3, 0, false, [] {},
         [&](const std::string &) {
             // The key only leaves a request. The next frontend_frame takes it, clears the flag
             // and creates the folder. The frame needs a capture of its own because the text
             // passed to this check was read before the frame ran.
             EXPECT_EQ(g_shot_req, 1);
             LogCapture frame;
             frontend_frame();
             EXPECT_EQ(g_shot_req, 0);
             struct stat st;
             EXPECT_EQ(stat((dir.path + "/captures").c_str(), &st), 0);
             EXPECT_NE(frame.text().find("captures/screenshot_"), std::string::npos)
                 << frame.text();
         }},
        {"F4 turns the limit off", SDLK_F4, 0, false, [] { g_opt_fps = 50; },
         [](const std::string &log) {
             // Zero means no limit. The earlier value must be remembered, since the next row
             // expects 50 again without setting it.
             EXPECT_EQ(g_opt_fps, 0);
             EXPECT_NE(log.find("FPS limit: off\n"), std::string::npos);
         }},
        {"F4 again brings it back", SDLK_F4, 0, false, [] {},
         [](const std::string &log) {
             EXPECT_EQ(g_opt_fps, 50);
             EXPECT_NE(log.find("FPS limit: 50\n"), std::string::npos);
         }},
        {"a repeated F4 does nothing", SDLK_F4, 0, true, [] {},
         [](const std::string &) { EXPECT_EQ(g_opt_fps, 50); }},
        {"Ctrl+F4 is no hotkey", SDLK_F4, KMOD_LCTRL, false, [] {},
         [](const std::string &) { EXPECT_EQ(g_opt_fps, 50); }},
        {"Alt+F4 is none either", SDLK_F4, KMOD_RALT, false, [] {},
         [](const std::string &) { EXPECT_EQ(g_opt_fps, 50); }},
        {"F5 dumps the threads", SDLK_F5, 0, false, [] {},
         [](const std::string &log) {
             EXPECT_NE(log.find("---- game thread state ----"), std::string::npos);
         }},
        {"F6 turns the input guide off", SDLK_F6, 0, false, [] { g_input_prompts_mode = 1; },
         [](const std::string &) { EXPECT_EQ(g_input_prompts_mode, 0); }},
        {"F6 and on again", SDLK_F6, 0, false, [] {},
         [](const std::string &) { EXPECT_EQ(g_input_prompts_mode, 1); }},
        {"F7 without presence", SDLK_F7, 0, false, [] {},
         [](const std::string &log) {
             EXPECT_NE(log.find("Discord activity: off\n"), std::string::npos);
         }},
        {"F7 with presence turns it off", SDLK_F7, 0, false,
         [] { discord_presence_start("/nonexistent/", 0); },
         [](const std::string &log) {
             EXPECT_NE(log.find("Discord activity: off\n"), std::string::npos);
             EXPECT_EQ(discord_presence_enabled(), 0);
         }},
        {"F7 and on again", SDLK_F7, 0, false, [] {},
         [](const std::string &log) {
             EXPECT_NE(log.find("Discord activity: on\n"), std::string::npos);
         }},
        {"F11 goes full screen", SDLK_F11, 0, false, [] { g_fullscreen = 0; },
         [](const std::string &) { EXPECT_EQ(g_fullscreen, 1); }},
        {"F11 and back", SDLK_F11, 0, false, [] {},
         [](const std::string &) { EXPECT_EQ(g_fullscreen, 0); }},
        {"Alt+Enter too", SDLK_RETURN, KMOD_LALT, false, [] {},
         [](const std::string &) {
             EXPECT_EQ(g_fullscreen, 1);
             EXPECT_EQ(turn().buttons, 0u) << "Alt+Enter presses no Plus";
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.before();
        LogCapture log;
        // Looked up from the key code so that position and code agree, as they would for a real
        // press.
        SDL_Scancode sc = SDL_GetScancodeFromKey(r.sym);
        key(sc, r.sym, true, r.mod, r.repeat);
        PadState s = turn();
        EXPECT_EQ(s.buttons & ~NPAD_PLUS, 0u) << "F keys have no console meaning";
        // The release gets its own poll, so the next row, often the same key, starts from a key
        // that is up.
        key(sc, r.sym, false);
        turn();
        r.check(log.text());
        EXPECT_EQ(g_quit, 0);
    }
    // The Alt+Enter row leaves the window in full screen.
    set_fullscreen(0);
}

// Edit mode comes first when Esc is pressed: the same key that would end the game only closes the
// editor while it is open. The pad is plugged in for the Guide button's row.
TEST_F(Events, MenuKeysEditModeAndQuitting)
{
    a.plug("Pad A", 0x1111, 0x0001);
    turn();
    struct Case {
        const char *name;
        std::function<void()> press;
    } ends[] = {
        {"F2", [] { key(SDL_SCANCODE_F2, SDLK_F2, true); }},
        {"Home", [] { key(SDL_SCANCODE_AC_HOME, SDLK_AC_HOME, true); }},
        {"Esc", [] { key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true); }},
        {"the Guide button", [this] { a.button(B_GUIDE, true); }},
    };
    for (const Case &c : ends) {
        SCOPED_TRACE(c.name);
        edit(1);
        turn();
        // Checked after a poll, to show that the mode lasts by itself and that the press below is
        // what ends it.
        ASSERT_EQ(editing(), 1);
        c.press();
        turn();
        EXPECT_EQ(editing(), 0);
        EXPECT_EQ(g_quit, 0) << "Esc ends the edit mode, not the game";
        a.button(B_GUIDE, false);
        // Esc has to be up again before the checks after the loop, which tell a first press from a
        // repeated one.
        key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, false);
        turn();
    }
    // Esc quits on its first press only.
    key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true, 0, true);
    turn();
    EXPECT_EQ(g_quit, 0);
    key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true);
    turn();
    EXPECT_EQ(g_quit, 1);
    // Nothing in these polls clears the flag, so it is reset before each further way to quit;
    // otherwise the next check would pass on the old value.
    g_quit = 0;
    SDL_Event q{};
    q.type = SDL_QUIT;
    push(q);
    turn();
    EXPECT_EQ(g_quit, 1);
    g_quit = 0;
    // The overlay's quit and close answers.
    ui_lock();
    // The overlay's action sets the flag during the call, so no poll is needed before the check.
    overlay_do(OVERLAY_EXIT);
    ui_unlock();
    EXPECT_EQ(g_quit, 1);
    g_quit = 0;
}

// Follows one held button through three stages: seen before the menu opens, hidden while it is
// open and after it closes, and seen again only after a release and a new press. Two pads show
// that this holds for each player.
TEST_F(Events, ButtonsHeldOverAMenuStayUnseenUntilPressedAgain)
{
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    // Lets the second pad play as player 2. The setting outlives the fixture, so the test turns it
    // off again at the end.
    EXPECT_TRUE(backend_ini("gamepad_p2_connected", "1"));
    turn();
    a.button(B_SOUTH, true);
    b.button(B_SOUTH, true);
    b.axis(A_LX, 32767);
    g_touch_mode = 1;
    finger(SDL_FINGERDOWN, 9, 0.5f, 0.5f);
    // The south button gives B, because buttons map by position and B is the bottom one on the
    // console's pad.
    ASSERT_EQ(turn(0).buttons, NPAD_B);
    ASSERT_EQ(turn(1).buttons, NPAD_B);
    // A bit mask with one bit for each touch slot, so 1 is a single finger in slot 0.
    ASSERT_EQ(g_touch.down, 1u);

    // While the menu is open the game sees no buttons, sticks or touches; a key pressed now
    // counts as held over the menu too.
    edit(1);
    key(SDL_SCANCODE_X, SDLK_x, true);
    PadState p1 = turn(0), p2 = turn(1);
    EXPECT_EQ(p1.buttons, 0u);
    EXPECT_EQ(p2.buttons, 0u);
    EXPECT_EQ(p2.lx, 0);
    EXPECT_EQ(p2.connected, 1) << "connection and device stay";
    EXPECT_EQ(p2.source_id, b.id());
    EXPECT_EQ(g_touch.down, 0u);

    // Closed: still held, still unseen; the stick is back.
    key(SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true);
    p1 = turn(0);
    p2 = turn(1);
    EXPECT_EQ(editing(), 0);
    EXPECT_EQ(p1.buttons, 0u);
    EXPECT_EQ(p2.buttons, 0u);
    // Sticks are hidden only while the menu is open. Unlike a button, a deflected stick counts
    // again at once, without returning to the centre.
    EXPECT_EQ(p2.lx, 32767);
    // Released and pressed again: seen.
    a.button(B_SOUTH, false);
    b.button(B_SOUTH, false);
    key(SDL_SCANCODE_X, SDLK_x, false);
    // This poll lets the buttons be seen up before they go down again.
    turn();
    a.button(B_SOUTH, true);
    b.button(B_SOUTH, true);
    key(SDL_SCANCODE_X, SDLK_x, true);
    // Player 1 gets the keyboard and the first pad merged: A comes from the X key, B from the
    // pad's south button.
    EXPECT_EQ(turn(0).buttons, NPAD_A | NPAD_B);
    EXPECT_EQ(turn(1).buttons, NPAD_B);
    key(SDL_SCANCODE_X, SDLK_x, false);
    finger(SDL_FINGERUP, 9, 0.5f, 0.5f);
    EXPECT_TRUE(backend_ini("gamepad_p2_connected", "0"));
}

TEST_F(Events, MouseAndFingersByTouchMode)
{
    struct Case {
        const char *name;
        int mode;
        bool mouse_touches, finger_touches;
    } cases[] = {
        {"fingers and the mouse", 2, true, true},
        {"fingers only", 1, false, true},
        {"off", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_touch_mode = c.mode;
        mouse(SDL_MOUSEBUTTONDOWN, 640, 360);
        turn();
        EXPECT_EQ(g_touch.down, c.mouse_touches ? 1u : 0u);
        if (c.mouse_touches) {
            EXPECT_EQ(g_touch.x[0], 640u);
            EXPECT_EQ(g_touch.y[0], 360u);
            // The move is sent with the left button held, so it drags the existing touch and stays
            // in slot 0.
            mouse(SDL_MOUSEMOTION, 100, 50);
            turn();
            EXPECT_EQ(g_touch.x[0], 100u);
            EXPECT_EQ(g_touch.y[0], 50u);
        }
        // The mouse goes up before the finger comes down in the same poll, so slot 0 is free again
        // and the finger's position is read from index 0.
        mouse(SDL_MOUSEBUTTONUP, 100, 50);
        finger(SDL_FINGERDOWN, 4, 0.25f, 0.5f);
        turn();
        EXPECT_EQ(g_touch.down, c.finger_touches ? 1u : 0u);
        if (c.finger_touches) {
            // 0.25 of 1280 is 320 and 0.5 of 720 is 360.
            EXPECT_EQ(g_touch.x[0], 320u);
            EXPECT_EQ(g_touch.y[0], 360u);
        }
        finger(SDL_FINGERUP, 4, 0.25f, 0.5f);
        turn();
        EXPECT_EQ(g_touch.down, 0u);
    }
    // Mouse events SDL made from touches are not the mouse; other buttons do not touch.
    g_touch_mode = 2;
    // SDL can repeat a touch as mouse events marked with this id; counting them would turn one
    // finger into two touches.
    mouse(SDL_MOUSEBUTTONDOWN, 640, 360, SDL_TOUCH_MOUSEID);
    mouse(SDL_MOUSEBUTTONDOWN, 640, 360, 0, SDL_BUTTON_RIGHT);
    turn();
    EXPECT_EQ(g_touch.down, 0u);
    // A mouse-made finger is a finger of its own, not the mouse.
    finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f, SDL_MOUSE_TOUCHID);
    mouse(SDL_MOUSEBUTTONDOWN, 10, 10);
    turn();
    // Bits 0 and 1: the finger took slot 0 and the mouse slot 1, in order of arrival.
    EXPECT_EQ(g_touch.down, 3u);
    // Finger 1 of SDL's mouse-made touch device carries its id with the top bit set, which keeps
    // it apart from the mouse's own TOUCH_MOUSE_ID.
    EXPECT_EQ(g_touch_ids[0], 1ull | 1ull << 63);
    EXPECT_EQ(g_touch_ids[1], TOUCH_MOUSE_ID);
    // Losing the focus lifts the mouse's finger, not the others.
    window(SDL_WINDOWEVENT_FOCUS_LOST);
    turn();
    // The mask goes from 3 to 1: slot 1 is lifted and slot 0 keeps its finger.
    EXPECT_EQ(g_touch.down, 1u);
    finger(SDL_FINGERUP, 1, 0.5f, 0.5f, SDL_MOUSE_TOUCHID);
    turn();
}

// The positions below are those of the default layout, which SetUp restores. The mode loop
// includes 0 because the on-screen controls work even when the touch screen is off.
TEST_F(Events, OnscreenControlsDrivePlayerOne)
{
    ui_lock();
    vpad_config()->on = 1;
    ui_unlock();
    g_touch_mode = 2;
    // A finger on A and the mouse on the left stick, in every touch mode.
    for (int mode : {2, 0}) {
        SCOPED_TRACE(mode);
        g_touch_mode = mode;
        finger(SDL_FINGERDOWN, 1, 0.93f, 0.47f);
        // The mouse needs the same kind of position in pixels: 0.12 of 1280 is 153 and 0.47 of 720
        // is 338, after cutting the fraction.
        mouse(SDL_MOUSEBUTTONDOWN, (int)(0.12f * 1280), (int)(0.47f * 720));
        // Dragging 200 pixels towards the top takes y from 338 to 138. Window y grows downwards
        // but stick y grows upwards, so this is full positive reach.
        mouse(SDL_MOUSEMOTION, (int)(0.12f * 1280), (int)(0.47f * 720) - 200);
        PadState s = turn();
        EXPECT_EQ(s.buttons, NPAD_A);
        EXPECT_EQ(s.ly, 32767);
        EXPECT_EQ(g_touch.down, 0u) << "the controls took both";
        // The keyboard's stick gives way to the controls' while theirs is off centre.
        key(SDL_SCANCODE_S, SDLK_s, true);
        EXPECT_EQ(turn().ly, 32767);
        // Released far away from the stick, yet the stick still lets go, and the S key held all
        // along shows through as -32767.
        mouse(SDL_MOUSEBUTTONUP, 0, 0);
        EXPECT_EQ(turn().ly, -32767);
        key(SDL_SCANCODE_S, SDLK_s, false);
        finger(SDL_FINGERUP, 1, 0.93f, 0.47f);
        EXPECT_EQ(turn().buttons, 0u);
    }
    // A tap lifted within the same turn still reaches the game.
    finger(SDL_FINGERDOWN, 2, 0.87f, 0.60f);
    finger(SDL_FINGERUP, 2, 0.87f, 0.60f);
    // Press and release arrive in one poll, so the button has to be shown for this turn and
    // dropped only in the next.
    EXPECT_EQ(turn().buttons, NPAD_B);
    EXPECT_EQ(turn().buttons, 0u);
    // Capture asks for a screenshot.
    g_shot_req = 0;
    finger(SDL_FINGERDOWN, 3, 0.36f, 0.90f);
    turn();
    EXPECT_EQ(g_shot_req, 1);
    g_shot_req = 0;
    finger(SDL_FINGERUP, 3, 0.36f, 0.90f);
    // An eleventh finger on the controls passes on to the touch screen.
    g_touch_mode = 1;
    // All eleven land on the same control. The controls follow ten, and the one left over becomes
    // an ordinary touch, which needs touch mode 1 to count.
    for (int i = 0; i < 11; i++)
        finger(SDL_FINGERDOWN, 100 + i, 0.93f, 0.47f);
    turn();
    EXPECT_EQ(g_touch.down, 1u);
    for (int i = 0; i < 11; i++)
        finger(SDL_FINGERUP, 100 + i, 0.93f, 0.47f);
    turn();
    EXPECT_EQ(g_touch.down, 0u);
}

// Watches the log line written when the device in use changes. Both pads are plugged in and polled
// beforehand, so connecting them adds nothing to the first step's log.
TEST_F(Events, TheActiveDevice)
{
    a.plug("Xbox 360 pad", 0x045e, 0x028e);
    b.plug("PS4 pad", 0x054c, 0x05c4);
    turn();
    // Steps build on each other, as a line is expected only for a change. Unplugging works because
    // the trigger step just made that pad the active one; control then falls to keyboard and
    // mouse, although the other pad is still connected with a button held.
    struct Step {
        const char *name;
        std::function<void()> act;
        const char *line; // null: no change
    } steps[] = {
        {"a stick at 16000 is no choice", [this] { a.axis(A_LX, 16000); }, nullptr},
        {"past it is", [this] { a.axis(A_LX, 16001); }, "input: active controls Xbox\n"},
        {"a key without a console meaning is none", [] { key(SDL_SCANCODE_P, SDLK_p, true); },
         nullptr},
        {"a key that presses a button is", [] { key(SDL_SCANCODE_X, SDLK_x, true); },
         "input: active controls keyboard/mouse\n"},
        {"a button", [this] { b.button(B_SOUTH, true); }, "input: active controls PlayStation\n"},
        {"a mouse move", [] { mouse(SDL_MOUSEMOTION, 5, 5, 0, 0); },
         "input: active controls keyboard/mouse\n"},
        {"a trigger pulled", [this] { a.axis(4, 32767); }, "input: active controls Xbox\n"},
        {"the active pad unplugged", [this] { a.unplug(); },
         "input: active controls keyboard/mouse\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        // A new capture for each step, so a line from an earlier step cannot satisfy this one.
        LogCapture log;
        s.act();
        turn();
        std::string t = log.text();
        if (s.line)
            EXPECT_NE(t.find(s.line), std::string::npos) << t;
        else
            EXPECT_EQ(t.find("active controls"), std::string::npos) << t;
    }
    // Both keys stay down through all the steps; their releases are handled by the poll in
    // TearDown.
    key(SDL_SCANCODE_X, SDLK_x, false);
    key(SDL_SCANCODE_P, SDLK_p, false);
}

TEST_F(Events, AFatalMessageFromAnotherThreadEndsTheRunFromThePoll)
{
    // The body runs in a child process, which must end from inside video_poll. The loop allows 500
    // polls 10 ms apart, about five seconds; past that the child exits with 3, which fails the
    // expected status of 1 instead of hanging.
    EXPECT_EXIT(
        {
            turn(); // the poll's thread is the main thread
            std::thread([] { fatal("the GPU stopped: %d", 7); }).detach();
            for (int i = 0; i < 500; i++) {
                video_poll();
                SDL_Delay(10);
            }
            fprintf(stderr, "the poll never took the message\n");
            exit(3);
        },
        ::testing::ExitedWithCode(1), "FATAL: the GPU stopped: 7");
}

// Stands outside the Events fixture, so it starts SDL's video itself and creates no window.
TEST(HeadlessEvents, NoEventsAreReadButThePadStateIsWritten)
{
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
    g_opt_headless = 1;
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_X;
    e.key.keysym.sym = SDLK_x;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    EXPECT_TRUE(backend_ini("press", "2"));
    EXPECT_TRUE(backend_ini("press_at", "0"));
    // The press starts at 0 and lasts far longer than the test, so the single poll below falls
    // inside it however slow the machine is.
    EXPECT_TRUE(backend_ini("press_len", "600000"));
    unattended_start();
    video_poll();
    pm_lock(&g_pad_input_lock);
    // Had the queued X key been read, A would have been pressed as well and the value would
    // differ.
    EXPECT_EQ(g_pad.buttons, 2u) << "the timed run's press, not the key";
    EXPECT_EQ(g_pad.connected, 1);
    pm_unlock(&g_pad_input_lock);
    SDL_Event left;
    // Peeking leaves the event in place, and the type range admits key presses alone, so exactly
    // one match proves that the poll did not consume it.
    EXPECT_EQ(SDL_PeepEvents(&left, 1, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN), 1)
        << "the key is still in the queue";
}

} // namespace
