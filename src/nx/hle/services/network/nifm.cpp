// The network-interface service "nifm:u", "nifm:a", "nifm:s": whether the console is
// online, connection requests accepted at once when it is, and the current network
// profile and IP settings, all from the host's primary interface and DNS servers behind
// the network gate (its one-second cache lives with the socket service).
//
// Offline (setting `network` 0, or no usable host interface) the information commands
// answer the console's "no connection" result and requests stay invalid.
#include <string.h>

#include "common/network/socket.h"
#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/network/network.h"
#include "nx/hle/services/service.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"

// Answers the guest's questions about connectivity from the host's network state. The static
// service hands out a general service, which in turn creates scan requests and connection
// requests. The information commands fetch the interface afresh for each call and build their
// reply bytes on the stack, so a change on the host shows in the next answer. A connection request
// is the one object here with state of its own: two events and a state number in its service
// object, and both end with that object.
enum { REQ_INVALID = 1, REQ_ON_HOLD = 2, REQ_ACCEPTED = 3 };
// The description sits above nine module bits: 300 * 512 + 110 = 153710, which is 0x2586E.
static const uint32_t NIFM_RC_OFFLINE = 0x2586E; // module 110, description 300
static const uint64_t PROFILE_SIZE = 380;

struct NifmRequest {
    // Owned by the request: created in nifm_req_new and released in nifm_req_destroy. Command 2
    // hands out handles to both, and ev[0] is the one signalled here.
    KEvent *ev[2];
};

// Public resolvers reported when the host has no usable server of its own.
static const uint8_t k_dns_fallback[2][4] = {{1, 1, 1, 1}, {9, 9, 9, 9}};

static void dns_pair(uint8_t out[2][4])
{
    memcpy(out, k_dns_fallback, sizeof k_dns_fallback);
    uint8_t list[4][4];
    int n = kiv_net_dns_servers(list, 4, nullptr, 0), taken = 0;
    // A loopback resolver (a local cache) means nothing to the console.
    for (int i = 0; i < n && taken < 2; i++)
        if (list[i][0] != 127)
            memcpy(out[taken++], list[i], 4);
}

// IP address setting (13 bytes) and DNS setting (9 bytes).
static void ip_settings(const KivNetInterface *ni, uint8_t ip[13], uint8_t dns[9])
{
    // A flag byte of 1, then address, mask and gateway at offsets 1, 5 and 9, which fills the 13
    // bytes exactly. The DNS block below has the same form with two addresses, 1 + 4 + 4 = 9
    // bytes.
    ip[0] = 1;
    memcpy(ip + 1, ni->ip, 4);
    memcpy(ip + 5, ni->mask, 4);
    memcpy(ip + 9, ni->gateway, 4);
    uint8_t pair[2][4];
    dns_pair(pair);
    dns[0] = 1;
    memcpy(dns + 1, pair[0], 4);
    memcpy(dns + 5, pair[1], 4);
}

// Builds the profile in place at fixed byte offsets. The buffer is cleared first, so bytes not
// written below reach the guest as zero and not as stack contents.
static void network_profile(const KivNetInterface *ni, uint8_t p[PROFILE_SIZE])
{
    memset(p, 0, PROFILE_SIZE);
    // The two settings lie back to back: 13 bytes from offset 0 and 9 bytes from offset 13, so
    // they end before offset 22.
    ip_settings(ni, p, p + 13);
    // Stored low byte first: 1500 is 0x5DC, which gives 0xDC and then 0x05.
    p[192] = 1500 & 0xFF;
    p[193] = 1500 >> 8;
    // Two 64-bit FNV-1a style hashes of the interface name fill the 16 bytes from offset 194. They
    // depend on the name alone, so the same interface yields the same bytes in each call. The
    // second hash has another start value and flips bits of the input, so the two halves differ.
    uint64_t h1 = 0xCBF29CE484222325ull, h2 = 0x55C5E55DFB685F30ull;
    size_t len = strnlen(ni->name, sizeof ni->name);
    for (size_t i = 0; i < len; i++) {
        uint8_t c = (uint8_t)ni->name[i];
        h1 = (h1 ^ c) * 0x100000001B3ull;
        h2 = (h2 ^ (uint8_t)(c ^ 0x5A)) * 0x100000001B3ull;
    }
    for (int i = 0; i < 8; i++) {
        p[194 + i] = (uint8_t)(h1 >> (8 * i));
        p[202 + i] = (uint8_t)(h2 >> (8 * i));
    }
    // At most 63 bytes are copied, up to offset 272, so the cleared byte at 273 still ends a
    // longer name.
    memcpy(p + 210, ni->name, len < 63 ? len : 63);
    p[275] = ni->wireless ? 1 : 2;
    p[276] = 1;
    if (ni->wireless) {
        // The host interface's name serves as the network name, cut to 32 bytes so that it stays
        // within offsets 279 to 310. Its length goes ahead of it, at 278.
        size_t ssid = len < 32 ? len : 32;
        p[278] = (uint8_t)ssid;
        memcpy(p + 279, ni->name, ssid);
        p[313] = 1;
    }
}

