// The socket service "bsd:u", "bsd:a", "bsd:s" and the configuration service "bsdcfg":
// a table of 128 guest descriptors per session object over the host socket layer, the
// translation of the console's FreeBSD-style constants into the layer's, the network gate
// of the setting `network`, and the subsystem's start step.
//
// Invariants:
// - Every command answers result 0 with {ret, errno} (plus a length for some); socket
//   failures live in errno, never in the IPC result.
// - A table's lock is held only to read or change entries, never across a layer call: a
//   command takes its own socket reference, so a close on another thread only drops the
//   table's reference and a blocking receive never stalls other descriptors.
// - Guest buffers move only through the guarded helpers of guest_buf.h: data goes through
//   bounded host pieces, so no host call ever waits with the memory lock held, and a
//   buffer unmapped meanwhile answers EFAULT.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
#include "nx/runtime/settings.h"

// Carries a guest's socket calls to the host socket layer. The dispatch function checks a request
// against its row in k_shapes and passes it to a handler, which turns the descriptor into a socket
// with fd_get, makes the layer call and answers through reply or reply_len. Whoever gets a socket
// from fd_get must drop that reference on each path out, while a reference handed to fd_add is
// gone even when fd_add fails. Beside the tables stand two pieces of global state with locks of
// their own: the cached answer about the host's network, and the one registered client whose
// descriptors bsd_client_socket can look up.
enum {
    BSD_F_GETFD = 1,
    BSD_F_SETFD = 2,
    BSD_F_GETFL = 3,
    BSD_F_SETFL = 4,
    BSD_O_NONBLOCK = 4,
    // Two guest bits mean nonblocking. Either one is honoured when flags are set, and this is the
    // one stored when a socket is created nonblocking.
    BSD_O_NONBLOCK_NX = 0x800,
    BSD_SOCK_NONBLOCK = 0x20000000,
    BSD_SOCK_CLOEXEC = 0x10000000,
    BSD_EFD_SEMAPHORE = 1,
    BSD_EFD_NONBLOCK = 4,
    BSD_SOCKADDR_IN = 16,
    BSD_SOCKADDR_IN6 = 28,
};
static const uint32_t BSD_FIONBIO = 0x8004667E, BSD_FIONREAD = 0x4004667F;
enum { BSD_FDS = 128 };

struct BsdFd {
    KivSocket *s; // one reference, null = free
    // The guest's status flags as F_GETFL reports them. The socket keeps its own nonblocking
    // state, so the two have to be changed together.
    uint32_t flags;
    // Nonzero for sockets opened with command 3; command 23, which shuts down every socket of the
    // table, passes over them.
    int exempt;
};

struct Bsd {
    PMutex lk; // guards fd[]; taken after g_client_lk
    BsdFd fd[BSD_FDS];
    // Nonzero for "bsd:s" only. It lifts the limit on socket types in bsd_socket and allows
    // command 27.
    int system;
};

static PMutex g_client_lk; // guards g_client and g_client_pid; before any table lock
// Held without a reference of its own, so bsd_destroy has to clear it before the object goes away.
static SvcObj *g_client;
static uint64_t g_client_pid;

static std::atomic<int> s_nofd_logs, s_sysctl_logs, s_ioctl_logs, s_getopt_logs, s_setopt_logs,
    s_refused_logs;

// True for the first max calls on a counter: with max 4, the callers that find 0, 1, 2 and 3 may
// log, later ones stay silent. The add is atomic, so two threads can't take the same place.
static int log_quota(std::atomic<int> &n, int max)
{
    return n.fetch_add(1) < max;
}

// ---- start step and the network gate ----

static void net_log(const char *line)
{
    logf_(1, "%s", line);
}

void network_init(void)
{
    // The log function goes in first, so that lines the layer writes while it starts already have
    // somewhere to go.
    kiv_net_set_log(net_log);
    if (kiv_net_init() != 0)
        logf_(0, "bsd: the host's network stack didn't start, sockets will fail\n");
}

static PMutex g_gate_lk; // guards the gate cache; taken alone
// The second of the last query, 0 before the first one. g_gate_if holds an interface only while
// g_gate_ok is set.
static int64_t g_gate_when;
static int g_gate_ok;
static KivNetInterface g_gate_if;

static int64_t now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec + 1; // never 0, which means "never asked"
}

// Answers from a cache so that frequent callers don't query the host each time. A null out asks
// only whether there is a network. With the setting off it fails before it touches the lock or the
// host.
int network_interface(KivNetInterface *out)
{
    if (!g_opt_network)
        return -KIV_ENETDOWN;
    pm_lock(&g_gate_lk);
    int64_t now = now_seconds();
    // Whole seconds are compared, so an answer from second 10 still serves in second 11 and is
    // renewed in second 12. Failures are cached the same way, and a clock that reads earlier than
    // the stored time also forces a query.
    if (!g_gate_when || now - g_gate_when > 1 || now < g_gate_when) {
        KivNetInterface ni;
        g_gate_ok = kiv_net_primary_interface(&ni) == 0;
        if (g_gate_ok)
            g_gate_if = ni;
        g_gate_when = now;
    }
    int ok = g_gate_ok;
    if (ok && out)
        *out = g_gate_if;
    pm_unlock(&g_gate_lk);
    return ok ? 0 : -KIV_ENETDOWN;
}

int network_online(void)
{
    return network_interface(nullptr) == 0;
}

static int loopback(const KivSockAddr *a)
{
    static const uint8_t v6_lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a->family == KIV_AF_INET)
        return a->addr[0] == 127;
    if (a->family == KIV_AF_INET6)
        return memcmp(a->addr, v6_lo, 16) == 0;
    return 0;
}

// With the setting off, loopback addresses still pass, so a game can talk to itself. This looks at
// the setting alone, not at whether the host has an interface up; bind_connect and do_send ask it
// before they use an address.
int network_reachable(const KivSockAddr *a)
{
    return g_opt_network || a->family == 0 || loopback(a);
}

// ---- guest records ----

static IpcBuf in_buf(IpcCtx *c, int i)
{
    // A request can describe the same buffer in list a or list x, and the handlers need not know
    // which one it used. out_buf does the same for b and c.
    return ipc_buf_auto(c->a, c->na, i, c->x, c->nx, i);
}

static IpcBuf out_buf(IpcCtx *c, int i)
{
    return ipc_buf_auto(c->b, c->nb, i, c->c, c->nc, i);
}

