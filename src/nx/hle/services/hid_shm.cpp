// The game's input shared memory: the per-turn update that pushes one entry into every
// lifo, the npad headers, and each player's effective state (see hid_shm.h).
//
// Publishing: the game reads the memory at any moment without a lock, so no entry may be
// seen half written under a header that names it. Each push marks the entry's sequence
// word odd (an atomic exchange, a full barrier), writes the state as atomic word stores,
// stores the even sequence word (an exchange again: release plus a full fence), and only
// then writes the header's words as release stores. A reader that loads the newest index
// with acquire ordering finds that entry complete; one that reads an entry the writer has
// come round to again sees its sequence word change. Every store goes through
// kshmem_publish / kshmem_xchg64, under the kernel lock, so a game that unmaps the memory
// meanwhile never makes the host fault.
#include "nx/hle/services/hid_shm.h"

#include <string.h>

#include "nx/runtime/settings.h"

// Keeps the game's shared memory in step with the pad and touch state, one turn at a time.
// hid_update takes the next sampling number, has npad_refresh_locked settle splits, pairs and
// visible styles, then turns each player's raw pad into the one the game sees through npad_input.
// The order matters, because npad_input and the choice of lifos both read the visible style that
// the refresh has just stored. Player lifos that do not match the style get an empty entry
// instead, so all lifos advance together under one sampling number. Positions live in s_pos,
// everything else in g_hid, and the pad work runs under both input locks.
HidService g_hid;

// Newest index and count of every lifo, by its offset / 8. The game could scribble over
// the headers it maps; the positions written come from here, never from what it left.
struct LifoPos {
    uint8_t index, count;
};
// Indexed directly by byte offset / 8, so most slots stay unused but no lookup is needed. Lifo
// offsets must be multiples of 8.
static LifoPos s_pos[HID_SHM_SIZE / 8];

// Unsigned, so the comparisons in stick_bits cast it to int32_t; without the cast a negative axis
// would convert to a huge unsigned value and count as pushed.
static constexpr uint64_t STICK_PUSH = 16000;

// ---- lifos ----

static void lifo_push(uint64_t lifo, uint64_t entry_size, const void *state)
{
    KShmem *s = g_hid.shm;
    uint64_t n = g_hid.samp;
    LifoPos &p = s_pos[lifo / 8];
    // After hid_shm_clear the index is 0, so the first push lands in slot 1; the index wraps to 0
    // after the last slot.
    uint32_t k = (p.index + 1u) % HID_LIFO_ENTRIES;
    uint64_t e = lifo + HID_LIFO_HEADER + k * entry_size;
    // Sized for the touch entry, so no lifo with a larger entry may be pushed through here.
    uint64_t words[HID_TOUCH_ENTRY / 8];
    // The first 8 bytes of an entry are the sequence word, the rest is the state. A button entry
    // is 48 bytes, so 48 / 8 - 1 = 5 words are copied.
    uint64_t nwords = entry_size / 8 - 1;
    memcpy(words, state, nwords * 8);
    // For sampling number 7 the word goes to 15 while the state is being written and to 14 once it
    // is complete.
    kshmem_xchg64(s, e, 2 * n + 1, nullptr);
    kshmem_publish(s, e + 8, words, nwords);
    kshmem_xchg64(s, e, 2 * n, nullptr);
    // The count saturates, so old slots can be reused for ever without the header claiming more
    // entries than the cap.
    if (p.count < HID_LIFO_COUNT_MAX)
        p.count++;
    p.index = (uint8_t)k;
    const uint64_t header[3] = {HID_LIFO_ENTRIES, k, p.count};
    // Starts at the second header word; the first word of the lifo header is left alone by pushes.
    kshmem_publish(s, lifo + 8, header, 3);
}

// An entry whose only non-zero field is the sampling number, in word `word` of the state.
static void lifo_push_empty(uint64_t lifo, uint64_t entry_size, int word = 0)
{
    uint64_t state[HID_TOUCH_ENTRY / 8] = {};
    state[word] = g_hid.samp;
    lifo_push(lifo, entry_size, state);
}

