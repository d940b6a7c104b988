// The socket service as the game meets it: requests built as bytes and answered through
// the IPC layer, against real host peers on loopback (a Python echo server started per
// test). Malformed requests must get the console's error numbers and leave the descriptor
// table as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "common/network/host_peer.h"
#include "common/network/socket.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/services/network/network.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Guest memory the requests name: a small area for addresses and options, and a large one
// for data.
constexpr uint64_t ADDR = BUF, ADDR2 = BUF + 0x100, OPT = BUF + 0x200, POLLS = BUF + 0x1000,
                   DATA = BUF + 0x100000, OUT = BUF + 0x800000;
// DATA starts 1 MiB into the area and OUT 8 MiB into it, so a test may use up to 7 MiB at DATA
// before it runs into OUT, and 8 MiB at OUT before the mapping ends.
constexpr uint64_t AREA = 0x1000000;

// Two layers of result: rc is the IPC result of the command, while ret and err are the socket
// call's own return value and error number. A refused socket call still has rc 0, with ret -1 and
// the reason in err.
struct Ans {
    uint32_t rc;
    int32_t ret;
    uint32_t err;
    uint32_t len;
};

// Packs the words in the host's byte order, four bytes each, so words({2, 1}) is an 8-byte
// payload.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> v(w.size() * 4);
    size_t i = 0;
    for (uint32_t x : w)
        memcpy(&v[4 * i++], &x, 4);
    return v;
}

// A guest sockaddr_in.
void put_in(uint64_t at, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port,
            uint8_t family = 2)
{
    // The guest's address starts with a length byte and a one-byte family, where Linux has a
    // 16-bit family; the port is in network order. Port 80 gives the bytes 0x10, 0x02, 0x00, 0x50,
    // then the four address bytes and eight zeros.
    uint8_t s[16] = {16, family};
    uint16_t p = htons(port);
    memcpy(s + 2, &p, 2);
    s[4] = a, s[5] = b, s[6] = c, s[7] = d;
    memcpy(g_mem + at, s, 16);
}

