// Library applets as the game meets them on a domain session: storages pushed into an
// accessor, the answers popped out (software keyboard, controller support, user
// selection, the neutral records), and the inline keyboard's request/reply exchange.
#include "nx/hle/services/applet_lib.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/services/applet_fixture.h"
#include "nx/hle/services/hid.h"

namespace {

using namespace amtest;

// Exercises the library applets by writing bytes into storages, pushing these into an accessor and
// comparing the popped answers byte by byte. The fixture opens the applet creator on one domain
// session, and its helpers create, fill and read storages through that session. They share the
// guest memory at BUF, so each transfer overwrites the bytes of the one before. The keyboard takes
// its text from KIV_SWKBD_TEXT, which is cleared around each test so that no setting leaks into
// the next. The two text conversion tests need none of this and call their functions directly.
typedef std::vector<uint8_t> Bytes;

// Gives the raw bytes of the units without a terminator: u"abc" becomes 6 bytes.
Bytes units(std::u16string s)
{
    Bytes b(2 * s.size());
    if (!b.empty())
        memcpy(b.data(), s.data(), b.size());
    return b;
}

// Answers 0 when the four bytes do not all lie in b: a 24-byte record can be read up to offset 20,
// and an empty one reads as 0 everywhere.
uint32_t at32(const Bytes &b, size_t off)
{
    uint32_t v = 0;
    if (b.size() >= off + 4)
        memcpy(&v, &b[off], 4);
    return v;
}

// Writes without a bounds check, so b must already hold at least off + 4 bytes.
void put32(Bytes &b, size_t off, uint32_t v)
{
    memcpy(&b[off], &v, 4);
}

class LibApplet : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
        svc_hid_init();
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 1;
        unsetenv("KIV_SWKBD_TEXT");
        // The connected flags outlive a test, so players left over from an earlier one would
        // change the controller counts.
        for (int i = 0; i < HID_PLAYERS; i++)
            player_pad(i)->connected = 0;
        am_init();
        // A domain is needed because push() sends a storage as an object id, which has a meaning
        // only within the same session.
        Obj proxy = cl.proxy(true);
        creator = cl.get(proxy, 11);
        ASSERT_TRUE(creator);
    }
    void TearDown() override { unsetenv("KIV_SWKBD_TEXT"); }

    Obj accessor(uint32_t id, uint32_t mode)
    {
        // The arguments are two little-endian words, id then mode: accessor(17, 1) sends 11 00 00
        // 00 01 00 00 00.
        Bytes a = le(id, 4);
        for (uint8_t b : le(mode, 4))
            a.push_back(b);
        return cl.get(creator, 0, a);
    }
    Obj storage(const Bytes &bytes)
    {
        // Command 10 means two things here: on the creator it makes a storage of the given size,
        // on the storage's accessor it writes the A buffer at the offset in the arguments, 0. The
        // bytes must fit the 0x10000 mapped at BUF.
        Obj s = cl.get(creator, 10, le(bytes.size(), 8));
        Obj acc = cl.get(s, 0);
        memcpy(g_mem + BUF, bytes.data(), bytes.size());
        Req r;
        r.cmd = 10;
        r.args = le(0, 8);
        r.a = {{BUF, bytes.size()}};
        r.x = {{0, 0}};
        EXPECT_EQ(cl.call(acc, r).rc, 0u);
        // The storage itself is returned, not its accessor, since the storage is what gets pushed.
        return s;
    }
    Bytes contents(Obj s)
    {
        Obj acc = cl.get(s, 0);
        // The size is asked first, so the read buffer covers exactly the whole storage.
        uint64_t size = cl.call(acc, 0).u64();
        EXPECT_LE(size, 0x8000u);
        Req r;
        r.cmd = 11;
        r.args = le(0, 8);
        r.b = {{BUF, size}};
        EXPECT_EQ(cl.call(acc, r).rc, 0u);
        return Bytes(g_mem + BUF, g_mem + BUF + size);
    }
    // Pops one channel: the storage's bytes, or nothing with *rc set.
    Bytes pop(Obj acc, bool interactive, uint32_t *rc = nullptr)
    {
        // 104 pops the interactive channel and 101 the normal one.
        Answer a = cl.call(acc, interactive ? 104 : 101);
        if (rc)
            *rc = a.rc;
        // A null object in a successful reply also gives empty bytes, so a caller that must tell
        // it from a refusal passes rc.
        return a.rc == 0 && !a.objs.empty() && a.objs[0] ? contents(a.objs[0]) : Bytes{};
    }

    // The framework builds a new fixture for each test, so the destructor of cl releases the
    // sessions one test has kept before the next begins.
    Client cl;
    Obj creator;
};

