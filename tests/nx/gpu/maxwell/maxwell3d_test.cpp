// The 3D engine's method side, driven by command lists on the GPU worker: every register
// group the engine reads, checked against a table; the side effects (constant-buffer
// uploads into a bound buffer, bindings per stage, report releases and counters,
// conditional rendering, barriers and the other forwarders) row by row; draw coalescing as
// a renderer of the test's own sees it; and what a run without a renderer gets instead
// (draws counted, clears done on the CPU into pitch-linear and block-linear targets).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log_capture.h"
#include "nx/gpu/gpu_fixture.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/maxwell/maxwell3d.h"
#include "nx/runtime/settings.h"

namespace {

using namespace gputest;

// Registers hold floats as their bit patterns, so 1.0f is sent as 0x3F800000. Copying the bytes
// avoids reading a float through a pointer of another type.
uint32_t fbits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// ---- a renderer of the test's own: it records what the engine asks of it ----

struct DrawCall {
    uint32_t ch;
    // 0 is an array draw, 1 reads the bound index buffer and 3 uses the inline indices.
    int indexed;
    // first and count are vertices or indices depending on the source, bv is the base vertex, bi
    // the base instance and inst the number of instances.
    uint32_t topo, first, count, bv, bi, inst;
    std::vector<uint32_t> indices; // inline indices at the time of the draw
    bool operator==(const DrawCall &o) const
    {
        return ch == o.ch && indexed == o.indexed && topo == o.topo && first == o.first &&
               count == o.count && bv == o.bv && bi == o.bi && inst == o.inst &&
               indices == o.indices;
    }
};
std::ostream &operator<<(std::ostream &os, const DrawCall &d)
{
    os << "{ch " << d.ch << " indexed " << d.indexed << " topo " << d.topo << " first " << d.first
       << " count " << d.count << " bv " << d.bv << " bi " << d.bi << " inst " << d.inst;
    if (!d.indices.empty()) {
        os << " indices";
        for (uint32_t i : d.indices)
            os << " " << i;
    }
    return os << "}";
}

// One list per renderer hook, in the order the calls came. invalidated holds (address, size) and
// marked holds (channel, address).
struct Recorded {
    std::vector<DrawCall> draws;
    std::vector<uint32_t> clears, barriers, resets, textures;
    std::vector<std::pair<uint64_t, uint32_t>> invalidated;
    std::vector<std::pair<uint32_t, uint64_t>> marked;
};
// The hooks run on the GPU worker while the tests read from their own thread, so g_rec is touched
// under this lock.
std::mutex g_rec_lk;
Recorded g_rec;

void rec_draw(GpuChannel *ch, int indexed, uint32_t topo, uint32_t first, uint32_t count,
              uint32_t bv, uint32_t bi, uint32_t inst)
{
    std::lock_guard<std::mutex> g(g_rec_lk);
    DrawCall d{ch->id, indexed, topo, first, count, bv, bi, inst, {}};
    // The indices are copied now because the channel reuses its array for later draws.
    if (indexed == 3)
        d.indices.assign(ch->inline_indices, ch->inline_indices + count);
    g_rec.draws.push_back(d);
}

// Hooks not named here keep their default values, so the tests can check no other requests to a
// renderer than these.
Renderer g_test_renderer = {
    .name = "recording",
    .clear =
        [](GpuChannel *, uint32_t v) {
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec.clears.push_back(v);
        },
    .draw = rec_draw,
    .method_barrier =
        [](int kind) {
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec.barriers.push_back((uint32_t)kind);
        },
    .occlusion_reset =
        [](uint32_t ch) {
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec.resets.push_back(ch);
        },
    .occlusion_mark =
        [](uint32_t ch, uint64_t a) {
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec.marked.push_back({ch, a});
        },
    .occlusion_invalidate =
        [](uint64_t a, uint32_t size) {
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec.invalidated.push_back({a, size});
        },
    .draw_texture =
        [](GpuChannel *ch) {
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec.textures.push_back(ch->id);
        },
};

// Returns a copy, so a test can look through it without holding the lock.
Recorded recorded()
{
    std::lock_guard<std::mutex> g(g_rec_lk);
    return g_rec;
}

class Maxwell3D : public Gpu {
  protected:
    void SetUp() override
    {
        Gpu::SetUp();
        {
            // The inner scope releases the lock before the calls to the worker below. The hooks
            // take the same lock, so holding it while waiting for the worker could block both.
            std::lock_guard<std::mutex> g(g_rec_lk);
            g_rec = Recorded{};
        }
        set_visibility(0);
        // Reports recorded by earlier tests would make conditional rendering pass.
        ASSERT_TRUE(on_worker([] { memset(g_fake_report, 0, sizeof g_fake_report); }));
    }
    void TearDown() override
    {
        Gpu::TearDown();
        // The renderer and the visibility setting are globals, so they are put back for whichever
        // test runs next.
        use_renderer(false);
        set_visibility(0);
    }
    // The visibility setting, changed on the worker that reads it.
    static void set_visibility(int v)
    {
        EXPECT_TRUE(on_worker([v] { g_gpu_force_visible = v; }));
    }
    static void use_renderer(bool on)
    {
        EXPECT_TRUE(on_worker([on] {
            // The flag is down while the pointer changes and goes up after it, so the flag never
            // announces a renderer that is not yet set.
            g_renderer_up = 0;
            g_renderer = on ? &g_test_renderer : nullptr;
            g_renderer_up = on ? 1 : 0;
        }));
    }
    // Runs fn with the channel's state on the worker, behind its work.
    template <class F>
    static void inspect(uint32_t id, F fn)
    {
        // fn runs only if the channel is found. The flag turns a missing channel into a failure,
        // where the checks inside fn would otherwise be skipped in silence. The lock is held for
        // the lookup and for fn, so the pointer must not be kept afterwards.
        bool found = false;
        EXPECT_TRUE(on_worker(
            [&] {
                pm_lock(&g_gpulock);
                if (GpuChannel *ch = gpu_channel_find_nl(id)) {
                    found = true;
                    fn(ch);
                }
                pm_unlock(&g_gpulock);
            },
            {id}));
        EXPECT_TRUE(found) << "channel " << id << " has no state";
    }
    void run(uint32_t ch, const Cmds &c)
    {
        submit(ch, {put(c)});
        ASSERT_TRUE(drain({ch}));
    }
    // The low word comes first in memory, so the word at gva + 4 is the upper half.
    static uint64_t qword(uint64_t gva) { return (uint64_t)word(gva + 4) << 32 | word(gva); }
    // Takes a GPU address inside the range at GVA and clears the guest memory behind it.
    static void zero(uint64_t gva, uint64_t n) { EXPECT_EQ(mem_zero(CPU + (gva - GVA), n), 0); }
};

// Shorthands for 3D methods on subchannel 0.
Cmds &m3d(Cmds &c, uint32_t method, std::vector<uint32_t> v)
{
    // The values go to consecutive methods from the given one on: {a, b} at 0x35D also writes
    // 0x35E. The list is returned so that calls can be nested.
    return c.inc(0, method, std::move(v));
}
uint32_t hi(uint64_t a)
{
    return (uint32_t)(a >> 32);
}
uint32_t lo(uint64_t a)
{
    return (uint32_t)a;
}
// A draw: begin with the topology and flags, then end.
Cmds &draw(Cmds &c, uint32_t begin)
{
    // The end does not have to issue the draw. It can stay pending so that a following one may
    // join it as another instance.
    return m3d(m3d(c, 0x586, {begin}), 0x585, {0});
}
// An array draw: its first vertex and count (the count is consumed by each draw), then the
// draw.
Cmds &adraw(Cmds &c, uint32_t first, uint32_t count, uint32_t begin)
{
    return draw(m3d(c, 0x35D, {first, count}), begin);
}
// Flags in the begin word, above the topology. With the first, a draw counts as the next instance;
// with the second, it starts a new draw at the current instance number.
constexpr uint32_t NEXT_INSTANCE = 1u << 26, KEEP_INSTANCE = 1u << 27;

TEST_F(Maxwell3D, EveryRegisterGroupLandsInTheRegisterFile)
{
    uint32_t ch = channel();
    const uint64_t rt = DATA + 0x1000;
    struct Reg {
        uint32_t method, value;
    };
    // The table stops at 0x6C2 because the word after it, 0x6C3, carries the report operation and
    // would release or wait. The vertex count at 0x35E can be read back because no draw consumes
    // it here.
    const std::vector<Reg> regs = {
        {0x35D, 7},
        {0x35E, 30},
        {0x360, fbits(0.25f)},
        {0x361, fbits(0.5f)},
        {0x362, fbits(0.75f)},
        {0x363, fbits(1.0f)},
        {0x200 + 16 * 2, hi(rt)},
        {0x201 + 16 * 2, lo(rt)},
        {0x202 + 16 * 2, 64},
        {0x203 + 16 * 2, 16},
        {0x204 + 16 * 2, 0xD5},
        {0x205 + 16 * 2, 0x10},
        {0x50D, 100},
        {0x50E, 5},
        {0x554, 0xB},
        {0x555, 0x200100},
        {0x556, 1},
        {0x5F7, 3},
        {0x5F8, 12},
        {0x651, 0},
        {0x652, 1},
        {0x65C, 0},
        {0x6C0, 0xB},
        {0x6C1, 0x200200},
        {0x6C2, 0xFEED},
        {0x8E0, 0x100},
        {0x8E1, 0xB},
        {0x8E2, 0x200400},
        {0x8E3, 0x20},
    };
    Cmds c;
    for (const Reg &r : regs)
        m3d(c, r.method, {r.value});
    run(ch, c);
    inspect(ch, [&](GpuChannel *g) {
        // The shadow copy has to match as well, since no row changes the shadow mode at 0x49.
        for (const Reg &r : regs) {
            EXPECT_EQ(g->r3d[r.method], r.value) << "register " << std::hex << r.method;
            EXPECT_EQ(g->r3d_shadow[r.method], r.value) << "shadow of " << std::hex << r.method;
        }
        // The table leaves condition mode 1 at 0x556 and override 0 at 0x651, which means
        // rendering is on.
        EXPECT_EQ(g->render_off, 0);
    });
}

// One side effect per row: the commands, then what must hold afterwards.
struct Effect {
    const char *name;
    std::function<void(Cmds &)> cmds;
    // May be null, as may memory; the loop at the end skips the missing ones.
    std::function<void(GpuChannel *)> check; // on the worker
    std::function<void()> memory;            // guest memory afterwards
};

TEST_F(Maxwell3D, SideEffectsOfTheirMethods)
{
    // The rows share both areas, which are zeroed once before the first row, so each row writes to
    // offsets of its own. A new row needs a free one, or its checks for zero words would meet old
    // data.
    const uint64_t cb = DATA + 0x10000;
    const uint64_t rep = DATA + 0x20000;
    static std::vector<uint32_t> words(300);
    for (uint32_t i = 0; i < words.size(); i++)
        words[i] = 0xC0DE0000 + i;
    zero(cb, 0x2000);
    zero(rep, 0x1000);
    const std::vector<Effect> rows = {
        {"a constant-buffer upload of 300 words (past the 256-word buffer) lands in the bound "
         "buffer, from the offset on",
         [&](Cmds &c) {
             // Size, address (high, then low) and upload offset of the buffer. The bind below
             // takes the size and address from these registers.
             m3d(c, 0x8E0, {0x1000, hi(cb), lo(cb), 0x10});
             // A bind word holds the slot from bit 4 up and the valid bit in bit 0, so slot 3 is
             // 0x31. The method is 0x904 + 8 * stage, which is 0x90C for stage 1.
             m3d(c, 0x90C, {3 << 4 | 1}); // stage 1, slot 3
             c.non_inc(0, 0x8E4, words);
         },
         [&](GpuChannel *g) {
             EXPECT_EQ(g->cbind[1][3], cb);
             EXPECT_EQ(g->cbind_size[1][3], 0x1000u);
             // 300 words are 0x4B0 bytes, so the offset moves from 0x10 to 0x4C0.
             EXPECT_EQ(g->r3d[0x8E3], 0x10u + 4 * 300);
             EXPECT_EQ(g->cb_n, 0u) << "written at the batch's last word";
         },
         [&] {
             // The words just before and just after the upload have to stay zero, so a copy that
             // starts early or runs long is noticed.
             EXPECT_EQ(word(cb + 0xC), 0u);
             for (uint32_t i = 0; i < words.size(); i++)
                 ASSERT_EQ(word(cb + 0x10 + 4 * i), words[i]) << "word " << i;
             EXPECT_EQ(word(cb + 0x10 + 4 * 300), 0u);
         }},
        {"upload words through the sixteen data methods, then one more upload continues at the "
         "advanced offset",
         [&](Cmds &c) {
             m3d(c, 0x8E0, {0x1000, hi(cb), lo(cb), 0x1000});
             // These words go to sixteen consecutive methods, 0x8E4 to 0x8F3, instead of to one
             // method sixteen times. The offset register still advances by 4 for each, so the 17
             // sent next lands at 0x1040.
             m3d(c, 0x8E4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
             m3d(c, 0x8E4, {17});
         },
         [](GpuChannel *g) { EXPECT_EQ(g->r3d[0x8E3], 0x1000u + 17 * 4); },
         [&] {
             for (uint32_t i = 0; i < 17; i++)
                 EXPECT_EQ(word(cb + 0x1000 + 4 * i), i + 1) << "word " << i;
         }},
        {"bindings per stage: each stage's slot takes the address and size, bit 0 clear unbinds, "
         "slot 18 and up are ignored",
         [&](Cmds &c) {
             for (uint32_t s = 0; s < 5; s++) {
                 // Each stage gets a size and address of its own, so a bind that reached the wrong
                 // stage would show: stage 2 has size 0x300 and address 0x100002000. Slot 17 is
                 // the last one accepted.
                 m3d(c, 0x8E0, {0x100 * (s + 1), 0x1, 0x1000 * s});
                 m3d(c, 0x904 + 8 * s, {(s + 1) << 4 | 1});
                 m3d(c, 0x904 + 8 * s, {17u << 4 | 1});
                 m3d(c, 0x904 + 8 * s, {18u << 4 | 1});
             }
             // The valid bit is clear, so this undoes the bind of slot 17 for stage 4; that is why
             // the checks expect 0 there and the stage's values elsewhere.
             m3d(c, 0x904 + 8 * 4, {17u << 4});
         },
         [](GpuChannel *g) {
             for (uint32_t s = 0; s < 5; s++) {
                 EXPECT_EQ(g->cbind[s][s + 1], 0x100000000ull + 0x1000 * s) << "stage " << s;
                 EXPECT_EQ(g->cbind_size[s][s + 1], 0x100 * (s + 1)) << "stage " << s;
                 EXPECT_EQ(g->cbind[s][17], s == 4 ? 0 : 0x100000000ull + 0x1000 * s);
                 EXPECT_EQ(g->cbind_size[s][17], s == 4 ? 0 : 0x100 * (s + 1));
             }
         },
         nullptr},
        {"a report release in the one-word form writes the payload alone",
         [&](Cmds &c) {
             // The four words are address high, address low, payload and operation, in 0x6C0 to
             // 0x6C3. Bit 28 of the operation selects the one-word form, so the word after the
             // payload has to stay 0.
             m3d(c, 0x6C0, {hi(rep), lo(rep), 0xABCD, 1u << 28});
         },
         nullptr,
         [&] {
             EXPECT_EQ(word(rep), 0xABCDu);
             EXPECT_EQ(word(rep + 4), 0u);
         }},
        {"16-byte report releases: the payload in the low word, strictly increasing ticks",
         [&](Cmds &c) {
             // Operation 0 writes 16 bytes, the payload as a 64-bit value and then the ticks at +
             // 8. Two releases in one list are enough to compare their ticks.
             m3d(c, 0x6C0, {hi(rep), lo(rep + 0x10), 0x1111, 0});
             m3d(c, 0x6C0, {hi(rep), lo(rep + 0x20), 0x2222, 0});
         },
         nullptr,
         [&] {
             EXPECT_EQ(qword(rep + 0x10), 0x1111u);
             EXPECT_EQ(qword(rep + 0x20), 0x2222u);
             EXPECT_NE(qword(rep + 0x18), 0u);
             EXPECT_GT(qword(rep + 0x28), qword(rep + 0x18));
         }},
        {"a release with bit 4 set and bit 28 clear is one word",
         [&](Cmds &c) {
             m3d(c, 0x6C0, {hi(rep), lo(rep + 0x40), 0x4444, 0x10});
         },
         nullptr,
         [&] {
             EXPECT_EQ(word(rep + 0x40), 0x4444u);
             EXPECT_EQ(word(rep + 0x44), 0u);
         }},
        {"counters: select 0 is 0, select 1 three per draw since its reset, others 1000",
         [&](Cmds &c) {
             // The two draws have different topologies, so they are not merged. At three per draw,
             // counter 1 reads 6.
             m3d(c, 0x54C, {18}); // resets select 1
             draw(c, 0);
             draw(c, 1);
             // Operation 2 reports a counter, with the select from bit 23 up. The third report
             // adds bit 28, so it writes 1000 as a single word and no ticks.
             m3d(c, 0x6C0, {hi(rep), lo(rep + 0x80), 0, 2 | 1u << 23});
             m3d(c, 0x6C0, {hi(rep), lo(rep + 0x90), 0, 2 | 0u << 23});
             m3d(c, 0x6C0, {hi(rep), lo(rep + 0xA0), 0, 2 | 5u << 23 | 1u << 28});
         },
         [&](GpuChannel *g) {
             EXPECT_EQ(g->r3d_counter_reset_mask, 1u << 1);
             // The table of remembered reports is a ring of 64 entries. g_fake_next is the next
             // one to fill, and the mask makes the step back from 0 land on 63.
             EXPECT_EQ(g_fake_report[(g_fake_next - 1) & 63], rep + 0xA0)
                 << "a select other than 0 is remembered";
         },
         [&] {
             EXPECT_EQ(qword(rep + 0x80), 6u);
             EXPECT_NE(qword(rep + 0x88), 0u) << "ticks";
             EXPECT_EQ(qword(rep + 0x90), 0u);
             EXPECT_EQ(word(rep + 0xA0), 1000u);
             EXPECT_EQ(word(rep + 0xA4), 0u);
         }},
        {"method 0x8C4 sets register 0xD00", [](Cmds &c) { m3d(c, 0x8C4, {1}); },
         [](GpuChannel *g) { EXPECT_EQ(g->r3d[0xD00], 1u); }, nullptr},
        {"shadow mode 3 stores the shadow copy, except for method 0x4EB; mode 2 leaves the "
         "shadow alone",
         [](Cmds &c) {
             // In mode 0 a write reaches both the register and its shadow, so 0x400 has shadow 5.
             // In mode 2 the 7 reaches register 0x401 but not its shadow, which stays 0. In mode 3
             // the values sent are replaced by the shadows: 0x400 ends at 5 and 0x401 at 0, while
             // 0x4EB takes the 0x5678 it is sent.
             m3d(c, 0x400, {5});
             m3d(c, 0x4EB, {6});
             m3d(c, 0x49, {2});
             m3d(c, 0x401, {7});
             m3d(c, 0x49, {3});
             m3d(c, 0x400, {0x1234});
             m3d(c, 0x401, {0x99});
             m3d(c, 0x4EB, {0x5678});
             m3d(c, 0x49, {0});
         },
         [](GpuChannel *g) {
             EXPECT_EQ(g->r3d[0x400], 5u);
             EXPECT_EQ(g->r3d[0x401], 0u) << "mode 2 left the shadow at 0";
             EXPECT_EQ(g->r3d[0x4EB], 0x5678u);
             EXPECT_EQ(g->r3d_shadow_mode, 0u);
         },
         nullptr},
    };
    for (const Effect &e : rows) {
        SCOPED_TRACE(e.name);
        // Every row runs on a channel it asks for itself, and its register checks come before its
        // memory checks.
        uint32_t ch = channel();
        Cmds c;
        e.cmds(c);
        run(ch, c);
        if (e.check)
            inspect(ch, e.check);
        if (e.memory)
            e.memory();
    }
}

TEST_F(Maxwell3D, ConditionalRenderingDecidesWhichDrawsAreIssued)
{
    use_renderer(true);
    const uint64_t q = DATA + 0x30000;
    struct Row {
        const char *name;
        uint32_t override_, mode;
        // Modes 3 and 4 compare the value at the address with the one 16 bytes further on, which
        // is why the rows put their second value at index 4. Words not listed are 0.
        std::vector<uint32_t> memory; // at the condition's address
        int visibility;
        bool recorded; // the address is in the report table
        bool drawn;
    };
    const std::vector<Row> rows = {
        {"mode 0 never draws", 0, 0, {}, 0, false, false},
        {"mode 1 always draws", 0, 1, {}, 0, false, true},
        {"mode 2 with both words non-zero", 0, 2, {1, 2}, 0, false, true},
        {"mode 2 with a zero word", 0, 2, {1, 0}, 0, false, false},
        {"mode 2 at a recorded report", 0, 2, {0, 0}, 0, true, true},
        {"mode 3 with equal values", 0, 3, {5, 0, 0, 0, 5, 0}, 0, false, true},
        {"mode 3 with different values", 0, 3, {5, 0, 0, 0, 6, 0}, 0, false, false},
        {"mode 4 with different values", 0, 4, {5, 0, 0, 0, 6, 0}, 0, false, true},
        {"mode 4 with equal values", 0, 4, {5, 0, 0, 0, 5, 0}, 0, false, false},
        {"modes 2 to 4 draw when visibility is not estimated", 0, 2, {0, 0}, 1, false, true},
        {"mode 6 is not known: drawn", 0, 6, {}, 0, false, true},
        {"override 1 draws whatever the mode", 1, 0, {}, 0, false, true},
        {"override 2 never draws", 2, 1, {}, 0, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t ch = channel();
        set_visibility(r.visibility);
        // The rows use the same address q, so the table has to be emptied each time. Otherwise the
        // report remembered for one row would make a later mode 2 row draw.
        ASSERT_TRUE(on_worker([] { memset(g_fake_report, 0, sizeof g_fake_report); }));
        zero(q, 64);
        for (size_t i = 0; i < r.memory.size(); i++)
            set_word(q + 4 * i, r.memory[i]);
        Cmds c;
        if (r.recorded) // a one-word counter report there (1000, then the zero word) is remembered
            m3d(c, 0x6C0, {hi(q), lo(q), 0, 2 | 5u << 23 | 1u << 28});
        // These three words set the condition's address and mode; the override follows on its own
        // and can outrank the mode, as the last two rows show.
        m3d(c, 0x554, {hi(q), lo(q), r.mode});
        m3d(c, 0x651, {r.override_});
        // No vertex count is set, yet the renderer is expected to be called, so the row depends on
        // the condition alone.
        draw(c, 4);
        // Draws of earlier rows stay in the record, so only the growth counts. The same applies to
        // the slices taken in the coalescing test.
        std::size_t before = recorded().draws.size();
        WorkerLog log;
        run(ch, c);
        EXPECT_EQ(recorded().draws.size() - before, r.drawn ? 1u : 0u);
        if (r.mode == 6) {
            EXPECT_NE(log.text().find("gpu: render enable mode 6 isn't known, drawing\n"),
                      std::string::npos);
        }
    }
}

TEST_F(Maxwell3D, DrawsCoalesceIntoInstancedDraws)
{
    use_renderer(true);
    struct Row {
        const char *name;
        std::function<void(Cmds &)> cmds;
        std::vector<DrawCall> want; // channel 0 stands for the row's channel
    };
    const std::vector<Row> rows = {
        {"100 draw ends with the next-instance bit and identical parameters are one draw of 100 "
         "instances",
         [](Cmds &c) {
             // The first draw lacks the next-instance bit and starts the batch; the 99 after it
             // join, which makes 100 instances from base 0.
             adraw(c, 10, 20, 5);
             for (int i = 1; i < 100; i++)
                 adraw(c, 10, 20, 5 | NEXT_INSTANCE);
         },
         {{0, 0, 5, 10, 20, 0, 0, 100, {}}}},
        {"an unchanged register write keeps the draw pending, a changed one issues it; the next "
         "draw's instances continue the count",
         [](Cmds &c) {
             // The second write of 9 changes nothing, so the next draw joins and the count becomes
             // 2. Writing 10 issues those two, because they have to be drawn with the old value.
             // The third draw still counts as the next instance, so it begins at base instance 2.
             m3d(c, 0x300, {9});
             adraw(c, 0, 3, 4);
             m3d(c, 0x300, {9});
             adraw(c, 0, 3, 4 | NEXT_INSTANCE);
             m3d(c, 0x300, {10});
             adraw(c, 0, 3, 4 | NEXT_INSTANCE);
         },
         {{0, 0, 4, 0, 3, 0, 0, 2, {}}, {0, 0, 4, 0, 3, 0, 2, 1, {}}}},
        {"a draw without the next-instance bit starts a new draw; a kept instance counter moves "
         "the base instance",
         [](Cmds &c) {
             // The base instance is 7, and the first two draws are instances 0 and 1. The kept
             // counter is still at 1, so the third draw starts at 7 + 1 = 8.
             m3d(c, 0x50E, {7});
             adraw(c, 0, 3, 4);
             adraw(c, 0, 3, 4 | NEXT_INSTANCE);
             adraw(c, 0, 3, 4 | KEEP_INSTANCE);
         },
         {{0, 0, 4, 0, 3, 0, 7, 2, {}}, {0, 0, 4, 0, 3, 0, 8, 1, {}}}},
        {"the source: index buffer when its count is set, with the base vertex",
         [](Cmds &c) {
             // An index-buffer draw takes its base vertex from 0x50D, here 40, and its first index
             // and count from 0x5F7 and 0x5F8. The array draw that follows reports base vertex 0
             // although the register still holds 40.
             m3d(c, 0x50D, {40});
             m3d(c, 0x5F7, {6, 9});
             draw(c, 1);
             adraw(c, 2, 5, 1); // the index count was consumed: an array draw
         },
         {{0, 1, 1, 6, 9, 40, 0, 1, {}}, {0, 0, 1, 2, 5, 0, 0, 1, {}}}},
        {"inline indices of 8, 16 and 32 bits, lowest first, with the base vertex",
         [](Cmds &c) {
             m3d(c, 0x50D, {3});
             // The three methods fill one index list: four bytes give 1, 2, 3, 4, two halves give
             // 5, 6, and the full word gives one more, so the draw has 7 indices.
             m3d(c, 0x4C1, {0x04030201});
             m3d(c, 0x57C, {0x00060005});
             m3d(c, 0x57A, {0x12345678});
             draw(c, 4);
         },
         {{0, 3, 4, 0, 7, 3, 0, 1, {1, 2, 3, 4, 5, 6, 0x12345678}}}},
        {"an inline-index draw is issued before new inline indices arrive, even a 32-bit one "
         "equal to its register",
         [](Cmds &c) {
             m3d(c, 0x57A, {9});
             draw(c, 4);
             // An unchanged write normally leaves a draw pending, but here the 9 is also data for
             // the list. The earlier draw has to go out first with {9}; the next one then collects
             // {9, 8} and continues at instance 1.
             m3d(c, 0x57A, {9});
             m3d(c, 0x57A, {8});
             draw(c, 4 | NEXT_INSTANCE);
         },
         {{0, 3, 4, 0, 1, 0, 0, 1, {9}}, {0, 3, 4, 0, 2, 0, 1, 1, {9, 8}}}},
        {"packed array draws: the next form extends, another first starts anew",
         [](Cmds &c) {
             // The packed word holds the topology from bit 28, the count from bit 16 and the first
             // vertex below. Three equal words make three instances; the fourth has first vertex
             // 4, so it becomes a draw of its own, still at instance 3.
             m3d(c, 0x485, {5u << 28 | 12u << 16 | 3});
             m3d(c, 0x486, {5u << 28 | 12u << 16 | 3});
             m3d(c, 0x486, {5u << 28 | 12u << 16 | 3});
             m3d(c, 0x486, {5u << 28 | 12u << 16 | 4});
         },
         {{0, 0, 5, 3, 12, 0, 0, 3, {}}, {0, 0, 5, 4, 12, 0, 3, 1, {}}}},
        {"packed index-buffer draws extend only the same kind; the first form always starts",
         [](Cmds &c) {
             m3d(c, 0x50D, {2});
             // 0x5F9 starts a draw and 0x5FC adds an instance to it. 0x5FD is the next form of
             // another kind, so it cannot join, but it continues the numbering at base 2. 0x5FA is
             // a first form and goes back to base 0.
             m3d(c, 0x5F9, {4u << 28 | 6u << 16});
             m3d(c, 0x5FC, {4u << 28 | 6u << 16});
             m3d(c, 0x5FD, {4u << 28 | 6u << 16});
             m3d(c, 0x5FA, {4u << 28 | 6u << 16});
         },
         {{0, 1, 4, 0, 6, 2, 0, 2, {}},
          {0, 1, 4, 0, 6, 2, 2, 1, {}},
          {0, 1, 4, 0, 6, 2, 0, 1, {}}}},
        {"the topology override maps 1 to 0 and 2 to 1",
         [](Cmds &c) {
             // While 0x652 is set, the topology comes from 0x65C and the 4 in the begin word is
             // ignored. The 7 passes through unchanged.
             m3d(c, 0x652, {1});
             m3d(c, 0x65C, {2});
             adraw(c, 0, 3, 4);
             m3d(c, 0x65C, {7});
             adraw(c, 0, 3, 4);
         },
         {{0, 0, 1, 0, 3, 0, 0, 1, {}}, {0, 0, 7, 0, 3, 0, 0, 1, {}}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t ch = channel();
        std::size_t before = recorded().draws.size();
        Cmds c;
        r.cmds(c);
        run(ch, c);
        std::vector<DrawCall> all = recorded().draws;
        std::vector<DrawCall> got(all.begin() + before, all.end());
        std::vector<DrawCall> want = r.want;
        // The channel's number is known only now, so it is filled in before the comparison.
        for (DrawCall &d : want)
            d.ch = ch;
        EXPECT_EQ(got, want);
    }
}

TEST_F(Maxwell3D, AnotherChannelsWriteIssuesThePendingDraw)
{
    // Two channels written in turn on the worker's own thread, as a macro might.
    use_renderer(true);
    // An empty list is run on each channel first, so that both have state when the worker looks
    // them up below.
    uint32_t a_id = channel(), b_id = channel();
    run(a_id, Cmds{});
    run(b_id, Cmds{});
    EXPECT_TRUE(on_worker([&] {
        pm_lock(&g_gpulock);
        GpuChannel *a = gpu_channel_find_nl(a_id), *b = gpu_channel_find_nl(b_id);
        // A count, a begin and an end leave a's draw pending.
        maxwell3d_method(a, 0x35E, 3, 1);
        maxwell3d_method(a, 0x586, 4, 1);
        maxwell3d_method(a, 0x585, 0, 1);
        // The draw consumed its count, so writing it again has to leave the pending draw alone.
        // The instanced draws in the test above depend on this, since they send the count before
        // every draw.
        maxwell3d_method(a, 0x35E, 3, 1); // own channel: still pending
        EXPECT_TRUE(r3d_pending_on());
        maxwell3d_method(b, 0x35E, 3, 1); // another channel's count
        EXPECT_FALSE(r3d_pending_on());
        pm_unlock(&g_gpulock);
    }));
    // One draw is expected although both channels wrote a count, because b never begins one. The
    // ASSERT also guards the index below.
    ASSERT_EQ(recorded().draws.size(), 1u);
    EXPECT_EQ(recorded().draws[0].ch, a_id);
}

TEST_F(Maxwell3D, BarriersAndForwardersReachTheRenderer)
{
    use_renderer(true);
    uint32_t ch = channel();
    uint32_t sp = syncpt_alloc();
    // The increment is measured against this value, so the test does not depend on where a newly
    // allocated syncpoint starts.
    uint32_t before = syncpt_read(sp);
    // The message contains the syncpoint number, which is known only at run time, so the expected
    // line is built here.
    char line[96];
    snprintf(line, sizeof line, "gpu: 3D syncpoint action %x without bit 20, not incremented\n",
             sp);
    WorkerLog log;
    Cmds c;
    m3d(c, 0x44, {0});
    m3d(c, 0x378, {0});
    m3d(c, 0x3DF, {0});
    m3d(c, 0x3DD, {0});
    m3d(c, 0x509, {0});
    m3d(c, 0x50A, {0});
    m3d(c, 0x42B, {0});
    m3d(c, 0x674, {0x3C | 2 << 6});
    // Bit 20 asks for the increment and the low bits name the syncpoint. The second write names
    // the same one without the bit, so the value may rise by 1 and no more.
    m3d(c, 0xB2, {1u << 20 | sp});
    m3d(c, 0xB2, {sp});
    run(ch, c);
    Recorded r = recorded();
    // The barrier kinds follow the order of the first six methods: 0x44 gives 4, 0x378 gives 0,
    // 0x3DF gives 1, 0x3DD gives 2, and 0x509 and 0x50A both give 3.
    EXPECT_EQ(r.barriers, (std::vector<uint32_t>{4, 0, 1, 2, 3, 3}));
    EXPECT_EQ(r.textures, (std::vector<uint32_t>{ch}));
    EXPECT_EQ(r.clears, (std::vector<uint32_t>{0x3C | 2 << 6}));
    EXPECT_EQ(syncpt_read(sp), before + 1) << "only the action with bit 20 increments";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    syncpt_free(sp);
}

TEST_F(Maxwell3D, ConservativeVisibilityAsksTheRendererForOcclusionResults)
{
    use_renderer(true);
    set_visibility(2);
    const uint64_t rep = DATA + 0x40000;
    uint32_t ch = channel();
    Cmds c;
    // Resets the counter, which the renderer has to hear about. The counter report with select 21
    // is then invalidated over 16 bytes and marked for this channel, while the one-word release
    // invalidates 4 bytes and is not marked.
    m3d(c, 0x54C, {1});
    m3d(c, 0x6C0, {hi(rep), lo(rep), 0, 2 | 21u << 23});
    m3d(c, 0x6C0, {hi(rep), lo(rep + 0x10), 7, 1u << 28});
    run(ch, c);
    Recorded r = recorded();
    EXPECT_EQ(r.resets, (std::vector<uint32_t>{ch}));
    EXPECT_EQ(r.invalidated,
              (std::vector<std::pair<uint64_t, uint32_t>>{{rep, 16}, {rep + 0x10, 4}}));
    EXPECT_EQ(r.marked, (std::vector<std::pair<uint32_t, uint64_t>>{{ch, rep}}));
    // The recording renderer supplies no result of its own, so memory holds the value the engine
    // writes, 1000.
    EXPECT_EQ(qword(rep), 1000u) << "samples passed";
    EXPECT_EQ(word(rep + 0x10), 7u);
}

TEST_F(Maxwell3D, AReportAcquireParksTheChannelUntilTheWordArrives)
{
    const uint64_t sem = DATA + 0x50000, marker = DATA + 0x50010;
    // The word starts at 1 and the acquire wants 2, so the channel has to wait. The marker behind
    // it is written only when the list goes on.
    set_word(sem, 1);
    set_word(marker, 0);
    uint32_t ch = channel();
    Cmds c;
    m3d(c, 0x6C0, {hi(sem), lo(sem), 2, 1}); // acquire: wait until the word is 2
    c.sem(marker, 0x77, 2 | 1u << 24);
    // The list is submitted without a drain, since the channel cannot finish until the word
    // changes.
    submit(ch, {put(c)});
    // Gives the worker time to go wrong: a channel that did not wait would have written the marker
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(word(marker), 0u) << "went on before the word arrived";
    // The word has to be in place before the kick, so that the worker finds the 2 when it looks
    // again.
    set_word(sem, 2);
    gpu_kick();
    EXPECT_TRUE(eventually([&] { return word(marker) == 0x77u; }, 900));
}

// ---- without a renderer ----

// The block-linear position of byte x of row y, written out from the layout's definition:
// 64-byte x 8-row GOBs, blocks of 2^bh GOBs stacked down, blocks row-major.
uint64_t bl_pos(uint32_t x, uint32_t y, uint32_t width_bytes, uint32_t bh)
{
    // For byte 124 of row 9 with a width of 80 and bh 1: the GOB is column 1, row 1, and the place
    // inside it is byte 60, row 1. The surface is 2 GOBs wide, so this is block 1 and GOB 1 * 2 +
    // 1 = 3. Inside the GOB, 256 + 0 + 32 + 16 + 12 = 316, so the result is 3 * 512 + 316 = 1852.
    uint32_t gob_x = x / 64, gob_y = y / 8, in_x = x % 64, in_y = y % 8;
    uint32_t gobs_wide = (width_bytes + 63) / 64, block_h = 1u << bh;
    uint64_t block = (uint64_t)(gob_y / block_h) * gobs_wide + gob_x;
    uint64_t gob = block * block_h + gob_y % block_h;
    uint32_t in_gob =
        (in_x / 32) * 256 + (in_y / 2) * 64 + ((in_x / 16) % 2) * 32 + (in_y % 2) * 16 + in_x % 16;
    return gob * 512 + in_gob;
}

TEST_F(Maxwell3D, WithoutARendererDrawsAreCountedAndClearsDoneOnTheCpu)
{
    const uint64_t t = DATA + 0x60000;
    struct Row {
        const char *name;
        // These go to the registers of target 1. For a pitch-linear target, bit 12 of tile is set
        // and width is a pitch in bytes; for a block-linear one, width is in pixels and tile holds
        // the block height's log2 from bit 4 up.
        uint32_t format, width, height, tile, value;
        float colour[4];
        std::function<void()> check;
    };
    // The stride is in bytes and need not be a multiple of 4. A mismatch ends the lambda at the
    // first wrong pixel, and the row's later checks still run.
    auto pixels = [](uint64_t at, uint32_t stride, uint32_t w, uint32_t h, uint32_t px) {
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                ASSERT_EQ(word(at + (uint64_t)y * stride + 4 * x), px) << "pixel " << x << "," << y;
    };
    const std::vector<Row> rows = {
        {"pitch-linear RGBA8: the width register is the pitch, whole pixels per row",
         0xD5,
         18,
         3,
         1u << 12,
         0x3C,
         {1.0f, 0.5f, 0.0f, 2.0f},
         [&] {
             // A pitch of 18 bytes holds 4 whole pixels. Red 1.0 is 0xFF in the lowest byte, green
             // 0.5 rounds to 0x80, blue is 0, and alpha 2.0 is clamped to 0xFF.
             pixels(t, 18, 4, 3, 0xFF0080FFu);
             // The mask is needed because the next row starts at byte 18, so the upper half of
             // this word is already cleared pixel data.
             EXPECT_EQ(word(t + 16) & 0xFFFF, 0xA5A5u) << "the two bytes past the last pixel";
             EXPECT_EQ(word(t + 3 * 18), 0xA5A5A5A5u) << "below the last row";
         }},
        {"pitch-linear BGRA8 swaps red and blue",
         0xCF,
         8,
         2,
         1u << 12,
         0x3C,
         {1.0f, 0.0f, 0.25f, 1.0f},
         [&] { pixels(t, 8, 2, 2, 0xFFFF0040u); }},
        {"a 2-byte format clears to zero",
         0xE8,
         8,
         2,
         1u << 12,
         0x3C,
         {1, 1, 1, 1},
         [&] {
             // Two rows with a pitch of 8 bytes take 16 bytes, so the word at 16 is the first one
             // that must keep its fill.
             EXPECT_EQ(word(t), 0u);
             EXPECT_EQ(word(t + 8), 0u);
             EXPECT_EQ(word(t + 16), 0xA5A5A5A5u);
         }},
        {"no colour component bit: nothing",
         0xD5,
         8,
         2,
         1u << 12,
         0x2,
         {1, 1, 1, 1},
         [&] { EXPECT_EQ(word(t), 0xA5A5A5A5u); }},
        {"a target wider than the GPU can draw is left alone",
         0xD5,
         70000,
         2,
         0,
         0x3C,
         {1, 1, 1, 1},
         [&] { EXPECT_EQ(word(t), 0xA5A5A5A5u); }},
        {"block-linear RGBA8, 20 x 10 pixels in blocks of 2 GOBs",
         0xD5,
         20,
         10,
         1u << 4,
         0x3C,
         {0.0f, 0.0f, 1.0f, 1.0f},
         [&] {
             // 20 pixels are 80 bytes, which need two GOBs across. Ten rows reach into the second
             // GOB row, so both GOBs of a block are checked.
             for (uint32_t y = 0; y < 10; y++)
                 for (uint32_t x = 0; x < 20; x++)
                     ASSERT_EQ(word(t + bl_pos(4 * x, y, 80, 1)), 0xFFFF0000u)
                         << "pixel " << x << "," << y;
             // The padding of the first GOB row past 80 bytes stays as it was.
             EXPECT_EQ(word(t + bl_pos(80, 0, 80, 1)), 0xA5A5A5A5u);
             EXPECT_EQ(word(t + bl_pos(124, 9, 80, 1)), 0xA5A5A5A5u);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fill that none of the clears produce, so pixels left untouched can be told from
        // cleared ones.
        std::vector<uint8_t> fill(0x4000, 0xA5);
        ASSERT_EQ(mem_write(CPU + (t - GVA), fill.data(), fill.size()), 0);
        uint32_t ch = channel();
        Cmds c;
        // The colour and the target have to be set before the write to 0x674, which does the clear
        // at once.
        m3d(c, 0x360,
            {fbits(r.colour[0]), fbits(r.colour[1]), fbits(r.colour[2]), fbits(r.colour[3])});
        m3d(c, 0x200 + 16 * 1, {hi(t), lo(t), r.width, r.height, r.format, r.tile});
        // Bits 2 to 5 choose the colour components, so 0x3C is all four and 0x2 none. The target
        // number starts at bit 6, here 1 to match the registers above.
        m3d(c, 0x674, {r.value | 1 << 6});
        WorkerLog log;
        run(ch, c);
        r.check();
        if (r.width == 70000) {
            EXPECT_NE(log.text().find("gpu: a 70000x2 target is past the largest one, not "
                                      "cleared\n"),
                      std::string::npos)
                << log.text();
        }
    }
    uint32_t ch = channel();
    // The counter is global and other tests add to it, so the difference is what counts.
    uint64_t draws = g_draws.load();
    Cmds c;
    adraw(c, 0, 3, 4);
    adraw(c, 0, 3, 4 | NEXT_INSTANCE); // one instanced draw
    adraw(c, 0, 3, 5);
    // The draw after this must not be counted. That leaves the merged pair and the draw with
    // topology 5, which makes 2.
    m3d(c, 0x556, {0}); // rendering off: not counted
    adraw(c, 0, 3, 6);
    m3d(c, 0x42B, {0}); // draw texture: nothing
    run(ch, c);
    EXPECT_EQ(g_draws.load() - draws, 2u);
    // With no renderer the blit reports 0 and is expected to do so without using its null
    // arguments.
    EXPECT_EQ(r3d_blit(nullptr, nullptr, 0, 0, 1, 1, 0, 0, 1, 1), 0);
}

} // namespace
