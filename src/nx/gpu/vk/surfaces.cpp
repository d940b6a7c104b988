// Render-target surfaces (see surfaces.h): the surface table, render-target creation and
// lookup by address and shape, the moves of content between guest memory and the images
// (reload and flush), the barriers of a surface's uses, and eviction.
//
// Guest memory is read with gmem_read and written with gmem_write only, so a write-back
// stamps its range once with a new write generation like any other GPU-side write, and a
// range the game unmapped meanwhile reads as zeros instead of faulting.
#include "nx/gpu/vk/surfaces.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/vk/render.h"
#include "nx/gpu/vk/vk.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"

// Buckets are chained through next and hold textures and targets alike. Targets are also linked
// through rt_next, for searches by range instead of by exact address.
Surf *g_surfh[VK_SURF_BUCKETS];
Surf *g_rt_first;
// Copied into last_used whenever a surface is used. Ages are compared through a signed 32-bit
// difference, so the counter may wrap.
uint32_t g_vk_present;
uint64_t g_vk_rt_reloads, g_vk_rt_flushes;

// Accesses that write: shader, colour attachment, depth/stencil attachment, transfer and
// shader-storage writes.
static constexpr uint64_t WRITES = 0x400001540ull;

// Set on a thread while it writes surfaces back or settles them before a CPU write: its own
// guest-memory writes call the before-write hook again, which must not flush once more.
static thread_local int t_writing;

static uint32_t bucket(uint64_t a)
{
    // Only the low 32 bits count, so addresses 4 GiB apart share a bucket and lookups must compare
    // the whole address.
    const uint32_t lo = (uint32_t)a;
    return ((lo >> 20) ^ (lo >> 8)) & (VK_SURF_BUCKETS - 1);
}

static bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    // Unsigned differences avoid computing end addresses, which could overflow. For 0x100 bytes at
    // 0x1000 and a second range at 0x10F0, b - a is 0xF0 and they overlap; at 0x1100 it is 0x100
    // and they only touch. An empty range overlaps nothing.
    return an && bn && (a - b < bn || b - a < an);
}

uint32_t vk_sc(uint32_t v)
{
    // Rounds to the nearest pixel: 3 at a scale of 1.5 gives 5.0 and so 5. The result stays within
    // 1 and UINT32_MAX, because converting a double outside the integer's range is undefined and a
    // zero-sized image is invalid.
    const double x = (double)v * g_vk_scale + 0.5;
    if (!(x >= 1.0)) // 0, below half a pixel, or a scale that is not a number
        return 1;
    if (x >= 4294967295.0)
        return UINT32_MAX;
    return (uint32_t)x;
}

float vk_scf(float v)
{
    return v * g_vk_scale;
}

static bool scaled(const Surf *s)
{
    // Compares sizes, not the scale: a 1x1 target at 1.2 still rounds to 1x1 and can be copied
    // directly.
    return s->sw != s->w || s->sh != s->h;
}

// Guest layout.

// The block height a surface really uses: a block is never taller than the GOB rows need.
static uint32_t bh_used(uint32_t bh, uint64_t rows)
{
    // bh is a power of two exponent. With 3 GOB rows and bh 4, blocks of 8 and then 4 rows still
    // suffice while 2 don't, so the result is 2.
    while (bh > 0 && (1ull << (bh - 1)) >= rows)
        bh--;
    return bh;
}

// bl tells block-linear from pitch-linear; bh and bd are exponents of the block height in GOBs and
// the block depth in slices. For a volume, layers counts slices that share blocks instead of
// separate images.
struct Shape {
    uint32_t w, h, bpp, bl, bh, bd, pitch, layers, volume;
    uint64_t layer_size; // as given; the bytes of one layer are the larger of it and the layout's
};

// Bytes one layer needs in guest memory, and the bytes the whole surface covers; false when
// they do not fit in 64 bits.
static bool guest_bytes(const Shape &s, uint64_t *layer, uint64_t *total)
{
    // Needs h and layers to be at least 1, which rt_create ensures. For 1280x720 at 4 bytes and bh
    // 4: 80 GOBs across, 90 GOB rows rounded up to 96, so 96 * 80 * 512 = 3,932,160 bytes.
    const uint64_t row = (uint64_t)s.w * s.bpp, rows = ((uint64_t)s.h + 7) / 8;
    const uint64_t gobs_x = (row + 63) / 64;
    uint64_t one;
    if (s.bl) {
        const uint32_t bh = bh_used(s.bh, rows);
        const uint64_t gob_rows = (rows + (1ull << bh) - 1) >> bh << bh;
        one = gob_rows * gobs_x * 512;
        if (s.volume) {
            // Slices fill whole depth blocks: 5 slices with bd 2 take the room of 8.
            const uint64_t slices = ((uint64_t)s.layers + (1ull << s.bd) - 1) >> s.bd << s.bd;
            *layer = std::max(one, s.layer_size);
            return !__builtin_mul_overflow(slices, one, total);
        }
    } else {
        one = (uint64_t)s.h * s.pitch;
    }
    *layer = std::max(one, s.layer_size);
    // The last pitch-linear row ends with its pixels, not its pitch. With 400-byte rows, a pitch
    // of 512 and 10 rows, that is 9 * 512 + 400 = 5,008 bytes, so memory after the target isn't
    // claimed.
    const uint64_t last = s.bl ? one : ((uint64_t)s.h - 1) * s.pitch + row;
    uint64_t before;
    return !__builtin_mul_overflow((uint64_t)s.layers - 1, *layer, &before) &&
           !__builtin_add_overflow(before, last, total);
}

