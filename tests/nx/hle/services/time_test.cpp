// The time services: calendar arithmetic against the host C library's (gmtime_r, timegm),
// times at the ends of the 64-bit range, and every clock, time-zone and snapshot command
// built as a request and answered through the IPC layer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "common/log_capture.h"
#include "nx/hle/services/svc_call.h"
#include "nx/hle/services/time.h"
#include "nx/runtime/guest_clock.h"

namespace {

using namespace svccall;

// The clock id the service must report in its contexts, time points and shared memory. Tests make
// a foreign clock by changing one byte of a copied id.
const uint8_t kClock[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Both outputs of one conversion, kept together so a test can compare the calendar fields apart
// from the extra information.
struct Cal {
    nn_time_CalendarTime cal;
    nn_time_sf_CalendarAdditionalInfo info;
};

// The zone is not a parameter: the conversion reads the global timesvc.tz_off, so a test sets that
// first and the same t then gives other fields.
Cal calendar(int64_t t)
{
    Cal c;
    to_calendar(t, &c.cal, &c.info);
    return c;
}

// A sweep of times over about 28,000 years either side of 1970, plus the days where the
// calendar turns.
std::vector<int64_t> sample_times()
{
    // These include 951868799 and 951868800, the last second of 29 February 2000 and the first of
    // March, and 4107542400, the first of March 2100, a century year without a leap day.
    std::vector<int64_t> v = {0,          -1,        86399,        86400,        951825600,
                              951868799,  951868800, -62135596800, 253402300799, -2208988800,
                              4107542400, 68169600};
    // A fixed seed with unsigned arithmetic, which wraps by definition, gives the same times on
    // every run, so a failure can be repeated.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 4000; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 44 bits, so the cast cannot turn negative. The remainder minus
        // 450000000000 then falls on either side of 1970, and its years still fit the calendar's
        // 16-bit year field.
        v.push_back((int64_t)(x >> 20) % 900000000000ll - 450000000000ll + (i % 7) * 3);
    }
    return v;
}

class TimeService : public ::testing::Test {
  protected:
    // Runs once, so the tests share one global service state. Of timesvc they write only tz_off,
    // which SetUp saves and TearDown puts back.
    static void SetUpTestSuite()
    {
        clock_start();
        time_init();
    }
    void SetUp() override
    {
        map_guest();
        g_opt_auto_stub_ipc = 1;
        saved_tz = timesvc.tz_off;
        st = open(new_time());
    }
    // GoogleTest runs this after a failed ASSERT too, so a test that stops halfway does not pass
    // its zone on to the next one.
    void TearDown() override
    {
        timesvc.tz_off = saved_tz;
        for (KSession *s : held)
            kobj_unref(&s->o);
        kobj_unref(&st->o);
    }
    // Sends a command that hands out another service object and takes the session from the first
    // moved handle. The session goes into `held`, so callers must not drop it themselves. With no
    // handle in the reply the answer is null, which callers check.
    KSession *object(KSession *on, uint32_t cmd)
    {
        Answer a = call(on, req(cmd));
        EXPECT_EQ(a.rc, 0u);
        KSession *s = a.move.empty() ? nullptr : session_of(a.move[0]);
        if (s)
            held.push_back(s);
        return s;
    }
    // A snapshot written by the service into guest memory at `at`.
    nn_time_ClockSnapshot snapshot(uint64_t at, uint8_t type = 0)
    {
        // The descriptor gives exactly the size of a snapshot. The result is copied out of guest
        // memory, so a later call may reuse the same address.
        Req r = req(400, {type});
        r.c = {{at, 208}};
        EXPECT_EQ(call(st, r).rc, 0u);
        nn_time_ClockSnapshot s;
        memcpy(&s, g_mem + at, sizeof s);
        return s;
    }
    // Sends two snapshots as the inputs of a difference command. Only the first descriptor's size
    // can be varied, which lets a test shorten one input while the other stays valid.
    Answer two(uint32_t cmd, const nn_time_ClockSnapshot &a, const nn_time_ClockSnapshot &b,
               uint64_t size = 208)
    {
        memcpy(g_mem + BUF_A, &a, sizeof a);
        memcpy(g_mem + BUF_B, &b, sizeof b);
        Req r = req(cmd);
        r.x = {{BUF_A, size}, {BUF_B, 208}};
        return call(st, r);
    }

