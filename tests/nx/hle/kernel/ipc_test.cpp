// Request bytes in, reply bytes out: the IPC layer against messages built here word by
// word, so the tests read like the message formats (HIPC envelope, CMIF with and without
// a domain, TIPC) rather than like the decoder.
#include "nx/hle/kernel/ipc.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// A test service: echoes what it saw, and does what the command asks of the reply.
struct Seen {
    uint32_t cmd, raw_size, arg0;
    int na, nx, nc, ncopy, has_pid, tipc, nin;
    IpcBuf a0, x0, c0;
} g_seen;

uint32_t echo_disp(SvcObj *o, IpcCtx *c);

// Objects whose end is counted, to see that nothing a refused reply carried stays alive.
std::atomic<int> g_counted_alive{0};
SvcObj *new_counted()
{
    SvcObj *o = svcobj_new("counted", echo_disp, 0);
    o->destroy = [](SvcObj *) { g_counted_alive--; };
    g_counted_alive++;
    return o;
}

SvcObj *new_echo()
{
    return svcobj_new("echo", echo_disp, 0);
}

uint32_t echo_disp(SvcObj *o, IpcCtx *c)
{
    g_seen = {};
    g_seen.cmd = c->cmd;
    g_seen.raw_size = c->raw_size;
    ipc_in(c, 0, &g_seen.arg0, 4);
    g_seen.na = c->na;
    g_seen.nx = c->nx;
    g_seen.nc = c->nc;
    g_seen.ncopy = c->ncopy;
    g_seen.has_pid = c->has_pid;
    g_seen.tipc = c->tipc;
    g_seen.nin = c->nin_objs;
    g_seen.a0 = ipc_buf(c->a, c->na, 0);
    g_seen.x0 = ipc_buf(c->x, c->nx, 0);
    g_seen.c0 = ipc_buf(c->c, c->nc, 0);
    switch (c->cmd) {
    case 1: // answer two words
        out32(c, 0xAAAA0001);
        out32(c, 0xAAAA0002);
        return 0;
    case 2: // two out-objects and one moved handle of its own
        out_obj(c, new_echo());
        out_obj(c, new_echo());
        out_move_h(c, 0x7777);
        return 0;
    case 3: // a reply larger than any message buffer
        for (int i = 0; i < 64; i++)
            out32(c, (uint32_t)i);
        return 0;
    case 4: // fails after adding an object: nothing may reach the reply
        out_obj(c, new_echo());
        out32(c, 5);
        return 0xBEEF;
    case 5: // eight out-objects and eight moved sessions: sixteen moved handles
        for (int i = 0; i < 8; i++) {
            out_obj(c, new_counted());
            out_move_h(c, session_new(new_counted()));
        }
        return 0;
    default: return stub_ok(o, c);
    }
}

class Ipc : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
    }
    void SetUp() override
    {
        g_opt_auto_stub_ipc = 1;
        s = session_create(new_echo());
        kobj_ref(&s->o);
    }
    void TearDown() override { kobj_unref(&s->o); }
    uint32_t serve(std::vector<uint8_t> &m, uint64_t size = 256)
    {
        return ipc_serve(s, m.data(), size);
    }
    void make_domain()
    {
        Req r;
        r.type = 5;
        r.cmd = 0;
        auto m = build(r);
        ASSERT_EQ(serve(m), 0u);
        ASSERT_EQ(word(parse(m).args, 0), 1u);
    }
    KSession *s = nullptr;
};

TEST_F(Ipc, PlainRequestArgumentsAndReply)
{
    Req r;
    r.cmd = 1;
    r.args = {1, 0, 0, 0, 2, 0, 0, 0};
    auto m = build(r);
    // data: 16 (alignment reserve) + 16 (header) + 8 arguments
    EXPECT_EQ(word(m.data(), 1) & 0x3FF, 10u);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(g_seen.cmd, 1u);
    EXPECT_EQ(g_seen.raw_size, 8u);
    EXPECT_EQ(g_seen.arg0, 1u);
    Reply rep = parse(m);
    EXPECT_EQ(word(m.data(), 0), 0u);
    EXPECT_EQ(rep.magic, SFCO);
    EXPECT_EQ(rep.rc, 0u);
    EXPECT_EQ(rep.token, 0x1234u);
    EXPECT_EQ(word(rep.args, 0), 0xAAAA0001u);
    EXPECT_EQ(word(rep.args, 1), 0xAAAA0002u);
    EXPECT_EQ(rep.words, (8u + 35) / 4);
}

