// "nn::timesrv::detail::service::IStaticService" and its clock, time-zone and snapshot
// objects.
//
// Everything is fixed by time_init before any service runs and read-only afterwards, so
// nothing here takes a lock: the host clock and zone are read once, and the guest clock
// (guest_ns) supplies the seconds since. The "time" shared memory is written once; its
// sequence counters stay 0.
//
// Times, offsets and calendars the game sends are used as given; sums, differences and
// the seconds-to-nanoseconds products wrap modulo 2^64 as the console's own arithmetic
// does, never overflowing a signed value.
#include "nx/hle/services/time.h"

#include <stddef.h>
#include <string.h>

#include "common/utilities/log.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/platform/platform.h"

// Answers the game's time requests from three values: the host's zone offset, a system clock
// offset and the running guest clock. System time is always sys_off plus steady seconds, and the
// calendar adds tz_off to that. new_time returns the root object, whose static_dispatch hands out
// clock and time-zone objects with dispatchers of their own, all reading this one structure.
// time_init must run first, because it fills both offsets and creates the shared memory that
// static_dispatch gives out.
TimeSvc timesvc;

// Marks every time point made here. A context bearing another id was measured against a different
// steady clock, so its offset cannot be combined with steady_s.
const uint8_t g_clock_id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Snapshots are copied to and from guest memory as raw bytes, so a shifted field would silently
// corrupt what the game reads. These checks turn that into a build failure.
static_assert(offsetof(nn_time_ClockSnapshot, user_time) == 64);
static_assert(offsetof(nn_time_ClockSnapshot, user_calendar) == 80);
static_assert(offsetof(nn_time_ClockSnapshot, user_info) == 96);
static_assert(offsetof(nn_time_ClockSnapshot, network_info) == 120);
static_assert(offsetof(nn_time_ClockSnapshot, steady) == 144);
static_assert(offsetof(nn_time_ClockSnapshot, location_name) == 168);
static_assert(offsetof(nn_time_ClockSnapshot, flag) == 204);

static const uint64_t TIME_SHM_SIZE = 0x1000, SNAPSHOT_SIZE = sizeof(nn_time_ClockSnapshot);
static const int64_t NS_PER_S = 1000000000;

static int64_t wrap_add(int64_t a, int64_t b)
{
    // Unsigned addition is defined on overflow where signed addition is not: INT64_MAX plus 1
    // gives INT64_MIN.
    return (int64_t)((uint64_t)a + (uint64_t)b);
}

static int64_t wrap_sub(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a - (uint64_t)b);
}

static int64_t wrap_mul(int64_t a, int64_t b)
{
    return (int64_t)((uint64_t)a * (uint64_t)b);
}

static int64_t steady_s(void)
{
    // Whole seconds only, with the fraction dropped: 2999999999 ns counts as 2.
    return (int64_t)(guest_ns() / NS_PER_S);
}

static nn_time_SteadyClockTimePoint steady_point(int64_t value)
{
    nn_time_SteadyClockTimePoint p;
    p.value = value;
    memcpy(p.source_id, g_clock_id, 16);
    return p;
}

static nn_time_SystemClockContext sysclock_ctx(void)
{
    nn_time_SystemClockContext c;
    // The timestamp records when the context was taken, but the current time comes from the offset
    // alone: offset plus steady_s.
    c.offset = timesvc.sys_off;
    c.timestamp = steady_point(steady_s());
    return c;
}

static bool same_clock(const uint8_t id[16])
{
    return memcmp(id, g_clock_id, 16) == 0;
}

// ---- calendar ----

// Days since 1970-01-01 of a proleptic Gregorian date, over 400-year eras counted from
// 0000-03-01. Months outside 1-12 and odd days give whatever the arithmetic yields.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // January and February count as months of the previous year, which puts the leap day at the
    // very end of the year.
    y -= m <= 2;
    // Rounds down for negative years, where plain division would round toward zero: year -1 gives
    // (-1 - 399) / 400 = -1, and yoe stays within 0 to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Days since 1 March. The 153/5 term reproduces the 31- and 30-day month pattern: for 1
    // January it is (153 * 10 + 2) / 5 = 306.
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the origin to 1970. For 1970-01-01, era is 4, yoe 369 and doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