TEST(SwkbdText, DecodesStrictUtf8IntoUtf16)
{
    // Each byte of a malformed sequence becomes its own U+FFFD, so ED A0 80 gives three. A
    // character beyond U+FFFF takes two units and is dropped whole when only one is left, never
    // split.
    struct Case {
        const char *what, *text;
        uint32_t max;
        std::u16string want;
    } cases[] = {
        {"ascii", "abc", 1001, u"abc"},
        {"cut at the maximum", "abcdef", 3, u"abc"},
        {"never above 1001 units", "", 5000, u""},
        {"two- and three-byte forms", "\xC3\xA9\xE2\x82\xAC", 10, u"\u00E9\u20AC"},
        {"an emoji fits as a pair", "\xF0\x9F\x98\x80", 2, u"\xD83D\xDE00"},
        {"an emoji does not fit one unit", "\xF0\x9F\x98\x80", 1, u""},
        {"an overlong NUL is two bad bytes", "\xC0\x80", 10, u"\uFFFD\uFFFD"},
        {"an encoded surrogate is three bad bytes", "\xED\xA0\x80", 10, u"\uFFFD\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xE0\x80\xAF", 10, u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 10, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a cut sequence before ASCII", "\xE2\x82x", 10, u"\uFFFD\uFFFDx"},
        {"a stray continuation byte", "a\x80z", 10, u"a\uFFFDz"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The record is a 4-byte result, up to 1001 units and a terminator: 4 + 2002 + 2 = 2008.
        Bytes rec(2008, 0);
        EXPECT_EQ(swkbd_text(rec.data(), c.text, c.max), c.want.size());
        EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 4 + 2 * c.want.size()), units(c.want));
        // The unit after the text must still be 0, which catches a conversion that writes past the
        // count it returns.
        EXPECT_EQ(at32(rec, 4 + 2 * c.want.size()) & 0xFFFF, 0u);
    }
    // 1001 units at most, whatever the text's length.
    std::string big(3000, 'x');
    Bytes rec(2008, 0);
    EXPECT_EQ(swkbd_text(rec.data(), big.c_str(), 5000), 1001u);
}

