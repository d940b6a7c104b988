// Submission rate of the renderer's frames on lavapipe (scripts/bench-vk-submit.sh): frames
// submitted empty, frames of 1,000 small uploads each (64 bytes staged and copied into a
// device buffer), and beside them a bare vkQueueSubmit2 loop of an empty command buffer on
// the same device with the same two submissions in flight. All in one process, side by side.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common/lavapipe.h"
#include "nx/runtime/platform/platform.h"
#include "nx/gpu/vk/vk.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"

static double now_s(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Runs fn until at least `seconds` passed; submissions per second.
template <class F>
static double rate(double seconds, F fn)
{
    for (int i = 0; i < 50; i++) // warm up: rings and command buffers made
        fn();
    double t0 = now_s(), t;
    long n = 0;
    do {
        for (int i = 0; i < 100; i++)
            fn();
        n += 100;
        t = now_s();
    } while (t - t0 < seconds);
    return (double)n / (t - t0);
}

int main()
{
    use_lavapipe();
    unsetenv("KIV_VK_VALIDATION");
    g_opt_headless = 1;
    video_init("submit bench");
    vk_lock();

    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 64 * 1000;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer dst;
    VkmAlloc *dst_mem;
    if (!VK_OK(vkm_create_buffer(g_vk.vma, &bi, VKM_DEVICE, &dst, &dst_mem)))
        return 1;

    double empty = rate(2.0, [] {
        vk_cmd();
        vk_frame_next();
    });
    double uploads = rate(2.0, [&] {
        VkCommandBuffer cb = vk_cmd();
        for (uint32_t i = 0; i < 1000; i++) {
            VkBuffer src;
            uint64_t off;
            uint8_t *p = (uint8_t *)vk_stage(64, 16, &src, &off);
            if (!p)
                exit(1);
            memset(p, (int)i, 64);
            VkBufferCopy c{off, (uint64_t)i * 64, 64};
            vkCmdCopyBuffer(cb, src, dst, 1, &c);
        }
        vk_frame_next();
    });

    // The bare loop: one empty command buffer, a timeline of its own, two in flight.
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pi.queueFamilyIndex = g_vk.gfx_family;
    VkCommandPool pool;
    VK_OK(vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool));
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    VK_OK(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb));
    VkCommandBufferBeginInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    cbi.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    VK_OK(vkBeginCommandBuffer(cb, &cbi));
    VK_OK(vkEndCommandBuffer(cb));
    VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
    VkSemaphore sem;
    VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &sem));
    uint64_t value = 0;
    double bare = rate(2.0, [&] {
        if (value >= 2) {
            uint64_t w = value - 1;
            VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
            wi.semaphoreCount = 1;
            wi.pSemaphores = &sem;
            wi.pValues = &w;
            vkWaitSemaphores(g_vk.dev, &wi, UINT64_MAX);
        }
        value++;
        VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        sig.semaphore = sem;
        sig.value = value;
        sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        ci.commandBuffer = cb;
        VkSubmitInfo2 s2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
        s2.commandBufferInfoCount = 1;
        s2.pCommandBufferInfos = &ci;
        s2.signalSemaphoreInfoCount = 1;
        s2.pSignalSemaphoreInfos = &sig;
        vkQueueSubmit2(g_vk.gfx, 1, &s2, VK_NULL_HANDLE);
    });
    vk_unlock();
    printf("submissions per second on lavapipe, 2 s each\n");
    printf("  %-44s %10.0f /s  (%.2f of the bare loop)\n", "empty frame", empty, empty / bare);
    printf("  %-44s %10.0f /s  (%.2f of the bare loop)\n", "frame of 1,000 small uploads", uploads,
           uploads / bare);
    printf("  %-44s %10.0f /s\n", "bare vkQueueSubmit2 loop, empty buffer", bare);
    fflush(stdout);
    plat_exit_now(0);
}
