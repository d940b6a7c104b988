// The name-resolution services: the resolver "sfdnsres" (host by name and by address,
// address information, error texts) and the name-server directory "nsd:u" / "nsd:a".
//
// Every lookup goes through `lookup`: known online-service domains are refused first
// (whatever the setting `network`), then the offline rule (only empty names, "localhost"
// and IPv4 literals while offline), and only then the host resolver. Replies are written
// in the console's formats, big-endian, one whole field at a time: a buffer too small
// gets a prefix of complete fields, and the reported size says how much.
#include <strings.h>
#include <string.h>

#include <algorithm>

#include "common/network/socket.h"
#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/network/network.h"
#include "nx/hle/services/service.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"

// Answers a guest's name lookups from the host's resolver and packs the results into guest
// buffers. Each dispatcher checks the request's shape first, then a reply function copies the
// guest's text into host arrays, resolves it, serialises the result through `Ser` and hands back a
// size. Resolver results (`g`) are turned into the two guest error numbers by `h_errno_of` and
// `errno_of`. The directory dispatcher at the end resolves nothing: it echoes names and gives
// fixed answers. Nothing in this code is kept between calls, so commands may arrive in any order.
enum {
    NETDB_INTERNAL = -1,
    NETDB_SUCCESS = 0,
    NETDB_HOST_NOT_FOUND = 1,
    NETDB_TRY_AGAIN = 2,
    NETDB_NO_RECOVERY = 3
};

// Online services the game must not reach: the console maker's own (its main domain under
// many country endings and its network-service domains) and other game and account
// services. A name is blocked when it is one of these or a sub-domain of one.
static const char *const k_blocked[39] = {
    "nintendo.com",     "nintendo.net",        "nintendo.co.jp",     "nintendo.jp",
    "nintendo.de",      "nintendo.fr",         "nintendo.es",        "nintendo.it",
    "nintendo.nl",      "nintendo.be",         "nintendo.at",        "nintendo.ch",
    "nintendo.pt",      "nintendo.ru",         "nintendo.eu",        "nintendo.co.uk",
    "nintendo.com.au",  "nintendo.co.nz",      "nintendo.co.kr",     "nintendo.com.hk",
    "nintendo.tw",      "nintendo.cn",         "nintendo.ca",        "nintendo.com.br",
    "nintendo.com.mx",  "nintendo-europe.com", "nintendoswitch.com", "nintendoswitch.cn",
    "nintendowifi.net", "nintendo.co.za",      "xboxlive.com",       "playstation.net",
    "playstation.com",  "steampowered.com",    "steamcommunity.com", "epicgames.com",
    "ea.com",           "ubisoft.com",         "battle.net",
};

// Case is ignored. The dot test keeps a longer name that merely ends in the same letters from
// matching: against a 6-character entry, a 10-character name is refused only if its character at
// index 3 is '.' and the last 6 match.
static int blocked(const char *host)
{
    size_t hl = strlen(host);
    for (const char *d : k_blocked) {
        size_t dl = strlen(d);
        if (hl == dl && strcasecmp(host, d) == 0)
            return 1;
        if (hl > dl && host[hl - dl - 1] == '.' && strcasecmp(host + hl - dl, d) == 0)
            return 1;
    }
    return 0;
}

// Being online accepts every name, so the later tests matter only offline. `v4` is scratch space:
// only the success of the parse counts, and the bytes are dropped.
static int resolvable(const char *host)
{
    uint8_t v4[4];
    return network_online() || !*host || strcasecmp(host, "localhost") == 0 ||
           kiv_net_parse_ipv4(host, v4);
}

