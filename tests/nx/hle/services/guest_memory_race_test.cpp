// Service requests whose guest buffers vanish while they are served: for each family of
// services that takes guest buffers, one guest thread keeps sending one request with its
// buffers in the heap while a second guest thread, on another core, grows the heap and
// shrinks it to nothing. The host must never fault; each request is refused by the kernel
// with the bad-memory result when the buffer is already gone at decoding, and otherwise
// answers success or the service's own bad-memory answer. Run again under ASan+UBSan and
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/hle/filesystem/fs_fixture.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/services/applet.h"
#include "nx/hle/services/network/network.h"
#include "nx/hle/services/request.h"
#include "nx/hle/svc/svc_fixture.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;
using namespace svct;

constexpr uint32_t KERNEL_GONE = 0xD401;
constexpr uint64_t HEAP = 0x200000;          // the heap while it is there
constexpr int ROUNDS = 1000, MIN_FLIPS = 10; // requests served past the kernel's check

// ---- peers on loopback ----

int listen_loopback(int *port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&a, &l) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Waits up to 10 s for a connection on a listening socket.
int accept_within(int lfd)
{
    pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// The far end of a plain TCP connection: reads and discards whatever arrives and keeps
// sending, so the game's side always has data to receive and room to send.
struct TcpPeer {
    int fd = -1;
    std::atomic<int> stop{0};
    std::thread th;
    void run()
    {
        static const char out[4096] = {'p'};
        char in[16384];
        while (!stop.load()) {
            while (::read(fd, in, sizeof in) > 0) {
            }
            (void)!::send(fd, out, sizeof out, MSG_NOSIGNAL);
            pollfd p = {fd, POLLIN | POLLOUT, 0};
            poll(&p, 1, 5);
        }
    }
    ~TcpPeer()
    {
        stop = 1;
        if (th.joinable())
            th.join();
        if (fd >= 0)
            ::close(fd);
    }
};

// A TLS server in this process with a self-signed certificate for one connection: like
// TcpPeer it discards what arrives and keeps sending records.
struct TlsPeer {
    int lfd = -1, port = 0;
    SSL_CTX *ctx = nullptr;
    std::atomic<int> stop{0};
    std::thread th;

    bool start()
    {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME *n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)"localhost", -1,
                                   -1, 0);
        X509_set_issuer_name(x, n);
        X509_sign(x, key, EVP_sha256());
        ctx = SSL_CTX_new(TLS_server_method());
        bool ok =
            ctx && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        X509_free(x);
        EVP_PKEY_free(key);
        lfd = ok ? listen_loopback(&port) : -1;
        if (lfd < 0)
            return false;
        th = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        int fd = accept_within(lfd);
        if (fd < 0)
            return;
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_accept_state(ssl);
        static const char out[4096] = {'t'};
        char in[16384];
        while (!stop.load()) {
            short ev = POLLIN;
            int r = SSL_read(ssl, in, sizeof in);
            int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_WRITE)
                ev |= POLLOUT;
            else if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ)
                break;
            if (SSL_is_init_finished(ssl)) {
                // Retried with the same bytes, as OpenSSL wants after a short write.
                int w = SSL_write(ssl, out, sizeof out);
                e = w > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, w);
                if (e == SSL_ERROR_WANT_WRITE)
                    ev |= POLLOUT;
                else if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ)
                    break;
            }
            pollfd p = {fd, ev, 0};
            poll(&p, 1, 5);
        }
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
    }
    ~TlsPeer()
    {
        stop = 1;
        if (th.joinable())
            th.join();
        if (lfd >= 0)
            ::close(lfd);
        SSL_CTX_free(ctx);
    }
};

// ---- the rows ----

// One request made over and over: the session handle, the message for buffers in the
// heap at h (its inputs written first, through the guarded helper: they may be gone),
// and what a served reply counts as.
struct Row {
    const char *name;
    uint32_t handle;
    std::function<Req(CPU *, uint64_t h)> request;
    std::function<uint32_t(const Reply &)> outcome;
    std::set<uint32_t> allowed; // the first is success
};

uint32_t result_of(const Reply &r)
{
    return r.rc;
}

// bsd answers {ret, errno} with result 0: success, or the errno.
uint32_t errno_of(const Reply &r)
{
    if (r.rc)
        return r.rc;
    return (int32_t)word(r.args, 0) >= 0 ? 0 : word(r.args, 1);
}

void put(uint64_t at, const void *p, size_t n)
{
    mem_write(at, p, n); // fails harmlessly while the heap is gone
}

std::vector<uint8_t> u64s(std::initializer_list<uint64_t> v)
{
    std::vector<uint8_t> out(8 * v.size());
    size_t i = 0;
    for (uint64_t x : v)
        memcpy(&out[8 * i++], &x, 8);
    return out;
}

