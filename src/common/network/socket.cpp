// The host socket layer over POSIX sockets: start-up, the cancel pipe, deadline-bounded
// waits, the host back end (g_host_ops), options, conversions and the poll over host and
// emulated sockets together.
//
// The layer's numbering is Linux's, so most constants pass unchanged; the tables below
// still spell each one out so that a value the host does not know is refused here, not by
// a surprise deeper down. Every send carries MSG_NOSIGNAL: a peer that went away must
// answer EPIPE, never kill the process.
#include "common/network/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// ---- locks, log, threads, time ----

void kiv_lock_init(KivLock *l)
{
    pthread_mutex_init(&l->m, nullptr);
}
void kiv_lock(KivLock *l)
{
    pthread_mutex_lock(&l->m);
}
void kiv_unlock(KivLock *l)
{
    pthread_mutex_unlock(&l->m);
}
void kiv_lock_destroy(KivLock *) {}

static void log_stderr(const char *line)
{
    fputs(line, stderr);
}

static void (*g_log)(const char *line) = log_stderr; // set once at start-up
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static int g_init_result;
static KivHostFd g_cancel[2] = {-1, -1}; // read end, write end

// A null hook brings back stderr. The pointer is changed without a lock, so this belongs before
// other threads start logging.
void kiv_net_set_log(void (*hook)(const char *line))
{
    g_log = hook ? hook : log_stderr;
}

// Formats one message and passes it on as a single line ending in a newline. Text that is too long
// is cut, and a formatting error drops the message.
void kiv_net_log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // The limit of 511 leaves 510 characters and the terminator, so a newline at index 510 and a
    // new terminator at 511 still fit in buf.
    int n = vsnprintf(buf, 511, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = strlen(buf); // at most 510
    if (len == 0 || buf[len - 1] != '\n') {
        buf[len] = '\n';
        buf[len + 1] = 0;
    }
    g_log(buf);
}

// Carries a thread's function and argument across pthread_create. The new thread frees it, or
// kiv_net_thread does when no thread was made.
struct ThreadStart {
    void (*fn)(void *);
    void *arg;
};

static void *thread_main(void *p)
{
    // Copied and freed before the call, so nothing leaks however fn ends.
    ThreadStart st = *(ThreadStart *)p;
    free(p);
    st.fn(st.arg);
    return nullptr;
}

// Starts fn on a detached thread: it can't be joined, so fn has to signal its own end if anyone
// cares. On a negative result fn never runs and arg still belongs to the caller.
int kiv_net_thread(void (*fn)(void *), void *arg)
{
    ThreadStart *st = (ThreadStart *)malloc(sizeof *st);
    if (!st)
        return -KIV_ENOMEM;
    st->fn = fn;
    st->arg = arg;
    pthread_attr_t at;
    pthread_attr_init(&at);
    // Small stacks keep many short workers cheap; functions run here must put large buffers on the
    // heap.
    pthread_attr_setstacksize(&at, 64 * 1024);
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int r = pthread_create(&t, &at, thread_main, st);
    pthread_attr_destroy(&at);
    if (r != 0) {
        free(st);
        return -KIV_EAGAIN;
    }
    return 0;
}

