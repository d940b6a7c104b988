// The applet manager as the game meets it: the proxy objects' commands with their replies,
// the message queue, the launch parameter, lock accessors and byte storages, all through
// the IPC layer.
#include "nx/hle/services/applet.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/services/applet_fixture.h"
#include "nx/runtime/runtime.h"

namespace {

using namespace amtest;

// Plays the game's side of the IPC link and checks the applet manager's replies. Before a test,
// the fixture resets the service, opens a proxy through the client and fetches from it the child
// interfaces and the creator that makes storages. The tests then send commands to those objects
// and compare result codes, argument bytes, handles and objects. They share one guest buffer at
// BUF and a few global options, so a test fills the buffer before it relies on it, and the options
// are set again in SetUp. The enumerators index both the command table and the fixture's interface
// array.
enum Iface { COMMON, SELF, WINDOW, AUDIO, DISPLAY, WINDING, APPFN, DEBUG, NIFACES };
// Proxy commands in the order of the enumerators: WINDING, index 5, is opened by command 10 and
// APPFN, index 6, by command 20. A new entry must go at the same place in both lists, or the tests
// would talk to the wrong interface.
constexpr uint32_t k_child_cmd[NIFACES] = {0, 1, 2, 3, 4, 10, 20, 1000};

class Applet : public ::testing::Test {
  protected:
    // The mapping is made once for the suite, so bytes left in BUF by one test are still there in
    // the next.
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        // Set here and not once per suite, because tests below change all three and leave them
        // changed.
        g_opt_auto_stub_ipc = 1;
        g_opt_docked = 1;
        g_opt_lang = 1;
        am_init();
        // The tests count on this fresh state: messages 15 and 31 waiting, the launch parameter
        // not yet handed out and layer identifiers starting at 1.
        am_reset();
        proxy = cl.proxy(true);
        ASSERT_TRUE(proxy);
        for (int i = 0; i < NIFACES; i++)
            iface[i] = cl.get(proxy, k_child_cmd[i]);
        creator = cl.get(proxy, 11);
        ASSERT_TRUE(creator);
    }

    // Asks the creator for a storage of the given size. On failure the result is an empty Obj,
    // which tests as false, and the code reaches the caller through rc if one was passed.
    Obj storage(uint64_t size, uint32_t *rc = nullptr)
    {
        Answer a = cl.call(creator, 10, le(size, 8));
        if (rc)
            *rc = a.rc;
        return a.rc == 0 && !a.objs.empty() ? a.objs[0] : Obj{};
    }
    // Stages the bytes at BUF and sends them in the A descriptor, with an empty X descriptor
    // beside it. Whatever BUF held before is overwritten.
    uint32_t write(Obj acc, uint64_t off, const std::string &bytes)
    {
        memcpy(g_mem + BUF, bytes.data(), bytes.size());
        Req r;
        r.cmd = 10;
        r.args = le(off, 8);
        r.a = {{BUF, bytes.size()}};
        r.x = {{0, 0}};
        return cl.call(acc, r).rc;
    }
    uint32_t read(Obj acc, uint64_t off, uint64_t len, std::string *out)
    {
        // The dots mark bytes the service did not touch, so a short or refused read can be told
        // from one that wrote zeros.
        memset(g_mem + BUF, '.', 64);
        Req r;
        r.cmd = 11;
        r.args = le(off, 8);
        r.b = {{BUF, len}};
        uint32_t rc = cl.call(acc, r).rc;
        // Takes 16 bytes whatever len was, so the caller also sees what lies behind a short read.
        // The explicit length keeps embedded zeros.
        if (out)
            *out = std::string((const char *)g_mem + BUF, 16);
        return rc;
    }

    // Members are destroyed in reverse order, so the objects go before the client that opened
    // them.
    Client cl;
    Obj proxy, creator, iface[NIFACES];
};

