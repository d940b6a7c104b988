// Socket back ends for what the host cannot give the guest directly: an IPv4 ICMP echo
// socket when the host refuses one to this process, and an eventfd that polls together
// with sockets.
//
// ICMP: each echo request the guest sends is carried out on a short-lived worker thread
// through whatever ICMP socket the host does allow (a ping socket, else a raw one), and
// the answer is rebuilt as an echo reply carrying the guest's own identifier and sequence
// number, queued for the guest to read. The socket's fd is the read end of a notifier
// that is readable exactly while replies wait, so the layer's polls and waits need no
// special case. A failed or timed-out echo queues nothing: the guest sees its own
// receive timeout, as with a lost packet.
//
// Eventfd: the host's own eventfd, whose counter semantics are the guest's.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/network/socket.h"

enum { BACKEND_PING_SOCKET = 0, BACKEND_HELPER = 1 };
// MAX_PENDING caps the echo workers one socket may have in flight; past it icmp_send answers
// ENOBUFS. MAX_QUEUED caps the unread replies; past it echo_worker drops the answer it has just
// received.
enum { MAX_PENDING = 32, MAX_QUEUED = 64, ID_RING = 64 };

// One allocation holds the links, the sender and size bytes of ICMP message, starting at the type
// byte with no IP header. The queue owns it until icmp_recv unlinks it.
struct Reply {
    Reply *next;
    KivSockAddr from;
    size_t size;
    uint8_t data[];
};

// State shared by the socket and its workers. It can outlive the KivSocket: the last reference
// frees it, so a worker that ends after the close still finds a valid lock and notifier.
struct Icmp {
    KivLock lock; // guards refs, closed, pending, queued and the queue; a leaf lock
    int refs;     // the socket's one plus one per worker in flight
    int backend;
    int closed, pending, queued;
    // The read end doubles as the socket's fd. A byte is put in when the queue stops being empty
    // and drained when it empties, both under the lock, so readability follows the queue.
    KivHostFd notify[2];
    Reply *head, *tail;
    // Flags that tell whether peer and local hold an address the guest has set.
    int connected, bound;
    KivSockAddr peer, local;
    uint16_t seq_ring[ID_RING], id_ring[ID_RING];
    int ring_next;
};

// Everything a worker needs, with its own copy of the message, because the guest may reuse its
// buffer as soon as the send returns. The worker frees it.
struct Request {
    Icmp *m;
    int v6;
    int slot;
    int64_t wait_us;
    KivSockAddr to;
    size_t size;
    uint8_t msg[];
};

// Each of these lets its message through once per process: exchange(1) answers 0 to the first
// caller alone.
static std::atomic<int> s_logged_emulating, s_logged_type, s_logged_no_host;

// The count is lowered and read under the lock, so exactly one caller sees zero and tears down. A
// caller that leaves others behind must not touch m after the unlock, since they may free it at
// any moment.
static void icmp_unref(Icmp *m)
{
    kiv_lock(&m->lock);
    int left = --m->refs;
    kiv_unlock(&m->lock);
    if (left)
        return;
    for (Reply *r = m->head; r;) {
        Reply *n = r->next;
        free(r);
        r = n;
    }
    // Either end may still be -1 when the open failed early; kiv_net_close_fd ignores negative
    // values.
    kiv_net_close_fd(m->notify[0]);
    kiv_net_close_fd(m->notify[1]);
    kiv_lock_destroy(&m->lock);
    free(m);
}

