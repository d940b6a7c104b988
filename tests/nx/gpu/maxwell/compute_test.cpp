// The compute engine through the GPU worker: QMD fields and their limits, a launch handed
// to the renderer with the QMD and code region it read, report releases and inline-to-memory
// transfers on the compute class, and the diagnostic capture of each new program.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "nx/gpu/gpu_fixture.h"
#include "nx/gpu/maxwell/compute.h"
#include "nx/gpu/pushbuf.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

namespace {

using namespace gputest;

constexpr uint32_t SUB = 1; // the compute class's subchannel in these tests

// Guards g_launches: the dispatch callback appends on the GPU worker while the test bodies read
// and clear on their own thread.
std::mutex g_disp_lk;
struct Launch {
    std::vector<uint32_t> qmd;
    uint64_t code;
};
std::vector<Launch> g_launches;

// Stands in for a real renderer: dispatch copies the QMD's words instead of keeping the pointer,
// so a test can compare them after the callback has returned.
Renderer g_disp_renderer = {
    .name = "recording",
    .dispatch =
        [](GpuChannel *, const uint32_t *qmd, uint64_t code) {
            std::lock_guard<std::mutex> g(g_disp_lk);
            g_launches.push_back({std::vector<uint32_t>(qmd, qmd + QMD_WORDS), code});
        },
};

// The defaults describe a 1x1x1 grid of 1x1x1 blocks with no constant buffers; a test sets just
// the fields it cares about.
struct QmdSpec {
    uint32_t prog_off = 0;
    uint32_t grid[3] = {1, 1, 1}, block[3] = {1, 1, 1};
    uint32_t shared = 0, cb_mask = 0;
    uint64_t cb_addr[8] = {};
    uint32_t cb_size_field[8] = {};
};

// Packs the fields by hand, independently of qmd_decode, so the two check each other. Grid {2, 3,
// 1} gives w[12] = 2 and w[13] = 0x10003; block {8, 8, 1} gives w[18] = 0x80000 and w[19] =
// 0x10008.
std::vector<uint32_t> qmd_words(const QmdSpec &s)
{
    std::vector<uint32_t> w(QMD_WORDS, 0);
    w[8] = s.prog_off;
    w[12] = s.grid[0];
    w[13] = s.grid[1] | s.grid[2] << 16;
    w[17] = s.shared;
    w[18] = s.block[0] << 16;
    w[19] = s.block[1] | s.block[2] << 16;
    w[20] = s.cb_mask;
    for (int i = 0; i < 8; i++) {
        w[29 + 2 * i] = (uint32_t)s.cb_addr[i];
        // Address bits 32 to 39 share this word with the size field, which starts at bit 15.
        // Address 0xAB12345678 with size field 0x100 becomes the words 0x12345678 and 0x8000AB.
        w[30 + 2 * i] = (uint32_t)(s.cb_addr[i] >> 32 & 0xFF) | s.cb_size_field[i] << 15;
    }
    return w;
}

TEST(Qmd, FieldsAndLimits)
{
    QmdSpec s;
    s.prog_off = 0x1234;
    // Values that fill their fields, so that a decoder masking off too many bits loses some of
    // them: 31 bits for the first grid size, 16 for the second, 18 for shared.
    s.grid[0] = 0x7FFFFFFF, s.grid[1] = 0xFFFF, s.grid[2] = 3;
    s.block[0] = 8, s.block[1] = 8, s.block[2] = 2;
    s.shared = 0x3FFFF;
    s.cb_mask = 0xA5;
    s.cb_addr[0] = 0xAB12345678ull;
    s.cb_size_field[0] = 0x100;
    s.cb_size_field[1] = 0;       // counts as 64 KiB
    s.cb_size_field[2] = 0x10000; // the largest size
    s.cb_size_field[3] = 0x10001; // above it: capped
    s.cb_size_field[4] = 0x1FFFF;
    std::vector<uint32_t> w = qmd_words(s);
    w[12] |= 0x80000000; // bits outside the fields are ignored
    w[17] |= 0xFFFC0000;
    w[20] |= 0xFF00;
    Qmd q;
    qmd_decode(w.data(), &q);
    EXPECT_EQ(q.prog_off, 0x1234u);
    EXPECT_EQ(q.grid[0], 0x7FFFFFFFu);
    EXPECT_EQ(q.grid[1], 0xFFFFu);
    EXPECT_EQ(q.grid[2], 3u);
    EXPECT_EQ(q.block[0], 8u);
    EXPECT_EQ(q.block[1], 8u);
    EXPECT_EQ(q.block[2], 2u);
    EXPECT_EQ(q.shared, 0x3FFFFu);
    EXPECT_EQ(q.cb_mask, 0xA5u);
    EXPECT_EQ(q.cb_addr[0], 0xAB12345678ull);
    const uint32_t sizes[5] = {0x100, 0x10000, 0x10000, 0x10000, 0x10000};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(q.cb_size[i], sizes[i]) << "buffer " << i;
}

TEST(Qmd, EntryInsideTheAddressSpace)
{
    // An entry of 0 means the address was refused. Row two lands on 2^40 - 1, the last address
    // accepted, and row three one byte beyond it. In row four the 64-bit sum wraps to 3, which
    // would look valid if the sum alone were checked.
    struct Row {
        uint64_t code;
        uint32_t off;
        uint64_t entry;
    } rows[] = {
        {0x10000000, 0x100, 0x10000100},
        {(1ull << 40) - 0x100, 0xFF, (1ull << 40) - 1},
        {(1ull << 40) - 0x100, 0x100, 0}, // leaves the 40-bit space
        {~0ull - 4, 8, 0},                // wraps
        {1ull << 40, 0, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(qmd_entry(r.code, r.off), r.entry) << std::hex << r.code << "+" << r.off;
}

class Compute : public Gpu {
  protected:
    void SetUp() override
    {
        Gpu::SetUp();
        std::lock_guard<std::mutex> g(g_disp_lk);
        g_launches.clear();
    }
    void TearDown() override
    {
        // The base class goes first: it retires the channels and drains the worker, so queued
        // launches finish while the renderer and capture settings are still those of the test.
        Gpu::TearDown();
        use_renderer(false);
        // Changed on the worker itself, so the settings switch between two pieces of its work and
        // not in the middle of a launch.
        EXPECT_TRUE(on_worker([] {
            g_opt_diag = 0;
            g_exedir[0] = 0;
        }));
    }
    static void use_renderer(bool on)
    {
        EXPECT_TRUE(on_worker([on] {
            // The flag drops before the pointer changes and rises after it, so it is never up
            // while g_renderer is null or being replaced.
            g_renderer_up = 0;
            g_renderer = on ? &g_disp_renderer : nullptr;
            g_renderer_up = on ? 1 : 0;
        }));
    }
    // Takes a GPU address but writes through the CPU mapping, so gva must lie in the fixture's
    // range from GVA. A failed assertion leaves just this helper, not the calling test.
    static void put_data(uint64_t gva, const void *p, size_t n)
    {
        ASSERT_EQ(mem_write(gputest::CPU + (gva - GVA), p, n), 0);
    }
    // Binds the compute class, writes the QMD at qmd_gva, and launches it.
    static Cmds launch(uint64_t code, uint64_t qmd_gva)
    {
        Cmds c;
        c.bind(SUB, CLASS_COMPUTE);
        c.inc(SUB, COMP_CODE_HI, {(uint32_t)(code >> 32), (uint32_t)code});
        // The address goes in units of 256 bytes, so qmd_gva must be a multiple of 0x100 or its
        // low bits are lost. DATA + 0x1000 is sent as 0xB002010.
        c.inc(SUB, COMP_QMD_ADDR, {(uint32_t)(qmd_gva >> 8)});
        // Last, because the launch acts on the code region and QMD address written before it.
        c.inc(SUB, COMP_LAUNCH, {0});
        return c;
    }
    // Each call takes a new channel, so the list must bind its own class. Once drain returns true
    // the launch has been processed and its effects can be checked.
    void run(const Cmds &c)
    {
        uint32_t ch = channel();
        submit(ch, {put(c)});
        ASSERT_TRUE(drain({ch}));
    }
};

TEST_F(Compute, LaunchHandsTheQmdAndCodeRegionToTheRenderer)
{
    QmdSpec s;
    s.prog_off = 0x30;
    s.grid[0] = 4;
    s.block[0] = 64;
    std::vector<uint32_t> w = qmd_words(s);
    const uint64_t qmd_gva = DATA + 0x1000;
    put_data(qmd_gva, w.data(), QMD_BYTES);

    run(launch(DATA + 0x8000, qmd_gva)); // no renderer: nothing dispatched, nothing breaks
    {
        // Held in a scope of its own: dispatch takes the same lock on the worker, so keeping it
        // through the next run would stall the worker until drain timed out.
        std::lock_guard<std::mutex> g(g_disp_lk);
        EXPECT_TRUE(g_launches.empty());
    }
    use_renderer(true);
    run(launch(DATA + 0x8000, qmd_gva));
    std::lock_guard<std::mutex> g(g_disp_lk);
    // Exactly one: the launch made without a renderer was dropped, not kept for later.
    ASSERT_EQ(g_launches.size(), 1u);
    EXPECT_EQ(g_launches[0].code, DATA + 0x8000);
    EXPECT_EQ(g_launches[0].qmd, w);
}

TEST_F(Compute, ReportReleaseAndInlineTransfer)
{
    const uint64_t rep = DATA + 0x2000, dst = DATA + 0x2100;
    // Cleared first, so values left in guest memory cannot pass for the results.
    set_word(rep, 0);
    set_word(dst, 0);
    Cmds c;
    c.bind(SUB, CLASS_COMPUTE);
    // Release of one word: payload 0x5EED at rep.
    c.inc(SUB, COMP_QUERY_BASE, {(uint32_t)(rep >> 32), (uint32_t)rep, 0x5EED});
    c.inc(SUB, COMP_QUERY_GET, {1u << 28});
    // Four bytes inline to dst, linear.
    c.inc(SUB, COMP_I2M_BASE, {4, 1, (uint32_t)(dst >> 32), (uint32_t)dst});
    c.inc(SUB, COMP_I2M_LAUNCH, {1});
    // The data follows the launch that announced its length; this one word completes the four
    // bytes.
    c.inc(SUB, COMP_I2M_DATA, {0xC0FFEE11});
    run(c);
    EXPECT_EQ(word(rep), 0x5EEDu);
    EXPECT_EQ(word(dst), 0xC0FFEE11u);
}

// A missing file gives an empty vector, which the callers' size or content checks then report.
std::vector<uint8_t> slurp(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST_F(Compute, DiagnosticCaptureOfEachNewProgram)
{
    char tmpl[] = "/tmp/troq-compute-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/";
    ASSERT_TRUE(on_worker([dir] {
        snprintf(g_exedir, sizeof g_exedir, "%s", dir.c_str());
        g_opt_diag = 1;
        // Forgets programs captured before, so the first launch below is number 1 and its files
        // begin with c01.
        compute_capture_reset();
    }));

    // Code and a constant buffer with recognisable bytes; cb 0 has size field 0 (64 KiB)
    // and runs past the mapped range into unmapped pages, which read as zeros.
    const uint64_t code = DATA + 0x10000, cb0 = GVA + SIZE - 0x8000, cb2 = DATA + 0x4000;
    std::vector<uint8_t> prog(0x100), cbd(0x8000), cb2d(0x40);
    // Each buffer gets its own byte pattern, so contents saved under the wrong file name would not
    // match.
    for (size_t i = 0; i < prog.size(); i++)
        prog[i] = (uint8_t)(i * 3 + 1);
    for (size_t i = 0; i < cbd.size(); i++)
        cbd[i] = (uint8_t)(i * 5 + 7);
    for (size_t i = 0; i < cb2d.size(); i++)
        cb2d[i] = (uint8_t)(0xF0 - i);
    put_data(code + 0x100, prog.data(), prog.size());
    put_data(cb0, cbd.data(), cbd.size());
    put_data(cb2, cb2d.data(), cb2d.size());

    QmdSpec s;
    s.prog_off = 0x100;
    s.grid[0] = 2, s.grid[1] = 3, s.grid[2] = 1;
    s.block[0] = 8, s.block[1] = 8, s.block[2] = 1;
    s.shared = 0x400;
    // Bits 0 and 2: buffer 1 is disabled and must leave no file.
    s.cb_mask = 0x05;
    s.cb_addr[0] = cb0;
    s.cb_addr[2] = cb2;
    s.cb_size_field[2] = 0x40;
    std::vector<uint32_t> w = qmd_words(s);
    const uint64_t qmd_gva = DATA + 0x3000;
    put_data(qmd_gva, w.data(), QMD_BYTES);

    WorkerLog log;
    run(launch(code, qmd_gva)); // no renderer is up: the capture is still taken
    run(launch(code, qmd_gva)); // the same entry again: skipped

    namespace fs = std::filesystem;
    fs::path cap = fs::path(dir) / "captures" / "compute";
    std::vector<uint8_t> q = slurp(cap / "c01_qmd.bin");
    ASSERT_EQ(q.size(), QMD_BYTES);
    EXPECT_EQ(memcmp(q.data(), w.data(), QMD_BYTES), 0);
    // The capture starts at the entry point, code + 0x100, not at the code region's base, hence
    // the comparison from the file's first byte.
    std::vector<uint8_t> cs = slurp(cap / "c01_cs.bin");
    ASSERT_EQ(cs.size(), 65536u);
    EXPECT_TRUE(std::equal(prog.begin(), prog.end(), cs.begin()));
    std::vector<uint8_t> c0 = slurp(cap / "c01_cb0.bin");
    ASSERT_EQ(c0.size(), 65536u);
    EXPECT_TRUE(std::equal(cbd.begin(), cbd.end(), c0.begin()));
    EXPECT_TRUE(std::all_of(c0.begin() + cbd.size(), c0.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(slurp(cap / "c01_cb2.bin"), cb2d);
    EXPECT_FALSE(fs::exists(cap / "c01_cb1.bin"));
    EXPECT_FALSE(fs::exists(cap / "c02_qmd.bin"));
    EXPECT_NE(log.text().find("compute 1: grid 2x3x1, block 8x8x1, shared 1024 bytes, cbufs 05 "
                              "(saved in captures/compute)\n"),
              std::string::npos)
        << log.text();

    // 32 distinct programs at most: entries 2..33 after the first, the last one not kept.
    Cmds c;
    // The QMDs stay apart because all 32 launches go into a single submission. From i = 16 they
    // overwrite cb2 at DATA + 0x4000, which is harmless as its capture has been checked and
    // cb_mask is now 0.
    for (uint32_t i = 1; i <= 32; i++) {
        s.prog_off = 0x100 + 0x100 * i;
        s.cb_mask = 0;
        std::vector<uint32_t> wi = qmd_words(s);
        put_data(qmd_gva + 0x100 * i, wi.data(), QMD_BYTES);
        Cmds l = launch(code, qmd_gva + 0x100 * i);
        c.w.insert(c.w.end(), l.w.begin(), l.w.end());
    }
    run(c);
    // The first program and i = 1 to 31 make 32; i = 32 would be the 33rd.
    EXPECT_TRUE(fs::exists(cap / "c32_qmd.bin"));
    EXPECT_FALSE(fs::exists(cap / "c33_qmd.bin"));
    fs::remove_all(tmpl);
}

} // namespace
