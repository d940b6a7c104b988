// Presentation, screenshots and frame statistics (see present.h).
//
// vkr_present_buffer runs on the GPU worker for every frame the game queues; vkr_refresh
// and vkr_screenshot run on the main thread. All of them hold the renderer lock while they
// touch the swapchain and the last picture; the repaint never waits for it.
//
// The order inside show() keeps each swapchain image's wait chain closed: everything that
// may submit (the source's upload, its layout change) is recorded before the image is
// acquired; after the acquisition only the image's own commands are recorded, and the
// submission that carries them waits on the acquisition and signals the image's "done"
// semaphore. An image is presented only when that submission reached the queue; when the
// queue refused it, the image and its acquisition semaphore are given up with the
// swapchain instead.
#include "nx/gpu/vk/present.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/utilities/log.h"
#include "nx/gpu/vk/render.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"
#include "nx/hle/services/vi.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/present.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/settings.h"

// Turns a guest frame buffer into a source image, either a render target already on the GPU or a
// CPU conversion uploaded to one reused image, and blits it letterboxed into a swapchain image.
// The game path stores the source, its cropped rectangle and its flip bits in the g_last_
// variables before calling show(); the blit, the repaint and the screenshot all read them from
// there. show() is shared by game frames and repaints, and its game argument decides whether
// counters, hooks and timing run. Lost surfaces and stale swapchains are noted in flags during one
// call and mostly repaired by upkeep() at the start of the next. vk_present_slots must run first,
// since it hands the entry points to the renderer table.
VkPresentHooks g_vk_present_hooks;
VkFrameStats g_vk_stats;
// Counts the game frames for which the acquisition had no image ready; a repaint that finds none
// is not counted.
uint64_t g_vk_dropped;
uint32_t g_vk_debug_render_flags;

// Nanoseconds in a millisecond, for comparing and dividing plat_ns() values.
static constexpr uint64_t MS = 1000000;

// The picture shown last and the source rectangle of it, in the image's own pixels.
static VkShowSrc g_last_src;
// While this is 0 the other g_last_ values are stale and must not be used as a picture.
static int g_have_last;
// Bit 1 of the transform mirrors the picture left to right and bit 2 top to bottom; the rectangle
// itself is stored unflipped.
static uint32_t g_last_transform, g_last_x, g_last_y, g_last_w, g_last_h;
// Written by the present under the renderer lock, read by the repaint before it locks.
static std::atomic<uint64_t> g_shown_ns;
// Start of the last repaint, used to space repaints out; it is written after the lock was won.
static uint64_t g_refresh_ns;

// The frame converted on the CPU, and its layout and the accesses since its last barrier.
static VkImage g_cpu_img;
// Allocation behind g_cpu_img; the two are set and cleared together.
static VkmAlloc *g_cpu_mem;
static uint32_t g_cpu_w, g_cpu_h;
static VkImageLayout g_cpu_layout = VK_IMAGE_LAYOUT_UNDEFINED;
static VkPipelineStageFlags2 g_cpu_stage;
static VkAccessFlags2 g_cpu_access;

static int g_sc_srgb;         // the sRGB need of the pictures shown
static int g_sc_made_srgb;    // the need the swapchain was made for
static int g_lost;            // the surface must be made again
static uint32_t g_generation; // window generation the surface was made for

// ---- sources ----

static bool srgb_format(VkFormat f)
{
    // The answer picks the swapchain's encoding and the screenshot's format, so a picture keeps
    // the encoding of its source.
    return f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_SRGB ||
           f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

// Integer colour formats cannot be filtered by a blit: such targets are shown from memory.
static bool integer_format(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_B8G8R8A8_SINT:
    case VK_FORMAT_A8B8G8R8_UINT_PACK32:
    case VK_FORMAT_A8B8G8R8_SINT_PACK32:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_A2R10G10B10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT: return true;
    // A format missing from this list counts as filterable and is blitted straight from the render
    // target.
    default: return false;
    }
}

// Records the barrier that brings a source to `layout` for the given access.
static void src_use(VkCommandBuffer cb, const VkShowSrc &s, VkImageLayout layout,
                    VkPipelineStageFlags2 stage, VkAccessFlags2 access)
{
    // A render target goes through vk_surf_use with its own Surf; the CPU image has none, so its
    // state lives in the g_cpu_ variables.
    if (s.surf) {
        vk_surf_use(cb, s.surf, layout, stage, access);
        return;
    }
    // A new CPU image has stage 0, meaning no earlier access to wait for, so the barrier starts at
    // the top of the pipe.
    vk_barrier(cb, s.img, VK_IMAGE_ASPECT_COLOR_BIT,
               g_cpu_stage ? g_cpu_stage : VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, g_cpu_access,
               g_cpu_layout, stage, access, layout);
    // The new state becomes the source half of the next barrier, so calls must be made in the
    // order in which their commands are recorded.
    g_cpu_layout = layout;
    g_cpu_stage = stage;
    g_cpu_access = access;
}

