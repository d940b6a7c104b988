// "hid" and "hid:sys" as the game meets them over the IPC layer: request shapes and the
// fixed answers, the objects and handles the service hands out, declared styles and ids,
// Joy-Con assignment (splitting a two-Joy-Con device over two players) and merging,
// vibration values into the rumble words, six-axis rest, and the connected-player count.
#include <math.h>

#include "nx/hle/services/hid_fixture.h"

using namespace hidtest;

namespace {

// BAD_REQUEST answers a request of the wrong shape, BAD_OBJECTS a domain request that brings an
// object along, and UNKNOWN a command that the service or one of its objects lacks.
constexpr uint32_t BAD_REQUEST = 0x3480B, BAD_OBJECTS = 0x1D60A, UNKNOWN = 0x1BA0A;

// The floats' raw bytes in host order, four per value, so that the result can be joined to le()
// pieces as arguments or compared with a reply byte for byte.
std::vector<uint8_t> f32s(std::initializer_list<float> v)
{
    std::vector<uint8_t> b(4 * v.size());
    memcpy(b.data(), std::data(v), b.size());
    return b;
}

// The handle that vibration and six-axis commands take: 0x3 in the low byte, the npad id from bit
// 8, the device index from bit 16. For example handle(0x20, 1) is 0x12003. Nothing is masked, so
// an id above 0xFF would run into the device bits.
uint32_t handle(uint32_t npad_id, uint32_t device)
{
    return 0x3 | npad_id << 8 | device << 16;
}

TEST_F(Hid, RequestShapesAndFixedAnswers)
{
    struct Case {
        const char *name;
        uint32_t cmd;
        bool pid;
        size_t size;
        int ncopy;
        uint32_t rc;
        std::vector<uint8_t> reply;
    } cases[] = {
        {"pid and 8 bytes, empty", 1, true, 8, 0, 0, {}},
        {"pid and 16 bytes, empty", 81, true, 16, 0, 0, {}},
        {"4 bytes, empty", 64, false, 4, 0, 0, {}},
        {"pid and 24 bytes, empty", 1002, true, 24, 0, 0, {}},
        {"4 bytes of 0", 77, true, 16, 0, 0, le(0, 4)},
        {"8 bytes of 0", 208, true, 16, 0, 0, le(0, 8)},
        {"nothing, 8 bytes of 0", 59, false, 0, 0, 0, le(0, 8)},
        {"4 bytes of 1", 68, true, 16, 0, 0, le(1, 4)},
        {"nothing, 4 bytes of 1", 205, false, 0, 0, 0, le(1, 4)},
        {"pid, 24 bytes and two handles", 306, true, 24, 2, 0, {}},
        {"no process id where one is wanted", 1, false, 8, 0, BAD_REQUEST, {}},
        {"a process id where none is wanted", 64, true, 4, 0, BAD_REQUEST, {}},
        {"too few bytes", 81, true, 12, 0, BAD_REQUEST, {}},
        {"one handle where two are wanted", 306, true, 24, 1, BAD_REQUEST, {}},
        {"a command the service lacks", 9999, false, 0, 0, UNKNOWN, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Req r;
        r.cmd = c.cmd;
        r.pid = c.pid;
        // The arguments are zeros throughout, so a row tests only the shape of its request:
        // process id, byte count and number of copied handles.
        r.args.assign(c.size, 0);
        for (int i = 0; i < c.ncopy; i++)
            r.copy.push_back(H_CUR_PROCESS);
        Answer a = cl.call(hid, r);
        EXPECT_EQ(a.rc, c.rc);
        // A refused request has its code checked but not its reply, which is why the reply column
        // of those rows is empty.
        if (c.rc == 0) {
            EXPECT_EQ(a.args, c.reply);
        }
    }
    // A domain request that carries an object is refused before anything else.
    Obj d = cl.to_domain(hid);
    // The same request goes out twice, first with an object and then without. The second gets its
    // answer, so the refusal comes from the object alone and not from the domain or the arguments.
    // 0x7F is the style set in force before a test declares another.
    Req r;
    r.cmd = 101;
    r.pid = true;
    r.args = le(0, 8);
    r.in_objs = {1};
    EXPECT_EQ(cl.call(d, r).rc, BAD_OBJECTS);
    r.in_objs.clear();
    EXPECT_EQ(cl.call(d, r).u32(), 0x7Fu) << "on a domain without objects it answers";
    // "hid:sys" answers every command with the generic stub.
    Obj sys = cl.open(svc_open("hid:sys"));
    EXPECT_EQ(cl.call(sys, 101).rc, UNKNOWN);
}

TEST_F(Hid, ObjectsAndHandles)
{
    Answer made = pid_call(0, le(0, 8));
    ASSERT_EQ(made.rc, 0u);
    ASSERT_EQ(made.objs.size(), 1u);
    Answer mem = cl.call(made.objs[0], 0);
    ASSERT_EQ(mem.rc, 0u);
    ASSERT_EQ(mem.copy.size(), 1u);
    // h_get_ref adds a reference to the object, which kobj_unref gives back below. Comparing the
    // pointer with g_hid.shm shows that the handle names the very memory the service writes, not a
    // second block of the same size.
    KObj *o = h_get_ref(mem.copy[0], KO_SHMEM);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ((KShmem *)o, g_hid.shm);
    EXPECT_EQ(((KShmem *)o)->size, 0x40000u);
    kobj_unref(o);
    EXPECT_EQ(cl.call(made.objs[0], 0, le(0, 4)).rc, 0u) << "extra bytes are allowed";
    EXPECT_EQ(cl.call(made.objs[0], 7).rc, UNKNOWN);

    struct Small {
        uint32_t cmd;
        KShmem *want;
    } smalls[] = {{58, g_hid.xpad_shm}, {62, g_hid.six_shm}, {65, g_hid.joysix_shm}};
    for (const Small &s : smalls) {
        Answer a = plain_call(s.cmd, le(0, 4));
        ASSERT_EQ(a.copy.size(), 1u) << s.cmd;
        KObj *m = h_get_ref(a.copy[0], KO_SHMEM);
        EXPECT_EQ((KShmem *)m, s.want) << s.cmd;
        EXPECT_EQ(((KShmem *)m)->size, 0x1000u);
        kobj_unref(m);
    }
    Answer xpad = plain_call(40, le(0, 8));
    ASSERT_EQ(xpad.copy.size(), 1u);
    EXPECT_NE(h_get_type(xpad.copy[0], KO_EVENT), nullptr);

    // The style events: 0x20 the handheld entry, 0x10 the spare one, the others by id & 7.
    struct Ev {
        uint32_t id;
        int entry;
    } evs[] = {{0, 0}, {7, 7}, {0x20, 8}, {0x10, 9}, {0x1234, 4}};
    for (const Ev &e : evs) {
        Answer a = pid_call(106, le(e.id, 4), 24);
        ASSERT_EQ(a.copy.size(), 1u) << e.id;
        EXPECT_EQ(h_get_type(a.copy[0], KO_EVENT), &g_hid.style_ev[e.entry]->o) << e.id;
    }
    EXPECT_EQ(g_hid.style_ev[9]->signaled, 1) << "every style event starts signalled";

    Answer list = plain_call(203);
    ASSERT_EQ(list.objs.size(), 1u);
    // Command 0 of this object wants four bytes and is refused without them, while command 5
    // answers success to an empty request.
    EXPECT_EQ(cl.call(list.objs[0], 0, le(0, 4)).rc, 0u);
    EXPECT_EQ(cl.call(list.objs[0], 0).rc, BAD_REQUEST);
    EXPECT_EQ(cl.call(list.objs[0], 5).rc, 0u) << "quietly";
}

TEST_F(Hid, ValuesTheGameSetsAndReads)
{
    // Each value is stored by one command and read back by another. In the two 16-byte requests
    // the value is the second group of eight bytes, after eight zeros.
    ASSERT_EQ(styles(0x1F).rc, 0u);
    EXPECT_EQ(pid_call(101, le(0, 8)).u32(), 0x1Fu);
    ASSERT_EQ(pid_call(128, le(0, 8) + le(2, 8)).rc, 0u);
    EXPECT_EQ(pid_call(129, le(0, 8)).u64(), 2u);
    ASSERT_EQ(pid_call(1000, le(0, 8) + le(5, 8)).rc, 0u);
    EXPECT_EQ(plain_call(1001).u64(), 5u);
    // Indexed by player, with a ninth element for id 8: that id and 0xFFFFFFFF are no players and
    // answer 0 instead of an error.
    const uint64_t leds[] = {1, 3, 7, 0xF, 9, 5, 0xD, 6, 0};
    for (uint32_t p = 0; p < 9; p++)
        EXPECT_EQ(plain_call(108, le(p, 4)).u64(), leds[p]) << p;
    EXPECT_EQ(plain_call(108, le(0xFFFFFFFF, 4)).u64(), 0u);
    Answer neutral = pid_call(202, {}, 16);
    EXPECT_EQ(neutral.args, f32s({0.0f, 160.0f, 0.0f, 320.0f}));
    // The reply is two words. The first is 1 for both devices and the second tells them apart: 1
    // for device 0, 2 for device 1.
    for (uint32_t dev : {0u, 1u})
        EXPECT_EQ(plain_call(200, le(handle(0, dev), 4)).args, le(1, 4) + le(dev ? 2 : 1, 4));
}

TEST_F(Hid, SupportedIds)
{
    // Player 2 is plugged in and the console undocked so that players 1 and 2 and the handheld
    // entry, header 8, each have something to show. What a row then hides is hidden by the id list
    // alone.
    plug(1, KIV_PAD_FULL_KEY, 5);
    g_opt_docked = 0;
    struct Case {
        const char *name;
        std::vector<uint32_t> ids;
        uint32_t p1, p2, handheld;
    } cases[] = {
        {"all", {0, 1, 2, 3, 4, 5, 6, 7, 0x20}, 1, 1, 2},
        {"player 2 and ids that are not", {1, 8, 0x10, 0x21, 0xFFFFFFFF}, 0, 1, 0},
        {"handheld only", {0x20}, 0, 0, 2},
        {"an empty list: nobody", {}, 0, 0, 0},
    };
    // The rows run on the same state, and each list replaces the one before. "Handheld only" must
    // therefore take away player 2, whom the previous row still showed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(supported_ids(c.ids).rc, 0u);
        EXPECT_EQ(header(0).style, c.p1);
        EXPECT_EQ(header(1).style, c.p2);
        EXPECT_EQ(header(8).style, c.handheld);
    }
}

// Single mode with a free player: the left half stays, the right half shows as that player.
TEST_F(Hid, ATwoJoyConDeviceSplitsOverTwoPlayers)
{
    // The last argument tells one device from another: plugging 22 in place of 21 further down is
    // what ends the split.
    plug(0, KIV_PAD_JOY_DUAL, 21);
    input_style_lock();
    // The four stick values all differ, so a swapped or wrongly signed axis shows. Only the second
    // sensor has the 3, which is how the six-axis check below knows whose motion it reads.
    g_pad.buttons = NPAD_A | NPAD_L | NPAD_MINUS | NPAD_R;
    g_pad.lx = 100, g_pad.ly = 200, g_pad.rx = 300, g_pad.ry = 400;
    g_pad.motion[0] = PadMotion{{0, 0, -1}, {0, 0, 0}, 1};
    g_pad.motion[1] = PadMotion{{0, 0, -1}, {0, 0, 3}, 1};
    input_style_unlock();
    // The reply is a flag and an id. The flag is 1 when a free player took the right half, and the
    // id is then that player's, counted from 0.
    Answer r = pid_call(133, le(0, 4), 24);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.args, le(1, 4) + le(1, 4)) << "a destination, player 2";
    EXPECT_EQ(header(0).style, HID_STYLE_JOY_LEFT);
    EXPECT_EQ(header(1).style, HID_STYLE_JOY_RIGHT);
    // The headers changed with the command itself, but the lifo entries get the new input only
    // from an update.
    hid_update();
    Buttons left = buttons(0, NPAD_LIFO_JOY_LEFT), right = buttons(1, NPAD_LIFO_JOY_RIGHT);
    EXPECT_EQ(left.buttons, NPAD_L | NPAD_MINUS);
    EXPECT_EQ(right.buttons, NPAD_A | NPAD_R);
    // Vertical hold: a two-Joy-Con device's halves keep their sticks.
    EXPECT_EQ(left.lx, 100);
    EXPECT_EQ(left.rx, 0);
    EXPECT_EQ(right.lx, 0);
    EXPECT_EQ(right.ry, 400);
    EXPECT_EQ(left.attributes, 5u);
    EXPECT_EQ(right.attributes, 17u);
    // The right half's six-axis lifo carries the right sensor.
    Entry six = entry(npad(1, NPAD_SIX_JOY_RIGHT), HID_SIXAXIS_ENTRY);
    EXPECT_EQ(six.f32(36), 3.0f);
    // Horizontal hold turns each half's stick.
    ASSERT_EQ(pid_call(120, le(0, 8) + le(1, 8)).rc, 0u);
    hid_update();
    left = buttons(0, NPAD_LIFO_JOY_LEFT), right = buttons(1, NPAD_LIFO_JOY_RIGHT);
    EXPECT_EQ(left.lx, -200);
    EXPECT_EQ(left.ly, 100);
    EXPECT_EQ(right.rx, 400);
    EXPECT_EQ(right.ry, -300);
    // Rumble for the right half reaches the device's right motor.
    ASSERT_EQ(pid_call(201, le(handle(1, 0), 4) + f32s({1, 160, 0.5f, 320}), 32).rc, 0u);
    EXPECT_EQ(pad(0).rumble[1], 65535u | 32767u << 16);
    EXPECT_EQ(pad(0).rumble[0], 0u);

