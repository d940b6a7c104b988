// The input service "hid" ("nn::hid::IHidServer") and "hid:sys": its start step, every
// command the game sends about styles, npad ids, Joy-Con assignment, merging, six-axis
// sensors and vibration, the applet-resource object that hands out the shared memory, the
// connected-player query, and the pad and touch state it shares with the front end.
//
// Handlers run on the calling guest thread. Everything that reads pad state or the
// service's record takes g_pad_input_lock and then g_style_lock (input_style_lock).
//
// Ids and handles from the game are checked before anything is indexed: an npad id
// outside 0-7 (and 0x20 where the console accepts it) is refused or ignored, and a
// handle's device index selects one of two samples or motors, never more.
#include "nx/hle/services/hid.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/hid_shm.h"

PMutex g_pad_input_lock;
PMutex g_style_lock;
// This is player 1's pad, and also the pad that vibrate and at_rest use for handheld handles. The
// seven in g_pad_extra bring the total to the eight ids 0-7.
PadState g_pad;
PadState g_pad_extra[7];
TouchState g_touch;

// The argument is signed because the link fields hold negative marks: -1 for no link and, in
// paired, -2 for the second half of a merge. Both fail the test, so it also answers whether a link
// names a player.
static int valid_player(int i)
{
    return i >= 0 && i < HID_PLAYERS;
}

// ---- assignment, merging, vibration ----

// Ends any merge of id; answers the partner it had, or -1.
static int pair_release_locked(int id)
{
    // A merge is stored unevenly: merge(2, 5) leaves paired[2] = 5 and paired[5] = -2. Releasing 2
    // reads its partner directly; releasing 5 has to find it.
    int partner = -1;
    if (g_hid.paired[id] >= 0) {
        partner = g_hid.paired[id];
    } else if (g_hid.paired[id] == -2) {
        // The -2 side doesn't record who holds it, so the holder is the one player whose paired
        // entry names id.
        for (int j = 0; j < HID_PLAYERS; j++)
            if (g_hid.paired[j] == id)
                partner = j;
    }
    // Both ends are cleared whichever one was passed in, so no entry is left naming a player that
    // no longer answers to it. An id without a merge passes through unchanged, with -1 as the
    // answer.
    g_hid.paired[id] = -1;
    g_hid.paired_source[id] = 0;
    if (valid_player(partner)) {
        g_hid.paired[partner] = -1;
        g_hid.paired_source[partner] = 0;
    }
    return partner;
}

// Sets the Joy-Con assignment of player id (0 dual, 1 single left, 2 single right);
// answers the player that now shows the other half, else the partner of a merge it ended,
// else -1.
static int joy_assignment_set(uint32_t id, int assignment)
{
    // The id comes straight from the request and indexes the arrays below. It is unsigned, so one
    // comparison covers the whole range.
    if (id >= HID_PLAYERS)
        return -1;
    input_style_lock();
    // Any merge ends first, whatever the new assignment, so that the slot search below sees paired
    // entries without it.
    int partner = pair_release_locked((int)id);
    int result = -1;
    // The slot a previous split gave to the other half, or a negative value. It is reused, so
    // asking for single twice doesn't take a second slot.
    int j = g_hid.split_dest[id];
    if (assignment == 0) {
        // Both directions of the split link are undone together: the slot forgets its parent and
        // the player forgets its slot.
        if (valid_player(j))
            g_hid.split_parent[j] = -1;
        g_hid.split_dest[id] = -1;
        g_hid.joy_assignment[id] = 0;
    } else {
        const PadState *dev = player_pad((int)id);
        bool dual = dev->kind == KIV_PAD_JOY_DUAL;
        // Only a dual pad has a second half to show elsewhere. A lone Joy-Con takes the assignment
        // without needing a slot.
        if (!valid_player(j) && dual) {
            // Takes the lowest id that the game supports, that has no pad connected and that is in
            // no split or merge. Example: player 0 is dual, ids 0-3 are supported and player 1 is
            // connected, so k = 2, giving split_parent[2] = 0, split_dest[0] = 2 and the answer 2.
            for (int k = 0; k < HID_PLAYERS; k++) {
                if (k == (int)id || !((g_hid.id_supported >> k) & 1) ||
                    valid_player(g_hid.split_parent[k]) || valid_player(g_hid.split_dest[k]) ||
                    g_hid.paired[k] != -1 || player_pad(k)->connected)
                    continue;
                g_hid.split_parent[k] = (int8_t)id;
                g_hid.split_dest[id] = (int8_t)k;
                g_hid.split_source[id] = dev->source_id;
                j = k;
                break;
            }
        }
        // A dual pad that found no slot stays dual (0), since its other half would have nowhere to
        // appear. The conditional covers the whole "dual && no slot" test.
        g_hid.joy_assignment[id] = dual && !valid_player(j) ? 0 : (uint8_t)assignment;
        result = valid_player(j) ? j : partner;
    }
    // The refresh belongs to the same hold of the locks as the link changes, so no other holder
    // can see new links with the refresh still owed.
    npad_refresh_locked();
    input_style_unlock();
    return result;
}

