// "audren:u" as the game meets it, over the IPC layer: the work-buffer size, opening
// renderers (and refusing what cannot be built), every renderer command, updates through
// both request forms with the console's results, the audio device's commands, and the
// clock's tick feeding a real host stream (SDL's disk driver, slowed so the queue stays)
// up to its 100 ms cap.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/audio.h"
#include "nx/hle/services/audren_fixture.h"
#include "nx/hle/services/request.h"
#include "nx/runtime/platform/backend/audio.h"
#include "nx/runtime/platform/backend/disk_audio.h"
#include "nx/runtime/settings.h"

namespace {

using namespace ipcmsg;
using arcases::Builder;

// The last three are the codes ar_console_rc gives for the renderer's own results: 21145 for -41,
// 2201 for -4 and 1177 for other failures. A change to that mapping has to be made here as well.
constexpr uint32_t BAD_REQUEST = 0x3480B, NOT_OPENED = 1177, OUT_SMALL = 2201, MALFORMED = 21145;
// The guest areas sit side by side: 64 KiB for updates, 64 KiB for statuses, 4 KiB for the second
// B buffer, then the names. Samples go to AR_IPC + 0x30000, past all of them.
constexpr uint64_t IN = AR_IPC, OUT = AR_IPC + 0x10000, PERF = AR_IPC + 0x20000,
                   NAME = AR_IPC + 0x21000;

Req q(uint32_t cmd, std::vector<uint8_t> args = {})
{
    Req r;
    r.cmd = cmd;
    r.args = std::move(args);
    return r;
}

// Open: the parameter block, then the work buffer's size and the applet resource user id.
Req open_req(const ArCfg &c, uint32_t cmd = 0)
{
    Req r = q(cmd, ar_params(c));
    // Growing the vector appends zero bytes, so what follows the parameter block is sent as zero.
    // Command 3 takes 80 bytes where command 0 takes 72.
    r.args.resize(cmd == 0 ? 72 : 80);
    r.pid = true;
    // The process handle comes last in both forms, so pop_back on a command 0 request removes
    // exactly that one.
    r.copy = cmd == 0 ? std::vector<uint32_t>{0xDEAD, H_CUR_PROCESS}
                      : std::vector<uint32_t>{H_CUR_PROCESS};
    return r;
}

Req update_req(uint64_t in_size, uint64_t out = OUT, uint64_t out_size = 0x4000)
{
    Req r = q(4);
    r.a = {{IN, in_size}};
    // The order of the B buffers counts: the status comes first, and the second must be present
    // even though no test reads it. A request with one B buffer is expected to fail with
    // BAD_REQUEST.
    r.b = {{out, out_size}, {PERF, 0x100}};
    return r;
}

// Sessions that a test opens go into held and live until TearDown, so a test may close handles
// early and still call the session or look into its object.
class Audren : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ar_region();
        // 300 ms per device buffer: the host stream keeps what is queued.
        disk_audio_start("300");
        audio_init();
    }
    // Two tests send the unlisted command 40 and expect 0x1BA0A, so this is set again before each
    // test.
    void SetUp() override { g_opt_auto_stub_ipc = 0; }
    void TearDown() override
    {
        for (KSession *s : held)
            kobj_unref(&s->o);
    }
    // Takes over one reference, which TearDown gives back. Hold a session once for each reference
    // owned, or it is released too often.
    KSession *hold(KSession *s)
    {
        held.push_back(s);
        return s;
    }
    KSession *take(uint32_t h)
    {
        // The session is looked up before the handle is closed, because afterwards the handle no
        // longer names it.
        KSession *s = session_of(h);
        h_close(h);
        return hold(s);
    }
    KSession *manager() { return hold(open_session(new_audren())); }
    KSession *renderer(const ArCfg &c)
    {
        Answer a = call(manager(), open_req(c));
        // These are EXPECT checks because gtest's ASSERT macros return without a value and so need
        // a void function. That is why a reply without a handle still reaches the last line, which
        // then passes 0.
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.move.size(), 1u);
        return take(a.move.empty() ? 0 : a.move[0]);
    }
    KSession *device()
    {
        Answer a = call(manager(), q(2, le({{0, 8}})));
        EXPECT_EQ(a.rc, 0u);
        return take(a.move.empty() ? 0 : a.move[0]);
    }
    std::vector<KSession *> held;
};

