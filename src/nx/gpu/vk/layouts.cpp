// Descriptor-set layouts from what a program declares, and the pipeline layouts over them
// (see pipeline.h). A program's bindings follow the translator's binding contract
// (shader_info.h); a layout is made once per distinct list of bindings and shared.
//
// Limits: a program whose bindings are past the device's per-stage limits gets no layout
// (its shader is refused with the reason), and a pipeline layout whose sets together are
// past the per-layout limits is not made (the pipeline is refused), so no draw can reach
// the driver with more descriptors than it takes.
#include <stdio.h>
#include <string.h>

#include <array>
#include <map>
#include <vector>

#include "common/utilities/log.h"
#include "nx/gpu/vk/pipeline.h"
#include "nx/gpu/vk/vk.h"

namespace {

// Descriptor counts by kind.
struct Counts {
    uint32_t ubo, ssbo, tex, img; // img: storage images and storage texel buffers
    // A binding adds its descriptor count, not one, so an indexed texture table of 256 weighs as
    // much as 256 plain textures when the limits are checked.
    void add(const VkSetBinding &b)
    {
        switch (b.type) {
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: ubo += b.count; break;
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER: ssbo += b.count; break;
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER: tex += b.count; break;
        // Takes storage images and storage texel buffers together, the two remaining types
        // vk_set_bindings gives out; Vulkan counts both against its storage-image limits. A new
        // descriptor type would land here too unless it gets its own case.
        default: img += b.count; break;
        }
    }
    uint32_t sum() const { return ubo + ssbo + tex + img; }
};

// Under the renderer lock.
std::map<std::vector<uint64_t>, VkDescriptorSetLayout> g_set_layouts;
// The last element of the key tells graphics layouts from compute ones (see layout_make). A null
// value is a remembered failure, not a missing entry.
std::map<std::array<VkDescriptorSetLayout, VK_STAGE_SETS + 1>, VkPipelineLayout> g_playouts;
VkDescriptorSetLayout g_empty;

// Packs a binding into one word of the cache key: binding from bit 48, type in bits 40 to 47,
// count in bits 16 to 39, stage flags in the low 16. Binding 3, one uniform buffer (type 6),
// vertex and compute flags (0x21) gives 0x0003060000010021. layout_counts takes the words apart
// with the same shifts, so both must change together.
uint64_t pack(const VkSetBinding &b, VkShaderStageFlags flags)
{
    return (uint64_t)b.binding << 48 | (uint64_t)b.type << 40 | (uint64_t)b.count << 16 | flags;
}

// Finds or makes the layout for a list of at most VK_SET_BINDINGS bindings. The key keeps the
// order of the list, so equal sets share a layout because vk_set_bindings lists them in ascending
// order.
VkDescriptorSetLayout make_layout(const VkSetBinding *b, uint32_t n, int stage)
{
    std::vector<uint64_t> key(n);
    VkDescriptorSetLayoutBinding lb[VK_SET_BINDINGS];
    for (uint32_t i = 0; i < n; i++) {
        // The flags are part of the key, so the same bindings declared by a vertex and a fragment
        // program give two layouts. A list without bindings has an empty key and gives one layout
        // for every stage.
        VkShaderStageFlags flags = vk_set_stage_flags(stage, b[i].binding);
        key[i] = pack(b[i], flags);
        lb[i] = VkDescriptorSetLayoutBinding{b[i].binding, b[i].type, b[i].count, flags, nullptr};
    }
    auto it = g_set_layouts.find(key);
    if (it != g_set_layouts.end())
        return it->second;
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = n;
    ci.pBindings = lb;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (!VK_OK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, nullptr, &l)))
        return VK_NULL_HANDLE;
    g_set_layouts.emplace(std::move(key), l);
    return l;
}