TEST_F(Ipc, TipcCommandIsTheTypeLessSixteen)
{
    Req r;
    r.type = 16 + 1;
    r.args = {9, 0, 0, 0};
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(g_seen.cmd, 1u);
    EXPECT_EQ(g_seen.tipc, 1);
    EXPECT_EQ(g_seen.raw_size, 4u);
    EXPECT_EQ(g_seen.arg0, 9u);
    Reply rep = parse(m, true);
    EXPECT_EQ(rep.tipc_rc, 0u);
    EXPECT_EQ(word(rep.args, 0), 0xAAAA0001u);
    EXPECT_EQ(rep.words, 8u / 4 + 1);
}

TEST_F(Ipc, DescriptorsPidAndHandlesDecode)
{
    Req r;
    r.cmd = 9;
    r.pid = true;
    r.copy = {0x1111};
    r.a = {{BUF + 0x100, 0x40}};
    r.x = {{BUF + 0x200, 0x20}};
    r.c = {{BUF + 0x300, 0x80}};
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(g_seen.has_pid, 1);
    EXPECT_EQ(g_seen.ncopy, 1);
    EXPECT_EQ(g_seen.a0.addr, BUF + 0x100);
    EXPECT_EQ(g_seen.a0.size, 0x40u);
    EXPECT_EQ(g_seen.x0.addr, BUF + 0x200);
    EXPECT_EQ(g_seen.x0.size, 0x20u);
    EXPECT_EQ(g_seen.c0.addr, BUF + 0x300);
    EXPECT_EQ(g_seen.c0.size, 0x80u);
}

// Buffers outside the address space or on unmapped pages are refused in x0 with no reply:
// a handler must never be given a range that would fault the host.
TEST_F(Ipc, BadBuffersAreRefusedByTheKernel)
{
    struct Case {
        const char *name;
        Req r;
    };
    Req past_end;
    past_end.a = {{0x1FFFFFF000ull, 0x2000}};
    Req unmapped;
    unmapped.x = {{0x1000000000ull, 0x10}};
    Req bad_c;
    bad_c.c = {{0xFFFF00000000ull, 0x10}};
    for (const Case &k : {Case{"A past the end", past_end}, Case{"X unmapped", unmapped},
                          Case{"C outside", bad_c}}) {
        auto m = build(k.r);
        auto before = m;
        EXPECT_EQ(serve(m), 0xD401u) << k.name;
        EXPECT_EQ(m, before) << k.name << ": no reply is written";
    }
}

TEST_F(Ipc, KernelLevelHeaderChecks)
{
    Req plain;
    plain.cmd = 1;
    auto m = build(plain);
    EXPECT_EQ(serve(m, 16), 0xE801u) << "header describes more than the buffer";

    Req mv;
    mv.move = {0x9999};
    m = build(mv);
    EXPECT_EQ(serve(m), 0xE801u) << "moved handle";

    // More than 256 bytes through the data, in a user buffer big enough for it.
    std::vector<uint8_t> big(0x1000, 0);
    put(big, 0, 4);
    put(big, 4, 0x100); // 1 KiB of data
    EXPECT_EQ(ipc_serve(s, big.data(), big.size()), 0x20801u);

    // The same size in the thread-local page, its receive list placed inside the data: the
    // list fits the page, so the message is refused for its size, not its layout.
    std::vector<uint8_t> early(256, 0);
    put(early, 0, 4);
    put(early, 4, 0x40 | 4u << 20); // 256 bytes of data, receive list at word 4
    EXPECT_EQ(serve(early), 0x20801u);
}