    int64_t saved_tz = 0;
    KSession *st = nullptr;
    std::vector<KSession *> held;
};

TEST_F(TimeService, CalendarAgreesWithTheCLibrary)
{
    // UTC, 5:30 east and 3:30 west: the half hours show up arithmetic that handles whole hours
    // only, and the negative offset moves some times back into the day before.
    for (int64_t tz : {0, 19800, -12600}) {
        timesvc.tz_off = tz;
        for (int64_t t : sample_times()) {
            SCOPED_TRACE(std::to_string(t) + " in zone " + std::to_string(tz));
            // gmtime_r knows nothing of the service's zone, so the offset is added first and the
            // UTC fields of the shifted time are the local fields expected.
            time_t local = (time_t)(t + tz);
            tm g;
            ASSERT_TRUE(gmtime_r(&local, &g));
            Cal c = calendar(t);
            // The C library counts years from 1900 and months from 0, while the service gives the
            // full year and months from 1. The day of the week and of the year start at 0 in both.
            EXPECT_EQ(c.cal.year, g.tm_year + 1900);
            EXPECT_EQ(c.cal.month, g.tm_mon + 1);
            EXPECT_EQ(c.cal.day, g.tm_mday);
            EXPECT_EQ(c.cal.hour, g.tm_hour);
            EXPECT_EQ(c.cal.minute, g.tm_min);
            EXPECT_EQ(c.cal.second, g.tm_sec);
            EXPECT_EQ(c.info.day_of_week, g.tm_wday);
            EXPECT_EQ(c.info.day_of_year, g.tm_yday);
            EXPECT_EQ(c.info.utc_offset, tz);
            // The name stays UTC in all three zones; only utc_offset tells them apart.
            EXPECT_STREQ(c.info.time_zone_name, "UTC");
            // The way back must take the zone off again: at 19800, t = 0 becomes 05:30 and has to
            // return to 0, not 19800.
            EXPECT_EQ(posix_from_calendar(&c.cal), t);
            EXPECT_EQ(posix_from_calendar(&c.cal), (int64_t)timegm(&g) - tz);
            // Stops at the first wrong time, as one mistake could otherwise be reported for
            // thousands of samples.
            if (HasFailure())
                return;
        }
    }
}

TEST_F(TimeService, TimesAtTheEndsOfTheRangeWrap)
{
    // INT64_MAX seconds an hour east of UTC lie an hour past the end: they wrap to the
    // start of the range instead of overflowing.
    timesvc.tz_off = 0;
    // INT64_MAX + 1 wraps to INT64_MIN, so INT64_MAX + 3600 is INT64_MIN + 3599. Likewise
    // INT64_MIN + 1 - 3600 is INT64_MAX - 3598. Both references are taken in zone 0, where nothing
    // is added.
    Cal wrapped_ref = calendar(INT64_MIN + 3599);
    Cal low_ref = calendar(INT64_MAX - 3598);
    timesvc.tz_off = 3600;
    Cal wrapped = calendar(INT64_MAX);
    // Only the calendar part is compared, since the additional information carries the offset,
    // which differs between the two.
    EXPECT_EQ(memcmp(&wrapped.cal, &wrapped_ref.cal, sizeof wrapped.cal), 0);
    timesvc.tz_off = -3600;
    Cal low = calendar(INT64_MIN + 1);
    EXPECT_EQ(memcmp(&low.cal, &low_ref.cal, sizeof low.cal), 0);
    // The second of the day stays in range for the most negative time.
    timesvc.tz_off = 0;
    // In C++ the remainder of a negative number is zero or negative, so a plain t % 86400 would
    // give negative hours here.
    Cal min = calendar(INT64_MIN);
    EXPECT_GE(min.cal.hour, 0);
    EXPECT_GE(min.info.day_of_week, 0);
    EXPECT_LT(min.info.day_of_week, 7);
}

TEST_F(TimeService, TimeZoneCommands)
{
    timesvc.tz_off = 0;
    KSession *tz = object(st, 3);
    ASSERT_TRUE(tz);
    EXPECT_EQ(call(tz, req(0)).text(0, 36), "UTC");
    // 71 / 4 is 17 words: the 36 bytes of the name and 32 more.
    EXPECT_EQ(call(tz, req(0)).words, (36 + 35) / 4);
    EXPECT_EQ(call(tz, req(1, std::vector<uint8_t>(36))).rc, 0u);
    EXPECT_EQ(call(tz, req(2)).u32(), 1u);
    // The initializer fills the rest of the array with zeros, so comparing all 16 bytes also
    // checks the padding after the text.
    char version[16] = "2021a";
    Answer v = call(tz, req(5));
    EXPECT_EQ(std::vector<uint8_t>(v.args.begin(), v.args.begin() + 16),
              std::vector<uint8_t>(version, version + 16));

    struct ListCase {
        uint32_t index;
        uint64_t size;
        // A list entry takes 36 bytes and there is one zone. Room for more still gives one entry;
        // starting at index 1, or a buffer one byte short, gives none, and each case is still a
        // success.
        uint32_t count;
    } lists[] = {{0, 36, 1}, {0, 64, 1}, {1, 36, 0}, {0, 35, 0}};
    for (auto &c : lists) {
        SCOPED_TRACE(std::to_string(c.index) + ", " + std::to_string(c.size));
        fill_guest(BUF_A, 0xAA, 64);
        Req r = req(3, {(uint8_t)c.index, 0, 0, 0});
        r.b = {{BUF_A, c.size}};
        Answer a = call(tz, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u32(), c.count);
        // The 37th byte lies just past the entry and must keep its filling. When nothing is
        // listed, all 37 must.
        std::vector<uint8_t> want(37, 0xAA);
        if (c.count) {
            std::fill(want.begin(), want.begin() + 36, 0);
            memcpy(want.data(), "UTC", 3);
        }
        EXPECT_EQ(guest(BUF_A, 37), want);
    }

    // The rule: zeros, at most 0x4000 bytes of them.
    fill_guest(BUF_A, 0xAA, 0x5000);
    Req rule = req(4, std::vector<uint8_t>(36));
    rule.b = {{BUF_A, 0x5000}};
    EXPECT_EQ(call(tz, rule).rc, 0u);
    // The buffer offers 0x5000 bytes, but offset 0x3FFF is the last one cleared and 0x4000 still
    // holds 0xAA.
    EXPECT_EQ(guest(BUF_A + 0x3FFF, 2), (std::vector<uint8_t>{0, 0xAA}));

    // Posix time to calendar, with and without a rule buffer.
    struct CalCase {
        int64_t t;
        int16_t year;
        int8_t month, day, hour, minute, second;
        int32_t wday, yday;
    } cals[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
        {951825600, 2000, 2, 29, 12, 0, 0, 2, 59},
    };
    for (auto &c : cals) {
        for (uint32_t cmd : {100u, 101u}) {
            SCOPED_TRACE(std::to_string(c.t) + " by " + std::to_string(cmd));
            std::vector<uint8_t> args(8);
            memcpy(args.data(), &c.t, 8);
            Req r = req(cmd, args);
            // Only command 100 is given a rule buffer; both commands must answer the same
            // calendar.
            if (cmd == 100)
                r.a = {{BUF_A, 0x4000}};
            Answer a = call(tz, r);
            ASSERT_EQ(a.rc, 0u);
            EXPECT_EQ(a.words, (32 + 35) / 4);
            nn_time_CalendarTime cal;
            nn_time_sf_CalendarAdditionalInfo info;
            // The reply packs the 8-byte calendar first and the 24 bytes of additional information
            // right behind it.
            memcpy(&cal, a.args.data(), 8);
            memcpy(&info, a.args.data() + 8, 24);
            EXPECT_EQ(cal.year, c.year);
            EXPECT_EQ(cal.month, c.month);
            EXPECT_EQ(cal.day, c.day);
            EXPECT_EQ(cal.hour, c.hour);
            EXPECT_EQ(cal.minute, c.minute);
            EXPECT_EQ(cal.second, c.second);
            EXPECT_EQ(info.day_of_week, c.wday);
            EXPECT_EQ(info.day_of_year, c.yday);
        }
    }

    // Calendar to posix time: one time into the C buffer when there is room for it.
    nn_time_CalendarTime leap = {2000, 2, 29, 12, 0, 0, 0};
    std::vector<uint8_t> args(8);
    memcpy(args.data(), &leap, 8);
    for (uint32_t cmd : {201u, 202u}) {
        SCOPED_TRACE(cmd);
        fill_guest(BUF_B, 0xAA, 16);
        Req r = req(cmd, args);
        if (cmd == 201)
            r.a = {{BUF_A, 0x4000}};
        r.c = {{BUF_B, 8}};
        Answer a = call(tz, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u32(), 1u);
        int64_t t;
        memcpy(&t, g_mem + BUF_B, 8);
        EXPECT_EQ(t, 951825600);
        // One time is 8 bytes, so the ninth must be untouched.
        EXPECT_EQ(g_mem[BUF_B + 8], 0xAA);
        // With room for only 4 bytes the count is still 1, but no part of the time is written.
        r.c = {{BUF_B, 4}};
        fill_guest(BUF_B, 0xAA, 16);
        EXPECT_EQ(call(tz, r).u32(), 1u);
        EXPECT_EQ(g_mem[BUF_B], 0xAA);
    }
    // A zone east of UTC moves the calendar, not the posix time.
    timesvc.tz_off = 19800;
    // Eight zero bytes are time 0. In the reply the year takes bytes 0 and 1, the month 2, the day
    // 3, the hour 4 and the minute 5.
    EXPECT_EQ(call(tz, req(101, std::vector<uint8_t>(8))).args[4], 5); // 05:30
    EXPECT_EQ(call(tz, req(101, {0, 0, 0, 0, 0, 0, 0, 0})).args[5], 30);
}

TEST_F(TimeService, ClocksFollowTheHostClock)
{
    KSession *sys = object(st, 0);
    KSession *steady = object(st, 2);
    ASSERT_TRUE(sys && steady);
    int64_t host = (int64_t)::time(nullptr);
    Answer now = call(sys, req(0));
    EXPECT_EQ(now.rc, 0u);
    // The host clock was read before the call, so a second may have ticked over in between.
    EXPECT_LE(std::llabs((long long)((int64_t)now.u64() - host)), 1);
    for (uint32_t cmd : {1u, 4u, 5u})
        EXPECT_TRUE(object(st, cmd)) << cmd;

    Answer ctx = call(sys, req(2));
    nn_time_SystemClockContext c;
    memcpy(&c, ctx.args.data(), sizeof c);
    EXPECT_EQ(c.offset, timesvc.sys_off);
    EXPECT_EQ(memcmp(c.timestamp.source_id, kClock, 16), 0);
    EXPECT_EQ(call(sys, req(1, std::vector<uint8_t>(8))).rc, 0u);
    EXPECT_EQ(call(sys, req(3, std::vector<uint8_t>(32))).rc, 0u);
    // The same command without its 8 bytes of argument is refused.
    EXPECT_EQ(call(sys, req(1)).rc, 0x3480Bu);

    Answer p = call(steady, req(0));
    nn_time_SteadyClockTimePoint tp;
    memcpy(&tp, p.args.data(), sizeof tp);
    EXPECT_EQ(p.words, (24 + 35) / 4);
    // The steady clock counts whole seconds of guest time; the division drops the fraction.
    EXPECT_EQ(tp.value, (int64_t)(guest_ns() / 1000000000));
    EXPECT_EQ(memcmp(tp.source_id, kClock, 16), 0);
    for (uint32_t cmd : {2u, 100u, 200u})
        EXPECT_EQ(call(steady, req(cmd)).u64(), 0u) << cmd;
    EXPECT_EQ(call(steady, req(3, std::vector<uint8_t>(8))).rc, 0u);

    // The operation events are new events, not signalled.
    for (auto [on, cmd] : {std::pair{st, 30u}, {st, 31u}, {sys, 4u}}) {
        // The event comes as a copied handle, which the test looks up by type and must close.
        Answer a = call(on, req(cmd));
        ASSERT_EQ(a.copy.size(), 1u) << cmd;
        KEvent *e = (KEvent *)h_get_type(a.copy[0], KO_EVENT);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->signaled, 0);
        h_close(a.copy[0]);
    }
    struct Plain {
        uint32_t cmd;
        std::vector<uint8_t> args;
        std::vector<uint8_t> reply;
    } plain[] = {{100, {}, {1}}, {200, {}, {1}}, {101, {1}, {}}, {102, {}, {0xE3, 0x07, 0, 0}}};
    for (auto &c : plain) {
        Answer a = call(st, req(c.cmd, c.args));
        EXPECT_EQ(a.rc, 0u) << c.cmd;
        // Compares only as many bytes as the case lists, so an empty reply checks the result code
        // alone. E3 07 00 00 is 2019 in little-endian order.
        EXPECT_EQ(std::vector<uint8_t>(a.args.begin(), a.args.begin() + c.reply.size()), c.reply)
            << c.cmd;
    }
}

