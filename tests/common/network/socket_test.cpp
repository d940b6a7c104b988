// The host socket layer against the host's own sockets on loopback: opening and its
// refusals, options kept by the layer and passed to the host, truncation and wait-all
// receives, deadline-bounded waits and the cancel pipe, the poll, the eventfd and ICMP
// back ends (real and emulated), the log hook and the resolver's translations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "common/network/socket.h"

namespace {

// Drives the socket layer through its C calls and compares what they return: a byte count, a ready
// count or 0 on success, a negated KIV_ error on failure, while the resolver answers with KIV_EAI
// codes that are not negated. Address building and socket release are shared by the tests, and the
// ICMP ones add a request builder and a filter that picks out the matching reply. Cancellation and
// the log hook outlast the call that sets them, so the tests that use them undo them before they
// end.
KivSockAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0)
{
    KivSockAddr s = {};
    s.family = KIV_AF_INET;
    // The port is held in network byte order: 8080 is 0x1F90 and lies in memory as 1F 90.
    s.port = htons(port);
    s.addr[0] = a, s.addr[1] = b, s.addr[2] = c, s.addr[3] = d;
    return s;
}

// Holds one reference and drops it at the end of the scope, also when a failed ASSERT leaves the
// test early. After a refused open the pointer is still null, and the destructor passes that on.
struct Sock {
    KivSocket *s = nullptr;
    ~Sock() { kiv_socket_unref(s); }
};

TEST(NetLayer, OpeningRefusesUnknownFamiliesAndTypes)
{
    struct {
        const char *name;
        int domain, type, protocol, want;
    } rows[] = {
        {"family 3", 3, KIV_SOCK_STREAM, 0, -KIV_EAFNOSUPPORT},
        {"type 0", KIV_AF_INET, 0, 0, -KIV_ESOCKTNOSUPPORT},
        {"type 6", KIV_AF_INET, 6, 0, -KIV_ESOCKTNOSUPPORT},
        {"stream", KIV_AF_INET, KIV_SOCK_STREAM, 0, 0},
        {"datagram over IPv6", KIV_AF_INET6, KIV_SOCK_DGRAM, 0, 0},
    };
    for (auto &r : rows) {
        Sock s;
        EXPECT_EQ(kiv_socket_open(&s.s, r.domain, r.type, r.protocol), r.want) << r.name;
        // The out pointer must be set exactly when the open succeeds, so a refusal leaves no
        // socket for the caller to release.
        EXPECT_EQ(s.s != nullptr, r.want == 0) << r.name;
    }
}

TEST(NetLayer, Icmpv6RefusedByTheHostHasNoEmulation)
{
    // Asks the host directly first: if it grants the socket, the layer has no refusal to pass on
    // and the test could prove nothing. GTEST_FAIL returns from the test, so the probe is closed
    // before it.
    int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    if (fd >= 0) {
        close(fd);
        GTEST_FAIL()
            << "this host gives ICMPv6 ping sockets, so the refusal cannot be checked here";
    }
    Sock s;
    EXPECT_EQ(kiv_socket_open(&s.s, KIV_AF_INET6, KIV_SOCK_DGRAM, KIV_IPPROTO_ICMPV6),
              -KIV_EAFNOSUPPORT);
}