static uint64_t npad_at(int entry, uint64_t off)
{
    return HID_NPAD_BASE + (uint64_t)entry * HID_NPAD_SIZE + off;
}

// ---- headers ----

static void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// Builds both blocks in zeroed locals, so fields not set here are cleared in the game's view too;
// a style of 0 with zero arguments is how a controller disappears. The two blocks have no sequence
// word and are published one after the other, so a reader can briefly see a new style beside the
// old device type.
static void write_npad_header(int entry, uint32_t style, uint32_t device_type, uint64_t props,
                              uint8_t footer)
{
    uint64_t head[5] = {}, tail[5] = {};
    uint8_t *h = (uint8_t *)head, *t = (uint8_t *)tail;
    put32(h + 0x00, style);
    put32(h + 0x04, style == HID_STYLE_JOY_LEFT || style == HID_STYLE_JOY_RIGHT ? 1 : 0);
    put32(h + 0x0C, 0xFF323232);
    put32(h + 0x10, 0xFF0A0A0A);
    put32(h + 0x18, 0xFF3C3C3C);
    put32(h + 0x1C, 0xFF0A0A0A);
    put32(h + 0x20, 0xFF3C3C3C);
    put32(h + 0x24, 0xFF0A0A0A);
    // The tail starts at NPAD_DEVICE_TYPE.
    put32(t + 0x00, device_type);
    memcpy(t + 0x08, &props, 8);
    for (int b = 0; b < 3; b++)
        put32(t + (NPAD_BATTERIES - NPAD_DEVICE_TYPE) + 4 * b, 4);
    t[NPAD_FOOTER - NPAD_DEVICE_TYPE] = footer;
    kshmem_publish(g_hid.shm, npad_at(entry, NPAD_STYLE), head, 5);
    kshmem_publish(g_hid.shm, npad_at(entry, NPAD_DEVICE_TYPE), tail, 5);
}

// Answers the style bit itself, not 1, so callers can use the result directly as a style, with 0
// for none.
static uint32_t supported(uint32_t style)
{
    return g_hid.style_supported & style;
}

// Bits 0-7 are the players; bit 8 is the handheld controller and is tested separately in
// npad_refresh_locked.
static int id_supported(int i)
{
    return (g_hid.id_supported >> i) & 1;
}

// The link fields hold -1 for no link, and paired can also hold -2, so every link goes through
// this test before it is used as an index.
static int valid_player(int i)
{
    return i >= 0 && i < HID_PLAYERS;
}

// Picks the one style the game sees for player i, or 0 for no controller. Split and pair links are
// tested before the device's own kind, so stale links must already have been dropped by
// npad_refresh_locked.
static uint32_t npad_style(int i)
{
    if (!id_supported(i))
        return 0;
    const PadState *me = player_pad(i);
    int p = g_hid.split_parent[i];
    if (valid_player(p)) {
        // The split-off player gets the half its parent does not show: with joy_assignment[p] at 1
        // the parent is JOY_LEFT, so this player is JOY_RIGHT.
        uint32_t s = g_hid.joy_assignment[p] == 1 ? HID_STYLE_JOY_RIGHT : HID_STYLE_JOY_LEFT;
        return player_pad(p)->connected && !me->connected && supported(s) ? s : 0;
    }
    // A link of -2 hides a connected player. The pair check in npad_refresh_locked skips negative
    // links, so the mark lasts until the other side's pair breaks and resets it to -1, or the
    // defaults are restored.
    if (!me->connected || g_hid.paired[i] == -2)
        return 0;
    int q = g_hid.paired[i];
    if (valid_player(q) && player_pad(q)->connected && supported(HID_STYLE_JOY_DUAL))
        return HID_STYLE_JOY_DUAL;
    uint32_t s = 0;
    switch (me->kind) {
    case KIV_PAD_JOY_DUAL:
        s = g_hid.joy_assignment[i] == 2   ? HID_STYLE_JOY_RIGHT
            : g_hid.joy_assignment[i] == 1 ? HID_STYLE_JOY_LEFT
                                           : HID_STYLE_JOY_DUAL;
        break;
    case KIV_PAD_JOY_RIGHT: s = HID_STYLE_JOY_RIGHT; break;
    case KIV_PAD_JOY_LEFT: s = HID_STYLE_JOY_LEFT; break;
    default: s = supported(HID_STYLE_FULL_KEY) ? HID_STYLE_FULL_KEY : HID_STYLE_JOY_DUAL; break;
    }
    s = supported(s);
    // Only player 1 falls back. If the game supports just FULL_KEY, a lone left Joy-Con on player
    // 1 shows as FULL_KEY, while the same device on player 2 shows as nothing.
    if (s == 0 && i == 0)
        s = supported(HID_STYLE_FULL_KEY);
    return s;
}

