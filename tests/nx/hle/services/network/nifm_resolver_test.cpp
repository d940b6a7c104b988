// The network-interface and name-resolution services over IPC: online and offline answers
// of nifm against the host's own primary interface, and the resolver's replies in the
// console's big-endian formats, with the block list and the offline rule answering
// without the host resolver.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/network/socket.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/network/network.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Guest addresses for requests and replies. The three inputs sit 0x400 bytes apart, so a string or
// hints block placed in one must stay below that size or it runs into the next. OUT leaves 0xF000
// bytes up to the end of the 0x10000-byte mapping.
constexpr uint64_t IN0 = BUF, IN1 = BUF + 0x400, IN2 = BUF + 0x800, OUT = BUF + 0x1000;

// One decoded reply. The handle is 0 when the reply moved none, which is what child() tests before
// looking up a session.
struct Ans {
    uint32_t rc;
    std::vector<uint32_t> w; // the reply's first words
    uint32_t handle;
    // Handles the reply copied to the caller. The test that receives them has to close them.
    std::vector<uint32_t> copies;
};

class NetServices : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW), 0);
        network_init();
    }
    void SetUp() override
    {
        // The options are process-wide globals, so they are set again before each test; a test
        // that turns the network off would otherwise change the next one.
        g_opt_network = 1;
        g_opt_auto_stub_ipc = 0;
        memset(g_mem + BUF, 0, 0x10000);
    }
    void TearDown() override
    {
        // Drops the references that open() and child() collected, so session pointers are valid
        // until the end of a test and no test releases them itself.
        for (KSession *s : opened)
            kobj_unref(&s->o);
        g_opt_network = 0;
    }
    KSession *open(SvcObj *o)
    {
        KSession *s = session_create(o);
        // This reference is the one TearDown gives back.
        kobj_ref(&s->o);
        opened.push_back(s);
        return s;
    }
    Ans call(KSession *s, Req r)
    {
        auto m = build(r);
        EXPECT_EQ(ipc_serve(s, m.data(), 256), 0u);
        Reply rep = parse(m);
        Ans a{rep.rc, {}, rep.move.empty() ? 0 : rep.move[0], rep.copy};
        // Six words are stored whatever the reply's length, so tests may index w[0] to w[5]
        // without a size check.
        for (int i = 0; i < 6; i++)
            a.w.push_back(word(rep.args, i));
        return a;
    }
    KSession *child(KSession *s, Req r)
    {
        Ans a = call(s, r);
        EXPECT_EQ(a.rc, 0u);
        // The lookup takes a reference on the session, which goes into the list for TearDown.
        // Without a moved handle the result is null, and callers assert on that.
        KSession *c = a.handle ? (KSession *)h_get_ref(a.handle, KO_SESSION) : nullptr;
        if (c)
            opened.push_back(c);
        return c;
    }
    KSession *general()
    {
        Req r;
        r.cmd = 4;
        return child(open(new_nifm()), r);
    }
    Req plain(uint32_t cmd, std::vector<uint8_t> args = {})
    {
        Req r;
        r.cmd = cmd;
        r.args = std::move(args);
        return r;
    }
    std::vector<KSession *> opened;
};

// FNV-1a over the bytes before the terminator, with a chosen start value and a mask x xored into
// each byte. With x = 0 it is the plain hash; a second start and mask give an independent value
// from the same name.
uint64_t fnv(const char *s, uint64_t h, uint8_t x)
{
    for (; *s; s++)
        h = (h ^ (uint8_t)(*s ^ x)) * 0x100000001B3ull;
    return h;
}