// From the moment refs is 1, a single icmp_unref undoes whatever was built, so each failure below
// calls it and nothing else.
int kiv_net_icmp_open(KivSocket **out, int domain, int type, int protocol)
{
    *out = nullptr;
    Icmp *m = (Icmp *)calloc(1, sizeof *m);
    if (!m)
        return -KIV_ENOMEM;
    kiv_lock_init(&m->lock);
    m->refs = 1;
    // calloc left zeros here, and 0 is a real descriptor: without the -1 a failed notifier would
    // make icmp_unref close descriptor 0.
    m->notify[0] = m->notify[1] = -1;
    int r = kiv_notifier_open(m->notify);
    if (r < 0) {
        icmp_unref(m);
        return r;
    }
    m->backend = BACKEND_HELPER;
    // Only IPv4 is emulated; host_echo speaks IPv4 ICMP with four-byte addresses.
    if (domain == KIV_AF_INET6) {
        icmp_unref(m);
        return -KIV_EAFNOSUPPORT;
    }
    KivSocket *s = kiv_net_socket_new(&g_icmp_ops, m->notify[0], domain, type, protocol);
    // A failed kiv_net_socket_new does not close the fd it was given, so the notifier is closed
    // once, by icmp_unref.
    if (!s) {
        icmp_unref(m);
        return -KIV_ENOMEM;
    }
    s->impl = m;
    if (!s_logged_emulating.exchange(1))
        kiv_net_log("net: the host refused an ICMP socket, emulating it with %s",
                    "the host's ping");
    *out = s;
    return 0;
}

// One echo through a host ICMP socket; answers the echoed data's size (into data, at
// most cap bytes) or -1. A ping socket is tried first; a raw one when the host allows
// only that.
static int64_t host_echo(const Request *q, uint8_t *data, size_t cap)
{
    // Set when the raw socket is used. Replies then start with an IP header, and the identifier
    // comes back as it was sent.
    int raw = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) {
        // Saved now because the second socket() call may overwrite errno, and the log line reports
        // both.
        int e1 = errno;
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
        if (fd < 0) {
            if (!s_logged_no_host.exchange(1))
                kiv_net_log("net: emulated ICMP can't reach the host's ICMP (ping socket: "
                            "errno %d, raw socket: errno %d), echoes go unanswered",
                            e1, errno);
            return -1;
        }
        raw = 1;
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    memcpy(&to.sin_addr, q->to.addr, 4);
    // The request as the guest built it, with its checksum made valid for what we send.
    uint8_t *msg = (uint8_t *)malloc(q->size);
    int64_t got = -1;
    if (!msg) {
        close(fd);
        return -1;
    }
    memcpy(msg, q->msg, q->size);
    // The checksum field has to be zero while the sum is taken; the result is then stored high
    // byte first.
    msg[2] = msg[3] = 0;
    uint16_t ck = kiv_net_checksum(msg, q->size, 0);
    msg[2] = (uint8_t)(ck >> 8);
    msg[3] = (uint8_t)ck;
    // Both fields are big-endian: bytes 0x12 0x34 give 0x1234.
    uint16_t id = (uint16_t)(msg[4] << 8 | msg[5]), seq = (uint16_t)(msg[6] << 8 | msg[7]);
    if (sendto(fd, msg, q->size, MSG_NOSIGNAL, (sockaddr *)&to, sizeof to) == (ssize_t)q->size) {
        sockaddr_in ours = {};
        socklen_t ol = sizeof ours;
        // Read after the send, because an unbound ping socket gets its identifier from the kernel
        // at that point.
        getsockname(fd, (sockaddr *)&ours, &ol);
        int64_t deadline = kiv_net_now_us() + q->wait_us;
        // Workers run on 64 KiB stacks: the datagram buffer lives on the heap.
        uint8_t *buf = (uint8_t *)malloc(65535 + 60);
        // A failed buffer allocation skips the loop and leaves got at -1, as a lost echo does.
        for (; buf;) {
            // Worked out again on each pass, so unrelated packets can't stretch the wait past the
            // deadline.
            int64_t rem = deadline - kiv_net_now_us();
            if (rem <= 0)
                break;
            struct pollfd p = {fd, POLLIN, 0};
            // Rounded up to whole milliseconds: with 1 us left poll waits 1 ms, where 0 would make
            // the loop spin.
            int pr = poll(&p, 1, (int)((rem + 999) / 1000));
            if (pr < 0 && errno == EINTR)
                continue;
            if (pr <= 0)
                break;
            sockaddr_in from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, 65535 + 60, 0, (sockaddr *)&from, &fl);
            if (n < 0)
                continue;
            const uint8_t *icmp = buf;
            size_t len = (size_t)n;
            if (raw) {
                // The low nibble of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20
                // bytes of IP header to skip.
                size_t ihl = len ? (size_t)(buf[0] & 15) * 4 : 0;
                if (len < ihl + 8)
                    continue;
                icmp += ihl;
                len -= ihl;
            }
            // A raw socket sees ICMP traffic meant for other programs too. Only an echo reply
            // (type 0, code 0) from the address we sent to goes on to the identifier and sequence
            // check.
            if (len < 8 || icmp[0] != 0 || icmp[1] != 0 ||
                memcmp(&from.sin_addr, &to.sin_addr, 4) != 0)
                continue;
            uint16_t rid = (uint16_t)(icmp[4] << 8 | icmp[5]);
            uint16_t rseq = (uint16_t)(icmp[6] << 8 | icmp[7]);
            // A ping socket puts its own port in the identifier field.
            uint16_t want_id = raw ? id : ntohs(ours.sin_port);
            if (rseq != seq || rid != want_id)
                continue;
            // Echoed data longer than cap is cut to what the caller's buffer holds.
            size_t dn = len - 8 < cap ? len - 8 : cap;
            memcpy(data, icmp + 8, dn);
            got = (int64_t)dn;
            break;
        }
        free(buf);
    }
    free(msg);
    close(fd);
    return got;
}