// Copies up to n bytes of a guest buffer; answers the count copied, -1 when unmapped.
static int64_t buf_read(IpcBuf b, void *dst, uint64_t n)
{
    // A buffer shorter than n gives a short count, and an empty one gives 0 without its address
    // being looked at. Callers that need a full value must compare the count, as the FIONBIO
    // branch does.
    n = std::min(n, b.size);
    if (n && (!b.addr || !guest_read(b.addr, dst, n)))
        return -1;
    return (int64_t)n;
}

// Copies up to n bytes into a guest buffer; a buffer that is gone gets nothing.
static void buf_write(IpcBuf b, const void *src, uint64_t n)
{
    n = std::min(n, b.size);
    if (n && b.addr)
        guest_write(b.addr, src, n);
}

static int addr_in(const uint8_t *p, uint64_t len, KivSockAddr *a)
{
    memset(a, 0, sizeof *a);
    if (len < 8)
        return -KIV_EINVAL;
    uint8_t fam = p[1];
    // Family 0 is taken as IPv4. IPv6 needs at least 24 bytes to hold the address; the scope id
    // behind it is read only when all 28 are there and stays 0 otherwise.
    if (fam != 0 && fam != 2) {
        if (fam != 28 || len < 24)
            return -KIV_EAFNOSUPPORT;
        a->family = KIV_AF_INET6;
        memcpy(&a->port, p + 2, 2);
        memcpy(&a->flowinfo, p + 4, 4);
        memcpy(a->addr, p + 8, 16);
        if (len >= 28)
            memcpy(&a->scope_id, p + 24, 4);
        return 0;
    }
    a->family = KIV_AF_INET;
    memcpy(&a->port, p + 2, 2);
    memcpy(a->addr, p + 4, 4);
    return 0;
}

// The guest form of a layer address; answers its length (16 or 28).
static uint32_t addr_out(const KivSockAddr *a, uint8_t out[28])
{
    // Clearing all 28 bytes first keeps host stack contents out of the guest's buffer: the IPv4
    // form fills 8 bytes and its other 8 must be zero.
    memset(out, 0, 28);
    uint32_t len = a->family == KIV_AF_INET6 ? BSD_SOCKADDR_IN6 : BSD_SOCKADDR_IN;
    out[0] = (uint8_t)len;
    out[1] = a->family == KIV_AF_INET6                                ? 28
             : a->family == KIV_AF_INET || a->family == KIV_AF_UNSPEC ? 2
                                                                      : 0;
    memcpy(out + 2, &a->port, 2);
    if (a->family == KIV_AF_INET6) {
        memcpy(out + 4, &a->flowinfo, 4);
        memcpy(out + 8, a->addr, 16);
        memcpy(out + 24, &a->scope_id, 4);
    } else {
        memcpy(out + 4, a->addr, 4);
    }
    return len;
}

// The low three bits have the same values on both sides and pass through; the others are mapped
// one by one and unknown bits are dropped. So 0x82 becomes 2 | KIV_MSG_DONTWAIT.
static int msg_in(uint32_t f)
{
    int r = (int)(f & 7);
    if (f & 0x8)
        r |= KIV_MSG_EOR;
    if (f & 0x10)
        r |= KIV_MSG_TRUNC;
    if (f & 0x20)
        r |= KIV_MSG_CTRUNC;
    if (f & 0x40)
        r |= KIV_MSG_WAITALL;
    if (f & 0x80)
        r |= KIV_MSG_DONTWAIT;
    if (f & 0x20000)
        r |= KIV_MSG_NOSIGNAL;
    return r;
}

// The low byte is the same on both sides and only the write-band bit moves. poll_out is the way
// back.
static uint16_t poll_in(uint16_t ev)
{
    uint16_t r = ev & 0xFF;
    if (ev & 0x100)
        r |= KIV_POLLWRBAND;
    return r;
}

static uint16_t poll_out(uint16_t ev)
{
    uint16_t r = ev & 0xFF;
    if (ev & KIV_POLLWRBAND)
        r |= 0x100;
    // The guest has one bit for "writable", so the layer's separate write-normal bit is folded
    // into it; the mask above would lose it if it lies beyond the low byte.
    if (ev & KIV_POLLWRNORM)
        r |= KIV_POLLOUT;
    return r;
}

// ---- replies ----

static uint32_t reply(IpcCtx *c, int64_t ret)
{
    // ret is either a result or a negated errno: -KIV_EBADF becomes {-1, KIV_EBADF}, and 5 becomes
    // {5, 0}. Results are capped at INT32_MAX because a larger one would turn negative in the
    // 32-bit field.
    int32_t v[2];
    if (ret < 0) {
        v[0] = -1;
        v[1] = (int32_t)-ret;
    } else {
        v[0] = (int32_t)std::min<int64_t>(ret, INT32_MAX);
        v[1] = 0;
    }
    ipc_out(c, 0, v, 8);
    c->out_size = 8;
    return 0;
}

static uint32_t reply_len(IpcCtx *c, int64_t ret, uint32_t len)
{
    reply(c, ret);
    // The length follows the pair at offset 8 and is forced to 0 on failure. The size set by reply
    // has to be raised afterwards, or the third word would not be part of the answer.
    uint32_t l = ret < 0 ? 0 : len;
    ipc_out(c, 8, &l, 4);
    c->out_size = 12;
    return 0;
}

static uint32_t in_u32(IpcCtx *c, uint32_t off)
{
    uint32_t v;
    ipc_in(c, off, &v, 4);
    return v;
}

// ---- the table ----

static Bsd *bsd_of(SvcObj *o)
{
    return (Bsd *)o->data;
}

// Looks a descriptor up and takes a reference for the caller, who must drop it with
// kiv_socket_unref. On failure *out is null and nothing is owed. fd is unsigned, so a guest's -1
// arrives as 0xFFFFFFFF and fails the range check. The flags are a snapshot that another thread
// may change at once.
static int fd_get(Bsd *b, uint32_t fd, KivSocket **out, uint32_t *flags = nullptr)
{
    *out = nullptr;
    if (fd >= BSD_FDS)
        return -KIV_EBADF;
    pm_lock(&b->lk);
    KivSocket *s = b->fd[fd].s;
    if (s) {
        *out = kiv_socket_ref(s);
        if (flags)
            *flags = b->fd[fd].flags;
    }
    pm_unlock(&b->lk);
    return s ? 0 : -KIV_EBADF;
}

