// The applet manager (see applet.h): the proxy services, their stateless controller and
// function objects, the applet message queue, lock accessors and the byte storages.
//
// Invariants:
// - The message queue and msg_ev's flag change only under g_klock; kevent_signal is
//   called after the lock is released.
// - The launch parameter is handed out at most once per run; a hand-out that fails for
//   want of memory gives it back, so a later request can still receive it.
// - A storage's block never changes size, and no size a guest names reaches the
//   allocator beyond the game's memory budget.
#include "nx/hle/services/applet.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/applet_lib.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"
#include "nx/hle/services/set.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

// Runs the applet services from tables of AmCmd rows. A game opens a proxy service, gets an
// application proxy from it, and asks that for child objects; am_dispatch finds the row for a
// command, checks the request against it and calls its function, which often just replies with the
// row's value. Most functions keep nothing, and what must outlast an object lives in the state
// below: events, message queue, layer counter and launch flag. am_init has to create the events
// before anything pushes a message or hands one out.
static struct {
    KEvent *msg_ev;    // signalled while the queue holds a message
    KEvent *launch_ev; // "launchable": signalled at start, never cleared
    KEvent *res_ev;    // handed out, never signalled
    KEvent *sleep_ev;
    uint32_t msgq[16]; // oldest first; under g_klock
    int nmsg;
    std::atomic<uint64_t> layer; // next display-layer identifier
    std::atomic<int> user_given; // 1 once the launch parameter was handed out
} am;

// Puts the shared state back to that of a fresh run. The events must already exist.
static void am_start_state(void)
{
    am.layer.store(1);
    am.user_given.store(0);
    pm_lock(&g_klock);
    am.nmsg = 0;
    am.msg_ev->signaled = 0;
    // Released before the pushes below, since am_push_msg takes g_klock itself.
    pm_unlock(&g_klock);
    // The game receives 15 first and then 31, and the message event ends up signalled.
    am_push_msg(15);
    am_push_msg(31);
    kevent_signal(am.launch_ev);
}

void am_init(void)
{
    // msg_ev doubles as the sign that set-up has been done, so later calls neither create events
    // again nor disturb the queue.
    if (am.msg_ev)
        return;
    am.msg_ev = owned_event("applet msg");
    am.launch_ev = owned_event("launchable");
    am.res_ev = owned_event("res change");
    am.sleep_ev = owned_event("sleep lock");
    am_start_state();
}

// May also be the first call. Then am_init runs the start state once and the last line runs it
// again; the second run empties the queue first, so the two starting messages are still there only
// once.
void am_reset(void)
{
    am_init();
    kevent_clear(am.sleep_ev);
    am_start_state();
}

void am_push_msg(uint32_t msg)
{
    pm_lock(&g_klock);
    // The queue holds 16 messages. When it is full the new one is dropped and the older ones stay
    // in order.
    if (am.nmsg >= 16) {
        pm_unlock(&g_klock);
        logf_(0, "am: applet message queue full, message %u dropped\n", msg);
        return;
    }
    am.msgq[am.nmsg++] = msg;
    pm_unlock(&g_klock);
    kevent_signal(am.msg_ev);
}

// ---- the command tables ----