TEST_F(Applet, CommandsAnswerWhatTheyDeclare)
{
    // Rows are filled by position and trailing fields keep their defaults, so fields must not be
    // reordered. In the row for SELF command 110, the tail "none, 0, 0, 1, 0, 1" means no reply
    // bytes, handles or objects, then one A, no B and one X descriptor sent.
    struct Row {
        const char *what;
        Iface in;
        uint32_t cmd;
        uint32_t nargs;
        uint32_t rc;
        std::vector<uint8_t> reply = {}; // the first bytes of the reply's arguments
        // Expected in the reply: copied handles and objects.
        size_t ncopy = 0, nobjs = 0;
        // Sent with the request: A, B and X descriptors and copied handles.
        int na = 0, nb = 0, nx = 0, ncopy_in = 0;
        bool pid = false;
    };
    const std::vector<uint8_t> none;
    auto u32 = [](uint32_t v) { return le(v, 4); };
    auto u64 = [](uint64_t v) { return le(v, 8); };
    std::vector<uint8_t> en_us = {'e', 'n', '-', 'U', 'S', 0, 0, 0};
    // Sixteen zero bytes with five characters copied in, so the comparison also covers the zero
    // padding.
    std::vector<uint8_t> version(16, 0);
    memcpy(version.data(), "1.0.0", 5);
    std::vector<uint8_t> pair = u64(0x1111222233334444ull), heap = u64(0x4000000);
    for (uint8_t b : u64(0x5555666677778888ull))
        pair.push_back(b);
    for (uint8_t b : u64(0x4000000))
        heap.push_back(b);
    // In this table 0x3480B answers a request whose shape does not fit: too few argument bytes, a
    // missing buffer or handle, or an undeclared process id. The pairs of rows sit on the
    // boundary, such as 16 bytes accepted and 15 refused for command 59. The docked resolution is
    // 0x0780 by 0x0438, that is 1920 by 1080. Command 7777 succeeds because SetUp turned automatic
    // stubs on.
    const Row rows[] = {
        {"event handle", COMMON, 0, 0, 0, none, 1},
        {"cmd 2", COMMON, 2, 0, 0, u64(0)},
        {"operation mode docked", COMMON, 5, 0, 0, {1}},
        {"performance mode docked", COMMON, 6, 0, 0, u32(1)},
        {"cmd 8", COMMON, 8, 0, 0, u32(0)},
        {"cmd 9", COMMON, 9, 0, 0, {1}},
        {"sleep lock event", COMMON, 13, 0, 0, none, 1},
        {"home button lock accessor", COMMON, 30, 0, 0, none, 0, 1},
        {"reader lock accessor", COMMON, 31, 4, 0, none, 0, 1},
        {"reader lock accessor, 3 bytes", COMMON, 31, 3, 0x3480B},
        {"writer lock accessor", COMMON, 32, 4, 0, none, 0, 1},
        {"cmd 51", COMMON, 51, 1, 0},
        {"cmd 51 without data", COMMON, 51, 0, 0x3480B},
        {"cmd 59", COMMON, 59, 16, 0},
        {"cmd 59 short", COMMON, 59, 15, 0x3480B},
        {"resolution docked", COMMON, 60, 0, 0, {0x80, 7, 0, 0, 0x38, 4, 0, 0}},
        {"resolution event", COMMON, 61, 0, 0, none, 1},
        {"resolution event 63", COMMON, 63, 0, 0, none, 1},
        {"cmd 91", COMMON, 91, 0, 0, u32(0x00020003)},
        {"cmd 900", COMMON, 900, 0, 0},
        {"unlisted", COMMON, 7777, 0, 0},
        {"with a process id it doesn't declare", COMMON, 2, 0, 0x3480B, none, 0, 0, 0, 0, 0, 0,
         true},
        {"launchable event", SELF, 9, 0, 0, none, 1},
        {"cmd 13", SELF, 13, 3, 0},
        {"cmd 10 without data", SELF, 10, 0, 0x3480B},
        {"cmd 63", SELF, 63, 0, 0, u32(0)},
        {"cmd 90", SELF, 90, 0, 0, u64(0)},
        {"suspend event", SELF, 91, 0, 0, none, 1},
        {"cmd 110", SELF, 110, 0, 0, none, 0, 0, 1, 0, 1},
        {"cmd 110 without buffers", SELF, 110, 0, 0x3480B},
        {"resource user id", WINDOW, 1, 0, 0, u64(0x1234)},
        {"volume", AUDIO, 1, 0, 0, u32(0x3F800000)},
        {"volume 2", AUDIO, 2, 0, 0, u32(0x3F800000)},
        {"display controller", DISPLAY, 3, 0, 0},
        {"winding controller", WINDING, 21, 7, 0},
        {"debug functions", DEBUG, 1, 0, 0},
        {"launch parameter kind 1", APPFN, 1, 4, 0x480},
        {"cmd 20", APPFN, 20, 16, 0, u64(0)},
        {"desired language", APPFN, 21, 0, 0, en_us},
        {"display version", APPFN, 23, 0, 0, version},
        {"cmd 25", APPFN, 25, 40, 0, u64(0)},
        {"cmd 26", APPFN, 26, 24, 0, heap},
        {"cmd 27", APPFN, 27, 24, 0, std::vector<uint8_t>(16, 0)},
        {"cmd 34", APPFN, 34, 0, 0, u32(0), 0, 0, 1},
        {"cmd 34 without its buffer", APPFN, 34, 0, 0x3480B},
        {"license event", APPFN, 37, 0, 0, none, 1},
        {"gpu error event", APPFN, 130, 0, 0, none, 1},
        {"cmd 40", APPFN, 40, 0, 0, u32(0)},
        {"cmd 50", APPFN, 50, 0, 0, pair},
        {"cmd 66", APPFN, 66, 8, 0, none, 0, 0, 0, 0, 0, 1},
        {"cmd 66 without its handle", APPFN, 66, 8, 0x3480B},
        {"cmd 101", APPFN, 101, 20, 0, none, 0, 0, 1},
        {"cmd 110", APPFN, 110, 0, 0, u32(0), 0, 0, 1, 1},
        {"cmd 141", APPFN, 141, 0, 0x480},
        {"cmd 151", APPFN, 151, 0, 0x480},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.what);
        Req r;
        r.cmd = c.cmd;
        // Arguments are all zeros; a row chooses only how many bytes there are.
        r.args.assign(c.nargs, 0);
        for (int i = 0; i < c.na; i++)
            r.a.push_back({BUF, 16});
        // Output buffers lie 0x100 past the input ones, so a reply cannot overwrite the input.
        for (int i = 0; i < c.nb; i++)
            r.b.push_back({BUF + 0x100, 16});
        for (int i = 0; i < c.nx; i++)
            r.x.push_back({0, 0});
        for (int i = 0; i < c.ncopy_in; i++)
            r.copy.push_back(H_CUR_PROCESS);
        r.pid = c.pid;
        Answer a = cl.call(iface[c.in], r);
        EXPECT_EQ(a.rc, c.rc);
        // A refused request is checked for its code alone.
        if (c.rc)
            continue;
        // Guards the iterator arithmetic below, which would run past a shorter reply. Only the
        // leading bytes are compared, so a longer reply passes, and a row without expected bytes
        // says nothing about them.
        ASSERT_GE(a.args.size(), c.reply.size());
        EXPECT_EQ(std::vector<uint8_t>(a.args.begin(), a.args.begin() + c.reply.size()), c.reply);
        EXPECT_EQ(a.copy.size(), c.ncopy);
        EXPECT_EQ(a.objs.size(), c.nobjs);
    }
}