TEST_F(TimeService, SharedMemoryIsWrittenOnceAtStart)
{
    Answer a = call(st, req(20));
    ASSERT_EQ(a.copy.size(), 1u);
    KShmem *s = (KShmem *)h_get_type(a.copy[0], KO_SHMEM);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 4096u);
    EXPECT_STREQ(s->o.name, "time");
    const uint8_t *m = kshmem_ptr(s);
    for (uint32_t id : {0x10u, 0x28u, 0x50u, 0x70u, 0x98u, 0xB8u, 0x100u, 0x138u})
        EXPECT_EQ(memcmp(m + id, kClock, 16), 0) << std::hex << id;
    // Each of these contexts starts with its 8-byte offset, then an 8-byte time value, then the
    // clock id. That is why 0x40, 0x60, 0x88 and 0xA8 pair with the ids at 0x50, 0x70, 0x98 and
    // 0xB8 above.
    for (uint32_t ctx : {0x40u, 0x60u, 0x88u, 0xA8u}) {
        int64_t off;
        memcpy(&off, m + ctx, 8);
        EXPECT_EQ(off, timesvc.sys_off) << std::hex << ctx;
    }
    EXPECT_EQ(m[0xCC], 1);
    EXPECT_EQ(m[0xCD], 1);
    int nonzero = 0;
    // The last id ends at 0x138 + 16 = 0x148; from there to the end of the page everything must be
    // zero.
    for (uint32_t i = 0x148; i < 4096; i++)
        nonzero += m[i] != 0;
    EXPECT_EQ(nonzero, 0);
    h_close(a.copy[0]);
}