// A request in a user buffer of guest memory is served from a copy of what its header makes
// decoding read, and the reply goes back into the buffer.
TEST_F(Ipc, UserBufferRequestsAnswerAsTheBufferWould)
{
    struct Case {
        const char *name;
        uint64_t size;     // the buffer's size
        uint32_t recv_off; // where the receive list is moved to, 0 to keep it after the data
        uint32_t x0;
    };
    const Case cases[] = {
        {"receive list after the data", 0x1000, 0, 0},
        {"receive list far into the buffer", 0x3000, 0x1800, 0},
        {"receive list at the farthest offset", 0x3000, 0x1FFC, 0},
        {"receive list past the buffer", 0x1000, 0x1800, 0xE801},
    };
    const uint64_t at = BUF + 0x4000;
    KThread *t = new KThread();
    t->tls = BUF + 0xF000;
    uint32_t h = h_new(&s->o);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Req r;
        r.cmd = 1;
        r.args = {7, 0, 0, 0};
        r.c = {{BUF + 0x300, 0x80}};
        auto m = build(r);
        uint32_t w1;
        memcpy(&w1, &m[4], 4);
        uint32_t cw0, cw1;
        size_t c_at = (w1 & 0x3FF) * 4 + 8; // after the data: no special header, no X/A/B
        memcpy(&cw0, &m[c_at], 4);
        memcpy(&cw1, &m[c_at + 4], 4);
        std::vector<uint8_t> img(k.size, 0xEE);
        memcpy(img.data(), m.data(), m.size());
        if (k.recv_off) {
            memset(&img[c_at], 0, 8);
            put(img, k.recv_off, cw0);
            put(img, k.recv_off + 4, cw1);
            w1 |= (k.recv_off / 4) << 20;
            put(img, 4, w1);
        }
        img.resize(k.size);
        ASSERT_EQ(mem_write(at, img.data(), img.size()), 0);
        g_seen = {};
        t->cpu.x[0] = 0x5555;
        ipc_handle(t, h, at, k.size);
        EXPECT_EQ((uint32_t)t->cpu.x[0], k.x0);
        std::vector<uint8_t> after(k.size);
        ASSERT_EQ(mem_read(after.data(), at, after.size()), 0);
        if (k.x0) {
            EXPECT_EQ(after, img) << "no reply is written";
            continue;
        }
        EXPECT_EQ(g_seen.cmd, 1u);
        EXPECT_EQ(g_seen.arg0, 7u);
        EXPECT_EQ(g_seen.c0.addr, BUF + 0x300);
        EXPECT_EQ(g_seen.c0.size, 0x80u);
        std::vector<uint8_t> reply(after.begin(), after.begin() + 256);
        Reply rep = parse(reply);
        EXPECT_EQ(rep.rc, 0u);
        EXPECT_EQ(word(rep.args, 0), 0xAAAA0001u);
        EXPECT_TRUE(std::equal(after.begin() + 256, after.end(), img.begin() + 256))
            << "nothing past the reply's 256 bytes changes";
    }
    EXPECT_EQ(h_close(h), 0u);
    delete t;
}

TEST_F(Ipc, BrokenCmifHeaderIsAnsweredInTheReply)
{
    Req r;
    r.bad_magic = true;
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(parse(m).rc, 0x1A60Au);

    std::vector<uint8_t> shortm(256, 0);
    put(shortm, 0, 4);
    put(shortm, 4, 4); // 16 bytes of data: no room for a header after the reserve
    ASSERT_EQ(serve(shortm), 0u);
    EXPECT_EQ(parse(shortm).rc, 0x1940Au);
}

TEST_F(Ipc, CloseMessageClosesTheSession)
{
    Req close;
    close.type = 2;
    auto m = build(close);
    EXPECT_EQ(serve(m), 0xF601u);
    Req r;
    r.cmd = 1;
    m = build(r);
    EXPECT_EQ(serve(m), 0xF601u);
}

TEST_F(Ipc, ControlCommands)
{
    Req q;
    q.type = 5;
    q.cmd = 3;
    auto m = build(q);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(word(parse(m).args, 0), 0x8000u);

    make_domain();
    Domain *d = s->domain.load();
    make_domain(); // already a domain: answers 1 and keeps it
    EXPECT_EQ(s->domain.load(), d);

    Req copy;
    copy.type = 5;
    copy.cmd = 1;
    copy.args = {7, 0, 0, 0};
    m = build(copy);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(parse(m).rc, 0x3D80Bu) << "no object 7 in the domain";

    copy.args = {1, 0, 0, 0};
    m = build(copy);
    ASSERT_EQ(serve(m), 0u);
    Reply rep = parse(m);
    EXPECT_EQ(rep.rc, 0u);
    ASSERT_EQ(rep.move.size(), 1u);
    EXPECT_EQ(h_close(rep.move[0]), 0u);
}

TEST_F(Ipc, DomainRequests)
{
    make_domain();
    Req r;
    r.dcmd = 1;
    r.dobj = 1;
    r.cmd = 1;
    r.args = {3, 0, 0, 0};
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(g_seen.cmd, 1u);
    EXPECT_EQ(g_seen.arg0, 3u);
    Reply rep = parse(m, false, true);
    EXPECT_EQ(rep.rc, 0u);
    EXPECT_EQ(word(rep.args, 0), 0xAAAA0001u);

    r.dobj = 5;
    m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(parse(m, false, true).rc, 0x20A0Au) << "object id not in the domain";

    r.dobj = 1;
    r.in_objs = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    r.args.clear();
    m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(parse(m, false, true).rc, 0x1D60Au) << "nine in-objects";
}