// Clears both directions of the link together. Resetting the parent's assignment to 0 also lets it
// show as a dual device again.
static void end_split(int j)
{
    int p = g_hid.split_parent[j];
    g_hid.split_parent[j] = -1;
    if (valid_player(p)) {
        g_hid.split_dest[p] = -1;
        g_hid.joy_assignment[p] = 0;
    }
}

// Runs with both input locks held, in three steps: drop splits that no longer hold, drop pairs
// that no longer hold, then publish the styles that changed. The links must be cleaned first
// because npad_style trusts them.
void npad_refresh_locked(void)
{
    for (int j = 0; j < HID_PLAYERS; j++) {
        int p = g_hid.split_parent[j];
        if (p < 0)
            continue;
        const PadState *parent = valid_player(p) ? player_pad(p) : nullptr;
        // The null test comes first and guards the shifts and dereferences after it. The source id
        // comparison stops a split from passing to another device that took the parent's place,
        // and a controller of the child's own ends the split so that it can show instead.
        if (!parent || !id_supported(j) || !id_supported(p) ||
            parent->source_id != g_hid.split_source[p] || player_pad(j)->connected ||
            !parent->connected || parent->kind != KIV_PAD_JOY_DUAL)
            end_split(j);
    }
    for (int j = 0; j < HID_PLAYERS; j++) {
        int q = g_hid.paired[j];
        if (q < 0)
            continue;
        const PadState *a = player_pad(j), *b = valid_player(q) ? player_pad(q) : nullptr;
        // A pair needs one left and one right half, in either order; two of the same side do not
        // qualify.
        bool kinds = b && ((a->kind == KIV_PAD_JOY_LEFT && b->kind == KIV_PAD_JOY_RIGHT) ||
                           (a->kind == KIV_PAD_JOY_RIGHT && b->kind == KIV_PAD_JOY_LEFT));
        if (!kinds || !a->connected || !b->connected || a->source_id != g_hid.paired_source[j] ||
            b->source_id != g_hid.paired_source[q]) {
            g_hid.paired[j] = -1;
            g_hid.paired_source[j] = 0;
            if (b) {
                // The partner is released as well, which also brings back a partner hidden by -2.
                g_hid.paired[q] = -1;
                g_hid.paired_source[q] = 0;
            }
        }
    }
    bool vertical = g_hid.hold_type == 0;
    // Footer and properties of a single Joy-Con depend on the hold, so a new hold rewrites its
    // header even when the style stays. The style event is signalled only for a real style change.
    bool hold_changed = g_hid.hold_type != g_hid.visible_hold_type;
    for (int i = 0; i < HID_PLAYERS; i++) {
        uint32_t style = npad_style(i), type = 0, props = 0;
        uint8_t footer = 0;
        switch (style) {
        case HID_STYLE_FULL_KEY: type = 1, footer = 12, props = 0x680F; break;
        case HID_STYLE_JOY_DUAL: type = 0x30, footer = 5, props = 0x680F; break;
        case HID_STYLE_JOY_LEFT:
            type = 0x10, footer = vertical ? 9 : 8, props = vertical ? 0x480F : 0x500F;
            break;
        case HID_STYLE_JOY_RIGHT:
            type = 0x20, footer = vertical ? 11 : 10, props = vertical ? 0x280F : 0x300F;
            break;
        }
        bool changed = style != g_hid.visible_style[i];
        bool single = style == HID_STYLE_JOY_LEFT || style == HID_STYLE_JOY_RIGHT;
        if (!changed && !(single && hold_changed))
            continue;
        write_npad_header(i, style, type, props, footer);
        if (changed) {
            g_hid.visible_style[i] = style;
            // Signalled after the header is published, so a guest thread woken by it finds the new
            // style. Losing a controller (style 0) signals too.
            kevent_signal(g_hid.style_ev[i]);
        }
    }
    bool handheld_id = (g_hid.id_supported >> 8) & 1;
    // Depends on the docked setting and what the game supports, not on whether player 1 has a
    // controller connected.
    uint32_t hh = g_opt_docked == 0 && supported(HID_STYLE_HANDHELD) && handheld_id
                      ? (uint32_t)HID_STYLE_HANDHELD
                      : 0u;
    if (hh != g_hid.visible_style[HID_HANDHELD_ENTRY]) {
        write_npad_header(HID_HANDHELD_ENTRY, hh, handheld_id ? 12 : 0, hh ? 0x680F : 0,
                          handheld_id ? 4 : 0);
        g_hid.visible_style[HID_HANDHELD_ENTRY] = hh;
        kevent_signal(g_hid.style_ev[HID_HANDHELD_ENTRY]);
    }
    // Stored only after the player loop, since every player must be compared against the old hold.
    g_hid.visible_hold_type = g_hid.hold_type;
}