// Guest memory is mapped once for the suite and keeps its contents from test to test, while each
// test gets a new session whose descriptors count from 0 again. The helpers turn a socket call
// into a command with its buffers and pass it through call(). They hide the C library's functions
// of the same names, so a test that wants a host socket writes ::socket and ::close.
class BsdService : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, AREA, MS_NORMAL, PERM_RW), 0);
        network_init();
    }
    void SetUp() override
    {
        g_opt_network = 1;
        sess = session_create(new_bsd_u());
        // This reference keeps the session alive for the whole test; TearDown gives it back.
        kobj_ref(&sess->o);
    }
    void TearDown() override
    {
        kobj_unref(&sess->o);
        g_opt_network = 0;
    }

    Ans call(Req r, KSession *s = nullptr)
    {
        auto m = build(r);
        // The message buffer serves both ways: the reply is parsed out of the same m that carried
        // the request. The value checked here is that of the serving itself; the command's own
        // result is rep.rc.
        EXPECT_EQ(ipc_serve(s ? s : sess, m.data(), 256), 0u);
        Reply rep = parse(m);
        // The payload's first three words are the return value, the error number and a length. The
        // cast makes 0xFFFFFFFF read as -1.
        Ans a = {rep.rc, (int32_t)word(rep.args, 0), word(rep.args, 1), word(rep.args, 2)};
        return a;
    }
    Ans cmd(uint32_t id, std::vector<uint8_t> args, KSession *s = nullptr)
    {
        Req r;
        r.cmd = id;
        r.args = std::move(args);
        return call(r, s);
    }
    int socket(uint32_t dom, uint32_t type, uint32_t proto = 0)
    {
        // Just the IPC result is checked here, so a refused socket comes back as -1 and the caller
        // has to look at it.
        Ans a = cmd(2, words({dom, type, proto}));
        EXPECT_EQ(a.rc, 0u);
        return a.ret;
    }
    // Commands whose input is one A buffer (and an empty X buffer).
    Ans with_in(uint32_t id, std::vector<uint8_t> args, uint64_t at, uint64_t size)
    {
        Req r;
        r.cmd = id;
        r.args = std::move(args);
        r.a = {{at, size}};
        // The empty X buffer has to be there beside the A buffer: the dispatcher refuses the
        // request without it, as the malformed-request test shows for command 10.
        r.x = {{0, 0}};
        return call(r);
    }
    // With the default arguments the test must have put the target at ADDR first, and nothing may
    // have written over it since.
    Ans connect(int fd, uint64_t addr = ADDR, uint64_t len = 16)
    {
        return with_in(14, words({(uint32_t)fd}), addr, len);
    }
    Ans send(int fd, uint64_t at, uint64_t n, uint32_t flags = 0)
    {
        return with_in(10, words({(uint32_t)fd, flags}), at, n);
    }
    Ans recv(int fd, uint64_t at, uint64_t n, uint32_t flags = 0)
    {
        Req r;
        r.cmd = 8;
        r.args = words({(uint32_t)fd, flags});
        r.b = {{at, n}};
        return call(r);
    }
    Ans sendto(int fd, uint64_t at, uint64_t n, uint64_t addr, uint64_t alen)
    {
        Req r;
        r.cmd = 11;
        r.args = words({(uint32_t)fd, 0});
        // The order matters: the data is the first A buffer and the address the second, each with
        // its own empty X buffer.
        r.a = {{at, n}, {addr, alen}};
        r.x = {{0, 0}, {0, 0}};
        return call(r);
    }
    Ans recvfrom(int fd, uint64_t at, uint64_t n, uint64_t addr)
    {
        Req r;
        r.cmd = 9;
        r.args = words({(uint32_t)fd, 0});
        // 28 bytes leave room for an IPv6 address; an IPv4 source fills 16 of them and the reply's
        // len says so.
        r.b = {{at, n}, {addr, 28}};
        return call(r);
    }
    // Command 16 gives the socket's own address and 15 its peer's. The 28 bytes at the target are
    // the service's to overwrite, so an address still needed must not lie there.
    Ans name(int fd, uint32_t id, uint64_t at = ADDR2)
    {
        Req r;
        r.cmd = id;
        r.args = words({(uint32_t)fd});
        r.b = {{at, 28}};
        return call(r);
    }
    Ans setopt(int fd, uint32_t level, uint32_t opt, const void *v, uint64_t n)
    {
        // Options go in and come out through the same OPT area, so a setopt destroys what an
        // earlier getopt left there.
        memcpy(g_mem + OPT, v, n);
        return with_in(21, words({(uint32_t)fd, level, opt}), OPT, n);
    }
    Ans getopt(int fd, uint32_t level, uint32_t opt, uint64_t n = 16)
    {
        Req r;
        r.cmd = 17;
        r.args = words({(uint32_t)fd, level, opt});
        r.b = {{OPT, n}};
        return call(r);
    }
    void rcvtimeo(int fd, int64_t sec, int64_t usec)
    {
        // The option is two 64-bit numbers, seconds and microseconds: {0, 200000} is 200 ms. Tests
        // set it before a receive that could otherwise block for good if the peer's answer got
        // lost.
        int64_t tv[2] = {sec, usec};
        EXPECT_EQ(setopt(fd, 0xFFFF, 0x1006, tv, 16).ret, 0);
    }
    Ans close(int fd) { return cmd(26, words({(uint32_t)fd})); }
    // Poll over guest entries {fd, events}; revents come back in `rev`.
    Ans poll(std::vector<std::pair<int32_t, int16_t>> e, int32_t timeout,
             std::vector<int16_t> *rev = nullptr, uint64_t in_size = 0)
    {
        // An entry takes 8 bytes: the descriptor at 0, the events at 4 and the revents at 6. The
        // revents are cleared so that a result left by an earlier poll cannot pass for a new one.
        for (size_t i = 0; i < e.size(); i++) {
            memcpy(g_mem + POLLS + 8 * i, &e[i].first, 4);
            memcpy(g_mem + POLLS + 8 * i + 4, &e[i].second, 2);
            memset(g_mem + POLLS + 8 * i + 6, 0, 2);
        }
        // Zero stands for the true size, 8 bytes an entry, so three entries make 24.
        uint64_t sz = in_size ? in_size : 8 * e.size();
        Req r;
        r.cmd = 6;
        r.args = words({(uint32_t)e.size(), (uint32_t)timeout});
        r.a = {{POLLS, sz}};
        // Input and output name the same guest memory, so the revents land in the entries written
        // above and are read back from there.
        r.b = {{POLLS, sz}};
        r.x = {{0, 0}};
        Ans a = call(r);
        if (rev) {
            rev->clear();
            for (size_t i = 0; i < e.size(); i++) {
                int16_t v;
                memcpy(&v, g_mem + POLLS + 8 * i + 6, 2);
                rev->push_back(v);
            }
        }
        return a;
    }

    KSession *sess = nullptr;
};