// Joins two single Joy-Cons into one player, a, with b as the absorbed side. It needs two
// different valid ids, both connected, one left and one right in either order; otherwise no link
// changes and only the refresh runs.
static void merge(uint32_t a, uint32_t b)
{
    input_style_lock();
    if (a < HID_PLAYERS && b < HID_PLAYERS && a != b) {
        const PadState *pa = player_pad((int)a), *pb = player_pad((int)b);
        bool halves = (pa->kind == KIV_PAD_JOY_LEFT && pb->kind == KIV_PAD_JOY_RIGHT) ||
                      (pa->kind == KIV_PAD_JOY_RIGHT && pb->kind == KIV_PAD_JOY_LEFT);
        if (pa->connected && pb->connected && halves) {
            // Old merges go before the new link is written, because a release afterwards would
            // erase it. If 1 was merged with 3, merge(1, 2) frees 3 here. If a and b were already
            // merged to each other, the first call clears both and the second finds nothing.
            pair_release_locked((int)a);
            pair_release_locked((int)b);
            g_hid.paired[a] = (int8_t)b;
            // The value -2 marks b as absorbed. It is not a valid player, so vibrate doesn't
            // redirect b's values, and pair_release_locked knows to search for the holder.
            g_hid.paired[b] = -2;
            g_hid.paired_source[a] = pa->source_id;
            g_hid.paired_source[b] = pb->source_id;
            g_hid.joy_assignment[a] = 0;
        }
    }
    npad_refresh_locked();
    input_style_unlock();
}

// The npad id is byte 1 of the handle and the device index is in byte 2. Example: 0x00012003 gives
// id 0x20 and device 1.
static uint32_t handle_npad_id(uint32_t handle)
{
    return (handle >> 8) & 0xFF;
}

// 0 the left (or only) device, 1 the right: the handle's byte 2 is only ever one of two.
static int handle_device(uint32_t handle)
{
    // Only the lowest bit of the byte is kept, so a byte of 2 gives 0 and a byte of 3 gives 1. The
    // result can index motion and rumble without another check.
    return (handle >> 16) & 1;
}

// Turns a strength from 0 to 1 into 16 bits, truncating: 0.5 gives 32767. The result must never
// exceed 65535, because vibrate packs two of them into one word.
static uint32_t amplitude(float a)
{
    // Written as a negated test so that NaN lands here along with zero and negatives. Converting
    // NaN or a negative value to unsigned would be undefined.
    if (!(a > 0))
        return 0;
    if (a >= 1.0f)
        return 65535;
    return (uint32_t)(a * 65535.0f);
}

// This is the layout in the game's memory: send_values copies whole arrays of it and the list
// length is counted in units of 16 bytes, so field order and size must not change.
struct nn_hid_VibrationValue {
    float amp_low, freq_low, amp_high, freq_high;
};
static_assert(sizeof(nn_hid_VibrationValue) == 16);

struct nn_hid_VibrationDeviceInfo {
    uint32_t type, position;
};
static_assert(sizeof(nn_hid_VibrationDeviceInfo) == 8);

