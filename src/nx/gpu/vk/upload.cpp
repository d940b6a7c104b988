// Texture upload (see textures.h): every level of every layer from guest memory into the
// image, through the staging ring, with the guest layout turned into tight rows and the
// guest format into the host one (plain copies, packed 16-bit and RGB32F expansion, depth
// and stencil split, ETC2/EAC on the CPU, ASTC on the GPU).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/texture/etc2.h"
#include "nx/gpu/texture/layout.h"
#include "nx/gpu/vk/astc.h"
#include "nx/gpu/vk/render.h"
#include "nx/gpu/vk/textures.h"
#include "nx/gpu/vk/vk.h"

// Fills a texture's image from guest memory, one level at a time. Each level is read into a heap
// copy, turned into tight rows, converted if its format needs it and written to staging memory.
// Its copy region joins a list that is recorded whenever the staging buffer changes and once more
// at the end. ASTC levels leave this path after the row step and go to vk_astc_upload. The upload
// counts as valid only if every level got through.
static uint32_t g_upload_gen;
static std::atomic<int> g_said_oom;

namespace {

// Scratch memory freed at the end of its scope. p is null for a size of 0 as well as on failure,
// so callers must know which of the two they asked for.
struct Heap {
    uint8_t *p = nullptr;
    explicit Heap(uint64_t n)
    {
        if (n && n <= SIZE_MAX)
            p = (uint8_t *)malloc((size_t)n);
    }
    ~Heap() { free(p); }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
};

// Copy regions gathered for one staging buffer; recorded when the buffer changes.
struct Regions {
    VkBufferImageCopy *r = nullptr;
    uint32_t n = 0, cap = 0;
    VkBuffer buf = VK_NULL_HANDLE;
    ~Regions() { free(r); }
};

} // namespace

// Records the gathered regions as one copy and empties the list, keeping its memory. It must run
// before buf changes, since all regions of a copy read from one buffer.
static void record(VkCommandBuffer cb, Surf *t, Regions &g)
{
    if (g.n)
        vkCmdCopyBufferToImage(cb, g.buf, t->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, g.n, g.r);
    g.n = 0;
}

static void oom(uint32_t w, uint32_t h)
{
    if (!g_said_oom.exchange(1))
        logf_(0, "vulkan: out of memory uploading a %ux%u texture level (left out)\n", w, h);
}