// Answers through the IPC layer on this (host) thread: the requests that set the rows up.
Answer ask(uint32_t h, const Req &r)
{
    KSession *s = (KSession *)h_get_ref(h, KO_SESSION);
    EXPECT_NE(s, nullptr);
    Answer a = s ? call(s, r) : Answer{};
    if (s)
        kobj_unref(&s->o);
    return a;
}

uint32_t child(uint32_t h, Req r)
{
    Answer a = ask(h, r);
    EXPECT_EQ(a.rc, 0u) << "cmd " << r.cmd;
    return a.move.empty() ? 0 : a.move[0];
}

Req cmd(uint32_t id, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = id;
    r.args = std::move(args);
    return r;
}

std::vector<uint8_t> w32s(std::initializer_list<uint32_t> v)
{
    std::vector<uint8_t> out(4 * v.size());
    memcpy(out.data(), v.begin(), out.size());
    return out;
}

class GuestMemoryRace : public ::testing::Test {
  protected:
    void SetUp() override
    {
        init();
        g_opt_auto_stub_ipc = 0;
        g_opt_network = 0;
        ASSERT_EQ(mem_heap_set(0, 0), 0);
    }

    // A bsd descriptor connected to port on loopback.
    int32_t tcp(uint32_t bsd, int port)
    {
        int32_t fd = (int32_t)ask(bsd, cmd(2, w32s({2, 1, 0}))).u32();
        EXPECT_GE(fd, 0);
        uint8_t sa[16] = {16, 2};
        uint16_t p = htons((uint16_t)port);
        memcpy(sa + 2, &p, 2);
        sa[4] = 127, sa[7] = 1;
        memcpy(g_mem + SCRATCH, sa, 16);
        Req c = cmd(14, w32s({(uint32_t)fd}));
        c.a = {{SCRATCH, 16}};
        c.x = {{0, 0}};
        EXPECT_EQ((int32_t)ask(bsd, c).u32(), 0);
        return fd;
    }

    // Sends the row's request from this guest thread's local page; the reply, or nothing
    // when the kernel refused it (x0 then says why).
    static std::vector<uint8_t> send(CPU *c, const Row &r, uint32_t *x0_out = nullptr)
    {
        uint8_t *tls = g_mem + ((KThread *)c->thread)->tls;
        std::vector<uint8_t> m = build(r.request(c, g_layout.heap));
        memcpy(tls, m.data(), 256);
        uint32_t x0 = call(c, 0x21, {r.handle});
        if (x0_out)
            *x0_out = x0;
        if (x0)
            return {};
        memcpy(m.data(), tls, 256);
        return m;
    }

    // Runs every row on one guest thread while another flips the heap.
    void race(const std::vector<Row> &rows)
    {
        FILE *quiet = fopen("/dev/null", "w");
        ASSERT_NE(quiet, nullptr);
        // Each request with its buffers there, so that a row that could never succeed is
        // found: under the race, a slow request may lose its buffers every time. A peer's
        // bytes may not have come yet (a non-blocking read would block), so a row has a
        // few seconds to succeed.
        ASSERT_EQ(mem_heap_set(HEAP, HEAP), 0);
        run_guest([&](CPU *c) {
            for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                uint32_t got;
                for (;;) {
                    std::vector<uint8_t> m = send(c, r);
                    ASSERT_FALSE(m.empty());
                    got = r.outcome(parse(m));
                    if (got == *r.allowed.begin() || std::chrono::steady_clock::now() > deadline)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                EXPECT_EQ(got, *r.allowed.begin());
            }
        });
        ASSERT_EQ(mem_heap_set(0, 0), 0);

        std::atomic<int> stop{0}, flips{0};
        Guest flipper = spawn(
            [&](CPU *c) {
                tls_log_redirect = quiet;
                // A moment with the heap and one without it, so that requests both find
                // their buffers gone at decoding and lose them while they are served.
                while (!stop.load()) {
                    EXPECT_EQ(call(c, 0x01, {0, HEAP}), 0u);
                    call(c, 0x0B, {20000});
                    EXPECT_EQ(call(c, 0x01, {0, 0}), 0u);
                    call(c, 0x0B, {20000});
                    flips++;
                }
                tls_log_redirect = nullptr;
            },
            44, 1);
        std::vector<std::set<uint32_t>> kernel(rows.size()), served(rows.size());
        std::vector<int> row_flips(rows.size());
        run_guest(
            [&](CPU *c) {
                tls_log_redirect = quiet;
                for (size_t i = 0; i < rows.size(); i++) {
                    const Row &r = rows[i];
                    int f0 = flips.load();
                    uint64_t deadline = plat_ns() + 10000000000ull;
                    // A number of requests served past the kernel's check, and a few
                    // flips under them: the interleaving differs with the host's speed,
                    // the outcome must not.
                    for (int n = 0;
                         (n < ROUNDS || flips.load() - f0 < MIN_FLIPS) && plat_ns() < deadline;) {
                        uint32_t x0;
                        std::vector<uint8_t> m = send(c, r, &x0);
                        if (x0) {
                            kernel[i].insert(x0);
                            continue;
                        }
                        n++;
                        served[i].insert(r.outcome(parse(m)));
                    }
                    row_flips[i] = flips.load() - f0;
                }
                tls_log_redirect = nullptr;
            },
            44, 0);
        stop = 1;
        join(flipper);
        fclose(quiet);
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_GE(row_flips[i], MIN_FLIPS);
            for (uint32_t x0 : kernel[i])
                EXPECT_EQ(x0, KERNEL_GONE) << std::hex << "the kernel answered 0x" << x0;
            for (uint32_t o : served[i])
                EXPECT_TRUE(rows[i].allowed.count(o)) << std::hex << "unexpected answer 0x" << o;
        }
        EXPECT_EQ(mem_heap_set(0, 0), 0);
    }
};

