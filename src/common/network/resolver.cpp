// The host's network as the layer describes it: usable interfaces (from getifaddrs, with
// gateways from the kernel's routing table), the primary one, the DNS servers of
// /etc/resolv.conf, and getaddrinfo/getnameinfo with glibc's flag bits and error codes
// translated to the layer's. Everything runs on the caller's thread and keeps no state.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "common/network/socket.h"

// Connecting a datagram socket sends nothing; it only asks the host which interface
// public traffic would leave by.
static const uint8_t k_route_probe[4] = {9, 9, 9, 9};

// The kernel gives an interface this sysfs directory when it has wireless extensions, so its
// presence is the whole test.
static int wireless(const char *ifname)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s/wireless", ifname);
    struct stat st;
    return stat(path, &st) == 0;
}

// The default gateway of an interface from /proc/net/route (destination 0).
static void gateway_of(const char *ifname, uint8_t out[4])
{
    memset(out, 0, 4);
    FILE *f = fopen("/proc/net/route", "r");
    if (!f)
        return;
    char line[256];
    // The first line holds the column titles and is thrown away.
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return;
    }
    while (fgets(line, sizeof line, f)) {
        char name[64];
        unsigned dest, gw, flags;
        if (sscanf(line, "%63s %x %x %x", name, &dest, &gw, &flags) != 4)
            continue;
        if (strcmp(name, ifname) == 0 && dest == 0 && (flags & 2)) {
            memcpy(out, &gw, 4); // the file prints the address in host order of the bytes
            break;
        }
    }
    fclose(f);
}

// Fills out with up to max running, non-loopback IPv4 interfaces and returns how many. When
// several exist, the one that carries public traffic is moved to the front, which
// kiv_net_primary_interface relies on. Failure to list them counts as none.
int kiv_net_interfaces(KivNetInterface *out, int max)
{
    if (max <= 0 || kiv_net_init() != 0)
        return 0;
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return 0;
    int n = 0;
    for (struct ifaddrs *i = list; i && n < max; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        // One entry per interface: its first IPv4 address.
        int seen = 0;
        // getifaddrs lists one entry per address, so an interface with two IPv4 addresses turns up
        // twice.
        for (int k = 0; k < n; k++)
            if (strncmp(out[k].name, i->ifa_name, 63) == 0)
                seen = 1;
        if (seen)
            continue;
        KivNetInterface *e = &out[n++];
        memset(e, 0, sizeof *e);
        memcpy(e->ip, &((sockaddr_in *)i->ifa_addr)->sin_addr, 4);
        if (i->ifa_netmask)
            memcpy(e->mask, &((sockaddr_in *)i->ifa_netmask)->sin_addr, 4);
        snprintf(e->name, sizeof e->name, "%s", i->ifa_name);
        gateway_of(i->ifa_name, e->gateway);
        e->wireless = wireless(i->ifa_name);
    }
    freeifaddrs(list);
    // With a single interface there is nothing to order. If any step of the probe fails, the
    // host's own order stays.
    if (n >= 2) {
        KivSocket *s;
        if (kiv_socket_open(&s, KIV_AF_INET, KIV_SOCK_DGRAM, KIV_IPPROTO_UDP) == 0) {
            KivSockAddr a = {};
            a.family = KIV_AF_INET;
            a.port = htons(53);
            memcpy(a.addr, k_route_probe, 4);
            KivSockAddr me;
            // Once connected, the socket's local address is the one the host's routing picked; all
            // zeros means it picked none.
            if (kiv_socket_connect(s, &a) == 0 && kiv_socket_name(s, &me) == 0 &&
                memcmp(me.addr, "\0\0\0\0", 4) != 0) {
                // Starts at 1 because a match at 0 is already in place. The two entries trade
                // places, so none is lost.
                for (int k = 1; k < n; k++)
                    if (memcmp(out[k].ip, me.addr, 4) == 0) {
                        KivNetInterface t = out[0];
                        out[0] = out[k];
                        out[k] = t;
                        break;
                    }
            }
            kiv_socket_unref(s);
        }
    }
    return n;
}

// Considers the first 16 interfaces at most and answers ENETDOWN when there are none.
int kiv_net_primary_interface(KivNetInterface *out)
{
    KivNetInterface list[16];
    if (kiv_net_interfaces(list, 16) < 1)
        return -KIV_ENETDOWN;
    *out = list[0];
    return 0;
}

// Returns 1 on success and 0 otherwise, null text included; out is written only on success. The
// bytes are in network order.
int kiv_net_parse_ipv4(const char *text, uint8_t out[4])
{
    struct in_addr a;
    // inet_pton takes exactly four dotted decimal parts, nothing else.
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return 0;
    memcpy(out, &a, 4);
    return 1;
}

