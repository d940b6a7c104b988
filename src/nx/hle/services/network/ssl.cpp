// The TLS service "ssl" on OpenSSL 3: contexts (roots, imported server certificates and a
// client identity) and connections bound to the game's own sockets, whose records travel
// through the BIO method "kiv socket" over the host socket layer.
//
// Invariants:
// - Lock order: a connection's lock, then its context's lock. A context never takes a
//   connection's lock, and destroying a connection touches only the context's atomic
//   count, so a connection released while its context's lock is held cannot deadlock.
// - The BIO never blocks: OpenSSL always sees "retry", and blocking I/O waits in the
//   layer's poll for at most 300 s per command.
// - OpenSSL's error queue is cleared before each step, so no error leaks into a later
//   command.
// - A host-name check is never skipped silently: with the host-name option set and no
//   host name given, the handshake fails closed.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/network/socket.h"
#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/network/network.h"
#include "nx/hle/services/service.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"

// Carries a game's TLS sessions from context creation to teardown. The service creates contexts, a
// context creates connections, and a connection takes its socket, host name and options before its
// handshake. The first I/O step copies the context's certificates and those options into the
// OpenSSL session; after that conn_io drives handshake, reads, peeks and writes alike. OpenSSL
// reaches back through the BIO and two callbacks, which leave their findings in the connection,
// where conn_error turns them into console results. Connections keep their context alive by
// reference.
enum {
    VERSION_AUTO = 1,
    VERIFY_PEER_CA = 1,
    VERIFY_HOST_NAME = 2,
    VERIFY_DATE_CHECK = 4,
    IO_BLOCKING = 1,
    IO_NONBLOCKING = 2,
    PEV_READ = 1,
    PEV_WRITE = 2,
    PEV_EXCEPT = 4,
    CONTEXT_CRL_IMPORT_DATE_CHECK = 1,
    CERT_PEM = 1,
    CERT_DER = 2,
    INTERNAL_PKI_DEVICE_CLIENT_CERT = 1,
    RENEGOTIATION_NONE = 0,
    RENEGOTIATION_SECURE = 1,
    ALPN_NO_SUPPORT = 0,
    ALPN_NEGOTIATED = 1,
    ALPN_NO_OVERLAP = 2,
    OP_HANDSHAKE = 0,
    OP_READ = 1,
    OP_PEEK = 2,
    OP_WRITE = 3,
    OPT_DO_NOT_CLOSE_SOCKET = 0,
    OPT_GET_SERVER_CERT_CHAIN = 1,
    OPT_SKIP_DEFAULT_VERIFY = 2,
    OPT_ENABLE_ALPN = 3,
};
enum {
    MAX_CONNECTIONS = 8,
    MAX_SERVER_CERTS = 71,
    HOST_MAX = 255,
    BLOCKING_MS = 300000,
    CERT_INFO_SIZE = 24,
    CIPHER_NAME_SIZE = 64,
    CIPHER_INFO_SIZE = 72
};

// Module 123 in the low nine bits, the description above them: description 204 gives 204 * 512 +
// 123 = 104571, or 0x1987B.
static constexpr uint32_t rc_ssl(uint32_t d)
{
    return d << 9 | 123;
}
static const uint32_t SSLSRV_INSUFFICIENT_MEMORY = rc_ssl(102), SSLSRV_NO_SOCKET = rc_ssl(103),
                      SSLSRV_INVALID_SOCKET = rc_ssl(106), SSLSRV_INVALID_OPTION = rc_ssl(126),
                      SSLSRV_CERT_BUFFER_TOO_SMALL = rc_ssl(202),
                      SSLSRV_ALREADY_IN_USE = rc_ssl(203), SSLSRV_WOULD_BLOCK = rc_ssl(204),
                      SSLSRV_TIMEOUT = rc_ssl(205), SSLSRV_IO_ABORTED = rc_ssl(206),
                      SSLSRV_NO_CONNECTION = rc_ssl(208), SSLSRV_CONNECTION_RESET = rc_ssl(209),
                      SSLSRV_CONNECTION_ABORTED = rc_ssl(210), SSLSRV_NETWORK_DOWN = rc_ssl(212),
                      SSLSRV_CLIENT_PKI_ALREADY_REGISTERED = rc_ssl(215),
                      SSLSRV_MAX_SERVER_PKI_REGISTERED = rc_ssl(218),
                      SSLSRV_INVALID_CERT_DOMAIN = rc_ssl(301),
                      SSLSRV_EXPIRED_CERTIFICATE = rc_ssl(303),
                      SSLSRV_REVOKED_CERTIFICATE = rc_ssl(304),
                      SSLSRV_BAD_CERTIFICATE = rc_ssl(307), SSLSRV_UNKNOWN_CA = rc_ssl(308),
                      SSLSRV_INTERNAL_ERROR = rc_ssl(999);

struct SslContext {
    PMutex lk; // guards everything below but `connections`; after a connection's lock
    SSL_CTX *ctx;
    X509_STORE *store;
    // The client identity, filled by command 5 from a PKCS#12 file. All three stay null when
    // command 8 registered the identity, and conn_prepare then offers no certificate.
    EVP_PKEY *client_key;
    X509 *client_cert;
    STACK_OF(X509) * client_chain;
    // Server imports and client identities draw their ids from the one counter last_id, raised
    // before use, so an id of 0 in client_id means that no identity is registered. The pid selects
    // whose socket descriptors the connections may name.
    uint64_t client_id, last_id, pid;
    int32_t crl_date_check;
    std::atomic<uint32_t> connections;
};

struct SslConn {
    PMutex lk; // held for a whole command; before the context's lock
    SSL *ssl;
    // A reference of the connection's own, taken by command 0 and dropped in conn_destroy. The BIO
    // merely borrows it.
    KivSocket *s;
    // Referenced for the connection's whole life, so the context's data can be used without a null
    // check.
    SvcObj *context;
    int32_t fd;
    uint32_t verify, io_mode, cache_mode, renegotiation;
    // What the callbacks found: a console result code, a positive socket error number, and a TLS
    // alert number with -1 for none, since 0 is a real alert. The last two are reset before each
    // OpenSSL step; verify_error stays until command 15 reads it.
    int verify_error, sock_err, alert;
    uint8_t option[4];
    char host[HOST_MAX + 1];
};

static PMutex g_init_lk; // taken alone
static int g_init_done;
// Written by ssl_init under its lock and left unchanged afterwards, which lets roots_store read
// the list and the folder without locking.
static STACK_OF(X509) * g_roots;
static char g_roots_dir[4096];
static BIO_METHOD *g_bio;
static std::atomic<int> g_contexts;
// Process-wide log limiters: eight OpenSSL errors and one notice about certificate dates.
static std::atomic<int> s_openssl_logs, s_weak_date_logged;