TEST_F(Applet, UnlistedCommandsFollowTheAutoStubSetting)
{
    g_opt_auto_stub_ipc = 0;
    EXPECT_EQ(cl.call(iface[COMMON], 7777).rc, 0x1BA0Au);
    EXPECT_EQ(cl.call(iface[DISPLAY], 0).rc, 0x1BA0Au);
    EXPECT_EQ(cl.call(iface[WINDING], 3).rc, 0u); // answers every id quietly
}

TEST_F(Applet, HandheldModeAndLanguageFollowTheSettings)
{
    // Changed after SetUp opened the interfaces, so the replies must follow the current options
    // and not values remembered at opening.
    g_opt_docked = 0;
    g_opt_lang = 5;
    EXPECT_EQ(cl.call(iface[COMMON], 5).args.at(0), 0);
    Answer res = cl.call(iface[COMMON], 60);
    EXPECT_EQ(res.u32(0), 1280u);
    EXPECT_EQ(res.u32(4), 720u);
    EXPECT_EQ(cl.call(iface[APPFN], 21).u64(), 0x7365u); // "es"
}

TEST_F(Applet, MessageQueueYieldsTheStartMessagesAndClearsItsEvent)
{
    Answer ev = cl.call(iface[COMMON], 0);
    ASSERT_EQ(ev.copy.size(), 1u);
    EXPECT_TRUE(event_signalled(ev.copy[0]));
    Answer m1 = cl.call(iface[COMMON], 1);
    EXPECT_EQ(m1.rc, 0u);
    EXPECT_EQ(m1.u32(), 15u);
    // One message is still waiting, so the event stays signalled. Taking the last one clears it,
    // before any request has met the empty queue and its 0x680.
    EXPECT_TRUE(event_signalled(ev.copy[0]));
    EXPECT_EQ(cl.call(iface[COMMON], 1).u32(), 31u);
    EXPECT_FALSE(event_signalled(ev.copy[0]));
    EXPECT_EQ(cl.call(iface[COMMON], 1).rc, 0x680u);
    EXPECT_FALSE(event_signalled(ev.copy[0]));
    // The event survives the game closing its handle.
    EXPECT_EQ(h_close(ev.copy[0]), 0u);
    EXPECT_EQ(cl.call(iface[COMMON], 0).copy.size(), 1u);
}