// On success the caller owns `*out` and must release it with `kiv_net_freeaddrinfo`. The two
// refusals leave it null and give the same code, so the game cannot tell a blocked name from a
// missing connection.
static int lookup(const char *host, const char *service, int socktype, int protocol, int flags,
                  KivAddrInfo **out)
{
    *out = nullptr;
    if (blocked(host)) {
        logf_(1, "sfdnsres: %s is blocked, answering EAI_AGAIN\n", host);
        return KIV_EAI_AGAIN;
    }
    if (!resolvable(host))
        return KIV_EAI_AGAIN;
    KivAddrInfo hints = {};
    // Only the low four flag bits of the guest's value go on to the host: 0x1F becomes 0xF.
    hints.flags = flags & 0xF;
    // The family is fixed whatever the guest asks for, because the reply writers copy exactly 4
    // address bytes per result.
    hints.family = KIV_AF_INET;
    hints.socktype = socktype;
    hints.protocol = protocol;
    // Empty texts become null pointers, which is how getaddrinfo-style calls express "not given".
    int r = kiv_net_getaddrinfo(*host ? host : nullptr, service && *service ? service : nullptr,
                                &hints, out);
    if (r)
        logf_(1, "sfdnsres: %s: %s\n", host, kiv_net_gai_strerror(r));
    return r;
}

// Result 9 counts as success here; a failure of that kind can then show only through `errno_of` or
// the raw result. Codes other than 0, 2 and 9 all collapse into "host not found".
static int h_errno_of(int g)
{
    if (g == 0 || g == 9)
        return NETDB_SUCCESS;
    if (g == 2)
        return NETDB_TRY_AGAIN;
    return NETDB_HOST_NOT_FOUND;
}

// Only a bad service name sets an errno; other failures report 0 here and are told apart by the
// other error words.
static int errno_of(int g)
{
    return g == KIV_EAI_SERVICE ? KIV_EINVAL : 0;
}

// ---- guest buffers and the serialiser ----

static IpcBuf in_buf(IpcCtx *c, int i)
{
    // The same index is passed for both descriptor kinds, so callers need not know which kind the
    // guest used; `out_buf` does the same for output.
    return ipc_buf_auto(c->a, c->na, i, c->x, c->nx, i);
}

static IpcBuf out_buf(IpcCtx *c, int i)
{
    return ipc_buf_auto(c->b, c->nb, i, c->c, c->nc, i);
}

// The first min(size, max) bytes of a guest buffer as a NUL-terminated text.
static void guest_text(IpcBuf b, char *out, size_t max)
{
    // `out` must have room for `max` + 1 bytes, as the terminator can land at `out[max]`; hence
    // callers pass 255 for a 256-byte array. A null address or zero size gives an empty text.
    uint64_t n = std::min<uint64_t>(b.size, max);
    out[0] = 0;
    if (!b.addr || !n || !guest_read(b.addr, out, n))
        return;
    out[n] = 0;
}

// Built in host memory, then copied to the guest in one step.
struct Ser {
    uint8_t *p;
    uint64_t cap, end;
    int stopped; // a field did not fit: nothing after it is written
};

// `stopped` is sticky on purpose. With `cap` 10 and `end` 8, a 4-byte field is refused; a 2-byte
// field after it would fit, but writing it would put it where the reader expects the missing one.
static void put(Ser *s, const void *src, uint64_t n)
{
    if (s->stopped || s->end + n > s->cap) {
        s->stopped = 1;
        return;
    }
    memcpy(s->p + s->end, src, n);
    s->end += n;
}

static void put_be16(Ser *s, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    put(s, b, 2);
}

static void put_be32(Ser *s, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    put(s, b, 4);
}

// Writes the bytes last to first, so 1, 2, 3, 4 go out as 4, 3, 2, 1. `n` must not exceed 16, the
// size of the scratch array.
static void put_reversed(Ser *s, const uint8_t *src, int n)
{
    uint8_t b[16];
    for (int i = 0; i < n; i++)
        b[i] = src[n - 1 - i];
    put(s, b, (uint64_t)n);
}

// Copies the serialised bytes into the output buffer; answers the size written.
static uint32_t ser_flush(Ser *s, IpcBuf b)
{
    // With nothing serialised the guest is not touched. A null address or a failed write reports 0
    // rather than a size the guest never received.
    if (s->end && (!b.addr || !guest_write(b.addr, s->p, s->end)))
        return 0;
    return (uint32_t)s->end;
}

