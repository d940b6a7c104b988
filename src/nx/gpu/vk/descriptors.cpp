// Per-stage descriptor sets (see descriptors.h).
//
// The set is filled from the program's own list of bindings, so a layout binding without a
// write cannot happen; a binding with nothing behind it gets a null descriptor (a buffer or
// view of VK_NULL_HANDLE, which reads as zeros). Two caches spare work between draws: the
// constant-buffer cache keeps a stage's uploaded buffers for the submission, and the
// descriptor-set cache hands out the same set again for identical writes in one frame.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/channel.h"
#include "nx/gpu/gpu_mem.h"
#include "nx/gpu/shader/translate.h"
#include "nx/gpu/vk/buffers.h"
#include "nx/gpu/vk/descriptors.h"
#include "nx/gpu/vk/formats.h"
#include "nx/gpu/vk/gfx_images.h"
#include "nx/gpu/vk/present.h"
#include "nx/gpu/vk/surfaces.h"
#include "nx/gpu/vk/vk.h"
#include "nx/gpu/write_pages.h"
#include "nx/hle/services/nvdrv.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/startup.h"

// Builds the descriptor set one shader stage needs for a draw. stage_set walks the stage's
// bindings, has helpers find or stage the data behind each one, and collects the results in
// Writes. Only when all are resolved does it look for an equal set or allocate and fill a new one.
// A binding that cannot be served ends the walk with VK_NULL_HANDLE, even if work for earlier
// bindings is already recorded. The caches are plain globals that rely on the renderer lock.
uint64_t g_vk_dset_reused;

