// Presentation speed on lavapipe in a window of a private Xvfb display, vsync off
// (scripts/bench-present.sh): 1280 x 720 RGBA frames queued through the buffer queue's
// QUEUE_BUFFER transaction and shown by the GPU worker (CPU conversion, upload, blit,
// present), with the time from the transaction to the return of the present, beside a bare
// swapchain loop on the same device and swapchain (acquire, clear, present, two frames in
// flight). All in one process, side by side.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/xvfb.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/hle/services/vi.h"
#include "nx/memory/memory.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

static constexpr uint32_t W = 1280, H = 720;
// A frame is 1280 * 720 * 4 = 3,686,400 bytes, so it fits in the 0x400000 (4,194,304) byte stride
// between the two buffers. Slot 0 lies at 0x40000000 and slot 1 at 0x40400000. BUF holds the
// parcel, with the reply 0x2000 bytes above it.
static constexpr uint64_t MEM = 0x40000000, BUF = 0x3F000000, FRAME = 0x400000;
static constexpr double SECONDS = 2.0;

static double now_s(void)
{
    return (double)plat_ns() / 1e9;
}

// ---- the game's side: parcels through the buffer queue ----

static void put(std::vector<uint8_t> &v, uint32_t w)
{
    v.insert(v.end(), (uint8_t *)&w, (uint8_t *)&w + 4);
}

// Wraps the payload in a parcel, writes it to guest memory at BUF, runs the transaction and
// returns the status from the end of the reply. The first reply word goes to first when the caller
// asks for it.
static int32_t transact_payload(uint32_t code, const std::vector<uint8_t> &payload,
                                uint32_t *first = nullptr)
{
    std::vector<uint8_t> data;
    put(data, 0x100);
    put(data, 35);
    data.resize(data.size() + 72, 0);
    data.insert(data.end(), payload.begin(), payload.end());
    std::vector<uint8_t> p;
    // The header is four words: data size, data offset, then a zero size and the offset just past
    // the data. With an empty payload the data is 4 + 4 + 72 = 80 bytes, so the header reads 80,
    // 16, 0, 96 and the parcel takes 96 bytes.
    put(p, (uint32_t)data.size());
    put(p, 16);
    put(p, 0);
    put(p, 16 + (uint32_t)data.size());
    p.insert(p.end(), data.begin(), data.end());
    mem_write(BUF, p.data(), p.size());
    IpcBuf parcel = {BUF, p.size(), 0}, reply = {BUF + 0x2000, 0x1000, 0};
    transact(code, parcel, reply);
    uint8_t r[64];
    mem_read(r, BUF + 0x2000, sizeof r);
    uint32_t n, w0, st;
    memcpy(&n, r, 4);
    memcpy(&w0, r + 16, 4);
    // The status is the last word of the reply's data, which starts at byte 16 and is n bytes
    // long. With n = 8 it is read at offset 20. Only 64 bytes were copied, so n has to lie between
    // 4 and 48.
    memcpy(&st, r + 16 + n - 4, 4);
    if (first)
        *first = w0;
    return (int32_t)st;
}

// Two calls: the first takes the size and leaves the new handle in the second word, the second
// ties that handle to memory at addr. The 64-bit address is passed as two words, low half first.
static uint32_t nvmap_handle(uint32_t size, uint64_t addr)
{
    uint8_t a[32] = {};
    memcpy(a, &size, 4);
    ioctl_nvmap(0xC0080101, a, 8);
    uint32_t h;
    memcpy(&h, a + 4, 4);
    uint32_t alloc[8] = {h, 1, 0, 0x1000, 0, 0, (uint32_t)addr, (uint32_t)(addr >> 32)};
    memcpy(a, alloc, 32);
    ioctl_nvmap(0xC0200104, a, 32);
    return h;
}

// The renderer's present, timed: when each frame's present returned, by its buffer.
static void (*g_real_present)(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              const int32_t *, uint32_t);
// Start time by slot, written just before the frame is queued and read when its present returns,
// so a slot's entry must last until then.
static double g_queued_at[2];
static std::vector<double> g_latency;
static std::atomic<uint64_t> g_shown;

static void timed_present(uint64_t cpu, uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout,
                          uint32_t bhl, uint32_t fmt, const int32_t *crop, uint32_t transform)
{
    g_real_present(cpu, w, h, pitch, layout, bhl, fmt, crop, transform);
    // The present gets an address, not a slot; with two buffers, whatever is not MEM is slot 1.
    int slot = cpu == MEM ? 0 : 1;
    g_latency.push_back(now_s() - g_queued_at[slot]);
    // Counted last, after the latency is stored, so a thread that sees the new count also finds
    // the entry in g_latency.
    g_shown.fetch_add(1);
}

