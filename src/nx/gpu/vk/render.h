// Render targets and dynamic-rendering scopes of the draw path: the 3D engine's target
// registers become surfaces, one scope stays open across draws into the same attachments,
// and everything that records outside rendering (copies, blits, compute, presentation,
// layout changes, submission) ends it first. The 3D engine's clear method lives here too.
//
// GPU worker thread only, under the renderer lock.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/gpu.h"

struct Surf;

// The open rendering scope. `open` is the only sign that commands are inside rendering.
struct RenderScope {
    Surf *rt[8]; // colour attachments, null allowed
    Surf *zt;
    uint32_t n; // colour attachment count
    VkExtent2D ext;
    uint32_t layers; // the least layer count of the attachments
    int open;
    int srgb_write; // colour views are sRGB views
    int zt_ro;      // depth is read-only
};
extern RenderScope g_rp;

// Dynamic state last set; cb null means the next draw sets all of it again.
struct DynState {
    VkCommandBuffer cb;
};
extern DynState g_dyn;

// Fills rt[8], *zt and *n (one past the last colour slot with a surface) from the 3D
// engine's target registers.
void read_targets(GpuChannel *ch, Surf **rt, Surf **zt, uint32_t *n);
// 1 when a scope for exactly these attachments is open (kept or newly begun); 0 when there
// is nothing to render into or an attachment view is missing (no scope is then open).
int render_begin(Surf **rt, Surf *zt, uint32_t n, int zt_ro, int srgb_write);
// Ends the open rendering scope, if any.
void vk_render_end(void);
void vk_render_forget_state(void);
// Viewport 0 from the viewport-transform registers r (the 3D registers).
VkViewport vk_render_viewport(const uint32_t *r);
int vk_render_depth_clamp(const uint32_t *r);
VkFrontFace vk_render_front_face(const uint32_t *r);
// The 3D engine's clear method.
void vk_render_clear(GpuChannel *ch, uint32_t v);

void vk_render_slots(Renderer *r);