// ---- guest buffers ----

static IpcBuf in_buf(IpcCtx *c, int i)
{
    return ipc_buf_auto(c->a, c->na, i, c->x, c->nx, i);
}

static IpcBuf out_buf(IpcCtx *c, int i)
{
    return ipc_buf_auto(c->b, c->nb, i, c->c, c->nc, i);
}

// A private copy of a guest input, so that parsers never read memory the guest may change
// or unmap meanwhile; null for an empty, unmapped or oversized buffer.
static uint8_t *guest_copy(IpcBuf b, uint64_t max)
{
    // The size is checked before the allocation, so a guest can't make the host reserve more than
    // max. The caller frees the result.
    if (b.size == 0 || b.size > max || !b.addr)
        return nullptr;
    uint8_t *m = (uint8_t *)malloc(b.size);
    if (m && !guest_read(b.addr, m, b.size)) {
        free(m);
        return nullptr;
    }
    return m;
}

// Copies a text of len bytes (at most 255) into a guest buffer, cut to the buffer's length
// less one and NUL-terminated; a zero-length buffer gets nothing (its "length - 1" must
// not wrap).
static void put_text(IpcBuf b, const void *text, size_t len)
{
    if (!b.size || !b.addr)
        return;
    uint8_t t[256];
    // Room is kept for the terminator: "http/1.1" in a four-byte buffer becomes "htt" and a NUL.
    uint64_t n = std::min<uint64_t>({len, b.size - 1, sizeof t - 1});
    memcpy(t, text, n);
    t[n] = 0;
    guest_write(b.addr, t, n + 1);
}

static uint32_t in32(IpcCtx *c, uint32_t off)
{
    uint32_t v;
    ipc_in(c, off, &v, 4);
    return v;
}

static uint32_t out_u64(IpcCtx *c, uint64_t v)
{
    ipc_out(c, 0, &v, 8);
    c->out_size = 8;
    return 0;
}

// ---- roots and the BIO ----

static int load_bundle(const char *path, STACK_OF(X509) * *out)
{
    // A throwaway store does the parsing of the bundle file. The list taken from it holds its own
    // references, so the store can go right away. On failure the output pointer is untouched, and
    // callers rely on it staying null.
    X509_STORE *tmp = X509_STORE_new();
    int ok = tmp && X509_STORE_load_file(tmp, path) == 1;
    if (ok) {
        STACK_OF(X509) *all = X509_STORE_get1_all_certs(tmp);
        *out = all ? all : sk_X509_new_null();
    }
    X509_STORE_free(tmp);
    ERR_clear_error();
    return ok;
}