TEST_F(GuestMemoryRace, RequestsSurviveTheirBuffersVanishing)
{
    const uint64_t BIG = 0x40000;
    std::vector<Row> rows;

    // Applet storage: 0x3EE80 is the storage's refusal of a buffer it cannot copy.
    uint32_t storage = session_new(am_storage_new(BIG, nullptr));
    uint32_t acc = child(storage, cmd(0));
    rows.push_back({"applet storage write",
                    acc,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(10, u64s({0}));
                        r.a = {{h, BIG}};
                        r.x = {{0, 0}};
                        return r;
                    },
                    result_of,
                    {0, 0x3EE80}});
    rows.push_back({"applet storage read",
                    acc,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(11, u64s({0}));
                        r.b = {{h, BIG}};
                        return r;
                    },
                    result_of,
                    {0, 0x3EE80}});

    // Sockets on a loopback connection; 14 is EFAULT, 11 EAGAIN (MSG_DONTWAIT, 0x80).
    uint32_t bsd = session_new(new_bsd_u());
    Req reg = cmd(0, std::vector<uint8_t>(48, 0));
    reg.pid = true;
    reg.copy = {0};
    ASSERT_EQ(ask(bsd, reg).rc, 0u);
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    int32_t fd = tcp(bsd, port);
    TcpPeer tcp_peer;
    tcp_peer.fd = accept_within(lfd);
    ::close(lfd);
    ASSERT_GE(tcp_peer.fd, 0);
    tcp_peer.th = std::thread([&] { tcp_peer.run(); });
    rows.push_back({"socket send",
                    bsd,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(10, w32s({(uint32_t)fd, 0x80}));
                        r.a = {{h, 0x10000}};
                        r.x = {{0, 0}};
                        return r;
                    },
                    errno_of,
                    {0, 11, 14}});
    rows.push_back({"socket receive",
                    bsd,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(8, w32s({(uint32_t)fd, 0x80}));
                        r.b = {{h, 0x10000}};
                        return r;
                    },
                    errno_of,
                    {0, 11, 14}});
    rows.push_back({"socket poll",
                    bsd,
                    [=](CPU *, uint64_t h) {
                        uint32_t pfd[2] = {(uint32_t)fd, 1 | 4}; // POLLIN | POLLOUT
                        put(h, pfd, 8);
                        Req r = cmd(6, w32s({1, 0}));
                        r.a = {{h, 8}};
                        r.b = {{h + 0x1000, 8}};
                        r.x = {{0, 0}};
                        return r;
                    },
                    errno_of,
                    {0, 14}});
    rows.push_back({"socket select",
                    bsd,
                    [=](CPU *, uint64_t h) {
                        uint8_t set[16] = {};
                        set[fd / 8] = (uint8_t)(1 << (fd % 8));
                        for (int k = 0; k < 3; k++)
                            put(h + 0x100 * k, set, 16);
                        Req r = cmd(5);
                        r.args = w32s({(uint32_t)fd + 1, 0, 0, 0, 0, 0, 0, 0}); // timeout 0
                        for (int k = 0; k < 3; k++) {
                            r.a.push_back({h + 0x100 * k, 16});
                            r.b.push_back({h + 0x1000 + 0x100 * k, 16});
                            r.x.push_back({0, 0});
                        }
                        return r;
                    },
                    errno_of,
                    {0, 14}});

    // Name resolution answers its errors in the payload: the result is always 0.
    uint32_t dns = session_new(new_sfdnsres()), nsd = session_new(new_nsd());
    rows.push_back({"address information",
                    dns,
                    [=](CPU *, uint64_t h) {
                        put(h, "localhost", 10);
                        put(h + 0x100, "80", 3);
                        Req r = cmd(6, std::vector<uint8_t>(16, 0));
                        r.pid = true;
                        r.a = {{h, 0x100}, {h + 0x100, 0x10}, {h + 0x200, 0x28}};
                        r.b = {{h + 0x1000, 0x1000}};
                        return r;
                    },
                    result_of,
                    {0}});
    rows.push_back({"host by address",
                    dns,
                    [=](CPU *, uint64_t h) {
                        put(h, "\x7f\0\0\x01", 4);
                        Req r = cmd(3, std::vector<uint8_t>(24, 0));
                        r.pid = true;
                        r.a = {{h, 4}};
                        r.b = {{h + 0x1000, 0x400}};
                        return r;
                    },
                    result_of,
                    {0}});
    rows.push_back({"resolver error text",
                    dns,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(5, w32s({2}));
                        r.b = {{h + 0x1000, 0x100}};
                        return r;
                    },
                    result_of,
                    {0}});
    rows.push_back({"nsd resolve",
                    nsd,
                    [=](CPU *, uint64_t h) {
                        put(h, "host.example", 13);
                        Req r = cmd(21);
                        r.a = {{h, 0x100}};
                        r.b = {{h + 0x1000, 0x100}};
                        return r;
                    },
                    result_of,
                    {0}});

    // nifm's general service writes the client id into a receive buffer.
    uint32_t nifm_static = session_new(new_nifm()), nifm = child(nifm_static, cmd(4));
    rows.push_back({"nifm client id",
                    nifm,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(1);
                        r.c = {{h, 4}};
                        return r;
                    },
                    result_of,
                    {0}});

    // TLS over a second loopback connection, non-blocking after the handshake: 0x1987B
    // is "would block".
    TlsPeer tls;
    ASSERT_TRUE(tls.start());
    uint32_t ssl = session_new(new_ssl());
    Req cx_req = cmd(0, w32s({1, 0, 0, 0}));
    cx_req.pid = true;
    uint32_t cx = child(ssl, cx_req);
    uint32_t conn = child(cx, cmd(2));
    ASSERT_EQ(ask(conn, cmd(0, w32s({(uint32_t)tcp(bsd, tls.port)}))).rc, 0u);
    memcpy(g_mem + SCRATCH, "localhost", 10);
    Req host = cmd(1);
    host.a = {{SCRATCH, 10}};
    ASSERT_EQ(ask(conn, host).rc, 0u);
    ASSERT_EQ(ask(conn, cmd(2, w32s({0}))).rc, 0u); // no verification: a self-signed peer
    ASSERT_EQ(ask(conn, cmd(8)).rc, 0u);
    ASSERT_EQ(ask(conn, cmd(3, w32s({2}))).rc, 0u);
    rows.push_back({"TLS write",
                    conn,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(11);
                        r.a = {{h, 0x8000}};
                        return r;
                    },
                    result_of,
                    {0, 0x1987B, 0xD401}});
    rows.push_back({"TLS read",
                    conn,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(10);
                        r.b = {{h, 0x8000}};
                        return r;
                    },
                    result_of,
                    {0, 0x1987B, 0xD401}});

    // The file system: 0x177A02 is its answer for a buffer outside guest memory.
    GameDir g;
    g.put("save/user/race.bin", std::string(BIG, 'f'));
    g.put("romfs/big.bin", std::string(BIG, 'r'));
    g.start();
    romfs_init();
    uint32_t fsp = session_new(new_fsp());
    Req save = cmd(51, std::vector<uint8_t>(72, 0));
    save.args[8 + 32] = 1;
    uint32_t fs = child(fsp, save);
    memcpy(g_mem + SCRATCH, "/race.bin", 10);
    Req open = cmd(8, w32s({3}));
    open.x = {{SCRATCH, 0x300}};
    uint32_t file = child(fs, open);
    uint32_t rom = child(fsp, cmd(200));
    rows.push_back({"file read",
                    file,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(0, u64s({0, 0, BIG}));
                        r.b = {{h, BIG}};
                        return r;
                    },
                    result_of,
                    {0, 0x177A02}});
    rows.push_back({"file write",
                    file,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(1, u64s({0, 0, BIG}));
                        r.a = {{h, BIG}};
                        return r;
                    },
                    result_of,
                    {0, 0x177A02}});
    rows.push_back({"RomFS read",
                    rom,
                    [=](CPU *, uint64_t h) {
                        Req r = cmd(0, u64s({0, BIG}));
                        r.b = {{h, BIG}};
                        return r;
                    },
                    result_of,
                    {0, 0x177A02}});

    race(rows);

    for (uint32_t h :
         {file, fs, fsp, rom, conn, cx, ssl, nifm, nifm_static, nsd, dns, bsd, acc, storage})
        EXPECT_EQ(h_close(h), 0u);
}

} // namespace
