// The display service objects: the three root services, the application, system and
// manager display services and the binder relay (see vi.h). Everything they answer is
// fixed or follows from the display size; the binder relay hands its transactions to the
// buffer queue (vi_queue.cpp).
#include "nx/hle/services/vi.h"

#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/settings.h"

// Answers the game's display requests by command number. A root service hands out the application
// display object, which in turn hands out the binder relay and the system and manager displays. A
// dispatcher checks the request's objects first, then the shape of a listed command, and only then
// reads the payload or writes a reply; an unlisted command goes to stub_ok. The record vi supplies
// the size, the events and the layer counters, so svc_vi_init fills it before it registers the
// names. The relay picks out its two buffers and passes them to transact, whose result becomes the
// command's.
ViState vi;

// Exact descriptors and the least payload: no handles, the B buffers given.
static int shape(IpcCtx *c, uint32_t raw, int nb = 0, int pid = 0)
{
    return ipc_counts(c, pid, 0, nb, 0, 0, raw, raw);
}

static void out64(IpcCtx *c, uint64_t v)
{
    // Low word first, the little-endian layout of a 64-bit value: a width of 1280 goes out as
    // 1280, then 0.
    out32(c, (uint32_t)v);
    out32(c, (uint32_t)(v >> 32));
}

// The parcel that points the game's graphics library at the buffer queue.
static void native_window(IpcBuf b)
{
    // 60 is the parcel's full length: a 16-byte header, 0x28 = 40 bytes of data, and 4 more bytes
    // from offset 0x38 = 56. A smaller buffer gets nothing at all rather than a cut parcel.
    if (b.size < 60) {
        logf_(0, "vi: no room for the native window parcel (%llu bytes)\n",
              (unsigned long long)b.size);
        return;
    }
    uint8_t p[256] = {};
    static const uint32_t head[8] = {0x28, 0x10, 4, 0x38, 2, 1, 1, 0};
    memcpy(p, head, sizeof head);
    // The eighth byte copied is the string's terminating zero.
    memcpy(p + 40, "dispdrv", 8);
    // Bytes 16 on (up to 256) start zeroed; the parcel is the first 60 of them.
    if (!guest_write(b.addr, p, std::min<uint64_t>(b.size, 256)))
        logf_(0, "vi: the native window parcel's buffer at %llx is not mapped\n",
              (unsigned long long)b.addr);
}

static SvcObj *new_binder_driver(void);
static SvcObj *new_system_display(void);
static SvcObj *new_manager_display(void);

// ---- nn::visrv::sf::IApplicationDisplayService ----

static uint32_t list_displays(IpcCtx *c)
{
    // The record holds the name at 0, a byte at 64 and three 64-bit words at 72, which end at 72 +
    // 24 = 96. The zero fill terminates the name, as only its 7 letters are copied.
    uint8_t rec[96] = {};
    memcpy(rec, "Default", 7);
    rec[64] = 1;
    const uint64_t words[3] = {1, (uint64_t)vi.width, (uint64_t)vi.height};
    memcpy(rec + 72, words, sizeof words);
    // A shorter buffer receives just the front of the record; the count answered is 1 either way.
    IpcBuf b = ipc_buf(c->b, c->nb, 0);
    if (!guest_write(b.addr, rec, std::min<uint64_t>(b.size, sizeof rec)))
        return GUEST_RC_UNMAPPED;
    out64(c, 1);
    return 0;
}