// Layout: name with its NUL, a zero word, family 2, address length 4, the count, then the
// addresses. A 4-letter name with 2 addresses takes 5 + 4 + 2 + 2 + 4 + 8 = 25 bytes. In a 20-byte
// buffer the first address would end at 21, so 17 bytes are written, while the count still reads
// 2.
static uint32_t host_entry(IpcBuf out, const char *name, const uint8_t (*addrs)[4], uint32_t n)
{
    // The guest chooses the buffer size, so the host allocation is capped at 1 MiB. Asking for at
    // least one byte makes a null result mean failure and not an empty request.
    uint64_t cap = std::min<uint64_t>(out.size, 1 << 20);
    uint8_t *mem = (uint8_t *)calloc(1, cap ? cap : 1);
    if (!mem)
        return 0;
    Ser s = {mem, cap, 0, 0};
    put(&s, name, strlen(name) + 1);
    put_be32(&s, 0);
    put_be16(&s, 2);
    put_be16(&s, 4);
    put_be32(&s, n);
    for (uint32_t i = 0; i < n; i++)
        put_reversed(&s, addrs[i], 4);
    uint32_t size = ser_flush(&s, out);
    free(mem);
    return size;
}

// Words go out back to back and `out_size` becomes their total: three words land at offsets 0, 4
// and 8 and give 12. The order of the list is therefore the reply format.
static void out_words(IpcCtx *c, std::initializer_list<uint32_t> w)
{
    uint32_t off = 0;
    for (uint32_t v : w) {
        ipc_out(c, off, &v, 4);
        off += 4;
    }
    c->out_size = off;
}

// ---- commands ----

static void host_by_name_reply(IpcCtx *c, int *herr, int *err, uint32_t *size)
{
    char name[256];
    guest_text(in_buf(c, 0), name, 255);
    KivAddrInfo *list;
    int g = lookup(name, nullptr, KIV_SOCK_STREAM, 0, 0, &list);
    *size = 0;
    if (g == 0) {
        // The first pass counts the list to size the array; `n` is then reset and serves as the
        // write index, ending at the same count.
        uint32_t n = 0;
        for (KivAddrInfo *i = list; i; i = i->next)
            n++;
        uint8_t(*addrs)[4] = (uint8_t(*)[4])calloc(n ? n : 1, 4);
        n = 0;
        for (KivAddrInfo *i = list; i && addrs; i = i->next)
            memcpy(addrs[n++], i->addr.addr, 4);
        *size = addrs ? host_entry(out_buf(c, 0), name, addrs, n) : 0;
        free(addrs);
        kiv_net_freeaddrinfo(list);
        logf_(1, "sfdnsres: %s resolved (%u addresses)\n", name, n);
    }
    *herr = h_errno_of(g);
    *err = errno_of(g);
}

static void host_by_addr_reply(IpcCtx *c, int *herr, uint32_t *size)
{
    IpcBuf in = in_buf(c, 0);
    uint8_t ip[4];
    *size = 0;
    *herr = NETDB_HOST_NOT_FOUND;
    // Failure values are already stored at this point, so each early return below is a complete
    // "not found" answer.
    if (in.size < 4 || !in.addr || !guest_read(in.addr, ip, 4))
        return;
    KivSockAddr a = {};
    a.family = KIV_AF_INET;
    memcpy(a.addr, ip, 4);
    // A reverse lookup does not pass through `lookup`; this test is what keeps it within the
    // network setting.
    if (!network_reachable(&a))
        return;
    char name[256];
    // KIV_NI_NAMEREQD makes an address without a name fail instead of coming back as its numeric
    // text.
    if (kiv_net_getnameinfo(&a, name, sizeof name, nullptr, 0, KIV_NI_NAMEREQD) != 0)
        return;
    *size = host_entry(out_buf(c, 0), name, &ip, 1);
    *herr = NETDB_SUCCESS;
}