// Finds the physical pad and motor behind a handle and stores the strength there. Splits and
// merges mean that the pad may belong to another player. The two frequencies are not used.
static void vibrate(uint32_t handle, const nn_hid_VibrationValue &v)
{
    uint32_t id = handle_npad_id(handle);
    if (id >= HID_PLAYERS && id != HID_HANDHELD_ID)
        return;
    int device = handle_device(handle);
    // The low band fills the lower 16 bits and the high band the upper 16. Example: amp_low 1.0
    // and amp_high 0.5 give 0x7FFFFFFF.
    uint32_t word = amplitude(v.amp_low) | amplitude(v.amp_high) << 16;
    input_style_lock();
    PadState *target = id == HID_HANDHELD_ID ? &g_pad : player_pad((int)id);
    int motor = device;
    if (id < HID_PLAYERS) {
        int p = g_hid.split_parent[id], q = g_hid.paired[id];
        // This id shows one half of another player's dual pad, so the value goes to that parent's
        // pad. The motor follows the side shown here, not the device in the handle.
        if (valid_player(p)) {
            target = player_pad(p);
            motor = g_hid.visible_style[id] == HID_STYLE_JOY_RIGHT ? 1 : 0;
        } else if (valid_player(q)) {
            // Only the holder of a merge gets here. Its own Joy-Con serves one device and the
            // partner's the other: when the holder has the right Joy-Con, device 0 goes to the
            // partner's pad, motor 0.
            const PadState *own = player_pad((int)id);
            if ((device == 0 && own->kind != KIV_PAD_JOY_LEFT) ||
                (device == 1 && own->kind != KIV_PAD_JOY_RIGHT))
                target = player_pad(q);
        }
    }
    // The word replaces the last one, so zero amplitudes clear the motor's strength.
    target->rumble[motor] = word;
    input_style_unlock();
}

// Command 82: whether the sensor the handle names is still.
static int at_rest(uint32_t handle)
{
    uint32_t id = handle_npad_id(handle);
    int device = handle_device(handle);
    input_style_lock();
    // A copy is taken under the locks, so the sample can be chosen and tested after they are
    // released.
    PadState s;
    uint32_t style;
    if (id < HID_PLAYERS) {
        npad_input((int)id, &s);
        style = g_hid.visible_style[id];
    } else {
        // Every id outside 0-7 ends up here, not just the handheld one, and reads player 1's pad
        // as handheld.
        s = g_pad;
        style = HID_STYLE_HANDHELD;
    }
    input_style_unlock();
    // Sample 0 is the default. Device 1 of a handheld or dual style uses sample 1 when valid, and
    // so does a right Joy-Con with either device. A full-key pad turns to sample 1 only when
    // sample 0 is not valid.
    const PadMotion *m = &s.motion[0];
    if (device == 1 && (style == HID_STYLE_HANDHELD || style == HID_STYLE_JOY_DUAL) &&
        s.motion[1].valid)
        m = &s.motion[1];
    else if (style == HID_STYLE_FULL_KEY && !s.motion[0].valid)
        m = &s.motion[1];
    else if (style == HID_STYLE_JOY_RIGHT && s.motion[1].valid)
        m = &s.motion[1];
    return hid_motion_at_rest(m);
}

// ---- requests ----

static uint32_t in32(IpcCtx *c, uint32_t off)
{
    // Offsets count from the start of the payload and have to stay within the size in the
    // command's k_cmds row. Example: cmd_single reads bytes 16-23 and its row declares 24.
    uint32_t v;
    ipc_in(c, off, &v, 4);
    return v;
}

static uint64_t in64(IpcCtx *c, uint32_t off)
{
    uint64_t v;
    ipc_in(c, off, &v, 8);
    return v;
}

static void reply(IpcCtx *c, const void *p, uint32_t n)
{
    // The payload is written from offset 0 and out_size is set to match, so a handler replies
    // once, with the whole answer in one piece.
    ipc_out(c, 0, p, n);
    c->out_size = n;
}

static void reply32(IpcCtx *c, uint32_t v)
{
    reply(c, &v, 4);
}

static void reply64(IpcCtx *c, uint64_t v)
{
    reply(c, &v, 8);
}

// Takes the locks itself. Code that already holds them calls npad_refresh_locked directly.
static void refresh(void)
{
    input_style_lock();
    npad_refresh_locked();
    input_style_unlock();
}

static uint32_t copy_shm(IpcCtx *c, KShmem *s)
{
    out_copy_h(c, h_new(&s->o));
    return 0;
}

