// The gamepad back end on SDL's real game-controller code with virtual controllers: the
// sixteen controls and the sticks as the players' pad state shows them after one front-end
// turn, the maps and swaps from the settings, player slots chosen by GUID, hot plugging,
// device kinds, motion, rumble strengths, and slot indexes from outside 0-7.
#include "nx/runtime/platform/backend/gamepad.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/deadline.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/backend/virtual_pad.h"
#include "nx/runtime/platform/overlay.h"
#include "nx/runtime/settings.h"

namespace {

// The buttons of the test mapping.
enum {
    // The values match SDL2's SDL_GameControllerButton, where 15 is the MISC1 button that no test
    // presses. They are used both to press a virtual pad's button and as the argument of
    // gamepad_button, so the two uses must keep the same numbering.
    B_SOUTH = 0,
    B_EAST = 1,
    B_WEST = 2,
    B_NORTH = 3,
    B_BACK = 4,
    B_GUIDE = 5,
    B_START = 6,
    B_LS = 7,
    B_RS = 8,
    B_LB = 9,
    B_RB = 10,
    B_UP = 11,
    B_DOWN = 12,
    B_LEFT = 13,
    B_RIGHT = 14,
    B_PADDLE1 = 16,
    B_PADDLE2 = 17,
    B_PADDLE3 = 18,
    B_PADDLE4 = 19,
};
// Same order as SDL2's SDL_GameControllerAxis, 0 to 5. The triggers are axes and not buttons, so
// tests hold them with axis values.
enum { A_LX, A_LY, A_RX, A_RY, A_LT, A_RT };

// One front-end turn, then a copy of what the input service would read.
PadState turn_and_read(int player)
{
    // The turn must come first, because it brings the pad state up to date. The lock is held only
    // for the copy, so callers can examine the result without it. player counts from 0 and must be
    // within 0-7, since player_pad gives null outside that range and the result is dereferenced.
    // Each call is a whole turn, so reading two players one after the other runs two turns.
    video_poll();
    pm_lock(&g_pad_input_lock);
    PadState s = *player_pad(player);
    pm_unlock(&g_pad_input_lock);
    return s;
}

void set(const char *key, const char *value)
{
    // ASSERT_TRUE returns only from this helper. A refused key or value marks the test as failed,
    // but the calling test's body goes on.
    ASSERT_TRUE(gamepad_ini(key, value)) << key;
}

int slot_of(const VirtualPad &p)
{
    // An empty slot reports id 0, so the first half of the condition keeps a zero id from matching
    // an empty slot. The result is -1 when the pad plays for nobody, which tests use to check that
    // a device is waiting or was not accepted.
    for (int s = 0; s < HID_PLAYERS; s++)
        if (gamepad_slot_id(s) && gamepad_slot_id(s) == p.id())
            return s;
    return -1;
}

// Fixture for all the tests below. The back end's slots, settings and sensor feed are global, so
// each test must start with no device in a slot and hand the same state on to the next one.
class Gamepads : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // SDL reads this hint when it starts its video part, so it has to be set before the first
        // call that may start SDL. The dummy driver needs no display.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
        gamepad_scan();
    }
    void SetUp() override
    {
        // A real controller would take a slot before the virtual pads and shift every slot number
        // the tests expect, so the tests are skipped.
        if (SDL_NumJoysticks() > 0)
            GTEST_SKIP() << "this machine has controllers of its own";
        video_poll();
    }
    void TearDown() override
    {
        // The pads go first and the settings after them. The turn further down then handles the
        // removals with the default settings in place, and only after it can the slots be expected
        // empty.
        for (VirtualPad *p : {&a, &b, &c})
            p->unplug();
        g_gamepad_sensor_feed = nullptr;
        // Each table ends with an entry whose key is null. Writing every option's own default back
        // through gamepad_ini undoes whatever a test set, including the per-player device names
        // and maps that would steer the next test's pads to other slots.
        for (const IniOpt *t : {g_gamepad_ini, g_gamepad_map_ini, g_gamepad_player_ini})
            for (const IniOpt *o = t; o->key; o++)
                gamepad_ini(o->key, o->def);
        video_poll();
        for (int s = 0; s < HID_PLAYERS; s++)
            EXPECT_EQ(gamepad_slot_id(s), 0u) << "slot " << s << " is left empty";
    }
    VirtualPad a, b, c;
};

