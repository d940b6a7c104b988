// Textures from texture headers (see textures.h): header decoding and its limits, the
// cache and its freshness checks, render targets read as textures (crops), views and
// placeholder views.
//
// Guest memory is read through gmem_read only; a header whose data is not all mapped is
// refused before anything is read.
#include "nx/gpu/vk/textures.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "common/utilities/log.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/texture/layout.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/render.h"
#include "nx/gpu/vk/vk.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"

// Answers a guest texture header with a Surf that can be sampled. tex_from_tic drives it:
// tic_decode fills a Tic with shape, format and byte range, rt_read may answer from a render
// target, and otherwise the surface table is searched for the same address and shape. A hit passes
// through tex_fresh, which hashes guest memory and uploads again on a change; a miss goes through
// tex_create and a first tex_upload. vk_tex_view makes views of the result. g_vk_present is the
// clock for checks and ageing, and most state is plain statics, so callers need the renderer lock.
uint32_t g_tex_inval_gen;
uint64_t g_vk_tex_uploads, g_vk_tex_rehashes;

enum : uint32_t {
    TEX_MAX_DIM = 16384,
    TEX_MAX_LAYERS = 2048,
    TEX_BUDGET = 0x1800000, // bytes rehashed per present without a write watch
};

// What is left of TEX_BUDGET in present g_bud_frame. Signed, because the check that uses up the
// budget still runs in full and can take it below zero.
static int64_t g_bud;
static uint32_t g_bud_frame;

// Once-per-run warnings.
static std::atomic<int> g_said_msaa, g_said_buffer, g_said_pitch, g_said_big, g_said_mapped,
    g_said_rt_bpp;

// exchange hands back the old value, so the first caller alone gets true, even when two threads
// arrive together.
static bool once(std::atomic<int> &flag)
{
    return !flag.exchange(1);
}

// Formats known to be sampleable, and not.
static struct {
    // Answers kept by format_samples so the device is asked once per format. When a list is full,
    // further formats are asked about on each call, and an unsampleable one is then no longer
    // logged.
    VkFormat yes[64], no[64];
    uint32_t nyes, nno;
} g_samples;

static bool format_samples(VkFormat f)
{
    for (uint32_t i = 0; i < g_samples.nyes; i++)
        if (g_samples.yes[i] == f)
            return true;
    for (uint32_t i = 0; i < g_samples.nno; i++)
        if (g_samples.no[i] == f)
            return false;
    const bool ok = vk_format_features(f) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    if (ok) {
        if (g_samples.nyes < 64)
            g_samples.yes[g_samples.nyes++] = f;
    } else if (g_samples.nno < 64) {
        g_samples.no[g_samples.nno++] = f;
        logf_(0, "vulkan: the GPU can't sample format %d (textures in it aren't drawn)\n", (int)f);
    }
    return ok;
}

// A block dimension of 0 counts as 1, so the divisions by block size that follow are defined for
// uncompressed formats too.
static TexBlock block_of(const VkFmt &f)
{
    return TexBlock{f.bw ? f.bw : 1u, f.bh ? f.bh : 1u, f.bpp};
}

// b must not be 0. A 10-texel row of 4-texel blocks takes (10 + 3) / 4 = 3 blocks.
static uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// Guest memory.

// 1 when every byte of [gva, gva + size) is mapped on the GPU side.
static bool mapped(uint64_t gva, uint64_t size)
{
    // Takes the range one run at a time, as it may be spread over several mappings. An empty range
    // counts as mapped. gmmu_run must not return more than the size it was given, or the
    // subtraction would wrap.
    while (size) {
        uint64_t cpu;
        const uint64_t n = gmmu_run(gva, size, &cpu);
        if (!n)
            return false;
        gva += n;
        size -= n;
    }
    return true;
}

// Callback for vk_sample_hash_with: ctx points at the base address and at is an offset from it, so
// the address must outlive the hash call.
static void read_at(void *ctx, uint64_t at, void *dst, uint64_t n)
{
    gmem_read(*(const uint64_t *)ctx + at, dst, n);
}

// A hash of guest memory, read in pieces so a large texture needs no copy of its own.
static uint64_t mem_hash(uint64_t gva, uint64_t size)
{
    enum { PIECE = 1 << 20 };
    // Allocated on first use, kept for the rest of the run and shared by every call, so two hashes
    // must not run at the same time.
    static uint8_t *buf;
    if (!buf)
        buf = (uint8_t *)malloc(PIECE);
    uint64_t h = 0x14650FB0739D0383ull;
    // Without the buffer a sampled hash stands in. It isn't comparable with the full one: a
    // texture whose stored hash came from the other path looks changed and is uploaded again.
    if (!buf)
        return vk_sample_hash_with(read_at, &gva, size) ^ size;
    for (uint64_t at = 0; at < size; at += PIECE) {
        const uint64_t n = std::min<uint64_t>(PIECE, size - at);
        gmem_read(gva + at, buf, n);
        // The multiplication after each piece makes the order of pieces count, so two pieces
        // trading places give another hash. A 2.5 MiB texture is folded in as 1, 1 and 0.5 MiB.
        h = (h ^ vk_hash(buf, n)) * 0x100000001B3ull;
    }
    return h ^ size;
}