static Shape shape_of(const Surf *s)
{
    return Shape{
        s->w,         s->h, s->f.bpp, s->bl, s->bh, s->bd, s->pitch, s->layers, (uint32_t)s->volume,
        s->layer_size};
}

uint64_t rt_bytes(const Surf *s)
{
    uint64_t layer, total;
    // A size that doesn't fit becomes UINT64_MAX; rt_create refuses such shapes before a target
    // exists.
    return guest_bytes(shape_of(s), &layer, &total) ? total : UINT64_MAX;
}

uint64_t vk_surf_guest_size(const Surf *s)
{
    if (!s)
        return 0;
    return s->is_rt ? rt_bytes(s) : s->size;
}

static uint64_t addr_of(const Surf *s)
{
    // A parked target carries a flag in gva; its memory is still at the address without it.
    return s->gva & ~VK_SURF_PARKED;
}

// A heap block that an oversized request may fail to get (the caller then skips its work).
struct Heap {
    uint8_t *p = nullptr;
    // p stays null for a size of 0, for one beyond size_t and when malloc fails, so users test p
    // alone.
    explicit Heap(uint64_t n)
    {
        if (n && n <= SIZE_MAX)
            p = (uint8_t *)malloc((size_t)n);
    }
    ~Heap() { free(p); }
    // A copy would free the same block twice.
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
};

// Guest memory of every layer as tight rows (w * bpp bytes, h rows per layer) at dst.
static bool read_layers(const Surf *s, uint8_t *dst)
{
    // Volumes are untiled from one read of the whole range, tightly packed pitch rows go straight
    // to dst, and the rest passes through a buffer one layer at a time. False means that buffer
    // could not be had, and dst is then incomplete.
    const uint64_t gva = addr_of(s), row = (uint64_t)s->w * s->f.bpp, layer = row * s->h;
    const uint32_t bh = bh_used(s->bh, ((uint64_t)s->h + 7) / 8);
    if (s->bl && s->volume) {
        const uint64_t n = rt_bytes(s);
        Heap src(n);
        if (!src.p)
            return false;
        gmem_read(gva, src.p, n);
        // Inside a GOB, 16 bytes of a row lie together, so one offset serves 16 bytes. The minimum
        // covers the tail: a 40-byte row is copied as 16, 16 and 8.
        for (uint32_t z = 0; z < s->layers; z++)
            for (uint32_t y = 0; y < s->h; y++)
                for (uint32_t x = 0; x < row; x += 16)
                    memcpy(dst + z * layer + y * row + x,
                           src.p + bl_offset(x, y, z, (uint32_t)row, s->h, bh, s->bd),
                           std::min<uint64_t>(16, row - x));
        return true;
    }
    if (!s->bl && s->pitch == row) {
        for (uint32_t l = 0; l < s->layers; l++)
            gmem_read(gva + l * s->layer_size, dst + l * layer, layer);
        return true;
    }
    uint64_t one, total;
    Shape one_layer = shape_of(s);
    // With a single layer, total is just what that layer's pixels span, without the gap up to the
    // next layer. The result needs no check, since the whole surface was already found to fit.
    one_layer.layers = 1;
    guest_bytes(one_layer, &one, &total);
    Heap src(total);
    if (!src.p)
        return false;
    for (uint32_t l = 0; l < s->layers; l++) {
        // Layers start layer_size apart in guest memory but follow one another tightly in dst.
        gmem_read(gva + l * s->layer_size, src.p, total);
        uint8_t *out = dst + l * layer;
        if (s->bl) {
            deswizzle(out, (uint32_t)row, src.p, (uint32_t)row, s->h, bh);
        } else {
            for (uint32_t y = 0; y < s->h; y++)
                memcpy(out + y * row, src.p + (uint64_t)y * s->pitch, row);
        }
    }
    return true;
}

