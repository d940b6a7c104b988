// The input shared memory as the game reads it: what the start-up leaves, the lifo
// positions and sequence words, every player's four button lifos per style with the
// stick-direction bits and attributes, the handheld entry, headers that follow the
// controllers, the declared support and the hold type, touches and motion.
#include <math.h>

#include "nx/hle/services/hid_fixture.h"

using namespace hidtest;

namespace {

// The two arrays run in parallel: the lifo at index l is the one a controller of style l fills.
// The style test walks both with one index, so a change to the order of one must be made in the
// other.
const uint64_t kButtonLifos[4] = {NPAD_LIFO_FULL_KEY, NPAD_LIFO_JOY_DUAL, NPAD_LIFO_JOY_LEFT,
                                  NPAD_LIFO_JOY_RIGHT};
const uint32_t kButtonStyles[4] = {HID_STYLE_FULL_KEY, HID_STYLE_JOY_DUAL, HID_STYLE_JOY_LEFT,
                                   HID_STYLE_JOY_RIGHT};

// No update runs in this test, so position 2 and count 2 come from svc_hid_init alone, which the
// fixture calls in SetUp. Later tests start from these two entries.
TEST_F(Hid, TheStartUpLeavesHeadersAndTwoEntriesEverywhere)
{
    struct Lifo {
        const char *name;
        uint64_t at;
    } lifos[] = {
        {"debug pad", HID_DEBUG_PAD_LIFO},
        {"touch", HID_TOUCH_LIFO},
        {"mouse", HID_MOUSE_LIFO},
        {"keyboard", HID_KEYBOARD_LIFO},
        {"player 1 full key", npad(0, NPAD_LIFO_FULL_KEY)},
        {"player 8 joy right", npad(7, NPAD_LIFO_JOY_RIGHT)},
        {"player 3 six-axis joy left", npad(2, NPAD_SIX_JOY_LEFT)},
        {"handheld", npad(8, NPAD_LIFO_HANDHELD)},
        {"handheld six-axis", npad(8, NPAD_SIX_HANDHELD)},
    };
    // The position names the slot written last, so after two pushes the newest entry is in slot 2
    // and the first push went to slot 1.
    for (const Lifo &l : lifos) {
        LifoHead h = head(l.at);
        EXPECT_EQ(shm64(l.at), 0u) << l.name << ": word 0 is never written";
        EXPECT_EQ(h.capacity, 17u) << l.name;
        EXPECT_EQ(h.index, 2u) << l.name;
        EXPECT_EQ(h.count, 2u) << l.name;
    }
    // A capacity of 0 shows that the lifo's header was not set up. The handheld lifos belong to
    // entry 8, which in turn has no Joy-Con pair lifo, and entry 9 has no full-key lifo.
    for (uint64_t never : {npad(0, NPAD_LIFO_HANDHELD), npad(0, NPAD_SIX_HANDHELD),
                           npad(8, NPAD_LIFO_JOY_DUAL), npad(9, NPAD_LIFO_FULL_KEY)})
        EXPECT_EQ(head(never).capacity, 0u) << std::hex << never;

    // Player 1 is a full-key controller from the start; nobody else is there.
    Header p1 = header(0);
    EXPECT_EQ(p1.style, HID_STYLE_FULL_KEY);
    EXPECT_EQ(p1.assignment, 0u);
    EXPECT_EQ(p1.device_type, 1u);
    EXPECT_EQ(p1.properties, 0x680Fu);
    EXPECT_EQ(p1.footer, 12);
    const uint32_t colours[8] = {0,          0xFF323232, 0xFF0A0A0A, 0,
                                 0xFF3C3C3C, 0xFF0A0A0A, 0xFF3C3C3C, 0xFF0A0A0A};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(shm32(npad(0, NPAD_FULL_KEY_COLOURS + 4 * k)), colours[k]) << k;
    for (int b = 0; b < 3; b++)
        EXPECT_EQ(shm32(npad(0, NPAD_BATTERIES + 4 * b)), 4u);
    EXPECT_EQ(header(1).style, 0u);
    // The newest entry is the second start-up update, hence sampling number 2. The attributes are
    // already 1 although no button has been touched.
    Buttons b = buttons(0, NPAD_LIFO_FULL_KEY);
    EXPECT_EQ(b.sampling, 2u);
    EXPECT_EQ(b.buttons, 0u);
    EXPECT_EQ(b.attributes, 1u);
    // Docked (the default): no handheld controller.
    EXPECT_EQ(header(8).style, 0u);
    EXPECT_EQ(header(8).device_type, 0u);
}

TEST_F(Hid, LifoPositionsAndSequenceWords)
{
    // The two start-up updates count as pushes.
    for (int m = 3; m <= 20; m++) {
        hid_update();
        LifoHead h = head(npad(0, NPAD_LIFO_FULL_KEY));
        // The position wraps at the 17 slots while the count stops at 16, one below the capacity.
        // Push 17 lands in slot 0 with count 16, and push 20 lands in slot 3.
        ASSERT_EQ(h.index, (uint64_t)m % 17) << m;
        ASSERT_EQ(h.count, (uint64_t)std::min(m, 16)) << m;
    }
    EXPECT_EQ(head(HID_TOUCH_LIFO).index, 3u);
    EXPECT_EQ(head(HID_TOUCH_LIFO).count, 16u);
    // Each entry holds 2n for the update n that wrote it, and sampling number n; the
    // newest is update 20, the one before it 19, round the ring.
    for (int back = 0; back < 16; back++) {
        // Adding 17 keeps the left side of % from going negative, which in C++ would give a
        // negative slot. With back = 3 this is slot 0, and with back = 4 it is slot 16. The
        // sixteen steps cover updates 20 down to 5 and leave out slot 4, the one the next push
        // overwrites.
        int k = (3 - back + 17) % 17;
        Entry e = entry(npad(0, NPAD_LIFO_FULL_KEY), HID_BUTTON_ENTRY, k);
        EXPECT_EQ(e.seq, 2u * (20 - back)) << k;
        EXPECT_EQ(e.u64(0), 20u - back) << k;
    }
}

TEST_F(Hid, EachStyleFillsItsOwnLifo)
{
    struct Case {
        const char *name;
        PadKind kind;
        uint32_t style, attributes, device_type, footer;
        uint64_t properties;
    } cases[] = {
        {"full key", KIV_PAD_FULL_KEY, HID_STYLE_FULL_KEY, 1, 1, 12, 0x680F},
        {"two Joy-Cons", KIV_PAD_JOY_DUAL, HID_STYLE_JOY_DUAL, 21, 0x30, 5, 0x680F},
        {"left Joy-Con", KIV_PAD_JOY_LEFT, HID_STYLE_JOY_LEFT, 5, 0x10, 9, 0x480F},
        {"right Joy-Con", KIV_PAD_JOY_RIGHT, HID_STYLE_JOY_RIGHT, 17, 0x20, 11, 0x280F},
    };
    // A left Joy-Con held sideways maps its stick (x, y) to (y, -x), so (1000, 2000) becomes
    // (2000, -1000). A right one maps to (-y, x), so (3000, 4000) becomes (-4000, 3000). The other
    // stick's values pass through unturned.
    const int32_t as_is[4] = {1000, 2000, 3000, 4000}, turned_left[4] = {2000, -1000, 3000, 4000},
                  turned_right[4] = {1000, 2000, -4000, 3000};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // plug replaces the whole pad state, so it has to come before the buttons and sticks are
        // set. It also takes the style lock itself, which is why it stands outside the locked
        // block. Player index 2 is the second element of g_pad_extra, because index 0 is g_pad.
        plug(2, c.kind, 40);
        input_style_lock();
        g_pad_extra[1].buttons = NPAD_A | NPAD_MINUS;
        g_pad_extra[1].lx = 1000;
        g_pad_extra[1].ly = 2000;
        g_pad_extra[1].rx = 3000;
        g_pad_extra[1].ry = 4000;
        input_style_unlock();
        hid_update();
        Header h = header(2);
        EXPECT_EQ(h.style, c.style);
        EXPECT_EQ(h.device_type, c.device_type);
        EXPECT_EQ(h.footer, c.footer);
        EXPECT_EQ(h.properties, c.properties);
        // The comparison relies on the numeric order of the style constants: both single Joy-Con
        // styles are larger than full key and Joy-Con pair. Single ones are expected to have
        // assignment 1, the others 0.
        EXPECT_EQ(h.assignment, c.style >= HID_STYLE_JOY_LEFT ? 1u : 0u);
        for (int l = 0; l < 4; l++) {
            SCOPED_TRACE(l);
            Entry e = entry(npad(2, kButtonLifos[l]), HID_BUTTON_ENTRY);
            EXPECT_EQ(e.u64(0), g_hid.samp);
            // A lifo of another style still advances with each update, but with a blank state.
            // From the second case on, this also proves that the buttons of the previous case's
            // style do not linger in its newest entry.
            if (kButtonStyles[l] != c.style) {
                EXPECT_TRUE(e.zero_after_sampling());
                continue;
            }
            // Offsets count from after the sequence word: sampling number at 0, buttons at 8, the
            // four axes from 16, attributes at 32 and a word that stays zero at 36.
            EXPECT_EQ(e.u32(32), c.attributes);
            EXPECT_EQ(e.u32(36), 0u);
            // The front end gives a single Joy-Con's own buttons only; held sideways, its
            // stick turns a quarter with it.
            EXPECT_EQ(e.u64(8) & 0xFFFF, NPAD_A | NPAD_MINUS);
            const int32_t *want = c.kind == KIV_PAD_JOY_LEFT    ? turned_left
                                  : c.kind == KIV_PAD_JOY_RIGHT ? turned_right
                                                                : as_is;
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(e.i32(16 + 4 * k), want[k]) << "axis " << k;
        }
        EXPECT_EQ(head(npad(2, NPAD_LIFO_HANDHELD)).capacity, 0u);
    }
    // A player without a controller still gets an entry in each of its four button lifos.
    plug(2, KIV_PAD_FULL_KEY, 0, false);
    hid_update();
    EXPECT_EQ(header(2).style, 0u);
    for (uint64_t l : kButtonLifos) {
        Entry e = entry(npad(2, l), HID_BUTTON_ENTRY);
        EXPECT_EQ(e.u64(0), g_hid.samp);
        EXPECT_TRUE(e.zero_after_sampling());
    }
}