    // Another device on that source id ends the split at the next refresh.
    plug(0, KIV_PAD_JOY_DUAL, 22);
    hid_update();
    EXPECT_EQ(header(0).style, HID_STYLE_JOY_DUAL);
    EXPECT_EQ(header(1).style, 0u);

    // Split again, then dual: one player in dual style.
    EXPECT_EQ(pid_call(122, le(0, 4), 16).rc, 0u);
    EXPECT_EQ(header(1).style, HID_STYLE_JOY_RIGHT);
    EXPECT_EQ(pid_call(124, le(0, 4), 16).rc, 0u);
    EXPECT_EQ(header(0).style, HID_STYLE_JOY_DUAL);
    EXPECT_EQ(header(1).style, 0u);
}

TEST_F(Hid, WithEveryPlayerBusyTheDeviceStaysDual)
{
    plug(0, KIV_PAD_JOY_DUAL, 21);
    // Source ids from 101 up keep these devices distinct from each other and from player 1's 21.
    for (int i = 1; i < HID_PLAYERS; i++)
        plug(i, KIV_PAD_FULL_KEY, 100 + (uint32_t)i);
    Answer r = pid_call(133, le(0, 4) + le(0, 12) + le(1, 8), 24);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.args, le(0, 4) + le(0, 4)) << "no destination: the id itself";
    EXPECT_EQ(header(0).style, HID_STYLE_JOY_DUAL);
    // Ids outside the players are refused without touching anything.
    EXPECT_EQ(pid_call(133, le(8, 4), 24).args, le(0, 4) + le(8, 4));
    EXPECT_EQ(pid_call(133, le(0xFFFFFFFF, 4), 24).args, le(0, 4) + le(0xFFFFFFFF, 4));
    EXPECT_EQ(pid_call(122, le(0x20, 4), 16).rc, 0u);
    EXPECT_EQ(pid_call(124, le(99, 4), 16).rc, 0u);
}