// Sends without waiting. A full socket sets the retry flag, which conn_io later sees as a "want
// write". Other failures are kept as a positive number in sock_err, because the return value -1
// alone can't tell them apart.
static int bio_write(BIO *b, const char *data, int n)
{
    SslConn *k = (SslConn *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    int64_t r = kiv_socket_send(k->s, data, (size_t)n, KIV_MSG_DONTWAIT, nullptr);
    if (r >= 0)
        return (int)r;
    if (r == -KIV_EAGAIN)
        BIO_set_retry_write(b);
    else
        k->sock_err = (int)-r;
    return -1;
}

static int bio_read(BIO *b, char *buf, int n)
{
    SslConn *k = (SslConn *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    int64_t r = kiv_socket_recv(k->s, buf, (size_t)n, KIV_MSG_DONTWAIT, nullptr, nullptr);
    if (r > 0)
        return (int)r;
    if (r == -KIV_EAGAIN)
        BIO_set_retry_read(b);
    else
        k->sock_err = r == 0 ? KIV_ECONNABORTED : (int)-r;
    return -1;
}

static long bio_ctrl(BIO *, int cmd, long, void *)
{
    // OpenSSL flushes the BIO after sending handshake messages and takes a failure as fatal, so
    // the flush must report success although nothing is buffered here. Other controls are answered
    // as unsupported.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int bio_create(BIO *b)
{
    // BIO_read and BIO_write refuse a BIO that isn't marked initialised. The connection pointer
    // follows in command 0, before the BIO is given to the session.
    BIO_set_init(b, 1);
    return 1;
}

// Finds the root certificates and builds the BIO method, once per process. The lock is held
// throughout, so a second caller waits until everything is ready. The environment variables come
// first; the host's defaults are used when neither of them gives a source.
static void ssl_init(void)
{
    pm_lock(&g_init_lk);
    if (g_init_done) {
        pm_unlock(&g_init_lk);
        return;
    }
    const char *file = getenv("SSL_CERT_FILE"), *dir = getenv("SSL_CERT_DIR");
    const char *source = "nowhere";
    if (file && *file && load_bundle(file, &g_roots))
        source = file;
    // A path of 4096 characters or more wouldn't fit with its terminator and is ignored, not cut.
    if (dir && *dir && strlen(dir) <= 4095) {
        snprintf(g_roots_dir, sizeof g_roots_dir, "%s", dir);
        if (!g_roots)
            source = g_roots_dir;
    }
    // A bundle file named in the environment but unreadable does not bring the defaults back:
    // without a folder there are then no roots at all.
    if (!(file && *file) && !g_roots_dir[0]) {
        // This host's own store: OpenSSL's default bundle and hashed folder.
        if (load_bundle(X509_get_default_cert_file(), &g_roots))
            source = X509_get_default_cert_file();
        snprintf(g_roots_dir, sizeof g_roots_dir, "%s", X509_get_default_cert_dir());
        if (!g_roots)
            source = g_roots_dir;
    }
    logf_(1, "ssl: root certificates from %s (%d read)\n", source,
          g_roots ? sk_X509_num(g_roots) : 0);
    int type = BIO_get_new_index();
    g_bio = type > 0 ? BIO_meth_new(type | BIO_TYPE_SOURCE_SINK, "kiv socket") : nullptr;
    // No connection can work without this method, so a failure ends the program here and not in a
    // later command.
    if (!g_bio || !BIO_meth_set_write(g_bio, bio_write) || !BIO_meth_set_read(g_bio, bio_read) ||
        !BIO_meth_set_ctrl(g_bio, bio_ctrl) || !BIO_meth_set_create(g_bio, bio_create))
        fatal("ssl: OpenSSL can't make a BIO method\n");
    g_init_done = 1;
    pm_unlock(&g_init_lk);
}

// Makes a new store for each context, so certificates imported into one context aren't trusted by
// another. The shared roots are added by reference; the folder is searched by OpenSSL when a chain
// needs it.
static X509_STORE *roots_store(void)
{
    X509_STORE *st = X509_STORE_new();
    if (!st)
        return nullptr;
    for (int i = 0; g_roots && i < sk_X509_num(g_roots); i++)
        X509_STORE_add_cert(st, sk_X509_value(g_roots, i));
    if (g_roots_dir[0])
        X509_STORE_load_path(st, g_roots_dir);
    // Lets a chain end at any certificate in the store, even one that isn't self-signed. An
    // imported intermediate or server certificate is thus accepted as an anchor without its root.
    X509_STORE_set_flags(st, X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return st;
}

// Turns the guest's version bits into a single range, bits 3 to 6 standing for TLS 1.0 to 1.3.
// Bits 3 and 5 together (0x28) give 1.0 to 1.2, including 1.1 in between; 0x60 gives 1.2 to 1.3.
// The automatic bit, or no version bit at all, gives 1.0 to 1.3.
static void set_versions(SSL_CTX *ctx, uint32_t v)
{
    int lo = 0, hi = 0;
    if (v & (1 << 3))
        lo = TLS1_VERSION;
    else if (v & (1 << 4))
        lo = TLS1_1_VERSION;
    else if (v & (1 << 5))
        lo = TLS1_2_VERSION;
    if (lo)
        hi = (v & (1 << 5)) ? TLS1_2_VERSION : (v & (1 << 4)) ? TLS1_1_VERSION : TLS1_VERSION;
    // With 1.3 as the sole version the lower bound must be set here, or the empty lo would open
    // the whole range.
    if ((v & (1 << 6)) && !(v & (7 << 3)))
        lo = TLS1_3_VERSION;
    int min = (v & VERSION_AUTO) || !lo ? TLS1_VERSION : lo;
    int max = (v & (1 << 6)) || (v & VERSION_AUTO) || !lo ? TLS1_3_VERSION : hi;
    SSL_CTX_set_min_proto_version(ctx, min);
    SSL_CTX_set_max_proto_version(ctx, max);
    // OpenSSL 3 negotiates TLS 1.0 and 1.1 at security level 0 alone, so a context capped at those
    // versions couldn't complete a handshake without this.
    if (max <= TLS1_1_VERSION)
        SSL_CTX_set_security_level(ctx, 0);
}

// ---- certificate checks ----

static int verify_cb(int ok, X509_STORE_CTX *x)
{
    if (ok)
        return 1;
    SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx());
    // Slot 0 is set when the context creates the connection. Without a connection there are no
    // options to consult, so the failure stands.
    SslConn *k = ssl ? (SslConn *)SSL_get_ex_data(ssl, 0) : nullptr;
    if (!k)
        return 0;
    int e = X509_STORE_CTX_get_error(x);
    uint32_t rc, bit;
    switch (e) {
    case 2:
    case 18:
    case 19:
    case 20:
    case 21:
    case 27: rc = SSLSRV_UNKNOWN_CA, bit = VERIFY_PEER_CA; break;
    case 9:
    case 10: rc = SSLSRV_EXPIRED_CERTIFICATE, bit = VERIFY_DATE_CHECK; break;
    case 23: rc = SSLSRV_REVOKED_CERTIFICATE, bit = VERIFY_PEER_CA; break;
    case 62:
    case 64: rc = SSLSRV_INVALID_CERT_DOMAIN, bit = VERIFY_HOST_NAME; break;
    default: rc = SSLSRV_BAD_CERTIFICATE, bit = VERIFY_PEER_CA; break;
    }
    if (!(k->verify & bit)) {
        if (bit == VERIFY_DATE_CHECK && !s_weak_date_logged.exchange(1))
            logf_(1, "ssl: a certificate outside its validity dates is accepted: the game did "
                     "not ask for the date check (the console's default)\n");
        return 1;
    }
    // The first failure is kept, as later ones in the same chain would hide the cause.
    if (!k->verify_error)
        k->verify_error = (int)rc;
    return 0;
}

static void info_cb(const SSL *ssl, int where, int value)
{
    SslConn *k = (SslConn *)SSL_get_ex_data(ssl, 0);
    // Picks out received alerts of the fatal level: OpenSSL passes the level times 256 plus the
    // alert number, so fatal ones lie in 512 to 767. A fatal alert 40 arrives as 552, and the low
    // byte gives 40 back. Warnings are ignored.
    if (k && (where & 0x4004) == 0x4004 && value >= 512 && value <= 767)
        k->alert = value & 0xFF;
}

// Expects a positive error number; the socket layer returns negative ones, so callers negate them
// first.
static uint32_t errno_result(int e)
{
    switch (e) {
    case KIV_ENETDOWN:
    case KIV_ENETUNREACH:
    case KIV_EHOSTUNREACH: return SSLSRV_NETWORK_DOWN;
    case KIV_ETIMEDOUT: return SSLSRV_TIMEOUT;
    case KIV_ENOTCONN: return SSLSRV_NO_CONNECTION;
    case KIV_ECONNRESET:
    case KIV_EPIPE: return SSLSRV_CONNECTION_RESET;
    case KIV_ECONNABORTED: return SSLSRV_CONNECTION_ABORTED;
    case KIV_ENOMEM: return SSLSRV_INSUFFICIENT_MEMORY;
    case KIV_EINTR: return SSLSRV_IO_ABORTED;
    default: return SSLSRV_INTERNAL_ERROR;
    }
}

static uint32_t alert_result(int a)
{
    // Two parallel tables, matched by index, so an entry added to one needs its partner in the
    // other. Alert 40 is at index 6 and gives description 1507.
    static const int k1[] = {0,  10, 20, 21, 22, 30, 40, 42, 43, 44, 45, 46,
                             47, 48, 49, 50, 51, 60, 70, 71, 80, 86, 90};
    static const int k1d[] = {1501, 1502, 1503, 1504, 1505, 1506, 1507, 1509,
                              1510, 1511, 1512, 1513, 1514, 1515, 1516, 1517,
                              1518, 1519, 1520, 1521, 1522, 1523, 1524};
    for (size_t i = 0; i < std::size(k1); i++)
        if (k1[i] == a)
            return rc_ssl((uint32_t)k1d[i]);
    // These five numbers are consecutive on both sides: alert 112 becomes 1526 + 2 = 1528.
    if (a >= 110 && a <= 114)
        return rc_ssl((uint32_t)(1526 + a - 110));
    if (a == 100)
        return rc_ssl(1525);
    return SSLSRV_INTERNAL_ERROR;
}

// ---- connection I/O ----

static uint32_t conn_prepare(SslConn *k)
{
    SslContext *cx = (SslContext *)k->context->data;
    // The connection's lock is already held, which is the permitted order. The calls below take
    // references or copies, so the session doesn't depend on this lock afterwards.
    pm_lock(&cx->lk);
    SSL_set1_verify_cert_store(k->ssl, cx->store);
    if (cx->client_cert) {
        SSL_use_certificate(k->ssl, cx->client_cert);
        if (cx->client_key)
            SSL_use_PrivateKey(k->ssl, cx->client_key);
        if (cx->client_chain)
            SSL_set1_chain(k->ssl, cx->client_chain);
    }
    pm_unlock(&cx->lk);
    if (k->host[0]) {
        X509_VERIFY_PARAM *vp = SSL_get0_param(k->ssl);
        // This call succeeds for a literal IP address alone, and then the certificate is checked
        // against that address. A name goes on to the branch below, which also sends it to the
        // server; the TLS server-name extension is defined for DNS names, not addresses.
        if (!X509_VERIFY_PARAM_set1_ip_asc(vp, k->host)) {
            SSL_set_tlsext_host_name(k->ssl, k->host);
            SSL_set1_host(k->ssl, k->host);
        }
    } else if (k->verify & VERIFY_HOST_NAME) {
        // Nothing to check the certificate against: refuse rather than accept any name.
        k->verify_error = (int)SSLSRV_INVALID_CERT_DOMAIN;
        ERR_clear_error();
        return SSLSRV_INVALID_CERT_DOMAIN;
    }
    if (k->renegotiation == RENEGOTIATION_NONE)
        SSL_set_options(k->ssl, SSL_OP_NO_RENEGOTIATION);
    // A protocol list may have been stored by command 26 while the option was off. It is dropped
    // here, so it is sent only with the option set.
    if (!k->option[OPT_ENABLE_ALPN])
        SSL_set_alpn_protos(k->ssl, nullptr, 0);
    ERR_clear_error();
    return 0;
}

// Chooses the most specific cause. A refused certificate comes first, then a socket error, then
// the peer's alert; OpenSSL's own error kind is the last resort, because it would report most of
// these as a general failure.
static uint32_t conn_error(SslConn *k, int kind)
{
    if (k->verify_error)
        return (uint32_t)k->verify_error;
    if (k->sock_err)
        return errno_result(k->sock_err);
    if (k->alert >= 0)
        return alert_result(k->alert);
    if (s_openssl_logs.fetch_add(1) < 8) {
        char text[161];
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        logf_(1, "ssl: OpenSSL error %d (%s)\n", kind, text);
    }
    return kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN ? SSLSRV_CONNECTION_ABORTED
                                                                      : SSLSRV_INTERNAL_ERROR;
}

// The single path for handshake, read, peek and write. A read or write on a new session also
// performs the handshake, since the session is in connect state. *done is 0 unless the operation
// succeeded.
static uint32_t conn_io(SslConn *k, int op, void *buf, size_t size, size_t *done)
{
    uint64_t t0 = plat_ns();
    *done = 0;
    if (!k->s)
        return SSLSRV_NO_SOCKET;
    // Checked after the socket, so an empty transfer still reports a missing socket but never
    // starts a handshake.
    if (op != OP_HANDSHAKE && size == 0)
        return 0;
    if (SSL_in_before(k->ssl)) {
        uint32_t r = conn_prepare(k);
        if (r)
            return r;
    }
    int n = (int)std::min<size_t>(size, INT32_MAX);
    for (;;) {
        // SSL_get_error looks at the thread's error queue, so an old entry would turn a simple
        // retry into a failure. The two fields are reset for the same reason.
        ERR_clear_error();
        k->sock_err = 0;
        k->alert = -1;
        int r;
        size_t got = 0;
        switch (op) {
        case OP_HANDSHAKE: r = SSL_do_handshake(k->ssl); break;
        case OP_READ: r = SSL_read_ex(k->ssl, buf, (size_t)n, &got); break;
        case OP_PEEK: r = SSL_peek_ex(k->ssl, buf, (size_t)n, &got); break;
        default: r = SSL_write_ex(k->ssl, buf, (size_t)n, &got); break;
        }
        if (r == 1) {
            *done = got;
            return 0;
        }
        int kind = SSL_get_error(k->ssl, r);
        // The peer closed the TLS session properly. The transfer succeeds with zero bytes, which
        // the guest reads as the end of the stream.
        if (op != OP_HANDSHAKE && kind == SSL_ERROR_ZERO_RETURN)
            return 0;
        // The direction is the one OpenSSL needs, not the one of the command: a read may have to
        // wait until the socket can be written.
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            if (k->io_mode != IO_BLOCKING)
                return SSLSRV_WOULD_BLOCK;
            // The limit covers the whole command, not a single wait: after 100 s the next poll
            // gets the remaining 200000 ms. When that poll runs out the operation is tried once
            // more before the timeout is returned.
            uint64_t ms = (plat_ns() - t0) / 1000000;
            if (ms >= BLOCKING_MS)
                return SSLSRV_TIMEOUT;
            KivPollEntry e = {
                k->s, -1, (uint16_t)(kind == SSL_ERROR_WANT_READ ? KIV_POLLIN : KIV_POLLOUT), 0};
            int pr = kiv_net_poll(&e, 1, (int)(BLOCKING_MS - ms));
            if (pr < 0)
                return errno_result(-pr);
            continue;
        }
        return conn_error(k, kind);
    }
}

// ---- server certificates ----

static uint64_t server_certs(SslConn *k, uint8_t *out, uint32_t *count)
{
    *count = 0;
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(k->ssl);
    if (!chain || !(k->verify & VERIFY_PEER_CA) || sk_X509_num(chain) == 0 ||
        !SSL_is_init_finished(k->ssl))
        return 0;
    // Without the chain option the reply is the bare DER of the server's own certificate, which is
    // first in the chain.
    if (!k->option[OPT_GET_SERVER_CERT_CHAIN]) {
        X509 *leaf = sk_X509_value(chain, 0);
        int len = i2d_X509(leaf, nullptr);
        if (len <= 0)
            return 0;
        if (out) {
            uint8_t *p = out;
            i2d_X509(leaf, &p);
        }
        *count = 1;
        return (uint64_t)len;
    }
    uint32_t n = (uint32_t)sk_X509_num(chain);
    // Layout: a 16-byte header, a size and offset pair per certificate, then the DER data. For two
    // certificates of 1000 and 1200 bytes the data starts at 32, the pairs are (1000, 32) and
    // (1200, 1032), and the total is 2232.
    uint64_t off = 16 + 8ull * n;
    if (out) {
        memcpy(out, "CertChMN", 8);
        memcpy(out + 8, &n, 4);
        memset(out + 12, 0, 4);
    }
    for (uint32_t i = 0; i < n; i++) {
        X509 *c = sk_X509_value(chain, (int)i);
        int len = i2d_X509(c, nullptr);
        uint32_t sz = len > 0 ? (uint32_t)len : 0, o32 = (uint32_t)off;
        if (out) {
            memcpy(out + 16 + 8 * i, &sz, 4);
            memcpy(out + 20 + 8 * i, &o32, 4);
            if (sz) {
                // i2d_X509 moves the pointer it is given, so it gets a copy and the offsets stay
                // in charge.
                uint8_t *p = out + off;
                i2d_X509(c, &p);
            }
        }
        off += sz;
    }
    *count = n;
    return off;
}

// ---- connection commands ----

static uint32_t need_socket(SslConn *k)
{
    return k->s ? 0 : SSLSRV_NO_SOCKET;
}

static int conn_shape(IpcCtx *c, int na, int nb, uint32_t raw)
{
    return ipc_counts(c, 0, na, nb, 0, 0, raw, raw);
}

static uint32_t nn_ssl_sf_ISslConnection_dispatch(SvcObj *o, IpcCtx *c)
{
    SslConn *k = (SslConn *)o->data;
    struct Shape {
        uint8_t id, na, nb;
        uint32_t raw;
    };
    // One row per handled command: its number, input buffers, output buffers and raw argument
    // bytes. A case in the switch without a row here is never reached, because commands not in the
    // table go to stub_ok.
    static const Shape shapes[] = {
        {0, 0, 0, 4},  {1, 1, 0, 0},  {2, 0, 0, 4},  {3, 0, 0, 4},  {4, 0, 0, 0},  {5, 0, 1, 0},
        {6, 0, 0, 0},  {7, 0, 0, 0},  {8, 0, 0, 0},  {9, 0, 1, 0},  {10, 0, 1, 0}, {11, 1, 0, 0},
        {12, 0, 0, 0}, {13, 0, 1, 0}, {14, 0, 0, 8}, {15, 0, 0, 0}, {16, 0, 0, 0}, {17, 0, 0, 4},
        {18, 0, 0, 0}, {19, 0, 0, 0}, {20, 0, 0, 4}, {21, 0, 0, 0}, {22, 0, 0, 8}, {23, 0, 0, 4},
        {25, 0, 1, 4}, {26, 1, 0, 0}, {27, 0, 1, 0},
    };
    const Shape *sh = nullptr;
    for (const Shape &s : shapes)
        if (s.id == c->cmd)
            sh = &s;
    if (!sh)
        return stub_ok(o, c);
    if (!conn_shape(c, sh->na, sh->nb, sh->raw))
        return ipc_bad_request(o, c);
    uint32_t a0 = in32(c, 0), a1 = in32(c, 4), r;
    switch (c->cmd) {
    case 0: {
        if (k->s)
            return SSLSRV_ALREADY_IN_USE;
        SslContext *cx = (SslContext *)k->context->data;
        // The lookup returns a new reference. Until it is stored in the connection, each early
        // return has to drop it.
        KivSocket *s = bsd_client_socket(cx->pid, (int32_t)a0);
        if (!s)
            return SSLSRV_INVALID_SOCKET;
        KivSockAddr peer;
        // The handshake needs a peer, so a socket that isn't connected is refused here.
        if (kiv_socket_peer(s, &peer) != 0) {
            kiv_socket_unref(s);
            return SSLSRV_NO_CONNECTION;
        }
        BIO *b = BIO_new(g_bio);
        if (!b) {
            kiv_socket_unref(s);
            return SSLSRV_INSUFFICIENT_MEMORY;
        }
        BIO_set_data(b, k);
        // With the same BIO for both directions OpenSSL takes over one reference, so the BIO is
        // not freed here; SSL_free does that.
        SSL_set_bio(k->ssl, b, b);
        k->s = s;
        k->fd = (int32_t)a0;
        if (g_verbose > 1)
            logf_(2, "ssl: SetSocketDescriptor(%d)\n", k->fd);
        out32(c, k->option[OPT_DO_NOT_CLOSE_SOCKET] ? 0xFFFFFFFFu : (uint32_t)k->fd);
        return 0;
    }
    case 1: {
        IpcBuf b = in_buf(c, 0);
        uint64_t n = std::min<uint64_t>(b.size, HOST_MAX);
        char h[HOST_MAX + 1] = {0};
        // A failed read may leave part of a name behind. It is cleared, so the result is no name
        // at all and never a cut one. The array has one byte more than the longest name, so it
        // stays terminated.
        if (n && (!b.addr || !guest_read(b.addr, h, n)))
            memset(h, 0, sizeof h);
        memcpy(k->host, h, sizeof h);
        if (g_verbose > 1)
            logf_(2, "ssl: SetHostName(%s)\n", k->host);
        return 0;
    }
    case 2: k->verify = a0; return 0;
    case 3:
        if ((r = need_socket(k)))
            return r;
        if (a0 != IO_BLOCKING && a0 != IO_NONBLOCKING)
            return SSLSRV_INVALID_OPTION;
        k->io_mode = a0;
        return 0;
    case 4:
        if ((r = need_socket(k)))
            return r;
        out32(c, (uint32_t)k->fd);
        return 0;
    case 5: {
        size_t len = strlen(k->host);
        put_text(out_buf(c, 0), k->host, len);
        // The full length is returned even if the buffer held less, so the guest can see that the
        // text was cut.
        out32(c, (uint32_t)len);
        return 0;
    }
    case 6: out32(c, k->verify); return 0;
    case 7: out32(c, k->io_mode); return 0;
    case 8:
    case 9: {
        size_t done;
        r = conn_io(k, OP_HANDSHAKE, nullptr, 0, &done);
        if (g_verbose > 1)
            logf_(2, "ssl: DoHandshake(%s) -> %#x\n", k->host, r);
        if (r || c->cmd == 8)
            return r;
        uint32_t count;
        // Measured before anything is written, so a small buffer gets an error and no partial
        // data. The handshake is already done by then, and a repeated command passes through it at
        // once.
        uint64_t size = server_certs(k, nullptr, &count);
        IpcBuf b = out_buf(c, 0);
        if (b.size < size)
            return SSLSRV_CERT_BUFFER_TOO_SMALL;
        if (size) {
            uint8_t *tmp = (uint8_t *)malloc(size);
            if (!tmp)
                return SSLSRV_INSUFFICIENT_MEMORY;
            server_certs(k, tmp, &count);
            guest_write(b.addr, tmp, size);
            free(tmp);
        }
        uint32_t v[2] = {(uint32_t)size, count};
        ipc_out(c, 0, v, 8);
        c->out_size = 8;
        return 0;
    }
    case 10:
    case 13: {
        // Decrypted into a host piece first (one record fits it): the wait holds no lock,
        // and the copy out finds the guest buffer gone if the guest unmapped it meanwhile.
        IpcBuf b = out_buf(c, 0);
        size_t done = 0;
        r = 0;
        int64_t got = 0;
        if (b.size && !b.addr) {
            got = GUEST_GONE;
        } else if (b.size) {
            // A single piece at most is read per command, so a large buffer may come back partly
            // filled.
            got =
                guest_fill(b.addr, std::min(b.size, GUEST_PIECE),
                           [&](uint8_t *piece, uint64_t, uint64_t len) -> int64_t {
                               r = conn_io(k, c->cmd == 10 ? OP_READ : OP_PEEK, piece, len, &done);
                               return r ? -1 : (int64_t)done;
                           });
        } else {
            r = conn_io(k, c->cmd == 10 ? OP_READ : OP_PEEK, nullptr, 0, &done);
        }
        // The callback's result goes first: guest_fill sees just -1 from it, and r holds the
        // reason.
        if (r)
            return r;
        if (got == GUEST_GONE)
            return GUEST_RC_UNMAPPED;
        if (got < 0)
            return SSLSRV_INSUFFICIENT_MEMORY;
        out32(c, (uint32_t)done);
        return 0;
    }
    case 11: {
        // Encrypted from host pieces, each copied in under the memory lock. In non-blocking
        // mode one write is made, of the first piece.
        IpcBuf b = in_buf(c, 0);
        // The total is returned in a signed 32-bit range, so longer inputs are cut and the guest
        // sends the rest itself.
        uint64_t n = std::min<uint64_t>(b.size, INT32_MAX);
        if (n && !b.addr)
            return GUEST_RC_UNMAPPED;
        if (k->io_mode != IO_BLOCKING)
            n = std::min(n, GUEST_PIECE);
        r = 0;
        int64_t total = 0;
        if (n) {
            total = guest_drain(
                b.addr, n, [&](const uint8_t *piece, uint64_t, uint64_t len) -> int64_t {
                    uint64_t put = 0;
                    // Partial writes are enabled, so one call may take less than the piece; in
                    // blocking mode the loop goes on until the piece is sent.
                    while (put < len) {
                        size_t done = 0;
                        r = conn_io(k, OP_WRITE, (void *)(piece + put), len - put, &done);
                        // Once part of the piece has gone out, those bytes are reported in place
                        // of the error, or the guest would send them twice.
                        if (r)
                            return put ? (int64_t)put : -1;
                        // Stops a successful write of zero bytes from looping forever.
                        if (!done)
                            break;
                        put += done;
                        if (k->io_mode != IO_BLOCKING)
                            break;
                    }
                    return (int64_t)put;
                });
        } else {
            size_t done = 0;
            r = conn_io(k, OP_WRITE, nullptr, 0, &done);
        }
        if (total == GUEST_GONE)
            return GUEST_RC_UNMAPPED;
        if (total < 0)
            return r ? r : SSLSRV_INSUFFICIENT_MEMORY;
        out32(c, (uint32_t)total);
        return 0;
    }
    case 12:
        if ((r = need_socket(k)))
            return r;
        out32(c, (uint32_t)SSL_pending(k->ssl));
        return 0;
    case 14: {
        if ((r = need_socket(k)))
            return r;
        // Larger values would turn negative in the conversion: 0xFFFFFFFF becomes 2147483647 ms.
        int timeout = a1 > (uint32_t)INT32_MAX ? INT32_MAX : (int)a1;
        // Data that OpenSSL has already decrypted is invisible to the socket's poll. If reading is
        // asked for and such data waits, the poll just samples the other events with a zero
        // timeout.
        int pending = SSL_pending(k->ssl) > 0;
        uint16_t ev =
            (uint16_t)(((a0 & PEV_READ) ? KIV_POLLIN : 0) | ((a0 & PEV_WRITE) ? KIV_POLLOUT : 0) |
                       ((a0 & PEV_EXCEPT) ? KIV_POLLPRI : 0));
        KivPollEntry e = {k->s, -1, ev, 0};
        int pr = kiv_net_poll(&e, 1, (a0 & PEV_READ) && pending ? 0 : timeout);
        if (pr < 0)
            return errno_result(-pr);
        uint32_t out = 0;
        // Errors and hang-ups count as readable, so the guest issues a read and receives the
        // actual failure.
        if ((a0 & PEV_READ) && (pending || (e.revents & (KIV_POLLIN | KIV_POLLERR | KIV_POLLHUP))))
            out |= PEV_READ;
        if ((a0 & PEV_WRITE) && (e.revents & (KIV_POLLOUT | KIV_POLLERR)))
            out |= PEV_WRITE;
        if ((a0 & PEV_EXCEPT) && (e.revents & (KIV_POLLPRI | KIV_POLLERR | KIV_POLLHUP)))
            out |= PEV_EXCEPT;
        out32(c, out);
        return 0;
    }
    // Reading the result also clears it, so a second call returns success.
    case 15: r = (uint32_t)k->verify_error, k->verify_error = 0; return r;
    case 16: {
        uint32_t count;
        // The size alone, measured as command 9 does it, so the guest can prepare a large enough
        // buffer.
        out32(c, (uint32_t)server_certs(k, nullptr, &count));
        return 0;
    }
    case 17: k->cache_mode = a0; return 0;
    case 18: out32(c, k->cache_mode); return 0;
    case 19: return 0;
    case 20: k->renegotiation = a0; return 0;
    case 21: out32(c, k->renegotiation); return 0;
    case 22:
        // The array has four entries, so 3 is the highest index. Option 0 is fixed once a socket
        // is set, because command 0 has then already used it for its answer. The value comes first
        // here and the option second; command 23 has the option first.
        if (a1 > 3 || (a1 == OPT_DO_NOT_CLOSE_SOCKET && k->s))
            return SSLSRV_INVALID_OPTION;
        k->option[a1] = (a0 & 0xFF) != 0;
        return 0;
    case 23:
        if (a0 > 3)
            return SSLSRV_INVALID_OPTION;
        out32(c, k->option[a0]);
        return 0;
    case 25: {
        if ((r = need_socket(k)))
            return r;
        uint8_t info[CIPHER_INFO_SIZE] = {0};
        const SSL_CIPHER *ci = SSL_get_current_cipher(k->ssl);
        if (ci) {
            const char *nm = SSL_CIPHER_standard_name(ci);
            snprintf((char *)info, CIPHER_NAME_SIZE, "%s", nm ? nm : SSL_CIPHER_get_name(ci));
            // The version text has eight bytes after the 64 of the name: "TLSv1.3" and its
            // terminator fill them exactly. Before a cipher is agreed the whole block is zero.
            snprintf((char *)info + CIPHER_NAME_SIZE, 8, "%s", SSL_get_version(k->ssl));
        }
        IpcBuf b = out_buf(c, 0);
        uint64_t n = std::min<uint64_t>(b.size, CIPHER_INFO_SIZE);
        if (n && b.addr)
            guest_write(b.addr, info, n);
        return 0;
    }
    case 26: {
        if ((r = need_socket(k)))
            return r;
        IpcBuf b = in_buf(c, 0);
        if (b.size < 2 || b.size > 0xFFFFFFFFull)
            return SSLSRV_INVALID_OPTION;
        uint8_t *p = guest_copy(b, 0xFFFFFFFFull);
        if (!p)
            return SSLSRV_INVALID_OPTION;
        // Checks that length-prefixed names fill the buffer exactly. For 2 "h2" 8 "http/1.1", 12
        // bytes in all, i goes 0, 3, 12 and the list is accepted. An empty name, or one reaching
        // past the end, is refused.
        for (uint64_t i = 0; i < b.size;) {
            if (p[i] == 0 || i + 1 + p[i] > b.size) {
                free(p);
                return SSLSRV_INVALID_OPTION;
            }
            i += 1 + p[i];
        }
        // Unlike most OpenSSL calls, this one returns 0 on success.
        r = SSL_set_alpn_protos(k->ssl, p, (unsigned)b.size) == 0 ? 0 : SSLSRV_INSUFFICIENT_MEMORY;
        free(p);
        return r;
    }
    case 27: {
        if ((r = need_socket(k)))
            return r;
        const unsigned char *proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(k->ssl, &proto, &len);
        uint32_t state;
        if (proto && len) {
            put_text(out_buf(c, 0), proto, len);
            state = ALPN_NEGOTIATED;
        } else {
            // "No overlap" needs a finished handshake with the option on; before that, a missing
            // choice says nothing about the server.
            state = k->option[OPT_ENABLE_ALPN] && SSL_is_init_finished(k->ssl) ? ALPN_NO_OVERLAP
                                                                               : ALPN_NO_SUPPORT;
        }
        uint32_t v[2] = {state, proto ? len : 0};
        ipc_out(c, 0, v, 8);
        c->out_size = 8;
        return 0;
    }
    }
    return stub_ok(o, c);
}

// Locks the connection around a whole command, including a blocking wait. Another command on the
// same connection therefore waits until that one ends.
static uint32_t conn_disp(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    SslConn *k = (SslConn *)o->data;
    pm_lock(&k->lk);
    uint32_t r = nn_ssl_sf_ISslConnection_dispatch(o, c);
    pm_unlock(&k->lk);
    return r;
}

// The order matters: the shutdown message still needs the socket, and SSL_free releases the BIO
// that borrows it, so the socket goes after both. The context's count is lowered before the
// reference is dropped, since that may destroy the context.
static void conn_destroy(SvcObj *o)
{
    SslConn *k = (SslConn *)o->data;
    if (k->ssl) {
        if (k->s && SSL_is_init_finished(k->ssl))
            SSL_shutdown(k->ssl);
        SSL_free(k->ssl);
    }
    ERR_clear_error();
    kiv_socket_unref(k->s);
    SslContext *cx = (SslContext *)k->context->data;
    cx->connections.fetch_sub(1);
    svcobj_unref(k->context);
    pm_destroy(&k->lk);
}

// ---- contexts ----

static int read_certs(const uint8_t *p, uint64_t n, STACK_OF(X509) * out)
{
    int pem = n >= 10 && memmem(p, (size_t)n, "-----BEGIN", 10) != nullptr;
    if (pem) {
        BIO *b = BIO_new_mem_buf(p, (int)std::min<uint64_t>(n, INT32_MAX));
        X509 *x;
        while (b && (x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)))
            sk_X509_push(out, x);
        BIO_free(b);
    } else {
        const uint8_t *q = p, *end = p + n;
        while (q < end) {
            // d2i_X509 moves q past the certificate it read, which is what advances the loop.
            X509 *x = d2i_X509(nullptr, &q, (long)(end - q));
            if (!x)
                break;
            sk_X509_push(out, x);
        }
    }
    ERR_clear_error();
    return sk_X509_num(out);
}

static uint32_t nn_ssl_sf_ISslContext_dispatch(SvcObj *o, IpcCtx *c)
{
    SslContext *cx = (SslContext *)o->data;
    uint32_t a0 = in32(c, 0);
    switch (c->cmd) {
    case 0:
    case 1:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, c->cmd == 0 ? 8 : 4, c->cmd == 0 ? 8 : 4))
            return ipc_bad_request(o, c);
        if (a0 != CONTEXT_CRL_IMPORT_DATE_CHECK)
            return SSLSRV_INVALID_OPTION;
        if (c->cmd == 0)
            cx->crl_date_check = (int32_t)in32(c, 4);
        else
            out32(c, (uint32_t)cx->crl_date_check);
        return 0;
    case 2: {
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        // The check and the increment below both run under the context's lock, so two threads
        // can't pass the limit together. Connections being destroyed lower the count without the
        // lock, which can only make room.
        if (cx->connections.load() >= MAX_CONNECTIONS) {
            out_obj(c, nullptr);
            return SSLSRV_INSUFFICIENT_MEMORY;
        }
        SSL *ssl = SSL_new(cx->ctx);
        if (!ssl) {
            ERR_clear_error();
            out_obj(c, nullptr);
            return SSLSRV_INSUFFICIENT_MEMORY;
        }
        SvcObj *co = svcobj_new("nn::ssl::sf::ISslConnection", conn_disp, sizeof(SslConn));
        co->destroy = conn_destroy;
        SslConn *k = (SslConn *)co->data;
        pm_init(&k->lk);
        k->ssl = ssl;
        k->context = o;
        // Released in conn_destroy; it keeps the context alive even if the guest closes it first.
        svcobj_ref(o);
        k->fd = -1;
        k->verify = VERIFY_PEER_CA | VERIFY_HOST_NAME;
        k->io_mode = IO_BLOCKING;
        k->renegotiation = RENEGOTIATION_SECURE;
        k->alert = -1;
        // The way back from OpenSSL's callbacks to the connection; verify_cb and info_cb both read
        // this slot.
        SSL_set_ex_data(ssl, 0, k);
        SSL_set_info_callback(ssl, info_cb);
        SSL_set_connect_state(ssl);
        cx->connections.fetch_add(1);
        out_obj(c, co);
        return 0;
    }
    case 3:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, cx->connections.load());
        return 0;
    case 4: {
        if (!ipc_counts(c, 0, 1, 0, 0, 0, 4, 4))
            return ipc_bad_request(o, c);
        if (a0 != CERT_PEM && a0 != CERT_DER)
            return SSLSRV_INVALID_OPTION;
        IpcBuf b = in_buf(c, 0);
        uint8_t *p = guest_copy(b, 16 << 20);
        STACK_OF(X509) *certs = sk_X509_new_null();
        if (!certs) {
            free(p);
            return SSLSRV_INSUFFICIENT_MEMORY;
        }
        // An unreadable, empty or oversized buffer (over 16 MiB) counts as zero certificates and
        // is reported as a bad one.
        int n = p ? read_certs(p, b.size, certs) : 0;
        free(p);
        uint32_t r = 0;
        if (n == 0)
            r = SSLSRV_BAD_CERTIFICATE;
        else if (n > MAX_SERVER_CERTS)
            r = SSLSRV_MAX_SERVER_PKI_REGISTERED;
        else
            for (int i = 0; i < n; i++)
                X509_STORE_add_cert(cx->store, sk_X509_value(certs, i));
        ERR_clear_error();
        // The store took its own references, so the list and its certificates can be released in
        // full.
        sk_X509_pop_free(certs, X509_free);
        if (r)
            return r;
        uint64_t id = ++cx->last_id;
        logf_(1, "ssl: ImportServerPki: %d certificates, id %llu\n", n, (unsigned long long)id);
        return out_u64(c, id);
    }
    case 5: {
        if (!ipc_counts(c, 0, 2, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        if (cx->client_id)
            return SSLSRV_CLIENT_PKI_ALREADY_REGISTERED;
        IpcBuf data = in_buf(c, 0), pw = in_buf(c, 1);
        // One zeroed byte more than the password, so it is terminated whatever the guest sent.
        char *pass = (char *)calloc(1, pw.size + 1);
        if (!pass)
            return SSLSRV_INSUFFICIENT_MEMORY;
        if (pw.size && pw.addr && !guest_read(pw.addr, pass, pw.size))
            memset(pass, 0, pw.size);
        uint8_t *copy = guest_copy(data, 16 << 20);
        const uint8_t *dp = copy;
        PKCS12 *p12 = dp ? d2i_PKCS12(nullptr, &dp, (long)data.size) : nullptr;
        free(copy);
        int ok = p12 &&
                 PKCS12_parse(p12, pass, &cx->client_key, &cx->client_cert, &cx->client_chain) == 1;
        PKCS12_free(p12);
        // The password is wiped before its memory is returned; OPENSSL_cleanse is not optimised
        // away as a plain memset could be.
        OPENSSL_cleanse(pass, pw.size + 1);
        free(pass);
        ERR_clear_error();
        // A file with a key but no certificate is refused too. The pointers are reset after
        // freeing, or ctx_destroy would free them again.
        if (!ok || !cx->client_cert) {
            EVP_PKEY_free(cx->client_key);
            X509_free(cx->client_cert);
            sk_X509_pop_free(cx->client_chain, X509_free);
            cx->client_key = nullptr;
            cx->client_cert = nullptr;
            cx->client_chain = nullptr;
            return SSLSRV_BAD_CERTIFICATE;
        }
        cx->client_id = ++cx->last_id;
        return out_u64(c, cx->client_id);
    }
    case 8:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 4, 4))
            return ipc_bad_request(o, c);
        if (a0 != INTERNAL_PKI_DEVICE_CLIENT_CERT)
            return SSLSRV_INVALID_OPTION;
        if (cx->client_id)
            return SSLSRV_CLIENT_PKI_ALREADY_REGISTERED;
        logf_(1, "ssl: RegisterInternalPki: no device certificate, connections go without a "
                 "client certificate\n");
        // The id occupies the identity slot without a certificate behind it, so a later command 5
        // or 8 is refused as already registered.
        cx->client_id = ++cx->last_id;
        return out_u64(c, cx->client_id);
    }
    return stub_ok(o, c);
}