TEST(SwkbdText, EncodesUtf16AsUtf8)
{
    struct Case {
        const char *what;
        std::u16string in;
        std::string want;
    } cases[] = {
        {"mixed", u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
        {"a pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"a lone high surrogate", u"\xD83Dx", "\xEF\xBF\xBDx"},
        {"a lone low surrogate", u"\xDE00", "\xEF\xBF\xBD"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> in(c.in.begin(), c.in.end());
        // Padding with zeros ends the text and gives the converter its full 501 units plus a
        // terminator.
        in.resize(502, 0);
        // A unit needs at most 3 bytes of UTF-8 and a pair needs 4 for its two, so 501 * 3 + 1 =
        // 1504 bytes always suffice.
        char out[1504];
        swkbd_utf8(out, in.data());
        EXPECT_EQ(std::string(out), c.want);
    }
    // None of the 600 units is zero, so only the converter's own limit can end the loop.
    std::vector<uint16_t> many(600, 'y');
    char out[1504];
    swkbd_utf8(out, many.data());
    EXPECT_EQ(strlen(out), 501u); // stops after 501 units
}

// The keyboard configuration: maximum, minimum and the UTF-8 output flag.
Bytes swkbd_config(uint32_t max, uint32_t min, bool utf8)
{
    Bytes c(958, 0);
    put32(c, 940, max);
    put32(c, 944, min);
    // The flag is the last byte of the record, so a shorter configuration cannot carry it.
    c[957] = utf8;
    return c;
}

TEST_F(LibApplet, SoftwareKeyboardAnswersWithTheTextOfTheSetting)
{
    // Text below the minimum sets result 1 but still comes back in the record. A minimum above the
    // maximum is held down to it: with maximum 3 and minimum 10, "abcdef" is cut to "abc" and
    // accepted.
    struct Case {
        const char *what;
        const char *env; // null: unset
        Bytes config;
        uint32_t result;
        Bytes text;
    } cases[] = {
        {"accepted", "abc", swkbd_config(0, 0, false), 0, units(u"abc")},
        {"shorter than the minimum", "abc", swkbd_config(0, 5, false), 1, units(u"abc")},
        {"cut at the maximum", "abcdef", swkbd_config(3, 0, false), 0, units(u"abc")},
        {"maximum 0 keeps 1001", "abcdef", swkbd_config(0, 0, false), 0, units(u"abcdef")},
        {"minimum above the maximum", "abcdef", swkbd_config(3, 10, false), 0, units(u"abc")},
        {"UTF-8 output", "h\xC3\xA9!", swkbd_config(0, 0, true), 0, Bytes{'h', 0xC3, 0xA9, '!'}},
        {"a short configuration is not read", "abcdef", Bytes(100, 0xFF), 0, units(u"abcdef")},
        {"no text and no host dialog", nullptr, swkbd_config(0, 0, false), 1, Bytes{}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env)
            setenv("KIV_SWKBD_TEXT", c.env, 1);
        else
            unsetenv("KIV_SWKBD_TEXT");
        Obj acc = accessor(17, 0);
        ASSERT_TRUE(acc);
        // The 32 bytes of common arguments go in before the configuration, in the order the game
        // module uses too.
        EXPECT_EQ(cl.push(acc, 100, storage(Bytes(32, 0))), 0u);
        EXPECT_EQ(cl.push(acc, 100, storage(c.config)), 0u);
        EXPECT_EQ(cl.call(acc, 10).rc, 0u); // start
        Bytes out = pop(acc, false);
        // This must stop the test on a wrong size, because the iterators below reach into the
        // record.
        ASSERT_EQ(out.size(), 2008u);
        EXPECT_EQ(at32(out, 0), c.result);
        EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 4 + c.text.size()), c.text);
        // All 2004 bytes after the result are accounted for: what the text does not fill must be
        // zero.
        EXPECT_EQ(Bytes(out.begin() + 4 + c.text.size(), out.end()),
                  Bytes(2004 - c.text.size(), 0));
        uint32_t rc = 0;
        pop(acc, false, &rc);
        EXPECT_EQ(rc, 0x480u); // once
        pop(acc, true, &rc);
        EXPECT_EQ(rc, 0x480u);
    }
}

TEST_F(LibApplet, AccessorEventsAndInfo)
{
    // The answer of 0x15 waits on the interactive channel, so its event 106 is signalled from the
    // start, while a keyboard in mode 0 has nothing there. The keyboard's normal event 105 is
    // signalled before any input is pushed.
    Obj kbd = accessor(17, 0), other = accessor(0x15, 2);
    EXPECT_FALSE(event_signalled(cl.call(kbd, 106).copy.at(0)));
    EXPECT_TRUE(event_signalled(cl.call(other, 106).copy.at(0)));
    EXPECT_TRUE(event_signalled(cl.call(kbd, 105).copy.at(0)));
    EXPECT_TRUE(event_signalled(cl.call(other, 0).copy.at(0)));
    // An applet that has its answer ready already counts as finished, unlike the inline keyboard,
    // which answers 0 here until it is told to end.
    EXPECT_EQ(cl.call(other, 1).args.at(0), 1);
    Answer info = cl.call(other, 120);
    EXPECT_EQ(info.u32(0), 0x15u);
    EXPECT_EQ(info.u32(4), 2u);
    EXPECT_EQ(cl.call(other, 50).rc, 0x3480Bu); // declares one byte
    EXPECT_EQ(cl.call(other, 3, le(0, 16)).rc, 0u);
}

TEST_F(LibApplet, NeutralAnswersOfTheOtherApplets)
{
    struct Case {
        uint32_t id;
        bool interactive;
        size_t size;
    } cases[] = {
        {0x15, true, 16},    {0x13, false, 4112}, {0x14, false, 4112}, {0x17, false, 4112},
        {0x19, false, 4112}, {0x0A, false, 16},   {0x0C, true, 16},    {0x1A, false, 16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Nothing is pushed first: these answers do not depend on input.
        Obj acc = accessor(c.id, 0);
        Bytes out = pop(acc, c.interactive);
        // The parentheses matter: Bytes(16, 0) is sixteen zeros, while braces would make the two
        // bytes 16 and 0.
        EXPECT_EQ(out, Bytes(c.size, 0));
        uint32_t rc = 0;
        pop(acc, c.interactive, &rc);
        EXPECT_EQ(rc, 0x480u);
    }
    Bytes user = pop(accessor(16, 0), false);
    ASSERT_EQ(user.size(), 24u);
    EXPECT_EQ(Bytes(user.begin(), user.begin() + 8), Bytes(8, 0));
    // The record is 8 zero bytes followed by the 16 bytes of the user id, 24 in all.
    EXPECT_EQ(memcmp(user.data() + 8, g_user_id, 16), 0);
}

TEST_F(LibApplet, ControllerSupportCountsTheConnectedPlayers)
{
    // With players 3 and 5 connected and a minimum of 2, the answer counts 2 and names the lowest,
    // 3. With too few, count and player are both 0 and the result is 2.
    struct Case {
        const char *what;
        std::vector<int> connected;
        int8_t min;
        uint8_t count;
        uint32_t player, result;
    } cases[] = {
        {"enough players", {3, 5}, 2, 2, 3, 0},
        {"too few players", {0}, 2, 0, 0, 2},
        {"no minimum", {}, 0, 0, 0, 0},
        {"a negative minimum", {7}, -1, 1, 7, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < HID_PLAYERS; i++)
            player_pad(i)->connected = 0;
        for (int i : c.connected)
            player_pad(i)->connected = 1;
        Obj acc = accessor(12, 0);
        cl.push(acc, 100, storage(Bytes(8, 0)));
        // The minimum is the first byte of the last storage pushed. -1 travels as 0xFF and has to
        // be read as signed: taken as 255, the one connected player would be too few.
        cl.push(acc, 100, storage(Bytes{(uint8_t)c.min, 0, 0, 0}));
        Bytes out = pop(acc, false);
        ASSERT_EQ(out.size(), 12u);
        EXPECT_EQ(out[0], c.count);
        EXPECT_EQ(at32(out, 4), c.player);
        EXPECT_EQ(at32(out, 8), c.result);
        uint32_t rc = 0;
        pop(acc, false, &rc);
        EXPECT_EQ(rc, 0x480u);
    }
}

TEST_F(LibApplet, PushInDataKeepsTheFirstEight)
{
    // The controller-support minimum comes from the last object kept: the ninth, asking
    // for five players, is dropped.
    g_pad.connected = 1;
    Obj acc = accessor(12, 0);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(cl.push(acc, 100, storage(Bytes{1})), 0u);
    // The push still reports success although the object is dropped, so the caller cannot tell
    // from the result code.
    EXPECT_EQ(cl.push(acc, 100, storage(Bytes{5})), 0u);
    Bytes out = pop(acc, false);
    // One player meets the minimum of 1 from the eighth push. Had the ninth been kept, 1 of 5
    // would give result 2.
    EXPECT_EQ(at32(out, 8), 0u);
    EXPECT_EQ(out[0], 1);
}

TEST_F(LibApplet, PushesNeedOneDomainObject)
{
    Obj acc = accessor(17, 1);
    Obj s = storage(Bytes(8, 0));
    Req two;
    two.cmd = 100;
    // Two valid ids are refused just like none at all: the number of objects must be exactly one.
    two.in_objs = {s.id, s.id};
    EXPECT_EQ(cl.call(acc, two).rc, 0x1D60Au);
    two.cmd = 103;
    EXPECT_EQ(cl.call(acc, two).rc, 0x1D60Au);
    Req none;
    none.cmd = 100;
    EXPECT_EQ(cl.call(acc, none).rc, 0x1D60Au);

    // On a plain session there is no object to take.
    Obj plain_creator = cl.get(cl.proxy(false), 11);
    // One 8-byte value covers both words: id 0x0A in the low half and mode 0 in the high half.
    Obj plain = cl.get(plain_creator, 0, le(0x0A, 8));
    ASSERT_TRUE(plain);
    EXPECT_EQ(cl.call(plain, 100).rc, 0x20Au);
    Req with_buffer;
    with_buffer.cmd = 103;
    with_buffer.a = {{BUF, 4}};
    EXPECT_EQ(cl.call(plain, with_buffer).rc, 0x3480Bu);
    // A pushed object that is not a storage is refused by the inline keyboard.
    Req creator_obj;
    creator_obj.cmd = 103;
    // The creator is a live object of the same domain, so its id is found and it is the kind of
    // object that leads to the refusal.
    creator_obj.in_objs = {creator.id};
    EXPECT_EQ(cl.call(acc, creator_obj).rc, 0x3EE80u);
}

// An inline-keyboard Calc request in the current layout.
Bytes calc(uint64_t flags, std::u16string text = u"", bool utf8 = false, int32_t max = 0,
           int32_t min = 0)
{
    // The text starts at 148 and the UTF-8 byte sits at 1160, which leaves room for 506 units.
    // Nothing here checks that, so longer text would run into the fields behind it.
    Bytes r(1260, 0);
    put32(r, 0, 10);
    // The 64-bit flags start at offset 12, which is not a multiple of 8, hence a copy rather than
    // a store through a pointer.
    memcpy(&r[12], &flags, 8);
    put32(r, 60, (uint32_t)max);
    put32(r, 64, (uint32_t)min);
    memcpy(&r[148], text.data(), 2 * text.size());
    r[1160] = utf8;
    return r;
}

// request(13, {1}) is the five bytes 0D 00 00 00 01, while request(13) is just the four of the
// type.
Bytes request(uint32_t type, Bytes tail = {})
{
    Bytes r = le(type, 4);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// The size is that of the whole storage, including the 8 bytes of state and type: a reply of size
// 9 has one byte of payload.
struct InlineReply {
    uint32_t state, type;
    size_t size;
};

TEST_F(LibApplet, InlineKeyboardExchange)
{
    // Flag 0x01 brings the reply {1, 0, 9}, and 0x04 starts a text entry that runs from {3, 1, 8}
    // to {1, 1, 8}. Request 13 with 1 swaps the change reply for one a byte longer, 1029 instead
    // of 1028. The UTF-8 choice lasts: it is made in the first Calc and still shapes the replies
    // to the second. Type 99 is accepted but gets no reply, so five requests there yield four.
    struct Case {
        const char *what;
        const char *env;
        std::vector<Bytes> requests;
        std::vector<InlineReply> replies;
        std::u16string text; // of the last text reply
        bool exited = false;
    } cases[] = {
        {"accepted",
         "hi",
         {calc(0x01), calc(0x04)},
         {{1, 0, 9}, {3, 1, 8}, {3, 2, 1028}, {3, 5, 1016}, {1, 1, 8}},
         u"hi"},
        {"accepted, UTF-8 and the longer change reply",
         "h\xC3\xA9",
         {request(13, {1}), calc(0x01 | 0x20, u"", true), calc(0x04)},
         {{1, 0, 9}, {3, 1, 8}, {3, 15, 2029}, {3, 9, 2016}, {1, 1, 8}},
         u"h\u00E9"},
        {"the longer change reply in UTF-16",
         "ok",
         {request(13, {1}), calc(0x04)},
         {{3, 1, 8}, {3, 13, 1029}, {3, 5, 1016}, {1, 1, 8}},
         u"ok"},
        {"shorter than the minimum",
         "ab",
         {calc(0x08 | 0x04, u"old", false, 10, 3)},
         {{3, 1, 8}, {3, 6, 8}, {1, 1, 8}},
         u""},
        {"no text and no host dialog",
         nullptr,
         {calc(0x04)},
         {{3, 1, 8}, {3, 6, 8}, {1, 1, 8}},
         u""},
        {"the maximum cuts the text",
         "abcdef",
         {calc(0x04, u"", false, 4)},
         {{3, 1, 8}, {3, 2, 1028}, {3, 5, 1016}, {1, 1, 8}},
         u"abcd"},
        {"the other requests",
         "x",
         {request(6), request(7), request(12), request(99), calc(0x80)},
         {{0, 11, 8}, {0, 10, 8}, {0, 12, 8}, {1, 1, 8}},
         u""},
        {"exit ends the exchange", "x", {request(4), calc(0x01 | 0x04), request(6)}, {}, u"", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env)
            setenv("KIV_SWKBD_TEXT", c.env, 1);
        else
            unsetenv("KIV_SWKBD_TEXT");
        Obj acc = accessor(17, 1);
        uint32_t ev = cl.call(acc, 106).copy.at(0);
        EXPECT_FALSE(event_signalled(ev));
        // All requests are pushed before the first pop, so each row must stay within the queue
        // limits. The Calc in "the other requests" arrives with three replies waiting, the most it
        // may find.
        for (const Bytes &r : c.requests)
            EXPECT_EQ(cl.push(acc, 103, storage(r)), 0u);
        Bytes last_text;
        for (const InlineReply &want : c.replies) {
            // The event stays signalled as long as a reply is waiting and is clear once the queue
            // is empty.
            EXPECT_TRUE(event_signalled(ev));
            Bytes got = pop(acc, true);
            EXPECT_EQ(at32(got, 0), want.state);
            EXPECT_EQ(at32(got, 4), want.type);
            EXPECT_EQ(got.size(), want.size);
            // Replies without text are 8 or 9 bytes, so the size is enough to pick out the text
            // ones. The last of them, type 5 or 9, is the one kept.
            if (want.size > 1000)
                last_text = got;
        }
        uint32_t rc = 0;
        pop(acc, true, &rc);
        EXPECT_EQ(rc, 0x480u);
        EXPECT_FALSE(event_signalled(ev));
        pop(acc, false, &rc);
        EXPECT_EQ(rc, 0x480u); // the normal channel has nothing
        if (!last_text.empty()) {
            bool utf8 = last_text.size() > 2000;
            Bytes want = units(c.text);
            if (utf8) {
                // The setting is UTF-8 already, so its bytes are the expected text. This holds
                // only while no UTF-8 row cuts its text at a maximum.
                std::string s(c.env);
                want.assign(s.begin(), s.end());
            }
            EXPECT_EQ(Bytes(last_text.begin() + 8, last_text.begin() + 8 + want.size() + 2), [&] {
                Bytes w = want;
                w.push_back(0);
                w.push_back(0);
                return w;
            }());
            size_t len_at = 8 + (utf8 ? 2004 : 1004);
            EXPECT_EQ(at32(last_text, len_at), c.text.size());
        }
        EXPECT_EQ(cl.call(acc, 1).args.at(0), c.exited ? 1 : 0);
    }
}

TEST_F(LibApplet, InlineKeyboardRepliesAreBounded)
{
    Obj acc = accessor(17, 3);
    // Each request 6 queues one reply, so eight of them fill the queue.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(cl.push(acc, 103, storage(request(6))), 0u);
    EXPECT_EQ(cl.push(acc, 103, storage(request(6))), 0x3EE80u); // a ninth reply
    EXPECT_EQ(cl.push(acc, 103, storage(calc(0x01))), 0x3EE80u); // more than 3 queued
    for (int i = 0; i < 5; i++)
        pop(acc, true);
    // A single Calc can add five replies when it has both 0x01 and 0x04, and 3 + 5 just fills the
    // eight places. Popping five of eight leaves exactly those three.
    EXPECT_EQ(cl.push(acc, 103, storage(calc(0x01))), 0u); // 3 queued
    // Short requests.
    EXPECT_EQ(cl.push(acc, 103, storage(Bytes{6, 0, 0})), 0x3EE80u);
    // Request 13 needs its one-byte argument; the type alone is refused.
    EXPECT_EQ(cl.push(acc, 103, storage(request(13))), 0x3EE80u);
    Bytes short_calc = calc(0x01);
    short_calc.resize(1120);
    EXPECT_EQ(cl.push(acc, 103, storage(short_calc)), 0x3EE80u);
    // Commands 20 and 25 finish the applet and signal its state event.
    uint32_t st = cl.call(acc, 0).copy.at(0);
    EXPECT_FALSE(event_signalled(st));
    EXPECT_EQ(cl.call(acc, 1).args.at(0), 0);
    EXPECT_EQ(cl.call(acc, 20).rc, 0u);
    EXPECT_TRUE(event_signalled(st));
    EXPECT_EQ(cl.call(acc, 1).args.at(0), 1);
}

// Takes two sizes as calloc does and fails each request.
void *no_memory(size_t, size_t)
{
    return nullptr;
}

TEST_F(LibApplet, OutputThatCannotBeAllocated)
{
    setenv("KIV_SWKBD_TEXT", "abc", 1);
    // The accessors and the request storage are made before the allocator is swapped, because
    // making them needs memory too.
    Obj kbd = accessor(17, 0), user = accessor(16, 0), inl = accessor(17, 1);
    Obj req = storage(calc(0x01));
    am_test_allocator(no_memory);
    // The codes are only collected here and checked after the normal allocator is back.
    uint32_t kbd_rc = cl.call(kbd, 101).rc, user_rc = cl.call(user, 101).rc;
    uint32_t inl_rc = cl.push(inl, 103, req);
    am_test_allocator(nullptr);
    EXPECT_EQ(kbd_rc, 0x3EE80u);
    EXPECT_EQ(user_rc, 0x3EE80u);
    EXPECT_EQ(inl_rc, 0x3EE80u);
    // The channels stay used; the inline keyboard queued nothing.
    EXPECT_EQ(cl.call(kbd, 101).rc, 0x480u);
    // A failed pop uses up the answer: the second try finds an empty channel instead of building
    // the record again.
    EXPECT_EQ(cl.call(user, 101).rc, 0x480u);
    EXPECT_EQ(cl.call(inl, 104).rc, 0x480u);
    // The refused request left the keyboard's queue untouched, so the same storage can be pushed
    // again and now gets its reply.
    EXPECT_EQ(cl.push(inl, 103, req), 0u);
    EXPECT_EQ(at32(pop(inl, true), 4), 0u);
}

TEST_F(LibApplet, OlderCalcLayout)
{
    setenv("KIV_SWKBD_TEXT", "z", 1);
    Obj acc = accessor(17, 1);
    // This layout is 1121 bytes long with the text at 108 and the UTF-8 byte last, at 1120, where
    // the current one has them at 148 and 1160.
    Bytes r(1121, 0);
    put32(r, 0, 10);
    uint64_t flags = 0x08 | 0x20 | 0x01;
    memcpy(&r[12], &flags, 8);
    // Ten bytes are the five units of "start" without a terminator; the zeros already in r end the
    // text.
    memcpy(&r[108], u"start", 10);
    r[1120] = 1; // UTF-8 replies
    EXPECT_EQ(cl.push(acc, 103, storage(r)), 0u);
    EXPECT_EQ(at32(pop(acc, true), 4), 0u);
    // A second Calc asks for text entry with the old layout's maximum at 68.
    put32(r, 68, 1);
    flags = 0x04;
    memcpy(&r[12], &flags, 8);
    setenv("KIV_SWKBD_TEXT", "yes", 1);
    EXPECT_EQ(cl.push(acc, 103, storage(r)), 0u);
    EXPECT_EQ(at32(pop(acc, true), 4), 1u);
    Bytes change = pop(acc, true);
    // Type 7 is the UTF-8 change reply in its shorter form, since request 13 was not sent on this
    // accessor.
    EXPECT_EQ(at32(change, 4), 7u);
    ASSERT_EQ(change.size(), 2028u);
    // The maximum of 1 cuts "yes" to "y", which shows that it was read from offset 68, not from 60
    // as in the current layout.
    EXPECT_EQ(std::string((const char *)&change[8]), "y");
}

} // namespace