TEST_F(Hid, StickDirectionBits)
{
    // Bits 16 to 19 are left, up, right and down of the left stick, and bits 20 to 23 the same for
    // the right one. A bit needs a value strictly beyond 16000: lx = 16001 sets bit 18, while lx =
    // 16000 sets nothing.
    struct Case {
        const char *name;
        int32_t lx, ly, rx, ry;
        uint64_t bits;
    } cases[] = {
        {"centred", 0, 0, 0, 0, 0},
        {"exactly at the threshold", 16000, -16000, -16000, 16000, 0},
        {"just past it", 16001, -16001, -16001, 16001,
         1ull << 18 | 1ull << 19 | 1ull << 20 | 1ull << 21},
        {"left stick up and left", -32767, 32767, 0, 0, 1ull << 16 | 1ull << 17},
        {"right stick right and down", 0, 0, 20000, -20000, 1ull << 22 | 1ull << 23},
    };
    for (const Case &c : cases) {
        input_style_lock();
        g_pad.buttons = NPAD_X;
        g_pad.lx = c.lx, g_pad.ly = c.ly, g_pad.rx = c.rx, g_pad.ry = c.ry;
        input_style_unlock();
        hid_update();
        Buttons b = buttons(0, NPAD_LIFO_FULL_KEY);
        EXPECT_EQ(b.buttons, NPAD_X | c.bits) << c.name;
        EXPECT_EQ(b.lx, c.lx) << c.name;
        EXPECT_EQ(b.ry, c.ry) << c.name;
    }
}