int tex_upload(Surf *t)
{
    // Cleared first, so each early return leaves the texture marked as not uploaded.
    t->upload_valid = 0;
    t->wgen = ++g_upload_gen;
    vk_render_end();
    VkCommandBuffer cb = vk_cmd();
    vk_surf_use(cb, t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkFmt &f = t->f;
    // Conversions from VKC_ETC2 on are ETC2/EAC, and conv - VKC_ETC2 is the index given to the
    // decoder. A conversion added after them would be taken for one of them.
    const bool astc = f.conv == VKC_ASTC, etc = f.conv >= VKC_ETC2;
    const bool ds = f.depth && f.conv != VKC_NONE; // packed depth/stencil, unpacked here
    const bool is3d = t->type == VK_IMAGE_VIEW_TYPE_3D;
    const TexBlock blk{f.bw ? f.bw : 1u, f.bh ? f.bh : 1u, f.bpp};
    Regions g;
    if (!astc) {
        // One region per level and layer, two with packed depth/stencil: 6 layers of 3 levels need
        // 36.
        g.cap = t->layers * t->levels * (ds ? 2 : 1);
        g.r = (VkBufferImageCopy *)calloc(g.cap, sizeof(VkBufferImageCopy));
        if (!g.r)
            return 0;
    }
    int ok = 1;
    for (uint32_t layer = 0; layer < t->layers && ok; layer++) {
        // Levels follow one another inside a layer, but each layer starts at its own stride, which
        // may be longer than the levels read. This has to agree with the size tic_decode checked.
        uint64_t off = (uint64_t)layer * t->layer_size;
        for (uint32_t L = 0; L < t->levels && ok; L++) {
            const uint32_t lw = std::max(1u, t->w >> L), lh = std::max(1u, t->h >> L),
                           ld = is3d ? std::max(1u, t->depth3d >> L) : 1;
            // Rows and row bytes count blocks: a 10x6 level in 4x4 blocks of 8 bytes has 2 rows of
            // 24 bytes.
            const uint32_t th = (lh + blk.bh - 1) / blk.bh;
            const uint32_t rowb = (lw + blk.bw - 1) / blk.bw * blk.bpp;
            uint32_t lbh = 0, lbd = 0;
            uint64_t lsz;
            if (t->bl)
                lsz = bl_level_size(t->w, t->h, is3d ? t->depth3d : 1, blk, t->bh, t->bd, L, &lbh,
                                    &lbd);
            else
                lsz = (uint64_t)ld * t->pitch * th;
            const uint64_t tight = (uint64_t)ld * th * rowb;
            Heap src(lsz);
            if (!src.p) {
                oom(lw, lh);
                ok = 0;
                break;
            }
            gmem_read(t->gva + off, src.p, lsz);
            off += lsz;

            const bool convert = f.conv != VKC_NONE || f.depth;
            // Asked for only when a later step needs tight rows in memory; otherwise it stays null
            // and the rows go straight into staging.
            Heap rows(convert || astc ? tight : 0);
            if ((convert || astc) && !rows.p) {
                oom(lw, lh);
                ok = 0;
                break;
            }
            if (rows.p)
                level_rows(t->bl ? 0 : t->pitch, src.p, lsz, rowb, th, ld, lbh, lbd, rows.p);
            if (astc) {
                ok = vk_astc_upload(cb, t, rows.p, lw, lh, ld, L, layer);
                continue;
            }

            const uint64_t texels = (uint64_t)lw * lh * ld;
            uint64_t out;
            // Depth takes 4 bytes a texel, followed by one stencil byte each: 100 texels take 500
            // bytes, with stencil at 400.
            if (ds)
                out = texels * (f.stencil ? 5 : 4);
            else if (etc)
                out = texels * etc2_pixel_bytes(f.conv - VKC_ETC2);
            else if (f.conv == VKC_RGBA4 || f.conv == VKC_RGB5A1 || f.conv == VKC_A5B5G5R1)
                out = texels * 4;
            else if (f.conv == VKC_RGB32F)
                out = texels * 16;
            else
                out = tight;
            VkBuffer buf;
            uint64_t boff;
            uint8_t *dst = (uint8_t *)vk_stage(out, 16, &buf, &boff);
            if (!dst) {
                ok = 0;
                break;
            }
            // Regions gathered so far belong to the old buffer and are recorded before the new one
            // takes over.
            if (buf != g.buf) {
                record(cb, t, g);
                g.buf = buf;
            }
            if (ds) {
                vk_depth_unpack(&f, rows.p, texels, dst, dst + 4 * texels);
            } else if (etc) {
                // Slices are decoded one by one: the input advances by whole blocks, the output by
                // the level's real texels.
                const uint64_t sin = (uint64_t)th * rowb,
                               sout = (uint64_t)lw * lh * etc2_pixel_bytes(f.conv - VKC_ETC2);
                for (uint32_t z = 0; z < ld; z++)
                    etc2_decode_image(rows.p + z * sin, lw, lh, f.conv - VKC_ETC2, dst + z * sout);
            } else if (f.conv == VKC_RGBA4 || f.conv == VKC_RGB5A1 || f.conv == VKC_A5B5G5R1) {
                tex_expand16(f.conv, rows.p, texels, dst);
            } else if (f.conv == VKC_RGB32F) {
                tex_rgb32f(rows.p, texels, dst);
            } else if (rows.p) {
                memcpy(dst, rows.p, tight);
            } else {
                level_rows(t->bl ? 0 : t->pitch, src.p, lsz, rowb, th, ld, lbh, lbd, dst);
            }
            VkBufferImageCopy &r = g.r[g.n++];
            r = VkBufferImageCopy{};
            // The row length and image height left at 0 tell Vulkan that the rows are tightly
            // packed.
            r.bufferOffset = boff;
            r.imageSubresource = {(VkImageAspectFlags)(f.depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                               : VK_IMAGE_ASPECT_COLOR_BIT),
                                  L, is3d ? 0 : layer, 1};
            r.imageExtent = {lw, lh, ld};
            if (f.depth && f.stencil) {
                VkBufferImageCopy &s = g.r[g.n++];
                s = r;
                // 4 * texels is a multiple of 4, as Vulkan requires of depth/stencil buffer
                // offsets.
                s.bufferOffset = boff + 4 * texels;
                s.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            }
        }
    }
    // Also runs after a failure, so the levels staged until then still reach the image.
    record(cb, t, g);
    if (ok)
        g_vk_tex_uploads++;
    t->upload_valid = ok;
    return ok;
}
