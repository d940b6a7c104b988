// Deferred releases on lavapipe (headless renderer, validation on) over a GPU side of the
// test's own: guest memory behind a small page table and 256 syncpoint counters. A long GPU
// job (gigabytes of fills, then a marker written into host memory) goes first; every write
// and increment queued behind it must find the marker already there when it is performed.
#include "nx/gpu/vk/vk.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/vk_env.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

namespace {

// The GPU side: GPU pages 0x100..0x11F map guest pages 0..31, GPU page 0x800 aliases guest
// page 3 and GPU page 0 maps guest page 10. Guest addresses start at 0x10000000.
constexpr uint64_t GUEST = 0x10000000, PAGE = 4096;
uint8_t g_guest[32 * PAGE];
std::atomic<uint32_t> g_sp[256];
std::atomic<int> g_queued;

uint64_t translate(uint64_t gva)
{
    uint64_t p = gva / PAGE, off = gva % PAGE;
    if (p >= 0x100 && p < 0x120)
        return GUEST + (p - 0x100) * PAGE + off;
    if (p == 0x800)
        return GUEST + 3 * PAGE + off;
    if (p == 0)
        return GUEST + 10 * PAGE + off;
    return 0;
}

// What was performed, in order, and whether the job's marker was there each time.
std::mutex g_log_lock;
std::vector<std::string> g_done;
std::atomic<int> g_early{0};
const volatile uint32_t *g_marker; // host-visible memory the job writes last
VkmAlloc *g_marker_mem;

bool marker_set(void)
{
    if (!g_marker)
        return true;
    vkm_invalidate(g_vk.vma, g_marker_mem, 0, VK_WHOLE_SIZE);
    return *g_marker == 0x600DF00D;
}

void io_write(uint64_t gva, const void *data, uint64_t len)
{
    if (!marker_set())
        g_early++;
    for (uint64_t i = 0; i < len; i++)
        if (uint64_t cpu = translate(gva + i))
            g_guest[cpu - GUEST] = ((const uint8_t *)data)[i];
    std::lock_guard<std::mutex> g(g_log_lock);
    g_done.push_back("w" + std::to_string(gva));
}

void io_incr(uint32_t id)
{
    if (!marker_set())
        g_early++;
    g_sp[id % 256]++;
    std::lock_guard<std::mutex> g(g_log_lock);
    g_done.push_back("i" + std::to_string(id));
}

uint32_t io_read(uint32_t id)
{
    return g_sp[id % 256].load();
}

std::unique_ptr<VkEnv> g_env;
VkBuffer g_big, g_marker_buf;
VkmAlloc *g_big_mem;

class VkRelease : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        g_env = std::make_unique<VkEnv>(false);
        g_vk_release_io = {io_write, io_incr, io_read, translate, &g_queued};
        g_opt_headless = 1;
        video_init("release test");
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = 128ull << 20;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        ASSERT_TRUE(VK_OK(vkm_create_buffer(g_vk.vma, &bi, VKM_DEVICE, &g_big, &g_big_mem)));
        bi.size = 256;
        ASSERT_TRUE(
            VK_OK(vkm_create_buffer(g_vk.vma, &bi, VKM_READBACK, &g_marker_buf, &g_marker_mem)));
        g_marker = (const volatile uint32_t *)g_marker_mem->map;
        // No job before the first one: its marker counts as there.
        *(volatile uint32_t *)g_marker = 0x600DF00D;
        vkm_flush(g_vk.vma, g_marker_mem, 0, VK_WHOLE_SIZE);
    }
    void SetUp() override
    {
        vk_lock();
        vk_finish();
        vk_release_drain();
        vk_unlock();
        std::lock_guard<std::mutex> g(g_log_lock);
        g_done.clear();
        g_early = 0;
    }
    void TearDown() override
    {
        vk_lock();
        vk_finish();
        vk_release_drain();
        vk_unlock();
        EXPECT_EQ(vk_release_queued(), 0u);
        EXPECT_EQ(g_queued.load(), 0);
        EXPECT_EQ(g_early.load(), 0) << "a release was performed before the GPU job it follows";
        EXPECT_NO_VALIDATION(*g_env);
    }

    // Records a job that takes the GPU a while and ends by writing the marker.
    static void long_job(void)
    {
        vk_lock();
        VkCommandBuffer cb = vk_cmd();
        VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        mb.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
        mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
        mb.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vkCmdFillBuffer(cb, g_marker_buf, 0, VK_WHOLE_SIZE, 0);
        vkCmdPipelineBarrier2(cb, &di);
        for (int i = 0; i < 12; i++) {
            vkCmdFillBuffer(cb, g_big, 0, VK_WHOLE_SIZE, (uint32_t)i);
            vkCmdPipelineBarrier2(cb, &di);
        }
        vkCmdFillBuffer(cb, g_marker_buf, 0, VK_WHOLE_SIZE, 0x600DF00D);
        mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        vkCmdPipelineBarrier2(cb, &di);
        vk_unlock();
    }
};