static void civil_from_days(int64_t days, int64_t *y, int64_t *m, int64_t *d)
{
    // Undoes days_from_civil step by step, so the two must keep the same epoch constant and
    // March-based year.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing. On the last day of an era, 146096 / 365 would give
    // year 400; the corrected 145999 / 365 gives 399.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Day 306 gives 1532 / 153 = 10, which the lines below turn
    // into January of the following year.
    int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

void to_calendar(int64_t posix, nn_time_CalendarTime *cal, nn_time_sf_CalendarAdditionalInfo *info)
{
    // The zone offset is added first, so every field below is local time.
    int64_t local = wrap_add(posix, timesvc.tz_off);
    // Floor division without forming days * 86400, which can pass INT64_MIN.
    int64_t days = local / 86400, sod = local % 86400;
    // Division rounds toward zero, so times before 1970 need a step down. A local time of -1 gives
    // day 0 and second -1, corrected to day -1 and second 86399, or 1969-12-31 23:59:59.
    if (sod < 0) {
        sod += 86400;
        days--;
    }
    int64_t y, m, d;
    civil_from_days(days, &y, &m, &d);
    memset(cal, 0, sizeof *cal);
    cal->year = (int16_t)y; // years beyond the field keep their low 16 bits
    cal->month = (int8_t)m;
    cal->day = (int8_t)d;
    cal->hour = (int8_t)(sod / 3600);
    cal->minute = (int8_t)(sod / 60 % 60);
    cal->second = (int8_t)(sod % 60);
    memset(info, 0, sizeof *info);
    // Sunday is 0, and day 0 was a Thursday, hence the 4. The added 7 keeps the sum positive for
    // earlier dates: day -1 gives 10 % 7 = 3, Wednesday.
    info->day_of_week = (int32_t)(((days % 7) + 7 + 4) % 7);
    // Counted from zero, so 1 January is day 0.
    info->day_of_year = (int32_t)(days - days_from_civil(y, 1, 1));
    // Three bytes without a terminator are enough because the memset above has cleared the rest of
    // the field.
    memcpy(info->time_zone_name, "UTC", 3);
    info->utc_offset = (int32_t)timesvc.tz_off;
}

int64_t posix_from_calendar(const nn_time_CalendarTime *cal)
{
    int64_t days = days_from_civil(cal->year, cal->month, cal->day);
    // Fields out of range are not rejected but simply carried into the sum: hour 25 is 01:00 on
    // the next day. Subtracting tz_off turns local time back into POSIX time.
    return days * 86400 + cal->hour * 3600 + cal->minute * 60 + cal->second - timesvc.tz_off;
}

// ---- snapshots ----

static uint32_t clock_snapshot(IpcCtx *c, uint8_t type, const nn_time_SystemClockContext *user,
                               const nn_time_SystemClockContext *net)
{
    IpcBuf b = ipc_buf(c->c, c->nc, 0);
    if (!b.addr || b.size < SNAPSHOT_SIZE)
        return TIME_RC_BAD_BUFFER;
    // Only the user context has to belong to this clock; a foreign network context is accepted and
    // marked by a zero time below.
    if (!same_clock(user->timestamp.source_id))
        return TIME_RC_OTHER_CLOCK;
    // Read once, so both system times and the steady point in the snapshot refer to the same
    // second.
    int64_t now = steady_s();
    nn_time_ClockSnapshot s;
    // The whole structure goes to the guest, so fields not set below, and any padding, must not
    // carry leftover host stack bytes.
    memset(&s, 0, sizeof s);
    s.user_context = *user;
    s.network_context = *net;
    s.user_time = wrap_add(user->offset, now);
    // Zero stands for no usable network time; command 501 tests for it before falling back on this
    // field.
    s.network_time = same_clock(net->timestamp.source_id) ? wrap_add(net->offset, now) : 0;
    to_calendar(s.user_time, &s.user_calendar, &s.user_info);
    to_calendar(s.network_time, &s.network_calendar, &s.network_info);
    s.steady = steady_point(now);
    memcpy(s.location_name, "UTC", 3);
    // Command 500 looks at this flag: when both snapshots have it set, the difference it reports
    // is 0.
    s.flag = 1;
    s.type = type;
    return guest_write(b.addr, &s, SNAPSHOT_SIZE) ? 0 : GUEST_RC_UNMAPPED;
}

// The two X buffers of commands 500 and 501 as snapshots.
static uint32_t two_snapshots(IpcCtx *c, nn_time_ClockSnapshot *a, nn_time_ClockSnapshot *b)
{
    // Both snapshots are copied to host memory before use, so later checks and sums work on the
    // same bytes even if the game changes its buffers.
    IpcBuf x0 = ipc_buf(c->x, c->nx, 0), x1 = ipc_buf(c->x, c->nx, 1);
    if (!x0.addr || !x1.addr || x0.size < SNAPSHOT_SIZE || x1.size < SNAPSHOT_SIZE)
        return TIME_RC_BAD_BUFFER;
    if (!guest_read(x0.addr, a, SNAPSHOT_SIZE) || !guest_read(x1.addr, b, SNAPSHOT_SIZE))
        return GUEST_RC_UNMAPPED;
    return 0;
}

static void out_i64(IpcCtx *c, int64_t v)
{
    ipc_out(c, 0, &v, 8);
    c->out_size = 8;
}

static void out_bytes(IpcCtx *c, const void *p, uint32_t n)
{
    ipc_out(c, 0, p, n);
    c->out_size = n;
}

static int plain(IpcCtx *c, int na, int nx, uint32_t raw)
{
    // For requests with no pid, B buffers or copy handles, and with the same raw size in both
    // formats. C buffers are not part of this count, so commands that write to one check it
    // themselves.
    return ipc_counts(c, 0, na, 0, nx, 0, raw, raw);
}

static uint32_t copy_new_event(IpcCtx *c, const char *name)
{
    uint32_t h;
    // A new event per call, with no reference kept here, so nothing in this file signals it
    // afterwards.
    new_event(&h, name, 0);
    out_copy_h(c, h);
    return 0;
}

// ---- ISystemClock ----

static uint32_t sysclock_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: // GetCurrentTime
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        // The offset is fixed at start, so this advances with the guest clock and does not see
        // later changes to the host's time.
        out_i64(c, timesvc.sys_off + steady_s());
        return 0;
    case 1: // the host's clock is not the game's to set
        if (!plain(c, 0, 0, 8))
            return ipc_bad_request(o, c);
        return 0;
    case 2: { // GetSystemClockContext
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        nn_time_SystemClockContext ctx = sysclock_ctx();
        out_bytes(c, &ctx, sizeof ctx);
        return 0;
    }
    // The 32-byte context is accepted and dropped; command 2 goes on returning the offset set at
    // start.
    case 3:
        if (!plain(c, 0, 0, 32))
            return ipc_bad_request(o, c);
        return 0;
    case 4: // GetOperationEventReadableHandle
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        return copy_new_event(c, "clock op");
    default: return stub_ok(o, c);
    }
}