// Tight rows of every layer at src written into guest memory in the surface's layout; the
// bytes between rows, layers and past the surface's edge in its last blocks keep what guest
// memory holds.
static bool write_layers(const Surf *s, const uint8_t *src)
{
    const uint64_t gva = addr_of(s), row = (uint64_t)s->w * s->f.bpp, layer = row * s->h;
    const uint32_t bh = bh_used(s->bh, ((uint64_t)s->h + 7) / 8);
    if (s->bl && s->volume) {
        const uint64_t n = rt_bytes(s);
        Heap out(n);
        if (!out.p)
            return false;
        // Read first because whole blocks are written back: bytes in them beyond the width, height
        // or last slice belong to the guest and must return unchanged.
        gmem_read(gva, out.p, n);
        for (uint32_t z = 0; z < s->layers; z++)
            for (uint32_t y = 0; y < s->h; y++)
                for (uint32_t x = 0; x < row; x += 16)
                    memcpy(out.p + bl_offset(x, y, z, (uint32_t)row, s->h, bh, s->bd),
                           src + z * layer + y * row + x, std::min<uint64_t>(16, row - x));
        gmem_write(gva, out.p, n);
        return true;
    }
    if (!s->bl && s->pitch == row) {
        for (uint32_t l = 0; l < s->layers; l++)
            gmem_write(gva + l * s->layer_size, src + l * layer, layer);
        return true;
    }
    uint64_t one, total;
    Shape one_layer = shape_of(s);
    one_layer.layers = 1;
    guest_bytes(one_layer, &one, &total);
    // Whole GOB columns and whole blocks of rows leave no byte of the layer to keep.
    const bool covered = s->bl && row % 64 == 0 && s->h % (8u << bh) == 0;
    Heap out(total);
    if (!out.p)
        return false;
    for (uint32_t l = 0; l < s->layers; l++) {
        const uint64_t at = gva + l * s->layer_size;
        // With bh 4 a block is 128 rows tall: a height of 768 fills whole blocks, while 720 leaves
        // a partial one, so the old bytes must be fetched before the rows are laid over them.
        if (!covered)
            gmem_read(at, out.p, total);
        const uint8_t *in = src + l * layer;
        if (s->bl) {
            swizzle(out.p, in, (uint32_t)row, (uint32_t)row, s->h, bh);
        } else {
            for (uint32_t y = 0; y < s->h; y++)
                memcpy(out.p + (uint64_t)y * s->pitch, in + y * row, row);
        }
        gmem_write(at, out.p, total);
    }
    return true;
}

// Images and views.

VkImageAspectFlags vk_aspect(const VkFmt *f)
{
    // A barrier on a combined format has to name both aspects unless separate depth and stencil
    // layouts are enabled.
    if (f->depth && f->stencil)
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (f->depth)
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Makes a temporary image of guest size, used as the step between a buffer and a scaled target.
// Its content starts undefined, so it needs a barrier before its first use. On success the caller
// passes it to vk_defer_image; on failure *mem is null.
VkImage vk_unscaled_image(const Surf *s, uint32_t layers, VkmAlloc **mem)
{
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = s->f.vk;
    ii.extent = {s->w, s->h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage img = VK_NULL_HANDLE;
    *mem = nullptr;
    if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &img, mem)))
        return VK_NULL_HANDLE;
    return img;
}

VkImageView vk_rt_attachment(Surf *s, int srgb_write)
{
    const VkFormat lin = vk_srgb_as(s->f.vk, 0);
    // The image's own view serves when sRGB encoding is wanted or the format has no separate
    // linear form.
    if (srgb_write || lin == s->f.vk)
        return s->att;
    if (!s->att_linear) {
        // The view's usage is narrowed to colour attachment, since the linear format would
        // otherwise have to support all the usages the image was created with.
        VkImageViewUsageCreateInfo u{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
        u.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, &u};
        vi.image = s->img;
        vi.viewType = s->type;
        vi.format = lin;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, s->layers};
        // After a failure the field stays null, so the caller gets no view this time and the next
        // call tries again.
        if (!VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &s->att_linear)))
            s->att_linear = VK_NULL_HANDLE;
    }
    return s->att_linear;
}