static uint64_t sample_hash(uint64_t gva, uint64_t size)
{
    return vk_sample_hash_with(read_at, &gva, size);
}

// Header decoding.

struct Tic {
    // Address of the first level viewed, which lies past the header's own address when the view
    // starts below the top of the chain.
    uint64_t gva;
    // Size in texels of the first level viewed. At most one of layers and d3 is above 1: 3D
    // textures have one layer, the others a d3 of 1.
    uint32_t w, h, layers, d3, levels;
    uint32_t type; // texture type field
    VkImageViewType view;
    VkFmt f;
    // The part of the format that tells cached textures apart; see where tic_decode packs it.
    uint32_t fkey;
    uint32_t bl, bh, bd, pitch;
    // layer_size is the stride between layers over the full chain; size runs from gva to the end
    // of the last layer's last viewed level, and is the range that gets hashed.
    uint64_t layer_size, size;
};

// depth is the layer count after tic_decode's cube adjustments, so type 3 arrives with 6. Without
// the imageCubeArray feature the faces of a type 8 texture are seen as plain array layers.
static VkImageViewType tic_view_type(uint32_t type, uint32_t depth)
{
    switch (type) {
    case 1:
    case 7: return depth < 2 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case 2: return VK_IMAGE_VIEW_TYPE_3D;
    case 3: return depth == 6 ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case 4:
    case 5: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case 8:
        return g_vk.feat.imageCubeArray ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY
                                        : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    default: return VK_IMAGE_VIEW_TYPE_2D;
    }
}

// The | 1 keeps __builtin_clz away from 0, where its result is undefined. 0 and 1 give 0, 300
// gives 8.
static uint32_t log2_floor(uint32_t v)
{
    return 31 - (uint32_t)__builtin_clz(v | 1);
}