// ---- ISteadyClock ----

static uint32_t steady_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: { // GetCurrentTimePoint
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        nn_time_SteadyClockTimePoint p = steady_point(steady_s());
        out_bytes(c, &p, sizeof p);
        return 0;
    }
    // These three queries all answer a 64-bit 0, and the value sent with command 3 is not stored.
    case 2:
    case 100:
    case 200:
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_i64(c, 0);
        return 0;
    case 3:
        if (!plain(c, 0, 0, 8))
            return ipc_bad_request(o, c);
        return 0;
    default: return stub_ok(o, c);
    }
}

// ---- ITimeZoneService ----

static uint32_t calendar_reply(IpcCtx *c, uint32_t off)
{
    int64_t posix;
    ipc_in(c, off, &posix, 8);
    nn_time_CalendarTime cal;
    nn_time_sf_CalendarAdditionalInfo info;
    to_calendar(posix, &cal, &info);
    ipc_out(c, 0, &cal, sizeof cal);
    // The additional info follows the 8-byte calendar directly, making a 32-byte reply.
    ipc_out(c, sizeof cal, &info, sizeof info);
    c->out_size = sizeof cal + sizeof info;
    return 0;
}

static uint32_t posix_reply(IpcCtx *c)
{
    nn_time_CalendarTime cal;
    ipc_in(c, 0, &cal, sizeof cal);
    IpcBuf out = ipc_buf(c->c, c->nc, 0);
    if (out.addr && out.size >= 8) {
        int64_t posix = posix_from_calendar(&cal);
        if (!guest_write(out.addr, &posix, 8))
            return GUEST_RC_UNMAPPED;
    }
    // One result is enough: with a single fixed offset and no transitions, a local time matches
    // exactly one instant.
    out32(c, 1);
    return 0;
}