TEST_F(BsdService, TcpEchoOfSeveralMiBKeepsEveryByte)
{
    HostPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error;
    int fd = socket(2, 1);
    ASSERT_EQ(fd, 0);
    rcvtimeo(fd, 20, 0);
    put_in(ADDR, 127, 0, 0, 1, (uint16_t)peer.tcp_port);
    Ans c = connect(fd);
    ASSERT_EQ(c.ret, 0) << c.err;
    // 3 MiB in pieces of 256 KiB makes 12 rounds.
    const uint64_t total = 3 << 20, chunk = 256 << 10;
    // i * 131 alone repeats every 256 bytes; adding i >> 12 changes the pattern from one 4 KiB
    // block to the next, so blocks lost, doubled or swapped within a MiB show up in the
    // comparison.
    for (uint64_t i = 0; i < total; i++)
        g_mem[DATA + i] = (uint8_t)(i * 131 + (i >> 12));
    memset(g_mem + OUT, 0, total);
    for (uint64_t off = 0; off < total; off += chunk) {
        // Each piece is read back before the next is sent. Sending all 3 MiB first could fill the
        // socket buffers both ways, with the echo server stuck writing and this side stuck
        // sending.
        Ans s = send(fd, DATA + off, chunk);
        ASSERT_EQ(s.ret, (int32_t)chunk) << s.err;
        // TCP may hand over the echo in smaller pieces; without the flag a shorter count would be
        // a correct answer and the check below would fail now and then.
        Ans r = recv(fd, OUT + off, chunk, 0x40); // wait all
        ASSERT_EQ(r.ret, (int32_t)chunk) << r.err;
    }
    EXPECT_EQ(memcmp(g_mem + DATA, g_mem + OUT, total), 0);
    EXPECT_EQ(cmd(22, words({(uint32_t)fd, 1})).ret, 0); // shut down writing
    // With our side shut down and all echoes read, the peer ends its side too, and the receive
    // reports the end of the stream as 0, not as an error.
    Ans eof = recv(fd, OUT, 16);
    EXPECT_EQ(eof.ret, 0) << eof.err;
    EXPECT_EQ(close(fd).ret, 0);
    EXPECT_EQ(close(fd).err, (uint32_t)KIV_EBADF);
}

TEST_F(BsdService, UdpRoundTripReportsTheSource)
{
    HostPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error;
    int fd = socket(2, 2);
    ASSERT_GE(fd, 0);
    rcvtimeo(fd, 10, 0);
    put_in(ADDR, 127, 0, 0, 1, (uint16_t)peer.udp_port);
    memcpy(g_mem + DATA, "datagram", 8);
    Ans s = sendto(fd, DATA, 8, ADDR, 16);
    ASSERT_EQ(s.ret, 8) << s.err;
    // The filler makes sure that the address compared below was written by this receive.
    memset(g_mem + ADDR2, 0xEE, 28);
    Ans r = recvfrom(fd, OUT, 64, ADDR2);
    ASSERT_EQ(r.ret, 8) << r.err;
    EXPECT_EQ(r.len, 16u);
    EXPECT_EQ(memcmp(g_mem + OUT, "datagram", 8), 0);
    // The echo comes from the port the datagram went to, so the source must equal ADDR; the last
    // eight bytes, which carry no address, are not compared.
    EXPECT_EQ(memcmp(g_mem + ADDR2, g_mem + ADDR, 8), 0) << "length, family, port, address";
}

// A datagram arrives whole into a buffer larger than the service's host piece, or cut to
// a small buffer; a datagram no host can send is refused before the host is asked.
TEST_F(BsdService, DatagramsLargerThanTheirBuffers)
{
    HostPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error;
    int fd = socket(2, 2);
    ASSERT_GE(fd, 0);
    rcvtimeo(fd, 10, 0);
    put_in(ADDR, 127, 0, 0, 1, (uint16_t)peer.udp_port);
    for (uint64_t i = 0; i < 100; i++)
        g_mem[DATA + i] = (uint8_t)(i + 1);
    struct {
        const char *name;
        uint64_t buf;
        int32_t ret;
    } rows[] = {{"into a large buffer", 0x20000, 100}, {"cut to a small buffer", 16, 16}};
    for (auto &row : rows) {
        ASSERT_EQ(sendto(fd, DATA, 100, ADDR, 16).ret, 100) << row.name;
        // The byte just after the expected end must still be 0xEE. In the second row an overrun
        // would put the datagram's 17th byte there, whose value is 17.
        memset(g_mem + OUT, 0xEE, 128);
        Ans r = recv(fd, OUT, row.buf);
        EXPECT_EQ(r.ret, row.ret) << row.name << ", errno " << r.err;
        EXPECT_EQ(memcmp(g_mem + OUT, g_mem + DATA, (size_t)row.ret), 0) << row.name;
        EXPECT_EQ(g_mem[OUT + row.ret], 0xEE) << row.name << ": nothing past the datagram";
    }
    // 0x10001 is 65537 bytes, more than the 65507 an IPv4 datagram can carry.
    Ans big = sendto(fd, DATA, 0x10001, ADDR, 16);
    EXPECT_EQ(big.ret, -1);
    EXPECT_EQ(big.err, (uint32_t)KIV_EMSGSIZE);
    EXPECT_EQ(close(fd).ret, 0);
}