bool within_10s(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

uint32_t guest32(uint64_t gva)
{
    uint32_t v;
    memcpy(&v, g_guest + (translate(gva) - GUEST), 4);
    return v;
}

TEST_F(VkRelease, WithNothingOutstandingAReleaseIsVisibleAtOnce)
{
    const uint32_t v = 0xA1A2A3A4;
    const uint32_t sp = g_sp[7].load();
    vk_release_write(0x100000, &v, 4);
    EXPECT_EQ(guest32(0x100000), v);
    vk_release_incr(7);
    EXPECT_EQ(g_sp[7].load(), sp + 1);
    EXPECT_EQ(vk_release_queued(), 0u);
    // Through the renderer's slots as the GPU side calls them.
    ASSERT_NE(g_renderer->stream_incr, nullptr);
    g_renderer->stream_incr(7);
    EXPECT_EQ(g_renderer->release_value(7), sp + 2);
}

TEST_F(VkRelease, WritesAndIncrementsWaitForTheJobBeforeThem)
{
    const uint32_t sp = g_sp[9].load();
    long_job();
    const uint32_t v = 0x5EEDBEEF;
    vk_release_write(0x101010, &v, 4);
    for (int i = 0; i < 3; i++)
        vk_release_incr(9);
    // Queued increments count in the value the syncpoint will reach.
    // The job takes the GPU far longer than queuing takes the host.
    EXPECT_EQ(vk_release_queued(), 4u);
    EXPECT_EQ(vk_release_value(9), sp + 3);
    EXPECT_EQ(g_queued.load(), 1);
    ASSERT_TRUE(within_10s([] { return vk_release_queued() == 0; })) << "the ring never emptied";
    EXPECT_EQ(guest32(0x101010), v);
    EXPECT_EQ(g_sp[9].load(), sp + 3);
    EXPECT_EQ(vk_release_value(9), sp + 3);
    std::lock_guard<std::mutex> g(g_log_lock);
    EXPECT_EQ(g_done, (std::vector<std::string>{"w" + std::to_string(0x101010), "i9", "i9", "i9"}));
}

TEST_F(VkRelease, NeedCompletesAnOverlappingWriteEarly)
{
    struct Case {
        const char *name;
        uint64_t write_at, need_at;
    };
    const Case cases[] = {
        {"the same range", 0x102100, 0x102102},
        {"another GPU address of the same memory", 0x800200, 0x103200},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        long_job();
        const uint32_t v = 0xC0FFEE00 | (uint32_t)(k.write_at & 0xFF);
        vk_release_write(k.write_at, &v, 4);
        vk_release_need(k.need_at, 4); // the CPU is about to read it
        EXPECT_EQ(guest32(k.write_at), v) << "the read would have seen the old value";
        EXPECT_EQ(vk_release_queued(), 0u);
    }
}

TEST_F(VkRelease, RetireCompletesAChannelsIncrements)
{
    const uint32_t a = g_sp[20].load(), b = g_sp[200].load();
    long_job();
    vk_release_incr(20);
    vk_release_incr(200);
    vk_release_incr(20);
    vk_release_incr(200);
    // Syncpoints above 127 are released in order but not counted in advance.
    EXPECT_EQ(vk_release_queued(), 4u);
    EXPECT_EQ(vk_release_value(200), b);
    vk_release_retire(20);
    EXPECT_EQ(g_sp[20].load(), a + 2);
    ASSERT_TRUE(within_10s([] { return vk_release_queued() == 0; }));
    EXPECT_EQ(g_sp[200].load(), b + 2);
    std::lock_guard<std::mutex> g(g_log_lock);
    EXPECT_EQ(g_done, (std::vector<std::string>{"i20", "i200", "i20", "i200"}));
}

TEST_F(VkRelease, LongWritesAreCutAtSixteenBytesAndAddressZeroIsMemory)
{
    uint8_t data[24];
    for (int i = 0; i < 24; i++)
        data[i] = (uint8_t)(0x40 + i);
    memset(g_guest + 5 * PAGE, 0, 64);
    LogCapture log;
    vk_release_write(0x105000, data, 24);
    vk_release_write(0x105020, data, 20);
    EXPECT_EQ(memcmp(g_guest + 5 * PAGE, data, 16), 0);
    EXPECT_EQ(g_guest[5 * PAGE + 16], 0) << "more than 16 bytes were written";
    EXPECT_EQ(memcmp(g_guest + 5 * PAGE + 0x20, data, 16), 0);
    EXPECT_EQ(g_guest[5 * PAGE + 0x20 + 16], 0);
    EXPECT_EQ(log.text(), "vulkan: a semaphore release of 24 bytes at GPU address 105000 is cut "
                          "to 16\n");
    // GPU address 0 is an address like any other: a write there is a write.
    const uint32_t z = 0x0BADCAFE, sp0 = g_sp[0].load();
    long_job();
    vk_release_write(0, &z, 4);
    ASSERT_TRUE(within_10s([] { return vk_release_queued() == 0; }));
    EXPECT_EQ(guest32(0), z);
    EXPECT_EQ(g_sp[0].load(), sp0) << "the write to address 0 became an increment";
}

TEST_F(VkRelease, AFullRingWaitsAndNeverOverwrites)
{
    long_job();
    const int n = VK_RELEASE_RING + 100;
    for (int i = 0; i < n; i++) {
        uint32_t v = (uint32_t)i;
        vk_release_write(0x106000 + (uint64_t)(i % 1024) * 4, &v, 4);
        // The ring's entries and at most the one write being performed.
        ASSERT_LE(vk_release_queued(), (uint32_t)VK_RELEASE_RING + 1);
    }
    ASSERT_TRUE(within_10s([] { return vk_release_queued() == 0; }));
    std::lock_guard<std::mutex> g(g_log_lock);
    ASSERT_EQ(g_done.size(), (size_t)n);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(g_done[i], "w" + std::to_string(0x106000 + (uint64_t)(i % 1024) * 4)) << i;
    // The later writes to each address are the ones that stay.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(guest32(0x106000 + (uint64_t)i * 4), (uint32_t)(VK_RELEASE_RING + i));
}

} // namespace