// Reports the servers in two forms: IPv4 ones as bytes in out, up to max, and IPv4 and IPv6 ones
// as resolv.conf lines in text. The return value counts the entries in out alone, so a host with
// only IPv6 servers gives 0 with text filled.
int kiv_net_dns_servers(uint8_t (*out)[4], int max, char *text, size_t text_size)
{
    // Emptied first, because the loop appends at strlen(text) and a missing file must leave an
    // empty string.
    if (text && text_size)
        text[0] = 0;
    FILE *f = fopen("/etc/resolv.conf", "r");
    if (!f)
        return 0;
    int n = 0;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char addr[128];
        if (sscanf(line, " nameserver %127s", addr) != 1)
            continue;
        // A scoped IPv6 address ("fe80::1%eth0") is kept whole in the text form.
        uint8_t v4[4];
        struct in6_addr v6;
        int is4 = kiv_net_parse_ipv4(addr, v4);
        char bare[128];
        // inet_pton refuses a scope suffix, so the check is made on a copy cut at the percent
        // sign: fe80::1%eth0 is tested as fe80::1.
        snprintf(bare, sizeof bare, "%s", addr);
        char *pct = strchr(bare, '%');
        if (pct)
            *pct = 0;
        if (!is4 && inet_pton(AF_INET6, bare, &v6) != 1)
            continue;
        if (is4 && n < max)
            memcpy(out[n++], v4, 4);
        if (text && text_size) {
            size_t cur = strlen(text), al = strlen(addr);
            if (cur + al + 13 < text_size && !strstr(text, addr))
                snprintf(text + cur, text_size - cur, "nameserver %s\n", addr);
        }
    }
    fclose(f);
    return n;
}

// ---- resolver ----

static const struct {
    int kiv, host;
} k_ai_flags[] = {
    {KIV_AI_PASSIVE, AI_PASSIVE},
    {KIV_AI_CANONNAME, AI_CANONNAME},
    {KIV_AI_NUMERICHOST, AI_NUMERICHOST},
    {KIV_AI_NUMERICSERV, AI_NUMERICSERV},
    {KIV_AI_ALL, AI_ALL},
    {KIV_AI_ADDRCONFIG, AI_ADDRCONFIG},
    {KIV_AI_V4MAPPED, AI_V4MAPPED},
};

// The same for kiv_net_getnameinfo.
static const struct {
    int kiv, host;
} k_ni_flags[] = {
    {KIV_NI_NOFQDN, NI_NOFQDN},     {KIV_NI_NUMERICHOST, NI_NUMERICHOST},
    {KIV_NI_NAMEREQD, NI_NAMEREQD}, {KIV_NI_NUMERICSERV, NI_NUMERICSERV},
    {KIV_NI_DGRAM, NI_DGRAM},
};

// Codes without a counterpart become KIV_EAI_FAIL, so the caller never sees a raw host number.
static int eai_from_host(int e)
{
    switch (e) {
    case 0: return 0;
    case EAI_MEMORY: return KIV_EAI_MEMORY;
    case EAI_BADFLAGS: return KIV_EAI_BADFLAGS;
    case EAI_SOCKTYPE: return KIV_EAI_SOCKTYPE;
    case EAI_FAMILY: return KIV_EAI_FAMILY;
    case EAI_SERVICE: return KIV_EAI_SERVICE;
    case EAI_NONAME: return KIV_EAI_NONAME;
    case EAI_AGAIN: return KIV_EAI_AGAIN;
    case EAI_NODATA: return KIV_EAI_NODATA;
    case EAI_ADDRFAMILY: return KIV_EAI_ADDRFAMILY;
    case EAI_OVERFLOW: return KIV_EAI_OVERFLOW;
    case EAI_SYSTEM: return KIV_EAI_SYSTEM;
    default: return KIV_EAI_FAIL;
    }
}

// Copies the entries whose protocol is UDP, or those whose protocol isn't, to the end of the
// layer's list. tail points at the link to fill next and moves on with each node, so a second call
// carries on where the first stopped.
static void append(KivAddrInfo ***tail, const struct addrinfo *list, int udp, int *first)
{
    for (const struct addrinfo *h = list; h; h = h->ai_next) {
        if ((h->ai_protocol == IPPROTO_UDP) != (udp != 0))
            continue;
        KivSockAddr a;
        // Entries that aren't IPv4 or IPv6, or that can't be converted, are skipped rather than
        // failing the lookup.
        if (!h->ai_addr || kiv_net_addr_from_host(h->ai_addr, h->ai_addrlen, &a) < 0 ||
            (a.family != KIV_AF_INET && a.family != KIV_AF_INET6))
            continue;
        KivAddrInfo *n = (KivAddrInfo *)calloc(1, sizeof *n);
        if (!n)
            return;
        n->family = a.family;
        n->socktype = kiv_net_socktype_from_host(h->ai_socktype);
        n->protocol = h->ai_protocol;
        n->addr = a;
        // The host puts the canonical name on its first entry, which this pass may have filtered
        // out. It is therefore read from list, not h, and given to the first node made in either
        // pass.
        if (*first && list->ai_canonname)
            n->canonname = strdup(list->ai_canonname);
        *first = 0;
        **tail = n;
        *tail = &n->next;
    }
}

