// Guest buffers mirrored into Vulkan buffers, and the write clock, on lavapipe (headless
// renderer, validation on), in each write-tracking mode: on (the kernel's write watching),
// off (a scan that fails after the probe) and KIV_NO_WW (no watching from the start). Each
// mode is a run of its own (a child process of this program).
//
// For every row the bytes the GPU sees (read back through a copy recorded right after the
// request) equal guest memory when the request was made, even though the guest range is
// overwritten before the GPU runs; the guest reads (copies) and the uploads are counted, so
// an unchanged range is shown not to be copied again; the write clock answers exactly for
// the pages written; unsound ranges are refused with nothing bound.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "child_run.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/buffers.h"
#include "renderer_env.h"

namespace {

using namespace rtest;

enum Mode { ON, OFF, NOWW };
Mode g_mode;

const char *mode_arg(void)
{
    return getenv("TROQ_BUF_MODE");
}

// The "off" mode's scan: the probe succeeds, every later scan fails.
int failing_scan(void *base, uint64_t size, void (*)(void *, uint8_t *, uint64_t), void *)
{
    return base == g_mem && size == 4096 ? 0 : -1;
}

class VkBufferChild : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        const char *m = mode_arg();
        if (!m)
            return;
        g_mode = !strcmp(m, "off") ? OFF : !strcmp(m, "noww") ? NOWW : ON;
        if (g_mode == NOWW)
            setenv("KIV_NO_WW", "1", 1);
        renderer_start("buffer test");
        if (g_mode == OFF)
            g_vk_ww_scan = failing_scan;
    }
    void SetUp() override
    {
        if (!mode_arg())
            GTEST_SKIP() << "run by VkBuffers only";
        vk_lock();
    }
    void TearDown() override
    {
        if (!mode_arg())
            return;
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

std::vector<uint8_t> guest(uint64_t gva, uint64_t n)
{
    std::vector<uint8_t> b(n);
    EXPECT_EQ(mem_read(b.data(), GUEST + (gva - GVA), n), 0);
    return b;
}

void fill(uint64_t gva, uint64_t n, uint32_t seed)
{
    std::vector<uint8_t> b(n);
    for (uint64_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 31 + seed * 7 + (i >> 9));
    put(gva, b.data(), n);
}

// Readbacks of what the GPU saw, checked once the GPU has run.
struct Seen {
    const uint8_t *p;
    VkmAlloc *mem;
    uint64_t off;
    std::vector<uint8_t> want;
    std::string what;
};
std::vector<Seen> g_seen;

void record_view(VkBuffer b, uint64_t off, std::vector<uint8_t> want, std::string what)
{
    VkBuffer back;
    uint64_t boff;
    VkmAlloc *mem;
    const uint8_t *p = (const uint8_t *)vk_stage_back(want.size(), &back, &boff, &mem);
    ASSERT_NE(p, nullptr);
    VkBufferCopy c{off, boff, want.size()};
    vkCmdCopyBuffer(vk_cmd(), b, back, 1, &c);
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(vk_cmd(), &di);
    g_seen.push_back({p, mem, boff, std::move(want), std::move(what)});
}

void check_seen(void)
{
    vk_finish();
    for (const Seen &s : g_seen) {
        ASSERT_TRUE(VK_OK(vkm_invalidate(g_vk.vma, s.mem, s.off, s.want.size())));
        EXPECT_EQ(memcmp(s.p, s.want.data(), s.want.size()), 0) << s.what;
    }
    g_seen.clear();
}

struct Count {
    uint64_t reads, uploads;
};
Count counted(void)
{
    return {g_vk_buf.copies, g_vk_buf.staged + g_vk_buf.owned};
}

// A request whose result the GPU's view is checked against guest memory of now.
Count use(uint64_t gva, uint64_t len, bool strict, const std::string &what)
{
    Count before = counted();
    std::vector<uint8_t> now = guest(gva, len);
    VkBuffer b = VK_NULL_HANDLE;
    uint64_t off = 0;
    int ok = strict ? vk_buf_get_strict(gva, len, &b, &off) : vk_buf_get(gva, len, &b, &off);
    EXPECT_EQ(ok, 1) << what;
    if (ok)
        record_view(b, off, now, what);
    Count after = counted();
    return {after.reads - before.reads, after.uploads - before.uploads};
}

// The next submission in a new memory epoch, as after a present.
void next_submission(bool new_epoch = true)
{
    vk_cmd();
    vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    if (new_epoch)
        g_vk_epoch.fetch_add(1);
}

constexpr uint64_t DATA = GVA + 0x100000;

enum Change { NONE, CPU_BYTE, CPU_SAME, CPU_OUTSIDE, GPU_WRITE, CHANGED_HOOK };

TEST_F(VkBufferChild, RangesMirrorGuestMemoryAndUnchangedOnesAreNotCopiedAgain)
{
    struct Row {
        const char *name;
        uint64_t off, len;
        Change change;
        bool strict;
        // Guest reads and uploads at the measured use, with tracking on / off.
        uint64_t reads_on, reads_off;
        bool upload;
    };
    const std::vector<Row> rows = {
        {"one page, unchanged", 0, 4096, NONE, false, 0, 1, false},
        {"three pages, a byte written in the middle one", 0, 3 * 4096, CPU_BYTE, false, 1, 1, true},
        {"a byte rewritten with its own value", 0, 8192, CPU_SAME, false, 1, 1, false},
        {"a write on the page after the range", 0, 5000, CPU_OUTSIDE, false, 0, 1, false},
        {"the emulated GPU writes the range within one epoch", 0, 4096, GPU_WRITE, false, 1, 1,
         true},
        {"guest memory reports the range changed", 0, 4096, CHANGED_HOOK, false, 1, 1, false},
        {"strict, unchanged", 0, 4096, NONE, true, 0, 1, false},
        {"strict, a byte written", 0, 4096, CPU_BYTE, true, 1, 1, true},
        {"an unaligned start and length, a byte written", 100, 700, CPU_BYTE, false, 1, 1, true},
    };
    bool tracking = g_mode == ON;
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.name);
        const uint64_t gva = DATA + i * 0x40000 + r.off;
        fill(gva, r.len, (uint32_t)i);
        // Four uses: the range moves into a buffer of its own after two identical checks, and
        // the fourth sees the fill's writes through the clock once.
        for (int k = 0; k < 4; k++) {
            next_submission();
            use(gva, r.len, r.strict, std::string(r.name) + ": warm-up use");
        }
        next_submission(r.change != GPU_WRITE);
        uint64_t mid = gva + r.len / 2;
        uint8_t byte = guest(mid, 1)[0];
        switch (r.change) {
        case NONE: break;
        case CPU_BYTE: put(mid, &(byte = (uint8_t)(byte + 1)), 1); break;
        case CPU_SAME: put(mid, &byte, 1); break;
        case CPU_OUTSIDE: put(((gva + r.len + 4095) & ~4095ull) + 16, &byte, 1); break;
        case GPU_WRITE: gmem_w32(gva + 8, 0xDEADBEEF); break;
        case CHANGED_HOOK: gpu_mem_changed(GUEST + (gva - GVA), r.len); break;
        }
        Count c = use(gva, r.len, r.strict, std::string(r.name) + ": measured use");
        EXPECT_EQ(c.reads, tracking ? r.reads_on : r.reads_off) << "guest reads";
        EXPECT_EQ(c.uploads, r.upload ? r.len : 0) << "uploaded bytes";
        Count again = use(gva, r.len, r.strict, std::string(r.name) + ": same submission");
        EXPECT_EQ(again.reads, 0u) << "a second request in one submission";
        // Later writes do not reach what was recorded.
        std::vector<uint8_t> junk(r.len, 0x5C);
        put(gva, junk.data(), r.len);
        check_seen();
    }
}