// The header's texture, or false when it is refused.
static bool tic_decode(const uint32_t *tic, int raw, Tic *t)
{
    *t = Tic{};
    t->gva = tic[1] | (uint64_t)(tic[2] & 0xFFFF) << 32;
    if (!t->gva)
        return false;
    const uint32_t version = (tic[2] >> 21) & 7, type = (tic[4] >> 23) & 15;
    const bool buffer = type == 6;
    // Version 0 and type 6 must come together; a header with just one of them is refused.
    if ((version == 0) != buffer)
        return false;
    t->type = type;
    uint64_t w;
    uint32_t depth = 1, levels_mem = 1;
    if (buffer) {
        // The texel count minus one is split over two words: halves 1 and 0 give 0x10000 + 1 =
        // 65537. The sum is made in 64 bits so a field of all ones doesn't wrap to 0.
        w = ((uint64_t)(tic[3] & 0xFFFF) << 16 | (tic[4] & 0xFFFF)) + 1;
        t->h = 1;
    } else {
        w = (tic[4] & 0xFFFF) + 1;
        t->h = (tic[5] & 0xFFFF) + 1;
        depth = ((tic[5] >> 16) & 0x3FFF) + 1;
        levels_mem = ((tic[3] >> 28) & 15) + 1;
    }
    if ((tic[7] >> 8) & 15)
        if (once(g_said_msaa))
            logf_(0, "vulkan: multisampled textures are read as single-sampled\n");
    // These types have a single row, whatever the height field holds.
    if (type == 0 || type == 4 || type == 6)
        t->h = 1;
    // Cubes are counted in faces from here on: type 3 is six layers whatever its depth field says,
    // and a type 8 header with a depth of 2 becomes 12 layers.
    if (type == 3)
        depth = 6;
    else if (type == 8)
        depth *= 6;

    VkFmt f = vk_tic_format(tic[0], (tic[4] >> 22) & 1);
    // A raw read reinterprets the four bytes of an RGBA8 texel as one word, so other formats are
    // refused. bpp stays as it was, and with it every size computed below.
    if (raw) {
        if (f.vk != VK_FORMAT_R8G8B8A8_UNORM && f.vk != VK_FORMAT_R8G8B8A8_SRGB)
            return false;
        f.vk = VK_FORMAT_R32_UINT;
        f.is_int = 1;
        f.sint = 0;
    }
    t->f = f;
    // Bit 31 is the sRGB flag, bit 30 the raw flag, and the low 19 bits come from word 0. The raw
    // bit keeps the R32_UINT image and the ordinary one of the same header as separate cache
    // entries.
    t->fkey = ((tic[4] >> 22) & 1) << 31 | (uint32_t)(raw != 0) << 30 | (tic[0] & 0x7FFFF);
    // Versions 3 and 4 go through the bl_ size functions; any other is pitch-linear, with bh and
    // bd 0 and a single level.
    t->bl = version == 3 || version == 4;
    t->bh = t->bl ? (tic[3] >> 3) & 7 : 0;
    t->bd = t->bl ? (tic[3] >> 6) & 7 : 0;
    const TexBlock blk = block_of(f);

    if (buffer && w > TEX_MAX_DIM) {
        if (once(g_said_buffer))
            logf_(0,
                  "vulkan: a buffer texture of %u texels is longer than a texture row here (read "
                  "as zeros)\n",
                  (unsigned)std::min<uint64_t>(w, UINT32_MAX));
        return false;
    }
    if (!f.bpp || f.vk == VK_FORMAT_UNDEFINED || w > TEX_MAX_DIM || t->h > TEX_MAX_DIM ||
        depth > TEX_MAX_LAYERS)
        return false;
    t->w = (uint32_t)w;
    // Limits the top level to 512 MiB, counting one byte per texel for block-compressed formats.
    // The dimension limits above keep this 64-bit product from overflowing.
    const uint64_t unit = f.bw > 1 || f.bh > 1 ? 1 : f.bpp;
    if (unit * depth * t->h * t->w > 0x20000000)
        return false;
    // The header gives the pitch in units of 32 bytes; a buffer texture has none and gets tightly
    // packed texels.
    t->pitch = buffer ? t->w * f.bpp : t->bl ? 0 : (tic[3] & 0xFFFF) * 32;
    if (!buffer && !t->bl && t->pitch < ceil_div(t->w, blk.bw) * f.bpp) {
        if (once(g_said_pitch))
            logf_(0,
                  "vulkan: a pitch-linear texture's pitch (%u bytes) is shorter than its rows "
                  "(not drawn)\n",
                  t->pitch);
        return false;
    }

    t->view = tic_view_type(type, depth);
    const bool is3d = t->view == VK_IMAGE_VIEW_TYPE_3D;
    t->layers = is3d ? 1 : depth;
    t->d3 = is3d ? depth : 1;

    const uint32_t E = t->bl ? levels_mem : 1;
    if (t->bl)
        t->layer_size = bl_layer_size(t->w, t->h, t->d3, blk, t->bh, t->bd, E);
    else
        t->layer_size = (uint64_t)t->d3 * ceil_div(t->h, blk.bh) * t->pitch;
    if (!t->layer_size)
        return false;

    // A view of part of the chain starts at its base level and keeps the chain's stride.
    const uint32_t base = tic[7] & 15, top = (tic[7] >> 4) & 15;
    t->levels = E;
    // Taken when the header views less than the whole chain; a base past the chain leaves all of
    // it. With five levels in memory, 256x256 at the top, base 1 and top 3, gva moves past level
    // 0, the size becomes 128x128 and levels is min(3, 4) = 3.
    if (base < E && (base != 0 || top + 1 != E)) {
        uint64_t skip = 0;
        for (uint32_t l = 0; l < base; l++) {
            uint32_t lbh, lbd;
            skip += bl_level_size(t->w, t->h, t->d3, blk, t->bh, t->bd, l, &lbh, &lbd);
        }
        t->gva += skip;
        uint32_t lbh, lbd;
        // The block sizes shrink with the level, so those of the base level replace the chain's.
        // Later size computations then treat the base as level 0.
        bl_level_blocks(t->h, t->d3, blk, t->bh, t->bd, base, &lbh, &lbd);
        t->bh = lbh;
        t->bd = lbd;
        t->levels = std::min(std::max(1u, top >= base ? top - base + 1 : 1u), E - base);
        t->w = std::max(1u, t->w >> base);
        t->h = std::max(1u, t->h >> base);
        t->d3 = std::max(1u, t->d3 >> base);
    }
    // An image can't have more levels than halvings down to 1x1, and Vulkan refuses a longer
    // chain: 128x64 allows 7 + 1 = 8.
    t->levels = std::min(t->levels, log2_floor(std::max({t->w, t->h, t->d3})) + 1);

    // Bytes covered: every layer but the last at its stride, then the last one's levels.
    uint64_t levels_bytes = 0;
    for (uint32_t l = 0; l < t->levels; l++) {
        uint64_t n;
        if (t->bl) {
            uint32_t lbh, lbd;
            n = bl_level_size(t->w, t->h, t->d3, blk, t->bh, t->bd, l, &lbh, &lbd);
        } else {
            n = t->layer_size;
        }
        if (!n || __builtin_add_overflow(levels_bytes, n, &levels_bytes))
            return false;
    }
    uint64_t end;
    // Each step is checked for overflow before mapped() sees the range, and the end must stay
    // within the 48-bit address space. t->layers is at least 1 here, so the subtraction doesn't
    // wrap.
    if (__builtin_mul_overflow((uint64_t)(t->layers - 1), t->layer_size, &t->size) ||
        __builtin_add_overflow(t->size, levels_bytes, &t->size) ||
        __builtin_add_overflow(t->gva, t->size, &end) || end > 1ull << 48 ||
        !mapped(t->gva, t->size)) {
        if (once(g_said_mapped))
            logf_(0,
                  "vulkan: the texture at %llx (%ux%ux%u, %u levels) needs %llu bytes of GPU "
                  "memory that are not all mapped (not drawn)\n",
                  (unsigned long long)t->gva, t->w, t->h, depth, t->levels,
                  (unsigned long long)t->size);
        return false;
    }
    return true;
}

// Render targets read as textures.