// The CPU image for a w x h frame, made again when the size changed.
static bool cpu_image(uint32_t w, uint32_t h)
{
    // The tracked layout stays valid on reuse, so an image last used as a blit source goes from
    // TRANSFER_SRC back to TRANSFER_DST at the next upload.
    if (g_cpu_img && g_cpu_w == w && g_cpu_h == h)
        return true;
    if (g_cpu_img) {
        // Commands recorded or submitted earlier may still read the old image, so its destruction
        // is deferred instead of done here.
        vk_defer_image(g_cpu_img, g_cpu_mem, VK_NULL_HANDLE, VK_NULL_HANDLE);
        // The last picture may be this very image; forgetting it keeps a later repaint or
        // screenshot from using a dead handle.
        if (g_have_last && g_last_src.img == g_cpu_img)
            g_have_last = 0;
        // Cleared before the creation below, so that a failure leaves no image and the next frame
        // tries again.
        g_cpu_img = VK_NULL_HANDLE;
        g_cpu_mem = nullptr;
    }
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Written by the buffer copy and read by blits; it is never sampled or rendered to.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img;
    VkmAlloc *mem;
    if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &img, &mem)))
        return false;
    g_cpu_img = img;
    g_cpu_mem = mem;
    g_cpu_w = w;
    g_cpu_h = h;
    // A new image has undefined contents and no past accesses, whatever the previous one had.
    g_cpu_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    g_cpu_stage = 0;
    g_cpu_access = 0;
    return true;
}

