// The service manager as the game meets it: requests to "sm:" built as bytes, answered
// through the IPC layer, and the sessions they hand out used in turn.
#include "nx/hle/services/service.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Service name as a request carries it: up to 8 characters, padded with zeros and without a
// terminator when all 8 are used. A larger n leaves zeros for the arguments after the name; n must
// not be smaller than the copied name.
std::vector<uint8_t> name_args(const char *name, size_t n = 8)
{
    std::vector<uint8_t> a(n, 0);
    memcpy(a.data(), name, strnlen(name, 8));
    return a;
}

// Counts constructions over the whole run and is never reset, so tests compare against a value
// taken beforehand.
uint32_t g_ctor_calls;
// Echoes the command under a fixed upper half, so command 7 gives 0x900D0007. A stub's plain
// success could not be mistaken for it.
uint32_t probe_disp(SvcObj *, IpcCtx *c)
{
    out32(c, 0x900D0000 | c->cmd);
    return 0;
}
SvcObj *new_probe()
{
    g_ctor_calls++;
    return svcobj_new("probe", probe_disp, 0);
}

// Each test starts from a registry with three known entries and its own session to the manager,
// opened directly and not through a handle.
class ServiceManager : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mem_init(); }
    void SetUp() override
    {
        // StubCommandsFollowTheAutoStubSetting leaves this at 0, so it has to be set again for
        // each test.
        g_opt_auto_stub_ipc = 1;
        // The first entry for a name wins, so without the reset the entries of earlier tests would
        // pile up and hide new ones.
        svc_reset_registry();
        svc_register("sm:", new_sm);
        svc_register("probe", new_probe);
        svc_register("a-very-long-service-name", new_probe);
        sm = session_create(new_sm());
        // The reference that TearDown gives back.
        kobj_ref(&sm->o);
    }
    void TearDown() override { kobj_unref(&sm->o); }

    // Sends cmd to sm: and answers the result; *handle gets the first moved handle.
    uint32_t ask(uint32_t cmd, std::vector<uint8_t> args, uint32_t *handle = nullptr,
                 bool tipc = false, bool pid = false)
    {
        Req r;
        // CMIF uses the fixed type 4 and carries the command in the message body; TIPC puts it in
        // the type.
        r.type = tipc ? 16 + cmd : 4;
        r.cmd = cmd;
        r.args = std::move(args);
        r.pid = pid;
        auto m = build(r);
        // The reply is written over the request in the same buffer, which parse then reads. The 0
        // here only says that the message was served; the command's own result is in the reply.
        EXPECT_EQ(ipc_serve(sm, m.data(), 256), 0u);
        Reply rep = parse(m, tipc);
        // Zero stands for a reply without a moved handle, which lets callers check that a refusal
        // gave none out.
        if (handle)
            *handle = rep.move.empty() ? 0 : rep.move[0];
        return tipc ? rep.tipc_rc : rep.rc;
    }
    // The service object behind a session handle (one reference, the caller's).
    KSession *session_of(uint32_t h) { return (KSession *)h_get_ref(h, KO_SESSION); }

    KSession *sm = nullptr;
};

// Asks twice for the same name over both protocols and then uses the first session.
TEST_F(ServiceManager, GetServiceHandleGivesANewInstancePerRequest)
{
    for (bool tipc : {false, true}) {
        uint32_t before = g_ctor_calls, h1 = 0, h2 = 0;
        EXPECT_EQ(ask(1, name_args("probe"), &h1, tipc), 0u);
        EXPECT_EQ(ask(1, name_args("probe"), &h2, tipc), 0u);
        EXPECT_EQ(g_ctor_calls, before + 2);
        ASSERT_NE(h1, 0u);
        ASSERT_NE(h2, 0u);
        KSession *s1 = session_of(h1), *s2 = session_of(h2);
        ASSERT_TRUE(s1 && s2);
        EXPECT_NE(s1->obj, s2->obj);
        EXPECT_STREQ(s1->obj->name, "probe");

        // The handle is a working session.
        Req r;
        // Sent as CMIF in both rounds, even to a session whose handle was obtained over TIPC.
        r.cmd = 7;
        auto m = build(r);
        EXPECT_EQ(ipc_serve(s1, m.data(), 256), 0u);
        Reply rep = parse(m);
        EXPECT_EQ(rep.rc, 0u);
        EXPECT_EQ(word(rep.args, 0), 0x900D0007u);
        // The reference from session_of and the handle are separate, so both have to be released.
        kobj_unref(&s1->o);
        kobj_unref(&s2->o);
        EXPECT_EQ(h_close(h1), 0u);
        EXPECT_EQ(h_close(h2), 0u);
    }
}