// Valid for renderer sessions only: the cast is unchecked, and an audio device's object keeps its
// events in the first slots of the same array.
ARHost *host(KSession *s)
{
    return (ARHost *)s->obj->u[4];
}

} // namespace

TEST_F(Audren, WorkBufferSize)
{
    struct Row {
        uint32_t voices, sinks, effects;
        // The sum is rounded down to 4096 bytes. With 24 voices, 1 sink and 1 effect it is 24576 +
        // 512 + 2048 + 19968 = 47104, which gives 45056; with nothing but the constant, 19968
        // gives 16384.
        uint64_t size;
    } rows[] = {
        {0, 0, 0, 16384},
        {24, 1, 1, 45056},
        {1024, 64, 256, (1024 * 1024 + 64 * 512 + 256 * 2048 + 19968) & ~0xFFFull},
    };
    KSession *m = manager();
    for (const Row &r : rows) {
        ArCfg c;
        c.voices = r.voices, c.sinks = r.sinks, c.effects = r.effects;
        Answer a = call(m, q(1, ar_params(c)));
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u64(), r.size) << r.voices << " voices";
    }
    EXPECT_EQ(call(m, q(1, std::vector<uint8_t>(48))).rc, BAD_REQUEST) << "a short block";
}

TEST_F(Audren, OpensRenderersAndRefusesWhatCannotBeBuilt)
{
    KSession *m = manager();
    ArCfg c = arcases::cfg(2, 1);
    {
        // The capture lives in its own block, so the text holds this opening alone and not the
        // ones that follow.
        LogCapture log;
        Answer a = call(m, open_req(c));
        ASSERT_EQ(a.rc, 0u);
        ASSERT_EQ(a.move.size(), 1u);
        take(a.move[0]);
        EXPECT_NE(log.text().find("audren: opened at 48000 Hz, 240 samples a frame, 6 mix "
                                  "buffers, 2 voices, 1 effects, 2 sinks"),
                  std::string::npos)
            << log.text();
    }
    Answer manual = call(m, open_req(c, 3));
    EXPECT_EQ(manual.rc, 0u);
    EXPECT_EQ(manual.move.size(), 1u);
    if (!manual.move.empty())
        take(manual.move[0]);
    // These requests are well formed and carry one impossible value each, so the answer is
    // NOT_OPENED; the malformed requests further down get BAD_REQUEST instead.
    struct Row {
        const char *name;
        ArCfg cfg;
    } bad[] = {{"2000 voices", arcases::cfg(2000)},
               {"a rate of 0",
                [] {
                    ArCfg x;
                    x.rate = 0;
                    return x;
                }()},
               {"2048 samples a frame", [] {
                    ArCfg x;
                    x.frame = 2048;
                    return x;
                }()}};
    for (const Row &r : bad) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        Answer a = call(m, open_req(r.cfg));
        EXPECT_EQ(a.rc, NOT_OPENED);
        EXPECT_TRUE(a.move.empty());
        EXPECT_NE(log.text().find("audren: no renderer state for these parameters"),
                  std::string::npos);
    }
    // Each of the three requests lacks one thing: the process id, the process handle, or the last
    // 8 of the 72 argument bytes.
    Req no_pid = open_req(c);
    no_pid.pid = false;
    Req one_handle = open_req(c);
    one_handle.copy.pop_back();
    Req short_block = open_req(c);
    short_block.args.resize(64);
    for (const Req &r : {no_pid, one_handle, short_block})
        EXPECT_EQ(call(m, r).rc, BAD_REQUEST);
}