// Converts the guest frame buffer into the CPU image: the source, or false.
static bool upload_cpu(uint64_t cpu_addr, uint32_t w, uint32_t h, uint32_t pitch, uint32_t layout,
                       uint32_t bhl, uint32_t fmt, VkShowSrc *out)
{
    // Gets the image first, then staging memory, then the command buffer. The pixels are converted
    // by the CPU into the staging memory and copied from there. The image is left in TRANSFER_DST;
    // show() or the screenshot moves it to TRANSFER_SRC.
    if (!cpu_image(w, h))
        return false;
    VkBuffer buf;
    uint64_t off;
    // Four bytes per pixel, multiplied in 64 bits: a 1920 x 1080 frame takes 8294400 bytes.
    uint8_t *px = (uint8_t *)vk_stage((uint64_t)w * h * 4, 4, &buf, &off);
    if (!px)
        return false;
    vi_convert_cpu(cpu_addr, w, h, pitch, layout, bhl, fmt, px);
    // Fetched after the staging request, so the commands go into the buffer that is current once
    // that call has returned.
    VkCommandBuffer cb = vk_cmd();
    VkShowSrc s{g_cpu_img, VK_FORMAT_R8G8B8A8_UNORM, w, h, w, h, nullptr};
    src_use(cb, s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The zero row length and image height left by the initialiser mean tightly packed rows,
    // matching the size reserved above.
    VkBufferImageCopy c{};
    c.bufferOffset = off;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, buf, g_cpu_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    *out = s;
    return true;
}

// ---- the present timing file ----

static struct {
    // Stays null when no path was given or the file couldn't be opened; each later call then
    // returns early.
    FILE *csv;
    int checked;
    uint64_t first, previous, flushed;
} g_timing;

// Appends one row per game frame, whether or not the frame reached the display. The environment is
// read on the first call only.
static void present_timing(void)
{
    if (!g_timing.checked) {
        g_timing.checked = 1;
        const char *path = getenv("KIV_PRESENT_CSV");
        if (path && *path) {
            g_timing.csv = fopen(path, "w");
            if (!g_timing.csv) {
                logf_(0, "vulkan: the present timing file %s couldn't be opened\n", path);
            } else {
                // A large buffer keeps most rows from costing a write; the timed flush below
                // limits how much can be lost if the process dies.
                setvbuf(g_timing.csv, nullptr, _IOFBF, 64 * 1024);
                fputs("present,elapsed_ns,interval_ns,draws,finishes,finish_ns\n", g_timing.csv);
            }
        }
    }
    if (!g_timing.csv)
        return;
    // The first row has 0 for both elapsed and interval, because both reference times are set to
    // the present moment.
    const uint64_t now = plat_ns();
    if (!g_timing.first)
        g_timing.first = g_timing.previous = now;
    fprintf(g_timing.csv, "%llu,%llu,%llu,%llu,%llu,%llu\n", (unsigned long long)g_vk_present,
            (unsigned long long)(now - g_timing.first),
            (unsigned long long)(now - g_timing.previous), (unsigned long long)g_draws.load(),
            (unsigned long long)g_vk_finishes, (unsigned long long)g_vk_finish_ns);
    g_timing.previous = now;
    if (now - g_timing.flushed > 1000 * MS) {
        fflush(g_timing.csv);
        g_timing.flushed = now;
    }
}

// ---- showing ----

static void frame_statistics(void)
{
    // Called once every 600 game frames; the figures are running totals, not those of the last
    // 600.
    const VkFrameStats &s = g_vk_stats;
    logf_(1,
          "vulkan: %u frames presented, %llu not shown for want of a swapchain image, %llu "
          "dropped by the buffer queue\n",
          g_vk_present, (unsigned long long)g_vk_dropped, (unsigned long long)g_vi_dropped.load());
    logf_(1, "vulkan: descriptor sets %llu written, %llu reused\n",
          (unsigned long long)s.desc_written, (unsigned long long)s.desc_reused);
    logf_(1,
          "vulkan: %llu draws, %llu skipped; %llu dispatches in %llu batches (%llu ms waiting), "
          "%llu skipped; %llu finishes (%llu ms)\n",
          (unsigned long long)g_draws.load(), (unsigned long long)s.draws_skipped,
          (unsigned long long)s.dispatches, (unsigned long long)s.dispatch_batches,
          (unsigned long long)s.dispatch_wait_ms, (unsigned long long)s.dispatches_skipped,
          (unsigned long long)g_vk_finishes, (unsigned long long)(g_vk_finish_ns / MS));
    if (g_gpu_force_visible == 2) {
        logf_(1, "vulkan: occlusion predicate copies %llu batches, %llu calls\n",
              (unsigned long long)s.occl_copy_batches, (unsigned long long)s.occl_copy_calls);
        logf_(1,
              "vulkan: conservative occlusion %llu queries, %llu guarded draws, %llu uncertain "
              "(visible)\n",
              (unsigned long long)s.occl_queries, (unsigned long long)s.occl_guarded,
              (unsigned long long)s.occl_uncertain);
    }
    if (s.pred_checked)
        logf_(1,
              "vulkan: retired occlusion predicates hid %llu of %llu checked draws (diagnostic "
              "only)\n",
              (unsigned long long)s.pred_hidden, (unsigned long long)s.pred_checked);
}

// Runs at the start of a game frame, before any of the frame's presentation commands. Repaints
// skip it, so trace and snapshot calls stay one set per game frame.
static void diagnostics(void)
{
    // -1 means the environment hasn't been looked at yet; afterwards this holds 0 or 1.
    static int env = -1;
    if (env < 0) {
        const char *v = getenv("KIV_DIAG_RENDER_FLAGS");
        env = v && *v;
    }
    if (env) {
        // The trace is ended at each frame and started again below while flag 0x10 is set, so each
        // trace covers one frame.
        if (g_vk_present_hooks.draw_trace)
            g_vk_present_hooks.draw_trace(0);
        // Read again at each game frame, so the flags can be changed while the game runs. g_exedir
        // is joined without a separator and must end in one.
        std::string path = std::string(g_exedir) + "captures/render-flags.txt";
        FILE *f = fopen(path.c_str(), "r");
        if (f) {
            unsigned v = 0;
            // The file holds one hexadecimal number. When it is missing or can't be parsed, the
            // previous flags stay in force.
            if (fscanf(f, "%x", &v) == 1 && v != g_vk_debug_render_flags) {
                g_vk_debug_render_flags = v;
                logf_(1, "vulkan: diagnostic render flags %x\n", v);
            }
            fclose(f);
        }
        if ((g_vk_debug_render_flags & 0x10) && g_vk_present_hooks.draw_trace)
            g_vk_present_hooks.draw_trace(1);
    }
    if (g_opt_diag) {
        if (g_vk_present_hooks.draw_trace)
            g_vk_present_hooks.draw_trace(0);
        if (g_vk_present_hooks.surf_snapshot)
            g_vk_present_hooks.surf_snapshot();
    }
}

static bool make_swapchain(void)
{
    int made = vk_swapchain_create(g_sc_srgb);
    // Noted only on success, so after a failure the encodings still differ and upkeep() sees that
    // the swapchain doesn't match.
    if (made)
        g_sc_made_srgb = g_sc_srgb;
    return made;
}

// Keeps the surface and the swapchain fit for the window before a picture is drawn.
static void upkeep(void)
{
    // Read before the surface is made: if the window changes again meanwhile, the stored number is
    // already old and the next call makes the surface once more.
    const uint32_t gen = backend_window_generation();
    if (g_lost || g_vk.sc_lost || gen != g_generation) {
        vk_finish();
        if (vk_surface_recreate()) {
            g_lost = 0;
            g_vk.sc_lost = 0;
            g_generation = gen;
        } else {
            // show() draws nothing while this is set, and the next call with a visible window
            // tries again.
            g_lost = 1;
            return;
        }
    }
    int w = 0, h = 0;
    backend_window_size(&w, &h);
    // A window reporting a zero size, as a minimised one can, does not count as resized, so the
    // present swapchain is kept.
    const bool resized =
        w > 0 && h > 0 && ((uint32_t)w != g_vk.sc_win_w || (uint32_t)h != g_vk.sc_win_h);
    if (g_vk.swapchain &&
        (resized || g_sc_srgb != g_sc_made_srgb || g_opt_vsync != g_vk.sc_vsync)) {
        // Work that uses the old swapchain images must be over before they are replaced.
        vk_finish();
        make_swapchain();
    }
}

// The part of the swapchain image the picture and the UI go into.
static VkRect2D target_area(void)
{
    // The fallback is the whole image, used when the safe area is empty, sticks out of the window,
    // or the window size is unknown.
    VkRect2D all = {{0, 0}, g_vk.sc_extent};
    int x, y, w, h;
    backend_window_safe(&x, &y, &w, &h);
    const int64_t ww = g_vk.sc_win_w, wh = g_vk.sc_win_h;
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || !ww || !wh || x + (int64_t)w > ww ||
        y + (int64_t)h > wh)
        return all;
    // The safe area is in window units and the swapchain may have another size. With a 1280-wide
    // window, a 2560-wide image, x = 40 and w = 1200, the offset is 80 and the width 1240 * 2560 /
    // 1280 - 80 = 2400.
    const int64_t ew = g_vk.sc_extent.width, eh = g_vk.sc_extent.height;
    VkRect2D a;
    a.offset.x = (int32_t)(x * ew / ww);
    a.offset.y = (int32_t)(y * eh / wh);
    // The far edge is scaled and the offset taken off, rather than scaling the width: both edges
    // round the same way and the area can't pass the image's edge.
    a.extent.width = (uint32_t)((x + (int64_t)w) * ew / ww - a.offset.x);
    a.extent.height = (uint32_t)((y + (int64_t)h) * eh / wh - a.offset.y);
    return a.extent.width && a.extent.height ? a : all;
}