// A valid name without an entry still succeeds and yields a stub that bears the requested name; a
// malformed name yields 0xC15 and no handle.
TEST_F(ServiceManager, NamesAreCheckedAndUnknownOnesGetAStub)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> name;
        uint32_t rc;
        const char *obj_name; // null: no session handed out
    };
    // Once a NUL has appeared, the rest of the eight bytes must be zero as well.
    std::vector<uint8_t> nul_inside = {'a', 0, 'b', 0, 0, 0, 0, 0};
    std::vector<uint8_t> empty(8, 0);
    std::vector<uint8_t> eight = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    const Case cases[] = {
        {"registered", name_args("probe"), 0, "probe"},
        {"eight characters, no NUL: valid, unknown", eight, 0, "abcdefgh"},
        {"a byte after the first NUL", nul_inside, 0xC15, nullptr},
        {"empty", empty, 0xC15, nullptr},
        {"unknown name", name_args("nope:u"), 0, "nope:u"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint32_t h = 0;
        EXPECT_EQ(ask(1, k.name, &h), k.rc);
        if (!k.obj_name) {
            EXPECT_EQ(h, 0u);
            continue;
        }
        KSession *s = session_of(h);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->obj->name, k.obj_name);
        kobj_unref(&s->o);
        h_close(h);
    }
}

TEST_F(ServiceManager, StubCommandsFollowTheAutoStubSetting)
{
    uint32_t h = 0;
    ASSERT_EQ(ask(1, name_args("nope:x"), &h), 0u);
    KSession *s = session_of(h);
    ASSERT_NE(s, nullptr);
    // The same session is used for both values, which shows that the setting is read at each
    // command and not when the stub is made.
    for (int on : {1, 0}) {
        g_opt_auto_stub_ipc = on;
        Req r;
        r.cmd = 3;
        auto m = build(r);
        EXPECT_EQ(ipc_serve(s, m.data(), 256), 0u);
        EXPECT_EQ(parse(m).rc, on ? 0u : 0x1BA0Au);
    }
    kobj_unref(&s->o);
    h_close(h);
}

// Results differ by cause: 0xC15 for a bad name, 0xE15 for a name without an entry, 0x1015 for a
// valid request that is not allowed.
TEST_F(ServiceManager, RegisterUnregisterAndProcessIdCommands)
{
    // Register: the game cannot add services here.
    EXPECT_EQ(ask(2, name_args("mine", 16)), 0x1015u);
    // The length is right, so this reaches the name check, which comes before the general refusal.
    EXPECT_EQ(ask(2, std::vector<uint8_t>(16, 0)), 0xC15u);
    EXPECT_EQ(ask(2, name_args("mine", 8)), 0x3480Bu); // too short for its arguments
    // Unregister.
    EXPECT_EQ(ask(3, name_args("probe")), 0x1015u);
    EXPECT_EQ(ask(3, name_args("absent")), 0xE15u);
    EXPECT_EQ(ask(3, std::vector<uint8_t>(8, 0)), 0xC15u);
    // Initialize: needs the process id; TIPC carries no arguments.
    EXPECT_EQ(ask(0, std::vector<uint8_t>(8, 0), nullptr, false, true), 0u);
    // Same arguments as the accepted call above, only without the process id.
    EXPECT_EQ(ask(0, std::vector<uint8_t>(8, 0)), 0x3480Bu);
    EXPECT_EQ(ask(0, {}, nullptr, true, true), 0u);
    // Anything else is answered as an undeclared command.
    EXPECT_EQ(ask(9, {}), 0u);
}

// Names are cut when stored but not when looked up, so the long entry is found only under its
// first fifteen characters.
TEST_F(ServiceManager, RegistryKeepsFifteenCharactersAndFirstEntryWins)
{
    EXPECT_TRUE(svc_registered("a-very-long-ser"));
    EXPECT_FALSE(svc_registered("a-very-long-service-name"));
    // Opening directly gives null for an unknown name; the stub seen in the other tests comes with
    // requests through the manager.
    EXPECT_EQ(svc_open("a-very-long-service"), nullptr);
    // new_sm would produce an object of another name, so the name checked below tells which entry
    // answered.
    svc_register("probe", new_sm); // a later duplicate never answers
    SvcObj *o = svc_open("probe");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "probe");
    svcobj_unref(o);
}

// Names run from s0, so s255 fills the last of 256 places and s256 is the one reported.
TEST(ServiceRegistry, TheTwoHundredFiftySeventhRegistrationIsFatal)
{
    // The statement runs in a child process, so neither the exit nor the full registry reaches the
    // other tests.
    EXPECT_EXIT(
        {
            svc_reset_registry();
            for (int i = 0; i < 257; i++) {
                char name[16];
                snprintf(name, sizeof name, "s%d", i);
                svc_register(name, new_sm);
            }
        },
        ::testing::ExitedWithCode(1), "too many services registered \\(s256\\)");
}

} // namespace
