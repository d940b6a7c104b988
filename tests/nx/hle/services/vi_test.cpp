// The display service and its buffer queue as a game reaches them over IPC: the display,
// layer and event commands; binder parcels that register buffers, dequeue, queue and cancel
// them; frames shown on the GPU worker behind a held queue (through a renderer that records
// what it is asked to show); and requests with slots, offsets and lengths out of range,
// answered with the bad-value status while the queue stays as it was.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/worker.h"
#include "nx/hle/services/nvdrv_fixture.h"
#include "nx/hle/services/vi.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

namespace {

using namespace nvtest;

// Guest buffers of the display requests: a parcel and its reply.
constexpr uint64_t VIBUF = 0x9000000, PARCEL = VIBUF, REPLY = VIBUF + 0x2000,
                   WINDOW = VIBUF + 0x4000;

// What the renderer was asked to show, recorded on the GPU worker.
struct Shown {
    uint64_t addr;
    uint32_t w, h, pitch, layout, bhl, fmt;
    // Held as left, top, right, bottom: a crop queued as (1,2)-(30,20) is recorded as 1, 2, 30,
    // 20.
    int32_t crop[4];
    uint32_t transform;
};
// Guards g_shown, which the GPU worker appends to while the test thread counts and clears it.
std::mutex g_shown_lk;
std::vector<Shown> g_shown;

void record_present(uint64_t addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout,
                    uint32_t bhl, uint32_t fmt, const int32_t *crop, uint32_t transform)
{
    std::lock_guard<std::mutex> g(g_shown_lk);
    // The crop arrives as a pointer, so its four values are copied here; the tests read the record
    // long after the call has returned.
    Shown s{addr, w, h, pitch, layout, bhl, fmt, {crop[0], crop[1], crop[2], crop[3]}, transform};
    g_shown.push_back(s);
}
Renderer make_recorder()
{
    // Value-initialised, so a member not set below does not hold garbage. Showing a buffer is the
    // one thing this renderer is given a function for.
    Renderer r{};
    r.name = "recorder";
    r.present_buffer = record_present;
    return r;
}
// Lives as long as the program because g_renderer points at it from SetUp to TearDown.
Renderer g_recorder = make_recorder();

size_t shown_count()
{
    std::lock_guard<std::mutex> g(g_shown_lk);
    return g_shown.size();
}

// Holds the GPU worker until released (at most 5 s), so frames queue up behind it.
struct Hold {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and tested by the wait itself, so a release that comes before the worker has
    // reached the wait is not lost.
    bool open = false;
    Hold()
    {
        // The worker gets a bare pointer to this object, which must therefore outlive the call;
        // the destructor sees to that by draining the worker.
        gpu_call(
            [](void *arg) {
                Hold *h = (Hold *)arg;
                std::unique_lock<std::mutex> l(h->m);
                // The wait gives up m while it sleeps, which lets release() take it. The time
                // limit keeps a test that fails to release from blocking the worker for good.
                h->cv.wait_for(l, std::chrono::seconds(5), [h] { return h->open; });
            },
            this, nullptr, 0);
    }
    void release()
    {
        {
            // The flag changes under the mutex, and the inner scope ends before the notification,
            // so the woken worker does not run straight into a mutex that is still held.
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
    ~Hold()
    {
        // Release has to come first: the drain queues its marker behind the held call and would
        // otherwise wait for a worker that is itself waiting. Once the marker has run, the frames
        // queued during the hold have been dealt with and the worker no longer uses m or cv.
        release();
        drain_worker();
    }
    // Every call queued so far has run (5 s at most).
    static bool drain_worker()
    {
        std::atomic<bool> done{false};
        // A marker queued behind the earlier calls. Calls run in the order they were queued, so
        // when the flag is set those before it are over.
        gpu_call([](void *d) { ((std::atomic<bool> *)d)->store(true); }, &done, nullptr, 0);
        return eventually([&] { return done.load(); });
    }
};

// The worker's own log lines for one scope.
struct WorkerLog {
    FILE *f = tmpfile();
    WorkerLog()
    {
        // The redirect belongs to the thread that sets it, so it is set from a call running on the
        // worker and not from the test thread.
        on_worker([this] { tls_log_redirect = f; });
    }
    ~WorkerLog()
    {
        // Taken away on the worker, with a wait for it, before the file is closed; in the other
        // order a late log line could go to a closed stream.
        on_worker([] { tls_log_redirect = nullptr; });
        fclose(f);
    }
    // Runs fn on the worker and waits for it to end. The worker takes a plain function and a
    // pointer, so a capturing lambda is packed into a box with a flag, and a captureless lambda
    // unpacks it.
    template <class F>
    static void on_worker(F fn)
    {
        struct Box {
            F fn;
            std::atomic<bool> done{false};
        } box{fn};
        gpu_call(
            [](void *b) {
                ((Box *)b)->fn();
                ((Box *)b)->done = true;
            },
            &box, nullptr, 0);
        // The wait also keeps box, a local variable, and anything fn captured by reference alive
        // while the worker uses them.
        EXPECT_TRUE(eventually([&] { return box.done.load(); }));
    }
    std::string text()
    {
        std::string s;
        // Reading on the worker puts the read after the calls already queued, so their lines are
        // in the file. The flush and rewind are what allow a change from writing to reading on one
        // stream, and reading to the end leaves the position where later lines are to be appended.
        on_worker([&] {
            fflush(f);
            rewind(f);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                s.append(buf, n);
        });
        return s;
    }
};

// ---- parcels ----

std::vector<uint8_t> le32s(std::initializer_list<uint32_t> w)
{
    return words(w);
}

void append(std::vector<uint8_t> &v, const std::vector<uint8_t> &more)
{
    v.insert(v.end(), more.begin(), more.end());
}

// A request parcel as the game's library writes it: the header, the interface token with
// its UTF-16 name, then the payload.
std::vector<uint8_t> parcel(const std::vector<uint8_t> &payload, int32_t chars = 35)
{
    std::vector<uint8_t> data = le32s({0x100, (uint32_t)chars});
    const char *name = "android.gui.IGraphicBufferProducer";
    // Two bytes a character, rounded up to whole words with room for a terminator. The default 35
    // gives 35 / 2 * 4 + 4 = 72 bytes, or 36 units, of which the name fills 34 and the rest stay
    // zero; the payload then starts 80 bytes into the data. A negative count yields no text at
    // all, which makes a malformed token.
    std::vector<uint8_t> text(chars >= 0 ? (size_t)(chars / 2) * 4 + 4 : 0, 0);
    // Bounded by the room as well as by the end of the name, so a small count cuts the name short.
    // The name is ASCII, so the high byte of each unit stays zero.
    for (size_t i = 0; i < text.size() / 2 && name[i]; i++)
        text[2 * i] = (uint8_t)name[i];
    append(data, text);
    append(data, payload);
    // Four header words: the data size, the data offset (16, the length of this header), a zero,
    // and the offset just past the data. The out-of-range test patches the first two, at bytes 0
    // and 4, and the token's character count, at byte 20.
    std::vector<uint8_t> p = le32s({(uint32_t)data.size(), 16, 0, 16 + (uint32_t)data.size()});
    append(p, data);
    return p;
}

// A registered buffer's description of `len` bytes.
std::vector<uint8_t> graphic_buffer(uint32_t len, uint32_t nvmap_id, uint32_t w, uint32_t h,
                                    uint32_t afmt = 1, uint32_t layout = 1, uint32_t bhl = 0,
                                    uint32_t offset = 0)
{
    // The filler gives neighbouring bytes different values, so lost or shifted bytes show when the
    // description is read back. The fields are then written over it. The row pitch in word 28 is w
    // * 4, right for pixels of four bytes; a caller with another pixel size must patch it.
    std::vector<uint8_t> d(len, 0);
    for (uint32_t i = 0; i < len; i++)
        d[i] = (uint8_t)(0x40 + i);
    auto set = [&](int word, uint32_t v) {
        // A field that does not fit whole in `len` is left out. With 131 bytes, word 30 is
        // written, but word 32 would end at byte 132 and is dropped.
        if (4u * word + 4 <= len)
            memcpy(&d[4 * word], &v, 4);
    };
    set(4, afmt);
    set(11, nvmap_id);
    set(19, w);
    set(23, w);
    set(24, h);
    set(25, 0xD5);
    set(27, layout);
    set(28, w * 4);
    set(30, offset);
    set(32, bhl);
    return d;
}

std::vector<uint8_t> set_buffer_payload(int32_t slot, const std::vector<uint8_t> &desc)
{
    // The second word says that a description follows. The tests clear a slot by sending 0 there,
    // or by sending the slot number alone.
    std::vector<uint8_t> p = le32s({(uint32_t)slot, 1, (uint32_t)desc.size(), 0});
    append(p, desc);
    return p;
}

struct QueueIn {
    int32_t crop[4] = {0, 0, 0, 0};
    uint32_t transform = 0;
    int32_t interval = 1;
    // The number of fence pairs the request claims. It is sent as given, so a test can claim more
    // than the four pairs there are.
    uint32_t nf = 0;
    // Four pairs of a syncpoint and the value to wait for; 0xFFFFFFFF marks a pair without a
    // syncpoint, as in the empty fence that a dequeue answers.
    uint32_t fences[8] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
};

// The queue payload: the slot, then the flattened input with its length and descriptor
// count; `len` cuts the input short.
std::vector<uint8_t> queue_payload(int32_t slot, const QueueIn &q, uint32_t len = 84)
{
    // Thirteen words and eight fence words make the 84 bytes of the default `len`. The crop lies
    // at bytes 12 to 27, the transform at 32, the interval at 44 and the fence count at 48, so a
    // cut at 40 keeps the transform and loses the interval.
    std::vector<uint8_t> in =
        le32s({0, 0, 0, (uint32_t)q.crop[0], (uint32_t)q.crop[1], (uint32_t)q.crop[2],
               (uint32_t)q.crop[3], 0, q.transform, 0, 0, (uint32_t)q.interval, q.nf});
    for (uint32_t f : q.fences)
        append(in, le32s({f}));
    in.resize(len);
    // The length word stays 0x54 (84) even when the input was cut, so a short input can be told by
    // the bytes present and not by this word.
    std::vector<uint8_t> p = le32s({(uint32_t)slot, 0x54, 0});
    append(p, in);
    return p;
}

// The outcome of one transaction at two levels: the result of the IPC call, and the data of the
// reply parcel, whose last word is the queue's own status. A refused request usually has 0 in the
// first and a bad value in the second.
struct Binder {
    uint32_t ipc = 0;
    std::vector<uint8_t> data; // the reply parcel's data
    int32_t status() const
    {
        // 99 stands for a reply without data, a value no test expects, so a missing reply cannot
        // pass for success.
        return data.size() >= 4 ? (int32_t)word_at(data, data.size() - 4) : 99;
    }
};

// Adds the display service to the nvmap fixture. The service state is global and survives from
// test to test, so SetUp puts it back to a known start and opens the chain of sessions that the
// helpers use: the root, the application service from it, and the binder from that.
class Vi : public NvDrv {
  protected:
    static void SetUpTestSuite()
    {
        NvDrv::SetUpTestSuite();
        // A function-local static, so the mapping and the service start happen once in the
        // process, even when the tests are repeated and this function runs again.
        static bool once = [] {
            EXPECT_EQ(mem_map(VIBUF, 0x10000, MS_NORMAL, PERM_RW), 0);
            // Docked is what makes the display 1920 x 1080, the size expected in the replies
            // throughout these tests.
            g_opt_docked = 1;
            svc_vi_init();
            return true;
        }();
        (void)once;
    }
    void SetUp() override
    {
        NvDrv::SetUp();
        g_opt_fps = 0; // no pacing: dequeues answer at once
        // The renderer is in place before it is marked as up, and TearDown goes the other way
        // round, so the mark is not set here while the pointer is null.
        g_renderer = &g_recorder;
        g_renderer_up = 1;
        {
            std::lock_guard<std::mutex> g(g_shown_lk);
            g_shown.clear();
        }
        // A clean queue: every slot cleared, nothing waiting.
        ASSERT_TRUE(Hold::drain_worker());
        // Taken after the drain, so no frame left from an earlier test can still come and change a
        // slot once it has been cleared.
        pm_lock(&vi.lock);
        for (Slot &s : vi.slots)
            s = Slot{};
        vi.nwaiting = 0;
        vi.interval = 1;
        pm_unlock(&vi.lock);
        // The counters go on from test to test otherwise: after a test that took layers 100 and
        // 101, the next would be given 102.
        vi.managed_layer = 100; // as the service starts
        vi.stray_layer = 200;
        root = open_session(svc_open("vi:m"));
        Req r;
        r.cmd = 2;
        r.args = words({0});
        Answer a = call(root, r);
        ASSERT_EQ(a.rc, 0u);
        ASSERT_EQ(a.move.size(), 1u);
        // The answer carries the new session as a moved handle. The reference obtained here is
        // given back in TearDown.
        app = session_of(a.move[0]);
        ASSERT_NE(app, nullptr);
        binder = open_object(100);
        nvmap = open("/dev/nvmap");
    }
    void TearDown() override
    {
        // A frame still queued would need the renderer, so the worker is emptied before the
        // renderer is taken away.
        ASSERT_TRUE(Hold::drain_worker());
        g_renderer_up = 0;
        g_renderer = nullptr;
        // Released in the reverse of the order they were opened. TearDown runs even when SetUp
        // stopped at a failed assertion, hence the test for null.
        for (KSession *s : {binder, app, root})
            if (s)
                kobj_unref(&s->o);
        NvDrv::TearDown();
    }

    // A sub-object of the display service (100 binder, 101 system, 102 manager).
    KSession *open_object(uint32_t cmd)
    {
        Req r;
        r.cmd = cmd;
        Answer a = call(app, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.move.size(), 1u);
        // The caller has to give this session back with kobj_unref; TearDown does so for the three
        // kept in the fixture and for no other.
        return a.move.empty() ? nullptr : session_of(a.move[0]);
    }

    // One transaction with the reply buffer of reply_size bytes.
    Binder transact_raw(uint32_t code, const std::vector<uint8_t> &p, uint64_t reply_size = 0x1000,
                        uint32_t cmd = 0)
    {
        // The filler makes an unwritten reply recognisable: its size word then reads 0xEEEEEEEE,
        // which the check below turns away.
        std::vector<uint8_t> fill(0x2000, 0xEE);
        EXPECT_EQ(mem_write(REPLY, fill.data(), fill.size()), 0);
        EXPECT_EQ(mem_write(PARCEL, p.data(), p.size()), 0);
        Req r;
        r.cmd = cmd;
        r.args = words({1, code, 0});
        if (cmd == 0) {
            r.a.push_back({PARCEL, p.size()});
            r.b.push_back({REPLY, reply_size});
        } else {
            // The other form sends an empty A descriptor and passes the parcel through the X one;
            // the reply comes back through B in both.
            r.a.push_back({0, 0});
            r.x.push_back({PARCEL, p.size()});
            r.b.push_back({REPLY, reply_size});
        }
        Answer a = call(binder, r);
        Binder b;
        b.ipc = a.rc;
        std::vector<uint8_t> head(16);
        EXPECT_EQ(mem_read(head.data(), REPLY, 16), 0);
        uint32_t size = word_at(head, 0);
        // Data is taken when it starts right behind the 16-byte header and has a plausible size.
        // Otherwise it stays empty and status() answers 99.
        if (size <= 0x1000 && word_at(head, 4) == 16) {
            b.data.resize(size);
            EXPECT_EQ(mem_read(b.data.data(), REPLY + 16, size), 0);
        }
        return b;
    }
    Binder transact(uint32_t code, const std::vector<uint8_t> &payload)
    {
        return transact_raw(code, parcel(payload));
    }

    // A memory handle of `size` bytes in guest memory; answers its id.
    uint32_t buffer_memory(uint32_t size, uint64_t at = MEM)
    {
        return nvmap_handle(nvmap, size, at);
    }
    // Registers a w x h RGBA buffer at slot; answers the status.
    int32_t register_buffer(int32_t slot, uint32_t id, uint32_t w = 64, uint32_t h = 32)
    {
        return transact(14, set_buffer_payload(slot, graphic_buffer(400, id, w, h))).status();
    }
    // Dequeues; answers the slot (or -status when refused).
    int32_t dequeue()
    {
        Binder b = transact(3, {});
        EXPECT_EQ(b.ipc, 0u);
        // A negative status is returned as it is and a positive one, such as the 99 of an empty
        // reply, becomes -1000, so that no failure looks like a slot number.
        if (b.status() != 0)
            return b.status() < 0 ? b.status() : -1000;
        return (int32_t)word_at(b.data, 0);
    }
    int32_t queue(int32_t slot, const QueueIn &q = QueueIn{})
    {
        return transact(7, queue_payload(slot, q)).status();
    }
    // The flag means more than waiting to be shown: it is already true for a slot the game has
    // dequeued and still holds, and goes false when the slot is free again. The worker changes it
    // too, hence the lock.
    bool slot_queued(int slot)
    {
        pm_lock(&vi.lock);
        bool q = vi.slots[slot].queued;
        pm_unlock(&vi.lock);
        return q;
    }

    KSession *root = nullptr, *app = nullptr, *binder = nullptr;
    uint32_t nvmap = 0;
};

bool signalled(uint32_t h)
{
    // Holds a reference while it looks, so the event cannot go away in between. A handle that is
    // not an event counts as not signalled.
    KObj *o = h_get_ref(h, KO_EVENT);
    if (!o)
        return false;
    pm_lock(&g_klock);
    bool s = o->is_signaled(o);
    pm_unlock(&g_klock);
    kobj_unref(o);
    return s;
}

void clear_event(uint32_t h)
{
    // Clearing first lets a later signalled() tell a new signal from one left over.
    KObj *o = h_get_ref(h, KO_EVENT);
    ASSERT_NE(o, nullptr);
    kevent_clear((KEvent *)o);
    kobj_unref(o);
}

TEST_F(Vi, DisplayCommandsAnswerFromTheDisplaySize)
{
    KSession *sys = open_object(101), *mgr = open_object(102);
    struct Row {
        const char *name;
        KSession *s;
        uint32_t cmd;
        std::vector<uint8_t> args;
        bool pid;
        uint32_t rc;
        std::vector<uint32_t> reply; // leading reply words compared
    };
    // The rows run in order on one service, and the two for managed layers depend on it: the first
    // takes layer 100 and the second 101.
    const std::vector<Row> rows = {
        {"open display", app, 1010, std::vector<uint8_t>(64), false, 0, {1, 0}},
        {"open the default display", app, 1011, {}, false, 0, {1, 0}},
        {"open display without its name", app, 1010, {}, false, IPC_RC_BAD_REQUEST, {}},
        {"close display", app, 1020, words({1, 0}), false, 0, {}},
        {"set display enabled", app, 1101, words({1, 0, 1, 0}), false, 0, {}},
        {"resolution, docked", app, 1102, words({1, 0}), false, 0, {1920, 0, 1080, 0}},
        {"scaling mode 0", app, 2102, words({0}), false, 0, {3, 0}},
        {"scaling mode 4", app, 2102, words({4}), false, 0, {4, 0}},
        {"scaling mode 5", app, 2102, words({5}), false, VI_RC_BAD, {}},
        {"indirect layer map", app, 2450, std::vector<uint8_t>(32), true, 0, {0, 0, 0, 0}},
        {"indirect layer map without pid",
         app,
         2450,
         std::vector<uint8_t>(32),
         false,
         IPC_RC_BAD_REQUEST,
         {}},
        {"indirect buffer size", app, 2460, std::vector<uint8_t>(16), false, 0, {4096, 0, 4096, 0}},
        {"unknown", app, 4242, {}, false, IPC_RC_UNKNOWN_CMD, {}},
        {"z order min", sys, 1200, words({1, 0}), false, 0, {1, 0}},
        {"z order max", sys, 1202, words({1, 0}), false, 0, {255, 0}},
        {"logical resolution", sys, 1203, words({1, 0}), false, 0, {1920, 1080}},
        {"display mode", sys, 3200, words({1, 0}), false, 0, {1920, 1080, 0x42700000, 0}},
        {"managed layer", mgr, 2010, std::vector<uint8_t>(24), false, 0, {100, 0}},
        {"next managed layer", mgr, 2010, std::vector<uint8_t>(24), false, 0, {101, 0}},
        {"binder refcount", binder, 1, words({1, 1, 0}), false, 0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Req r;
        r.cmd = row.cmd;
        r.args = row.args;
        r.pid = row.pid;
        Answer a = call(row.s, r);
        EXPECT_EQ(a.rc, row.rc);
        // A row without reply words checks the result code alone.
        for (size_t i = 0; i < row.reply.size(); i++)
            EXPECT_EQ(a.u32(4 * i), row.reply[i]) << "word " << i;
    }

    // Display list: one record of 96 bytes.
    std::vector<uint8_t> junk(0x100, 0xEE);
    ASSERT_EQ(mem_write(WINDOW, junk.data(), junk.size()), 0);
    Req list;
    list.cmd = 1000;
    list.b.push_back({WINDOW, 0x100});
    Answer a = call(app, list);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.u64(0), 1u);
    std::vector<uint8_t> rec(0x100);
    ASSERT_EQ(mem_read(rec.data(), WINDOW, rec.size()), 0);
    // Built from a bare pointer, so this also needs the name to end with a zero byte. The name
    // starts the record, a byte follows at 64, and 64-bit values stand at 72, 80 and 88, which
    // ends the record at 96.
    EXPECT_EQ(std::string((const char *)rec.data()), "Default");
    EXPECT_EQ(rec[64], 1);
    EXPECT_EQ(dword_at(rec, 72), 1u);
    EXPECT_EQ(dword_at(rec, 80), 1920u);
    EXPECT_EQ(dword_at(rec, 88), 1080u);
    EXPECT_EQ(rec[96], 0xEE) << "no more than the record";

    // Stray layers count from 200; each comes with the native window parcel.
    for (uint64_t id : {200, 201}) {
        ASSERT_EQ(mem_write(WINDOW, junk.data(), junk.size()), 0);
        Req r;
        r.cmd = 2030;
        r.args = words({0, 0, 1, 0});
        r.b.push_back({WINDOW, 0x100});
        a = call(app, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u64(0), id);
        EXPECT_EQ(a.u64(8), 60u);
        ASSERT_EQ(mem_read(rec.data(), WINDOW, rec.size()), 0);
        // Data of 0x28 (40) bytes from offset 0x10 ends at 0x38 (56), where 4 more bytes make the
        // 60 reported. The data is six words, the eight bytes of the name with its zero, and zeros
        // from the resize below.
        std::vector<uint8_t> want = words({0x28, 0x10, 4, 0x38, 2, 1, 1, 0, 0, 0});
        append(want, {'d', 'i', 's', 'p', 'd', 'r', 'v', 0});
        want.resize(60);
        EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + 60), want);
        EXPECT_EQ(rec[60], 0) << "zeroed up to 256 bytes";
        EXPECT_EQ(rec[255], 0);
    }
    // A parcel buffer too small is left alone, with a line; the reply still goes out.
    ASSERT_EQ(mem_write(WINDOW, junk.data(), junk.size()), 0);
    {
        LogCapture log;
        Req r;
        r.cmd = 2020;
        r.pid = true;
        r.args = std::vector<uint8_t>(80);
        r.b.push_back({WINDOW, 32});
        a = call(app, r);
        EXPECT_EQ(a.rc, 0u);
        EXPECT_EQ(a.u64(0), 60u);
        EXPECT_NE(log.text().find("vi: no room for the native window parcel (32 bytes)\n"),
                  std::string::npos);
        ASSERT_EQ(mem_read(rec.data(), WINDOW, 32), 0);
        EXPECT_EQ(rec[0], 0xEE);
    }