static uint32_t reply_bool(IpcCtx *c, int v)
{
    out32(c, v ? 1 : 0);
    return 0;
}

// ---- IRequest ----

static int req_state(SvcObj *o)
{
    // Commands may run on several threads, so the state is read and written atomically. The
    // relaxed order is enough for a lone number, but it publishes no other data.
    return (int)__atomic_load_n(&o->u[0], __ATOMIC_RELAXED);
}

static void set_req_state(SvcObj *o, int st)
{
    __atomic_store_n(&o->u[0], (uint64_t)st, __ATOMIC_RELAXED);
}

static uint32_t nn_nifm_detail_IRequest_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    NifmRequest *r = (NifmRequest *)o->data;
    // The commands handled below get their argument sizes checked first. Other command numbers
    // skip the check and fall through the switch to stub_ok, so a new case needs an entry here as
    // well as in the condition.
    uint32_t raw = c->cmd == 5 ? 36 : c->cmd == 6 ? 4 : c->cmd == 11 ? 1 : c->cmd == 21 ? 4 : 0;
    int nb = c->cmd == 21 ? 1 : 0;
    if (c->cmd <= 6 || c->cmd == 11 || c->cmd == 21) {
        if (!ipc_counts(c, 0, 0, nb, 0, 0, raw, raw))
            return ipc_bad_request(o, c);
    }
    switch (c->cmd) {
    // The live network state overrides the stored one: an accepted request reads as invalid while
    // the network is down and as accepted again once it is back.
    case 0: out32(c, network_online() ? (uint32_t)req_state(o) : (uint32_t)REQ_INVALID); return 0;
    case 1: return !network_online() || req_state(o) == REQ_INVALID ? NIFM_RC_OFFLINE : 0;
    case 2:
        out_copy_h(c, ev_handle(r->ev[0]));
        out_copy_h(c, ev_handle(r->ev[1]));
        return 0;
    case 3: set_req_state(o, REQ_INVALID); return 0;
    case 4:
        // The request is settled within the command, with no pending phase. The state is stored
        // before the signal, so a woken waiter finds the new value. The event is signalled on
        // failure too, or a guest waiting for an answer would hang.
        set_req_state(o, network_online() ? REQ_ACCEPTED : REQ_INVALID);
        kevent_signal(r->ev[0]);
        return 0;
    case 5:
    case 6:
    case 11: return 0;
    case 21: {
        uint8_t z[12] = {0};
        ipc_out(c, 0, z, 12);
        c->out_size = 12;
        return 0;
    }
    }
    return stub_ok(o, c);
}

static void nifm_req_destroy(SvcObj *o)
{
    NifmRequest *r = (NifmRequest *)o->data;
    for (KEvent *e : r->ev)
        kobj_unref(&e->o);
}

static SvcObj *nifm_req_new(void)
{
    SvcObj *o = svcobj_new("nn::nifm::detail::IRequest", nn_nifm_detail_IRequest_dispatch,
                           sizeof(NifmRequest));
    NifmRequest *r = (NifmRequest *)o->data;
    r->ev[0] = owned_event("nifm0");
    r->ev[1] = owned_event("nifm1");
    o->destroy = nifm_req_destroy;
    set_req_state(o, REQ_INVALID);
    // While offline the event starts signalled, so a guest that waits before submitting wakes at
    // once and reads the invalid state.
    if (!network_online())
        kevent_signal(r->ev[0]);
    return o;
}

// ---- IScanRequest ----

static uint32_t nn_nifm_detail_IScanRequest_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    if (c->cmd > 3)
        return stub_ok(o, c);
    if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
        return ipc_bad_request(o, c);
    if (c->cmd == 1)
        out32(c, 0);
    // Each call makes a fresh event. The scan request has no data of its own and keeps no pointer
    // to it.
    if (c->cmd == 3) {
        uint32_t h;
        new_event(&h, "nifm scan", 1);
        out_copy_h(c, h);
    }
    return 0;
}