// Runs one echo from start to end on its own thread. It owns q and one reference on m, and gives
// the reference back last, because icmp_unref may free m.
static void echo_worker(void *arg)
{
    Request *q = (Request *)arg;
    Icmp *m = q->m;
    if (!q->v6) {
        // icmp_send guarantees at least 8 bytes, so this can't wrap. A 64-byte request leaves 56
        // bytes of payload, which is the most the reply buffer has room for behind its header.
        size_t cap = q->size - 8;
        Reply *r = (Reply *)malloc(sizeof(Reply) + q->size);
        int64_t n = r ? host_echo(q, r->data + 8, cap) : -1;
        if (n >= 0) {
            r->next = nullptr;
            r->from = q->to;
            r->size = (size_t)n + 8;
            // A ping socket changed the identifier on the wire, so the header comes from the
            // request. Clearing type and code turns the request (8) into a reply (0), which calls
            // for a new checksum.
            memcpy(r->data, q->msg, 8); // the guest's identifier and sequence number
            r->data[0] = 0;
            r->data[1] = 0;
            r->data[2] = r->data[3] = 0;
            uint16_t ck = kiv_net_checksum(r->data, r->size, 0);
            r->data[2] = (uint8_t)(ck >> 8);
            r->data[3] = (uint8_t)ck;
            kiv_lock(&m->lock);
            // After a close nobody will read the reply, and a full queue must not grow without
            // bound.
            if (m->closed || m->queued >= MAX_QUEUED) {
                kiv_unlock(&m->lock);
                free(r);
            } else {
                if (m->tail)
                    m->tail->next = r;
                else
                    m->head = r;
                m->tail = r;
                // Signalled only when the queue was empty. Later replies find the notifier already
                // readable, and icmp_recv drains it when it takes the last one.
                if (m->queued++ == 0)
                    kiv_notifier_signal(m->notify[1]);
                kiv_unlock(&m->lock);
            }
        } else {
            free(r);
        }
    }
    free(q);
    kiv_lock(&m->lock);
    m->pending--;
    kiv_unlock(&m->lock);
    icmp_unref(m);
}

// Marking the state closed first makes running workers discard their answers. The notifier's
// descriptors stay open until the last of them has let go of m.
static void icmp_destroy(KivSocket *s)
{
    Icmp *m = (Icmp *)s->impl;
    kiv_lock(&m->lock);
    m->closed = 1;
    kiv_unlock(&m->lock);
    icmp_unref(m);
}