// Takes the socket's reference into the lowest free entry; answers the descriptor.
static int fd_add(Bsd *b, KivSocket *s, uint32_t flags, int exempt)
{
    pm_lock(&b->lk);
    for (int i = 0; i < BSD_FDS; i++) {
        if (!b->fd[i].s) {
            b->fd[i] = {s, flags, exempt};
            pm_unlock(&b->lk);
            return i;
        }
    }
    pm_unlock(&b->lk);
    // The table is full, yet the reference was handed over, so it is dropped here. Callers must
    // not touch s after fd_add, whatever it answers.
    kiv_socket_unref(s);
    if (log_quota(s_nofd_logs, 4))
        logf_(0, "bsd: no free descriptor\n");
    return -KIV_EMFILE;
}

// ---- commands ----

static int bsd_socket(Bsd *b, uint32_t domain, uint32_t type, uint32_t protocol, int exempt)
{
    int dom = domain == 2 ? KIV_AF_INET : domain == 28 ? KIV_AF_INET6 : -1;
    if (dom < 0)
        return -KIV_EAFNOSUPPORT;
    // The guest may put creation flags into the type: 0x20000001 is type 1 opened nonblocking.
    // They are removed before the type is compared or passed on; close-on-exec has no further
    // effect.
    uint32_t t = type & ~(uint32_t)(BSD_SOCK_NONBLOCK | BSD_SOCK_CLOEXEC);
    // Ordinary sessions may open raw sockets only for ICMP over IPv4, which is what a ping needs.
    // "bsd:s" skips this test.
    if (!b->system && (t == KIV_SOCK_RAW || t == KIV_SOCK_SEQPACKET) &&
        !(t == KIV_SOCK_RAW && dom == KIV_AF_INET && protocol == KIV_IPPROTO_ICMP))
        return -KIV_EINVAL;
    KivSocket *s;
    int r = kiv_socket_open(&s, dom, (int)t, (int)protocol);
    if (r < 0) {
        logf_(1, "bsd: Socket(%u, %u, %u) failed: errno %d\n", domain, type, protocol, -r);
        return r;
    }
    int nb = (type & BSD_SOCK_NONBLOCK) != 0;
    // The socket is made nonblocking before fd_add publishes it, so no other thread can find the
    // descriptor while it would still block.
    if (nb)
        kiv_socket_set_nonblocking(s, 1);
    int fd = fd_add(b, s, nb ? (uint32_t)BSD_O_NONBLOCK_NX : 0u, exempt);
    if (fd >= 0 && g_verbose > 1)
        logf_(2, "bsd: Socket(%u, %u, %u) = %d\n", domain, type, protocol, fd);
    return fd;
}

// Receive into out buffer 0 (and the source into out buffer 1 for RecvFrom). The data
// lands in a host piece first and is copied out under the memory lock, so the wait holds
// no lock and a buffer unmapped meanwhile costs the game EFAULT, not the host a fault. A
// stream socket receives one piece, or piece after piece under MSG_WAITALL; a datagram
// always fits one piece whole.
static uint32_t do_recv(Bsd *b, IpcCtx *c, uint32_t fd, uint32_t flags, int from)
{
    KivSocket *s;
    int r = fd_get(b, fd, &s);
    if (r < 0)
        return from ? reply_len(c, r, 0) : reply(c, r);
    IpcBuf o = out_buf(c, 0);
    int64_t n;
    KivSockAddr src = {};
    // Capped so that the byte count fits the signed 32-bit ret.
    uint64_t size = std::min<uint64_t>(o.size, INT32_MAX);
    int mf = msg_in(flags);
    bool stream = kiv_socket_type(s) == KIV_SOCK_STREAM;
    if (size && !o.addr) {
        n = -KIV_EFAULT;
    } else if (size == 0) {
        n = 0;
    } else {
        int64_t err = 0;
        // Peeking is kept to one piece even under MSG_WAITALL: it leaves the data queued, so a
        // second piece would bring the same bytes again.
        bool all = stream && (mf & KIV_MSG_WAITALL) && !(mf & KIV_MSG_PEEK);
        if (!stream)
            size = std::min(size, GUEST_PIECE);
        int64_t got = guest_fill(o.addr, size, [&](uint8_t *piece, uint64_t at, uint64_t len) {
            // Answering 0 for a later piece ends the fill with what has arrived. Going on without
            // MSG_WAITALL could block although the game already has data to read.
            if (at && !all)
                return (int64_t)0;
            // The source address is asked for with the first piece only.
            int64_t k = kiv_socket_recv(s, piece, len, mf, from && !at ? &src : nullptr, nullptr);
            if (k < 0)
                err = k;
            return k;
        });
        // guest_fill can fail for reasons of its own. A lost buffer is EFAULT; an error recorded
        // from the socket is passed on as it is; a failure that left err at 0 is answered as
        // ENOMEM.
        if (got == GUEST_GONE)
            n = -KIV_EFAULT;
        else if (got < 0)
            n = err ? err : -KIV_ENOMEM;
        else
            n = got;
    }
    uint32_t alen = 0;
    // Connected streams have no per-message source, so for them the length stays 0 and out buffer
    // 1 is left alone. The same holds when the layer reported no address.
    if (from && n >= 0 && src.family != 0 && !stream) {
        uint8_t ga[28];
        alen = addr_out(&src, ga);
        buf_write(out_buf(c, 1), ga, alen);
    }
    kiv_socket_unref(s);
    return from ? reply_len(c, n, alen) : reply(c, n);
}

// Sends from in buffer 0 through host pieces, each copied in under the memory lock. A
// datagram goes in one piece (none is larger); a stream socket sends piece after piece
// and answers the bytes sent when a later piece fails.
static uint32_t do_send(Bsd *b, IpcCtx *c, uint32_t fd, uint32_t flags, int to)
{
    KivSockAddr dst;
    // The address is parsed before the descriptor is looked up, so these early returns have no
    // reference to drop.
    if (to) {
        IpcBuf ab = in_buf(c, 1);
        if (ab.size) {
            uint8_t raw[28] = {0};
            int64_t got = buf_read(ab, raw, 28);
            if (got < 0)
                return reply(c, -KIV_EFAULT);
            int r = addr_in(raw, ab.size, &dst);
            if (r < 0)
                return reply(c, r);
        } else {
            // SendTo with an empty address buffer becomes a plain send to the connected peer, and
            // dst stays unset; from here on it may be read only while to is nonzero.
            to = 0;
        }
    }
    KivSocket *s;
    int r = fd_get(b, fd, &s);
    if (r < 0)
        return reply(c, r);
    int64_t n;
    IpcBuf d = in_buf(c, 0);
    uint64_t size = std::min<uint64_t>(d.size, INT32_MAX);
    int mf = msg_in(flags);
    bool stream = kiv_socket_type(s) == KIV_SOCK_STREAM;
    // Only an explicit destination is checked here. A send without one relies on the check made at
    // connect time.
    if (to && !network_reachable(&dst)) {
        n = -KIV_ENETUNREACH;
    } else if (size && !d.addr) {
        n = -KIV_EFAULT;
    } else if (size == 0) {
        static const uint8_t none = 0;
        n = kiv_socket_send(s, &none, 0, mf, to ? &dst : nullptr);
    } else if (!stream && size > GUEST_PIECE) {
        n = -KIV_EMSGSIZE; // larger than any datagram the host sends
    } else {
        int64_t err = 0;
        int64_t sent = guest_drain(d.addr, size, [&](const uint8_t *piece, uint64_t, uint64_t len) {
            int64_t k = kiv_socket_send(s, piece, len, mf, to ? &dst : nullptr);
            if (k < 0)
                err = k;
            return k;
        });
        n = sent == GUEST_GONE ? -KIV_EFAULT : sent >= 0 ? sent : err ? err : -KIV_ENOMEM;
    }
    kiv_socket_unref(s);
    return reply(c, n);
}