// ---- the players as the game sees them ----

void npad_input(int i, PadState *out)
{
    // Everything below works on a copy, so masking and turning never reach the front end's state.
    // A split-off player reads its parent's pad.
    int p = g_hid.split_parent[i];
    bool split = valid_player(p);
    *out = *player_pad(split ? p : i);
    out->rumble[0] = out->rumble[1] = 0;
    uint32_t style = g_hid.visible_style[i];
    // When one device is shown as a half, the buttons, stick and sensor of the other half are
    // removed, so two players sharing it do not see each other's input.
    if (split || g_hid.joy_assignment[i] != 0) {
        if (style == HID_STYLE_JOY_RIGHT) {
            out->buttons &= NPAD_JOY_RIGHT_MASK;
            out->lx = out->ly = 0;
            // Consumers of a single half look at sensor 0, so the right sensor moves there.
            // Without a valid right sample, sensor 0 is kept as it is.
            if (out->motion[1].valid)
                out->motion[0] = out->motion[1];
            out->motion[1].valid = 0;
        } else if (style == HID_STYLE_JOY_LEFT) {
            out->buttons &= NPAD_JOY_LEFT_MASK;
            out->rx = out->ry = 0;
            out->motion[1].valid = 0;
        }
    }
    if (style == HID_STYLE_JOY_LEFT || style == HID_STYLE_JOY_RIGHT) {
        // A single Joy-Con is held sideways: its stick turns a quarter with it.
        int32_t lx = out->lx, ly = out->ly, rx = out->rx, ry = out->ry;
        // With hold type 0 a lone Joy-Con's stick is turned: a left stick at (0, 20000) becomes
        // (20000, 0). A half of a dual device is turned the other way, and only for the other hold
        // types, so (20000, 0) on its left stick becomes (0, 20000).
        if (g_hid.hold_type == 0) {
            if (out->kind == KIV_PAD_JOY_LEFT)
                out->lx = ly, out->ly = -lx;
            else if (out->kind == KIV_PAD_JOY_RIGHT)
                out->rx = -ry, out->ry = rx;
        } else if (out->kind == KIV_PAD_JOY_DUAL) {
            if (style == HID_STYLE_JOY_RIGHT)
                out->rx = ry, out->ry = -rx;
            else
                out->lx = -ly, out->ly = lx;
        }
    }
    int q = g_hid.paired[i];
    if (valid_player(q)) {
        // A merged pair is rebuilt from both raw pads, replacing what was computed above, and its
        // sticks are turned as for hold type 0 whatever the current hold is.
        const PadState *me = player_pad(i), *partner = player_pad(q);
        const PadState *left = me->kind == KIV_PAD_JOY_LEFT ? me : partner;
        const PadState *right = me->kind == KIV_PAD_JOY_RIGHT ? me : partner;
        out->buttons =
            (left->buttons & NPAD_JOY_LEFT_MASK) | (right->buttons & NPAD_JOY_RIGHT_MASK);
        out->lx = left->ly;
        out->ly = -left->lx;
        out->rx = -right->ry;
        out->ry = right->rx;
        out->motion[0] = left->motion[0];
        // A lone right Joy-Con normally has its sample in sensor 0; sensor 1 is preferred only
        // when it is valid.
        out->motion[1] = right->motion[1].valid ? right->motion[1] : right->motion[0];
    }
}