TEST_F(Hid, TheHandheldEntryIsPlayerOnesDeviceAsItIs)
{
    g_opt_docked = 0;
    hid_update();
    Header h = header(8);
    EXPECT_EQ(h.style, HID_STYLE_HANDHELD);
    EXPECT_EQ(h.device_type, 12u);
    EXPECT_EQ(h.footer, 4);
    EXPECT_EQ(h.properties, 0x680Fu);
    input_style_lock();
    g_pad.buttons = NPAD_B;
    g_pad.lx = 30000; // no direction bit here
    input_style_unlock();
    hid_update();
    // Entry 8 carries the same state in its handheld and its full-key lifo, so a reader of either
    // sees the same buttons.
    for (uint64_t l : {NPAD_LIFO_HANDHELD, NPAD_LIFO_FULL_KEY}) {
        Buttons b = buttons(8, l);
        EXPECT_EQ(b.buttons, NPAD_B);
        EXPECT_EQ(b.lx, 30000);
        EXPECT_EQ(b.attributes, 21u);
        EXPECT_EQ(b.sampling, g_hid.samp);
    }
    // Player 1's own entry is filled from the same pad in the same update, but there 30000 is past
    // the 16000 threshold and adds bit 18.
    EXPECT_EQ(buttons(0, NPAD_LIFO_FULL_KEY).buttons, NPAD_B | 1ull << 18);
    // Docked again at run time: gone at the next refresh, its lifos keep getting entries.
    g_opt_docked = 1;
    hid_update();
    EXPECT_EQ(header(8).style, 0u);
    Entry e = entry(npad(8, NPAD_LIFO_HANDHELD), HID_BUTTON_ENTRY);
    EXPECT_EQ(e.u64(0), g_hid.samp);
    EXPECT_TRUE(e.zero_after_sampling());
    // A game that does not list the handheld id has none either.
    g_opt_docked = 0;
    ASSERT_EQ(supported_ids({0, 1}).rc, 0u);
    EXPECT_EQ(header(8).style, 0u);
}