// Call this before recording a use of the image: it emits the barrier from the tracked state and
// then stores the new one. The tracked state must match what the command buffer will have done,
// which is why vk_surf_flush puts it back when a submission is refused.
void vk_surf_use(VkCommandBuffer cb, Surf *s, VkImageLayout layout, VkPipelineStageFlags2 stage,
                 VkAccessFlags2 access)
{
    const VkPipelineStageFlags2 from = s->stage ? s->stage : VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
    // A layout change, or a write on either side, needs a full barrier, and the new use replaces
    // the old state. Rendering is ended first because a layout transition can't be recorded inside
    // it.
    if (s->layout != layout || ((access | s->access) & WRITES)) {
        vk_render_end();
        vk_barrier(cb, s->img, vk_aspect(&s->f), from, s->access, s->layout, stage, access, layout);
        s->layout = layout;
        s->stage = stage;
        s->access = access;
        return;
    }
    // Read after read in the same layout: only a stage not waited for yet needs a barrier.
    if (stage & ~s->stage) {
        vk_render_end();
        vk_barrier(cb, s->img, vk_aspect(&s->f), from, s->access, layout, stage, access, layout);
    }
    // Readers add up, so a later write waits for all of them: after a fragment read and then a
    // compute read, both stages are in the mask.
    s->stage |= stage;
    s->access |= access;
}

static void host_read_barrier(VkCommandBuffer cb)
{
    // Waiting for the queue doesn't by itself make the copy visible to the CPU; this barrier hands
    // the transfer's writes over to host reads.
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    b.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}

static VkImageBlit blit_region(const Surf *s, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh)
{
    // The first corner of both boxes stays zero, so the blit covers the full size, in all layers
    // at once.
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s->layers};
    b.srcOffsets[1] = {(int32_t)sw, (int32_t)sh, 1};
    b.dstSubresource = b.srcSubresource;
    b.dstOffsets[1] = {(int32_t)dw, (int32_t)dh, 1};
    return b;
}

int vk_surf_can_writeback(const Surf *s)
{
    if (!s->f.raw || s->f.depth)
        return 0;
    if (!scaled(s))
        return 1;
    // Both directions are needed because the target and its guest-size temporary share one format,
    // and each is the source of one blit and the destination of the other.
    const VkFormatFeatureFlags both =
        VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    if ((vk_format_features(s->f.vk) & both) == both)
        return 1;
    static int said;
    if (!said++)
        logf_(0,
              "vulkan: format %d can't be scaled: render targets in it don't move to or from "
              "guest memory\n",
              (int)s->f.vk);
    return 0;
}

// Reload and flush.