// Nothing is bound at the host. The address is kept for icmp_name and for the destination field of
// the IP header that raw sockets receive.
static int icmp_bind(KivSocket *s, const KivSockAddr *a)
{
    Icmp *m = (Icmp *)s->impl;
    if (a->family != s->domain)
        return -KIV_EAFNOSUPPORT;
    kiv_lock(&m->lock);
    m->local = *a;
    m->bound = 1;
    kiv_unlock(&m->lock);
    return 0;
}

// Sets the default destination for sends without an address; family 0 clears it again. Replies
// aren't filtered by it, as each one answers a request this socket made.
static int icmp_connect(KivSocket *s, const KivSockAddr *a)
{
    Icmp *m = (Icmp *)s->impl;
    kiv_lock(&m->lock);
    int r = 0;
    if (a->family == 0)
        m->connected = 0;
    else if (a->family != s->domain)
        r = -KIV_EAFNOSUPPORT;
    else {
        m->peer = *a;
        m->connected = 1;
    }
    kiv_unlock(&m->lock);
    return r;
}

// Any valid direction (0 to 2) answers ENOTCONN, whether or not a peer is set.
static int icmp_shutdown(KivSocket *, int how)
{
    return how >= 0 && how <= 2 ? -KIV_ENOTCONN : -KIV_EINVAL;
}

// Checks the message and hands a copy to a worker, so the call returns without waiting for the
// echo. Success means the echo was started, not that it was answered.
static int64_t icmp_send(KivSocket *s, const void *data, size_t size, int, const KivSockAddr *to)
{
    Icmp *m = (Icmp *)s->impl;
    KivSockAddr dest;
    kiv_lock(&m->lock);
    int connected = m->connected;
    // Copied under the lock so that a concurrent icmp_connect can't leave a half-written address
    // here.
    if (!to)
        dest = m->peer;
    kiv_unlock(&m->lock);
    if (to)
        dest = *to;
    else if (!connected)
        return -KIV_EDESTADDRREQ;
    if (dest.family != s->domain)
        return -KIV_EAFNOSUPPORT;
    // Eight bytes is the ICMP echo header; host_echo and echo_worker index into it without
    // checking again.
    if (size < 8)
        return -KIV_EINVAL;
    if (size > 65507)
        return -KIV_EMSGSIZE;
    const uint8_t *msg = (const uint8_t *)data;
    int v6 = s->domain == KIV_AF_INET6;
    // Echo request is type 8 in ICMP and 128 in ICMPv6. Other messages are dropped but reported as
    // sent.
    if (msg[0] != (v6 ? 128 : 8) || msg[1] != 0) {
        if (!s_logged_type.exchange(1))
            kiv_net_log("net: emulated ICMP sends echo requests only, dropping type %u", msg[0]);
        return (int64_t)size;
    }
    Request *q = (Request *)malloc(sizeof(Request) + size + 64);
    if (!q)
        return -KIV_ENOMEM;
    q->m = m;
    q->v6 = v6;
    q->slot = 0;
    int64_t rt = __atomic_load_n(&s->rcvtimeo_us, __ATOMIC_RELAXED);
    // The guest's receive timeout is also the worker's patience while it lies above 0 and below 10
    // s: 2 s stays 2 s, while no timeout or 30 s gives 4 s.
    q->wait_us = rt > 0 && rt <= 9999999 ? rt : 4000000;
    q->to = dest;
    q->size = size;
    memcpy(q->msg, data, size);
    // The reference is taken before the thread starts: a quick worker may finish before
    // kiv_net_thread returns, and its icmp_unref must not free m under the socket.
    kiv_lock(&m->lock);
    if (m->pending >= MAX_PENDING) {
        kiv_unlock(&m->lock);
        free(q);
        return -KIV_ENOBUFS;
    }
    m->pending++;
    m->refs++;
    kiv_unlock(&m->lock);
    // The worker never ran, so q is still ours. Lowering refs directly is enough, because the
    // socket's own reference keeps it above zero.
    if (kiv_net_thread(echo_worker, q) < 0) {
        kiv_lock(&m->lock);
        m->pending--;
        m->refs--;
        kiv_unlock(&m->lock);
        free(q);
        return -KIV_ENOBUFS;
    }
    return (int64_t)size;
}