// Records the image's clear, the letterboxed picture and the UI, ending in PRESENT_SRC.
static void draw_image(VkCommandBuffer cb, uint32_t idx, const VkShowSrc *src, uint32_t fw,
                       uint32_t fh)
{
    // fw and fh give only the shape of the picture; the pixels read come from the g_last_
    // rectangle, which must already belong to src. The source must already be in TRANSFER_SRC.
    VkImage img = g_vk.sc_images[idx];
    // The acquisition is waited for at the clear stage: the layout change starts there.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_CLEAR_BIT, 0,
               VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_CLEAR_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue black = {{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Clears the whole image, not just the safe area: its old contents were dropped by the
    // UNDEFINED layout, and this gives the black bars.
    vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // These three follow the image's latest use, so that each later barrier waits for the right
    // work.
    VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_CLEAR_BIT;
    VkAccessFlags2 access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const VkRect2D area = target_area();
    if (src && fw && fh) {
        // Fits the width first and falls back to the height. A 1280 x 720 frame in a 1920 x 1200
        // area gives 1920 x 1080 with dy = 60; a 1024 x 768 frame in 1920 x 1080 would need 1440
        // rows, so it becomes 1440 x 1080 with dx = 240.
        uint64_t pw = area.extent.width, ph = (uint64_t)fh * area.extent.width / fw;
        if (ph > area.extent.height) {
            ph = area.extent.height;
            pw = (uint64_t)fw * area.extent.height / fh;
        }
        // An extremely thin picture can round to zero pixels in one direction; then only the
        // cleared image and the UI are shown.
        if (pw && ph) {
            // The layout doesn't change; the barrier is there so that the blit's writes land after
            // the clear's.
            vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, stage, access, layout,
                       VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, layout);
            const int32_t dx = area.offset.x + (int32_t)((area.extent.width - pw) / 2);
            const int32_t dy = area.offset.y + (int32_t)((area.extent.height - ph) / 2);
            VkImageBlit b{};
            b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.dstSubresource = b.srcSubresource;
            int32_t x0 = (int32_t)g_last_x, x1 = (int32_t)(g_last_x + g_last_w);
            int32_t y0 = (int32_t)g_last_y, y1 = (int32_t)(g_last_y + g_last_h);
            // Swapped source offsets make the blit mirror the picture, so no separate pass is
            // needed.
            if (g_last_transform & 1)
                std::swap(x0, x1);
            if (g_last_transform & 2)
                std::swap(y0, y1);
            b.srcOffsets[0] = {x0, y0, 0};
            b.srcOffsets[1] = {x1, y1, 1};
            b.dstOffsets[0] = {dx, dy, 0};
            b.dstOffsets[1] = {dx + (int32_t)pw, dy + (int32_t)ph, 1};
            vkCmdBlitImage(cb, src->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_LINEAR);
            stage = VK_PIPELINE_STAGE_2_BLIT_BIT;
        }
    }
    // The hook gets the image's state by pointer and must leave it describing its own last use,
    // because the closing barrier starts from it.
    if (g_vk_present_hooks.ui_pass)
        g_vk_present_hooks.ui_pass(cb, idx, area, &layout, &stage, &access);
    // No destination stage is needed: presentation waits on the submission's semaphore, not on
    // this barrier.
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, stage, access, layout, VK_PIPELINE_STAGE_2_NONE,
               0, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
}

// The acquisition semaphore of a refused submission stays signalled and its image is never
// released: both go, with the swapchain, before anything else is drawn.
static void give_up_image(VkSemaphore *sem)
{
    // The swapchain and the semaphore may be destroyed only when no queue still uses them, so the
    // wait comes first.
    VK_OK(vkDeviceWaitIdle(g_vk.dev));
    swapchain_retire();
    vkDestroySemaphore(g_vk.dev, *sem, nullptr);
    *sem = VK_NULL_HANDLE;
    // Puts a fresh, unsignalled semaphore in the same slot, ready for a later acquisition.
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VK_OK(vkCreateSemaphore(g_vk.dev, &si, nullptr, sem));
}

// Draws src, or only the UI on black when a repaint has no picture, then submits and presents. The
// submission, the frame step and the game counters happen even when nothing can be shown, so a
// headless or hidden window still moves the game's work along.
static void show(const VkShowSrc *src, uint32_t fw, uint32_t fh, int game)
{
    if (game)
        diagnostics();
    // Without a source the previous need stays, so an empty repaint doesn't cause the swapchain to
    // be remade.
    if (src)
        g_sc_srgb = srgb_format(src->format);
    const bool window = !g_vk.headless && backend_window_shown();
    if (window)
        upkeep();

    VkCommandBuffer cb = vk_cmd();
    int acquired = 0, remake = 0;
    uint32_t idx = 0;
    // Two acquisition semaphores alternate with the frame number, which is read here, before
    // vk_frame_next() is called.
    VkSemaphore *sem = &g_acquired[vk_frame_id() & 1];
    // A game frame without a source leaves the display as it was, whereas a repaint without one
    // still draws, so the UI stays alive.
    if (window && !g_lost && (src || !game) && (g_vk.swapchain || make_swapchain())) {
        // Everything that may submit comes before the acquisition.
        if (src && fw && fh)
            src_use(cb, *src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
        // Fetched again because the source's layout change may have submitted the buffer held
        // until now.
        cb = vk_cmd();
        // The timeout is 0: with no image free the call returns at once and the frame is dropped,
        // so the GPU worker is not held up by the display.
        VkResult r = VK_RESULT(
            vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, 0, *sem, VK_NULL_HANDLE, &idx));
        if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
            acquired = 1;
            draw_image(cb, idx, src, fw, fh);
        } else if (r == VK_NOT_READY || r == VK_TIMEOUT) {
            // The test uses the count before the increment, so the message comes at the 1st, 601st
            // and 1201st dropped frame.
            if (game && g_vk_dropped++ % 600 == 0)
                logf_(1, "vulkan: %llu frames not shown, the display had every swapchain image\n",
                      (unsigned long long)g_vk_dropped);
        } else if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            remake = 1;
        } else if (r == VK_ERROR_SURFACE_LOST_KHR) {
            g_lost = 1;
        } else {
            static int said;
            if (said++ < 4)
                logf_(0, "vulkan: no swapchain image: %s (%d)\n", vk_result_str(r), (int)r);
        }
    }

    if (game) {
        g_vk_present++;
        // Stamps the render target with the new frame number, so it counts as used in this frame
        // even if the game only displayed it.
        if (src && src->surf)
            src->surf->last_used = g_vk_present;
        if (g_vk_present_hooks.frame_done)
            g_vk_present_hooks.frame_done(g_vk_present);
        if (g_vk_present % 600 == 0)
            frame_statistics();
    }
    // Chosen by image index, not by frame, since the presentation engine waits on it for as long
    // as that image is queued.
    VkSemaphore done = acquired ? g_vk.sc_done[idx] : VK_NULL_HANDLE;
    // A refusal is detected by comparing this counter before and after the submission.
    const uint64_t refused = g_vk_failed_submits;
    vk_submit(acquired ? *sem : VK_NULL_HANDLE, VK_PIPELINE_STAGE_2_CLEAR_BIT, done);
    if (acquired && g_vk_failed_submits != refused) {
        give_up_image(sem);
        // The "done" semaphore will not be signalled after a refusal, so presenting would wait on
        // it in vain.
        acquired = 0;
    }
    if (game && g_opt_gpu_sync_trace == 2) {
        static int said;
        if (!said++)
            logf_(1, "vulkan: experimental frame-completion waits enabled (gpu_sync_trace=2)\n");
        if (g_vk_present_hooks.compute_land)
            g_vk_present_hooks.compute_land();
        vk_finish();
    }
    vk_frame_next();

    if (acquired) {
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done;
        pi.swapchainCount = 1;
        pi.pSwapchains = &g_vk.swapchain;
        pi.pImageIndices = &idx;
        VkResult r = VK_RESULT(vkQueuePresentKHR(g_vk.gfx, &pi));
        // A suboptimal swapchain is normally remade, but not while sc_turned is set; it is then
        // kept and presented as it is.
        if (r == VK_ERROR_OUT_OF_DATE_KHR || (r == VK_SUBOPTIMAL_KHR && !g_vk.sc_turned)) {
            remake = 1;
        } else if (r == VK_ERROR_SURFACE_LOST_KHR) {
            g_lost = 1;
        } else if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
            static int said;
            if (said++ < 4)
                logf_(0, "vulkan: present failed: %s (%d)\n", vk_result_str(r), (int)r);
        }
    }
    // Put off until after the present, since the swapchain is still needed for it. With the
    // surface lost, a new swapchain would be no use, and upkeep() replaces the surface first.
    if (remake && !g_lost) {
        vk_finish();
        make_swapchain();
    }
    if (game)
        present_timing();
    // Folds the loss reported from elsewhere into the local flag, which the next upkeep() acts on.
    if (g_vk.sc_lost) {
        g_lost = 1;
        g_vk.sc_lost = 0;
    }
}