TEST_F(TimeService, Snapshots)
{
    timesvc.tz_off = 19800;
    nn_time_ClockSnapshot s = snapshot(BUF_C, 7);
    int64_t host = (int64_t)::time(nullptr);
    EXPECT_LE(std::llabs((long long)(s.user_time - host)), 1);
    EXPECT_EQ(s.network_time, s.user_time);
    EXPECT_EQ(s.user_context.offset, timesvc.sys_off);
    EXPECT_EQ(s.flag, 1);
    EXPECT_EQ(s.type, 7);
    EXPECT_STREQ(s.location_name, "UTC");
    EXPECT_EQ(memcmp(s.steady.source_id, kClock, 16), 0);
    // The expected fields come from the snapshot's own time, not from a new reading of the clock,
    // so a minute turning over cannot upset the comparison.
    time_t local = (time_t)(s.user_time + 19800);
    tm g;
    gmtime_r(&local, &g);
    EXPECT_EQ(s.user_calendar.hour, g.tm_hour);
    EXPECT_EQ(s.user_calendar.minute, g.tm_min);
    EXPECT_EQ(s.user_info.utc_offset, 19800);

    struct Bad {
        const char *name;
        uint64_t size;
        uint32_t rc;
    } bad[] = {{"200-byte buffer", 200, 0x274}, {"no buffer", 0, 0x274}};
    for (auto &c : bad) {
        Req r = req(400, {0});
        // Size 0 stands for leaving the descriptor out altogether.
        if (c.size)
            r.c = {{BUF_C, c.size}};
        EXPECT_EQ(call(st, r).rc, c.rc) << c.name;
    }

    // From given contexts: the user clock must be ours; another network clock gives time 0.
    auto from = [&](const nn_time_SystemClockContext &user, const nn_time_SystemClockContext &net) {
        // The arguments are the type in byte 0, the user context at 8 and the network context at 8
        // + 32 = 40, 72 bytes in all.
        std::vector<uint8_t> args(72, 0);
        args[0] = 3;
        memcpy(&args[8], &user, 32);
        memcpy(&args[40], &net, 32);
        Req r = req(401, args);
        r.c = {{BUF_C, 208}};
        return call(st, r);
    };
    nn_time_SystemClockContext ours = s.user_context, other = s.user_context;
    other.timestamp.source_id[0] = 99;
    ours.offset = INT64_MAX; // the guest's offset plus our seconds wraps
    ASSERT_EQ(from(ours, other).rc, 0u);
    nn_time_ClockSnapshot f;
    memcpy(&f, g_mem + BUF_C, sizeof f);
    EXPECT_EQ(f.type, 3);
    EXPECT_EQ(f.network_time, 0);
    // Added as unsigned numbers so that the test itself does not overflow: with a steady value of
    // 10 the result is INT64_MIN + 9.
    EXPECT_EQ(f.user_time, (int64_t)((uint64_t)INT64_MAX + (uint64_t)f.steady.value));
    // The foreign network context is still copied into the snapshot as given, even though its time
    // reads 0.
    EXPECT_EQ(memcmp(&f.network_context, &other, 32), 0);
    EXPECT_EQ(from(other, ours).rc, 0xCC74u);

    // The monotonic base of a context.
    std::vector<uint8_t> args(32);
    memcpy(args.data(), &s.user_context, 32);
    // For a context of our own clock the answer is the context's offset; a context of another
    // clock is refused below.
    EXPECT_EQ(call(st, req(300, args)).u64(), (uint64_t)timesvc.sys_off);
    memcpy(args.data(), &other, 32);
    EXPECT_EQ(call(st, req(300, args)).rc, 0xCC74u);
}