// Copies one reply out, with an IPv4 header in front for raw sockets, as Linux delivers them. A
// 64-byte reply read raw into 50 bytes gives 20 of header and 30 of message, and 50 < 84 sets
// KIV_MSG_TRUNC.
static int64_t deliver(KivSocket *s, Icmp *m, const Reply *r, void *buf, size_t cap, int *msg_flags)
{
    uint8_t *out = (uint8_t *)buf;
    size_t done = 0, whole = r->size;
    if (s->type == KIV_SOCK_RAW && s->domain == KIV_AF_INET) {
        uint8_t h[20] = {0};
        // Version 4 with five 32-bit words of header, then the total length, a TTL of 64 and
        // protocol 1, which is ICMP.
        h[0] = 0x45;
        size_t total = r->size + 20;
        h[2] = (uint8_t)(total >> 8);
        h[3] = (uint8_t)total;
        h[8] = 64;
        h[9] = 1;
        memcpy(h + 12, r->from.addr, 4);
        uint8_t dst[4] = {127, 0, 0, 1};
        kiv_lock(&m->lock);
        int bound = m->bound && memcmp(m->local.addr, "\0\0\0\0", 4) != 0;
        if (bound)
            memcpy(dst, m->local.addr, 4);
        kiv_unlock(&m->lock);
        KivNetInterface ni;
        // Asked after the unlock: this walks the host's interfaces and may open a socket, too much
        // to do under a leaf lock.
        if (!bound && r->from.addr[0] != 127 && kiv_net_primary_interface(&ni) == 0)
            memcpy(dst, ni.ip, 4);
        memcpy(h + 16, dst, 4);
        uint16_t ck = kiv_net_checksum(h, 20, 0);
        h[10] = (uint8_t)(ck >> 8);
        h[11] = (uint8_t)ck;
        done = cap < 20 ? cap : 20;
        memcpy(out, h, done);
        whole += 20;
    }
    size_t n = r->size < cap - done ? r->size : cap - done;
    memcpy(out + done, r->data, n);
    done += n;
    if (done < whole && msg_flags)
        *msg_flags |= KIV_MSG_TRUNC;
    return (int64_t)done;
}

// Takes the oldest reply under the lock and copies it out after releasing it. The deadline is
// fixed once, so repeated wake-ups don't lengthen the wait.
static int64_t icmp_recv(KivSocket *s, void *buf, size_t size, int flags, KivSockAddr *from,
                         int *msg_flags)
{
    Icmp *m = (Icmp *)s->impl;
    int64_t deadline = kiv_net_deadline(__atomic_load_n(&s->rcvtimeo_us, __ATOMIC_RELAXED));
    if (msg_flags)
        *msg_flags = 0;
    int may_wait = !kiv_socket_nonblocking(s) && !(flags & KIV_MSG_DONTWAIT);
    Reply *r = nullptr;
    for (;;) {
        kiv_lock(&m->lock);
        if (m->head) {
            // A peek works on a copy, leaving the reply queued and the notifier readable. Either
            // way r belongs to this call and is freed below.
            if (flags & KIV_MSG_PEEK) {
                r = (Reply *)malloc(sizeof(Reply) + m->head->size);
                if (!r) {
                    kiv_unlock(&m->lock);
                    return -KIV_ENOMEM;
                }
                memcpy(r, m->head, sizeof(Reply) + m->head->size);
            } else {
                r = m->head;
                m->head = r->next;
                if (!m->head) {
                    m->tail = nullptr;
                    // Drained under the lock that covers the unlinking; otherwise the signal for a
                    // reply queued in between could be swallowed.
                    kiv_notifier_drain(m->notify[0]);
                }
                m->queued--;
            }
        }
        kiv_unlock(&m->lock);
        if (r)
            break;
        if (!may_wait)
            return -KIV_EAGAIN;
        // Being woken promises nothing, since another reader may have taken the reply first; the
        // loop looks at the queue again.
        int w = kiv_net_wait_until(s->fd, POLLIN, deadline);
        if (w < 0)
            return w;
    }
    if (from)
        *from = r->from;
    int64_t n = deliver(s, m, r, buf, size, msg_flags);
    free(r);
    return n;
}