// ---- the operations ----

static void end_rendering(void)
{
    // The hook runs before the rendering is ended; both entry points that draw to the window call
    // this right after taking the lock.
    if (g_vk_present_hooks.buf_writable_abort)
        g_vk_present_hooks.buf_writable_abort();
    vk_render_end();
}

// A render target shown last may have been freed since (evicted, or its memory unmapped):
// then there is no last picture.
static void last_still_there(void)
{
    // A CPU picture has no Surf and needs no search: cpu_image() forgets it when the image is
    // replaced.
    if (!g_have_last || !g_last_src.surf)
        return;
    // The stored pointer is only compared, not followed, until it is found in the list. The image
    // is compared too, so a Surf that now holds another image doesn't pass for the old picture.
    for (Surf *t = g_rt_first; t; t = t->rt_next)
        if (t == g_last_src.surf && t->img == g_last_src.img)
            return;
    g_have_last = 0;
}

// Picks the source, reduces the crop to a rectangle inside it, stores that as the last picture and
// shows it. crop must point at four values: left, top, right, bottom.
static void vkr_present_buffer(uint64_t cpu_addr, uint32_t w, uint32_t h, uint32_t pitch,
                               uint32_t layout, uint32_t bhl, uint32_t fmt, const int32_t *crop,
                               uint32_t transform)
{
    vk_lock();
    end_rendering();
    VkShowSrc s{};
    bool have = false;
    const uint32_t maxdim = g_vk.props.limits.maxImageDimension2D;
    // A frame that is empty or larger than the device's image limit gets no source; it is still
    // counted and submitted.
    if (w && h && w <= maxdim && h <= maxdim) {
        Surf *rt = vk_rt_for_cpu(cpu_addr, w, h);
        if (rt && !rt->f.is_int && !integer_format(rt->f.vk)) {
            s = VkShowSrc{rt->img, rt->f.vk, rt->w, rt->h, rt->sw, rt->sh, rt};
            have = true;
        } else {
            have = upload_cpu(cpu_addr, w, h, pitch, layout, bhl, fmt, &s);
        }
    }
    // The crop, when it is a rectangle inside the frame's top-left quadrant of validity.
    uint32_t x0 = 0, y0 = 0, x1 = w, y1 = h;
    // An empty or negative crop such as 0, 0, 0, 0 means the whole frame. Otherwise the far edges
    // are cut to the frame, and a near edge outside it becomes 0.
    if (crop[0] < crop[2] && crop[1] < crop[3] && crop[0] >= 0 && crop[1] >= 0) {
        y0 = (uint32_t)crop[1] < h ? (uint32_t)crop[1] : 0;
        y1 = std::min((uint32_t)crop[3], h);
        x1 = std::min((uint32_t)crop[2], w);
        x0 = (uint32_t)crop[0] < w ? (uint32_t)crop[0] : 0;
    }
    if (have) {
        // The render target found may be smaller than the frame; if nothing of the crop is left
        // inside it, the whole common area is shown.
        x1 = std::min(x1, s.w);
        y1 = std::min(y1, s.h);
        if (x1 <= x0 || y1 <= y0) {
            x0 = y0 = 0;
            x1 = std::min(w, s.w);
            y1 = std::min(h, s.h);
        }
        g_last_src = s;
        g_have_last = 1;
        g_last_transform = transform;
        // Goes from guest pixels to the image's real ones. For a target of 1280 guest pixels
        // stored 2560 wide, a crop from 320 to 960 becomes 640 to 1920, so g_last_w is 1280.
        // Scaling both edges lets neighbouring crops meet without a gap.
        const uint64_t sx0 = (uint64_t)x0 * s.sw / s.w, sx1 = (uint64_t)x1 * s.sw / s.w;
        const uint64_t sy0 = (uint64_t)y0 * s.sh / s.h, sy1 = (uint64_t)y1 * s.sh / s.h;
        g_last_x = (uint32_t)sx0;
        g_last_y = (uint32_t)sy0;
        g_last_w = (uint32_t)(sx1 - sx0);
        g_last_h = (uint32_t)(sy1 - sy0);
    }
    // The size passed is in guest pixels and only sets the shape; without a source the previous
    // last picture is not overwritten here.
    show(have ? &s : nullptr, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0, 1);
    // Stored even when the frame was dropped, so repaints stay away while the game keeps queueing.
    // Relaxed order is enough: the value only times the repaint, and the picture itself is guarded
    // by the lock.
    g_shown_ns.store(plat_ns(), std::memory_order_relaxed);
    vk_unlock();
}

