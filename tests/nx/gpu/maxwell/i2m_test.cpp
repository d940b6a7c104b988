// Inline-to-memory transfers sent through the GPU worker on the inline-to-memory engine:
// linear runs of any length, pitch-linear lines, block-linear surfaces, destinations that
// cross into a page mapped elsewhere or into an unmapped one, the write generations of the
// pages they touch, and transfers refused or overfed.
#include <string.h>

#include <vector>

#include "nx/gpu/gpu_fixture.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/write_pages.h"

namespace {

using namespace gputest;

constexpr uint64_t P = 0x1000;
// A GPU range of its own: page 0 -> guest X, page 1 -> guest Y (not next to X), page 2
// unmapped, page 3 -> guest X + 1 page.
constexpr uint64_t SPLIT = 0xC00000000, X = CPU + 0x300000, Y = CPU + 0x380000;

// The tests fill the members by position, so their order matters: {6, 3, dst, 16} is three lines
// of 6 bytes with a pitch of 16. linear starts at 1, so a block-linear transfer has to set it to
// 0.
struct Transfer {
    uint32_t line_len, lines;
    uint64_t addr;
    uint32_t pitch = 0, block = 0, width = 0, height = 0, z = 0, x = 0, y = 0;
    uint32_t linear = 1;
};

// The transfer's methods on the inline-to-memory engine (subchannel 2), data as words.
Cmds i2m(const Transfer &t, const std::vector<uint8_t> &data, size_t extra_words = 0)
{
    Cmds c;
    // The twelve words go to methods 0x60 to 0x6B in this order, with 0x68 fixed at 0, so a word
    // added or dropped here would shift the ones after it. The layout word at 0x6C and the data at
    // 0x6D follow once the geometry is in place.
    c.inc(2, 0x60,
          {t.line_len, t.lines, (uint32_t)(t.addr >> 32), (uint32_t)t.addr, t.pitch, t.block,
           t.width, t.height, 0, t.z, t.x, t.y});
    c.inc(2, 0x6C, {t.linear});
    // The data is rounded up to whole words, so 10 bytes give 3 words. The two spare bytes and the
    // extra words hold 0xFF, which differs from the 0xEE left by clear(), so a byte written past
    // the length shows up in the comparison.
    std::vector<uint32_t> w((data.size() + 3) / 4 + extra_words, 0xFFFFFFFF);
    memcpy(w.data(), data.data(), data.size());
    if (!w.empty())
        c.non_inc(2, 0x6D, w);
    return c;
}

// Because 7 is odd, the values run through all 256 bytes before they repeat, so data landing a few
// bytes off does not match.
std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

class InlineToMemory : public Gpu {
  protected:
    static void SetUpTestSuite()
    {
        Gpu::SetUpTestSuite();
        pm_lock(&nv.aslock);
        ASSERT_EQ(gmmu_map(SPLIT, X, P), 0);
        ASSERT_EQ(gmmu_map(SPLIT + P, Y, P), 0);
        ASSERT_EQ(gmmu_map(SPLIT + 3 * P, X + P, P), 0);
        pm_unlock(&nv.aslock);
    }
    // Guest memory at guest address a, filled with 0xEE first by clear().
    static std::vector<uint8_t> guest(uint64_t a, size_t n)
    {
        std::vector<uint8_t> v(n);
        EXPECT_EQ(mem_read(v.data(), a, n), 0);
        return v;
    }
    static void clear(uint64_t a, size_t n)
    {
        std::vector<uint8_t> v(n, 0xEE);
        EXPECT_EQ(mem_write(a, v.data(), n), 0);
    }
    // The tests read guest memory as soon as this returns, so the drain has to stay last. A failed
    // ASSERT_TRUE leaves this function alone; the calling test still goes on to its own checks.
    void run(const Cmds &c)
    {
        uint32_t ch = channel();
        submit(ch, {put(c)});
        ASSERT_TRUE(drain({ch}));
    }
};

TEST_F(InlineToMemory, LinearAndPitchTransfers)
{
    // One byte under two addresses: dst is what the engine is given, cpu is the guest address at
    // the same offset from CPU as dst has from GVA.
    const uint64_t dst = DATA + 0x10000, cpu = CPU + (dst - GVA);
    struct Case {
        const char *name;
        Transfer t;
        std::vector<std::pair<uint32_t, uint32_t>> runs; // (offset, length) of written bytes
    } cases[] = {
        {"a run of 10 bytes", {10, 1, dst}, {{0, 10}}},
        {"one byte", {1, 0, dst}, {{0, 1}}},
        {"three lines 16 bytes apart", {6, 3, dst, 16}, {{0, 6}, {16, 6}, {32, 6}}},
        {"a pitch equal to the line is one run", {5, 3, dst, 5}, {{0, 15}}},
        {"no pitch is one run", {5, 2, dst, 0}, {{0, 10}}},
        {"a block-linear line of no width is one run",
         {7, 1, dst, 0, 0x20, 0, 0, 0, 0, 0, 0},
         {{0, 7}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A line count of 0 still moves one line: the "one byte" row sends {1, 0} and expects a
        // single byte to be written.
        uint32_t total = c.t.line_len * std::max<uint32_t>(c.t.lines, 1);
        std::vector<uint8_t> data = bytes(total, 3);
        clear(cpu, 64);
        // Taken after clear() and before the transfer, so the dirty queries below concern what the
        // transfer wrote.
        uint64_t g0 = gpu_mem_generation();
        run(i2m(c.t, data));
        std::vector<uint8_t> want(64, 0xEE);
        uint32_t from = 0;
        for (auto [off, len] : c.runs) {
            memcpy(&want[off], &data[from], len);
            from += len;
        }
        EXPECT_EQ(guest(cpu, 64), want);
        EXPECT_EQ(gpu_mem_dirty_since(g0, dst, 1), 1) << "the written page is stamped";
        EXPECT_EQ(gpu_mem_dirty_since(g0, dst + P, P), 0) << "the next page is not";
    }
}

TEST_F(InlineToMemory, BlockLinearSurfaces)
{
    const uint64_t dst = DATA + 0x20000, cpu = CPU + (dst - GVA);
    struct Case {
        const char *name;
        uint32_t line_len, lines, width, height, x, y, block;
    } cases[] = {
        {"a 32 x 4 patch inside a GOB", 32, 4, 64, 8, 8, 2, 0},
        {"lines crossing GOBs and 16-byte pieces", 70, 9, 128, 32, 5, 6, 0x10},
        {"one line with a destination width", 40, 1, 256, 16, 30, 3, 0x20},
        {"no destination height: the line count", 20, 12, 64, 0, 0, 0, 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t{c.line_len, c.lines, dst, 0, c.block, c.width, c.height, 0, c.x, c.y};
        // Transfer starts out linear, and without this the surface geometry would not be under
        // test.
        t.linear = 0;
        std::vector<uint8_t> data = bytes((size_t)c.line_len * c.lines, 11);
        clear(cpu, 0x4000);
        run(i2m(t, data));
        std::vector<uint8_t> want(0x4000, 0xEE);
        // The block height is a log2 in bits 4 to 7, so 0x10 means blocks of 2 GOBs. A height of 0
        // falls back to the line count, as the last row expects.
        uint32_t bh = (c.block >> 4) & 15, h = c.height ? c.height : c.lines;
        // x counts bytes, not pixels. In the second row, bytes 5 to 74 pass the 64-byte GOB edge
        // and rows 6 to 14 pass the 8-row edge, so both crossings are covered.
        for (uint32_t y = 0; y < c.lines; y++)
            for (uint32_t x = 0; x < c.line_len; x++)
                want[bl_offset(c.x + x, c.y + y, 0, c.width, h, bh, 0)] = data[y * c.line_len + x];
        EXPECT_EQ(guest(cpu, 0x4000), want);
    }
}

TEST_F(InlineToMemory, DestinationsAcrossScatteredAndUnmappedPages)
{
    clear(X, 2 * P);
    clear(Y, P);
    std::vector<uint8_t> data = bytes(3 * P, 5);
    uint64_t g0 = gpu_mem_generation();
    // The 0x3000 bytes start in the middle of page 0. They split into 0x800 for page 0, 0x1000 for
    // page 1, 0x1000 for the unmapped page 2 and 0x800 for page 3, whose data therefore starts at
    // source offset 0x2800.
    run(i2m({3 * P, 1, SPLIT + 0x800}, data));
    std::vector<uint8_t> x = guest(X, 2 * P), y = guest(Y, P);
    EXPECT_EQ(memcmp(&x[0x800], &data[0], 0x800), 0) << "page 0 -> X";
    EXPECT_EQ(memcmp(&y[0], &data[0x800], P), 0) << "page 1 -> Y, mapped elsewhere";
    EXPECT_EQ(memcmp(&x[P], &data[0x800 + 2 * P], 0x800), 0) << "page 3 -> X + 1 page";
    for (size_t i = 0x800; i < P; i++)
        ASSERT_EQ(x[P + i], 0xEE) << "past the transfer";
    for (uint64_t page = 0; page < 4; page++)
        EXPECT_EQ(gpu_mem_dirty_since(g0, SPLIT + page * P, 1), 1)
            << "page " << page << ", the unmapped one too, is stamped";
    EXPECT_EQ(gpu_mem_dirty_since(g0, SPLIT + 4 * P, P), 0);
}

TEST_F(InlineToMemory, RefusedAndOverfedTransfers)
{
    const uint64_t dst = DATA + 0x30000, cpu = CPU + (dst - GVA);
    clear(cpu, 64);
    WorkerLog log;
    // 0x4000001 bytes: refused, its data words ignored.
    run(i2m({0x4000001, 1, dst}, bytes(16, 1)));
    EXPECT_EQ(guest(cpu, 64), std::vector<uint8_t>(64, 0xEE));
    // Words past the expected length are dropped.
    run(i2m({6, 1, dst}, bytes(6, 40), 3));
    // The six bytes fill two words and three more follow, so the engine receives five words for a
    // transfer that needs two.
    std::vector<uint8_t> want(64, 0xEE);
    std::vector<uint8_t> d = bytes(6, 40);
    memcpy(want.data(), d.data(), 6);
    EXPECT_EQ(guest(cpu, 64), want);
    // A block 64 GOBs high is taken as 32.
    Transfer big{64, 2, dst, 0, 0x60, 64, 512};
    big.linear = 0;
    clear(cpu, 0x8000);
    run(i2m(big, bytes(128, 9)));
    // Row 0, byte 0 sits at offset 0 whatever the block height, so this byte shows that the
    // transfer went through; the cap itself is checked through the log.
    EXPECT_EQ(guest(cpu, 1)[0], bytes(1, 9)[0]);
    std::string text = log.text();
    // The total is printed in hexadecimal and the line length in decimal: 0x4000001 is 67108865.
    EXPECT_NE(text.find("gpu: inline-to-memory of 4000001 bytes (1 lines of 67108865) ignored\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("gpu: inline-to-memory block height 6 and depth 0 (log2) taken as at most 5\n"),
        std::string::npos)
        << text;
}

} // namespace