// ---- the update ----

static uint64_t stick_bits(const PadState &s)
{
    // Derives the stick direction bits of the npad layout. With the right stick at x = 20000, k is
    // 1, shift is 20 and bit 22 is set. Exactly 16000 does not count, and a diagonal sets two
    // bits.
    const int32_t axes[4] = {s.lx, s.ly, s.rx, s.ry};
    uint64_t b = 0;
    for (int k = 0; k < 2; k++) {
        int32_t x = axes[2 * k], y = axes[2 * k + 1];
        int shift = 16 + 4 * k;
        if (x < -(int32_t)STICK_PUSH)
            b |= 1ull << shift;
        if (y > (int32_t)STICK_PUSH)
            b |= 1ull << (shift + 1);
        if (x > (int32_t)STICK_PUSH)
            b |= 1ull << (shift + 2);
        if (y < -(int32_t)STICK_PUSH)
            b |= 1ull << (shift + 3);
    }
    return b;
}

// Memory layout of a button entry after its sequence word, 40 bytes in all. The sampling number
// must stay first, because lifo_push_empty writes it to word 0.
struct ButtonState {
    uint64_t sampling, buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes, zero;
};
static_assert(sizeof(ButtonState) == HID_BUTTON_ENTRY - 8);

static void push_buttons(int entry, uint64_t lifo, const ButtonState *st)
{
    if (st)
        lifo_push(npad_at(entry, lifo), HID_BUTTON_ENTRY, st);
    else
        lifo_push_empty(npad_at(entry, lifo), HID_BUTTON_ENTRY);
}

static void push_sixaxis(int entry, uint64_t lifo, const uint8_t *sample)
{
    // hid_motion_sample puts the time step in word 0 and the sampling number in word 1, so the
    // empty entry has to match that.
    if (sample)
        lifo_push(npad_at(entry, lifo), HID_SIXAXIS_ENTRY, sample);
    else
        lifo_push_empty(npad_at(entry, lifo), HID_SIXAXIS_ENTRY, 1); // after the time step
}

