// The host socket layer: the one way the network services reach the host network.
//
// BSD-style sockets whose constants and error numbers are Linux's numbering, behind a
// per-socket operations table, so that sockets the host cannot give (an ICMP echo socket
// without the privilege for one, an eventfd) are emulated back ends polled together with
// real ones. Nothing here knows about the console.
//
// Invariants:
// - Operations answer 0 or a non-negative count, or minus a KIV_E value.
// - Host sockets are always non-blocking at the host; a guest-visible blocking socket
//   blocks in the layer's own waits, which have deadlines and wake on the cancel pipe.
// - A socket is reference counted; callers hold a reference for the whole operation, so a
//   concurrent close only drops the table's reference.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

typedef intptr_t KivHostFd; // a host descriptor, -1 = none

enum {
    KIV_EPERM = 1,
    KIV_ENOENT = 2,
    KIV_ESRCH = 3,
    KIV_EINTR = 4,
    KIV_EIO = 5,
    KIV_ENXIO = 6,
    KIV_E2BIG = 7,
    KIV_EBADF = 9,
    KIV_ECHILD = 10,
    KIV_EAGAIN = 11,
    KIV_ENOMEM = 12,
    KIV_EACCES = 13,
    KIV_EFAULT = 14,
    KIV_EBUSY = 16,
    KIV_EEXIST = 17,
    KIV_ENODEV = 19,
    KIV_ENOTDIR = 20,
    KIV_EISDIR = 21,
    KIV_EINVAL = 22,
    KIV_ENFILE = 23,
    KIV_EMFILE = 24,
    KIV_ENOTTY = 25,
    KIV_EFBIG = 27,
    KIV_ENOSPC = 28,
    KIV_ESPIPE = 29,
    KIV_EROFS = 30,
    KIV_EPIPE = 32,
    KIV_ERANGE = 34,
    KIV_ENAMETOOLONG = 36,
    KIV_ENOSYS = 38,
    KIV_ELOOP = 40,
    KIV_ENOMSG = 42,
    KIV_EOVERFLOW = 75,
    KIV_EILSEQ = 84,
    KIV_ENOTSOCK = 88,
    KIV_EDESTADDRREQ = 89,
    KIV_EMSGSIZE = 90,
    KIV_EPROTOTYPE = 91,
    KIV_ENOPROTOOPT = 92,
    KIV_EPROTONOSUPPORT = 93,
    KIV_ESOCKTNOSUPPORT = 94,
    KIV_EOPNOTSUPP = 95,
    KIV_EPFNOSUPPORT = 96,
    KIV_EAFNOSUPPORT = 97,
    KIV_EADDRINUSE = 98,
    KIV_EADDRNOTAVAIL = 99,
    KIV_ENETDOWN = 100,
    KIV_ENETUNREACH = 101,
    KIV_ENETRESET = 102,
    KIV_ECONNABORTED = 103,
    KIV_ECONNRESET = 104,
    KIV_ENOBUFS = 105,
    KIV_EISCONN = 106,
    KIV_ENOTCONN = 107,
    KIV_ESHUTDOWN = 108,
    KIV_ETOOMANYREFS = 109,
    KIV_ETIMEDOUT = 110,
    KIV_ECONNREFUSED = 111,
    KIV_EHOSTDOWN = 112,
    KIV_EHOSTUNREACH = 113,
    KIV_EALREADY = 114,
    KIV_EINPROGRESS = 115,
    KIV_ESTALE = 116,
    KIV_EDQUOT = 122,
    KIV_ECANCELED = 125,
};