// The first limit the counts are past, as a reason; null when they fit.
const char *past(const Counts &c, const VkPhysicalDeviceLimits &l, int per_stage, int stage,
                 char *why, size_t n)
{
    // With per_stage set the counts are held against what one stage may use; otherwise against
    // what all sets of a pipeline layout may use together.
    uint32_t ubo =
        per_stage ? l.maxPerStageDescriptorUniformBuffers : l.maxDescriptorSetUniformBuffers;
    uint32_t ssbo =
        per_stage ? l.maxPerStageDescriptorStorageBuffers : l.maxDescriptorSetStorageBuffers;
    // A combined image sampler uses up a sampler and a sampled image, so the texture count has to
    // fit both limits, and the message names the smaller one.
    uint32_t samp = per_stage ? l.maxPerStageDescriptorSamplers : l.maxDescriptorSetSamplers;
    uint32_t tex =
        per_stage ? l.maxPerStageDescriptorSampledImages : l.maxDescriptorSetSampledImages;
    uint32_t img =
        per_stage ? l.maxPerStageDescriptorStorageImages : l.maxDescriptorSetStorageImages;
    const char *scope = per_stage ? "per stage" : "in all";
    if (c.ubo > ubo)
        snprintf(why, n, "%u uniform buffers, over this GPU's %u %s", c.ubo, ubo, scope);
    else if (c.ssbo > ssbo)
        snprintf(why, n, "%u storage buffers, over this GPU's %u %s", c.ssbo, ssbo, scope);
    else if (c.tex > samp || c.tex > tex)
        snprintf(why, n, "%u textures, over this GPU's %u %s", c.tex, samp < tex ? samp : tex,
                 scope);
    else if (c.img > img)
        snprintf(why, n, "%u storage images, over this GPU's %u %s", c.img, img, scope);
    // Colour attachments count among a fragment stage's resources.
    else if (per_stage && c.sum() + (stage == ST_FS ? 8 : 0) > l.maxPerStageResources)
        snprintf(why, n, "%u resources, over this GPU's %u per stage", c.sum(),
                 l.maxPerStageResources);
    else
        return nullptr;
    // The buffer doubles as the answer: non-null means over a limit. Only the first limit exceeded
    // is written, in the order uniform buffers, storage buffers, textures, images, total.
    return why;
}

} // namespace

// The flags go into both the Vulkan layout and the cache key, so a change here changes which
// programs share a layout.
VkShaderStageFlags vk_set_stage_flags(int stage, uint32_t binding)
{
    switch (stage) {
    case ST_FS: return VK_SHADER_STAGE_FRAGMENT_BIT;
    case ST_TCS: return VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    case ST_TES: return VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    case ST_GS: return VK_SHADER_STAGE_GEOMETRY_BIT;
    default:
        // Set 0 serves vertex and compute programs; images only compute ones.
        if (binding >= SHADER_BIND_IMG && binding < SHADER_BIND_IMG + 8)
            return VK_SHADER_STAGE_COMPUTE_BIT;
        if (binding >= SHADER_BIND_IMG_BUF && binding < SHADER_BIND_IMG_BUF + 8)
            return VK_SHADER_STAGE_COMPUTE_BIT;
        // Vertex and compute programs with the same buffers and textures get identical flags, and
        // so the same cached layout.
        return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    }
}