TEST(NetLayer, OptionsKeptByTheLayerAndPassedToTheHost)
{
    Sock s;
    ASSERT_EQ(kiv_socket_open(&s.s, KIV_AF_INET, KIV_SOCK_STREAM, 0), 0);
    // The microseconds must stay below one second: 999999 is the largest valid value, and this is
    // one more.
    KivTimeval bad = {0, 1000000};
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &bad, sizeof bad),
              -KIV_EINVAL);
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &bad, 8), -KIV_EINVAL);
    // A negative timeout is accepted and reads back as 1 microsecond, the shortest wait there is;
    // 0 would by socket convention mean waiting without limit. The 9s in back show that both
    // fields are really written.
    KivTimeval neg = {-1, 0};
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &neg, sizeof neg), 0);
    KivTimeval back = {9, 9};
    uint32_t size = sizeof back;
    EXPECT_EQ(kiv_socket_getsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &back, &size), 0);
    EXPECT_EQ(back.sec, 0);
    EXPECT_EQ(back.usec, 1);

    int32_t v = 0;
    size = 4;
    EXPECT_EQ(kiv_socket_getsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_TYPE, &v, &size), 0);
    EXPECT_EQ(v, KIV_SOCK_STREAM);
    EXPECT_EQ(size, 4u);
    // A short buffer gets only the first bytes of the value: the stream type 1 puts 1 in byte 0,
    // and the 0xAA left in byte 2 shows that the copy stopped at the given size.
    uint8_t two[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size = 2;
    EXPECT_EQ(kiv_socket_getsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_TYPE, two, &size), 0);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(two[0], 1);
    EXPECT_EQ(two[2], 0xAA);
    // The size is read as the buffer's capacity and overwritten with the length stored, so it must
    // go back to 4 after the 2-byte read. The option reads as 1 without having been set.
    size = 4;
    EXPECT_EQ(kiv_socket_getsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_NOSIGPIPE, &v, &size), 0);
    EXPECT_EQ(v, 1);
    int one = 1;
    // Options the layer does not offer, and the type, which can only be read, are refused with
    // KIV_ENOPROTOOPT. A supported option with a value of 2 bytes instead of 4 gives KIV_EINVAL.
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_REUSEPORT, &one, 4),
              -KIV_ENOPROTOOPT);
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_UDP, 1, &one, 4), -KIV_ENOPROTOOPT);
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_TYPE, &one, 4), -KIV_ENOPROTOOPT);
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_TCP, KIV_TCP_NODELAY, &one, 2), -KIV_EINVAL);
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_TCP, KIV_TCP_NODELAY, &one, 4), 0);
    size = 4;
    v = 0;
    EXPECT_EQ(kiv_socket_getsockopt(s.s, KIV_SOL_TCP, KIV_TCP_NODELAY, &v, &size), 0);
    // Tests for nonzero only, since a host may report an enabled flag as a value other than 1.
    EXPECT_NE(v, 0);
    // 70000 does not fit in 16 bits and must be held at 65535; cutting off the high bits would
    // give 4464.
    KivLinger lg = {1, 70000}, lb = {};
    EXPECT_EQ(kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_LINGER, &lg, 8), 0);
    size = 8;
    EXPECT_EQ(kiv_socket_getsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_LINGER, &lb, &size), 0);
    EXPECT_EQ(lb.onoff, 1);
    EXPECT_EQ(lb.linger, 65535);
}

TEST(NetLayer, DatagramLargerThanTheBufferIsTruncated)
{
    KivSocket *p[2];
    ASSERT_EQ(kiv_socket_pair(p, KIV_AF_INET, KIV_SOCK_DGRAM, 0), 0);
    uint8_t msg[100];
    // Each byte differs, so the comparison below proves that the start of the datagram is kept and
    // its tail dropped.
    for (int i = 0; i < 100; i++)
        msg[i] = (uint8_t)i;
    EXPECT_EQ(kiv_socket_send(p[0], msg, 100, 0, nullptr), 100);
    uint8_t buf[10];
    // Starts at a value that is no valid answer, so flags that were not written would show.
    int mf = -1;
    // A lost datagram then fails the test after 10 s instead of blocking it for good.
    KivTimeval tv = {10, 0};
    kiv_socket_setsockopt(p[1], KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &tv, sizeof tv);
    // The result is the 10 bytes copied, not the datagram's length of 100; only the flag tells
    // that 90 were lost.
    EXPECT_EQ(kiv_socket_recv(p[1], buf, 10, 0, nullptr, &mf), 10);
    EXPECT_EQ(mf, KIV_MSG_TRUNC);
    EXPECT_EQ(memcmp(buf, msg, 10), 0);
    kiv_socket_unref(p[0]);
    kiv_socket_unref(p[1]);
}