// A peer is reported only when connected. An unbound socket answers an all-zero address of its own
// family.
static int icmp_name(KivSocket *s, KivSockAddr *out, int peer)
{
    Icmp *m = (Icmp *)s->impl;
    int r = 0;
    kiv_lock(&m->lock);
    if (peer) {
        if (!m->connected)
            r = -KIV_ENOTCONN;
        else
            *out = m->peer;
    } else if (m->bound) {
        *out = m->local;
        out->port = 0;
    } else {
        memset(out, 0, sizeof *out);
        out->family = (uint16_t)s->domain;
    }
    kiv_unlock(&m->lock);
    return r;
}

// Options kept in the socket record take effect. Others are accepted and ignored, because the fd
// is a pipe and the host would refuse them.
static int icmp_setsockopt(KivSocket *s, int level, int name, const void *v, uint32_t size)
{
    if (kiv_net_sockopt_kept(level, name))
        return kiv_net_host_setsockopt(s, level, name, v, size);
    return 0;
}

// Options that aren't kept read as zero, in at most four bytes.
static int icmp_getsockopt(KivSocket *s, int level, int name, void *v, uint32_t *size)
{
    if (kiv_net_sockopt_kept(level, name))
        return kiv_net_host_getsockopt(s, level, name, v, size);
    uint32_t n = *size < 4 ? *size : 4;
    memset(v, 0, n);
    *size = n;
    return 0;
}

// Counts the next reply alone, not the whole queue, plus the 20-byte header that deliver adds for
// raw IPv4.
static int icmp_readable_bytes(KivSocket *s, uint32_t *count)
{
    Icmp *m = (Icmp *)s->impl;
    kiv_lock(&m->lock);
    *count = m->head ? (uint32_t)m->head->size +
                           (s->type == KIV_SOCK_RAW && s->domain == KIV_AF_INET ? 20 : 0)
                     : 0;
    kiv_unlock(&m->lock);
    return 0;
}

// Sending never waits for room, so write events are ready at once; read events are left to the
// notifier.
static uint16_t icmp_poll_ready(KivSocket *, uint16_t events, short *host_events)
{
    *host_events = (events & (KIV_POLLIN | KIV_POLLRDNORM)) ? POLLIN : 0;
    return events & (KIV_POLLOUT | KIV_POLLWRNORM);
}

// The entries are positional. The null listen and accept make the public calls answer EOPNOTSUPP.
const KivSocketOps g_icmp_ops = {
    icmp_destroy,    icmp_bind,           icmp_connect,    nullptr,   nullptr,
    icmp_shutdown,   icmp_send,           icmp_recv,       icmp_name, icmp_setsockopt,
    icmp_getsockopt, icmp_readable_bytes, icmp_poll_ready,
};

// ---- eventfd ----

int kiv_net_event_open(KivSocket **out, uint64_t initial, int semaphore)
{
    *out = nullptr;
    // An eventfd counter stops at UINT64_MAX - 1, so this start value can't be held.
    if (initial == UINT64_MAX)
        return -KIV_EINVAL;
    // eventfd(2) takes a 32-bit start value; a larger one is written in after.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | (semaphore ? EFD_SEMAPHORE : 0));
    if (fd < 0)
        return kiv_net_host_error();
    // The fresh counter is 0, so any value accepted above fits and the write can't hit the
    // overflow case.
    if (initial && write(fd, &initial, 8) != 8) {
        int e = kiv_net_host_error();
        close(fd);
        return e;
    }
    KivSocket *s = kiv_net_socket_new(&g_event_ops, fd, 0, 0, 0);
    if (!s) {
        close(fd);
        return -KIV_ENOMEM;
    }
    *out = s;
    return 0;
}

