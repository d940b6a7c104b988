// "nn::account::IAccountServiceForApplication" and the objects it hands out. Stateless:
// objects are made per request and hold nothing. User identifiers in requests are not
// compared with g_user_id: whatever identifier a game kept (from a save made elsewhere,
// say) names the one user, so it never finds itself without an account.
#include "nx/hle/services/account.h"

#include <string.h>

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"

// Answers the game's account requests for one fixed user. new_acc makes the root object, and
// acc_dispatch serves it by command number, handing out profile, manager and, through the manager,
// asynchronous-context objects with dispatchers of their own. Each dispatcher first rejects
// unexpected objects, then checks the shape of the commands it knows before replying; a command
// number it does not know goes to stub_ok. The identifier below is the only one written to
// replies, both directly and through profile_base.
const uint8_t g_user_id[16] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                               0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// Copied byte for byte into replies, so the field order and sizes are the reply format: 16 + 8 +
// 32 = 56 bytes with no padding.
struct nn_account_profile_ProfileBase {
    uint8_t uid[16];
    uint64_t last_edit_timestamp;
    char nickname[32];
};
static_assert(sizeof(nn_account_profile_ProfileBase) == 56);

static const uint64_t ACC_NSA_ID = 0x0123456789ABCDEFull;
// What the asynchronous context's result query answers.
static const uint32_t ACC_RC_ASYNC = 0x2586E;

// Checks a request that may carry a process id, A and B buffers and raw bytes, but no X buffers or
// copied handles: those two counts are fixed at 0. The TIPC form has its own raw size because it
// can differ, as in commands 50, 100 and 140 with 8 against 0.
static int plain(IpcCtx *c, int pid, int na, int nb, uint32_t raw, uint32_t tipc_raw)
{
    return ipc_counts(c, pid, na, nb, 0, 0, raw, tipc_raw);
}

static void out_bytes(IpcCtx *c, const void *p, uint32_t n)
{
    ipc_out(c, 0, p, n);
    // The reply length is set separately from the data, so a caller that wrote bytes without it
    // would leave the length unstated.
    c->out_size = n;
}

static void out_u8(IpcCtx *c, uint8_t v)
{
    out_bytes(c, &v, 1);
}

static nn_account_profile_ProfileBase profile_base(void)
{
    nn_account_profile_ProfileBase p;
    // Clears the nickname's tail as well: the copy below brings 6 letters without a terminator,
    // and the remaining 26 bytes must be zero rather than leftover stack contents sent to the
    // game.
    memset(&p, 0, sizeof p);
    memcpy(p.uid, g_user_id, 16);
    p.last_edit_timestamp = 1600000000;
    memcpy(p.nickname, "Player", 6);
    return p;
}

// ---- IAsyncContext ----

static uint32_t async_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // Comes before the shape check, so that an unknown command is stubbed and not reported as a
    // malformed request.
    if (c->cmd > 3)
        return stub_ok(o, c);
    if (!plain(c, 0, 0, 0, 0, 0))
        return ipc_bad_request(o, c);
    switch (c->cmd) {
    case 0: { // GetSystemEvent: the work is already done
        uint32_t h;
        // Created already signalled, so a game that waits on it continues at once.
        new_event(&h, "acc async", 1);
        out_copy_h(c, h);
        return 0;
    }
    case 1: return 0;
    case 2: out_u8(c, 1); return 0;
    // Only command 3 gets here, since higher numbers left above.
    default: return ACC_RC_ASYNC;
    }
}

// ---- IManagerForApplication ----

static uint32_t manager_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0:
    case 160:
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        return 0;
    case 1:
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_bytes(c, &ACC_NSA_ID, 8);
        return 0;
    case 2: // EnsureIdTokenCacheAsync
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_obj(c, svcobj_new("nn::account::detail::IAsyncContext", async_dispatch, 0));
        return 0;
    case 3:
        // One B buffer is required, but nothing is written to it; the reply is a single zero word.
        if (!plain(c, 0, 0, 1, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, 0);
        return 0;
    default: return stub_ok(o, c);
    }
}

// ---- IProfile ----