TEST_F(Ipc, OutObjectsBecomeSessionsOrDomainIds)
{
    Req r;
    r.cmd = 2;
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    Reply rep = parse(m);
    ASSERT_EQ(rep.move.size(), 3u);
    EXPECT_EQ(rep.move[2], 0x7777u) << "the objects' sessions come before the handler's handles";
    for (int i = 0; i < 2; i++) {
        KObj *o = h_get_ref(rep.move[i], KO_SESSION);
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(((KSession *)o)->obj->name, "echo");
        kobj_unref(o);
        EXPECT_EQ(h_close(rep.move[i]), 0u);
    }

    make_domain();
    r.dcmd = 1;
    r.dobj = 1;
    m = build(r);
    ASSERT_EQ(serve(m), 0u);
    rep = parse(m, false, true);
    EXPECT_EQ(rep.nobjs, 2u);
    ASSERT_EQ(rep.move.size(), 1u);
    EXPECT_EQ(word(rep.args, 0), 2u);
    EXPECT_EQ(word(rep.args, 1), 3u);

    // Freed slots are reused, except the converted object's own id 1.
    Req close;
    close.dcmd = 2;
    for (uint32_t id : {1u, 3u}) {
        close.dobj = id;
        m = build(close);
        ASSERT_EQ(serve(m), 0u);
        EXPECT_EQ(parse(m, false, true).rc, 0u);
    }
    r.dobj = 2;
    m = build(r);
    ASSERT_EQ(serve(m), 0u);
    rep = parse(m, false, true);
    ASSERT_EQ(rep.nobjs, 2u);
    EXPECT_EQ(word(rep.args, 0), 3u);
    EXPECT_EQ(word(rep.args, 1), 4u);
}

TEST_F(Ipc, OversizedReplyIsCutAndFailedReplyCarriesNothing)
{
    Req r;
    r.cmd = 3;
    auto m = build(r);
    ASSERT_EQ(serve(m, 128), 0u);
    Reply rep = parse(m);
    // 128 bytes: 8 header + 8 padding + 16 reply header leave 96 bytes of arguments.
    EXPECT_EQ(rep.words, (96u + 35) / 4);
    EXPECT_EQ(word(rep.args, 23), 23u);

    r.cmd = 4;
    m = build(r);
    ASSERT_EQ(serve(m), 0u);
    rep = parse(m);
    EXPECT_EQ(rep.rc, 0xBEEFu);
    EXPECT_TRUE(rep.move.empty());
    EXPECT_EQ(rep.words, 35u / 4);
}

// A moved-handle count has four bits: a reply with sixteen moved handles is refused, and
// every session and object the handler made for it is closed.
TEST_F(Ipc, ReplyWithMoreHandlesThanTheHeaderHoldsIsRefused)
{
    g_counted_alive = 0;
    Req r;
    r.cmd = 5;
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    Reply rep = parse(m);
    EXPECT_EQ(rep.rc, RC_MSG_TOO_LARGE);
    EXPECT_TRUE(rep.move.empty());
    EXPECT_TRUE(rep.copy.empty());
    EXPECT_EQ(g_counted_alive.load(), 0) << "the handler's sessions and objects were closed";
}

// The reply is never written past the buffer, however small the buffer the request came
// in: a buffer too small for any reply is answered at the kernel level.
TEST_F(Ipc, ReplyStaysInsideSmallBuffers)
{
    struct Row {
        uint64_t size;
        uint32_t x0;
    } rows[] = {{8, RC_MSG_TOO_LARGE}, {16, RC_MSG_TOO_LARGE}, {31, RC_MSG_TOO_LARGE}, {32, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        // A CMIF request with no data at all: the header is too short, which the reply
        // reports in a reply header of its own.
        std::vector<uint8_t> m(256, 0xEE);
        put(m, 0, 4);
        put(m, 4, 0);
        EXPECT_EQ(serve(m, row.size), row.x0);
        for (size_t i = row.size; i < m.size(); i++)
            ASSERT_EQ(m[i], 0xEE) << "byte " << i << " is past the buffer";
        if (row.x0 == 0) {
            EXPECT_EQ(parse(m).rc, 0x1940Au);
        }
    }
}

// The ring's lines, byte for byte what snprintf makes of their formats, with names and
// numbers of every width and names long enough to be cut at the line's length.
std::string g_running_line;
uint32_t g_ring_rc;

uint32_t ring_disp(SvcObj *, IpcCtx *)
{
    char line[IPC_RING_CHARS];
    ipc_ring_read(g_ipc_ring_n.load(), line);
    g_running_line = line;
    return g_ring_rc;
}

std::string ring_line(uint32_t seq)
{
    char line[IPC_RING_CHARS];
    EXPECT_EQ(ipc_ring_read(seq & (IPC_RING_LINES - 1), line), seq);
    return line;
}

std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...)
{
    char out[IPC_RING_CHARS];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, sizeof out, fmt, ap);
    va_end(ap);
    return out;
}