// The game's list of npad ids: 0-7 and the handheld id count, anything else is ignored.
static uint32_t set_supported_ids(IpcCtx *c)
{
    IpcBuf x = ipc_buf(c->x, c->nx, 0);
    // Trailing bytes short of a whole id are dropped. An empty list is valid: it skips the read
    // and leaves no id supported.
    uint64_t n = x.size / 4;
    std::vector<uint32_t> ids(n);
    if (n && !guest_read(x.addr, ids.data(), 4 * n))
        return GUEST_RC_UNMAPPED;
    // The list replaces the earlier one. The handheld id 0x20 is too large for a bit of its own
    // number, so it takes bit 8: the ids 0, 1 and 0x20 give 0x103. Duplicates change nothing.
    uint32_t mask = 0;
    for (uint32_t id : ids) {
        if (id < HID_PLAYERS)
            mask |= 1u << id;
        else if (id == HID_HANDHELD_ID)
            mask |= 1u << 8;
    }
    input_style_lock();
    g_hid.id_supported = mask;
    npad_refresh_locked();
    input_style_unlock();
    return 0;
}

static uint32_t send_values(IpcCtx *c)
{
    IpcBuf handles = ipc_buf(c->x, c->nx, 0), values = ipc_buf(c->x, c->nx, 1);
    // Handles and values are matched by index, and the shorter list decides: 12 bytes of handles
    // (3) with 32 bytes of values (2) gives 2 pairs.
    uint64_t n = handles.size / 4 < values.size / 16 ? handles.size / 4 : values.size / 16;
    std::vector<uint32_t> h(n);
    std::vector<nn_hid_VibrationValue> v(n);
    // Both lists are read in full before any motor is touched, so an unmapped list fails the
    // request without applying part of it.
    if (n &&
        (!guest_read(handles.addr, h.data(), 4 * n) || !guest_read(values.addr, v.data(), 16 * n)))
        return GUEST_RC_UNMAPPED;
    for (uint64_t i = 0; i < n; i++)
        vibrate(h[i], v[i]);
    return 0;
}

static uint32_t applet_resource_dispatch(SvcObj *o, IpcCtx *c)
{
    if (c->cmd != 0)
        return stub_ok(o, c);
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    if (!ipc_counts(c, 0, 0, 0, 0, 0, 0, 0))
        return ipc_bad_request(o, c);
    return copy_shm(c, g_hid.shm);
}

static uint32_t vibration_list_dispatch(SvcObj *o, IpcCtx *c)
{
    if (c->cmd != 0)
        return quiet_ok(o, c);
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    if (!ipc_counts(c, 0, 0, 0, 0, 0, 4, 4))
        return ipc_bad_request(o, c);
    // Accepted without any effect: vibrate keeps no list of activated devices and takes handles as
    // they come.
    return 0;
}

// One command of "nn::hid::IHidServer": its shape (process id, X buffers, copied handles,
// payload bytes at least), and either a handler or a fixed reply (reply bytes of value).
struct HidCmd {
    uint32_t id;
    uint8_t pid, nx, ncopy;
    uint16_t raw;
    // When this is set, the handler builds the whole reply and the two fields below are ignored.
    uint32_t (*fn)(SvcObj *o, IpcCtx *c);
    // hid_dispatch acts on 4 and 8 only; with 0 the reply has no payload. For 8 the 32-bit value
    // is widened with zeros.
    uint8_t reply_size;
    uint32_t reply_value;
};

static uint32_t cmd_applet_resource(SvcObj *, IpcCtx *c)
{
    out_obj(c, svcobj_new("nn::hid::IAppletResource", applet_resource_dispatch, 0));
    return 0;
}

static uint32_t cmd_xpad_event(SvcObj *, IpcCtx *c)
{
    uint32_t h;
    // The handle is passed to the game only on success; otherwise the error code becomes the
    // command's result.
    uint32_t rc = new_event(&h, "xpad id", 0);
    if (rc == 0)
        out_copy_h(c, h);
    return rc;
}

static uint32_t cmd_xpad_lifo(SvcObj *, IpcCtx *c)
{
    return copy_shm(c, g_hid.xpad_shm);
}

static uint32_t cmd_six_lifo(SvcObj *, IpcCtx *c)
{
    return copy_shm(c, g_hid.six_shm);
}

static uint32_t cmd_joysix_lifo(SvcObj *, IpcCtx *c)
{
    return copy_shm(c, g_hid.joysix_shm);
}

static uint32_t cmd_at_rest(SvcObj *, IpcCtx *c)
{
    reply32(c, (uint32_t)at_rest(in32(c, 0)));
    return 0;
}