static int addr_info_reply(IpcCtx *c, uint32_t *size)
{
    char host[256], service[64];
    guest_text(in_buf(c, 0), host, 255);
    guest_text(in_buf(c, 1), service, 63);
    int flags = 0, socktype = 0, protocol = 0;
    IpcBuf hb = in_buf(c, 2);
    uint8_t h[24];
    // Hints are optional. A short or unreadable buffer, or one without the marker word, leaves
    // flags, type and protocol at 0. The word at offset 8 is passed over, as `lookup` sets the
    // family itself.
    if (hb.size >= 24 && hb.addr && guest_read(hb.addr, h, 24)) {
        auto be = [&](int off) {
            // The bytes are widened to unsigned before shifting, because moving a set top bit into
            // a signed int would overflow.
            return (int)((uint32_t)h[off] << 24 | (uint32_t)h[off + 1] << 16 |
                         (uint32_t)h[off + 2] << 8 | h[off + 3]);
        };
        if ((uint32_t)be(0) == 0xBEEFCAFE) {
            flags = be(4);
            socktype = be(12);
            protocol = be(16);
        }
    }
    KivAddrInfo *list;
    int g = lookup(host, service, socktype, protocol, flags, &list);
    *size = 0;
    if (g)
        return g;
    IpcBuf out = out_buf(c, 0);
    uint64_t cap = std::min<uint64_t>(out.size, 1 << 20);
    uint8_t *mem = (uint8_t *)calloc(1, cap ? cap : 1);
    if (mem) {
        Ser s = {mem, cap, 0, 0};
        static const uint8_t zero8[8] = {0}, fam[2] = {0, 2};
        // Each result is a 24-byte header, a 16-byte socket address (2 + 2 + 4 + 8) and the
        // canonical name with its NUL. Without a name that is 41 bytes, since the lone NUL is
        // still written.
        for (KivAddrInfo *i = list; i; i = i->next) {
            put_be32(&s, 0xBEEFCAFE);
            put_be32(&s, 0);
            put_be32(&s, 2);
            put_be32(&s, (uint32_t)i->socktype);
            put_be32(&s, (uint32_t)i->protocol);
            put_be32(&s, 16);
            put(&s, fam, 2);
            put_reversed(&s, (const uint8_t *)&i->addr.port, 2);
            put_reversed(&s, i->addr.addr, 4);
            put(&s, zero8, 8);
            const char *cn = i->canonname ? i->canonname : "";
            put(&s, cn, strlen(cn) + 1);
        }
        // A zero word stands where the next marker would be and ends the list, so one nameless
        // result takes 45 bytes. If an earlier field did not fit, this word is left out too.
        put_be32(&s, 0);
        *size = ser_flush(&s, out);
        free(mem);
    }
    kiv_net_freeaddrinfo(list);
    logf_(1, "sfdnsres: %s resolved\n", host);
    return 0;
}

// Unlike the serialiser, this cuts the text itself and still terminates it: "Unknown host" in an
// 8-byte buffer becomes "Unknown" and a NUL. The early return on size 0 also keeps `n - 1` from
// wrapping.
static void error_text(IpcCtx *c, const char *text)
{
    IpcBuf b = out_buf(c, 0);
    if (!b.addr || !b.size)
        return;
    char out[256];
    uint64_t n = std::min<uint64_t>({strlen(text) + 1, b.size, sizeof out});
    memcpy(out, text, n - 1);
    out[n - 1] = 0;
    guest_write(b.addr, out, n);
}

// Takes the guest's own number, so it knows a code 4 that `h_errno_of` never gives. Negative
// values such as NETDB_INTERNAL fall to the default text.
static const char *host_error_text(int code)
{
    switch (code) {
    case 0: return "Resolver Error 0 (no error)";
    case 1: return "Unknown host";
    case 2: return "Host name lookup failure";
    case 3: return "Unknown server error";
    case 4: return "No address associated with name";
    default: return "Unknown resolver error";
    }
}

// The request shape expected for one command; the fields after `id` are handed to `ipc_counts`
// before any buffer is used.
struct ResShape {
    uint32_t id;
    int pid, na, nb, nx;
    uint32_t raw, tipc_raw;
};

static const ResShape k_res_shapes[] = {
    {2, 1, 1, 1, 0, 16, 8},  {3, 1, 1, 1, 0, 24, 12}, {4, 0, 0, 1, 0, 4, 4},
    {5, 0, 0, 1, 0, 4, 4},   {6, 1, 3, 1, 0, 16, 8},  {8, 1, 0, 0, 0, 8, 0},
    {9, 1, 0, 0, 0, 16, 4},  {10, 1, 2, 1, 2, 16, 8}, {11, 1, 2, 1, 2, 24, 16},
    {12, 1, 4, 1, 1, 16, 8}, {14, 1, 1, 0, 0, 16, 4},
};