static int read_addr(IpcCtx *c, int i, KivSockAddr *a)
{
    IpcBuf ab = in_buf(c, i);
    uint8_t raw[28] = {0};
    if (buf_read(ab, raw, 28) < 0)
        return -KIV_EFAULT;
    // addr_in gets the buffer's real size, so a short buffer is refused even though raw is padded
    // with zeros.
    return addr_in(raw, ab.size, a);
}

static uint32_t bind_connect(Bsd *b, IpcCtx *c, uint32_t fd, int conn)
{
    KivSockAddr a;
    int r = read_addr(c, 0, &a);
    if (r < 0)
        return reply(c, r);
    KivSocket *s;
    if ((r = fd_get(b, fd, &s)) < 0)
        return reply(c, r);
    // Only connecting is gated by the network setting; a game may bind local addresses while it is
    // off.
    if (conn && !network_reachable(&a))
        r = -KIV_ENETUNREACH;
    else if (conn) {
        r = kiv_socket_connect(s, &a);
        // A game that repeats a nonblocking connect until it is done gets success once the
        // connection stands.
        if (r == -KIV_EISCONN)
            r = 0;
    } else
        r = kiv_socket_bind(s, &a);
    kiv_socket_unref(s);
    return reply(c, r);
}

static uint32_t bsd_accept(Bsd *b, IpcCtx *c, uint32_t fd)
{
    KivSocket *s;
    uint32_t flags = 0;
    int r = fd_get(b, fd, &s, &flags);
    if (r < 0)
        return reply_len(c, r, 0);
    KivSocket *n;
    KivSockAddr peer = {};
    // The wait happens on this call's own reference with no lock held. The listener's current
    // nonblocking state is passed along, so a nonblocking listener doesn't wait.
    r = kiv_socket_accept(s, &n, &peer, kiv_socket_nonblocking(s));
    kiv_socket_unref(s);
    if (r < 0)
        return reply_len(c, r, 0);
    // The new descriptor inherits the listener's nonblocking bits and no others, and is never
    // exempt from command 23. If the table is full, fd_add has already dropped the connection and
    // the negative answer goes to the game with length 0.
    int nfd = fd_add(b, n, flags & (BSD_O_NONBLOCK | BSD_O_NONBLOCK_NX), 0);
    uint32_t alen = 0;
    if (nfd >= 0) {
        uint8_t ga[28];
        alen = addr_out(&peer, ga);
        buf_write(out_buf(c, 0), ga, alen);
    }
    return reply_len(c, nfd, alen);
}

// Peer nonzero asks for the remote end, zero for the socket's own address. A guest buffer shorter
// than the address gets a cut copy, while the reply still gives the full length of 16 or 28.
static uint32_t bsd_name(Bsd *b, IpcCtx *c, uint32_t fd, int peer)
{
    KivSocket *s;
    int r = fd_get(b, fd, &s);
    if (r < 0)
        return reply_len(c, r, 0);
    KivSockAddr a = {};
    r = peer ? kiv_socket_peer(s, &a) : kiv_socket_name(s, &a);
    kiv_socket_unref(s);
    uint32_t alen = 0;
    if (r == 0) {
        uint8_t ga[28];
        alen = addr_out(&a, ga);
        buf_write(out_buf(c, 0), ga, alen);
    }
    return reply_len(c, r, alen);
}

// The guest's option numbering to the layer's: 1 translated, 0 accepted without effect,
// -1 unknown.
static int sockopt_in(uint32_t level, uint32_t name, int *kl, int *kn)
{
    struct Row {
        uint32_t g;
        // The layer's constants must not be negative, or a real option would be taken for an
        // ignored one.
        int k; // -1: accepted without effect
    };
    static const Row sock[] = {
        {0x1, KIV_SO_DEBUG},
        {0x2, KIV_SO_ACCEPTCONN},
        {0x4, KIV_SO_REUSEADDR},
        {0x8, KIV_SO_KEEPALIVE},
        {0x10, KIV_SO_DONTROUTE},
        {0x20, KIV_SO_BROADCAST},
        {0x80, KIV_SO_LINGER},
        {0x100, KIV_SO_OOBINLINE},
        {0x200, KIV_SO_REUSEPORT},
        {0x800, KIV_SO_NOSIGPIPE},
        {0x1001, KIV_SO_SNDBUF},
        {0x1002, KIV_SO_RCVBUF},
        {0x1003, KIV_SO_SNDLOWAT},
        {0x1004, KIV_SO_RCVLOWAT},
        {0x1005, KIV_SO_SNDTIMEO},
        {0x1006, KIV_SO_RCVTIMEO},
        {0x1007, KIV_SO_ERROR},
        {0x1008, KIV_SO_TYPE},
        {0x1016, KIV_SO_PROTOCOL},
        {0x40, -1},
        {0x400, -1},
        {0x1000, -1},
        {0x4000, -1},
        {0x8000, -1},
        {0x10000, -1},
        {0x10001, -1},
    };
    static const Row ip[] = {
        {2, KIV_IP_HDRINCL},
        {3, KIV_IP_TOS},
        {4, KIV_IP_TTL},
        {9, KIV_IP_MULTICAST_IF},
        {10, KIV_IP_MULTICAST_TTL},
        {11, KIV_IP_MULTICAST_LOOP},
        {12, KIV_IP_ADD_MEMBERSHIP},
        {13, KIV_IP_DROP_MEMBERSHIP},
    };
    static const Row tcp[] = {
        {1, KIV_TCP_NODELAY},
        {2, KIV_TCP_MAXSEG},
        {0x100, KIV_TCP_KEEPIDLE},
        {0x200, KIV_TCP_KEEPINTVL},
        {0x400, KIV_TCP_KEEPCNT},
        {4, -1},
        {8, -1},
    };
    static const Row ip6[] = {
        {4, KIV_IPV6_UNICAST_HOPS},    {9, KIV_IPV6_MULTICAST_IF}, {10, KIV_IPV6_MULTICAST_HOPS},
        {11, KIV_IPV6_MULTICAST_LOOP}, {12, KIV_IPV6_JOIN_GROUP},  {13, KIV_IPV6_LEAVE_GROUP},
        {27, KIV_IPV6_V6ONLY},
    };
    // The level picks a table and the name is searched in it. Level 0xFFFF with name 0x4 gives
    // KIV_SOL_SOCKET and KIV_SO_REUSEADDR; level 6 with name 4 is known but ignored and answers 0.
    // *kn is set only when the answer is 1.
    const Row *t = nullptr;
    size_t n = 0;
    switch (level) {
    case 0xFFFF: t = sock, n = std::size(sock), *kl = KIV_SOL_SOCKET; break;
    case 0: t = ip, n = std::size(ip), *kl = KIV_SOL_IP; break;
    case 6: t = tcp, n = std::size(tcp), *kl = KIV_SOL_TCP; break;
    case 41: t = ip6, n = std::size(ip6), *kl = KIV_SOL_IPV6; break;
    default: return -1; // UDP has no names the guest can use
    }
    for (size_t i = 0; i < n; i++)
        if (t[i].g == name) {
            if (t[i].k < 0)
                return 0;
            *kn = t[i].k;
            return 1;
        }
    return -1;
}

