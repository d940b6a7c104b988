// Storage images that fragment shaders write: the surfaces a draw binds for writing, and
// their write-back into guest memory. A draw copies each image's guest bytes when it binds
// it; once the draw is recorded the image is pending until something needs its guest range
// (a read or write of it, a mapping change, a sync wait), and is then written back. Only
// the bytes the GPU changed and the guest did not are written, so CPU writes made meanwhile
// survive.
//
// Invariants: the pending list is changed under the renderer lock; g_gfx_img_any
// (gpu_mem.h) is set while it is non-empty, so guest-memory access asks only then. A
// per-thread flag keeps a write-back's own guest writes from landing images again.
#pragma once

#include <stdint.h>

struct Renderer;
struct Surf;

enum { VK_DRAW_IMAGES = 8 };

// The storage images of one draw, with the guest bytes each had when it was bound.
struct DrawImages {
    Surf *surf[VK_DRAW_IMAGES];
    uint8_t *original[VK_DRAW_IMAGES];
    uint64_t size[VK_DRAW_IMAGES];
    uint32_t n;
};

// Adds s to the draw (once), copying its guest bytes; 0 when the draw has no room or the
// copy cannot be made.
int draw_images_add(DrawImages *im, Surf *s);
// The draw was not recorded: the copies are dropped.
void draw_images_discard(DrawImages *im);
// The draw was recorded: each image has new content, pending write-back.
void draw_images_commit(DrawImages *im);

// Writes back the pending images that overlap [gva, gva + size) of GPU memory, or share a
// guest page with it; takes the renderer lock.
void vk_gfx_image_mem_need(uint64_t gva, uint64_t size);
// Writes back every pending image.
void vk_gfx_image_land(void);
// Pending images (tests, statistics).
uint32_t vk_gfx_image_pending(void);

void vk_gfx_image_slots(Renderer *r);