uint32_t am_dispatch(SvcObj *o, IpcCtx *c, const AmCmd *table, int n)
{
    // The first row with the command's number wins. With a null table and n of 0 the loop never
    // runs and row stays null.
    const AmCmd *row = nullptr;
    for (int i = 0; i < n && !row; i++)
        if (table[i].id == c->cmd)
            row = &table[i];
    if (!row)
        return stub_ok(o, c);
    // Commands that take an object need a domain request carrying exactly that many.
    if (row->nobj ? c->is_domain && c->nin_objs != row->nobj : !ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // Compares the request with the row's counts and sizes, so that row functions can read their
    // payload without checking its length again.
    if (!ipc_counts(c, row->pid, row->na, row->nb, row->nx, row->ncopy, row->raw, row->tipc_raw))
        return ipc_bad_request(o, c);
    // Tested after the shape, so a malformed plain request is reported as a bad request, and only
    // a well-formed one as lacking its objects.
    if (row->nobj && !c->is_domain)
        return ipc_bad_objects(o, c);
    return row->fn(o, c, row);
}

void am_reply(IpcCtx *c, const void *p, uint32_t n)
{
    ipc_out(c, 0, p, n);
    c->out_size = n;
}

uint32_t am_ok(SvcObj *, IpcCtx *, const AmCmd *)
{
    return 0;
}

// Sends the low byte of the row's value; am_u32 and am_u64 do the same with 4 and 8 bytes.
// Constant answers thus need only a table row.
uint32_t am_u8(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    uint8_t v = (uint8_t)row->val;
    am_reply(c, &v, 1);
    return 0;
}

uint32_t am_u32(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    uint32_t v = (uint32_t)row->val;
    am_reply(c, &v, 4);
    return 0;
}

uint32_t am_u64(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    am_reply(c, &row->val, 8);
    return 0;
}

uint32_t am_zero16(SvcObj *, IpcCtx *c, const AmCmd *)
{
    uint8_t z[16] = {};
    am_reply(c, z, 16);
    return 0;
}

// Row shapes: no request data; n payload bytes; the TIPC form of the proxy opener.
#define C0(id, fn, val)                                                                            \
    {                                                                                              \
        id, 0, 0, 0, 0, 0, 0, 0, 0, fn, val                                                        \
    }
// n fills both size fields, so these commands expect the same payload length in either request
// form. Rows where the two differ are written out in full.
#define CB(id, n, fn, val)                                                                         \
    {                                                                                              \
        id, 0, 0, 0, 0, 0, 0, n, n, fn, val                                                        \
    }
// Works on arrays only; applied to a pointer it would divide the pointer's size and give a wrong
// row count.
#define N(t) (int)(sizeof(t) / sizeof((t)[0]))

// The am events handed out by row->val.
enum { EV_MSG, EV_LAUNCH, EV_RES, EV_SLEEP };

static uint32_t copy_event(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    // The order must match the EV_ names, which index it. It is built per call because the
    // pointers are only known once am_init has run.
    KEvent *const ev[] = {am.msg_ev, am.launch_ev, am.res_ev, am.sleep_ev};
    out_copy_h(c, ev_handle(ev[row->val]));
    return 0;
}

// A new event, not signalled, whose only reference is the game's handle.
static uint32_t fresh_event(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    uint32_t h = 0;
    new_event(&h, row->val ? "appfn ev" : "suspend", 0);
    out_copy_h(c, h);
    return 0;
}

// Puts an empty object in the reply along with the error code from the row.
static uint32_t no_data(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    out_obj(c, nullptr);
    return (uint32_t)row->val;
}

// ---- storages ----

static void storage_destroy(SvcObj *o)
{
    // Frees the data block only, not the StorageData record that points to it.
    free(((StorageData *)o->data)->d);
}

// Declared early because am_storage_data and am_storage_new need its address before the table it
// uses exists.
static uint32_t storage_disp(SvcObj *o, IpcCtx *c);
static void *(*s_block_alloc)(size_t count, size_t size) = calloc;

// Replaces the block allocator; null brings calloc back. A replacement must return memory that
// free accepts, as storage_destroy uses free whatever the source.
void am_test_allocator(void *(*fn)(size_t count, size_t size))
{
    s_block_alloc = fn ? fn : calloc;
}

StorageData *am_storage_data(SvcObj *o)
{
    // The dispatcher's address identifies a storage, so null or an object of another kind gives
    // null instead of a wrongly cast record.
    return o && o->dispatch == storage_disp ? (StorageData *)o->data : nullptr;
}

// Makes a storage of size bytes, copied from init if given. Size 0 still allocates one byte, so a
// null block always means failure. The block is obtained before the object is created, which
// leaves nothing to undo when it fails; callers must handle a null result.
SvcObj *am_storage_new(uint64_t size, const void *init)
{
    // The block lives in host memory; a storage larger than the game's whole memory
    // could never exist on the console, and asking the allocator for it could end the run.
    void *d = size <= mem_total() ? s_block_alloc((size_t)std::max<uint64_t>(size, 1), 1) : nullptr;
    if (!d) {
        logf_(0, "am: no memory for a %llu byte storage\n", (unsigned long long)size);
        return nullptr;
    }
    if (init && size)
        memcpy(d, init, (size_t)size);
    SvcObj *o = svcobj_new("nn::am::service::IStorage", storage_disp, sizeof(StorageData));
    StorageData *s = (StorageData *)o->data;
    s->d = (uint8_t *)d;
    s->size = size;
    // From here the object owns the block; without this the block would outlive it and leak.
    o->destroy = storage_destroy;
    return o;
}

// u[0] of an accessor holds the storage object, put there by storage_open. Only accessors may be
// passed.
static StorageData *acc_storage(SvcObj *acc)
{
    return (StorageData *)((SvcObj *)acc->u[0])->data;
}

static uint32_t acc_size(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    am_reply(c, &acc_storage(o)->size, 8);
    return 0;
}

// Copies the game's buffer into the storage at a given offset. A write that does not fit is
// refused whole, not shortened.
static uint32_t acc_write(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    StorageData *s = acc_storage(o);
    uint64_t off = 0;
    ipc_in(c, 0, &off, 8);
    IpcBuf b = ipc_buf_auto(c->a, c->na, 0, c->x, c->nx, 0);
    // Subtracting after the first test avoids an overflow that off + b.size could have. In a
    // 136-byte storage at offset 130, 6 bytes remain, so a 10-byte buffer is refused.
    if (off > s->size || s->size - off < b.size || !guest_read(b.addr, s->d + off, b.size))
        return AM_RC_NO_MEM;
    return 0;
}

static uint32_t acc_read(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    StorageData *s = acc_storage(o);
    uint64_t off = 0;
    ipc_in(c, 0, &off, 8);
    IpcBuf b = ipc_buf_auto(c->b, c->nb, 0, c->c, c->nc, 0);
    if (off > s->size)
        return AM_RC_NO_MEM;
    // Unlike a write, a read past the end is shortened: at offset 130 of 136 bytes a 10-byte
    // buffer receives 6, and the command succeeds. Offset 136 itself is valid and leaves 0 bytes
    // to copy.
    uint64_t n = std::min(b.size, s->size - off);
    if (!guest_write(b.addr, s->d + off, n))
        return AM_RC_NO_MEM;
    return 0;
}

static const AmCmd k_storage_acc[] = {
    C0(0, acc_size, 0),
    {10, 0, 1, 0, 1, 0, 0, 8, 8, acc_write, 0},
    {11, 0, 0, 1, 0, 0, 0, 8, 8, acc_read, 0},
};

static uint32_t storage_acc_disp(SvcObj *o, IpcCtx *c)
{
    return am_dispatch(o, c, k_storage_acc, N(k_storage_acc));
}

static void storage_acc_destroy(SvcObj *o)
{
    // Gives back the reference taken in storage_open; if it was the last, the storage can go too.
    svcobj_unref((SvcObj *)o->u[0]);
}

static uint32_t storage_open(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    SvcObj *acc = svcobj_new("nn::am::service::IStorageAccessor", storage_acc_disp, 0);
    // The accessor keeps its storage alive, so the game may close the storage first and go on
    // reading. Without this reference u[0] would be left pointing at a freed object.
    svcobj_ref(o);
    acc->u[0] = (uint64_t)o;
    acc->destroy = storage_acc_destroy;
    out_obj(c, acc);
    return 0;
}

static const AmCmd k_storage[] = {
    C0(0, storage_open, 0),
    C0(1, no_data, AM_RC_NO_MEM),
};

static uint32_t storage_disp(SvcObj *o, IpcCtx *c)
{
    return am_dispatch(o, c, k_storage, N(k_storage));
}

// ---- ICommonStateGetter and its lock accessors ----

static uint32_t receive_message(SvcObj *, IpcCtx *c, const AmCmd *)
{
    pm_lock(&g_klock);
    if (am.nmsg == 0) {
        // am_push_msg signals after unlocking, so a receiver can empty the queue just before that
        // signal arrives. Clearing the flag again here stops such a late signal from reporting a
        // message that is not there.
        am.msg_ev->signaled = 0;
        pm_unlock(&g_klock);
        return AM_RC_NO_MSG;
    }
    uint32_t m = am.msgq[0];
    // Closes the gap so that the oldest message is again at index 0. With one message queued this
    // moves 0 bytes.
    memmove(am.msgq, am.msgq + 1, sizeof(am.msgq[0]) * (size_t)(am.nmsg - 1));
    // The flag drops with the last message, under the same lock that guards the count, so a push
    // cannot slip in between.
    if (--am.nmsg == 0)
        am.msg_ev->signaled = 0;
    pm_unlock(&g_klock);
    am_reply(c, &m, 4);
    return 0;
}

static uint32_t docked_u8(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    // A temporary row lets am_u8 do the reply. The setting is read per request, so a change shows
    // in the next answer.
    AmCmd row = C0(0, nullptr, (uint64_t)(g_opt_docked ? 1 : 0));
    return am_u8(o, c, &row);
}

static uint32_t docked_u32(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    AmCmd row = C0(0, nullptr, (uint64_t)(g_opt_docked ? 1 : 0));
    return am_u32(o, c, &row);
}

static uint32_t acquire_sleep_lock(SvcObj *, IpcCtx *, const AmCmd *)
{
    // Signals at once, so a thread waiting for the sleep lock proceeds. Only am_reset clears this
    // event here.
    kevent_signal(am.sleep_ev);
    return 0;
}

static uint32_t default_resolution(SvcObj *, IpcCtx *c, const AmCmd *)
{
    // Width first, then height: 1280 by 720, or 1920 by 1080 when docked.
    uint32_t wh[2] = {1280, 720};
    if (g_opt_docked)
        wh[0] = 1920, wh[1] = 1080;
    am_reply(c, wh, 8);
    return 0;
}

// A lock accessor keeps its event in u[0] and its locked flag in u[1].
static KEvent *lock_event(SvcObj *o)
{
    return (KEvent *)o->u[0];
}

static uint32_t lock_try(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    uint8_t want = 0, one = 1;
    ipc_in(c, 0, &want, 1);
    // Sets the flag whatever it was before, and the reply is always 1; an attempt neither waits
    // nor fails.
    __atomic_store_n(&o->u[1], 1, __ATOMIC_RELEASE);
    am_reply(c, &one, 1);
    // The event handle is sent only if the request byte asks for it; otherwise the handle slot
    // carries 0.
    out_copy_h(c, want ? ev_handle(lock_event(o)) : 0);
    return 0;
}

static uint32_t lock_unlock(SvcObj *o, IpcCtx *, const AmCmd *)
{
    // Cleared before the signal, so that a thread woken by the event and asking for the state
    // finds it unlocked.
    __atomic_store_n(&o->u[1], 0, __ATOMIC_RELEASE);
    kevent_signal(lock_event(o));
    return 0;
}

static uint32_t lock_get_event(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    out_copy_h(c, ev_handle(lock_event(o)));
    return 0;
}

static uint32_t lock_is_locked(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    uint8_t v = (uint8_t)__atomic_load_n(&o->u[1], __ATOMIC_ACQUIRE);
    am_reply(c, &v, 1);
    return 0;
}

static const AmCmd k_lock_acc[] = {
    CB(1, 1, lock_try, 0),
    C0(2, lock_unlock, 0),
    C0(3, lock_get_event, 0),
    C0(4, lock_is_locked, 0),
};

static uint32_t lock_acc_disp(SvcObj *o, IpcCtx *c)
{
    return am_dispatch(o, c, k_lock_acc, N(k_lock_acc));
}

static void lock_accessor_destroy(SvcObj *o)
{
    // Drops the accessor's own reference to its event, taken over from owned_event at creation.
    kobj_unref(&lock_event(o)->o);
}

// Every accessor gets an event of its own, so unlocking one does not wake waiters on another.
// Commands 31 and 32 also land here, and their 4-byte payload is not looked at.
static uint32_t new_lock_accessor(SvcObj *, IpcCtx *c, const AmCmd *)
{
    SvcObj *a = svcobj_new("nn::am::service::ILockAccessor", lock_acc_disp, 0);
    a->u[0] = (uint64_t)owned_event("button lock");
    a->destroy = lock_accessor_destroy;
    out_obj(c, a);
    return 0;
}

// The last figure of a row is the answer itself for am_u8, am_u32 and am_u64, but an event index
// for copy_event. Commands 61 and 63 share one event.
static const AmCmd k_common[] = {
    C0(0, copy_event, EV_MSG),
    C0(1, receive_message, 0),
    C0(2, am_u64, 0),
    C0(5, docked_u8, 0),
    C0(6, docked_u32, 0),
    C0(8, am_u32, 0),
    C0(9, am_u8, 1),
    C0(10, acquire_sleep_lock, 0),
    C0(11, am_ok, 0),
    C0(12, am_ok, 0),
    C0(13, copy_event, EV_SLEEP),
    C0(30, new_lock_accessor, 0),
    CB(31, 4, new_lock_accessor, 0),
    CB(32, 4, new_lock_accessor, 0),
    C0(50, am_u32, 0),
    CB(51, 1, am_ok, 0),
    CB(52, 1, am_ok, 0),
    C0(53, am_ok, 0),
    C0(54, am_ok, 0),
    C0(55, am_u32, 0),
    CB(59, 16, am_ok, 0),
    C0(60, default_resolution, 0),
    C0(61, copy_event, EV_RES),
    C0(62, am_u32, 0),
    C0(63, copy_event, EV_RES),
    CB(66, 4, am_ok, 0),
    C0(67, am_ok, 0),
    C0(68, am_u32, 0),
    C0(91, am_u32, 0x00020003),
    C0(900, am_ok, 0),
};

// ---- ISelfController ----

static uint32_t self_exit(SvcObj *, IpcCtx *, const AmCmd *)
{
    // Only raises the flag; the command itself still returns success to the game.
    g_quit = 1;
    return 0;
}

// The row's value is both the number of identifiers to reserve and the reply length in units of 8
// bytes. Starting from 1, command 40 returns 1, a following command 44 returns 2 and 3, and the
// counter stands at 4. The array holds two, so the value may not exceed 2.
static uint32_t managed_layer(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    // Both layer commands draw from one counter, so identifiers are never reused.
    uint64_t n = am.layer.fetch_add(row->val), ids[2] = {n, n + 1};
    am_reply(c, ids, (uint32_t)(8 * row->val));
    return 0;
}

// Command 9 hands out the event that is signalled from the start, so waiting on it returns
// immediately. Command 91 makes a new unsignalled event per request.
static const AmCmd k_self[] = {
    C0(0, self_exit, 0),      C0(1, am_ok, 0),
    C0(2, am_ok, 0),          C0(3, am_ok, 0),
    C0(4, am_ok, 0),          C0(9, copy_event, EV_LAUNCH),
    CB(10, 4, am_ok, 0),      CB(11, 1, am_ok, 0),
    CB(12, 1, am_ok, 0),      CB(13, 3, am_ok, 0),
    CB(14, 1, am_ok, 0),      CB(16, 1, am_ok, 0),
    C0(40, managed_layer, 1), C0(41, am_ok, 0),
    C0(44, managed_layer, 2), CB(62, 4, am_ok, 0),
    C0(63, am_u32, 0),        C0(69, am_u32, 0),
    C0(90, am_u64, 0),        C0(91, fresh_event, 0),
    CB(100, 1, am_ok, 0),     {110, 0, 1, 0, 1, 0, 0, 0, 0, am_ok, 0},
    CB(120, 4, am_ok, 0),
};

// ---- IWindowController, IAudioController ----

static const AmCmd k_window[] = {
    C0(1, am_u64, 0x1234), // the applet resource user id
    C0(10, am_ok, 0),
    C0(11, am_ok, 0),
    C0(12, am_ok, 0),
};

static const AmCmd k_audio[] = {
    C0(1, am_u32, 0x3F800000), // volume 1.0
    C0(2, am_u32, 0x3F800000),
};

// ---- IApplicationFunctions ----

static uint32_t pop_launch_parameter(SvcObj *, IpcCtx *c, const AmCmd *)
{
    uint32_t kind = 0;
    ipc_in(c, 0, &kind, 4);
    // The kind is tested first, so asking for another kind does not use up the parameter. The
    // exchange lets just one of several simultaneous requests see 0 and go on.
    if (kind != 2 || am.user_given.exchange(1)) {
        out_obj(c, nullptr);
        return AM_RC_NO_DATA;
    }
    // Of the 136 bytes, the two header words take 0 to 7 and the user identifier 8 to 23; the
    // other 112 stay zero.
    uint8_t rec[136] = {};
    uint32_t head[2] = {0xC79497CA, 1};
    memcpy(rec, head, 8);
    memcpy(rec + 8, g_user_id, 16);
    // The storage copies the record, so it does not depend on this stack buffer after the return.
    SvcObj *s = am_storage_new(sizeof rec, rec);
    if (!s) {
        // Not handed out after all: the game may ask again once memory is back.
        am.user_given.store(0);
        out_obj(c, nullptr);
        return AM_RC_NO_MEM;
    }
    out_obj(c, s);
    return 0;
}

static uint32_t desired_language(SvcObj *, IpcCtx *c, const AmCmd *)
{
    uint8_t code[8];
    set_language_code(g_opt_lang, code);
    am_reply(c, code, 8);
    return 0;
}

static uint32_t display_version(SvcObj *, IpcCtx *c, const AmCmd *)
{
    // The array's initializer fills the 11 bytes after the text with zeros, and all 16 are sent.
    char v[16] = "1.0.0";
    am_reply(c, v, 16);
    return 0;
}

// Replies with the row's value twice, 16 bytes in all.
static uint32_t two_u64(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    uint64_t v[2] = {row->val, row->val};
    am_reply(c, v, 16);
    return 0;
}

static uint32_t pseudo_device_id(SvcObj *, IpcCtx *c, const AmCmd *)
{
    uint64_t v[2] = {0x1111222233334444ull, 0x5555666677778888ull};
    am_reply(c, v, 16);
    return 0;
}

// The value 1 given to fresh_event only selects the event's name. Commands 141 and 151 answer with
// an empty object and an error, never with data.
static const AmCmd k_appfn[] = {
    CB(1, 4, pop_launch_parameter, 0),
    CB(20, 16, am_u64, 0),
    C0(21, desired_language, 0),
    CB(22, 4, am_ok, 0),
    C0(23, display_version, 0),
    CB(25, 40, am_u64, 0),
    CB(26, 24, two_u64, 0x4000000),
    CB(27, 24, am_zero16, 0),
    C0(28, am_zero16, 0),
    CB(32, 8, am_ok, 0),
    C0(33, am_ok, 0),
    {34, 0, 1, 0, 0, 0, 0, 0, 0, am_u32, 0},
    C0(35, am_zero16, 0),
    C0(37, fresh_event, 1),
    C0(40, am_u32, 0),
    C0(50, pseudo_device_id, 0),
    CB(60, 1, am_ok, 0),
    {66, 0, 0, 0, 0, 1, 0, 8, 8, am_ok, 0},
    CB(67, 4, am_ok, 0),
    C0(68, am_ok, 0),
    CB(90, 1, am_ok, 0),
    {100, 0, 0, 0, 0, 1, 0, 16, 16, am_ok, 0},
    {101, 0, 1, 0, 0, 0, 0, 20, 20, am_ok, 0},
    {110, 0, 1, 1, 0, 0, 0, 0, 0, am_u32, 0},
    CB(120, 16, am_ok, 0),
    CB(124, 1, am_ok, 0),
    C0(130, fresh_event, 1),
    C0(140, fresh_event, 1),
    C0(141, no_data, AM_RC_NO_DATA),
    C0(150, fresh_event, 1),
    C0(151, no_data, AM_RC_NO_DATA),
    C0(160, fresh_event, 1),
    CB(170, 1, am_ok, 0),
    C0(210, fresh_event, 1),
};

// ---- the proxy and its children ----

#define AM_DISP(fname, table)                                                                      \
    static uint32_t fname(SvcObj *o, IpcCtx *c)                                                    \
    {                                                                                              \
        return am_dispatch(o, c, table, N(table));                                                 \
    }
// Binds a table to a dispatcher of the plain SvcDispatch form. The table must be defined above its
// line, because its row count is taken from the array type.
AM_DISP(common_disp, k_common)
AM_DISP(self_disp, k_self)
AM_DISP(window_disp, k_window)
AM_DISP(audio_disp, k_audio)
AM_DISP(appfn_disp, k_appfn)

// Every id of these interfaces is unlisted.
static uint32_t unlisted_disp(SvcObj *o, IpcCtx *c)
{
    // With no rows to find, every command that arrives goes to stub_ok.
    return am_dispatch(o, c, nullptr, 0);
}

// Indexed by the values in k_proxy, so moving or inserting an entry means changing those numbers
// too. An entry without a name stands for an object made elsewhere.
static const struct {
    const char *name;
    SvcDispatch disp;
} k_children[] = {
    {"nn::am::service::ICommonStateGetter", common_disp},
    {"nn::am::service::ISelfController", self_disp},
    {"nn::am::service::IWindowController", window_disp},
    {"nn::am::service::IAudioController", audio_disp},
    {"nn::am::service::IDisplayController", unlisted_disp},
    {"nn::am::service::IProcessWindingController", quiet_ok},
    {nullptr, nullptr}, // the library-applet creator (applet_lib.cpp)
    {"nn::am::service::IApplicationFunctions", appfn_disp},
    {"nn::am::service::IDebugFunctions", unlisted_disp},
};

static uint32_t proxy_child(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    const auto &k = k_children[row->val];
    // A null name selects new_lib_applet_creator; the other children are created on the spot with
    // no data, a new one for each request.
    out_obj(c, k.name ? svcobj_new(k.name, k.disp, 0) : new_lib_applet_creator());
    return 0;
}

// Translates the proxy's scattered command numbers into table positions: command 20, for example,
// gives index 7, the application functions.
static const AmCmd k_proxy[] = {
    C0(0, proxy_child, 0),  C0(1, proxy_child, 1),  C0(2, proxy_child, 2),
    C0(3, proxy_child, 3),  C0(4, proxy_child, 4),  C0(10, proxy_child, 5),
    C0(11, proxy_child, 6), C0(20, proxy_child, 7), C0(1000, proxy_child, 8),
};
AM_DISP(proxy_disp, k_proxy)

static uint32_t open_proxy(SvcObj *, IpcCtx *c, const AmCmd *)
{
    out_obj(c, svcobj_new("nn::am::service::IApplicationProxy", proxy_disp, 0));
    return 0;
}

// The two services differ only in the command that opens the proxy, 0 here and 350 below. Both
// lead to the same open_proxy and so to the same kind of proxy.
static const AmCmd k_oe[] = {{0, 1, 0, 0, 0, 1, 0, 8, 0, open_proxy, 0}};
static const AmCmd k_ae[] = {{350, 1, 0, 0, 0, 1, 0, 8, 0, open_proxy, 0}};
AM_DISP(oe_disp, k_oe)
AM_DISP(ae_disp, k_ae)

SvcObj *new_appletoe(void)
{
    return svcobj_new("nn::am::service::IApplicationProxyService", oe_disp, 0);
}

SvcObj *new_appletae(void)
{
    return svcobj_new("nn::am::service::IAllSystemAppletProxiesService", ae_disp, 0);
}