TEST_F(NetServices, NifmOnlineReportsTheHostsPrimaryInterface)
{
    // The expected values come from the host at run time, so nothing here depends on a particular
    // address or adapter.
    KivNetInterface ni;
    if (kiv_net_primary_interface(&ni) != 0)
        GTEST_FAIL() << "this host has no usable interface (the test machine must have one)";
    KSession *g = general();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(call(g, plain(17)).w[0], 1u) << "online";
    Ans st = call(g, plain(18));
    EXPECT_EQ(st.rc, 0u);
    EXPECT_EQ(st.w[0] & 0xFF, ni.wireless ? 1u : 2u);
    Ans ip = call(g, plain(12));
    EXPECT_EQ(memcmp(&ip.w[0], ni.ip, 4), 0);

    Req pr = plain(5);
    // The profile is a packed 380-byte record: address at 1, mask at 5, first DNS server at 14,
    // the two name hashes at 194 and 202, the name itself at 210. The multi-byte fields are not
    // aligned, hence the byte access and memcpy.
    pr.c = {{OUT, 380}};
    ASSERT_EQ(call(g, pr).rc, 0u);
    const uint8_t *p = g_mem + OUT;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(memcmp(p + 1, ni.ip, 4), 0);
    EXPECT_EQ(memcmp(p + 5, ni.mask, 4), 0);
    EXPECT_EQ(p[13], 1);
    // Little-endian: 0xDC | 0x05 << 8 is 220 + 1280 = 1500.
    EXPECT_EQ(p[192] | p[193] << 8, 1500);
    uint64_t h1, h2;
    memcpy(&h1, p + 194, 8);
    memcpy(&h2, p + 202, 8);
    EXPECT_EQ(h1, fnv(ni.name, 0xCBF29CE484222325ull, 0));
    EXPECT_EQ(h2, fnv(ni.name, 0x55C5E55DFB685F30ull, 0x5A));
    EXPECT_STREQ((const char *)p + 210, ni.name);
    EXPECT_EQ(p[275], ni.wireless ? 1 : 2);
    EXPECT_EQ(p[276], 1);
    // The first DNS server is the host's first non-loopback IPv4 one, else a fallback.
    uint8_t servers[4][4];
    int n = kiv_net_dns_servers(servers, 4, nullptr, 0);
    for (int i = 0; i < n; i++)
        if (servers[i][0] != 127) {
            EXPECT_EQ(memcmp(p + 14, servers[i], 4), 0);
            break;
        }

    // The fill value makes an overrun visible: byte 100 must still be 0xEE after the shorter
    // request.
    memset(g_mem + OUT, 0xEE, 400);
    pr.c = {{OUT, 100}};
    ASSERT_EQ(call(g, pr).rc, 0u);
    EXPECT_EQ(g_mem[OUT + 100], 0xEE) << "a 100-byte buffer gets 100 bytes";
    EXPECT_EQ(g_mem[OUT], 1);

    // The request object is stepped through its states in order: state 1, submit (command 4),
    // state 3, result 0, then cancel (command 3), after which the result is the no-connection
    // code.
    KSession *rq = child(g, plain(4, {0, 0, 0, 0}));
    ASSERT_NE(rq, nullptr);
    EXPECT_EQ(call(rq, plain(0)).w[0], 1u) << "invalid before submission";
    EXPECT_EQ(call(rq, plain(4)).rc, 0u);
    EXPECT_EQ(call(rq, plain(0)).w[0], 3u) << "accepted";
    EXPECT_EQ(call(rq, plain(1)).rc, 0u);
    Ans ev = call(rq, plain(2));
    EXPECT_EQ(ev.copies.size(), 2u);
    for (uint32_t h : ev.copies)
        h_close(h);
    EXPECT_EQ(call(rq, plain(3)).rc, 0u);
    EXPECT_EQ(call(rq, plain(1)).rc, 0x2586Eu) << "cancelled";
}

TEST_F(NetServices, NifmOfflineAnswersNoConnection)
{
    g_opt_network = 0;
    KSession *g = general();
    ASSERT_NE(g, nullptr);
    // Commands that need a connection fail with one code, while the status queries below succeed
    // and answer 0.
    for (uint32_t cmd : {5u, 12u, 15u, 18u})
        EXPECT_EQ(call(g, plain(cmd)).rc, 0x2586Eu) << cmd;
    for (uint32_t cmd : {17u, 20u, 22u}) {
        Ans a = call(g, plain(cmd));
        EXPECT_EQ(a.rc, 0u) << cmd;
        EXPECT_EQ(a.w[0], 0u) << cmd;
    }
    KSession *rq = child(g, plain(4, {0, 0, 0, 0}));
    ASSERT_NE(rq, nullptr);
    // Submitting succeeds even offline; the refusal shows in the state, which stays 1, and in the
    // result.
    EXPECT_EQ(call(rq, plain(4)).rc, 0u);
    EXPECT_EQ(call(rq, plain(0)).w[0], 1u);
    EXPECT_EQ(call(rq, plain(1)).rc, 0x2586Eu);
    EXPECT_EQ(call(g, plain(4)).rc, IPC_RC_BAD_REQUEST) << "CreateRequest needs its payload";
}

// ---- resolver ----