static uint32_t cmd_set_styles(SvcObj *, IpcCtx *c)
{
    uint32_t styles = in32(c, 0);
    input_style_lock();
    g_hid.style_supported = styles;
    npad_refresh_locked();
    input_style_unlock();
    return 0;
}

static uint32_t cmd_get_styles(SvcObj *, IpcCtx *c)
{
    input_style_lock();
    uint32_t v = g_hid.style_supported;
    input_style_unlock();
    reply32(c, v);
    return 0;
}

static uint32_t cmd_set_ids(SvcObj *, IpcCtx *c)
{
    return set_supported_ids(c);
}

static uint32_t cmd_style_event(SvcObj *, IpcCtx *c)
{
    uint32_t id = in32(c, 0);
    // Every id maps to some entry: 0x20 to the handheld one, 0x10 to entry 9, and the rest by
    // their low three bits, so 0x0B gives 3. The index therefore stays within the table without a
    // refusal.
    int entry = id == HID_HANDHELD_ID ? HID_HANDHELD_ENTRY : id == 0x10 ? 9 : (int)(id & 7);
    out_copy_h(c, ev_handle(g_hid.style_ev[entry]));
    return 0;
}

static uint32_t cmd_led_pattern(SvcObj *, IpcCtx *c)
{
    static const uint64_t patterns[HID_PLAYERS] = {1, 3, 7, 0xF, 9, 5, 0xD, 6};
    uint32_t player = in32(c, 0);
    // A player number past the table gets an empty pattern and a successful result, not an error.
    reply64(c, player < HID_PLAYERS ? patterns[player] : 0);
    return 0;
}

static uint32_t cmd_set_hold(SvcObj *, IpcCtx *c)
{
    uint64_t hold = in64(c, 8);
    input_style_lock();
    g_hid.hold_type = hold;
    npad_refresh_locked();
    input_style_unlock();
    return 0;
}

static uint32_t cmd_get_hold(SvcObj *, IpcCtx *c)
{
    input_style_lock();
    uint64_t v = g_hid.hold_type;
    input_style_unlock();
    reply64(c, v);
    return 0;
}

static uint32_t cmd_single_by_default(SvcObj *, IpcCtx *c)
{
    uint32_t id = in32(c, 0);
    // Checked here as well as in joy_assignment_set, because player_pad is called with the id
    // first.
    if (id >= HID_PLAYERS)
        return 0;
    pm_lock(&g_pad_input_lock);
    int right = player_pad((int)id)->kind == KIV_PAD_JOY_RIGHT;
    // Released before the next call because joy_assignment_set takes both locks itself. Only a
    // right Joy-Con defaults to the right half; all other kinds take the left.
    pm_unlock(&g_pad_input_lock);
    joy_assignment_set(id, right ? 2 : 1);
    return 0;
}

static uint32_t cmd_single(SvcObj *, IpcCtx *c)
{
    // The side is the 64-bit value at offset 16: 1 means right, and anything else is treated as
    // left.
    joy_assignment_set(in32(c, 0), in64(c, 16) == 1 ? 2 : 1);
    return 0;
}

static uint32_t cmd_dual(SvcObj *, IpcCtx *c)
{
    joy_assignment_set(in32(c, 0), 0);
    return 0;
}

static uint32_t cmd_merge(SvcObj *, IpcCtx *c)
{
    if (c->raw_size < 4) {
        refresh();
        return 0;
    }
    merge(in32(c, 0), in32(c, 4));
    return 0;
}

static uint32_t cmd_set_handheld_mode(SvcObj *, IpcCtx *c)
{
    uint64_t v = in64(c, 8);
    input_style_lock();
    g_hid.handheld_mode = v;
    input_style_unlock();
    return 0;
}

static uint32_t cmd_get_handheld_mode(SvcObj *, IpcCtx *c)
{
    input_style_lock();
    uint64_t v = g_hid.handheld_mode;
    input_style_unlock();
    reply64(c, v);
    return 0;
}

