// The renderer's presentation: the guest frame shown in the window (letterboxed into a
// swapchain image, the UI drawn over it), the repaint when the game stops presenting, the
// screenshot of the last picture, and the frame statistics.
//
// What the presentation needs of renderer parts that draw, hold render targets or draw the
// UI reaches them through VkPresentHooks; a slot left null means that part is not there,
// and the presentation does without it (a frame drawn on the GPU is then shown from guest
// memory, converted on the CPU).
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

// A picture the presentation can show.
struct VkShowSrc {
    VkImage img;
    VkFormat format;
    uint32_t w, h;   // its size in guest pixels
    uint32_t sw, sh; // its image's own size
    void *surf;      // the render target behind it; null for the frame converted on the CPU
};

struct VkPresentHooks {
    // The render target holding guest address cpu_addr at that size: 1 with *out filled.
    int (*rt_for_cpu)(uint64_t cpu_addr, uint32_t w, uint32_t h, VkShowSrc *out);
    // Brings a render target's image to `layout` for the given access, with its barrier.
    void (*surf_use)(VkCommandBuffer cb, void *surf, VkImageLayout layout,
                     VkPipelineStageFlags2 stage, VkAccessFlags2 access);
    // A render target was shown by present number `present` (its age for eviction).
    void (*surf_shown)(void *surf, uint64_t present);
    // Draws the UI into swapchain image `image` within `area`. The image arrives in the
    // layout and with the pending accesses given, and the hook leaves them updated.
    void (*ui_pass)(VkCommandBuffer cb, uint32_t image, VkRect2D area, VkImageLayout *layout,
                    VkPipelineStageFlags2 *stage, VkAccessFlags2 *access);
    // Ends an open rendering scope and the draw path's writable-buffer bookkeeping.
    void (*render_end)(void);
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