int kiv_net_getaddrinfo(const char *host, const char *service, const KivAddrInfo *hints,
                        KivAddrInfo **out)
{
    *out = nullptr;
    if (kiv_net_init() != 0)
        return KIV_EAI_FAIL;
    // Without hints hp stays null, which lets glibc use its own default flags; a zeroed structure
    // would mean something else.
    struct addrinfo hh = {}, *hp = nullptr;
    if (hints) {
        for (auto &f : k_ai_flags)
            if (hints->flags & f.kiv)
                hh.ai_flags |= f.host;
        int fam = kiv_net_domain_to_host(hints->family);
        if (fam < 0)
            return KIV_EAI_FAMILY;
        hh.ai_family = fam;
        if (hints->socktype) {
            int t = kiv_net_socktype_to_host(hints->socktype);
            if (t < 0)
                return KIV_EAI_SOCKTYPE;
            hh.ai_socktype = t;
        }
        hh.ai_protocol = hints->protocol;
        hp = &hh;
    }
    // Empty strings count as absent. With both absent the host answers EAI_NONAME.
    if (host && !*host)
        host = nullptr;
    if (service && !*service)
        service = nullptr;
    struct addrinfo *res = nullptr;
    int e = getaddrinfo(host, service, hp, &res);
    if (e != 0)
        return eai_from_host(e);
    KivAddrInfo *head = nullptr, **tail = &head;
    int first = 1;
    // Two passes put UDP entries last: TCP, UDP, raw from the host comes out as TCP, raw, UDP,
    // each group in the host's order.
    append(&tail, res, 0, &first);
    append(&tail, res, 1, &first);
    freeaddrinfo(res);
    // The host may succeed with nothing the layer can express, and success must come with at least
    // one entry.
    if (!head)
        return KIV_EAI_NODATA;
    *out = head;
    return 0;
}

// Frees a list built by kiv_net_getaddrinfo. The next link is read before its node goes, and a
// null list or canonical name does no harm.
void kiv_net_freeaddrinfo(KivAddrInfo *list)
{
    while (list) {
        KivAddrInfo *n = list->next;
        free(list->canonname);
        free(list);
        list = n;
    }
}

int kiv_net_getnameinfo(const KivSockAddr *a, char *host, size_t host_size, char *serv,
                        size_t serv_size, int flags)
{
    if (kiv_net_init() != 0)
        return KIV_EAI_FAIL;
    // kiv_net_addr_to_host clears 128 bytes of its storage, so this buffer can't be smaller.
    uint8_t st[128];
    uint32_t len;
    // Family 0 is refused here because the conversion accepts it, for the sake of connect.
    if (a->family == 0 || kiv_net_addr_to_host(a, st, &len) < 0)
        return KIV_EAI_FAMILY;
    int hf = 0;
    for (auto &f : k_ni_flags)
        if (flags & f.kiv)
            hf |= f.host;
    // A null buffer is passed with size 0, which tells the host that this half isn't wanted.
    int e = getnameinfo((sockaddr *)st, len, host, host ? (socklen_t)host_size : 0, serv,
                        serv ? (socklen_t)serv_size : 0, hf);
    return eai_from_host(e);
}

// The code is the index into the table, so the strings must stay in the order of the layer's codes
// 0 to 14.
const char *kiv_net_gai_strerror(int code)
{
    static const char *const k[] = {
        "Success",
        "Address family for hostname not supported",
        "Temporary failure in name resolution",
        "Invalid value for ai_flags",
        "Non-recoverable failure in name resolution",
        "ai_family not supported",
        "Memory allocation failure",
        "No address associated with hostname",
        "hostname nor servname provided, or not known",
        "servname not supported for ai_socktype",
        "ai_socktype not supported",
        "System error returned in errno",
        "Invalid value for hints",
        "Resolved protocol is unknown",
        "Argument buffer overflow",
    };
    return code >= 0 && code <= 14 ? k[code] : "Unknown error";
}