    // The events: vsync signalled by each tick, display events fresh, the buffer event.
    Req vs;
    vs.cmd = 5202;
    vs.args = words({1, 0});
    a = call(app, vs);
    ASSERT_EQ(a.copy.size(), 1u);
    clear_event(a.copy[0]);
    EXPECT_FALSE(signalled(a.copy[0]));
    vi_vsync_tick();
    EXPECT_TRUE(signalled(a.copy[0]));
    Req de;
    de.cmd = 2300;
    de.args = words({1, 0});
    a = call(mgr, de);
    ASSERT_EQ(a.copy.size(), 1u);
    EXPECT_FALSE(signalled(a.copy[0]));
    Req be;
    be.cmd = 2;
    be.args = words({1, 0x0F});
    a = call(binder, be);
    EXPECT_EQ(a.rc, 0u);
    ASSERT_EQ(a.copy.size(), 1u);
    // The fixture does not know these two sessions, so they are released here.
    for (KSession *s : {sys, mgr})
        kobj_unref(&s->o);
}

TEST_F(Vi, BuffersAreRegisteredDequeuedQueuedAndShown)
{
    uint32_t id = buffer_memory(0x10000);
    Binder c = transact(10, words({0, 2, 0}));
    EXPECT_EQ(c.ipc, 0u);
    EXPECT_EQ(c.data, words({1920, 1080, 0, 0, 0}));
    for (auto [what, v] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 1920}, {1, 1080}, {2, 1}, {3, 1}, {6, 1920}, {7, 1080}, {5, 0}})
        EXPECT_EQ(transact(9, words({what})).data, words({v, 0})) << what;

    {
        LogCapture log;
        EXPECT_EQ(dequeue(), VI_NO_INIT);
        EXPECT_NE(log.text().find("binder: DEQUEUE_BUFFER before any buffer was set\n"),
                  std::string::npos);
    }
    // A description of 131 bytes is refused; one of 400 is kept to its first 364 bytes.
    {
        LogCapture log;
        // The request still answers 0. The refusal shows in the log line and in the slot, which
        // the next request finds empty.
        EXPECT_EQ(transact(14, set_buffer_payload(0, graphic_buffer(131, id, 64, 32))).status(), 0);
        EXPECT_NE(log.text().find("vi: buffer 0: GraphicBuffer of 131 bytes is too short\n"),
                  std::string::npos);
        EXPECT_EQ(transact(1, words({0})).data, words({0, 0}));
    }
    EXPECT_EQ(register_buffer(0, id), 0);
    EXPECT_EQ(register_buffer(1, id), 0);
    Binder req = transact(1, words({1}));
    // Three leading words (12 bytes), the 364 bytes kept of the description, and the status word.
    ASSERT_EQ(req.data.size(), 12u + 364 + 4);
    EXPECT_EQ(word_at(req.data, 0), 1u);
    EXPECT_EQ(word_at(req.data, 4), 364u);
    std::vector<uint8_t> sent = graphic_buffer(400, id, 64, 32);
    sent.resize(364);
    EXPECT_EQ(std::vector<uint8_t>(req.data.begin() + 12, req.data.begin() + 12 + 364), sent);

    // Dequeue: the lowest free slot, with an empty fence.
    Binder d = transact(3, {});
    // The slot, a word saying that a fence follows, and its length of 36: a fence count of 0 with
    // its padding of four pairs, 4 + 4 * 8 bytes. The status comes last. The words after the
    // length are a zero and then the count.
    std::vector<uint8_t> want = words({0, 1, 36, 0, 0});
    for (int i = 0; i < 4; i++)
        append(want, words({0xFFFFFFFF, 0}));
    append(want, words({0}));
    EXPECT_EQ(d.data, want);
    EXPECT_EQ(dequeue(), 1);

    // Queued with crop, transform, interval and fences already met: shown as registered.
    QueueIn q;
    q.crop[0] = 1;
    q.crop[1] = 2;
    q.crop[2] = 30;
    q.crop[3] = 20;
    q.transform = 3;
    q.interval = 2;
    q.nf = 1;
    q.fences[0] = 30;
    q.fences[1] = 0;
    {
        LogCapture log;
        Binder b = transact(7, queue_payload(0, q));
        EXPECT_EQ(b.data, words({1920, 1080, 0, 0, 0}));
        EXPECT_NE(log.text().find("vi: crop (1,2)-(30,20), transform 3\n"), std::string::npos);
        EXPECT_NE(log.text().find("vi: swap interval 2\n"), std::string::npos);
    }
    // The slot is freed after the frame has gone to the renderer, so once the flag is down the
    // record below is there to be read.
    ASSERT_TRUE(eventually([&] { return !slot_queued(0); }));
    ASSERT_EQ(shown_count(), 1u);
    Shown s = g_shown[0];
    EXPECT_EQ(s.addr, MEM);
    EXPECT_EQ(s.w, 64u);
    EXPECT_EQ(s.h, 32u);
    // The 64 * 4 of word 28 in the description.
    EXPECT_EQ(s.pitch, 256u);
    EXPECT_EQ(s.layout, 1u);
    EXPECT_EQ(s.fmt, 1u);
    EXPECT_EQ(s.transform, 3u);
    EXPECT_EQ(std::vector<int32_t>(s.crop, s.crop + 4), (std::vector<int32_t>{1, 2, 30, 20}));
    // The freed slot is the next one dequeued.
    EXPECT_EQ(dequeue(), 0);

    // Swap intervals are clamped; the fence count is capped at four.
    for (auto [given, kept] : std::vector<std::pair<int32_t, uint32_t>>{{-1, 1}, {7, 4}, {0, 0}}) {
        // Each round starts with slot 0 held by the game and ends by dequeuing it again, which is
        // what the next queue request needs.
        QueueIn qi;
        qi.interval = given;
        EXPECT_EQ(queue(0, qi), 0);
        pm_lock(&vi.lock);
        EXPECT_EQ(vi.interval, kept) << given;
        pm_unlock(&vi.lock);
        ASSERT_TRUE(eventually([&] { return !slot_queued(0); }));
        EXPECT_EQ(dequeue(), 0);
    }
    // An input of 40 bytes has crop and transform and the interval 1; shorter, neither.
    QueueIn qs = q;
    EXPECT_EQ(transact(7, queue_payload(0, qs, 40)).status(), 0);
    ASSERT_TRUE(eventually([&] { return !slot_queued(0); }));
    EXPECT_EQ(g_shown.back().transform, 3u);
    pm_lock(&vi.lock);
    // The loop above ended with an interval of 0, so the 1 found here must have been set by the
    // short input.
    EXPECT_EQ(vi.interval, 1u);
    pm_unlock(&vi.lock);
    EXPECT_EQ(dequeue(), 0);
    EXPECT_EQ(transact(7, queue_payload(0, qs, 36)).status(), 0);
    ASSERT_TRUE(eventually([&] { return !slot_queued(0); }));
    EXPECT_EQ(g_shown.back().transform, 0u);

    // Cancel frees a slot; clearing a slot unregisters it.
    EXPECT_EQ(transact(8, words({1})).status(), 0);
    EXPECT_FALSE(slot_queued(1));
    EXPECT_EQ(transact(14, words({1, 0, 0, 0})).status(), 0);
    EXPECT_EQ(transact(1, words({1})).data, words({0, 0}));
    // The slot number alone, with no word saying whether a buffer follows, also clears the slot.
    // With both slots empty the dequeue below is back to its answer from before any registration.
    EXPECT_EQ(transact(14, words({0})).status(), 0);
    EXPECT_EQ(dequeue(), VI_NO_INIT);
}