// Redraws the last picture with the UI while the game is not presenting: after 250 ms without a
// game frame, and at most about 30 times a second.
static void vkr_refresh(void)
{
    if (g_vk.headless || !backend_window_shown())
        return;
    const uint64_t now = plat_ns();
    // The lock attempt stands last, so it is made only once both time tests pass, and each return
    // here leaves the lock untaken.
    if (now - g_shown_ns.load(std::memory_order_relaxed) <= 250 * MS ||
        now - g_refresh_ns <= 33 * MS || !vk_trylock())
        return;
    g_refresh_ns = now;
    end_rendering();
    last_still_there();
    const VkShowSrc last = g_last_src;
    show(g_have_last ? &last : nullptr, g_last_w, g_last_h, 0);
    vk_unlock();
}

// Hashes whole RGBA pixels in row order, alpha included; the product wraps at 64 bits. An image
// without pixels gives VK_SCREENSHOT_NONE, the value that also reports a failed screenshot.
uint64_t vk_screenshot_hash(const uint8_t *rgba, uint32_t w, uint32_t h)
{
    uint64_t hash = VK_SCREENSHOT_NONE;
    for (uint64_t i = 0; i < (uint64_t)w * h; i++) {
        uint32_t px;
        // Copied byte by byte because rgba need not be aligned for a 32-bit read.
        memcpy(&px, rgba + 4 * i, 4);
        hash = (hash ^ px) * 0x100000001b3ull;
    }
    return hash;
}