TEST_F(Gamepads, SixteenControlsGiveTheConsoleButtons)
{
    a.plug("Pad A", 0x1111, 0x0001);
    ASSERT_EQ(turn_and_read(0).source_id, a.id());
    struct Case {
        const char *control;
        int button, axis; // -1 where not used
        uint64_t bits;
    };
    // The rows go by position and not by the letter SDL uses: the lowest face button sends the
    // console's B and the right one its A. Guide has to follow the rows that expect bits, because
    // it opens the menu and the game then sees no buttons.
    const Case cases[] = {
        {"south", B_SOUTH, -1, NPAD_B},
        {"east", B_EAST, -1, NPAD_A},
        {"west", B_WEST, -1, NPAD_Y},
        {"north", B_NORTH, -1, NPAD_X},
        {"lb", B_LB, -1, NPAD_L},
        {"rb", B_RB, -1, NPAD_R},
        {"lt", -1, A_LT, NPAD_ZL},
        {"rt", -1, A_RT, NPAD_ZR},
        {"ls", B_LS, -1, NPAD_L3},
        {"rs", B_RS, -1, NPAD_R3},
        {"back", B_BACK, -1, NPAD_MINUS},
        {"start", B_START, -1, NPAD_PLUS},
        {"up", B_UP, -1, NPAD_UP},
        {"down", B_DOWN, -1, NPAD_DOWN},
        {"left", B_LEFT, -1, NPAD_LEFT},
        {"right", B_RIGHT, -1, NPAD_RIGHT},
        {"guide sends nothing", B_GUIDE, -1, 0},
        {"a paddle sends nothing", B_PADDLE1, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        if (c.button >= 0)
            a.button(c.button, true);
        else
            a.axis(c.axis, 32767);
        PadState s = turn_and_read(0);
        EXPECT_EQ(s.buttons, c.bits) << "pressed";
        EXPECT_EQ(s.connected, 1);
        EXPECT_EQ(s.kind, KIV_PAD_FULL_KEY);
        if (c.button >= 0)
            a.button(c.button, false);
        else
            a.axis(c.axis, 0);
        EXPECT_EQ(turn_and_read(0).buttons, 0u) << "released";
    }
    // Guide opened the menu, which hides the pad from the game: back to the game.
    ui_lock();
    // The overlay's state is read and changed under the UI lock. The check comes before the toggle
    // because toggling a closed menu would open it, and the trigger checks below need the pad
    // visible to the game.
    EXPECT_EQ(overlay_shown(), 1);
    overlay_toggle();
    ui_unlock();
    // A trigger is held beyond 8000.
    a.axis(A_LT, 8000);
    EXPECT_EQ(turn_and_read(0).buttons, 0u);
    a.axis(A_LT, 8001);
    EXPECT_EQ(turn_and_read(0).buttons, NPAD_ZL);
}

TEST_F(Gamepads, SticksWithTheDeadZone)
{
    a.plug("Pad A", 0x1111, 0x0001);
    struct Case {
        const char *name;
        int deadzone;
        int sdl_x, sdl_y; // SDL's axis values (y down)
        int32_t x, y;     // the console's (y up)
    };
    // The dead zone is a percentage of 32767 measured on the stick's distance from the centre, and
    // the rest is stretched back to the full range. At 20% the edge is 6553.4, so 6553 gives 0 and
    // 6554 gives 1. The diagonal 4600, 4600 has length 6505 and is still inside. At 50%, 24575 is
    // 8191.5 past the edge of 16383.5, half of what is left, which gives 16383. A full diagonal is
    // cut to 32767 / 1.4142, or 23169 on each axis.
    const Case cases[] = {
        {"centred", 20, 0, 0, 0, 0},
        {"at the dead zone's edge", 20, 6553, 0, 0, 0},
        {"just beyond it", 20, 6554, 0, 1, 0},
        {"inside it on a diagonal", 20, 4600, 4600, 0, 0},
        {"full right", 20, 32767, 0, 32767, 0},
        {"full left stays within the range", 20, -32768, 0, -32767, 0},
        {"full up", 20, 0, -32768, 0, 32767},
        {"full down", 20, 0, 32767, 0, -32767},
        {"a full diagonal is cut to the circle", 20, 32767, -32767, 23169, 23169},
        {"half way with no dead zone", 0, 16384, 0, 16384, 0},
        {"a small move with no dead zone", 0, 100, -100, 100, 100},
        {"half way with a 50% dead zone", 50, 24575, 0, 16383, 0},
    };
    // ax and ay are the axes to move, and out_x and out_y index the array of lx, ly, rx, ry built
    // in the loop.
    const struct {
        const char *stick;
        int ax, ay, out_x, out_y;
    } sticks[] = {{"left", A_LX, A_LY, 0, 1}, {"right", A_RX, A_RY, 2, 3}};
    for (auto st : sticks) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(st.stick) + ": " + c.name);
            set("gamepad_deadzone", std::to_string(c.deadzone).c_str());
            a.axis(st.ax, c.sdl_x);
            a.axis(st.ay, c.sdl_y);
            PadState s = turn_and_read(0);
            int32_t got[4] = {s.lx, s.ly, s.rx, s.ry};
            EXPECT_EQ(got[st.out_x], c.x);
            EXPECT_EQ(got[st.out_y], c.y);
            // For the left stick out_x is 0, so this looks at got[2] and got[3]. For the right
            // stick it is 2, so it looks at got[0] and got[1].
            EXPECT_EQ(got[2 - st.out_x], 0) << "the other stick stays centred";
            EXPECT_EQ(got[3 - st.out_x], 0);
        }
        // Centred again before the next stick's rows, which expect this stick to read 0.
        a.axis(st.ax, 0);
        a.axis(st.ay, 0);
    }
}

TEST_F(Gamepads, SwapAbPerPlayerAndForAll)
{
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    turn_and_read(0);
    ASSERT_EQ(slot_of(a), 0);
    ASSERT_EQ(slot_of(b), 1);
    struct Case {
        const char *all, *player2;
        uint64_t south1, south2; // what south sends on players 1 and 2
    };
    // For player 2, -1 follows the setting for all, while 0 and 1 replace it. In the third row all
    // is 1 and player 2 is 0, so south sends A for player 1 and still B for player 2.
    const Case cases[] = {
        {"0", "-1", NPAD_B, NPAD_B},
        {"1", "-1", NPAD_A, NPAD_A},
        {"1", "0", NPAD_A, NPAD_B},
        {"0", "1", NPAD_B, NPAD_A},
    };
    // Both buttons stay down through all the rows, so a changed setting has to show on a button
    // that is already held, without a new press.
    a.button(B_SOUTH, true);
    b.button(B_SOUTH, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("all ") + c.all + ", player 2 " + c.player2);
        set("gamepad_swap_ab", c.all);
        set("gamepad_p2_swap_ab", c.player2);
        EXPECT_EQ(turn_and_read(0).buttons, c.south1);
        EXPECT_EQ(turn_and_read(1).buttons, c.south2);
        // gamepad_button answers for one device id and one SDL button, and must apply the same
        // player settings as the pad state does.
        EXPECT_EQ(gamepad_button(b.id(), B_SOUTH), c.south2) << "a button's bits agree";
        EXPECT_EQ(gamepad_button(b.id(), B_WEST), NPAD_Y) << "Y is never swapped";
    }
}