static uint32_t profile_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // Built anew for every request, because the object itself stores no profile; commands 0 and 1
    // send the same 56 bytes.
    nn_account_profile_ProfileBase p = profile_base();
    switch (c->cmd) {
    case 0: { // Get: the user data (none here) into the C buffer, and the base
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        IpcBuf b = ipc_buf(c->c, c->nc, 0);
        // A missing buffer is accepted and skipped. At most 128 bytes are cleared: a 200-byte
        // buffer keeps its last 72 as they were, and a 64-byte one is cleared whole.
        if (b.addr && !guest_zero(b.addr, b.size < 128 ? b.size : 128))
            return GUEST_RC_UNMAPPED;
        out_bytes(c, &p, sizeof p);
        return 0;
    }
    case 1:
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_bytes(c, &p, sizeof p);
        return 0;
    case 10:
    case 11: // no profile image
        // The comparison serves as the B buffer count: 1 for command 11, 0 for command 10.
        if (!plain(c, 0, 0, c->cmd == 11, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, 0);
        return 0;
    default: return stub_ok(o, c);
    }
}

// ---- IAccountServiceForApplication ----

// ListAllUsers and its relatives: the one user at the start of a zeroed list.
static uint32_t list_users(IpcCtx *c)
{
    IpcBuf b = ipc_buf(c->c, c->nc, 0);
    // The whole buffer is cleared first, so the slots after the first read as zero identifiers.
    // With 128 bytes, the user takes the first 16 and 112 zero bytes follow.
    if (!guest_zero(b.addr, b.size))
        return GUEST_RC_UNMAPPED;
    // A buffer too short for one identifier is still cleared and the command succeeds, but no
    // partial identifier is written.
    if (b.size >= 16)
        guest_write(b.addr, g_user_id, 16);
    return 0;
}

static uint32_t acc_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: // GetUserCount
    case 150:
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        // Command 0 counts the one user; command 150 shares the shape but answers 0.
        out32(c, c->cmd == 0 ? 1 : 0);
        return 0;
    case 1: // GetUserExistence
        if (!plain(c, 0, 0, 0, 16, 16))
            return ipc_bad_request(o, c);
        // True for whatever identifier the 16 request bytes hold; they are checked for length
        // only.
        out_u8(c, 1);
        return 0;
    case 2:
    case 3:
    case 131:
    case 141:
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        return list_users(c);
    case 4: // GetLastOpenedUser
        if (!plain(c, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_bytes(c, g_user_id, 16);
        return 0;
    case 5: // GetProfile
        if (!plain(c, 0, 0, 0, 16, 16))
            return ipc_bad_request(o, c);
        // The requested identifier is not passed on, so the profile object describes the one user
        // whichever identifier was asked for.
        out_obj(c, svcobj_new("nn::account::profile::IProfile", profile_dispatch, 0));
        return 0;
    case 6:
        if (!plain(c, 0, 0, 0, 16, 16))
            return ipc_bad_request(o, c);
        c->out_size = 16;
        return 0;
    case 50:
        if (!plain(c, 1, 0, 0, 8, 0))
            return ipc_bad_request(o, c);
        out32(c, 0);
        return 0;
    case 51:
        if (!plain(c, 0, 0, 0, 1, 1))
            return ipc_bad_request(o, c);
        out_bytes(c, g_user_id, 16);
        return 0;
    case 100:
    case 140:
        if (!plain(c, 1, 0, 0, 8, 0))
            return ipc_bad_request(o, c);
        return 0;
    case 101:
    case 130:
        if (!plain(c, 0, 0, 0, 16, 16))
            return ipc_bad_request(o, c);
        out_obj(c, svcobj_new("nn::account::baas::IManagerForApplication", manager_dispatch, 0));
        return 0;
    case 110:
    case 111:
        // Command 110 must bring one A buffer and command 111 none; the buffer's contents are not
        // read.
        if (!plain(c, 0, c->cmd == 110, 0, 16, 16))
            return ipc_bad_request(o, c);
        return 0;
    default: return stub_ok(o, c);
    }
}

SvcObj *new_acc(void)
{
    return svcobj_new("nn::account::IAccountServiceForApplication", acc_dispatch, 0);
}