static uint32_t nn_socket_resolver_IResolver_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    const ResShape *sh = nullptr;
    for (const ResShape &s : k_res_shapes)
        if (s.id == c->cmd)
            sh = &s;
    // A command needs a row in the table as well as a case below: without the row it ends here and
    // its case is never reached.
    if (!sh)
        return stub_ok(o, c);
    if (!ipc_counts(c, sh->pid, sh->na, sh->nb, sh->nx, 0, sh->raw, sh->tipc_raw))
        return ipc_bad_request(o, c);
    int herr = 0, err = 0;
    uint32_t size = 0, code = 0;
    switch (c->cmd) {
    case 2:
        host_by_name_reply(c, &herr, &err, &size);
        out_words(c, {(uint32_t)herr, (uint32_t)err, size});
        return 0;
    // Same work as command 2, but the size comes first in the reply. Pairs 3 and 11, and 6 and 12,
    // also differ in word order, so the lists must not be merged.
    case 10:
        host_by_name_reply(c, &herr, &err, &size);
        out_words(c, {size, (uint32_t)herr, (uint32_t)err});
        return 0;
    case 3:
        host_by_addr_reply(c, &herr, &size);
        out_words(c, {(uint32_t)herr, 0, size});
        return 0;
    case 11:
        host_by_addr_reply(c, &herr, &size);
        out_words(c, {size, (uint32_t)herr, 0});
        return 0;
    case 4:
        ipc_in(c, 0, &code, 4);
        error_text(c, host_error_text((int)code));
        return 0;
    case 5:
        ipc_in(c, 0, &code, 4);
        error_text(c, kiv_net_gai_strerror((int)code));
        return 0;
    case 6: {
        int g = addr_info_reply(c, &size);
        out_words(c, {(uint32_t)errno_of(g), (uint32_t)g, size});
        return 0;
    }
    case 12: {
        int g = addr_info_reply(c, &size);
        // Four words where command 6 sends three: this form adds the host error next to the raw
        // result.
        out_words(c, {size, (uint32_t)g, (uint32_t)h_errno_of(g), (uint32_t)errno_of(g)});
        return 0;
    }
    case 8: out_words(c, {1}); return 0;
    case 14: out_words(c, {0, 0}); return 0;
    default: return 0; // 9: cancel, accepted
    }
}

SvcObj *new_sfdnsres(void)
{
    return svcobj_new("nn::socket::resolver::IResolver", nn_socket_resolver_IResolver_dispatch, 0);
}

// ---- nsd ----

static uint32_t nn_nsd_detail_IManager_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 11: {
        if (!ipc_counts(c, 0, 0, 1, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        IpcBuf b = out_buf(c, 0);
        static const uint8_t env[8] = {'l', 'p', '1', 0, 0, 0, 0, 0};
        // The value is written whole or not at all; a buffer under 8 bytes stays untouched and the
        // command still succeeds.
        if (b.addr && b.size >= 8)
            guest_write(b.addr, env, 8);
        return 0;
    }
    case 15:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 1, 1))
            return ipc_bad_request(o, c);
        return 0;
    case 20:
    case 21: {
        if (!ipc_counts(c, 0, 1, 1, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        char name[256];
        guest_text(in_buf(c, 0), name, 255);
        IpcBuf b = out_buf(c, 0);
        // At most 256 bytes are written, and the zeroed `out` pads them: a 12-letter name in a
        // 256-byte buffer is 13 bytes of text and 243 zeros. Anything past 256 keeps its old
        // content.
        uint64_t n = std::min<uint64_t>(b.size, 256);
        if (b.addr && n) {
            char out[256] = {0};
            memcpy(out, name, std::min<uint64_t>(strlen(name) + 1, n));
            guest_write(b.addr, out, n);
        }
        // Both commands return the name unchanged; 21 differs only by this extra zero word.
        if (c->cmd == 21)
            out32(c, 0);
        return 0;
    }
    case 100:
        if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, 1);
        return 0;
    }
    return stub_ok(o, c);
}

SvcObj *new_nsd(void)
{
    return svcobj_new("nn::nsd::detail::IManager", nn_nsd_detail_IManager_dispatch, 0);
}