// The identity of the sensors that feed player i's two fusion states; a change resets them.
static void motion_sources(int i, uint32_t style)
{
    // Each key combines the device id (low 32 bits), the player index it comes from (from bit 32)
    // and, at bit 40, which sensor of a dual device is used. Device 5 on player index 1 gives 5 +
    // (1 << 32). For a merged pair, l ends up as the left half's player and m as the right half's.
    int partner = g_hid.paired[i];
    bool merged = valid_player(partner);
    int l = valid_player(g_hid.split_parent[i]) ? g_hid.split_parent[i] : i;
    int m = l;
    if (merged && player_pad(l)->kind != KIV_PAD_JOY_LEFT)
        l = partner;
    if (merged && player_pad(m)->kind != KIV_PAD_JOY_RIGHT)
        m = partner;
    bool dual_l = !merged && player_pad(l)->kind == KIV_PAD_JOY_DUAL;
    bool dual_m = !merged && player_pad(m)->kind == KIV_PAD_JOY_DUAL;
    uint64_t keys[2] = {
        player_pad(l)->source_id | (uint64_t)l << 32 |
            (uint64_t)(dual_l && style == HID_STYLE_JOY_RIGHT) << 40,
        player_pad(m)->source_id | (uint64_t)m << 32 | (uint64_t)dual_m << 40,
    };
    for (int k = 0; k < 2; k++) {
        if (keys[k] != g_hid.motion_source[i][k]) {
            // All zero is the estimate's reset state, so the next valid sample levels it against
            // gravity again instead of continuing from another sensor's orientation.
            memset(&g_hid.motion_state[i][k], 0, sizeof g_hid.motion_state[i][k]);
            g_hid.motion_source[i][k] = keys[k];
        }
    }
}

void hid_update(void)
{
    if (!g_hid.shm)
        return;
    // Incremented before use, so the first turn after a clear is number 1.
    uint64_t n = ++g_hid.samp, now = plat_ns();
    // Zero on the first turn; the difference from an unset time would otherwise look like one long
    // step.
    uint64_t dt = g_hid.last_motion_ns ? now - g_hid.last_motion_ns : 0;
    g_hid.last_motion_ns = now;

    alignas(8) uint8_t primary1[HID_SIXAXIS_STATE_SIZE];
    input_style_lock();
    npad_refresh_locked();
    bool handheld = g_hid.visible_style[HID_HANDHELD_ENTRY] != 0;
    for (int i = 0; i < HID_PLAYERS; i++) {
        PadState s;
        npad_input(i, &s);
        uint32_t style = g_hid.visible_style[i];
        // The direction bits come from the sticks after npad_input has turned them, so they agree
        // with the axes in the same entry. For JOY_DUAL the attributes become 1 | 0x14 = 21, the
        // value the handheld entry uses.
        ButtonState b = {n, s.buttons | stick_bits(s), s.lx, s.ly, s.rx, s.ry, 1, 0};
        if (style == HID_STYLE_JOY_DUAL)
            b.attributes |= 0x14;
        else if (style == HID_STYLE_JOY_LEFT)
            b.attributes |= 4;
        else if (style == HID_STYLE_JOY_RIGHT)
            b.attributes |= 0x10;
        push_buttons(i, NPAD_LIFO_FULL_KEY, style == HID_STYLE_FULL_KEY ? &b : nullptr);
        push_buttons(i, NPAD_LIFO_JOY_DUAL, style == HID_STYLE_JOY_DUAL ? &b : nullptr);
        push_buttons(i, NPAD_LIFO_JOY_LEFT, style == HID_STYLE_JOY_LEFT ? &b : nullptr);
        push_buttons(i, NPAD_LIFO_JOY_RIGHT, style == HID_STYLE_JOY_RIGHT ? &b : nullptr);

        // Must run before the two samples below, which would otherwise advance an estimate that
        // belongs to a different sensor.
        motion_sources(i, style);
        alignas(8) uint8_t left[HID_SIXAXIS_STATE_SIZE], right[HID_SIXAXIS_STATE_SIZE];
        // The handheld controller uses player 1's sensors, so they keep running even when player 1
        // itself shows no style. A null sample resets the estimate.
        bool live = style != 0 || (i == 0 && handheld);
        hid_motion_sample(&g_hid.motion_state[i][0], live ? &s.motion[0] : nullptr, dt, n, left);
        // A device with one sensor feeds the same sample to both estimates, each of which keeps
        // its own state.
        const PadMotion *second = s.motion[1].valid ? &s.motion[1] : &s.motion[0];
        hid_motion_sample(&g_hid.motion_state[i][1], live ? second : nullptr, dt, n, right);
        const uint8_t *primary = s.motion[0].valid ? left : right;
        if (i == 0)
            memcpy(primary1, primary, sizeof primary1);
        push_sixaxis(i, NPAD_SIX_FULL_KEY, style == HID_STYLE_FULL_KEY ? primary : nullptr);
        push_sixaxis(i, NPAD_SIX_JOY_DUAL_LEFT, style == HID_STYLE_JOY_DUAL ? left : nullptr);
        push_sixaxis(i, NPAD_SIX_JOY_DUAL_RIGHT, style == HID_STYLE_JOY_DUAL ? right : nullptr);
        push_sixaxis(i, NPAD_SIX_JOY_LEFT, style == HID_STYLE_JOY_LEFT ? left : nullptr);
        push_sixaxis(i, NPAD_SIX_JOY_RIGHT, style == HID_STYLE_JOY_RIGHT ? right : nullptr);
    }
    // The handheld controller is player 1's device as it is, whatever the game split.
    ButtonState hb = {n, g_pad.buttons, g_pad.lx, g_pad.ly, g_pad.rx, g_pad.ry, 21, 0};
    push_buttons(HID_HANDHELD_ENTRY, NPAD_LIFO_HANDHELD, handheld ? &hb : nullptr);
    push_buttons(HID_HANDHELD_ENTRY, NPAD_LIFO_FULL_KEY, handheld ? &hb : nullptr);
    push_sixaxis(HID_HANDHELD_ENTRY, NPAD_SIX_HANDHELD, handheld ? primary1 : nullptr);
    input_style_unlock();

    // g_touch is the main thread's, as this is.
    alignas(8) uint8_t touch[HID_TOUCH_STATE_SIZE];
    // Advances the start and end frames of each touch, so it must run exactly once per pushed
    // entry.
    hid_touch_sample(&g_hid.fingers, &g_touch, n, touch);
    lifo_push(HID_TOUCH_LIFO, HID_TOUCH_ENTRY, touch);
    lifo_push_empty(HID_KEYBOARD_LIFO, HID_KEYBOARD_ENTRY);
    lifo_push_empty(HID_MOUSE_LIFO, HID_MOUSE_ENTRY);
    lifo_push_empty(HID_DEBUG_PAD_LIFO, HID_DEBUG_PAD_ENTRY);
}