static void rt_reload(Surf *s)
{
    vk_render_end();
    // Depth targets, formats without raw content and scaled formats that can't be blitted are not
    // loaded from guest memory; their old content is dropped instead.
    const bool moves = !s->f.depth && s->f.raw && (!scaled(s) || vk_surf_can_writeback(s));
    if (!moves) {
        // The undefined layout marks the content as gone, and vk_surf_flush then leaves guest
        // memory alone. Taking the current generation keeps vk_rt_note_read from repeating this
        // until memory changes again.
        s->wgen++;
        s->layout = VK_IMAGE_LAYOUT_UNDEFINED; // stage and access stay: later uses still wait
        s->draw_wseen = 0;
        s->gw = gpu_mem_generation();
        return;
    }
    // Taken before reading: a GPU-side write racing the read leaves the target stale, never
    // wrongly up to date.
    const uint64_t gen = gpu_mem_generation();
    const uint64_t layer = (uint64_t)s->w * s->f.bpp * s->h, total = layer * s->layers;
    VkBuffer buf;
    uint64_t off;
    uint8_t *dst = (uint8_t *)vk_stage(total, 16, &buf, &off);
    // Leaving here changes nothing in the surface. Its old generation remains, so a later
    // vk_rt_note_read still sees the memory as changed and tries again.
    if (!dst || !read_layers(s, dst))
        return;
    VkCommandBuffer cb = vk_cmd();
    VkBufferImageCopy r{};
    r.bufferOffset = off;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s->layers};
    r.imageExtent = {s->w, s->h, 1};
    if (!scaled(s)) {
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vkCmdCopyBufferToImage(cb, buf, s->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    } else {
        // Buffer copies don't scale, so the rows go into a guest-size image first and are then
        // blitted up or down into the target.
        VkmAlloc *tm;
        VkImage t = vk_unscaled_image(s, s->layers, &tm);
        if (!t)
            return;
        vk_barrier(cb, t, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_NONE, 0,
                   VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        vkCmdCopyBufferToImage(cb, buf, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        vk_barrier(cb, t, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // Nearest, so that every host pixel takes its guest pixel's value unblended: a target
        // loaded and written back untouched gives guest memory its own bytes again.
        VkImageBlit b = blit_region(s, s->w, s->h, s->sw, s->sh);
        vkCmdBlitImage(cb, t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->img,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
        // The recorded commands still use the temporary, so its destruction is deferred.
        vk_defer_image(t, tm, VK_NULL_HANDLE, VK_NULL_HANDLE);
    }
    // The target claims new content only once its upload is recorded.
    s->wgen++;
    // Image and guest memory now agree, so vk_surf_flush has nothing to do until wgen moves on.
    s->mem_wgen = s->wgen;
    s->draw_wseen = 0;
    s->gw = gen;
    g_vk_rt_reloads++;
}

void vk_rt_reload(uint64_t gva)
{
    // Parked targets are not found here, and an address without a target is ignored. The reload
    // happens whether or not memory changed.
    if (Surf *s = vk_rt_find(gva))
        rt_reload(s);
}

static void note_ok(void *ctx, int ok)
{
    *(int *)ctx = ok;
}

void vk_surf_flush(Surf *s)
{
    // Nothing to write when the image has no defined content or guest memory already holds its
    // latest generation.
    if (!s || s->layout == VK_IMAGE_LAYOUT_UNDEFINED || s->mem_wgen == s->wgen)
        return;
    const bool sc = scaled(s);
    // Depth can go back only for the two plain depth formats at guest size; formats with stencil
    // and scaled depth stay in the image.
    const bool depth_copies =
        s->f.depth && (s->f.vk == VK_FORMAT_D16_UNORM || s->f.vk == VK_FORMAT_D32_SFLOAT) && !sc;
    if (!depth_copies && (s->f.depth || !s->f.raw))
        return;
    if (sc && !vk_surf_can_writeback(s))
        return;
    vk_render_end();
    VkCommandBuffer cb = vk_cmd();
    const uint64_t layer = (uint64_t)s->w * s->f.bpp * s->h, total = layer * s->layers;
    VkBuffer buf;
    const uint8_t *back = (const uint8_t *)vk_readback_buffer(total, &buf);
    if (!back)
        return;
    // What the image was left in, should the queue refuse the copy: then none of it ran.
    const VkImageLayout was_layout = s->layout;
    const uint64_t was_stage = s->stage, was_access = s->access;
    VkBufferImageCopy r{};
    r.imageSubresource = {s->f.depth ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT
                                     : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                          0, 0, s->layers};
    r.imageExtent = {s->w, s->h, 1};
    if (!sc) {
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
        vkCmdCopyImageToBuffer(cb, s->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &r);
    } else {
        // Without a guest-size image there is no correct copy: a direct one would take the
        // host image's top-left corner for the whole target.
        VkmAlloc *tm;
        VkImage t = vk_unscaled_image(s, s->layers, &tm);
        if (!t)
            return;
        vk_surf_use(cb, s, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
        vk_barrier(cb, t, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_NONE, 0,
                   VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_BLIT_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // Shrinking blends neighbouring host pixels where the format allows it. Vulkan forbids
        // linear filtering of integer formats and requires the format feature for the others, so
        // those take the nearest pixel.
        const bool linear = !s->f.is_int && (vk_format_features(s->f.vk) &
                                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
        VkImageBlit b = blit_region(s, s->sw, s->sh, s->w, s->h);
        vkCmdBlitImage(cb, s->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                       linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
        vk_barrier(cb, t, VK_IMAGE_ASPECT_COLOR_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vkCmdCopyImageToBuffer(cb, t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &r);
        vk_defer_image(t, tm, VK_NULL_HANDLE, VK_NULL_HANDLE);
    }
    host_read_barrier(cb);
    int ok = 0;
    // The callback writes to a local variable, so it has to have run by the time vk_finish
    // returns. If it reports nothing good, ok stays 0.
    vk_after_submit(note_ok, &ok);
    vk_finish();
    if (!ok) { // the queue refused the copy: the buffer holds nothing of this target
        // The barriers recorded above didn't run either, so the image is still in its former
        // layout, and the next barrier must start from there.
        s->layout = was_layout;
        s->stage = was_stage;
        s->access = was_access;
        return;
    }
    vk_readback_ready();
    // A counter, not a flag: vk_rt_before_write may already have raised it to 1, and after going
    // to 2 and back here it must still be 1 for the rest of that loop.
    t_writing++;
    const bool written = write_layers(s, back);
    t_writing--;
    // mem_wgen keeps its old value, so the next flush tries the write again.
    if (!written)
        return;
    s->mem_wgen = s->wgen;
    // Taken after the write, which itself advanced the generation; an earlier value would make the
    // target's own bytes look like a change and cause a reload.
    s->gw = gpu_mem_generation();
    g_vk_rt_flushes++;
}

void vk_rt_flush(uint64_t gva)
{
    vk_surf_flush(vk_rt_find(gva));
}

void vk_rt_before_write(uint64_t gva, uint64_t size)
{
    // Inside a write-back on this thread the hook returns before it reaches the lock or starts
    // another flush.
    if (!size || t_writing)
        return;
    t_writing++;
    vk_lock();
    // Flushing first puts drawn pixels into guest memory, so a write over part of a target
    // replaces just its own bytes and the rest survives the later reload.
    for (Surf *s = g_rt_first; s; s = s->rt_next)
        if (!(s->gva & VK_SURF_PARKED) && overlaps(s->gva, rt_bytes(s), gva, size))
            vk_surf_flush(s);
    vk_unlock();
    t_writing--;
}

// To be called before a surface's content is used. For a target it compares write generations and
// reloads if its memory changed; a texture is only marked as used.
void vk_rt_note_read(Surf *s)
{
    s->last_used = g_vk_present;
    if (!s->is_rt)
        return;
    const uint64_t now = gpu_mem_generation();
    if (s->gw == now)
        return;
    // Nothing touched this range, so the generation moves up and the next call can leave at the
    // quick test above.
    if (!gpu_mem_dirty_since(s->gw, addr_of(s), rt_bytes(s))) {
        s->gw = now;
        return;
    }
    rt_reload(s);
    // A reload that worked stores a generation at least as new as now; an older one means it gave
    // up early. The message appears once per run, but each later use tries again.
    if (s->gw < now) {
        static int said;
        if (!said++)
            logf_(0,
                  "vulkan: could not reload render target at %llx after its guest memory changed\n",
                  (unsigned long long)addr_of(s));
    }
}

// Lookup and creation.

Surf *vk_surf_first(uint64_t gva)
{
    // This is the head of a chain, not a match: other addresses, textures and parked targets may
    // come first, so callers walk it and compare.
    return g_surfh[bucket(gva)];
}

void vk_surf_add(Surf *s)
{
    Surf *&head = g_surfh[bucket(s->gva)];
    s->next = head;
    head = s;
}

Surf *vk_rt_find(uint64_t gva)
{
    // The parked flag is part of gva, so parked targets don't compare equal. settle_before parks
    // the others at an address before a new shape takes it.
    for (Surf *s = vk_surf_first(gva); s; s = s->next)
        if (s->is_rt && s->gva == gva)
            return s;
    return nullptr;
}

static bool same_shape(const Surf *s, uint64_t gva, uint32_t fkey, const Shape &sh,
                       uint64_t layer_size)
{
    // Pass gva with the parked flag to search for parked targets. layer_size is the computed
    // stride, not the one in sh, because that is what a surface stores.
    return s->is_rt && s->gva == gva && s->w == sh.w && s->h == sh.h && s->fkey == fkey &&
           s->bl == sh.bl && s->bh == sh.bh && s->pitch == sh.pitch && s->layers == sh.layers &&
           s->layer_size == layer_size && s->bd == sh.bd && (uint32_t)s->volume == sh.volume;
}

// A refused target is logged: the first 20, then every 65,536th.
static bool refusal_logged(void)
{
    static uint32_t n;
    return n++ < 20 || n % 65536 == 0;
}

// Before another shape is answered at gva: every other target over the same memory writes
// back what it holds that guest memory lacks, so the answer loads the latest content;
// targets at exactly gva are then parked.
static void settle_before(uint64_t gva, uint64_t bytes, const Surf *keep)
{
    // Partial overlaps count here, while the loop below parks by exact address only. The flush
    // must come first, since parked targets are skipped by it.
    for (Surf *s = g_rt_first; s; s = s->rt_next)
        if (s != keep && !(s->gva & VK_SURF_PARKED) && overlaps(s->gva, rt_bytes(s), gva, bytes))
            vk_surf_flush(s);
    // The flag is set in place and the surface stays in its chain, where rt_create finds it if the
    // game returns to that shape, sparing a new image.
    for (Surf *s = vk_surf_first(gva); s; s = s->next)
        if (s != keep && s->is_rt && s->gva == gva)
            s->gva |= VK_SURF_PARKED;
}

// Gives back the live target of this shape, else revives a parked one, else makes a new one. Null
// means an empty, oversized or wrapping shape, or a failed allocation.
static Surf *rt_create(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile, int depth,
                       uint32_t pitch, uint32_t layers, uint64_t layer_size, int volume)
{
    if (!w || !h || !layers)
        return nullptr;
    const VkFmt f = depth ? vk_zt_format(fmt) : vk_rt_format(fmt);
    // Bit 16 sets depth apart, so a depth and a colour format with the same number don't match
    // each other.
    const uint32_t fkey = fmt + (depth ? 0x10000 : 0);
    const VkPhysicalDeviceLimits &lim = g_vk.props.limits;
    // Both sizes are checked: the target is made at the scaled size, and the temporary used for
    // reload and flush at the guest size.
    if (w > lim.maxImageDimension2D || h > lim.maxImageDimension2D ||
        vk_sc(w) > lim.maxImageDimension2D || vk_sc(h) > lim.maxImageDimension2D ||
        layers > lim.maxImageArrayLayers) {
        if (refusal_logged())
            logf_(0,
                  "vulkan: render target at %llx (%ux%u, %u layers, format %x) is larger than the "
                  "GPU allows (%u pixels, %u layers at %.2fx), not drawn\n",
                  (unsigned long long)gva, w, h, layers, fmt, lim.maxImageDimension2D,
                  lim.maxImageArrayLayers, (double)g_vk_scale);
        return nullptr;
    }
    Shape sh{};
    sh.w = w;
    sh.h = h;
    sh.bpp = f.bpp;
    // Bit 12 of tile marks pitch-linear, bits 4 to 7 hold the block height exponent and bits 8 to
    // 11 the depth one. A tile of 0x40 is block-linear with blocks 16 GOBs tall.
    sh.bl = !(tile & 0x1000);
    sh.bh = sh.bl ? (tile >> 4) & 15 : 0;
    sh.bd = sh.bl && volume ? (tile >> 8) & 15 : 0;
    // A depth block isn't deeper than the slices need: with 5 slices, an exponent of 4 comes down
    // to 3, a block of 8.
    while (sh.bd > 0 && (1ull << (sh.bd - 1)) >= layers)
        sh.bd--;
    // Block-linear shapes store 0, so a differing pitch argument doesn't make them look like
    // different targets. A pitch-linear target without a pitch gets tight rows.
    sh.pitch = sh.bl ? 0 : pitch ? pitch : w * f.bpp;
    sh.layers = layers;
    sh.volume = volume != 0;
    sh.layer_size = layer_size;
    uint64_t one, bytes;
    if (!guest_bytes(sh, &one, &bytes) || gva + bytes < gva) {
        if (refusal_logged())
            logf_(0,
                  "vulkan: render target at %llx (%ux%u, %u layers of %llu bytes, format %x) "
                  "reaches past the end of the address space, not drawn\n",
                  (unsigned long long)gva, w, h, layers, (unsigned long long)layer_size, fmt);
        return nullptr;
    }

    for (Surf *s = vk_surf_first(gva); s; s = s->next) {
        if (same_shape(s, gva, fkey, sh, one)) {
            vk_rt_note_read(s);
            return s;
        }
    }
    // Searched before settle_before, which parks more targets and must leave this one alone.
    Surf *parked = nullptr;
    for (Surf *s = vk_surf_first(gva); s && !parked; s = s->next)
        if (same_shape(s, gva | VK_SURF_PARKED, fkey, sh, one))
            parked = s;
    settle_before(gva, bytes, parked);
    if (parked) {
        parked->gva = gva;
        // What the other shapes just wrote back carries a newer generation, so this call reloads
        // the revived target with it.
        vk_rt_note_read(parked);
        return parked;
    }

    Surf *s = (Surf *)calloc(1, sizeof(Surf));
    if (!s)
        return nullptr;
    s->gva = gva;
    s->w = w;
    s->h = h;
    s->layers = layers;
    s->levels = 1;
    s->sw = vk_sc(w);
    s->sh = vk_sc(h);
    s->depth3d = 1;
    s->fkey = fkey;
    s->f = f;
    s->bl = sh.bl;
    s->bh = sh.bh;
    s->bd = sh.bd;
    s->pitch = sh.pitch;
    // Stores the real stride, the larger of the given one and the layout's, which reload and flush
    // use to step between layers.
    s->layer_size = one;
    s->is_rt = 1;
    s->volume = sh.volume;
    s->type = layers == 1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;

    const VkFormatFeatureFlags feat = vk_format_features(f.vk);
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f.vk;
    ii.extent = {s->sw, s->sh, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
        (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    // Sampling and storage are requested only where the format supports them, since asking for an
    // unsupported usage makes the image creation invalid.
    if (feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)
        ii.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (feat & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) {
        ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        s->storage_capable = 1;
    }
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkViewFormats vf;
    vk_view_formats(&ii, &vf);
    if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &s->img, &s->mem))) {
        free(s);
        return nullptr;
    }
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = s->img;
    vi.viewType = s->type;
    vi.format = f.vk;
    vi.subresourceRange = {vk_aspect(&f), 0, 1, 0, layers};
    if (!VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &s->att))) {
        vkm_destroy_image(g_vk.vma, s->img, s->mem);
        free(s);
        return nullptr;
    }
    s->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    s->last_used = g_vk_present;
    s->gw = gpu_mem_generation();
    // The surface enters the table and the list only once its image and view exist, so the failure
    // paths above can simply free it.
    vk_surf_add(s);
    s->rt_next = g_rt_first;
    g_rt_first = s;
    if (!depth)
        rt_reload(s);
    return s;
}

Surf *vk_rt(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile, int depth,
            uint32_t pitch)
{
    return rt_create(gva, w, h, fmt, tile, depth, pitch, 1, 0, 0);
}

Surf *vk_rt_array(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile, uint32_t pitch,
                  uint32_t layers, uint64_t layer_size, int volume)
{
    return rt_create(gva, w, h, fmt, tile, 0, pitch, layers, layer_size, volume);
}

Surf *vk_zt_array(uint64_t gva, uint32_t w, uint32_t h, uint32_t fmt, uint32_t tile,
                  uint32_t layers, uint64_t layer_size)
{
    // Multiplied in 64 bits so that a huge width can't wrap into a small pitch.
    const uint64_t pitch = (uint64_t)w * vk_zt_format(fmt).bpp;
    return rt_create(gva, w, h, fmt, tile, 1, pitch <= UINT32_MAX ? (uint32_t)pitch : 0, layers,
                     layer_size, 0);
}

Surf *vk_rt_for_cpu(uint64_t cpu_addr, uint32_t w, uint32_t h)
{
    Surf *best = nullptr;
    bool best_fits = false;
    for (Surf *s = g_rt_first; s; s = s->rt_next) {
        if (s->f.depth || s->layout == VK_IMAGE_LAYOUT_UNDEFINED || (s->gva & VK_SURF_PARKED) ||
            gmmu_translate(s->gva) != cpu_addr)
            continue;
        // A size match beats any mismatch, and among equals the most recently used wins. The
        // signed difference also works across a wrap: 2 against 0xFFFFFFFE is 4 steps newer.
        const bool fits = s->w == w && s->h == h;
        if (!best || (fits && !best_fits) ||
            (fits == best_fits && (int32_t)(uint32_t)(s->last_used - best->last_used) > 0)) {
            best = s;
            best_fits = fits;
        }
    }
    if (!best)
        return nullptr;
    vk_rt_note_read(best);
    // The refresh may have dropped the content of a format that can't be loaded, so the layout is
    // tested again.
    return best->layout != VK_IMAGE_LAYOUT_UNDEFINED ? best : nullptr;
}

// Freeing.

static void surf_free_one(Surf *s)
{
    // Doesn't touch the hash chain; the caller must have unlinked s from it. Targets are taken out
    // of the rt_next list here.
    if (s->is_rt) {
        for (Surf **pp = &g_rt_first; *pp; pp = &(*pp)->rt_next) {
            if (*pp == s) {
                *pp = s->rt_next;
                break;
            }
        }
    } else {
        // No target may keep pointing at a texture that is gone.
        for (Surf *r = g_rt_first; r; r = r->rt_next)
            for (SurfCopy &c : r->copied)
                if (c.t == s)
                    c = SurfCopy{};
    }
    // Views and images go through the deferred queue because submitted commands may still use
    // them, while the Surf itself is freed at once.
    for (int i = 0; i < s->nsv; i++)
        vk_defer_image(VK_NULL_HANDLE, nullptr, s->sv[i].v, VK_NULL_HANDLE);
    vk_defer_image(s->img, s->mem, s->att, s->att_linear);
    free(s);
}

static void surf_free(Surf *s)
{
    for (Surf *c = s->crop; c;) {
        // Crops are linked through their own next, which has to be read before the crop is freed.
        Surf *n = c->next;
        surf_free_one(c);
        c = n;
    }
    surf_free_one(s);
}

void vk_surf_evict(uint64_t before)
{
    for (Surf *&head : g_surfh) {
        for (Surf **pp = &head; *pp;) {
            Surf *s = *pp;
            // Strictly older than before: with before at 100, a surface last used at 99 goes and
            // one at 100 stays.
            if ((int32_t)(uint32_t)(s->last_used - before) < 0) {
                *pp = s->next;
                surf_free(s);
            } else {
                // pp moves on only when the surface stays; after a removal it already refers to
                // the following one.
                pp = &s->next;
            }
        }
    }
}

// The operations table's slots.

static void vkr_rt_flush(uint64_t gva)
{
    // vk_rt_flush takes no lock itself, so calls through the table get it here.
    vk_lock();
    vk_rt_flush(gva);
    vk_unlock();
}

static void vkr_rt_reload(uint64_t gva)
{
    vk_lock();
    vk_rt_reload(gva);
    vk_unlock();
}

void vk_surf_slots(Renderer *r)
{
    // The table gets the locking forms; code that already holds the renderer lock calls
    // vk_rt_flush and vk_rt_reload directly.
    r->rt_flush = vkr_rt_flush;
    r->rt_reload = vkr_rt_reload;
}