namespace {

// One slot per stage and constant buffer index. `frame` holds the submission number, not a frame
// id; `gw` is the GPU write generation up to which the copy is known to be current.
struct CbEntry {
    uint64_t a, gw, frame;
    uint32_t sz, epoch;
    VkBuffer buf;
    uint64_t off;
};
struct SetEntry {
    uint64_t h1, h2, frame; // frame: the frame id + 1
    VkDescriptorSet set;
};

// Under the renderer lock.
CbEntry g_cbc[5][SHADER_MAX_CBUF];
// Direct-mapped: the top 14 bits of h1 choose one of 2^14 slots, and a newcomer replaces what was
// there.
SetEntry g_dsc[16384];
VkSampler g_fallback_sampler;
// Remembers where the scale block was staged and for which submission; a null buf means never
// staged.
struct {
    uint64_t submission;
    VkBuffer buf;
    uint64_t off;
} g_scale;

// A switch is on unless the variable is exactly "0": unset, empty or "false" all leave it on.
int env_on(const char *name)
{
    const char *e = getenv(name);
    return !e || strcmp(e, "0") != 0;
}

int cb_cache_on(void)
{
    // The environment is read at the first call and the answer kept, so later changes have no
    // effect.
    static int on = -1;
    if (on < 0)
        on = env_on("KIV_VK_CB_CACHE");
    return on;
}

int perf_cache_enabled(void)
{
    static int on = -1;
    // When the variable is set it decides for any title; otherwise the cache is on except for one
    // title. The first call fixes the answer, so g_title_id must be set by then.
    if (on < 0)
        on = getenv("KIV_VK_PERF_CACHE") ? env_on("KIV_VK_PERF_CACHE")
                                         : g_title_id != TROQ_TARGET_TITLE_ID;
    return on;
}

int desc_cache_on(void)
{
    static int on = -1;
    // Both switches must be on, so turning off the general one also turns off set reuse.
    if (on < 0)
        on = env_on("KIV_VK_DESCRIPTOR_CACHE") && perf_cache_enabled();
    return on;
}

// The bytes from gva on that are backed by mapped GPU pages, at most size.
uint64_t mapped_extent(uint64_t gva, uint64_t size)
{
    uint64_t at = 0;
    // Goes run by run and stops at the first hole, so mapped pages beyond it do not count: runs of
    // 0x1000 and 0x1000 followed by a gap give 0x2000.
    while (at < size) {
        uint64_t cpu = 0, n = gmmu_run(gva + at, size - at, &cpu);
        if (!n)
            break;
        at += n;
    }
    return at;
}

// Constant buffer i of the stage, uploaded or from the cache.
int cb_get(GpuChannel *ch, int stage, uint32_t i, const ShaderInfo &si, VkBuffer *buf,
           uint64_t *off, uint64_t *range)
{
    uint64_t a = ch->cbind[stage][i];
    uint32_t bound = ch->cbind_size[stage][i];
    // A bound size of 0 or above 64 KiB is taken as the full 64 KiB window.
    uint64_t size = bound >= 1 && bound <= 0x10000 ? bound : 0x10000;
    // A non-zero cbuf_max narrows the window, which means less to copy and check.
    if (si.cbuf_max[i] && si.cbuf_max[i] < size)
        size = si.cbuf_max[i];
    // Sizes are kept in multiples of 16 from here on: 20 becomes 32. The device limit and the
    // mapped extent are rounded down instead, so neither is exceeded.
    size = (size + 15) & ~15ull;
    uint64_t most = g_vk.props.limits.maxUniformBufferRange & ~15ull;
    if (size > most)
        size = most;
    // A window that runs past the game's mapping is cut there: the shader reads zeros past
    // it, as it would from an unbound buffer.
    if (a) {
        // Fewer than 16 mapped bytes count as none. The address then becomes 0 and the buffer is
        // served as `size` zero bytes.
        uint64_t mapped = mapped_extent(a, size) & ~15ull;
        if (!mapped)
            a = 0;
        else if (mapped < size)
            size = mapped;
    }
    *range = size;
    // An address of 0 bypasses the cache and takes the zero-filled copy from vk_buf_copy.
    int cache = cb_cache_on() && a;
    CbEntry &e = g_cbc[stage][i];
    uint32_t epoch = g_vk_epoch.load(std::memory_order_relaxed);
    uint64_t submission = vk_submit_number();
    // The submission must match because the copy may sit in that submission's staging ring. A
    // larger cached copy can serve a smaller request, since *range already holds the smaller size;
    // the GPU write test still covers all e.sz bytes.
    if (cache && e.buf && e.a == a && e.epoch == epoch && e.frame == submission && e.sz >= size &&
        !gpu_mem_dirty_since(e.gw, a, e.sz)) {
        // Moving the generation forward lets the next check look only at later writes.
        e.gw = gpu_mem_generation();
        *buf = e.buf;
        *off = e.off;
        return 1;
    }
    // Taken before the copy, so a GPU write that lands after this point counts as newer than the
    // entry.
    uint64_t gw = gpu_mem_generation();
    int ok = cache ? vk_buf_get_strict(a, size, buf, off) : vk_buf_copy(a, size, buf, off);
    if (!ok)
        return 0;
    if (cache)
        e = CbEntry{a, gw, submission, (uint32_t)size, epoch, *buf, *off};
    return 1;
}

// The resolution scale block of the fragment stage: (1/s, 1/s, s, 0), once per submission.
int scale_block(VkBuffer *buf, uint64_t *off)
{
    uint64_t submission = vk_submit_number();
    if (g_scale.buf && g_scale.submission == submission) {
        *buf = g_scale.buf;
        *off = g_scale.off;
        return 1;
    }
    // A scale of zero or less is treated as 1, which also keeps the divisions valid. A scale of 2
    // gives (0.5, 0.5, 2, 0).
    float s = g_vk_scale > 0 ? g_vk_scale : 1.0f;
    float v[4] = {1.0f / s, 1.0f / s, s, 0.0f};
    void *p = vk_stage(16, vk_stage_align(), buf, off);
    if (!p)
        return 0;
    memcpy(p, v, 16);
    g_scale = {submission, *buf, *off};
    return 1;
}

// Made on first use. After a failure the handle stays null, so the next call tries again; callers
// must test for null.
VkSampler fallback_sampler(void)
{
    if (!g_fallback_sampler) {
        VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        ci.magFilter = ci.minFilter = VK_FILTER_NEAREST;
        ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        ci.maxLod = VK_LOD_CLAMP_NONE;
        if (!VK_OK(vkCreateSampler(g_vk.dev, &ci, nullptr, &g_fallback_sampler)))
            g_fallback_sampler = VK_NULL_HANDLE;
    }
    return g_fallback_sampler;
}

// True for the first `most` calls on a counter; used to cap repeated log lines.
int once(int *n, int most)
{
    return (*n)++ < most;
}

// The writes of a set, with the storage their pointers need.
struct Writes {
    // These point into buf and img, so they hold only as long as neither vector grows.
    std::vector<VkWriteDescriptorSet> w;
    std::vector<VkDescriptorBufferInfo> buf;
    std::vector<VkDescriptorImageInfo> img;
    std::vector<uint64_t> key; // what the writes say, for the cache
    // Keeps an index instead of a pointer, because adding to buf or img may move their elements.
    struct Pending {
        uint32_t binding;
        VkDescriptorType type;
        uint32_t count;
        size_t first; // index into buf or img
        bool image;
    };
    std::vector<Pending> p;