TEST_F(Applet, MessageQueueHoldsSixteen)
{
    // Twenty pushes on top of the two start messages. Fourteen fit, 100 to 113, and 114 to 119 are
    // dropped without pushing out older ones.
    for (uint32_t m = 100; m < 120; m++)
        am_push_msg(m);
    std::vector<uint32_t> got;
    // Drains the queue until the first failing answer; the assignment inside the condition keeps
    // the message for the body.
    for (Answer a; (a = cl.call(iface[COMMON], 1)).rc == 0;)
        got.push_back(a.u32());
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[0], 15u);
    EXPECT_EQ(got[1], 31u);
    EXPECT_EQ(got[15], 113u); // the messages beyond sixteen were dropped
}

TEST_F(Applet, LaunchParameterIsHandedOutOnceEvenBeforeTheMessagesAreRead)
{
    EXPECT_EQ(cl.call(iface[APPFN], 1, le(1, 4)).rc, 0x480u);
    Answer a = cl.call(iface[APPFN], 1, le(2, 4));
    ASSERT_EQ(a.rc, 0u);
    ASSERT_EQ(a.objs.size(), 1u);
    Obj acc = cl.get(a.objs[0], 0);
    ASSERT_TRUE(acc);
    // The 136 bytes are the 24 compared with head and 112 zeros.
    EXPECT_EQ(cl.call(acc, 0).u64(), 136u);
    // The fill reaches 24 bytes past the storage's size, which shows both zeros that were not
    // written and a copy that ran too far.
    memset(g_mem + BUF, 0xAA, 160);
    Req r;
    r.cmd = 11;
    r.args = le(0, 8);
    r.b = {{BUF, 160}};
    EXPECT_EQ(cl.call(acc, r).rc, 0u);
    const uint8_t head[24] = {0xCA, 0x97, 0x94, 0xC7, 1,    0,    0,    0,
                              0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                              0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    EXPECT_EQ(memcmp(g_mem + BUF, head, 24), 0);
    EXPECT_EQ(std::vector<uint8_t>(g_mem + BUF + 24, g_mem + BUF + 136),
              std::vector<uint8_t>(112, 0));
    EXPECT_EQ(g_mem[BUF + 136], 0xAA); // nothing beyond the storage
    // Later requests, and a kind-1 request in between, do not hand it out again.
    EXPECT_EQ(cl.call(iface[APPFN], 1, le(2, 4)).rc, 0x480u);
    // Reading a message must not make the parameter available again.
    EXPECT_EQ(cl.call(iface[COMMON], 1).u32(), 15u);
    EXPECT_EQ(cl.call(iface[APPFN], 1, le(2, 4)).rc, 0x480u);
}

// Stands in for the service's allocator and fails whatever is asked.
void *no_memory(size_t, size_t)
{
    return nullptr;
}

TEST_F(Applet, LaunchParameterSurvivesAFailedHandOut)
{
    am_test_allocator(no_memory);
    // The parameter may count as handed out only once its storage exists; marking it first would
    // lose it here.
    Answer a = cl.call(iface[APPFN], 1, le(2, 4));
    uint32_t rc = 0;
    Obj s = storage(16, &rc);
    // The normal allocator is back before the checks, so the later request can succeed and no
    // other test inherits the failing one.
    am_test_allocator(nullptr);
    EXPECT_EQ(a.rc, 0x3EE80u);
    EXPECT_TRUE(a.objs.empty());
    EXPECT_FALSE(s);
    EXPECT_EQ(rc, 0x3EE80u);
    // Once memory is back the game still receives its launch parameter, once.
    Answer again = cl.call(iface[APPFN], 1, le(2, 4));
    EXPECT_EQ(again.rc, 0u);
    EXPECT_EQ(again.objs.size(), 1u);
    EXPECT_EQ(cl.call(iface[APPFN], 1, le(2, 4)).rc, 0x480u);
}

TEST_F(Applet, LayerIdentifiersComeFromOneCounter)
{
    for (uint64_t want : {1, 2, 3})
        EXPECT_EQ(cl.call(iface[SELF], 40).u64(), want);
    // Command 44 takes two numbers in one request, so the next single one is 6.
    Answer two = cl.call(iface[SELF], 44);
    EXPECT_EQ(two.u64(0), 4u);
    EXPECT_EQ(two.u64(8), 5u);
    EXPECT_EQ(cl.call(iface[SELF], 40).u64(), 6u);
}

TEST_F(Applet, ExitEndsTheMainLoop)
{
    // Cleared first so that the 1 can only come from the command, and again at the end so that
    // later tests do not see a quit request.
    g_quit = 0;
    EXPECT_EQ(cl.call(iface[SELF], 0).rc, 0u);
    EXPECT_EQ(g_quit, 1);
    g_quit = 0;
}

TEST_F(Applet, SleepLockEventIsSignalledOnRequest)
{
    // The handle is fetched before command 10 signals, which shows that both commands work on the
    // same event.
    uint32_t h = cl.call(iface[COMMON], 13).copy.at(0);
    EXPECT_FALSE(event_signalled(h));
    EXPECT_EQ(cl.call(iface[COMMON], 10).rc, 0u);
    EXPECT_TRUE(event_signalled(h));
}

TEST_F(Applet, LockAccessorsKeepTheirOwnFlagAndEvent)
{
    Obj a = cl.get(iface[COMMON], 30), b = cl.get(iface[COMMON], 30);
    ASSERT_TRUE(a && b);
    // Command 1 takes the lock, and its byte asks for the event handle as well. Command 4 reads
    // the flag, 2 releases the lock and 3 gives the event.
    Answer t = cl.call(a, 1, {1});
    EXPECT_EQ(t.args.at(0), 1);
    ASSERT_EQ(t.copy.size(), 1u);
    EXPECT_NE(t.copy[0], 0u);
    EXPECT_EQ(cl.call(a, 4).args.at(0), 1);
    EXPECT_EQ(cl.call(b, 4).args.at(0), 0);
    // The event stays quiet while the lock is held and is signalled by the release.
    EXPECT_FALSE(event_signalled(t.copy[0]));
    EXPECT_EQ(cl.call(a, 2).rc, 0u);
    EXPECT_EQ(cl.call(a, 4).args.at(0), 0);
    EXPECT_TRUE(event_signalled(t.copy[0]));
    EXPECT_FALSE(event_signalled(cl.call(b, 3).copy.at(0)));
    // With a zero byte the reply still carries a handle slot, holding 0, so the reply's layout
    // does not change.
    Answer no_event = cl.call(b, 1, {0});
    EXPECT_EQ(no_event.copy, std::vector<uint32_t>{0});
    EXPECT_EQ(cl.call(b, 1).rc, 0x3480Bu);
}

TEST_F(Applet, StorageReadsAndWritesStayInside)
{
    Obj s = storage(16);
    ASSERT_TRUE(s);
    Obj acc = cl.get(s, 0);
    ASSERT_TRUE(acc);
    EXPECT_EQ(cl.call(acc, 0).u64(), 16u);
    // The cases run in order on one storage: the reads expect what the first two writes left. An
    // offset equal to the size is valid with nothing to move, while 17 fails even for an empty
    // write. The huge offset is 2^64 - 2; adding the two bytes wraps to 0, so a plain check of
    // offset plus length would let it through. The read at 10 gets the six bytes up to 16 and
    // leaves ten dots.
    struct Case {
        const char *what;
        bool is_write;
        uint64_t off;
        std::string bytes; // written, or the first 16 bytes of the read buffer
        uint64_t len;      // read length
        uint32_t rc;
    } cases[] = {
        {"write at the start", true, 0, "abcd", 0, 0},
        {"write up to the end", true, 12, "wxyz", 0, 0},
        {"write past the end", true, 13, "wxyz", 0, 0x3EE80},
        {"write beyond the size", true, 17, "", 0, 0x3EE80},
        {"empty write at the end", true, 16, "", 0, 0},
        {"write at a huge offset", true, ~0ull - 1, "ab", 0, 0x3EE80},
        {"read all", false, 0, std::string("abcd\0\0\0\0\0\0\0\0wxyz", 16), 16, 0},
        {"read is cut at the end", false, 10, std::string("\0\0wxyz", 6) + "..........", 16, 0},
        {"read at the end", false, 16, "................", 16, 0},
        {"read beyond the size", false, 17, "................", 16, 0x3EE80},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.is_write) {
            EXPECT_EQ(write(acc, c.off, c.bytes), c.rc);
        } else {
            std::string got;
            EXPECT_EQ(read(acc, c.off, c.len, &got), c.rc);
            // Also checked after a refused read, which must leave the buffer full of dots.
            EXPECT_EQ(got, c.bytes);
        }
    }
    // A failed write left the storage as it was.
    std::string got;
    read(acc, 0, 16, &got);
    EXPECT_EQ(got, std::string("abcd\0\0\0\0\0\0\0\0wxyz", 16));
    // Command 1 of a storage has no object to give.
    EXPECT_EQ(cl.call(s, 1).rc, 0x3EE80u);
}