static bool same_vk_format(VkFormat a, VkFormat b)
{
    return vk_srgb_as(a, 0) == vk_srgb_as(b, 0);
}

// A crop of rt's top-left w x h in format `as`, holding rt's current content.
static Surf *rt_crop(Surf *rt, uint32_t w, uint32_t h, const VkFmt &as)
{
    Surf *c = nullptr;
    // The walk goes on after a match, so crops of other shapes unused for more than 60 presents
    // are dropped on the way. The signed difference keeps the age right when the present counter
    // wraps.
    for (Surf **pp = &rt->crop; *pp;) {
        Surf *x = *pp;
        const bool fits = x->w == w && x->h == h && x->f.vk == as.vk;
        if (fits && !c) {
            c = x;
            pp = &x->next;
        } else if (!fits && (int32_t)(g_vk_present - (uint32_t)x->last_used) > 60) {
            *pp = x->next;
            // Handles are passed to vk_defer_image because commands recorded earlier may still use
            // them; the record itself is freed at once.
            vk_defer_image(x->img, x->mem, x->att, VK_NULL_HANDLE);
            for (int i = 0; i < x->nsv; i++)
                vk_defer_image(VK_NULL_HANDLE, nullptr, x->sv[i].v, VK_NULL_HANDLE);
            free(x);
        } else {
            pp = &x->next;
        }
    }
    if (!c) {
        static uint32_t said;
        if ((w != rt->w || h != rt->h) && said++ < 10)
            logf_(0,
                  "vulkan: %ux%u texture reads the %ux%u render target at %llx: only that region "
                  "is used\n",
                  w, h, rt->w, rt->h, (unsigned long long)rt->gva);
        c = (Surf *)calloc(1, sizeof(Surf));
        if (!c)
            return nullptr;
        *c = Surf{};
        c->gva = rt->gva;
        c->w = w;
        c->h = h;
        // sw and sh are the host size, which vk_sc derives from the guest size. Holding them to
        // the target's keeps the copy inside rt's image.
        c->sw = std::min(vk_sc(w), rt->sw);
        c->sh = std::min(vk_sc(h), rt->sh);
        c->layers = rt->layers;
        c->levels = 1;
        c->depth3d = 1;
        c->fkey = rt->fkey;
        c->f = as;
        c->type = rt->type;
        c->is_rt = 1;
        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = as.vk;
        ii.extent = {c->sw, c->sh, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = c->layers;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Transfer source too: a snapshot is copied on like any texture.
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                   VK_IMAGE_USAGE_SAMPLED_BIT;
        VkViewFormats vf;
        vk_view_formats(&ii, &vf);
        if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &c->img, &c->mem))) {
            free(c);
            return nullptr;
        }
        // One behind the target, so the test below sees a stale crop and makes the first copy.
        c->crop_gen = rt->wgen - 1;
        c->next = rt->crop;
        rt->crop = c;
    }
    c->last_used = g_vk_present;
    // Copied only when rt's generation has moved since the last copy, so repeated reads between
    // draws cost nothing.
    if (c->crop_gen != rt->wgen || c->layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        VkCommandBuffer cb = vk_cmd();
        // Copies and layout changes aren't allowed inside a render pass, so the open one ends
        // first.
        vk_render_end();
        vk_surf_use(cb, rt, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        vk_surf_use(cb, c, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkImageCopy r{};
        r.srcSubresource = {vk_aspect(&rt->f), 0, 0, rt->layers};
        r.dstSubresource = {vk_aspect(&c->f), 0, 0, c->layers};
        r.extent = {c->sw, c->sh, 1};
        vkCmdCopyImage(cb, rt->img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c->img,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        c->crop_gen = rt->wgen;
        // The crop's own content changed too, so its generation moves along with the copy.
        c->wgen++;
    }
    return c;
}

Surf *vk_rt_snapshot(Surf *rt)
{
    if (!rt)
        return nullptr;
    // There is nothing to copy from an undefined layout, and a copy would need a defined one.
    if (rt->layout == VK_IMAGE_LAYOUT_UNDEFINED)
        return rt;
    // The full-size crop in rt's own format is the snapshot. It is reused: another call after rt's
    // generation has moved refreshes the same image, so an earlier snapshot doesn't outlast the
    // next one.
    return rt_crop(rt, rt->w, rt->h, rt->f);
}

// The render target drawn at the texture's address, when the texture can read it.
static Surf *rt_read(const Tic &t, bool *go_on)
{
    *go_on = true;
    if (t.type == 6)
        return nullptr;
    Surf *rt = vk_rt_find(t.gva);
    if (!rt || rt->layout == VK_IMAGE_LAYOUT_UNDEFINED)
        return nullptr;
    const bool compressed = t.f.bw > 1 || t.f.bh > 1;
    // Only the first layer has to matter: a 2D type or a single layer.
    const bool flat = t.type == 1 || t.type == 7 || t.layers == 1;
    // Anything the target's image can't stand for is left to guest memory: compressed, 3D or
    // converted colour formats, several levels, or a texture larger than the target.
    if (compressed || t.view == VK_IMAGE_VIEW_TYPE_3D || !(t.f.depth || t.f.conv == VKC_NONE) ||
        rt->w < t.w || rt->h < t.h || !flat || t.levels != 1)
        return nullptr;
    // Colour formats must have equal texel sizes, as an image copy between formats requires. Depth
    // on either side skips this test, since the target's own format is then kept.
    if (!(t.f.depth || rt->f.depth || t.f.bpp == rt->f.bpp)) {
        if (once(g_said_rt_bpp))
            logf_(0,
                  "vulkan: a texture with %u-byte texels reads the render target at %llx, which "
                  "has %u-byte pixels: it is loaded from memory\n",
                  t.f.bpp, (unsigned long long)t.gva, rt->f.bpp);
        return nullptr;
    }
    vk_rt_note_read(rt);
    // Tested again after vk_rt_note_read, so a target left without content falls back to guest
    // memory.
    if (rt->layout == VK_IMAGE_LAYOUT_UNDEFINED)
        return nullptr;
    *go_on = false;
    // Colour formats that differ by more than sRGB need a copy into the texture's format. An sRGB
    // difference alone needs none, as vk_tex_view picks the twin when it makes the view.
    if (!t.f.depth && !rt->f.depth && !same_vk_format(t.f.vk, rt->f.vk))
        return rt_crop(rt, t.w, t.h, t.f);
    // An equal size is read in place with no copy; a smaller texture gets a crop, so its
    // coordinates span just its own region.
    if (rt->w == t.w && rt->h == t.h)
        return rt;
    return rt_crop(rt, t.w, t.h, rt->f);
}

// Creation and freshness.

static Surf *tex_create(const Tic &t)
{
    Surf *s = (Surf *)calloc(1, sizeof(Surf));
    if (!s)
        return nullptr;
    *s = Surf{};
    s->gva = t.gva;
    s->w = s->sw = t.w;
    s->h = s->sh = t.h;
    s->layers = t.layers;
    s->levels = t.levels;
    s->depth3d = t.d3;
    s->fkey = t.fkey;
    s->f = t.f;
    s->bl = t.bl;
    s->bh = t.bh;
    s->bd = t.bd;
    s->pitch = t.pitch;
    s->layer_size = t.layer_size;
    s->type = t.view;
    const bool is3d = t.view == VK_IMAGE_VIEW_TYPE_3D;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = is3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii.format = t.f.vk;
    ii.extent = {t.w, t.h, t.d3};
    ii.mipLevels = t.levels;
    ii.arrayLayers = t.layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT;
    // Storage use is asked for only where the format has it, since image creation with an
    // unsupported usage is invalid.
    if (vk_format_features(t.f.vk) & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) {
        ii.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        s->storage_capable = 1;
    }
    // Vulkan accepts the cube flag only on square 2D images with at least six layers. vk_tex_view
    // asks for the same shape before it makes a cube view.
    if (!is3d && t.w == t.h && t.layers >= 6)
        ii.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    VkViewFormats vf;
    vk_view_formats(&ii, &vf);
    if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &s->img, &s->mem))) {
        free(s);
        return nullptr;
    }
    s->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    s->last_used = g_vk_present;
    // Joins the table only once the image exists, so a failed creation leaves no record behind.
    // The content is still undefined and upload_valid is 0.
    vk_surf_add(s);
    return s;
}