TEST_F(Hid, MergingALeftAndARightJoyCon)
{
    plug(1, KIV_PAD_JOY_LEFT, 31);
    plug(2, KIV_PAD_JOY_LEFT, 32);
    plug(3, KIV_PAD_JOY_RIGHT, 33);
    ASSERT_EQ(pid_call(125, le(1, 4) + le(2, 4), 16).rc, 0u);
    EXPECT_EQ(header(1).style, HID_STYLE_JOY_LEFT) << "two lefts stay apart";
    EXPECT_EQ(header(2).style, HID_STYLE_JOY_LEFT);
    // A player with itself, a second id past the players and a first id past them: each answers
    // success and changes nothing.
    for (auto [a, b] : {std::pair{1u, 1u}, {1u, 9u}, {0xFFFFFFFFu, 3u}})
        EXPECT_EQ(pid_call(125, le(a, 4) + le(b, 4), 16).rc, 0u);
    EXPECT_EQ(header(1).style, HID_STYLE_JOY_LEFT);

    // The first id keeps the pair and the second player disappears. The order of the halves does
    // not matter: here the right Joy-Con is named first.
    ASSERT_EQ(pid_call(125, le(3, 4) + le(1, 4), 16).rc, 0u);
    EXPECT_EQ(header(3).style, HID_STYLE_JOY_DUAL);
    EXPECT_EQ(header(1).style, 0u) << "absorbed into player 4's pair";
    input_style_lock();
    // g_pad_extra starts at player 2, so index 0 is npad id 1, the left Joy-Con, and index 2 is
    // npad id 3, the right one.
    g_pad_extra[0].buttons = NPAD_L | NPAD_A; // A is no left button
    g_pad_extra[0].lx = 1000, g_pad_extra[0].ly = 2000;
    g_pad_extra[2].buttons = NPAD_R;
    g_pad_extra[2].rx = 3000, g_pad_extra[2].ry = 4000;
    input_style_unlock();
    hid_update();
    // Single Joy-Con sticks are turned upright for the pair, the reverse of the horizontal turn.
    // The left (x, y) becomes (y, -x), so (1000, 2000) gives (2000, -1000). The right becomes (-y,
    // x), so (3000, 4000) gives (-4000, 3000).
    Buttons b = buttons(3, NPAD_LIFO_JOY_DUAL);
    EXPECT_EQ(b.buttons, NPAD_L | NPAD_R);
    EXPECT_EQ(b.lx, 2000);
    EXPECT_EQ(b.ly, -1000);
    EXPECT_EQ(b.rx, -4000);
    EXPECT_EQ(b.ry, 3000);
    // Vibration of the pair's left device goes to the left Joy-Con's player.
    ASSERT_EQ(pid_call(201, le(handle(3, 0), 4) + f32s({0.5f, 0, 0, 0}), 32).rc, 0u);
    EXPECT_EQ(pad(1).rumble[0], 32767u);
    EXPECT_EQ(pad(3).rumble[0], 0u);

    // The right Joy-Con leaves: the pair ends.
    plug(3, KIV_PAD_JOY_RIGHT, 0, false);
    hid_update();
    // Player 2 comes back as a left Joy-Con without being plugged in again, since its device was
    // there all along.
    EXPECT_EQ(header(1).style, HID_STYLE_JOY_LEFT);
    EXPECT_EQ(header(3).style, 0u);
}