static uint32_t app_display_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 100:
    case 103:
        if (!shape(c, 0))
            return ipc_bad_request(o, c);
        // A new relay per request is enough: the slots live in vi, so all relays work on the same
        // queue.
        out_obj(c, new_binder_driver());
        return 0;
    case 101:
        if (!shape(c, 0))
            return ipc_bad_request(o, c);
        out_obj(c, new_system_display());
        return 0;
    case 102:
        if (!shape(c, 0))
            return ipc_bad_request(o, c);
        out_obj(c, new_manager_display());
        return 0;
    case 1000:
        if (!shape(c, 0, 1))
            return ipc_bad_request(o, c);
        return list_displays(c);
    case 1010:
    case 1011:
        // Only 1010 has to bring 64 payload bytes. They are not read, so the answer is 1 whatever
        // they hold.
        if (!shape(c, c->cmd == 1010 ? 64 : 0))
            return ipc_bad_request(o, c);
        out64(c, 1);
        return 0;
    case 1020:
    case 2021:
    case 2031:
    case 1101:
    case 2101:
        // Checked for length and accepted; nothing in vi changes.
        if (!shape(c, c->cmd == 1101 || c->cmd == 2101 ? 16 : 8))
            return ipc_bad_request(o, c);
        return 0;
    case 1102:
        if (!shape(c, 8))
            return ipc_bad_request(o, c);
        out64(c, (uint64_t)vi.width);
        out64(c, (uint64_t)vi.height);
        return 0;
    case 2020:
        if (!shape(c, 80, 1, 1))
            return ipc_bad_request(o, c);
        native_window(ipc_buf(c->b, c->nb, 0));
        out64(c, 60);
        return 0;
    case 2030:
        if (!shape(c, 16, 1))
            return ipc_bad_request(o, c);
        // fetch_add answers the number before the increment: the first request gets 200, the next
        // 201, and two threads asking at once get different ones. The number precedes the parcel
        // length in the reply.
        out64(c, vi.stray_layer.fetch_add(1));
        native_window(ipc_buf(c->b, c->nb, 0));
        out64(c, 60);
        return 0;
    case 2102: {
        if (!shape(c, 4))
            return ipc_bad_request(o, c);
        uint32_t mode;
        ipc_in(c, 0, &mode, 4);
        // Indexed by the game's mode: 0 gives 3, 1 gives 0, 2 gives 1, 3 gives 2 and 4 gives 4.
        // mode is unsigned, so the test below also keeps a negative value from indexing outside
        // the table.
        static const uint64_t k_modes[5] = {3, 0, 1, 2, 4};
        if (mode > 4)
            return VI_RC_BAD;
        out64(c, k_modes[mode]);
        return 0;
    }
    case 2450:
    case 2451: {
        // The game's library may add the image's buffer; nothing is written into it.
        uint32_t raw = c->cmd == 2450 ? 32 : 48;
        if (!shape(c, raw, 0, 1) && !shape(c, raw, 1, 1))
            return ipc_bad_request(o, c);
        out64(c, 0);
        out64(c, 0);
        return 0;
    }
    case 2460:
        if (!shape(c, 16))
            return ipc_bad_request(o, c);
        out64(c, 4096);
        out64(c, 4096);
        return 0;
    case 5202:
    case 5203:
        if (!shape(c, 8))
            return ipc_bad_request(o, c);
        out_copy_h(c, ev_handle(vi.vsync_ev));
        return 0;
    default: return stub_ok(o, c);
    }
}

static SvcObj *new_app_display(void)
{
    return svcobj_new("nn::visrv::sf::IApplicationDisplayService", app_display_dispatch, 0);
}

// ---- nn::visrv::sf::ISystemDisplayService ----

static uint32_t system_display_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // Width in the low 32 bits, height in the high 32: out64 then sends 1280 followed by 720. The
    // inner casts to uint32_t keep a sign bit from spreading into the upper half.
    const uint64_t size = (uint64_t)(uint32_t)vi.width | (uint64_t)(uint32_t)vi.height << 32;
    switch (c->cmd) {
    case 1200:
    case 1202:
    case 1203:
    case 3200:
        if (!shape(c, 8))
            return ipc_bad_request(o, c);
        if (c->cmd == 1200)
            out64(c, 1);
        else if (c->cmd == 1202)
            out64(c, 255);
        else
            out64(c, size);
        // 3200 sends the same size as 1203 and then two more words, 16 bytes in total.
        if (c->cmd == 3200) {
            const float hz = 60.0f;
            uint32_t bits;
            // Copies the float's bit pattern; a plain conversion would send the integer 60 instead
            // of 0x42700000.
            memcpy(&bits, &hz, 4);
            out32(c, bits);
            out32(c, 0);
        }
        return 0;
    default: return stub_ok(o, c);
    }
}

static SvcObj *new_system_display(void)
{
    return svcobj_new("nn::visrv::sf::ISystemDisplayService", system_display_dispatch, 0);
}

// ---- nn::visrv::sf::IManagerDisplayService ----

static uint32_t manager_display_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 2010:
        if (!shape(c, 24))
            return ipc_bad_request(o, c);
        out64(c, vi.managed_layer.fetch_add(1));
        return 0;
    case 2300:
    case 2302:
    case 2303:
        if (!shape(c, 8))
            return ipc_bad_request(o, c);
        // A new event for each request, with no pointer kept here, unlike the shared vsync and
        // buffer events.
        out_copy_h(c, ev_handle(kevent_new("vi display")));
        return 0;
    default: return stub_ok(o, c);
    }
}

static SvcObj *new_manager_display(void)
{
    return svcobj_new("nn::visrv::sf::IManagerDisplayService", manager_display_dispatch, 0);
}