static uint32_t bsd_getsockopt(Bsd *b, IpcCtx *c)
{
    uint32_t fd = in_u32(c, 0), level = in_u32(c, 4), name = in_u32(c, 8);
    KivSocket *s;
    int r = fd_get(b, fd, &s);
    if (r < 0)
        return reply_len(c, r, 0);
    int kl = 0, kn = 0;
    int t = sockopt_in(level, name, &kl, &kn);
    IpcBuf o = out_buf(c, 0);
    // Reading an unknown option fails, since there is no value to report, whereas bsd_setsockopt
    // lets an unknown one pass as done. An option without effect reads as a 4-byte zero.
    if (t < 0) {
        if (log_quota(s_getopt_logs, 8))
            logf_(0, "bsd: GetSockOpt of unknown option level %#x name %#x\n", level, name);
        kiv_socket_unref(s);
        return reply_len(c, -KIV_ENOPROTOOPT, 0);
    }
    if (t == 0) {
        static const uint8_t zero[4] = {0};
        buf_write(o, zero, 4);
        kiv_socket_unref(s);
        return reply_len(c, 0, 4);
    }
    uint8_t v[32] = {0};
    // In: the room in v. Out: the length of the value, which is reported to the guest even when
    // its buffer was shorter.
    uint32_t len = sizeof v;
    r = kiv_socket_getsockopt(s, kl, kn, v, &len);
    kiv_socket_unref(s);
    if (r < 0)
        return reply_len(c, r, 0);
    buf_write(o, v, len);
    return reply_len(c, 0, len);
}

static uint32_t bsd_setsockopt(Bsd *b, IpcCtx *c)
{
    uint32_t fd = in_u32(c, 0), level = in_u32(c, 4), name = in_u32(c, 8);
    KivSocket *s;
    int r = fd_get(b, fd, &s);
    if (r < 0)
        return reply(c, r);
    int kl = 0, kn = 0;
    int t = sockopt_in(level, name, &kl, &kn);
    if (t <= 0) {
        if (t < 0 && log_quota(s_setopt_logs, 8))
            logf_(0, "bsd: SetSockOpt of unknown option level %#x name %#x, ignored\n", level,
                  name);
        kiv_socket_unref(s);
        return reply(c, 0);
    }
    IpcBuf in = in_buf(c, 0);
    uint8_t v[32] = {0};
    if (buf_read(in, v, sizeof v) < 0) {
        kiv_socket_unref(s);
        return reply(c, -KIV_EFAULT);
    }
    // The layer sees the guest's own length, so a short value is refused as too short.
    uint32_t len = (uint32_t)std::min<uint64_t>(in.size, sizeof v);
    r = kiv_socket_setsockopt(s, kl, kn, v, len);
    kiv_socket_unref(s);
    // When the host lacks an option or forbids it, the game is told it worked, because such a
    // setting rarely decides whether the connection does. Other errors, such as a bad value, are
    // passed on.
    if (r == -KIV_ENOPROTOOPT || r == -KIV_EACCES || r == -KIV_EPERM) {
        if (log_quota(s_refused_logs, 8))
            logf_(1, "bsd: the host refused option level %#x name %#x (errno %d), ignored\n", level,
                  name, -r);
        r = 0;
    }
    return reply(c, r);
}

static uint32_t bsd_ioctl(Bsd *b, IpcCtx *c)
{
    uint32_t fd = in_u32(c, 0), req = in_u32(c, 4);
    KivSocket *s;
    int r = fd_get(b, fd, &s);
    if (r < 0)
        return reply(c, r);
    IpcBuf in = in_buf(c, 0), out = out_buf(c, 0);
    if (req == BSD_FIONREAD) {
        uint32_t n = 0;
        r = kiv_socket_readable_bytes(s, &n);
        if (r == 0) {
            int32_t v = (int32_t)std::min<uint32_t>(n, INT32_MAX);
            // The count goes to the out buffer if it holds 4 bytes, else to the in buffer; with
            // neither, the empty buffer makes buf_write do nothing.
            buf_write(out.size >= 4 ? out : in.size >= 4 ? in : IpcBuf{0, 0, 0}, &v, 4);
        }
    } else if (req == BSD_FIONBIO) {
        // The value may come in either buffer. This changes the socket only, not the flags in the
        // table; F_GETFL makes up for that by asking the socket.
        IpcBuf src = in.addr ? in : out;
        int32_t v = 0;
        if (src.size < 4 || buf_read(src, &v, 4) != 4)
            r = -KIV_EFAULT;
        else
            r = kiv_socket_set_nonblocking(s, v != 0);
    } else {
        if (log_quota(s_ioctl_logs, 4))
            logf_(0, "bsd: Ioctl %#x is not implemented\n", req);
        r = -KIV_EINVAL;
    }
    kiv_socket_unref(s);
    return reply(c, r);
}

