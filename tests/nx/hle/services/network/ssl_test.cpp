// The TLS service over IPC against `openssl s_server` on loopback, with certificates this
// test makes (a CA, server certificates for "localhost", an expired one, one from a CA the
// context does not know, and a client identity). The server runs quiet with its output
// piped back into its input, so it echoes what it receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/network/socket.h"
#include "common/tmp_dir.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/ipc_msg.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/network/network.h"
#include "nx/memory/memory.h"
#include "nx/runtime/settings.h"

extern char **environ;

namespace {

using namespace ipcmsg;

// Guest layout inside the 4 MiB mapping: SMALL has 4 KiB for names and addresses, PEM runs up to
// DATA, DATA has 2 MiB and OUT exactly the last 1 MiB. A test that echoes more than 1 MiB into OUT
// would leave the mapping.
constexpr uint64_t SMALL = BUF, PEM = BUF + 0x1000, DATA = BUF + 0x100000, OUT = BUF + 0x300000;
// Result codes the service is expected to return, compared whole with the reply's rc.
constexpr uint32_t OK = 0, INVALID_CERT_DOMAIN = 0x25A7B, EXPIRED = 0x25E7B, UNKNOWN_CA = 0x2687B,
                   WOULD_BLOCK = 0x1987B, INVALID_SOCKET = 0xD47B, NO_CONNECTION = 0x1A07B,
                   ALREADY_IN_USE = 0x1967B, INVALID_OPTION = 0xFC7B, BAD_CERTIFICATE = 0x2667B,
                   MAX_SERVER_PKI = 0x1B47B, NO_MEMORY = 0xCC7B, CLIENT_PKI_REGISTERED = 0x1AE7B;

// ---- certificates ----

struct Cert {
    // Plain pointers without a destructor: copying a Cert shares them, and Pki frees them once.
    EVP_PKEY *key = nullptr;
    X509 *x = nullptr;
};

// Makes a P-256 certificate signed by the issuer, or by itself when the issuer is null. The
// validity bounds are seconds relative to now, so negative values lie in the past. The caller owns
// the key and the certificate.
Cert make_cert(const char *cn, const Cert *issuer, bool ca, long from_s, long to_s)
{
    Cert c;
    c.key = EVP_EC_gen("P-256");
    c.x = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which the extensions below need.
    X509_set_version(c.x, 2);
    static long serial = 1;
    // The counter is shared by all calls, so certificates of one issuer never repeat a serial
    // number.
    ASN1_INTEGER_set(X509_get_serialNumber(c.x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c.x), from_s);
    X509_gmtime_adj(X509_getm_notAfter(c.x), to_s);
    X509_set_pubkey(c.x, c.key);
    X509_NAME *n = X509_get_subject_name(c.x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    X509_set_issuer_name(c.x, issuer ? X509_get_subject_name(issuer->x) : n);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer->x : c.x, c.x, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension made here is freed at once.
    auto ext = [&](int nid, const char *value) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(c.x, e, -1);
        X509_EXTENSION_free(e);
    };
    // Verifiers accept an issuer only if it is marked as a CA; the leaves are marked as not being
    // one.
    ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // Leaves carry their name as a DNS entry too, for example "DNS:localhost", which is what host
    // name checks look at first.
    if (!ca)
        ext(NID_subject_alt_name, (std::string("DNS:") + cn).c_str());
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a change after it would invalidate the certificate.
    X509_sign(c.x, issuer ? issuer->key : c.key, EVP_sha256());
    return c;
}

std::string pem_of(X509 *x)
{
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char *p;
    long n = BIO_get_mem_data(b, &p);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string s(p, (size_t)n);
    BIO_free(b);
    return s;
}

void write_file(const std::string &path, const std::string &s)
{
    FILE *f = fopen(path.c_str(), "wb");
    // A failed assertion leaves just this helper; the caller goes on, with the failure recorded.
    ASSERT_NE(f, nullptr);
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

// Writes name.pem and name.key, the two paths TlsServer::start builds from the same directory and
// name. The key is unencrypted, so the server starts without asking for a password.
void write_pair(const std::string &dir, const char *name, const Cert &c)
{
    write_file(dir + "/" + name + ".pem", pem_of(c.x));
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, c.key, nullptr, nullptr, 0, nullptr, nullptr);
    char *p;
    long n = BIO_get_mem_data(b, &p);
    write_file(dir + "/" + name + ".key", std::string(p, (size_t)n));
    BIO_free(b);
}

// Each set has a CA of its own name: two CAs of one name would make the issuer ambiguous.
std::string ca_name()
{
    static int n = 0;
    return "Test CA " + std::to_string(++n);
}

// A complete set of certificates and the directory holding their files. Members are initialized in
// order, so ca and other_ca must stay ahead of the certificates they sign.
struct Pki {
    TmpDir dir{"tls"};
    Cert ca = make_cert(ca_name().c_str(), nullptr, true, -3600, 86400);
    Cert other_ca = make_cert("Other CA", nullptr, true, -3600, 86400);
    Cert server = make_cert("localhost", &ca, false, -3600, 86400);
    // Valid from two days ago until one day ago; the others run from an hour ago, which tolerates
    // a small clock difference, to a day ahead.
    Cert expired = make_cert("localhost", &ca, false, -172800, -86400);
    Cert stranger = make_cert("localhost", &other_ca, false, -3600, 86400);
    Cert client = make_cert("client", &ca, false, -3600, 86400);
    Pki()
    {
        write_pair(dir.path, "server", server);
        write_pair(dir.path, "expired", expired);
        write_pair(dir.path, "stranger", stranger);
        // The CA file serves two readers: the server, when it verifies clients, and SSL_CERT_FILE
        // in RootsEnv.
        write_file(dir.path + "/ca.pem", pem_of(ca.x));
    }
    ~Pki()
    {
        for (Cert *c : {&ca, &other_ca, &server, &expired, &stranger, &client}) {
            X509_free(c->x);
            EVP_PKEY_free(c->key);
        }
    }
    // A copy would free the same keys and certificates twice.
    Pki(const Pki &) = delete;
    Pki &operator=(const Pki &) = delete;
    std::vector<uint8_t> client_p12(const char *pass)
    {
        PKCS12 *p = PKCS12_create(pass, "client", client.key, client.x, nullptr, 0, 0, 0, 0, 0);
        unsigned char *der = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, so it goes back through
        // OPENSSL_free after the bytes are copied.
        int n = i2d_PKCS12(p, &der);
        std::vector<uint8_t> v(der, der + n);
        OPENSSL_free(der);
        PKCS12_free(p);
        return v;
    }
};

// ---- the server ----

struct TlsServer {
    pid_t pid = -1;
    int port = 0;

