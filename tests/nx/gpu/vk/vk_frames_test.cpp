// Frames and submission on lavapipe (headless renderer, validation with synchronization
// checks): frames alternate and a deferred object is destroyed only after its frame's
// submission completed (seen through the driver's destroy entry point); the upload ring
// grows within one frame and the data written before and after reaches the GPU intact; the
// readback ring and buffer shrink after long small use; descriptor pools run out into a new
// pool with one retry; a submission the queue refuses leaves no waiter hanging and delivers
// nothing; the hashes.
#include "nx/gpu/vk/vk.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/vk_env.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

namespace {

// Made once for the VkFrames cases; the hash cases at the end run without it.
std::unique_ptr<VkEnv> g_env;

// Each case holds the renderer lock throughout, as the calls and the frame state it looks at are
// shared. Frames carry over from case to case, so cases that need a fresh one step forward
// themselves.
class VkFrames : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The validation layer takes these settings from the environment when it is loaded, so
        // both are set before the renderer starts.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
               1);
        setenv("VK_LAYER_VALIDATE_SYNC", "1", 1);
        g_env = std::make_unique<VkEnv>(false);
        g_opt_headless = 1;
        video_init("frames test");
    }
    void SetUp() override { vk_lock(); }
    void TearDown() override
    {
        // Work still recorded or running is finished under the lock, and the validation check
        // after it also sees messages from that last work.
        vk_finish();
        vk_unlock();
        EXPECT_NO_VALIDATION(*g_env);
    }
};

// The caller owns both the buffer and its memory; the cases hand them to vk_defer_buffer once the
// last command using them is recorded. A failed creation is reported but does not stop the caller.
VkBuffer device_buffer(uint64_t size, VkmAlloc **mem)
{
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    EXPECT_TRUE(VK_OK(vkm_create_buffer(g_vk.vma, &bi, VKM_DEVICE, &b, mem)));
    return b;
}

// The driver's vkDestroyBuffer, watched: each destruction with the timeline's value then.
struct Destroyed {
    VkBuffer buf;
    // Timeline value read just before the driver's destroy call, to be compared with the frame's
    // last submission.
    uint64_t completed;
};
// Other buffers destroyed while the hook is in place land here too, so a case has to look for its
// own handle.
std::vector<Destroyed> g_destroyed;
PFN_vkDestroyBuffer g_real_destroy;

VKAPI_ATTR void VKAPI_CALL watched_destroy(VkDevice dev, VkBuffer buf,
                                           const VkAllocationCallbacks *a)
{
    g_destroyed.push_back({buf, vk_completed_submit()});
    g_real_destroy(dev, buf, a);
}

TEST_F(VkFrames, FramesAlternateAndDeferredObjectsOutliveTheirFrame)
{
    g_real_destroy = vkDestroyBuffer;
    vkDestroyBuffer = watched_destroy;
    vk_frame_next();
    const int frame = g_cur;
    const uint64_t id = vk_frame_id();
    VkmAlloc *mem;
    VkBuffer b = device_buffer(1 << 20, &mem);
    // Gives the GPU work that uses the buffer, so destroying it too early would be a real error.
    vkCmdFillBuffer(vk_cmd(), b, 0, VK_WHOLE_SIZE, 0x12345678);
    vk_defer_buffer(b, mem);
    vk_frame_next(); // submits frame N's work
    // Number of the frame's last submission. It must be read now, because recycling the frame sets
    // it back to 0, as checked at the end.
    const uint64_t last = g_fr[frame].last;
    EXPECT_NE(last, 0u);
    // There are two frames, 0 and 1, so the exclusive or with 1 names the other one.
    EXPECT_EQ(g_cur, frame ^ 1);
    EXPECT_EQ(vk_frame_id(), id + 1);
    vk_cmd(); // recycles the other frame only
    vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    auto destroyed = [&] {
        for (const Destroyed &d : g_destroyed)
            if (d.buf == b)
                return true;
        return false;
    };
    EXPECT_FALSE(destroyed()) << "destroyed while its frame was not current";
    vk_frame_next();
    EXPECT_EQ(g_cur, frame);
    EXPECT_FALSE(destroyed()) << "destroyed before its frame was used again";
    vk_cmd(); // frame N recycled: waits for its last submission, then destroys
    // Put back before the first fatal check, so a failure there cannot leave the hook installed
    // for later cases.
    vkDestroyBuffer = g_real_destroy;
    ASSERT_TRUE(destroyed());
    for (const Destroyed &d : g_destroyed) {
        if (d.buf == b) {
            // At least, not equal: the timeline only counts up, and the other frame's submission
            // may have completed as well.
            EXPECT_GE(d.completed, last) << "freed before its frame's submission completed";
        }
    }
    EXPECT_EQ(g_fr[frame].last, 0u);
    EXPECT_GE(g_landed, last);
}

