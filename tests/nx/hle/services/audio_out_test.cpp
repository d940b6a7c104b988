// "audout:u" as the game meets it, over the IPC layer, on a clock the test moves by hand:
// the manager's commands, every stream command, the timeline that releases buffers, the
// 64-buffer limit, stop and flush, the buffer records that are refused, and the host
// queue each appended buffer reaches (SDL's disk driver, paused, so nothing drains).
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/request.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/disk_audio.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;

// Result codes the tests expect: the first for a request whose descriptors or data do not fit the
// command, FULL for an append over the buffer limit, BAD_BUFFER for a record refused for its
// numbers.
constexpr uint32_t BAD_REQUEST = 0x3480B, FULL = 4249, BAD_BUFFER = 21145;
// Areas of the one guest mapping, apart from each other so that a record, a name or a tag list
// never overwrites the PCM. Records are 64 bytes apart and NAME follows 0x1000 bytes later, so
// slots 0 to 63 fit.
constexpr uint64_t REC = BUF, NAME = BUF + 0x1000, TAGS = BUF + 0x2000, PCM = BUF + 0x10000;
constexpr uint64_t MAPPED = 0x100000;
constexpr uint64_t MS = 1000000;

// The clock in nanoseconds, shared by the whole suite and not reset between tests. Tests only move
// it forward and measure from its current value, so they do not depend on the order they run in.
uint64_t s_now = 1000 * MS;
uint64_t fake_now()
{
    return s_now;
}

Req q(uint32_t cmd, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = cmd;
    r.args = std::move(args);
    return r;
}

std::vector<uint8_t> u64le(uint64_t v)
{
    return le({{v, 8}});
}

// The open request: process id, device name in, name out, the process handle, parameter.
Req open_req(uint32_t channels, uint32_t cmd = 1)
{
    // The raw data is 16 bytes: 4 of rate, 2 of channels, 2 of zeros and 8 of zeros. Command 3
    // also passes the input name through an X descriptor.
    Req r = q(cmd, le({{48000, 4}, {channels, 2}, {0, 2}, {0, 8}}));
    r.pid = true;
    r.copy = {H_CUR_PROCESS};
    r.a = {{NAME + 0x800, 16}};
    r.b = {{NAME, 0x100}};
    if (cmd == 3)
        r.x = {{NAME + 0x800, 16}};
    return r;
}

// One buffer record in guest memory at REC + 64 * slot.
uint64_t record(int slot, uint64_t buffer, uint64_t capacity, uint64_t size, uint64_t offset = 0)
{
    // Five 64-bit words, 40 bytes in all. The offset is the last, at byte 32, so a caller that
    // passes only 32 bytes of the record leaves it out.
    uint64_t at = REC + 64 * (uint64_t)slot, f[5] = {0, buffer, capacity, size, offset};
    memcpy(g_mem + at, f, 40);
    return at;
}