static uint32_t cmd_single_with_destination(SvcObj *, IpcCtx *c)
{
    uint32_t id = in32(c, 0);
    int r = joy_assignment_set(id, in64(c, 16) == 1 ? 2 : 1);
    uint8_t out[8] = {};
    // Byte 0 tells whether another player is involved, bytes 1-3 stay zero and bytes 4-7 hold that
    // player's id. Splitting player 0 into slot 2 gives 01 00 00 00 02 00 00 00. Without another
    // player the flag is 0 and the caller's own id comes back.
    out[0] = r >= 0;
    uint32_t dest = r >= 0 ? (uint32_t)r : id;
    memcpy(out + 4, &dest, 4);
    reply(c, out, 8);
    return 0;
}

static uint32_t cmd_vibration_info(SvcObj *, IpcCtx *c)
{
    // The position is 1 for the left device and 2 for the right; the type is the same for every
    // handle.
    nn_hid_VibrationDeviceInfo info = {1, handle_device(in32(c, 0)) == 0 ? 1u : 2u};
    reply(c, &info, sizeof info);
    return 0;
}

static uint32_t cmd_send_value(SvcObj *, IpcCtx *c)
{
    nn_hid_VibrationValue v = {};
    // The value sits at bytes 4-19, after the handle, so 20 bytes are needed. A shorter payload
    // leaves v zeroed, which sets the motor's strength to zero.
    if (c->raw_size >= 20)
        ipc_in(c, 4, &v, sizeof v);
    vibrate(in32(c, 0), v);
    return 0;
}

static uint32_t cmd_neutral_value(SvcObj *, IpcCtx *c)
{
    const nn_hid_VibrationValue v = {0.0f, 160.0f, 0.0f, 320.0f};
    reply(c, &v, sizeof v);
    return 0;
}

static uint32_t cmd_vibration_list(SvcObj *, IpcCtx *c)
{
    out_obj(c, svcobj_new("nn::hid::IActiveVibrationDeviceList", vibration_list_dispatch, 0));
    return 0;
}

static uint32_t cmd_send_values(SvcObj *, IpcCtx *c)
{
    return send_values(c);
}

static uint32_t cmd_mounted(SvcObj *, IpcCtx *c)
{
    uint32_t id = handle_npad_id(in32(c, 0));
    input_style_lock();
    // Answers 1 when the id currently shows some style. Handheld has its own entry in
    // visible_style, and other ids answer 0.
    uint32_t shown = id < HID_PLAYERS        ? g_hid.visible_style[id] != 0
                     : id == HID_HANDHELD_ID ? g_hid.visible_style[HID_HANDHELD_ENTRY] != 0
                                             : 0;
    input_style_unlock();
    reply32(c, shown);
    return 0;
}

static uint32_t cmd_set_comm_mode(SvcObj *, IpcCtx *c)
{
    uint64_t v = in64(c, 8);
    input_style_lock();
    g_hid.comm_mode = v;
    input_style_unlock();
    return 0;
}

static uint32_t cmd_get_comm_mode(SvcObj *, IpcCtx *c)
{
    input_style_lock();
    uint64_t v = g_hid.comm_mode;
    input_style_unlock();
    reply64(c, v);
    return 0;
}

// Commands with a fixed answer.
#define FIXED(id, pid, raw, size, value)                                                           \
    {                                                                                              \
        id, pid, 0, 0, raw, nullptr, size, value                                                   \
    }