TEST_F(Hid, VibrationValues)
{
    plug(2, KIV_PAD_FULL_KEY, 41);
    // The wanted word holds the low amplitude in bits 0 to 15 and the high one in bits 16 to 31,
    // each clamped to 0..1 and scaled by 65535 with the fraction cut off: 0.25 gives 16383.
    // Not-a-number counts as 0 and infinity as 1. The rows build on each other: the handheld row
    // leaves 16383 in player 1's second word, and the batch check at the end relies on it.
    struct Case {
        const char *name;
        uint32_t handle;
        float low, high;
        int player, word;
        uint32_t want;
    } cases[] = {
        {"half", handle(0, 0), 0.5f, 0, 0, 0, 32767},
        {"beyond full", handle(0, 0), 1.5f, 0.25f, 0, 0, 65535 | 16383u << 16},
        {"negative", handle(0, 1), -1, 1, 0, 1, 65535u << 16},
        {"not a number", handle(2, 0), NAN, INFINITY, 2, 0, 65535u << 16},
        {"the handheld id drives player 1", handle(0x20, 1), 0.25f, 0, 0, 1, 16383},
        {"a device index beyond two still picks one of two motors", handle(2, 0xFF), 1, 1, 2, 1,
         0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pid_call(201, le(c.handle, 4) + f32s({c.low, 160, c.high, 320}), 32).rc, 0u);
        EXPECT_EQ(pad(c.player).rumble[c.word], c.want);
    }
    // Ids that are no npad are ignored.
    PadState before = pad(0);
    for (uint32_t id : {8u, 0x10u, 0xFFu})
        EXPECT_EQ(pid_call(201, le(handle(id, 0), 4) + f32s({1, 0, 1, 0}), 32).rc, 0u);
    EXPECT_EQ(memcmp(&before, &g_pad, sizeof before), 0);

    // Several at once: pairs up to the shorter buffer.
    uint32_t handles[3] = {handle(0, 0), handle(2, 1), handle(0, 1)};
    float values[8] = {1, 0, 0, 0, 0, 0, 1, 0};
    memcpy(g_mem + BUF, handles, sizeof handles);
    memcpy(g_mem + BUF + 0x100, values, sizeof values);
    Req r;
    r.cmd = 206;
    r.args = le(0, 8);
    r.x = {{BUF, sizeof handles}, {BUF + 0x100, sizeof values}};
    ASSERT_EQ(cl.call(hid, r).rc, 0u);
    EXPECT_EQ(pad(0).rumble[0], 65535u);
    EXPECT_EQ(pad(2).rumble[1], 65535u << 16);
    EXPECT_EQ(pad(0).rumble[1], 16383u) << "the third handle has no value: unchanged";
}