TEST_F(Hid, DeclaredStylesDecideWhatAFullKeyControllerIs)
{
    struct Case {
        const char *name;
        uint32_t supported, player1, player2;
    } cases[] = {
        {"everything", 0x7F, HID_STYLE_FULL_KEY, HID_STYLE_FULL_KEY},
        {"joy dual only: a full-key controller shows as one", HID_STYLE_JOY_DUAL,
         HID_STYLE_JOY_DUAL, HID_STYLE_JOY_DUAL},
        {"handheld only: nobody", HID_STYLE_HANDHELD, 0, 0},
        {"left Joy-Cons only: player 1 is not full key", HID_STYLE_JOY_LEFT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plug(1, KIV_PAD_FULL_KEY, 7);
        // No hid_update follows, so the headers checked next show that the command itself
        // re-evaluates the connected controllers against the new set.
        ASSERT_EQ(styles(c.supported).rc, 0u);
        EXPECT_EQ(header(0).style, c.player1);
        EXPECT_EQ(header(1).style, c.player2);
    }
    // A two-Joy-Con device on player 1 with only full key declared falls back to full key.
    plug(0, KIV_PAD_JOY_DUAL, 9);
    ASSERT_EQ(styles(HID_STYLE_FULL_KEY).rc, 0u);
    EXPECT_EQ(header(0).style, HID_STYLE_FULL_KEY);
}

TEST_F(Hid, StyleChangesSignalTheirEventAndTheHoldTypeRewritesSingleHeadersOnly)
{
    plug(1, KIV_PAD_JOY_LEFT, 3);
    plug(2, KIV_PAD_FULL_KEY, 4);
    hid_update();
    // Plugging in players 2 and 3 changed their styles and so signalled their events. Clearing
    // them here leaves the next change, player 4's, as the one that can set an event.
    for (KEvent *e : g_hid.style_ev)
        kevent_clear(e);
    plug(3, KIV_PAD_JOY_RIGHT, 5);
    hid_update();
    for (int i = 0; i < HID_NPAD_ENTRIES; i++)
        EXPECT_EQ(g_hid.style_ev[i]->signaled, i == 3) << i;
    kevent_clear(g_hid.style_ev[3]);

    // Horizontal: the single Joy-Cons' headers change, nothing else, no event.
    uint32_t full_before = shm32(npad(2, NPAD_DEVICE_TYPE));
    // The second 8-byte value is the hold type, 1 for horizontal, and command 121 reads it back
    // below. The headers change within the call: the left Joy-Con's footer goes from 9 to 8 and
    // the right one's from 11 to 10. Their styles stay the same, so no event is due.
    ASSERT_EQ(pid_call(120, le(0, 8) + le(1, 8)).rc, 0u);
    EXPECT_EQ(header(1).footer, 8);
    EXPECT_EQ(header(1).properties, 0x500Fu);
    EXPECT_EQ(header(3).footer, 10);
    EXPECT_EQ(header(3).properties, 0x300Fu);
    EXPECT_EQ(header(2).footer, 12);
    EXPECT_EQ(shm32(npad(2, NPAD_DEVICE_TYPE)), full_before);
    for (KEvent *e : g_hid.style_ev)
        EXPECT_EQ(e->signaled, 0);
    EXPECT_EQ(pid_call(121, le(0, 8)).u64(), 1u);
}

TEST_F(Hid, FingersReachTheTouchLifo)
{
    g_touch.down = 1u << 1 | 1u << 4;
    g_touch.x[1] = 640, g_touch.y[1] = 360;
    g_touch.x[4] = 1279, g_touch.y[4] = 0;
    hid_update();
    Entry e = entry(HID_TOUCH_LIFO, HID_TOUCH_ENTRY);
    EXPECT_EQ(e.u64(0), g_hid.samp);
    ASSERT_EQ(e.u64(8), 2u);
    const uint32_t want[2][4] = {{1, 1, 640, 360}, {1, 4, 1279, 0}};
    // Touches start at byte 16 and take 40 bytes each, with an 8-byte time before attributes,
    // finger, x and y. For t = 1 and k = 2 the offset is 16 + 40 + 8 + 8 = 72, the second touch's
    // x.
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(e.u32(16 + 40 * t + 8 + 4 * k), want[t][k]) << t << " " << k;
    g_touch.down = 0;
    // The fingers were down for a single update, so the first update after the lift still holds
    // them with attributes 0. The second reports the end with attributes 2, and the third drops
    // them.
    hid_update();
    hid_update();
    e = entry(HID_TOUCH_LIFO, HID_TOUCH_ENTRY);
    ASSERT_EQ(e.u64(8), 2u);
    EXPECT_EQ(e.u32(16 + 8), 2u) << "ended";
    hid_update();
    EXPECT_EQ(entry(HID_TOUCH_LIFO, HID_TOUCH_ENTRY).u64(8), 0u);
    // Keyboard, mouse and debug pad: an entry each update with only its sampling number.
    for (auto [lifo, size] : {std::pair{HID_KEYBOARD_LIFO, HID_KEYBOARD_ENTRY},
                              {HID_MOUSE_LIFO, HID_MOUSE_ENTRY},
                              {HID_DEBUG_PAD_LIFO, HID_DEBUG_PAD_ENTRY}}) {
        // The size must be the lifo's own, since entry() finds slot k at the header plus k times
        // the size.
        Entry k = entry(lifo, size);
        EXPECT_EQ(k.u64(0), g_hid.samp);
        EXPECT_TRUE(k.zero_after_sampling());
    }
}

TEST_F(Hid, MotionReachesTheSixAxisLifos)
{
    // Player 1 turning about z, flat; player 2 a two-Joy-Con device with both sensors.
    input_style_lock();
    g_pad.motion[0] = PadMotion{{0, 0, -1}, {0, 0, 2}, 1};
    input_style_unlock();
    // plug resets the pad, so the two sensors are set after it.
    plug(1, KIV_PAD_JOY_DUAL, 11);
    input_style_lock();
    g_pad_extra[0].motion[0] = PadMotion{{0, 0, -1}, {0.5f, 0, 0}, 1};
    g_pad_extra[0].motion[1] = PadMotion{{0, 0, -1}, {0, 0.25f, 0}, 1};
    input_style_unlock();
    float angle = 0;
    for (int i = 0; i < 10; i++) {
        hid_update();
        Entry e = entry(npad(0, NPAD_SIX_FULL_KEY), HID_SIXAXIS_ENTRY);
        EXPECT_EQ(e.u64(8), g_hid.samp);
        EXPECT_LE(e.u64(0), 100000000u);
        // The expected angle is built from the time step each entry reports, not from an assumed
        // frame rate, so the test holds however fast the loop runs. At 2 rad/s a step of 5,000,000
        // ns adds 0.01 rad.
        angle += 2 * (float)(e.u64(0) * 1e-9);
        EXPECT_NEAR(e.f32(36), 2, 1e-6) << "raw angular velocity z";
        EXPECT_NEAR(e.f32(48), angle, 1e-4) << "angle z";
        // The matrix is the turn about z by that angle.
        EXPECT_NEAR(e.f32(52), cosf(angle), 1e-4);
        EXPECT_NEAR(e.f32(52 + 12), sinf(angle), 1e-4);
        EXPECT_EQ(e.u32(88), 1u);
    }
    Entry left = entry(npad(1, NPAD_SIX_JOY_DUAL_LEFT), HID_SIXAXIS_ENTRY);
    Entry right = entry(npad(1, NPAD_SIX_JOY_DUAL_RIGHT), HID_SIXAXIS_ENTRY);
    // Each sensor turns about a different axis, x at offset 28 and y at 32, so swapped lifos would
    // fail here.
    EXPECT_EQ(left.f32(28), 0.5f);
    EXPECT_EQ(right.f32(32), 0.25f);
    for (uint64_t other : {NPAD_SIX_FULL_KEY, NPAD_SIX_JOY_LEFT, NPAD_SIX_JOY_RIGHT}) {
        Entry e = entry(npad(1, other), HID_SIXAXIS_ENTRY);
        EXPECT_EQ(e.u64(8), g_hid.samp);
        // zero_after_sampling does not fit this layout: the time step comes first and the sampling
        // number sits at byte 8. The loop therefore starts at 16 and the time step is checked
        // separately.
        for (size_t b = 16; b < e.state.size(); b++)
            ASSERT_EQ(e.state[b], 0) << "a lifo of another style is zero but its number";
        EXPECT_EQ(e.u64(0), 0u);
    }
}

} // namespace