Req by_name(const char *name, uint32_t cmd = 2, uint64_t out = 0x400)
{
    // The name goes to IN0 before the request is built, so a later by_name() overwrites the
    // earlier one; make the call before preparing the next.
    strcpy((char *)g_mem + IN0, name);
    Req r;
    r.cmd = cmd;
    r.pid = true;
    r.args.assign(16, 0);
    // The length counts the terminator: "localhost" is sent as 10 bytes.
    r.a = {{IN0, strlen(name) + 1}};
    r.b = {{OUT, out}};
    return r;
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST_F(NetServices, HostByNameOfLocalhostInTheConsolesFormat)
{
    // Loopback must resolve with the network off too, so both settings expect the same reply.
    for (int net : {1, 0}) {
        g_opt_network = net;
        KSession *s = open(new_sfdnsres());
        Ans a = call(s, by_name("localhost"));
        ASSERT_EQ(a.rc, 0u);
        EXPECT_EQ(a.w[0], 0u) << "h_errno, network " << net;
        EXPECT_EQ(a.w[1], 0u);
        const uint8_t *p = g_mem + OUT;
        EXPECT_STREQ((const char *)p, "localhost");
        // Past the name and its terminator come a 4-byte alias count, a 2-byte address type, a
        // 2-byte address length and a 4-byte address count, then 4 bytes per address. One address
        // gives 10 + 12 + 4 = 26 bytes.
        p += 10;
        EXPECT_EQ(be32(p), 0u);
        EXPECT_EQ(p[4] << 8 | p[5], 2);
        EXPECT_EQ(p[6] << 8 | p[7], 4);
        uint32_t n = be32(p + 8);
        ASSERT_GE(n, 1u);
        EXPECT_EQ(a.w[2], 10 + 12 + 4 * n);
        EXPECT_EQ(memcmp(p + 12, "\x01\0\0\x7f", 4), 0) << "127.0.0.1, last octet first";
    }
}

TEST_F(NetServices, BlockedNamesAndTheOfflineRuleAnswerWithoutTheHost)
{
    KSession *s = open(new_sfdnsres());
    for (int net : {1, 0}) {
        g_opt_network = net;
        // The bare domain and a mixed-case subdomain: matching has to ignore case and cover names
        // below the listed one.
        for (const char *name : {"battle.net", "EU.Battle.NET"}) {
            LogCapture log;
            Ans a = call(s, by_name(name));
            EXPECT_EQ(a.w[0], 2u) << name;
            EXPECT_EQ(a.w[1], 0u) << name;
            EXPECT_EQ(a.w[2], 0u) << name;
            EXPECT_NE(log.text().find("is blocked"), std::string::npos) << name;
        }
    }
    g_opt_network = 0;
    // A name the host would answer "not found" for: try-again shows it was not asked.
    LogCapture log;
    Ans a = call(s, by_name("example.invalid"));
    EXPECT_EQ(a.w[0], 2u);
    EXPECT_EQ(a.w[2], 0u);
    EXPECT_EQ(log.text().find("example.invalid"), std::string::npos) << "no resolver error";
    a = call(s, by_name("192.0.2.7"));
    EXPECT_EQ(a.w[0], 0u);
    EXPECT_EQ(be32(g_mem + OUT + 10 + 8), 1u);
    EXPECT_EQ(memcmp(g_mem + OUT + 10 + 12, "\x07\x02\x00\xc0", 4), 0);

    // Host by address: offline only loopback is looked up.
    Req ba;
    ba.cmd = 3;
    ba.pid = true;
    ba.args.assign(24, 0);
    memcpy(g_mem + IN1, "\xc6\x33\x64\x04", 4);
    ba.a = {{IN1, 4}};
    ba.b = {{OUT, 0x400}};
    a = call(s, ba);
    EXPECT_EQ(a.w[0], 1u);
    EXPECT_EQ(a.w[2], 0u);
}

TEST_F(NetServices, ReplyFieldsAreWrittenWholeOrNotAtAll)
{
    KSession *s = open(new_sfdnsres());
    memset(g_mem + OUT, 0xEE, 64);
    // Name 10, alias count 4 and address type 2 fill the 16 bytes exactly; the 2-byte address
    // length would need 18 and is left out.
    Ans a = call(s, by_name("localhost", 2, 16));
    EXPECT_EQ(a.w[0], 0u);
    EXPECT_EQ(a.w[2], 16u) << "name, alias count and address type; no partial field";
    EXPECT_EQ(g_mem[OUT + 16], 0xEE);
}

TEST_F(NetServices, AddrInfoRecordsAndHints)
{
    KSession *s = open(new_sfdnsres());
    auto ai = [&](bool magic, uint32_t socktype) {
        strcpy((char *)g_mem + IN0, "localhost");
        strcpy((char *)g_mem + IN1, "80");
        uint8_t h[24] = {0};
        if (magic) {
            memcpy(h, "\xbe\xef\xca\xfe", 4);
            h[15] = (uint8_t)socktype;
        } else {
            // The same datagram request as in the other branch, but without the magic. If the
            // service honoured it, the record counts below would show it.
            h[15] = 2;
        }
        memcpy(g_mem + IN2, h, 24);
        Req r;
        r.cmd = 6;
        r.pid = true;
        r.args.assign(16, 0);
        r.a = {{IN0, 10}, {IN1, 3}, {IN2, 24}};
        r.b = {{OUT, 0x400}};
        memset(g_mem + OUT, 0xEE, 0x400);
        return call(s, r);
    };
    for (bool magic : {false, true}) {
        Ans a = ai(magic, 2);
        ASSERT_EQ(a.rc, 0u);
        EXPECT_EQ(a.w[0], 0u);
        EXPECT_EQ(a.w[1], 0u);
        const uint8_t *p = g_mem + OUT;
        int records = 0, dgram = 0;
        // Walks the packed records: a 24-byte header, a 16-byte socket address, then a terminated
        // string. An empty string makes a record of 41 bytes, so the next one may be unaligned.
        while (be32(p) == 0xBEEFCAFE) {
            records++;
            EXPECT_EQ(be32(p + 8), 2u);
            EXPECT_EQ(be32(p + 20), 16u);
            EXPECT_EQ(memcmp(p + 24, "\x00\x02\x50\x00\x01\x00\x00\x7f", 8), 0);
            dgram += be32(p + 12) == 2;
            p += 40;
            p += strlen((const char *)p) + 1;
        }
        EXPECT_EQ(be32(p), 0u) << "terminator";
        // The reported size includes the 4-byte zero terminator.
        EXPECT_EQ(a.w[2], (uint32_t)(p + 4 - (g_mem + OUT)));
        EXPECT_GE(records, 1);
        if (magic) {
            EXPECT_EQ(dgram, records) << "hints with the magic: only datagram results";
        } else {
            EXPECT_GT(records, dgram) << "hints without the magic are ignored";
        }
    }
}

TEST_F(NetServices, ErrorTextsAndNsd)
{
    KSession *s = open(new_sfdnsres());
    Req r;
    r.cmd = 4;
    r.args = {7, 0, 0, 0};
    r.b = {{OUT, 5}};
    memset(g_mem + OUT, 0xEE, 8);
    EXPECT_EQ(call(s, r).rc, 0u);
    // Five bytes hold four characters and the terminator; the text is cut to fit and byte 5 stays
    // untouched.
    EXPECT_EQ(memcmp(g_mem + OUT, "Unkn\0", 5), 0);
    EXPECT_EQ(g_mem[OUT + 5], 0xEE);
    r.cmd = 5;
    r.args = {2, 0, 0, 0};
    r.b = {{OUT, 64}};
    call(s, r);
    EXPECT_STREQ((const char *)g_mem + OUT, "Temporary failure in name resolution");

    KSession *n = open(new_nsd());
    Req env;
    env.cmd = 11;
    env.b = {{OUT, 8}};
    EXPECT_EQ(call(n, env).rc, 0u);
    EXPECT_EQ(memcmp(g_mem + OUT, "lp1\0\0\0\0\0", 8), 0);
    strcpy((char *)g_mem + IN0, "host.example");
    memset(g_mem + OUT, 0xEE, 300);
    Req res;
    res.cmd = 21;
    res.a = {{IN0, 13}};
    res.b = {{OUT, 300}};
    Ans a = call(n, res);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_STREQ((const char *)g_mem + OUT, "host.example");
    // The name field is 256 bytes wide: its last byte is zero and the byte after it keeps the
    // fill, although the buffer offers 300.
    EXPECT_EQ(g_mem[OUT + 255], 0);
    EXPECT_EQ(g_mem[OUT + 256], 0xEE);
    EXPECT_EQ(call(n, plain(100)).w[0] & 0xFF, 1u);
}

} // namespace