TEST_F(Audren, RendererCommands)
{
    ArCfg c = arcases::cfg(2, 1);
    // Values other than the defaults of 48000, 240 and 6 show that commands 0 to 2 report this
    // renderer's own parameters.
    c.rate = 32000;
    c.frame = 160;
    c.buffers = 4;
    KSession *r = renderer(c);
    EXPECT_EQ(call(r, q(0)).u32(), 32000u);
    EXPECT_EQ(call(r, q(1)).u32(), 160u);
    EXPECT_EQ(call(r, q(2)).u32(), 4u);
    EXPECT_EQ(call(r, q(3)).u32(), 1u) << "stopped at first";
    EXPECT_EQ(call(r, q(5)).rc, 0u);
    EXPECT_EQ(call(r, q(3)).u32(), 0u);
    EXPECT_EQ(call(r, q(6)).rc, 0u);
    EXPECT_EQ(call(r, q(3)).u32(), 1u);
    EXPECT_EQ(call(r, q(9)).u32(), 100u);
    EXPECT_EQ(call(r, q(8, le({{75, 4}}))).rc, 0u);
    EXPECT_EQ(call(r, q(9)).u32(), 75u);
    EXPECT_EQ(call(r, q(8)).rc, BAD_REQUEST) << "a limit without its value";
    Answer ev = call(r, q(7));
    ASSERT_EQ(ev.copy.size(), 1u);
    // The lookup adds a reference of its own, so both the unref and the closing of the handle are
    // needed.
    KEvent *e = (KEvent *)h_get_ref(ev.copy[0], KO_EVENT);
    EXPECT_EQ(e, g_audio.ev) << "the audio renderer event";
    if (e)
        kobj_unref(&e->o);
    h_close(ev.copy[0]);
    EXPECT_EQ(call(r, q(11)).rc, 0u);
    EXPECT_EQ(call(r, q(40)).rc, 0x1BA0Au) << "an unlisted command";
    EXPECT_EQ(call(r, q(0, le({{1, 4}}))).rc, 0u) << "extra data is allowed";
    // Surplus argument bytes pass, but a buffer the command does not take is refused.
    Req with_buffer = q(3);
    with_buffer.a = {{IN, 8}};
    EXPECT_EQ(call(r, with_buffer).rc, BAD_REQUEST);
}

TEST_F(Audren, UpdatesThroughTheService)
{
    ArCfg c = arcases::cfg(2, 1, 11);
    KSession *r = renderer(c);
    Builder b("service", c, 4, 1);
    arcases::mono_voice(b, arcases::noise(1000, 3, 1000));
    std::vector<uint8_t> good = ar_build(b.g, AR_IPC + 0x30000);
    mem_write(IN, good.data(), good.size());
    uint32_t total = ar_status_size(c);
    std::vector<uint8_t> bad_sizes = good;
    // Overwrites one size in the header so that it disagrees with the renderer. The copy lies
    // 0x8000 bytes after the good update, which must stay shorter than that for both to be in
    // memory at once.
    ar_put<uint32_t>(bad_sizes.data() + 8, 32);
    mem_write(IN + 0x8000, bad_sizes.data(), bad_sizes.size());

    Req auto_x = q(10);
    // The empty A descriptor tells the service to take the input from X.
    auto_x.a = {{0, 0}};
    auto_x.x = {{IN, good.size()}};
    auto_x.b = {{OUT, 0x4000}, {PERF, 0x100}};
    Req auto_c = auto_x;
    // The status slot is emptied rather than removed, which keeps the other buffer in second place
    // while the status goes to C.
    auto_c.b = {{0, 0}, {PERF, 0x100}};
    auto_c.c = {{OUT, 0x4000}};
    Req wrong = update_req(good.size());
    wrong.b.pop_back();
    Req bad = update_req(bad_sizes.size());
    bad.a = {{IN + 0x8000, bad_sizes.size()}};
    struct Row {
        const char *name;
        Req req;
        uint32_t rc;
    } rows[] = {
        {"an input of 63 bytes", update_req(63), MALFORMED},
        {"no output", update_req(good.size(), 0, 0), MALFORMED},
        {"sections that differ from the renderer's", bad, MALFORMED},
        {"an output one byte short", update_req(good.size(), OUT, total - 1), OUT_SMALL},
        {"one B buffer", wrong, BAD_REQUEST},
        {"the update", update_req(good.size()), 0},
        {"the update, automatic buffers: X and B", auto_x, 0},
        {"the update, automatic buffers: X and C", auto_c, 0},
    };
    // Spans the whole table and the second renderer, since the revision line is counted over all
    // of these updates.
    LogCapture log;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A pattern no status would match by chance, written anew for each row, so a refused
        // update can be shown to leave the output untouched.
        std::vector<uint8_t> fill(0x100, 0xEE);
        mem_write(OUT, fill.data(), fill.size());
        EXPECT_EQ(call(r, row.req).rc, row.rc);
        std::vector<uint8_t> s(0x100);
        mem_read(s.data(), OUT, s.size());
        if (row.rc) {
            EXPECT_EQ(s, fill) << "no status";
        } else {
            // The word at offset 60 of a status is its total size.
            EXPECT_EQ(ar_get<uint32_t>(s.data() + 60), total);
        }
    }
    // Another renderer's update: the revision line is the process's first success only.
    KSession *r2 = renderer(c);
    EXPECT_EQ(call(r2, update_req(good.size())).rc, 0u);
    std::string t = log.text();
    // Finding the line requires that no earlier test in this process has sent a successful update
    // through the service. The first and last match being equal proves there is one line.
    size_t at = t.find("audren: rendering, revision 11\n");
    EXPECT_NE(at, std::string::npos) << t;
    EXPECT_EQ(at, t.rfind("audren: rendering, revision")) << t;
}