static uint32_t bsd_fcntl(Bsd *b, IpcCtx *c)
{
    uint32_t fd = in_u32(c, 0), cmd = in_u32(c, 4), arg = in_u32(c, 8);
    KivSocket *s;
    uint32_t flags = 0;
    int r = fd_get(b, fd, &s, &flags);
    if (r < 0)
        return reply(c, r);
    int64_t ret;
    switch (cmd) {
    case BSD_F_GETFD:
    case BSD_F_SETFD: ret = 0; break;
    case BSD_F_SETFL:
        kiv_socket_set_nonblocking(s, (arg & (BSD_O_NONBLOCK | BSD_O_NONBLOCK_NX)) != 0);
        pm_lock(&b->lk);
        // Another thread may have closed the descriptor and reused its number since fd_get. The
        // flags are stored only if the entry still holds this socket; our reference keeps the
        // pointer from being given to a new one.
        if (b->fd[fd].s == s)
            b->fd[fd].flags = arg;
        pm_unlock(&b->lk);
        ret = 0;
        break;
    case BSD_F_GETFL:
        ret = flags;
        // The socket may have become nonblocking through ioctl, which the stored flags don't show,
        // so the bit is added here.
        if (!(flags & (BSD_O_NONBLOCK | BSD_O_NONBLOCK_NX)) && kiv_socket_nonblocking(s))
            ret |= BSD_O_NONBLOCK_NX;
        break;
    default: ret = -KIV_EINVAL; break;
    }
    kiv_socket_unref(s);
    return reply(c, ret);
}

static uint32_t bsd_close(Bsd *b, IpcCtx *c, uint32_t fd)
{
    // Read unsigned: -1 and every other negative descriptor are out of range.
    if (fd >= BSD_FDS)
        return reply(c, -KIV_EBADF);
    pm_lock(&b->lk);
    KivSocket *s = b->fd[fd].s;
    // The entry is emptied under the lock, so of two closes racing for one descriptor only the
    // first gets the socket and the other answers EBADF. The reference is dropped after the lock
    // is released.
    b->fd[fd] = {nullptr, 0, 0};
    pm_unlock(&b->lk);
    if (!s)
        return reply(c, -KIV_EBADF);
    kiv_socket_unref(s);
    if (g_verbose > 1)
        logf_(2, "bsd: Close(%d)\n", (int)fd);
    return reply(c, 0);
}

static uint32_t bsd_select(Bsd *b, IpcCtx *c)
{
    uint32_t nfds = in_u32(c, 0);
    int64_t sec, usec;
    uint8_t is_null;
    ipc_in(c, 8, &sec, 8);
    ipc_in(c, 16, &usec, 8);
    ipc_in(c, 24, &is_null, 1);
    int timeout;
    if (is_null) {
        timeout = -1;
    } else {
        // Compared unsigned: a negative time also gives the longest wait.
        uint64_t us = (uint64_t)usec, se = (uint64_t)sec;
        // These limits also keep the sum below from wrapping. Microseconds are rounded up so that
        // a short wait doesn't become none: 1 s and 500 us give 1000 + 1 = 1001 ms.
        if (se > (uint64_t)INT_MAX || us > 1000000000000ull)
            timeout = INT_MAX;
        else
            timeout = (int)std::min<uint64_t>(se * 1000 + (us + 999) / 1000, INT_MAX);
    }
    if (nfds > BSD_FDS)
        return reply(c, -KIV_EINVAL);
    // One bit for each of the 128 descriptors, for reading, writing and exceptions in that order.
    // Descriptor 10 is bit 2 of byte 1. A set that the game left out stays all zero.
    uint8_t sets[3][16] = {{0}};
    for (int k = 0; k < 3; k++) {
        IpcBuf ib = in_buf(c, k);
        if (buf_read(ib, sets[k], 16) < 0)
            return reply(c, -KIV_EFAULT);
    }
    KivPollEntry e[BSD_FDS];
    int which[BSD_FDS];
    int n = 0;
    static const uint16_t ev[3] = {KIV_POLLIN, KIV_POLLOUT, KIV_POLLPRI};
    int r = 0;
    for (uint32_t j = 0; j < nfds; j++) {
        uint16_t want = 0;
        for (int k = 0; k < 3; k++)
            if (sets[k][j / 8] >> (j % 8) & 1)
                want |= ev[k];
        if (!want)
            continue;
        KivSocket *s;
        if (fd_get(b, j, &s) < 0) {
            // One bad descriptor fails the whole select. The entries gathered so far still hold
            // references, so this leaves the loop for the shared release below instead of
            // returning.
            r = -KIV_EBADF;
            break;
        }
        e[n] = {s, -1, want, 0};
        which[n++] = (int)j;
    }
    if (r == 0)
        r = kiv_net_poll(e, n, timeout);
    uint8_t res[3][16] = {{0}};
    int count = 0;
    if (r >= 0) {
        for (int i = 0; i < n; i++) {
            int j = which[i];
            uint16_t re = e[i].revents;
            // An error or hangup counts as readable and writable, so a game waiting on a broken
            // connection wakes and learns the error from its next call. Each hit still needs the
            // matching request bit.
            bool hits[3] = {
                (e[i].events & KIV_POLLIN) && (re & (KIV_POLLIN | KIV_POLLERR | KIV_POLLHUP)),
                (e[i].events & KIV_POLLOUT) && (re & (KIV_POLLOUT | KIV_POLLERR | KIV_POLLHUP)),
                (e[i].events & KIV_POLLPRI) && (re & KIV_POLLPRI),
            };
            for (int k = 0; k < 3; k++)
                if (hits[k]) {
                    res[k][j / 8] |= (uint8_t)(1 << (j % 8));
                    // Bits are counted, not descriptors: one that is both readable and writable
                    // adds 2.
                    count++;
                }
        }
    }
    for (int i = 0; i < n; i++)
        kiv_socket_unref(e[i].socket);
    if (r < 0)
        return reply(c, r);
    for (int k = 0; k < 3; k++) {
        IpcBuf ob = out_buf(c, k);
        if (!ob.addr || !ob.size)
            continue;
        // A set longer than the 128 descriptors ends in zeros.
        if (guest_zero(ob.addr, ob.size))
            guest_write(ob.addr, res[k], std::min<uint64_t>(ob.size, 16));
    }
    return reply(c, count);
}

