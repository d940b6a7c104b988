// The UI pass: the on-screen controls, the input guide and the overlay menu drawn over each
// presented picture. The front end describes them as a list of textured, tinted quads
// (KivUiList); this pass collects the list under the UI lock, keeps the UI atlas on the GPU
// and draws the quads into the swapchain image between the letterbox blit and the present.
//
// Everything runs on the presenting thread under the renderer lock; the UI lock is taken
// (after it) only while the list is gathered and the atlas copied.
#pragma once

#include <volk.h>

#include <stdint.h>

// The SPIR-V of the pass's shaders, embedded at build time.
extern "C" const unsigned char kiv_ui_vert_spv[], kiv_ui_frag_spv[];
extern "C" const unsigned long long kiv_ui_vert_spv_size, kiv_ui_frag_spv_size;

// Draws the UI into swapchain image `image` for the safe area `safe` (swapchain pixels).
// The image arrives in `*layout` with the pending `*stage` and `*access`; when the pass
// draws, it leaves the image in COLOR_ATTACHMENT_OPTIMAL and updates the three. Records
// commands only (never submits).
void vk_ui_draw(VkCommandBuffer cb, uint32_t image, VkRect2D safe, VkImageLayout *layout,
                VkPipelineStageFlags2 *stage, VkAccessFlags2 *access);
// The swapchain's images are going: their views go with them.
void vk_ui_swapchain_gone(void);
// Installs the pass into the presentation (at the renderer's start).
void vk_ui_slots(void);