TEST_F(VkFrames, TheSixtyFifthSubmissionSwitchesFrames)
{
    vk_frame_next();
    const int frame = g_cur;
    for (int i = 0; i < VK_FRAME_SUBMITS; i++) {
        // The check looks at the submissions made so far, so the frame must stay while fewer than
        // VK_FRAME_SUBMITS were made. Only the check after the loop sees the full number and
        // switches.
        vk_frame_check(); // before each draw
        ASSERT_EQ(g_cur, frame) << "switched after " << i << " submissions";
        vk_cmd();
        vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    }
    vk_frame_check();
    EXPECT_EQ(g_cur, frame ^ 1);
}

// Waiting for a submission does not by itself make its writes visible to the CPU. This has to be
// recorded after the copy into the readback memory and before the submission.
void host_read_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

// Orders the uploads into a buffer before the copy that reads it again. Without it the two copies
// could overlap on the GPU, which the synchronization checks would report.
void copy_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

// Filled by the test and read by the callback through a pointer, so it must outlive the
// vk_finish() that runs the callback. ok starts at -1 to tell a callback that never ran from one
// told of a failure.
struct Check {
    const uint8_t *ptr;
    uint64_t size, half;
    int ok = -1;
    bool intact = false;
};

TEST_F(VkFrames, UploadRingGrowsInOneFrameAndKeepsWhatWasWritten)
{
    vk_frame_next();
    vk_frame_next(); // a frame whose rings start this test empty or at their last size
    Ring &ring = g_fr[g_cur].stage;
    // Two pieces of three quarters of the ring each: the second cannot fit.
    const uint64_t half = (ring.cap ? ring.cap : 16ull << 20) / 4 * 3;
    VkmAlloc *mem;
    VkBuffer dst = device_buffer(2 * half, &mem);
    VkBuffer first_ring = VK_NULL_HANDLE;
    for (int part = 0; part < 2; part++) {
        VkBuffer src;
        uint64_t off;
        uint8_t *p = (uint8_t *)vk_stage(half, 16, &src, &off);
        ASSERT_NE(p, nullptr);
        if (part == 0)
            first_ring = src;
        else
            EXPECT_NE(src, first_ring) << "the second piece should have grown the ring";
        // The byte depends on its position, its piece and the 8 KiB block it lies in, so swapped
        // pieces and data shifted by a multiple of 256 across such a block are noticed. The
        // callback works out the same formula again.
        for (uint64_t i = 0; i < half; i++)
            p[i] = (uint8_t)(i * 7 + part * 101 + (i >> 13));
        VkBufferCopy c{off, part * half, half};
        // The first copy names the old ring buffer and is not submitted yet when the ring grows,
        // so that buffer has to stay alive until the GPU has read it.
        vkCmdCopyBuffer(vk_cmd(), src, dst, 1, &c);
    }
    EXPECT_GE(ring.cap, 2 * half);
    EXPECT_EQ(ring.cap % (16ull << 20), 0u);
    copy_barrier(vk_cmd());
    VkBuffer back;
    uint64_t boff;
    Check check;
    check.ptr = (const uint8_t *)vk_stage_back(2 * half, &back, &boff, nullptr);
    check.size = 2 * half;
    check.half = half;
    ASSERT_NE(check.ptr, nullptr);
    VkBufferCopy c{0, boff, 2 * half};
    vkCmdCopyBuffer(vk_cmd(), dst, back, 1, &c);
    host_read_barrier(vk_cmd());
    vk_after_submit(
        [](void *ctx, int ok) {
            Check &k = *(Check *)ctx;
            k.ok = ok;
            k.intact = true;
            for (uint64_t i = 0; i < k.size && k.intact; i++) {
                uint64_t part = i / k.half, at = i % k.half;
                k.intact = k.ptr[i] == (uint8_t)(at * 7 + part * 101 + (at >> 13));
            }
        },
        &check);
    vk_defer_buffer(dst, mem);
    // Submits, waits and runs the callback; the readback pointer and check are not used by it
    // after this.
    vk_finish();
    EXPECT_EQ(check.ok, 1);
    EXPECT_TRUE(check.intact) << "the data did not survive the ring's growth";
}