TEST_F(VkBufferChild, WithoutTrackingLargeStableRangesAreTrustedForSevenEpochs)
{
    if (g_mode == ON)
        GTEST_SKIP() << "the clock answers instead";
    const uint64_t gva = DATA + 0x300000, len = 0x10000;
    fill(gva, len, 99);
    uint64_t reads = 0;
    for (int k = 0; k < 17; k++) { // stable 16 after the seventeenth identical check
        next_submission();
        reads += use(gva, len, false, "building stability").reads;
    }
    EXPECT_EQ(reads, 17u);
    for (int e = 1; e <= 7; e++) {
        next_submission();
        EXPECT_EQ(use(gva, len, false, "trusted").reads, 0u) << "epoch " << e;
    }
    next_submission();
    EXPECT_EQ(use(gva, len, false, "checked again").reads, 1u);
    check_seen();
}

TEST_F(VkBufferChild, UnusedEntriesLeaveAfterSixHundredPresents)
{
    const uint64_t e = DATA + 0x320000, g = DATA + 0x330000, len = 4096;
    fill(e, len, 1);
    fill(g, len, 2);
    next_submission();
    EXPECT_EQ(use(e, len, false, "e").reads, 1u);
    EXPECT_EQ(use(g, len, false, "g").reads, 1u);
    for (int p = 1; p <= 661; p++) {
        g_vk_present++; // as the present path counts them
        vk_buf_frame();
        if (p % 300 == 0) {
            EXPECT_EQ(use(g, len, false, "g kept in use").reads, 0u);
        }
    }
    EXPECT_EQ(use(e, len, false, "e again").reads, 1u) << "swept: a new entry";
    EXPECT_EQ(use(g, len, false, "g again").reads, 0u) << "used within 600 presents";
    check_seen();
}