TEST_F(Audren, AudioDeviceCommands)
{
    KSession *d = device();
    auto with_b = [](uint32_t cmd, uint64_t size) {
        Req r = q(cmd);
        r.b = {{NAME, size}};
        return r;
    };
    Req list_c = q(6);
    list_c.c = {{NAME, 0x100}};
    Req active_c = q(10);
    active_c.c = {{NAME, 0x40}};
    struct Row {
        const char *name;
        Req req;
        int word; // -1: no reply word
        const char *text;
        // How many bytes the service must overwrite, text and zero padding together. A name fills
        // at most 256 bytes even in a 0x300 buffer; in 5 bytes it is cut to "Audi" and its
        // terminator. A list entry needs all 256, so 255 bytes hold none and the count is 0.
        size_t cleared;
    } rows[] = {
        {"list into 256 bytes", with_b(0, 256), 1, "AudioTvOutput", 256},
        {"list into 255 bytes", with_b(0, 255), 0, nullptr, 0},
        {"list, automatic, into C", list_c, 1, "AudioTvOutput", 256},
        {"active name", with_b(3, 0x100), -1, "AudioTvOutput", 256},
        {"active name into 5 bytes", with_b(3, 5), -1, "Audi", 5},
        {"active output name", with_b(13, 0x300), -1, "AudioTvOutput", 256},
        {"active name, automatic, into C", active_c, -1, "AudioTvOutput", 0x40},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Larger than any buffer in the table, so the byte just past the cleared part can be
        // checked too.
        std::vector<uint8_t> fill(0x400, 0x55);
        mem_write(NAME, fill.data(), fill.size());
        Answer a = call(d, r.req);
        ASSERT_EQ(a.rc, 0u);
        if (r.word >= 0) {
            EXPECT_EQ(a.u32(), (uint32_t)r.word);
        }
        std::vector<uint8_t> got(0x400);
        mem_read(got.data(), NAME, got.size());
        if (!r.text) {
            EXPECT_EQ(got, fill) << "nothing written";
            continue;
        }
        EXPECT_EQ(std::string((const char *)got.data()), r.text);
        EXPECT_EQ(got[r.cleared - 1], 0);
        EXPECT_EQ(got[r.cleared], 0x55) << "cleared up to here";
    }
    Req volume = q(2);
    volume.a = {{NAME, 16}};
    Req volume_auto = q(8);
    volume_auto.a = {{NAME, 16}};
    // The reverse of the automatic update: here X is empty and A carries the name.
    volume_auto.x = {{0, 0}};
    // The bit pattern of the float 1.0, compared as an integer.
    EXPECT_EQ(call(d, volume).u32(), 0x3F800000u);
    EXPECT_EQ(call(d, volume_auto).u32(), 0x3F800000u);
    EXPECT_EQ(call(d, q(5)).u32(), 2u) << "two active channels";
    const char *names[] = {"audio device system", "audio device input", "audio device output"};
    uint32_t cmds[] = {4, 11, 12};
    for (int i = 0; i < 3; i++) {
        Answer a = call(d, q(cmds[i]));
        ASSERT_EQ(a.copy.size(), 1u);
        KEvent *e = (KEvent *)h_get_ref(a.copy[0], KO_EVENT);
        ASSERT_TRUE(e);
        // The device keeps its events in slots 0 to 2, in the order of commands 4, 11 and 12.
        EXPECT_EQ(e, (KEvent *)d->obj->u[i]) << names[i];
        EXPECT_EQ(e->signaled, 1) << names[i] << " signalled at creation";
        kobj_unref(&e->o);
        h_close(a.copy[0]);
    }
    EXPECT_EQ(call(d, q(40)).rc, 0x1BA0Au);
}