static void event_destroy(KivSocket *s)
{
    close((int)s->fd);
}

// Adds the eight-byte value to the counter. Bytes past the eighth, the flags and the address are
// ignored.
static int64_t event_send(KivSocket *s, const void *data, size_t size, int, const KivSockAddr *)
{
    if (size < 8)
        return -KIV_EINVAL;
    uint64_t v;
    memcpy(&v, data, 8);
    if (v == UINT64_MAX)
        return -KIV_EINVAL;
    // An overflowing add answers EAGAIN whatever the blocking mode, as the guest's does.
    ssize_t n = write((int)s->fd, &v, 8);
    return n == 8 ? 8 : kiv_net_host_error();
}

// Reads the counter as one eight-byte value: the whole count, which falls to 0, or 1 at a time in
// semaphore mode. The descriptor never blocks, so waiting for a non-zero count is done here.
static int64_t event_recv(KivSocket *s, void *buf, size_t size, int flags, KivSockAddr *from,
                          int *msg_flags)
{
    if (from)
        memset(from, 0, sizeof *from);
    if (msg_flags)
        *msg_flags = 0;
    if (size < 8)
        return -KIV_EINVAL;
    for (;;) {
        uint64_t v;
        ssize_t n = read((int)s->fd, &v, 8);
        if (n == 8) {
            memcpy(buf, &v, 8);
            return 8;
        }
        int e = kiv_net_host_error();
        if (e == -KIV_EINTR)
            continue;
        if (e != -KIV_EAGAIN)
            return e;
        if ((flags & KIV_MSG_DONTWAIT) || kiv_socket_nonblocking(s))
            return -KIV_EAGAIN;
        // Timeout 0 means no deadline, so a non-zero count or a cancel ends this wait. Another
        // reader may empty the counter first, hence the loop.
        int w = kiv_net_wait(s->fd, POLLIN, 0);
        if (w < 0)
            return w;
    }
}

// An eventfd is no socket, so anything but the options kept in the record answers ENOTSOCK.
static int event_setsockopt(KivSocket *s, int level, int name, const void *v, uint32_t size)
{
    return kiv_net_sockopt_kept(level, name) ? kiv_net_host_setsockopt(s, level, name, v, size)
                                             : -KIV_ENOTSOCK;
}

static int event_getsockopt(KivSocket *s, int level, int name, void *v, uint32_t *size)
{
    return kiv_net_sockopt_kept(level, name) ? kiv_net_host_getsockopt(s, level, name, v, size)
                                             : -KIV_ENOTSOCK;
}

// A read yields eight bytes or nothing, whatever the count is.
static int event_readable_bytes(KivSocket *s, uint32_t *count)
{
    struct pollfd p = {(int)s->fd, POLLIN, 0};
    *count = poll(&p, 1, 0) == 1 && (p.revents & POLLIN) ? 8 : 0;
    return 0;
}

// The host eventfd reports readable while the count is non-zero and writable while one
// more can be added: exactly the guest's poll answers.
static uint16_t event_poll_ready(KivSocket *, uint16_t events, short *host_events)
{
    *host_events = (short)(((events & (KIV_POLLIN | KIV_POLLRDNORM)) ? POLLIN : 0) |
                           ((events & (KIV_POLLOUT | KIV_POLLWRNORM)) ? POLLOUT : 0));
    return 0;
}

const KivSocketOps g_event_ops = {
    event_destroy,    nullptr,    nullptr, nullptr,          nullptr,          nullptr,
    event_send,       event_recv, nullptr, event_setsockopt, event_getsockopt, event_readable_bytes,
    event_poll_ready,
};