// The monotonic clock, so changes to the wall clock don't move deadlines. The value is only good
// for comparing with others from here.
int64_t kiv_net_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Sleeps at least us microseconds, rounded up to whole milliseconds: 1500 becomes 2 ms.
// kiv_net_cancel does not cut it short.
void kiv_net_sleep_us(int64_t us)
{
    if (us <= 0)
        return;
    int64_t ms = (us + 999) / 1000;
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    // nanosleep writes the time left back into ts, so an interrupted sleep goes on with the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Turns a relative timeout into a fixed point in time. 0 stands for no deadline, which is what a
// zero or negative timeout gives; the wait functions read it that way.
int64_t kiv_net_deadline(int64_t timeout_us)
{
    return timeout_us <= 0 ? 0 : kiv_net_now_us() + timeout_us;
}

// ---- errors ----

int kiv_net_errno_from_host(int code)
{
    switch (code) {
    case 0: return 0;
    case EPERM:
    case ENOENT:
    case ESRCH:
    case EINTR:
    case EIO:
    case ENXIO:
    case E2BIG:
    case EBADF:
    case ECHILD:
    case EAGAIN:
    case ENOMEM:
    case EACCES:
    case EFAULT:
    case EBUSY:
    case EEXIST:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ENFILE:
    case EMFILE:
    case ENOTTY:
    case EFBIG:
    case ENOSPC:
    case ESPIPE:
    case EROFS:
    case EPIPE:
    case ERANGE:
    case ENAMETOOLONG:
    case ENOSYS:
    case ELOOP:
    case ENOMSG:
    case EOVERFLOW:
    case EILSEQ:
    case ENOTSOCK:
    case EDESTADDRREQ:
    case EMSGSIZE:
    case EPROTOTYPE:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EOPNOTSUPP:
    case EPFNOSUPPORT:
    case EAFNOSUPPORT:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOBUFS:
    case EISCONN:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETOOMANYREFS:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EALREADY:
    case EINPROGRESS:
    case ESTALE:
    case EDQUOT:
    case ECANCELED: return -code; // the layer's numbering is Linux's
    // Unlisted codes become EIO and are logged, so the caller only meets numbers the layer knows.
    default:
        kiv_net_log("net: host error %d has no translation, reporting EIO", code);
        return -KIV_EIO;
    }
}

// Must run before another call can change errno; callers that still have to close something save
// its result first.
int kiv_net_host_error(void)
{
    return kiv_net_errno_from_host(errno);
}

int kiv_net_close_fd(KivHostFd fd)
{
    if (fd < 0)
        return 0;
    return close((int)fd) == 0 ? 0 : kiv_net_host_error();
}

// The present flags are read first so that setting O_NONBLOCK keeps the others.
int kiv_net_set_host_nonblocking(KivHostFd fd)
{
    int fl = fcntl((int)fd, F_GETFL);
    if (fl < 0 || fcntl((int)fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return kiv_net_host_error();
    return 0;
}

// ---- notifier pair and cancel pipe ----

// A non-blocking pipe: the read end is readable exactly while a signal is pending.
int kiv_notifier_open(KivHostFd pair[2])
{
    int p[2];
    // Set before the attempt, so after a failure both ends read as not open.
    pair[0] = pair[1] = -1;
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return kiv_net_host_error();
    pair[0] = p[0];
    pair[1] = p[1];
    return 0;
}

// A full pipe fails with EAGAIN and ends the loop. Nothing is lost, since the read end is readable
// already.
void kiv_notifier_signal(KivHostFd write_end)
{
    uint8_t one = 1;
    while (write((int)write_end, &one, 1) < 0 && errno == EINTR) {
    }
}

// Empties the pipe however many signals piled up. It ends when read reports nothing left, which
// needs the non-blocking mode set at open.
void kiv_notifier_drain(KivHostFd read_end)
{
    uint8_t buf[64];
    for (;;) {
        ssize_t n = read((int)read_end, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

static void init_once(void)
{
    // POSIX sockets need no start; the cancel pipe is all there is to make.
    int r = kiv_notifier_open(g_cancel);
    if (r < 0) {
        kiv_net_log("net: no cancel pipe (%d), blocking calls can't be interrupted", r);
        // Waits and polls look for -1 here and leave the pipe out, so the layer still works
        // without it.
        g_cancel[0] = g_cancel[1] = -1;
    }
    g_init_result = 0;
}

// Can be called from any thread and any number of times: pthread_once runs the set-up once and
// makes later callers wait for it.
int kiv_net_init(void)
{
    pthread_once(&g_once, init_once);
    return g_init_result;
}

// Interrupts the waits in progress. The byte stays in the pipe, so later waits also answer EINTR
// until kiv_net_restart takes it out.
void kiv_net_cancel(void)
{
    if (kiv_net_init() == 0 && g_cancel[1] >= 0)
        kiv_notifier_signal(g_cancel[1]);
}

// Ends the cancelled state by emptying the pipe, after which waits block normally again.
void kiv_net_restart(void)
{
    if (kiv_net_init() == 0 && g_cancel[0] >= 0)
        kiv_notifier_drain(g_cancel[0]);
}

// ---- waits ----

static const short HOST_READABLE = POLLIN | POLLRDNORM | POLLRDBAND;
static const short HOST_WRITABLE = POLLOUT | POLLWRNORM;

// Turns a deadline into poll's timeout: -1 for none, 0 once it has passed, else the time left
// rounded up, so 1 us becomes 1 ms. Rounding down would give 0 too soon and report a timeout
// early.
static int wait_ms_until(int64_t deadline_us)
{
    if (deadline_us == 0)
        return -1;
    int64_t rem = deadline_us - kiv_net_now_us();
    if (rem < 1)
        return 0;
    // More than INT_MAX milliseconds doesn't fit poll's argument. The wait is cut short and the
    // callers' loops ask again.
    if (rem > 2147483647000ll)
        return INT_MAX;
    return (int)((rem + 999) / 1000);
}

// Waits for events on fd until an absolute deadline, 0 meaning none. Answers 1 when something
// happened, EINTR when cancelled and EAGAIN when time ran out.
int kiv_net_wait_until(KivHostFd fd, short host_events, int64_t deadline_us)
{
    kiv_net_init();
    for (;;) {
        struct pollfd p[2] = {{(int)fd, host_events, 0}, {-1, 0, 0}};
        int n = 1;
        if (g_cancel[0] >= 0) {
            p[1] = {(int)g_cancel[0], POLLIN, 0};
            n = 2;
        }
        int ms = wait_ms_until(deadline_us);
        int r = poll(p, (nfds_t)n, ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return kiv_net_host_error();
        }
        // Looked at before the socket, so a cancel wins even when data is ready too.
        if (n == 2 && p[1].revents)
            return -KIV_EINTR;
        // Errors and hang-ups count as well, since poll reports them unasked. The caller's next
        // socket call then fetches the real result.
        if (p[0].revents)
            return 1;
        // Time is up only if this pass didn't wait. After a longer poll that found nothing, the
        // loop works out the time left and looks once more.
        if (ms == 0)
            return -KIV_EAGAIN;
    }
}

// The same with a relative timeout. Callers that retry in a loop use kiv_net_wait_until instead,
// so that the time isn't started afresh.
int kiv_net_wait(KivHostFd fd, short host_events, int64_t timeout_us)
{
    return kiv_net_wait_until(fd, host_events, kiv_net_deadline(timeout_us));
}

// ---- conversions ----

int kiv_net_domain_to_host(int d)
{
    switch (d) {
    case KIV_AF_UNSPEC: return AF_UNSPEC;
    case KIV_AF_UNIX: return AF_UNIX;
    case KIV_AF_INET: return AF_INET;
    case KIV_AF_INET6: return AF_INET6;
    default: return -1;
    }
}

int kiv_net_domain_from_host(int d)
{
    switch (d) {
    case AF_UNSPEC: return KIV_AF_UNSPEC;
    case AF_UNIX: return KIV_AF_UNIX;
    case AF_INET: return KIV_AF_INET;
    case AF_INET6: return KIV_AF_INET6;
    default: return -1;
    }
}

// Linux numbers 1 to 5 are stream, datagram, raw, RDM and seqpacket. The range check also refuses
// a type with SOCK_NONBLOCK or SOCK_CLOEXEC mixed in.
int kiv_net_socktype_to_host(int t)
{
    return t >= 1 && t <= 5 ? t : -1;
}

int kiv_net_socktype_from_host(int t)
{
    return t >= 1 && t <= 5 ? t : 0;
}

// Writes a host address into storage, which must have room for 128 bytes, and its length into len.
// Ports and addresses are in network order on both sides and are copied as they are. Unix
// addresses are refused.
int kiv_net_addr_to_host(const KivSockAddr *a, void *storage, uint32_t *len)
{
    memset(storage, 0, 128);
    if (a->family == KIV_AF_UNSPEC || a->family == KIV_AF_INET) {
        sockaddr_in *in = (sockaddr_in *)storage;
        // An AF_UNSPEC address is valid here: given to connect, it dissolves a datagram socket's
        // association.
        in->sin_family = a->family == KIV_AF_INET ? AF_INET : AF_UNSPEC;
        if (a->family == KIV_AF_INET) {
            in->sin_port = a->port;
            memcpy(&in->sin_addr, a->addr, 4);
        }
        *len = sizeof(sockaddr_in);
        return 0;
    }
    if (a->family == KIV_AF_INET6) {
        sockaddr_in6 *in6 = (sockaddr_in6 *)storage;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = a->port;
        in6->sin6_flowinfo = a->flowinfo;
        memcpy(&in6->sin6_addr, a->addr, 16);
        in6->sin6_scope_id = a->scope_id;
        *len = sizeof(sockaddr_in6);
        return 0;
    }
    return -KIV_EAFNOSUPPORT;
}

// The reverse direction. out is cleared first, so after a failure it holds zeros and not old data.
// A Unix address yields its family alone, without the path.
int kiv_net_addr_from_host(const void *host, uint32_t len, KivSockAddr *out)
{
    memset(out, 0, sizeof *out);
    if (len < 2)
        return -KIV_EAFNOSUPPORT;
    sa_family_t f;
    // The fields are copied out with memcpy, so host needs no particular alignment.
    memcpy(&f, host, sizeof f);
    if (f == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        memcpy(&in, host, sizeof in);
        out->family = KIV_AF_INET;
        out->port = in.sin_port;
        memcpy(out->addr, &in.sin_addr, 4);
        return 0;
    }
    if (f == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        memcpy(&in6, host, sizeof in6);
        out->family = KIV_AF_INET6;
        out->port = in6.sin6_port;
        out->flowinfo = in6.sin6_flowinfo;
        memcpy(out->addr, &in6.sin6_addr, 16);
        out->scope_id = in6.sin6_scope_id;
        return 0;
    }
    if (f == AF_UNIX) {
        out->family = KIV_AF_UNIX;
        return 0;
    }
    return -KIV_EAFNOSUPPORT;
}

// The Internet checksum: 16-bit big-endian words are summed, carries folded back in and the result
// inverted. Bytes 08 00 00 00 12 34 00 01 sum to 0x1A35 and give 0xE5CA. The answer is a plain
// number, so callers store its high byte first.
uint16_t kiv_net_checksum(const void *data, size_t size, uint32_t initial)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t sum = initial;
    size_t i = 0;
    for (; i + 1 < size; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (i < size)
        sum += (uint32_t)p[i] << 8;
    // Adds what overflowed 16 bits back at the bottom until nothing is left over: 0x1FFFE becomes
    // 0xFFFE + 1 = 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

// ---- records ----

KivSocket *kiv_net_socket_new(const KivSocketOps *ops, KivHostFd fd, int domain, int type,
                              int protocol)
{
    // Zeroed memory gives the defaults: blocking, no timeouts and no back-end state. The record
    // starts with one reference, the caller's; on failure the caller still owns fd.
    KivSocket *s = (KivSocket *)calloc(1, sizeof *s);
    if (!s)
        return nullptr;
    s->ops = ops;
    s->fd = fd;
    s->domain = domain;
    s->type = type;
    s->protocol = protocol;
    s->refs = 1;
    return s;
}

KivSocket *kiv_socket_ref(KivSocket *s)
{
    // Relaxed order is enough, because the caller already holds a reference that keeps the record
    // alive.
    __atomic_add_fetch(&s->refs, 1, __ATOMIC_RELAXED);
    return s;
}

// Drops one reference; the last one runs the back end's destroy, which deals with the fd, and then
// frees the record. Null is accepted, which lets failure paths release sockets they never made.
void kiv_socket_unref(KivSocket *s)
{
    // Acquire-release order makes the other threads' last writes visible to the one that tears
    // down.
    if (!s || __atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (s->ops->destroy)
        s->ops->destroy(s);
    free(s);
}

int kiv_socket_domain(const KivSocket *s)
{
    return s->domain;
}
int kiv_socket_type(const KivSocket *s)
{
    return s->type;
}
int kiv_socket_protocol(const KivSocket *s)
{
    return s->protocol;
}
// This is the guest's mode. The host descriptor itself is kept non-blocking, and the operations
// consult this flag to choose between waiting and answering EAGAIN.
int kiv_socket_nonblocking(const KivSocket *s)
{
    return __atomic_load_n(&s->nonblocking, __ATOMIC_RELAXED);
}
// The back end's table identifies the kind of socket: anything not on g_host_ops is emulated.
int kiv_socket_emulated(const KivSocket *s)
{
    return s->ops != &g_host_ops;
}
// Changes the record alone. A call already waiting has read the old value and isn't woken.
int kiv_socket_set_nonblocking(KivSocket *s, int on)
{
    __atomic_store_n(&s->nonblocking, on != 0, __ATOMIC_RELAXED);
    return 0;
}

// ---- options ----

enum OptKind {
    K_INT = 0,
    K_LINGER = 1,
    K_ADDR4 = 2,
    K_MREQ = 3,
    K_MREQ6 = 4,
    K_RCVTIMEO = 5,
    K_SNDTIMEO = 6,
    K_TYPE = 7,
    K_PROTOCOL = 8,
    K_DOMAIN = 9,
    K_ERROR = 10,
    K_NOOP = 11,
};

// Maps one option of the layer to the host's, and tells through kind how its value is laid out or
// who answers it.
struct OptRow {
    int level, name;   // layer
    int hlevel, hname; // host; hname -1: the layer handles it
    OptKind kind;
};

static const OptRow k_opts[] = {
    {KIV_SOL_SOCKET, KIV_SO_DEBUG, SOL_SOCKET, SO_DEBUG, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_TYPE, SOL_SOCKET, SO_TYPE, K_TYPE},
    {KIV_SOL_SOCKET, KIV_SO_ERROR, SOL_SOCKET, SO_ERROR, K_ERROR},
    {KIV_SOL_SOCKET, KIV_SO_DONTROUTE, SOL_SOCKET, SO_DONTROUTE, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_LINGER, SOL_SOCKET, SO_LINGER, K_LINGER},
    // Port sharing would let another program take over the guest's port: not offered.
    {KIV_SOL_SOCKET, KIV_SO_REUSEPORT, SOL_SOCKET, -1, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_RCVLOWAT, SOL_SOCKET, SO_RCVLOWAT, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_SNDLOWAT, SOL_SOCKET, SO_SNDLOWAT, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_RCVTIMEO, SOL_SOCKET, -1, K_RCVTIMEO},
    {KIV_SOL_SOCKET, KIV_SO_SNDTIMEO, SOL_SOCKET, -1, K_SNDTIMEO},
    {KIV_SOL_SOCKET, KIV_SO_ACCEPTCONN, SOL_SOCKET, SO_ACCEPTCONN, K_INT},
    {KIV_SOL_SOCKET, KIV_SO_PROTOCOL, SOL_SOCKET, -1, K_PROTOCOL},
    {KIV_SOL_SOCKET, KIV_SO_DOMAIN, SOL_SOCKET, -1, K_DOMAIN},
    {KIV_SOL_SOCKET, KIV_SO_NOSIGPIPE, SOL_SOCKET, -1, K_NOOP},
    {KIV_SOL_IP, KIV_IP_TOS, IPPROTO_IP, IP_TOS, K_INT},
    {KIV_SOL_IP, KIV_IP_TTL, IPPROTO_IP, IP_TTL, K_INT},
    {KIV_SOL_IP, KIV_IP_HDRINCL, IPPROTO_IP, IP_HDRINCL, K_INT},
    {KIV_SOL_IP, KIV_IP_MULTICAST_IF, IPPROTO_IP, IP_MULTICAST_IF, K_ADDR4},
    {KIV_SOL_IP, KIV_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL, K_INT},
    {KIV_SOL_IP, KIV_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP, K_INT},
    {KIV_SOL_IP, KIV_IP_ADD_MEMBERSHIP, IPPROTO_IP, IP_ADD_MEMBERSHIP, K_MREQ},
    {KIV_SOL_IP, KIV_IP_DROP_MEMBERSHIP, IPPROTO_IP, IP_DROP_MEMBERSHIP, K_MREQ},
    {KIV_SOL_IPV6, KIV_IPV6_UNICAST_HOPS, IPPROTO_IPV6, IPV6_UNICAST_HOPS, K_INT},
    {KIV_SOL_IPV6, KIV_IPV6_MULTICAST_IF, IPPROTO_IPV6, IPV6_MULTICAST_IF, K_INT},
    {KIV_SOL_IPV6, KIV_IPV6_MULTICAST_HOPS, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, K_INT},
    {KIV_SOL_IPV6, KIV_IPV6_MULTICAST_LOOP, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, K_INT},
    {KIV_SOL_IPV6, KIV_IPV6_JOIN_GROUP, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, K_MREQ6},
    {KIV_SOL_IPV6, KIV_IPV6_LEAVE_GROUP, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, K_MREQ6},
    {KIV_SOL_IPV6, KIV_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY, K_INT},
    {KIV_SOL_TCP, KIV_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, K_INT},
    {KIV_SOL_TCP, KIV_TCP_MAXSEG, IPPROTO_TCP, TCP_MAXSEG, K_INT},
    {KIV_SOL_TCP, KIV_TCP_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE, K_INT},
    {KIV_SOL_TCP, KIV_TCP_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL, K_INT},
    {KIV_SOL_TCP, KIV_TCP_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT, K_INT},
};

static const OptRow *opt_lookup(int level, int name)
{
    for (const OptRow &r : k_opts)
        if (r.level == level && r.name == name)
            return &r;
    return nullptr;
}

// True for options answered from the socket record without touching the fd. Emulated sockets may
// therefore pass these to the host functions below, even though their fd is no socket. K_ERROR
// isn't among them, since it asks the host.
int kiv_net_sockopt_kept(int level, int name)
{
    const OptRow *r = opt_lookup(level, name);
    return r && (r->kind == K_RCVTIMEO || r->kind == K_SNDTIMEO || r->kind == K_TYPE ||
                 r->kind == K_PROTOCOL || r->kind == K_DOMAIN || r->kind == K_NOOP);
}

// Sets an option in up to two steps: kinds the layer answers itself return from the first switch,
// the rest are converted into hv and go to the host. Values longer than needed are accepted and
// the excess is ignored.
int kiv_net_host_setsockopt(KivSocket *s, int level, int name, const void *value, uint32_t size)
{
    const OptRow *r = opt_lookup(level, name);
    if (!r)
        return -KIV_ENOPROTOOPT;
    switch (r->kind) {
    // These four can be read but not set.
    case K_TYPE:
    case K_PROTOCOL:
    case K_DOMAIN:
    case K_ERROR: return -KIV_ENOPROTOOPT;
    case K_RCVTIMEO:
    case K_SNDTIMEO: {
        if (size < sizeof(KivTimeval))
            return -KIV_EINVAL;
        KivTimeval tv;
        memcpy(&tv, value, sizeof tv);
        if (tv.usec > 999999 || tv.usec < 0)
            return -KIV_EINVAL;
        int64_t us;
        // A negative time becomes 1 us, because 0 would mean waiting for ever. 2 s and 500000 us
        // give 2500000.
        if (tv.sec < 0)
            us = 1;
        else if (tv.sec > 4611686018427ll)
            us = 0x3FFFFFFFFFFFFFFFll;
        else
            us = tv.sec * 1000000 + tv.usec;
        __atomic_store_n(r->kind == K_RCVTIMEO ? &s->rcvtimeo_us : &s->sndtimeo_us, us,
                         __ATOMIC_RELAXED);
        return 0;
    }
    case K_NOOP: return 0;
    default: break;
    }
    // Rows without a host option are known to the layer but refused, like an unknown one.
    if (r->hname < 0)
        return -KIV_ENOPROTOOPT;
    // Sized for the largest value below, the 20-byte IPv6 membership request.
    uint8_t hv[20];
    socklen_t hl;
    switch (r->kind) {
    case K_LINGER: {
        if (size < 8)
            return -KIV_EINVAL;
        KivLinger l;
        memcpy(&l, value, 8);
        // The time is held between 0 and 65535 seconds: -5 becomes 0 and 70000 becomes 65535.
        struct linger hlg = {l.onoff != 0, l.linger < 0 ? 0 : l.linger > 65535 ? 65535 : l.linger};
        memcpy(hv, &hlg, sizeof hlg);
        hl = sizeof hlg;
        break;
    }
    case K_MREQ:
        if (size < 8)
            return -KIV_EINVAL;
        // A group address and an interface address of four bytes each; the layout is the host's,
        // so the bytes pass unchanged.
        memcpy(hv, value, 8);
        hl = 8;
        break;
    case K_MREQ6:
        if (size < 20)
            return -KIV_EINVAL;
        // A 16-byte group address followed by a four-byte interface index.
        memcpy(hv, value, 20);
        hl = 20;
        break;
    default: // K_INT, K_ADDR4
        if (size < 4)
            return -KIV_EINVAL;
        memcpy(hv, value, 4);
        hl = 4;
        break;
    }
    if (setsockopt((int)s->fd, r->hlevel, r->hname, hv, hl) != 0)
        return kiv_net_host_error();
    return 0;
}

// Takes the socket's pending error as 0 or a negative layer code. Reading it clears it at the
// host, so a second call answers 0.
static int pending_error(KivSocket *s)
{
    int e = 0;
    socklen_t l = sizeof e;
    if (getsockopt((int)s->fd, SOL_SOCKET, SO_ERROR, &e, &l) != 0)
        return kiv_net_host_error();
    return kiv_net_errno_from_host(e);
}

// Gathers the value in out and then copies as much as the caller has room for. A short buffer gets
// the leading bytes and no error, and size is set to what was copied.
int kiv_net_host_getsockopt(KivSocket *s, int level, int name, void *value, uint32_t *size)
{
    const OptRow *r = opt_lookup(level, name);
    if (!r)
        return -KIV_ENOPROTOOPT;
    uint8_t out[16];
    uint32_t len = 4;
    int32_t iv = 0;
    switch (r->kind) {
    case K_RCVTIMEO:
    case K_SNDTIMEO: {
        int64_t us = __atomic_load_n(r->kind == K_RCVTIMEO ? &s->rcvtimeo_us : &s->sndtimeo_us,
                                     __ATOMIC_RELAXED);
        // Splits the stored time again: 2500000 us reads as 2 s and 500000 us. A negative time
        // that was set reads back as 1 us.
        KivTimeval tv = {us / 1000000, us % 1000000};
        memcpy(out, &tv, sizeof tv);
        len = sizeof tv;
        break;
    }
    case K_TYPE:
        iv = s->type;
        memcpy(out, &iv, 4);
        break;
    case K_PROTOCOL:
        iv = s->protocol;
        memcpy(out, &iv, 4);
        break;
    case K_DOMAIN:
        iv = s->domain;
        memcpy(out, &iv, 4);
        break;
    case K_ERROR:
        // pending_error answers negative codes while the option's value is positive: a refused
        // connection is -111 there and 111 here.
        iv = -pending_error(s);
        memcpy(out, &iv, 4);
        break;
    case K_NOOP:
        // Setting this option does nothing and reading it gives 1, in line with sends that never
        // raise SIGPIPE.
        iv = 1;
        memcpy(out, &iv, 4);
        break;
    case K_MREQ:
    // Group memberships can be joined and left but not read back.
    case K_MREQ6: return -KIV_ENOPROTOOPT;
    default: {
        if (r->hname < 0)
            return -KIV_ENOPROTOOPT;
        uint8_t hv[16] = {0};
        socklen_t hl = r->kind == K_LINGER ? sizeof(struct linger) : 4;
        if (getsockopt((int)s->fd, r->hlevel, r->hname, hv, &hl) != 0)
            return kiv_net_host_error();
        if (r->kind == K_LINGER) {
            struct linger hlg;
            memcpy(&hlg, hv, sizeof hlg);
            KivLinger l = {hlg.l_onoff != 0, hlg.l_linger};
            memcpy(out, &l, 8);
            len = 8;
        } else {
            memcpy(out, hv, 4);
        }
        break;
    }
    }
    // The smaller of the room offered and the value's length: 2 bytes of room for a 4-byte value
    // copies 2.
    uint32_t n = *size < len ? *size : len;
    memcpy(value, out, n);
    *size = n;
    return 0;
}

// ---- host back end ----

static void host_destroy(KivSocket *s)
{
    close((int)s->fd);
}

static int host_bind(KivSocket *s, const KivSockAddr *a)
{
    uint8_t st[128];
    uint32_t len;
    int r = kiv_net_addr_to_host(a, st, &len);
    if (r < 0)
        return r;
    if (a->family == KIV_AF_UNSPEC)
        ((sockaddr_in *)st)->sin_family = AF_INET; // the all-zero IPv4 address
    return bind((int)s->fd, (sockaddr *)st, len) == 0 ? 0 : kiv_net_host_error();
}

// Starts the connection at the host and does the waiting here, since the descriptor is
// non-blocking. The guest's send timeout limits the wait.
static int host_connect(KivSocket *s, const KivSockAddr *a)
{
    uint8_t st[128];
    uint32_t len;
    int r = kiv_net_addr_to_host(a, st, &len);
    if (r < 0)
        return r;
    if (connect((int)s->fd, (sockaddr *)st, len) == 0)
        return 0;
    int e = kiv_net_host_error();
    if (e != -KIV_EINPROGRESS && e != -KIV_EAGAIN)
        return e;
    // The attempt goes on in the background; the guest learns its outcome by polling for
    // writability and reading the error option.
    if (kiv_socket_nonblocking(s))
        return -KIV_EINPROGRESS;
    int w = kiv_net_wait(s->fd, HOST_WRITABLE, __atomic_load_n(&s->sndtimeo_us, __ATOMIC_RELAXED));
    // Running out of time answers EINPROGRESS, as Linux does for a connect with a send timeout.
    // The attempt itself isn't stopped.
    if (w == -KIV_EAGAIN)
        return -KIV_EINPROGRESS;
    if (w < 0)
        return w;
    // Writable means finished, not successful; the pending error tells which, with 0 for a
    // connection made.
    return pending_error(s);
}

static int host_listen(KivSocket *s, int backlog)
{
    return listen((int)s->fd, backlog) == 0 ? 0 : kiv_net_host_error();
}

// Accepts one connection, waiting up to the listener's receive timeout if it blocks. peer may be
// null.
static int host_accept(KivSocket *s, KivSocket **out, KivSockAddr *peer, int nonblocking)
{
    int64_t deadline = kiv_net_deadline(__atomic_load_n(&s->rcvtimeo_us, __ATOMIC_RELAXED));
    uint8_t st[128];
    socklen_t len;
    int fd;
    for (;;) {
        // accept4 overwrites the length, so it is set again for each attempt.
        len = sizeof st;
        fd = accept4((int)s->fd, (sockaddr *)st, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            break;
        int e = kiv_net_host_error();
        if (e == -KIV_EINTR)
            continue;
        if (e != -KIV_EAGAIN || kiv_socket_nonblocking(s))
            return e;
        // Another thread may take the connection after the wake-up. The loop then waits again,
        // against the same deadline.
        int w = kiv_net_wait_until(s->fd, HOST_READABLE, deadline);
        if (w < 0)
            return w;
    }
    // The new socket takes its domain, type and protocol from the listener, and its timeouts
    // below, but its blocking mode from the caller.
    KivSocket *n = kiv_net_socket_new(&g_host_ops, fd, s->domain, s->type, s->protocol);
    if (!n) {
        close(fd);
        return -KIV_ENOMEM;
    }
    n->nonblocking = nonblocking != 0;
    n->rcvtimeo_us = s->rcvtimeo_us;
    n->sndtimeo_us = s->sndtimeo_us;
    // An address the layer can't express is reported as zeros; the connection is kept.
    if (peer && kiv_net_addr_from_host(st, len, peer) < 0)
        memset(peer, 0, sizeof *peer);
    *out = n;
    return 0;
}

static int host_shutdown(KivSocket *s, int how)
{
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (h < 0)
        return -KIV_EINVAL;
    return shutdown((int)s->fd, h) == 0 ? 0 : kiv_net_host_error();
}

// Sends from data, waiting for room if the socket blocks. A blocking stream goes on until
// everything is taken, while datagrams and non-blocking calls return after one successful send.
// One deadline covers the whole call.
static int64_t host_send(KivSocket *s, const void *data, size_t size, int flags,
                         const KivSockAddr *to)
{
    uint8_t st[128];
    uint32_t len = 0;
    if (to && kiv_net_addr_to_host(to, st, &len) < 0)
        return -KIV_EAFNOSUPPORT;
    // Other flags are left out; KIV_MSG_DONTWAIT is dealt with by may_wait, as the descriptor
    // never blocks anyway.
    int hflags = (flags & (KIV_MSG_OOB | KIV_MSG_PEEK | KIV_MSG_DONTROUTE)) | MSG_NOSIGNAL;
    int64_t deadline = kiv_net_deadline(__atomic_load_n(&s->sndtimeo_us, __ATOMIC_RELAXED));
    int may_wait = !kiv_socket_nonblocking(s) && !(flags & KIV_MSG_DONTWAIT);
    const uint8_t *p = (const uint8_t *)data;
    size_t done = 0;
    for (;;) {
        // A single host call is given INT_MAX bytes at most; the loop sends the rest on a blocking
        // stream.
        size_t chunk = size - done > INT_MAX ? INT_MAX : size - done;
        ssize_t n = to ? sendto((int)s->fd, p + done, chunk, hflags, (sockaddr *)st, len)
                       : send((int)s->fd, p + done, chunk, hflags);
        if (n < 0) {
            // An aborted connection is reported as a broken pipe, the error a sender expects.
            int e = errno == ECONNABORTED ? -KIV_EPIPE : kiv_net_host_error();
            if (e == -KIV_EINTR)
                continue;
            if (e == -KIV_EAGAIN && may_wait) {
                int w = kiv_net_wait_until(s->fd, HOST_WRITABLE, deadline);
                if (w > 0)
                    continue;
                e = w;
            }
            // Bytes already sent win over the error: if 60000 of 100000 went out before the
            // timeout, the answer is 60000. The guest has to know where to go on.
            return done ? (int64_t)done : e;
        }
        done += (size_t)n;
        if (s->type != KIV_SOCK_STREAM || !may_wait || done >= size)
            return (int64_t)done;
    }
}

// Receives into buf, waiting up to the receive timeout if the socket blocks. It returns after the
// first data unless a full read was asked for; 0 means the peer has closed or an empty datagram
// came.
static int64_t host_recv(KivSocket *s, void *buf, size_t size, int flags, KivSockAddr *from,
                         int *msg_flags)
{
    if (msg_flags)
        *msg_flags = 0;
    int nowait = (flags & KIV_MSG_DONTWAIT) || kiv_socket_nonblocking(s);
    // A full read makes sense only for a blocking stream. Peeking is left out, because each pass
    // would fetch the same bytes again.
    int waitall = (flags & KIV_MSG_WAITALL) && !(flags & KIV_MSG_PEEK) && !nowait &&
                  s->type == KIV_SOCK_STREAM;
    int hflags = flags & (KIV_MSG_OOB | KIV_MSG_PEEK | KIV_MSG_DONTROUTE);
    // Streams must not get this flag: on TCP it makes Linux throw the data away.
    if (s->type != KIV_SOCK_STREAM)
        hflags |= MSG_TRUNC; // the host then reports a datagram's full length
    int64_t deadline = kiv_net_deadline(__atomic_load_n(&s->rcvtimeo_us, __ATOMIC_RELAXED));
    uint8_t *p = (uint8_t *)buf;
    size_t done = 0;
    int first = 1;
    if (from)
        memset(from, 0, sizeof *from);
    for (;;) {
        size_t chunk = size - done > INT_MAX ? INT_MAX : size - done;
        uint8_t st[128];
        socklen_t len = sizeof st;
        // The sender is asked for on the first successful read only, so later passes of a full
        // read don't overwrite it.
        int want_from = first && from;
        ssize_t n = recvfrom((int)s->fd, p + done, chunk, hflags,
                             want_from ? (sockaddr *)st : nullptr, want_from ? &len : nullptr);
        if (n < 0) {
            int e = kiv_net_host_error();
            if (e == -KIV_EINTR)
                continue;
            if (e == -KIV_EAGAIN && !nowait) {
                int w = kiv_net_wait_until(s->fd, HOST_READABLE, deadline);
                if (w > 0)
                    continue;
                e = w;
            }
            // As with sending, data already received wins over a timeout or an error.
            return done ? (int64_t)done : e;
        }
        // n is the datagram's real length here: 1500 bytes arriving in a 512-byte buffer give n =
        // 1500, so 512 is returned with KIV_MSG_TRUNC set. Without the clamp the caller would read
        // past its buffer.
        if (s->type != KIV_SOCK_STREAM && (size_t)n > chunk) {
            n = (ssize_t)chunk;
            if (msg_flags)
                *msg_flags |= KIV_MSG_TRUNC;
        }
        if (want_from && kiv_net_addr_from_host(st, len, from) < 0)
            memset(from, 0, sizeof *from);
        first = 0;
        done += (size_t)n;
        // n == 0 is the end of the stream, which cuts a full read short.
        if (!waitall || n == 0 || done >= size)
            return (int64_t)done;
    }
}

// Serves both the local name and the peer's. An address family the layer doesn't know gives zeros,
// not an error.
static int host_name(KivSocket *s, KivSockAddr *out, int peer)
{
    uint8_t st[128];
    socklen_t len = sizeof st;
    int r = peer ? getpeername((int)s->fd, (sockaddr *)st, &len)
                 : getsockname((int)s->fd, (sockaddr *)st, &len);
    if (r != 0)
        return kiv_net_host_error();
    if (kiv_net_addr_from_host(st, len, out) < 0)
        memset(out, 0, sizeof *out);
    return 0;
}

// The host's own count: unread bytes for a stream, the next datagram's size for UDP.
static int host_readable_bytes(KivSocket *s, uint32_t *count)
{
    int n = 0;
    if (ioctl((int)s->fd, FIONREAD, &n) != 0)
        return kiv_net_host_error();
    *count = (uint32_t)n;
    return 0;
}

// The entries are positional. The null poll_ready tells kiv_net_poll to pass the guest's events
// straight to the host descriptor.
const KivSocketOps g_host_ops = {
    host_destroy,
    host_bind,
    host_connect,
    host_listen,
    host_accept,
    host_shutdown,
    host_send,
    host_recv,
    host_name,
    kiv_net_host_setsockopt,
    kiv_net_host_getsockopt,
    host_readable_bytes,
    nullptr,
};

// ---- opening ----

static int open_host(KivSocket **out, int domain, int type, int protocol)
{
    int hd = kiv_net_domain_to_host(domain);
    // Refused here, because AF_UNSPEC is the one other value the tables let through and the host
    // answers that itself.
    if (hd < 0)
        return -KIV_EAFNOSUPPORT;
    if (kiv_net_socktype_to_host(type) < 0)
        return -KIV_ESOCKTNOSUPPORT;
    int fd = socket(hd, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return kiv_net_host_error();
    // Blocking behaviour lives in the layer's waits: a socket left blocking at the host
    // would hang a guest thread past its deadline, so a failure here is a failed open.
    int r = kiv_net_set_host_nonblocking(fd);
    if (r < 0) {
        kiv_net_log("net: can't make a new host socket non-blocking (%d)", r);
        close(fd);
        return r;
    }
    KivSocket *s = kiv_net_socket_new(&g_host_ops, fd, domain, type, protocol);
    if (!s) {
        close(fd);
        return -KIV_ENOMEM;
    }
    *out = s;
    return 0;
}

int kiv_socket_open(KivSocket **out, int domain, int type, int protocol)
{
    *out = nullptr;
    int r = kiv_net_init();
    if (r)
        return r;
    r = open_host(out, domain, type, protocol);
    // ICMP alone has a substitute, and only for refusals that mean this process may not have such
    // a socket. Other errors, such as running out of descriptors, go back as they are.
    if ((r == -KIV_ESOCKTNOSUPPORT || r == -KIV_EPROTONOSUPPORT || r == -KIV_EACCES ||
         r == -KIV_EPERM) &&
        (type == KIV_SOCK_DGRAM || type == KIV_SOCK_RAW) &&
        ((domain == KIV_AF_INET && protocol == KIV_IPPROTO_ICMP) ||
         (domain == KIV_AF_INET6 && protocol == KIV_IPPROTO_ICMPV6)))
        return kiv_net_icmp_open(out, domain, type, protocol);
    return r;
}

// Builds the pair from two IPv4 loopback sockets, whichever of the two domains was asked for. On
// success the caller owns both; on failure both entries of out are null.
int kiv_socket_pair(KivSocket *out[2], int domain, int type, int)
{
    out[0] = out[1] = nullptr;
    int r = kiv_net_init();
    if (r)
        return r;
    if (domain != KIV_AF_UNIX && domain != KIV_AF_INET)
        return -KIV_EOPNOTSUPP;
    if (type != KIV_SOCK_STREAM && type != KIV_SOCK_DGRAM)
        return -KIV_ESOCKTNOSUPPORT;
    KivSockAddr lo = {};
    lo.family = KIV_AF_INET;
    lo.addr[0] = 127;
    lo.addr[3] = 1;
    KivSocket *a = nullptr, *b = nullptr, *l = nullptr;
    KivSockAddr an, bn;
    if (type == KIV_SOCK_DGRAM) {
        if ((r = open_host(&a, KIV_AF_INET, type, 0)) < 0 ||
            (r = open_host(&b, KIV_AF_INET, type, 0)) < 0 || (r = host_bind(a, &lo)) < 0 ||
            (r = host_bind(b, &lo)) < 0 || (r = host_name(a, &an, 0)) < 0 ||
            (r = host_name(b, &bn, 0)) < 0 || (r = host_connect(a, &bn)) < 0 ||
            (r = host_connect(b, &an)) < 0)
            goto fail;
    } else {
        if ((r = open_host(&l, KIV_AF_INET, type, 0)) < 0 || (r = host_bind(l, &lo)) < 0 ||
            (r = host_listen(l, 1)) < 0 || (r = host_name(l, &an, 0)) < 0 ||
            (r = open_host(&a, KIV_AF_INET, type, 0)) < 0)
            goto fail;
        // Made non-blocking for this one call, because the same thread still has to accept: the
        // connect may answer EINPROGRESS and be finished below.
        a->nonblocking = 1;
        r = host_connect(a, &an);
        a->nonblocking = 0;
        if (r < 0 && r != -KIV_EINPROGRESS)
            goto fail;
        if ((r = host_accept(l, &b, nullptr, 0)) < 0)
            goto fail;
        // Waits until the connecting end is usable too, so that neither end is handed out half
        // made. The listener has then done its work.
        if ((r = kiv_net_wait(a->fd, HOST_WRITABLE, 0)) < 0)
            goto fail;
        kiv_socket_unref(l);
        l = nullptr;
    }
    // Reports the domain the guest asked for, though the host sockets are IPv4.
    a->domain = b->domain = domain;
    out[0] = a;
    out[1] = b;
    return 0;
// Sockets not opened yet are still null, which kiv_socket_unref accepts.
fail:
    kiv_socket_unref(a);
    kiv_socket_unref(b);
    kiv_socket_unref(l);
    return r;
}

int kiv_socket_eventfd(KivSocket **out, uint64_t initial, int semaphore)
{
    *out = nullptr;
    int r = kiv_net_init();
    if (r)
        return r;
    return kiv_net_event_open(out, initial, semaphore);
}

// ---- public operations ----

int kiv_socket_bind(KivSocket *s, const KivSockAddr *a)
{
    // This and the calls below go through the socket's table, so host and emulated sockets look
    // alike to the caller. An operation a back end leaves null answers EOPNOTSUPP.
    return s->ops->bind ? s->ops->bind(s, a) : -KIV_EOPNOTSUPP;
}
int kiv_socket_connect(KivSocket *s, const KivSockAddr *a)
{
    return s->ops->connect ? s->ops->connect(s, a) : -KIV_EOPNOTSUPP;
}
int kiv_socket_listen(KivSocket *s, int backlog)
{
    return s->ops->listen ? s->ops->listen(s, backlog) : -KIV_EOPNOTSUPP;
}
int kiv_socket_accept(KivSocket *s, KivSocket **out, KivSockAddr *peer, int nonblocking)
{
    *out = nullptr;
    return s->ops->accept ? s->ops->accept(s, out, peer, nonblocking) : -KIV_EOPNOTSUPP;
}
int kiv_socket_shutdown(KivSocket *s, int how)
{
    return s->ops->shutdown ? s->ops->shutdown(s, how) : -KIV_EOPNOTSUPP;
}
int64_t kiv_socket_send(KivSocket *s, const void *data, size_t size, int flags,
                        const KivSockAddr *to)
{
    return s->ops->send ? s->ops->send(s, data, size, flags, to) : -KIV_EOPNOTSUPP;
}
int64_t kiv_socket_recv(KivSocket *s, void *buf, size_t size, int flags, KivSockAddr *from,
                        int *msg_flags)
{
    return s->ops->recv ? s->ops->recv(s, buf, size, flags, from, msg_flags) : -KIV_EOPNOTSUPP;
}
int kiv_socket_name(KivSocket *s, KivSockAddr *out)
{
    // Name and peer share one table entry; the last argument picks which, 0 for the local address
    // and 1 for the peer's.
    return s->ops->name ? s->ops->name(s, out, 0) : -KIV_EOPNOTSUPP;
}
int kiv_socket_peer(KivSocket *s, KivSockAddr *out)
{
    return s->ops->name ? s->ops->name(s, out, 1) : -KIV_EOPNOTSUPP;
}
int kiv_socket_setsockopt(KivSocket *s, int level, int name, const void *value, uint32_t size)
{
    return s->ops->setsockopt ? s->ops->setsockopt(s, level, name, value, size) : -KIV_EOPNOTSUPP;
}
int kiv_socket_getsockopt(KivSocket *s, int level, int name, void *value, uint32_t *size)
{
    return s->ops->getsockopt ? s->ops->getsockopt(s, level, name, value, size) : -KIV_EOPNOTSUPP;
}
int kiv_socket_readable_bytes(KivSocket *s, uint32_t *count)
{
    *count = 0;
    return s->ops->readable_bytes ? s->ops->readable_bytes(s, count) : -KIV_EOPNOTSUPP;
}

// ---- poll ----

// The layer's poll bits are Linux's: the host watches what was asked and reports back in
// the same numbering.
static const uint16_t POLL_KNOWN = KIV_POLLIN | KIV_POLLPRI | KIV_POLLOUT | KIV_POLLRDNORM |
                                   KIV_POLLRDBAND | KIV_POLLWRNORM | KIV_POLLWRBAND | KIV_POLLRDHUP;

// Polls host and emulated sockets together, along with the cancel pipe. Returns how many entries
// have events, 0 on timeout or a negative error. A timeout of 0 looks once and a negative one
// waits without end; entries without a socket report nothing.
int kiv_net_poll(KivPollEntry *e, int count, int timeout_ms)
{
    int r = kiv_net_init();
    if (r)
        return r;
    if (count < 0)
        return -KIV_EINVAL;
    struct pollfd stack_p[64];
    int stack_i[64];
    struct pollfd *p = stack_p;
    int *idx = stack_i;
    // One more slot than entries is needed for the cancel pipe: 63 entries still fit on the stack,
    // 64 go to the heap.
    if (count + 1 > 64) {
        p = (struct pollfd *)malloc(sizeof *p * (size_t)(count + 1));
        idx = (int *)malloc(sizeof *idx * (size_t)(count + 1));
        if (!p || !idx) {
            // Either allocation may have failed; free accepts the null one.
            free(p);
            free(idx);
            return -KIV_ENOMEM;
        }
    }
    int nh = 0, ready = 0;
    for (int i = 0; i < count; i++) {
        e[i].revents = 0;
        KivSocket *s = e[i].socket;
        if (!s)
            continue;
        short hev = (short)(e[i].events & POLL_KNOWN);
        // An emulated socket answers at once for the events it can judge itself and replaces hev
        // with what its descriptor should be watched for.
        if (s->ops->poll_ready) {
            e[i].revents = s->ops->poll_ready(s, e[i].events, &hev);
            if (e[i].revents)
                ready = 1;
        }
        if (s->fd >= 0) {
            p[nh] = {(int)s->fd, hev, 0};
            // Skipped entries leave gaps, so idx remembers which entry each host slot belongs to.
            idx[nh++] = i;
        }
    }
    // The pipe goes last and outside nhost, so its events are never copied into a guest's entry.
    int nhost = nh, cancel_at = -1;
    if (g_cancel[0] >= 0) {
        cancel_at = nh;
        p[nh++] = {(int)g_cancel[0], POLLIN, 0};
    }
    int64_t deadline = timeout_ms >= 1 ? kiv_net_now_us() + (int64_t)timeout_ms * 1000 : 0;
    int result;
    for (;;) {
        int wait;
        // With something ready already the host is still asked, without waiting, so that the
        // answer covers the other sockets too.
        if (ready || timeout_ms == 0)
            wait = 0;
        else if (timeout_ms < 0)
            wait = -1;
        else
            wait = wait_ms_until(deadline);
        int n;
        // An endless wait is taken in slices of 1000 ms, after which the loop starts again; a
        // limited one is measured against the deadline as usual.
        if (nhost == 0 && wait != 0) {
            // Nothing to watch but the cancel pipe: a sleep that the pipe still ends.
            n = poll(p, (nfds_t)nh, wait < 0 ? 1000 : wait);
        } else {
            n = poll(p, (nfds_t)nh, wait);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = kiv_net_host_error();
            break;
        }
        // Added to what poll_ready reported, not put in its place. Errors and hang-ups arrive here
        // even if they weren't asked for.
        for (int k = 0; k < nhost; k++)
            e[idx[k]].revents |= (uint16_t)p[k].revents;
        int cnt = 0;
        // Counts entries, not events: one socket both readable and writable adds 1.
        for (int i = 0; i < count; i++)
            cnt += e[i].revents != 0;
        if (cnt) {
            result = cnt;
            break;
        }
        // Checked after the sockets, so ready events are still delivered when a cancel comes in at
        // the same time.
        if (cancel_at >= 0 && p[cancel_at].revents) {
            result = -KIV_EINTR;
            break;
        }
        // Only a pass that didn't wait may end in a timeout; after a longer one the loop looks at
        // the clock again.
        if (wait == 0) {
            result = 0;
            break;
        }
    }
    if (p != stack_p) {
        free(p);
        free(idx);
    }
    return result;
}