// The memory hash again; a change (or an invalid image) uploads again. 1 when it changed.
static int tex_rehash(Surf *t)
{
    // Taken before the hash, so a GPU write recorded while hashing counts as newer and is looked
    // at next time.
    t->gw = gpu_mem_generation();
    g_vk_tex_rehashes++;
    const uint64_t h = mem_hash(t->gva, t->size);
    if (h == t->hash && t->upload_valid)
        return 0;
    // The new hash is stored only after a complete upload. A failed one leaves upload_valid at 0,
    // which brings the texture back here even if memory stays the same.
    if (tex_upload(t))
        t->hash = h;
    return 1;
}

// Brings a cached texture up to date and returns it, or null while it has no valid upload. GPU
// writes and barriers force a full hash at once; CPU writes are looked for on a timer that slows
// down as stable, the run of unchanged checks, grows.
static Surf *tex_fresh(Surf *t)
{
    const uint32_t now = g_vk_present;
    t->last_used = now;
    // One retry per present, however many draws use the texture.
    if (!t->upload_valid) {
        if (t->checked == now)
            return nullptr;
        t->checked = now;
        tex_rehash(t);
        return t->upload_valid ? t : nullptr;
    }
    bool rehashed = false;
    // Known GPU writes over the range are hashed outside the budget and the timer.
    if (gpu_mem_dirty_since(t->gw, t->gva, t->size)) {
        if (tex_rehash(t))
            t->stable = 0;
        rehashed = true;
    } else {
        // Nothing was written up to now, so the next query has to cover only what follows.
        t->gw = gpu_mem_generation();
    }
    const bool invalidated = t->tex_inval_gen != g_tex_inval_gen;
    if (!invalidated && t->checked == now)
        return t;
    // No write watch here: CPU writes are found by hashing.
    t->tex_inval_gen = g_tex_inval_gen;
    // A barrier may have made any write visible, so the texture is hashed now unless the branch
    // above has just done it.
    if (invalidated) {
        if (!rehashed && tex_rehash(t))
            t->stable = 0;
        t->checked = now;
        return t->upload_valid ? t : nullptr;
    }
    // The signed difference keeps the timer right when the present counter wraps.
    if (t->checked == now || (int32_t)(now - t->next_check) < 0)
        return t->upload_valid ? t : nullptr;
    if (g_bud_frame != now) {
        g_bud_frame = now;
        g_bud = TEX_BUDGET;
    }
    // Address bits spread checks of textures created together over several presents: 0x10600 >> 9
    // is 131, which gives a stagger of 3 in both cases.
    const uint32_t stagger4 = (uint32_t)(t->gva >> 9) & 3, stagger8 = (uint32_t)(t->gva >> 9) & 7;
    bool full = false;
    // Large textures with a long unchanged run are checked by samples alone, outside the budget.
    // Samples can miss a small write, so a full hash comes back once the last one is over 119
    // presents old: with stagger 0 and steady use, at 120.
    if (t->stable >= 40 && t->size >= 0x4000 && (int32_t)(now - t->tfull) <= 119) {
        t->checked = now;
        if (sample_hash(t->gva, t->size) == t->shash) {
            t->next_check = now + 20 + stagger8;
            return t;
        }
        t->stable = 0;
        full = true;
    } else if (g_bud <= 0 && t->stable >= 4) {
        return t->upload_valid ? t : nullptr;
    }
    (void)full;
    t->checked = now;
    // Textures over 64 KiB are charged at half their size, so twelve of 4 MiB use up the 24 MiB
    // budget.
    g_bud -= (int64_t)(t->size > 0x10000 ? t->size / 2 : t->size);
    uint32_t interval;
    if (tex_rehash(t)) {
        t->stable = 0;
        interval = 4;
    } else {
        const uint32_t was = t->stable;
        t->stable = std::min(t->stable + 1, 100000u);
        // The sample hash must exist before stable reaches 40, where the branch above starts to
        // compare it. It is first taken as stable goes from 38 to 39 and is renewed at each full
        // check after that.
        if (was >= 38 && t->size >= 0x4000) {
            t->shash = sample_hash(t->gva, t->size);
            t->tfull = now;
        }
        // Counted after the increment: the first three unchanged checks wait 4 presents, later
        // ones 8, and from the twelfth on 20.
        interval = t->stable < 4 ? 4 : t->stable < 12 ? 8 : 20;
        if (was >= 38 && t->size < 0x4000)
            interval = 20;
    }
    t->next_check = now + stagger4 + interval;
    return t->upload_valid ? t : nullptr;
}