// Each id must appear once: the lookup in hid_dispatch doesn't stop at a match, so a later
// duplicate would hide the earlier row. Rows with a handler must declare enough payload bytes for
// the offsets that handler reads.
static const HidCmd k_cmds[] = {
    {0, 1, 0, 0, 8, cmd_applet_resource, 0, 0},
    {40, 0, 0, 0, 8, cmd_xpad_event, 0, 0},
    {58, 0, 0, 0, 4, cmd_xpad_lifo, 0, 0},
    {62, 0, 0, 0, 4, cmd_six_lifo, 0, 0},
    {65, 0, 0, 0, 4, cmd_joysix_lifo, 0, 0},
    {82, 1, 0, 0, 16, cmd_at_rest, 0, 0},
    {100, 1, 0, 0, 16, cmd_set_styles, 0, 0},
    {101, 1, 0, 0, 8, cmd_get_styles, 0, 0},
    {102, 1, 1, 0, 8, cmd_set_ids, 0, 0},
    {106, 1, 0, 0, 24, cmd_style_event, 0, 0},
    {108, 0, 0, 0, 4, cmd_led_pattern, 0, 0},
    {120, 1, 0, 0, 16, cmd_set_hold, 0, 0},
    {121, 1, 0, 0, 8, cmd_get_hold, 0, 0},
    {122, 1, 0, 0, 16, cmd_single_by_default, 0, 0},
    {123, 1, 0, 0, 24, cmd_single, 0, 0},
    {124, 1, 0, 0, 16, cmd_dual, 0, 0},
    {125, 1, 0, 0, 16, cmd_merge, 0, 0},
    {128, 1, 0, 0, 16, cmd_set_handheld_mode, 0, 0},
    {129, 1, 0, 0, 8, cmd_get_handheld_mode, 0, 0},
    {133, 1, 0, 0, 24, cmd_single_with_destination, 0, 0},
    {200, 0, 0, 0, 4, cmd_vibration_info, 0, 0},
    {201, 1, 0, 0, 32, cmd_send_value, 0, 0},
    {202, 1, 0, 0, 16, cmd_neutral_value, 0, 0},
    {203, 0, 0, 0, 0, cmd_vibration_list, 0, 0},
    {206, 0, 2, 0, 8, cmd_send_values, 0, 0},
    {211, 1, 0, 0, 16, cmd_mounted, 0, 0},
    {1000, 1, 0, 0, 16, cmd_set_comm_mode, 0, 0},
    {1001, 0, 0, 0, 0, cmd_get_comm_mode, 0, 0},
    // pid and 8 bytes, empty reply
    FIXED(1, 1, 8, 0, 0),
    FIXED(11, 1, 8, 0, 0),
    FIXED(21, 1, 8, 0, 0),
    FIXED(31, 1, 8, 0, 0),
    FIXED(103, 1, 8, 0, 0),
    FIXED(104, 1, 8, 0, 0),
    FIXED(126, 1, 8, 0, 0),
    FIXED(127, 1, 8, 0, 0),
    FIXED(136, 1, 8, 0, 0),
    FIXED(300, 1, 8, 0, 0),
    FIXED(303, 1, 8, 0, 0),
    FIXED(304, 1, 8, 0, 0),
    FIXED(305, 1, 8, 0, 0),
    FIXED(307, 1, 8, 0, 0),
    FIXED(310, 1, 8, 0, 0),
    // pid and 16 bytes, empty reply
    FIXED(32, 1, 16, 0, 0),
    FIXED(51, 1, 16, 0, 0),
    FIXED(66, 1, 16, 0, 0),
    FIXED(67, 1, 16, 0, 0),
    FIXED(69, 1, 16, 0, 0),
    FIXED(72, 1, 16, 0, 0),
    FIXED(75, 1, 16, 0, 0),
    FIXED(76, 1, 16, 0, 0),
    FIXED(78, 1, 16, 0, 0),
    FIXED(79, 1, 16, 0, 0),
    FIXED(81, 1, 16, 0, 0),
    FIXED(91, 1, 16, 0, 0),
    FIXED(107, 1, 16, 0, 0),
    FIXED(109, 1, 16, 0, 0),
    FIXED(130, 1, 16, 0, 0),
    FIXED(132, 1, 16, 0, 0),
    FIXED(134, 1, 16, 0, 0),
    FIXED(212, 1, 16, 0, 0),
    FIXED(301, 1, 16, 0, 0),
    FIXED(302, 1, 16, 0, 0),
    FIXED(308, 1, 16, 0, 0),
    FIXED(1004, 1, 16, 0, 0),
    // 4 bytes, empty reply
    FIXED(56, 0, 4, 0, 0),
    FIXED(60, 0, 4, 0, 0),
    FIXED(61, 0, 4, 0, 0),
    FIXED(63, 0, 4, 0, 0),
    FIXED(64, 0, 4, 0, 0),
    // pid and 24 bytes, empty reply
    FIXED(70, 1, 24, 0, 0),
    FIXED(73, 1, 24, 0, 0),
    FIXED(135, 1, 24, 0, 0),
    FIXED(207, 1, 24, 0, 0),
    FIXED(1002, 1, 24, 0, 0),
    // pid and 16 bytes, 4 bytes of 0
    FIXED(77, 1, 16, 4, 0),
    FIXED(80, 1, 16, 4, 0),
    FIXED(83, 1, 16, 4, 0),
    FIXED(131, 1, 16, 4, 0),
    FIXED(1003, 1, 16, 4, 0),
    // pid and 16 bytes, 8 bytes of 0
    FIXED(71, 1, 16, 8, 0),
    FIXED(74, 1, 16, 8, 0),
    FIXED(208, 1, 16, 8, 0),
    // nothing, 8 bytes of 0
    FIXED(55, 0, 0, 8, 0),
    FIXED(59, 0, 0, 8, 0),
    // the rest one by one
    FIXED(68, 1, 16, 4, 1),
    FIXED(204, 0, 1, 0, 0),
    FIXED(205, 0, 0, 4, 1),
    FIXED(209, 0, 8, 0, 0),
    FIXED(210, 0, 0, 0, 0),
    {306, 1, 0, 2, 24, nullptr, 0, 0},
    FIXED(309, 1, 8, 4, 0),
    FIXED(400, 0, 0, 4, 0),
};
#undef FIXED

