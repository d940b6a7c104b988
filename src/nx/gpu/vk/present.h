// The renderer's presentation: the guest frame shown in the window (letterboxed into a
// swapchain image, the UI drawn over it), the repaint when the game stops presenting, the
// screenshot of the last picture, and the frame statistics.
//
// A frame the GPU drew is shown from the render target that holds its memory; any other
// frame is converted from guest memory on the CPU. What the presentation needs of renderer
// parts not built yet (the UI pass, the draw path's per-frame bookkeeping and diagnostics)
// reaches them through VkPresentHooks; a slot left null means that part is not there, and
// the presentation does without it.
//
// Invariants (all under the renderer lock):
// - A swapchain image is drawn only inside the submission that waits for its acquisition,
//   and presented only when that submission went to the queue, so the present waits on a
//   "done" semaphore signalled by the very work that used the image.
// - Hooks called between the acquisition and the submission record commands only; they
//   never submit.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/gpu.h"

struct Surf;

// A picture the presentation can show.
struct VkShowSrc {
    VkImage img;
    VkFormat format;
    uint32_t w, h;   // its size in guest pixels
    uint32_t sw, sh; // its image's own size
    Surf *surf;      // the render target behind it; null for the frame converted on the CPU
};

struct VkPresentHooks {
    // Draws the UI into swapchain image `image` within `area`. The image arrives in the
    // layout and with the pending accesses given, and the hook leaves them updated.
    void (*ui_pass)(VkCommandBuffer cb, uint32_t image, VkRect2D area, VkImageLayout *layout,
                    VkPipelineStageFlags2 *stage, VkAccessFlags2 *access);
    // Drops the draw path's writable-buffer bookkeeping before a present.
    void (*buf_writable_abort)(void);
    // Per-frame bookkeeping of textures and buffers after game frame `present`.
    void (*frame_done)(uint64_t present);
    // The draw trace switched on or off, a snapshot of the surfaces, and the landing of
    // compute results (diagnostics and the experimental frame-completion waits).
    void (*draw_trace)(int on);
    void (*surf_snapshot)(void);
    void (*compute_land)(void);
};
extern VkPresentHooks g_vk_present_hooks;

// Counters of the periodic statistics lines, kept by the parts that draw and dispatch.
struct VkFrameStats {
    uint64_t desc_written, desc_reused;
    uint64_t draws_skipped;
    uint64_t dispatches, dispatch_batches, dispatch_wait_ms, dispatches_skipped;
    uint64_t occl_copy_batches, occl_copy_calls;
    uint64_t occl_queries, occl_guarded, occl_uncertain;
    uint64_t pred_hidden, pred_checked;
};
extern VkFrameStats g_vk_stats;

extern uint32_t g_vk_present; // game frames presented
extern uint64_t g_vk_dropped; // game frames that found no free swapchain image
extern uint32_t g_vk_debug_render_flags;

// The picture shown last (for the repaint and the screenshot), if any: 1 with *src, its
// rectangle in the image's own pixels and its flips.
int vk_present_last(VkShowSrc *src, uint32_t rect[4], uint32_t *transform);

// The screenshot's hash of w x h RGBA8 pixels, in row order.
uint64_t vk_screenshot_hash(const uint8_t *rgba, uint32_t w, uint32_t h);
constexpr uint64_t VK_SCREENSHOT_NONE = 0x14650FB0739D0383ull; // the hash of no picture

// Fills the presentation's slots (present_buffer, screenshot, refresh).
void vk_present_slots(Renderer *r);