// ---- IGeneralService ----

static uint32_t nn_nifm_detail_IGeneralService_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    static const uint8_t known[] = {1, 2, 4, 5, 12, 15, 16, 17, 18, 19, 20, 21, 22, 33, 34};
    // memchr compares a single byte, so larger numbers must be turned away first: command 257
    // would otherwise match the entry 1.
    if (c->cmd > 255 || !memchr(known, (int)c->cmd, sizeof known))
        return stub_ok(o, c);
    uint32_t raw = c->cmd == 4 ? 4 : (c->cmd == 16 || c->cmd == 19 || c->cmd == 34) ? 1 : 0;
    int nx = c->cmd == 21 ? 1 : 0;
    if (!ipc_counts(c, 0, 0, 0, nx, 0, raw, raw))
        return ipc_bad_request(o, c);
    KivNetInterface ni;
    switch (c->cmd) {
    case 1: {
        IpcBuf b = ipc_buf(c->c, c->nc, 0);
        uint32_t one = 1;
        // A missing buffer, or one under four bytes, is left untouched and the command still
        // succeeds.
        if (b.addr && b.size >= 4)
            guest_write(b.addr, &one, 4);
        return 0;
    }
    case 2:
        out_obj(c, svcobj_new("nn::nifm::detail::IScanRequest",
                              nn_nifm_detail_IScanRequest_dispatch, 0));
        return 0;
    case 4: out_obj(c, nifm_req_new()); return 0;
    case 5: {
        if (network_interface(&ni) < 0)
            return NIFM_RC_OFFLINE;
        IpcBuf b = ipc_buf(c->c, c->nc, 0);
        uint8_t p[PROFILE_SIZE];
        network_profile(&ni, p);
        // A short buffer receives the start of the profile and the command succeeds; a longer one
        // has the bytes past 380 left alone.
        uint64_t n = b.size < PROFILE_SIZE ? b.size : PROFILE_SIZE;
        if (b.addr && n)
            guest_write(b.addr, p, n);
        return 0;
    }
    case 12:
        if (network_interface(&ni) < 0)
            return NIFM_RC_OFFLINE;
        ipc_out(c, 0, ni.ip, 4);
        c->out_size = 4;
        return 0;
    case 15: {
        if (network_interface(&ni) < 0)
            return NIFM_RC_OFFLINE;
        // The settings take 13 + 9 = 22 bytes; the last two of the 24 stay zero as padding.
        uint8_t r[24] = {0};
        ip_settings(&ni, r, r + 13);
        ipc_out(c, 0, r, 24);
        c->out_size = 24;
        return 0;
    }
    case 17:
    case 20:
    case 21:
    case 22: return reply_bool(c, network_online());
    case 18: {
        if (network_interface(&ni) < 0)
            return NIFM_RC_OFFLINE;
        // The first byte uses the same coding as offset 275 of the profile: 1 for wireless, 2 for
        // wired.
        uint8_t r[4] = {(uint8_t)(ni.wireless ? 1 : 2), 3, 4, 0};
        ipc_out(c, 0, r, 4);
        c->out_size = 4;
        return 0;
    }
    default: return 0; // 16, 19, 33, 34: accepted
    }
}

// ---- IStaticService ----

static uint32_t nn_nifm_detail_IStaticService_dispatch(SvcObj *o, IpcCtx *c)
{
    // Commands 4 and 5 return the same kind of general service and differ in the request shape
    // they accept. The rest is answered by quiet_ok before the object check.
    if (c->cmd != 4 && c->cmd != 5)
        return quiet_ok(o, c);
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    int ok = c->cmd == 4 ? ipc_counts(c, 0, 0, 0, 0, 0, 0, 0) : ipc_counts(c, 1, 0, 0, 0, 0, 8, 0);
    if (!ok)
        return ipc_bad_request(o, c);
    out_obj(c, svcobj_new("nn::nifm::detail::IGeneralService",
                          nn_nifm_detail_IGeneralService_dispatch, 0));
    return 0;
}

SvcObj *new_nifm(void)
{
    return svcobj_new("nn::nifm::detail::IStaticService", nn_nifm_detail_IStaticService_dispatch,
                      0);
}