TEST_F(VkFrames, ReadbackRingShrinksAfterThreeHundredSmallRecycles)
{
    vk_frame_next();
    const int frame = g_cur;
    VkBuffer b;
    uint64_t off;
    // 20 MiB is rounded up to 32, the next multiple of 16 MiB.
    ASSERT_NE(vk_stage_back(20ull << 20, &b, &off, nullptr), nullptr);
    EXPECT_EQ(g_fr[frame].back.cap, 32ull << 20);
    bool reset = false;
    for (int recycle = 1; recycle <= 300; recycle++) {
        vk_frame_next();
        vk_frame_next(); // back in the frame: it is recycled at the next use
        ASSERT_NE(vk_stage_back(1024, &b, &off, nullptr), nullptr);
        // The ring keeps its size through 299 small recycles and drops to 16 MiB at the 300th.
        uint64_t want = recycle < 300 ? 32ull << 20 : 16ull << 20;
        ASSERT_EQ(g_fr[frame].back.cap, want) << "after " << recycle << " recycles";
        // Halfway, 12 MiB are used in the same frame, and its next recycle must set the count to
        // 0. Setting recycle to 0 makes the loop start again at 1, so a full 300 small recycles
        // are needed once more. The flag keeps this from happening a second time.
        if (recycle == 150 && !reset) {
            // One frame of real use starts the count again.
            ASSERT_NE(vk_stage_back(12ull << 20, &b, &off, nullptr), nullptr);
            vk_frame_next();
            vk_frame_next();
            ASSERT_NE(vk_stage_back(1024, &b, &off, nullptr), nullptr);
            EXPECT_EQ(g_fr[frame].back.small, 0u);
            reset = true;
            recycle = 0;
        }
    }
}

TEST_F(VkFrames, ReadbackBufferGrowsAndShrinksAfterSixtyFourSmallCalls)
{
    VkBuffer b, first;
    ASSERT_NE(vk_readback_buffer(100, &first), nullptr);
    ASSERT_NE(vk_readback_buffer(20ull << 20, &b), nullptr);
    EXPECT_NE(b, first);
    VkBuffer big = b;
    for (int i = 1; i <= 64; i++) {
        ASSERT_NE(vk_readback_buffer(1000, &b), nullptr);
        // 63 small calls must keep the big buffer; the 64th replaces it, seen by its changed
        // handle.
        if (i < 64) {
            ASSERT_EQ(b, big) << "replaced after " << i << " small calls";
        }
    }
    EXPECT_NE(b, big);
}

// The driver's descriptor allocation, with a pool capacity the test sets.
PFN_vkAllocateDescriptorSets g_real_alloc;
uint32_t g_pool_cap;
// Sets handed out per pool, as counted by the hook. It does not notice when a pool is reset, so
// the case clears it before each phase.
std::vector<std::pair<VkDescriptorPool, uint32_t>> g_pool_use;

VKAPI_ATTR VkResult VKAPI_CALL capped_alloc(VkDevice dev, const VkDescriptorSetAllocateInfo *ai,
                                            VkDescriptorSet *sets)
{
    for (auto &u : g_pool_use)
        if (u.first == ai->descriptorPool) {
            if (u.second >= g_pool_cap)
                return VK_ERROR_OUT_OF_POOL_MEMORY;
            u.second++;
            return g_real_alloc(dev, ai, sets);
        }
    // With a capacity of 0 a pool is refused at its first request, and with the other error code,
    // so both ways a pool can report that it is full are covered.
    if (g_pool_cap == 0)
        return VK_ERROR_FRAGMENTED_POOL;
    g_pool_use.push_back({ai->descriptorPool, 1});
    return g_real_alloc(dev, ai, sets);
}