// libpng reports errors by a long jump: nothing with a destructor lives in this function.
static bool write_png(FILE *f, const uint8_t *rgba, uint32_t w, uint32_t h, uint8_t *row)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // An error in any libpng call below comes back here with a non-zero result. Both pointers were
    // set before this and don't change until the end, so they are still valid for the clean-up.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t *p = rgba + (uint64_t)y * w * 4;
        for (uint32_t x = 0; x < w; x++)
            memcpy(row + 3 * x, p + 4 * x, 3);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

static void save_png(const char *base, const uint8_t *rgba, uint32_t w, uint32_t h)
{
    std::string path = std::string(base) + ".png";
    // Owned here and not in write_png, where a long jump could skip its destructor.
    std::vector<uint8_t> row((size_t)w * 3);
    KivNewFile nf;
    bool ok = kiv_new_file(&nf, path.c_str()) == 0;
    if (ok) {
        ok = write_png(nf.f, rgba, w, h, row.data());
        // The new file is committed only after a complete PNG was written; after an error it is
        // discarded.
        if (ok)
            ok = kiv_new_file_commit(&nf) == 0;
        else
            kiv_new_file_discard(&nf);
    }
    static int said;
    // Only the first failure of the run is logged; the screenshot's hash is returned all the same.
    if (!ok && !said++)
        logf_(0, "vulkan: the screenshot %s couldn't be written\n", path.c_str());
}

