// Library applets and the software keyboard (see applet_lib.h).
//
// Invariants:
// - lib_lock guards every accessor's lists, flags and text. Lock order: lib_lock, then
//   g_klock (replies signal their event with lib_lock held).
// - The text-entry dialog runs with lib_lock released on the guest thread that pushed the
//   request; an accessor finished meanwhile drops the late answer.
// - Each output channel of a non-keyboard applet is produced once, at its first pop.
#include "nx/hle/services/applet_lib.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/applet.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/hid.h"
#include "nx/hle/services/service.h"
#include "nx/hle/svc/svc.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/platform.h"

// Stands in for the console's library applets: a creator object hands out storages and accessors,
// and the game pushes input storages into an accessor and pops the answers out. For most applet
// ids the answer is a fixed or computed record built at the pop. The plain keyboard asks the host
// for text at that same moment, so its configuration has to be pushed before the first pop. The
// inline keyboard works the other way round: each interactive push may queue reply records and
// signal an event, and pops drain that queue. Both keyboards share the UTF-8 and UTF-16
// converters, and LibApplet holds all state of one accessor.
constexpr uint32_t SWKBD_ID = 17, CONTROLLER_ID = 12, USER_SELECT_ID = 16;
// A 4-byte result word and room for 1002 UTF-16 units: 4 + 2 * 1002 = 2008. The longest text of
// 1001 units therefore still leaves a zero unit behind it.
constexpr uint32_t SWKBD_RESULT_SIZE = 2008;
constexpr uint32_t SWKBD_MAX_UNITS = 1001; // the plain keyboard's text area
constexpr uint32_t INLINE_MAX_UNITS = 501; // the inline keyboard's text

// State of one accessor, stored in its SvcObj. id and mode are written once at creation and then
// read without the lock. The two popped flags are claimed by atomic exchange instead of under
// lib_lock. The in and replies arrays own a reference to each object they hold. text has one unit
// more than the limit, and that last unit stays zero.
struct LibApplet {
    uint32_t id, mode;
    int popped_out, popped_interactive; // atomic exchange
    SvcObj *in[8];                      // PushInData objects, in order
    int nin;
    KEvent *state_ev, *interactive_ev; // inline keyboard only, owned
    SvcObj *replies[8];                // queued interactive output, oldest first
    int nreplies;
    int completed;
    uint32_t keyboard_state; // 0 created, 1 initialised or finished, 3 entering text
    int utf8;                // replies carry UTF-8 text
    int changed_v2;          // text-change replies use the longer form
    uint16_t text[INLINE_MAX_UNITS + 1];
};

// Guards the mutable fields of every LibApplet; taken before g_klock.
static PMutex lib_lock;
static std::atomic<int> s_closed_logs; // the "closed right away" line, 4 per run

static LibApplet *lib(SvcObj *o)
{
    return (LibApplet *)o->data;
}

// Only these two modes of the keyboard applet use the reply queue, keyboard_state and the owned
// events; state_ev and interactive_ev are created under this same test, so code that uses them
// unchecked must sit behind it.
static int inline_keyboard(const LibApplet *d)
{
    return d->id == SWKBD_ID && (d->mode == 1 || d->mode == 3);
}

// A row for a command without arguments: the eight zeros run from pid to tipc_raw.
#define C0(id, fn, val)                                                                            \
    {                                                                                              \
        id, 0, 0, 0, 0, 0, 0, 0, 0, fn, val                                                        \
    }
// Like C0, but the request carries n raw bytes, declared alike for both request forms (raw and
// tipc_raw).
#define CB(id, n, fn, val)                                                                         \
    {                                                                                              \
        id, 0, 0, 0, 0, 0, 0, n, n, fn, val                                                        \
    }
// Works on real arrays only; a table passed as a pointer would give a wrong count.
#define N(t) (int)(sizeof(t) / sizeof((t)[0]))

// memcpy keeps the write valid at offsets that are not aligned for a uint32_t.
static void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// ---- text conversion ----

static int cont(uint8_t b)
{
    return b >= 0x80 && b <= 0xBF;
}