static uint32_t bsd_poll(Bsd *b, IpcCtx *c)
{
    int32_t nfds = (int32_t)in_u32(c, 0);
    int32_t timeout = (int32_t)in_u32(c, 4);
    // The pair -1 with errno 0 can't be expressed through reply, so it is written directly. No
    // waiting takes place, whatever the timeout.
    if (nfds == 0) {
        int32_t v[2] = {-1, 0};
        ipc_out(c, 0, v, 8);
        c->out_size = 8;
        return 0;
    }
    IpcBuf in = in_buf(c, 0), out = out_buf(c, 0);
    uint64_t need = (uint64_t)(uint32_t)nfds * 8;
    // The signed test catches negative counts, whose need would be huge. At most 4096 entries of 8
    // bytes pass, which bounds the allocations below to a 32 KiB copy and its side arrays.
    if (nfds < 0 || nfds > 4096 || !in.addr || in.size < need || out.size < need)
        return reply(c, -KIV_EINVAL);
    uint8_t *g = (uint8_t *)malloc(need);
    // Zeroed, so that the release loop at the end finds null sockets for entries that were never
    // reached, for instance when the copy from the guest failed.
    KivPollEntry *e = (KivPollEntry *)calloc((size_t)nfds, sizeof *e);
    uint8_t *invalid = (uint8_t *)calloc((size_t)nfds, 1);
    if (!g || !e || !invalid) {
        free(g);
        free(e);
        free(invalid);
        return reply(c, -KIV_ENOMEM);
    }
    int64_t r = buf_read(in, g, need) < 0 ? -KIV_EFAULT : 0;
    int nbad = 0;
    for (int32_t i = 0; r == 0 && i < nfds; i++) {
        int32_t fd;
        int16_t evs;
        // A guest entry is 8 bytes: descriptor at 0, wanted events at 4, returned events at 6.
        // Negative descriptors are skipped but keep their place, so index i means the same entry
        // in all three arrays.
        memcpy(&fd, g + 8 * i, 4);
        memcpy(&evs, g + 8 * i + 4, 2);
        e[i].host_fd = -1;
        e[i].events = poll_in((uint16_t)evs);
        if (fd < 0)
            continue;
        if (fd_get(b, (uint32_t)fd, &e[i].socket) < 0) {
            // Unlike in select, a bad descriptor spoils only its own entry, which answers
            // POLLNVAL. As that is already a result, the poll below is made with timeout 0, and
            // nbad is added to the count.
            invalid[i] = 1;
            nbad++;
        }
    }
    if (r == 0)
        r = kiv_net_poll(e, nfds, nbad ? 0 : timeout);
    if (r >= 0) {
        for (int32_t i = 0; i < nfds; i++) {
            int16_t rev = (int16_t)(invalid[i] ? (uint16_t)KIV_POLLNVAL : poll_out(e[i].revents));
            memcpy(g + 8 * i + 6, &rev, 2);
        }
        buf_write(out, g, need);
        r += nbad;
    }
    for (int32_t i = 0; i < nfds; i++)
        kiv_socket_unref(e[i].socket);
    free(g);
    free(e);
    free(invalid);
    return reply(c, r);
}

static uint32_t bsd_register(SvcObj *o, IpcCtx *c)
{
    pm_lock(&g_client_lk);
    // The latest registration replaces an earlier one.
    g_client = o;
    g_client_pid = c->pid;
    pm_unlock(&g_client_lk);
    out32(c, 0);
    return 0;
}

// Gives other services a socket from the registered client's table; the caller owns the returned
// reference. Null means no client, another process, or a descriptor that is out of range or free.
KivSocket *bsd_client_socket(uint64_t pid, int32_t fd)
{
    KivSocket *s = nullptr;
    pm_lock(&g_client_lk);
    if (g_client && g_client_pid == pid && fd >= 0 && fd < BSD_FDS) {
        Bsd *b = bsd_of(g_client);
        // Taken inside g_client_lk, the fixed order. The outer lock also keeps the table alive:
        // bsd_destroy must take it to unregister before it empties the entries.
        pm_lock(&b->lk);
        if (b->fd[fd].s)
            s = kiv_socket_ref(b->fd[fd].s);
        pm_unlock(&b->lk);
    }
    pm_unlock(&g_client_lk);
    return s;
}

// ---- dispatch ----

struct BsdShape {
    // One command's expected request, handed field by field to ipc_counts. A new command needs a
    // row here as well as a case in the dispatch: without the row it is answered EOPNOTSUPP before
    // the switch is reached.
    uint32_t id;
    int pid, na, nb, nx, ncopy;
    uint32_t raw, tipc_raw;
};

static const BsdShape k_shapes[] = {
    {0, 1, 0, 0, 0, 1, 48, 40},  {1, 1, 0, 0, 0, 0, 8, 0},    {2, 0, 0, 0, 0, 0, 12, 12},
    {3, 0, 0, 0, 0, 0, 12, 12},  {4, 0, 1, 0, 1, 0, 4, 4},    {5, 0, 3, 3, 3, 0, 32, 32},
    {6, 0, 1, 1, 1, 0, 8, 8},    {7, 0, 2, 1, 2, 0, 0, 0},    {8, 0, 0, 1, 0, 0, 8, 8},
    {9, 0, 0, 2, 0, 0, 8, 8},    {10, 0, 1, 0, 1, 0, 8, 8},   {11, 0, 2, 0, 2, 0, 8, 8},
    {12, 0, 0, 1, 0, 0, 4, 4},   {13, 0, 1, 0, 1, 0, 4, 4},   {14, 0, 1, 0, 1, 0, 4, 4},
    {15, 0, 0, 1, 0, 0, 4, 4},   {16, 0, 0, 1, 0, 0, 4, 4},   {17, 0, 0, 1, 0, 0, 12, 12},
    {18, 0, 0, 0, 0, 0, 8, 8},   {19, 0, 4, 4, 4, 0, 12, 12}, {20, 0, 0, 0, 0, 0, 12, 12},
    {21, 0, 1, 0, 1, 0, 12, 12}, {22, 0, 0, 0, 0, 0, 8, 8},   {23, 0, 0, 0, 0, 0, 4, 4},
    {24, 0, 1, 0, 1, 0, 4, 4},   {25, 0, 0, 1, 0, 0, 4, 4},   {26, 0, 0, 0, 0, 0, 4, 4},
    {27, 0, 0, 0, 0, 0, 16, 16}, {31, 0, 0, 0, 0, 0, 16, 16}, {32, 1, 1, 0, 1, 0, 8, 8},
    {33, 1, 0, 0, 0, 0, 48, 40},
};