static uint32_t tz_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    // The initializer zero-fills the remainder, so all 36 bytes can be sent as they are.
    char name[36] = "UTC";
    switch (c->cmd) {
    case 0: // GetDeviceLocationName
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_bytes(c, name, sizeof name);
        return 0;
    case 1: // the location follows the host, not the game
        if (!plain(c, 0, 0, 36))
            return ipc_bad_request(o, c);
        return 0;
    case 2: // GetTotalLocationNameCount
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, 1);
        return 0;
    case 3: { // LoadLocationNameList
        if (!ipc_counts(c, 0, 0, 1, 0, 0, 4, 4))
            return ipc_bad_request(o, c);
        uint32_t index;
        ipc_in(c, 0, &index, 4);
        IpcBuf b = ipc_buf(c->b, c->nb, 0);
        // The list has a single entry. Any later index, or a buffer too small for one name, gets a
        // count of 0 and no write.
        if (index != 0 || b.size < sizeof name) {
            out32(c, 0);
            return 0;
        }
        if (!guest_write(b.addr, name, sizeof name))
            return GUEST_RC_UNMAPPED;
        out32(c, 1);
        return 0;
    }
    case 4: { // LoadTimeZoneRule: no rule database, an empty rule
        if (!ipc_counts(c, 0, 0, 1, 0, 0, 36, 36))
            return ipc_bad_request(o, c);
        IpcBuf b = ipc_buf(c->b, c->nb, 0);
        // Clears at most 0x4000 bytes, so anything beyond that in a larger buffer is left alone.
        return guest_zero(b.addr, b.size < 0x4000 ? b.size : 0x4000) ? 0 : GUEST_RC_UNMAPPED;
    }
    case 5: { // GetTimeZoneRuleVersion
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        char version[16] = "2021a";
        out_bytes(c, version, sizeof version);
        return 0;
    }
    case 20: // GetDeviceLocationNameOperationEventReadableHandle
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        return copy_new_event(c, "location name op");
    case 100: // ToCalendarTime (the rule is ignored)
    case 101: // ToCalendarTimeWithMyRule
        // The comparison yields the number of A buffers expected: 1 for command 100, which brings
        // a rule, and 0 for 101.
        if (!plain(c, c->cmd == 100, 0, 8))
            return ipc_bad_request(o, c);
        return calendar_reply(c, 0);
    case 201: // ToPosixTime
    case 202: // ToPosixTimeWithMyRule
        // As with 100 and 101, only the variant that brings its own rule has an A buffer.
        if (!plain(c, c->cmd == 201, 0, 8))
            return ipc_bad_request(o, c);
        return posix_reply(c);
    default: return stub_ok(o, c);
    }
}

// ---- IStaticService ----