TEST_F(Hid, MountedDevicesAndSixAxisRest)
{
    // The 0x20 row expects a handheld, so the console is undocked and an update run before the
    // question is asked.
    g_opt_docked = 0;
    hid_update();
    struct Case {
        uint32_t npad_id;
        uint32_t mounted;
    } cases[] = {{0, 1}, {1, 0}, {0x20, 1}, {0x10, 0}, {99, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(pid_call(211, le(handle(c.npad_id, 0), 4), 16).u32(), c.mounted) << c.npad_id;

    // Both sensors feel the same acceleration, but only the second turns, so an answer of 0 (not
    // at rest) can come only from the second. No update is run before the questions.
    input_style_lock();
    g_pad.motion[0] = PadMotion{{0, 0, -1}, {0, 0, 0}, 1};
    g_pad.motion[1] = PadMotion{{0, 0, -1}, {0, 0, 5}, 1};
    input_style_unlock();
    // Full key reads the first sensor; the handheld id's second device reads the second.
    EXPECT_EQ(pid_call(82, le(handle(0, 0), 4), 16).u32(), 1u);
    EXPECT_EQ(pid_call(82, le(handle(0, 1), 4), 16).u32(), 1u);
    EXPECT_EQ(pid_call(82, le(handle(0x20, 1), 4), 16).u32(), 0u);
    EXPECT_EQ(pid_call(82, le(handle(0x20, 0), 4), 16).u32(), 1u);
    EXPECT_EQ(pid_call(82, le(handle(5, 1), 4), 16).u32(), 1u) << "nobody: no motion";
}

TEST_F(Hid, ConnectedPlayersCountsWhatTheGameSees)
{
    // The count returns directly and the lowest connected id goes through the pointer. Starting
    // from -1 shows at the end that the variable is left alone when nobody is connected; a null
    // pointer is accepted too.
    int32_t first = -1;
    EXPECT_EQ(hid_connected_players(&first), 1);
    EXPECT_EQ(first, 0);
    plug(0, KIV_PAD_FULL_KEY, 0, false);
    plug(4, KIV_PAD_JOY_RIGHT, 51);
    plug(6, KIV_PAD_FULL_KEY, 52);
    first = -1;
    EXPECT_EQ(hid_connected_players(&first), 2);
    EXPECT_EQ(first, 4);
    // Player 5 is still plugged in but no longer declared, so the count drops from 2 to 1.
    ASSERT_EQ(supported_ids({6}).rc, 0u);
    EXPECT_EQ(hid_connected_players(nullptr), 1);
    ASSERT_EQ(supported_ids({}).rc, 0u);
    first = -1;
    EXPECT_EQ(hid_connected_players(&first), 0);
    EXPECT_EQ(first, -1);
}

} // namespace