TEST_F(Gamepads, MapsFromTheSettingsFile)
{
    TmpDir dir("gamepad-ini");
    std::string path = dir / "game.ini";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[Controllers]\n"
          "gamepad_map=lb:ZR rb:ZL bogus:X lb:A south:None\n"
          "gamepad_p2_map=east:Minus\n",
          f);
    fclose(f);
    // The capture has to exist before ini_open, as the complaints are logged while the file is
    // read.
    LogCapture log;
    ini_open(path.c_str());
    std::string text = log.text();
    EXPECT_NE(text.find("settings: gamepad_map's \"bogus:X\" is not a control and the button it "
                        "sends (south:B), so it is left out\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("settings: gamepad_map's \"lb:A\" names a control a second time, so it "
                        "is left out\n"),
              std::string::npos)
        << text;

    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    struct Case {
        const char *control;
        int button;
        uint64_t player1, player2;
    };
    // Player 1 plays gamepad_map (whose good words apply); player 2 its own map, over the
    // defaults by position and not over gamepad_map.
    const Case cases[] = {
        {"lb", B_LB, NPAD_ZR, NPAD_L},
        {"rb", B_RB, NPAD_ZL, NPAD_R},
        {"south", B_SOUTH, 0, NPAD_B},
        {"east", B_EAST, NPAD_A, NPAD_MINUS},
        {"start", B_START, NPAD_PLUS, NPAD_PLUS},
    };
    // This turn gives both pads their slots. Player 1 has no map of its own and so plays
    // gamepad_map, in which the first lb entry stands and the repeated one is dropped.
    turn_and_read(0);
    ASSERT_EQ(slot_of(b), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        a.button(c.button, true);
        b.button(c.button, true);
        EXPECT_EQ(turn_and_read(0).buttons, c.player1);
        EXPECT_EQ(turn_and_read(1).buttons, c.player2);
        a.button(c.button, false);
        b.button(c.button, false);
    }
    {
        // A runaway text is reported in a few lines, not one per word.
        LogCapture many;
        set("gamepad_p3_map", "a:1 b:2 c:3 d:4 e:5 f:6 g:7 h:8 i:9 j:10 up:Left");
        // Ten of the eleven words are bad. The first four, a:1 to d:4, are quoted one by one, and
        // the other six are only counted.
        EXPECT_EQ(many.text().find("\"e:5\""), std::string::npos) << many.text();
        EXPECT_NE(many.text().find("\"d:4\""), std::string::npos) << many.text();
        EXPECT_NE(many.text().find("settings: gamepad_p3_map leaves out 6 more words that are "
                                   "not controls and buttons\n"),
                  std::string::npos)
            << many.text();
        // The one good word comes last and still applies, so parsing goes on after the reports
        // stop. own.bit holds bit numbers and not masks: 12 is the bit of the console's Left
        // button.
        EXPECT_EQ(g_players[2].own.bit[KIV_PAD_UP], 12);
    }
    EXPECT_EQ(g_players[1].has_map, 1);
    set("gamepad_p2_map", "");
    EXPECT_EQ(g_players[1].has_map, 0) << "an empty player map follows gamepad_map again";
    // With its own map gone, player 2's lb sends ZR from gamepad_map, where the defaults gave L in
    // the rows above.
    b.button(B_LB, true);
    EXPECT_EQ(turn_and_read(1).buttons, NPAD_ZR);

    // A map entry that is no console button sends nothing, whoever put it there.
    g_cfg.own.bit[KIV_PAD_RB] = 40;
    // 40 fits in the 64-bit button word but is no console button. 100 lies outside the word, and
    // shifting a 64-bit value that far is undefined in C++, so the entry has to be checked before
    // it is used as a shift.
    g_cfg.own.bit[KIV_PAD_START] = 100;
    a.button(B_RB, true);
    a.button(B_START, true);
    EXPECT_EQ(turn_and_read(0).buttons, 0u);
    ini_reset();
}