static uint32_t nn_socket_sf_IClient_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    const BsdShape *sh = nullptr;
    for (const BsdShape &s : k_shapes)
        if (s.id == c->cmd)
            sh = &s;
    if (!sh) {
        if (ipc_warn_once(o->name, c->cmd))
            logf_(0, "  [not implemented] %s cmd %u -> EOPNOTSUPP\n", o->name, c->cmd);
        return reply(c, -KIV_EOPNOTSUPP);
    }
    // The shape is checked before any handler runs, so handlers can read their arguments without
    // testing the counts again.
    if (!ipc_counts(c, sh->pid, sh->na, sh->nb, sh->nx, sh->ncopy, sh->raw, sh->tipc_raw))
        return ipc_bad_request(o, c);
    Bsd *b = bsd_of(o);
    // The first three words are read for every command; a case may use only those that its row's
    // raw size covers. Command 12, with 4 bytes, has only a0.
    uint32_t a0 = in_u32(c, 0), a1 = in_u32(c, 4), a2 = in_u32(c, 8);
    switch (c->cmd) {
    case 0:
    case 33: return bsd_register(o, c);
    case 1: return 0;
    case 2:
    case 3: return reply(c, bsd_socket(b, a0, a1, a2, c->cmd == 3));
    case 4: return reply(c, -KIV_ENOENT);
    case 5: return bsd_select(b, c);
    case 6: return bsd_poll(b, c);
    case 7:
        if (log_quota(s_sysctl_logs, 4))
            logf_(1, "bsd: Sysctl -> EOPNOTSUPP\n");
        return reply_len(c, -KIV_EOPNOTSUPP, 0);
    case 8: return do_recv(b, c, a0, a1, 0);
    case 9: return do_recv(b, c, a0, a1, 1);
    case 10: return do_send(b, c, a0, a1, 0);
    case 11: return do_send(b, c, a0, a1, 1);
    case 12: return bsd_accept(b, c, a0);
    case 13: return bind_connect(b, c, a0, 0);
    case 14: return bind_connect(b, c, a0, 1);
    case 15: return bsd_name(b, c, a0, 1);
    case 16: return bsd_name(b, c, a0, 0);
    case 17: return bsd_getsockopt(b, c);
    case 18: {
        KivSocket *s;
        int r = fd_get(b, a0, &s);
        if (r == 0) {
            r = kiv_socket_listen(s, (int)a1);
            kiv_socket_unref(s);
        }
        return reply(c, r);
    }
    case 19: return bsd_ioctl(b, c);
    case 20: return bsd_fcntl(b, c);
    case 21: return bsd_setsockopt(b, c);
    case 22: {
        KivSocket *s;
        int r = fd_get(b, a0, &s);
        if (r == 0) {
            r = kiv_socket_shutdown(s, (int)a1);
            kiv_socket_unref(s);
        }
        return reply(c, r);
    }
    case 23: {
        // References are collected under the lock and the shutdowns made after it, since a layer
        // call must not run with the table locked. A socket closed in between stays valid through
        // its reference. The individual results are ignored and the command answers 0.
        KivSocket *list[BSD_FDS];
        int n = 0;
        pm_lock(&b->lk);
        for (int i = 0; i < BSD_FDS; i++)
            if (b->fd[i].s && !b->fd[i].exempt)
                list[n++] = kiv_socket_ref(b->fd[i].s);
        pm_unlock(&b->lk);
        for (int i = 0; i < n; i++) {
            kiv_socket_shutdown(list[i], (int)a0);
            kiv_socket_unref(list[i]);
        }
        return reply(c, 0);
    }
    case 24: return do_send(b, c, a0, 0, 0);
    case 25: return do_recv(b, c, a0, 0, 0);
    case 26: return bsd_close(b, c, a0);
    case 27: {
        if (!b->system)
            return reply(c, -KIV_EINVAL);
        if (a0 >= BSD_FDS)
            return reply(c, -KIV_EBADF);
        pm_lock(&b->lk);
        // Duplicates a descriptor: the copy of the entry gets its own reference, which fd_add
        // takes over. Both descriptors then share one socket and its nonblocking state, while
        // their stored flags are separate from here on.
        BsdFd e = b->fd[a0];
        if (e.s)
            kiv_socket_ref(e.s);
        pm_unlock(&b->lk);
        if (!e.s)
            return reply(c, -KIV_EBADF);
        return reply(c, fd_add(b, e.s, e.flags, e.exempt));
    }
    case 31: {
        uint64_t initial;
        // The 64-bit start value lies at offset 8, behind the flags word and 4 bytes that are not
        // read.
        ipc_in(c, 8, &initial, 8);
        KivSocket *s;
        int r = kiv_socket_eventfd(&s, initial, (a0 & BSD_EFD_SEMAPHORE) != 0);
        if (r < 0)
            return reply(c, r);
        int nb = (a0 & BSD_EFD_NONBLOCK) != 0;
        if (nb)
            kiv_socket_set_nonblocking(s, 1);
        return reply(c, fd_add(b, s, nb ? (uint32_t)BSD_O_NONBLOCK_NX : 0u, 0));
    }
    case 32: {
        uint64_t z = 0;
        ipc_out(c, 0, &z, 8);
        c->out_size = 8;
        return 0;
    }
    }
    return reply(c, -KIV_EOPNOTSUPP);
}

static void bsd_destroy(SvcObj *o)
{
    Bsd *b = bsd_of(o);
    pm_lock(&g_client_lk);
    // Another session may have registered since, and its registration must survive this one's end.
    if (g_client == o)
        g_client = nullptr;
    pm_unlock(&g_client_lk);
    // The table's references are dropped without its lock, which is sound only because the object
    // is going away and bsd_client_socket can no longer reach it.
    for (BsdFd &e : b->fd) {
        kiv_socket_unref(e.s);
        e.s = nullptr;
    }
    pm_destroy(&b->lk);
}

static SvcObj *new_bsd(const char *name, int system)
{
    SvcObj *o = svcobj_new(name, nn_socket_sf_IClient_dispatch, sizeof(Bsd));
    o->destroy = bsd_destroy;
    Bsd *b = bsd_of(o);
    // Only the lock and the system flag are set here; the table counts as empty because the
    // object's data starts zeroed, a null socket being a free entry.
    pm_init(&b->lk);
    b->system = system;
    return o;
}

SvcObj *new_bsd_u(void)
{
    return new_bsd("bsd:u", 0);
}

SvcObj *new_bsd_s(void)
{
    return new_bsd("bsd:s", 1);
}

SvcObj *new_bsdcfg(void)
{
    return svcobj_new("nn::bsdsocket::cfg::ServerInterface", stub_ok, 0);
}