TEST(IpcRing, LinesAreWhatPrintfMakesOfTheirFormats)
{
    mem_init();
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto rnd = [&]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        // Every width: 0, small numbers and full 32-bit values.
        uint32_t v = (uint32_t)seed;
        switch ((seed >> 40) % 4) {
        case 0: return v & 0xF;
        case 1: return v & 0xFFF;
        default: return v;
        }
    };
    for (size_t len : {1, 10, 100, 120, 130, 140, 150, 158, 159, 160, 200}) {
        std::string name(len, 'n');
        for (size_t i = 0; i < len; i++)
            name[i] = (char)('a' + i % 26);
        SvcObj *o = svcobj_new(strdup(name.c_str()), ring_disp, 0);
        o->destroy = [](SvcObj *x) { free((void *)x->name); };
        KSession *s = session_create(o);
        kobj_ref(&s->o);
        for (int k = 0; k < 20; k++) {
            SCOPED_TRACE(testing::Message() << "name of " << len << ", case " << k);
            Req r;
            r.cmd = rnd();
            uint32_t a0 = rnd(), a1 = rnd();
            r.args.resize(8);
            memcpy(&r.args[0], &a0, 4);
            memcpy(&r.args[4], &a1, 4);
            g_ring_rc = rnd();
            auto m = build(r);
            uint32_t seq = g_ipc_ring_n.load() + 1;
            ASSERT_EQ(ipc_serve(s, m.data(), 256), 0u);
            EXPECT_EQ(g_running_line,
                      printed("%s cmd %u (in %x %x) -> running", name.c_str(), r.cmd, a0, a1));
            EXPECT_EQ(ring_line(seq), printed("%s cmd %u (in %x %x) -> %x", name.c_str(), r.cmd, a0,
                                              a1, g_ring_rc));
            // A request the layer answers itself: a broken header.
            r.bad_magic = true;
            m = build(r);
            seq = g_ipc_ring_n.load() + 1;
            ASSERT_EQ(ipc_serve(s, m.data(), 256), 0u);
            EXPECT_EQ(ring_line(seq), printed("%s type %u cmd %u -> %x (not served)", name.c_str(),
                                              4u, 0u, 0x1A60Au));
        }
        // A close message, then a request to the closed session.
        Req close;
        close.type = 2;
        auto m = build(close);
        uint32_t seq = g_ipc_ring_n.load() + 1;
        EXPECT_EQ(ipc_serve(s, m.data(), 256), 0xF601u);
        EXPECT_EQ(ring_line(seq),
                  printed("%s type %u cmd %u -> %x (not served)", name.c_str(), 2u, 0u, 0xF601u));
        seq = g_ipc_ring_n.load() + 1;
        EXPECT_EQ(ipc_serve(s, m.data(), 256), 0xF601u);
        EXPECT_EQ(ring_line(seq), printed("%s -> %x (session closed)", name.c_str(), 0xF601u));
        kobj_unref(&s->o);
    }
    // A request on a handle that is not a session.
    KThread *t = new KThread();
    for (uint32_t h : {0u, 7u, 0xFFFFu, 0x12345678u}) {
        uint32_t seq = g_ipc_ring_n.load() + 1;
        ipc_handle(t, h, 0, 256);
        EXPECT_EQ(ring_line(seq), printed("handle %x -> %x (not a session)", h, 0xE401u));
    }
    delete t;
}

TEST_F(Ipc, UnknownCommandFollowsTheAutoStubSetting)
{
    Req r;
    r.cmd = 77;
    auto m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(parse(m).rc, 0u);
    g_opt_auto_stub_ipc = 0;
    m = build(r);
    ASSERT_EQ(serve(m), 0u);
    EXPECT_EQ(parse(m).rc, 0x1BA0Au);
}

TEST(IpcWarnOnce, EachPairAtMostThreeTimes)
{
    int yes = 0;
    for (int i = 0; i < 10; i++)
        yes += ipc_warn_once("warn-test-service", 42);
    EXPECT_EQ(yes, 3);
    EXPECT_EQ(ipc_warn_once("warn-test-service", 43), 1);
}

} // namespace