TEST_F(VkFrames, ExhaustedDescriptorPoolsMoveOnWithOneRetry)
{
    VkDescriptorSetLayoutBinding bind{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                      VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &bind;
    VkDescriptorSetLayout layout;
    ASSERT_TRUE(VK_OK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &layout)));
    g_real_alloc = vkAllocateDescriptorSets;
    vkAllocateDescriptorSets = capped_alloc;

    // Pools of three sets: the fourth request moves to a second pool.
    vk_frame_next();
    vk_frame_next();
    g_pool_cap = 3;
    g_pool_use.clear();
    const Frame &f = g_fr[g_cur];
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(vk_desc_alloc(layout), VK_NULL_HANDLE);
        // Three sets per pool: requests 0 to 2 use pool 0, 3 to 5 pool 1, and request 6 pool 2,
        // which makes three pools in all.
        EXPECT_EQ(f.ipool, (uint32_t)i / 3);
    }
    EXPECT_EQ(f.npool, 3u);
    // Pools that fail at once: each request moves to a new pool once, then gives up; at
    // 64 pools the frame makes no more, and says so once.
    g_pool_cap = 0;
    g_pool_use.clear();
    LogCapture log;
    int refused = 0;
    // A refused request adds one pool, so the limit is reached well before 100 refusals. The bound
    // ends the loop if pools stop being added.
    while (f.npool < VK_FRAME_POOLS && refused < 100)
        refused += vk_desc_alloc(layout) == VK_NULL_HANDLE;
    EXPECT_EQ(f.npool, (uint32_t)VK_FRAME_POOLS);
    EXPECT_EQ(vk_desc_alloc(layout), VK_NULL_HANDLE);
    EXPECT_EQ(vk_desc_alloc(layout), VK_NULL_HANDLE);
    // Compared as a whole, so neither the refusals before the limit nor the second request after
    // it may log anything.
    EXPECT_EQ(log.text(), "vulkan: a frame used all its descriptor pools (draws skipped)\n");
    // A frame past half its pools is left before the next draw.
    const int frame = g_cur;
    vk_frame_check();
    EXPECT_EQ(g_cur, frame ^ 1);
    vkAllocateDescriptorSets = g_real_alloc;
    vkDestroyDescriptorSetLayout(g_vk.dev, layout, nullptr);
}