TEST(NetLayer, WaitAllGathersUntilFullOrClosedAndPeekReturnsAfterOneRead)
{
    KivSocket *p[2];
    ASSERT_EQ(kiv_socket_pair(p, KIV_AF_INET, KIV_SOCK_STREAM, 0), 0);
    KivTimeval tv = {10, 0};
    kiv_socket_setsockopt(p[1], KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> data(100, 7);
    // The receive below blocks, so the sends need a thread of their own. The pause splits the
    // data: a receive that stopped after one read would return 40, while gathering gives 40 + 60 =
    // 100.
    std::thread writer([&] {
        kiv_socket_send(p[0], data.data(), 40, 0, nullptr);
        kiv_net_sleep_us(50000);
        kiv_socket_send(p[0], data.data(), 60, 0, nullptr);
    });
    uint8_t buf[100];
    EXPECT_EQ(kiv_socket_recv(p[1], buf, 100, KIV_MSG_WAITALL, nullptr, nullptr), 100);
    writer.join();

    kiv_socket_send(p[0], data.data(), 30, 0, nullptr);
    // Peeked bytes stay queued, so a second read would find the same 30 again; gathering cannot
    // make progress and the call must return what it has.
    EXPECT_EQ(kiv_socket_recv(p[1], buf, 100, KIV_MSG_WAITALL | KIV_MSG_PEEK, nullptr, nullptr),
              30);
    // The peek left the 30 bytes in place. Closing the sending side ends the wait for the other
    // 70, and the receive returns the part it gathered.
    kiv_socket_shutdown(p[0], KIV_SHUT_WR);
    EXPECT_EQ(kiv_socket_recv(p[1], buf, 100, KIV_MSG_WAITALL, nullptr, nullptr), 30);
    kiv_socket_unref(p[0]);
    kiv_socket_unref(p[1]);
}

TEST(NetLayer, BlockingReceiveEndsAtItsDeadlineAndOnTheCancelPipe)
{
    KivSocket *p[2];
    ASSERT_EQ(kiv_socket_pair(p, KIV_AF_INET, KIV_SOCK_STREAM, 0), 0);
    KivTimeval tv = {0, 100000};
    kiv_socket_setsockopt(p[1], KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t b;
    int64_t t0 = kiv_net_now_us();
    EXPECT_EQ(kiv_socket_recv(p[1], &b, 1, 0, nullptr, nullptr), -KIV_EAGAIN);
    // The limit is 100 ms; the 10 ms below it allow for coarse timers.
    EXPECT_GE(kiv_net_now_us() - t0, 90000);

    // A long timeout is the test's own deadline; the cancel must end the wait first.
    tv = {20, 0};
    kiv_socket_setsockopt(p[1], KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &tv, sizeof tv);
    std::thread canceller([] {
        kiv_net_sleep_us(50000);
        kiv_net_cancel();
    });
    // The error tells what ended the wait: KIV_EINTR is the cancel, KIV_EAGAIN would be the
    // deadline.
    EXPECT_EQ(kiv_socket_recv(p[1], &b, 1, 0, nullptr, nullptr), -KIV_EINTR);
    canceller.join();
    // A cancel stays in force after the wait it ended, so this later poll is interrupted as well.
    // Once kiv_net_restart clears it, the same poll runs to its timeout and returns 0; without
    // that call the tests that follow would be interrupted too.
    KivPollEntry e = {p[1], -1, KIV_POLLIN, 0};
    EXPECT_EQ(kiv_net_poll(&e, 1, 5000), -KIV_EINTR);
    kiv_net_restart();
    EXPECT_EQ(kiv_net_poll(&e, 1, 20), 0);
    kiv_socket_unref(p[0]);
    kiv_socket_unref(p[1]);
}

TEST(NetLayer, PollWithoutSocketsSleepsItsTimeout)
{
    int64_t t0 = kiv_net_now_us();
    EXPECT_EQ(kiv_net_poll(nullptr, 0, 50), 0);
    EXPECT_GE(kiv_net_now_us() - t0, 45000);
    // An entry without a socket counts as not ready, and the stale 0xFF must be cleared, or a
    // caller would take it for events.
    KivPollEntry e = {nullptr, -1, KIV_POLLIN, 0xFF};
    EXPECT_EQ(kiv_net_poll(&e, 1, 0), 0);
    EXPECT_EQ(e.revents, 0);
}

TEST(NetLayer, EventfdCountsAsTheGuestExpects)
{
    // A plain counter hands over its whole value and drops to zero; a semaphore hands over 1 and
    // goes down by one. From 3 that gives one read of 3, or three reads of 1, before nothing is
    // left.
    struct {
        const char *name;
        uint64_t initial;
        int semaphore;
        std::vector<int64_t> reads; // values read, -1 for EAGAIN
    } rows[] = {
        {"semaphore", 3, 1, {1, 1, 1, -1}},
        {"counter", 3, 0, {3, -1}},
        {"empty", 0, 0, {-1}},
    };
    for (auto &r : rows) {
        Sock s;
        ASSERT_EQ(kiv_socket_eventfd(&s.s, r.initial, r.semaphore), 0) << r.name;
        // Without this the read of an empty counter would wait instead of returning KIV_EAGAIN.
        kiv_socket_set_nonblocking(s.s, 1);
        for (int64_t want : r.reads) {
            uint64_t v = 0;
            int64_t n = kiv_socket_recv(s.s, &v, 8, 0, nullptr, nullptr);
            if (want < 0) {
                EXPECT_EQ(n, -KIV_EAGAIN) << r.name;
            } else {
                EXPECT_EQ(n, 8) << r.name;
                EXPECT_EQ(v, (uint64_t)want) << r.name;
            }
        }
    }
    Sock s;
    // The all-ones value is reserved: it is refused both as a start and as an amount to add. A
    // write must also carry the full 8 bytes.
    EXPECT_EQ(kiv_socket_eventfd(&s.s, UINT64_MAX, 0), -KIV_EINVAL);
    ASSERT_EQ(kiv_socket_eventfd(&s.s, 0, 0), 0);
    uint64_t v = UINT64_MAX;
    EXPECT_EQ(kiv_socket_send(s.s, &v, 8, 0, nullptr), -KIV_EINVAL);
    EXPECT_EQ(kiv_socket_send(s.s, &v, 4, 0, nullptr), -KIV_EINVAL);
    // At zero there is nothing to read but room to add, so only the output event is set. The mask
    // leaves other event bits out of the comparison.
    KivPollEntry e = {s.s, -1, KIV_POLLIN | KIV_POLLOUT, 0};
    EXPECT_EQ(kiv_net_poll(&e, 1, 0), 1);
    EXPECT_EQ(e.revents & (KIV_POLLIN | KIV_POLLOUT), KIV_POLLOUT);
    // Fills the counter to its maximum, one below all ones, so adding even 1 must be refused.
    v = 0xFFFFFFFFFFFFFFFEull;
    EXPECT_EQ(kiv_socket_send(s.s, &v, 8, 0, nullptr), 8);
    v = 1;
    EXPECT_EQ(kiv_socket_send(s.s, &v, 8, 0, nullptr), -KIV_EAGAIN);
    uint32_t n = 0;
    EXPECT_EQ(kiv_socket_readable_bytes(s.s, &n), 0);
    // This is the size of one read, not the count held.
    EXPECT_EQ(n, 8u);
    // The full counter is the mirror image of the empty one: readable, with no room for a write.
    EXPECT_EQ(kiv_net_poll(&e, 1, 0), 1);
    EXPECT_EQ(e.revents & (KIV_POLLIN | KIV_POLLOUT), KIV_POLLIN);
}

TEST(NetLayer, ChecksumMatchesTheRfcExample)
{
    const uint8_t d[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    // The 16-bit words add up to 0x2DDF0; folding the carry gives 0xDDF0 + 2 = 0xDDF2, whose
    // complement is 0x220D.
    EXPECT_EQ(kiv_net_checksum(d, sizeof d, 0), 0x220D);
    const uint8_t odd[] = {0x01};
    // A last single byte is the high half of a word padded with zero: 0x0100, complemented to
    // 0xFEFF.
    EXPECT_EQ(kiv_net_checksum(odd, 1, 0), 0xFEFF);
}

// ---- ICMP ----

bool host_has_icmp()
{
    // Linux grants ping sockets by group and raw sockets by privilege, so either one is enough.
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0)
        fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Builds an ICMP echo request: type 8, code 0, identifier and sequence number high byte first,
// then a patterned payload. The size must be at least 8, the length of the header.
std::vector<uint8_t> echo_request(uint16_t id, uint16_t seq, size_t size)
{
    std::vector<uint8_t> m(size, 0);
    m[0] = 8;
    m[4] = (uint8_t)(id >> 8), m[5] = (uint8_t)id;
    m[6] = (uint8_t)(seq >> 8), m[7] = (uint8_t)seq;
    for (size_t i = 8; i < size; i++)
        m[i] = (uint8_t)(i * 3);
    // Computed while its own field is still zero; with the result stored, the checksum of the
    // whole message comes out as 0, which is how the replies are checked.
    uint16_t ck = kiv_net_checksum(m.data(), size, 0);
    m[2] = (uint8_t)(ck >> 8), m[3] = (uint8_t)ck;
    return m;
}

// This process's sequence number: a raw socket sees every ICMP message of the host,
// other programs' pings included, and the request itself on loopback.
uint16_t our_seq()
{
    // The pid is cut to 16 bits and its lowest bit set, so the number cannot be zero: pid 4660
    // gives 4661.
    return (uint16_t)(getpid() | 1);
}

// Reads until our echo reply arrives.
int64_t read_reply(KivSocket *s, uint8_t *buf, size_t cap, int *mf, size_t ip_header)
{
    // Bounded, so a stream of foreign messages cannot keep the test here; an error, such as the
    // caller's receive timeout, is returned as it is.
    for (int i = 0; i < 64; i++) {
        int64_t n = kiv_socket_recv(s, buf, cap, 0, nullptr, mf);
        if (n < 0)
            return n;
        const uint8_t *icmp = buf + ip_header;
        // The length is tested first, so the header fields are read only when they arrived. Type 0
        // is an echo reply, which rules out our own request of type 8 with the same sequence
        // number.
        if ((size_t)n >= ip_header + 8 && icmp[0] == 0 && (icmp[6] << 8 | icmp[7]) == our_seq())
            return n;
    }
    return -1;
}

TEST(NetIcmp, EchoToLoopbackOnTheRealAndTheEmulatedSocket)
{
    if (!host_has_icmp())
        GTEST_FAIL() << "this host gives no ICMP socket to this process (the test machine must)";
    struct {
        const char *name;
        bool emulated;
        int type;
    } rows[] = {
        {"host raw socket", false, KIV_SOCK_RAW},
        {"emulated raw socket", true, KIV_SOCK_RAW},
        {"emulated datagram socket", true, KIV_SOCK_DGRAM},
    };
    for (auto &r : rows) {
        Sock s;
        if (r.emulated) {
            // Opens the emulation directly, so it is tested even where the host would grant a real
            // socket.
            ASSERT_EQ(kiv_net_icmp_open(&s.s, KIV_AF_INET, r.type, KIV_IPPROTO_ICMP), 0) << r.name;
            EXPECT_TRUE(kiv_socket_emulated(s.s));
        } else {
            int rc = kiv_socket_open(&s.s, KIV_AF_INET, r.type, KIV_IPPROTO_ICMP);
            ASSERT_EQ(rc, 0) << r.name;
            if (kiv_socket_emulated(s.s))
                continue; // the host refused it: the emulated rows cover this host
        }
        KivTimeval tv = {5, 0};
        kiv_socket_setsockopt(s.s, KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, &tv, sizeof tv);
        auto req = echo_request(0x1234, our_seq(), 64);
        KivSockAddr lo = v4(127, 0, 0, 1);
        ASSERT_EQ(kiv_socket_send(s.s, req.data(), req.size(), 0, &lo), 64) << r.name;
        uint8_t buf[100];
        int mf = -1;
        // A raw IPv4 socket delivers the 20-byte IP header before the message, 84 bytes in all; a
        // datagram socket delivers the 64 bytes alone.
        size_t hdr = r.type == KIV_SOCK_RAW ? 20 : 0;
        int64_t n = read_reply(s.s, buf, sizeof buf, &mf, hdr);
        ASSERT_EQ(n, (int64_t)(64 + hdr)) << r.name;
        EXPECT_EQ(mf, 0);
        const uint8_t *icmp = buf + hdr;
        if (hdr) {
            // 0x45 is version 4 with a header of 5 words of 4 bytes. Byte 9 is the protocol, 1 for
            // ICMP, and the addresses start at bytes 12 and 16.
            EXPECT_EQ(buf[0], 0x45) << r.name;
            EXPECT_EQ(buf[9], 1) << r.name;
            EXPECT_EQ(kiv_net_checksum(buf, 20, 0), 0) << r.name;
            EXPECT_EQ(memcmp(buf + 12, "\x7f\0\0\x01", 4), 0) << r.name;
            EXPECT_EQ(memcmp(buf + 16, "\x7f\0\0\x01", 4), 0) << r.name;
        }
        EXPECT_EQ(icmp[0], 0) << r.name;
        EXPECT_EQ(icmp[1], 0) << r.name;
        EXPECT_EQ(icmp[6] << 8 | icmp[7], our_seq()) << r.name;
        if (r.emulated) {
            EXPECT_EQ(icmp[4] << 8 | icmp[5], 0x1234) << r.name;
        }
        EXPECT_EQ(kiv_net_checksum(icmp, 64, 0), 0) << r.name;
        EXPECT_EQ(memcmp(icmp + 8, req.data() + 8, 56), 0) << r.name;

        if (!r.emulated)
            continue;
        // Truncation, and a type the emulation does not carry.
        ASSERT_EQ(kiv_socket_send(s.s, req.data(), req.size(), 0, &lo), 64);
        // The emulation queues only replies, so the next read is the answer.
        n = kiv_socket_recv(s.s, buf, 10, 0, nullptr, &mf);
        EXPECT_EQ(n, 10) << r.name;
        // The cut must keep the front: the IP header's first byte on a raw socket, the reply type
        // 0 on a datagram one.
        EXPECT_EQ(buf[0], hdr ? 0x45 : 0) << r.name;
        EXPECT_EQ(mf, KIV_MSG_TRUNC) << r.name;
        std::vector<uint8_t> ts = req;
        // Type 13 is a timestamp request. The send still reports all 64 bytes, but no answer may
        // be queued.
        ts[0] = 13;
        EXPECT_EQ(kiv_socket_send(s.s, ts.data(), ts.size(), 0, &lo), 64);
        // Set only now, because the earlier reads had to wait for their replies. The empty queue
        // also shows that the rest of the truncated reply was discarded.
        kiv_socket_set_nonblocking(s.s, 1);
        EXPECT_EQ(kiv_socket_recv(s.s, buf, sizeof buf, 0, nullptr, nullptr), -KIV_EAGAIN);
        uint32_t avail = 99;
        EXPECT_EQ(kiv_socket_readable_bytes(s.s, &avail), 0);
        EXPECT_EQ(avail, 0u);
    }
}

TEST(NetIcmp, EmulatedSocketRefusesWhatItCannotSend)
{
    Sock s;
    ASSERT_EQ(kiv_net_icmp_open(&s.s, KIV_AF_INET, KIV_SOCK_DGRAM, KIV_IPPROTO_ICMP), 0);
    auto req = echo_request(1, 1, 64);
    KivSockAddr v6 = {};
    v6.family = KIV_AF_INET6;
    KivSockAddr lo = v4(127, 0, 0, 1);
    EXPECT_EQ(kiv_socket_send(s.s, req.data(), 64, 0, nullptr), -KIV_EDESTADDRREQ);
    EXPECT_EQ(kiv_socket_send(s.s, req.data(), 64, 0, &v6), -KIV_EAFNOSUPPORT);
    // One byte short of the 8-byte ICMP header.
    EXPECT_EQ(kiv_socket_send(s.s, req.data(), 7, 0, &lo), -KIV_EINVAL);
    std::vector<uint8_t> big(65508, 0);
    EXPECT_EQ(kiv_socket_send(s.s, big.data(), big.size(), 0, &lo), -KIV_EMSGSIZE);
    // 1 is a valid direction, so the missing connection is reported; 3 lies outside 0 to 2 and is
    // refused before the connection matters.
    EXPECT_EQ(kiv_socket_shutdown(s.s, 1), -KIV_ENOTCONN);
    EXPECT_EQ(kiv_socket_shutdown(s.s, 3), -KIV_EINVAL);
    KivSockAddr a;
    EXPECT_EQ(kiv_socket_peer(s.s, &a), -KIV_ENOTCONN);
    EXPECT_EQ(kiv_socket_listen(s.s, 1), -KIV_EOPNOTSUPP);
    Sock s6;
    EXPECT_EQ(kiv_net_icmp_open(&s6.s, KIV_AF_INET6, KIV_SOCK_DGRAM, KIV_IPPROTO_ICMPV6),
              -KIV_EAFNOSUPPORT);
}

// ---- log and resolver ----

std::vector<std::string> g_lines;
// Stores a copy of the text, so the lines can be compared after the logging calls have returned.
void capture(const char *line)
{
    g_lines.push_back(line);
}

TEST(NetLayer, LogLinesEndInOneNewlineAndAreCut)
{
    kiv_net_set_log(capture);
    g_lines.clear();
    kiv_net_log("no newline");
    kiv_net_log("%s", std::string(600, 'x').c_str());
    // Removed before the ASSERT, which could otherwise leave the test with the hook still
    // installed.
    kiv_net_set_log(nullptr);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "no newline\n");
    // 600 characters are cut to 510 so that the newline still fits, 511 in all.
    EXPECT_EQ(g_lines[1], std::string(510, 'x') + "\n");
}

TEST(NetResolver, LocalhostAndTheTranslatedErrors)
{
    KivAddrInfo *list = nullptr;
    ASSERT_EQ(kiv_net_getaddrinfo("localhost", "80", nullptr, &list), 0);
    bool seen_udp = false, v4_loop = false;
    for (KivAddrInfo *i = list; i; i = i->next) {
        // Once a UDP entry has appeared, any later entry of another protocol breaks the order.
        if (i->protocol == KIV_IPPROTO_UDP)
            seen_udp = true;
        else
            EXPECT_FALSE(seen_udp) << "stream entries come first";
        if (i->family == KIV_AF_INET && i->addr.addr[0] == 127 && ntohs(i->addr.port) == 80)
            v4_loop = true;
    }
    EXPECT_TRUE(v4_loop);
    kiv_net_freeaddrinfo(list);

    KivAddrInfo h = {};
    h.family = 3;
    EXPECT_EQ(kiv_net_getaddrinfo("localhost", nullptr, &h, &list), KIV_EAI_FAMILY);
    // The pointer still held the list freed above, so null shows that a failed lookup overwrites
    // it.
    EXPECT_EQ(list, nullptr);
    h.family = 0;
    h.socktype = 9;
    EXPECT_EQ(kiv_net_getaddrinfo("localhost", nullptr, &h, &list), KIV_EAI_SOCKTYPE);
    h = {};
    // With this flag the name is refused as not numeric, so the result does not depend on a name
    // server.
    h.flags = KIV_AI_NUMERICHOST;
    EXPECT_EQ(kiv_net_getaddrinfo("not-a-number.invalid", nullptr, &h, &list), KIV_EAI_NONAME);
    h.flags = KIV_AI_NUMERICSERV;
    EXPECT_EQ(kiv_net_getaddrinfo("127.0.0.1", "http", &h, &list), KIV_EAI_NONAME);

    char host[64], serv[16];
    KivSockAddr lo = v4(127, 0, 0, 1, 8080);
    EXPECT_EQ(kiv_net_getnameinfo(&lo, host, sizeof host, serv, sizeof serv,
                                  KIV_NI_NUMERICHOST | KIV_NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "8080");
    // A zeroed address has family 0, which names no address format.
    KivSockAddr none = {};
    EXPECT_EQ(kiv_net_getnameinfo(&none, host, sizeof host, nullptr, 0, 0), KIV_EAI_FAMILY);

    EXPECT_STREQ(kiv_net_gai_strerror(8), "hostname nor servname provided, or not known");
    // Codes above and below the known range share one text.
    EXPECT_STREQ(kiv_net_gai_strerror(15), "Unknown error");
    EXPECT_STREQ(kiv_net_gai_strerror(-1), "Unknown error");
}

TEST(NetResolver, Ipv4TextAndInterfaces)
{
    uint8_t a[4];
    EXPECT_EQ(kiv_net_parse_ipv4("10.1.2.3", a), 1);
    EXPECT_EQ(memcmp(a, "\x0a\x01\x02\x03", 4), 0);
    // Too few parts, a part above 255, a name and a trailing space are refused: the whole text
    // must be an address.
    for (const char *bad : {"10.1.2", "10.1.2.256", "host", "", "1.2.3.4 "})
        EXPECT_EQ(kiv_net_parse_ipv4(bad, a), 0) << bad;
    KivNetInterface list[16];
    int n = kiv_net_interfaces(list, 16);
    // A host with only loopback gives no entries, and the loop then checks nothing.
    for (int i = 0; i < n; i++) {
        EXPECT_NE(list[i].ip[0], 127) << "the loopback interface is not listed";
        EXPECT_NE(list[i].name[0], 0);
    }
    // The result is limited by the capacity given, so no room means 0 even when interfaces exist.
    EXPECT_EQ(kiv_net_interfaces(list, 0), 0);
}

} // namespace