TEST_F(BsdService, NonBlockingConnectFinishesThroughPoll)
{
    HostPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error;
    // The high bit asks for a socket that does not block, which the flags read back on the next
    // lines show as 0x800.
    int fd = socket(2, 1 | 0x20000000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(cmd(20, words({(uint32_t)fd, 3, 0})).ret, 0x800); // F_GETFL
    put_in(ADDR, 127, 0, 0, 1, (uint16_t)peer.tcp_port);
    Ans c = connect(fd);
    // A connect to loopback may finish at once or still be under way, and both are right.
    if (c.ret != 0) {
        EXPECT_EQ(c.err, (uint32_t)KIV_EINPROGRESS);
    }
    std::vector<int16_t> rev;
    Ans p = poll({{fd, 4}}, 10000, &rev);
    ASSERT_EQ(p.ret, 1) << p.err;
    EXPECT_TRUE(rev[0] & 4);
    // A socket turns writable when its connect fails as well, so the poll alone proves nothing;
    // the pending error tells the two apart.
    Ans e = getopt(fd, 0xFFFF, 0x1007);
    EXPECT_EQ(e.ret, 0);
    EXPECT_EQ(e.len, 4u);
    EXPECT_EQ(word(g_mem + OPT, 0), 0u) << "no pending error";
    // Nothing has been sent, so the echo server has nothing to return and the receive must give up
    // at once.
    Ans r = recv(fd, OUT, 16);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, (uint32_t)KIV_EAGAIN);
    memcpy(g_mem + DATA, "ping", 4);
    EXPECT_EQ(send(fd, DATA, 4).ret, 4);
    p = poll({{fd, 1}}, 10000, &rev);
    ASSERT_EQ(p.ret, 1);
    EXPECT_TRUE(rev[0] & 1);
    EXPECT_EQ(recv(fd, OUT, 16).ret, 4);
}

TEST_F(BsdService, BlockingReceiveEndsByItsDeadlineAndByTheCancelPipe)
{
    HostPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error;
    int fd = socket(2, 1);
    put_in(ADDR, 127, 0, 0, 1, (uint16_t)peer.tcp_port);
    ASSERT_EQ(connect(fd).ret, 0);
    rcvtimeo(fd, 0, 200000);
    int64_t t0 = kiv_net_now_us();
    Ans r = recv(fd, OUT, 16);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, (uint32_t)KIV_EAGAIN);
    // The limit is 200 ms; the 10 ms of slack allow for clocks that are slightly out of step.
    EXPECT_GE(kiv_net_now_us() - t0, 190000);

    rcvtimeo(fd, 30, 0); // the test's own deadline, should the cancel be lost
    std::thread canceller([] {
        // The 100 ms give the receive below time to be waiting already when the cancel comes.
        kiv_net_sleep_us(100000);
        kiv_net_cancel();
    });
    r = recv(fd, OUT, 16);
    canceller.join();
    // The restart follows the join so that it cannot run before the cancel, which would then be
    // left standing for later calls.
    kiv_net_restart();
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, (uint32_t)KIV_EINTR);
}