TEST_F(Gamepads, SlotsFollowTheDeviceSettings)
{
    // The GUIDs come from the names and ids, so they are known before the devices arrive.
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    std::string ga = a.guid, gb = b.guid;
    a.unplug();
    b.unplug();
    video_poll();
    ASSERT_NE(ga, gb);

    std::string upper = gb;
    for (char &ch : upper)
        ch = (char)toupper(ch);
    set("gamepad_p1_device", upper.c_str()); // compared without regard to case
    set("gamepad_p2_device", ga.c_str());
    LogCapture log;
    // A arrives first and would get slot 0 by order of arrival. Player 1 names B and player 2
    // names A, so the names must win over that order.
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    turn_and_read(0);
    EXPECT_EQ(slot_of(b), 0) << "player 1 names B";
    EXPECT_EQ(slot_of(a), 1) << "player 2 names A";
    EXPECT_NE(log.text().find("input: gamepad Pad A (id " + std::to_string(a.id()) + ", GUID " +
                              ga + ", virtual)\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("input: Pad B exposes no motion sensors through SDL\n"),
              std::string::npos);

    // A leaves; C names no one's device, so it takes the first slot that names none.
    a.unplug();
    // Slot 1 is now empty but still names A. That is why Pad C goes past it to slot 2, the third
    // player.
    PadState p2 = turn_and_read(1);
    EXPECT_EQ(p2.source_id, 0u);
    c.plug("Pad C", 0x3333, 0x0001);
    turn_and_read(0);
    EXPECT_EQ(slot_of(c), 2);
    // A comes back to the slot that names it.
    a.plug("Pad A", 0x1111, 0x0001);
    turn_and_read(0);
    // Slot 1 was kept for A while it was away, and C stays where it is in slot 2.
    EXPECT_EQ(slot_of(a), 1);
    EXPECT_EQ(gamepad_name(0), std::string("Pad B"));
    EXPECT_EQ(gamepad_name(1), std::string("Pad A"));
    EXPECT_EQ(gamepad_name(2), std::string("Pad C"));
    EXPECT_EQ(gamepad_name(3), nullptr);
}

TEST_F(Gamepads, TwoAlikeAndAFullHouse)
{
    a.plug("Twin", 0x4444, 0x0001);
    std::string g = a.guid;
    a.unplug();
    video_poll();

    // The second of two alike is G/2; naming it puts that one on player 1.
    set("gamepad_p1_device", (g + "/2").c_str());
    // While it is the only one of its kind, this pad is plain G, which does not match G/2. It
    // therefore takes slot 1, the first slot that names no device.
    a.plug("Twin", 0x4444, 0x0001);
    turn_and_read(0);
    b.plug("Twin", 0x4444, 0x0001);
    turn_and_read(0);
    EXPECT_EQ(slot_of(a), 1) << "the first is G: player 1 wants G/2";
    EXPECT_EQ(slot_of(b), 0);
    a.unplug();
    b.unplug();
    video_poll();

    // Every player but the first names another controller: a second pad waits, and takes
    // slot 0 when player 1's pad leaves.
    set("gamepad_p1_device", "");
    // p is the player number used in the keys, counting from 1, so these are slots 1 to 7. Only
    // slot 0 is left for a pad that nobody names.
    for (int p = 2; p <= 8; p++)
        set(("gamepad_p" + std::to_string(p) + "_device").c_str(), "somebody-else");
    a.plug("Pad A", 0x1111, 0x0001);
    turn_and_read(0);
    LogCapture log;
    b.plug("Pad B", 0x2222, 0x0001);
    turn_and_read(0);
    EXPECT_EQ(slot_of(a), 0);
    EXPECT_EQ(slot_of(b), -1);
    EXPECT_NE(
        log.text().find("input: Pad B takes no player: every free one names another controller\n"),
        std::string::npos)
        << log.text();
    a.unplug();
    // One turn has to handle the removal and also give the freed slot to the waiting pad. The copy
    // already carries B's id, so there is no turn in between with player 1 unowned.
    EXPECT_EQ(turn_and_read(0).source_id, b.id()) << "in the same turn";
    EXPECT_EQ(slot_of(b), 0);
}

TEST_F(Gamepads, AJoystickWithoutMappingIsNamedInTheLog)
{
    LogCapture log;
    // The last argument plugs the device in without an SDL mapping. SDL then sees a joystick and
    // no game controller, so it gets no slot and only the log tells the user why.
    a.plug("Stick", 0x5555, 0x0001, false);
    turn_and_read(0);
    EXPECT_EQ(slot_of(a), -1);
    EXPECT_NE(log.text().find("input: joystick Stick (id " + std::to_string(a.id()) + ", GUID " +
                              a.guid +
                              ") has no SDL gamepad mapping; add one to gamecontrollerdb.txt\n"),
              std::string::npos)
        << log.text();
}

TEST_F(Gamepads, UnpluggedMeansNeutralInTheSameTurn)
{
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    for (VirtualPad *p : {&a, &b}) {
        p->button(B_SOUTH, true);
        p->axis(A_LX, 32767);
    }
    PadState one = turn_and_read(0), two = turn_and_read(1);
    ASSERT_EQ(one.buttons, NPAD_B);
    ASSERT_EQ(two.buttons, NPAD_B);
    ASSERT_EQ(two.connected, 1);

    // Between the removal and SDL's event for it the slot already reads as empty.
    uint32_t id_b = b.id();
    b.unplug();
    // The outputs start as non-zero so that the checks prove the call writes zeros, and does not
    // just leave them alone. No turn runs between the unplug and this call.
    uint64_t buttons = 1;
    int32_t sticks[4] = {1, 1, 1, 1};
    gamepad_state_slot(1, &buttons, sticks);
    EXPECT_EQ(buttons, 0u);
    EXPECT_EQ(sticks[0], 0);
    EXPECT_EQ(gamepad_slot_id(1), 0u);

    a.unplug();
    // Both pads were unplugged with south down and the stick at full right. The old values must
    // not remain, or the game would see a control held for good.
    one = turn_and_read(0);
    two = turn_and_read(1);
    EXPECT_EQ(one.connected, 1) << "the keyboard still drives player 1";
    EXPECT_EQ(one.buttons, 0u);
    EXPECT_EQ(one.lx, 0);
    EXPECT_EQ(one.source_id, 0u);
    EXPECT_EQ(two.connected, 0);
    EXPECT_EQ(two.buttons, 0u);
    EXPECT_EQ(two.lx, 0);
    EXPECT_EQ(two.source_id, 0u);
    EXPECT_NE(id_b, 0u);
}

TEST_F(Gamepads, KindsFromTheDeviceAndThePlayerType)
{
    struct Device {
        const char *name;
        uint16_t product;
        PadKind kind;
        KivPadType type;
    };
    // The vendor and product ids decide the device's type, and the type decides the kind the game
    // is shown.
    const Device devices[] = {
        {"Pro", 0x2009, KIV_PAD_FULL_KEY, KIV_PAD_TYPE_SWITCH_PRO},
        {"Pair", 0x2008, KIV_PAD_JOY_DUAL, KIV_PAD_TYPE_JOYCON_PAIR},
        {"Left", 0x2006, KIV_PAD_JOY_LEFT, KIV_PAD_TYPE_JOYCON_LEFT},
        {"Right", 0x2007, KIV_PAD_JOY_RIGHT, KIV_PAD_TYPE_JOYCON_RIGHT},
    };
    for (const Device &d : devices) {
        SCOPED_TRACE(d.name);
        a.plug(d.name, 0x057e, d.product);
        PadState s = turn_and_read(0);
        EXPECT_EQ(gamepad_slot_type(0), d.type);
        EXPECT_EQ(s.kind, d.kind);
        a.unplug();
        // The turn frees slot 0, so that the next device in the table lands there too.
        video_poll();
    }
    // The player's type overrides what the device is.
    a.plug("Pro", 0x057e, 0x2009);
    b.plug("Pad B", 0x2222, 0x0001);
    // Indexed by the value of gamepad_p2_type. Values 0 and 1 look the same here, because Pad B is
    // shown as a full controller to begin with; 2 to 4 force the Joy-Con kinds.
    const PadKind by_type[] = {KIV_PAD_FULL_KEY, KIV_PAD_FULL_KEY, KIV_PAD_JOY_DUAL,
                               KIV_PAD_JOY_LEFT, KIV_PAD_JOY_RIGHT};
    for (int t = 0; t <= 4; t++) {
        SCOPED_TRACE(t);
        set("gamepad_p2_type", std::to_string(t).c_str());
        EXPECT_EQ(turn_and_read(0).kind, KIV_PAD_FULL_KEY) << "player 1 keeps its own";
        EXPECT_EQ(turn_and_read(1).kind, by_type[t]);
    }
}

TEST_F(Gamepads, SingleJoyConsUseTheirOwnButtons)
{
    struct Case {
        const char *name;
        int button;
        uint64_t left, right;
    };
    // The face rows fit a Joy-Con held sideways. On a left one turned that way the Left arrow lies
    // lowest, so south sends NPAD_LEFT; on a right one A lies lowest. SDL reports the L, ZL, R and
    // ZR of a single Joy-Con as paddles: the odd-numbered ones here belong to the right one, the
    // even-numbered to the left.
    const Case cases[] = {
        {"south", B_SOUTH, NPAD_LEFT, NPAD_A},
        {"east", B_EAST, NPAD_DOWN, NPAD_X},
        {"west", B_WEST, NPAD_UP, NPAD_B},
        {"north", B_NORTH, NPAD_RIGHT, NPAD_Y},
        {"start", B_START, NPAD_MINUS, NPAD_PLUS},
        {"stick press", B_LS, NPAD_L3, NPAD_R3},
        {"left shoulder: SL", B_LB, NPAD_LEFT_SL, NPAD_RIGHT_SL},
        {"right shoulder: SR", B_RB, NPAD_LEFT_SR, NPAD_RIGHT_SR},
        {"right first paddle", B_PADDLE1, 0, NPAD_R},
        {"left first paddle", B_PADDLE2, NPAD_L, 0},
        {"right second paddle", B_PADDLE3, 0, NPAD_ZR},
        {"left second paddle", B_PADDLE4, NPAD_ZL, 0},
        {"back sends nothing", B_BACK, 0, 0},
        {"the d-pad sends nothing", B_UP, 0, 0},
    };
    a.plug("Left", 0x057e, 0x2006);
    b.plug("Right", 0x057e, 0x2007);
    turn_and_read(0);
    ASSERT_EQ(slot_of(a), 0);
    ASSERT_EQ(slot_of(b), 1);
    set("gamepad_swap_ab", "1"); // maps and swaps do not apply to them
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a.button(c.button, true);
        b.button(c.button, true);
        EXPECT_EQ(turn_and_read(0).buttons, c.left);
        EXPECT_EQ(turn_and_read(1).buttons, c.right);
        EXPECT_EQ(gamepad_button(a.id(), c.button), c.left);
        EXPECT_EQ(gamepad_button(b.id(), c.button), c.right);
        a.button(c.button, false);
        b.button(c.button, false);
    }
    // The one stick is the left stick of a left Joy-Con and the right stick of a right one.
    a.axis(A_LX, 32767);
    b.axis(A_LX, -32768);
    PadState l = turn_and_read(0), r = turn_and_read(1);
    EXPECT_EQ(l.lx, 32767);
    EXPECT_EQ(l.rx, 0);
    EXPECT_EQ(r.lx, 0);
    EXPECT_EQ(r.rx, -32767);
}

