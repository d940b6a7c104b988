// The descriptor set of one shader stage of a draw: constant buffers, global memory,
// textures (plain slots and indexed tables), storage images and the renderer's extra
// bindings, laid out as the program's own set layout says (pipeline.h). Every binding the
// layout has is written: what has no resource behind it gets a null descriptor.
//
// Textures and samplers come from the texture and sampler caches; until those exist every
// texture slot is a null view with the renderer's fallback sampler. A storage image is the
// render target its header names, written back through gfx_images.h; writable global
// memory needs its results landed back in guest memory, so a draw that writes it is
// refused for now.
//
// Invariants: GPU worker, renderer lock held. Constant-buffer cache entries are valid for
// their submission, descriptor-set cache entries for their frame.
#pragma once

#include <volk.h>

#include <stdint.h>

#include "nx/gpu/vk/pipeline.h"

struct GpuChannel;
struct Surf;       // a render-target surface
struct TexRes;     // a resolved texture of the fragment stage
struct DrawImages; // the storage images a draw writes

// One global-memory buffer of a draw's side (0 the vertex stage, 1 the others): a guest
// range, or an aliased buffer of its own (buf set) that stands for it.
struct VkDrawBuf {
    uint64_t gva, size;
    int writable;
    VkBuffer buf;
    uint64_t off, range;
};
struct VkDrawStorage {
    VkDrawBuf b[2][SHADER_MAX_GBUF];
    uint32_t n[2];
    VkBuffer map_buf[2]; // the global-memory page map of each side (null: none)
    uint64_t map_off[2], map_size[2];
};

// The stage's set, or null when the draw must be refused. `draw` may be null (no global
// memory); rt, zt, n, res and images are the fragment stage's render targets, depth
// target, resolved textures and storage images.
VkDescriptorSet stage_set(GpuChannel *ch, int stage, VkSh *s, Surf *const *rt, Surf *zt, uint32_t n,
                          int *zt_ro, TexRes *res, VkDrawStorage *draw, DrawImages *images);

extern uint64_t g_vk_dset_reused; // descriptor sets served from the cache

// The indexed texture tables of a program (pure, for the set and its tests): the distinct
// handles `handles[1..]` (entry 0 is the null texture), the 10 x 256 entry map and the 256
// compare words. read(bank, byte offset, out) reads the table's constant buffer; tsc0(h)
// gives word 0 of a handle's sampler header (its compare bits). 0 when the tables cannot be
// bound, with *why set: more than 10 tables (ntables is then 11) or more than 255 distinct
// handles.
struct VkTexTables {
    uint32_t ntables;
    uint32_t nentries; // entry 0 included
    uint32_t handles[256];
    uint32_t map[10 * 256];
    uint32_t compare[256];
    int shadow; // some table is a depth-compare one
};
int vk_tex_tables(const ShaderInfo *si,
                  int (*read)(void *ctx, uint32_t bank, uint32_t off, uint32_t *out),
                  uint32_t (*tsc0)(void *ctx, uint32_t handle), void *ctx, VkTexTables *t,
                  const char **why);