TEST_F(Vi, FencesShortOfTheirValueAreLoggedAndTheFrameShown)
{
    uint32_t id = buffer_memory(0x10000);
    ASSERT_EQ(register_buffer(0, id), 0);
    ASSERT_EQ(dequeue(), 0);
    // Nine fences on a syncpoint no channel owns: four are taken, each waited for at most the
    // second in total, then shown anyway.
    QueueIn q;
    q.nf = 9;
    uint32_t sp = syncpt_alloc();
    for (int i = 0; i < 4; i++) {
        q.fences[2 * i] = sp;
        // Targets of 1000 to 1003 on a counter that stays at 0, so none of the four is met.
        q.fences[2 * i + 1] = 1000 + (uint32_t)i;
    }
    // Set up before the frame is queued, because the fence messages are written by the worker and
    // a capture on the test thread is not where they are looked for.
    WorkerLog wlog;
    EXPECT_EQ(queue(0, q), 0);
    ASSERT_TRUE(eventually([&] { return !slot_queued(0); }));
    std::string text = wlog.text();
    size_t n = 0;
    for (size_t p = 0; (p = text.find("presenting anyway", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, 4u) << text;
    EXPECT_NE(text.find("binder: QUEUE_BUFFER slot 0: fence syncpoint " + std::to_string(sp) +
                        " is at 0, short of 1000, presenting anyway\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(shown_count(), 1u);
    // Given back after the slot has been freed, when the worker has finished waiting on it.
    syncpt_free(sp);
}

TEST_F(Vi, FramesWaitForShowingInOrderAndTheOldestGivesWay)
{
    uint32_t id = buffer_memory(0x10000);
    // The three frames share one piece of memory and differ in height alone (32, 33 and 34), which
    // is how the records are told apart below.
    for (int slot = 0; slot < 3; slot++)
        ASSERT_EQ(register_buffer(slot, id, 64, 32 + slot), 0);
    Req be;
    be.cmd = 2;
    be.args = words({1, 0x0F});
    uint32_t ev = call(binder, be).copy.at(0);

    // The counter is global and not reset between tests, so the test compares against its value
    // from before.
    uint64_t dropped = g_vi_dropped.load();
    {
        // Leaving this block releases the worker and drains it, so the frames are shown before the
        // checks that follow.
        Hold hold;
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(dequeue(), i);
        clear_event(ev);
        EXPECT_EQ(queue(0), 0);
        EXPECT_EQ(queue(1), 0);
        EXPECT_FALSE(signalled(ev)) << "two frames may wait";
        EXPECT_TRUE(slot_queued(0));
        // A third waiting frame: the first gives way, its slot free again at once.
        EXPECT_EQ(queue(2), 0);
        EXPECT_TRUE(signalled(ev));
        EXPECT_FALSE(slot_queued(0));
        EXPECT_EQ(g_vi_dropped.load(), dropped + 1);
        EXPECT_EQ(dequeue(), 0);
        // A frame shown after its slot was cancelled and dequeued again leaves the new use.
        EXPECT_EQ(transact(8, words({1})).status(), 0);
        EXPECT_EQ(dequeue(), 1);
        EXPECT_EQ(shown_count(), 0u);
    }
    ASSERT_TRUE(eventually([&] { return shown_count() == 2; }));
    EXPECT_EQ(g_shown[0].h, 33u) << "the second frame, then the third";
    EXPECT_EQ(g_shown[1].h, 34u);
    // Held by the dequeue made after its frame gave way, not by a frame.
    EXPECT_TRUE(slot_queued(0));
    EXPECT_TRUE(slot_queued(1)) << "dequeued again before its old frame was shown";
    EXPECT_FALSE(slot_queued(2));
}

TEST_F(Vi, ADequeueWithEveryBufferHeldWaitsForOneToBeShown)
{
    uint32_t id = buffer_memory(0x10000);
    ASSERT_EQ(register_buffer(0, id), 0);
    ASSERT_EQ(dequeue(), 0);
    Hold hold;
    ASSERT_EQ(queue(0), 0);
    // Stands for no answer yet.
    std::atomic<int32_t> got{-100};
    // The request blocks until a slot is free, so it needs a thread of its own. The requests share
    // one parcel and one reply area in guest memory, so the test thread sends none until this one
    // has ended.
    std::thread t([&] {
        Binder b = transact(3, {});
        got = b.status() == 0 ? (int32_t)word_at(b.data, 0) : b.status();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), -100) << "still waiting";
    hold.release();
    EXPECT_TRUE(eventually([&] { return got.load() == 0; }));
    t.join();
}

TEST_F(Vi, RequestsOutOfRangeAreRefusedAndChangeNothing)
{
    uint32_t id = buffer_memory(0x10000);
    ASSERT_EQ(register_buffer(0, id), 0);
    ASSERT_EQ(dequeue(), 0);
    std::vector<uint8_t> ok = parcel(words({0}));
    // A parcel whose data starts or ends outside it, or whose interface token runs
    // backwards or past the data.
    auto with = [](std::vector<uint8_t> p, size_t at, uint32_t v) {
        // Works on its own copy of the parcel, so `ok` stays valid for the other rows and two
        // changes can be nested.
        set32(p, at, v);
        return p;
    };
    // By the arithmetic of parcel(), a count of -9 gives -9 / 2 * 4 + 4 = -12, a step back to
    // before the text.
    std::vector<uint8_t> back = parcel(words({0, 0, 0, 0}), -9);
    struct Row {
        const char *name;
        uint32_t code;
        std::vector<uint8_t> parcel;
        std::vector<uint8_t> reply; // the whole reply data
    };
    const uint32_t BAD = (uint32_t)VI_BAD_VALUE;
    // A refused slot is answered in the usual shape of its request with the bad value as status,
    // while a parcel that cannot be read gets the status alone. In the wrapping row 0xFFFFFFF0 +
    // 0x20 comes to 0x10 in 32 bits, which would pass a check made on the sum alone.
    const std::vector<Row> rows = {
        {"request buffer, slot -1", 1, parcel(words({0xFFFFFFFF})), words({0, BAD})},
        {"request buffer, slot 64", 1, parcel(words({64})), words({0, BAD})},
        {"request buffer, no slot", 1, parcel({}), words({0, BAD})},
        {"queue, slot -1", 7, parcel(queue_payload(-1, QueueIn{})), words({1920, 1080, 0, 0, BAD})},
        {"queue, slot 64", 7, parcel(queue_payload(64, QueueIn{})), words({1920, 1080, 0, 0, BAD})},
        {"cancel, slot -2", 8, parcel(words({0xFFFFFFFE})), words({BAD})},
        {"cancel, slot 64", 8, parcel(words({64})), words({BAD})},
        {"set buffer, slot -1", 14, parcel(set_buffer_payload(-1, graphic_buffer(400, id, 8, 8))),
         words({BAD})},
        {"set buffer, slot 64", 14, parcel(set_buffer_payload(64, graphic_buffer(400, id, 8, 8))),
         words({BAD})},
        {"data offset past the parcel", 1, with(ok, 4, 0x1000), words({BAD})},
        {"data size past the parcel", 1, with(ok, 0, 0x1000), words({BAD})},
        {"data offset and size wrapping", 1, with(with(ok, 4, 0xFFFFFFF0), 0, 0x20), words({BAD})},
        {"token running backwards", 1, back, words({BAD})},
        {"token past the data", 1, with(ok, 20, 0x7FFFFFFF), words({BAD})},
        {"data without a token", 1, with(ok, 0, 4), words({BAD})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Binder b = transact_raw(row.code, row.parcel);
        EXPECT_EQ(b.ipc, 0u);
        EXPECT_EQ(b.data, row.reply);
    }
    // Nothing changed: the registered slot is still held and nothing was shown.
    EXPECT_TRUE(slot_queued(0));
    // The full description still comes back, so the buffer is still registered.
    EXPECT_EQ(transact(1, words({0})).data.size(), 12u + 364 + 4);
    // Drained before counting, so that a frame queued by mistake would have reached the recorder
    // by now.
    ASSERT_TRUE(Hold::drain_worker());
    EXPECT_EQ(shown_count(), 0u);

    // No parcel: the display's own result. A reply that does not fit: nothing written.
    {
        LogCapture log;
        // Twelve bytes, less than the 16 of a parcel header.
        Binder b = transact_raw(1, std::vector<uint8_t>(12, 0));
        EXPECT_EQ(b.ipc, VI_RC_BAD);
        EXPECT_NE(log.text().find("binder: transaction 1 without a parcel\n"), std::string::npos);
        // The reply needs a 16-byte header, one value and the status, 24 bytes in all, and is
        // offered 20.
        b = transact_raw(9, parcel(words({0})), 20);
        EXPECT_EQ(b.ipc, 0u);
        EXPECT_TRUE(b.data.empty());
        std::vector<uint8_t> head(4);
        ASSERT_EQ(mem_read(head.data(), REPLY, 4), 0);
        EXPECT_EQ(word_at(head, 0), 0xEEEEEEEEu);
        EXPECT_NE(log.text().find("binder: reply parcel (24 bytes) does not fit the game's buffer "
                                  "(20 bytes)\n"),
                  std::string::npos);
        b = transact_raw(99, parcel({}));
        // An unknown code is answered with status 0; the log line is what tells of it.
        EXPECT_EQ(b.data, words({0}));
        EXPECT_NE(log.text().find("binder: code 99 not implemented\n"), std::string::npos);
    }
    // The automatic buffer form carries the same transaction.
    Binder b = transact_raw(9, parcel(words({1})), 0x1000, 3);
    EXPECT_EQ(b.ipc, 0u);
    EXPECT_EQ(b.data, words({1080, 0}));
}

TEST_F(Vi, FramesOutsideTheirMemoryAreNotShownOrCounted)
{
    // The second block lies 1 MiB further on, so the two do not overlap.
    uint32_t small = buffer_memory(0x1000), big = buffer_memory(0x10000, MEM + 0x100000);
    struct Row {
        const char *name;
        std::vector<uint8_t> desc;
        bool shown;
    };
    // The small block holds 4096 bytes. At 32 * 4 = 128 bytes a row, 32 rows fill it and 33 need
    // 4224. At 96 bytes a row, 42 rows take 4032 and 43 take 4128. In block-linear form 64 rows
    // are four blocks of 1 KiB, and a 65th row needs a fifth. In the offset row 0x100 bytes are
    // left for a frame of 8192.
    const std::vector<Row> rows = {
        {"fits", graphic_buffer(400, big, 64, 32), true},
        {"one row too many", graphic_buffer(400, small, 32, 33), false},
        {"offset past its end", graphic_buffer(400, big, 64, 32, 1, 1, 0, 0x10000 - 0x100), false},
        {"unknown handle", graphic_buffer(400, 4000, 8, 8), false},
        // 16 pixels are one GOB wide; blocks of two GOBs hold 16 rows in 1 KiB.
        {"block-linear, fits", graphic_buffer(400, small, 16, 64, 1, 3, 1), true},
        {"block-linear, one block too high", graphic_buffer(400, small, 16, 65, 1, 3, 1), false},
        {"block height past 5", graphic_buffer(400, big, 16, 16, 1, 3, 6), false},
        {"RGB_888 reads 3 bytes a pixel", graphic_buffer(400, small, 32, 42, 3), true},
        {"RGB_888 one row too many", graphic_buffer(400, small, 32, 43, 3), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> d = row.desc;
        // Byte 16 is the low byte of word 4, the format. The RGB_888 rows need a pitch of 3 bytes
        // a pixel; with the 128 set by graphic_buffer(), 42 rows would take 5376 bytes and not
        // fit.
        if (d[4 * 4] == 3)
            set32(d, 4 * 28, 32 * 3);
        ASSERT_EQ(transact(14, set_buffer_payload(0, d)).status(), 0);
        ASSERT_EQ(dequeue(), 0);
        size_t before = shown_count();
        // Both counts are compared with their values from before the request, since they add up
        // over the rows.
        uint32_t frames = g_frames.load();
        ASSERT_EQ(queue(0), 0);
        // The slot must come free even when the frame is not shown; otherwise the next row's
        // dequeue would find no free slot.
        ASSERT_TRUE(eventually([&] { return !slot_queued(0); }));
        EXPECT_EQ(shown_count(), before + (row.shown ? 1 : 0));
        EXPECT_EQ(g_frames.load(), frames + (row.shown ? 1 : 0));
    }
}

} // namespace