TEST_F(BsdService, AcceptServesAClientOnTheListeningSocket)
{
    int lfd = socket(2, 1), cfd = socket(2, 1);
    // Port 0 lets the host pick a free one; command 16 below reads it back, and the copy to ADDR
    // makes it the client's target.
    put_in(ADDR, 127, 0, 0, 1, 0);
    ASSERT_EQ(with_in(13, words({(uint32_t)lfd}), ADDR, 16).ret, 0); // bind
    ASSERT_EQ(cmd(18, words({(uint32_t)lfd, 4})).ret, 0);            // listen
    Ans n = name(lfd, 16);
    ASSERT_EQ(n.ret, 0);
    EXPECT_EQ(n.len, 16u);
    EXPECT_EQ(g_mem[ADDR2 + 1], 2);
    memcpy(g_mem + ADDR, g_mem + ADDR2, 16);
    // The listening socket's queue completes the connection before anyone accepts it, so one
    // thread can play both sides.
    ASSERT_EQ(connect(cfd).ret, 0);
    // The receive timeout is put on the listening socket to limit the accept as well.
    rcvtimeo(lfd, 10, 0);
    Req r;
    r.cmd = 12;
    r.args = words({(uint32_t)lfd});
    r.b = {{ADDR2, 28}};
    Ans a = call(r);
    ASSERT_GE(a.ret, 0) << a.err;
    int afd = a.ret;
    EXPECT_EQ(a.len, 16u);
    EXPECT_EQ(memcmp(g_mem + ADDR2 + 4, "\x7f\0\0\x01", 4), 0);
    // This overwrites the listening address at ADDR, which is no longer needed: both connects to
    // it are behind us.
    Ans peer = name(afd, 15, ADDR);
    EXPECT_EQ(peer.ret, 0);
    EXPECT_EQ(name(cfd, 16, ADDR2).ret, 0);
    EXPECT_EQ(memcmp(g_mem + ADDR, g_mem + ADDR2, 8), 0) << "the accepted peer is the client";

    rcvtimeo(afd, 10, 0);
    memcpy(g_mem + DATA, "hello", 5);
    EXPECT_EQ(with_in(24, words({(uint32_t)cfd}), DATA, 5).ret, 5); // write
    Req rd;
    rd.cmd = 25;
    rd.args = words({(uint32_t)afd});
    rd.b = {{OUT, 64}};
    EXPECT_EQ(call(rd).ret, 5);
    EXPECT_EQ(memcmp(g_mem + OUT, "hello", 5), 0);
    EXPECT_EQ(cmd(22, words({(uint32_t)cfd, 2})).ret, 0);
    // call takes its request by value, so rd can be sent again unchanged.
    EXPECT_EQ(call(rd).ret, 0) << "the client's shutdown is the end of the stream";
    for (int fd : {afd, cfd, lfd})
        EXPECT_EQ(close(fd).ret, 0);
}

TEST_F(BsdService, OfflineSettingLetsOnlyLoopbackThrough)
{
    HostPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error;
    g_opt_network = 0;
    EXPECT_EQ(network_online(), 0);
    KivNetInterface ni;
    EXPECT_EQ(network_interface(&ni), -KIV_ENETDOWN);
    int fd = socket(2, 1);
    // This address, like the IPv6 one below, is from a range reserved for documentation, so no
    // real host is reached even if the setting fails to stop the call.
    put_in(ADDR, 192, 0, 2, 1, 80);
    Ans c = connect(fd);
    EXPECT_EQ(c.ret, -1);
    EXPECT_EQ(c.err, (uint32_t)KIV_ENETUNREACH);

    // 28 is the guest's number for IPv6, and by chance also the length of its address, hence the
    // two equal bytes below.
    int ufd = socket(28, 2);
    ASSERT_GE(ufd, 0);
    uint8_t a6[28] = {28, 28};
    uint16_t port = htons(9);
    memcpy(a6 + 2, &port, 2);
    a6[8] = 0x20, a6[9] = 0x01, a6[10] = 0x0d, a6[11] = 0xb8, a6[23] = 1;
    memcpy(g_mem + ADDR2, a6, 28);
    Ans s = sendto(ufd, DATA, 4, ADDR2, 28);
    EXPECT_EQ(s.ret, -1);
    EXPECT_EQ(s.err, (uint32_t)KIV_ENETUNREACH);

    put_in(ADDR, 127, 0, 0, 1, (uint16_t)peer.tcp_port);
    // The same descriptor that was refused above connects now: the refusal must leave the socket
    // usable.
    ASSERT_EQ(connect(fd).ret, 0);
    rcvtimeo(fd, 10, 0);
    memcpy(g_mem + DATA, "loop", 4);
    EXPECT_EQ(send(fd, DATA, 4).ret, 4);
    EXPECT_EQ(recv(fd, OUT, 4, 0x40).ret, 4);
    EXPECT_EQ(memcmp(g_mem + OUT, "loop", 4), 0);

    g_opt_network = 1;
    // The answer is compared with what the host reports, so the test also holds on a machine
    // without a network.
    EXPECT_EQ(network_online(), kiv_net_primary_interface(&ni) == 0);
}