// Registers both buffers, runs 30 warm-up frames, then dequeues and queues for SECONDS. The rate
// comes from presents that returned, not from frames queued.
static double queue_loop(void)
{
    for (int s = 0; s < 2; s++) {
        std::vector<uint8_t> p;
        put(p, (uint32_t)s);
        put(p, 1);
        put(p, 0x170);
        put(p, 0);
        std::vector<uint8_t> d(0x170, 0);
        uint32_t words[33] = {};
        words[4] = 1;
        // Each slot gets its own handle over its own stretch of guest memory. The 33 words fill
        // the first 132 of the 0x170 bytes; the rest stay zero.
        words[11] = nvmap_handle(W * H * 4, MEM + s * FRAME);
        words[19] = words[23] = W;
        words[24] = H;
        words[27] = 1;
        words[28] = W * 4;
        memcpy(d.data(), words, sizeof words);
        p.insert(p.end(), d.begin(), d.end());
        transact_payload(14, p);
    }
    std::vector<uint8_t> q;
    auto queue = [&](uint32_t slot) {
        q.clear();
        put(q, slot);
        // Byte size of what follows: 21 words * 4 = 84 = 0x54. The two must change together.
        put(q, 0x54);
        put(q, 0);
        for (int i = 0; i < 21; i++)
            put(q, i == 11 ? 1 : 0); // swap interval 1, no fences, no crop
        // Stamped before the transaction, since the present may return on the other thread before
        // the transaction does.
        g_queued_at[slot] = now_s();
        transact_payload(7, q);
    };
    auto frame = [&] {
        uint32_t slot;
        transact_payload(3, {}, &slot);
        queue(slot);
    };
    for (int i = 0; i < 30; i++)
        frame();
    // Waiting for all 30 means no warm-up present is still to add its latency when the list is
    // cleared, and the count below starts level with the queue.
    while (g_shown.load() < 30) // the warm-up frames are shown
        plat_sleep_ns(1000000);
    g_latency.clear();
    const uint64_t shown0 = g_shown.load();
    double t0 = now_s(), t;
    do {
        frame();
        t = now_s();
    } while (t - t0 < SECONDS);
    return (double)(g_shown.load() - shown0) / (t - t0);
}

// ---- the bare loop on the same swapchain ----