// The queue's submission, refusing the next call.
PFN_vkQueueSubmit2 g_real_submit;
VKAPI_ATTR VkResult VKAPI_CALL refused_submit(VkQueue, uint32_t, const VkSubmitInfo2 *, VkFence)
{
    // Takes itself out at the first call, so exactly one submission is refused and the next
    // reaches the driver.
    vkQueueSubmit2 = g_real_submit;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(VkFrames, ARefusedSubmissionReleasesItsWaitersAndDeliversNothing)
{
    VkmAlloc *mem;
    VkBuffer b = device_buffer(4096, &mem);
    vkCmdFillBuffer(vk_cmd(), b, 0, VK_WHOLE_SIZE, 1);
    int delivered = -1;
    vk_after_submit([](void *ctx, int ok) { *(int *)ctx = ok; }, &delivered);
    // The value the work recorded so far will signal, read before the submission so that the
    // thread can wait for it in advance.
    const uint64_t v = vk_submit_number();
    // A thread waits for that value without the renderer lock, as the release thread does.
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        vk_wait_submit(v);
        woke = 1;
    });
    const uint64_t failed_before = g_vk_failed_submits;
    g_real_submit = vkQueueSubmit2;
    vkQueueSubmit2 = refused_submit;
    LogCapture log;
    vk_submit(VK_NULL_HANDLE, 0, VK_NULL_HANDLE);
    // Polled with a limit instead of joining at once, so a waiter that is never released becomes a
    // failed check and not a hanging test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!woke.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woke.load(), 1) << "a waiter hangs on the refused submission";
    if (!woke.load()) {
        // After a failure the value is signalled by hand, since the join below would otherwise
        // never return.
        VkSemaphoreSignalInfo sg{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
        sg.semaphore = g_gsem;
        sg.value = v;
        vkSignalSemaphore(g_vk.dev, &sg);
    }
    waiter.join();
    // 0 and not -1: the callback must still run once, told that its results are not valid.
    EXPECT_EQ(delivered, 0) << "the refused submission's results were delivered";
    EXPECT_EQ(g_vk_failed_submits, failed_before + 1);
    std::string t = log.text();
    EXPECT_NE(t.find("vkQueueSubmit2(g_vk.gfx, 1, &si, VK_NULL_HANDLE) failed: "
                     "VK_ERROR_OUT_OF_DEVICE_MEMORY"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("its results are dropped"), std::string::npos) << t;
    // The next submission runs and delivers as usual.
    vkCmdFillBuffer(vk_cmd(), b, 0, VK_WHOLE_SIZE, 2);
    vk_after_submit([](void *ctx, int ok) { *(int *)ctx = ok; }, &delivered);
    vk_defer_buffer(b, mem);
    vk_finish();
    EXPECT_EQ(delivered, 1);
}

// Unsigned, so the product wraps modulo 2^64 by the rules of the language.
uint64_t mul(uint64_t a, uint64_t b)
{
    return a * b;
}

TEST(VkHash, ShortInputsSkipTheGroupLoop)
{
    const uint64_t P = 0x100000001b3ull;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {1, 2, 3}},
        {"one word and two bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"three words and seven bytes", std::vector<uint8_t>(31, 0xAB)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Below 32 bytes only lanes a (whole words) and b (bytes) move.
        uint64_t a = 0x9e3779b97f4a7c15ull, b = 0xc2b2ae3d27d4eb4full;
        // 31 bytes make 3 whole words and 7 single bytes, 10 bytes make 1 and 2. An empty input
        // leaves both lanes at their starting values.
        size_t words = k.bytes.size() / 8;
        for (size_t w = 0; w < words; w++) {
            uint64_t x = 0;
            // From the last byte down, so the word is little endian on any host: 1 to 8 gives
            // 0x0807060504030201.
            for (int i = 7; i >= 0; i--)
                x = x << 8 | k.bytes[w * 8 + i];
            a = mul(a ^ x, P);
        }
        for (size_t i = words * 8; i < k.bytes.size(); i++)
            b = mul(b ^ k.bytes[i], P);
        uint64_t want = 0x67fec7beca6ed9ccull ^ a ^ k.bytes.size() ^ (2 * b);
        EXPECT_EQ(vk_hash(k.bytes.data(), k.bytes.size()), want);
    }
}

TEST(VkHash, SampledHashWholeWhenShortSampledWhenLong)
{
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 131 + (i >> 9));
    auto read = [](void *ctx, uint64_t at, void *dst, uint64_t n) {
        memcpy(dst, (const uint8_t *)ctx + at, n);
    };
    // Up to 2176 bytes the sampled hash must equal the plain hash of the whole input, with nothing
    // left out.
    for (uint64_t len : {0ull, 100ull, 2176ull})
        EXPECT_EQ(vk_sample_hash_with(read, data.data(), len), vk_hash(data.data(), len)) << len;
    // For 1 MiB, step is (1048544 / 2) / 31 = 16911. The sampled block at 5 * step covers 32
    // bytes, 84555 to 84586; a change at 84586 must show and one at 84587 must not.
    const uint64_t len = 1 << 20, step = ((len - 32) / 2) / 31;
    uint64_t h = vk_sample_hash_with(read, data.data(), len);
    struct Case {
        const char *name;
        uint64_t at;
        bool changes;
    };
    const Case cases[] = {
        {"the first bytes", 10, true},
        {"the last bytes", len - 1, true},
        {"inside a sampled block", 5 * step + 31, true},
        {"just after a sampled block", 5 * step + 32, false},
        {"between two blocks far apart", 40 * step + step / 2, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The byte is inverted for one hash and inverted back afterwards, so each case differs
        // from the data behind h in a single place.
        data[k.at] ^= 0xFF;
        EXPECT_EQ(vk_sample_hash_with(read, data.data(), len) != h, k.changes);
        data[k.at] ^= 0xFF;
    }
}

} // namespace