// The tick renders every started renderer and queues its device frames, at most about
// 100 ms of them; a stopped renderer is not rendered.
TEST_F(Audren, TickQueuesDeviceFramesUpToTheCap)
{
    ArCfg c = arcases::cfg(2, 0);
    KSession *r = renderer(c);
    KSession *quiet = renderer(c);
    Builder b("tick", c, 4, 1);
    std::vector<int16_t> s(64, 1000);
    ArVoiceDesc &v = b.voice(0, 1);
    // 128 bytes are 64 samples of 16 bits. Looping without end, they last for the 9600 samples
    // that 40 frames of 240 need.
    v.wave[0] = Builder::wave(b.img.vec(s), 128, 64);
    v.wave[0].loop = 1;
    v.wave[0].loop_count = -1;
    v.wave_count = 1;
    ArSinkDesc &d = b.g.sinks[1];
    d.type = 1;
    d.in_use = 1;
    ar_put<uint32_t>(d.p + 256, 1);
    const uint64_t base = AR_IPC + 0x30000;
    mem_write(base, b.img.b.data(), b.img.b.size());
    std::vector<uint8_t> u = ar_build(b.g, base);
    mem_write(IN, u.data(), u.size());
    // Both renderers get the same update, so the start command sent to the first is the only
    // difference between them.
    for (KSession *x : {r, quiet}) {
        ARHost *h = host(x);
        ASSERT_TRUE(h);
        pm_lock(&h->lk);
        EXPECT_EQ(audren_state_update(h->st, IN, u.size(), OUT, 0x4000), 0);
        pm_unlock(&h->lk);
    }
    EXPECT_EQ(call(r, q(5)).rc, 0u);
    // A frame is 240 * 4 = 960 bytes, so 40 ticks make 38400, twice the cap. With nothing played
    // meanwhile, the 21st frame still goes in at exactly 19200 waiting bytes and the queue stops
    // at 20160. The frame count reaches 40 all the same: a full queue does not stop rendering.
    for (int i = 0; i < 40; i++)
        audren_tick();
    ARHost *h = host(r);
    EXPECT_EQ(h->st->frames, 40u);
    EXPECT_EQ(host(quiet)->st->frames, 0u) << "stopped";
    EXPECT_EQ(host(quiet)->out, nullptr) << "no stream without a device frame";
    ASSERT_TRUE(h->out) << "the stream opens with the first device frame";
    uint32_t queued = plat_audio_queued(h->out);
    EXPECT_GT(queued, 19200u) << "queued while at most 19200 bytes wait";
    EXPECT_LE(queued, 19200u + 960u) << "and not once more";
    // Samples are interleaved, so these are the left and right of sample 100 in the last frame
    // rendered.
    EXPECT_EQ(h->stereo[2 * 100], 1000) << "the mono level on both sides";
    EXPECT_EQ(h->stereo[2 * 100 + 1], 1000);
}