    // Vulkan wants offset 0 and VK_WHOLE_SIZE with a null buffer, whatever the caller passed.
    void buffer(uint32_t binding, VkDescriptorType type, VkBuffer b, uint64_t off, uint64_t range)
    {
        p.push_back({binding, type, 1, buf.size(), false});
        buf.push_back({b, b ? off : 0, b ? range : VK_WHOLE_SIZE});
        key.insert(key.end(), {binding, (uint64_t)b, off, range});
    }
    // Adds `count` consecutive elements with one sampler and null views. The views are all alike,
    // so sampler and count are enough for the key.
    void images(uint32_t binding, uint32_t count, VkSampler s)
    {
        p.push_back({binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, count, img.size(), true});
        for (uint32_t i = 0; i < count; i++)
            img.push_back({s, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        key.insert(key.end(), {binding, (uint64_t)s, count});
    }
    // The layout written here must be the one stage_set moves the surface to, which is GENERAL.
    void storage_image(uint32_t binding, VkImageView v)
    {
        p.push_back({binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, img.size(), true});
        img.push_back({VK_NULL_HANDLE, v, VK_IMAGE_LAYOUT_GENERAL});
        key.insert(key.end(), {binding, (uint64_t)v});
    }
    // The final array once nothing grows any more.
    void finish(VkDescriptorSet set)
    {
        w.clear();
        // For an array binding the pointer is to the first of q.count neighbouring elements.
        for (const Pending &q : p) {
            VkWriteDescriptorSet x{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            x.dstSet = set;
            x.dstBinding = q.binding;
            x.descriptorCount = q.count;
            x.descriptorType = q.type;
            if (q.image)
                x.pImageInfo = &img[q.first];
            else
                x.pBufferInfo = &buf[q.first];
            w.push_back(x);
        }
    }
};

// The constant buffer reader handed to vk_tex_tables; ctx is a pair of channel and stage. It
// returns 0 for a bank out of range, an unbound bank or an offset past the end.
int table_read(void *ctx, uint32_t bank, uint32_t off, uint32_t *out)
{
    auto *c = (std::pair<GpuChannel *, int> *)ctx;
    GpuChannel *ch = c->first;
    if (bank >= SHADER_MAX_CBUF)
        return 0;
    uint64_t a = ch->cbind[c->second][bank];
    uint32_t size = ch->cbind_size[c->second][bank];
    if (!a)
        return 0;
    if (!size || size > 0x10000)
        size = 0x10000;
    // The size is tested first because size - 4 would wrap for a smaller one. With 256 bytes
    // bound, offset 252 is the last that can be read.
    if (size < 4 || off > size - 4)
        return 0;
    gmem_read(a + off, out, 4);
    return 1;
}

// The handle's top 12 bits index a pool of 32-byte entries, and the entry's first word is
// returned: handle 0x00300005 reads at pool + 96. Without a pool the result is 0.
uint32_t table_tsc0(void *ctx, uint32_t handle)
{
    GpuChannel *ch = ((std::pair<GpuChannel *, int> *)ctx)->first;
    uint64_t pool = (uint64_t)ch->r3d[0x557] << 32 | ch->r3d[0x558];
    uint32_t w = 0;
    if (pool)
        gmem_read(pool + (uint64_t)(handle >> 20) * 32, &w, 4);
    return w;
}

// `t` must not be null, as it would match a missing depth target. A null rt leaves only the depth
// target to compare.
bool is_target(const Surf *t, Surf *const *rt, uint32_t n, const Surf *zt)
{
    if (t == zt)
        return true;
    for (uint32_t i = 0; rt && i < n; i++)
        if (rt[i] == t)
            return true;
    return false;
}

// The surface a storage image's header names: the render target at its address, of its
// size and format. Textures of their own come from the texture cache, which this build
// does not have yet.
Surf *image_surface(GpuChannel *ch, uint32_t handle)
{
    const uint32_t index = handle & 0xFFFFF;
    // The register holds the last usable index, so an equal index is accepted.
    if (index > ch->r3d[0x55F])
        return nullptr;
    const uint64_t pool = (uint64_t)ch->r3d[0x55D] << 32 | ch->r3d[0x55E];
    uint32_t tic[8];
    gmem_read(pool + (uint64_t)index * 32, tic, sizeof tic);
    // The address has 48 bits: all of word 1 and the low half of word 2.
    const uint64_t gva = tic[1] | (uint64_t)(tic[2] & 0xFFFF) << 32;
    Surf *t = gva ? vk_rt_find(gva) : nullptr;
    // The header stores each dimension minus one, so 1279 stands for 1280.
    if (!t || t->w != (tic[4] & 0xFFFF) + 1 || t->h != (tic[5] & 0xFFFF) + 1)
        return nullptr;
    const VkFmt f = vk_tic_format(tic[0], 0);
    return f.vk == t->f.vk ? t : nullptr;
}

// Why the surface cannot be a fragment storage image the draw writes back, or null.
const char *storage_refusal(const Surf *t, const ShImg &m, bool buffer, Surf *const *rt, uint32_t n,
                            const Surf *zt)
{
    // This test comes first because the later ones read through t.
    if (!t)
        return "no render target of the header's address, size and format";
    if (buffer || m.type != 3)
        return "not a 2D image";
    if (!t->storage_capable)
        return "the format cannot be a storage image here";
    if (!vk_surf_can_writeback(t))
        return "cannot be written back";
    if (t->levels != 1 || t->layers != 1 || t->volume)
        return "more than one level or layer";
    // Such a surface would be an attachment and a shader-written image at the same time.
    if (is_target(t, rt, n, zt))
        return "a target of the same draw";
    if (m.kind == SHIMG_UINT32 && t->f.vk != VK_FORMAT_R32_UINT)
        return "atomics need R32_UINT";
    if (m.kind == SHIMG_FLOAT_STORE && t->f.is_int)
        return "float texels into an integer format";
    if (m.kind == SHIMG_UINT_STORE && (!t->f.is_int || t->f.sint))
        return "unsigned texels into a format that is not unsigned integer";
    return nullptr;
}

} // namespace

// Works in two passes: first it finds the distinct tables, then it reads 256 handles from each and
// gives every different handle one entry number. `map` leads from table and element to entry. On
// failure it returns 0 with a reason in *why, and `t` is only partly filled.
int vk_tex_tables(const ShaderInfo *si,
                  int (*read)(void *ctx, uint32_t bank, uint32_t off, uint32_t *out),
                  uint32_t (*tsc0)(void *ctx, uint32_t handle), void *ctx, VkTexTables *t,
                  const char **why)
{
    memset(t, 0, sizeof *t);
    // heads[k] is the first texture that uses table k; later textures with the same table add
    // nothing new.
    int heads[SHADER_MAX_TEX];
    int ntex = si->ntex < SHADER_MAX_TEX ? si->ntex : SHADER_MAX_TEX;
    for (int s = 0; s < ntex; s++) {
        const ShTex &x = si->tex[s];
        if (!(x.flags & SHTEX_INDEXED))
            continue;
        uint32_t k = 0;
        while (k < t->ntables && !shader_same_indexed_table(si->tex[heads[k]], x))
            k++;
        if (k == t->ntables) {
            if (t->ntables == 10) {
                // The count of 11 marks this failure: stage_set uses it to tell too many tables
                // from too many handles.
                t->ntables = 11;
                *why = "more than 10 indexed texture tables";
                return 0;
            }
            heads[t->ntables++] = s;
        }
        // One shadow texture sets the flag for all tables. The second pass depends on it, so this
        // loop must finish first.
        t->shadow |= x.shadow != 0;
    }
    // Entry 0 is the null texture. The memset left every map slot at 0, so an element that is
    // skipped below leads there.
    t->nentries = 1;
    for (uint32_t k = 0; k < t->ntables; k++) {
        const ShTex &x = si->tex[heads[k]];
        uint32_t shift = x.flags >> 4;
        for (uint32_t l = 0; l < 256; l++) {
            uint32_t h = 0;
            // The offset counts 32-bit words and the element stride is 1 << shift bytes. With
            // cbuf_off 16, shift 3 and element 5 the handle is at 64 + 40 = 104.
            uint64_t at = (uint64_t)x.cbuf_off * 4 + ((uint64_t)l << shift);
            // The sum is checked in 64 bits before the cast, which could otherwise wrap to a wrong
            // but readable offset.
            if (at > 0xFFFFFFFFull || !read(ctx, x.bl_cbuf, (uint32_t)at, &h) || !h)
                continue;
            uint32_t e = 1;
            while (e < t->nentries && t->handles[e] != h)
                e++;
            if (e == t->nentries) {
                // The count includes the null entry, so 256 means 255 handles are already stored.
                if (t->nentries == 256) {
                    *why = "indexed texture tables exceed 255 unique handles";
                    return 0;
                }
                t->handles[t->nentries++] = h;
                // No entry has a usable view yet: a depth-compare table marks every entry.
                uint32_t w0 = tsc0(ctx, h);
                // With bit 9 set the value is bits 10 to 12, otherwise 3; a shadow table adds 8.
                // The word 0x1600 gives 5, or 13 with shadow.
                t->compare[e] = ((w0 >> 9) & 1 ? (w0 >> 10) & 7 : 3) + (t->shadow ? 8 : 0);
            }
            // Element 5 of table 1 is slot 261. Elements with equal handles share an entry.
            t->map[k * 256 + l] = e;
        }
    }
    // The null entry, and every entry past the last.
    for (uint32_t e = 0; e < 256; e++)
        if (e == 0 || e >= t->nentries)
            t->compare[e] = 3 + (t->shadow ? 8 : 0);
    return 1;
}

// Returns a filled set, or VK_NULL_HANDLE when the draw cannot be served. zt_ro, when given, is
// set to 0 on every path. It may stage data, reload a surface and record a layout change through
// vk_cmd().
VkDescriptorSet stage_set(GpuChannel *ch, int stage, VkSh *s, Surf *const *rt, Surf *zt, uint32_t n,
                          int *zt_ro, TexRes *, VkDrawStorage *draw, DrawImages *images)
{
    static int null_logs, write_logs, image_logs, table_logs, null_tex_logs;
    if (zt_ro)
        *zt_ro = 0;
    if (!s || s->failed || !s->dsl)
        return VK_NULL_HANDLE;
    const ShaderInfo &si = s->si;
    VkSetBinding b[VK_SET_BINDINGS];
    uint32_t nb = vk_set_bindings(&si, stage, b);
    Writes wr;
    // The layout opens the key, so equal writes for different layouts do not share a set. It also
    // fixes each binding's type, which the key therefore omits.
    wr.key.push_back((uint64_t)s->dsl);
    // The vertex stage uses side 0 of the draw's storage arrays and any other stage side 1.
    int side = stage == ST_VS ? 0 : 1;
    bool nulls = false; // some binding has nothing behind it
    VkTexTables tables;
    bool have_tables = false;
    for (uint32_t i = 0; i < nb; i++) {
        uint32_t bn = b[i].binding;
        VkBuffer buf = VK_NULL_HANDLE;
        uint64_t off = 0, range = 0;
        // The branches test ascending binding ranges, so their order matters. In this first range
        // the binding number is itself the constant buffer index.
        if (bn < SHADER_BIND_GBUF) {
            if (!cb_get(ch, stage, bn, si, &buf, &off, &range))
                return VK_NULL_HANDLE;
            wr.buffer(bn, b[i].type, buf, off, range);
        } else if (bn < SHADER_BIND_TEX) {
            uint32_t g = bn - SHADER_BIND_GBUF;
            const VkDrawBuf *d = draw && g < draw->n[side] ? &draw->b[side][g] : nullptr;
            // A buffer already prepared for the draw takes priority. Only without one does the
            // writable flag refuse the draw; read-only data is fetched here instead.
            if (d && d->buf) {
                buf = d->buf, off = d->off, range = d->range;
            } else if (d && d->writable) {
                if (once(&write_logs, 1))
                    logf_(0, "vulkan: a draw writes global memory, which is not landed back "
                             "yet (draw skipped)\n");
                return VK_NULL_HANDLE;
            } else if (d) {
                // A size of 0 becomes 16 bytes, since vk_buf_get refuses empty ranges. An address
                // of 0 yields zeros.
                range = d->size ? d->size : 16;
                int ok = d->gva ? vk_buf_get(d->gva, range, &buf, &off)
                                : vk_buf_copy(0, range, &buf, &off);
                if (!ok)
                    return VK_NULL_HANDLE;
            } else {
                nulls = true;
            }
            wr.buffer(bn, b[i].type, buf, off, range);
        } else if (bn < SHADER_BIND_IMG) {
            // Textures: the null view until the texture cache gives one.
            if (si.tex[bn - SHADER_BIND_TEX].flags & SHTEX_MS)
                return VK_NULL_HANDLE;
            nulls = true;
            // A null view is allowed with the null descriptor feature, but a combined descriptor
            // still needs a real sampler.
            if (!fallback_sampler())
                return VK_NULL_HANDLE;
            wr.images(bn, 1, g_fallback_sampler);
        } else if (bn < SHADER_BIND_SCALE ||
                   (bn >= SHADER_BIND_IMG_BUF && bn < SHADER_BIND_TEX_TABLE)) {
            // Both binding ranges index the same si.img array. Those in the upper one are passed
            // to storage_refusal as buffers and refused.
            uint32_t slot =
                bn < SHADER_BIND_SCALE ? bn - SHADER_BIND_IMG : bn - SHADER_BIND_IMG_BUF;
            const ShImg &m = si.img[slot];
            // A bindless image names its own constant buffer; the others share the one register
            // 0x982 selects.
            uint32_t bank = m.bindless ? m.bl_cbuf : ch->r3d[0x982];
            if (bank >= SHADER_MAX_CBUF || !images || !ch->cbind[stage][bank])
                return VK_NULL_HANDLE;
            uint32_t handle = 0;
            gmem_read(ch->cbind[stage][bank] + (uint64_t)m.cbuf_off * 4, &handle, 4);
            Surf *t = image_surface(ch, handle);
            const char *why = storage_refusal(t, m, bn >= SHADER_BIND_SCALE, rt, n, zt);
            if (why) {
                if (once(&image_logs, 4))
                    logf_(0,
                          "vulkan: unsupported fragment storage image (draw skipped): %s handle "
                          "%08x image %p format %u raw %d integer %d storage %d levels %u depth "
                          "%u size %llu target %d\n",
                          m.kind == SHIMG_UINT32 ? "atomic" : "store", handle, (void *)t,
                          t ? (uint32_t)t->f.vk : 0u, t ? t->f.raw : 0, t ? t->f.is_int : 0,
                          t ? t->storage_capable : 0, t ? t->levels : 0u,
                          t ? (t->volume ? t->depth3d : t->layers) : 0u,
                          t ? (unsigned long long)vk_surf_guest_size(t) : 0ull,
                          t ? (int)is_target(t, rt, n, zt) : 0);
                return VK_NULL_HANDLE;
            }
            // The shader reads what it does not write: the image must hold guest memory.
            if (t->layout == VK_IMAGE_LAYOUT_UNDEFINED)
                vk_rt_reload(t->gva);
            else
                vk_rt_note_read(t);
            // A layout still undefined after the reload means there is no content to read, so the
            // draw is given up.
            if (t->layout == VK_IMAGE_LAYOUT_UNDEFINED || !draw_images_add(images, t))
                return VK_NULL_HANDLE;
            // Makes earlier work on the surface visible to the fragment shader's reads and writes,
            // in the layout the descriptor names.
            vk_surf_use(vk_cmd(), t, VK_IMAGE_LAYOUT_GENERAL,
                        VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                        VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
            wr.storage_image(bn, t->att);
        } else if (bn == SHADER_BIND_SCALE) {
            // A failed staging is not fatal here: the binding becomes a null descriptor.
            if (!scale_block(&buf, &off))
                nulls = true;
            wr.buffer(bn, b[i].type, buf, off, 16);
        } else if (bn == SHADER_BIND_PAGE_MAP) {
            if (draw && draw->map_buf[side]) {
                buf = draw->map_buf[side];
                off = draw->map_off[side];
                range = draw->map_size[side];
            } else {
                nulls = true;
            }
            wr.buffer(bn, b[i].type, buf, off, range);
        } else {
            // The indexed texture tables, their compare words and their element map.
            if (!have_tables) {
                // The tables are built at the first binding that needs them and kept for the rest.
                // The pair must have exactly the type table_read and table_tsc0 cast to.
                std::pair<GpuChannel *, int> ctx{ch, stage};
                const char *why = nullptr;
                if (!vk_tex_tables(&si, table_read, table_tsc0, &ctx, &tables, &why)) {
                    if (tables.ntables <= 10 && once(&table_logs, 4))
                        logf_(0, "vulkan: indexed texture tables exceed %u unique handles\n", 255u);
                    return VK_NULL_HANDLE;
                }
                have_tables = true;
                for (uint32_t e = 1; e < tables.nentries; e++)
                    if (once(&null_tex_logs, 4))
                        logf_(0,
                              "vulkan: indexed texture reads the null texture (bank %u handle "
                              "%08x)\n",
                              (uint32_t)si.tex[0].bl_cbuf, tables.handles[e]);
            }
            if (bn == SHADER_BIND_TEX_TABLE || bn == SHADER_BIND_TEX_TABLE_DEPTH) {
                nulls = true;
                if (!fallback_sampler())
                    return VK_NULL_HANDLE;
                wr.images(bn, 256, g_fallback_sampler);
            } else {
                const void *data = bn == SHADER_BIND_TEX_MAP ? (const void *)tables.map
                                                             : (const void *)tables.compare;
                uint64_t size =
                    bn == SHADER_BIND_TEX_MAP ? sizeof tables.map : sizeof tables.compare;
                void *p = vk_stage(size, vk_stage_align(), &buf, &off);
                if (!p)
                    return VK_NULL_HANDLE;
                memcpy(p, data, size);
                wr.buffer(bn, b[i].type, buf, off, size);
                // Staged per draw: the set cannot outlive this submission's ring.
                wr.key.push_back(vk_hash(data, size));
            }
        }
    }
    // Tested after the walk, when it is known whether any binding is empty.
    if (nulls && !g_vk.has_null_descriptor) {
        if (once(&null_logs, 1))
            logf_(0, "vulkan: this GPU has no null descriptors, so draws with empty bindings are "
                     "skipped\n");
        return VK_NULL_HANDLE;
    }

    uint64_t frame = vk_frame_id() + 1;
    SetEntry *e = nullptr;
    uint64_t h1 = 0, h2 = 0;
    // With the cache off, e stays null and the set is neither looked up nor stored.
    if (desc_cache_on()) {
        h1 = vk_hash(wr.key.data(), wr.key.size() * 8);
        // One more word in the key gives a second hash. A hit needs both to agree, so a clash in
        // h1 alone does not hand out a wrong set.
        wr.key.push_back(0x6A09E667F3BCC909ull);
        h2 = vk_hash(wr.key.data(), wr.key.size() * 8);
        e = &g_dsc[h1 >> 50];
        if (e->set && e->frame == frame && e->h1 == h1 && e->h2 == h2) {
            g_vk_dset_reused++;
            g_vk_stats.desc_reused++;
            return e->set;
        }
    }
    VkDescriptorSet set = vk_desc_alloc(s->dsl);
    if (!set)
        return VK_NULL_HANDLE;
    // Nothing is added to wr after this, so the pointers stay valid through the update call.
    wr.finish(set);
    vkUpdateDescriptorSets(g_vk.dev, (uint32_t)wr.w.size(), wr.w.data(), 0, nullptr);
    g_vk_stats.desc_written++;
    // Stored only after the update, so a later hit finds a set that is already written.
    if (e)
        *e = SetEntry{h1, h2, frame, set};
    return set;
}