enum { KIV_AF_UNSPEC = 0, KIV_AF_UNIX = 1, KIV_AF_INET = 2, KIV_AF_INET6 = 10 };
enum {
    KIV_SOCK_STREAM = 1,
    KIV_SOCK_DGRAM = 2,
    KIV_SOCK_RAW = 3,
    KIV_SOCK_RDM = 4,
    KIV_SOCK_SEQPACKET = 5,
};
enum { KIV_SOL_IP = 0, KIV_SOL_SOCKET = 1, KIV_SOL_TCP = 6, KIV_SOL_UDP = 17, KIV_SOL_IPV6 = 41 };
enum {
    KIV_SO_DEBUG = 1,
    KIV_SO_REUSEADDR = 2,
    KIV_SO_TYPE = 3,
    KIV_SO_ERROR = 4,
    KIV_SO_DONTROUTE = 5,
    KIV_SO_BROADCAST = 6,
    KIV_SO_SNDBUF = 7,
    KIV_SO_RCVBUF = 8,
    KIV_SO_KEEPALIVE = 9,
    KIV_SO_OOBINLINE = 10,
    KIV_SO_LINGER = 13,
    KIV_SO_REUSEPORT = 15,
    KIV_SO_RCVLOWAT = 18,
    KIV_SO_SNDLOWAT = 19,
    KIV_SO_RCVTIMEO = 20,
    KIV_SO_SNDTIMEO = 21,
    KIV_SO_ACCEPTCONN = 30,
    KIV_SO_PROTOCOL = 38,
    KIV_SO_DOMAIN = 39,
    KIV_SO_NOSIGPIPE = 0x7F00,
};
enum {
    KIV_IP_TOS = 1,
    KIV_IP_TTL = 2,
    KIV_IP_HDRINCL = 3,
    KIV_IP_MULTICAST_IF = 32,
    KIV_IP_MULTICAST_TTL = 33,
    KIV_IP_MULTICAST_LOOP = 34,
    KIV_IP_ADD_MEMBERSHIP = 35,
    KIV_IP_DROP_MEMBERSHIP = 36,
};
enum {
    KIV_IPV6_UNICAST_HOPS = 16,
    KIV_IPV6_MULTICAST_IF = 17,
    KIV_IPV6_MULTICAST_HOPS = 18,
    KIV_IPV6_MULTICAST_LOOP = 19,
    KIV_IPV6_JOIN_GROUP = 20,
    KIV_IPV6_LEAVE_GROUP = 21,
    KIV_IPV6_V6ONLY = 26,
};
enum {
    KIV_TCP_NODELAY = 1,
    KIV_TCP_MAXSEG = 2,
    KIV_TCP_KEEPIDLE = 4,
    KIV_TCP_KEEPINTVL = 5,
    KIV_TCP_KEEPCNT = 6,
};
enum {
    KIV_MSG_OOB = 1,
    KIV_MSG_PEEK = 2,
    KIV_MSG_DONTROUTE = 4,
    KIV_MSG_CTRUNC = 8,
    KIV_MSG_TRUNC = 32,
    KIV_MSG_DONTWAIT = 64,
    KIV_MSG_EOR = 128,
    KIV_MSG_WAITALL = 256,
    KIV_MSG_NOSIGNAL = 16384,
};
enum {
    KIV_POLLIN = 1,
    KIV_POLLPRI = 2,
    KIV_POLLOUT = 4,
    KIV_POLLERR = 8,
    KIV_POLLHUP = 16,
    KIV_POLLNVAL = 32,
    KIV_POLLRDNORM = 64,
    KIV_POLLRDBAND = 128,
    KIV_POLLWRNORM = 256,
    KIV_POLLWRBAND = 512,
    KIV_POLLRDHUP = 8192,
};
enum {
    KIV_EAI_ADDRFAMILY = 1,
    KIV_EAI_AGAIN = 2,
    KIV_EAI_BADFLAGS = 3,
    KIV_EAI_FAIL = 4,
    KIV_EAI_FAMILY = 5,
    KIV_EAI_MEMORY = 6,
    KIV_EAI_NODATA = 7,
    KIV_EAI_NONAME = 8,
    KIV_EAI_SERVICE = 9,
    KIV_EAI_SOCKTYPE = 10,
    KIV_EAI_SYSTEM = 11,
    KIV_EAI_BADHINTS = 12,
    KIV_EAI_PROTOCOL = 13,
    KIV_EAI_OVERFLOW = 14,
};
enum {
    KIV_AI_PASSIVE = 1,
    KIV_AI_CANONNAME = 2,
    KIV_AI_NUMERICHOST = 4,
    KIV_AI_NUMERICSERV = 8,
    KIV_AI_ALL = 256,
    KIV_AI_ADDRCONFIG = 1024,
    KIV_AI_V4MAPPED = 2048,
};
enum {
    KIV_NI_NOFQDN = 1,
    KIV_NI_NUMERICHOST = 2,
    KIV_NI_NAMEREQD = 4,
    KIV_NI_NUMERICSERV = 8,
    KIV_NI_DGRAM = 16,
};
enum { KIV_SHUT_RD = 0, KIV_SHUT_WR = 1, KIV_SHUT_RDWR = 2 };
enum {
    KIV_IPPROTO_IP = 0,
    KIV_IPPROTO_ICMP = 1,
    KIV_IPPROTO_TCP = 6,
    KIV_IPPROTO_UDP = 17,
    KIV_IPPROTO_ICMPV6 = 58,
    KIV_IPPROTO_RAW = 255,
};