static uint32_t hid_dispatch(SvcObj *o, IpcCtx *c)
{
    const HidCmd *row = nullptr;
    for (const HidCmd &k : k_cmds)
        if (k.id == c->cmd)
            row = &k;
    // A command without a row goes to the stub before any shape check, since there is no shape to
    // compare it with.
    if (!row)
        return stub_ok(o, c);
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // The shape is checked before the handler runs, so handlers read their fields without
    // repeating the test.
    if (!ipc_counts(c, row->pid, 0, 0, row->nx, row->ncopy, row->raw, row->raw))
        return ipc_bad_request(o, c);
    if (row->fn)
        return row->fn(o, c);
    if (row->reply_size == 4)
        reply32(c, row->reply_value);
    else if (row->reply_size == 8)
        reply64(c, row->reply_value);
    return 0;
}

static SvcObj *new_hid(void)
{
    return svcobj_new("nn::hid::IHidServer", hid_dispatch, 0);
}

static SvcObj *new_hidsys(void)
{
    // There is no command table here: every command of this object goes to stub_ok.
    return svcobj_new("nn::hid::IHidSystemServer", stub_ok, 0);
}

// ---- start and the connected-player query ----

void svc_hid_init(void)
{
    // Player 1 exists before the first front-end turn: the keyboard drives it.
    input_style_lock();
    g_pad.connected = 1;
    g_pad.kind = KIV_PAD_FULL_KEY;
    hid_defaults_locked();
    input_style_unlock();
    // The memories and events are made once and kept across a second start. This one pointer
    // stands for all of them, so they have to be created together.
    if (!g_hid.shm) {
        KShmem *const shms[4] = {
            g_hid.shm = kshmem_new(HID_SHM_SIZE, "hid"),
            g_hid.xpad_shm = kshmem_new(HID_SMALL_SHM_SIZE, "hid xpad lifo"),
            g_hid.six_shm = kshmem_new(HID_SMALL_SHM_SIZE, "hid six-axis lifo"),
            g_hid.joysix_shm = kshmem_new(HID_SMALL_SHM_SIZE, "hid joy six-axis lifo"),
        };
        // The service holds its own reference to each block, apart from the handles that copy_shm
        // gives the game.
        for (KShmem *s : shms)
            kobj_ref(&s->o);
        // The loop variable is a reference to the pointer, so the assignment fills the table
        // itself. Each event starts out signalled.
        for (KEvent *&e : g_hid.style_ev) {
            e = owned_event("npad style");
            kevent_signal(e);
        }
    }
    // A second start (the tests' restart) begins from a zeroed memory as the first did.
    hid_shm_clear();
    refresh();
    hid_update();
    hid_update();
    // The registrations also outlive a restart, so the names are added only the first time.
    if (!svc_registered("hid")) {
        svc_register("hid", new_hid);
        svc_register("hid:sys", new_hidsys);
    }
}

// Counts the ids 0-7 that show a style, leaving out the handheld entry. *first receives the lowest
// such id and is left untouched when there is none, so a caller must check the count or set it
// beforehand. A null first is allowed.
int hid_connected_players(int32_t *first)
{
    int n = 0;
    input_style_lock();
    // Before svc_hid_init has created the shared memory the refresh is skipped and the styles are
    // counted as they stand.
    if (g_hid.shm)
        npad_refresh_locked();
    for (int i = 0; i < HID_PLAYERS; i++) {
        if (!g_hid.visible_style[i])
            continue;
        if (n == 0 && first)
            *first = i;
        n++;
    }
    input_style_unlock();
    return n;
}