    bool start(const std::string &dir, const char *name, bool want_client_cert)
    {
        // Binding with port 0 lets the system pick a free port, getsockname reads it back, and the
        // socket is closed so that the server can bind the same number.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(probe, (sockaddr *)&a, sizeof a) != 0 ||
            getsockname(probe, (sockaddr *)&a, &l) != 0)
            return false;
        port = ntohs(a.sin_port);
        ::close(probe);
        // Both ends are close-on-exec, but the dup2 actions below give the child plain copies as
        // its input and output. Once the parent closes its ends, the pipe belongs to the server
        // alone.
        int loop[2];
        if (pipe2(loop, O_CLOEXEC) != 0)
            return false;
        std::string accept = "127.0.0.1:" + std::to_string(port);
        std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
        std::string ca = dir + "/ca.pem";
        // The vector points into the strings above, which therefore have to live until the spawn
        // has returned.
        std::vector<const char *> argv = {"openssl",    "s_server",     "-quiet",
                                          "-accept",    accept.c_str(), "-cert",
                                          cert.c_str(), "-key",         key.c_str()};
        if (want_client_cert) {
            // The capital V makes a client certificate mandatory; the lower-case option would only
            // request one.
            argv.push_back("-Verify");
            argv.push_back("1");
            argv.push_back("-CAfile");
            argv.push_back(ca.c_str());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, loop[0], 0);
        posix_spawn_file_actions_adddup2(&fa, loop[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        // The server gets a process group of its own, so the destructor can signal the group
        // without hitting the test program.
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        int r = posix_spawnp(&pid, "openssl", &fa, &at, (char **)argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        ::close(loop[0]);
        ::close(loop[1]);
        // posix_spawnp returns the error instead of setting errno. Resetting pid keeps the
        // destructor from signalling a process that does not exist.
        if (r != 0) {
            pid = -1;
            return false;
        }
        // Ready once it accepts; the probe connection closes without a handshake.
        for (int i = 0; i < 200; i++) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            a.sin_port = htons((uint16_t)port);
            bool up = ::connect(s, (sockaddr *)&a, sizeof a) == 0;
            ::close(s);
            if (up)
                return true;
            // 200 tries with 50 ms between them give the server about ten seconds before start()
            // reports failure.
            usleep(50000);
        }
        return false;
    }
    ~TlsServer()
    {
        if (pid > 0) {
            // The negative number addresses the whole group; waitpid then reaps the server so that
            // no zombie remains.
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Root certificates are read once per process, on the first context: every case of this
// program runs with SSL_CERT_FILE naming a CA of its own, so a server certified by it is
// trusted without any import.
struct RootsEnv : ::testing::Environment {
    Pki *pki = nullptr;
    void SetUp() override
    {
        pki = new Pki;
        // Global environments are set up before the first test, so the variable is in place before
        // any context can read the roots.
        setenv("SSL_CERT_FILE", (pki->dir.path + "/ca.pem").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override { delete pki; }
};
// GoogleTest takes ownership of the environment. The pointer is kept so that a test can start a
// server with the trusted set.
RootsEnv *g_roots_env = static_cast<RootsEnv *>(::testing::AddGlobalTestEnvironment(new RootsEnv));

// ---- the guest side ----

struct Ans {
    uint32_t rc;
    uint32_t w[4];
    uint32_t handle;
};

class SslService : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, 0x400000, MS_NORMAL, PERM_RW), 0);
        network_init();
    }
    void SetUp() override
    {
        g_opt_network = 1;
        // The socket service session is opened and registered first; tcp() makes its sockets
        // there, and connections take the resulting descriptors.
        bsd = open(new_bsd_u());
        Req reg;
        reg.cmd = 0;
        reg.pid = true;
        reg.copy = {0};
        reg.args.assign(48, 0);
        ASSERT_EQ(call(bsd, reg).rc, 0u);
        ssl = open(new_ssl());
    }
    void TearDown() override
    {
        // Released newest first: connections go before their context, contexts before the TLS
        // service, and the socket service last.
        for (auto it = opened.rbegin(); it != opened.rend(); ++it)
            kobj_unref(&(*it)->o);
        g_opt_network = 0;
    }
    KSession *open(SvcObj *o)
    {
        KSession *s = session_create(o);
        kobj_ref(&s->o);
        opened.push_back(s);
        return s;
    }
    Ans call(KSession *s, Req r)
    {
        auto m = build(r);
        EXPECT_EQ(ipc_serve(s, m.data(), 256), 0u);
        Reply rep = parse(m);
        Ans a{rep.rc,
              {word(rep.args, 0), word(rep.args, 1), word(rep.args, 2), word(rep.args, 3)},
              rep.move.empty() ? 0 : rep.move[0]};
        return a;
    }
    // Builds a request whose arguments are the given 32-bit words in order, four bytes each.
    Req cmd(uint32_t id, std::vector<uint32_t> w = {})
    {
        Req r;
        r.cmd = id;
        r.args.resize(4 * w.size());
        if (!w.empty())
            memcpy(r.args.data(), w.data(), r.args.size());
        return r;
    }
    // Returns null when the reply moved no session. The optional rc lets a test check why, as the
    // connection limit test does.
    KSession *child(KSession *s, Req r, uint32_t *rc = nullptr)
    {
        Ans a = call(s, r);
        if (rc)
            *rc = a.rc;
        KSession *c = a.handle ? (KSession *)h_get_ref(a.handle, KO_SESSION) : nullptr;
        if (c)
            opened.push_back(c);
        return c;
    }
    KSession *context(const std::string &ca_pem)
    {
        Req r = cmd(0, {1, 0, 0, 0});
        r.pid = true;
        KSession *cx = child(ssl, r);
        EXPECT_NE(cx, nullptr);
        // An empty string skips the import and leaves the context with the roots it already has.
        if (!ca_pem.empty()) {
            memcpy(g_mem + PEM, ca_pem.data(), ca_pem.size());
            Req imp = cmd(4, {1});
            imp.a = {{PEM, ca_pem.size()}};
            Ans a = call(cx, imp);
            EXPECT_EQ(a.rc, 0u);
        }
        return cx;
    }
    // Opens a guest TCP socket connected to the loopback port and returns its descriptor, which
    // the caller hands to connection().
    int tcp(int port)
    {
        Req s = cmd(2, {2, 1, 0});
        int fd = (int)call(bsd, s).w[0];
        uint8_t sa[16] = {16, 2};
        uint16_t p = htons((uint16_t)port);
        memcpy(sa + 2, &p, 2);
        sa[4] = 127, sa[7] = 1;
        memcpy(g_mem + SMALL, sa, 16);
        Req c = cmd(14, {(uint32_t)fd});
        c.a = {{SMALL, 16}};
        c.x = {{0, 0}};
        EXPECT_EQ((int32_t)call(bsd, c).w[0], 0);
        return fd;
    }
    // Creates a connection and sets it up in order: socket, host name, verify options. The
    // handshake is left to the caller, so a test can expect it to fail.
    KSession *connection(KSession *cx, int fd, const char *host, uint32_t verify = 3)
    {
        KSession *k = child(cx, cmd(2));
        EXPECT_NE(k, nullptr);
        EXPECT_EQ(call(k, cmd(0, {(uint32_t)fd})).rc, 0u);
        strcpy((char *)g_mem + SMALL + 0x100, host);
        Req h = cmd(1);
        h.a = {{SMALL + 0x100, strlen(host) + 1}};
        EXPECT_EQ(call(k, h).rc, 0u);
        EXPECT_EQ(call(k, cmd(2, {verify})).rc, 0u);
        return k;
    }
    uint32_t handshake(KSession *k) { return call(k, cmd(8)).rc; }
    Ans write(KSession *k, uint64_t at, uint64_t n)
    {
        Req r = cmd(11);
        r.a = {{at, n}};
        return call(k, r);
    }
    Ans read(KSession *k, uint64_t at, uint64_t n)
    {
        Req r = cmd(10);
        r.b = {{at, n}};
        return call(k, r);
    }
    // Reads exactly n bytes (the server echoes in pieces of its own size).
    bool read_all(KSession *k, uint64_t at, uint64_t n)
    {
        // Asks just for what is still missing, so it cannot write past n bytes. An error or an
        // empty read ends it with false instead of looping.
        for (uint64_t got = 0; got < n;) {
            Ans a = read(k, at + got, n - got);
            if (a.rc || a.w[0] == 0)
                return false;
            got += a.w[0];
        }
        return true;
    }

    KSession *bsd = nullptr, *ssl = nullptr;
    std::vector<KSession *> opened;
};

TEST_F(SslService, HandshakeAndEchoOfOneMiB)
{
    Pki pki;
    TlsServer srv;
    ASSERT_TRUE(srv.start(pki.dir.path, "server", false));
    KSession *cx = context(pem_of(pki.ca.x));
    KSession *k = connection(cx, tcp(srv.port), "localhost");
    ASSERT_EQ(handshake(k), OK);
    // Each 64 KiB piece is read back before the next is written, which bounds the echo waiting in
    // the pipe and sockets.
    const uint64_t total = 1 << 20, chunk = 64 << 10;
    // i * 7 alone repeats every 256 bytes; the second term adds one every 2048, so byte 0 is 0 and
    // byte 2048 is 1. A misplaced block therefore shows in the comparison.
    for (uint64_t i = 0; i < total; i++)
        g_mem[DATA + i] = (uint8_t)(i * 7 + (i >> 11));
    memset(g_mem + OUT, 0, total);
    for (uint64_t off = 0; off < total; off += chunk) {
        Ans w = write(k, DATA + off, chunk);
        ASSERT_EQ(w.rc, OK);
        ASSERT_EQ(w.w[0], chunk);
        ASSERT_TRUE(read_all(k, OUT + off, chunk)) << "at " << off;
    }
    EXPECT_EQ(memcmp(g_mem + DATA, g_mem + OUT, total), 0);

    Req info = cmd(25, {0});
    // The 72 bytes are a 64-byte cipher name and an 8-byte protocol name. Comparing six characters
    // accepts both TLS 1.2 and 1.3.
    info.b = {{SMALL, 72}};
    EXPECT_EQ(call(k, info).rc, OK);
    EXPECT_NE(g_mem[SMALL], 0) << "a cipher name";
    EXPECT_EQ(memcmp(g_mem + SMALL + 64, "TLSv1.", 6), 0);
    Ans need = call(k, cmd(16));
    EXPECT_GT(need.w[0], 100u) << "the server's DER certificate";

    // The server's certificate, alone and as a chain record.
    Req get = cmd(9);
    // Too small for any certificate; the failure must leave the connection usable, as the same
    // command with a larger buffer follows.
    get.b = {{SMALL, 10}};
    EXPECT_EQ(call(k, get).rc, 0x1947Bu) << "buffer too small";
    get.b = {{OUT, 0x4000}};
    Ans leaf = call(k, get);
    ASSERT_EQ(leaf.rc, OK);
    EXPECT_EQ(leaf.w[0], need.w[0]);
    EXPECT_EQ(leaf.w[1], 1u);
    const unsigned char *p = g_mem + OUT;
    // d2i_X509 advances p, so the guest address is not kept in it.
    X509 *x = d2i_X509(nullptr, &p, leaf.w[0]);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_cmp(x, pki.server.x), 0);
    X509_free(x);
    // The words are a value and an option number. Turning option 1 on switches command 9 from the
    // single certificate to the chain record.
    EXPECT_EQ(call(k, cmd(22, {1, 1})).rc, OK);
    Ans chain = call(k, get);
    ASSERT_EQ(chain.rc, OK);
    EXPECT_EQ(memcmp(g_mem + OUT, "CertChMN", 8), 0);
    uint32_t n, size0, off0;
    memcpy(&n, g_mem + OUT + 8, 4);
    memcpy(&size0, g_mem + OUT + 16, 4);
    memcpy(&off0, g_mem + OUT + 20, 4);
    EXPECT_EQ(n, chain.w[1]);
    // The record has a 16-byte head with the count at 8, then a size and an offset of 4 bytes each
    // per certificate. The first certificate follows the table: at 24 for one, at 32 for two. It
    // is the server's own.
    EXPECT_EQ(off0, 16 + 8 * n);
    EXPECT_EQ(size0, leaf.w[0]);
}

// One blocking write larger than the service's host piece goes out whole, and reads into
// a buffer larger than it still deliver record by record.
TEST_F(SslService, OneWriteOfSeveralPiecesIsSentWhole)
{
    Pki pki;
    TlsServer srv;
    ASSERT_TRUE(srv.start(pki.dir.path, "server", false));
    KSession *cx = context(pem_of(pki.ca.x));
    KSession *k = connection(cx, tcp(srv.port), "localhost");
    ASSERT_EQ(handshake(k), OK);
    const uint64_t total = 200 << 10;
    // The second term changes every 1024 bytes, so pieces sent twice, dropped or swapped do not
    // compare equal.
    for (uint64_t i = 0; i < total; i++)
        g_mem[DATA + i] = (uint8_t)(i * 13 + (i >> 10));
    memset(g_mem + OUT, 0, total);
    Ans w = write(k, DATA, total);
    ASSERT_EQ(w.rc, OK);
    EXPECT_EQ(w.w[0], total);
    ASSERT_TRUE(read_all(k, OUT, total));
    EXPECT_EQ(memcmp(g_mem + DATA, g_mem + OUT, total), 0);
}

TEST_F(SslService, RootsComeFromSslCertFile)
{
    // A set whose CA is not in SSL_CERT_FILE. With nothing imported, its server must fail where
    // the rooted one succeeds.
    Pki other;
    for (bool rooted : {true, false}) {
        Pki &pki = rooted ? *g_roots_env->pki : other;
        TlsServer srv;
        ASSERT_TRUE(srv.start(pki.dir.path, "server", false));
        KSession *cx = context(""); // no imported certificate
        KSession *k = connection(cx, tcp(srv.port), "localhost");
        EXPECT_EQ(handshake(k), rooted ? OK : UNKNOWN_CA) << rooted;
    }
}

TEST_F(SslService, CertificateFailuresGetTheirResults)
{
    Pki pki;
    // The verify values are bit masks: 1 passes a wrong host name, 3 adds the host check, and 7
    // adds the date check. The expired certificate therefore passes with 3 and fails with 7.
    struct {
        const char *name, *server, *host;
        uint32_t verify, want;
    } rows[] = {
        {"wrong host name", "server", "elsewhere.test", 3, INVALID_CERT_DOMAIN},
        {"wrong host name, host check off", "server", "elsewhere.test", 1, OK},
        {"no host name at all", "server", "", 3, INVALID_CERT_DOMAIN},
        {"no host name, host check off", "server", "", 1, OK},
        {"expired, date check asked", "expired", "localhost", 7, EXPIRED},
        {"expired, the console's default", "expired", "localhost", 3, OK},
        {"unknown CA", "stranger", "localhost", 3, UNKNOWN_CA},
    };
    for (auto &r : rows) {
        // Each row has its own server and context, so a failed handshake cannot affect the next
        // row.
        TlsServer srv;
        ASSERT_TRUE(srv.start(pki.dir.path, r.server, false)) << r.name;
        KSession *cx = context(pem_of(pki.ca.x));
        KSession *k = connection(cx, tcp(srv.port), r.host, r.verify);
        EXPECT_EQ(handshake(k), r.want) << r.name;
        if (r.want != OK) {
            // Command 15 returns the stored verification error and clears it, so the second call
            // gives OK.
            EXPECT_EQ(call(k, cmd(15)).rc, r.want) << r.name;
            EXPECT_EQ(call(k, cmd(15)).rc, OK) << r.name << ": reported once";
        }
    }
}

TEST_F(SslService, ClientIdentityIsPresentedWhenTheServerAsks)
{
    Pki pki;
    for (bool with_identity : {false, true}) {
        TlsServer srv;
        ASSERT_TRUE(srv.start(pki.dir.path, "server", true));
        KSession *cx = context(pem_of(pki.ca.x));
        if (with_identity) {
            auto p12 = pki.client_p12("secret");
            memcpy(g_mem + DATA, p12.data(), p12.size());
            strcpy((char *)g_mem + SMALL, "secret");
            Req imp = cmd(5);
            // The password is passed with its length, 6 bytes without the terminator.
            imp.a = {{DATA, p12.size()}, {SMALL, 6}};
            Ans a = call(cx, imp);
            ASSERT_EQ(a.rc, OK);
            // The CA imported by context() took id 1, so the identity gets 2.
            EXPECT_EQ(a.w[0], 2u) << "ids count across imports";
            // A context holds one client identity: a second import and command 8 are both refused
            // once it is registered.
            EXPECT_EQ(call(cx, imp).rc, CLIENT_PKI_REGISTERED);
            EXPECT_EQ(call(cx, cmd(8, {1})).rc, CLIENT_PKI_REGISTERED);
        }
        KSession *k = connection(cx, tcp(srv.port), "localhost");
        uint32_t hs = handshake(k);
        // TLS 1.3 finishes the client's side before the server judges its certificate;
        // the refusal then arrives with the first read.
        memcpy(g_mem + DATA, "id?", 3);
        // Starts as the handshake's result, so a refusal during the handshake counts too. The 1
        // below merely marks a failed read, since read_all gives no code.
        uint32_t io = hs;
        if (hs == OK && write(k, DATA, 3).rc == OK)
            io = read_all(k, OUT, 3) ? OK : 1;
        if (with_identity) {
            EXPECT_EQ(hs, OK);
            EXPECT_EQ(io, OK);
            EXPECT_EQ(memcmp(g_mem + OUT, "id?", 3), 0);
        } else {
            EXPECT_NE(io, OK) << "the server refuses a client without a certificate";
        }
    }
}

TEST_F(SslService, NonBlockingReadWouldBlockThenData)
{
    Pki pki;
    TlsServer srv;
    ASSERT_TRUE(srv.start(pki.dir.path, "server", false));
    KSession *cx = context(pem_of(pki.ca.x));
    KSession *k = connection(cx, tcp(srv.port), "localhost");
    ASSERT_EQ(handshake(k), OK);
    // Set after the handshake, which therefore still runs in blocking mode. Mode 2 makes a read
    // without data return at once.
    EXPECT_EQ(call(k, cmd(3, {2})).rc, OK);
    EXPECT_EQ(call(k, cmd(7)).w[0], 2u);
    EXPECT_EQ(read(k, OUT, 64).rc, WOULD_BLOCK);
    memcpy(g_mem + DATA, "later", 5);
    Ans w = write(k, DATA, 5);
    ASSERT_EQ(w.rc, OK);
    EXPECT_EQ(w.w[0], 5u);
    uint64_t got = 0;
    // The poll can wake for a record that carries no data, and the echo may come in parts, so poll
    // and read repeat up to 20 times.
    for (int i = 0; i < 20 && got < 5; i++) {
        Ans p = call(k, cmd(14, {1, 10000}));
        ASSERT_EQ(p.rc, OK);
        Ans r = read(k, OUT + got, 64);
        if (r.rc == WOULD_BLOCK)
            continue; // a record that was not application data
        ASSERT_EQ(r.rc, OK);
        got += r.w[0];
    }
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(memcmp(g_mem + OUT, "later", 5), 0);
}

TEST_F(SslService, RequestsThatAreRefused)
{
    Pki pki;
    KSession *cx = context("");
    Req bad_format = cmd(4, {3});
    bad_format.a = {{PEM, 16}};
    EXPECT_EQ(call(cx, bad_format).rc, INVALID_OPTION);
    // The 19 characters are copied without a terminator; the length in the request is what bounds
    // them.
    memcpy(g_mem + PEM, "neither pem nor der", 19);
    Req junk = cmd(4, {1});
    junk.a = {{PEM, 19}};
    EXPECT_EQ(call(cx, junk).rc, BAD_CERTIFICATE);
    std::string many;
    // 72 certificates in one import exceed what the service accepts, although each of them is
    // valid.
    for (int i = 0; i < 72; i++)
        many += pem_of(pki.ca.x);
    memcpy(g_mem + DATA, many.data(), many.size());
    Req too_many = cmd(4, {1});
    too_many.a = {{DATA, many.size()}};
    EXPECT_EQ(call(cx, too_many).rc, MAX_SERVER_PKI);

    // Made without connection(), whose own checks expect every setup step to succeed.
    KSession *k = child(cx, cmd(2));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(call(k, cmd(0, {77})).rc, INVALID_SOCKET);
    // A real descriptor that was never connected gets a different result from 77, which names no
    // socket.
    int unconnected = (int)call(bsd, cmd(2, {2, 1, 0})).w[0];
    EXPECT_EQ(call(k, cmd(0, {(uint32_t)unconnected})).rc, NO_CONNECTION);
    EXPECT_EQ(call(k, cmd(22, {1, 4})).rc, INVALID_OPTION);
    Req name0 = cmd(5);
    name0.b = {{SMALL, 0}};
    EXPECT_EQ(call(k, name0).rc, OK) << "a zero-length buffer";
    EXPECT_EQ(call(k, cmd(10)).rc, IPC_RC_BAD_REQUEST) << "Read without its buffer";

    TlsServer srv;
    ASSERT_TRUE(srv.start(pki.dir.path, "server", false));
    int fd = tcp(srv.port);
    // The earlier refusals must not have claimed the slot: a connected socket is still accepted,
    // and just the second attempt reports it in use.
    EXPECT_EQ(call(k, cmd(0, {(uint32_t)fd})).rc, OK);
    EXPECT_EQ(call(k, cmd(0, {(uint32_t)fd})).rc, ALREADY_IN_USE);
    EXPECT_EQ(call(k, cmd(22, {1, 0})).rc, INVALID_OPTION) << "option 0 after the socket";
    struct {
        std::vector<uint8_t> list;
        uint32_t want;
    } alpn[] = {{{2, 'h', '2'}, OK}, {{3, 'h', '2'}, INVALID_OPTION}, {{0, 'h'}, INVALID_OPTION}};
    for (auto &a : alpn) {
        memcpy(g_mem + SMALL, a.list.data(), a.list.size());
        Req r = cmd(26);
        r.a = {{SMALL, a.list.size()}};
        EXPECT_EQ(call(k, r).rc, a.want);
    }

    uint32_t rc = 0;
    // k is the first connection, so seven more make eight and the next one is refused. Command 3
    // then still counts 8, without the refused one.
    for (int i = 1; i < 8; i++)
        ASSERT_NE(child(cx, cmd(2), &rc), nullptr) << i;
    EXPECT_EQ(child(cx, cmd(2), &rc), nullptr);
    EXPECT_EQ(rc, NO_MEMORY) << "a ninth connection";
    EXPECT_EQ(call(cx, cmd(3)).w[0], 8u);
}

} // namespace