struct KivSockAddr {
    uint16_t family; // KIV_AF_
    uint16_t port;   // network byte order
    uint32_t flowinfo;
    uint8_t addr[16]; // IPv4 in the first 4 bytes, network order
    uint32_t scope_id;
};

struct KivAddrInfo {
    int flags, family, socktype, protocol;
    KivSockAddr addr;
    char *canonname; // heap, or null
    KivAddrInfo *next;
};

struct KivSocket;

struct KivPollEntry {
    KivSocket *socket; // or null: the entry stays without events
    KivHostFd host_fd; // callers set -1; not read
    uint16_t events, revents;
};

struct KivTimeval {
    int64_t sec, usec;
};
struct KivLinger {
    int32_t onoff, linger;
};
struct KivIpMreq {
    uint8_t multiaddr[4], interface[4];
};
struct KivIpv6Mreq {
    uint8_t multiaddr[16];
    uint32_t ifindex;
};

struct KivSocketOps {
    void (*destroy)(KivSocket *s);
    int (*bind)(KivSocket *s, const KivSockAddr *a);
    int (*connect)(KivSocket *s, const KivSockAddr *a);
    int (*listen)(KivSocket *s, int backlog);
    int (*accept)(KivSocket *s, KivSocket **out, KivSockAddr *peer, int nonblocking);
    int (*shutdown)(KivSocket *s, int how);
    int64_t (*send)(KivSocket *s, const void *data, size_t size, int flags, const KivSockAddr *to);
    int64_t (*recv)(KivSocket *s, void *buf, size_t size, int flags, KivSockAddr *from,
                    int *msg_flags);
    int (*name)(KivSocket *s, KivSockAddr *out, int peer);
    int (*setsockopt)(KivSocket *s, int level, int name, const void *value, uint32_t size);
    int (*getsockopt)(KivSocket *s, int level, int name, void *value, uint32_t *size);
    int (*readable_bytes)(KivSocket *s, uint32_t *count);
    // Ready layer events known without the host; may change the host events to watch.
    uint16_t (*poll_ready)(KivSocket *s, uint16_t events, short *host_events);
};

struct KivSocket {
    const KivSocketOps *ops;
    KivHostFd fd; // host socket, or the readable-while-data-waits end of an emulation
    int domain, type, protocol;
    int nonblocking;                  // as the guest sees it
    int64_t rcvtimeo_us, sndtimeo_us; // 0 or less: none
    int refs;                         // atomic
    void *impl;                       // back-end state; null for host sockets
};

// An exclusive lock of the back ends.
struct KivLock {
    pthread_mutex_t m;
};
void kiv_lock_init(KivLock *l);
void kiv_lock(KivLock *l);
void kiv_unlock(KivLock *l);
void kiv_lock_destroy(KivLock *l);

extern const KivSocketOps g_host_ops, g_icmp_ops, g_event_ops;

