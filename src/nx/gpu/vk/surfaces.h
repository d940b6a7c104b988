// Surfaces: the host images that back guest memory, render targets first. A render target
// is a guest address, a size, a format and a tile layout; the renderer keeps it as a
// Vulkan image at the host resolution scale and moves its content between image and guest
// memory only when something else needs it: guest memory is loaded into a new or stale
// target (reload), and a drawn target is written back (flush) before the CPU writes over it
// or when an engine asks.
//
// Invariants (all under the renderer lock):
// - Every record lives in one bucket of g_surfh; render targets are also on the list
//   g_rt_first. A parked render target (another shape took its address) has bit 63 of
//   `gva` set, so address lookups skip it until that shape is asked for again.
// - `layout` VK_IMAGE_LAYOUT_UNDEFINED means the image holds no content.
// - `mem_wgen` == `wgen`: guest memory already holds the image's content.
// - `gw` is the GPU write generation at which guest memory was last known to match the
//   image; a later GPU-side write to the range makes the next use reload it.
// - Images and views of freed records go through the frames' deferred destruction.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/gpu.h"
#include "nx/gpu/vk/allocator.h"
#include "nx/gpu/vk/formats.h"

enum {
    VK_SURF_BUCKETS = 4096,
    VK_SURF_VIEWS = 6,
};
#define VK_SURF_PARKED (1ull << 63)

struct Surf;

struct SurfView {
    uint64_t key;
    VkImageView v;
};

// A texture the target's content was copied into, with both generations then.
struct SurfCopy {
    Surf *t;
    uint32_t wgen, tgen;
};

struct Surf {
    uint64_t gva; // GPU virtual address; bit 63: parked
    uint32_t w, h;
    uint32_t layers; // a volume target: z slices
    uint32_t levels;
    uint32_t sw, sh; // host size
    uint32_t depth3d;
    uint32_t fkey; // render targets: the guest format code, + 0x10000 for depth
    VkFmt f;
    uint32_t bl, bh, bd; // block-linear flag, block height and depth (log2 GOBs)
    uint32_t pitch;      // pitch-linear row pitch in bytes, 0 when block-linear
    uint64_t layer_size;
    int is_rt;
    int storage_capable;
    int volume;
    VkImageViewType type;
    VkImage img;
    VkmAlloc *mem;
    VkImageView att, att_linear;
    VkImageLayout layout;
    uint64_t stage, access; // since the last barrier
    uint64_t last_used;     // present count
    uint32_t wgen;          // content generation
    // Guest-memory state recorded when the target was last drawn.
    uint32_t drawn_at;
    uint64_t draw_gw, draw_hash;
    uint32_t draw_wseen;
    int draw_has_hash;
    int feeds_tex;
    SurfCopy copied[2];
    uint32_t mem_wgen;
    uint64_t gw;
    SurfView sv[VK_SURF_VIEWS];
    int nsv;
    // Texture freshness.
    uint64_t size, hash, shash;
    int upload_valid;
    uint32_t checked, next_check, stable, tfull, tex_inval_gen, wseen;
    Surf *crop; // crops made from this target
    uint32_t crop_gen;
    Surf *next;    // next in the bucket (crops: next crop)
    Surf *rt_next; // next render target
};

extern Surf *g_surfh[VK_SURF_BUCKETS];
extern Surf *g_rt_first;
// Presented frames (the present count): surfaces' age.
extern uint32_t g_vk_present;
// Content moved, for statistics: reloads from and write-backs to guest memory.
extern uint64_t g_vk_rt_reloads, g_vk_rt_flushes;

// Host size of a guest size at the resolution scale, and a scaled viewport value.
uint32_t vk_sc(uint32_t v);
float vk_scf(float v);

Surf *vk_rt(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile, int depth,
            uint32_t pitch);
Surf *vk_rt_array(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile, uint32_t pitch,
                  uint32_t layers, uint64_t layer_size, int volume);
Surf *vk_zt_array(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile,
                  uint32_t layers, uint64_t layer_size);
Surf *vk_rt_find(uint64_t gva);
Surf *vk_surf_first(uint64_t gva);
void vk_surf_add(Surf *s);
VkImageView vk_rt_attachment(Surf *s, int srgb_write);
VkImageAspectFlags vk_aspect(const VkFmt *f);
// Records the barrier that makes the image ready for (layout, stage, access).
void vk_surf_use(VkCommandBuffer cb, Surf *s, VkImageLayout layout, VkPipelineStageFlags2 stage,
                 VkAccessFlags2 access);
uint64_t rt_bytes(const Surf *s);
uint64_t vk_surf_guest_size(const Surf *s);
int vk_surf_can_writeback(const Surf *s);
void vk_rt_reload(uint64_t gva);
void vk_rt_flush(uint64_t gva);
// Writes any surface's content back to guest memory when it holds something new.
void vk_surf_flush(Surf *s);
// Writes back every render target that overlaps the range, before the CPU writes it. A
// writer off the GPU worker holds the renderer lock from this call to the end of its copy
// (as the release thread does); otherwise a write-back could land between the two and put
// the image's older bytes over the write.
void vk_rt_before_write(uint64_t gva, uint64_t size);
// Reloads s when the GPU side wrote its range since guest memory last matched it.
void vk_rt_note_read(Surf *s);
// The colour target that holds the guest (CPU) address, for presentation, or null.
Surf *vk_rt_for_cpu(uint64_t cpu_addr, uint32_t w, uint32_t h);
// Frees every surface not used since present count `before`.
void vk_surf_evict(uint64_t before);
// A temporary image of s's format at guest size, or null.
VkImage vk_unscaled_image(const Surf *s, uint32_t layers, VkmAlloc **mem);

void vk_surf_slots(Renderer *r);