static double bare_loop(void)
{
    // The lock is held to the end of the function, because the loop uses the renderer's own queue
    // and swapchain. Pending work is finished first so that it doesn't run into the measurement.
    vk_lock();
    vk_finish();
    VK_OK(vkDeviceWaitIdle(g_vk.dev));
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = g_vk.gfx_family;
    VkCommandPool pool;
    VK_OK(vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool));
    VkCommandBuffer cbs[2];
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 2;
    VK_OK(vkAllocateCommandBuffers(g_vk.dev, &ai, cbs));
    // The acquire semaphores go by frame in flight, the done semaphores by swapchain image. A
    // fence tells nothing about when the present has used its semaphore, but getting the same
    // image again does.
    VkSemaphore acq[2], done[VK_SC_MAX];
    VkFence fences[2];
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signaled, so the first wait on each fence returns at once instead of blocking on
    // work never submitted.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    for (int i = 0; i < 2; i++) {
        VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &acq[i]));
        VK_OK(vkCreateFence(g_vk.dev, &fi, nullptr, &fences[i]));
    }
    for (uint32_t i = 0; i < g_vk.sc_count; i++)
        VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &done[i]));
    long n = 0;
    auto one = [&] {
        // Frames alternate between the two sets: n = 0, 1, 2 gives 0, 1, 0. The fence wait keeps a
        // command buffer from being reset while the GPU still runs it.
        int f = (int)(n & 1);
        VK_OK(vkWaitForFences(g_vk.dev, 1, &fences[f], VK_TRUE, UINT64_MAX));
        uint32_t idx;
        // Errors are negative, while a suboptimal swapchain is positive and goes on to draw.
        if (vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acq[f], VK_NULL_HANDLE,
                                  &idx) < 0)
            return;
        // Reset only once an image is in hand. Done earlier, a failed acquire would leave the
        // fence unsignaled with nothing submitted, and the next wait on it would never end.
        VK_OK(vkResetFences(g_vk.dev, 1, &fences[f]));
        VkCommandBuffer cb = cbs[f];
        VK_OK(vkResetCommandBuffer(cb, 0));
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VK_OK(vkBeginCommandBuffer(cb, &bi));
        // The old contents are dropped through the undefined layout. The source stage matches the
        // stage at which the submission waits for the acquire semaphore, so the layout change
        // can't start before the image is available.
        vk_barrier(cb, g_vk.sc_images[idx], VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_PIPELINE_STAGE_2_CLEAR_BIT, 0, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkClearColorValue c = {{(float)(n % 256) / 255.0f, 0.2f, 0.4f, 1.0f}};
        VkImageSubresourceRange r = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, g_vk.sc_images[idx], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1,
                             &r);
        vk_barrier(cb, g_vk.sc_images[idx], VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        VK_OK(vkEndCommandBuffer(cb));
        VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        w.semaphore = acq[f];
        w.stageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
        VkSemaphoreSubmitInfo s{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        s.semaphore = done[idx];
        s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        ci.commandBuffer = cb;
        VkSubmitInfo2 sub{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
        sub.waitSemaphoreInfoCount = 1;
        sub.pWaitSemaphoreInfos = &w;
        sub.commandBufferInfoCount = 1;
        sub.pCommandBufferInfos = &ci;
        sub.signalSemaphoreInfoCount = 1;
        sub.pSignalSemaphoreInfos = &s;
        VK_OK(vkQueueSubmit2(g_vk.gfx, 1, &sub, fences[f]));
        VkPresentInfoKHR p{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        p.waitSemaphoreCount = 1;
        p.pWaitSemaphores = &done[idx];
        p.swapchainCount = 1;
        p.pSwapchains = &g_vk.swapchain;
        p.pImageIndices = &idx;
        vkQueuePresentKHR(g_vk.gfx, &p);
        n++;
    };
    for (int i = 0; i < 30; i++)
        one();
    long n0 = n;
    double t0 = now_s(), t;
    do {
        one();
        t = now_s();
    } while (t - t0 < SECONDS);
    double fps = (double)(n - n0) / (t - t0);
    // The GPU may still be using the last two frames' command buffers, semaphores and fences, so
    // it must be idle before they are destroyed.
    VK_OK(vkDeviceWaitIdle(g_vk.dev));
    vkDestroyCommandPool(g_vk.dev, pool, nullptr);
    for (int i = 0; i < 2; i++) {
        vkDestroySemaphore(g_vk.dev, acq[i], nullptr);
        vkDestroyFence(g_vk.dev, fences[i], nullptr);
    }
    for (uint32_t i = 0; i < g_vk.sc_count; i++)
        vkDestroySemaphore(g_vk.dev, done[i], nullptr);
    vk_unlock();
    return fps;
}

int main()
{
    Xvfb x;
    if (!x.error.empty()) {
        fprintf(stderr, "present bench: %s\n", x.error.c_str());
        return 1;
    }
    // The display has to be in the environment before video_init opens the window.
    x.export_env();
    unsetenv("KIV_VK_VALIDATION");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_opt_headless = 0;
    g_opt_vsync = 0;
    g_opt_fps = 0;
    mem_init();
    mem_map(MEM, 2 * FRAME, MS_NORMAL, PERM_RW);
    mem_map(BUF, 0x10000, MS_NORMAL, PERM_RW);
    nv_init();
    svc_vi_init();
    video_init("present bench");
    if (!g_renderer_up || !g_vk.swapchain) {
        fprintf(stderr, "present bench: no window or swapchain\n");
        return 1;
    }
    // The real function is saved before the timed one takes its place, and both steps come before
    // the first frame is queued, so the warm-up count sees every frame presented.
    g_real_present = g_renderer->present_buffer;
    g_renderer->present_buffer = timed_present;

    const double ours = queue_loop();
    std::vector<double> lat = g_latency;
    std::sort(lat.begin(), lat.end());
    // With 100 sorted entries this takes index 50 and the p90 index 90, turned from seconds to
    // milliseconds. An empty list gives 0.
    const double median = lat.empty() ? 0 : lat[lat.size() / 2] * 1e3;
    const double p90 = lat.empty() ? 0 : lat[lat.size() * 9 / 10] * 1e3;
    const double bare = bare_loop();
    printf("present mode %s, swapchain %ux%u, %u images\n",
           g_vk.sc_mode == VK_PRESENT_MODE_MAILBOX_KHR     ? "mailbox"
           : g_vk.sc_mode == VK_PRESENT_MODE_IMMEDIATE_KHR ? "immediate"
                                                           : "fifo",
           g_vk.sc_extent.width, g_vk.sc_extent.height, g_vk.sc_count);
    printf("queue_buffer_to_present %ux%u RGBA: median %.2f ms, p90 %.2f ms (%zu frames, %llu "
           "not shown for want of an image)\n",
           W, H, median, p90, lat.size(), (unsigned long long)g_vk_dropped);
    printf("presented_fps buffer queue %.1f, bare swapchain loop %.1f\n", ours, bare);
    printf("ratio %.3f (buffer-queue frames per second over the bare loop's); the bare loop's "
           "frame takes %.2f ms\n",
           bare > 0 ? ours / bare : 0.0, bare > 0 ? 1e3 / bare : 0.0);
    // Flushed by hand because the process ends in the next call, without returning from main.
    fflush(stdout);
    plat_exit_now(0);
}