// Copies the last picture through a temporary image into a CPU-readable buffer and returns its
// hash, also writing a PNG when path is given. The size is that of the source rectangle, without
// letterbox, UI or window scaling.
static uint64_t vkr_screenshot(const char *path)
{
    vk_lock();
    last_still_there();
    if (!g_have_last || !g_last_w || !g_last_h) {
        vk_unlock();
        return VK_SCREENSHOT_NONE;
    }
    const uint32_t w = g_last_w, h = g_last_h;
    const VkShowSrc src = g_last_src;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    // Source and copy share their encoding, so the blit doesn't shift the colour values; it also
    // brings other channel orders to RGBA.
    ii.format = srgb_format(src.format) ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage img;
    VkmAlloc *mem;
    if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &img, &mem))) {
        vk_unlock();
        return VK_SCREENSHOT_NONE;
    }
    VkBuffer buf;
    const uint8_t *back = (const uint8_t *)vk_readback_buffer((uint64_t)w * h * 4, &buf);
    if (!back) {
        vkm_destroy_image(g_vk.vma, img, mem);
        vk_unlock();
        return VK_SCREENSHOT_NONE;
    }
    VkCommandBuffer cb = vk_cmd();
    src_use(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
            VK_ACCESS_2_TRANSFER_READ_BIT);
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0,
               VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_BLIT_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstSubresource = b.srcSubresource;
    int32_t x0 = (int32_t)g_last_x, x1 = (int32_t)(g_last_x + w);
    int32_t y0 = (int32_t)g_last_y, y1 = (int32_t)(g_last_y + h);
    if (g_last_transform & 1)
        std::swap(x0, x1);
    if (g_last_transform & 2)
        std::swap(y0, y1);
    // Both rectangles have the same size, so the nearest filter takes each pixel once and only the
    // flips move it.
    b.srcOffsets[0] = {x0, y0, 0};
    b.srcOffsets[1] = {x1, y1, 1};
    b.dstOffsets[1] = {(int32_t)w, (int32_t)h, 1};
    vkCmdBlitImage(cb, src.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
    vk_barrier(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    // Makes the copy's writes visible to CPU reads; waiting for the GPU alone does not guarantee
    // that.
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    // The order matters from here: the GPU work ends, the readback is made ready, and only then
    // may the image go and the pixels be read.
    vk_finish();
    vk_readback_ready();
    vkm_destroy_image(g_vk.vma, img, mem);
    const uint64_t hash = vk_screenshot_hash(back, w, h);
    // Done before unlocking, as the readback memory is shared with other users of the renderer.
    if (path)
        save_png(path, back, w, h);
    vk_unlock();
    return hash;
}

// Copies the last picture's description under the lock. It returns 0 and leaves the outputs
// untouched when there is none.
int vk_present_last(VkShowSrc *src, uint32_t rect[4], uint32_t *transform)
{
    vk_lock();
    int have = g_have_last;
    if (have) {
        *src = g_last_src;
        rect[0] = g_last_x;
        rect[1] = g_last_y;
        rect[2] = g_last_w;
        rect[3] = g_last_h;
        *transform = g_last_transform;
    }
    vk_unlock();
    return have;
}

void vk_present_slots(Renderer *r)
{
    // Taken as the starting point, so the first upkeep() doesn't make the surface again for a
    // window that hasn't changed.
    g_generation = backend_window_generation();
    r->present_buffer = vkr_present_buffer;
    r->screenshot = vkr_screenshot;
    r->refresh = vkr_refresh;
}