static uint32_t static_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0:
    case 1:
    case 4:
    case 5: // every system clock is the one host clock
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        // The returned objects hold no state of their own; sysclock_dispatch reads timesvc, so
        // they all tell the same time.
        out_obj(c, svcobj_new("nn::timesrv::detail::service::ISystemClock", sysclock_dispatch, 0));
        return 0;
    case 2: // GetStandardSteadyClock
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_obj(c, svcobj_new("nn::timesrv::detail::service::ISteadyClock", steady_dispatch, 0));
        return 0;
    case 3: // GetTimeZoneService
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        out_obj(c, svcobj_new("nn::timesrv::detail::service::ITimeZoneService", tz_dispatch, 0));
        return 0;
    case 20: // GetSharedMemoryNativeHandle
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        // Needs time_init to have run, since shm is dereferenced here without a check.
        out_copy_h(c, h_new(&timesvc.shm->o));
        return 0;
    case 30:
    case 31:
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        return copy_new_event(c, "clock op");
    case 100:
    case 200:
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        c->out[0] = 1;
        c->out_size = 1;
        return 0;
    // The byte is accepted but not stored, so command 100 keeps answering 1.
    case 101:
        if (!plain(c, 0, 0, 1))
            return ipc_bad_request(o, c);
        return 0;
    case 102:
        if (!plain(c, 0, 0, 0))
            return ipc_bad_request(o, c);
        out32(c, 2019);
        return 0;
    case 300: { // CalculateMonotonicSystemClockBaseTimePoint
        if (!plain(c, 0, 0, 32))
            return ipc_bad_request(o, c);
        nn_time_SystemClockContext ctx;
        ipc_in(c, 0, &ctx, sizeof ctx);
        if (!same_clock(ctx.timestamp.source_id))
            return TIME_RC_OTHER_CLOCK;
        // System time is offset plus steady seconds, so the offset is the system time at steady
        // second 0, which is the base asked for.
        out_i64(c, ctx.offset);
        return 0;
    }
    case 400: { // GetClockSnapshot
        if (!plain(c, 0, 0, 1))
            return ipc_bad_request(o, c);
        uint8_t type;
        ipc_in(c, 0, &type, 1);
        nn_time_SystemClockContext ctx = sysclock_ctx();
        // One context serves as both user and network clock, so the two times in the snapshot are
        // equal.
        return clock_snapshot(c, type, &ctx, &ctx);
    }
    case 401: { // GetClockSnapshotFromSystemClockContext
        if (!plain(c, 0, 0, 72))
            return ipc_bad_request(o, c);
        uint8_t type;
        nn_time_SystemClockContext user, net;
        ipc_in(c, 0, &type, 1);
        // The type byte is padded to 8 so that the contexts are aligned. They start at 8 and 40
        // and take 32 bytes each, which accounts for the 72 bytes required.
        ipc_in(c, 8, &user, sizeof user);
        ipc_in(c, 40, &net, sizeof net);
        return clock_snapshot(c, type, &user, &net);
    }
    case 500: { // CalculateStandardUserSystemClockDifferenceByUser
        if (!plain(c, 0, 2, 0))
            return ipc_bad_request(o, c);
        nn_time_ClockSnapshot a, b;
        if (uint32_t rc = two_snapshots(c, &a, &b))
            return rc;
        // Stays 0 when the snapshots come from different steady clocks or both have flag set.
        // Otherwise only the offsets are compared, which leaves out time that merely passed: 100
        // and 160 give 60 s, or 60000000000 ns.
        int64_t diff = 0;
        if (memcmp(a.user_context.timestamp.source_id, b.user_context.timestamp.source_id, 16) ==
                0 &&
            !(a.flag && b.flag))
            diff = wrap_mul(wrap_sub(b.user_context.offset, a.user_context.offset), NS_PER_S);
        out_i64(c, diff);
        return 0;
    }
    case 501: { // CalculateSpanBetween
        if (!plain(c, 0, 2, 0))
            return ipc_bad_request(o, c);
        nn_time_ClockSnapshot a, b;
        if (uint32_t rc = two_snapshots(c, &a, &b))
            return rc;
        int64_t span;
        // Steady values are comparable only within one clock source. Across sources the network
        // times are used instead, provided neither is 0.
        if (memcmp(a.steady.source_id, b.steady.source_id, 16) == 0) {
            span = wrap_sub(b.steady.value, a.steady.value);
        } else {
            if (a.network_time == 0 || b.network_time == 0)
                return TIME_RC_OTHER_CLOCK;
            span = wrap_sub(b.network_time, a.network_time);
        }
        out_i64(c, wrap_mul(span, NS_PER_S));
        return 0;
    }
    default: return stub_ok(o, c);
    }
}

SvcObj *new_time(void)
{
    return svcobj_new("nn::timesrv::detail::service::IStaticService", static_dispatch, 0);
}

// ---- start ----

static void put_point(uint8_t *m, uint32_t at, int64_t value)
{
    nn_time_SteadyClockTimePoint p = steady_point(value);
    memcpy(m + at, &p, sizeof p);
}

static void put_context(uint8_t *m, uint32_t at)
{
    // An offset followed by a point is 32 bytes, so the copy at 0x40 ends exactly where the one at
    // 0x60 begins.
    memcpy(m + at, &timesvc.sys_off, 8);
    put_point(m, at + 8, 0);
}

void time_init(void)
{
    timesvc.tz_off = plat_tz_offset();
    logf_(1, "time: PC time zone UTC%+.1f\n", (double)timesvc.tz_off / 3600.0);
    // Chosen so that adding steady_s gives the host's time: with a host time of 1700000000 and 5
    // steady seconds, the offset is 1699999995. It must be set before put_context copies it below.
    timesvc.sys_off = plat_unix_time() - steady_s();

    KShmem *s = kshmem_new(TIME_SHM_SIZE, "time");
    // timesvc holds its own reference, so the block stays alive when the game closes its handles.
    kobj_ref(&s->o);
    uint8_t *m = kshmem_ptr(s);
    // Each value comes in two copies behind a sequence counter that stays 0.
    put_point(m, 0x08, 0);
    put_point(m, 0x20, 0);
    put_context(m, 0x40);
    put_context(m, 0x60);
    // This pair receives the same offset as the one at 0x40 and 0x60, so both contexts give the
    // same time.
    put_context(m, 0x88);
    put_context(m, 0xA8);
    m[0xCC] = 1;
    m[0xCD] = 1;
    memcpy(m + 0x100, g_clock_id, 16);
    memcpy(m + 0x138, g_clock_id, 16);
    // The new block is in place before the old one is released, so timesvc.shm never points at a
    // block given up here. On the first call old is null and nothing is released.
    KShmem *old = timesvc.shm;
    timesvc.shm = s;
    if (old)
        kobj_unref(&old->o);
}