// Restores the game-controlled settings: seven style bits, and nine id bits for eight players plus
// handheld. Links are set to -1 because 0 would name player 1. Nothing is published here; the next
// refresh compares and writes.
void hid_defaults_locked(void)
{
    g_hid.style_supported = 0x7F;
    g_hid.id_supported = 0x1FF;
    g_hid.hold_type = 0;
    g_hid.comm_mode = g_hid.handheld_mode = 0;
    for (int i = 0; i < HID_PLAYERS; i++) {
        g_hid.joy_assignment[i] = 0;
        g_hid.split_parent[i] = g_hid.split_dest[i] = g_hid.paired[i] = -1;
        g_hid.split_source[i] = g_hid.paired_source[i] = 0;
    }
}

// Returns positions, motion, touches and visible styles to the start, with or without memory
// attached. Zeroing visible_style makes the next refresh publish and signal every controller that
// is present.
void hid_shm_clear(void)
{
    memset(s_pos, 0, sizeof s_pos);
    memset(g_hid.motion_state, 0, sizeof g_hid.motion_state);
    memset(g_hid.motion_source, 0, sizeof g_hid.motion_source);
    memset(&g_hid.fingers, 0, sizeof g_hid.fingers);
    memset(g_hid.visible_style, 0, sizeof g_hid.visible_style);
    g_hid.visible_hold_type = 0;
    g_hid.samp = 0;
    g_hid.last_motion_ns = 0;
    if (g_hid.shm) {
        static const uint64_t zeros[512] = {};
        // Clears 512 words, 4096 bytes, per step, so the memory size must be a multiple of that.
        for (uint64_t off = 0; off < HID_SHM_SIZE; off += sizeof zeros)
            kshmem_publish(g_hid.shm, off, zeros, 512);
    }
}