static bool dims_fit(const Tic &t)
{
    const VkPhysicalDeviceLimits &lim = g_vk.props.limits;
    bool ok;
    if (t.view == VK_IMAGE_VIEW_TYPE_3D)
        ok = t.w <= lim.maxImageDimension3D && t.h <= lim.maxImageDimension3D &&
             t.d3 <= lim.maxImageDimension3D;
    else
        ok = t.w <= lim.maxImageDimension2D && t.h <= lim.maxImageDimension2D &&
             t.layers <= lim.maxImageArrayLayers &&
             !(t.w == t.h && t.layers >= 6 && t.w > lim.maxImageDimensionCube);
    if (!ok && once(g_said_big))
        logf_(0, "vulkan: a %ux%ux%u texture is bigger than the GPU's images can be (not drawn)\n",
              t.w, t.h, std::max(t.layers, t.d3));
    return ok;
}

static Surf *tex_from_tic(const uint32_t *tic, int raw)
{
    Tic t;
    if (!tic_decode(tic, raw, &t))
        return nullptr;
    // False means rt_read's answer is final, even when it is null because a crop couldn't be made;
    // guest memory must not be loaded then.
    bool go_on;
    Surf *rt = rt_read(t, &go_on);
    if (!go_on)
        return rt;
    if (!dims_fit(t))
        return nullptr;
    // The chain can hold other addresses and render targets, so each is compared in full.
    // Everything that shapes the image or its memory layout must match, or a cached image would be
    // filled with the wrong sizes.
    for (Surf *s = vk_surf_first(t.gva); s; s = s->next)
        if (!s->is_rt && s->gva == t.gva && s->w == t.w && s->h == t.h && s->layers == t.layers &&
            s->depth3d == t.d3 && s->fkey == t.fkey && s->levels == t.levels && s->type == t.view &&
            s->bl == t.bl && s->bh == t.bh && s->bd == t.bd && s->pitch == t.pitch &&
            s->layer_size == t.layer_size)
            return tex_fresh(s);
    // Asked on a miss only; a cached texture has passed this already.
    if (!format_samples(t.f.vk))
        return nullptr;
    Surf *s = tex_create(t);
    if (!s)
        return nullptr;
    const uint32_t now = g_vk_present;
    s->tex_inval_gen = g_tex_inval_gen;
    s->size = t.size;
    // Generation first, then hash, then upload: a write in between then shows up as a change at a
    // later check instead of being lost.
    s->gw = gpu_mem_generation();
    s->hash = mem_hash(s->gva, s->size);
    s->checked = now;
    s->next_check = now + 4;
    // After a failed upload the record stays in the table, and since checked is the current
    // present, tex_fresh retries from the next one.
    return tex_upload(s) ? s : nullptr;
}