// Length of the valid UTF-8 sequence at p and its code point, or 0 when p does not
// start one. Bytes are examined one by one, so the terminating zero stops the look.
static int utf8_seq(const uint8_t *p, uint32_t *cp)
{
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80,
    // which would be overlong.
    if (b >= 0xC2 && b <= 0xDF && cont(p[1])) {
        *cp = (uint32_t)(b & 0x1F) << 6 | (p[1] & 0x3F);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        // The second byte has a narrower range after two leads: from 0xA0 after 0xE0, which
        // excludes overlong forms, and up to 0x9F after 0xED, which excludes the surrogates 0xD800
        // to 0xDFFF.
        uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        if (p[1] < lo || p[1] > hi || !cont(p[2]))
            return 0;
        *cp = (uint32_t)(b & 0x0F) << 12 | (uint32_t)(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // After 0xF0 the second byte starts at 0x90 to exclude overlong forms; after 0xF4 it ends
        // at 0x8F, so no code point exceeds 0x10FFFF.
        uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3]))
            return 0;
        *cp = (uint32_t)(b & 0x07) << 18 | (uint32_t)(p[1] & 0x3F) << 12 |
              (uint32_t)(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

// Writes text as UTF-16 units from offset 4 of the record and returns their number, at most max
// and never above 1001. It leaves the result word alone and writes no terminator, so the record
// must be zeroed beforehand.
uint32_t swkbd_text(uint8_t *record, const char *text, uint32_t max)
{
    uint32_t limit = std::min<uint32_t>(max, SWKBD_MAX_UNITS), n = 0;
    const uint8_t *p = (const uint8_t *)text;
    auto unit = [&](uint32_t u) {
        uint16_t v = (uint16_t)u;
        memcpy(record + 4 + 2 * n++, &v, 2);
    };
    while (*p && n < limit) {
        uint32_t cp = 0xFFFD;
        int len = utf8_seq(p, &cp);
        // An invalid byte becomes one U+FFFD and only that byte is skipped, so decoding resumes at
        // the next one: C0 80 gives two replacement characters.
        if (!len)
            cp = 0xFFFD, len = 1;
        if (cp >= 0x10000) {
            // A surrogate pair is never split: with one unit left, the text ends before the
            // character.
            if (n + 2 > limit)
                break;
            // Example: U+1F600 minus 0x10000 is 0xF600; its upper bits 0x3D give 0xD83D and its
            // low ten bits 0x200 give 0xDE00.
            unit(0xD800 | ((cp - 0x10000) >> 10));
            unit(0xDC00 | ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
        p += len;
    }
    return n;
}

// Converts at most 501 units, stopping at a zero unit. A unit takes at most three bytes, and a
// pair four for its two units, so out needs 501 * 3 + 1 = 1504 bytes.
void swkbd_utf8(char *out, const uint16_t *in)
{
    uint8_t *o = (uint8_t *)out;
    for (uint32_t i = 0; i < INLINE_MAX_UNITS && in[i]; i++) {
        uint32_t u = in[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < INLINE_MAX_UNITS && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            // The ++i consumes the low surrogate, so the loop does not meet it again as a lone
            // one.
            uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (in[++i] - 0xDC00u);
            *o++ = (uint8_t)(0xF0 | cp >> 18);
            *o++ = (uint8_t)(0x80 | ((cp >> 12) & 0x3F));
            *o++ = (uint8_t)(0x80 | ((cp >> 6) & 0x3F));
            *o++ = (uint8_t)(0x80 | (cp & 0x3F));
            continue;
        }
        // A surrogate without its partner has no UTF-8 form and is replaced by U+FFFD.
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        if (u < 0x80) {
            *o++ = (uint8_t)u;
        } else if (u < 0x800) {
            *o++ = (uint8_t)(0xC0 | u >> 6);
            *o++ = (uint8_t)(0x80 | (u & 0x3F));
        } else {
            *o++ = (uint8_t)(0xE0 | u >> 12);
            *o++ = (uint8_t)(0x80 | ((u >> 6) & 0x3F));
            *o++ = (uint8_t)(0x80 | (u & 0x3F));
        }
    }
    *o = 0;
}

// One answer of the host dialog: 0 with text, non-zero on cancel, negative when it cannot
// be shown. The buffer is always terminated.
static int host_dialog(std::vector<char> &buf, const char *initial)
{
    // 4096 bytes hold the longest accepted text: 1001 units need at most 3003 bytes of UTF-8 and a
    // terminator.
    buf.assign(4096, 0);
    int r = plat_text_input(buf.data(), buf.size(), initial);
    buf.back() = 0;
    return r;
}

// ---- the plain software keyboard ----

// The limits and output form from the keyboard configuration (the second pushed
// storage); with lib_lock held.
static void swkbd_limits_nl(LibApplet *d, uint32_t *max, uint32_t *min, int *utf8)
{
    *max = SWKBD_MAX_UNITS, *min = 0, *utf8 = 0;
    // With fewer than two pushed objects, or a second one too short for both limits (bytes 940 to
    // 947), the defaults stand: 0 to 1001 units, UTF-16.
    StorageData *s = d->nin >= 2 ? am_storage_data(d->in[1]) : nullptr;
    if (!s || s->size < 948)
        return;
    uint32_t mx, mn;
    memcpy(&mx, s->d + 940, 4);
    memcpy(&mn, s->d + 944, 4);
    // A maximum of 0 or of 1001 and more keeps the default 1001. The minimum is taken as it is;
    // swkbd_result lowers it to the maximum if needed.
    if (mx > 0 && mx < SWKBD_MAX_UNITS)
        *max = mx;
    *min = mn;
    if (s->size >= 958)
        *utf8 = s->d[957] != 0;
}

// Builds the plain keyboard's answer: the result word, then the text. It can block in the host
// dialog, so it takes plain values and is called without lib_lock.
static SvcObj *swkbd_result(uint32_t max, uint32_t min, int utf8)
{
    std::vector<uint8_t> rec(SWKBD_RESULT_SIZE, 0);
    if (min > max) {
        logf_(0, "applet: swkbd minimum text length %u exceeds maximum %u\n", min, max);
        min = max;
    }
    uint32_t n = 0;
    int accepted = 0, r = 0;
    // The environment variable replaces the dialog. Its text is tried once, and one that is too
    // short counts as a cancel, since asking again would give the same text forever.
    if (const char *env = getenv("KIV_SWKBD_TEXT")) {
        n = swkbd_text(rec.data(), env, max);
        accepted = n >= min;
    } else {
        std::vector<char> buf;
        // A text shorter than min opens the dialog again; the loop ends with an accepted text or a
        // non-zero answer from the dialog.
        while ((r = host_dialog(buf, "")) == 0) {
            memset(rec.data() + 4, 0, SWKBD_RESULT_SIZE - 4);
            n = swkbd_text(rec.data(), buf.data(), max);
            if (n >= min) {
                accepted = 1;
                break;
            }
        }
    }
    logf_(1, "applet: swkbd %s with %u UTF-16 code units\n", accepted ? "accepted" : "cancelled",
          n);
    if (!accepted && r < 0)
        logf_(0, "applet: host software keyboard unavailable (install zenity or kdialog on "
                 "POSIX)\n");
    put32(rec.data(), accepted ? 0 : 1);
    if (accepted && utf8) {
        // The units are copied out first because the UTF-8 text goes into the same area. Clearing
        // that area matters because UTF-8 can be shorter: "abc" shrinks from six bytes to three,
        // and old units would remain behind it.
        uint16_t units[INLINE_MAX_UNITS + 1] = {};
        memcpy(units, rec.data() + 4, 2 * INLINE_MAX_UNITS);
        memset(rec.data() + 4, 0, SWKBD_RESULT_SIZE - 4);
        swkbd_utf8((char *)rec.data() + 4, units);
    }
    return am_storage_new(SWKBD_RESULT_SIZE, rec.data());
}

// ---- the inline keyboard ----

static uint32_t text_units(const uint16_t *t)
{
    uint32_t n = 0;
    while (n < INLINE_MAX_UNITS && t[n])
        n++;
    return n;
}

// Queues one reply record; with lib_lock held.
static uint32_t inline_reply_nl(LibApplet *d, uint32_t type)
{
    if (d->nreplies >= 8)
        return AM_RC_NO_MEM;
    // Sized for the largest reply, type 15: 8 header bytes, 2004 of text, 4 of length, 12 of
    // cursor data and 1 more make 2029.
    uint8_t rec[2029] = {};
    put32(rec, d->keyboard_state);
    put32(rec + 4, type);
    uint32_t size = 8;
    switch (type) {
    case 0: size = 9; break;
    case 2:
    case 5:
    case 7:
    case 9:
    case 13:
    case 15: {
        // The length is counted in UTF-16 units even when the text is sent as UTF-8. The text area
        // has a fixed size, so the fields after it do not move with the text.
        uint32_t len = text_units(d->text);
        if (d->utf8)
            swkbd_utf8((char *)rec + 8, d->text);
        else
            memcpy(rec + 8, d->text, 2 * INLINE_MAX_UNITS);
        size = 8 + (d->utf8 ? 2004 : 1004);
        put32(rec + size, len);
        size += 4;
        // Types 5 and 9 end after the length. Example in UTF-16: type 5 has 8 + 1004 + 4 = 1016
        // bytes, type 2 has 1028 and type 13 has 1029.
        if (type != 5 && type != 9) {
            put32(rec + size, UINT32_MAX); // two -1 cursor positions
            put32(rec + size + 4, UINT32_MAX);
            put32(rec + size + 8, len);
            size += 12 + (type == 13 || type == 15 ? 1 : 0);
        }
        break;
    }
    default: break;
    }
    SvcObj *s = am_storage_new(size, rec);
    if (!s)
        return AM_RC_NO_MEM;
    // The queue takes over the reference; pop_data passes it on, or lib_applet_destroy drops it.
    d->replies[d->nreplies++] = s;
    kevent_signal(d->interactive_ev);
    return 0;
}

// Carries a started entry from inline_calc_nl to inline_entry across the release of lib_lock.
// initial is a copy, so the dialog never reads the shared text; 1504 bytes fit the longest output
// of swkbd_utf8.
struct TextEntry {
    int start;
    uint32_t max, min;
    char initial[1504];
};

// A Calc request; with lib_lock held. Starting text entry is left to the caller, which
// must release the lock for the dialog.
static uint32_t inline_calc_nl(LibApplet *d, StorageData *s, TextEntry *e)
{
    // 1121 bytes reach just past the last field read from the shorter layout, the byte at 1120.
    // Requests are also refused while more than three replies wait to be popped.
    if (s->size < 1121 || d->nreplies > 3)
        return AM_RC_NO_MEM;
    // Two request layouts are told apart by size alone: below 1260 bytes the text is at 108,
    // otherwise at 148.
    bool old = s->size < 1260;
    uint64_t flags;
    memcpy(&flags, s->d + 12, 8);
    uint32_t rc;
    if (flags & 0x20)
        d->utf8 = s->d[old ? 1120 : 1160] != 0;
    if (flags & 0x08) {
        // Copies all 502 units and then forces the last to zero, so a text without a terminator
        // cannot run on. This comes before the start below, which offers the new text in the
        // dialog.
        memcpy(d->text, s->d + (old ? 108 : 148), 2 * (INLINE_MAX_UNITS + 1));
        d->text[INLINE_MAX_UNITS] = 0;
    }
    if (flags & 0x01) {
        d->keyboard_state = 1;
        if ((rc = inline_reply_nl(d, 0)))
            return rc;
    }
    if (flags & 0x80) {
        d->keyboard_state = 1;
        if ((rc = inline_reply_nl(d, 1)))
            return rc;
    }
    // State 3 means an entry is already under way, so another start is ignored.
    if ((flags & 0x04) && d->keyboard_state != 3) {
        int32_t mx, mn;
        memcpy(&mx, s->d + (old ? 68 : 60), 4);
        memcpy(&mn, s->d + (old ? 72 : 64), 4);
        // A maximum outside 1 to 501 becomes 501, and the minimum is clamped into 0 to that
        // maximum: a request for 0 and -5 gives 501 and 0.
        e->max = mx >= 1 && mx <= (int32_t)INLINE_MAX_UNITS ? (uint32_t)mx : INLINE_MAX_UNITS;
        e->min = (uint32_t)std::clamp<int64_t>(mn, 0, e->max);
        // Set before the reply so that the record reports state 3. If the reply cannot be queued,
        // the state goes back to 1; otherwise later starts would be ignored.
        d->keyboard_state = 3;
        if ((rc = inline_reply_nl(d, 1))) {
            d->keyboard_state = 1;
            return rc;
        }
        swkbd_utf8(e->initial, d->text);
        e->start = 1;
    }
    return 0;
}

// Gets the text for a started entry and queues the replies that decide it.
static uint32_t inline_entry(LibApplet *d, const TextEntry *e)
{
    std::vector<uint8_t> rec(SWKBD_RESULT_SIZE, 0);
    uint32_t n = 0;
    int accepted = 0;
    if (const char *env = getenv("KIV_SWKBD_TEXT")) {
        n = swkbd_text(rec.data(), env, e->max);
        accepted = n >= e->min;
    } else {
        std::vector<char> buf;
        while (host_dialog(buf, e->initial) == 0) {
            memset(rec.data() + 4, 0, SWKBD_RESULT_SIZE - 4);
            n = swkbd_text(rec.data(), buf.data(), e->max);
            if (n >= e->min) {
                accepted = 1;
                break;
            }
        }
    }
    pm_lock(&lib_lock);
    if (d->completed) {
        pm_unlock(&lib_lock);
        return 0;
    }
    logf_(1, "applet: inline swkbd %s with %u UTF-16 code units\n",
          accepted ? "accepted" : "cancelled", n);
    uint32_t rc = 0, last;
    if (accepted) {
        memset(d->text, 0, sizeof d->text);
        // n is at most e->max, hence at most 501, so the cleared last unit still ends the text.
        memcpy(d->text, rec.data() + 4, 2 * (size_t)n);
        // Picks the change reply by form and encoding: 2 or 7 for the short form in UTF-16 or
        // UTF-8, 13 or 15 for the longer one. The deciding reply, 5 or 9, follows it.
        uint32_t change = d->changed_v2 ? (d->utf8 ? 15 : 13) : (d->utf8 ? 7 : 2);
        if ((rc = inline_reply_nl(d, change))) {
            d->keyboard_state = 1;
            pm_unlock(&lib_lock);
            return rc;
        }
        last = inline_reply_nl(d, d->utf8 ? 9 : 5);
    } else {
        last = inline_reply_nl(d, 6);
    }
    // The replies above still report state 3; the closing type 1 reply reports the return to 1. It
    // is left out when the deciding reply could not be queued.
    d->keyboard_state = 1;
    if (last == 0)
        inline_reply_nl(d, 1);
    pm_unlock(&lib_lock);
    return 0;
}

// Handles one pushed request, whose first four bytes are its type. obj stays the caller's and must
// live until this returns, since s points into it.
static uint32_t inline_request(LibApplet *d, SvcObj *obj)
{
    StorageData *s = am_storage_data(obj);
    if (!s || s->size < 4)
        return AM_RC_NO_MEM;
    uint32_t type, rc = 0;
    memcpy(&type, s->d, 4);
    TextEntry e{};
    pm_lock(&lib_lock);
    if (type == 4) { // RequestExit
        d->completed = 1;
        kevent_signal(d->state_ev);
    } else if (!d->completed) {
        switch (type) {
        case 6: rc = inline_reply_nl(d, 11); break;
        case 7: rc = inline_reply_nl(d, 10); break;
        case 12: rc = inline_reply_nl(d, 12); break;
        case 13:
            if (s->size < 5)
                rc = AM_RC_NO_MEM;
            else
                d->changed_v2 = s->d[4] != 0;
            break;
        case 10: rc = inline_calc_nl(d, s, &e); break;
        default: break;
        }
    }
    pm_unlock(&lib_lock);
    // Text entry starts only here, after the unlock, so other threads can pop replies or finish
    // the accessor while the dialog is open.
    if (rc == 0 && e.start)
        rc = inline_entry(d, &e);
    return rc;
}

// ---- output of the other applets ----

static uint32_t applet_output(LibApplet *d, int interactive, SvcObj **out)
{
    uint8_t buf[24] = {};
    uint64_t size = 16;
    std::vector<uint8_t> big;
    const void *rec = buf;
    if (d->id == CONTROLLER_ID && !interactive) {
        int min = 0;
        pm_lock(&lib_lock);
        // The last pushed storage holds the controller arguments; its first byte is read as a
        // signed minimum number of players.
        StorageData *s = d->nin ? am_storage_data(d->in[d->nin - 1]) : nullptr;
        if (s && s->size)
            min = (int8_t)s->d[0];
        pm_unlock(&lib_lock);
        int32_t first = 0;
        int count = hid_connected_players(&first);
        uint32_t result = 0;
        // Example: with a minimum of 2 and one player connected, the answer is count 0, first
        // player 0 and result 2.
        if (count < min) {
            logf_(1, "applet: controller support asks for %d players, %d connected: cancelled\n",
                  min, count);
            count = 0, first = 0, result = 2;
        }
        buf[0] = (uint8_t)count;
        put32(buf + 4, (uint32_t)first);
        put32(buf + 8, result);
        size = 12;
    } else if (d->id == USER_SELECT_ID) {
        // The first eight bytes stay zero and the user's identifier follows them.
        memcpy(buf + 8, g_user_id, 16);
        size = 24;
    } else if (d->id == 19 || d->id == 20 || (d->id >= 23 && d->id <= 25)) {
        size = 4112;
        big.assign(size, 0);
        rec = big.data();
    }
    if (s_closed_logs.fetch_add(1) < 4)
        logf_(1,
              "applet: library applet %02x closed right away (no applet UI here), %llu bytes of "
              "output\n",
              d->id, (unsigned long long)size);
    *out = am_storage_new(size, rec);
    return *out ? 0 : AM_RC_NO_MEM;
}

// Gives the caller a storage to own, or null with an error code. Completion is not checked, so
// replies already queued can still be popped afterwards.
static uint32_t pop_data(LibApplet *d, int interactive, SvcObj **out)
{
    *out = nullptr;
    if (inline_keyboard(d)) {
        if (!interactive)
            return AM_RC_NO_DATA;
        pm_lock(&lib_lock);
        if (d->nreplies == 0) {
            pm_unlock(&lib_lock);
            return AM_RC_NO_DATA;
        }
        *out = d->replies[0];
        memmove(d->replies, d->replies + 1, sizeof(d->replies[0]) * (size_t)(d->nreplies - 1));
        // The event is cleared only with the last reply, and under the same lock as signalling, so
        // a reply queued at that moment cannot lose its signal.
        if (--d->nreplies == 0)
            kevent_clear(d->interactive_ev);
        pm_unlock(&lib_lock);
        return 0;
    }
    if (d->id == SWKBD_ID) {
        // The exchange lets one caller through even if two threads pop at once, so the dialog
        // opens for only one of them. The flag stays set if the result cannot be allocated.
        if (interactive || __atomic_exchange_n(&d->popped_out, 1, __ATOMIC_ACQ_REL))
            return AM_RC_NO_DATA;
        uint32_t max, min;
        int utf8;
        pm_lock(&lib_lock);
        // The limits are copied out under the lock so that the dialog can run without it.
        swkbd_limits_nl(d, &max, &min, &utf8);
        pm_unlock(&lib_lock);
        *out = swkbd_result(max, min, utf8);
        return *out ? 0 : AM_RC_NO_MEM;
    }
    int *flag = interactive ? &d->popped_interactive : &d->popped_out;
    if (__atomic_exchange_n(flag, 1, __ATOMIC_ACQ_REL))
        return AM_RC_NO_DATA;
    return applet_output(d, interactive, out);
}

// ---- ILibraryAppletAccessor ----

static uint32_t acc_state_event(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    LibApplet *d = lib(o);
    uint32_t h = 0;
    if (inline_keyboard(d))
        h = ev_handle(d->state_ev);
    else
        new_event(&h, "applet state", 1);
    out_copy_h(c, h);
    return 0;
}

// Applets other than the inline keyboard count as finished from the start; the inline one is
// finished by a type 4 request or by acc_complete.
static uint32_t acc_is_completed(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    LibApplet *d = lib(o);
    uint8_t v = 1;
    if (inline_keyboard(d)) {
        pm_lock(&lib_lock);
        v = (uint8_t)d->completed;
        pm_unlock(&lib_lock);
    }
    am_reply(c, &v, 1);
    return 0;
}

static uint32_t acc_complete(SvcObj *o, IpcCtx *, const AmCmd *)
{
    LibApplet *d = lib(o);
    pm_lock(&lib_lock);
    d->completed = 1;
    // Null for all but the inline keyboard.
    if (d->state_ev)
        kevent_signal(d->state_ev);
    pm_unlock(&lib_lock);
    return 0;
}

static uint32_t acc_push_in(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    LibApplet *d = lib(o);
    SvcObj *in = ipc_in_obj(c, 0);
    if (in) {
        pm_lock(&lib_lock);
        if (d->nin < 8) {
            // The list keeps the reference; clearing in stops the release below from dropping it.
            d->in[d->nin++] = in;
            in = nullptr;
        }
        pm_unlock(&lib_lock);
        svcobj_unref(in); // beyond eight objects are dropped
    }
    return 0;
}

// Only the inline keyboard acts on interactive input; for other applets the object is dropped and
// the call succeeds.
static uint32_t acc_push_interactive(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    LibApplet *d = lib(o);
    SvcObj *in = ipc_in_obj(c, 0);
    uint32_t rc = inline_keyboard(d) ? inline_request(d, in) : 0;
    svcobj_unref(in);
    return rc;
}

// row->val selects the channel: 0 for normal output, 1 for interactive. pop_data sets s to null
// before anything can fail, so out_obj never receives an unset pointer.
static uint32_t acc_pop(SvcObj *o, IpcCtx *c, const AmCmd *row)
{
    SvcObj *s;
    uint32_t rc = pop_data(lib(o), (int)row->val, &s);
    out_obj(c, s);
    return rc;
}

static uint32_t acc_data_event(SvcObj *, IpcCtx *c, const AmCmd *)
{
    uint32_t h = 0;
    new_event(&h, "applet data", 1);
    out_copy_h(c, h);
    return 0;
}

static uint32_t acc_interactive_event(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    LibApplet *d = lib(o);
    uint32_t h = 0;
    if (inline_keyboard(d))
        h = ev_handle(d->interactive_ev);
    else // the plain keyboard never has interactive output
        new_event(&h, "applet data", d->id != SWKBD_ID);
    out_copy_h(c, h);
    return 0;
}

static uint32_t acc_info(SvcObj *o, IpcCtx *c, const AmCmd *)
{
    uint32_t v[2] = {lib(o)->id, lib(o)->mode};
    am_reply(c, v, 8);
    return 0;
}

// Commands 101 and 104 share acc_pop and differ only in val. The rows for 100 and 103 are written
// out because they take an object, which neither macro can declare.
static const AmCmd k_accessor[] = {
    C0(0, acc_state_event, 0),
    C0(1, acc_is_completed, 0),
    C0(10, am_ok, 0),
    C0(20, acc_complete, 0),
    C0(25, acc_complete, 0),
    C0(30, am_ok, 0),
    CB(50, 1, am_ok, 0),
    C0(60, am_ok, 0),
    {100, 0, 0, 0, 0, 0, 1, 0, 0, acc_push_in, 0},
    C0(101, acc_pop, 0),
    {103, 0, 0, 0, 0, 0, 1, 0, 0, acc_push_interactive, 0},
    C0(104, acc_pop, 1),
    C0(105, acc_data_event, 0),
    C0(106, acc_interactive_event, 0),
    C0(120, acc_info, 0),
    C0(150, am_ok, 0),
};

static uint32_t accessor_disp(SvcObj *o, IpcCtx *c)
{
    return am_dispatch(o, c, k_accessor, N(k_accessor));
}

// Drops what the accessor still owns: unread inputs, replies nobody popped and the two events.
// Popped replies have left the queue and are not touched.
static void lib_applet_destroy(SvcObj *o)
{
    LibApplet *d = lib(o);
    for (int i = 0; i < d->nin; i++)
        svcobj_unref(d->in[i]);
    for (int i = 0; i < d->nreplies; i++)
        svcobj_unref(d->replies[i]);
    if (d->state_ev)
        kobj_unref(&d->state_ev->o);
    if (d->interactive_ev)
        kobj_unref(&d->interactive_ev->o);
}

// ---- ILibraryAppletCreator ----

static uint32_t create_accessor(SvcObj *, IpcCtx *c, const AmCmd *)
{
    SvcObj *o =
        svcobj_new("nn::am::service::ILibraryAppletAccessor", accessor_disp, sizeof(LibApplet));
    o->destroy = lib_applet_destroy;
    LibApplet *d = lib(o);
    // id and mode must be read before the test below, which decides from them whether the events
    // are needed. The counts and flags are not set here; the code relies on them starting at zero.
    ipc_in(c, 0, &d->id, 4);
    ipc_in(c, 4, &d->mode, 4);
    if (inline_keyboard(d)) {
        d->state_ev = owned_event("inline keyboard state");
        d->interactive_ev = owned_event("inline keyboard reply");
    }
    out_obj(c, o);
    return 0;
}

static uint32_t create_storage(SvcObj *, IpcCtx *c, const AmCmd *)
{
    uint64_t size = 0;
    ipc_in(c, 0, &size, 8);
    SvcObj *s = am_storage_new(size, nullptr);
    out_obj(c, s);
    return s ? 0 : AM_RC_NO_MEM;
}

// A snapshot of the transfer memory's first bytes; row->val is the size's offset.
static uint32_t create_tmem_storage(SvcObj *, IpcCtx *c, const AmCmd *row)
{
    uint64_t size = 0;
    ipc_in(c, (uint32_t)row->val, &size, 8);
    SvcObj *s = am_storage_new(size, nullptr);
    out_obj(c, s);
    if (!s)
        return AM_RC_NO_MEM;
    if (KTmem *t = (KTmem *)h_get_ref(c->copy_h[0], KO_TMEM)) {
        // Copies no more than either side holds: a storage of 0x2000 bytes over a transfer memory
        // of 0x1000 keeps zeros in its second half.
        uint64_t n = std::min(size, t->size);
        // The range is borrowed while the transfer memory lives, so the game cannot unmap
        // it; a failed copy would leave the storage zero-filled.
        guest_read(t->addr, am_storage_data(s)->d, n);
        kobj_unref(&t->o);
    }
    return 0;
}

// Commands 11 and 12 share a handler; val gives the offset of the size, 8 in the 16-byte request
// and 0 in the 8-byte one.
static const AmCmd k_creator[] = {
    CB(0, 8, create_accessor, 0),
    CB(3, 16, create_accessor, 0),
    CB(10, 8, create_storage, 0),
    {11, 0, 0, 0, 0, 1, 0, 16, 16, create_tmem_storage, 8},
    {12, 0, 0, 0, 0, 1, 0, 8, 8, create_tmem_storage, 0},
};

static uint32_t creator_disp(SvcObj *o, IpcCtx *c)
{
    return am_dispatch(o, c, k_creator, N(k_creator));
}

// The creator keeps no state, hence the data size of 0; everything lasting belongs to the objects
// it creates.
SvcObj *new_lib_applet_creator(void)
{
    return svcobj_new("nn::am::service::ILibraryAppletCreator", creator_disp, 0);
}