TEST_F(Applet, EmptyStorage)
{
    // Size zero is a valid storage: offset 0 is already its end, so reads there succeed with no
    // bytes, and only a write that carries data fails.
    Obj acc = cl.get(storage(0), 0);
    ASSERT_TRUE(acc);
    EXPECT_EQ(cl.call(acc, 0).u64(), 0u);
    std::string got;
    EXPECT_EQ(read(acc, 0, 16, &got), 0u);
    EXPECT_EQ(got, "................");
    EXPECT_EQ(write(acc, 0, "x"), 0x3EE80u);
    EXPECT_EQ(write(acc, 0, ""), 0u);
}

TEST_F(Applet, HugeStorageSizesAnswerOutOfMemory)
{
    // The sizes cover one too large to allocate, one that wraps as soon as anything is added, and
    // one that turns negative as a signed number.
    for (uint64_t size : {1ull << 40, ~0ull, 1ull << 63}) {
        SCOPED_TRACE(size);
        uint32_t rc = 0;
        EXPECT_FALSE(storage(size, &rc));
        EXPECT_EQ(rc, 0x3EE80u);
        // The same size through command 11, whose arguments are an eight-byte value followed by
        // the size, must be refused in the same way.
        Req r;
        r.cmd = 11;
        r.copy = {H_CUR_PROCESS};
        r.args = le(0, 8);
        for (uint8_t b : le(size, 8))
            r.args.push_back(b);
        Answer a = cl.call(creator, r);
        EXPECT_EQ(a.rc, 0x3EE80u);
        EXPECT_TRUE(a.objs.empty());
    }
    // The service goes on serving.
    EXPECT_TRUE(storage(64));
}