Surf *vk_tex_from_tic(const uint32_t *tic)
{
    // Drawn render targets are copied into overlapping textures once the draw path tracks
    // what was drawn; until then a target at the texture's address is read directly.
    return tex_from_tic(tic, 0);
}

Surf *vk_tex_from_tic_raw(const uint32_t *tic)
{
    return tex_from_tic(tic, 1);
}

void vk_tex_invalidate_all(void)
{
    // No texture is touched here; each compares its own tex_inval_gen with this when it is next
    // used.
    g_tex_inval_gen++;
}

void vk_tex_frame(void)
{
    if (g_vk_present % 60 == 0)
        vk_surf_evict((uint64_t)(uint32_t)(g_vk_present - 600));
}

void vk_tex_note_writeback(Surf *t)
{
    if (!t)
        return;
    // Without the new hash the next check would take the written bytes for a guest change and
    // upload what the image already holds.
    t->hash = mem_hash(t->gva, t->size);
    t->gw = gpu_mem_generation();
    t->checked = g_vk_present;
    // The sample hash belongs to the old content, so stable starts over and the sample is taken
    // anew before it is used again.
    t->stable = 0;
}

// Views.

VkImageView vk_tex_view(Surf *s, uint32_t type, int srgb, uint32_t map, int stencil)
{
    if (!s || !s->img)
        return VK_NULL_HANDLE;
    const bool is3d = s->depth3d > 1 || s->type == VK_IMAGE_VIEW_TYPE_3D;
    // Render targets and their crops are created without the cube flag, so they can't be viewed as
    // cubes.
    const bool cube_ok = s->layers >= 6 && s->w == s->h && !is3d && !s->is_rt;
    uint32_t layers;
    switch (type) {
    case VK_IMAGE_VIEW_TYPE_2D:
        if (is3d)
            return VK_NULL_HANDLE;
        layers = 1;
        break;
    case VK_IMAGE_VIEW_TYPE_3D:
        if (!is3d)
            return VK_NULL_HANDLE;
        layers = 1;
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE:
        if (!cube_ok)
            return VK_NULL_HANDLE;
        layers = 6;
        break;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        if (is3d)
            return VK_NULL_HANDLE;
        layers = s->layers;
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        if (!cube_ok || !g_vk.feat.imageCubeArray)
            return VK_NULL_HANDLE;
        // Cube arrays need whole cubes: 13 layers give 12.
        layers = s->layers / 6 * 6;
        break;
    default: return VK_NULL_HANDLE;
    }
    const VkFormat vf = s->f.depth ? s->f.vk : vk_srgb_as(s->f.vk, srgb);
    const bool st = stencil && s->f.stencil;
    // Type is in bits 0 to 3, swizzles in 4 to 19, format from 20 and stencil in 60. A 2D view (1)
    // with map 0x6543 and format 37 has key 0x2565431. Whatever else comes to shape a view must
    // join the key.
    const uint64_t key =
        (uint64_t)type | (uint64_t)(map & 0xFFFF) << 4 | (uint64_t)vf << 20 | (uint64_t)st << 60;
    for (int i = 0; i < s->nsv; i++)
        if (s->sv[i].key == key)
            return s->sv[i].v;
    VkImageViewUsageCreateInfo u{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    u.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    // The image may have storage usage that the view's format, such as an sRGB twin, lacks.
    // Limiting the view to sampling keeps it valid.
    if (vf != s->f.vk)
        vi.pNext = &u;
    vi.image = s->img;
    vi.viewType = (VkImageViewType)type;
    vi.format = vf;
    vi.components = {(VkComponentSwizzle)(map & 15), (VkComponentSwizzle)(map >> 4 & 15),
                     (VkComponentSwizzle)(map >> 8 & 15), (VkComponentSwizzle)(map >> 12 & 15)};
    const VkImageAspectFlags aspect = st           ? VK_IMAGE_ASPECT_STENCIL_BIT
                                      : s->f.depth ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                   : VK_IMAGE_ASPECT_COLOR_BIT;
    vi.subresourceRange = {aspect, 0, s->levels, 0, layers};
    VkImageView v = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &v)))
        return VK_NULL_HANDLE;
    // The oldest view makes room; a hit doesn't move a view back, so this is order of creation,
    // not of use. It is deferred because recorded commands may still refer to it.
    if (s->nsv == VK_SURF_VIEWS) {
        vk_defer_image(VK_NULL_HANDLE, nullptr, s->sv[0].v, VK_NULL_HANDLE);
        memmove(&s->sv[0], &s->sv[1], sizeof(SurfView) * (VK_SURF_VIEWS - 1));
        s->nsv--;
    }
    s->sv[s->nsv++] = SurfView{key, v};
    return v;
}