TEST_F(VkBufferChild, UnsoundRangesAreRefusedWithNothingBound)
{
    const uint64_t limit = g_vk.props.limits.maxStorageBufferRange;
    struct Row {
        const char *name;
        uint64_t gva, len;
    };
    const std::vector<Row> rows = {
        {"empty", DATA, 0},
        {"wrapping the 64-bit space", 0xFFFFFFFFFFFFFF00ull, 0x200},
        {"crossing into an unmapped GPU page", GVA + SIZE - 4096, 8192},
        {"wholly unmapped", GVA + SIZE + 0x10000, 64},
        {"longer than a storage buffer may be", GVA, limit + 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Count before = counted();
        uint64_t refused = g_vk_buf.refused;
        VkBuffer b = (VkBuffer)(uintptr_t)0x1234;
        uint64_t off = 77;
        EXPECT_EQ(vk_buf_get(r.gva, r.len, &b, &off), 0);
        EXPECT_EQ(vk_buf_get_strict(r.gva, r.len, &b, &off), 0);
        EXPECT_EQ(b, (VkBuffer)(uintptr_t)0x1234) << "nothing bound";
        EXPECT_EQ(off, 77u);
        EXPECT_EQ(counted().reads, before.reads) << "nothing read";
        EXPECT_EQ(g_vk_buf.refused, refused + 2);
    }
    // Uncached copies: address 0 is zeros (16 bytes for an empty range), else guest bytes.
    VkBuffer b;
    uint64_t off;
    ASSERT_EQ(vk_buf_copy(0, 0, &b, &off), 1);
    record_view(b, off, std::vector<uint8_t>(16, 0), "zeros");
    fill(DATA + 0x340000, 300, 5);
    ASSERT_EQ(vk_buf_copy(DATA + 0x340000, 300, &b, &off), 1);
    record_view(b, off, guest(DATA + 0x340000, 300), "an uncached copy");
    check_seen();
}

TEST_F(VkBufferChild, TheWriteClockBumpsExactlyForWrittenPages)
{
    const uint64_t w = DATA + 0x380000;
    const uint8_t *host = g_mem + GUEST + (w - GVA);
    int unknown = g_mode == ON ? 0 : -1;
    auto page = [&](uint32_t i, uint32_t since) {
        return vk_written_since(host + 4096ull * i, 4096, since);
    };
    fill(w, 8 * 4096, 3);
    vk_written_since(host, 8 * 4096, 0); // the fill's writes are seen once
    uint32_t since = vk_ww_now();
    uint8_t x = 1;
    put(w + 4096 + 10, &x, 1);
    put(w + 3 * 4096 + 4095, &x, 1);
    gpu_mem_changed(GUEST + (w - GVA) + 5 * 4096, 100);
    const int want[8] = {0, 1, 0, 1, 0, 1, 0, 0};
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(page(i, since), g_mode == ON ? want[i] : -1) << "page " << i;
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(page(i, vk_ww_now()), unknown) << "page " << i << ", asked again";

    // Changed ranges past the 32 the clock keeps: the last one grows to cover the rest.
    const uint64_t r = DATA + 0x3A0000;
    const uint8_t *rh = g_mem + GUEST + (r - GVA);
    vk_written_since(rh, 100 * 4096, 0);
    since = vk_ww_now();
    for (uint32_t k = 0; k < 40; k++)
        gpu_mem_changed(GUEST + (r - GVA) + (10 + 2 * k) * 4096ull, 1);
    struct {
        uint32_t page;
        int written;
    } pages[] = {{10, 1}, {11, 0}, {70, 1}, {71, 0}, {72, 1}, {73, 1}, {80, 1}, {88, 1}, {89, 0}};
    for (const auto &p : pages)
        EXPECT_EQ(vk_written_since(rh + 4096ull * p.page, 4096, since),
                  g_mode == ON ? p.written : -1)
            << "page " << p.page;

    const char *line = g_mode == ON    ? "vulkan: write tracking on (caches skip unchanged memory)"
                       : g_mode == OFF ? "vulkan: write tracking failed, caches check contents"
                                       : "vulkan: no write tracking (caches check contents)";
    EXPECT_NE(g_env->log().find(line), std::string::npos) << g_env->log();
    EXPECT_EQ(vk_ww_state(), g_mode == ON ? 1 : 0);
}

TEST(VkBuffers, EveryWriteTrackingMode)
{
    for (const char *mode : {"on", "off", "noww"}) {
        SCOPED_TRACE(mode);
        ChildResult r = child_run("VkBufferChild.*", {{"TROQ_BUF_MODE", mode}});
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_NE(r.text.find("[  PASSED  ]"), std::string::npos) << r.text;
    }
}

} // namespace