TEST_F(Applet, TransferMemoryStorageIsASnapshot)
{
    memcpy(g_mem + BUF + 0x2000, "transfer memory!", 16);
    // The object covers only 8 of the 16 bytes placed there. A storage of 12 made from it must
    // therefore end in four zeros, not in the neighbouring bytes.
    KTmem *t = new KTmem{};
    t->o.type = KO_TMEM;
    t->o.name = "tmem";
    t->addr = BUF + 0x2000;
    t->size = 8;
    uint32_t h = h_new(&t->o);
    struct Case {
        uint32_t cmd, handle;
        uint64_t size;
        std::string want;
    } cases[] = {
        {11, h, 12, std::string("transfer\0\0\0\0", 12)},
        {12, h, 4, "tran"},
        {12, H_CUR_PROCESS, 4, std::string(4, '\0')}, // not a transfer memory
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        Req r;
        r.cmd = c.cmd;
        r.copy = {c.handle};
        // Command 11 has an eight-byte value before the size; command 12 takes the size alone.
        r.args = c.cmd == 11 ? le(1, 8) : std::vector<uint8_t>{};
        for (uint8_t b : le(c.size, 8))
            r.args.push_back(b);
        Answer a = cl.call(creator, r);
        ASSERT_EQ(a.rc, 0u);
        Obj acc = cl.get(a.objs.at(0), 0);
        memcpy(g_mem + BUF + 0x2000, "TRANSFER", 8); // later changes are not shared
        std::string got;
        EXPECT_EQ(read(acc, 0, c.size, &got), 0u);
        EXPECT_EQ(got.substr(0, c.size), c.want);
        // Puts the source text back for the next case.
        memcpy(g_mem + BUF + 0x2000, "transfer", 8);
    }
    EXPECT_EQ(cl.call(creator, 12, le(4, 8)).rc, 0x3480Bu); // the handle is required
    // The handle goes first, since it refers to the object deleted on the next line.
    h_close(h);
    delete t; // made here without a destroy function, so the last reference frees nothing
}