// Collects the bindings in a table indexed by binding number, then copies the used ones out in
// ascending order. That fixed order lets make_layout recognise equal declarations. The out array
// needs room for VK_SET_BINDINGS entries.
uint32_t vk_set_bindings(const ShaderInfo *si, int stage, VkSetBinding *out)
{
    bool used[VK_SET_BINDINGS] = {};
    VkSetBinding all[VK_SET_BINDINGS];
    auto put = [&](uint32_t b, VkDescriptorType t, uint32_t count) {
        used[b] = true;
        all[b] = VkSetBinding{b, t, count};
    };
    // Bit b of the mask declares constant buffer b: a mask of 5 gives bindings SHADER_BIND_CBUF
    // and SHADER_BIND_CBUF + 2, with the gap left unbound.
    for (uint32_t b = 0; b < SHADER_MAX_CBUF; b++)
        if (si->cbuf_mask & (1u << b))
            put(SHADER_BIND_CBUF + b, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
    // Counts from the shader description are clamped to 0 and the contract's maximum, here and for
    // textures and images below, so the binding numbers stay inside their ranges of the table.
    int ngbuf = si->ngbuf < 0 ? 0 : si->ngbuf > SHADER_MAX_GBUF ? SHADER_MAX_GBUF : si->ngbuf;
    for (int s = 0; s < ngbuf; s++)
        put(SHADER_BIND_GBUF + s, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1);
    // The page map goes with global buffers: a graphics program gets it as soon as it has one such
    // buffer, a compute program not at all.
    if (ngbuf && stage != ST_CS)
        put(SHADER_BIND_PAGE_MAP, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1);
    int ntex = si->ntex < 0 ? 0 : si->ntex > SHADER_MAX_TEX ? SHADER_MAX_TEX : si->ntex;
    bool table = false, table_shadow = false;
    for (int s = 0; s < ntex; s++) {
        // An indexed texture gets no binding of its own; however many there are, they share the
        // one table declared after the loop. Plain textures keep their slot number, so skipped
        // slots leave gaps.
        if (si->tex[s].flags & SHTEX_INDEXED) {
            table = true;
            table_shadow |= si->tex[s].shadow != 0;
        } else {
            put(SHADER_BIND_TEX + s, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1);
        }
    }
    if (table) {
        put(SHADER_BIND_TEX_TABLE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256);
        // One indexed shadow texture is enough to add the depth table, which brings the table
        // textures to 512 before any plain ones are counted.
        if (table_shadow) {
            put(SHADER_BIND_TEX_FUNCS, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
            put(SHADER_BIND_TEX_TABLE_DEPTH, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 256);
        }
        put(SHADER_BIND_TEX_MAP, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
    }
    int nimg = si->nimg < 0 ? 0 : si->nimg > SHADER_MAX_IMG ? SHADER_MAX_IMG : si->nimg;
    for (int s = 0; s < nimg; s++) {
        // Type 1 images are texel buffers and live in a separate binding range, but keep their
        // slot s: with image 0 a texel buffer and image 1 not, the bindings are
        // SHADER_BIND_IMG_BUF and SHADER_BIND_IMG + 1.
        if (si->img[s].type == 1)
            put(SHADER_BIND_IMG_BUF + s, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 1);
        else
            put(SHADER_BIND_IMG + s, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1);
    }
    if (stage == ST_FS && si->uses_position_in)
        put(SHADER_BIND_SCALE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1);
    uint32_t n = 0;
    for (uint32_t b = 0; b < VK_SET_BINDINGS; b++)
        if (used[b])
            out[n++] = all[b];
    return n;
}

VkDescriptorSetLayout vk_set_layout(const ShaderInfo *si, int stage, char why[64])
{
    VkSetBinding b[VK_SET_BINDINGS];
    uint32_t n = vk_set_bindings(si, stage, b);
    Counts c{};
    for (uint32_t i = 0; i < n; i++)
        c.add(b[i]);
    const VkPhysicalDeviceLimits &l = g_vk.props.limits;
    char text[128];
    // The stage limits are tried first and the layout-wide ones second, since a single program may
    // already exceed the latter. The reason is formatted in a larger buffer and cut to 63
    // characters to fit the caller's.
    if (past(c, l, 1, stage, text, sizeof text) || past(c, l, 0, stage, text, sizeof text)) {
        snprintf(why, 64, "%.63s", text);
        return VK_NULL_HANDLE;
    }
    VkDescriptorSetLayout layout = make_layout(b, n, stage);
    if (!layout)
        snprintf(why, 64, "the descriptor set layout could not be made");
    return layout;
}

VkDescriptorSetLayout vk_set_layout_empty(void)
{
    // Made on first use and then kept. The stage passed makes no difference, as there are no
    // bindings to give flags to.
    if (!g_empty)
        g_empty = make_layout(nullptr, 0, ST_VS);
    return g_empty;
}

// The set layout's bindings, counted (every layout this file made is in the cache).
static Counts layout_counts(VkDescriptorSetLayout l)
{
    Counts c{};
    // The cache is keyed by bindings, so finding a handle means walking it. This runs just for set
    // combinations layout_make has not seen before. The empty layout has an empty key and counts
    // as zero.
    for (const auto &e : g_set_layouts) {
        if (e.second != l)
            continue;
        for (uint64_t k : e.first)
            c.add(VkSetBinding{(uint32_t)(k >> 48), (VkDescriptorType)((k >> 40) & 0xFF),
                               (uint32_t)((k >> 16) & 0xFFFFFF)});
        break;
    }
    return c;
}

// Graphics layouts carry the push-constant block; the compute layout (one set) does not.
static VkPipelineLayout layout_make(const VkDescriptorSetLayout *sets, uint32_t n, bool graphics)
{
    static int past_logs;
    std::array<VkDescriptorSetLayout, VK_STAGE_SETS + 1> key{};
    // A null set becomes the empty layout before the lookup, because Vulkan wants a valid handle
    // for each set, and so null and explicitly empty sets share one entry.
    for (uint32_t i = 0; i < n; i++)
        key[i] = sets[i] ? sets[i] : vk_set_layout_empty();
    // This slot lies past the sets given to the driver and only marks the kind: null for graphics,
    // 1 for compute. Without it a layout with push constants could be confused with one without.
    key[VK_STAGE_SETS] = graphics ? VK_NULL_HANDLE : (VkDescriptorSetLayout)(uintptr_t)1;
    auto it = g_playouts.find(key);
    if (it != g_playouts.end())
        return it->second;
    // Each set passed the limits alone in vk_set_layout, but the totals may not: with a limit of
    // 72 uniform buffers, five stages of 16 each make 80 and are refused. The stage given to past
    // does not matter here, as it is read only for per-stage checks.
    Counts total{};
    for (uint32_t i = 0; i < n; i++) {
        Counts c = layout_counts(key[i]);
        total.ubo += c.ubo, total.ssbo += c.ssbo, total.tex += c.tex, total.img += c.img;
    }
    char why[128];
    if (past(total, g_vk.props.limits, 0, ST_VS, why, sizeof why)) {
        if (past_logs++ < 4)
            logf_(0, "vulkan: a pipeline's descriptor sets together have %s (pipeline skipped)\n",
                  why);
        // The null entry answers later requests for the same sets at the lookup above, without
        // counting or logging again.
        g_playouts.emplace(key, VK_NULL_HANDLE);
        return VK_NULL_HANDLE;
    }
    // The range must cover what the graphics stages read as push constants. For compute the range
    // count is 0, so the driver ignores the pointer.
    VkPushConstantRange push{VK_SHADER_STAGE_ALL_GRAPHICS, 0, 32};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = n;
    ci.pSetLayouts = key.data();
    ci.pushConstantRangeCount = graphics ? 1 : 0;
    ci.pPushConstantRanges = &push;
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (!VK_OK(vkCreatePipelineLayout(g_vk.dev, &ci, nullptr, &l)))
        l = VK_NULL_HANDLE;
    // Stored even when the driver refused, so a failing combination is tried once.
    g_playouts.emplace(key, l);
    return l;
}

// The index of an entry is its set number in the binding contract. With two sets available, a
// layout given for set 2, 3 or 4 makes the whole request fail rather than being dropped.
VkPipelineLayout vk_pipeline_layout(const VkDescriptorSetLayout sets[VK_STAGE_SETS])
{
    // Without five sets only vertex and fragment programs can be bound.
    for (uint32_t i = g_vk_stage_sets; i < VK_STAGE_SETS; i++)
        if (sets[i])
            return VK_NULL_HANDLE;
    return layout_make(sets, g_vk_stage_sets, true);
}

// The program's set becomes set 0, and the compute mark in the key keeps the result apart from
// graphics layouts.
VkPipelineLayout vk_compute_layout(VkDescriptorSetLayout set)
{
    return layout_make(&set, 1, false);
}