static uint32_t ctx_disp(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    SslContext *cx = (SslContext *)o->data;
    pm_lock(&cx->lk);
    uint32_t r = nn_ssl_sf_ISslContext_dispatch(o, c);
    pm_unlock(&cx->lk);
    return r;
}

// Runs when the last reference is gone. Connections hold references, so none is left that could
// use this data.
static void ctx_destroy(SvcObj *o)
{
    SslContext *cx = (SslContext *)o->data;
    SSL_CTX_free(cx->ctx);
    X509_STORE_free(cx->store);
    EVP_PKEY_free(cx->client_key);
    X509_free(cx->client_cert);
    sk_X509_pop_free(cx->client_chain, X509_free);
    pm_destroy(&cx->lk);
    g_contexts.fetch_sub(1);
}

static uint32_t create_context(IpcCtx *c, uint32_t version)
{
    // Must come first: roots_store reads the root list, and connections later need the BIO method.
    ssl_init();
    X509_STORE *store = roots_store();
    SSL_CTX *ctx = store ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (!ctx) {
        X509_STORE_free(store);
        ERR_clear_error();
        out_obj(c, nullptr);
        return SSLSRV_INSUFFICIENT_MEMORY;
    }
    // A write that would block is repeated by the guest in a new command, from a new host copy at
    // another address. OpenSSL rejects such a retry unless moving buffers are allowed.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // OpenSSL runs its full certificate check for each connection; verify_cb then decides by that
    // connection's options which failures count.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_cb);
    set_versions(ctx, version);
    SvcObj *o = svcobj_new("nn::ssl::sf::ISslContext", ctx_disp, sizeof(SslContext));
    o->destroy = ctx_destroy;
    SslContext *cx = (SslContext *)o->data;
    pm_init(&cx->lk);
    cx->ctx = ctx;
    cx->store = store;
    // Remembered here because command 0 of a connection looks up descriptors for the process that
    // created the context.
    cx->pid = c->pid;
    cx->crl_date_check = 1;
    g_contexts.fetch_add(1);
    logf_(1, "ssl: CreateContext(version %#x)\n", version);
    out_obj(c, o);
    return 0;
}