// Placeholders: one image per kind and dimensionality, one view per type and kind.
static struct {
    // Indexed by kind, then by 1 for 3D and 0 for 2D.
    VkImage img[4][2];
    VkmAlloc *mem[4][2];
    // Indexed by VkImageViewType, then by kind.
    VkImageView view[8][4];
} g_null;

// Makes and clears the placeholder image on first use, leaving it in shader-read layout for good.
// Nothing is stored on failure, so a later call tries again.
static bool null_image(uint32_t kind, int is3d)
{
    static constexpr VkFormat FMT[4] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT,
                                        VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_D16_UNORM};
    if (g_null.img[kind][is3d])
        return true;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = is3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ii.format = FMT[kind];
    ii.extent = {1, 1, 1};
    ii.mipLevels = 1;
    // Six layers and the cube flag let one 2D image back the 2D, array and cube views alike.
    ii.arrayLayers = is3d ? 1 : 6;
    ii.flags = is3d ? 0 : VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage img;
    VkmAlloc *mem;
    if (!VK_OK(vkm_create_image(g_vk.vma, &ii, VKM_DEVICE, &img, &mem)))
        return false;
    const VkImageAspectFlags aspect =
        kind == 3 ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkCommandBuffer cb = vk_cmd();
    vk_render_end();
    vk_barrier(cb, img, aspect, VK_PIPELINE_STAGE_2_NONE, 0, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageSubresourceRange r{aspect, 0, 1, 0, ii.arrayLayers};
    if (kind == 3) {
        VkClearDepthStencilValue z{1.0f, 0};
        vkCmdClearDepthStencilImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &z, 1, &r);
    } else {
        VkClearColorValue c{};
        vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &r);
    }
    vk_barrier(cb, img, aspect, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    g_null.img[kind][is3d] = img;
    g_null.mem[kind][is3d] = mem;
    return true;
}

VkImageView vk_null_view(uint32_t type, uint32_t kind)
{
    // Textures are never viewed as 1D (their headers' 1D types are 2D images), so no
    // placeholder is made for the 1D view types either.
    if (type >= 8 || kind >= 4 || type > VK_IMAGE_VIEW_TYPE_CUBE_ARRAY ||
        type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY)
        return VK_NULL_HANDLE;
    const int is3d = type == VK_IMAGE_VIEW_TYPE_3D;
    // No 3D depth image is made; the float placeholder takes its place, and both kinds share one
    // view.
    if (is3d && kind == 3)
        kind = 0;
    if (type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY && !g_vk.feat.imageCubeArray)
        return VK_NULL_HANDLE;
    if (g_null.view[type][kind])
        return g_null.view[type][kind];
    if (!null_image(kind, is3d))
        return VK_NULL_HANDLE;
    static constexpr VkFormat FMT[4] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UINT,
                                        VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_D16_UNORM};
    // Indexed by VkImageViewType: cube, 2D array and cube array views span all six layers, the
    // rest one.
    static constexpr uint32_t LAYERS[7] = {1, 1, 1, 6, 1, 6, 6};
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = g_null.img[kind][is3d];
    vi.viewType = (VkImageViewType)type;
    vi.format = FMT[kind];
    vi.subresourceRange = {kind == 3 ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT
                                     : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                           0, 1, 0, LAYERS[type]};
    if (!VK_OK(vkCreateImageView(g_vk.dev, &vi, nullptr, &g_null.view[type][kind])))
        g_null.view[type][kind] = VK_NULL_HANDLE;
    return g_null.view[type][kind];
}

void vk_tex_shutdown(void)
{
    // Views go before the images they refer to, and clearing the handles lets vk_null_view build
    // them again later.
    for (auto &row : g_null.view)
        for (VkImageView &v : row)
            if (v) {
                vk_defer_image(VK_NULL_HANDLE, nullptr, v, VK_NULL_HANDLE);
                v = VK_NULL_HANDLE;
            }
    for (int k = 0; k < 4; k++)
        for (int d = 0; d < 2; d++)
            if (g_null.img[k][d]) {
                vk_defer_image(g_null.img[k][d], g_null.mem[k][d], VK_NULL_HANDLE, VK_NULL_HANDLE);
                g_null.img[k][d] = VK_NULL_HANDLE;
            }
    // Forgets the format answers, so that a new device is asked for its own.
    g_samples.nyes = g_samples.nno = 0;
}

// The operations table's barrier slot, and the per-present bookkeeping.

static void vkr_method_barrier(int kind)
{
    vk_lock();
    // Kind 3 only invalidates textures; the others also order all earlier GPU writes before all
    // later reads and writes. The render pass ends first, as this barrier isn't allowed inside
    // one.
    if (kind != 3) {
        vk_render_end();
        VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vkCmdPipelineBarrier2(vk_cmd(), &di);
    }
    if (kind == 2 || kind == 3) {
        // Textures hash their memory again at their next use, which is how writes made before the
        // barrier get noticed.
        vk_tex_invalidate_all();
        g_vk_epoch.fetch_add(1);
    }
    vk_unlock();
}

void vk_tex_slots(Renderer *r)
{
    r->method_barrier = vkr_method_barrier;
}
