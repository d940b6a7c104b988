// The Vulkan renderer's operations table, vk_renderer, its start and the guest-memory
// hooks it installs. The GPU worker, the display path, the front end and the kernel reach
// the renderer only through this table; each file of the renderer fills its own slots once
// the device is up, and a slot whose work this build does not do stays null (callers
// check).
//
// The mapping hooks hold the renderer lock from the start of a guest mapping change to its
// end, so nothing the renderer mirrors moves while it works; a change made by a thread that
// already holds the lock nests.
#include "nx/gpu/vk/textures.h"
#include "nx/gpu/vk/vk.h"

#include <math.h>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/gpu/vk/gfx_images.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/render.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

VkSemaphore g_acquired[2];
float g_vk_scale = 1.0f;
int g_vk_anisotropy;

static void vkr_mem_may_have_changed(void)
{
    g_vk_epoch.fetch_add(1);
}

// Before the CPU writes a GPU range (size 0: the whole space).
static void vkr_before_write(uint64_t gva, uint64_t size)
{
    if (size)
        vk_release_need(gva, size);
    // Storage images first: their write-back keeps what the guest wrote since the draw.
    if (size)
        vk_gfx_image_mem_need(gva, size);
    else
        vk_gfx_image_land();
    vk_rt_before_write(gva, size);
}

static void vkr_mapping_begin(uint64_t, uint64_t, int)
{
    vk_lock();
    vk_release_drain();
    vk_gfx_image_land();
}

static void vkr_mapping_end(void)
{
    vk_unlock();
}

static int vkr_start(void)
{
    if (!vk_init())
        return 0;
    logf_(1, "vulkan: synchronization gpu_sync_trace=%d\n", g_opt_gpu_sync_trace);
    logf_(1, "vulkan: visibility force_visible=%d backface_culling=%d\n", g_gpu_force_visible,
          g_opt_backface_culling);
    g_vk_scale = g_opt_resf;
    g_vk_anisotropy = g_opt_aniso;
    if (g_vk_anisotropy > 1 && !g_vk.feat.samplerAnisotropy)
        logf_(1, "vulkan: this GPU has no anisotropic filtering, so anisotropy=%d does nothing\n",
              g_vk_anisotropy);
    if (!(g_vk_scale == 1.0f))
        logf_(1, "vulkan: render targets at %.2fx\n", (double)g_vk_scale);

    vk_cmd_init();
    vk_pipeline_init();

    g_gpu_before_write = vkr_before_write;
    g_gpu_mapping_begin = vkr_mapping_begin;
    g_gpu_mapping_end = vkr_mapping_end;
    g_gpu_mem_changed = vk_mem_changed;
    if (!g_vk.headless) {
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        for (VkSemaphore &s : g_acquired)
            if (!VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &s)))
                return 0;
    }
    vk_swapchain_slots(&vk_renderer);
    // Releases land in guest GPU memory and on the driver's syncpoints (unless a test
    // installed places of its own).
    if (!g_vk_release_io.write)
        g_vk_release_io = {gmem_write, syncpt_incr, syncpt_read, gmmu_translate, &g_gpu_releases};
    vk_release_slots(&vk_renderer);
    vk_pipeline_slots(&vk_renderer);
    vk_surf_slots(&vk_renderer);
    vk_gfx_image_slots(&vk_renderer);
    vk_tex_slots(&vk_renderer);
    vk_render_slots(&vk_renderer);
    // The buffer mirror and the texture cache both age once per shown frame.
    if (!g_vk_present_hooks.frame_done)
        g_vk_present_hooks.frame_done = [](uint64_t) {
            vk_buf_frame();
            vk_tex_frame();
        };
    vk_vic_slots(&vk_renderer);
    vk_present_slots(&vk_renderer);
    g_renderer_up = 1;
    return 1;
}

Renderer vk_renderer = {
    .name = "Vulkan",
    .start = vkr_start,
    .mem_may_have_changed = vkr_mem_may_have_changed,
};