static uint32_t nn_ssl_sf_ISslService_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0:
        if (!ipc_counts(c, 1, 0, 0, 0, 0, 16, 4))
            return ipc_bad_request(o, c);
        return create_context(c, in32(c, 0));
    case 1:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, (uint32_t)g_contexts.load());
        return 0;
    case 2: {
        if (!ipc_counts(c, 0, 1, 1, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        IpcBuf b = out_buf(c, 0);
        // The single record is eight 0xFF bytes and sixteen zeros, written together with a count
        // of 0. Command 3 reports the same 24 bytes as the size to provide.
        uint8_t e[CERT_INFO_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (b.size < CERT_INFO_SIZE || !b.addr || !guest_write(b.addr, e, CERT_INFO_SIZE))
            return SSLSRV_CERT_BUFFER_TOO_SMALL;
        out32(c, 0);
        return 0;
    }
    case 3:
        if (!ipc_counts(c, 0, 1, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, CERT_INFO_SIZE);
        return 0;
    case 5:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 4, 4))
            return ipc_bad_request(o, c);
        return 0;
    case 6:
        if (!ipc_counts(c, 0, 1, 0, 0, 0, 4, 4))
            return ipc_bad_request(o, c);
        out32(c, 0);
        return 0;
    }
    return stub_ok(o, c);
}

SvcObj *new_ssl(void)
{
    return svcobj_new("nn::ssl::sf::ISslService", nn_ssl_sf_ISslService_dispatch, 0);
}