// Drives streams through IPC requests as a game would. Sessions opened by a test are kept in held
// until TearDown, while guest memory, the disk audio driver and the fake clock are set up once for
// all tests of the class.
class AudioOut : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        mem_init();
        ASSERT_EQ(mem_map(BUF, MAPPED, MS_NORMAL, PERM_RW), 0);
        disk_audio_start();
        audio_init();
        g_audout_now = fake_now;
    }
    void SetUp() override { g_opt_auto_stub_ipc = 0; }
    void TearDown() override
    {
        for (KSession *s : held)
            kobj_unref(&s->o);
    }
    // Takes over one reference, which TearDown drops. Handing the same session in twice would drop
    // it twice.
    KSession *hold(KSession *s)
    {
        held.push_back(s);
        return s;
    }
    // The session of a moved handle, which is closed: the test's reference alone keeps it.
    KSession *take(uint32_t h)
    {
        // The session is looked up before the close, because afterwards the handle no longer leads
        // to it.
        KSession *s = session_of(h);
        h_close(h);
        return hold(s);
    }
    KSession *manager() { return hold(open_session(new_audout())); }
    // A new stream of channels channels.
    KSession *stream(uint32_t channels = 2)
    {
        // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
        // cannot stand in a function that returns one. That is why an empty move list must be
        // handled below.
        Answer a = call(manager(), open_req(channels));
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.move.size(), 1u);
        return take(a.move.empty() ? 0 : a.move[0]);
    }
    uint32_t append(KSession *s, uint64_t tag, uint64_t rec, uint64_t rec_size = 40,
                    uint32_t cmd = 3)
    {
        // Command 3 takes the record through an A descriptor; the other form, command 7, takes it
        // through X.
        Req r = q(cmd, u64le(tag));
        if (cmd == 3)
            r.a = {{rec, rec_size}};
        else
            r.x = {{rec, rec_size}};
        return call(s, r).rc;
    }
    // Appends a buffer of frames stereo frames of the PCM area (slot picks the record).
    uint32_t append_frames(KSession *s, uint64_t tag, uint64_t frames, int slot = 0)
    {
        // A stereo frame of 16-bit samples is 4 bytes, so 480 frames give a size of 1920. Capacity
        // equals size, which leaves no room for an offset.
        return append(s, tag, record(slot, PCM, frames * 4, frames * 4));
    }
    // Collects the waiting tags, which removes them from the stream: a second call returns only
    // what was released since. The default 0x200 bytes hold 64 tags of 8 bytes, as many as a
    // stream can have.
    std::vector<uint64_t> released(KSession *s, uint32_t cmd = 5, uint64_t size = 0x200)
    {
        Req r = q(cmd);
        if (cmd == 5)
            r.b = {{TAGS, size}};
        else
            r.c = {{TAGS, size}};
        Answer a = call(s, r);
        EXPECT_EQ(a.rc, 0u);
        std::vector<uint64_t> tags(a.u32());
        if (!tags.empty())
            memcpy(tags.data(), g_mem + TAGS, tags.size() * 8);
        return tags;
    }
    // Counts buffers still queued, without those released but not collected: after a stop it is 0
    // while three tags wait. The append limit does include the waiting ones.
    uint32_t count(KSession *s) { return call(s, q(9)).u32(); }
    uint64_t played(KSession *s) { return call(s, q(10)).u64(); }
    // True for a queued buffer and for a released one until its tag is collected.
    bool contains(KSession *s, uint64_t tag) { return call(s, q(6, u64le(tag))).args[0] == 1; }
    KEvent *event(KSession *s)
    {
        Answer a = call(s, q(4));
        EXPECT_EQ(a.copy.size(), 1u);
        KEvent *e = (KEvent *)h_get_ref(a.copy.empty() ? 0 : a.copy[0], KO_EVENT);
        if (e)
            kobj_unref(&e->o); // the handle keeps it
        return e;
    }
    std::vector<KSession *> held;
};

// Lets a braced list be compared inside EXPECT_EQ: the call's parentheses keep the list's commas
// from splitting the macro's arguments.
std::vector<uint64_t> tags(std::initializer_list<uint64_t> t)
{
    return t;
}

