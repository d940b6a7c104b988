// The account services as the game meets them: one user, "Player", who always exists and
// answers every identifier; each command built as a request and answered through the IPC
// layer (CMIF and, where the console allows it, TIPC).
#include <gtest/gtest.h>

#include "nx/hle/services/account.h"
#include "nx/hle/services/svc_call.h"

namespace {

using namespace svccall;

// The one user as the console's client library reads it: two little-endian words.
const std::vector<uint8_t> kUser = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                                    0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
// No byte here equals its counterpart in kUser, so a service that merely echoed the requested
// identifier would fail the comparisons with kUser.
const std::vector<uint8_t> kStranger = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Precondition: the reply holds at least n bytes of arguments, since the range is built from
// iterators without a length check.
std::vector<uint8_t> first(const Answer &a, size_t n)
{
    return std::vector<uint8_t>(a.args.begin(), a.args.begin() + n);
}

// Every test starts with its own account session in acc. Sessions handed out by commands collect
// in held, so a test can use them freely and release none itself.
class Account : public ::testing::Test {
  protected:
    void SetUp() override
    {
        map_guest();
        // RequestShapes relies on this setting for its unlisted command 9999, which is expected to
        // answer 0.
        g_opt_auto_stub_ipc = 1;
        acc = open(new_acc());
    }
    void TearDown() override
    {
        // Runs even after a failed ASSERT in the test body, so the sessions gathered so far are
        // still released, with acc last.
        for (KSession *s : held)
            kobj_unref(&s->o);
        kobj_unref(&acc->o);
    }
    // The object a command hands out, as a session.
    KSession *object(KSession *on, const Req &r)
    {
        // The EXPECTs record a failure but do not return, so a refused command still reaches the
        // lines below. The caller gets null then and has to check it before sending anything to
        // the object.
        Answer a = call(on, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.move.size(), 1u);
        KSession *s = a.move.empty() ? nullptr : session_of(a.move[0]);
        if (s)
            held.push_back(s);
        return s;
    }
    KSession *acc = nullptr;
    std::vector<KSession *> held;
};

TEST_F(Account, TheOneUser)
{
    // Ties the literal to the service's own 16 bytes; the other tests can then compare replies
    // with kUser alone.
    EXPECT_EQ(kUser, std::vector<uint8_t>(g_user_id, g_user_id + 16));
    struct Case {
        const char *name;
        Req r;
        std::vector<uint8_t> reply; // the first bytes of the reply's arguments
    } cases[] = {
        {"user count", req(0), {1, 0, 0, 0}},
        {"the user exists", req(1, kUser), {1}},
        {"an unknown user id is the one user", req(1, kStranger), {1}},
        {"a zero user id is the one user", req(1, std::vector<uint8_t>(16)), {1}},
        {"last opened user", req(4), kUser},
        {"command 6", req(6, kStranger), std::vector<uint8_t>(16)},
        {"the user of a selection", req(51, {0}), kUser},
        {"command 150", req(150), {0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = call(acc, c.r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(first(a, c.reply.size()), c.reply);
    }
}

// Each want covers the whole buffer offered. Command 2 into 32 bytes gives the identifier and 16
// zeros; into 8 bytes, too few for one identifier, it gives zeros only.
TEST_F(Account, ListAllUsers)
{
    struct Case {
        uint32_t cmd;
        uint64_t size;
        std::vector<uint8_t> want;
    } cases[] = {
        {2, 32,
         [] {
             std::vector<uint8_t> v = kUser;
             v.resize(32, 0);
             return v;
         }()},
        {2, 8, std::vector<uint8_t>(8, 0)},
        {3, 16, kUser},
        {131, 48,
         [] {
             std::vector<uint8_t> v = kUser;
             v.resize(48, 0);
             return v;
         }()},
        {141, 0, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " into " + std::to_string(c.size));
        // Refilled for each case so that nothing written by the previous one can pass. 64 bytes
        // also cover the guard byte of the largest case, at offset 48.
        fill_guest(BUF_A, 0xAA, 64);
        Req r = req(c.cmd);
        // Size 0 means the request carries no C buffer at all, not an empty one.
        if (c.size)
            r.c = {{BUF_A, c.size}};
        EXPECT_EQ(call(acc, r).rc, 0u);
        EXPECT_EQ(guest(BUF_A, c.want.size()), c.want);
        // The first byte past the buffer must keep its filler: for command 2 into 8 bytes, that is
        // offset 8.
        EXPECT_EQ(g_mem[BUF_A + c.want.size()], 0xAA);
    }
}

TEST_F(Account, ProfileOfAnyIdentifierIsPlayer)
{
    std::vector<uint8_t> base = kUser;
    // Layout of the 56 bytes: identifier at 0, 8-byte time stamp at 16, name from 24, zeros to the
    // end. The zeros also terminate the name, which is copied without its terminator.
    base.resize(56, 0);
    const uint64_t stamp = 1600000000;
    memcpy(&base[16], &stamp, 8);
    memcpy(&base[24], "Player", 6);
    for (const auto &id : {kUser, kStranger}) {
        KSession *p = object(acc, req(5, id));
        ASSERT_TRUE(p);
        EXPECT_EQ(first(call(p, req(1)), 56), base);
        // Get: the user data (128 zero bytes at most) into its C buffer and the base.
        fill_guest(BUF_A, 0xAA, 256);
        Req get = req(0);
        // Larger than the 128 bytes written, so the check of 129 bytes below shows where writing
        // stops: offsets 0 to 127 are zero, 128 is still 0xAA.
        get.c = {{BUF_A, 200}};
        Answer a = call(p, get);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(first(a, 56), base);
        EXPECT_EQ(guest(BUF_A, 129), [] {
            std::vector<uint8_t> v(128, 0);
            v.push_back(0xAA);
            return v;
        }());
        EXPECT_EQ(call(p, req(0)).rc, 0u); // the C buffer is optional
        // No profile image: size 0, and the image buffer is left alone.
        EXPECT_EQ(call(p, req(10)).u32(), 0u);
        Req image = req(11);
        image.b = {{BUF_A, 16}};
        EXPECT_EQ(call(p, image).u32(), 0u);
        EXPECT_EQ(g_mem[BUF_A + 128], 0xAA);
    }
}

TEST_F(Account, OnlineRequestsCompleteAtOnce)
{
    KSession *m = object(acc, req(101, kUser));
    ASSERT_TRUE(m);
    EXPECT_EQ(call(m, req(0)).rc, 0u);
    EXPECT_EQ(call(m, req(1)).u64(), 0x0123456789ABCDEFull);
    KSession *ctx = object(m, req(2));
    ASSERT_TRUE(ctx);
    // The event is signalled before the game waits on it.
    Answer ev = call(ctx, req(0));
    ASSERT_EQ(ev.rc, 0u);
    // The event arrives as a copied handle, unlike the sessions, which object() takes from the
    // moved ones.
    ASSERT_EQ(ev.copy.size(), 1u);
    KEvent *e = (KEvent *)h_get_type(ev.copy[0], KO_EVENT);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->signaled, 1);
    // Closed only after the last use of e, because h_get_type adds no reference that would keep
    // the event alive.
    EXPECT_EQ(h_close(ev.copy[0]), 0u);
    EXPECT_EQ(call(ctx, req(1)).rc, 0u);
    EXPECT_EQ(first(call(ctx, req(2)), 1), std::vector<uint8_t>{1});
    EXPECT_EQ(call(ctx, req(3)).rc, 0x2586Eu);
    ASSERT_TRUE(object(acc, req(130, kStranger)));
}

TEST_F(Account, RequestShapes)
{
    auto with_pid = [](uint32_t cmd, std::vector<uint8_t> args) {
        Req r = req(cmd, std::move(args));
        r.pid = true;
        return r;
    };
    // TIPC has the command number in the message type: command 100 becomes type 116, command 50
    // type 66.
    auto tipc = [](Req r) {
        r.type = 16 + r.cmd;
        return r;
    };
    struct Case {
        const char *name;
        Req r;
        uint32_t rc;
    } cases[] = {
        {"initialise with its process id", with_pid(100, std::vector<uint8_t>(8)), 0},
        {"initialise without a process id", req(100, std::vector<uint8_t>(8)), 0x3480B},
        {"initialise with too little data", with_pid(140, {0, 0, 0, 0}), 0x3480B},
        {"initialise over TIPC needs no data", tipc(with_pid(100, {})), 0},
        {"command 50 over TIPC", tipc(with_pid(50, {})), 0},
        {"existence without an identifier", req(1, {1, 2, 3}), 0x3480B},
        {"profile without an identifier", req(5), 0x3480B},
        {"command 110 without its A buffer", req(110, kUser), 0x3480B},
        {"command 110",
         [] {
             Req r = req(110, kUser);
             r.a = {{BUF_A, 16}};
             return r;
         }(),
         0},
        {"command 111", req(111, kUser), 0},
        {"an unlisted command", req(9999), 0},
    };
    // All cases share one session, so a refused request must leave it able to answer the next.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(acc, c.r).rc, c.rc);
    }
}

} // namespace