// ---- nns::hosbinder::IHOSBinderDriver ----

static uint32_t binder_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0:
    case 3: {
        // 0: the parcel in an A buffer, the reply in a B one. 3: each in either form (the
        // library sends both, the unused one empty).
        bool ok = c->cmd == 0 ? ipc_counts(c, 0, 1, 1, 0, 0, 12, 12)
                              : !c->has_pid && c->ncopy == 0 && c->nw == 0 && c->na <= 1 &&
                                    c->nx <= 1 && c->nb <= 1 && c->raw_size >= 12;
        // Both forms require at least 12 payload bytes, which the read below relies on.
        if (!ok)
            return ipc_bad_request(o, c);
        uint32_t a[3];
        ipc_in(c, 0, a, 12);
        // Command 3 may bring the parcel as an A or an X buffer and take the reply in a B or a C
        // one, so ipc_buf_auto is given both kinds.
        IpcBuf parcel =
            c->cmd == 0 ? ipc_buf(c->a, c->na, 0) : ipc_buf_auto(c->a, c->na, 0, c->x, c->nx, 0);
        IpcBuf reply =
            c->cmd == 0 ? ipc_buf(c->b, c->nb, 0) : ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0);
        // a[1] is the transaction code. A bad slot or field shows in the status inside the reply
        // parcel; the value returned here is the result of the IPC call itself.
        return transact(a[1], parcel, reply);
    }
    case 1:
        if (!shape(c, 12))
            return ipc_bad_request(o, c);
        return 0;
    case 2:
        if (!shape(c, 8))
            return ipc_bad_request(o, c);
        // The event slot_freed_nl signals. It says only that a slot may be free; the game's next
        // dequeue decides.
        out_copy_h(c, ev_handle(vi.bufavail_ev));
        return 0;
    default: return stub_ok(o, c);
    }
}

static SvcObj *new_binder_driver(void)
{
    return svcobj_new("nns::hosbinder::IHOSBinderDriver", binder_dispatch, 0);
}

// ---- the root services ----

// The commands through which each root service opens the display service, with their
// least payload; u[0] of the object is its index here.
static const struct {
    const char *name;
    // Paired by index: the system root service accepts command 1 with 4 payload bytes and command
    // 3 with 12.
    uint32_t cmd[2], raw[2];
} k_roots[3] = {
    {"nn::visrv::sf::IApplicationRootService", {0, 1}, {4, 4}},
    {"nn::visrv::sf::ISystemRootService", {1, 3}, {4, 12}},
    {"nn::visrv::sf::IManagerRootService", {2, 3}, {4, 12}},
};

static uint32_t root_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // Within the table because new_root alone sets u[0] for this dispatcher, with K from 0 to 2.
    const auto &r = k_roots[o->u[0]];
    for (int i = 0; i < 2; i++) {
        if (c->cmd != r.cmd[i])
            continue;
        if (!shape(c, r.raw[i]))
            return ipc_bad_request(o, c);
        out_obj(c, new_app_display());
        return 0;
    }
    return stub_ok(o, c);
}

// svc_register is given a function without arguments, so the table index is fixed as a template
// parameter, one instance per service name.
template <int K>
static SvcObj *new_root(void)
{
    SvcObj *o = svcobj_new(k_roots[K].name, root_dispatch, 0);
    o->u[0] = K;
    return o;
}

void svc_vi_init(void)
{
    pm_init(&vi.lock);
    pc_init(&vi.free_cv);
    // The docked option is read once, here; the size answered to the game stays the same for the
    // run.
    vi.width = g_opt_docked ? 1920 : 1280;
    vi.height = g_opt_docked ? 1080 : 720;
    vi.managed_layer = 100;
    vi.stray_layer = 200;
    // dequeue paces by this value before any frame has been queued, so it needs a start value.
    vi.interval = 1;
    // An event that already exists is kept, so handles given out for it stay tied to the event
    // that gets signalled.
    if (!vi.vsync_ev)
        vi.vsync_ev = owned_event("vsync");
    if (!vi.bufavail_ev)
        vi.bufavail_ev = owned_event("buffer");
    // Starts signalled: otherwise a game waiting on it before its first dequeue would wait for a
    // slot to be freed although none had been taken.
    kevent_signal(vi.bufavail_ev);
    svc_register("vi:u", new_root<0>);
    svc_register("vi:s", new_root<1>);
    svc_register("vi:m", new_root<2>);
}

void vi_vsync_tick(void)
{
    // A tick that comes before svc_vi_init finds no event and does nothing.
    if (vi.vsync_ev)
        kevent_signal(vi.vsync_ev);
}