TEST_F(Gamepads, MotionInTheConsolesUnits)
{
    // SDL's virtual joysticks have no sensors: the readings come from the test's feed, in
    // SDL's units and axes.
    static std::map<std::pair<int, int>, std::array<float, 3>> readings;
    readings.clear();
    // Returns 1 after filling xyz, or 0 when the device has no such sensor, which leaves xyz
    // untouched.
    g_gamepad_sensor_feed = [](int slot, int sensor, float xyz[3]) {
        auto it = readings.find({slot, sensor});
        if (it == readings.end())
            return 0;
        for (int i = 0; i < 3; i++)
            xyz[i] = it->second[i];
        return 1;
    };
    a.plug("Pad A", 0x1111, 0x0001);
    const float g = 9.80665f;
    struct Case {
        const char *name;
        std::map<std::pair<int, int>, std::array<float, 3>> feed;
        PadMotion want[2];
    };
    // Acceleration goes from m/s² to units of g, with x = -SDL x, y = SDL z and z = -SDL y, so g,
    // 2g, -3g becomes -1, -3, -2. Rotation keeps its unit, with x = SDL x, y = -SDL z and z = SDL
    // y, so 0.5, 1.5, -2 becomes 0.5, 2, 1.5. Sample 0 is the plain or left reading and sample 1
    // the right one. A sample needs both sensors, and the halves win over the plain pair.
    const Case cases[] = {
        {"no sensors", {}, {{}, {}}},
        {"plain sensors",
         {{{0, KIV_SENSOR_ACCEL}, {g, 2 * g, -3 * g}}, {{0, KIV_SENSOR_GYRO}, {0.5f, 1.5f, -2}}},
         {{{-1, -3, -2}, {0.5f, 2, 1.5f}, 1}, {}}},
        {"an accelerometer alone gives no sample", {{{0, KIV_SENSOR_ACCEL}, {1, 2, 3}}}, {{}, {}}},
        {"left and right halves",
         {{{0, KIV_SENSOR_ACCEL_L}, {0, 0, g}},
          {{0, KIV_SENSOR_GYRO_L}, {1, 0, 0}},
          {{0, KIV_SENSOR_ACCEL_R}, {0, -g, 0}},
          {{0, KIV_SENSOR_GYRO_R}, {0, 0, 1}},
          {{0, KIV_SENSOR_ACCEL}, {9, 9, 9}},
          {{0, KIV_SENSOR_GYRO}, {9, 9, 9}}},
         {{{0, 1, 0}, {1, 0, 0}, 1}, {{0, 0, 1}, {0, -1, 0}, 1}}},
        {"a right half alone",
         {{{0, KIV_SENSOR_ACCEL_R}, {g, 0, 0}}, {{0, KIV_SENSOR_GYRO_R}, {0, 2, 0}}},
         {{}, {{-1, 0, 0}, {0, 0, 2}, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        readings = c.feed;
        PadState s = turn_and_read(0);
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(s.motion[k].valid, c.want[k].valid) << "sample " << k;
            for (int i = 0; i < 3; i++) {
                EXPECT_NEAR(s.motion[k].acceleration[i], c.want[k].acceleration[i], 1e-6);
                EXPECT_NEAR(s.motion[k].angular_velocity[i], c.want[k].angular_velocity[i], 1e-6);
            }
        }
    }
    readings = {{{1, KIV_SENSOR_ACCEL}, {1, 1, 1}}, {{1, KIV_SENSOR_GYRO}, {1, 1, 1}}};
    EXPECT_EQ(turn_and_read(1).motion[0].valid, 0) << "an empty slot gives no motion";
}

TEST_F(Gamepads, RumbleStrengths)
{
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x2222, 0x0001);
    turn_and_read(0);
    ASSERT_EQ(slot_of(b), 1);
    struct Case {
        const char *name, *all, *player2;
        uint32_t left, right;
        int low, high;
    };
    // Each word: low band in the low 16 bits, high band in the high 16 bits; the stronger
    // of the two motors' words is sent.
    const Case cases[] = {
        {"full strength", "100", "-10", 0x80004000, 0x10006000, 0x6000, 0x8000},
        {"half for all", "50", "-10", 0x80004000, 0x10006000, 0x3000, 0x4000},
        {"player 2's own 30%", "100", "30", 0xFFFFFFFF, 0, 19660, 19660},
        {"player 2 off", "100", "0", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
        {"all off, As All", "0", "-10", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
        {"all off, player 2 on", "0", "100", 0x00010002, 0, 2, 1},
        {"a motor at rest", "100", "-10", 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set("gamepad_rumble", c.all);
        set("gamepad_p2_rumble", c.player2);
        // g_pad_extra starts at player 2, so index 0 here is g_players[1]. The words are written
        // under the lock, and the next turn sends them to the device.
        pm_lock(&g_pad_input_lock);
        g_pad_extra[0].rumble[0] = c.left;
        g_pad_extra[0].rumble[1] = c.right;
        pm_unlock(&g_pad_input_lock);
        turn_and_read(1);
        EXPECT_EQ(b.low, c.low);
        EXPECT_EQ(b.high, c.high);
        EXPECT_EQ(a.low, 0) << "player 1 was asked for nothing";
    }
    // A strength beyond the settings' range, as a caller might leave it, stays within
    // SDL's 16 bits.
    g_players[1].rumble = 250;
    pm_lock(&g_pad_input_lock);
    g_pad_extra[0].rumble[0] = 0xFFFFFFFF;
    pm_unlock(&g_pad_input_lock);
    turn_and_read(1);
    // 250% of 0xFFFF would be 163837, which does not fit in 16 bits, so it has to be limited and
    // not wrapped.
    EXPECT_EQ(b.low, 0xFFFF);
    EXPECT_EQ(b.high, 0xFFFF);
    g_players[1].rumble = INT_MAX;
    pm_lock(&g_pad_input_lock);
    g_pad_extra[0].rumble[0] = 0x00010001;
    pm_unlock(&g_pad_input_lock);
    turn_and_read(1);
    // Even a band of 1 exceeds the limit at this strength: 2147483647 / 100 is 21474836.
    EXPECT_EQ(b.low, 0xFFFF) << "no overflow on the way";
    g_players[1].rumble = -10;

    // Another device in the slot starts with no rumble.
    b.unplug();
    PadState s = turn_and_read(1);
    EXPECT_EQ(s.rumble[0], 0u);
    EXPECT_EQ(s.rumble[1], 0u);
    c.plug("Pad C", 0x3333, 0x0001);
    turn_and_read(1);
    ASSERT_EQ(slot_of(c), 1);
    EXPECT_EQ(c.low, 0);
    // The new pad must not inherit the request made to the old one, so no rumble call at all may
    // have reached it.
    EXPECT_EQ(c.rumbles, 0);

    gamepad_rumble(0x00000100, 0x02000000);
    // The low band comes from the first word and the high band from the second, again the stronger
    // of the two for each band.
    EXPECT_EQ(a.low, 0x100) << "every pad at once";
    EXPECT_EQ(a.high, 0x200);
    EXPECT_EQ(c.low, 0x100);
}

TEST_F(Gamepads, MergedStateLabelsAndButtons)
{
    a.plug("Pad A", 0x1111, 0x0001);
    b.plug("Pad B", 0x054c, 0x05c4); // SDL takes these ids for a PS4 controller
    turn_and_read(0);
    a.button(B_SOUTH, true);
    a.axis(A_LX, 32767);
    b.button(B_EAST, true);
    b.axis(A_LX, -32768);
    b.axis(A_RY, 32767);
    video_poll();
    uint64_t buttons;
    int32_t sticks[4];
    // The merged state joins the buttons of all pads. Each stick is taken whole from the first pad
    // that has it off centre, so A's left stick wins over B's, while B supplies the right one.
    gamepad_state(&buttons, sticks);
    EXPECT_EQ(buttons, NPAD_A | NPAD_B);
    EXPECT_EQ(sticks[0], 32767) << "the first pad's left stick";
    EXPECT_EQ(sticks[3], -32767) << "the only right stick off centre";
    // These bits are physical positions, before any map or swap. They differ from the console
    // buttons above, where south is B.
    EXPECT_EQ(gamepad_held(), (1u << KIV_PAD_SOUTH) | (1u << KIV_PAD_EAST));

    uint8_t labels[4];
    int symmetric = -1;
    // The labels come in the order south, east, west, north and say what is printed on the device,
    // not what it sends: this pad's south is labelled A but gives the game B.
    ASSERT_TRUE(gamepad_layout(0, labels, &symmetric));
    EXPECT_EQ(
        std::vector<int>(labels, labels + 4),
        (std::vector<int>{KIV_PAD_LABEL_A, KIV_PAD_LABEL_B, KIV_PAD_LABEL_X, KIV_PAD_LABEL_Y}));
    EXPECT_EQ(symmetric, 0);
    ASSERT_TRUE(gamepad_layout(1, labels, &symmetric));
    EXPECT_EQ(std::vector<int>(labels, labels + 4),
              (std::vector<int>{KIV_PAD_LABEL_CROSS, KIV_PAD_LABEL_CIRCLE, KIV_PAD_LABEL_SQUARE,
                                KIV_PAD_LABEL_TRIANGLE}));
    EXPECT_EQ(symmetric, 1);
    EXPECT_FALSE(gamepad_layout(2, labels, &symmetric));

    // A device in no slot sends by the settings of all.
    EXPECT_EQ(gamepad_button(9999, B_SOUTH), NPAD_B);
    EXPECT_EQ(gamepad_button(a.id(), B_GUIDE), 0u);
    // 99 is no SDL button, and the answer is 0 and not a read past the end of a map.
    EXPECT_EQ(gamepad_button(a.id(), 99), 0u);
}

TEST_F(Gamepads, SlotIndexesOutsideTheEightAreRefused)
{
    a.plug("Pad A", 0x1111, 0x0001);
    turn_and_read(0);
    // 8 is the first index past the last slot. The INT_MIN and INT_MAX rows would break a range
    // check that first does arithmetic on the index.
    for (int slot : {-1, 8, 9, 100, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(slot);
        uint64_t buttons = 7;
        int32_t sticks[4] = {1, 2, 3, 4};
        gamepad_state_slot(slot, &buttons, sticks);
        EXPECT_EQ(buttons, 0u);
        EXPECT_EQ(sticks[3], 0);
        PadMotion m[2];
        // Set to 1 so that the check shows the call clears the sample for a refused slot.
        m[0].valid = 1;
        gamepad_motion(slot, m);
        EXPECT_EQ(m[0].valid, 0);
        gamepad_rumble_slot(slot, 0xFFFFFFFF, 0xFFFFFFFF);
        EXPECT_EQ(gamepad_slot_id(slot), 0u);
        EXPECT_EQ(gamepad_slot_connected(slot), 0);
        EXPECT_EQ(gamepad_slot_type(slot), KIV_PAD_TYPE_UNKNOWN);
        EXPECT_EQ(gamepad_player_seen(slot), 0);
        // With no player to ask, the kind passed in comes back unchanged.
        EXPECT_EQ(gamepad_player_kind(slot, KIV_PAD_JOY_LEFT), KIV_PAD_JOY_LEFT);
        EXPECT_EQ(gamepad_player(slot), nullptr);
        EXPECT_EQ(player_pad(slot), nullptr);
        // This call returns nothing. It has to come back without touching a player outside the
        // array.
        gamepad_store_player_map(slot);
    }
    EXPECT_EQ(a.low, 0) << "no rumble reached a device";
}

TEST_F(Gamepads, MappingFileFromTheConfigFolder)
{
    TmpDir home("gamepad-appdata");
    const char *old = getenv("APPDATA");
    // Copied at once, because setenv may invalidate the pointer that getenv returned. Afterwards
    // old serves only to tell whether the variable existed.
    std::string saved = old ? old : "";
    setenv("APPDATA", home.path.c_str(), 1);
    std::string config = home / "TROQRecomp/config";
    ASSERT_EQ(kiv_mkdirs(config.c_str()), 0);

    // The GUID of a device yet to come, from a first visit.
    a.plug("From file", 0x6666, 0x0001, false);
    std::string guid = a.guid;
    a.unplug();
    video_poll();

    std::string db = config + "/gamecontrollerdb.txt";
    // SDL applies a mapping line only when its platform field names the running system.
    std::string line = guid + ",From file," + VIRTUAL_PAD_MAPPING + "platform:Linux,\n";
    FILE *f = fopen(db.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The comment line must not be counted, so the log says 1 mapping and not 2.
    fputs(("# a comment\n" + line).c_str(), f);
    fclose(f);
    {
        LogCapture log;
        gamepad_scan();
        EXPECT_NE(log.text().find("input: loaded 1 SDL mappings from " + db + "\n"),
                  std::string::npos)
            << log.text();
    }
    a.plug("From file", 0x6666, 0x0001, false);
    turn_and_read(0);
    EXPECT_EQ(slot_of(a), 0) << "the file's mapping makes it a gamepad";

    {
        // When this hint names a file, the log reports that path in place of the file in the
        // config folder.
        SDL_SetHint(SDL_HINT_GAMECONTROLLERCONFIG_FILE, "/elsewhere/db.txt");
        LogCapture log;
        gamepad_scan();
        EXPECT_NE(log.text().find("input: SDL mappings from /elsewhere/db.txt\n"),
                  std::string::npos)
            << log.text();
        SDL_SetHint(SDL_HINT_GAMECONTROLLERCONFIG_FILE, "");
    }
    // Something other than a file in its place is never waited on.
    ASSERT_EQ(unlink(db.c_str()), 0);
    // Opening a FIFO for reading normally blocks until something opens it for writing, so a scan
    // that simply opened the path would hang the front end.
    ASSERT_EQ(mkfifo(db.c_str(), 0600), 0);
    {
        LogCapture log;
        finishes_within_10s([] { gamepad_scan(); }, [&] { release_fifo(db); });
        EXPECT_EQ(log.text().find("mappings from"), std::string::npos) << log.text();
    }
    // A variable that was not set before is removed again, as an empty value is not the same as
    // none.
    if (old)
        setenv("APPDATA", saved.c_str(), 1);
    else
        unsetenv("APPDATA");
}

TEST_F(Gamepads, StoreRecordsChangesForTheSettingsFile)
{
    TmpDir dir("gamepad-store");
    std::string path = dir / "game.ini";
    ini_open(path.c_str());
    g_cfg.deadzone = 35;
    // The option is found by the address of its field, so the value must be stored in the field
    // first. g_players counts from 0 and the keys from 1: g_players[2] is written as
    // gamepad_p3_rumble.
    gamepad_store(&g_cfg.deadzone);
    g_players[2].rumble = 40;
    gamepad_store(&g_players[2].rumble);
    snprintf(g_players[3].device, sizeof g_players[3].device, "abc/2");
    gamepad_store(g_players[3].device);
    // Every control is first marked as unset, and unset ones are left out of the text. That is why
    // the expected line holds lb:ZR alone. The 9 is the bit number of ZR.
    kiv_pad_map_unset(&g_cfg.own);
    g_cfg.own.bit[KIV_PAD_LB] = 9;
    gamepad_store_map();
    g_players[4].has_map = 1;
    kiv_pad_map_unset(&g_players[4].own);
    // KIV_PAD_NONE differs from unset: it is written out as south:None, so the button stays silent
    // after the next load.
    g_players[4].own.bit[KIV_PAD_SOUTH] = KIV_PAD_NONE;
    gamepad_store_player_map(4);
    // The file is read straight after this call, so the recorded changes have to be on disk when
    // it returns.
    ini_poll(1);
    size_t size;
    char *text = kiv_read_file(path.c_str(), &size);
    ASSERT_NE(text, nullptr);
    std::string s(text, size);
    // The buffer from kiv_read_file belongs to the caller. The string above has its own copy, so
    // it can be released here.
    free(text);
    for (const char *want :
         {"gamepad_deadzone=35\n", "gamepad_p3_rumble=40\n", "gamepad_p4_device=abc/2\n",
          "gamepad_map=lb:ZR\n", "gamepad_p5_map=south:None\n"})
        EXPECT_NE(s.find(want), std::string::npos) << want << " in\n" << s;
    ini_reset();
}

} // namespace