TEST_F(AudioOut, ManagerListsTheOneDeviceAndOpensStreams)
{
    KSession *m = manager();
    struct Row {
        const char *name;
        Req r;
        uint32_t rc, word;
        std::string text;
    };
    auto with_b = [](uint32_t cmd, uint64_t size) {
        Req r = q(cmd);
        r.b = {{NAME, size}};
        return r;
    };
    Req auto_c = q(2);
    auto_c.c = {{NAME, 0x40}};
    Req no_buffer = q(0);
    Req with_pid = with_b(0, 0x40);
    with_pid.pid = true;
    // A name that does not fit is cut and still terminated: 4 bytes hold "Dev" and its zero. With
    // no room at all the device count is 0, not 1.
    Row rows[] = {
        {"list", with_b(0, 0x100), 0, 1, "DeviceOut"},
        {"list into 4 bytes", with_b(0, 4), 0, 1, "Dev"},
        {"list into no bytes", with_b(0, 0), 0, 0, ""},
        {"list auto into B", with_b(2, 0x40), 0, 1, "DeviceOut"},
        {"list auto into C", auto_c, 0, 1, "DeviceOut"},
        {"list without its buffer", no_buffer, BAD_REQUEST, 0, ""},
        {"list with a process id", with_pid, BAD_REQUEST, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The filler shows that both the text and its terminating zero were written by this call
        // and not left by the row before.
        memset(g_mem + NAME, 0x55, 0x200);
        Answer a = call(m, r.r);
        EXPECT_EQ(a.rc, r.rc);
        if (r.rc)
            continue;
        EXPECT_EQ(a.u32(), r.word);
        if (r.word) {
            EXPECT_EQ(std::string((const char *)g_mem + NAME), r.text);
        }
    }
    // The name buffer is cleared up to 256 bytes.
    memset(g_mem + NAME, 0x55, 0x200);
    // The buffer is larger than the cleared part, so byte 255 must be zero and byte 256 must still
    // hold the filler.
    EXPECT_EQ(call(m, with_b(0, 0x200)).rc, 0u);
    EXPECT_EQ(g_mem[NAME + 255], 0);
    EXPECT_EQ(g_mem[NAME + 256], 0x55);

    // Channel counts the console has are kept, the others become stereo.
    const uint32_t asked[] = {1, 2, 3, 4, 6, 8, 0}, got[] = {1, 2, 2, 4, 6, 2, 2};
    for (int i = 0; i < 7; i++) {
        for (uint32_t cmd : {1u, 3u}) {
            SCOPED_TRACE("open cmd " + std::to_string(cmd) + " with " + std::to_string(asked[i]) +
                         " channels");
            memset(g_mem + NAME, 0x55, 0x100);
            Answer a = call(m, open_req(asked[i], cmd));
            ASSERT_EQ(a.rc, 0u);
            ASSERT_EQ(a.move.size(), 1u);
            take(a.move[0]);
            EXPECT_EQ(a.u32(0), 48000u);
            EXPECT_EQ(a.u32(4), got[i]);
            EXPECT_EQ(a.u32(8), 2u) << "16-bit signed";
            EXPECT_EQ(a.u32(12), 1u) << "stopped";
            EXPECT_EQ(std::string((const char *)g_mem + NAME), "DeviceOut");
        }
    }
    Req no_pid = open_req(2);
    no_pid.pid = false;
    Req short_raw = open_req(2);
    // Half of the 16 bytes are cut off, so the request ends before its last field.
    short_raw.args.resize(8);
    EXPECT_EQ(call(m, no_pid).rc, BAD_REQUEST);
    EXPECT_EQ(call(m, short_raw).rc, BAD_REQUEST);
    EXPECT_EQ(call(m, q(40)).rc, 0x1BA0Au) << "an unlisted command";
}

TEST_F(AudioOut, StateVolumeAndEvent)
{
    KSession *s = stream();
    EXPECT_EQ(call(s, q(0)).u32(), 1u) << "a stream starts stopped";
    EXPECT_EQ(call(s, q(1)).rc, 0u);
    EXPECT_EQ(call(s, q(0)).u32(), 0u);
    EXPECT_EQ(call(s, q(1)).rc, 0u) << "starting twice";
    EXPECT_EQ(call(s, q(2)).rc, 0u);
    EXPECT_EQ(call(s, q(0)).u32(), 1u);
    EXPECT_EQ(call(s, q(13)).u32(), 0x3F800000u) << "volume 1.0 at first";
    EXPECT_EQ(call(s, q(12, le({{0x3F000000, 4}}))).rc, 0u);
    EXPECT_EQ(call(s, q(13)).u32(), 0x3F000000u);
    EXPECT_EQ(call(s, q(12)).rc, BAD_REQUEST) << "a volume without its value";
    KEvent *e = event(s);
    ASSERT_TRUE(e);
    // Each query gives a handle, and the equal pointers show that both lead to the same event
    // object.
    EXPECT_EQ(event(s), e) << "one event per stream";
    EXPECT_EQ(call(s, q(3, u64le(1))).rc, BAD_REQUEST) << "an append without its record";
    EXPECT_EQ(call(s, q(0, u64le(1))).rc, 0u) << "extra data is allowed";
    // Surplus raw data passes, but a descriptor the command does not take is refused.
    Req with_buffer = q(0);
    with_buffer.a = {{REC, 40}};
    EXPECT_EQ(call(s, with_buffer).rc, BAD_REQUEST);
}

TEST_F(AudioOut, BuffersComeBackInOrderWhenTheClockPassesTheirEnd)
{
    KSession *s = stream();
    KEvent *e = event(s);
    // 480 frames are 10 ms at 48 kHz. Appended while stopped, nothing plays yet.
    for (uint64_t t = 1; t <= 3; t++)
        ASSERT_EQ(append_frames(s, 100 + t, 480), 0u);
    EXPECT_EQ(count(s), 3u);
    s_now += 50 * MS;
    EXPECT_TRUE(released(s).empty()) << "the clock stands still while stopped";
    call(s, q(1));
    uint64_t t0 = s_now;
    // One nanosecond before the end, the position rounds down to 479 frames and the buffer is
    // still held.
    s_now = t0 + 10 * MS - 1;
    EXPECT_TRUE(released(s).empty());
    EXPECT_EQ(played(s), 479u);
    // The signal is cleared by hand so that the next check sees only what the tick does; a tick
    // signals only when tags wait.
    e->signaled = 0;
    audout_tick();
    EXPECT_EQ(e->signaled, 0) << "no tags wait";
    s_now = t0 + 10 * MS;
    EXPECT_TRUE(contains(s, 101)) << "released, not yet collected";
    audout_tick();
    EXPECT_EQ(e->signaled, 1);
    EXPECT_EQ(released(s), tags({101}));
    EXPECT_FALSE(contains(s, 101)) << "collected";
    EXPECT_TRUE(contains(s, 102)) << "queued";
    // 15 ms at 48 frames per ms are 720 frames: the first buffer whole and half of the second,
    // which still counts as queued.
    s_now = t0 + 15 * MS;
    EXPECT_EQ(played(s), 480u + 240);
    EXPECT_EQ(count(s), 2u);
    // The last buffer ended at 30 ms. The 10 ms with nothing queued add no frames, so the position
    // stays at 3 x 480.
    s_now = t0 + 40 * MS;
    EXPECT_EQ(released(s, 8), tags({102, 103})) << "collected through C";
    EXPECT_EQ(played(s), 1440u);
    EXPECT_EQ(count(s), 0u);

    // After a gap the next buffer starts at the clock, not at the last end.
    ASSERT_EQ(append_frames(s, 104, 480), 0u);
    // Started from the last end, at 30 ms, this buffer would already be over at 40 ms and come
    // back at once.
    s_now += 10 * MS - 1;
    EXPECT_TRUE(released(s).empty());
    s_now += 1;
    EXPECT_EQ(released(s), tags({104}));

    // A buffer of no bytes takes no time and comes back at the next pass.
    ASSERT_EQ(append_frames(s, 105, 0), 0u);
    EXPECT_EQ(released(s), tags({105}));
    EXPECT_EQ(append(s, 106, REC, 16), 0u) << "a record shorter than 32 bytes is no PCM";
    EXPECT_EQ(released(s), tags({106}));

    // The tags come back as many as fit, the rest wait.
    for (uint64_t t = 0; t < 3; t++)
        ASSERT_EQ(append_frames(s, 200 + t, 0), 0u);
    // 12 bytes hold one whole tag of 8; the remaining 4 are not used for part of another.
    EXPECT_EQ(released(s, 5, 12), tags({200}));
    EXPECT_EQ(released(s), tags({201, 202}));
    EXPECT_TRUE(released(s, 5, 0).empty());
}

TEST_F(AudioOut, SixtyFourBuffersAtMost)
{
    KSession *s = stream();
    for (uint64_t t = 0; t < 64; t++)
        ASSERT_EQ(append_frames(s, t, 480), 0u) << t;
    EXPECT_EQ(append_frames(s, 64, 480), FULL);
    EXPECT_EQ(count(s), 64u);
    call(s, q(1));
    s_now += 10 * MS;
    // One released but not collected still counts.
    EXPECT_EQ(append_frames(s, 64, 480), FULL);
    // Collecting one tag frees exactly one place, so the next append succeeds and the one after it
    // is refused.
    EXPECT_EQ(released(s), tags({0}));
    EXPECT_EQ(append_frames(s, 64, 480), 0u);
    EXPECT_EQ(append_frames(s, 65, 480), FULL);
    // Tags 1 to 64 remain, 10 ms each, and the first began at the current time, so the last ends
    // exactly here.
    s_now += 10 * MS * 64;
    std::vector<uint64_t> all = released(s);
    ASSERT_EQ(all.size(), 64u);
    for (uint64_t i = 0; i < 64; i++)
        EXPECT_EQ(all[i], i + 1);
}

TEST_F(AudioOut, StopAndFlushReleaseEverything)
{
    for (uint32_t how : {2u, 11u}) {
        SCOPED_TRACE(how == 2 ? "stop" : "flush");
        KSession *s = stream();
        KEvent *e = event(s);
        for (uint64_t t = 1; t <= 3; t++)
            ASSERT_EQ(append_frames(s, t, 480), 0u);
        call(s, q(1));
        // The third buffer has not begun, yet its tag must come back with the others, while the
        // position counts only the 720 frames that passed.
        s_now += 15 * MS; // the first ended, half the second passed
        e->signaled = 0;
        Answer a = call(s, q(how));
        EXPECT_EQ(a.rc, 0u);
        if (how == 11) {
            EXPECT_EQ(a.args[0], 1);
        }
        EXPECT_EQ(e->signaled, 1);
        EXPECT_EQ(count(s), 0u);
        EXPECT_EQ(played(s), 480u + 240) << "of the cut buffer only what passed";
        EXPECT_EQ(released(s), tags({1, 2, 3}));
        // The next buffer starts at the clock: 10 ms after the clock's position.
        ASSERT_EQ(append_frames(s, 4, 480), 0u);
        // A stop leaves the stream stopped and it must be started again, whereas after a flush it
        // keeps running and the new buffer's time begins at the append.
        if (how == 2) {
            s_now += 100 * MS;
            EXPECT_TRUE(released(s).empty()) << "stopped: the clock stands still";
            call(s, q(1));
        }
        s_now += 10 * MS - 1;
        EXPECT_TRUE(released(s).empty());
        s_now += 1;
        EXPECT_EQ(released(s), tags({4}));
        EXPECT_EQ(played(s), 480u + 240 + 480);
        call(s, q(2));
    }
}

TEST_F(AudioOut, AppendedPcmReachesTheHostQueue)
{
    KSession *s = stream(2);
    for (int i = 0; i < 960 * 2; i++) {
        int16_t v = (int16_t)(i * 7);
        memcpy(g_mem + PCM + 2 * i, &v, 2);
    }
    // Paused: what is queued stays queued, so the host queue shows what each append gave.
    ASSERT_EQ(append(s, 1, record(0, PCM, 960 * 4, 480 * 4)), 0u);
    // The buffer address is 16 bytes low and the offset 16 makes up for it, so the data again
    // begins at PCM.
    ASSERT_EQ(append(s, 2, record(1, PCM - 16, 960 * 4, 480 * 4, 16), 40, 7), 0u) << "auto, X";
    // Only 32 bytes of the record: the offset is not read.
    ASSERT_EQ(append(s, 3, record(2, PCM, 960 * 4, 240 * 4, 0x7777), 32), 0u);
    EXPECT_EQ(count(s), 3u);
    EXPECT_EQ(audout_host_queued(s->obj), (480u + 480 + 240) * 4);
    EXPECT_EQ(call(s, q(11)).rc, 0u);
    EXPECT_EQ(audout_host_queued(s->obj), 0u) << "a flush clears the host queue";
    EXPECT_EQ(released(s), tags({1, 2, 3}));
}

TEST_F(AudioOut, MalformedRecordsAreRefusedAndUnreadablePcmIsTimed)
{
    KSession *s = stream(2);
    // Refused rows fail on their numbers alone; rows with rc 0 have sound numbers but point at
    // memory that cannot be read. In "offset wraps", offset plus size overflows to 7, which would
    // seem to fit the capacity, so the overflow itself must be noticed.
    struct Row {
        const char *name;
        uint64_t buffer, capacity, size, offset;
        uint32_t rc;
    } rows[] = {
        {"not a whole frame", PCM, 4000, 6, 0, BAD_BUFFER},
        {"past its capacity", PCM, 4000, 4000, 4, BAD_BUFFER},
        {"offset past the capacity", PCM, 4000, 0, 4004, BAD_BUFFER},
        {"wraps the address space", ~0ull - 8, 4000, 16, 0, BAD_BUFFER},
        {"offset wraps", PCM, ~0ull, 16, ~0ull - 8, BAD_BUFFER},
        {"more than 4 GiB", PCM, 0x200000000ull, 0x100000000ull, 0, BAD_BUFFER},
        {"unmapped PCM", GUEST_SPACE - 0x1000, 4000, 4000, 0, 0},
        {"PCM past the mapping", BUF + MAPPED - 400, 4000, 4000, 0, 0},
        {"PCM past the address space", GUEST_SPACE + 0x1000, 4000, 4000, 0, 0},
    };
    // Counts the accepted rows. They are never released during the loop, as the stream is stopped,
    // so the stream's own count must match after every row.
    uint32_t booked = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        EXPECT_EQ(append(s, 7, record(0, r.buffer, r.capacity, r.size, r.offset)), r.rc);
        booked += r.rc == 0;
        EXPECT_EQ(count(s), booked) << "a refused record books nothing";
        EXPECT_EQ(audout_host_queued(s->obj), 0u) << "nothing reaches the host";
        if (r.rc == 0 && booked == 1) {
            EXPECT_NE(
                log.text().find("audout: PCM buffer is outside its readable guest allocation\n"),
                std::string::npos)
                << log.text();
        }
    }
    // The unreadable ones still take their time: 1000 frames each.
    call(s, q(1));
    // Multiplying first keeps this exact at 62,500,000 ns. One buffer lasts 20,833,333.3 ns;
    // rounding each one up would put the last end 2 ns later and its tag would be missing.
    s_now += 3 * 1000 * MS / 48;
    EXPECT_EQ(released(s).size(), 3u);
}

// Ticks are 5 ms apart. The limit is measured from the tick that is due: next 100 ms makes it 105
// ms, so at 155 ms it is 50 ms late and kept, and one nanosecond more restarts from now.
TEST(AudioClock, DoesNotCatchUpAfterAStall)
{
    struct Row {
        const char *name;
        uint64_t next, now, want_next;
        int64_t want_sleep;
    } rows[] = {
        {"early: sleeps to the tick", 100 * MS, 103 * MS, 105 * MS, 2 * MS},
        {"on time", 100 * MS, 105 * MS, 105 * MS, 0},
        {"late: the next tick at once", 100 * MS, 130 * MS, 105 * MS, 0},
        {"50 ms late still catches up", 100 * MS, 155 * MS, 105 * MS, 0},
        {"more than 50 ms late starts from now", 100 * MS, 155 * MS + 1, 155 * MS + 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts at a value no row expects, so a sleep of 0 must have been written by the call.
        int64_t sleep_ns = -1;
        EXPECT_EQ(audio_clock_next(r.next, r.now, &sleep_ns), r.want_next);
        EXPECT_EQ(sleep_ns, r.want_sleep);
    }
}

} // namespace