TEST_F(TimeService, DifferencesBetweenSnapshots)
{
    // Both start out identical, so any difference a case sees comes from its own change.
    nn_time_ClockSnapshot a = snapshot(BUF_C), b = a;
    // Multiplying as unsigned keeps negative spans defined: -2 gives the 64-bit pattern of
    // -2000000000, which is how the reply is read.
    auto ns = [](int64_t s) { return (uint64_t)((uint64_t)s * 1000000000ull); };
    struct Case {
        const char *name;
        uint32_t cmd;
        void (*change)(nn_time_ClockSnapshot &a, nn_time_ClockSnapshot &b);
        uint32_t rc;
        uint64_t value;
    } cases[] = {
        {"span of 3 s", 501, [](auto &a, auto &b) { b.steady.value = a.steady.value + 3; }, 0,
         ns(3)},
        {"span backwards", 501, [](auto &a, auto &b) { b.steady.value = a.steady.value - 2; }, 0,
         ns(-2)},
        {"span across the range wraps", 501,
         [](auto &a, auto &b) {
             // INT64_MAX - INT64_MIN is 2^64 - 1, which wraps to -1 second.
             a.steady.value = INT64_MIN;
             b.steady.value = INT64_MAX;
         },
         0, ns(-1)},
        {"span by the network clocks", 501,
         [](auto &a, auto &b) {
             // Steady values of different clocks cannot be subtracted, so the network times
             // decide: 105 - 100 is 5 seconds.
             b.steady.source_id[3] = 0;
             a.network_time = 100;
             b.network_time = 105;
         },
         0, ns(5)},
        {"span without network times", 501,
         [](auto &a, auto &b) {
             b.steady.source_id[3] = 0;
             // A network time of 0 counts as missing, so there is nothing left to fall back on and
             // the command fails.
             a.network_time = 0;
         },
         0xCC74, 0},
        {"difference with the flags set", 500, [](auto &, auto &b) { b.user_context.offset += 60; },
         0, 0},
        {"difference of the user offsets", 500,
         [](auto &a, auto &b) {
             // Snapshots come with the flag set, and with both set the answer is 0 despite
             // differing offsets, as in the case before. Clearing one of the two is enough for the
             // offsets to count.
             a.flag = 0;
             b.user_context.offset += 60;
         },
         0, ns(60)},
        {"difference across the range wraps", 500,
         [](auto &a, auto &b) {
             a.flag = 0;
             a.user_context.offset = INT64_MIN;
             b.user_context.offset = INT64_MAX;
         },
         0, ns(-1)},
        {"difference of other clocks", 500,
         [](auto &a, auto &b) {
             a.flag = b.flag = 0;
             // With both flags clear the offsets would count, but they belong to different clocks,
             // so the 60 seconds are ignored and the answer is 0, not an error.
             b.user_context.timestamp.source_id[0] = 7;
             b.user_context.offset += 60;
         },
         0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes fresh copies, so the order of the cases does not matter.
        nn_time_ClockSnapshot x = a, y = b;
        c.change(x, y);
        Answer r = two(c.cmd, x, y);
        EXPECT_EQ(r.rc, c.rc);
        if (!c.rc) {
            EXPECT_EQ(r.u64(), c.value);
        }
    }
    // One byte short is already refused, and so is an empty first buffer beside a valid second
    // one.
    EXPECT_EQ(two(500, a, b, 207).rc, 0x274u);
    EXPECT_EQ(two(501, a, b, 0).rc, 0x274u);
}

TEST(TimeStart, LogsTheHostZone)
{
    struct Case {
        const char *tz;
        // The line gives the offset in hours with one decimal. None of these zones observes
        // daylight saving time, so the expected text does not depend on the date of the run.
        const char *line;
    } cases[] = {{"Asia/Kolkata", "time: PC time zone UTC+5.5\n"},
                 {"America/Caracas", "time: PC time zone UTC-4.0\n"},
                 {"UTC", "time: PC time zone UTC+0.0\n"}};
    const char *old = getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv gave; `old` is used afterwards only
    // to tell whether the variable was set.
    std::string saved = old ? old : "";
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the new TZ before the service reads the zone.
        tzset();
        // A new capture for each zone, so a line logged for an earlier one cannot satisfy this
        // check.
        LogCapture log;
        time_init();
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
    // A variable that was unset is removed again instead of being left empty, and the last tzset
    // brings the C library back in line for later tests.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
