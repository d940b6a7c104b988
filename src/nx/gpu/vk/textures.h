// Textures: the console's texture headers (TIC entries, eight words each in guest memory)
// turned into host images. A header is decoded (format, layout, levels, layers, type),
// answered from a cache of textures keyed by address and shape, kept in step with guest
// memory at a bounded cost per present, read straight from a render target drawn at the
// same address, and viewed through cached image views; placeholder views stand in for
// textures that cannot be made.
//
// Invariants (all under the renderer lock):
// - Textures are surfaces (Surf, is_rt 0) in the surface table; they are freed with it.
// - A texture whose last upload failed keeps its record and is retried once per present.
// - Every refusal answers null and logs its kind once per run.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/vk/surfaces.h"

// Bumped by the GPU barriers that make the guest's writes visible to textures.
extern uint32_t g_tex_inval_gen;
// Statistics and tests: uploads done, and full rehashes of texture memory.
extern uint64_t g_vk_tex_uploads, g_vk_tex_rehashes;

// The texture of header `tic`, or null when it cannot be made (the caller binds a
// placeholder).
Surf *vk_tex_from_tic(const uint32_t *tic);
// The same for an RGBA8 header read as 32-bit unsigned words (R32_UINT).
Surf *vk_tex_from_tic_raw(const uint32_t *tic);
// A view of s: type a VkImageViewType, srgb the sRGB twin of a colour format, map the
// R, G, B, A swizzles (VkComponentSwizzle, 4 bits each from bit 0), stencil the stencil
// aspect of a depth/stencil format. Null for a type the image cannot be viewed as.
VkImageView vk_tex_view(Surf *s, uint32_t type, int srgb, uint32_t map, int stencil);
// A 1x1 placeholder of view type `type`, zero (depth 1.0), for kind 0 float, 1 unsigned
// integer, 2 signed integer, 3 depth; null for a type or kind out of range.
VkImageView vk_null_view(uint32_t type, uint32_t kind);
// A copy of rt's content that later drawing into rt does not change; rt itself when it has
// no content.
Surf *vk_rt_snapshot(Surf *rt);
void vk_tex_invalidate_all(void);
// Once per present: frees surfaces unused for 600 presents, every 60 presents.
void vk_tex_frame(void);
// After a storage texture was written back to guest memory: its memory is what it holds.
void vk_tex_note_writeback(Surf *t);
// Fills the operations table's barrier slot (kinds 2 and 3 invalidate every texture) and
// hooks the per-present eviction.
void vk_tex_slots(Renderer *r);
// Frees the placeholders (device teardown and tests).
void vk_tex_shutdown(void);

// Fills every level of every layer of t's image from guest memory; 1 when all of it was
// uploaded (t->upload_valid is set to the result). Leaves the image in transfer-destination
// layout.
int tex_upload(Surf *t);