TEST_F(BsdService, MalformedRequestsGetErrorNumbersAndLeaveTheTable)
{
    int fd = socket(2, 1);
    // The rows below name this socket as a literal 0, so it has to be the first descriptor.
    ASSERT_EQ(fd, 0);
    put_in(ADDR, 127, 0, 0, 1, 9);
    put_in(ADDR2, 127, 0, 0, 1, 9, 10); // the host's IPv6 number, not the guest's
    int32_t one = 1;
    memcpy(g_mem + DATA, &one, 4);
    uint8_t sets[16] = {0x20}; // descriptor 5, free

    struct Row {
        const char *name;
        Req req;
        int32_t ret;
        uint32_t err;
    };
    auto req = [](uint32_t id, std::vector<uint8_t> args) {
        Req r;
        r.cmd = id;
        r.args = std::move(args);
        return r;
    };
    auto in = [&](uint32_t id, std::vector<uint8_t> args, uint64_t at, uint64_t n) {
        Req r = req(id, std::move(args));
        r.a = {{at, n}};
        r.x = {{0, 0}};
        return r;
    };
    auto out = [&](uint32_t id, std::vector<uint8_t> args, uint64_t at, uint64_t n) {
        Req r = req(id, std::move(args));
        r.b = {{at, n}};
        return r;
    };
    // Ten entries need 80 bytes. The output buffer has them and the input has 8, so the input is
    // the one thing wrong.
    Req poll_short = in(6, words({10, 0}), POLLS, 8);
    poll_short.b = {{POLLS, 80}};
    Req poll_many = in(6, words({5000, 0}), POLLS, 8);
    poll_many.b = {{POLLS, 8}};
    Req select_big = req(5, std::vector<uint8_t>(32, 0));
    // The first word is the number of descriptors: 0x81 is 129, one more than the table holds.
    memcpy(select_big.args.data(), "\x81\0\0\0", 4);
    select_big.a = {{0, 0}, {0, 0}, {0, 0}};
    select_big.b = {{0, 0}, {0, 0}, {0, 0}};
    select_big.x = {{0, 0}, {0, 0}, {0, 0}};
    memcpy(g_mem + OPT + 0x80, sets, 16);
    Req select_free = select_big;
    // A count of 8 covers descriptor 5, whose bit (1 << 5 = 0x20) is set in the first set. With no
    // timeout, a service that overlooked the free descriptor would wait for good.
    select_free.args[0] = 8;
    select_free.args[24] = 1; // no timeout
    select_free.a[0] = {OPT + 0x80, 16};
    Req ioctl_short = req(19, words({0, 0x8004667E, 0}));
    // The switch is a 4-byte number and gets 2 bytes here; the four buffers each way are all
    // present, so the dispatcher lets the request through to the handler.
    ioctl_short.a = {{DATA, 2}, {0, 0}, {0, 0}, {0, 0}};
    ioctl_short.b = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    ioctl_short.x = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    Req ioctl_unknown = ioctl_short;
    ioctl_unknown.args = words({0, 0x1234, 0});
    // All rows run in order on one session, so none may open or close anything. The last one asks
    // for a count of eight 0xFF bytes, 2^64 - 1, one more than an eventfd can hold.
    Row rows[] = {
        {"close -1", req(26, words({0xFFFFFFFF})), -1, KIV_EBADF},
        {"close 200", req(26, words({200})), -1, KIV_EBADF},
        {"close a free descriptor", req(26, words({5})), -1, KIV_EBADF},
        {"receive on a free descriptor", out(8, words({77, 0}), OUT, 16), -1, KIV_EBADF},
        {"send on descriptor 128", in(10, words({128, 0}), DATA, 4), -1, KIV_EBADF},
        {"shutdown of -1", req(22, words({0xFFFFFFFF, 2})), -1, KIV_EBADF},
        {"IPv6 by the host's number", req(2, words({10, 1, 0})), -1, KIV_EAFNOSUPPORT},
        {"raw UDP on bsd:u", req(2, words({2, 3, 17})), -1, KIV_EINVAL},
        {"sequenced packets on bsd:u", req(2, words({2, 5, 0})), -1, KIV_EINVAL},
        {"address of 4 bytes", in(14, words({0}), ADDR, 4), -1, KIV_EINVAL},
        {"unknown address family", in(14, words({0}), ADDR2, 16), -1, KIV_EAFNOSUPPORT},
        {"IPv6 address of 16 bytes", in(13, words({0}), ADDR2, 16), -1, KIV_EAFNOSUPPORT},
        {"poll input shorter than its entries", poll_short, -1, KIV_EINVAL},
        {"poll of 5000 entries", poll_many, -1, KIV_EINVAL},
        {"select of 129 descriptors", select_big, -1, KIV_EINVAL},
        {"select naming a free descriptor", select_free, -1, KIV_EBADF},
        {"receive timeout of 8 bytes", in(21, words({0, 0xFFFF, 0x1006}), OPT, 8), -1, KIV_EINVAL},
        {"linger of 4 bytes", in(21, words({0, 0xFFFF, 0x80}), OPT, 4), -1, KIV_EINVAL},
        {"no-delay of 2 bytes", in(21, words({0, 6, 1}), OPT, 2), -1, KIV_EINVAL},
        {"option of the UDP level", out(17, words({0, 17, 1}), OPT, 16), -1, KIV_ENOPROTOOPT},
        {"non-blocking switch of 2 bytes", ioctl_short, -1, KIV_EFAULT},
        {"unknown ioctl", ioctl_unknown, -1, KIV_EINVAL},
        {"unknown fcntl", req(20, words({0, 99, 0})), -1, KIV_EINVAL},
        {"duplicate on bsd:u", req(27, std::vector<uint8_t>(16, 0)), -1, KIV_EINVAL},
        {"refused command 4", in(4, words({0}), DATA, 4), -1, KIV_ENOENT},
        {"unknown command", req(40, words({0})), -1, KIV_EOPNOTSUPP},
        {"eventfd of the largest count",
         req(31, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1,
         KIV_EINVAL},
    };
    for (Row &r : rows) {
        Ans a = call(r.req);
        // The errors of the socket calls travel inside a successful reply; a nonzero rc is kept
        // for requests of a wrong shape, as below.
        EXPECT_EQ(a.rc, 0u) << r.name;
        EXPECT_EQ(a.ret, r.ret) << r.name;
        EXPECT_EQ(a.err, r.err) << r.name;
    }
    // Shapes the dispatcher refuses before any handler runs.
    Req no_x = req(10, words({0, 0}));
    no_x.a = {{DATA, 4}};
    EXPECT_EQ(call(no_x).rc, IPC_RC_BAD_REQUEST);
    EXPECT_EQ(call(req(26, {})).rc, IPC_RC_BAD_REQUEST) << "payload shorter than the fd";
    Req reg = req(0, std::vector<uint8_t>(48, 0));
    EXPECT_EQ(call(reg).rc, IPC_RC_BAD_REQUEST) << "register without pid and handle";

    // The table: descriptor 0 still names the socket, and the next one is 1.
    EXPECT_EQ(cmd(20, words({0, 3, 0})).ret, 0);
    // A socket opened by mistake in one of the rows would hold number 1, and this one would get 2.
    EXPECT_EQ(socket(2, 2), 1);
}

TEST_F(BsdService, SystemVariantDuplicatesAndOpensRawSockets)
{
    // A session of its own has its own table, which is why the first socket here is 0 whatever the
    // fixture's session holds.
    KSession *sys = session_create(new_bsd_s());
    kobj_ref(&sys->o);
    Ans s = cmd(3, words({2, 2, 0}), sys); // exempt
    ASSERT_EQ(s.ret, 0);
    // The command and its 16-byte payload are the ones that the malformed-request test sees
    // refused with EINVAL on bsd:u.
    Ans d = cmd(27, words({0, 0, 0, 0}), sys);
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(cmd(26, words({0}), sys).ret, 0);
    Ans n = cmd(20, words({1, 3, 0}), sys);
    EXPECT_EQ(n.ret, 0) << "the duplicate keeps the socket open";
    Ans raw = cmd(2, words({2, 3, 17}), sys);
    // Raw sockets need a privilege that depends on who runs the test, so the host is asked first
    // and the expected answer follows from that.
    int probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (probe >= 0) {
        ::close(probe);
        EXPECT_GE(raw.ret, 0) << "raw UDP is the system variant's to open";
    } else {
        EXPECT_EQ(raw.ret, -1);
        EXPECT_NE(raw.err, (uint32_t)KIV_EINVAL) << "refused by the host, not by the service";
    }
    kobj_unref(&sys->o);
}

TEST_F(BsdService, TableHoldsExactly128Descriptors)
{
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(socket(2, 2), i);
    Ans a = cmd(2, words({2, 2, 0}));
    EXPECT_EQ(a.ret, -1);
    EXPECT_EQ(a.err, (uint32_t)KIV_EMFILE);
    // Freeing one in the middle shows that a new socket takes the free number and not one past the
    // end.
    EXPECT_EQ(close(64).ret, 0);
    EXPECT_EQ(socket(2, 2), 64);
}

TEST_F(BsdService, PollMarksFreeDescriptorsAndReturnsAtOnce)
{
    int fd = socket(2, 2);
    std::vector<int16_t> rev;
    int64_t t0 = kiv_net_now_us();
    // One entry of each kind: a writable socket, a free descriptor, which is marked 0x20 and
    // counted, and a negative one, which is skipped with revents 0. Hence at least 2, well before
    // the 20 seconds are over.
    Ans p = poll({{fd, 4}, {9, 1}, {-1, 1}}, 20000, &rev);
    EXPECT_LT(kiv_net_now_us() - t0, 10000000) << "an invalid entry makes the poll not wait";
    EXPECT_GE(p.ret, 2);
    EXPECT_TRUE(rev[0] & 4);
    EXPECT_EQ(rev[1], 0x20);
    EXPECT_EQ(rev[2], 0);
    // A poll of no entries is a case of its own: -1 with error number 0.
    Ans none = poll({}, 0);
    EXPECT_EQ(none.ret, -1);
    EXPECT_EQ(none.err, 0u);
    // No receive timeout is set on this socket, so a service that did wait would hang here.
    Ans z = recv(fd, OUT, 0);
    EXPECT_EQ(z.ret, 0) << "a zero-length receive does not wait";
}

TEST_F(BsdService, EventFdAndIoctls)
{
    // The flags are in the first word and the starting count, 2, at byte 8. The flags ask for
    // reads that take one at a time and do not wait, so two reads give 1 each and the third gets
    // EAGAIN instead of blocking.
    Ans e = cmd(31, {1 | 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_GE(e.ret, 0);
    Req rd;
    rd.cmd = 25;
    rd.args = words({(uint32_t)e.ret});
    rd.b = {{OUT, 8}};
    for (int i = 0; i < 2; i++) {
        Ans r = call(rd);
        EXPECT_EQ(r.ret, 8);
        EXPECT_EQ(word(g_mem + OUT, 0), 1u);
    }
    Ans r = call(rd);
    EXPECT_EQ(r.err, (uint32_t)KIV_EAGAIN);

    int fd = socket(2, 1);
    EXPECT_EQ(cmd(20, words({(uint32_t)fd, 3, 0})).ret, 0);
    Req nb;
    nb.cmd = 19;
    nb.args = words({(uint32_t)fd, 0x8004667E, 0});
    int32_t on = 1;
    memcpy(g_mem + DATA, &on, 4);
    nb.a = {{DATA, 4}, {0, 0}, {0, 0}, {0, 0}};
    nb.b = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    nb.x = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    EXPECT_EQ(call(nb).ret, 0);
    EXPECT_EQ(cmd(20, words({(uint32_t)fd, 3, 0})).ret, 0x800) << "non-blocking by FIONBIO";
}

TEST_F(BsdService, IcmpEchoToLoopback)
{
    int probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    // A host may refuse raw sockets and still allow ICMP over datagram sockets, so either one
    // counts.
    if (probe < 0)
        probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe < 0)
        GTEST_FAIL() << "this host gives no ICMP socket to this process (the test machine must)";
    ::close(probe);
    for (uint32_t type : {3u, 2u}) {
        int fd = socket(2, type, 1);
        ASSERT_GE(fd, 0) << type;
        rcvtimeo(fd, 5, 0);
        // Our own sequence number: a raw socket sees the whole host's ICMP traffic.
        uint16_t seq = (uint16_t)(getpid() | 1);
        // An echo request: type 8, code 0, two checksum bytes that must be zero while the sum is
        // taken, the identifier, then the sequence number in network order.
        uint8_t m[64] = {8, 0, 0, 0, 0x42, 0x42, (uint8_t)(seq >> 8), (uint8_t)seq};
        for (int i = 8; i < 64; i++)
            m[i] = (uint8_t)i;
        uint16_t ck = kiv_net_checksum(m, 64, 0);
        m[2] = (uint8_t)(ck >> 8), m[3] = (uint8_t)ck;
        memcpy(g_mem + DATA, m, 64);
        put_in(ADDR, 127, 0, 0, 1, 0);
        ASSERT_EQ(sendto(fd, DATA, 64, ADDR, 16).ret, 64) << type;
        // A raw socket hands over the 20-byte IP header before the ICMP message and a datagram
        // socket does not, so the same reply is 84 bytes on one and 64 on the other.
        size_t hdr = type == 3 ? 20 : 0;
        bool replied = false;
        // On loopback a raw socket also receives our own request, so messages are skipped until
        // one has type 0 and our sequence number. The identifier is not compared because Linux
        // puts its own into what a datagram ICMP socket sends.
        for (int i = 0; i < 64 && !replied; i++) {
            Ans r = recvfrom(fd, OUT, 128, ADDR2);
            ASSERT_GE(r.ret, 0) << type << " errno " << r.err;
            const uint8_t *icmp = g_mem + OUT + hdr;
            if ((size_t)r.ret == 64 + hdr && icmp[0] == 0 && icmp[6] == m[6] && icmp[7] == m[7]) {
                replied = true;
                EXPECT_EQ(memcmp(icmp + 8, m + 8, 56), 0);
                // Summed over a message that includes its checksum, a correct one gives 0.
                EXPECT_EQ(kiv_net_checksum(icmp, 64, 0), 0);
            }
        }
        EXPECT_TRUE(replied) << type;
        close(fd);
    }
}

} // namespace