TEST_F(Applet, ProxyServicesOnPlainSessions)
{
    Obj p = cl.proxy(false);
    ASSERT_TRUE(p);
    Obj common = cl.get(p, 0);
    EXPECT_EQ(cl.call(common, 1).u32(), 15u);
    // appletAE opens the same proxy with command 350; a TIPC request needs no payload.
    Obj ae = cl.open(new_appletae());
    Req r;
    // TIPC carries the command in the message type, counted from 16, so command 350 is sent as
    // type 366.
    r.type = 16 + 350;
    r.pid = true;
    r.copy = {H_CUR_PROCESS};
    auto m = build(r);
    // Served directly on the session, without the client's call; the reply replaces the request in
    // the same buffer, which is then parsed.
    ASSERT_EQ(ipc_serve(ae.s, m.data(), 256), 0u);
    Reply rep = parse(m, true);
    EXPECT_EQ(rep.tipc_rc, 0u);
    EXPECT_EQ(rep.move.size(), 1u);
    // The raw reply gives bare handles with no Obj around them, so they are closed by hand.
    for (uint32_t h : rep.move)
        h_close(h);
    // Without its process id the request is refused.
    Req bad;
    // The handle and the eight argument bytes are present, which leaves the process id as the only
    // thing lacking.
    bad.cmd = 350;
    bad.copy = {H_CUR_PROCESS};
    bad.args = le(0, 8);
    EXPECT_EQ(cl.call(ae, bad).rc, 0x3480Bu);
}

} // namespace