// Start-up and utilities.
int kiv_net_init(void);
void kiv_net_set_log(void (*hook)(const char *line));
void kiv_net_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int kiv_net_thread(void (*fn)(void *), void *arg);
int64_t kiv_net_now_us(void);
void kiv_net_sleep_us(int64_t us);
int64_t kiv_net_deadline(int64_t timeout_us);
int kiv_net_wait(KivHostFd fd, short host_events, int64_t timeout_us);
int kiv_net_wait_until(KivHostFd fd, short host_events, int64_t deadline_us);
int kiv_net_errno_from_host(int code);
int kiv_net_host_error(void);
int kiv_net_close_fd(KivHostFd fd);
int kiv_net_set_host_nonblocking(KivHostFd fd);
int kiv_notifier_open(KivHostFd pair[2]);
void kiv_notifier_signal(KivHostFd write_end);
void kiv_notifier_drain(KivHostFd read_end);
void kiv_net_cancel(void);
void kiv_net_restart(void);
int kiv_net_domain_to_host(int domain);
int kiv_net_domain_from_host(int domain);
int kiv_net_socktype_to_host(int type);
int kiv_net_socktype_from_host(int type);
int kiv_net_addr_to_host(const KivSockAddr *a, void *storage128, uint32_t *len);
int kiv_net_addr_from_host(const void *host, uint32_t len, KivSockAddr *out);
uint16_t kiv_net_checksum(const void *data, size_t size, uint32_t initial);

// Back-end support.
KivSocket *kiv_net_socket_new(const KivSocketOps *ops, KivHostFd fd, int domain, int type,
                              int protocol);
int kiv_net_sockopt_kept(int level, int name);
int kiv_net_host_setsockopt(KivSocket *s, int level, int name, const void *value, uint32_t size);
int kiv_net_host_getsockopt(KivSocket *s, int level, int name, void *value, uint32_t *size);

// Public socket operations.
int kiv_socket_open(KivSocket **out, int domain, int type, int protocol);
int kiv_socket_pair(KivSocket *out[2], int domain, int type, int protocol);
int kiv_socket_eventfd(KivSocket **out, uint64_t initial, int semaphore);
KivSocket *kiv_socket_ref(KivSocket *s);
void kiv_socket_unref(KivSocket *s);
int kiv_socket_domain(const KivSocket *s);
int kiv_socket_type(const KivSocket *s);
int kiv_socket_protocol(const KivSocket *s);
int kiv_socket_nonblocking(const KivSocket *s);
int kiv_socket_emulated(const KivSocket *s);
int kiv_socket_set_nonblocking(KivSocket *s, int on);
int kiv_socket_bind(KivSocket *s, const KivSockAddr *a);
int kiv_socket_connect(KivSocket *s, const KivSockAddr *a);
int kiv_socket_listen(KivSocket *s, int backlog);
int kiv_socket_accept(KivSocket *s, KivSocket **out, KivSockAddr *peer, int nonblocking);
int kiv_socket_shutdown(KivSocket *s, int how);
int64_t kiv_socket_send(KivSocket *s, const void *data, size_t size, int flags,
                        const KivSockAddr *to);
int64_t kiv_socket_recv(KivSocket *s, void *buf, size_t size, int flags, KivSockAddr *from,
                        int *msg_flags);
int kiv_socket_name(KivSocket *s, KivSockAddr *out);
int kiv_socket_peer(KivSocket *s, KivSockAddr *out);
int kiv_socket_setsockopt(KivSocket *s, int level, int name, const void *value, uint32_t size);
int kiv_socket_getsockopt(KivSocket *s, int level, int name, void *value, uint32_t *size);
int kiv_socket_readable_bytes(KivSocket *s, uint32_t *count);
int kiv_net_poll(KivPollEntry *entries, int count, int timeout_ms);

// The emulated back ends (emulated.cpp).
int kiv_net_icmp_open(KivSocket **out, int domain, int type, int protocol);
int kiv_net_event_open(KivSocket **out, uint64_t initial, int semaphore);

// Host interfaces and the resolver (resolver.cpp).
struct KivNetInterface {
    char name[64];
    uint8_t ip[4], mask[4], gateway[4]; // network order
    int wireless;
};
int kiv_net_interfaces(KivNetInterface *out, int max);
int kiv_net_primary_interface(KivNetInterface *out);
int kiv_net_dns_servers(uint8_t (*out)[4], int max, char *text, size_t text_size);
int kiv_net_parse_ipv4(const char *text, uint8_t out[4]);
int kiv_net_getaddrinfo(const char *host, const char *service, const KivAddrInfo *hints,
                        KivAddrInfo **out);
void kiv_net_freeaddrinfo(KivAddrInfo *list);
int kiv_net_getnameinfo(const KivSockAddr *a, char *host, size_t host_size, char *serv,
                        size_t serv_size, int flags);
const char *kiv_net_gai_strerror(int code);
